#pragma once
// The server object of the service process: created once by the entry
// function and kept until the process ends. It owns the alert manager
// (reached by the rest of the service through gAlertManager) and takes the
// system's sleep and wake notices: before sleep the transport manager
// suspends the devices and tells its listeners, then every registered
// sleep-and-wake handler hears of it; a wake is delivered 10 s late by a
// one-shot thread, the transport manager's listeners first, then the
// handlers.
//
// Its operations run on the main thread; only the delayed wake runs on its
// own thread. It has no lock: the alert manager is made and deleted on the
// main thread, before the client listener starts and after it is gone.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/PowerEvents.h"
#include "shared/UThread.h"

class DeviceContext;
class QSvcAlertManager;

// The one alert manager; null before initializeAlertManager and after
// terminateAlertManager.
extern QSvcAlertManager* gAlertManager;

class QVServer {
public:
    // How long a wake waits before the devices and handlers hear of it.
    static constexpr std::chrono::milliseconds kWakeDelay{10000};

    using AlertManagerFactory = std::function<std::unique_ptr<QSvcAlertManager>()>;

    QVServer(std::chrono::milliseconds wakeDelay, AlertManagerFactory makeAlertManager);
    // Terminates the alert manager if it still runs.
    ~QVServer();
    QVServer(const QVServer&) = delete;
    QVServer& operator=(const QVServer&) = delete;

    // System sleep, told with the notice's name (null when there is none):
    // returns once the transport manager and every handler have run their
    // Sleep. Logs "ReceiveSleepNote: <name>" to the system log.
    void ReceiveSleepNote(const char* notificationName);
    // System wake: starts the delayed wake and returns at once. Logs
    // "ReceiveWakeNote: <name>" to the system log.
    void ReceiveWakeNote(const char* notificationName);
    // Makes the alert manager, publishes it in gAlertManager and as the
    // devices' AlertManagerServices, and registers it as a transport-manager
    // listener. The NAS devices get the share manager with it.
    void initializeAlertManager();
    // Unregisters it, withdraws it from gAlertManager and the devices, and
    // deletes it; the share manager is withdrawn from the NAS devices.
    void terminateAlertManager();

private:
    std::chrono::milliseconds mWakeDelay;
    AlertManagerFactory mMakeAlertManager;
    std::unique_ptr<QSvcAlertManager> mAlertManager;
    // The service's device context, into which the alert manager and the
    // share manager went (not owned); null while they are not there.
    DeviceContext* mDeviceContext = nullptr;
};

// The one-shot thread of a wake: waits the delay, then the transport
// manager's Wake and the handlers' Wake, and deletes itself.
class DelayedWakeThread : public UThread {
public:
    static constexpr const char* kThreadName = "tDelayedWakeThread";
    // The period it is started with: its one pass begins at once.
    static constexpr unsigned kStartPeriodMilliseconds = 10;

    explicit DelayedWakeThread(std::chrono::milliseconds delay);
    ~DelayedWakeThread() override;

    unsigned HandleTimeoutEvent() override;
    bool ShouldDeleteInstance() override { return true; }
    void DeleteInstance() override;
    bool KeepThreadAlive() override { return true; }

private:
    std::chrono::milliseconds mDelay;
};

// The power callback, on the main thread's run loop: the context is the
// server, the service the power notices it came from.
void MySleepCallBack(QVServer* context, platform::PowerEvents& service, platform::PowerMessage messageType);
