/*
 * Fakes of the host that write each call as a line to one shared EventLog and then pass the call
 * on, so a test reads a single ordered journal. Collaborators builds them and keeps raw pointers
 * to the disk session, power events and process table while the service owns them. StartService
 * moves the whole set into QVServiceMain on a thread of its own. Signal handlers are recorded, not
 * installed, and StopService calls the recorded SIGTERM handler, then joins.
 */
#include "shell_support.h"

#include <signal.h>

#include "platform/SystemLog.h"
#include "tests/common/WaitUntil.h"

namespace shelltest {

platform::RunLoop::PassResult JournalRunLoop::RunOnce(std::chrono::milliseconds limit, bool finishWhenEmpty)
{
    // Only passes that may finish when empty are logged, so the journal marks the passes after the
    // stop, not every turn of the loop.
    if (finishWhenEmpty)
        mLog->Add("runloop: final pass");
    return mLoop.RunOnce(limit, finishWhenEmpty);
}

int JournalProcessTable::CountProcessesNamed(const std::string& name, int limit)
{
    mLog->Add("process: count " + name);
    return FakeProcessTable::CountProcessesNamed(name, limit);
}

int JournalProcessTable::KernelWordBits()
{
    mLog->Add("process: kernel word bits");
    return FakeProcessTable::KernelWordBits();
}

RecordingAlertManager::RecordingAlertManager(std::shared_ptr<EventLog> log) : mLog(std::move(log))
{
    mLog->Add("alerts: made");
}

RecordingAlertManager::~RecordingAlertManager() { mLog->Add("alerts: deleted"); }

int RecordingClientListener::Start()
{
    mLog->Add("listener: Start");
    if (mListening)
        mListening();
    return 0;
}

int RecordingClientListener::Stop()
{
    mLog->Add("listener: Stop");
    return 0;
}

bool JournalNotifier::Notify(const std::string& state)
{
    mLog->Add("notify: " + state);
    return true;
}

ShellTest::ShellTest()
{
    // The sink runs on the service's thread, so mMutex guards mSystemLog against SystemLogLines
    // reading it from the test's thread.
    platform::SetSystemLogSink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        mSystemLog.push_back(line);
    });
}

ShellTest::~ShellTest()
{
    if (mService.joinable()) {
        // A test that failed half-way still ends its service.
        terminationHandler(SIGTERM);
        mService.join();
    }
    // The sink captures this, so it is cleared before the members go.
    platform::SetSystemLogSink(nullptr);
}

QVServiceCollaborators ShellTest::Collaborators()
{
    // Each lambda holds its own copy of the shared_ptr, so the log outlives this fixture's call
    // for as long as the fakes live.
    std::shared_ptr<EventLog> log = mLog;
    auto journal = [log](const std::string& line) { log->Add(line); };
    QVServiceCollaborators collaborators;
    auto processes = std::make_unique<JournalProcessTable>(log);
    // get() is taken before the move; after std::move the unique_ptr is null.
    mProcesses = processes.get();
    collaborators.processTable = std::move(processes);
    collaborators.runLoop = std::make_unique<JournalRunLoop>(log);
    collaborators.makeDiskEventSession = [this, log, journal] {
        log->Add("disk: made");
        auto session = std::make_unique<platform::FakeDiskEventSession>(journal);
        // Each call replaces mDisks, so it points at the session made last.
        mDisks = session.get();
        return std::unique_ptr<platform::DiskEventSession>(std::move(session));
    };
    auto power = std::make_unique<platform::FakePowerEvents>(journal);
    mPower = power.get();
    collaborators.powerEvents = std::move(power);
    collaborators.installSignalHandler = [this, log](int signal, platform::SignalHandler handler) {
        // Handlers are compared as function pointers; an unknown one is logged as "other" but
        // still recorded.
        const char* name = handler == terminationHandler ? "terminationHandler"
                           : handler == sigPipeHandler   ? "sigPipeHandler"
                                                         : "other";
        log->Add("signal: " + std::to_string(signal) + " " + name);
        std::lock_guard<std::mutex> lock(mMutex);
        mHandlers[signal] = handler;
        return true;
    };
    collaborators.makeAlertManager = [log] { return std::make_unique<RecordingAlertManager>(log); };
    collaborators.makeClientListener = [log](std::function<void()> listening) {
        return std::make_unique<RecordingClientListener>(log, std::move(listening));
    };
    collaborators.notifier = std::make_unique<JournalNotifier>(log);
    collaborators.pause = [log](std::chrono::milliseconds time) {
        log->Add("pause: " + std::to_string(time.count()));
    };
    collaborators.timing.wakeDelay = std::chrono::milliseconds(200);
    return collaborators;
}

void ShellTest::StartService(QVServiceCollaborators collaborators)
{
    // mutable lets the moved collaborators be moved again into QVServiceMain; mStatus is read by
    // JoinService only after the join.
    mService = std::thread([this, moved = std::move(collaborators)]() mutable {
        const char* argv[] = {"/usr/sbin/qvservice", nullptr};
        mStatus = QVServiceMain(1, argv, std::move(moved));
    });
}

bool ShellTest::WaitForLine(const std::string& line, std::chrono::milliseconds limit)
{
    return WaitUntil(
        [&] {
            // The whole log is scanned on each poll, so a line written before the wait began also
            // counts.
            for (const std::string& seen : mLog->Lines())
                if (seen == line)
                    return true;
            return false;
        },
        limit);
}

bool ShellTest::WaitForStart(std::chrono::milliseconds limit)
{
    return WaitUntil([&] { return mTrace.Contains("main - The service is running"); }, limit);
}

platform::SignalHandler ShellTest::HandlerOf(int signal)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mHandlers.find(signal);
    return found == mHandlers.end() ? nullptr : found->second;
}

int ShellTest::StopService()
{
    // Without a recorded SIGTERM handler nothing is sent, and JoinService waits for the service to
    // end by itself.
    if (platform::SignalHandler handler = HandlerOf(SIGTERM))
        handler(SIGTERM);
    return JoinService();
}

int ShellTest::JoinService()
{
    // Without a running thread, the call returns the last status, 0 at first, without blocking.
    if (mService.joinable())
        mService.join();
    return mStatus;
}

std::vector<std::string> ShellTest::SystemLogLines()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A copy is returned, so the caller reads it outside the lock while the sink may still append.
    return mSystemLog;
}

}  // namespace shelltest
