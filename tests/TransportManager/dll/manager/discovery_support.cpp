/*
 * Test helpers for network discovery. A DatagramReader receives broadcast datagrams, and the
 * socket helpers connect, send and detect a closed peer. Byte builders lay out a discovery
 * callback record and encode addresses in either octet order. Collaborator factories give the
 * broadcast announcer a fixed interface list, clock, random source and local address, and give the
 * discovery agent workers that record into the caller's queues.
 */
#include "discovery_support.h"

#include "sim/detail/SimBytes.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>

namespace discoverytest {

// mBound remembers whether binding succeeded; when it is false, Next always returns nothing.
DatagramReader::DatagramReader(uint32_t address, uint16_t port) : mBound(mSocket.Bind(address, port)) {}

std::optional<ByteVector> DatagramReader::Next(int milliseconds)
{
    pollfd entry{mSocket.GetDescriptor(), POLLIN, 0};
    // No result is returned when poll reports anything other than exactly one ready descriptor
    // before the timeout.
    if (!mBound || ::poll(&entry, 1, milliseconds) != 1)
        return std::nullopt;
    ByteVector bytes(2048);
    const uint64_t got = mSocket.RecvBroadcast(bytes.data(), bytes.size(), 0);
    // The 2048-byte buffer is trimmed to the number of bytes actually received.
    bytes.resize(got);
    return bytes;
}

std::unique_ptr<NetSocket> Call(uint32_t from, uint16_t port)
{
    auto socket = std::make_unique<NetSocket>();
    // Connects from the given local address to the loopback port, returning nullptr when the
    // connection fails, and only then switches the socket to blocking.
    if (!socket->ConnectFrom(from, kLoopback, port, kPatient / 1000))
        return nullptr;
    socket->SetBlocking();
    return socket;
}

bool SendAll(NetSocket& socket, const ByteVector& bytes)
{
    return socket.Send(bytes.data(), bytes.size(), true, kPatient / 1000) == bytes.size();
}

bool Closed(NetSocket& socket, int milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    uint8_t buffer[512];
    while (std::chrono::steady_clock::now() < end) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        int error = 0;
        const uint64_t got =
            socket.RecvWithTimeoutMilliseconds(buffer, sizeof buffer, false, static_cast<int>(left), &error);
        // Data that arrives is discarded and the loop keeps reading; a zero-byte read counts as
        // closed unless it came from a timeout.
        if (got == 0)
            return error != ETIMEDOUT;
    }
    return false;
}

ByteVector FromText(const std::string& text) { return ByteVector(text.begin(), text.end()); }

ByteVector DiscoveryCallBack(const std::string& signature, const std::string& name, uint32_t flags,
                             const ByteVector& address1, uint16_t port1, const ByteVector& address2, uint16_t port2)
{
    // A 294-byte record: an 8-byte signature at 0, a 256-byte name at 13, flags at 269, then two
    // address-and-port pairs at 282/286 and 288/292.
    sim::Bytes bytes(294);
    bytes.PutText(0, 8, signature);
    bytes.PutText(13, 256, name);
    bytes.Put32(269, flags);
    bytes.PutBytes(282, address1.data(), address1.size());
    bytes.Put16(286, port1);
    bytes.PutBytes(288, address2.data(), address2.size());
    bytes.Put16(292, port2);
    return bytes.Take();
}

ByteVector FirstOctetFirst(uint32_t address)
{
    // For example, 0xC0A80114 gives C0 A8 01 14, whereas LastOctetFirst gives 14 01 A8 C0.
    return {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

ByteVector LastOctetFirst(uint32_t address)
{
    return {static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address >> 16),
            static_cast<uint8_t>(address >> 24)};
}

NetBroadcastThread::Collaborators Announcer(std::vector<platform::InterfaceAddress> interfaces)
{
    NetBroadcastThread::Collaborators announcer;
    announcer.interfaces = [interfaces](std::vector<platform::InterfaceAddress>& list) {
        list = interfaces;
        return true;
    };
    // No initiator name is reported, and no device is ever known at an IP address.
    announcer.initiatorName = [](std::string&) { return false; };
    announcer.hasDeviceWithIP = [](const std::wstring&) { return false; };
    announcer.clock = [] { return uint64_t{1700000000}; };
    announcer.random = [](uint32_t) {
        auto next = std::make_shared<int>(0);
        // Each call to random creates its own counter, so every generator it returns yields 12345
        // first and 678 on every later call.
        return std::function<int32_t()>([next] { return (*next)++ == 0 ? 12345 : 678; });
    };
    announcer.localAddress = [] { return htonl(0xC0A80114); };  // 192.168.1.20, network byte order
    return announcer;
}

NetDiscoveryAgent::Collaborators Agent(Queued& queued)
{
    NetDiscoveryAgent::Collaborators agent;
    // Each factory captures the queue member by value when Agent runs, and every worker it makes
    // is built from that captured value.
    agent.makeSANWorker = [records = queued.san] {
        return std::make_unique<RecordingDiscoveryWorker<_DiscoveryServerInfo>>(records);
    };
    agent.makeNASWorker = [records = queued.nas] {
        return std::make_unique<RecordingDiscoveryWorker<_DiscoveryServerInfo>>(records);
    };
    agent.makeMultiPortWorker = [records = queued.multiPort] {
        return std::make_unique<RecordingDiscoveryWorker<_NetServerInfoZarn>>(records);
    };
    agent.announcer = Announcer({{Address(250), 0xFFFFFFFF}});
    // The period is set after Announcer returns; the single interface is Address(250) with mask
    // 0xFFFFFFFF.
    agent.announcer.period = 100;
    return agent;
}

}  // namespace discoverytest
