#pragma once
// Values that the units share with the service. Each says where it is used.
// Working with real units needs the real values; those that are secrets or
// keys are also settings, read when used, with these values as defaults.

// The two capital letters that begin the 15-character serial numbers of the
// units (device serial page, product-id derivation). Its first letter is
// neither "0" nor "T", so the two product-id rules never compete.
inline constexpr const char kUnitSerialPrefix[] = "DX";

// The byte scrambler of the credential pages (iSCSI administrator name and
// password, LUN CHAP secrets; ESAProtocol::simpleEncryptDecryptData). Its key
// state starts at the seed and takes one step of an 8-bit linear congruential
// sequence (state * multiplier + increment, low 8 bits) before each byte. The
// unit's firmware must use the same three values. They are settings; these are
// the defaults, read only through ESAProtocol::getScramblerSettings.
inline constexpr unsigned char kScramblerSeed = 0xA7;
inline constexpr unsigned char kScramblerMultiplier = 0x45;
inline constexpr unsigned char kScramblerIncrement = 0x3B;
