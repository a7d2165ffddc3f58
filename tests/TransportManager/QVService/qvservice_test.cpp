// The service process: its start-up and shutdown order, the instance check
// and the stand-down, the signals, the disk claims and the power notices,
// each seen through fakes of the host that write to one log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportManager/QVService/QVDiskClaims.h"
#include "TransportManager/QVService/QVServer.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/manager/QVServiceSleepWake.h"
#include "platform/Descriptor.h"
#include "platform/VendorServiceRegistry.h"
#include "shell_support.h"
#include "tests/common/TempRoot.h"
#include "tests/common/WaitUntil.h"

namespace shelltest {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kInstanceMessage =
    "There is an instance of the QVService daemon already running.  Exiting this one...";

// Registers itself with the sleep-and-wake registry for its life and writes
// "<name>: Sleep" and "<name>: Wake".
class RecordingHandler : public QVServiceSleepWakeHandler {
public:
    RecordingHandler(std::string name, std::shared_ptr<EventLog> log) : mName(std::move(name)), mLog(std::move(log))
    {
        QVServiceRegisterSleepWakeHandler(this);
    }
    ~RecordingHandler() override { QVServiceUnregisterSleepWakeHandler(this); }
    void Sleep() override { mLog->Add(mName + ": Sleep"); }
    void Wake() override { mLog->Add(mName + ": Wake"); }

private:
    std::string mName;
    std::shared_ptr<EventLog> mLog;
};

// The lines that belong to the sleep and wake of the devices, the listeners
// and the handlers, in order.
std::vector<std::string> PowerLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> power;
    for (const std::string& line : lines)
        if (line.find("Sleep") != std::string::npos || line.find("Wake") != std::string::npos ||
            line.find("SuspendDevice") != std::string::npos || line.find("ResumeDevice") != std::string::npos ||
            line == "power: allow power change")
            power.push_back(line);
    return power;
}

// The description of a disk as the host's disk events give it.
platform::DiskDescription Disk(const std::string& name, const std::string& path)
{
    platform::DiskDescription disk;
    disk.bsdName = name;
    disk.registryPath = path;
    disk.hasContent = true;
    return disk;
}

std::string UnitMediaPath(const std::string& media)
{
    return std::string("IOService:/Linux/scsi_host@2/IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@0/") +
           platform::VendorServiceRegistry::kDriverClassName + "/IOBlockStorageServices/IOBlockStorageDriver/" + media +
           " Media";
}

// ---------------------------------------------------------------- order

TEST_F(ShellTest, StartsAndStopsInItsOrderAndEndsWithZero)
{
    mLog->Clear();
    StartService(Collaborators());
    // The start ends just after the listener's: a stop asked for before that
    // is traced as one that came while the service was starting.
    ASSERT_TRUE(WaitForStart());
    // The alert manager listens to the transport manager while the service runs.
    EXPECT_EQ(mManager->getListenerCount(), 1u);
    EXPECT_TRUE(mManager->IsInitialized());
    EXPECT_FALSE(QVServiceStopRequested());
    // Devices reach it for their login alerts.
    EXPECT_EQ(mManager->deviceContext().alerts(), gAlertManager);
    // And the NAS devices their share manager.
    EXPECT_NE(mManager->deviceContext().shares(), nullptr);

    EXPECT_EQ(StopService(), 0);
    EXPECT_THAT(mLog->Lines(),
                ElementsAre(  // SIGINT, SIGTERM, SIGPIPE before anything else
                            "signal: 2 terminationHandler", "signal: 15 terminationHandler",
                            "signal: 13 sigPipeHandler", "process: count qvservice", "process: kernel word bits",
                            // the disk-event session, on the run loop
                            "disk: made", "disk: register peek", "disk: register disappeared", "disk: schedule",
                            // TMInit
                            "step: disableSMBSigning", "step: clearStaleInitiatorEntries",
                            "registry: Start(5000, tPNPManager, 1)", "step: enableiSCSISessionPolling(1)",
                            // power notices, alert manager, client listener; clients can connect
                            "power: register", "power: add to run loop", "alerts: made", "listener: Start",
                            "notify: READY=1",
                            // the stop
                            "notify: STOPPING=1", "power: remove from run loop", "power: deregister", "disk: unschedule",
                            "disk: unregister disappeared", "disk: unregister peek", "disk: released",
                            "listener: Stop", "pause: 5000", "listener: deleted", "alerts: deleted",
                            // TMExit
                            "step: signalEndThreads", "step: stopiSCSISessionPolling", "registry: EndThread(60000)",
                            "registry: deleted",
                            // no source is left: one pass
                            "runloop: final pass"));
    EXPECT_EQ(mManager->getListenerCount(), 0u);
    EXPECT_EQ(gAlertManager, nullptr);
    EXPECT_EQ(mManager->deviceContext().alerts(), nullptr);
    EXPECT_EQ(mManager->deviceContext().shares(), nullptr);
    EXPECT_TRUE(QVServiceStopRequested());
    EXPECT_TRUE(mTrace.Contains("main - The service is running"));
    EXPECT_TRUE(mTrace.Contains("main - The service has stopped"));
    EXPECT_THAT(SystemLogLines(), IsEmpty());
}

TEST_F(ShellTest, ASourceLeftAfterTheStopGetsTenPassesOneSecondApart)
{
    QVServiceCollaborators collaborators = Collaborators();
    // A source that the stop does not remove, and that never fires.
    platform::Descriptor stray(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_NE(collaborators.runLoop->AddSource(stray.get(), [] {}), 0);
    // Without a client listener there is nothing to wait for at its stop.
    collaborators.makeClientListener = nullptr;
    StartService(std::move(collaborators));
    ASSERT_TRUE(WaitForStart());
    mLog->Clear();

    EXPECT_EQ(StopService(), 0);
    std::vector<std::string> tail;
    for (const std::string& line : mLog->Lines())
        if (line.rfind("runloop: ", 0) == 0 || line.rfind("pause: ", 0) == 0 || line.rfind("listener: ", 0) == 0)
            tail.push_back(line);
    std::vector<std::string> expected;
    for (int pass = 0; pass < 10; ++pass) {
        expected.push_back("runloop: final pass");
        expected.push_back("pause: 1000");
    }
    EXPECT_EQ(tail, expected);
}

// A stop asked for while the service starts: the steps still to come are
// skipped, what was started is taken down, and it ends with 0; the service
// manager hears of the stop, never of a readiness.
TEST_F(ShellTest, AStopDuringTheFirstPingsEndsWithZeroOnceWhatStartedIsTornDown)
{
    ESATransportManager::Collaborators steps = LoggingCollaborators();
    steps.hooks.enableiSCSISessionPolling = [this](bool on) {
        mLog->Add("step: enableiSCSISessionPolling(" + std::to_string(on) + ")");
        HandlerOf(SIGTERM)(SIGTERM);
    };
    ESATransportManager manager(std::move(steps));
    ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
    mLog->Clear();
    StartService(Collaborators());
    EXPECT_EQ(JoinService(), 0);
    EXPECT_THAT(mLog->Lines(),
                ElementsAre("signal: 2 terminationHandler", "signal: 15 terminationHandler",
                            "signal: 13 sigPipeHandler", "process: count qvservice", "process: kernel word bits",
                            "disk: made", "disk: register peek", "disk: register disappeared", "disk: schedule",
                            "step: disableSMBSigning", "step: clearStaleInitiatorEntries",
                            "registry: Start(5000, tPNPManager, 1)", "step: enableiSCSISessionPolling(1)",
                            // no power notices, alert manager or listener
                            "notify: STOPPING=1", "disk: unschedule", "disk: unregister disappeared",
                            "disk: unregister peek", "disk: released", "step: signalEndThreads",
                            "step: stopiSCSISessionPolling", "registry: EndThread(60000)", "registry: deleted",
                            "runloop: final pass"));
    EXPECT_EQ(manager.getListenerCount(), 0u);
    EXPECT_EQ(gAlertManager, nullptr);
    EXPECT_TRUE(mTrace.Contains("main - A stop was asked for while the service was starting"));
    EXPECT_FALSE(mTrace.Contains("main - The service is running"));
    EXPECT_TRUE(mTrace.Contains("main - The service has stopped"));
    ESATransportManager::SetInstance(previous);
}

TEST_F(ShellTest, AStopBeforeTMInitStartsNoTransportManager)
{
    mLog->Clear();
    QVServiceCollaborators collaborators = Collaborators();
    auto makeDisks = std::move(collaborators.makeDiskEventSession);
    collaborators.makeDiskEventSession = [this, makeDisks] {
        HandlerOf(SIGTERM)(SIGTERM);
        return makeDisks();
    };
    StartService(std::move(collaborators));
    EXPECT_EQ(JoinService(), 0);
    EXPECT_THAT(mLog->Lines(),
                ElementsAre("signal: 2 terminationHandler", "signal: 15 terminationHandler",
                            "signal: 13 sigPipeHandler", "process: count qvservice", "process: kernel word bits",
                            "disk: made", "disk: register peek", "disk: register disappeared", "disk: schedule",
                            "notify: STOPPING=1", "disk: unschedule", "disk: unregister disappeared",
                            "disk: unregister peek", "disk: released", "runloop: final pass"));
    EXPECT_FALSE(mManager->IsInitialized());
}

// READY=1 only once the listener listens, whenever that is, and once.
TEST_F(ShellTest, ReadinessIsToldOnceTheListenerListensAndOnlyOnce)
{
    QVServiceCollaborators collaborators = Collaborators();
    std::mutex mutex;
    std::function<void()> listening;
    collaborators.makeClientListener = [&, log = mLog](std::function<void()> callback) {
        std::lock_guard<std::mutex> lock(mutex);
        listening = std::move(callback);
        return std::make_unique<RecordingClientListener>(log, nullptr);
    };
    StartService(std::move(collaborators));
    ASSERT_TRUE(WaitForLine("listener: Start"));
    std::this_thread::sleep_for(50ms);
    EXPECT_THAT(mLog->Lines(), Not(Contains("notify: READY=1")));
    {
        // The listening socket made, and made again after a failure.
        std::lock_guard<std::mutex> lock(mutex);
        listening();
        listening();
    }
    EXPECT_EQ(StopService(), 0);
    const std::vector<std::string> notices = LinesStartingWith("notify: ");
    EXPECT_THAT(notices, ElementsAre("notify: READY=1", "notify: STOPPING=1"));
}

// ---------------------------------------------------------------- instance and stand-down

TEST_F(ShellTest, ASecondInstanceLogsAndEndsWithMinusTwoHavingStartedNothing)
{
    mLog->Clear();
    QVServiceCollaborators collaborators = Collaborators();
    mProcesses->mCount = 2;
    mProcesses->mOtherId = 417;
    ::testing::internal::CaptureStderr();
    StartService(std::move(collaborators));
    EXPECT_EQ(JoinService(), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qvservice: another instance is running (pid 417); this one ends\n");
    EXPECT_THAT(mLog->Lines(), ElementsAre("signal: 2 terminationHandler", "signal: 15 terminationHandler",
                                           "signal: 13 sigPipeHandler", "process: count qvservice"));
    EXPECT_THAT(SystemLogLines(), ElementsAre(kInstanceMessage));
    EXPECT_FALSE(mManager->IsInitialized());
}

TEST_F(ShellTest, TheHostsProcessTableFindsTheOtherInstanceInAnyCase)
{
    TempRoot root;
    for (const auto& [pid, comm] : {std::pair{"1", "systemd"}, {"417", "QVService"}, {"9001", "qvservice"}}) {
        std::filesystem::create_directories(root.Path(std::string("/proc/") + pid));
        std::ofstream(root.Path(std::string("/proc/") + pid + "/comm")) << comm << "\n";
    }
    QVServiceCollaborators collaborators = Collaborators();
    collaborators.processTable = std::make_unique<platform::LinuxProcessTable>(root.Path("/proc"));
    StartService(std::move(collaborators));
    EXPECT_EQ(JoinService(), -2);
    EXPECT_THAT(SystemLogLines(), ElementsAre(kInstanceMessage));
}

// Two services would poll the same units: a table that cannot be read
// refuses the start, saying why.
TEST_F(ShellTest, AProcessTableThatCannotBeReadRefusesTheStart)
{
    mLog->Clear();
    QVServiceCollaborators collaborators = Collaborators();
    mProcesses->mCount = -1;
    ::testing::internal::CaptureStderr();
    StartService(std::move(collaborators));
    EXPECT_EQ(JoinService(), -2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qvservice: cannot read the process table to look for another instance; this one ends\n");
    EXPECT_THAT(mLog->Lines(), ElementsAre("signal: 2 terminationHandler", "signal: 15 terminationHandler",
                                           "signal: 13 sigPipeHandler", "process: count qvservice"));
    EXPECT_THAT(SystemLogLines(), ElementsAre(kProcessTableUnreadableMessage));
    EXPECT_FALSE(mManager->IsInitialized());
}

TEST_F(ShellTest, AKernelOfAnotherWordSizeMakesItStandDownUntilASignal)
{
    mLog->Clear();
    QVServiceCollaborators collaborators = Collaborators();
    mProcesses->mKernelWordBits = sizeof(void*) == 8 ? 32 : 64;
    StartService(std::move(collaborators));
    ASSERT_TRUE(WaitForLine("process: kernel word bits"));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(StopService(), 0);
    // Nothing was started: no disk events, no transport manager, no power,
    // and nothing to tell the service manager.
    EXPECT_THAT(mLog->Lines(), ElementsAre("signal: 2 terminationHandler", "signal: 15 terminationHandler",
                                           "signal: 13 sigPipeHandler", "process: count qvservice",
                                           "process: kernel word bits"));
    EXPECT_FALSE(mManager->IsInitialized());
}

// ---------------------------------------------------------------- signals

class RealSignalsTest : public ShellTest {
protected:
    ~RealSignalsTest() override
    {
        for (int signal : {SIGINT, SIGTERM, SIGPIPE})
            ::signal(signal, SIG_DFL);
    }
};

TEST_F(RealSignalsTest, SigtermEndsTheLoopWhenNoOtherSourceIsLeftAndSigpipeEndsNothing)
{
    QVServiceCollaborators collaborators = Collaborators();
    // No disk events, no power notices: the run loop has no source at all.
    collaborators.makeDiskEventSession = [] { return std::unique_ptr<platform::DiskEventSession>(); };
    mPower->mRegisterResult = false;
    collaborators.installSignalHandler = platform::InstallSignalHandler;
    StartService(std::move(collaborators));
    ASSERT_TRUE(WaitForLine("listener: Start"));

    // The loop waits without sources, and a broken pipe is only a broken pipe.
    ASSERT_EQ(kill(getpid(), SIGPIPE), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(mTrace.Contains("main - The service is stopping"));
    EXPECT_FALSE(QVServiceStopRequested());

    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_EQ(JoinService(), 0);
    EXPECT_THAT(SystemLogLines(), ElementsAre("QVService[64]d unable to create DA session."));
    EXPECT_TRUE(mTrace.Contains("main - No system power notices: sleep and wake are not handled"));
    EXPECT_THAT(mLog->Lines(), Not(Contains("power: add to run loop")));
    EXPECT_THAT(mLog->Lines(), Contains("registry: EndThread(60000)"));
}

// ---------------------------------------------------------------- disk claims

TEST_F(ShellTest, WholeDisksOfUnitsAreClaimedAndEveryDisappearanceAsksForAnEnumeration)
{
    StartService(Collaborators());
    ASSERT_TRUE(WaitForStart());
    mLog->Clear();

    mDisks->Appear(Disk("sdb", UnitMediaPath("MOVRA Desk")));
    mDisks->Appear(Disk("sdb1", UnitMediaPath("MOVRA Desk") + "/IOPartitionScheme/sdb1@1"));
    mDisks->Appear(Disk("sdc", "IOService:/Linux/scsi_host@3/IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@0/"
                               "IOSCSIPeripheralDeviceType00/IOBlockStorageServices/IOBlockStorageDriver/ACME Disk Media"));
    ASSERT_TRUE(WaitUntil([&] { return mDisks->Delivered() == 3; }, kPatientWait));
    EXPECT_THAT(mDisks->Claimed(), ElementsAre("sdb"));
    ASSERT_EQ(gClaimedDisks.size(), 1u);
    EXPECT_EQ(gClaimedDisks.begin()->first, "sdb");

    // A disk that was never claimed, then the claimed one.
    mDisks->Disappear(Disk("sdc", ""));
    mDisks->Disappear(Disk("sdb", ""));
    ASSERT_TRUE(WaitUntil([&] { return mDisks->Delivered() == 5; }, kPatientWait));
    EXPECT_THAT(mLog->Lines(), ElementsAre("disk: claim sdb", "registry: enumESAsAsync", "disk: unclaim sdb",
                                           "registry: enumESAsAsync"));
    EXPECT_THAT(mDisks->Claimed(), IsEmpty());
    EXPECT_TRUE(gClaimedDisks.empty());
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ShellTest, AClaimOfTheSameNameIsReplacedAndHeldClaimsStayAtTheStop)
{
    StartService(Collaborators());
    ASSERT_TRUE(WaitForLine("listener: Start"));
    mDisks->Appear(Disk("sdb", UnitMediaPath("MOVRA Desk")));
    mDisks->Appear(Disk("sdb", UnitMediaPath("MOVRA Pelvar")));
    ASSERT_TRUE(WaitUntil([&] { return mDisks->Delivered() == 2; }, kPatientWait));
    EXPECT_EQ(StopService(), 0);
    ASSERT_EQ(gClaimedDisks.size(), 1u);
    EXPECT_EQ(gClaimedDisks["sdb"].registryPath, UnitMediaPath("MOVRA Pelvar"));
    EXPECT_THAT(mLog->Lines(), Not(Contains("disk: unclaim sdb")));
}

// ---------------------------------------------------------------- power

TEST_F(ShellTest, SleepRunsTheTransportManagerBeforeTheHandlersAndWakeComesLateManagerFirst)
{
    RecordingHandler first("handler 1", mLog);
    RecordingHandler second("handler 2", mLog);
    QVServiceCollaborators collaborators = Collaborators();
    // Long enough that a test held up a moment after the wake's delivery
    // still finds nothing woken yet.
    collaborators.timing.wakeDelay = 3s;
    StartService(std::move(collaborators));
    ASSERT_TRUE(WaitForStart());
    mLog->Clear();

    mPower->Send(platform::PowerMessage::kSystemWillSleep);
    ASSERT_TRUE(WaitUntil([&] { return mPower->Delivered() == 1; }, kPatientWait));
    // Sleep is allowed only once everything has run its Sleep.
    EXPECT_THAT(PowerLines(mLog->Lines()), ElementsAre("registry: SuspendDevice", "alerts: Sleep", "handler 1: Sleep",
                                                       "handler 2: Sleep", "power: allow power change"));
    EXPECT_THAT(SystemLogLines(), ElementsAre("ReceiveSleepNote: (null)"));
    mLog->Clear();

    const auto woken = std::chrono::steady_clock::now();
    mPower->Send(platform::PowerMessage::kSystemHasPoweredOn);
    ASSERT_TRUE(WaitUntil([&] { return mPower->Delivered() == 2; }, kPatientWait));
    EXPECT_THAT(PowerLines(mLog->Lines()), IsEmpty());
    ASSERT_TRUE(WaitForLine("handler 2: Wake"));
    EXPECT_GE(std::chrono::steady_clock::now() - woken, 3s);
    EXPECT_THAT(PowerLines(mLog->Lines()),
                ElementsAre("alerts: Wake", "registry: ResumeDevice", "handler 1: Wake", "handler 2: Wake"));
    // A wake is not answered.
    EXPECT_EQ(mPower->Allowed(), 1);
    EXPECT_THAT(SystemLogLines(), ElementsAre("ReceiveSleepNote: (null)", "ReceiveWakeNote: (null)"));

    // The question before a sleep is allowed at once; other messages are
    // ignored.
    mPower->Send(platform::PowerMessage::kCanSystemSleep);
    mPower->Send(platform::PowerMessage::kOther);
    ASSERT_TRUE(WaitUntil([&] { return mPower->Delivered() == 4; }, kPatientWait));
    EXPECT_EQ(mPower->Allowed(), 2);
    EXPECT_THAT(SystemLogLines(), ElementsAre("ReceiveSleepNote: (null)", "ReceiveWakeNote: (null)",
                                              "SleepCallback - Will allow power change"));
    EXPECT_EQ(StopService(), 0);
}

TEST_F(ShellTest, TwoWakesGiveTwoDelayedWakes)
{
    RecordingHandler handler("handler", mLog);
    QVServer server(200ms, nullptr);
    server.ReceiveWakeNote("wake 1");
    server.ReceiveWakeNote("wake 2");
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::vector<std::string> lines = mLog->Lines();
            return std::count(lines.begin(), lines.end(), "handler: Wake") == 2;
        },
        kPatientWait));
    // The two delayed threads run side by side, so their lines may interleave.
    EXPECT_THAT(PowerLines(mLog->Lines()), UnorderedElementsAre("registry: ResumeDevice", "handler: Wake",
                                                                "registry: ResumeDevice", "handler: Wake"));
    EXPECT_THAT(SystemLogLines(), ElementsAre("ReceiveWakeNote: wake 1", "ReceiveWakeNote: wake 2"));
    // Both threads have gone.
    EXPECT_TRUE(
        WaitUntil([&] { return mTrace.Count("DelayedWakeThread::HandleTimeoutEvent - Exit") == 2; }, kPatientWait));
}

}  // namespace
}  // namespace shelltest
