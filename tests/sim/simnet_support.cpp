#include "simnet_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace simnet {

Host::Host()
{
    // Port 0 lets the system pick a free port; GetBoundAddress then reports which one, and the
    // bound address itself is discarded.
    EXPECT_TRUE(mListener.Listen(kHostAddress, 0, 8));
    uint32_t address = 0;
    EXPECT_TRUE(mListener.GetBoundAddress(address, mPort));
}

ByteVector Host::Announcement(uint32_t unitAddress) const
{
    // The datagram is zero-filled, so any byte not written below stays 0 and the strings need no
    // terminators.
    ByteVector datagram(306, 0);
    std::memcpy(datagram.data(), "TWXNETTM", 8);
    // Both fields go in big-endian; for example, address 0x7F000001 becomes bytes 7F 00 00 01 at
    // offsets 8 to 11.
    Put32(datagram, 8, unitAddress);
    Put16(datagram, 12, mPort);
    // Written as a 32-bit field, so the flags occupy offsets 14 to 17 and the service text can
    // begin at 18.
    Put32(datagram, 14, 0x37);
    const std::string service = "7f000001-12345";
    std::memcpy(datagram.data() + 18, service.data(), service.size());
    const std::string initiator = "iqn.2004-01.host.test:tester";
    std::memcpy(datagram.data() + 50, initiator.data(), initiator.size());
    return datagram;
}

bool Host::Send(uint32_t address, uint16_t port, const ByteVector& datagram)
{
    NetUDPSocket socket;
    // A fresh UDP socket is made for each send. The send counts as done only when the whole
    // datagram went out in one call.
    return socket.SendBroadcast(address, port, datagram.data(), datagram.size(), 0) == datagram.size();
}

bool Host::Announce(uint32_t unitAddress, uint16_t port) const
{
    return Send(unitAddress, port, Announcement(unitAddress));
}

ByteVector Host::TakeCallBack(uint32_t* peer)
{
    int error = 0;
    // Waits at most kPatient milliseconds for the unit to connect; a failed or timed-out accept
    // yields an empty vector.
    std::unique_ptr<NetSocket> accepted = mListener.Accept(peer, kPatient, error);
    if (!accepted)
        return {};
    return Receive(*accepted, 4096);
}

ByteVector Receive(NetSocket& socket, size_t count, int milliseconds)
{
    ByteVector bytes(count);
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Each pass recomputes the time left, so the sum of all waits never exceeds the deadline. A
    // zero-byte read, whether from the peer closing or from the timeout, ends the loop early.
    while (got < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        int error = 0;
        const uint64_t n = socket.RecvWithTimeoutMilliseconds(bytes.data() + got, count - got, false,
                                                              static_cast<int>(left), &error);
        if (n == 0)
            break;
        got += n;
    }
    // Shrinks to what actually arrived, so an empty result means nothing came in time.
    bytes.resize(got);
    return bytes;
}

bool SendAll(NetSocket& socket, const ByteVector& bytes)
{
    // kPatient is in milliseconds and is passed here in whole seconds.
    return socket.Send(bytes.data(), bytes.size(), true, kPatient / 1000) == bytes.size();
}

std::unique_ptr<NetSocket> Open(uint32_t address, uint16_t port)
{
    auto socket = std::make_unique<NetSocket>();
    if (!socket->Connect(address, port, kPatient / 1000))
        return nullptr;
    socket->SetBlocking();
    return socket;
}

bool Closed(NetSocket& socket, int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    uint8_t buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        int error = 0;
        // Data that arrives is read and thrown away. A zero-byte read counts as closed unless its
        // error is ETIMEDOUT; running out of time returns false.
        if (socket.RecvWithTimeoutMilliseconds(buffer, sizeof buffer, false, static_cast<int>(left), &error) == 0)
            return error != ETIMEDOUT;
    }
}

ByteVector FromText(const std::string& text) { return ByteVector(text.begin(), text.end()); }

std::string ToText(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

void Put32(ByteVector& bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(offset + i) = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void Put16(ByteVector& bytes, size_t offset, uint16_t value)
{
    bytes.at(offset) = static_cast<uint8_t>(value >> 8);
    bytes.at(offset + 1) = static_cast<uint8_t>(value);
}

}  // namespace simnet
