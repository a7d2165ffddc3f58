#pragma once
// The ICMP echo channel of the pinger. On Linux it is a ping socket where the
// host allows one, else a raw ICMP socket (root or CAP_NET_RAW). Messages in
// both directions start at the ICMP header: a raw socket's IP header is taken
// off before the caller sees the message.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class IcmpChannel {
public:
    virtual ~IcmpChannel() = default;

    // Sends one ICMP message to an IPv4 address (network byte order): the
    // byte count, or -1 with errno set.
    virtual ssize_t Send(const void* message, size_t length, uint32_t address) = 0;
    // Waits up to the given milliseconds for a message: 1 readable, 0 nothing
    // came, -1 the wait failed (errno set).
    virtual int WaitReadable(int milliseconds) = 0;
    // Reads one message and its source address (network byte order): the
    // byte count, or -1 with errno set.
    virtual ssize_t Receive(void* buffer, size_t length, uint32_t& source) = 0;
};

using IcmpChannelOpener = std::function<std::unique_ptr<IcmpChannel>()>;

// A ping socket, else a raw socket; null (errno set) when neither can be made.
std::unique_ptr<IcmpChannel> OpenIcmpChannel();

}  // namespace platform
