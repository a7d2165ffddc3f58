#pragma once
// The process-wide registry of sleep-and-wake handlers: worker threads of the
// device layer that must hear of system sleep (beside the transport manager's
// listeners) register a handler here, and the service shell calls every
// handler, in registration order, when the system sleeps and when it has
// woken. It lives beside the transport manager so that the device layer can
// register before and while the shell runs (the transport manager's threads
// register during TMInit).
//
// The registry does not own the handlers: whoever registers one unregisters
// it before deleting it. One lock guards the list and is held while the
// handlers' Sleep and Wake run; it is not recursive, so a handler must not
// register or unregister from inside Sleep or Wake.
class QVServiceSleepWakeHandler {
public:
    virtual ~QVServiceSleepWakeHandler() = default;
    virtual void Sleep() = 0;
    virtual void Wake() = 0;
};

// Appends the handler; registering it twice makes it be called twice. Null is
// ignored.
void QVServiceRegisterSleepWakeHandler(QVServiceSleepWakeHandler* handler);
// Removes the first registration of the handler, keeping the order of the
// rest; a handler that is not registered is ignored.
void QVServiceUnregisterSleepWakeHandler(QVServiceSleepWakeHandler* handler);

// The shell's fan-outs: Sleep, respectively Wake, on every registered
// handler in registration order, under the registry lock.
void QVServiceSleepAllHandlers();
void QVServiceWakeAllHandlers();
