// The multi-port array device against the simulated array: the hand-over of
// the management link and the heartbeat, the poll's page schedule and change
// test, the adjustments of the cached record, the failure count, the
// reconnect and the removal rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "arraydevice_support.h"
#include "device_support.h"
#include "shared/StringConversions.h"
#include "sim/SimScript.h"
#include "tests/common/WaitUntil.h"

namespace arraytest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// The page and operation codes the simulated array counts, so a test can tell which page reads and
// list operations a poll sent.
constexpr uint8_t kFirmwarePage = 0x08;
constexpr uint8_t kSystemSettingsPage = 0x05;
constexpr uint8_t kCapacityPage = 0x02;
constexpr uint8_t kInterfacesPage = 0x32;
constexpr uint8_t kLUNListOperation = 0x81;
constexpr uint8_t kLUNList2Operation = 0x83;

// Converts the device's wide strings so that gmock's narrow HasSubstr matchers can search them.
std::string Narrow(const std::wstring& text) { return toNarrowString(text); }

// ---------------------------------------------------------------- hand-over

TEST_F(ArrayDeviceTest, TheHandOverTakesTheIdentityFromTheLinkAndStartsTheHeartbeat)
{
    // Each test passes a different number to Start, so no two tests share a simulated array
    // address.
    Start(1);
    EXPECT_EQ(mDevice->getSerialNumber(), mSerial);
    // The serial the link reports serves as both the serial number and the ID.
    EXPECT_EQ(mDevice->getESAID(), mSerial);
    EXPECT_TRUE(mDevice->hasHeartbeat());
    // The heartbeat connects on its own thread, so the test waits for the connection instead of
    // asserting at once.
    EXPECT_TRUE(WaitUntil([&] { return mArray.HeartbeatConnections() == 1; }, kPatientWait));
    // 0x40800000 is the simulated array's default feature table; the firmware test below shows it
    // traced as 1082130432, its decimal form.
    EXPECT_EQ(mDevice->getFirmwareInfo().getFeatureTable(), 0x40800000u);
    // The firmware page went straight through the session: the cache has
    // nothing yet, so the first poll reads it again.
    EXPECT_EQ(Reads(kFirmwarePage), 1u);
    EXPECT_TRUE(mDevice->isK3300i());
}

TEST_F(ArrayDeviceTest, AZeroFeatureTableStartsNoHeartbeat)
{
    // A feature table of zero is rejected at hand-over: the device is still made, but it has no
    // heartbeat.
    StartArray(2, [](sim::UnitModel& model) { model.mFirmware.mFeatures = 0; });
    EXPECT_EQ(MakeDevice().GetCode(), kTWXSuccess);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::SetMgmtServer the new feature table we got is invalid, all 0 out."));
    EXPECT_FALSE(mDevice->hasHeartbeat());
    EXPECT_EQ(mArray.HeartbeatConnections(), 0u);
}

TEST_F(ArrayDeviceTest, ARefusedHeartbeatLoginAnswersDeviceNotAvailable)
{
    StartArray(3);
    // Unlike a zero feature table, a refused heartbeat login fails the whole hand-over.
    mArray.SetHeartbeatLoginReply(sim::ArrayLoginReply{0x80, 1, true});
    EXPECT_EQ(MakeDevice().GetCode(), kTWXDeviceNotAvailable);
    EXPECT_TRUE(mTrace.Contains(
        "ESAMPDevice::SetMgmtServer() - Failed to start the heartbeat thread...removing the device"));
    EXPECT_FALSE(mDevice->hasHeartbeat());
}

TEST_F(ArrayDeviceTest, InitialisingStartsThePollThreadWhoseFirstUpdateReachesTheListeners)
{
    // The manager is given one listener and records the events that the wait below looks for.
    devicetest::RecordingManager manager{mContext};
    manager.mListenerCount = 1;
    Start(4);
    EXPECT_EQ(mDevice->getState(), ESADevice::kStateConstructed);
    // InitializeDevice moves the state from constructed to polling and starts the thread, and the
    // first update arrives asynchronously.
    EXPECT_TRUE(mDevice->InitializeDevice());
    EXPECT_EQ(mDevice->getState(), ESADevice::kStatePolling);
    ASSERT_TRUE(WaitUntil([&] { return !manager.Events().empty(); }, kPatientWait));
    const devicetest::InfoEvent event = manager.Events().front();
    EXPECT_EQ(event.esaID, mSerial);
    EXPECT_THAT(Narrow(event.xml), HasSubstr("<mESAID>" + Narrow(mSerial) + "</mESAID>"));
}

// ---------------------------------------------------------------- the change test

TEST_F(ArrayDeviceTest, APollWhosePagesEqualTheCachedRecordGivesNothing)
{
    devicetest::RecordingManager manager{mContext};
    // Bays make every record differ (slot rows are not compared): none here.
    Start(5, [](sim::UnitModel& model) { model.mBays.clear(); });
    // The first poll differs from the empty cache, so it returns the whole document.
    EXPECT_THAT(Narrow(Poll()), HasSubstr("<mESAID>"));
    // Unchanged pages give an empty string twice in a row, so updating the cache does not count as
    // a change.
    EXPECT_THAT(Poll(), IsEmpty());
    EXPECT_THAT(Poll(), IsEmpty());

    // A forced poll through the thread sends nothing either.
    ASSERT_TRUE(mDevice->InitializeDevice());
    const size_t before = Reads(kSystemSettingsPage);
    mDevice->ForceUpdate(ESADevice::kForceUpdateAll);
    // Three further system-settings reads show that the forced polls ran on the thread; checking
    // events any earlier could pass before anything was polled.
    ASSERT_TRUE(WaitUntil([&] { return Reads(kSystemSettingsPage) >= before + 3; }, kPatientWait));
    EXPECT_THAT(manager.Events(), IsEmpty());

    // Any change of the array's pages gives the document again.
    mUnit.Lock()->mName = "Renamed";
    // The rename in the array's model reaches the listeners through the running thread.
    ASSERT_TRUE(WaitUntil([&] { return !manager.Events().empty(); }, kPatientWait));
    EXPECT_THAT(Narrow(manager.Events().front().xml), HasSubstr("Renamed"));
}

TEST_F(ArrayDeviceTest, APulledDriveGivesTheExtendedSlotRecordsWithTheDiskPackAndLoginStates)
{
    Start(6, [](sim::UnitModel& model) {
        // Four bays are filled, and the pack id 0x1234 appears in the XML as 4660.
        model.FillBays(4);
        sim::DiskPack pack;
        pack.mPackId = 0x1234;
        model.mDiskPacks.push_back(pack);
    });
    // The drive serial checked below comes from one of the filled bays.
    const std::string first = Narrow(Poll());
    EXPECT_THAT(first, HasSubstr("<mSlotsExp>"));
    EXPECT_THAT(first, HasSubstr("WD-WCAZA0000003"));

    // The host sees LUN 0; the login state of its row is copied in.
    const uint16_t uniqueID = mUnit.Snapshot().mLuns.front().mUniqueId;
    // A host LUN with id 0 plus a set login state lets the poll copy that state into the LUN row.
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(L"lun0", 0, 0, &mLUNLog));
    mDevice->SetLoginState(uniqueID, ESATargetLoginState::kLoggedOut);
    // Pulling the drive from bay 2 removes its serial from the slot records.
    mUnit.Lock()->FindBay(2)->mHasDrive = false;

    const std::string second = Narrow(Poll());
    EXPECT_THAT(second, HasSubstr("<mSlotsExp>"));
    EXPECT_THAT(second, Not(HasSubstr("WD-WCAZA0000003")));
    EXPECT_THAT(second, HasSubstr("<mDiskPackID>4660</mDiskPackID>"));
    // kLoggedOut is written as 3, while the next test shows kOnHost written as 0.
    EXPECT_THAT(second, HasSubstr("<mLoggedInState>3</mLoggedInState>"));
    // The LUN took its unique id from the row, and a logout stays a logout.
    auto* lun = dynamic_cast<ESABlockLUN*>(mDevice->getESALUN(L"lun0"));
    ASSERT_NE(lun, nullptr);
    EXPECT_EQ(lun->getUniqueLUNID(), uniqueID);
    EXPECT_EQ(mDevice->LoginStates().at(uniqueID), ESATargetLoginState::kLoggedOut);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::doPoll - ESA " + Narrow(mSerial) + ": Found LUN lun0"));
}

TEST_F(ArrayDeviceTest, AHostLUNWithoutALoginStateComesOnHost)
{
    Start(7);
    const uint16_t uniqueID = mUnit.Snapshot().mLuns.front().mUniqueId;
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(L"lun0", 0, 0, &mLUNLog));
    // With no state set, the host LUN's row gets kOnHost, written as 0, and the map gains that
    // entry.
    EXPECT_THAT(Narrow(Poll()), HasSubstr("<mLoggedInState>0</mLoggedInState>"));
    EXPECT_EQ(mDevice->LoginStates().at(uniqueID), ESATargetLoginState::kOnHost);
}

// ---------------------------------------------------------------- the page schedule

TEST_F(ArrayDeviceTest, TheFirmwarePageIsReadAtPollsOneFourteenAndTwentySeven)
{
    Start(8);
    // The hand-over reads the firmware page once, outside the poll schedule.
    const size_t handOver = Reads(kFirmwarePage);
    std::vector<int> readAt;
    // The firmware page is read every thirteen polls, starting with the first: 1, 14, 27.
    for (int poll = 1; poll <= 27; ++poll) {
        const size_t before = Reads(kFirmwarePage);
        // Zeroing the table before poll 2 makes the read at poll 14 return zero, which is then
        // discarded.
        if (poll == 2)
            // A zero feature table read later is thrown away.
            mUnit.Lock()->mFirmware.mFeatures = 0;
        Poll();
        if (Reads(kFirmwarePage) > before)
            readAt.push_back(poll);
    }
    EXPECT_EQ(handOver, 1u);
    EXPECT_THAT(readAt, ::testing::ElementsAre(1, 14, 27));
    // Despite the zero read at poll 14, the previous table 0x40800000 (1082130432) stays.
    EXPECT_EQ(mDevice->getFirmwareInfo().getFeatureTable(), 0x40800000u);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::doPollESAUpdate the new feature table we got is invalid, all 0 out. "
                                "Let's disgard it and use previous value 1082130432"));
}

TEST_F(ArrayDeviceTest, ADiskPackNotLoadedBuildsNoLUNRows)
{
    // Going by the trace, a disk-pack status of 2 counts as not loaded, so the poll skips both
    // list operations and writes zero LUN rows.
    Start(9, [](sim::UnitModel& model) { model.mDiskPackStatus = 2; });
    const std::string xml = Narrow(Poll());
    EXPECT_THAT(xml, HasSubstr("<mLUNCount>0</mLUNCount>"));
    EXPECT_EQ(Operations(kLUNListOperation) + Operations(kLUNList2Operation), 0u);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::doPollESAUpdate - not calling getLUNsInfoEx() because the diskpack is "
                                "not loaded, esastatus is 0x1000, diskpack status is 0x2"));
    EXPECT_TRUE(mDevice->getCachedESAUpdate().mLUNUpdates.empty());
}

// One feature table, the LUN-list operation it must select, and whether pass-through capacity is
// reported.
struct ListCase {
    uint32_t features;
    uint8_t operation;
    bool passThroughCapacity;
};

class ArrayDeviceLists : public ArrayDeviceTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ArrayDeviceLists, TheFeaturesChooseTheLUNListAndTheCapacityPage)
{
    const ListCase c = GetParam();
    // The address number differs per case: 0x83 % 8 = 3 gives 13, 0x81 % 8 = 1 gives 11, and 0x83
    // with pass-through gives 17.
    Start(static_cast<uint8_t>(10 + c.operation % 8 + (c.passThroughCapacity ? 4 : 0)), [&](sim::UnitModel& model) {
        model.mFirmware.mFeatures = c.features;
        model.mCapacity.mTotalProtected = 4000;
        model.mCapacity.mTotalPT = 77777;
    });
    const std::string xml = Narrow(Poll());
    // Exactly one of the two list operations runs per poll.
    EXPECT_EQ(Operations(c.operation), 1u);
    EXPECT_EQ(Operations(c.operation == kLUNListOperation ? kLUNList2Operation : kLUNListOperation), 0u);
    EXPECT_THAT(xml, HasSubstr("<mLUNCount>2</mLUNCount>"));
    // The array reports 77777, but it appears only in the case with 0x20000000 set; the other
    // cases write 0.
    EXPECT_THAT(xml, HasSubstr(c.passThroughCapacity ? "<mTotalCapacityPT>77777</mTotalCapacityPT>"
                                                     : "<mTotalCapacityPT>0</mTotalCapacityPT>"));
    // The capacity page is read once in every case.
    EXPECT_EQ(Reads(kCapacityPage), 1u);
}

// The cases differ in 0x00800000, which selects the second list operation, and in 0x20000000,
// which adds pass-through capacity.
INSTANTIATE_TEST_SUITE_P(Features, ArrayDeviceLists,
                         ::testing::Values(ListCase{0x00800001, kLUNList2Operation, false},
                                           ListCase{0x00000001, kLUNListOperation, false},
                                           ListCase{0x20800001, kLUNList2Operation, true}));

// ---------------------------------------------------------------- failures

TEST_F(ArrayDeviceTest, ThreeFailedPollsAndAGoodOneLeaveTheCountAtZero)
{
    Start(20);
    // Three check conditions on the system-settings page fail exactly three polls, and the fourth
    // poll succeeds.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(kSystemSettingsPage)).Times(3));
    for (int i = 1; i <= 3; ++i) {
        Poll();
        // Each failed poll raises the count by one and marks the device disconnected.
        EXPECT_EQ(mDevice->getFailedPollCount(), i);
        EXPECT_FALSE(mDevice->isConnected());
    }
    Poll();
    // One good poll resets the count to zero and reconnects the device.
    EXPECT_EQ(mDevice->getFailedPollCount(), 0);
    EXPECT_TRUE(mDevice->isConnected());
    EXPECT_FALSE(mDevice->ShouldRemoveDevice());
    EXPECT_EQ(mTrace.Count("ESAMPDevice::doPoll - doPollESAUpdate failed."), 3u);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::doPollESAUpdate - Error fetching ESA system settings"));
}

TEST_F(ArrayDeviceTest, FourFailedPollsInARowEndThePollThreadThatTick)
{
    Start(21);
    // Every system-settings read fails, so the thread's polls fail until the thread stops by
    // itself.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(kSystemSettingsPage)).Always());
    ASSERT_TRUE(mDevice->InitializeDevice());
    ASSERT_TRUE(WaitUntil([&] { return mDevice->getState() == ESADevice::kStateStopped; }, kPatientWait));
    EXPECT_TRUE(mDevice->isDisabled());
    EXPECT_TRUE(mDevice->ShouldRemoveDevice());
    // The fourth failure stops the thread: four reads, a count of 4 and exactly one removal trace.
    EXPECT_EQ(mDevice->getFailedPollCount(), 4);
    EXPECT_EQ(mTrace.Count("ESAMPDevice::doPoll() - device not responding...removing it"), 1u);
    EXPECT_EQ(Reads(kSystemSettingsPage), 4u);
    // A device on its way out takes no command.
    TMCmd cmd(TMCmd::eCmdGetDiskPackId);
    std::string reply;
    // Once disabled, the device refuses even a plain query with kTWXFailed.
    EXPECT_EQ(mDevice->processCommand(cmd, reply).GetCode(), kTWXFailed);
}

TEST_F(ArrayDeviceTest, AFailedPollWhileAResizeRunsIsNotCounted)
{
    Start(22);
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(kSystemSettingsPage)).Times(5));
    // While a volume change is in progress, failed polls are not counted, so five failures leave
    // the count at zero.
    mDevice->setVolumeChangeInProgress(true);
    for (int i = 0; i < 5; ++i)
        Poll();
    EXPECT_EQ(mDevice->getFailedPollCount(), 0);
    EXPECT_FALSE(mDevice->isDisabled());
}

TEST_F(ArrayDeviceTest, ALostLinkIsLoggedInAgainAndThePollGoesOn)
{
    Start(23);
    Poll();
    // DropLink cuts the link at the next system-settings read; the poll logs in again and still
    // returns the new name.
    mUnit.AddFault(sim::Fault::DropLink(sim::Match::ModeSense(kSystemSettingsPage)));
    mUnit.Lock()->mName = "AfterTheDrop";
    EXPECT_THAT(Narrow(Poll()), HasSubstr("AfterTheDrop"));
    // One dead session and a second management connection show that the re-login happened.
    EXPECT_EQ(mDevice->getMgmtServer()->GetDeadSessionCount(), 1u);
    EXPECT_EQ(mArray.ManagementConnections(), 2u);
    EXPECT_FALSE(mDevice->isNoConnection());
    EXPECT_EQ(mDevice->getFailedPollCount(), 0);
}

TEST_F(ArrayDeviceTest, ALinkThatCannotBeReestablishedDisablesTheDevice)
{
    Start(24);
    Poll();
    // Every later management login is refused, so the re-login after the drop cannot succeed.
    mArray.SetLoginReply(sim::ArrayLoginReply{0x80, 1, true});
    mUnit.AddFault(sim::Fault::DropLink(sim::Match::ModeSense(kSystemSettingsPage)));
    EXPECT_THAT(Poll(), IsEmpty());
    EXPECT_TRUE(mDevice->isNoConnection());
    EXPECT_TRUE(mDevice->isDisabled());
    EXPECT_TRUE(mDevice->ShouldRemoveDevice());
    // Three logins after the first.
    EXPECT_EQ(mArray.ManagementConnections(), 4u);
    // A disabled device without a link gives empty output and traces that it has no connection.
    EXPECT_THAT(Poll(), IsEmpty());
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::getESAUpdateXML - No connection to ID " + Narrow(mSerial)));
}

// The array's answers replaced, to see how the poll counts them.
class ScriptedArrayDevice : public TestArrayDevice {
public:
    using TestArrayDevice::TestArrayDevice;
    // Codes that doPollESAUpdate returns in order; once they are used up, the real poll runs.
    std::vector<TWXErrors> mResults;
    size_t mNext = 0;

    // Only the page poll is overridden, so the test exercises how getESAUpdateXML counts the
    // results.
    TWXError doPollESAUpdate(TM::ESAUpdate& update) override
    {
        if (mNext < mResults.size())
            return TWXError(mResults[mNext++]);
        return ESAMPDevice::doPollESAUpdate(update);
    }
};

TEST_F(ArrayDeviceTest, NoSessionNeitherCountsNorResetsTheFailures)
{
    StartArray(25);
    // The device is built directly, not through Start, so the override is in place before the link
    // is handed over.
    auto device = std::make_unique<ScriptedArrayDevice>(nullptr, QuickDevice());
    ASSERT_EQ(device->SetMgmtServer(Login().release()).GetCode(), kTWXSuccess);
    // A failure adds one, and kTWXInvalidPointer (no session) neither adds nor resets, giving 1,
    // 2, 2, 3, 3, 4; the fourth failure disables the device.
    device->mResults = {kTWXFailed, kTWXFailed, kTWXInvalidPointer, kTWXFailed, kTWXInvalidPointer, kTWXFailed};
    std::vector<int> counts;
    for (int i = 0; i < 6; ++i) {
        device->getESAUpdateXML();
        counts.push_back(device->getFailedPollCount());
    }
    EXPECT_THAT(counts, ::testing::ElementsAre(1, 2, 2, 3, 3, 4));
    EXPECT_TRUE(device->isDisabled());
}

// ---------------------------------------------------------------- removal rules

TEST_F(ArrayDeviceTest, ThreeMissedHeartbeatsDisableTheDevice)
{
    devicetest::RecordingPNPManager pnp{mContext};
    Start(26);
    EXPECT_FALSE(mDevice->ShouldRemoveDevice());
    // With heartbeats stopped, the device disables itself on the heartbeat's thread, hence the
    // waits.
    mArray.StopHeartbeats();
    ASSERT_TRUE(WaitUntil([&] { return mDevice->isDisabled(); }, kPatientWait));
    EXPECT_TRUE(mDevice->ShouldRemoveDevice());
    // The trace follows the flag on the heartbeat's thread.
    EXPECT_TRUE(
        WaitUntil([&] { return mTrace.Contains("ESAMPDevice::HeartbeatFailure - removing the device"); }, kPatientWait));
}

TEST_F(ArrayDeviceTest, AnArrayWithoutHostLUNsStaysAndIsNeverAZombie)
{
    Start(27);
    Poll();
    // No host LUN was added, so index 0 gives null.
    EXPECT_EQ(mDevice->getESALUN(0), nullptr);
    EXPECT_FALSE(mDevice->ShouldRemoveDevice());
    // Long after the last poll.
    mClock.now = mClock.now + 10 * ESADevice::kZombieMilliseconds;
    EXPECT_FALSE(mDevice->IsZombieDevice());
    EXPECT_FALSE(mDevice->isDisabled());
}

// ---------------------------------------------------------------- interfaces and LUNs

struct ConnectionCase {
    // The first word of the management interface, and the connection type the poll must report for
    // it.
    uint32_t featureSupported;
    int32_t connectionType;
};

class ArrayDeviceConnection : public ArrayDeviceTest, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(ArrayDeviceConnection, TheManagementInterfaceTellsTheConnectionType)
{
    const ConnectionCase c = GetParam();
    // 30 plus the word gives distinct addresses: 31, 33, 37 and 32.
    Start(static_cast<uint8_t>(30 + c.featureSupported), [&](sim::UnitModel& model) {
        model.mNetworkInterfaces.mInterfaces[0].mWords[0] = c.featureSupported;
        // A second interface on another address says nothing about this one.
        model.mNetworkInterfaces.mInterfaces[1].mWords = {3, 3, 0x0A000001, 0xFF000000, 0, 0, 0, 1500};
        model.mNetworkInterfaces.mCount = 2;
    });
    // Before the first poll the type is the management type; the poll replaces it using the
    // interface page.
    EXPECT_EQ(mDevice->getConnectionType(), ESAMPDevice::kConnectionTypeManagement);
    EXPECT_THAT(Narrow(Poll()), HasSubstr("<mConnectionType>" + std::to_string(c.connectionType) +
                                          "</mConnectionType>"));
    EXPECT_EQ(mDevice->getConnectionType(), c.connectionType);
    // The interfaces are read once.
    Poll();
    // The second poll reuses the interfaces it read, so the page is read only once.
    EXPECT_EQ(Reads(kInterfacesPage), 1u);
}

// Only the words with both low bits set, 3 and 7, give type 3; the words 1 and 2 give 5.
INSTANTIATE_TEST_SUITE_P(FeatureSupported, ArrayDeviceConnection,
                         ::testing::Values(ConnectionCase{1, 5}, ConnectionCase{3, 3}, ConnectionCase{7, 3},
                                           ConnectionCase{2, 5}));

TEST_F(ArrayDeviceTest, TheEnumerationKeepsTheLUNsItFoundAndStrikesTheirKeys)
{
    Start(40);
    // Each fake LUN carries the key that the enumeration matches against.
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(L"lun0", 10, 0, &mLUNLog, nullptr, L"reg/a/disk4"));
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(L"lun1", 11, 1, &mLUNLog, nullptr, L"reg/b/disk5"));
    std::vector<std::wstring> found{L"reg/other/disk9", L"reg/a/disk4"};
    // The refresh strikes from the list every key a LUN owns and drops any LUN whose key is
    // missing: disk4 is struck and lun0 kept, while disk5 was absent, so lun1 is gone.
    mDevice->RefreshESAManagers(found);
    EXPECT_THAT(found, ::testing::ElementsAre(L"reg/other/disk9"));
    EXPECT_NE(mDevice->getESALUN(L"lun0"), nullptr);
    EXPECT_EQ(mDevice->getESALUN(std::wstring(L"lun1")), nullptr);
    EXPECT_FALSE(mDevice->ShouldRemoveDevice());
}

TEST_F(ArrayDeviceTest, WithoutALinkTheDeviceAnswersNoSession)
{
    // This device is never given a management link.
    mDevice = std::make_unique<TestArrayDevice>(nullptr, QuickDevice());
    EXPECT_EQ(mDevice->getSession(), nullptr);
    // Preset to 9 to show that the call clears the count even when it fails.
    uint32_t count = 9;
    TM::K3300NetworkInterfaceInfo interfaces[4];
    EXPECT_EQ(mDevice->getK3300NetworkConfig(count, interfaces).GetCode(), kTWXInvalidPointer);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::getK3300NetworkConfig() - No session found"));
    EXPECT_EQ(mDevice->getTotalOSUsedCapacity(), 0u);
    EXPECT_TRUE(mDevice->IsAutoDiscovered());
    EXPECT_EQ(mDevice->getDemoMode().GetCode(), kTWXNotImplemented);
    // A poll without a link asks nothing and counts nothing.
    bool changed = false;
    // With no link, doPoll returns true and reports no change.
    EXPECT_TRUE(mDevice->doPoll(changed));
    EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace arraytest
