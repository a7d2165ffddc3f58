// The per-user NAS settings: console-user numbers, stored logins in their
// stored forms, mount points, the keys they live under, clearing, and the
// volume maps left by older versions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "TransportManager/dll/nas/MNASStoredLogins.h"
#include "TransportManager/dll/nas/TMPrefSec.h"
#include "platform/ConsoleUser.h"
#include "platform/Preferences.h"
#include "shared/UCrypto.h"
#include "shared/util.h"
#include "tests/common/TraceCapture.h"

using platform::MemoryPreferences;
using platform::PreferenceValue;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Helper = MNASSharePreferenceHelper;

namespace {

// Only this serial gets a disk pack id in SetUp ("DP77"), so every settings key written for it
// carries "DP77" rather than the serial; any other serial has no id unless a test maps one.
constexpr const wchar_t* kSerial = L"DX0000001A00001";
// Another unit whose serial gives the same key characters.
constexpr const wchar_t* kTwinSerial = L"DX0000001A00077";
// Put and Text prepend this prefix. The clearing test shows every key the helper writes in these
// tests lives under it, while a key outside it survives clearing.
constexpr const char* kSection = "Software_Movra_TM_";

// Each test gets a fresh in-memory store and a fake console user "alice", installed over the
// process-wide ones and restored afterwards, so no setting or user number leaks from one test into
// the next.
class NASPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mStore = std::make_shared<MemoryPreferences>();
        // The store goes in before anything reads preferences; SetStore hands back the previous
        // store so TearDown can put it back.
        mPreviousStore = TMPrefs::SetStore(mStore);
        mConsole = std::make_shared<platform::FakeConsoleUser>("alice");
        mPreviousConsole = TransportManagerCommon::SetConsoleUserSource(mConsole);
        // The helper caches console-user numbers across calls. Without forgetting them, a number
        // from an earlier test would outlive the new empty store, and numbering would not start
        // from the stored count.
        Helper::ForgetCachedUsers();
        MNASDiskPackIDMap::Clear();
        // The map is cleared first so that serials mapped by an earlier test, such as the twin,
        // are unknown again.
        MNASDiskPackIDMap::Set(kSerial, L"DP77");
    }
    void TearDown() override
    {
        // TearDown undoes SetUp in reverse order, so the previous console source and store are
        // reinstalled last.
        Helper::ForgetCachedUsers();
        MNASDiskPackIDMap::Clear();
        TransportManagerCommon::SetConsoleUserSource(mPreviousConsole);
        TMPrefs::SetStore(mPreviousStore);
    }

    // Writes raw text past the helper, to seed what another component or an older version left in
    // the store.
    void Put(const std::string& name, const std::string& text)
    {
        mStore->Set(kSection + name, PreferenceValue::Text(text));
    }
    // Returns "<missing>" for an absent key. This keeps an absent key apart from a key whose value
    // is the empty string, which RemoveShareMap leaves behind.
    std::string Text(const std::string& name)
    {
        const auto value = mStore->Get(kSection + name);
        return value ? value->bytes : "<missing>";
    }
    // The volume-map test compares this directly with a sorted vector, so the store lists its keys
    // in sorted order.
    std::vector<std::string> Keys() { return mStore->Keys(); }

    // What a login of alice reads back for the unit.
    std::pair<std::wstring, std::wstring> Login(const std::wstring& serial = kSerial)
    {
        // The "unset" sentinels show whether the getter wrote both outputs, including for the
        // guest login.
        std::wstring user = L"unset";
        std::wstring password = L"unset";
        // The getter reports success in every case here, even when it falls back to the guest
        // login.
        EXPECT_TRUE(Helper::GetMNASUsernameAndPassword(L"alice", serial, user, password));
        return {user, password};
    }

    // The stored password form, encrypted here under a key put together by
    // hand: nine serial characters from the fourth on, then the fixed bytes.
    static std::string Encrypted(const std::string& password, const std::string& key)
    {
        // Nine serial characters plus the seven fixed bytes make sixteen, the only key length the
        // helper uses.
        EXPECT_EQ(key.size(), 16u);
        std::string encoded;
        // The encoded output is what the stored form carries after "::", so a test can build the
        // exact stored text by hand.
        EXPECT_TRUE(UCrypto::EncryptAndEncode(password, reinterpret_cast<const unsigned char*>(key.data()),
                                              key.size(), encoded));
        return encoded;
    }

    // Captures function-level trace lines. Tests use it to check messages and to prove passwords
    // never reach the trace.
    TraceCapture mTrace{UTrace::kTraceFunction};
    std::shared_ptr<MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::shared_ptr<platform::FakeConsoleUser> mConsole;
    std::shared_ptr<platform::ConsoleUser> mPreviousConsole;
};

// For kSerial, the nine characters starting at index 3 are "000001A00". kTwinSerial gives the same
// nine, so both units share one key.
const std::string kBuiltInKey = std::string("000001A00") + "QVShare";

// ---------------------------------------------------------------- numbering

TEST_F(NASPreferencesTest, NobodyAtTheConsoleHasTheGuestLoginAndNothingIsNumberedOrStored)
{
    // An empty name means nobody is at the console.
    mConsole->Set("");
    EXPECT_EQ(Login(), std::make_pair(std::wstring(L"Everyone"), std::wstring()));
    EXPECT_TRUE(Helper::IsMNASNew(L"alice", kSerial));
    EXPECT_TRUE(Helper::SetMNASUsernameAndPassword(L"alice", kSerial, L"bob", L"pw"));
    // With no console user cached, the login setter still reports success but stores nothing, as
    // the trace and the empty store show. The share-map calls report failure instead.
    EXPECT_FALSE(Helper::SetShareMap(L"alice", kSerial, L"bob", L"Media", L"*"));
    std::wstring mountPoint = L"old";
    EXPECT_FALSE(Helper::GetShareMap(L"alice", kSerial, L"bob", L"Media", mountPoint));
    EXPECT_EQ(mountPoint, L"");
    // A user with no number reads back as ID "0".
    EXPECT_EQ(Helper::GetQVServiceUserID(L"alice"), L"0");
    EXPECT_THAT(Keys(), IsEmpty());
    EXPECT_TRUE(mTrace.Contains("MNASSharePreferenceHelper::SetMNASUsernameAndPassword() - Preference Cache not found"));
}

TEST_F(NASPreferencesTest, ANewConsoleUserIsNumberedAfterTheStoredUsersAndKeepsItsNumber)
{
    // Two users numbered already (by the alert users, say).
    Put("QVSvcUsers", "2");
    // The count is seeded at 2, so alice gets 2 + 1 = 3.
    Put("QVSvcUser1_Username", "carol");
    Put("QVSvcUser2_Username", "dave");
    // Reading the ID does not number anyone; alice stays "0" until a login lookup loads the users.
    EXPECT_EQ(Helper::GetQVServiceUserID(L"alice"), L"0");
    Login();
    EXPECT_EQ(Helper::GetQVServiceUserID(L"alice"), L"3");
    EXPECT_EQ(Text("QVSvcUsers"), "3");
    EXPECT_EQ(Text("QVSvcUser3_Username"), "alice");
    // The load reads the stored count before numbering, as the trace shows.
    EXPECT_TRUE(mTrace.Contains("TMPrefSec::TMPrefSec() - Loading info for 2 users."));
    EXPECT_TRUE(mTrace.Contains("TMPrefSec::GetUserNumber(alice) - Returning = QVSvcUser3.  Total = 3"));

    // A later process finds the same number and stores nothing new.
    Helper::ForgetCachedUsers();
    // The snapshot proves the second load writes no key at all.
    const std::vector<std::string> before = Keys();
    Login();
    EXPECT_EQ(Helper::GetQVServiceUserID(L"alice"), L"3");
    EXPECT_EQ(Keys(), before);
    EXPECT_EQ(Text("QVSvcUsers"), "3");
}

TEST_F(NASPreferencesTest, ANameNumberedByTheAlertUsersKeepsItsNumberAndTheCountNeverDrops)
{
    // The alert users numbered alice 2 and left the count above the names
    // they wrote.
    Put("QVSvcUsers", "4");
    Put("QVSvcUser1_Username", "carol");
    // alice already has a stored name at 2, so she keeps 2 and the count stays 4, above the two
    // names.
    Put("QVSvcUser2_Username", "alice");
    Login();
    EXPECT_EQ(Helper::GetQVServiceUserID(L"alice"), L"2");
    EXPECT_EQ(Text("QVSvcUsers"), "4");

    // A new name is numbered from the count, not from the highest stored name: count 4 gives erin
    // 5, and the count rises to 5.
    mConsole->Set("erin");
    std::wstring user, password;
    Helper::GetMNASUsernameAndPassword(L"erin", kSerial, user, password);
    EXPECT_EQ(Helper::GetQVServiceUserID(L"erin"), L"5");
    EXPECT_EQ(Text("QVSvcUser5_Username"), "erin");
    EXPECT_EQ(Text("QVSvcUsers"), "5");
    // alice stays cached after leaving the console.
    EXPECT_EQ(Helper::GetQVServiceUserID(L"alice"), L"2");
}

TEST_F(NASPreferencesTest, ThreadsMeetingANewConsoleUserTogetherAllocateOneNumber)
{
    // Six threads race through the first load for the same new user.
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([] {
            std::wstring user, password;
            Helper::GetMNASUsernameAndPassword(L"alice", kSerial, user, password);
        });
    for (std::thread& thread : threads)
        thread.join();
    // Only one number is allocated: the count is 1 and no second name exists.
    EXPECT_EQ(Text("QVSvcUsers"), "1");
    EXPECT_EQ(Text("QVSvcUser2_Username"), "<missing>");
    EXPECT_EQ(Helper::GetQVServiceUserID(L"alice"), L"1");
    // The single "Returning" trace shows only one thread did the numbering.
    EXPECT_EQ(mTrace.Count("TMPrefSec::GetUserNumber(alice) - Returning"), 1u);
}

// ---------------------------------------------------------------- logins

TEST_F(NASPreferencesTest, StoredLoginFormsReadBackAsTheirUserAndPassword)
{
    struct Case {
        std::string stored;
        std::wstring user;
        std::wstring password;
    };
    // This key differs in its serial part, so text encrypted under it fails to decrypt under
    // kSerial's key and reads back as an empty password.
    const std::string otherKey = std::string("ZZZZZZZZZ") + "QVShare";
    const std::vector<Case> cases = {
        {"*noone*", L"Everyone", L""},
        {"Everyone", L"Everyone", L""},
        {"", L"Everyone", L""},
        {"bob::" + Encrypted("s3cret", kBuiltInKey), L"bob", L"s3cret"},
        {"bob::" + Encrypted("a::b:c", kBuiltInKey), L"bob", L"a::b:c"},
        // The older plain form; only the first ":" separates.
        {"bob:plain", L"bob", L"plain"},
        {"bob:pa:ss", L"bob", L"pa:ss"},
        // No ":" at all: the user with an empty password.
        {"bob", L"bob", L""},
        // Passwords that do not decrypt read as empty.
        {"bob::" + Encrypted("s3cret", otherKey), L"bob", L""},
        {"bob::not base64 at all", L"bob", L""},
        {"bob::", L"bob", L""},
        // No user name: the guest login.
        {":pw", L"Everyone", L""},
    };
    // Numbering alice 1 puts her login at QVSvcUser1_DP77_LastLogin, the key each case overwrites.
    Login();  // numbers alice 1
    for (const Case& c : cases) {
        Put("QVSvcUser1_DP77_LastLogin", c.stored);
        // The stored text is streamed on failure, so a failing case is easy to spot.
        EXPECT_EQ(Login(), std::make_pair(c.user, c.password)) << c.stored;
    }
}

TEST_F(NASPreferencesTest, StoredLoginsRoundTripUnderTheUserKeyAndDiskPackID)
{
    // Loading first caches alice; without it the setter would store nothing.
    Login();
    EXPECT_TRUE(Helper::SetMNASUsernameAndPassword(L"alice", kSerial, L"bob", L"p::w:1"));
    const std::string stored = Text("QVSvcUser1_DP77_LastLogin");
    // The stored form is the one written by hand above.
    EXPECT_EQ(stored, "bob::" + Encrypted("p::w:1", kBuiltInKey));
    EXPECT_EQ(Login(), std::make_pair(std::wstring(L"bob"), std::wstring(L"p::w:1")));
    // Another unit with the same disk pack id shares the login.
    MNASDiskPackIDMap::Set(kTwinSerial, L"DP77");
    EXPECT_EQ(Login(kTwinSerial), std::make_pair(std::wstring(L"bob"), std::wstring(L"p::w:1")));

    // Each of the three guest spellings is stored the same way.
    for (const wchar_t* guest : {L"Everyone", L"", L"*noone*"}) {
        // A named login goes in first, so each pass proves the guest write replaces it.
        Helper::SetMNASUsernameAndPassword(L"alice", kSerial, L"bob", L"pw");
        EXPECT_TRUE(Helper::SetMNASUsernameAndPassword(L"alice", kSerial, guest, L"Gu3stPw"));
        // A guest login is stored as "*noone*" and its password is dropped.
        EXPECT_EQ(Text("QVSvcUser1_DP77_LastLogin"), "*noone*");
        EXPECT_EQ(Login(), std::make_pair(std::wstring(L"Everyone"), std::wstring()));
    }
    // The trace names the serial, the console user and the NAS user; the loop below checks that no
    // line carries a password.
    EXPECT_TRUE(mTrace.Contains("MNASSharePreferenceHelper::SetMNASUsernameAndPassword - MNAS:  DX0000001A00001, "
                                "ConsoleUser: alice, User:  bob"));
    for (const std::string& line : mTrace.Lines()) {
        EXPECT_THAT(line, Not(HasSubstr("p::w:1")));
        EXPECT_THAT(line, Not(HasSubstr("Gu3stPw")));
    }
}

TEST_F(NASPreferencesTest, ThePasswordKeyTakesShortSerialsWithZerosAndItsFixedBytesFromTheSetting)
{
    Login();
    // A serial shorter than the key's part: zero bytes for what is missing.
    MNASDiskPackIDMap::Set(L"DX0042", L"DP1");
    // "DX0042" has only three characters from index 3 ("042"). The helper pads them with six zero
    // bytes to nine, as the expected key shows.
    Helper::SetMNASUsernameAndPassword(L"alice", L"DX0042", L"bob", L"short");
    EXPECT_EQ(Text("QVSvcUser1_DP1_LastLogin"),
              "bob::" + Encrypted("short", std::string("042\0\0\0\0\0\0", 9) + "QVShare"));

    // The fixed bytes are a setting; a value of another length is not used.
    const std::string site = "\x01\x02\x03\x04\x05\x06\x07";
    TMPrefs::SetPrefBinary(L"NASLoginKeyBytes", site.data(), site.size());
    Helper::SetMNASUsernameAndPassword(L"alice", kSerial, L"bob", L"site");
    // Reading it back decrypts under the same setting, so the round trip holds.
    EXPECT_EQ(Text("QVSvcUser1_DP77_LastLogin"), "bob::" + Encrypted("site", std::string("000001A00") + site));
    EXPECT_EQ(Login().second, L"site");
    // A one-byte setting has the wrong length, so the built-in bytes are used again.
    TMPrefs::SetPrefBinary(L"NASLoginKeyBytes", "\x01", 1);
    Helper::SetMNASUsernameAndPassword(L"alice", kSerial, L"bob", L"built in");
    EXPECT_EQ(Text("QVSvcUser1_DP77_LastLogin"), "bob::" + Encrypted("built in", kBuiltInKey));
}

TEST_F(NASPreferencesTest, AUnitWithoutADiskPackIDHasNoSettingsOfItsOwn)
{
    Login();
    const std::vector<std::string> before = Keys();
    // With no disk pack id, the login setter still reports success but writes no key. The
    // share-map setter reports failure.
    EXPECT_TRUE(Helper::SetMNASUsernameAndPassword(L"alice", L"DXunknown", L"bob", L"pw"));
    EXPECT_FALSE(Helper::SetShareMap(L"alice", L"DXunknown", L"bob", L"Media", L"*"));
    EXPECT_EQ(Keys(), before);
    EXPECT_EQ(Login(L"DXunknown"), std::make_pair(std::wstring(L"Everyone"), std::wstring()));
    EXPECT_TRUE(Helper::IsMNASNew(L"alice", L"DXunknown"));
    // getDiskPackID returns an empty string for a serial with no mapping.
    EXPECT_EQ(getDiskPackID(L"DXunknown"), L"");
    EXPECT_EQ(getDiskPackID(kSerial), L"DP77");
}

// ---------------------------------------------------------------- mount points

TEST_F(NASPreferencesTest, MountPointsAreKeptPerConsoleUserDiskPackNASUserAndShare)
{
    // Before any load the console user is not cached: nothing is stored.
    EXPECT_FALSE(Helper::SetShareMap(L"alice", kSerial, L"bob", L"Media", L"/Volumes/Media"));
    // Nothing is written while the console user is not cached.
    EXPECT_THAT(Keys(), IsEmpty());

    // IsMNASNew loads and caches the console user, so the identical SetShareMap call below now
    // succeeds.
    EXPECT_TRUE(Helper::IsMNASNew(L"alice", kSerial));
    EXPECT_TRUE(Helper::SetShareMap(L"alice", kSerial, L"bob", L"Media", L"/Volumes/Media"));
    // Mount points live under QVSvcUser<n>_<disk pack id>_<NAS user>_<share>.
    EXPECT_EQ(Text("QVSvcUser1_DP77_bob_Media"), "/Volumes/Media");
    // A stored mount point is enough for the unit to count as known.
    EXPECT_FALSE(Helper::IsMNASNew(L"alice", kSerial));

    std::wstring mountPoint;
    MNASDiskPackIDMap::Set(kTwinSerial, L"DP77");
    EXPECT_TRUE(Helper::GetShareMap(L"alice", kTwinSerial, L"bob", L"Media", mountPoint));
    EXPECT_EQ(mountPoint, L"/Volumes/Media");
    // For a known user and unit with no entry for the share, the call succeeds and clears the
    // output to empty.
    EXPECT_TRUE(Helper::GetShareMap(L"alice", kSerial, L"bob", L"Other", mountPoint));
    EXPECT_EQ(mountPoint, L"");
    // Removal leaves the key holding an empty value; it does not delete the key.
    EXPECT_TRUE(Helper::RemoveShareMap(L"alice", kSerial, L"bob", L"Media"));
    EXPECT_EQ(Text("QVSvcUser1_DP77_bob_Media"), "");

    // A disk pack id that the other one begins with is a unit of its own;
    // a stored login makes it known too.
    MNASDiskPackIDMap::Set(L"DX7", L"DP7");
    // "DP77" begins with "DP7", yet "DP7" is still new, so a disk pack id is matched whole, not by
    // prefix.
    EXPECT_TRUE(Helper::IsMNASNew(L"alice", L"DX7"));
    Helper::SetMNASUsernameAndPassword(L"alice", L"DX7", L"*noone*", L"");
    EXPECT_FALSE(Helper::IsMNASNew(L"alice", L"DX7"));

    // Another console user has settings of its own.
    mConsole->Set("erin");
    EXPECT_TRUE(Helper::IsMNASNew(L"erin", kSerial));
    EXPECT_EQ(Helper::GetQVServiceUserID(L"erin"), L"2");
}

// ---------------------------------------------------------------- the rest

TEST_F(NASPreferencesTest, ClearingRemovesTheKeysOfTheDiskPackIDAndRenamingChangesNothing)
{
    Login();
    Helper::SetMNASUsernameAndPassword(L"alice", kSerial, L"bob", L"pw");
    Helper::SetShareMap(L"alice", kSerial, L"bob", L"Media", L"*");
    MNASDiskPackIDMap::Set(L"DX2", L"DP2");
    Helper::SetShareMap(L"alice", L"DX2", L"bob", L"Media", L"*");
    // This key holds "DP77" but lies outside the section, so clearing must leave it.
    mStore->Set("Elsewhere_DP77", PreferenceValue::Text("kept"));

    // Clearing with an empty id removes nothing, as alice's login still being present shows.
    Helper::ClearPreferenceForMovra(L"");
    const std::vector<std::string> before = Keys();
    EXPECT_THAT(before, Contains("Software_Movra_TM_QVSvcUser1_DP77_LastLogin"));

    // RenameUser reports success and changes no stored key.
    EXPECT_TRUE(Helper::RenameUser(kSerial, L"bob", L"root"));
    EXPECT_EQ(Keys(), before);

    // Only the keys for DP77 inside the section go; DP2's mount point and the user numbering stay.
    Helper::ClearPreferenceForMovra(L"DP77");
    EXPECT_THAT(Keys(), ElementsAre("Elsewhere_DP77", "Software_Movra_TM_QVSvcUser1_DP2_bob_Media",
                                    "Software_Movra_TM_QVSvcUser1_Username", "Software_Movra_TM_QVSvcUsers"));

    std::set<std::wstring> drives;
    // No drives are reserved; the call still reports success.
    EXPECT_TRUE(Helper::GetReservedDrivesForCurrentUser(drives));
    EXPECT_THAT(drives, IsEmpty());

    // With no setting stored, AFP is used. "0" turns it off and "1" turns it back on.
    EXPECT_TRUE(Helper::UseAFPForMovraNXShares());
    Put("MovraNX_afp", "0");
    EXPECT_FALSE(Helper::UseAFPForMovraNXShares());
    Put("MovraNX_afp", "1");
    EXPECT_TRUE(Helper::UseAFPForMovraNXShares());
}

TEST_F(NASPreferencesTest, TheNASDevicesReachTheStoredLoginsOnceInstalled)
{
    Login();
    Helper::SetMNASUsernameAndPassword(L"alice", kSerial, L"bob", L"pw");
    DeviceContext context;
    NASStoredLogins* const previous = context.storedLogins();
    {
        // Constructing the logins object installs it into the context; leaving the scope puts the
        // previous one back.
        MNASStoredLogins logins(context);
        ASSERT_EQ(context.storedLogins(), &logins);
        std::wstring user, password;
        // The context object reads the same store the helper wrote.
        EXPECT_TRUE(context.storedLogins()->GetMNASUsernameAndPassword(L"alice", kSerial, user, password));
        EXPECT_EQ(user, L"bob");
        EXPECT_EQ(password, L"pw");
        EXPECT_TRUE(context.storedLogins()->RenameUser(kSerial, L"bob", L"root"));
    }
    EXPECT_EQ(context.storedLogins(), previous);
}

// ---------------------------------------------------------------- volume maps

TEST_F(NASPreferencesTest, VolumeMapEntriesOlderThanTheirLifetimeAreNotLoaded)
{
    // A fixed clock is passed to TMPrefSec so entry ages are exact.
    const time_t now = 2000000000;
    const int64_t limit = TMPrefSec::kMapEntryLifetimeSeconds;
    // The lifetime is pinned so the boundary entries below are exact.
    ASSERT_EQ(limit, 933120000);
    Put("QVSvcUsers", "1");
    Put("QVSvcUser1_Username", "alice");
    // This entry is exactly the lifetime old, and it is kept.
    Put("QVSvcUser1_MAP:DX1:0", "a:" + std::to_string(now - limit));
    // This one is one second older than the lifetime, and it is the only entry dropped.
    Put("QVSvcUser1_MAP:DX1:1", "b:" + std::to_string(now - limit - 1));
    // A timestamp of 0 is kept, as are an entry with no timestamp and a future one with an extra
    // field.
    Put("QVSvcUser1_MAP:DX1:2", "c:0");
    Put("QVSvcUser1_MAP:DX1:3", "d");
    Put("QVSvcUser1_MAP:DX1:4", "e:" + std::to_string(now + 50) + ":1");
    // Another user's entry.
    Put("QVSvcUser11_MAP:DX1:0", "x:0");
    const std::vector<std::string> before = Keys();
    {
        // The clock is injected as a callable; the object saves when it leaves scope, so the
        // checks after the block see what it wrote.
        TMPrefSec secure([now] { return now; });
        std::vector<std::wstring> entries;
        // Four of the five entries load, in key order, as "name=value".
        EXPECT_EQ(secure.GetShareMap(L"alice", entries), 4);
        EXPECT_THAT(entries, ElementsAre(L"MAP:DX1:0=a:" + std::to_wstring(now - limit), L"MAP:DX1:2=c:0",
                                         L"MAP:DX1:3=d", L"MAP:DX1:4=e:" + std::to_wstring(now + 50) + L":1"));
        // An unknown user is numbered and has an empty map.
        std::vector<std::wstring> none;
        // Asking for an unknown user numbers it and returns 0 entries.
        EXPECT_EQ(secure.GetShareMap(L"bob", none), 0);
        EXPECT_EQ(Text("QVSvcUser2_Username"), "bob");
    }
    // Saving writes the loaded entries back under their own keys: nothing
    // new but bob's number, nothing lost.
    std::vector<std::string> expected = before;
    // The only new key is bob's name. The expired entry was not loaded, yet its key is still in
    // the store.
    expected.push_back("Software_Movra_TM_QVSvcUser2_Username");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Keys(), expected);
    EXPECT_EQ(Text("QVSvcUser1_MAP:DX1:0"), "a:" + std::to_string(now - limit));
    // The count rose to 2 with bob.
    EXPECT_EQ(Text("QVSvcUsers"), "2");
}

}  // namespace
