#pragma once
// Values shared with the units (shared/VendorConstants.h) that a site can
// change in the settings store, read when they are used.
#include <string>
#include <vector>

// The maker's qualified-name prefixes of iSCSI target names, in order: the
// settings "TargetNamePrefix1" and "TargetNamePrefix2" of the default section
// when they hold a text, else the built-in values. Empty texts are left out.
std::vector<std::wstring> GetMakerTargetNamePrefixes();

// The lower-case model word of the SAN family in device paths: the setting
// "SanFamilyModelWord" of the default section, lower-cased, when it holds a
// text, else the built-in value.
std::wstring GetSanFamilyModelWord();

// The INQUIRY vendor identification of the maker's units: the setting
// "ScsiVendor" of the default section, else the built-in value.
std::string GetUnitScsiVendor();

// The seven fixed bytes of the NAS credential key: the setting
// "NASCredentialKeyBytes" of the default section when it holds exactly seven
// bytes, else the built-in ones. Never traced.
std::string GetNASCredentialKeyBytes();

// The seven fixed bytes of the stored NAS logins' key: the setting
// "NASLoginKeyBytes" of the default section when it holds exactly seven
// bytes, else the built-in ones. Never traced.
std::string GetNASLoginKeyBytes();

// The password of the NAS units' factory administrator login: the setting
// "NASFactoryAdminPassword" of the default section when it holds a text, else
// the built-in one. Never traced.
std::wstring GetNASFactoryAdminPassword();
