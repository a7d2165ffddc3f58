#pragma once
// A connection of the service's own to the host's system bus, for the few
// questions it puts to logind (sleep and wake, the console user). The bus's
// socket lies under the root prefix, so that tests can run a bus of their own
// there.
//
// Nothing here waits on the bus without a deadline of its own. A bus daemon
// that hangs behind its socket still accepts connections and then says
// nothing, and the library's own waits are far longer than the service may
// wait (its authentication alone waits 90 s, outside any call's time-out). So
// the connection is made without blocking, and the authentication and the
// bus's greeting are waited for until the caller's deadline; each call waits
// for its reply until its own deadline. Any wait also ends when a stop
// descriptor, where one is given, turns readable. A connection is closed
// without flushing: a bus that does not read would hold the flush for ever,
// and nothing the service sends needs to outlive its call.
//
// A connection is used by one thread at a time.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace platform {

inline constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
inline constexpr const char* kLogindService = "org.freedesktop.login1";

struct SystemBusCloser {
    void operator()(sd_bus* bus) const;
};
using SystemBusConnection = std::unique_ptr<sd_bus, SystemBusCloser>;

struct SystemBusMessageRelease {
    void operator()(sd_bus_message* message) const;
};
using SystemBusMessage = std::unique_ptr<sd_bus_message, SystemBusMessageRelease>;

using SystemBusDeadline = std::chrono::steady_clock::time_point;

// How an attempt to connect ended.
enum class SystemBusStatus {
    kConnected,
    // Nothing listens at the socket: the host has no system bus.
    kNoBus,
    // A bus is there but did not take the connection by the deadline (it
    // stays silent, answers what no bus says, or is too busy to accept), or
    // the wait was stopped.
    kNoAnswer,
};

// Connects without waiting: the authentication and the greeting are still
// to come (the library sends and reads them while the connection is
// processed). Null (with the reason) when nothing took the connection.
SystemBusConnection ConnectSystemBus(SystemBusStatus& status);

// Connects and waits until the bus has authenticated and greeted the
// connection, at most until the deadline; null (with the reason) otherwise.
SystemBusConnection OpenSystemBus(SystemBusDeadline deadline, SystemBusStatus& status, int stopDescriptor = -1);

// Processes what the bus sends, waiting for more, until done holds (true),
// or the deadline passes, the connection breaks or the stop descriptor turns
// readable (false). done is asked after every message processed.
bool WaitForSystemBus(sd_bus* bus, SystemBusDeadline deadline, const std::function<bool()>& done,
                      int stopDescriptor = -1);

// A method call on the bus, to be filled with its arguments; null when it
// could not be made.
SystemBusMessage NewSystemBusCall(sd_bus* bus, const char* destination, const char* path, const char* interface,
                                  const char* member);

// The answer to one call.
struct SystemBusReply {
    // The reply, when the peer answered it (not an error).
    SystemBusMessage message;
    // The error's name, when the peer or the bus answered with an error.
    std::string error;
    // False when no answer came by the deadline, the connection broke or the
    // wait was stopped.
    bool answered = false;
};

// Sends the call and waits for its answer until the deadline at most.
SystemBusReply CallSystemBus(sd_bus* bus, sd_bus_message* call, SystemBusDeadline deadline,
                             int stopDescriptor = -1);

}  // namespace platform
