// The ICMP echo pinger against a scripted network, and once against the real
// loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "platform/FakeIcmpChannel.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"
#include "tests/common/TraceCapture.h"

namespace {

using platform::FakeIcmpNetwork;
using Clock = std::chrono::steady_clock;

const uint32_t kTarget = htonl(0x7F000002);   // 127.0.0.2
const uint32_t kStranger = htonl(0x7F000003);  // 127.0.0.3

double MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(NetICMPEchoRequest, GoldenBytes)
{
    // Type 8, code 0; identifier 1 and sequence 1 in host (little-endian)
    // order; bytes 8-11 zero; 42 as a 32-bit host-order number; 0x20..0x3F.
    // Checksum: the big-endian words 0800 0100 0100 2A00 and 2021 ... 3E3F
    // add up to 0x32700, folded 0x2703, complemented 0xD8FC.
    const uint8_t expected[48] = {
        0x08, 0x00, 0xD8, 0xFC, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00,
        0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    };
    uint8_t request[48];
    NetICMPSocket::BuildEchoRequest(0, request);
    EXPECT_EQ(std::memcmp(request, expected, sizeof expected), 0);

    // The third request: sequence 3 (word 0300, 0200 more than before), so
    // the checksum is 0xD6FC.
    NetICMPSocket::BuildEchoRequest(2, request);
    EXPECT_EQ(request[6], 0x03);
    EXPECT_EQ(request[7], 0x00);
    EXPECT_EQ(request[2], 0xD6);
    EXPECT_EQ(request[3], 0xFC);
    // A message with a correct checksum sums to 0.
    EXPECT_EQ(NetICMPSocket::Checksum(request, sizeof request), 0);
    // An odd last byte is added as it stands.
    const uint8_t odd[3] = {0x00, 0x00, 0x01};
    EXPECT_EQ(NetICMPSocket::Checksum(odd, sizeof odd), 0xFFFE);
}

struct PingCase {
    const char* name;
    // What the network answers to each request, by request index.
    std::function<std::vector<FakeIcmpNetwork::Datagram>(const std::vector<uint8_t>&, int)> answer;
    NetICMPSocket::PingUntilCondition condition;
    int count;
    int result;
    size_t requests;
};

class NetICMPPing : public ::testing::Test {
protected:
    NetICMPPing() : mSocket(mNetwork.Opener()) { mSocket.SetTimeOptions(100, 30); }

    void Answer(std::function<std::vector<FakeIcmpNetwork::Datagram>(const std::vector<uint8_t>&, int)> answer)
    {
        auto index = std::make_shared<int>(0);
        mNetwork.SetResponder([answer, index](const std::vector<uint8_t>& message, uint32_t address) {
            EXPECT_EQ(address, kTarget);
            return answer(message, (*index)++);
        });
    }

    FakeIcmpNetwork mNetwork;
    NetICMPSocket mSocket;
};

std::vector<FakeIcmpNetwork::Datagram> Reply(const std::vector<uint8_t>& request, int)
{
    return {FakeIcmpNetwork::EchoReply(request, kTarget)};
}

std::vector<FakeIcmpNetwork::Datagram> Silence(const std::vector<uint8_t>&, int) { return {}; }

TEST_F(NetICMPPing, ConditionsAgainstScriptedNetworks)
{
    const PingCase cases[] = {
        {"answering host, until reply", Reply, NetICMPSocket::kUntilReply, 3, 1, 1},
        {"answering host, until silence", Reply, NetICMPSocket::kUntilNoReply, 3, 0, 3},
        {"silent host, until silence", Silence, NetICMPSocket::kUntilNoReply, 3, 1, 1},
        {"raw socket on loopback: own request first, then the reply",
         [](const std::vector<uint8_t>& request, int) {
             return std::vector<FakeIcmpNetwork::Datagram>{{kTarget, request},
                                                           FakeIcmpNetwork::EchoReply(request, kTarget)};
         },
         NetICMPSocket::kUntilReply, 3, 1, 1},
        {"only the request comes back", [](const std::vector<uint8_t>& request,
                                           int) { return std::vector<FakeIcmpNetwork::Datagram>{{kTarget, request}}; },
         NetICMPSocket::kUntilReply, 2, 0, 2},
        {"a reply from another host does not count",
         [](const std::vector<uint8_t>& request, int) {
             return std::vector<FakeIcmpNetwork::Datagram>{FakeIcmpNetwork::EchoReply(request, kStranger)};
         },
         NetICMPSocket::kUntilReply, 2, 0, 2},
        {"host drops off after two replies",
         [](const std::vector<uint8_t>& request, int index) {
             return index < 2 ? Reply(request, index) : std::vector<FakeIcmpNetwork::Datagram>{};
         },
         NetICMPSocket::kUntilNoReply, 30, 1, 3},
        {"host comes up at the third request",
         [](const std::vector<uint8_t>& request, int index) {
             return index == 2 ? Reply(request, index) : std::vector<FakeIcmpNetwork::Datagram>{};
         },
         NetICMPSocket::kUntilReply, 5, 1, 3},
    };
    for (const PingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIcmpNetwork network;
        auto index = std::make_shared<int>(0);
        auto answer = c.answer;
        network.SetResponder([answer, index](const std::vector<uint8_t>& message, uint32_t) {
            return answer(message, (*index)++);
        });
        NetICMPSocket socket(network.Opener());
        socket.SetTimeOptions(20, 20);
        EXPECT_EQ(socket.PingUntil(kTarget, c.condition, c.count), c.result);
        EXPECT_EQ(network.Sent().size(), c.requests);
        // Every call closes its socket, whatever its result.
        EXPECT_EQ(network.OpenCount(), 0);
        EXPECT_EQ(network.OpenedCount(), 1);
    }
}

TEST_F(NetICMPPing, RequestsAreNumberedAndPaced)
{
    Answer(Silence);
    auto start = Clock::now();
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilReply, 3), 0);
    // Two intervals of 100 ms and three reply waits of 30 ms. A request is
    // never sent before its place in the schedule (request n at n intervals),
    // but one that falls behind (a slow, loaded machine) is sent without
    // the pause: the last one goes at 200 ms at the earliest, and its reply
    // wait follows. The pauses are of milliseconds, not seconds.
    double elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 230);
    EXPECT_LT(elapsed, 3000);
    auto sent = mNetwork.Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < sent.size(); ++i) {
        uint8_t expected[48];
        NetICMPSocket::BuildEchoRequest(static_cast<int>(i), expected);
        ASSERT_EQ(sent[i].size(), 48u);
        EXPECT_EQ(std::memcmp(sent[i].data(), expected, 48), 0) << i;
    }
}

TEST_F(NetICMPPing, ForeignRepliesAreTracedAsCritical)
{
    Answer([](const std::vector<uint8_t>& request, int) {
        return std::vector<FakeIcmpNetwork::Datagram>{FakeIcmpNetwork::EchoReply(request, kStranger),
                                                      FakeIcmpNetwork::EchoReply(request, kTarget)};
    });
    TraceCapture trace(UTrace::kTraceCritical);
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilReply, 1), 1);
    char expected[96];
    snprintf(expected, sizeof expected, "NetICMPSocket::RecvEchoReply.  From:  0x%X.  Expected:  0x%X", kStranger,
             kTarget);
    EXPECT_THAT(trace.Messages(), ::testing::Contains(std::string(expected)));
}

// A thread that gets to read only once the reply wait is over (a busy
// machine; here a wait of nothing) still takes what came within it, and
// silence is still silence.
TEST_F(NetICMPPing, WhatCameWithinTheWaitCountsHoweverLateItIsRead)
{
    mSocket.SetTimeOptions(10, 0);
    Answer([](const std::vector<uint8_t>& request, int) {
        return std::vector<FakeIcmpNetwork::Datagram>{{kTarget, request}, FakeIcmpNetwork::EchoReply(request, kStranger),
                                                      FakeIcmpNetwork::EchoReply(request, kTarget)};
    });
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilReply, 3), 1);
    EXPECT_EQ(mNetwork.Sent().size(), 1u);
    EXPECT_EQ(mSocket.Ping("127.0.0.2", 2), 2);
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilNoReply, 2), 0);

    Answer(Silence);
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilNoReply, 3), 1);
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilReply, 2), 0);
}

TEST_F(NetICMPPing, FailedWaitsKeepWaiting)
{
    Answer(Reply);
    mNetwork.FailNextWaits(2);
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilReply, 1), 1);
}

TEST_F(NetICMPPing, NoSocketOrNoName)
{
    mNetwork.SetOpenFails(true);
    EXPECT_EQ(mSocket.PingUntil(kTarget, NetICMPSocket::kUntilReply, 3), -1);
    EXPECT_EQ(mSocket.PingUntil("127.0.0.2", NetICMPSocket::kUntilReply, 3), -1);
    EXPECT_EQ(mSocket.Ping("127.0.0.2", 3), -1);
    mNetwork.SetOpenFails(false);
    // Names that cannot resolve (no lookup leaves the machine for these).
    EXPECT_EQ(mSocket.PingUntil("", NetICMPSocket::kUntilReply, 3), -1);
    EXPECT_EQ(mSocket.PingUntil(static_cast<const char*>(nullptr), NetICMPSocket::kUntilReply, 3), -1);
    EXPECT_EQ(mSocket.Ping("", 3), -1);
    EXPECT_EQ(mNetwork.OpenedCount(), 0);
}

TEST_F(NetICMPPing, PingCountsReplies)
{
    Answer([](const std::vector<uint8_t>& request, int index) {
        return index % 2 == 0 ? Reply(request, index) : std::vector<FakeIcmpNetwork::Datagram>{};
    });
    mSocket.SetTimeOptions(10, 20);
    EXPECT_EQ(mSocket.Ping("127.0.0.2", 4), 2);
    EXPECT_EQ(mNetwork.Sent().size(), 4u);
    EXPECT_EQ(mNetwork.OpenCount(), 0);
}

TEST(NetICMPLoopback, RealEchoOnLoopback)
{
    if (!platform::OpenIcmpChannel())
        GTEST_SKIP() << "no ICMP socket can be made here (no ping group, no raw socket)";
    NetICMPSocket socket;
    socket.SetTimeOptions(50, 500);
    EXPECT_EQ(socket.PingUntil(htonl(0x7F000001), NetICMPSocket::kUntilReply, 3), 1);
    EXPECT_EQ(socket.Ping("127.0.0.1", 2), 2);
    // Loopback always answers, so it never goes silent.
    socket.SetTimeOptions(20, 200);
    EXPECT_EQ(socket.PingUntil("127.0.0.1", NetICMPSocket::kUntilNoReply, 2), 0);
}

}  // namespace
