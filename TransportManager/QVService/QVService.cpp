#include "TransportManager/QVService/QVService.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "TMShared/UDiagUtils.h"
#include "TMShared/VendorSettings.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "TransportManager/QVService/QSvcAlertManager.h"
#include "TransportManager/QVService/QVClientProxy.h"
#include "TransportManager/QVService/QVDiskClaims.h"
#include "TransportManager/QVService/QVServer.h"
#include "TransportManager/QVService/ServiceCmdRouter.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/nas/MNASStoredLogins.h"
#include "platform/SystemLog.h"
#include "shared/UTrace.h"

namespace {

// Set by the termination signals, read by the main loop between passes.
std::atomic<bool> gStopFlag{false};
// The run loop the termination signals wake; null outside QVServiceMain.
std::atomic<platform::RunLoop*> gMainRunLoop{nullptr};
// Termination handlers that may still use the loop they found: the loop is
// not destroyed (its wake descriptor closed, perhaps reused) under them.
std::atomic<int> gHandlersWaking{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<platform::RunLoop*>::is_always_lock_free);

constexpr size_t kProgramPathBytes = 1024;
constexpr const char* kNoPowerNoticesMessage = "main - No system power notices: sleep and wake are not handled";
constexpr int kServiceWordBits = static_cast<int>(sizeof(void*) * 8);

// The last path component of the program's path, as it fits the buffer the
// path is copied into.
std::string ServiceNameOf(const char* programPath)
{
    if (!programPath)
        return std::string();
    const std::string path(programPath, strnlen(programPath, kProgramPathBytes - 1));
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

class MainRunLoopScope {
public:
    explicit MainRunLoopScope(platform::RunLoop& loop) { gMainRunLoop.store(&loop); }
    // A handler that found the loop before it was taken away ends its wake
    // first; one that comes later finds none. A handler never waits, so this
    // wait is as short as one write.
    ~MainRunLoopScope()
    {
        gMainRunLoop.store(nullptr);
        while (gHandlersWaking.load() != 0)
            std::this_thread::yield();
    }
    MainRunLoopScope(const MainRunLoopScope&) = delete;
    MainRunLoopScope& operator=(const MainRunLoopScope&) = delete;
};

void InstallSignalHandlers(QVServiceCollaborators& collaborators)
{
    if (!collaborators.installSignalHandler)
        return;
    for (int signal : {SIGINT, SIGTERM})
        if (!collaborators.installSignalHandler(signal, terminationHandler))
            UTrace::TraceError("main - Could not install the handler of signal %d", signal);
    if (!collaborators.installSignalHandler(SIGPIPE, sigPipeHandler))
        UTrace::TraceError("main - Could not install the handler of signal %d", SIGPIPE);
}

// What the service manager hears: READY=1 once clients can connect, at most
// once and never after STOPPING=1, which the start of the teardown sends.
// The listener's thread tells of the one, the main thread of the other.
class ServiceManagerReports {
public:
    explicit ServiceManagerReports(platform::ServiceNotifier* notifier) : mNotifier(notifier) {}

    void Listening()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mReady || mStopping)
            return;
        mReady = true;
        Send("READY=1");
    }
    void Stopping()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        mStopping = true;
        Send("STOPPING=1");
    }

private:
    void Send(const char* state)
    {
        if (mNotifier && !mNotifier->Notify(state))
            UTrace::TraceError("main - Could not tell the service manager %s", state);
    }

    platform::ServiceNotifier* mNotifier;
    std::mutex mMutex;
    bool mReady = false;
    bool mStopping = false;
};

constexpr const char* kUsage =
    "Usage: qvservice [--help | --version]\n"
    "\n"
    "The storage-unit management service: finds the units, polls them and serves\n"
    "dashboard clients on 127.0.0.1:4502 until SIGTERM or SIGINT. One instance runs\n"
    "per host, as root, started by its systemd unit (qvservice.service).\n"
    "\n"
    "Environment:\n"
    "  QVSERVICE_ROOT      a folder put before every path the service reads or\n"
    "                      writes (empty: the host's own paths)\n"
    "  QVSERVICE_SIMULATE  a units file: the simulated units it lists are served\n"
    "                      in place of the host's\n"
    "\n"
    "Files, under QVSERVICE_ROOT:\n"
    "  /var/lib/qvservice/preferences/store.xml  the settings\n"
    "  /home/Shared/Movra Dashboard/Logs          the trace files\n"
    "\n"
    "Options:\n"
    "  -h, --help  show this text and exit\n"
    "  --version   show the version and exit\n";

// Writes the text; false when it could not be written whole.
bool Print(std::FILE* stream, const std::string& text)
{
    return std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0;
}

// A start that is refused says why where whoever started it looks: on
// standard error (an operator's terminal, the service manager's journal) and
// in the trace, which support reads, besides the system log. The trace is
// not open that early: it opens as the diagnostics settings say, as it would
// for a service that starts.
void TellRefusedStart(const std::string& reason)
{
    std::fprintf(stderr, "qvservice: %s\n", reason.c_str());
    std::fflush(stderr);
    UTrace::SetComponentName(kComponentName);
    UDiagUtils::UDiagSettings settings;
    if (!UDiagUtils::LoadCustomizeDiagSettings(settings))
        settings = UDiagUtils::UDiagSettings();
    UDiagUtils::EnableDiags(kTMDiagNamePattern, settings);
    UTrace::TraceError("main - %s", reason.c_str());
}

// Until the stop flag is set; a loop without any source still waits for the
// wake of a termination signal.
void RunUntilStopped(platform::RunLoop& loop)
{
    while (!gStopFlag.load())
        loop.RunOnce(platform::RunLoop::kForever, false);
}

}  // namespace

std::optional<int> QVServiceAnswerArguments(int argc, const char* const argv[], std::FILE* out, std::FILE* err)
{
    if (argc < 2)
        return std::nullopt;
    const std::string option = argv[1] ? argv[1] : "";
    if (argc == 2 && (option == "--help" || option == "-h"))
        return Print(out, kUsage) ? 0 : 1;
    if (argc == 2 && option == "--version")
        return Print(out, std::string("qvservice ") + kTMVersionString + "\n") ? 0 : 1;
    // The first argument that is not the one option it may take.
    const bool known = option == "--help" || option == "-h" || option == "--version";
    const char* unexpected = known && argc > 2 && argv[2] ? argv[2] : option.c_str();
    Print(err, std::string("qvservice: unexpected argument \"") + unexpected + "\"\n" + kUsage);
    return 2;
}

void terminationHandler(int)
{
    gStopFlag.store(true);
    // Lock-free atomics only: this runs in a signal handler, on any thread.
    gHandlersWaking.fetch_add(1);
    if (platform::RunLoop* loop = gMainRunLoop.load())
        loop->Wake();
    gHandlersWaking.fetch_sub(1);
}

void sigPipeHandler(int) {}

bool QVServiceStopRequested() { return gStopFlag.load(); }

QVServiceCollaborators QVServiceDefaultCollaborators()
{
    QVServiceCollaborators collaborators;
    collaborators.processTable = std::make_unique<platform::LinuxProcessTable>();
    collaborators.runLoop = std::make_unique<platform::EpollRunLoop>();
    collaborators.makeDiskEventSession = [] { return platform::MakeDiskEventSession(GetUnitScsiVendor()); };
    collaborators.powerEvents = platform::MakePowerEvents();
    collaborators.installSignalHandler = platform::InstallSignalHandler;
    collaborators.makeAlertManager = [] { return std::make_unique<QSvcAlertManager>(); };
    // Dashboard clients on 127.0.0.1:4502: subscriptions get client
    // proxies, commands go to the router.
    collaborators.makeClientListener = [](std::function<void()> listening) {
        LumoPCManager::Collaborators listener;
        listener.makeClientProxy = QVClientProxy::Factory();
        listener.command.routeCommand = ServiceCmdRouter::MakeRouter(ServiceCmdRouter::DefaultCollaborators());
        listener.listening = std::move(listening);
        return std::make_unique<LumoPCManager>(std::move(listener));
    };
    collaborators.notifier = platform::ServiceNotifierFromEnvironment();
    collaborators.pause = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
    return collaborators;
}

int QVServiceMain(int argc, const char* const argv[], QVServiceCollaborators collaborators)
{
    gStopFlag.store(false);
    gClaimedDisks.clear();
    if (!collaborators.runLoop)
        collaborators.runLoop = std::make_unique<platform::EpollRunLoop>();
    if (!collaborators.pause)
        collaborators.pause = [](std::chrono::milliseconds) {};
    platform::RunLoop& loop = *collaborators.runLoop;
    const QVServiceTiming& timing = collaborators.timing;

    // The signals first: a stop asked for at any moment of the start (the
    // service manager's, or an operator's) ends the service cleanly, never
    // through the signal's default action half-way through its start.
    MainRunLoopScope mainLoop(loop);
    InstallSignalHandlers(collaborators);

    // One instance per host: this process is one of those counted. A table
    // that cannot be read refuses the start too, since two services would
    // poll the same units and both answer discovery. The reason goes to the
    // system log, standard error and the trace.
    const std::string name = ServiceNameOf(argc > 0 ? argv[0] : nullptr);
    platform::ProcessTable* processes = collaborators.processTable.get();
    const int running = processes ? processes->CountProcessesNamed(name, 2) : 1;
    if (running < 0) {
        platform::WriteSystemLog(kProcessTableUnreadableMessage);
        TellRefusedStart("cannot read the process table to look for another instance; this one ends");
        return kQVServiceAnotherInstance;
    }
    if (running >= 2) {
        platform::WriteSystemLog("There is an instance of the QVService daemon already running.  Exiting this one...");
        const pid_t other = processes->OtherProcessNamed(name);
        TellRefusedStart(other > 0 ? "another instance is running (pid " + std::to_string(other) + "); this one ends"
                                   : std::string("another instance is running; this one ends"));
        return kQVServiceAnotherInstance;
    }

    // A kernel of another word size: stand down, start nothing, and end
    // with 0 at a termination signal.
    const int kernelBits = processes ? processes->KernelWordBits() : 0;
    if (kernelBits != 0 && kernelBits != kServiceWordBits) {
        RunUntilStopped(loop);
        return 0;
    }

    QVServer server(timing.wakeDelay, collaborators.makeAlertManager);

    std::unique_ptr<platform::DiskEventSession> disks =
        collaborators.makeDiskEventSession ? collaborators.makeDiskEventSession() : nullptr;
    if (!disks) {
        platform::WriteSystemLog("QVService[64]d unable to create DA session.");
    } else {
        platform::DiskEventSession& session = *disks;
        session.RegisterDiskPeekCallback(
            [&session](const platform::DiskDescription& disk) { diskPeekCallback(session, disk); });
        session.RegisterDiskDisappearedCallback(
            [&session](const platform::DiskDescription& disk) { diskDisappearedCallback(session, disk); });
        if (!session.ScheduleWithRunLoop(loop))
            UTrace::TraceError("main - Could not schedule the disk events on the run loop");
    }

    ServiceManagerReports reports(collaborators.notifier.get());
    // A stop asked for during the start skips what is still to come; only
    // what was started is taken down.
    std::optional<MNASStoredLogins> storedLogins;
    const bool startsTransport = !gStopFlag.load();
    if (startsTransport) {
        // The NAS devices read the console user's stored logins from here on.
        storedLogins.emplace(ESATransportManager::getInstance()->deviceContext());
        TMInit(false, 0, 0, false, false);
    }

    platform::PowerEvents* power = collaborators.powerEvents.get();
    bool powerRegistered = false;
    std::unique_ptr<QVServiceClientListener> listener;
    if (!gStopFlag.load()) {
        // The notices may attach later, on a thread of their own: the start
        // never waits on the system bus. One that turns out to have none
        // says so on the run loop.
        if (power) {
            powerRegistered = power->Register([&server, power](platform::PowerMessage message) {
                if (message == platform::PowerMessage::kNoNotices)
                    UTrace::TraceCritical("%s", kNoPowerNoticesMessage);
                else
                    MySleepCallBack(&server, *power, message);
            });
        }
        if (powerRegistered) {
            if (!power->AddToRunLoop(loop))
                UTrace::TraceError("main - Could not add the power notices to the run loop");
        } else {
            UTrace::TraceCritical("%s", kNoPowerNoticesMessage);
        }

        server.initializeAlertManager();

        if (collaborators.makeClientListener)
            listener = collaborators.makeClientListener([&reports] { reports.Listening(); });
        if (listener)
            listener->Start();
    }

    if (gStopFlag.load()) {
        UTrace::TraceSimple("main - A stop was asked for while the service was starting");
    } else {
        UTrace::TraceSimple("main - The service is running");
        RunUntilStopped(loop);
    }
    reports.Stopping();
    UTrace::TraceSimple("main - The service is stopping");

    if (powerRegistered) {
        power->RemoveFromRunLoop(loop);
        power->Deregister();
    }
    if (disks) {
        disks->UnscheduleFromRunLoop(loop);
        disks->UnregisterDiskDisappearedCallback();
        disks->UnregisterDiskPeekCallback();
        // Claims still held are not given back one by one.
        disks.reset();
    }
    if (listener) {
        listener->Stop();
        // Its connections finish meanwhile.
        collaborators.pause(timing.listenerStopWait);
        listener.reset();
    }
    server.terminateAlertManager();
    if (startsTransport)
        TMExit();

    for (int pass = 0; pass < timing.finalPasses; ++pass) {
        if (loop.RunOnce(std::chrono::milliseconds(0), true) == platform::RunLoop::PassResult::kFinished)
            break;
        collaborators.pause(timing.finalPassPause);
    }
    UTrace::TraceSimple("main - The service has stopped");
    return 0;
}
