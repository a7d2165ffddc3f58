// The pinger and the process-wide stop. The stop cannot be taken back, so
// this runs in a process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>

#include "platform/FakeIcmpChannel.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

namespace {

TEST(NetICMPStop, StopCutsALongIntervalShort)
{
    platform::FakeIcmpNetwork network;  // silent
    NetICMPSocket socket(network.Opener());
    socket.SetTimeOptions(10000, 20);
    UThread::SignalEndThreads();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(socket.PingUntil(htonl(0x7F000002), NetICMPSocket::kUntilReply, 3), 0);
    // One interval waited out would take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(network.Sent().size(), 1u);
    EXPECT_EQ(network.OpenCount(), 0);
}

}  // namespace
