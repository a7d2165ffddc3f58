// The registry's removal of devices: one removal however often it is asked
// for, the dead pool and its drain, devices in a volume change, the zombie
// sweep and the suspended marks, the threads and their periods, and the end
// of the registry while removals are asked for or under way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "manager_support.h"
#include "pnp_support.h"
#include "shared/StringConversions.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr time_t kT = 1700000000;
// A poll stamp from which the zombie limit can be passed.
constexpr uint32_t kStamp = 1000000;
constexpr uint32_t kPastZombieLimit = ESADevice::kZombieMilliseconds + 1;

// A registry whose clock, management-LUN logout and update check the test
// holds; devices poll on the test's stamp.
class PNPRemovalTest : public PNPManagerTest {
protected:
    PNPRemovalTest()
    {
        mShapeCollaborators = [this](PNPManager::Collaborators& collaborators) {
            collaborators.clock = [this] { return mNow.load(); };
            collaborators.logoutManagementLUN = [this](ESADevice& device) {
                mLog->Add("logout " + toNarrowString(device.getESAID()));
            };
            collaborators.checkForUpdates = [this] {
                mLog->Add("update check");
                return true;
            };
            if (mDeadPoolPeriod)
                collaborators.deadPoolPeriodMilliseconds = mDeadPoolPeriod;
            if (mZombiePeriod)
                collaborators.zombiePeriodMilliseconds = mZombiePeriod;
        };
        mShapeDevice = [this](TestDevice& device) {
            ESADevice::Timing timing;
            timing.pollStamp = [this] { return mStamp.load(); };
            device.SetTiming(timing);
            device.mPollPeriod = mDevicePollPeriod;
            device.mPoll = mDevicePoll;
        };
        Rebuild();
    }

    // A registered device of one LUN, polling (a long period) from now on.
    TestDevice* AddDevice(const std::wstring& esaID)
    {
        EXPECT_EQ(mManager->AddESALUN(new TestBlockLUN(esaID + L"_000", 0, mLog, esaID + L"/key"), 0), kTWXSuccess);
        return static_cast<TestDevice*>(Device(esaID));
    }

    size_t RemovalThreadsDone() { return mTrace.Count("PNPManager::DeviceRemovalThread::HandleTimeoutEvent() - Exit"); }

    std::atomic<time_t> mNow{kT};
    std::atomic<uint32_t> mStamp{kStamp};
    unsigned mDeadPoolPeriod = 0;
    unsigned mZombiePeriod = 0;
    unsigned mDevicePollPeriod = 600000;
    std::function<std::wstring(TestDevice&)> mDevicePoll;
};

TEST_F(PNPRemovalTest, TwoRequestsRemoveADeviceOnceAndParkItOnce)
{
    TestDevice* device = AddDevice(L"dx0000000200001");
    ASSERT_NE(device, nullptr);
    ASSERT_FALSE(device->IsDisabledOrStopped());

    // As the zombie sweep and a unit's restart would, at the same time.
    mManager->RemoveESADeviceAsync(device, true);
    mManager->RemoveESADeviceAsync(device, true);
    ASSERT_TRUE(WaitUntil([&] { return RemovalThreadsDone() == 2; }, kPatientWait));

    EXPECT_EQ(mTrace.Count("PNPManager::RemoveESADeviceAsync(dx0000000200001) - Enter"), 2u);
    EXPECT_EQ(mTrace.Count("PNPManager::RemoveESADeviceAsync() - Adding device to the remove queue"), 2u);
    EXPECT_EQ(mTrace.Count("UThread::Start(10, tDeviceRemovalThread) - Enter"), 2u);
    EXPECT_THAT(mServices.Removals(), ElementsAre(L"dx0000000200001"));
    std::vector<std::string> steps;
    for (const std::string& line : mTrace.MessagesStartingWith("PNPManager::RemoveESADevice() - "))
        if (line.find(" - Enter") == std::string::npos && line.find(" - Exit") == std::string::npos)
            steps.push_back(line);
    EXPECT_THAT(steps,
                ElementsAre("PNPManager::RemoveESADevice() - Removing device with ID dx0000000200001",
                            "PNPManager::RemoveESADevice() - Removing device from collection",
                            "PNPManager::RemoveESADevice() - Device removed from collection",
                            "PNPManager::RemoveESADevice() - Device with ID dx0000000200001 removed",
                            "PNPManager::RemoveESADevice() - device dx0000000200001 is added to dead pool"));
    EXPECT_EQ(mManager->DeadPoolSize(), 1u);
    EXPECT_THAT(IDs(), IsEmpty());
    // Stopped and without LUNs, but not deleted: other threads may hold it.
    EXPECT_TRUE(device->IsDisabledOrStopped());
    EXPECT_EQ(device->LUNCount(), 0u);
    EXPECT_THAT(Starting(*mLog, "device deleted"), IsEmpty());

    // A third request on the calling thread finds it under way.
    EXPECT_FALSE(mManager->RemoveESADevice(device, true));
    EXPECT_EQ(mServices.Removals().size(), 1u);
    EXPECT_EQ(mManager->DeadPoolSize(), 1u);
}

TEST_F(PNPRemovalTest, ARemovedDeviceLivesSixHundredSecondsInTheDeadPool)
{
    TestDevice* first = AddDevice(L"dx0000000200001");
    TestDevice* second = AddDevice(L"dx0000000200002");
    TestDevice* third = AddDevice(L"dx0000000200003");
    ASSERT_TRUE(mManager->RemoveESADevice(first, true));
    mNow = kT + 100;
    ASSERT_TRUE(mManager->RemoveESADevice(second, true));
    ASSERT_TRUE(mManager->RemoveESADevice(third, true));

    const struct {
        time_t now;
        std::vector<std::string> deleted;  // by this drain
        size_t left;
    } drains[] = {
        {kT + 600, {}, 3},
        {kT + 601, {"dx0000000200001"}, 2},
        {kT + 700, {}, 2},
        // Two expired in a row: the walk goes on past the one it erased.
        {kT + 701, {"dx0000000200002", "dx0000000200003"}, 0},
        {kT + 5000, {}, 0},
    };
    for (const auto& drain : drains) {
        mLog->Clear();
        const size_t tracedBefore = mTrace.Count("PNPManager::DrainDeviceDeadPool() - Deleting device");
        mNow = drain.now;
        mManager->DrainDeviceDeadPool();
        std::vector<std::string> expected;
        for (const std::string& id : drain.deleted)
            expected.push_back("device deleted " + id);
        EXPECT_EQ(Starting(*mLog, "device deleted"), expected) << drain.now - kT;
        EXPECT_EQ(mTrace.Count("PNPManager::DrainDeviceDeadPool() - Deleting device") - tracedBefore,
                  drain.deleted.size());
        EXPECT_EQ(mManager->DeadPoolSize(), drain.left) << drain.now - kT;
    }
    EXPECT_TRUE(mTrace.Contains("PNPManager::DrainDeviceDeadPool() - Deleting device dx0000000200001"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::DrainDeviceDeadPool - Enter"));

    // A clock set back keeps the device until the time has passed again.
    TestDevice* fourth = AddDevice(L"dx0000000200004");
    ASSERT_TRUE(mManager->RemoveESADevice(fourth, true));
    mNow = kT;
    mManager->DrainDeviceDeadPool();
    EXPECT_EQ(mManager->DeadPoolSize(), 1u);
}

TEST_F(PNPRemovalTest, AVolumeChangeKeepsTheDeviceRegisteredWithoutLUNs)
{
    TestDevice* device = AddDevice(L"dx0000000200001");
    ASSERT_EQ(mManager->AddESALUN(new TestBlockLUN(L"dx0000000200001_001", 1, mLog, L"key2"), 0), kTWXSuccess);
    ASSERT_EQ(device->LUNCount(), 2u);
    device->setVolumeChangeInProgress(true);
    device->setDisabled(true);  // as the zombie test leaves it

    EXPECT_FALSE(mManager->RemoveESADevice(device, true));
    EXPECT_TRUE(mTrace.Contains("PNPManager::RemoveESADevice() - esaDevice with ID dx0000000200001 not removed because "
                                "it's in volume management mode (all LUNs where removed however)"));
    EXPECT_EQ(device->LUNCount(), 0u);
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200001"));
    EXPECT_FALSE(device->isRemovalInProgress());
    EXPECT_FALSE(device->isDisabled());
    EXPECT_THAT(mServices.Removals(), IsEmpty());
    EXPECT_EQ(mManager->DeadPoolSize(), 0u);
    EXPECT_FALSE(mTrace.Contains("PNPManager::RemoveESADevice() - Removing device with ID"));

    // Once the change is over, a later request removes it.
    device->setVolumeChangeInProgress(false);
    EXPECT_TRUE(mManager->RemoveESADevice(device, true));
    EXPECT_THAT(mServices.Removals(), ElementsAre(L"dx0000000200001"));
    EXPECT_THAT(IDs(), IsEmpty());
}

TEST_F(PNPRemovalTest, ASuspendedDeviceIsNeverAZombie)
{
    TestDevice* stale = AddDevice(L"dx0000000200001");
    TestDevice* suspended = AddDevice(L"dx0000000200002");
    suspended->setSuspended(true);
    mStamp = kStamp + kPastZombieLimit;
    TestDevice* fresh = AddDevice(L"dx0000000200003");  // polled just now

    mManager->ClearZombieDevices();
    ASSERT_TRUE(WaitUntil([&] { return RemovalThreadsDone() == 1; }, kPatientWait));
    EXPECT_THAT(mServices.Removals(), ElementsAre(L"dx0000000200001"));
    EXPECT_THAT(mTrace.Messages(), ::testing::Contains("PNPManager::ClearZombieDevices() - Zombie device "
                                                       "dx0000000200001 detected, removing it..."));
    EXPECT_EQ(mTrace.Count("PNPManager::ClearZombieDevices() - Zombie device"), 1u);
    EXPECT_TRUE(stale->isDisabled());
    EXPECT_FALSE(suspended->isDisabled());
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200002", L"dx0000000200003"));

    // However long it sleeps; the device polled last falls to the sweep now.
    mStamp = mStamp + 10 * kPastZombieLimit;
    mManager->ClearZombieDevices();
    ASSERT_TRUE(WaitUntil([&] { return RemovalThreadsDone() == 2; }, kPatientWait));
    EXPECT_TRUE(fresh->isDisabled());
    for (int sweep = 0; sweep < 4; ++sweep) {
        mStamp = mStamp + 10 * kPastZombieLimit;
        mManager->ClearZombieDevices();
    }
    EXPECT_FALSE(suspended->isDisabled());
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200002"));
    EXPECT_EQ(RemovalThreadsDone(), 2u);

    // Woken, it is held to its polls again.
    mManager->ResumeDevice();
    EXPECT_FALSE(suspended->isSuspended());
    mManager->ClearZombieDevices();
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200002"));
    mStamp = mStamp + kPastZombieLimit;
    mManager->ClearZombieDevices();
    ASSERT_TRUE(WaitUntil([&] { return RemovalThreadsDone() == 3; }, kPatientWait));
    EXPECT_THAT(IDs(), IsEmpty());
    EXPECT_EQ(mServices.Removals().size(), 3u);
}

TEST_F(PNPRemovalTest, TheSweepAndTheDrainRunOnTheirOwnThreadsAndPeriods)
{
    // The service's periods.
    ASSERT_TRUE(mManager->Start(UThread::kInfinite, PNPManager::kThreadName, true));
    EXPECT_TRUE(mTrace.Contains("UThread::Start(15000, tESAZombieThread) - Enter"));
    EXPECT_TRUE(mTrace.Contains("UThread::Start(35000, DeadPoolDrainThread) - Enter"));

    // Short ones: a stale device goes through the sweep, the pool and the
    // drain, and every drain is followed by the update check. The drain's is
    // long enough that the test looks before the first one however late a
    // busy machine runs it.
    mZombiePeriod = 30;
    mDeadPoolPeriod = 1000;
    Rebuild();
    TestDevice* stale = AddDevice(L"dx0000000200001");
    ASSERT_NE(stale, nullptr);
    mStamp = kStamp + kPastZombieLimit;
    ASSERT_TRUE(mManager->Start(UThread::kInfinite, PNPManager::kThreadName, true));
    // The first drain comes one period after the start.
    EXPECT_THAT(Starting(*mLog, "update check"), IsEmpty());
    ASSERT_TRUE(WaitUntil([&] { return mManager->DeadPoolSize() == 1; }, kPatientWait));
    EXPECT_THAT(mServices.Removals(), ElementsAre(L"dx0000000200001"));
    mNow = kT + PNPManager::kDeadPoolSeconds;
    // The device goes at a drain, and that tick's update check follows it.
    const auto deletedThenChecked = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : mLog->Lines())
            if (line == "update check" || line.rfind("device deleted", 0) == 0)
                lines.push_back(line);
        const auto deleted = std::find(lines.begin(), lines.end(), "device deleted dx0000000200001");
        return deleted != lines.end() && deleted + 1 != lines.end() && *(deleted + 1) == "update check";
    };
    EXPECT_TRUE(WaitUntil(deletedThenChecked, kPatientWait));
    EXPECT_EQ(mManager->DeadPoolSize(), 0u);
}

TEST_F(PNPRemovalTest, NoRemovalThreadIsMadeWhileTheRegistryEnds)
{
    TestDevice* registered = AddDevice(L"dx0000000200001");
    // One the enumeration has already taken out of the map.
    auto unregistered = std::make_unique<TestDevice>(mLog);
    unregistered->SetESAID(L"dx0000000200002");
    ASSERT_TRUE(mManager->Start(UThread::kInfinite, PNPManager::kThreadName, true));
    mManager->EndThread(static_cast<unsigned>(kPatientWait.count()));
    ASSERT_TRUE(mManager->IsExiting());

    mManager->RemoveESADeviceAsync(registered, true);
    mManager->RemoveESADeviceAsync(unregistered.release(), false);
    EXPECT_TRUE(mTrace.Contains("PNPManager::RemoveESADeviceAsync(dx0000000200001) - Enter"));
    EXPECT_FALSE(mTrace.Contains("Adding device to the remove queue"));
    EXPECT_FALSE(mTrace.Contains("tDeviceRemovalThread"));
    EXPECT_FALSE(registered->isRemovalInProgress());
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200001"));
    EXPECT_THAT(mServices.Removals(), IsEmpty());

    // Neither is lost: both go with the registry.
    mManager.reset();
    EXPECT_THAT(Starting(*mLog, "device deleted"),
                UnorderedElementsAre("device deleted dx0000000200001", "device deleted dx0000000200002"));
}

TEST_F(PNPRemovalTest, TheRegistryWaitsForARemovalUnderWay)
{
    // The device's poll takes a while, so ending its thread does too.
    std::atomic<bool> polling{false};
    mDevicePollPeriod = 20;
    mDevicePoll = [&](TestDevice&) {
        polling = true;
        std::this_thread::sleep_for(300ms);
        return std::wstring();
    };
    Rebuild();
    TestDevice* device = AddDevice(L"dx0000000200001");
    ASSERT_TRUE(WaitUntil([&] { return polling.load(); }, kPatientWait));
    mManager->RemoveESADeviceAsync(device, true);
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Contains("Removing device with ID dx0000000200001"); }, kPatientWait));

    mManager.reset();
    EXPECT_EQ(RemovalThreadsDone(), 1u);
    EXPECT_THAT(mServices.Removals(), ElementsAre(L"dx0000000200001"));
    EXPECT_THAT(Starting(*mLog, "device deleted"), ElementsAre("device deleted dx0000000200001"));
}

TEST_F(PNPRemovalTest, WhatIsNotInTheMapUnderItsIDIsNotRemoved)
{
    EXPECT_FALSE(mManager->RemoveESADevice(nullptr, true));
    EXPECT_THAT(mTrace.Messages(), ::testing::Contains("PNPManager::RemoveESADevice() - esaDevice is NULL"));
    mManager->RemoveESADeviceAsync(nullptr, true);
    EXPECT_TRUE(mTrace.Contains("PNPManager::RemoveESADeviceAsync(<NULL>) - Enter"));
    ASSERT_TRUE(WaitUntil([&] { return RemovalThreadsDone() == 1; }, kPatientWait));
    EXPECT_EQ(mTrace.Count("PNPManager::RemoveESADevice() - Enter"), 1u);

    // Never registered: nothing happens.
    TestDevice outside(mLog);
    outside.SetESAID(L"dx0000000200001");
    EXPECT_FALSE(mManager->RemoveESADevice(&outside, true));
    EXPECT_FALSE(outside.isRemovalInProgress());

    // Another device took its id: that one stays registered.
    auto replaced = std::make_unique<TestDevice>(mLog);
    replaced->SetESAID(L"dr0000001000001");
    mManager->AddESAMPDevice(replaced.get(), L"dr0000001000001");
    auto successor = std::make_unique<TestDevice>(mLog);
    successor->SetESAID(L"dr0000001000001");
    mManager->AddESAMPDevice(successor.release(), L"dr0000001000001");
    EXPECT_FALSE(mManager->RemoveESADevice(replaced.get(), true));
    EXPECT_THAT(IDs(), ElementsAre(L"dr0000001000001"));
    EXPECT_NE(Device(L"dr0000001000001"), replaced.get());

    EXPECT_THAT(mServices.Removals(), IsEmpty());
    EXPECT_EQ(mManager->DeadPoolSize(), 0u);
}

TEST_F(PNPRemovalTest, ADeviceTheEnumerationTookOutIsRemovedThoughAnotherRemovalAsksFirst)
{
    const RegistryEntry service = AddUnit(UnitLayout(), L"dx0000000200001_000");
    ASSERT_TRUE(mManager->enumESAs());
    auto* device = static_cast<TestDevice*>(Device(L"dx0000000200001"));
    ASSERT_NE(device, nullptr);
    ASSERT_FALSE(device->IsDisabledOrStopped());

    // The unit is gone: the pass takes the device out of the map and hands
    // it to a removal thread, and the zombie sweep asks for it at once.
    mTree.RemoveEntry(service);
    ASSERT_TRUE(mManager->enumESAs());
    EXPECT_FALSE(mManager->RemoveESADevice(device, true));
    ASSERT_TRUE(WaitUntil([&] { return RemovalThreadsDone() == 1; }, kPatientWait));

    EXPECT_THAT(mServices.Removals(), ElementsAre(L"dx0000000200001"));
    EXPECT_EQ(mManager->DeadPoolSize(), 1u);
    EXPECT_TRUE(device->IsDisabledOrStopped());
}

TEST_F(PNPRemovalTest, ATwoPortISCSIUnitIsLoggedOutOfItsManagementLUN)
{
    TestDevice* nembrel = AddDevice(L"dx0000000800001");  // product id 8
    TestDevice* other = AddDevice(L"dx0000000200001");
    ASSERT_TRUE(mManager->RemoveESADevice(nembrel, true));
    ASSERT_TRUE(mManager->RemoveESADevice(other, true));
    EXPECT_THAT(Starting(*mLog, "logout"), ElementsAre("logout dx0000000800001"));
}

// Through the transport manager: however many ask, each listener hears of
// the removal once (both of its calls).
TEST(PNPRemovalEvents, TheRemovalReachesEveryListenerOnce)
{
    TraceCapture trace(UTrace::kTraceFunction);
    auto log = std::make_shared<Log>();
    RegistryTree tree;
    ESATransportManager::Collaborators collaborators;
    collaborators.watchDiagsSettings = false;
    collaborators.signalEndThreads = [] {};
    collaborators.makePNPManager = [&tree](const DeviceContext& context) {
        PNPManager::Collaborators registry;
        registry.context = &context;
        registry.registry = std::make_unique<ForwardingRegistry>(tree);
        return std::unique_ptr<PNPManagerInterface>(std::make_unique<PNPManager>(std::move(registry)));
    };
    auto manager = std::make_unique<ESATransportManager>(std::move(collaborators));
    auto* registry = static_cast<PNPManager*>(manager->getPNPManager());
    ASSERT_NE(registry, nullptr);
    managertest::RecordingListener first("first", log);
    managertest::RecordingListener second("second", log);
    manager->addListener(&first);
    manager->addListener(&second);

    auto device = std::make_unique<TestDevice>(log);
    ASSERT_TRUE(device->InitializeDevice({new TestPlainLUN(L"dx0000000700001_000", log)}));
    TestDevice* nas = device.get();
    registry->AddESAMPDevice(device.release(), L"dx0000000700001");

    // A unit that stopped answering, twice, and a command's removal.
    manager->RemoveESADeviceAsync(nas);
    manager->RemoveESADeviceAsync(nas);
    registry->RemoveESADevice(nas, true);
    ASSERT_TRUE(WaitUntil(
        [&] { return trace.Count("PNPManager::DeviceRemovalThread::HandleTimeoutEvent() - Exit") == 2; },
        kPatientWait));

    EXPECT_THAT(Starting(*log, "first"), ElementsAre("first: ESARemoved(dx0000000700001)",
                                                     "first: ESARemoved(dx0000000700001, document)"));
    EXPECT_THAT(Starting(*log, "second"), ElementsAre("second: ESARemoved(dx0000000700001)",
                                                      "second: ESARemoved(dx0000000700001, document)"));
    EXPECT_THAT(first.Documents(), ElementsAre("<ESATMRemoval><mESAID>dx0000000700001</mESAID></ESATMRemoval>"));
    manager.reset();
}

}  // namespace
}  // namespace pnptest
