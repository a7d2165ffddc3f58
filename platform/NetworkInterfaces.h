#pragma once
// The host's IPv4 interface addresses, with their netmasks: what the network
// discovery announcer broadcasts on. On Linux the system's interface address
// list (getifaddrs); tests hand the announcer a list of their own.
#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

struct InterfaceAddress {
    uint32_t address = 0;  // host order
    uint32_t netmask = 0;  // host order; 0 when the interface gives none
};

// Fills the list (cleared first) with the IPv4 entries in the system's order;
// false when the system's list cannot be read.
using InterfaceLister = std::function<bool(std::vector<InterfaceAddress>& interfaces)>;

bool ListIPv4Interfaces(std::vector<InterfaceAddress>& interfaces);

}  // namespace platform
