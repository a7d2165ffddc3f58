/*
 * Opens an IPv4 ICMP socket, trying an unprivileged datagram (ping) socket before a raw one, and
 * wraps it in a channel that owns and closes the descriptor. Send gives each message its own
 * destination, WaitReadable polls, and Receive reads without blocking, so callers wait first and
 * then read.
 */
#include "platform/IcmpChannel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

class SocketIcmpChannel : public IcmpChannel {
public:
    SocketIcmpChannel(int descriptor, bool raw) : mDescriptor(descriptor), mRaw(raw) {}
    ~SocketIcmpChannel() override { ::close(mDescriptor); }
    SocketIcmpChannel(const SocketIcmpChannel&) = delete;
    SocketIcmpChannel& operator=(const SocketIcmpChannel&) = delete;

    ssize_t Send(const void* message, size_t length, uint32_t address) override
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = address;
        return ::sendto(mDescriptor, message, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    }

    int WaitReadable(int milliseconds) override
    {
        pollfd entry{mDescriptor, POLLIN, 0};
        // A negative wait becomes 0, so poll returns at once rather than blocking with no limit.
        int result = ::poll(&entry, 1, milliseconds < 0 ? 0 : milliseconds);
        // With one entry, any positive count means this descriptor is ready.
        if (result > 0)
            return 1;
        return result;
    }

    ssize_t Receive(void* buffer, size_t length, uint32_t& source) override
    {
        // Room for the largest IP header in front of the caller's bytes.
        uint8_t datagram[60 + 1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        ssize_t count = ::recvfrom(mDescriptor, datagram, sizeof datagram, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count < 0)
            return -1;
        source = from.sin_addr.s_addr;
        size_t offset = 0;
        if (mRaw) {
            // A raw socket delivers the IP header first, and fewer than 20 bytes cannot hold even
            // the smallest one.
            if (count < 20) {
                errno = EPROTO;
                return -1;
            }
            // The low four bits of the first byte count the header in 4-byte words: 0x45 gives 20
            // bytes, 0x4F gives 60.
            offset = static_cast<size_t>(datagram[0] & 0x0F) * 4;
            if (offset < 20 || offset > static_cast<size_t>(count)) {
                errno = EPROTO;
                return -1;
            }
        }
        size_t size = static_cast<size_t>(count) - offset;
        // A longer message is cut to the caller's length, and the return value is the number of
        // bytes copied.
        if (size > length)
            size = length;
        std::memcpy(buffer, datagram + offset, size);
        return static_cast<ssize_t>(size);
    }

private:
    int mDescriptor;
    bool mRaw;
};

}  // namespace

std::unique_ptr<IcmpChannel> OpenIcmpChannel()
{
    int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (descriptor >= 0)
        return std::make_unique<SocketIcmpChannel>(descriptor, false);
    descriptor = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (descriptor >= 0)
        return std::make_unique<SocketIcmpChannel>(descriptor, true);
    // errno is left as the raw socket's failure set it.
    return nullptr;
}

}  // namespace platform
