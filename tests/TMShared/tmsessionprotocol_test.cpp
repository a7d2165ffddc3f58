// The session header of the loopback client protocol: its bytes as they go
// out, and what a receive of a header makes of what a peer sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "TMShared/TMSessionProtocol.h"
#include "shared/netsocket.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLoopback = 0x7F000001;

// The 16 bytes, written out from the header's table.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string text;
    for (int byte : bytes)
        text.push_back(static_cast<char>(byte));
    return text;
}

std::string WireOf(const TMSessionHeader& header)
{
    return std::string(reinterpret_cast<const char*>(header.WireBytes()), TMSessionHeader::kWireSize);
}

// A connected pair over loopback: the peer end and the accepted end.
struct TcpPair {
    NetSocket listener;
    NetSocket peer;
    std::unique_ptr<NetSocket> accepted;

    TcpPair()
    {
        EXPECT_TRUE(listener.Listen(kLoopback, 0, 8));
        uint32_t address = 0;
        uint16_t port = 0;
        listener.GetBoundAddress(address, port);
        std::thread accepter([&] { accepted = listener.Accept(); });
        EXPECT_TRUE(peer.Connect(kLoopback, port));
        accepter.join();
        EXPECT_NE(accepted, nullptr);
    }
    void Send(const std::string& bytes) { EXPECT_EQ(peer.Send(bytes.data(), bytes.size(), true, 5), bytes.size()); }
};

TEST(TMSessionHeader, HeadersTheServiceSendsHaveTheTableBytes)
{
    // A reply with a 9-byte body (8 characters and the NUL).
    TMSessionHeader reply(TMSessionHeader::kOpcodeTMCmdReply, TMSessionHeader::kVersion);
    reply.DataLength(9);
    EXPECT_EQ(WireOf(reply), Bytes({'T', 'W', 'X', 'Q', 'V', 'S', 'V', 'C', 6, 1, 0, 0, 0, 0, 0, 9}));

    // A device-list push of 0x01020304 bytes: update type in byte 10, the
    // length big-endian.
    TMSessionHeader push(TMSessionHeader::kOpcodePush, TMSessionHeader::kVersion);
    push.UpdateType(TMSessionHeader::kUpdateDeviceList);
    push.DataLength(0x01020304);
    EXPECT_EQ(WireOf(push), Bytes({'T', 'W', 'X', 'Q', 'V', 'S', 'V', 'C', 7, 1, 4, 0, 1, 2, 3, 4}));
    EXPECT_EQ(push.DataLength(), 0x01020304u);
    EXPECT_EQ(push.Opcode(), 7);

    // What goes out on the socket is those bytes, nothing more.
    TcpPair pair;
    int error = -1;
    EXPECT_EQ(reply.Send(pair.accepted.get(), true, 60, &error), 16u);
    EXPECT_EQ(error, 0);
    pair.accepted->Shutdown();
    char received[32] = {};
    EXPECT_EQ(pair.peer.RecvWithTimeoutMilliseconds(received, sizeof received, true, 30000), 16u);
    EXPECT_EQ(std::string(received, 16), WireOf(reply));

    EXPECT_EQ(reply.Send(nullptr, true, 60, &error), 0u);
}

TEST(TMSessionHeader, ReceiveTakesAWholeHeaderWithTheMagicOnly)
{
    const std::string command = Bytes({'T', 'W', 'X', 'Q', 'V', 'S', 'V', 'C', 3, 1, 0, 0, 0, 0, 0x13, 0x88});
    struct Case {
        const char* what;
        std::string sent;
        bool closeAfter;
        uint8_t expected;  // the opcode the receiver asks for
        uint64_t count;
        int error;
    } cases[] = {
        {"a command header", command, false, TMSessionHeader::kOpcodeAny, 16, 0},
        {"the opcode asked for", command, false, TMSessionHeader::kOpcodeTMCmd, 16, 0},
        {"another opcode than asked for", command, false, TMSessionHeader::kOpcodeSubscribe, 16, EBADMSG},
        {"a wrong magic", Bytes({'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M', 3, 1, 0, 0, 0, 0, 0, 1}), false,
         TMSessionHeader::kOpcodeAny, 16, EBADMSG},
        {"half a header, then the peer closes", command.substr(0, 8), true, TMSessionHeader::kOpcodeAny, 8,
         ENOTCONN},
        {"half a header, and the peer waits", command.substr(0, 8), false, TMSessionHeader::kOpcodeAny, 8,
         ETIMEDOUT},
        {"nothing, the peer closes", "", true, TMSessionHeader::kOpcodeAny, 0, ENOTCONN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair pair;
        if (!c.sent.empty())
            pair.Send(c.sent);
        if (c.closeAfter)
            pair.peer.Shutdown();
        TMSessionHeader header(c.expected, TMSessionHeader::kVersion);
        header.DataLength(77);
        int error = -1;
        const auto start = std::chrono::steady_clock::now();
        // Within the limit of 300 ms, not one of seconds nor none at all.
        EXPECT_EQ(header.Recv(pair.accepted.get(), true, 300, &error), c.count);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(header.Opcode(), 3);
            EXPECT_EQ(header.Version(), 1);
            EXPECT_EQ(header.DataLength(), 5000u);
            EXPECT_TRUE(header.IsValid());
        } else {
            EXPECT_FALSE(header.IsValid());
        }
    }
}

}  // namespace
