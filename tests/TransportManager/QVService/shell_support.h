#pragma once
// Stand-ins for the tests of the service shell: a fixture that installs a
// fresh transport manager with a fake registry (from the transport-manager
// tests) and gives QVServiceMain fakes of the host that write to the same
// log, so that one list shows the order of everything; QVServiceMain runs on
// a thread of the test's, which stands for the main thread.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TransportManager/QVService/QSvcAlertManager.h"
#include "TransportManager/QVService/QVService.h"
#include "platform/FakeDiskEvents.h"
#include "platform/FakePowerEvents.h"
#include "tests/TransportManager/dll/manager/manager_support.h"
#include "tests/common/WaitUntil.h"

namespace shelltest {

using managertest::EventLog;

// The host's run loop, writing "runloop: final pass" for each pass that may
// finish when no source is left (the passes after the stop).
class JournalRunLoop : public platform::RunLoop {
public:
    explicit JournalRunLoop(std::shared_ptr<EventLog> log) : mLog(std::move(log)) {}

    int AddSource(int descriptor, Handler handler) override { return mLoop.AddSource(descriptor, std::move(handler)); }
    void RemoveSource(int id) override { mLoop.RemoveSource(id); }
    size_t SourceCount() const override { return mLoop.SourceCount(); }
    PassResult RunOnce(std::chrono::milliseconds limit, bool finishWhenEmpty) override;
    void Wake() override { mLoop.Wake(); }

private:
    platform::EpollRunLoop mLoop;
    std::shared_ptr<EventLog> mLog;
};

// Writes "process: count <name>" and "process: kernel word bits".
class JournalProcessTable : public platform::FakeProcessTable {
public:
    explicit JournalProcessTable(std::shared_ptr<EventLog> log) : mLog(std::move(log)) {}
    int CountProcessesNamed(const std::string& name, int limit) override;
    int KernelWordBits() override;

private:
    std::shared_ptr<EventLog> mLog;
};

// Writes "alerts: made", "alerts: <call>" and "alerts: deleted".
class RecordingAlertManager : public QSvcAlertManager {
public:
    explicit RecordingAlertManager(std::shared_ptr<EventLog> log);
    ~RecordingAlertManager() override;
    void Sleep() override { mLog->Add("alerts: Sleep"); }
    void Wake() override { mLog->Add("alerts: Wake"); }

private:
    std::shared_ptr<EventLog> mLog;
};

// Writes "listener: Start", "listener: Stop" and "listener: deleted"; listens
// at once in Start (calls listening) unless it is empty.
class RecordingClientListener : public QVServiceClientListener {
public:
    RecordingClientListener(std::shared_ptr<EventLog> log, std::function<void()> listening)
        : mLog(std::move(log)), mListening(std::move(listening))
    {
    }
    ~RecordingClientListener() override { mLog->Add("listener: deleted"); }
    int Start() override;
    int Stop() override;

private:
    std::shared_ptr<EventLog> mLog;
    std::function<void()> mListening;
};

// Writes "notify: <state>" for what the service manager is told.
class JournalNotifier : public platform::ServiceNotifier {
public:
    explicit JournalNotifier(std::shared_ptr<EventLog> log) : mLog(std::move(log)) {}
    bool Notify(const std::string& state) override;

private:
    std::shared_ptr<EventLog> mLog;
};

class ShellTest : public managertest::TransportManagerTest {
protected:
    ShellTest();
    ~ShellTest() override;

    // Fakes for everything, all writing to mLog: the process table (one
    // instance, our word size), the journal run loop, a disk-event session
    // ("disk: made" when it is made), power notices, signals recorded (not
    // installed), an alert manager, a client listener that listens as it
    // starts, the service manager's notices and pauses recorded (not slept)
    // as "pause: <ms>". The wake delay is 200 ms.
    QVServiceCollaborators Collaborators();

    // Runs QVServiceMain on a thread of its own with "/usr/sbin/qvservice" as
    // its program path.
    void StartService(QVServiceCollaborators collaborators);
    // Waits until the log holds the line.
    bool WaitForLine(const std::string& line, std::chrono::milliseconds limit = kPatientWait);
    // Waits until the start has written its last line. "listener: Start" is
    // not that line: the listener that listens at once tells the service
    // manager after it ("notify: READY=1"). The main thread traces "main -
    // The service is running" only once the whole start is behind it, so a
    // test may clear the log or count from there.
    bool WaitForStart(std::chrono::milliseconds limit = kPatientWait);
    // The recorded handler of the signal; null when none was installed.
    platform::SignalHandler HandlerOf(int signal);
    // Sends SIGTERM through its recorded handler, waits for the service to
    // end and answers its exit status.
    int StopService();
    // Waits for the service's thread; its exit status.
    int JoinService();

    // Valid while the service runs (they go with QVServiceMain).
    platform::FakeDiskEventSession* mDisks = nullptr;
    platform::FakePowerEvents* mPower = nullptr;
    JournalProcessTable* mProcesses = nullptr;
    // What the system log received.
    std::vector<std::string> SystemLogLines();

private:
    std::thread mService;
    int mStatus = 0;
    std::mutex mMutex;
    std::map<int, platform::SignalHandler> mHandlers;
    std::vector<std::string> mSystemLog;
};

}  // namespace shelltest
