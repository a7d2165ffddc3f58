// TCP and UDP sockets over the loopback address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/netsocket.h"
#include "tests/common/TraceCapture.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected pair over loopback: the client end and the accepted end.
struct TcpPair {
    NetSocket listener;
    NetSocket client;
    std::unique_ptr<NetSocket> server;
    uint32_t peer = 0;

    TcpPair()
    {
        EXPECT_TRUE(listener.Listen(kLoopback, 0, 8));
        uint32_t address = 0;
        uint16_t port = 0;
        listener.GetBoundAddress(address, port);
        std::thread accepter([&] { server = listener.Accept(&peer); });
        EXPECT_TRUE(client.Connect(kLoopback, port));
        accepter.join();
        EXPECT_NE(server, nullptr);
    }
};

// True when this process runs in a network namespace whose only interface is
// loopback, so that nothing it sends can leave the machine.
bool OnlyLoopbackInterfaces()
{
    struct if_nameindex* names = if_nameindex();
    if (!names)
        return false;
    bool onlyLoopback = true;
    for (struct if_nameindex* entry = names; entry->if_index != 0; ++entry) {
        if (std::strcmp(entry->if_name, "lo") != 0)
            onlyLoopback = false;
    }
    if_freenameindex(names);
    return onlyLoopback;
}

TEST(NetAddresses, DottedTextAndNumbers)
{
    struct Case {
        const char* text;
        uint32_t address;
    } cases[] = {
        {"192.168.1.20", 0xC0A80114}, {"127.0.0.1", kLoopback}, {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},               {"1.2.3", 0},             {"256.1.1.1", 0},
        {"1.2.3.4.5", 0},             {"a.b.c.d", 0},           {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ConvertAddressDotToNum(c.text), c.address) << c.text;
    EXPECT_EQ(ConvertAddressDotToNum(nullptr), 0u);

    char text[16];
    EXPECT_TRUE(ConvertAddressNumToDot(htonl(0xC0A80114), text, sizeof text));
    EXPECT_STREQ(text, "192.168.1.20");
    char shortText[8];
    EXPECT_TRUE(ConvertAddressNumToDot(htonl(0xC0A80114), shortText, sizeof shortText));
    EXPECT_STREQ(shortText, "192.168");
    EXPECT_FALSE(ConvertAddressNumToDot(htonl(kLoopback), nullptr, 16));
}

TEST(NetSocketErrors, FatalSet)
{
    for (int error : {EINTR, EPIPE, ECONNRESET, ENOTCONN, ECONNREFUSED, EHOSTUNREACH})
        EXPECT_TRUE(NetSocket::IsFatalError(error)) << error;
    for (int error : {0, EAGAIN, EINPROGRESS, ETIMEDOUT, EISCONN, EBADF})
        EXPECT_FALSE(NetSocket::IsFatalError(error)) << error;
}

TEST(NetSocketConnect, ListenOnAnyPortAcceptAndConnect)
{
    NetSocket listener;
    ASSERT_TRUE(listener.Listen(kLoopback, 0, 8));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(listener.GetBoundAddress(address, port));
    EXPECT_EQ(address, kLoopback);
    EXPECT_NE(port, 0);

    std::unique_ptr<NetSocket> accepted;
    uint32_t peer = 0;
    std::thread accepter([&] { accepted = listener.Accept(&peer); });
    NetSocket client;
    EXPECT_TRUE(client.Connect(kLoopback, port));
    accepter.join();
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(accepted->IsConnected());  // an accepted socket starts with the flag clear
    EXPECT_TRUE(accepted->IgnoreSigPipe());
    EXPECT_EQ(peer, kLoopback);
    EXPECT_EQ(accepted->GetAddressDotFormat(), "127.0.0.1");
    EXPECT_EQ(client.GetAddressNumFormat(), kLoopback);

    // The timed form connects as well, and leaves the socket usable.
    std::thread accepter2([&] { accepted = listener.Accept(); });
    NetSocket timed;
    EXPECT_TRUE(timed.Connect(kLoopback, port, 1));
    accepter2.join();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(timed.Send("ok", 2, true, 1), 2u);
    char reply[2];
    EXPECT_EQ(accepted->Recv(reply, 2, true, 0), 2u);

    // A second listener on a port in use fails and is left without a socket.
    TraceCapture trace(UTrace::kTraceError);
    NetSocket second;
    EXPECT_FALSE(second.Listen(kLoopback, port, 8));
    EXPECT_EQ(second.GetDescriptor(), -1);
    EXPECT_TRUE(trace.Contains("NetSocket::Listen: error " + std::to_string(EADDRINUSE) +
                               " binding socket to port " + std::to_string(port)));
}

TEST(NetSocketConnect, RefusedPortFailsAtOnce)
{
    uint16_t port = 0;
    {
        NetSocket listener;
        ASSERT_TRUE(listener.Listen(kLoopback, 0, 8));
        uint32_t address = 0;
        listener.GetBoundAddress(address, port);
    }
    TraceCapture trace(UTrace::kTraceError);
    NetSocket blocking;
    EXPECT_FALSE(blocking.Connect(kLoopback, port));
    EXPECT_EQ(blocking.GetDescriptor(), -1);

    // The socket turns writable when the attempt is refused: only its pending
    // error tells that it did not connect. A call that waited its limit out
    // would take 30 s.
    NetSocket timed;
    auto start = Clock::now();
    EXPECT_FALSE(timed.Connect(kLoopback, port, 30));
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_FALSE(timed.IsConnected());
    EXPECT_EQ(timed.GetDescriptor(), -1);

    const std::string where = "connecting to 127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(trace.Contains("NetSocket::Connect:2: got error " + std::to_string(ECONNREFUSED) + " " + where));
    EXPECT_TRUE(trace.Contains("NetSocket::Connect:5: got error " + std::to_string(ECONNREFUSED) + " " + where));
}

TEST(NetSocketConnect, FromALocalAddressThePeerSeesThatAddress)
{
    NetSocket listener;
    ASSERT_TRUE(listener.Listen(kLoopback, 0, 8));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(listener.GetBoundAddress(address, port));

    NetSocket client;
    ASSERT_TRUE(client.ConnectFrom(0x7F000009, kLoopback, port, 1));  // from 127.0.0.9
    uint32_t peer = 0;
    auto accepted = listener.Accept(&peer);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(peer, 0x7F000009u);

    // An address that is not this host's: the bind fails and nothing connects.
    TraceCapture trace(UTrace::kTraceError);
    NetSocket stranger;
    EXPECT_FALSE(stranger.ConnectFrom(0xC0A80114, kLoopback, port, 1));  // 192.168.1.20
    EXPECT_EQ(stranger.GetDescriptor(), -1);
    EXPECT_TRUE(trace.Contains("NetSocket::Connect:6: got error " + std::to_string(EADDRNOTAVAIL) +
                               " connecting to 127.0.0.1:" + std::to_string(port)));
}

TEST(NetSocketConnect, ListenerThatNeverAcceptsTimesOut)
{
    // With a backlog of 0 the system queues one connection and then drops
    // further attempts, so a later connect waits out its limit.
    NetSocket listener;
    ASSERT_TRUE(listener.Listen(kLoopback, 0, 0));
    uint32_t address = 0;
    uint16_t port = 0;
    listener.GetBoundAddress(address, port);

    TraceCapture trace(UTrace::kTraceError);
    std::vector<std::unique_ptr<NetSocket>> clients;
    bool timedOut = false;
    for (int i = 0; i < 8 && !timedOut; ++i) {
        auto client = std::make_unique<NetSocket>();
        auto start = Clock::now();
        if (!client->Connect(kLoopback, port, 1)) {
            // The limit, not the system's own minutes of retries.
            double elapsed = SecondsSince(start);
            EXPECT_GE(elapsed, 0.9);
            EXPECT_LT(elapsed, 5.0);
            EXPECT_FALSE(client->IsConnected());
            timedOut = true;
        }
        clients.push_back(std::move(client));
    }
    EXPECT_TRUE(timedOut);
    // The number traced after a time-out is the one that connect left.
    EXPECT_TRUE(trace.Contains("NetSocket::Connect:5: got error " + std::to_string(EINPROGRESS) +
                               " connecting to 127.0.0.1:" + std::to_string(port)));
}

TEST(NetSocketTransfer, RecvOneReceiveOrWaitAll)
{
    TcpPair pair;
    char buffer[16] = {};
    int error = -1;

    // Without wait-all one receive returns what has come.
    ASSERT_EQ(pair.server->Send("abc", 3, true, 1), 3u);
    EXPECT_EQ(pair.client.Recv(buffer, 10, false, 0, &error), 3u);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    // With wait-all the call waits for the rest.
    std::thread sender([&] {
        pair.server->Send("0123", 4, true, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.server->Send("456789", 6, true, 1);
    });
    EXPECT_EQ(pair.client.Recv(buffer, 10, true, 0, &error), 10u);
    sender.join();
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // A peer that closes early gives the part that came, then end of stream
    // with an error that marks the connection as lost.
    pair.server->Send("xy", 2, true, 1);
    pair.server->Shutdown();
    EXPECT_EQ(pair.client.Recv(buffer, 10, true, 0, &error), 2u);
    EXPECT_EQ(error, ENOTCONN);
    EXPECT_EQ(pair.client.Recv(buffer, 10, false, 0, &error), 0u);
    EXPECT_EQ(error, ENOTCONN);
    EXPECT_TRUE(NetSocket::IsFatalError(error));

    EXPECT_EQ(pair.client.Recv(nullptr, 10, false, 0, &error), 0u);
    EXPECT_EQ(pair.client.Recv(buffer, 0, false, 0, &error), 0u);
}

TEST(NetSocketTransfer, RecvWithTimeout)
{
    TcpPair pair;
    char buffer[16] = {};
    int error = -1;

    // A silent peer: nothing after the limit, and a time-out is not a lost link.
    auto start = Clock::now();
    EXPECT_EQ(pair.client.RecvWithTimeout(buffer, 10, true, 1, &error), 0u);
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_FALSE(NetSocket::IsFatalError(error));

    // A peer that sends a part: the part, once the limit has passed.
    pair.server->Send("abc", 3, true, 1);
    EXPECT_EQ(pair.client.RecvWithTimeout(buffer, 10, false, 1, &error), 3u);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    // Everything asked for, arriving in pieces, ends the call at once rather
    // than at its limit of 30 s.
    std::thread sender([&] {
        pair.server->Send("01234", 5, true, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pair.server->Send("56789", 5, true, 1);
    });
    start = Clock::now();
    EXPECT_EQ(pair.client.RecvWithTimeout(buffer, 10, true, 30, &error), 10u);
    sender.join();
    EXPECT_LT(SecondsSince(start), 10.0);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // End of stream.
    pair.server->Shutdown();
    EXPECT_EQ(pair.client.RecvWithTimeout(buffer, 10, true, 1, &error), 0u);
    EXPECT_EQ(error, ENOTCONN);
}

TEST(NetSocketTransfer, RecvWithTimeoutInMilliseconds)
{
    TcpPair pair;
    char buffer[16] = {};
    int error = -1;

    // The limit is of milliseconds: one rounded up to a whole second would
    // take 1 s.
    auto start = Clock::now();
    EXPECT_EQ(pair.client.RecvWithTimeoutMilliseconds(buffer, 10, true, 200, &error), 0u);
    EXPECT_GE(SecondsSince(start), 0.18);
    EXPECT_LT(SecondsSince(start), 0.9);
    EXPECT_EQ(error, ETIMEDOUT);

    // A part that arrives in time, then nothing: the part once the limit passed.
    pair.server->Send("abc", 3, true, 1);
    start = Clock::now();
    EXPECT_EQ(pair.client.RecvWithTimeoutMilliseconds(buffer, 10, true, 200, &error), 3u);
    EXPECT_LT(SecondsSince(start), 0.9);
    EXPECT_EQ(error, ETIMEDOUT);
    EXPECT_EQ(std::string(buffer, 3), "abc");
}

TEST(NetSocketTransfer, SendWaitAllAndSingleAttempt)
{
    TcpPair pair;
    pair.client.SetSendBufferSize(65536);
    pair.server->SetRecvBufferSize(65536);

    std::vector<uint8_t> data(8 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);

    // Without wait-all and with 0 seconds: one attempt, which the small
    // buffers cut short; the rest would block.
    int error = -1;
    uint64_t first = pair.client.Send(data.data(), data.size(), false, 0, &error);
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, data.size());

    // With wait-all the call returns only when all is sent.
    std::vector<uint8_t> received(first + data.size());
    std::thread reader([&] {
        uint64_t got = pair.server->Recv(received.data(), received.size(), true, 0);
        EXPECT_EQ(got, received.size());
    });
    EXPECT_EQ(pair.client.Send(data.data(), data.size(), true, 0, &error), data.size());
    EXPECT_EQ(error, 0);
    reader.join();
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(first), received.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin() + static_cast<long>(first)));

    EXPECT_EQ(pair.client.Send(nullptr, 5, true, 1, &error), 0u);
    EXPECT_EQ(pair.client.Send(data.data(), 0, true, 1, &error), 0u);
}

TEST(NetSocketTransfer, SendToAResetPeerFailsWithoutSignal)
{
    TcpPair pair;
    // Close with a reset.
    linger abort{1, 0};
    setsockopt(pair.server->GetDescriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    pair.server->Shutdown(SHUT_RD);
    pair.server.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    // Without MSG_NOSIGNAL the second send would end the process.
    int error = 0;
    uint64_t sent = 1;
    for (int i = 0; i < 3 && sent != 0; ++i)
        sent = pair.client.Send("data", 4, true, 1, &error);
    EXPECT_EQ(sent, 0u);
    EXPECT_TRUE(NetSocket::IsFatalError(error)) << error;
}

TEST(NetSocketTransfer, ConcurrentSendersNeverInterleave)
{
    TcpPair pair;
    pair.client.SetSendBufferSize(65536);
    constexpr size_t kBlock = 256 * 1024;
    constexpr int kBlocksEach = 4;
    std::vector<uint8_t> received(2 * kBlock * kBlocksEach);
    std::thread reader([&] {
        EXPECT_EQ(pair.server->Recv(received.data(), received.size(), true, 0), received.size());
    });
    auto sender = [&](uint8_t fill) {
        std::vector<uint8_t> block(kBlock, fill);
        for (int i = 0; i < kBlocksEach; ++i)
            EXPECT_EQ(pair.client.Send(block.data(), block.size(), true, 0), kBlock);
    };
    std::thread a(sender, 'A');
    std::thread b(sender, 'B');
    a.join();
    b.join();
    reader.join();
    int blocksA = 0;
    for (size_t block = 0; block < received.size() / kBlock; ++block) {
        const uint8_t first = received[block * kBlock];
        ASSERT_TRUE(first == 'A' || first == 'B');
        for (size_t i = 0; i < kBlock; ++i)
            ASSERT_EQ(received[block * kBlock + i], first) << "block " << block << " byte " << i;
        blocksA += first == 'A';
    }
    EXPECT_EQ(blocksA, kBlocksEach);
}

TEST(NetSocketShutdown, ReleasesBlockedRecvAndAccept)
{
    TcpPair pair;
    std::atomic<bool> returned{false};
    int error = 0;
    uint64_t got = 1;
    std::thread receiver([&] {
        char buffer[8];
        got = pair.client.Recv(buffer, sizeof buffer, true, 0, &error);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    auto start = Clock::now();
    EXPECT_TRUE(pair.client.Shutdown());
    receiver.join();
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(NetSocket::IsFatalError(error));
    EXPECT_EQ(pair.client.GetDescriptor(), -1);
    EXPECT_FALSE(pair.client.IsConnected());
    // A closed socket answers at once, as a lost link.
    EXPECT_EQ(pair.client.Send("x", 1, true, 1, &error), 0u);
    EXPECT_EQ(error, ENOTCONN);
    EXPECT_TRUE(pair.client.Shutdown());

    std::unique_ptr<NetSocket> accepted = std::make_unique<NetSocket>();
    std::thread accepter([&] { accepted = pair.listener.Accept(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pair.listener.Shutdown();
    accepter.join();
    EXPECT_EQ(accepted, nullptr);
}

TEST(NetSocketOptions, SettersNeedADescriptor)
{
    NetSocket none;
    EXPECT_FALSE(none.IgnoreSigPipe());
    EXPECT_FALSE(none.SetNonBlocking());
    EXPECT_FALSE(none.SetBlocking());
    EXPECT_FALSE(none.SetSendBufferSize(8192));
    EXPECT_FALSE(none.SetRecvBufferSize(8192));
    EXPECT_FALSE(none.SetRecvTimeout(1));
    EXPECT_FALSE(none.SetSendTimeout(1));

    TcpPair pair;
    EXPECT_TRUE(pair.client.IgnoreSigPipe());
    EXPECT_TRUE(pair.client.SetNonBlocking());
    EXPECT_TRUE(pair.client.SetBlocking());
    EXPECT_TRUE(pair.client.SetSendBufferSize(8192));
    EXPECT_TRUE(pair.client.SetRecvBufferSize(8192));
    EXPECT_TRUE(pair.client.SetSendTimeout(1));
    ASSERT_TRUE(pair.client.SetRecvTimeout(1));

    // The receive limit ends a blocking receive from a silent peer.
    char buffer[4];
    int error = 0;
    auto start = Clock::now();
    EXPECT_EQ(pair.client.Recv(buffer, sizeof buffer, false, 0, &error), 0u);
    EXPECT_GE(SecondsSince(start), 0.9);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_FALSE(NetSocket::IsFatalError(error));
}

TEST(NetSocketOptions, LocalAddress)
{
    EXPECT_NE(NetSocket::GetLocalIPAddress(), 0u);
}

TEST(NetUDPSocket, BroadcastDestinations)
{
    struct Case {
        uint32_t local;
        uint32_t mask;
        uint32_t broadcast;
    } cases[] = {
        {0xC0A80114, 0xFFFFFF00, 0xC0A801FF},  // 192.168.1.20/24 -> 192.168.1.255
        {0, 0, 0xFFFFFFFF},
        {0x0A010203, 0xFF000000, 0x0AFFFFFF},
        {0xAC100A05, 0xFFFFF000, 0xAC100FFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NetUDPSocket::BroadcastAddress(c.local, c.mask), c.broadcast);

    // Prepared without sending anything.
    NetUDPSocket any;
    ASSERT_TRUE(any.SetBroadcast(5002, 0, 0));
    EXPECT_EQ(any.GetAddressNumFormat(), 0xFFFFFFFFu);
    EXPECT_GE(any.GetDescriptor(), 0);
    EXPECT_TRUE(any.SetBroadcast(5002, 0, 0));  // an open socket only sets the option again

    NetUDPSocket loopback;
    ASSERT_TRUE(loopback.SetBroadcast(5002, kLoopback, 0xFF000000));
    uint32_t address = 0;
    uint16_t port = 0;
    loopback.GetBoundAddress(address, port);
    EXPECT_EQ(address, 0x7FFFFFFFu);
    EXPECT_EQ(port, 5002);

    // An address that is not this host's: the bind fails and the descriptor
    // stays for the caller to shut down.
    TraceCapture trace(UTrace::kTraceError);
    NetUDPSocket foreign;
    EXPECT_FALSE(foreign.SetBroadcast(5002, 0xC0000201, 0xFFFFFF00));
    EXPECT_TRUE(trace.Contains("NetUDPSocket::SetBroadcast: got error " + std::to_string(EADDRNOTAVAIL) +
                               " trying to bind to address 0xc0000201"));
    EXPECT_GE(foreign.GetDescriptor(), 0);
    foreign.Shutdown();
    EXPECT_EQ(foreign.GetDescriptor(), -1);
}

TEST(NetUDPSocket, OneShotSendAndReceive)
{
    NetUDPSocket receiver;
    ASSERT_TRUE(receiver.Bind(kLoopback, 0));
    uint32_t address = 0;
    uint16_t port = 0;
    receiver.GetBoundAddress(address, port);
    ASSERT_NE(port, 0);

    NetUDPSocket carrier;
    EXPECT_EQ(carrier.SendBroadcast(kLoopback, port, "hello", 5, 0), 5u);
    EXPECT_EQ(carrier.GetDescriptor(), -1);
    EXPECT_EQ(carrier.SendBroadcast(kLoopback, port, nullptr, 5, 0), 0u);
    EXPECT_EQ(carrier.SendBroadcast(kLoopback, port, "x", 0, 0), 0u);

    char buffer[16] = {};
    uint32_t source = 0;
    EXPECT_EQ(receiver.RecvBroadcast(buffer, sizeof buffer, 0, &source), 5u);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(source, kLoopback);
    EXPECT_EQ(receiver.RecvBroadcast(nullptr, 16, 0), 0u);

    // Without a socket nothing is received.
    TraceCapture trace(UTrace::kTraceError);
    NetUDPSocket none;
    EXPECT_EQ(none.RecvBroadcast(buffer, sizeof buffer, 0), 0u);
    EXPECT_TRUE(trace.Contains("NetUDPSocket::Recv: got error " + std::to_string(EBADF) + " receiving data"));
}

TEST(NetUDPSocket, SubnetBroadcastInsidePrivateNamespace)
{
    if (!OnlyLoopbackInterfaces())
        GTEST_SKIP() << "sends a broadcast: runs only in a namespace with loopback alone (scripts/test)";
    NetUDPSocket receiver;
    ASSERT_TRUE(receiver.Bind(0, 0));
    uint32_t address = 0;
    uint16_t port = 0;
    receiver.GetBoundAddress(address, port);

    NetUDPSocket announcer;
    ASSERT_TRUE(announcer.SetBroadcast(port, kLoopback, 0xFF000000));
    EXPECT_EQ(announcer.SendBroadcast("announce", 8, 0), 8u);
    EXPECT_EQ(announcer.SendBroadcast(nullptr, 8, 0), 0u);

    char buffer[16] = {};
    uint32_t source = 0;
    EXPECT_EQ(receiver.RecvBroadcast(buffer, sizeof buffer, 0, &source), 8u);
    EXPECT_EQ(std::string(buffer, 8), "announce");
    EXPECT_EQ(source, kLoopback);
}

}  // namespace
