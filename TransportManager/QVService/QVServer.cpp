/*
 * Runs the service's server object: it owns the alert manager and turns system power notices into
 * the transport manager's and the handlers' Sleep and Wake. MySleepCallBack dispatches each
 * notice; a sleep runs synchronously before the power change is allowed, while a wake starts a
 * self-deleting DelayedWakeThread that waits, then wakes. initializeAlertManager and
 * terminateAlertManager must pair: the first publishes the manager in gAlertManager, the device
 * context and the listener list, and the second withdraws it from all of these before deleting it.
 */
#include "TransportManager/QVService/QVServer.h"

#include <string>

#include "TransportManager/QVService/QSvcAlertManager.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/QVServiceSleepWake.h"
#include "TransportManager/dll/nas/MNASShareManagerServices.h"
#include "platform/SystemLog.h"
#include "shared/UTrace.h"

QSvcAlertManager* gAlertManager = nullptr;

namespace {

// Gives "(null)" for a null name, so the log line never builds a std::string from a null pointer.
std::string NameOf(const char* notificationName) { return notificationName ? notificationName : "(null)"; }

}  // namespace

QVServer::QVServer(std::chrono::milliseconds wakeDelay, AlertManagerFactory makeAlertManager)
    : mWakeDelay(wakeDelay), mMakeAlertManager(std::move(makeAlertManager))
{
}

QVServer::~QVServer()
{
    UThread::StUnkillable unkillable;
    terminateAlertManager();
}

void QVServer::ReceiveSleepNote(const char* notificationName)
{
    platform::WriteSystemLog("ReceiveSleepNote: " + NameOf(notificationName));
    ESATransportManager::getInstance()->Sleep();
    QVServiceSleepAllHandlers();
}

void QVServer::ReceiveWakeNote(const char* notificationName)
{
    platform::WriteSystemLog("ReceiveWakeNote: " + NameOf(notificationName));
    // The thread deletes itself once its pass is done; one that did not
    // start is ours to delete.
    auto* thread = new DelayedWakeThread(mWakeDelay);
    // On success the thread owns itself: ShouldDeleteInstance returns true and DeleteInstance
    // deletes it.
    if (!thread->Start(DelayedWakeThread::kStartPeriodMilliseconds, DelayedWakeThread::kThreadName, false)) {
        UTrace::TraceError("QVServer::ReceiveWakeNote - Could not start the delayed wake");
        delete thread;
    }
}

void QVServer::initializeAlertManager()
{
    StTraceFunction trace("QVServer::initializeAlertManager");
    // A second call while a manager exists, or a call with no factory, does nothing.
    if (mAlertManager || !mMakeAlertManager)
        return;
    mAlertManager = mMakeAlertManager();
    // A non-owning alias; mAlertManager keeps ownership.
    gAlertManager = mAlertManager.get();
    // Devices reach it for their one-shot login alerts.
    mDeviceContext = &ESATransportManager::getInstance()->deviceContext();
    mDeviceContext->setAlerts(gAlertManager);
    InstallShareManagerServices(*mDeviceContext);
    registerESAEventListener(gAlertManager);
}

void QVServer::terminateAlertManager()
{
    StTraceFunction trace("QVServer::terminateAlertManager");
    // Does nothing without a manager, so the destructor after an explicit terminate is harmless.
    if (!mAlertManager)
        return;
    unregisterESAEventListener(mAlertManager.get());
    // Nobody finds it once it is being deleted.
    if (mDeviceContext)
        mDeviceContext->setAlerts(nullptr);
    mDeviceContext = nullptr;
    WithdrawShareManagerServices();
    // The global is cleared before the reset, so it never points at a deleted manager.
    gAlertManager = nullptr;
    mAlertManager.reset();
}

// ---------------------------------------------------------------- delayed wake

DelayedWakeThread::DelayedWakeThread(std::chrono::milliseconds delay) : mDelay(delay) {}

DelayedWakeThread::~DelayedWakeThread()
{
    UThread::StUnkillable unkillable;
    EndThread(0);
}

unsigned DelayedWakeThread::HandleTimeoutEvent()
{
    StTraceFunction trace("DelayedWakeThread::HandleTimeoutEvent");
    // With the default delay of 10000 ms, the pass sleeps 10 s before Wake.
    UThread::SafeSleep(static_cast<unsigned>(mDelay.count()));
    ESATransportManager::getInstance()->Wake();
    QVServiceWakeAllHandlers();
    // Returning kExitThread ends the thread after this single pass.
    return kExitThread;
}

void DelayedWakeThread::DeleteInstance() { delete this; }

// ---------------------------------------------------------------- power

void MySleepCallBack(QVServer* context, platform::PowerEvents& service, platform::PowerMessage messageType)
{
    // Only these three notices act; any other message is ignored.
    switch (messageType) {
    case platform::PowerMessage::kCanSystemSleep:
        platform::WriteSystemLog("SleepCallback - Will allow power change");
        service.AllowPowerChange();
        break;
    case platform::PowerMessage::kSystemWillSleep:
        // Sleep goes ahead only once every device and handler is ready.
        context->ReceiveSleepNote(nullptr);
        service.AllowPowerChange();
        break;
    case platform::PowerMessage::kSystemHasPoweredOn:
        // Neither this call nor this case answers the notice; the delayed thread does the waking
        // later.
        context->ReceiveWakeNote(nullptr);
        break;
    default:
        break;
    }
}
