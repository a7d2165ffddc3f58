#pragma once
// System sleep and wake, told to the service on its run loop. The service is
// asked before the system sleeps and answers with AllowPowerChange once it
// has done what must be done first; the wake is told without an answer.
//
// On Linux the notices are logind's PrepareForSleep signal on the system bus
// (under the root prefix: /run/dbus/system_bus_socket). The service holds a
// "delay" inhibitor lock for sleep: logind waits for it (up to its own
// limit) before the system sleeps. AllowPowerChange gives the lock back, and
// a new one is taken at the wake. A host without a system bus or logind has
// no power notifications.
//
// Registering never waits on the bus: the connection is begun at once (a
// host with nothing at the bus's socket has no notices), and it is completed,
// the notices asked for and the lock taken on a thread of its own, each step
// under a deadline. Should that fail (a bus that does not answer, no logind
// on it), kNoNotices reaches the callback on the run loop instead.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/RunLoop.h"
#include "platform/SystemBus.h"

namespace platform {

enum class PowerMessage {
    kCanSystemSleep,       // may the system sleep? (answered with AllowPowerChange)
    kSystemWillSleep,      // the system is about to sleep (answered with AllowPowerChange)
    kSystemHasPoweredOn,   // the system woke (no answer)
    kNoNotices,            // registered, but the host gives no notices after all
    kOther,
};

class PowerEvents {
public:
    using Callback = std::function<void(PowerMessage message)>;

    static constexpr const char* kSystemBusSocket = platform::kSystemBusSocket;

    virtual ~PowerEvents() = default;

    // Connects and registers for the notices; false when the host plainly
    // gives none.
    virtual bool Register(Callback callback) = 0;
    // The notices reach the callback on the run loop once added.
    virtual bool AddToRunLoop(RunLoop& loop) = 0;
    virtual void RemoveFromRunLoop(RunLoop& loop) = 0;
    // Ends the registration and closes the connection.
    virtual void Deregister() = 0;
    // Lets the announced sleep go ahead.
    virtual void AllowPowerChange() = 0;
};

// How long each step on the system bus may take (the connection with its
// authentication and greeting, and each call).
inline constexpr std::chrono::milliseconds kPowerEventsStepLimit{5000};

// The host's (logind over the system bus); tests shorten the steps.
std::unique_ptr<PowerEvents> MakePowerEvents(std::chrono::milliseconds stepLimit = kPowerEventsStepLimit);

}  // namespace platform
