#pragma once
// The service's persistent settings: a flat set of named values, each text or
// raw bytes, kept in the preference store (platform/Preferences.h). Keys are a
// section prefix joined to a name; the service's own section is
// "Software_Movra_TM_".
//
// Every operation is static. The store behind them is the file store
// (platform::FilePreferences at its default path under the root prefix) unless
// another one is installed with SetStore, as tests do.
//
// The trace names keys only: no value, text or bytes, ever reaches it. An
// empty name makes every operation that takes one do nothing (reads give the
// empty text).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class PreferencesStore;
}

class TMPrefs {
public:
    // The default section of the one-argument forms.
    static constexpr const wchar_t* kDefaultPrefix = L"Software_Movra_TM_";
    // The section that the sub-section forms start from (joined with "_").
    static constexpr const wchar_t* kSubPrefRoot = L"Software_Movra_TM";
    // The record of a device's iSCSI address, under the default section.
    static constexpr const wchar_t* kIScsiInfoName = L"ISCSIAddr:";
    // SetPassword scrambles into a block of this many bytes.
    static constexpr size_t kPasswordBlockSize = 1024;

    // The secure settings of the NAS shares derive from this class.
    virtual ~TMPrefs() = default;

    // --- Text values. A missing value reads as the empty text, with one
    // information line naming the full key. ---
    static std::wstring GetPref(const std::wstring& name);
    static std::wstring GetPref(const std::wstring& prefix, const std::wstring& name);
    // prefix + "_" + name.
    static std::wstring GetTMPref(const std::wstring& prefix, const std::wstring& name);
    // "Software_Movra_TM" + "_" + each part joined with "_", then "_" + name.
    static std::wstring GetTMSubPref(const std::wstring& part1, const std::wstring& name);
    static std::wstring GetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& name);
    static std::wstring GetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                                     const std::wstring& name);
    static std::wstring GetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                                     const std::wstring& part4, const std::wstring& name);

    static void SetPref(const std::wstring& name, const std::wstring& value);
    static void SetPref(const std::wstring& prefix, const std::wstring& name, const std::wstring& value);
    static void SetTMPref(const std::wstring& prefix, const std::wstring& name, const std::wstring& value);
    static void SetTMSubPref(const std::wstring& part1, const std::wstring& name, const std::wstring& value);
    static void SetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& name,
                             const std::wstring& value);
    static void SetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                             const std::wstring& name, const std::wstring& value);
    static void SetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                             const std::wstring& part4, const std::wstring& name, const std::wstring& value);

    // --- Values with a default: for settings that the service ships with a
    // value of its own (constants shared with the units, secrets that are not
    // kept in the code). The default is answered when nothing usable is
    // stored under prefix + name; a miss is not traced, and neither the
    // stored value nor the default ever is. ---
    // The stored text when a text value is stored (the empty text included).
    static std::wstring GetPrefWithDefault(const std::wstring& prefix, const std::wstring& name,
                                           const std::wstring& defaultValue);
    // The stored bytes when a byte value is stored.
    static std::string GetPrefBinaryWithDefault(const std::wstring& prefix, const std::wstring& name,
                                                const std::string& defaultBytes);
    // The stored text read as a decimal number, when it is one in full
    // (optional blanks around it) and fits in 64 bits.
    static uint64_t GetPrefNumberWithDefault(const std::wstring& prefix, const std::wstring& name,
                                             uint64_t defaultValue);

    // --- Byte values. ---
    // Zeroes the buffer's capacity (length on entry), then: a stored byte
    // value gives its first min(size, capacity) bytes and length = that
    // count; a stored text gives length 0; nothing stored leaves length as
    // it was (after an information line). Always -1: callers judge by length.
    static int GetPrefBinary(const std::wstring& prefix, const std::wstring& name, unsigned char* buffer,
                             size_t& length);
    static void SetPrefBinary(const std::wstring& name, const void* bytes, size_t count);
    static void SetPrefBinary(const std::wstring& prefix, const std::wstring& name, const void* bytes, size_t count);
    // Stores the UTF-8 password scrambled with Obscure, as bytes under the
    // default section; one longer than kPasswordBlockSize bytes stores an
    // empty byte value.
    static void SetPassword(const std::wstring& name, const std::wstring& password);
    // Stored passwords are never handed back: the empty text in every case.
    static std::wstring GetPassword(const std::wstring& name);
    static std::wstring GetPassword(const std::wstring& prefix, const std::wstring& name);

    // --- Removal. ---
    static void RemovePrefValue(const std::wstring& name);
    static void RemovePrefValue(const std::wstring& prefix, const std::wstring& name);
    // Every key that contains prefix + text anywhere.
    static void RemovePrefKey(const std::wstring& text);
    static void RemovePrefKey(const std::wstring& prefix, const std::wstring& text);
    // Every key that contains both texts (an empty text is in every key).
    static void RemovePrefSubStr(const std::wstring& first, const std::wstring& second);
    // RemovePrefSubStr of the prefix (default section) and the text; nothing
    // for an empty text.
    static void RemovePrefValueWithSubString(const std::wstring& text);
    static void RemovePrefValueWithSubString(const std::wstring& prefix, const std::wstring& text);
    static void RemovePrefKeyWithSubString(const std::wstring& text);
    static void RemovePrefKeyWithSubString(const std::wstring& prefix, const std::wstring& text);
    // RemovePrefKey of "Software_Movra_TM_" + part1 + "_" + part2 + "_" and the text.
    static void RemoveTMSubPrefKey(const std::wstring& part1, const std::wstring& part2, const std::wstring& text);

    // --- Listing and the iSCSI address records. ---
    // For every key that begins with the prefix: values[rest of the key] =
    // its text (empty for bytes). Not cleared first; "" lists every key.
    static void GetPrefValuesForKey(const std::wstring& prefix, std::map<std::wstring, std::wstring>& values);
    // Device id -> record, for every "ISCSIAddr:" record of the default section.
    static void LoadIScsiInfo(std::map<std::wstring, std::wstring>& records);
    // True with the whole record when one is stored and not empty.
    static bool GetIScsiInfo(const std::wstring& deviceID, std::wstring& record);
    // True with the three "/"-separated fields of a non-empty record. A field
    // that the record lacks reads as the text the search lands on: a record
    // without "/" gives the whole record in all three.
    static bool GetIScsiInfo(const std::wstring& deviceID, std::wstring& address, std::wstring& mask,
                             std::wstring& mtu);
    // Stores address + "/" + mask + "/" + mtu.
    static void SetIScsiInfo(const std::wstring& deviceID, const std::wstring& address, const std::wstring& mask,
                             const std::wstring& mtu);
    // Kept for their callers; they change nothing.
    static void RenameKey(const std::wstring& prefix, const std::wstring& oldName, const std::wstring& newName);
    static void GetPrefKeysForKey(const std::wstring& key, std::vector<std::wstring>& keys);

    // --- Keyless, reversible scrambles for secrets kept in the store and
    // sent by clients (the values in shared/VendorConstants.h). Each keeps
    // the length and turns UTF-8 text into UTF-8 text, so that a scrambled
    // password travels as the text of an XML element: the printable ASCII
    // characters other than the space and XML's markup characters move among
    // themselves, by steps that depend on the position, the length and the
    // bytes before; every other byte is kept. Unobscure inverts Obscure, and
    // Unobscure2 Obscure2, for every byte string. length holds the output
    // capacity on entry and the count on return: false and 0 when the text
    // does not fit. ---
    static bool Obscure(const std::string& text, unsigned char* output, size_t& length);
    static bool Obscure(const char* text, unsigned char* output, size_t& length);
    static std::string Unobscure(const unsigned char* bytes, size_t count);
    static std::string Unobscure(const std::string& bytes);
    // A secret stored as bytes with Obscure, by this version or by an earlier
    // one whose scramble did not keep text as text: bytes whose reading is
    // no UTF-8 text without control characters (which no typed secret has)
    // are read with the earlier form when that gives such a text. Callers
    // store the secret again in this version's form.
    static std::string UnobscureStored(const unsigned char* bytes, size_t count);
    static bool Obscure2(const std::string& text, unsigned char* output, size_t& length);
    static bool Obscure2(const char* text, unsigned char* output, size_t& length);
    static std::string Unobscure2(const unsigned char* bytes, size_t count);
    static std::string Unobscure2(const std::string& bytes);
    // The low byte of each wide character, up to the first zero.
    static std::string toNarrowStringAlt(const std::wstring& text);

    // --- The store behind the operations. ---
    // The store in use; the file store is made at the first use.
    static std::shared_ptr<platform::PreferencesStore> Store();
    // Installs a store and returns the one it replaces (null when none was
    // made yet); null goes back to the file store at the next use.
    static std::shared_ptr<platform::PreferencesStore> SetStore(std::shared_ptr<platform::PreferencesStore> store);
};
