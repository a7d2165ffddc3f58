#pragma once
// Values that the units share with the service. Each says where it is used.
// Working with real units needs the real values; those that are secrets or
// keys are also settings, read when used, with these values as defaults.

// The two capital letters that begin the 15-character serial numbers of the
// units (device serial page, product-id derivation). Its first letter is
// neither "0" nor "T", so the two product-id rules never compete.
inline constexpr const char kUnitSerialPrefix[] = "DX";
