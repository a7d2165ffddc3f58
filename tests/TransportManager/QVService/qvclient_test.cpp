// The command-line client (tools/qvclient) against a client listener whose
// router answers each command id with a reply written here: it exits 0 only
// for a success, tells any other result on its error stream with the
// component and code in words and the reply's details, and exits 2 when no
// service answers; what a reply or a push holds is printed with its control
// characters escaped, and a subscription that the service closes is told
// with its likely causes. Its help and version are there on request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TMShared/TMCmd.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "process_support.h"
#include "session_support.h"

namespace {

using processtest::ClientRun;
using processtest::RunClient;

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A TCP socket bound to a port of 127.0.0.1 that the system picks; listening
// or not, as asked.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening)
    {
        mSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(sessiontest::kLoopback);
        socklen_t size = sizeof address;
        if (mSocket < 0 || ::bind(mSocket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            (listening && ::listen(mSocket, 1) != 0))
            return;
        mPort = ntohs(address.sin_port);
    }
    ~LoopbackPort()
    {
        if (mSocket >= 0)
            ::close(mSocket);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    uint16_t Port() const { return mPort; }
    // Takes one connection within the limit, reads what comes first, sends
    // the answer and closes it.
    void AnswerOneConnection(const std::string& answer, int milliseconds)
    {
        pollfd ready{mSocket, POLLIN, 0};
        if (::poll(&ready, 1, milliseconds) != 1)
            return;
        const int accepted = ::accept4(mSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0)
            return;
        pollfd request{accepted, POLLIN, 0};
        char bytes[4096];
        if (::poll(&request, 1, milliseconds) == 1)
            static_cast<void>(::recv(accepted, bytes, sizeof bytes, 0));
        if (!answer.empty())
            static_cast<void>(::send(accepted, answer.data(), answer.size(), MSG_NOSIGNAL));
        ::close(accepted);
    }
    // The same, unanswered.
    void DropOneConnection(int milliseconds) { AnswerOneConnection(std::string(), milliseconds); }

private:
    int mSocket = -1;
    uint16_t mPort = 0;
};

class QVClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mListener = sessiontest::StartCommandListener(
            [this](const std::string& request, std::string& reply, const CmdAdapter::PeerUid&) {
                const int id = static_cast<TMCmd::ECommands>(TMCmd(request));
                std::lock_guard<std::mutex> lock(mRepliesLock);
                const auto found = mReplies.find(id);
                reply = found == mReplies.end() ? std::string() : found->second;
                return TWXError();
            });
        ASSERT_TRUE(mListener);
    }

    ClientRun Run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"--timeout", "30", "--port", std::to_string(mListener->GetListenPort())});
        return RunClient(arguments);
    }

    void SetReply(int id, const std::string& reply)
    {
        std::lock_guard<std::mutex> lock(mRepliesLock);
        mReplies[id] = reply;
    }

    // The listener's command threads read the replies while the test writes
    // them.
    std::mutex mRepliesLock;
    std::map<int, std::string> mReplies;
    std::unique_ptr<LumoPCManager> mListener;
};

TEST_F(QVClientTest, OnlyASuccessExitsZeroAndEveryOtherResultIsToldDecoded)
{
    const struct {
        std::vector<std::string> arguments;
        std::string body;  // of the reply record, after its CmdID
        int exitStatus;
        std::string error;
    } cases[] = {
        {{"command", "7"}, "<ResultDetails>3.0.1 [89480]</ResultDetails><Result>8589934592</Result>", 0, ""},
        // A refused command carries no details.
        {{"command", "25", "dx1", "Name=Vault"},
         "<Result>8589934593</Result>",
         1,
         "qvclient: command 25 failed: component 2 (transport manager), code 1 (failed or refused)\n"},
        {{"command", "32", "nosuchdevice"},
         "<ResultDetails></ResultDetails><Result>8589934604</Result>",
         1,
         "qvclient: command 32 failed: component 2 (transport manager), code 12 (no such device or command)\n"},
        {{"command", "27", "dx1", "Path=/missing.zip"},
         "<ResultDetails>cannot open the firmware file</ResultDetails><Result>8589934600</Result>",
         1,
         "qvclient: command 27 failed: component 2 (transport manager), code 8 (item not found)\n"
         "qvclient: details: cannot open the firmware file\n"},
        // Details that are markup come as they stand.
        {{"command", "55", "Value=127.0.0.x"},
         "<ResultDetails><Value>127.0.0.x</Value></ResultDetails><Result>8589934621</Result>",
         1,
         "qvclient: command 55 failed: component 2 (transport manager), code 29 (no connection to the device)\n"
         "qvclient: details: <Value>127.0.0.x</Value>\n"},
        // Values that no part of the service makes are still decoded.
        {{"command", "57"},
         "<Result>12884901930</Result>",
         1,
         "qvclient: command 57 failed: component 3 (unknown component), code 42 (unknown code)\n"},
        {{"command", "61"}, "<Result>9</Result>", 1,
         "qvclient: command 61 failed: component 0 (none), code 9 (bad XML)\n"},
        // A success of another component is a success.
        {{"command", "62"}, "<Result>0</Result>", 0, ""},
        {{"command", "63"}, "<ResultDetails>Ok</ResultDetails>", 1, "qvclient: command 63: the reply carries no result\n"},
        {{"command", "64"}, "<Result>-1</Result>", 1, "qvclient: command 64: the reply carries no result\n"},
    };
    for (const auto& one : cases) {
        const int id = std::stoi(one.arguments[1]);
        const std::string reply =
            std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(id) + "</CmdID>" + one.body + "</TMCmd>";
        SetReply(id, reply);
        const ClientRun run = Run(one.arguments);
        EXPECT_EQ(run.exitStatus, one.exitStatus) << reply;
        EXPECT_EQ(run.error, one.error) << reply;
        // The reply record itself, whatever its result, for scripts to read.
        EXPECT_EQ(run.output, reply + "\n");
    }
}

TEST_F(QVClientTest, NoServiceToAnswerExitsTwo)
{
    // Nothing listens on the port.
    const LoopbackPort closed(false);
    ASSERT_NE(closed.Port(), 0);
    ClientRun run = RunClient({"--timeout", "30", "--port", std::to_string(closed.Port()), "command", "7"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error, "qvclient: cannot connect to the service on port " + std::to_string(closed.Port()) + "\n");
    run = RunClient({"--timeout", "30", "--port", std::to_string(closed.Port()), "subscribe", "--count", "1"});
    EXPECT_EQ(run.exitStatus, 2);

    // A connection closed before any reply came.
    LoopbackPort dropping(true);
    ASSERT_NE(dropping.Port(), 0);
    std::thread dropper([&] { dropping.DropOneConnection(30000); });
    run = RunClient({"--timeout", "30", "--port", std::to_string(dropping.Port()), "command", "7"});
    dropper.join();
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.error.rfind("qvclient: no reply (", 0), 0u) << run.error;
}

// What a reply holds can never drive the operator's terminal: escape
// sequences, the other C0 controls but line feed and tab, DEL, C1 controls
// and bytes that are no part of UTF-8 come out as \xNN; everything else, a
// UTF-8 name included, as it was.
TEST_F(QVClientTest, ControlCharactersOfAReplyArePrintedEscaped)
{
    const std::string details = "\x1b]0;owned\x07 \x1b[31mred\b\x7f\xc2\x9b\x9b\tcaf\xc3\xa9\nend";
    const std::string escaped = "\\x1b]0;owned\\x07 \\x1b[31mred\\x08\\x7f\\xc2\\x9b\\x9b\tcaf\xc3\xa9\nend";
    SetReply(25, std::string(kDeclaration) + "<TMCmd><CmdID>25</CmdID><ResultDetails>" + details +
                     "</ResultDetails><Result>8589934593</Result></TMCmd>");
    const ClientRun run = Run({"command", "25", "dx1", "Name=Vault"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, std::string(kDeclaration) + "<TMCmd><CmdID>25</CmdID><ResultDetails>" + escaped +
                              "</ResultDetails><Result>8589934593</Result></TMCmd>\n");
    EXPECT_EQ(run.error, "qvclient: command 25 failed: component 2 (transport manager), code 1 (failed or refused)\n"
                         "qvclient: details: " + escaped + "\n");
}

// A subscription that the service closes: the client says so and why that
// may be, and ends as its limits say (0 without any, 2 before its count);
// the pushes before it, lines and documents, come with their control
// characters escaped.
TEST(QVClientSubscriptionTest, TheServicesCloseIsToldWithItsLikelyCauses)
{
    const std::string document = "<ESATMUpdate><mESAID>dx1</mESAID><mSerial>\x1b[2J</mSerial></ESATMUpdate>";
    std::string push = sessiontest::ClientHeader(7, static_cast<uint32_t>(document.size() + 1));
    push[10] = 1;
    push += document;
    push.push_back('\0');
    const std::string closed =
        "qvclient: the service closed the subscription\n"
        "qvclient: likely causes: the service is stopping, or this user holds its share of subscriptions (at most 4 "
        "at once for a user other than root, the console user and the admin group; when all 32 places are taken, "
        "theirs take the place of the oldest subscription of the user holding the most)\n";
    const struct {
        std::vector<std::string> limits;
        int exitStatus;
    } cases[] = {{{}, 0}, {{"--count", "2"}, 2}};
    for (const auto& c : cases) {
        LoopbackPort service(true);
        ASSERT_NE(service.Port(), 0);
        std::thread answering([&] { service.AnswerOneConnection(push, 30000); });
        std::vector<std::string> arguments = {"--timeout", "30", "--port", std::to_string(service.Port()),
                                              "subscribe", "--xml"};
        arguments.insert(arguments.end(), c.limits.begin(), c.limits.end());
        const ClientRun run = RunClient(arguments);
        answering.join();
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.error;
        EXPECT_EQ(run.output, "push type=1 root=ESATMUpdate device=dx1 serial=\\x1b[2J\n"
                              "<ESATMUpdate><mESAID>dx1</mESAID><mSerial>\\x1b[2J</mSerial></ESATMUpdate>\n");
        EXPECT_EQ(run.error, closed);
    }
}

TEST(QVClientUsageTest, HelpIsAnAnswerAndAWrongCommandLineExitsTwo)
{
    for (const char* help : {"--help", "-h"}) {
        const ClientRun run = RunClient({help});
        EXPECT_EQ(run.exitStatus, 0) << help;
        EXPECT_EQ(run.output.rfind("usage: qvclient ", 0), 0u) << run.output;
        EXPECT_NE(run.output.find(" subscribe "), std::string::npos) << run.output;
        // What each option does, the time-out's default among them, and what
        // each exit status means.
        for (const char* said : {"--address A   the service's address", "--port P      the service's port",
                                 "--timeout S   seconds to wait", "(default 30)", "--count N", "--seconds S",
                                 "--xml", "--version", "Exit status:\n  0  ", "\n  1  ", "\n  2  "})
            EXPECT_NE(run.output.find(said), std::string::npos) << said << "\n" << run.output;
        EXPECT_EQ(run.error, "") << help;
    }
    const ClientRun version = RunClient({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    EXPECT_EQ(version.output, "qvclient 3.0.1 [89480]\n");
    EXPECT_EQ(version.error, "");

    const struct {
        std::vector<std::string> arguments;
        std::string said;
    } wrong[] = {
        {{}, "usage: qvclient "},
        {{"command"}, "qvclient: command: the command id is missing\n"},
        {{"command", "seven"}, "qvclient: command: the id must be a whole number from 0 to 65535\n"},
        {{"command", "4294967304"}, "qvclient: command: the id must be a whole number from 0 to 65535\n"},
        {{"command", "65536"}, "qvclient: command: the id must be a whole number from 0 to 65535\n"},
        {{"command", "-1"}, "qvclient: command: the id must be a whole number from 0 to 65535\n"},
        {{"--port", "0", "command", "7"}, "qvclient: --port takes a port number\n"},
        {{"--address", "192.0.2.1", "command", "7"}, "qvclient: --address takes a loopback address (127.x.y.z)\n"},
        {{"fetch"}, "qvclient: unknown verb fetch\n"},
    };
    for (const auto& one : wrong) {
        const ClientRun run = RunClient(one.arguments);
        EXPECT_EQ(run.exitStatus, 2) << one.said;
        EXPECT_EQ(run.output, "") << one.said;
        EXPECT_EQ(run.error.rfind(one.said, 0), 0u) << run.error;
    }
}

}  // namespace
