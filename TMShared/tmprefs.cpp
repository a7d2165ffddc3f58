/*
 * Keeps the service's settings as text or byte values in one shared preference store, and
 * scrambles the secrets that travel or are stored among them. Every operation asks Store() for the
 * store at each call, so a store installed with SetStore serves every later call, while callers
 * already holding the old one keep it alive through the shared pointer. Keys are a wide prefix
 * joined to a name and turned into UTF-8 platform keys; a key that cannot be converted reads as
 * missing, and writes to it are dropped. A value's kind decides the read: a text read of bytes
 * gives the empty text or the default, and the reverse holds for byte reads. The scrambles share
 * one running-byte scheme over a character table built at compile time, and each inverse rebuilds
 * that running byte from the scrambled bytes it is given.
 */
#include "TMShared/tmprefs.h"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <optional>

#include "platform/FilePreferences.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/VendorConstants.h"

using platform::PreferenceValue;
using platform::PreferencesStore;

namespace {

// The lock guards only the pointer. store stays null until the first Store() call or after
// SetStore(nullptr), and Store() fills it in then.
struct StoreState {
    UThread::CriticalSection lock{"TMPrefs::Store"};
    std::shared_ptr<PreferencesStore> store;
};

StoreState& State()
{
    // Never destroyed: settings may be read while the process winds down.
    static StoreState* state = new StoreState;
    return *state;
}

// The platform form of a key; none when the wide text is not valid Unicode
// (the platform could not have made a string of it either).
std::optional<std::string> PlatformKey(const std::wstring& key)
{
    TWX_CFString text(key);
    const std::string* utf8 = text;
    if (!utf8)
        return std::nullopt;
    return *utf8;
}

std::wstring WideOf(const std::string& utf8) { return ConvertString(utf8); }

// Each part is joined with "_". For example, parts "A" and "B" give "Software_Movra_TM_A_B", and
// GetTMPref then adds "_" before the name, so name "N" is kept under "Software_Movra_TM_A_B_N".
std::wstring SubSection(std::initializer_list<const std::wstring*> parts)
{
    std::wstring section = TMPrefs::kSubPrefRoot;
    for (const std::wstring* part : parts) {
        section += L"_";
        section += *part;
    }
    return section;
}

// A key that is not valid Unicode is dropped without a trace line. A refused write names only the
// operation and the key, never the value.
void StoreText(const std::wstring& key, const std::wstring& value, const wchar_t* operation)
{
    const std::optional<std::string> platformKey = PlatformKey(key);
    if (!platformKey)
        return;
    if (!TMPrefs::Store()->Set(*platformKey, PreferenceValue::Text(ConvertString(value))))
        UTrace::TraceError(L"%ls: the settings store did not keep the value for key[%ls]", operation, key.c_str());
}

void StoreBytes(const std::wstring& key, const void* bytes, size_t count)
{
    const std::optional<std::string> platformKey = PlatformKey(key);
    if (!platformKey)
        return;
    // A null pointer or a zero count stores an empty byte value. Nothing is removed, so later
    // reads still find a byte value of size 0.
    std::string data;
    if (bytes && count)
        data.assign(static_cast<const char*>(bytes), count);
    if (!TMPrefs::Store()->Set(*platformKey, PreferenceValue::Data(std::move(data))))
        UTrace::TraceError(L"TMPrefs::SetPrefBinary: the settings store did not keep the value for key[%ls]",
                           key.c_str());
}

// Removes every stored key that the test accepts, in one change.
template <typename Match>
void RemoveMatching(Match match, const wchar_t* operation)
{
    const std::shared_ptr<PreferencesStore> store = TMPrefs::Store();
    // Matching keys are gathered from one Keys() listing and passed to a single Remove call. The
    // trace line gives only their count.
    std::vector<std::string> doomed;
    for (const std::string& key : store->Keys())
        if (match(WideOf(key)))
            doomed.push_back(key);
    if (!doomed.empty() && !store->Remove(doomed))
        UTrace::TraceError(L"%ls: the settings store did not remove %zu values", operation, doomed.size());
}

// XORs the three low bytes of the length together. For example, length 300 (0x12C) gives 0x2C ^
// 0x01 = 0x2D, and length 0x010203 gives 0x03 ^ 0x02 ^ 0x01 = 0.
size_t Fold(size_t length) { return (length & 0xFF) ^ ((length >> 8) & 0xFF) ^ ((length >> 16) & 0xFF); }

// The running byte of Obscure takes each output byte; the scramble and its
// inverse therefore walk the same sequence.
uint8_t ObscureStart(size_t length)
{
    // The start depends only on the length, so the scramble and its inverse start alike when given
    // the same count. The product is cut to 8 bits before the XOR.
    return static_cast<uint8_t>(kObscureSeed ^ static_cast<uint8_t>(Fold(length) * kObscureLengthFactor));
}

uint8_t ObscureNext(uint8_t running, uint8_t output)
{
    // Rotates the running byte left by three bits, then XORs in the output byte. For example,
    // running 0x81 rotates to 0x0C, and output 0x41 then gives 0x4D.
    return static_cast<uint8_t>(((running << 3) | (running >> 5)) ^ output);
}

uint8_t ObscureKey(uint8_t running, size_t position)
{
    // The position term wraps at 8 bits, so positions that differ by 256 add the same amount.
    return static_cast<uint8_t>(running + static_cast<uint8_t>(position * kObscureStep));
}

// Obscure2 runs from the last byte to the first and moves backward.
uint8_t Obscure2Start(size_t length)
{
    return static_cast<uint8_t>(kObscure2Seed + static_cast<uint8_t>(Fold(length) * kObscure2LengthFactor));
}

// All arithmetic wraps at 8 bits. For example, running 60 and output 10 give 60 * 5 + 10 + 1 =
// 311, kept as 55.
uint8_t Obscure2Next(uint8_t running, uint8_t output) { return static_cast<uint8_t>(running * 5 + output + 1); }

uint8_t Obscure2Key(uint8_t running, size_t position)
{
    return static_cast<uint8_t>(running + static_cast<uint8_t>(position * kObscure2Step));
}

// The characters the scrambles move, and where each byte stands among them.
class Alphabet {
public:
    // The count excludes the terminating zero of the string constant.
    static constexpr int kSize = sizeof kObscureAlphabet - 1;
    static constexpr int kNone = -1;

    // Each of the 256 slots starts as kNone, and every table character then records its index. The
    // table is therefore built at compile time for kAlphabet.
    constexpr Alphabet()
    {
        for (int& place : mPlace)
            place = kNone;
        for (int i = 0; i < kSize; ++i)
            mPlace[static_cast<uint8_t>(kObscureAlphabet[i])] = i;
    }

    // The byte moved by steps (negative: backward) when it is one of the
    // characters; else the byte itself. Bytes therefore never change between
    // the moved and the kept ones, which is what makes both the scramble and
    // its inverse keep UTF-8 text UTF-8.
    constexpr uint8_t Move(uint8_t byte, int steps) const
    {
        const int place = mPlace[byte];
        if (place == kNone)
            return byte;
        // The inner % can be negative for backward moves, and adding kSize before the second %
        // brings it into range. For example, place 2 moved by -5 gives kSize - 3 whenever kSize
        // exceeds 5.
        const int moved = ((place + steps) % kSize + kSize) % kSize;
        return static_cast<uint8_t>(kObscureAlphabet[moved]);
    }

private:
    int mPlace[256] = {};
};

constexpr Alphabet kAlphabet;

// The result lies between 0 and kSize - 1, so the inner % in Move only sees its negative case for
// backward moves.
int Steps(uint8_t key) { return key % Alphabet::kSize; }

// Obscure of earlier versions: every byte XOR-ed with the key. Only the
// inverse is kept, for the secrets that they stored.
std::string EarlierUnobscure(const unsigned char* bytes, size_t count)
{
    std::string text(count, '\0');
    uint8_t running = ObscureStart(count);
    for (size_t i = 0; i < count; ++i) {
        text[i] = static_cast<char>(bytes[i] ^ ObscureKey(running, i));
        // The running byte takes the stored byte, not the recovered one, just as the earlier
        // scramble fed it its own output.
        running = ObscureNext(running, bytes[i]);
    }
    return text;
}

// UTF-8 without control characters: what every secret that a user typed is.
bool PlainText(const std::string& text)
{
    for (char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        // Tab, newline and every other byte below 0x20, as well as DEL, make the text not plain.
        // The UTF-8 check runs only when none of them appears.
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return IsValidUTF8(text);
}

// When the text does not fit, nothing is written to output and length becomes 0. Otherwise length
// is set to the text's size before any byte is written.
bool Fits(size_t textLength, unsigned char* output, size_t& length)
{
    if (!output || length < textLength) {
        length = 0;
        return false;
    }
    length = textLength;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- the store

std::shared_ptr<PreferencesStore> TMPrefs::Store()
{
    StoreState& state = State();
    UThread::Locker lock(state.lock);
    // The file store is made under the lock, so concurrent first calls create exactly one. Its
    // error callback passes the store's messages to the error trace.
    if (!state.store) {
        state.store = std::make_shared<platform::FilePreferences>(
            platform::RootedPath(platform::FilePreferences::kDefaultPath),
            [](const std::string& message) { UTrace::TraceError("TMPrefs: %s", message.c_str()); });
    }
    return state.store;
}

std::shared_ptr<PreferencesStore> TMPrefs::SetStore(std::shared_ptr<PreferencesStore> store)
{
    StoreState& state = State();
    UThread::Locker lock(state.lock);
    // After the swap, store holds the previous pointer, which may be null if no store was made
    // yet.
    std::swap(state.store, store);
    return store;
}

// ---------------------------------------------------------------- text values

std::wstring TMPrefs::GetPref(const std::wstring& name) { return GetPref(kDefaultPrefix, name); }

std::wstring TMPrefs::GetPref(const std::wstring& prefix, const std::wstring& name)
{
    // An empty name returns before any store access and without the information line.
    if (name.empty())
        return std::wstring();
    const std::wstring key = prefix + name;
    const std::optional<std::string> platformKey = PlatformKey(key);
    std::optional<PreferenceValue> value;
    // A key that cannot be converted falls through as not found and is traced like a missing
    // value.
    if (platformKey)
        value = Store()->Get(*platformKey);
    if (!value) {
        UTrace::TraceSimple(L"TMPrefs::GetPref: CFPreferencesCopyAppValue did not find a value for key[%ls]",
                            key.c_str());
        return std::wstring();
    }
    if (value->kind == PreferenceValue::Kind::kText)
        return WideOf(value->bytes);
    // An e-mail password that an older version kept as bytes is wiped at
    // its first read.
    if (key.find(L"EmailAlertAuthPassword") != std::wstring::npos) {
        RemovePrefValue(prefix, name);
        SetPref(prefix, name, std::wstring());
    }
    return std::wstring();
}

std::wstring TMPrefs::GetTMPref(const std::wstring& prefix, const std::wstring& name)
{
    return GetPref(prefix + L"_", name);
}

std::wstring TMPrefs::GetTMSubPref(const std::wstring& part1, const std::wstring& name)
{
    return GetTMPref(SubSection({&part1}), name);
}

std::wstring TMPrefs::GetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& name)
{
    return GetTMPref(SubSection({&part1, &part2}), name);
}

std::wstring TMPrefs::GetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                                   const std::wstring& name)
{
    return GetTMPref(SubSection({&part1, &part2, &part3}), name);
}

std::wstring TMPrefs::GetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                                   const std::wstring& part4, const std::wstring& name)
{
    return GetTMPref(SubSection({&part1, &part2, &part3, &part4}), name);
}

void TMPrefs::SetPref(const std::wstring& name, const std::wstring& value) { SetPref(kDefaultPrefix, name, value); }

void TMPrefs::SetPref(const std::wstring& prefix, const std::wstring& name, const std::wstring& value)
{
    if (name.empty())
        return;
    StoreText(prefix + name, value, L"TMPrefs::SetPref");
}

void TMPrefs::SetTMPref(const std::wstring& prefix, const std::wstring& name, const std::wstring& value)
{
    SetPref(prefix + L"_", name, value);
}

void TMPrefs::SetTMSubPref(const std::wstring& part1, const std::wstring& name, const std::wstring& value)
{
    SetTMPref(SubSection({&part1}), name, value);
}

void TMPrefs::SetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& name,
                           const std::wstring& value)
{
    SetTMPref(SubSection({&part1, &part2}), name, value);
}

void TMPrefs::SetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                           const std::wstring& name, const std::wstring& value)
{
    SetTMPref(SubSection({&part1, &part2, &part3}), name, value);
}

void TMPrefs::SetTMSubPref(const std::wstring& part1, const std::wstring& part2, const std::wstring& part3,
                           const std::wstring& part4, const std::wstring& name, const std::wstring& value)
{
    SetTMPref(SubSection({&part1, &part2, &part3, &part4}), name, value);
}

// ---------------------------------------------------------------- defaults

std::wstring TMPrefs::GetPrefWithDefault(const std::wstring& prefix, const std::wstring& name,
                                         const std::wstring& defaultValue)
{
    // An empty name or an unconvertible key skips the store and answers the default.
    const std::optional<std::string> key = name.empty() ? std::nullopt : PlatformKey(prefix + name);
    if (!key)
        return defaultValue;
    const std::optional<PreferenceValue> value = Store()->Get(*key);
    if (!value || value->kind != PreferenceValue::Kind::kText)
        return defaultValue;
    return WideOf(value->bytes);
}

std::string TMPrefs::GetPrefBinaryWithDefault(const std::wstring& prefix, const std::wstring& name,
                                              const std::string& defaultBytes)
{
    const std::optional<std::string> key = name.empty() ? std::nullopt : PlatformKey(prefix + name);
    if (!key)
        return defaultBytes;
    const std::optional<PreferenceValue> value = Store()->Get(*key);
    // A stored text under this key answers the default; only a byte value is returned.
    if (!value || value->kind != PreferenceValue::Kind::kData)
        return defaultBytes;
    return value->bytes;
}

uint64_t TMPrefs::GetPrefNumberWithDefault(const std::wstring& prefix, const std::wstring& name,
                                           uint64_t defaultValue)
{
    // Blanks are trimmed first, so " 42 " reads as 42. A sign, a decimal point or an empty text
    // gives the default.
    const std::wstring text = Utils::Trim(GetPrefWithDefault(prefix, name, std::wstring()));
    if (text.empty())
        return defaultValue;
    uint64_t number = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return defaultValue;
        const uint64_t digit = static_cast<uint64_t>(c - L'0');
        // Checks before multiplying. For example, "18446744073709551615" is accepted, while
        // "18446744073709551616" fails at its last digit, because 1844674407370955161 exceeds
        // (UINT64_MAX - 6) / 10, so the default is answered.
        if (number > (UINT64_MAX - digit) / 10)
            return defaultValue;
        number = number * 10 + digit;
    }
    return number;
}

// ---------------------------------------------------------------- byte values

int TMPrefs::GetPrefBinary(const std::wstring& prefix, const std::wstring& name, unsigned char* buffer,
                           size_t& length)
{
    if (!buffer) {
        length = 0;
        return -1;
    }
    const size_t capacity = length;
    // The whole capacity is zeroed before the name is checked. An empty name therefore leaves a
    // zeroed buffer with length unchanged.
    std::memset(buffer, 0, capacity);
    if (name.empty())
        return -1;
    const std::wstring key = prefix + name;
    const std::optional<std::string> platformKey = PlatformKey(key);
    std::optional<PreferenceValue> value;
    if (platformKey)
        value = Store()->Get(*platformKey);
    if (!value) {
        UTrace::TraceSimple(L"TMPrefs::GetPrefBinary: CFPreferencesCopyAppValue did not find a value for key[%ls]",
                            key.c_str());
        return -1;
    }
    if (value->kind != PreferenceValue::Kind::kData) {
        if (capacity > 0)
            buffer[0] = 0;
        length = 0;
        return -1;
    }
    // A longer value is cut to fit. For example, 10 stored bytes and a capacity of 4 give the
    // first 4 bytes and length 4, with no sign of the cut.
    const size_t count = std::min(value->bytes.size(), capacity);
    std::memcpy(buffer, value->bytes.data(), count);
    length = count;
    return -1;
}

void TMPrefs::SetPrefBinary(const std::wstring& name, const void* bytes, size_t count)
{
    SetPrefBinary(kDefaultPrefix, name, bytes, count);
}

void TMPrefs::SetPrefBinary(const std::wstring& prefix, const std::wstring& name, const void* bytes, size_t count)
{
    if (name.empty())
        return;
    StoreBytes(prefix + name, bytes, count);
}

void TMPrefs::SetPassword(const std::wstring& name, const std::wstring& password)
{
    const std::string utf8 = toNarrowString(password);
    // When Obscure refuses a password longer than the block, length comes back 0 and SetPrefBinary
    // stores an empty byte value.
    unsigned char block[kPasswordBlockSize];
    size_t length = sizeof block;
    Obscure(utf8, block, length);
    SetPrefBinary(name, block, length);
    // Clears the scrambled copy on the stack with a call that the compiler may not drop as a dead
    // store.
    explicit_bzero(block, sizeof block);
}

std::wstring TMPrefs::GetPassword(const std::wstring& /*name*/) { return std::wstring(); }

std::wstring TMPrefs::GetPassword(const std::wstring& /*prefix*/, const std::wstring& /*name*/)
{
    return std::wstring();
}

// ---------------------------------------------------------------- removal

void TMPrefs::RemovePrefValue(const std::wstring& name) { RemovePrefValue(kDefaultPrefix, name); }

void TMPrefs::RemovePrefValue(const std::wstring& prefix, const std::wstring& name)
{
    if (name.empty())
        return;
    const std::wstring key = prefix + name;
    const std::optional<std::string> platformKey = PlatformKey(key);
    // An unconvertible key is skipped silently; only a refused removal is traced.
    if (platformKey && !Store()->Remove({*platformKey}))
        UTrace::TraceError(L"TMPrefs::RemovePrefValue: the settings store did not remove key[%ls]", key.c_str());
}

void TMPrefs::RemovePrefKey(const std::wstring& text) { RemovePrefKey(kDefaultPrefix, text); }

void TMPrefs::RemovePrefKey(const std::wstring& prefix, const std::wstring& text)
{
    if (text.empty())
        return;
    const std::wstring part = prefix + text;
    // Matches prefix + text anywhere in the key, not only at its start. For example, prefix plus
    // "Disk" removes both "Software_Movra_TM_Disk1" and "Software_Movra_TM_OldDisk2".
    RemoveMatching([&](const std::wstring& key) { return key.find(part) != std::wstring::npos; },
                   L"TMPrefs::RemovePrefKey");
}

void TMPrefs::RemovePrefSubStr(const std::wstring& first, const std::wstring& second)
{
    RemoveMatching(
        [&](const std::wstring& key) {
            // The two texts may appear in either order and need not be adjacent.
            return key.find(first) != std::wstring::npos && key.find(second) != std::wstring::npos;
        },
        L"TMPrefs::RemovePrefSubStr");
}

void TMPrefs::RemovePrefValueWithSubString(const std::wstring& text)
{
    RemovePrefValueWithSubString(kDefaultPrefix, text);
}

void TMPrefs::RemovePrefValueWithSubString(const std::wstring& prefix, const std::wstring& text)
{
    if (!text.empty())
        RemovePrefSubStr(prefix, text);
}

void TMPrefs::RemovePrefKeyWithSubString(const std::wstring& text) { RemovePrefKeyWithSubString(kDefaultPrefix, text); }

void TMPrefs::RemovePrefKeyWithSubString(const std::wstring& prefix, const std::wstring& text)
{
    if (!text.empty())
        RemovePrefSubStr(prefix, text);
}

void TMPrefs::RemoveTMSubPrefKey(const std::wstring& part1, const std::wstring& part2, const std::wstring& text)
{
    // This builds the same section text as SubSection of part1 and part2 plus "_". For example,
    // "A" and "B" give "Software_Movra_TM_A_B_", the start of every key that SetTMSubPref("A",
    // "B", name, value) writes.
    RemovePrefKey(std::wstring(kDefaultPrefix) + part1 + L"_" + part2 + L"_", text);
}

// ---------------------------------------------------------------- listing

void TMPrefs::GetPrefValuesForKey(const std::wstring& prefix, std::map<std::wstring, std::wstring>& values)
{
    const std::shared_ptr<PreferencesStore> store = Store();
    for (const std::string& platformKey : store->Keys()) {
        const std::wstring key = WideOf(platformKey);
        // A prefix match on the wide form. Keys are listed once, so a key added after the listing
        // is not seen.
        if (key.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::optional<PreferenceValue> value = store->Get(platformKey);
        if (!value)
            continue;  // removed meanwhile
        // Byte values are listed with an empty text. An entry already in the map under the same
        // rest of the key is overwritten.
        values[key.substr(prefix.size())] =
            value->kind == PreferenceValue::Kind::kText ? WideOf(value->bytes) : std::wstring();
    }
}

void TMPrefs::LoadIScsiInfo(std::map<std::wstring, std::wstring>& records)
{
    std::map<std::wstring, std::wstring> section;
    GetPrefValuesForKey(kDefaultPrefix, section);
    const std::wstring marker = kIScsiInfoName;
    for (const auto& [name, value] : section) {
        // Each stored name starts with the marker, so find lands on the marker's own ":" and the
        // map key is everything after it. For example, "ISCSIAddr:dev1" gives "dev1".
        if (name.compare(0, marker.size(), marker) == 0)
            records[name.substr(name.find(L':') + 1)] = value;
    }
}

bool TMPrefs::GetIScsiInfo(const std::wstring& deviceID, std::wstring& record)
{
    const std::wstring stored = GetPref(kDefaultPrefix, kIScsiInfoName + deviceID);
    if (stored.empty())
        return false;
    // record keeps its old content whenever false is returned.
    record = stored;
    return true;
}

bool TMPrefs::GetIScsiInfo(const std::wstring& deviceID, std::wstring& address, std::wstring& mask,
                           std::wstring& mtu)
{
    std::wstring record;
    if (!GetIScsiInfo(deviceID, record))
        return false;
    // A missing separator reads as npos, whose successor is position 0: the
    // fields then fall back to the whole record, as stored records of older
    // versions were read.
    const size_t first = record.find(L'/');
    const size_t second = record.find(L'/', first + 1);
    address = record.substr(0, first);
    mask = record.substr(first + 1, second - first - 1);
    mtu = record.substr(second + 1);
    return true;
}

void TMPrefs::SetIScsiInfo(const std::wstring& deviceID, const std::wstring& address, const std::wstring& mask,
                           const std::wstring& mtu)
{
    SetPref(kDefaultPrefix, kIScsiInfoName + deviceID, address + L"/" + mask + L"/" + mtu);
}

void TMPrefs::RenameKey(const std::wstring&, const std::wstring&, const std::wstring&) {}

void TMPrefs::GetPrefKeysForKey(const std::wstring&, std::vector<std::wstring>&) {}

// ---------------------------------------------------------------- scrambles

bool TMPrefs::Obscure(const std::string& text, unsigned char* output, size_t& length)
{
    if (!Fits(text.size(), output, length))
        return false;
    uint8_t running = ObscureStart(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Each character moves forward by a step taken from the running byte and the position.
        // Bytes outside the table are copied unchanged.
        output[i] = kAlphabet.Move(static_cast<uint8_t>(text[i]), Steps(ObscureKey(running, i)));
        // The running byte takes the scrambled byte, which Unobscure sees as its input, so both
        // walk the same sequence.
        running = ObscureNext(running, output[i]);
    }
    return true;
}

bool TMPrefs::Obscure(const char* text, unsigned char* output, size_t& length)
{
    return Obscure(std::string(text ? text : ""), output, length);
}

std::string TMPrefs::Unobscure(const unsigned char* bytes, size_t count)
{
    std::string text;
    if (!bytes)
        return text;
    text.resize(count);
    uint8_t running = ObscureStart(count);
    for (size_t i = 0; i < count; ++i) {
        // Moves backward by the same step Obscure used forward. Because Move keeps table
        // membership, the step undoes the forward move exactly.
        text[i] = static_cast<char>(kAlphabet.Move(bytes[i], -Steps(ObscureKey(running, i))));
        running = ObscureNext(running, bytes[i]);
    }
    return text;
}

std::string TMPrefs::Unobscure(const std::string& bytes)
{
    return Unobscure(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string TMPrefs::UnobscureStored(const unsigned char* bytes, size_t count)
{
    if (!bytes)
        return std::string();
    // This scramble keeps plain text plain, both ways: bytes that are not
    // plain text were scrambled by the earlier form, unless their earlier
    // reading is no plain text either.
    std::string text = Unobscure(bytes, count);
    // This version's reading is tried first, and for its own output it always gives plain text
    // when the secret was plain.
    if (PlainText(text))
        return text;
    std::string earlier = EarlierUnobscure(bytes, count);
    if (PlainText(earlier)) {
        // The rejected reading is wiped so that only the returned copy of the secret remains in
        // memory.
        explicit_bzero(text.data(), text.size());
        return earlier;
    }
    explicit_bzero(earlier.data(), earlier.size());
    return text;
}

bool TMPrefs::Obscure2(const std::string& text, unsigned char* output, size_t& length)
{
    if (!Fits(text.size(), output, length))
        return false;
    uint8_t running = Obscure2Start(text.size());
    // Runs from the last byte to the first, so each step depends on the bytes after the position.
    for (size_t i = text.size(); i-- > 0;) {
        output[i] = kAlphabet.Move(static_cast<uint8_t>(text[i]), -Steps(Obscure2Key(running, i)));
        running = Obscure2Next(running, output[i]);
    }
    return true;
}

bool TMPrefs::Obscure2(const char* text, unsigned char* output, size_t& length)
{
    return Obscure2(std::string(text ? text : ""), output, length);
}

std::string TMPrefs::Unobscure2(const unsigned char* bytes, size_t count)
{
    std::string text;
    if (!bytes)
        return text;
    text.resize(count);
    uint8_t running = Obscure2Start(count);
    // Walks the same backward order as Obscure2 and feeds the stored bytes into the running byte,
    // moving each character forward to undo Obscure2's backward move.
    for (size_t i = count; i-- > 0;) {
        text[i] = static_cast<char>(kAlphabet.Move(bytes[i], Steps(Obscure2Key(running, i))));
        running = Obscure2Next(running, bytes[i]);
    }
    return text;
}

std::string TMPrefs::Unobscure2(const std::string& bytes)
{
    return Unobscure2(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string TMPrefs::toNarrowStringAlt(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t c : text) {
        if (c == 0)
            break;
        // Keeps only the low 8 bits of each character. For example, U+00E9 becomes byte 0xE9, not
        // UTF-8, and U+0141 becomes 0x41. Characters after the first zero are dropped.
        narrow.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
    }
    return narrow;
}
