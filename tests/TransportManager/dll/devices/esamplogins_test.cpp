// The array device's iSCSI side against the simulated array and a fake
// initiator: logins with their wait for the target name, the data-port probe
// and its cache, logouts, and the restart, shutdown and reset that log the
// host out first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "arraydevice_support.h"
#include "shared/StringConversions.h"
#include "shared/util.h"
#include "sim/SimScript.h"
#include "tests/common/WaitUntil.h"

namespace arraytest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace std::chrono_literals;

// Operation codes the simulated array counts, used to check which system operations were sent.
constexpr uint8_t kInterfacesPage = 0x32;
constexpr uint8_t kFormatOperation = 0x02;
constexpr uint8_t kRestartOperation = 0x03;
constexpr uint8_t kStandbyOperation = 0x0D;
constexpr uint8_t kPowerOffOperation = 0x17;

// Target names the simulated array gives its first two LUNs.
const std::string kTarget1 = "iqn.2001-04.unit.sim:lun1";
const std::string kTarget2 = "iqn.2001-04.unit.sim:lun2";

class ArrayLogins : public ArrayDeviceTest {
protected:
    // The array's management interface serves management only; a second
    // interface at the address is an iSCSI data port.
    void StartManagementOnly(uint8_t last, uint32_t dataPort, uint32_t features = 0x40800000)
    {
        // Interface word 1 makes the poll report the management type, which the assert below
        // requires; the data port goes into the second interface.
        Start(last, [&](sim::UnitModel& model) {
            model.mFirmware.mFeatures = features;
            model.mNetworkInterfaces.mInterfaces[0].mWords[0] = 1;
            model.mNetworkInterfaces.mInterfaces[1].mWords = {3, 3, dataPort, 0xFF000000, 0, 0, 0, 1500};
            model.mNetworkInterfaces.mCount = 2;
        });
        // The poll reads the interface page, so the connection type is known before any login.
        Poll();
        ASSERT_EQ(mDevice->getConnectionType(), ESAMPDevice::kConnectionTypeManagement);
    }

    // Logs in by unique LUN id; these tests pass false and ignore the output string.
    TWXError Login(uint16_t uniqueLUNID, const std::wstring& secret = L"chapsecret12")
    {
        std::wstring unused;
        return mDevice->iSCSILogin(uniqueLUNID, secret, false, unused);
    }

    // Builds a command addressed to this array, adds each param as a child node of Params, and
    // runs it through processCommand as a client would.
    TWXError Command(TMCmd::ECommands id, const std::map<std::string, std::string>& params = {})
    {
        TMCmd cmd(id);
        cmd["ESAID"] = mSerial;
        for (const auto& [name, value] : params)
            cmd["Params"][name.c_str()].SetNodeText(value.c_str());
        std::string reply;
        return mDevice->processCommand(cmd, reply);
    }

    // The fake initiator records logins, logouts and sessions and can be told to fail; the PNP
    // fake records portals and removals.
    FakeInitiator mInitiator{mContext};
    PortalPNPManager mPNP{mContext};
};

// ---------------------------------------------------------------- logins

TEST_F(ArrayLogins, ALUNRowThatArrivesAfterThreeSecondsLogsInAtTheFourthAttempt)
{
    Start(50);
    // The first poll, which brings the LUN rows, runs during the third wait.
    mOnSleep = [this](size_t sleep) {
        if (sleep == 3)
            Poll();
    };
    ASSERT_EQ(Login(1).GetCode(), kTWXSuccess);
    // Three one-second waits, one after each failed lookup.
    EXPECT_THAT(mSleeps, ElementsAre(1000, 1000, 1000));
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::iSCSILogin() - Looking for target name. Attempt 3"));
    EXPECT_FALSE(mTrace.Contains("ESAMPDevice::iSCSILogin() - Looking for target name. Attempt 4"));

    // The management address is a data port: the login goes there, unprobed.
    ASSERT_EQ(mInitiator.mLogins.size(), 1u);
    const FakeInitiator::Login& login = mInitiator.mLogins.front();
    // Here the user is the target name's tail after its last dot, and the secret is passed through
    // as given.
    EXPECT_EQ(login.address, mAddress);
    EXPECT_EQ(login.port, 3260);
    EXPECT_EQ(login.target, kTarget1);
    EXPECT_EQ(login.user, "sim:lun1");
    EXPECT_EQ(login.secret, "chapsecret12");
    EXPECT_EQ(mArray.Messages(5003).size(), 1u);  // the heartbeat login only

    // A successful login records the state, the session id the initiator returned (70) and the
    // secret.
    EXPECT_EQ(mDevice->LoginStates().at(1), ESATargetLoginState::kLoggedIn);
    const auto sessions = mDevice->SessionMap();
    ASSERT_EQ(sessions.count(1), 1u);
    EXPECT_EQ(sessions.at(1).mSessionID, 70u);
    EXPECT_EQ(sessions.at(1).mSecret, L"chapsecret12");
    // The portal that was used is stored for the target, so later logins can try it first.
    EXPECT_THAT(mPNP.mPortals, ElementsAre(Pair(toWideString(kTarget1), Pair(mAddress, 3260))));
    // Saved for the next start, the secret scrambled; never traced.
    const std::string key = "Software_Movra_TM_Volumes" + toNarrowString(mSerial) + "1";
    // The key is a fixed prefix, then the serial, then the unique LUN id, here "1".
    EXPECT_THAT(StoredKeys(), ElementsAre(key));
    // The stored bytes do not hold the secret in plain text.
    EXPECT_EQ(mStore->Get(key)->bytes.find("chapsecret12"), std::string::npos);
    EXPECT_FALSE(mTrace.Contains("chapsecret12"));
}

TEST_F(ArrayLogins, ATargetNameThatNeverArrivesAnswersNoTargetPortal)
{
    Start(51);
    EXPECT_EQ(Login(9).GetCode(), kTWXNoTargetPortalFound);
    // After fourteen waits, with attempt 14 traced, the lookup gives up, and the initiator never
    // logs in.
    EXPECT_EQ(mSleeps.size(), 14u);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::iSCSILogin() - Looking for target name. Attempt 14"));
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::iSCSILogin - Target name not found"));
    EXPECT_THAT(mInitiator.mLogins, IsEmpty());
}

TEST_F(ArrayLogins, AStoredPortalIsTriedFirstAndAFailureThereFallsBackToTheDataPorts)
{
    Start(52);
    Poll();
    // A stored portal for target 1; the initiator's first result is a failure, so the login falls
    // back to the management address.
    mPNP.mPortals[toWideString(kTarget1)] = {0x7F006099, 3261};
    mInitiator.mLoginResults = {kTWXFailed};
    ASSERT_EQ(Login(1).GetCode(), kTWXSuccess);
    ASSERT_EQ(mInitiator.mLogins.size(), 2u);
    EXPECT_EQ(mInitiator.mLogins[0].address, 0x7F006099u);
    EXPECT_EQ(mInitiator.mLogins[0].port, 3261);
    EXPECT_EQ(mInitiator.mLogins[1].address, mAddress);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::iSCSILogin - scsi login failed for 127.0.96.52"));
}

struct ProbeCase {
    uint32_t features;
    bool echo;
};

class ArrayProbes : public ArrayLogins, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ArrayProbes, AManagementOnlyArrayIsLoggedInThroughTheFirstDataPortThatAnswers)
{
    const ProbeCase c = GetParam();
    const uint8_t last = c.echo ? 53 : 54;
    // The data port is 100 above the management address, so 153 or 154, with its own simulated
    // array listening there.
    const uint32_t dataPort = Address(static_cast<uint8_t>(last + 100));
    sim::SimulatedUnit dataUnit(sim::SimMultiPortArray::Model(16, 8, dataPort));
    sim::SimMultiPortArray dataArray(dataUnit);
    ASSERT_TRUE(dataArray.Start(dataPort));
    StartManagementOnly(last, dataPort, c.features);

    ASSERT_EQ(Login(1).GetCode(), kTWXSuccess);
    ASSERT_EQ(mInitiator.mLogins.size(), 1u);
    EXPECT_EQ(mInitiator.mLogins.front().address, dataPort);
    EXPECT_EQ(mInitiator.mLogins.front().port, 3260);
    // The echo probe on 5003, or a connection to 5001.
    EXPECT_EQ(dataArray.Messages(5003).size(), c.echo ? 1u : 0u);
    // The connection probe closes at once: the array may count it later.
    if (!c.echo)
        EXPECT_TRUE(WaitUntil([&] { return dataArray.ManagementConnections() == 1; }, kPatientWait));
    else
        EXPECT_EQ(dataArray.ManagementConnections(), 0u);
    // A successful probe is traced with the data port's dotted address.
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::IsSCSIConnectionAvailable - SCSI Connection found for " +
                                toNarrowString(TransportManagerCommon::ConvertIPAddressToStr(dataPort)) + "."));

    // Within the minute the port found is used again, unprobed.
    const size_t reads = Reads(kInterfacesPage);
    // 59 s later is still within the cache's minute, so there is no interface read and no probe.
    mWallClock = mWallClock + 59;
    ASSERT_EQ(Login(2).GetCode(), kTWXSuccess);
    EXPECT_EQ(mInitiator.mLogins.back().address, dataPort);
    EXPECT_EQ(Reads(kInterfacesPage), reads);
    // Fixture members outlive the test body's locals, so without this reset the device would
    // outlive the data array.
    mDevice.reset();
}

// 0x40000000 selects the echo probe; without it, the probe connects instead.
INSTANTIATE_TEST_SUITE_P(Probes, ArrayProbes,
                         ::testing::Values(ProbeCase{0x40800000, true}, ProbeCase{0x00800000, false}));

TEST_F(ArrayLogins, AProbeThatFoundNothingIsNotRepeatedForAMinute)
{
    // Nothing listens at the data port.
    StartManagementOnly(55, Address(200));
    const size_t reads = Reads(kInterfacesPage);
    EXPECT_EQ(Login(1).GetCode(), kTWXNoSCSIPortAvailable);
    // The failed probe read the interface page once.
    EXPECT_EQ(Reads(kInterfacesPage), reads + 1);
    mWallClock = mWallClock + 30;
    // At 30 s and then at 59 s, the empty result is reused without reading the page.
    EXPECT_EQ(Login(1).GetCode(), kTWXNoSCSIPortAvailable);
    mWallClock = mWallClock + 29;
    EXPECT_EQ(Login(2).GetCode(), kTWXNoSCSIPortAvailable);
    EXPECT_EQ(Reads(kInterfacesPage), reads + 1);
    mWallClock = mWallClock + 1;
    // At 60 s the cached result has expired, so the page is read and probed again.
    EXPECT_EQ(Login(1).GetCode(), kTWXNoSCSIPortAvailable);
    EXPECT_EQ(Reads(kInterfacesPage), reads + 2);
    EXPECT_THAT(mInitiator.mLogins, IsEmpty());
    // Four failed logins, each one traced.
    EXPECT_EQ(mTrace.Count("ESAMPDevice::iSCSILogin - no iSCSI connection available"), 4u);
}

TEST_F(ArrayLogins, EveryAddressFailingAnswersTheInitiatorsError)
{
    Start(56);
    Poll();
    // The initiator's only result is a bad-credentials error, and it becomes the login's answer.
    mInitiator.mLoginResults = {kTWXInvalidUserNameOrPassword};
    EXPECT_EQ(Login(1).GetCode(), kTWXInvalidUserNameOrPassword);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::iSCSILogin - Login failed for 127.0.96.56"));
    // A failed login leaves no session and no stored portal.
    EXPECT_TRUE(mDevice->SessionMap().empty());
    EXPECT_TRUE(mPNP.mPortals.empty());
}

TEST_F(ArrayLogins, TheMountCommandLogsInWithItsPassword)
{
    Start(57);
    Poll();
    // MountID 2 selects the second LUN's target; the password becomes the CHAP secret and is not
    // traced.
    EXPECT_EQ(Command(TMCmd::eCmdMount, {{"MountID", "2"}, {"Password", "s3cret-chap!"}, {"Path", "/x"}}).GetCode(),
              kTWXSuccess);
    ASSERT_EQ(mInitiator.mLogins.size(), 1u);
    EXPECT_EQ(mInitiator.mLogins.front().target, kTarget2);
    EXPECT_EQ(mInitiator.mLogins.front().secret, "s3cret-chap!");
    EXPECT_FALSE(mTrace.Contains("s3cret-chap!"));
}

// ---------------------------------------------------------------- logouts

TEST_F(ArrayLogins, ALogoutKeepsALoginAndMarksAHostLUNLoggedOut)
{
    Start(58);
    Poll();
    // The initiator holds sessions for both targets.
    mInitiator.mSessions = {{kTarget1, 5}, {kTarget2, 6}};
    mDevice->SetLoginState(1, ESATargetLoginState::kLoggedIn);
    mDevice->SetLoginState(2, ESATargetLoginState::kOnHost);
    EXPECT_EQ(mDevice->iSCSILogout(1, false).GetCode(), kTWXSuccess);
    EXPECT_EQ(mDevice->iSCSILogout(2, false).GetCode(), kTWXSuccess);
    // Logging out a logged-in LUN keeps kLoggedIn, while an on-host LUN becomes kLoggedOut.
    EXPECT_THAT(mDevice->LoginStates(),
                ElementsAre(Pair(1, ESATargetLoginState::kLoggedIn), Pair(2, ESATargetLoginState::kLoggedOut)));
    EXPECT_THAT(mInitiator.mLogouts, ElementsAre(kTarget1, kTarget2));
    // Both sessions ended.
    EXPECT_TRUE(mInitiator.mSessions.empty());
}

TEST_F(ArrayLogins, AnUnmountWhoseLogoutFailsStillForgetsTheSavedLogin)
{
    Start(59);
    Poll();
    ASSERT_EQ(Login(1).GetCode(), kTWXSuccess);
    ASSERT_EQ(StoredKeys().size(), 1u);
    // The logout of target 1 will fail.
    mInitiator.mFailingLogouts = {kTarget1};
    // The unmount answers busy but still drops the session and the stored key.
    EXPECT_EQ(Command(TMCmd::eCmdUnmount, {{"MountID", "1"}}).GetCode(), kTWXBusyVolume);
    EXPECT_TRUE(mDevice->SessionMap().empty());
    EXPECT_THAT(StoredKeys(), IsEmpty());
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::iSCSILogout() - bRemoveFromPersistence"));
    // The failed logout left the state alone.
    EXPECT_EQ(mDevice->LoginStates().at(1), ESATargetLoginState::kLoggedIn);
}

TEST_F(ArrayLogins, LoggingOutOfEveryLUNGoesFromTheLastAndStopsAtTheFirstError)
{
    // Adding a third LUN gives three targets.
    Start(60, [](sim::UnitModel& model) { model.AddLun(1000000000000ull); });
    Poll();
    const std::string target3 = "iqn.2001-04.unit.sim:lun3";
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(mSerial + L"_a", 1, 0, &mLUNLog));
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(mSerial + L"_b", 2, 1, &mLUNLog));
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(mSerial + L"_c", 3, 2, &mLUNLog));
    mInitiator.mSessions = {{kTarget1, 5}, {kTarget2, 6}, {target3, 7}};
    mInitiator.mFailingLogouts = {kTarget2};
    // Logout walks from the last LUN: target 3, then target 2, whose failure stops the walk, so
    // target 1 keeps its session.
    EXPECT_EQ(mDevice->iSCSILogoutAll().GetCode(), kTWXBusyVolume);
    EXPECT_THAT(mInitiator.mLogouts, ElementsAre(target3, kTarget2));
    EXPECT_EQ(mInitiator.mSessions.count(kTarget1), 1u);
}

// ---------------------------------------------------------------- restart, shutdown, reset

TEST_F(ArrayLogins, AnUnforcedRestartWhileALUNIsInUseAnswersInUseAndSendsNothing)
{
    // An initiator on the first LUN puts the array in use, so IsSafeToShutdown is false.
    Start(61, [](sim::UnitModel& model) { model.mLuns.front().mInitiators.push_back({"iqn.host", 0x0A000002}); });
    mDevice->SetLoginState(1, ESATargetLoginState::kLoggedIn);
    Poll();
    EXPECT_FALSE(mDevice->IsSafeToShutdown());
    // An unforced restart is refused before any operation is sent.
    EXPECT_EQ(Command(TMCmd::eCmdRestart).GetCode(), kTWXMovraInUse);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::restartESA() - It in not safe to shutdown this device"));
    EXPECT_EQ(Operations(kRestartOperation), 0u);
    EXPECT_FALSE(mDevice->ShouldRemoveDevice());
    EXPECT_TRUE(mPNP.mRemovals.empty());

    // Forced, it goes: the flag is set and the registry lets the device go.
    EXPECT_EQ(Command(TMCmd::eCmdRestart, {{"ForceRestart", "1"}}).GetCode(), kTWXSuccess);
    EXPECT_EQ(Operations(kRestartOperation), 1u);
    EXPECT_TRUE(mDevice->isRestartOrShutdown());
    EXPECT_TRUE(mDevice->ShouldRemoveDevice());
    ASSERT_EQ(mPNP.mRemovals.size(), 1u);
    // The removal is reported for this device.
    EXPECT_EQ(mPNP.mRemovals.front().first, mDevice.get());
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::restartESA() - Restarting..."));
}

TEST_F(ArrayLogins, AFailingUnmountStopsARestartBeforeTheArrayIsTold)
{
    Start(62);
    Poll();
    auto* lun = new devicetest::FakeBlockLUN(mSerial + L"_a", 1, 0, &mLUNLog);
    // This LUN refuses to unmount.
    lun->mUnmounts = false;
    mDevice->AddESALUN(lun);
    // The unmount is checked before the restart is sent.
    EXPECT_EQ(mDevice->restartESA(true).GetCode(), kTWXBusyVolume);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::restartESA() - Restart failed because unmount failed"));
    EXPECT_EQ(Operations(kRestartOperation), 0u);
    EXPECT_FALSE(mDevice->isRestartOrShutdown());
}

TEST_F(ArrayLogins, AFailingLogoutStopsARestartAndAShutdown)
{
    Start(63);
    Poll();
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(mSerial + L"_a", 1, 0, &mLUNLog));
    mInitiator.mSessions = {{kTarget1, 5}};
    mInitiator.mFailingLogouts = {kTarget1};
    // The failing logout stops both the restart and the shutdown, and neither sends its operation.
    EXPECT_EQ(mDevice->restartESA(true).GetCode(), kTWXBusyVolume);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::restartESA() - Restart failed because iSCSILogout failed"));
    EXPECT_EQ(mDevice->shutdownESA().GetCode(), kTWXBusyVolume);
    EXPECT_EQ(Operations(kRestartOperation) + Operations(kPowerOffOperation), 0u);
}

TEST_F(ArrayLogins, WithoutASessionARestartAnswersFailedAndAShutdownNoSession)
{
    mDevice = std::make_unique<TestArrayDevice>(nullptr, QuickDevice());
    // Without a session, restart answers kTWXFailed and shutdown answers kTWXInvalidPointer.
    EXPECT_EQ(mDevice->restartESA(true).GetCode(), kTWXFailed);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::restartESA() - No session found"));
    EXPECT_EQ(mDevice->shutdownESA().GetCode(), kTWXInvalidPointer);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::shutdownESA() - session not found for power off"));
}

TEST_F(ArrayLogins, AShutdownPowersOffWaitsAndPutsTheArrayInStandbyWhateverItsUse)
{
    Start(64, [](sim::UnitModel& model) { model.mLuns.front().mInitiators.push_back({"iqn.host", 0x0A000002}); });
    mDevice->SetLoginState(1, ESATargetLoginState::kLoggedIn);
    Poll();
    ASSERT_FALSE(mDevice->IsSafeToShutdown());
    // Clearing the recorded commands leaves only the shutdown's system operations.
    mUnit.ClearCommands();
    // Shutdown does not check whether the array is in use, so it succeeds even though shutting
    // down is unsafe.
    EXPECT_EQ(mDevice->shutdownESA().GetCode(), kTWXSuccess);
    std::vector<int> operations;
    for (const sim::RecordedCommand& command : mUnit.Commands())
        if (command.IsSystemOperation())
            operations.push_back(command.Operation());
    // Power-off, then standby, with a single 500 ms wait recorded.
    EXPECT_THAT(operations, ElementsAre(kPowerOffOperation, kStandbyOperation));
    EXPECT_THAT(mSleeps, ElementsAre(500));
    // The device ends disabled and marked as restarting or shutting down.
    EXPECT_TRUE(mDevice->isDisabled());
    EXPECT_TRUE(mDevice->isRestartOrShutdown());
}

TEST_F(ArrayLogins, AResetLogsOutFormatsForgetsTheLoginsAndRemovesTheDevice)
{
    Start(65);
    Poll();
    ASSERT_EQ(Login(1).GetCode(), kTWXSuccess);
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(mSerial + L"_a", 1, 0, &mLUNLog));
    // A logout that fails does not stop the wipe the user asked for.
    mInitiator.mFailingLogouts = {kTarget1};
    // The reset succeeds despite the failed logout: it formats the array and clears the sessions
    // and stored keys.
    EXPECT_EQ(Command(TMCmd::eCmdReset).GetCode(), kTWXSuccess);
    EXPECT_EQ(Operations(kFormatOperation), 1u);
    EXPECT_TRUE(mDevice->SessionMap().empty());
    EXPECT_THAT(StoredKeys(), IsEmpty());
    ASSERT_EQ(mPNP.mRemovals.size(), 1u);
    // For a reset, the removal's second field is set.
    EXPECT_TRUE(mPNP.mRemovals.front().second);
    EXPECT_TRUE(mDevice->ShouldRemoveDevice());
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::Reset - logging out of the array's targets failed"));
}

TEST_F(ArrayLogins, ARefusedFormatAnswersFalseAndKeepsEverything)
{
    Start(66);
    Poll();
    ASSERT_EQ(Login(1).GetCode(), kTWXSuccess);
    // A check condition refuses the format operation.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kFormatOperation)));
    // Reset returns false and leaves the session, the stored key and the registry unchanged.
    EXPECT_FALSE(mDevice->Reset());
    EXPECT_EQ(mDevice->SessionMap().size(), 1u);
    EXPECT_EQ(StoredKeys().size(), 1u);
    EXPECT_TRUE(mPNP.mRemovals.empty());
    EXPECT_FALSE(mDevice->ShouldRemoveDevice());
}

}  // namespace
}  // namespace arraytest
