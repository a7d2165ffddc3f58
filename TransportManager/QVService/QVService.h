#pragma once
// The service process: its entry, its start-up and shutdown order, and its
// signal handlers. The executable's main is a thin shell over QVServiceMain.
//
// The executable takes no arguments: --help (-h) and --version are answered
// and end the process with 0, anything else is refused with the usage and 2;
// the service never starts on an argument.
//
// Start-up, on the main thread: first the signal handlers (SIGINT and
// SIGTERM set the stop flag and wake the run loop; SIGPIPE has an empty
// handler, so that a peer that goes away while we send cannot end the
// process), so that a stop asked for at any moment of the start is honoured.
// A second instance (a process of the same name, without regard to case)
// logs "There is an instance of the QVService daemon already running.
// Exiting this one..." and ends with -2, as does one that cannot read the
// host's process table (with a line of its own); either also says why in
// one line on standard error ("qvservice: another instance is running (pid
// N); this one ends") and in the trace; a kernel of another word
// size than the service's makes it stand down (it waits for a termination
// signal and ends with 0, having started nothing). Then the server object,
// the disk-event session with its claim callbacks, TMInit, the power
// notices, the alert manager and the client listener; then the main run
// loop runs until the stop flag is set. A stop asked for while the start-up
// runs skips the steps still to come: what was started is taken down as
// below and the process ends with 0.
//
// The service manager that started the service hears "READY=1" once the
// client listener listens (clients can connect) and "STOPPING=1" when the
// teardown begins; never READY after STOPPING.
//
// Shutdown, in this order: the power notices and the disk-event session go,
// the client listener stops and, after a pause for its connections, is
// deleted; the alert manager goes; TMExit; the run loop gets at most a
// bounded number of further passes, a pause after each, and the process
// ends with 0.
//
// The host's side (process table, run loop, disk events, power notices,
// signals) and the pauses are given to QVServiceMain, so that tests run it
// with fakes and short pauses.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "TransportManager/QVService/QVServiceClientListener.h"
#include "platform/DiskEvents.h"
#include "platform/PowerEvents.h"
#include "platform/ProcessTable.h"
#include "platform/RunLoop.h"
#include "platform/ServiceNotifier.h"
#include "platform/Signals.h"

class QSvcAlertManager;

// The exit status when another instance runs, or may run.
inline constexpr int kQVServiceAnotherInstance = -2;
// The system-log line of a start refused because the process table could not
// be read.
inline constexpr const char* kProcessTableUnreadableMessage =
    "QVService cannot read the process table to look for another instance.  Exiting this one...";

struct QVServiceTiming {
    // From a wake to the devices' and handlers' Wake.
    std::chrono::milliseconds wakeDelay{10000};
    // From the client listener's stop to its deletion.
    std::chrono::milliseconds listenerStopWait{5000};
    // Run-loop passes after TMExit, and the pause after each.
    int finalPasses = 10;
    std::chrono::milliseconds finalPassPause{1000};
};

struct QVServiceCollaborators {
    std::unique_ptr<platform::ProcessTable> processTable;
    std::unique_ptr<platform::RunLoop> runLoop;
    // The disk-event session; null when none can be made.
    std::function<std::unique_ptr<platform::DiskEventSession>()> makeDiskEventSession;
    // Null: no power notices.
    std::unique_ptr<platform::PowerEvents> powerEvents;
    std::function<bool(int signal, platform::SignalHandler handler)> installSignalHandler;
    std::function<std::unique_ptr<QSvcAlertManager>()> makeAlertManager;
    // The client listener; empty, or a null answer, means none. It calls
    // listening (from any thread) once clients can connect.
    std::function<std::unique_ptr<QVServiceClientListener>(std::function<void()> listening)> makeClientListener;
    // Who hears of the start and the stop; null: nobody.
    std::unique_ptr<platform::ServiceNotifier> notifier;
    // The pauses of the shutdown.
    std::function<void(std::chrono::milliseconds)> pause;
    QVServiceTiming timing;
};

// What the service runs with.
QVServiceCollaborators QVServiceDefaultCollaborators();

// The command line: nothing when there is no argument (the service is to
// start); otherwise the exit status, once --help or -h (the usage) or
// --version was answered on out, or anything else refused with the usage on
// err (2).
std::optional<int> QVServiceAnswerArguments(int argc, const char* const argv[], std::FILE* out, std::FILE* err);

// The whole life of the service process; answers its exit status. Uses only
// the first argument (the program's path, whose last component is the name
// the instance check looks for).
int QVServiceMain(int argc, const char* const argv[], QVServiceCollaborators collaborators);

// SIGINT and SIGTERM: sets the stop flag and wakes the main run loop.
void terminationHandler(int signal);
// SIGPIPE: nothing.
void sigPipeHandler(int signal);
// Whether the stop flag is set.
bool QVServiceStopRequested();
