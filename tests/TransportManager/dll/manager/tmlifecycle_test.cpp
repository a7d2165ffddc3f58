// The transport manager's construction, start and stop, and the entry
// functions of the device layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/protocol/NASLinkPeers.h"
#include "TransportManager/dll/manager/KAiSCSIManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "manager_support.h"
#include "platform/FakeFolderEvents.h"
#include "platform/FakeIcmpChannel.h"
#include "tests/common/StubDevice.h"
#include "tests/common/TempRoot.h"

namespace managertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A stub device with a fixed ID that has no update XML and is never connected. It is not the NAS
// kind, so the NAS lookup must refuse it even when the registry holds it under its ID.
class PlainDevice : public testsupport::StubDevice {
public:
    explicit PlainDevice(const std::wstring& id) { mESAID = id; }
    std::wstring getESAUpdateXML() override { return std::wstring(); }
    bool isConnected() override { return false; }
};

// A device kind that is also what the NAS link asks for.
class NASKindDevice : public testsupport::StubDevice, public ESANASDeviceInterface {
public:
    // The ID is set through the stub's own field, which is the ID the registry fake is keyed by in
    // these tests.
    explicit NASKindDevice(const std::wstring& id) { mESAID = id; }
    std::wstring getESAUpdateXML() override { return std::wstring(); }
    bool isConnected() override { return false; }
    bool disconnect() override { return true; }
    std::string getCachedESAUpdateXML() override { return std::string(); }
    // Answers with the stub's own state, so the device seen through the NAS interface and through
    // the stub reports the same thing.
    bool IsDisabledOrStopped() override { return testsupport::StubDevice::IsDisabledOrStopped(); }
};

using TMLifecycleTest = TransportManagerTest;

// ---------------------------------------------------------------- construction

TEST_F(TMLifecycleTest, ConstructionInstallsTheManagerAndItsRegistryAndStartsNothing)
{
    // The constructor alone installs the manager as the process instance and points its device
    // context at itself and at the fixture's registry. Of the start steps, only the session
    // manager is made.
    EXPECT_EQ(ESATransportManager::getInstance(), mManager.get());
    EXPECT_EQ(mManager->deviceContext().transportManager(), mManager.get());
    EXPECT_EQ(mManager->deviceContext().registry(), mRegistry);
    EXPECT_EQ(mManager->getPNPManager(), mRegistry);
    EXPECT_FALSE(mManager->IsInitialized());
    EXPECT_THAT(mLog->Lines(), ElementsAre("step: makeiSCSISessionManager"));
    // Construction also sets the default error component and the trace component name, so lines
    // traced before TMInit are already tagged.
    EXPECT_EQ(TWXError::GetDefaultComponent(), kTWXComponentTransportManager);
    EXPECT_EQ(UTrace::GetComponentName(), "TM");

    // A second manager has a context of its own; the first one's stays as it
    // is, also when the second goes.
    FakeRegistry* outer = mRegistry;
    {
        // Building a manager from LoggingCollaborators makes a fresh registry, and the fixture's
        // mRegistry is moved to it. That is why it differs from outer here while the outer
        // manager's context is untouched.
        ESATransportManager inner(LoggingCollaborators());
        EXPECT_EQ(inner.deviceContext().transportManager(), &inner);
        EXPECT_EQ(inner.deviceContext().registry(), mRegistry);
        EXPECT_NE(mRegistry, outer);
        EXPECT_EQ(mManager->deviceContext().transportManager(), mManager.get());
    }
    // After the inner manager is destroyed, the outer context still names the outer manager and
    // its registry. The destroyed one ended its registry thread with a 60000 wait and deleted it,
    // the same pair TMExit logs.
    EXPECT_EQ(mManager->deviceContext().transportManager(), mManager.get());
    EXPECT_EQ(mManager->deviceContext().registry(), outer);
    EXPECT_THAT(LinesStartingWith("registry: "), ElementsAre("registry: EndThread(60000)", "registry: deleted"));
}

TEST_F(TMLifecycleTest, TheDiagnosticsSettingsFolderIsWatchedFromConstruction)
{
    // TempRoot must outlive the manager, since the watched folder path is built under the root it
    // provides.
    TempRoot root;
    ESATransportManager::Collaborators collaborators = LoggingCollaborators();
    auto events = std::make_unique<platform::FakeFolderEvents>();
    platform::FakeFolderEvents* watched = events.get();
    // Watching the settings folder is opt-in. The raw pointer is kept because ownership of the
    // fake moves into the manager with the collaborators.
    collaborators.watchDiagsSettings = true;
    collaborators.folderEvents = std::move(events);
    ESATransportManager manager(std::move(collaborators));
    // Checked straight after construction, with no TMInit, so the watch is set up by the
    // constructor itself.
    EXPECT_TRUE(watched->IsWatched(root.Path("/home/Shared/Movra Dashboard/settings")));
}

// ---------------------------------------------------------------- start

TEST_F(TMLifecycleTest, TMInitRunsTheStartStepsInOrderAndMarksTheManagerInitialized)
{
    // TMInit runs the start steps after the construction step in a fixed order: SMB signing off,
    // stale initiator entries cleared, registry started, then session polling enabled. The
    // registry start and the polling flag follow the arguments and the registry's discovery
    // setting, and TMInit returns 0.
    EXPECT_EQ(TMInit(true, 1, 2, false, true), 0);
    EXPECT_THAT(mLog->Lines(),
                ElementsAre("step: makeiSCSISessionManager", "step: disableSMBSigning",
                            "step: clearStaleInitiatorEntries", "registry: Start(5000, tPNPManager, 1)",
                            "step: enableiSCSISessionPolling(1)"));
    EXPECT_TRUE(mManager->IsInitialized());
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::initialize() - Enter"));
    EXPECT_THAT(mTrace.Messages(), ::testing::Contains("::TMInit"));
}

TEST_F(TMLifecycleTest, AFailedRegistryStartIsNotReportedAndDiscoveryOffStopsSessionPolling)
{
    // The registry refuses to start and discovery is off. TMInit still returns 0 and marks the
    // manager initialized, and polling is enabled with 0 rather than skipped.
    mRegistry->mStartResult = false;
    mRegistry->mAutoDiscovery = false;
    EXPECT_EQ(TMInit(false, 0, 0, false, false), 0);
    EXPECT_THAT(LinesStartingWith("step: enable"), ElementsAre("step: enableiSCSISessionPolling(0)"));
    EXPECT_TRUE(mManager->IsInitialized());
}

TEST_F(TMLifecycleTest, TMInitAnswers0WhenTheStartThrows)
{
    ESATransportManager::Collaborators collaborators = LoggingCollaborators();
    // The hook throws in the step just before the registry start, so the start is cut short there.
    collaborators.hooks.clearStaleInitiatorEntries = [] { throw std::runtime_error("initiator tool failed"); };
    ESATransportManager failing(std::move(collaborators));
    // SetInstance returns the instance it replaces. This lets the test point the entry functions
    // at this manager and put the fixture's back at the end.
    ESATransportManager* previous = ESATransportManager::SetInstance(&failing);

    // The exception does not escape TMInit. It still returns 0 and traces its entry, but the
    // manager stays uninitialized and the registry is never started.
    EXPECT_EQ(TMInit(true, 0, 0, true, true), 0);
    EXPECT_FALSE(failing.IsInitialized());
    EXPECT_THAT(LinesStartingWith("registry: Start"), IsEmpty());
    EXPECT_THAT(mTrace.Messages(), ::testing::Contains("::TMInit"));

    // Restoring the previous instance also confirms that the failing manager was the one
    // installed.
    EXPECT_EQ(ESATransportManager::SetInstance(previous), &failing);
}

// ---------------------------------------------------------------- stop

TEST_F(TMLifecycleTest, TMExitStopsInOrderAndDeletesTheRegistry)
{
    // Starting first gives TMExit something to stop. The log is cleared so only the stop steps are
    // compared.
    TMInit(false, 0, 0, false, false);
    mLog->Clear();
    TMExit();
    // Stop order: end threads are signalled, session polling stops, the registry thread is ended
    // with a 60000 wait, then the registry is deleted. Afterwards both the manager and its context
    // hold null.
    EXPECT_THAT(mLog->Lines(), ElementsAre("step: signalEndThreads", "step: stopiSCSISessionPolling",
                                           "registry: EndThread(60000)", "registry: deleted"));
    EXPECT_EQ(mManager->getPNPManager(), nullptr);
    EXPECT_EQ(mManager->deviceContext().registry(), nullptr);
    EXPECT_TRUE(mTrace.Contains("::TMExit - Enter"));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::finalize() - Enter"));
    EXPECT_TRUE(mTrace.Contains("::TMExit - Exit"));
}

TEST_F(TMLifecycleTest, AfterTMExitTheEntryFunctionsFindNothingAndDoNothing)
{
    // The device is registered before TMExit so the later null lookup shows that the registry is
    // gone, not that the ID was never there.
    PlainDevice device(L"u1");
    mRegistry->mDevices[L"u1"] = &device;
    TMExit();
    mLog->Clear();

    // Starting with an entry shows that getESAIDs clears the vector when there is no registry,
    // rather than leaving it as it was.
    std::vector<std::wstring> ids = {L"stale"};
    EXPECT_EQ(getESAIDs(ids), 0u);
    EXPECT_THAT(ids, IsEmpty());
    // With no registry, ForceUpdate still answers true. Enumeration, lookup and removal do
    // nothing, and nothing reaches a registry.
    EXPECT_TRUE(ForceUpdate());
    ESATMFireEnumESAsAsync();
    EXPECT_EQ(mManager->getESADevice(L"u1"), nullptr);
    mManager->RemoveESADeviceAsync(&device);
    // A second stop changes nothing.
    TMExit();
    EXPECT_THAT(LinesStartingWith("registry: "), IsEmpty());
}

// ---------------------------------------------------------------- entry functions and the registry

TEST_F(TMLifecycleTest, TheEntryFunctionsReachTheRegistry)
{
    // Each entry function is forwarded to the registry once, in call order. getESAIDs copies the
    // registry's IDs in its order and returns how many there are.
    mRegistry->mIDs = {L"u1", L"u2"};
    std::vector<std::wstring> ids;
    EXPECT_EQ(getESAIDs(ids), 2u);
    EXPECT_THAT(ids, ElementsAre(L"u1", L"u2"));
    EXPECT_TRUE(ForceUpdate());
    EXPECT_TRUE(mTrace.Contains("::ForceUpdate - Enter"));
    ESATMFireEnumESAsAsync();
    EXPECT_THAT(mLog->Lines(), ElementsAre("step: makeiSCSISessionManager", "registry: GetESAIDs",
                                           "registry: ForceUpdate", "registry: enumESAsAsync"));

    // A failure inside stays inside.
    mRegistry->mForceUpdateThrows = true;
    // An exception from the registry's ForceUpdate is caught and turned into false.
    EXPECT_FALSE(ForceUpdate());
}

TEST_F(TMLifecycleTest, LookupsAndRemovalsGoToTheRegistry)
{
    PlainDevice plain(L"u1");
    NASKindDevice nas(L"n1");
    mRegistry->mDevices[L"u1"] = &plain;
    mRegistry->mDevices[L"n1"] = &nas;

    // Lookups return the registry's pointer as stored, or null for an unknown ID.
    EXPECT_EQ(mManager->getESADevice(L"u1"), &plain);
    EXPECT_EQ(mManager->getESADevice(L"x"), nullptr);
    // The NAS link only ever gets a NAS device.
    ESATransportManagerServices* services = mManager->deviceContext().transportManager();
    // The expected pointer is cast to the interface because, with two bases, the interface part
    // can sit at a different address than the device.
    EXPECT_EQ(services->getESANASDevice(L"n1"), static_cast<ESANASDeviceInterface*>(&nas));
    EXPECT_EQ(services->getESANASDevice(L"u1"), nullptr);
    EXPECT_EQ(services->getESANASDevice(L"x"), nullptr);

    mManager->RemoveESADeviceAsync(&plain);
    // Removal passes the device's ID to the registry with erase set.
    EXPECT_THAT(LinesStartingWith("registry: "), ElementsAre("registry: RemoveESADeviceAsync(u1, erase=1)"));
}

// ---------------------------------------------------------------- the service's instance

TEST(TMInstanceTest, TheFirstCallBuildsTheServicesManagerWithItsRegistry)
{
    // With no fixture, the built manager looks for its settings under this root, which holds no
    // units.
    TempRoot root;
    // The built manager applies the diagnostics settings to the trace; this
    // hands the trace back afterwards.
    TraceCapture trace(UTrace::kTraceError);
    // The direct-attached session manager, over a silent scripted network.
    platform::FakeIcmpNetwork network;
    // The pinger is made over a fake network that never answers, so the session manager can poll
    // without any real traffic.
    KAiSCSIManager::Collaborators sessions;
    sessions.makePinger = [&network] {
        auto pinger = std::make_unique<NetICMPSocket>(network.Opener());
        pinger->SetTimeOptions(1, 2);
        return pinger;
    };
    KAiSCSIManager sessionManager(sessions);
    // Both process instances are swapped out. Setting the transport manager instance to null makes
    // the next getInstance build one.
    KAiSCSIManager* previousSessions = KAiSCSIManager::SetInstance(&sessionManager);
    ESATransportManager* previous = ESATransportManager::SetInstance(nullptr);

    ESATransportManager* built = ESATransportManager::getInstance();
    // The service's instance is never deleted; this test's is.
    std::unique_ptr<ESATransportManager> owned(built);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(ESATransportManager::getInstance(), built);
    EXPECT_EQ(built->deviceContext().transportManager(), built);
    // The registry of the host's units, started by TMInit; the root holds no
    // units.
    EXPECT_NE(dynamic_cast<PNPManager*>(built->getPNPManager()), nullptr);
    EXPECT_EQ(TMInit(false, 0, 0, false, false), 0);
    EXPECT_TRUE(built->IsInitialized());
    EXPECT_FALSE(built->getPNPManager()->IsExiting());
    // Automatic discovery is on unless set off: the sessions are polled.
    EXPECT_TRUE(sessionManager.IsPolling());
    std::vector<std::wstring> ids = {L"stale"};
    // The empty root yields no IDs, and the stale entry is cleared.
    EXPECT_EQ(getESAIDs(ids), 0u);

    owned.reset();
    ESATransportManager::SetInstance(previous);
    KAiSCSIManager::SetInstance(previousSessions);
}

}  // namespace
}  // namespace managertest
