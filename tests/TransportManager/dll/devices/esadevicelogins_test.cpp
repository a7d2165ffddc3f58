// Saved iSCSI logins: what the settings store holds after a save, what a
// restore logs in, keeps, forgets and mails; the refresh of the initiator's
// view and the device-wide logout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "device_support.h"
#include "platform/Preferences.h"
#include "tests/common/TraceCapture.h"

namespace {

using devicetest::FakeDevice;
using devicetest::FakeLUN;
using devicetest::FakeTiming;
using devicetest::LUNLog;
using devicetest::RecordingAlerts;
using devicetest::RecordingInitiator;
using devicetest::SerialOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Key prefix for this device's saved secrets, with the LUN's unique id appended as decimal text,
// so LUN 3 is stored under prefix + "3". The upper-case middle part follows the device's serial
// number: after SetSerialNumber(SerialOf(8)) the keys start "...DX0000000800001" instead, while
// the ESA ID stays unchanged.
const std::string kKeyPrefix = "Software_Movra_TM_VolumesDX0000000200001";

// Produces the bytes the settings store should hold for a secret, so tests compare stored values
// without decoding them.
std::string Scrambled(const std::string& secret)
{
    unsigned char bytes[128];
    // On entry, length is the buffer's capacity. Obscure sets it to the number of bytes written,
    // so the returned string holds exactly the scrambled bytes and no trailing garbage.
    size_t length = sizeof bytes;
    // EXPECT_TRUE rather than ASSERT_TRUE because ASSERT cannot be used in a function that returns
    // a value. A refused secret marks the test failed but still returns.
    EXPECT_TRUE(TMPrefs::Obscure(secret, bytes, length));
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Only the unique id and the target name are filled. The restore looks up the target name by LUN
// id, and the alert for a failed login reports it.
TM::LUNUpdate Row(uint16_t uniqueLUNID, const std::wstring& target)
{
    TM::LUNUpdate row;
    row.mUniqueLUNID = uniqueLUNID;
    row.mTargetName = target;
    return row;
}

// The fixture swaps the global settings store for an in-memory one, so Stored() sees exactly what
// the test and the device wrote. The destructor puts the previous store back.
class DeviceLoginsTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    // Members are initialised in declaration order. mStore is built before SetStore installs it,
    // and mPrevious captures whatever store was active before.
    DeviceLoginsTest()
        : mStore(std::make_shared<platform::MemoryPreferences>()), mPrevious(TMPrefs::SetStore(mStore)),
          mDevice(SerialOf(2))
    {
        mDevice.SetContext(&mContext);
        // FakeTiming records requested sleeps instead of waiting, so retry loops run instantly and
        // tests can check mTiming.sleeps.
        mDevice.SetTiming(mTiming.Timing());
        mDevice.SetESAID(L"dx0000000200001");
        // The cached update supplies the device name "Studio" used in alerts, and the target names
        // for LUNs 3, 5 and 30 used when logging in.
        TM::ESAUpdate update;
        TM::SetText(update.mName, L"Studio");
        update.mLUNUpdates = {Row(3, L"iqn.2004-01.com.movra:dx0000000200001.lun3"),
                              Row(5, L"iqn.2004-01.com.movra:dx0000000200001.lun5"),
                              Row(30, L"iqn.2004-01.com.movra:dx0000000200001.lun30")};
        mDevice.SetCachedUpdate(update);
    }
    // Restoring the previous store keeps each test's settings from leaking into the next one.
    ~DeviceLoginsTest() override { TMPrefs::SetStore(mPrevious); }

    // Writes a secret exactly as a save would: scrambled, under the prefix plus the LUN id.
    void Save(const std::string& name, const std::string& secret)
    {
        mStore->Set(kKeyPrefix + name, platform::PreferenceValue::Data(Scrambled(secret)));
    }

    // Every stored key with its value.
    std::map<std::string, std::string> Stored()
    {
        // std::map orders keys as strings, so "...12" sorts before "...3". That is why the
        // expectations list LUN 12 first.
        std::map<std::string, std::string> values;
        for (const std::string& key : mStore->Keys())
            values[key] = mStore->Get(key)->bytes;
        return values;
    }

    // Held as the concrete MemoryPreferences so tests can call Keys and Get directly.
    std::shared_ptr<platform::MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPrevious;
    FakeTiming mTiming;
    FakeDevice mDevice;
};

// ---------------------------------------------------------------- saving

TEST_F(DeviceLoginsTest, SavingWritesEachLoginsSecretScrambledAndNothingElse)
{
    // A stale key for LUN 7 on this device and a key belonging to another device (serial
    // ...00002). Saving removes the first and must leave the second alone.
    Save("7", "gone");
    mStore->Set("Software_Movra_TM_VolumesDX0000000200002" "7", platform::PreferenceValue::Data(Scrambled("other")));
    mDevice.AddSession(3, 41, L"alpha-secret");
    // The wide secret with é is stored as UTF-8, so the expected scrambled value is built from the
    // bytes C3 A9.
    mDevice.AddSession(12, 42, L"b\u00e9ta");
    // Only LUNs with a live session count as logged in. LUN 7 has just a saved key.
    EXPECT_TRUE(mDevice.iSCSILoggedIn(3));
    EXPECT_FALSE(mDevice.iSCSILoggedIn(7));

    // Captures every trace line written during the save, so the loop below can check that neither
    // form of the secret appears.
    TraceCapture cap(UTrace::kTraceFunction);
    mDevice.iSCSISaveLoggedinStates();
    EXPECT_THAT(Stored(), ElementsAre(Pair(kKeyPrefix + "12", Scrambled("b\xC3\xA9ta")),
                                      Pair(kKeyPrefix + "3", Scrambled("alpha-secret")),
                                      Pair("Software_Movra_TM_VolumesDX0000000200002" "7", Scrambled("other"))));
    // The stored value is not the plain text, and Unobscure turns it back into the original
    // secret.
    EXPECT_NE(Scrambled("alpha-secret"), "alpha-secret");
    EXPECT_EQ(TMPrefs::Unobscure(Stored()[kKeyPrefix + "3"]), "alpha-secret");
    // No secret, plain or scrambled, reaches the trace.
    for (const std::string& line : cap.Lines()) {
        EXPECT_EQ(line.find("alpha-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(Scrambled("alpha-secret")), std::string::npos) << line;
    }
}

// On the two-port array (SerialOf(8)), the session on LUN 1000 is not written, and the one on LUN
// 3 goes under the prefix derived from the new serial.
TEST_F(DeviceLoginsTest, TheTwoPortArraysManagementLUNIsNeverSaved)
{
    mDevice.SetSerialNumber(SerialOf(8));
    mDevice.AddSession(1000, 1, L"management");
    mDevice.AddSession(3, 2, L"three");
    mDevice.iSCSISaveLoggedinStates();
    EXPECT_THAT(Stored(), ElementsAre(Pair("Software_Movra_TM_VolumesDX0000000800001" "3", Scrambled("three"))));
}

// With the loading flag set, the save does nothing at all. The old key for 7 survives, and the
// live session on 3 is not written.
TEST_F(DeviceLoginsTest, NothingIsSavedWhileLoginsAreBeingRestored)
{
    Save("7", "kept");
    mDevice.AddSession(3, 41, L"alpha");
    mDevice.SetLoadingLogins(true);
    mDevice.iSCSISaveLoggedinStates();
    EXPECT_THAT(Stored(), ElementsAre(Pair(kKeyPrefix + "7", Scrambled("kept"))));
}

// ---------------------------------------------------------------- restoring

TEST_F(DeviceLoginsTest, RestoringKeepsWhatWorksAndMailsWhatFails)
{
    // Both recorders register themselves in mContext. The initiator's mSessions maps a target name
    // to a session id already on the host, so LUN 3 counts as logged in without a login being
    // attempted.
    RecordingInitiator initiator{mContext};
    RecordingAlerts alerts{mContext};
    // 3 is logged in already; 5 cannot log in; 30 logs in again.
    initiator.mSessions["iqn.2004-01.com.movra:dx0000000200001.lun3"] = 77;
    // LUN 30's login succeeds. LUN 5 has no entry in mLoginResults, and its login fails.
    mDevice.mLoginResults[30] = TWXError(kTWXSuccess);
    Save("3", "three-secret");
    Save("5", "five-secret");
    Save("30", "thirty-secret");
    // A live session for LUN 9 with no saved secret. The restore rebuilds the session map from the
    // store, so it disappears.
    mDevice.AddSession(9, 1, L"stale");

    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_TRUE(mDevice.iSCSILoadLoggedinStates());

    // The failed LUN 5 loses its key, and the two that worked keep theirs. Keys are read in string
    // order ("3", "30", "5"), which is why 30 is tried before 5.
    EXPECT_THAT(Stored(), ElementsAre(Pair(kKeyPrefix + "3", Scrambled("three-secret")),
                                      Pair(kKeyPrefix + "30", Scrambled("thirty-secret"))));
    const std::map<uint16_t, iSCSISessionInfo> sessions = mDevice.SessionMap();
    ASSERT_EQ(sessions.size(), 2u);
    // The session found on the host keeps the host's id, 77, and gains the saved secret.
    EXPECT_EQ(sessions.at(3).mSessionID, 77u);
    EXPECT_EQ(sessions.at(3).mSecret, L"three-secret");
    EXPECT_EQ(sessions.at(30).mSecret, L"thirty-secret");
    // kOnHost marks a session that was already there, and kLoggedIn one that this restore created.
    EXPECT_THAT(mDevice.LoginStates(), ElementsAre(Pair(3, ESATargetLoginState::kOnHost),
                                                   Pair(30, ESATargetLoginState::kLoggedIn)));
    // Only the logins that were not there already were tried, with their secrets.
    EXPECT_THAT(mDevice.mLogins, ElementsAre(Pair(30, L"thirty-secret"), Pair(5, L"five-secret")));

    // One alert for the one failure. Its key is the ESA ID plus "TARGET", with the device name
    // from the cached update and the failed LUN's target.
    ASSERT_EQ(alerts.mAlerts.size(), 1u);
    EXPECT_EQ(alerts.mAlerts[0].key, L"dx0000000200001TARGET");
    EXPECT_EQ(alerts.mAlerts[0].deviceName, L"Studio");
    EXPECT_EQ(alerts.mAlerts[0].target, L"iqn.2004-01.com.movra:dx0000000200001.lun5");
    // With an alert manager present, a failure is mailed at once and never waited on. Compare the
    // five sleeps when no manager exists.
    EXPECT_THAT(mTiming.sleeps, IsEmpty());

    EXPECT_TRUE(cap.Contains("ESADevice::iSCSILoadLoggedinStates() - Logging into LUN id: 5"));
    EXPECT_TRUE(cap.Contains("ESADevice::iSCSILoadLoggedinStates() - Logging into LUN id: 30"));
    // The text also matches the "Logging into LUN id: 30" line, so a count of one shows LUN 3
    // itself was never tried.
    EXPECT_EQ(cap.Count("Logging into LUN id: 3"), 1u);
    EXPECT_TRUE(cap.Contains("ESADevice::iSCSILoadLoggedinStates() - Login LUN id: 5 failed.  Removing"));
    // Every secret here contains "secret", so this checks that no secret reaches the simple-level
    // trace.
    for (const std::string& line : cap.Lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(DeviceLoginsTest, SecretsSavedByAnEarlierVersionLogInAndAreSavedAgainInThePresentForm)
{
    RecordingInitiator initiator{mContext};
    // LUN 3 is already on the host and LUN 30 will log in, as in the previous test.
    initiator.mSessions["iqn.2004-01.com.movra:dx0000000200001.lun3"] = 77;
    mDevice.mLoginResults[30] = TWXError(kTWXSuccess);
    // The earlier scramble's bytes of "three-secret" and "sésame-ouvre-toi".
    mStore->Set(kKeyPrefix + "3",
                platform::PreferenceValue::Data("\x8f\xe3\xa5\x3a\x5e\x66\xda\x18\x94\x0d\xd9\x47"));
    mStore->Set(kKeyPrefix + "30", platform::PreferenceValue::Data("\x39\x65\x1d\xee\x14\x12\x57\x43\xca\xc2\x43"
                                                                   "\x77\x3d\xb5\xc7\xee\x57"));
    // The values stored under "3" and "30" are raw bytes written directly, not produced by
    // Scrambled. The restore still recovers both secrets and uses them.
    EXPECT_TRUE(mDevice.iSCSILoadLoggedinStates());

    // Only LUN 30 is actually logged in, because LUN 3 is already on the host. Its secret is still
    // recovered into the session map.
    EXPECT_THAT(mDevice.mLogins, ElementsAre(Pair(30, L"s\u00e9same-ouvre-toi")));
    const std::map<uint16_t, iSCSISessionInfo> sessions = mDevice.SessionMap();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.at(3).mSecret, L"three-secret");
    EXPECT_EQ(sessions.at(30).mSecret, L"s\u00e9same-ouvre-toi");
    // After the restore, both keys hold the present scrambled form of their secrets.
    EXPECT_THAT(Stored(), ElementsAre(Pair(kKeyPrefix + "3", Scrambled("three-secret")),
                                      Pair(kKeyPrefix + "30", Scrambled("s\xC3\xA9same-ouvre-toi"))));
}

TEST_F(DeviceLoginsTest, WithoutAnAlertManagerTheFailureIsOnlyTraced)
{
    RecordingInitiator initiator{mContext};
    // No RecordingAlerts is created, so the context has no alert manager. LUN 5 has no login
    // result, and its login fails.
    Save("5", "five-secret");
    TraceCapture cap(UTrace::kTraceCritical);
    // The restore still reports true although its only login failed.
    EXPECT_TRUE(mDevice.iSCSILoadLoggedinStates());
    // Five looks, a second apart.
    EXPECT_THAT(mTiming.sleeps, ElementsAre(1u, 1u, 1u, 1u, 1u));
    EXPECT_TRUE(cap.Contains("ESADevice::iSCSILoadLoggedinStates() - Failed to send login failed email alert "
                             "because gAlertManager is NULL"));
    // The failed LUN's key is removed even though no alert could be sent.
    EXPECT_THAT(Stored(), IsEmpty());
}

TEST_F(DeviceLoginsTest, WithNothingSavedRestoringEmptiesTheSessionMap)
{
    mDevice.AddSession(4, 1, L"old");
    // A key outside this device's prefix, stored as text. It is neither read as a login nor
    // touched.
    mStore->Set("Software_Movra_TM_Other", platform::PreferenceValue::Text("x"));
    // With nothing saved, the old session on LUN 4 is dropped and no login is attempted.
    EXPECT_TRUE(mDevice.iSCSILoadLoggedinStates());
    EXPECT_THAT(mDevice.SessionMap(), IsEmpty());
    EXPECT_THAT(mDevice.mLogins, IsEmpty());
    EXPECT_THAT(Stored(), ElementsAre(Pair("Software_Movra_TM_Other", "x")));
}

// ---------------------------------------------------------------- the initiator's view

TEST_F(DeviceLoginsTest, RefreshingNamesTheUnitsPartOfTheFirstMakersTarget)
{
    // Of the rows whose target starts with a configured prefix, the first one's target is sent
    // with its last dot-separated part cut off. Row 2 gives "...dx0000000200001", row 1 matches no
    // default prefix, and row 3 is not used.
    RecordingInitiator initiator{mContext};
    TM::ESAUpdate update;
    update.mLUNUpdates = {Row(1, L"iqn.2001-04.other.vendor:disk.1"),
                          Row(2, L"iqn.2004-01.com.movradata:dx0000000200001.lun2"),
                          Row(3, L"iqn.2004-01.com.movra:dx0000000200001.lun3")};
    mDevice.SetCachedUpdate(update);
    mDevice.iSCSIRefreshTargetStatus();

    // No target of the maker: the text is empty.
    update.mLUNUpdates = {Row(1, L"iqn.2001-04.other.vendor:disk.1")};
    mDevice.SetCachedUpdate(update);
    mDevice.iSCSIRefreshTargetStatus();

    // The prefixes are settings.
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, L"TargetNamePrefix1", L"other.vendor:");
    mDevice.iSCSIRefreshTargetStatus();
    EXPECT_THAT(initiator.mRefreshes,
                ElementsAre(L"iqn.2004-01.com.movradata:dx0000000200001", L"", L"iqn.2001-04.other.vendor:disk"));
}

TEST_F(DeviceLoginsTest, LoggingOutAsksTheLUNsInTurnUntilOneSucceeds)
{
    RecordingInitiator initiator{mContext};
    LUNLog log;
    // A second device built here with SerialOf(4) and three LUNs, each with its own device path.
    FakeDevice device(SerialOf(4));
    device.SetContext(&mContext);
    ASSERT_TRUE(device.InitializeDevice({new FakeLUN(L"dx0000000400001_001", &log, L"", L"/dev/first")}));
    // LUNs added during a volume change do not force updates, as the LUN tests show.
    device.setVolumeChangeInProgress(true);
    device.AddESALUN(new FakeLUN(L"dx0000000400001_002", &log, L"", L"/dev/second"));
    device.AddESALUN(new FakeLUN(L"dx0000000400001_003", &log, L"", L"/dev/third"));

    TraceCapture cap(UTrace::kTraceError);
    // The first path refuses and the second accepts. The third is never asked, so two logouts are
    // recorded.
    initiator.mAnswersByPath = {{"/dev/first", false}, {"/dev/second", true}};
    EXPECT_TRUE(device.iSCSILogoutPro(true).IsSuccess());
    ASSERT_EQ(initiator.mLogouts.size(), 2u);
    EXPECT_EQ(initiator.mLogouts[1].devicePath, "/dev/second");
    // The target passed is the upper-case id derived from serial 4, and the flag passed to
    // iSCSILogoutPro arrives unchanged.
    EXPECT_EQ(initiator.mLogouts[1].target, "DX0000000400001");
    EXPECT_TRUE(initiator.mLogouts[1].flag);
    // A refusal that is followed by a success is still traced once, with error 0x1.
    EXPECT_EQ(cap.Count("ESADevice::iSCSILogoutPro() - Failed to logout of the target. Error = 0x1"), 1u);

    // Every LUN refuses: the last answer.
    initiator.mLogouts.clear();
    initiator.mAnswer = false;
    initiator.mAnswersByPath.clear();
    // When every path refuses, all three are asked and the result is the last refusal, code 1.
    EXPECT_EQ(device.iSCSILogoutPro(false).GetCode(), 1u);
    EXPECT_EQ(initiator.mLogouts.size(), 3u);

    // A device with no LUNs has nothing to ask, and its logout reports success.
    FakeDevice empty;
    EXPECT_TRUE(empty.iSCSILogoutPro(true).IsSuccess());
    EXPECT_TRUE(empty.RemovePersistentTarget(L"iqn.x"));
}

}  // namespace
