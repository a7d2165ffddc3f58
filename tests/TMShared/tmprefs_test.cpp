// The settings store: key forms, text and byte values, removal by
// containment, listings, the iSCSI address records, the scrambles, and what
// the trace shows (key names, never values).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "platform/FilePreferences.h"
#include "platform/Paths.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "tests/common/TraceCapture.h"

using platform::MemoryPreferences;
using platform::PreferenceValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The lines of the store itself, without the head of the trace file.
std::vector<std::string> StoreLines(const TraceCapture& cap) { return cap.MessagesStartingWith("TMPrefs"); }

// Fixture that gives each test a fresh in-memory store as the TMPrefs store. The store it replaces
// is kept in mPrevious and put back in TearDown, so one test's keys never reach another test or
// the file-store test at the end.
class TMPrefsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mStore = std::make_shared<MemoryPreferences>();
        // SetStore returns the store that was in place. Keeping it here is what lets TearDown
        // restore it, even after a test installs further stores of its own.
        mPrevious = TMPrefs::SetStore(mStore);
    }
    void TearDown() override { TMPrefs::SetStore(mPrevious); }

    // These helpers go straight to the raw store, past TMPrefs. A test can then plant a text or
    // byte value under an exact full key, and check the exact key and kind that TMPrefs wrote.
    std::vector<std::string> Keys() { return mStore->Keys(); }
    std::optional<PreferenceValue> Raw(const std::string& key) { return mStore->Get(key); }
    void PutText(const std::string& key, const std::string& text) { mStore->Set(key, PreferenceValue::Text(text)); }
    void PutData(const std::string& key, const std::string& bytes) { mStore->Set(key, PreferenceValue::Data(bytes)); }

    std::shared_ptr<MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPrevious;
};

// Each case writes through one TMPrefs setter and expects exactly one raw key. The one-argument
// forms put "Software_Movra_TM_" in front. The two-argument SetPref joins prefix and name with
// nothing between ("Section" + "Name" gives "SectionName"). SetTMPref puts an underscore between
// them, and the sub-pref forms join every part with underscores after the TM prefix. The last case
// shows that the wide é becomes its two UTF-8 bytes in the key.
TEST_F(TMPrefsTest, KeysAreFormedAsEachOperationSays)
{
    struct Case {
        const char* key;
        std::function<void()> set;
        std::function<std::wstring()> get;
    };
    const std::vector<Case> cases = {
        {"Software_Movra_TM_DimmingLevel", [] { TMPrefs::SetPref(L"DimmingLevel", L"v"); },
         [] { return TMPrefs::GetPref(L"DimmingLevel"); }},
        {"Software_Movra_MovraSanIPAddress",
         [] { TMPrefs::SetPref(L"Software_Movra_", L"MovraSanIPAddress", L"v"); },
         [] { return TMPrefs::GetPref(L"Software_Movra_", L"MovraSanIPAddress"); }},
        {"SectionName", [] { TMPrefs::SetPref(L"Section", L"Name", L"v"); },
         [] { return TMPrefs::GetPref(L"Section", L"Name"); }},
        {"Section_Name", [] { TMPrefs::SetTMPref(L"Section", L"Name", L"v"); },
         [] { return TMPrefs::GetTMPref(L"Section", L"Name"); }},
        {"Software_Movra_TM_X_Z", [] { TMPrefs::SetTMSubPref(L"X", L"Z", L"v"); },
         [] { return TMPrefs::GetTMSubPref(L"X", L"Z"); }},
        {"Software_Movra_TM_X_Y_Z", [] { TMPrefs::SetTMSubPref(L"X", L"Y", L"Z", L"v"); },
         [] { return TMPrefs::GetTMSubPref(L"X", L"Y", L"Z"); }},
        {"Software_Movra_TM_A_B_C_Z", [] { TMPrefs::SetTMSubPref(L"A", L"B", L"C", L"Z", L"v"); },
         [] { return TMPrefs::GetTMSubPref(L"A", L"B", L"C", L"Z"); }},
        {"Software_Movra_TM_A_B_C_D_Z", [] { TMPrefs::SetTMSubPref(L"A", L"B", L"C", L"D", L"Z", L"v"); },
         [] { return TMPrefs::GetTMSubPref(L"A", L"B", L"C", L"D", L"Z"); }},
        {"Software_Movra_TM_ISCSIAddr:DX1", [] { TMPrefs::SetIScsiInfo(L"DX1", L"v", L"m", L"t"); },
         [] { return TMPrefs::GetPref(L"ISCSIAddr:DX1"); }},
        {"Software_Movra_TM_caf\xc3\xa9", [] { TMPrefs::SetPref(L"caf\u00e9", L"v"); },
         [] { return TMPrefs::GetPref(L"caf\u00e9"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A new store for each case lets ElementsAre see only the key this case wrote. mPrevious
        // is left alone, so TearDown still restores the original store.
        mStore = std::make_shared<MemoryPreferences>();
        TMPrefs::SetStore(mStore);
        c.set();
        EXPECT_THAT(Keys(), ElementsAre(c.key));
        // The matching getter must find the value under the same key. Every case stores a
        // non-empty text: "v", or "v/m/t" for the iSCSI record.
        EXPECT_FALSE(c.get().empty());
    }
}

TEST_F(TMPrefsTest, TextValuesRoundTrip)
{
    // These values must come back byte for byte: the empty text, leading and trailing blanks,
    // control characters, a character outside the BMP and markup characters. So there is no
    // trimming and no escaping on the way through.
    const std::vector<std::wstring> values = {L"", L"plain", L"  blanks  ", L"line\nbreak\ttab",
                                              L"\u65e5\u672c\U0001F600", L"<x>&amp;</x>"};
    for (const std::wstring& value : values) {
        TMPrefs::SetPref(L"Value", value);
        EXPECT_EQ(TMPrefs::GetPref(L"Value"), value);
    }
    // The empty text is stored as such, not as nothing.
    TMPrefs::SetPref(L"Empty", L"");
    // The raw value is compared with an empty Text value, so an empty text is stored as a value of
    // its own. It can be told apart from a key that is absent.
    EXPECT_EQ(Raw("Software_Movra_TM_Empty"), PreferenceValue::Text(""));
}

// A miss reads as the empty text and gives one trace line per miss. The line names the full joined
// key, so the 3-part sub-pref shows as "Software_Movra_TM_X_Y_Z".
TEST_F(TMPrefsTest, AMissingKeyReadsEmptyWithOneLineNamingTheFullKey)
{
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_EQ(TMPrefs::GetPref(L"NeverStored"), L"");
    EXPECT_EQ(TMPrefs::GetTMSubPref(L"X", L"Y", L"Z"), L"");
    EXPECT_THAT(StoreLines(cap),
                ElementsAre("TMPrefs::GetPref: CFPreferencesCopyAppValue did not find a value for "
                            "key[Software_Movra_TM_NeverStored]",
                            "TMPrefs::GetPref: CFPreferencesCopyAppValue did not find a value for "
                            "key[Software_Movra_TM_X_Y_Z]"));
}

// With an empty name, every operation is expected to do nothing. Nothing is written or removed,
// and nothing is traced even at function level. The key equal to the bare prefix is planted first:
// it is the key an empty name would form after joining, and it must survive.
TEST_F(TMPrefsTest, AnEmptyNameDoesNothing)
{
    PutText("Software_Movra_TM_", "kept");
    TraceCapture cap(UTrace::kTraceFunction);
    TMPrefs::SetPref(L"", L"value");
    TMPrefs::SetPrefBinary(L"", "x", 1);
    EXPECT_EQ(TMPrefs::GetPref(L""), L"");
    TMPrefs::RemovePrefValue(L"");
    TMPrefs::RemovePrefKey(L"");
    TMPrefs::RemovePrefKeyWithSubString(L"");
    TMPrefs::RemovePrefValueWithSubString(L"");
    unsigned char buffer[4] = {1, 2, 3, 4};
    size_t length = sizeof buffer;
    // The empty name gives -1 and leaves the length at its capacity of 4. Yet the buffer is still
    // zeroed, as the next check shows.
    EXPECT_EQ(TMPrefs::GetPrefBinary(TMPrefs::kDefaultPrefix, L"", buffer, length), -1);
    EXPECT_EQ(length, 4u);
    EXPECT_THAT(buffer, ElementsAre(0, 0, 0, 0));
    EXPECT_THAT(Keys(), ElementsAre("Software_Movra_TM_"));
    EXPECT_THAT(StoreLines(cap), IsEmpty());
}

// A 40-byte value is read with a capacity of 16, then with one of 64. The bytes run 0xC0 to 0xE7,
// so a stray zero or 0xEE fill byte cannot be mistaken for value data.
TEST_F(TMPrefsTest, GetPrefBinaryCopiesUpToTheCapacity)
{
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(static_cast<char>(0xC0 + i));
    // The prefixed SetPrefBinary joins prefix and name with nothing between, just as the
    // two-argument SetPref does: "Software_Movra_TM_Volumes" + "DX1".
    TMPrefs::SetPrefBinary(L"Software_Movra_TM_Volumes", L"DX1", forty.data(), forty.size());
    EXPECT_EQ(Raw("Software_Movra_TM_VolumesDX1"), PreferenceValue::Data(forty));

    unsigned char buffer[64];
    std::memset(buffer, 0xEE, sizeof buffer);
    size_t length = 16;
    // The value is larger than the capacity, so exactly 16 bytes are copied, the length stays 16
    // and the call gives -1. Byte 16 keeps its 0xEE fill.
    EXPECT_EQ(TMPrefs::GetPrefBinary(L"Software_Movra_TM_Volumes", L"DX1", buffer, length), -1);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 16), forty.substr(0, 16));
    EXPECT_EQ(buffer[16], 0xEE);  // nothing beyond the capacity is touched

    // With room to spare, the length is set to the value's size, 40. Bytes 40 to 63 are zeroed
    // rather than left at 0xEE.
    length = sizeof buffer;
    TMPrefs::GetPrefBinary(L"Software_Movra_TM_Volumes", L"DX1", buffer, length);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 40), forty);
    EXPECT_EQ(buffer[40], 0);  // the rest of the capacity is zeroed

    // A text value: length 0.
    TMPrefs::SetPref(L"Text", L"abc");
    // A text value read as bytes gives length 0 and a zeroed buffer. The value's kind decides the
    // result, not the key.
    length = 16;
    TMPrefs::GetPrefBinary(TMPrefs::kDefaultPrefix, L"Text", buffer, length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0);

    // Nothing stored: the length stays, one line names the key.
    TraceCapture cap(UTrace::kTraceSimple);
    length = 16;
    TMPrefs::GetPrefBinary(TMPrefs::kDefaultPrefix, L"Missing", buffer, length);
    EXPECT_EQ(length, 16u);
    EXPECT_THAT(StoreLines(cap), ElementsAre("TMPrefs::GetPrefBinary: CFPreferencesCopyAppValue did not find a value "
                                            "for key[Software_Movra_TM_Missing]"));

    // A byte value read as text is the empty text.
    EXPECT_EQ(TMPrefs::GetPref(L"Software_Movra_TM_Volumes", L"DX1"), L"");
    EXPECT_EQ(Raw("Software_Movra_TM_VolumesDX1"), PreferenceValue::Data(forty));
}

TEST_F(TMPrefsTest, BinaryValuesRoundTripEveryByte)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    // The cases are the empty value, a lone NUL and all 256 byte values. The length written back
    // marks the end of the value, so embedded zeros survive. The 300-byte buffer holds the largest
    // case.
    for (const std::string& bytes : {std::string(), std::string(1, '\0'), all}) {
        TMPrefs::SetPrefBinary(L"Bytes", bytes.data(), bytes.size());
        unsigned char buffer[300];
        size_t length = sizeof buffer;
        TMPrefs::GetPrefBinary(TMPrefs::kDefaultPrefix, L"Bytes", buffer, length);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), bytes);
    }
}

TEST_F(TMPrefsTest, AnEmailPasswordKeptAsBytesIsWipedAtItsFirstRead)
{
    // Under this key, a byte value read as text gives the empty text and is replaced in the store
    // by an empty Text value. The same read on any other key leaves the bytes in place.
    PutData("Software_Movra_TM_QVSvcUser1_EmailAlertAuthPassword", "\x01\x02secret");
    EXPECT_EQ(TMPrefs::GetPref(L"QVSvcUser1_EmailAlertAuthPassword"), L"");
    EXPECT_EQ(Raw("Software_Movra_TM_QVSvcUser1_EmailAlertAuthPassword"), PreferenceValue::Text(""));
    // Other byte values are left alone.
    PutData("Software_Movra_TM_Other", "bytes");
    EXPECT_EQ(TMPrefs::GetPref(L"Other"), L"");
    EXPECT_EQ(Raw("Software_Movra_TM_Other"), PreferenceValue::Data("bytes"));
}

TEST_F(TMPrefsTest, PasswordsAreStoredScrambledAndNeverHandedBack)
{
    // é takes two bytes in UTF-8, so "sécret" is 7 bytes. The stored value is a byte value of that
    // size.
    TMPrefs::SetPassword(L"SmtpPassword", L"s\u00e9cret");
    const auto stored = Raw("Software_Movra_TM_SmtpPassword");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->kind, PreferenceValue::Kind::kData);
    EXPECT_EQ(stored->bytes.size(), 7u);  // UTF-8 of the password
    // Unobscure recovers the text, so SetPassword stores the form that Unobscure reverses. The
    // literal is split because "\xa9c" would read as one hex escape, c being a hex digit.
    EXPECT_EQ(TMPrefs::Unobscure(stored->bytes), "s\xc3\xa9" "cret");
    // Both GetPassword overloads give the empty text, even though a value is stored.
    EXPECT_EQ(TMPrefs::GetPassword(L"SmtpPassword"), L"");
    EXPECT_EQ(TMPrefs::GetPassword(TMPrefs::kDefaultPrefix, L"SmtpPassword"), L"");

    // 1024 characters are the most that SetPassword keeps. One more and an empty byte value is
    // stored in place of the password.
    TMPrefs::SetPassword(L"Long", std::wstring(1025, L'x'));
    EXPECT_EQ(Raw("Software_Movra_TM_Long"), PreferenceValue::Data(""));
    TMPrefs::SetPassword(L"Longest", std::wstring(1024, L'x'));
    EXPECT_EQ(Raw("Software_Movra_TM_Longest")->bytes.size(), 1024u);
}

// Nine keys are planted for each case, one removal runs, and the rest must remain. RemovePrefValue
// removes only the exact key. RemovePrefKey removes every key that contains the full key anywhere:
// "x_Software_Movra_TM_12_y" goes, "Software_Movra_TM_2" stays. RemovePrefSubStr removes keys that
// contain both texts. RemoveTMSubPrefKey joins its parts with underscores and matches by
// containment, as RemovePrefKey does.
TEST_F(TMPrefsTest, RemovalFormsMatchByContainment)
{
    const std::vector<std::string> all = {
        "Software_Movra_TM_12",          "Software_Movra_TM_123x",        "Software_Movra_TM_2",
        "Software_Movra_TM_VolumesDX11", "Software_Movra_TM_VolumesDX12", "Software_Movra_TM_u_DX1_MAP:a",
        "Software_Movra_TM_u_DX2_MAP:a", "Software_Movra_Other12",        "x_Software_Movra_TM_12_y",
    };
    struct Case {
        const char* name;
        std::function<void()> remove;
        std::vector<std::string> gone;
    };
    const std::vector<Case> cases = {
        {"RemovePrefValue", [] { TMPrefs::RemovePrefValue(L"12"); }, {"Software_Movra_TM_12"}},
        {"RemovePrefValue with prefix", [] { TMPrefs::RemovePrefValue(L"Software_Movra_", L"Other12"); },
         {"Software_Movra_Other12"}},
        {"RemovePrefKey", [] { TMPrefs::RemovePrefKey(L"12"); },
         {"Software_Movra_TM_12", "Software_Movra_TM_123x", "x_Software_Movra_TM_12_y"}},
        {"RemovePrefKey with prefix", [] { TMPrefs::RemovePrefKey(L"Software_Movra_TM_Volumes", L"DX1"); },
         {"Software_Movra_TM_VolumesDX11", "Software_Movra_TM_VolumesDX12"}},
        {"RemovePrefSubStr", [] { TMPrefs::RemovePrefSubStr(L"Movra", L"12"); },
         {"Software_Movra_TM_12", "Software_Movra_TM_123x", "Software_Movra_TM_VolumesDX12",
          "Software_Movra_Other12", "x_Software_Movra_TM_12_y"}},
        {"RemovePrefKeyWithSubString", [] { TMPrefs::RemovePrefKeyWithSubString(L"DX1"); },
         {"Software_Movra_TM_VolumesDX11", "Software_Movra_TM_VolumesDX12", "Software_Movra_TM_u_DX1_MAP:a"}},
        {"RemovePrefValueWithSubString with prefix",
         [] { TMPrefs::RemovePrefValueWithSubString(L"Software_Movra_", L"Other"); }, {"Software_Movra_Other12"}},
        {"RemoveTMSubPrefKey", [] { TMPrefs::RemoveTMSubPrefKey(L"u", L"DX1", L"MAP:"); },
         {"Software_Movra_TM_u_DX1_MAP:a"}},
        {"empty texts remove nothing",
         [] {
             TMPrefs::RemovePrefKeyWithSubString(L"");
             TMPrefs::RemovePrefValueWithSubString(L"");
             TMPrefs::RemovePrefKey(L"Software_Movra_TM_", L"");
         },
         {}},
        {"RemovePrefSubStr of two empty texts", [] { TMPrefs::RemovePrefSubStr(L"", L""); }, all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Swapping in a new store for each case starts every case from the same nine keys.
        mStore = std::make_shared<MemoryPreferences>();
        TMPrefs::SetStore(mStore);
        for (const std::string& key : all)
            PutText(key, "v");
        c.remove();
        std::vector<std::string> left;
        for (const std::string& key : all)
            if (std::find(c.gone.begin(), c.gone.end(), key) == c.gone.end())
                left.push_back(key);
        std::sort(left.begin(), left.end());
        // Keys() is compared with a sorted list, so the store lists its keys in sorted order.
        EXPECT_EQ(Keys(), left);
    }
}

TEST_F(TMPrefsTest, ListingBySectionAndTheIScsiRecords)
{
    PutText("Software_Movra_TM_ISCSIAddr:DX1", "10.0.0.1/255.255.255.0/1500");
    PutText("Software_Movra_TM_ISCSIAddr:DX2:b", "10.0.0.2/255.0.0.0/9000");
    PutText("Software_Movra_TM_DimmingLevel", "3");
    PutData("Software_Movra_TM_VolumesDX11", "bytes");
    PutText("Software_Movra_MovraSanIPAddress", "169.254.1.0");

    std::map<std::wstring, std::wstring> values = {{L"earlier", L"kept"}};
    // Only keys that start with the prefix are added, under their names with the prefix stripped.
    // Byte values appear as empty texts. Entries already in the map ("earlier") are kept.
    // "Software_Movra_MovraSanIPAddress" lacks the "TM_" part and is left out.
    TMPrefs::GetPrefValuesForKey(L"Software_Movra_TM_", values);
    EXPECT_EQ(values, (std::map<std::wstring, std::wstring>{{L"earlier", L"kept"},
                                                           {L"ISCSIAddr:DX1", L"10.0.0.1/255.255.255.0/1500"},
                                                           {L"ISCSIAddr:DX2:b", L"10.0.0.2/255.0.0.0/9000"},
                                                           {L"DimmingLevel", L"3"},
                                                           {L"VolumesDX11", L""}}));
    std::map<std::wstring, std::wstring> everything;
    // An empty prefix matches every key, so all five appear under their full names.
    TMPrefs::GetPrefValuesForKey(L"", everything);
    EXPECT_EQ(everything.size(), 5u);
    EXPECT_EQ(everything[L"Software_Movra_MovraSanIPAddress"], L"169.254.1.0");

    std::map<std::wstring, std::wstring> records;
    // The records are the keys that follow "ISCSIAddr:", named by what comes after it. The ":b" in
    // "DX2:b" stays part of the name.
    TMPrefs::LoadIScsiInfo(records);
    EXPECT_EQ(records, (std::map<std::wstring, std::wstring>{{L"DX1", L"10.0.0.1/255.255.255.0/1500"},
                                                            {L"DX2:b", L"10.0.0.2/255.0.0.0/9000"}}));

    // SetIScsiInfo joins address, mask and MTU with '/' into one text value.
    TMPrefs::SetIScsiInfo(L"DX3", L"a", L"b", L"c");
    EXPECT_EQ(Raw("Software_Movra_TM_ISCSIAddr:DX3"), PreferenceValue::Text("a/b/c"));
    std::wstring record = L"unchanged";
    EXPECT_TRUE(TMPrefs::GetIScsiInfo(L"DX3", record));
    EXPECT_EQ(record, L"a/b/c");
    // A missing record gives false and leaves the caller's text as it was.
    EXPECT_FALSE(TMPrefs::GetIScsiInfo(L"DX9", record));
    EXPECT_EQ(record, L"a/b/c");
}

// The record is split at its first two slashes, so "a/b/c/d" leaves "c/d" as the MTU. A record
// without a slash gives the whole text for all three fields.
TEST_F(TMPrefsTest, IScsiRecordFields)
{
    struct Case {
        const char* record;
        const wchar_t* address;
        const wchar_t* mask;
        const wchar_t* mtu;
    };
    const std::vector<Case> cases = {
        {"a/b/c", L"a", L"b", L"c"},
        {"10.0.0.1/255.255.255.0/1500", L"10.0.0.1", L"255.255.255.0", L"1500"},
        {"whole", L"whole", L"whole", L"whole"},
        {"a//", L"a", L"", L""},
        {"a/b/c/d", L"a", L"b", L"c/d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        PutText("Software_Movra_TM_ISCSIAddr:DX1", c.record);
        std::wstring address, mask, mtu;
        EXPECT_TRUE(TMPrefs::GetIScsiInfo(L"DX1", address, mask, mtu));
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(mask, c.mask);
        EXPECT_EQ(mtu, c.mtu);
    }
    // An empty record counts as missing: the call gives false and all three outputs keep their
    // earlier values.
    PutText("Software_Movra_TM_ISCSIAddr:DX1", "");
    std::wstring address = L"x", mask = L"y", mtu = L"z";
    EXPECT_FALSE(TMPrefs::GetIScsiInfo(L"DX1", address, mask, mtu));
    EXPECT_EQ(address + mask + mtu, L"xyz");
}

// RenameKey and GetPrefKeysForKey are expected to have no effect. The store still holds only the
// old key, and the vector only its given entry.
TEST_F(TMPrefsTest, RenameKeyAndGetPrefKeysForKeyChangeNothing)
{
    PutText("Software_Movra_TM_old", "v");
    TMPrefs::RenameKey(L"Software_Movra_TM_", L"old", L"new");
    std::vector<std::wstring> keys = {L"given"};
    TMPrefs::GetPrefKeysForKey(L"Software_Movra_TM_", keys);
    EXPECT_THAT(keys, ElementsAre(L"given"));
    EXPECT_THAT(Keys(), ElementsAre("Software_Movra_TM_old"));
}

// The defaults apply only to a miss or to a value of the wrong kind. The empty text is a stored
// value and is returned as it is.
TEST_F(TMPrefsTest, ValuesWithDefaults)
{
    PutText("Software_Movra_TM_Text", "stored");
    PutText("Software_Movra_TM_EmptyText", "");
    PutData("Software_Movra_TM_Bytes", std::string("\x00\x01", 2));
    // The blanks around the digits are accepted. "12abc" is rejected because of its trailing
    // letters. 18446744073709551616 is one more than the largest 64-bit unsigned value, so it
    // overflows and gives the default.
    PutText("Software_Movra_TM_Number", " 4242 ");
    PutText("Software_Movra_TM_NotNumber", "12abc");
    PutText("Software_Movra_TM_TooBig", "18446744073709551616");
    const std::wstring s = TMPrefs::kDefaultPrefix;

    TraceCapture cap(UTrace::kTraceFunction);
    EXPECT_EQ(TMPrefs::GetPrefWithDefault(s, L"Text", L"dflt"), L"stored");
    EXPECT_EQ(TMPrefs::GetPrefWithDefault(s, L"EmptyText", L"dflt"), L"");
    EXPECT_EQ(TMPrefs::GetPrefWithDefault(s, L"Missing", L"dflt"), L"dflt");
    EXPECT_EQ(TMPrefs::GetPrefWithDefault(s, L"Bytes", L"dflt"), L"dflt");
    EXPECT_EQ(TMPrefs::GetPrefBinaryWithDefault(s, L"Bytes", "dd"), std::string("\x00\x01", 2));
    EXPECT_EQ(TMPrefs::GetPrefBinaryWithDefault(s, L"Text", "dd"), "dd");
    EXPECT_EQ(TMPrefs::GetPrefBinaryWithDefault(s, L"Missing", "dd"), "dd");
    EXPECT_EQ(TMPrefs::GetPrefNumberWithDefault(s, L"Number", 7), 4242u);
    EXPECT_EQ(TMPrefs::GetPrefNumberWithDefault(s, L"NotNumber", 7), 7u);
    EXPECT_EQ(TMPrefs::GetPrefNumberWithDefault(s, L"TooBig", 7), 7u);
    EXPECT_EQ(TMPrefs::GetPrefNumberWithDefault(s, L"EmptyText", 7), 7u);
    EXPECT_EQ(TMPrefs::GetPrefNumberWithDefault(s, L"Missing", 7), 7u);
    // An empty name gives the default.
    EXPECT_EQ(TMPrefs::GetPrefWithDefault(s, L"", L"dflt"), L"dflt");
    // Neither the values nor the defaults are traced, and a miss is quiet.
    EXPECT_THAT(StoreLines(cap), IsEmpty());
}

// SetFailChanges makes the memory store refuse writes and removals, so the failure paths produce
// trace lines. Every value used contains "TopSecret", and a count of zero covers the refused
// writes, the stored password, the reads and the full listing.
TEST_F(TMPrefsTest, ValuesNeverReachTheTraceOnlyKeyNames)
{
    TraceCapture cap(UTrace::kTraceFunction);
    mStore->SetFailChanges(true);
    TMPrefs::SetPref(L"SecretKeyName", L"TopSecretValue");
    TMPrefs::SetPrefBinary(L"SecretBytesName", "TopSecretBytes", 14);
    TMPrefs::SetPassword(L"SecretPasswordName", L"TopSecretPassword");
    mStore->SetFailChanges(false);
    TMPrefs::SetPassword(L"StoredPassword", L"TopSecretPassword");
    TMPrefs::SetPref(L"StoredValue", L"TopSecretValue");
    TMPrefs::GetPref(L"StoredValue");
    TMPrefs::GetPref(L"StoredPassword");
    std::map<std::wstring, std::wstring> all;
    TMPrefs::GetPrefValuesForKey(L"", all);
    mStore->SetFailChanges(true);
    // "Stored" is contained in two keys, StoredPassword and StoredValue, which is why the trace
    // reports 2 values not removed.
    TMPrefs::RemovePrefKey(L"Stored");

    EXPECT_EQ(cap.Count("TopSecret"), 0u);
    EXPECT_TRUE(cap.Contains("TMPrefs::SetPref: the settings store did not keep the value for "
                             "key[Software_Movra_TM_SecretKeyName]"));
    EXPECT_TRUE(cap.Contains("TMPrefs::SetPrefBinary: the settings store did not keep the value for "
                             "key[Software_Movra_TM_SecretBytesName]"));
    EXPECT_TRUE(cap.Contains("key[Software_Movra_TM_SecretPasswordName]"));
    EXPECT_TRUE(cap.Contains("TMPrefs::RemovePrefKey: the settings store did not remove 2 values"));
}

// Both forms as byte strings; false when a form refused the text.
bool BothForms(const std::string& text, std::string& one, std::string& two)
{
    std::vector<unsigned char> out(text.size() + 1, 0xEE);
    size_t length = out.size();
    if (!TMPrefs::Obscure(text, out.data(), length) || length != text.size() || out.back() != 0xEE)
        return false;
    one.assign(out.begin(), out.begin() + length);
    length = out.size();
    if (!TMPrefs::Obscure2(text, out.data(), length) || length != text.size() || out.back() != 0xEE)
        return false;
    two.assign(out.begin(), out.begin() + length);
    return true;
}

// These are the printable ASCII characters '!' to '~' without the five XML markup characters.
// Bytes at 0x80 and above fail the test, whether char is signed or not.
bool Moved(char c) { return c > 0x20 && c < 0x7F && !std::strchr("\"&'<>", c); }

TEST_F(TMPrefsTest, ObscureFormsTurnTextIntoTextOfTheSameLengthAndBack)
{
    const std::vector<std::string> texts = {
        "",
        "a",
        "Secret-42",
        "pass word",
        "P\xC3\xA4ssw\xC3\xB6rd-\xE2\x82\xAC",  // with 2- and 3-byte characters
        "\xE5\xAF\x86\xE7\xA0\x81-p\xF0\x9F\x94\x91",  // and a 4-byte one
        "tab\there\r\n\x01\x7F",
        "a<b>&\"'c",
        std::string(3, '\0'),
        std::string(1024, 'x'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        std::string one, two;
        // Each text must come back from both forms, through both the string and the
        // pointer-and-length overloads.
        ASSERT_TRUE(BothForms(text, one, two));
        EXPECT_EQ(TMPrefs::Unobscure(one), text);
        EXPECT_EQ(TMPrefs::Unobscure(reinterpret_cast<const unsigned char*>(one.data()), one.size()), text);
        EXPECT_EQ(TMPrefs::Unobscure2(two), text);
        EXPECT_EQ(TMPrefs::Unobscure2(reinterpret_cast<const unsigned char*>(two.data()), two.size()), text);
        // Printable characters move among themselves; blanks, control and
        // markup characters and every byte of a non-ASCII character stay
        // where they are. So text stays text, for XML too.
        for (size_t i = 0; i < text.size(); ++i) {
            EXPECT_EQ(Moved(one[i]), Moved(text[i])) << i;
            EXPECT_EQ(Moved(two[i]), Moved(text[i])) << i;
            if (!Moved(text[i])) {
                EXPECT_EQ(one[i], text[i]) << i;
                EXPECT_EQ(two[i], text[i]) << i;
            }
        }
        if (text.find('\0') == std::string::npos) {
            EXPECT_TRUE(IsValidUTF8(one));
            EXPECT_TRUE(IsValidUTF8(two));
        }
    }
    // A typical password is hidden, each form differently, and the
    // characters after a non-ASCII one depend on it.
    for (const std::string& text : {texts[2], texts[3], texts[4], texts[5]}) {
        SCOPED_TRACE(text);
        std::string one, two;
        ASSERT_TRUE(BothForms(text, one, two));
        EXPECT_NE(one, text);
        EXPECT_NE(two, text);
        EXPECT_NE(one, two);
    }
    std::string a, b, unused;
    // The two texts differ only in the second byte of their first character. Their bytes from
    // index 2 on must still differ, so what earlier bytes were, non-ASCII ones included, changes
    // the later output.
    ASSERT_TRUE(BothForms("\xC3\xA4xyz", a, unused));
    ASSERT_TRUE(BothForms("\xC3\xB6xyz", b, unused));
    EXPECT_NE(a.substr(2), b.substr(2));
}

TEST_F(TMPrefsTest, EveryByteStringMapsBackAndForth)
{
    std::string everyByte;
    // All 256 byte values are used, in descending order, non-text bytes and NUL included.
    for (int i = 255; i >= 0; --i)
        everyByte.push_back(static_cast<char>(i));
    std::string one, two, unused;
    ASSERT_TRUE(BothForms(everyByte, one, two));
    EXPECT_EQ(TMPrefs::Unobscure(one), everyByte);
    EXPECT_EQ(TMPrefs::Unobscure2(two), everyByte);
    // Not only scrambled bytes: any bytes unscramble to a text that
    // scrambles back to them.
    ASSERT_TRUE(BothForms(TMPrefs::Unobscure(everyByte), one, unused));
    EXPECT_EQ(one, everyByte);
    ASSERT_TRUE(BothForms(TMPrefs::Unobscure2(everyByte), unused, two));
    EXPECT_EQ(two, everyByte);
    // A null pointer gives the empty text, whatever length comes with it.
    EXPECT_EQ(TMPrefs::Unobscure(nullptr, 4), "");
    EXPECT_EQ(TMPrefs::Unobscure2(nullptr, 4), "");
}

TEST_F(TMPrefsTest, ObscureFormsAreFixed)
{
    // Clients and stored secrets depend on these exact bytes.
    struct Case {
        const char* text;
        const char* obscure;
        const char* obscure2;
    };
    // The expected outputs are pinned exactly. The split literals keep a hex escape from
    // swallowing the hex letter that follows it, such as the 'C' after "\xA4".
    const Case cases[] = {
        {"secret", "|{ZV(I", "xUDG64"},
        {"Secret-42", "CDv04UZTd", "l6aF3LBo!"},
        {"pass word", "`_)Y 3?Q#", ",sta vrvV"},
        {"P\xC3\xA4ssw\xC3\xB6rd-\xE2\x82\xAC", "$\xC3\xA4" "CzY\xC3\xB6" "nDM\xE2\x82\xAC",
         "?\xC3\xA4" "Wdq\xC3\xB6" "blz\xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string one, two;
        ASSERT_TRUE(BothForms(c.text, one, two));
        EXPECT_EQ(one, c.obscure);
        EXPECT_EQ(two, c.obscure2);
    }
    // The length takes part: a longer text changes the earlier bytes too.
    std::string shorter, longer, unused;
    // "secre" and "secret" share their first five bytes, yet their scrambles must differ there. So
    // the total length feeds into every position.
    ASSERT_TRUE(BothForms("secre", shorter, unused));
    ASSERT_TRUE(BothForms("secret", longer, unused));
    EXPECT_NE(shorter.substr(0, 5), longer.substr(0, 5));
}

// The secrets that an earlier version stored as bytes: its Obscure XOR-ed
// every byte, which makes bytes that are no text.
TEST_F(TMPrefsTest, StoredSecretsReadInTheEarlierAndThePresentForm)
{
    struct Case {
        std::string secret;
        std::string earlier;
    };
    // Each secret must be read by UnobscureStored both from its byte row here and from its present
    // Obscure output.
    const Case cases[] = {
        {"secret", "\x7a\x08\x6c\x23\x77\x19"},
        {"pass word", "\xd2\x63\xa0\x88\xe6\x20\x6c\x8c\x3b"},
        {"Secret-42", "\xf1\x7a\xb0\x79\xf2\xa2\x6c\x1b\x55"},
        {"P\xC3\xA4ssw\xC3\xB6rd-\xE2\x82\xAC", "\x61\xe0\xb9\x46\x3d\x22\x76\x3f\x42\xf7\x6c\x9e\x47\xe2"},
    };
    auto stored = [](const std::string& bytes) {
        return TMPrefs::UnobscureStored(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret);
        EXPECT_EQ(stored(c.earlier), c.secret);
        std::string present, unused;
        ASSERT_TRUE(BothForms(c.secret, present, unused));
        EXPECT_EQ(stored(present), c.secret);
    }
    // The empty input and a null pointer with a non-zero length both give the empty text.
    EXPECT_EQ(stored(""), "");
    EXPECT_EQ(TMPrefs::UnobscureStored(nullptr, 3), "");
}

TEST_F(TMPrefsTest, ObscureRefusesABlockSmallerThanTheText)
{
    // A capacity of 9 cannot hold the 10-byte text. Both forms refuse and set the length to 0.
    unsigned char out[9];
    size_t length = sizeof out;
    EXPECT_FALSE(TMPrefs::Obscure("0123456789", out, length));
    EXPECT_EQ(length, 0u);
    length = sizeof out;
    EXPECT_FALSE(TMPrefs::Obscure2("0123456789", out, length));
    EXPECT_EQ(length, 0u);
    // An empty text fits in a zero capacity and succeeds. A null text is handled as the empty
    // text, even with room to spare.
    length = 0;
    EXPECT_TRUE(TMPrefs::Obscure("", out, length));
    EXPECT_EQ(length, 0u);
    length = sizeof out;
    EXPECT_TRUE(TMPrefs::Obscure(static_cast<const char*>(nullptr), out, length));
    EXPECT_EQ(length, 0u);
}

TEST_F(TMPrefsTest, NarrowStringAltKeepsLowBytesUpToTheFirstZero)
{
    // Only the low byte of each wide character is kept, and the conversion stops at the first
    // zero. So U+0141 gives 0x41, é gives 0xE9, and "ab\0cd" gives "ab".
    EXPECT_EQ(TMPrefs::toNarrowStringAlt(L"abc"), "abc");
    EXPECT_EQ(TMPrefs::toNarrowStringAlt(std::wstring(L"ab\0cd", 5)), "ab");
    EXPECT_EQ(TMPrefs::toNarrowStringAlt(L"\u0141\u00e9"), "\x41\xe9");
}

TEST(TMPrefsFileStoreTest, TheDefaultStoreIsThePrivateFileUnderTheRoot)
{
    // A null store selects the file store at the rooted default path, which the write below
    // creates.
    const auto previous = TMPrefs::SetStore(nullptr);
    TMPrefs::SetPref(L"DimmingLevel", L"3");
    const std::string path = platform::RootedPath(platform::FilePreferences::kDefaultPath);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The 07777 mask keeps the setuid, setgid and sticky bits along with the permissions. So 0600
    // means read and write for the owner only.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    // Another process (here: a fresh store on the same file) sees the value.
    TMPrefs::SetStore(std::make_shared<platform::FilePreferences>(path));
    EXPECT_EQ(TMPrefs::GetPref(L"DimmingLevel"), L"3");
    TMPrefs::SetStore(previous);
}

}  // namespace
