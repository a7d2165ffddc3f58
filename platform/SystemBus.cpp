#include "platform/SystemBus.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <string>

#include "platform/Paths.h"

namespace platform {

namespace {

// A value of a bus address: bytes outside the plain set go as %XX.
std::string EscapedAddressValue(const std::string& value)
{
    std::string out;
    for (unsigned char c : value) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                           c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02x", c);
            out += escaped;
        }
    }
    return out;
}

}  // namespace

void SystemBusCloser::operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }

SystemBusConnection OpenSystemBus(uint64_t callTimeoutMicroseconds)
{
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    SystemBusConnection connection(bus);
    const std::string address = "unix:path=" + EscapedAddressValue(RootedPath(kSystemBusSocket));
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds) < 0 || sd_bus_start(bus) < 0)
        return nullptr;
    return connection;
}

}  // namespace platform
