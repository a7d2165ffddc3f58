#pragma once
// A connection of the service's own to the host's system bus, for the few
// questions it puts to logind (sleep and wake, the console user). The bus's
// socket lies under the root prefix, so that tests can run a bus of their own
// there. Each method call on the connection waits at most the limit given at
// the start.
#include <cstdint>
#include <memory>

struct sd_bus;

namespace platform {

inline constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
inline constexpr const char* kLogindService = "org.freedesktop.login1";

struct SystemBusCloser {
    void operator()(sd_bus* bus) const;
};
using SystemBusConnection = std::unique_ptr<sd_bus, SystemBusCloser>;

// Connected and started; null when there is no bus to connect to.
SystemBusConnection OpenSystemBus(uint64_t callTimeoutMicroseconds);

}  // namespace platform
