/*
 * Keeps the process-wide list of sleep-and-wake handlers and calls each entry in turn. Register
 * and unregister edit the list, and the two fan-outs walk it. All four take the same critical
 * section, so a handler registered or unregistered on another thread waits until a running fan-out
 * has finished.
 */
#include "TransportManager/dll/manager/QVServiceSleepWake.h"

#include <algorithm>
#include <vector>

#include "shared/UThread.h"

namespace {

struct SleepWakeRegistry {
    std::vector<QVServiceSleepWakeHandler*> gSleepWakeHandlers;
    UThread::CriticalSection gSleepWakeHandlersCS{nullptr};
};

SleepWakeRegistry& Registry()
{
    // The registry is a function-local static, built on first use and destroyed at exit. A handler
    // can therefore register from another file's static initializer without depending on the order
    // in which files are initialized.
    static SleepWakeRegistry registry;
    return registry;
}

}  // namespace

void QVServiceRegisterSleepWakeHandler(QVServiceSleepWakeHandler* handler)
{
    if (!handler)
        return;
    SleepWakeRegistry& registry = Registry();
    UThread::Locker lock(registry.gSleepWakeHandlersCS);
    registry.gSleepWakeHandlers.push_back(handler);
}

void QVServiceUnregisterSleepWakeHandler(QVServiceSleepWakeHandler* handler)
{
    SleepWakeRegistry& registry = Registry();
    UThread::Locker lock(registry.gSleepWakeHandlersCS);
    std::vector<QVServiceSleepWakeHandler*>& handlers = registry.gSleepWakeHandlers;
    auto found = std::find(handlers.begin(), handlers.end(), handler);
    if (found != handlers.end())
        handlers.erase(found);
}

void QVServiceSleepAllHandlers()
{
    SleepWakeRegistry& registry = Registry();
    UThread::Locker lock(registry.gSleepWakeHandlersCS);
    // The lock is held for the whole walk. A push_back or erase from another thread cannot
    // reallocate the vector under the loop.
    for (QVServiceSleepWakeHandler* handler : registry.gSleepWakeHandlers)
        handler->Sleep();
}

void QVServiceWakeAllHandlers()
{
    SleepWakeRegistry& registry = Registry();
    UThread::Locker lock(registry.gSleepWakeHandlersCS);
    for (QVServiceSleepWakeHandler* handler : registry.gSleepWakeHandlers)
        handler->Wake();
}
