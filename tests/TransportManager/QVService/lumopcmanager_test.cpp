// The client listener over real loopback connections: command connections
// get one reply and are closed, the older command form and bad headers get
// nothing, subscriptions become proxies that are culled once dead, a port
// already taken is retried, and a stream of garbage leaves it serving. Each
// listener takes a port the system picks, so that tests running side by side
// never meet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/TWXError.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "session_support.h"
#include "tests/TransportManager/dll/manager/manager_support.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using managertest::EventLog;
using sessiontest::ClientHeader;
using sessiontest::CommandRequest;
using sessiontest::kLoopback;
using sessiontest::TestClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A future that is ready at once.
std::shared_future<void> ReadyNow()
{
    std::promise<void> ready;
    ready.set_value();
    return ready.get_future().share();
}

constexpr const char* kHeaderFailed = "LumoPCManager::Listen - Receive of TMSessionHeader failed.  Deleting socket";
constexpr const char* kInvalidOpcode = "LumoPCManager::Listen - Invalid session header code.  Disconnecting.";
constexpr const char* kListenFailed = "LumoPCManager::Listen - Failed";

// The bytes of a string literal that holds NULs.
template <size_t N>
std::string Literal(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// What came after the 16 header bytes of a reply; a reply too short to have
// them is shown as it is, so that a missing reply fails the comparison that
// follows rather than the test.
std::string AfterHeader(const std::string& received)
{
    return received.size() >= 16 ? received.substr(16) : "(a reply of " + std::to_string(received.size()) + " bytes)";
}

// What the listener needs of a proxy, writing "proxy <n>: <call>" lines. Its
// state outlives it, so a test can still look at a deleted proxy's.
struct ProxyState {
    int number = 0;
    std::atomic<bool> alive{true};
};

class FakeProxy : public QVServiceClientProxy {
public:
    FakeProxy(std::shared_ptr<ProxyState> state, std::shared_ptr<EventLog> log, std::unique_ptr<NetSocket> client)
        : mState(std::move(state)), mLog(std::move(log)), mClient(std::move(client))
    {
        Add("made");
    }
    ~FakeProxy() override { Add("deleted"); }
    bool IsAlive() override { return mState->alive.load(); }
    void RegisterForUpdates() override { Add("register"); }
    void UnregisterForUpdates() override { Add("unregister"); }

private:
    void Add(const std::string& call) { mLog->Add("proxy " + std::to_string(mState->number) + ": " + call); }

    std::shared_ptr<ProxyState> mState;
    std::shared_ptr<EventLog> mLog;
    std::unique_ptr<NetSocket> mClient;
};

// At least this many descriptors may be open (as far as the hard limit
// allows).
void AllowDescriptors(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
        return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The resident memory of this process, in bytes.
uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// The threads of this process.
size_t Threads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoul(line.substr(8));
    return 0;
}

// The descriptors this process holds.
size_t OpenDescriptors()
{
    size_t count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (readdir(folder))
            ++count;
        closedir(folder);
    }
    return count;
}

// The threads of this process that wait in an accept now, as the system
// shows them. A thread that has just come back from its wait (its time limit
// passed) and goes in again is missed by one look: a few looks are taken.
std::set<pid_t> ThreadsInAccept()
{
    std::set<pid_t> found;
    for (int look = 0; look < 3; ++look) {
        if (look > 0)
            std::this_thread::sleep_for(2ms);
        DIR* folder = opendir("/proc/self/task");
        if (!folder)
            return found;
        while (dirent* entry = readdir(folder)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream syscall(std::string("/proc/self/task/") + entry->d_name + "/syscall");
            long number = -1;
            if (syscall >> number && number == SYS_accept4)
                found.insert(static_cast<pid_t>(std::stol(entry->d_name)));
        }
        closedir(folder);
    }
    return found;
}

// Whether the thread of this process is still there.
bool ThreadIsThere(pid_t thread)
{
    std::error_code error;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(thread), error);
}

// Holds routed commands until the test opens it.
class Gate {
public:
    void Wait(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mHeld;
        mOpened.wait_for(lock, limit, [&] { return mOpen; });
        --mHeld;
    }
    // The commands held now.
    size_t Held()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeld;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mOpened.notify_all();
    }
    // A router that holds each command until the gate opens (at most
    // kPatientWait), then answers "<done>" with the request inside.
    CmdAdapter::Router HoldingRouter()
    {
        return [this](const std::string& request, std::string& reply, const CmdAdapter::PeerUid&) {
            Wait(kPatientWait);
            reply = "<done>" + request + "</done>";
            return TWXError(kTWXSuccess);
        };
    }

private:
    std::mutex mMutex;
    std::condition_variable mOpened;
    bool mOpen = false;
    size_t mHeld = 0;
};

// Records the kernel's id of the thread that routed each command.
class RoutingThreads {
public:
    // A router that notes its thread and answers "<done>" with the request
    // inside.
    CmdAdapter::Router Router()
    {
        return [this](const std::string& request, std::string& reply, const CmdAdapter::PeerUid&) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mThreads.push_back(gettid());
            }
            reply = "<done>" + request + "</done>";
            return TWXError(kTWXSuccess);
        };
    }
    // Each command's thread, in the order they were routed.
    std::vector<pid_t> Threads()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreads;
    }

private:
    std::mutex mMutex;
    std::vector<pid_t> mThreads;
};

class ListenerTest : public ::testing::Test {
protected:
    // Port 0 on 127.0.0.1, short periods, the fake proxies and a router that
    // records each request and answers mReply. A client of a test may be
    // held up between its connect and its sends on a busy machine: the
    // header and the body may take as long as that (the tests of those
    // limits shorten them).
    LumoPCManager::Collaborators Collaborators()
    {
        LumoPCManager::Collaborators collaborators;
        collaborators.listenAddress = kLoopback;
        collaborators.listenPort = 0;
        collaborators.timing.firstPass = 10;
        collaborators.timing.headerWait = static_cast<unsigned>(kPatientWait.count());
        collaborators.timing.acceptWait = 100;
        collaborators.command.timing.bodyWait = static_cast<unsigned>(kPatientWait.count());
        collaborators.command.timing.replySeconds = 5;
        collaborators.makeClientProxy = [this](std::unique_ptr<NetSocket> client) {
            auto state = std::make_shared<ProxyState>();
            {
                std::lock_guard<std::mutex> lock(mMutex);
                state->number = static_cast<int>(mProxies.size()) + 1;
                mProxies.push_back(state);
            }
            return std::make_unique<FakeProxy>(state, mLog, std::move(client));
        };
        collaborators.command.routeCommand = [this](const std::string& request, std::string& reply,
                                                    const CmdAdapter::PeerUid& peerUid) {
            // Asked while the router runs, as the commands that act for a
            // user do, once the test lets it.
            mAskWhen.wait_for(kPatientWait);
            const std::optional<uid_t> uid = mAskPeerUid ? peerUid() : std::nullopt;
            std::lock_guard<std::mutex> lock(mMutex);
            mRequests.push_back(request);
            mPeerUids.push_back(uid);
            reply = mReply;
            return TWXError(kTWXSuccess);
        };
        return collaborators;
    }

    // Starts a listener and waits until it listens.
    void StartListener(LumoPCManager::Collaborators collaborators)
    {
        mListener = std::make_unique<LumoPCManager>(std::move(collaborators));
        ASSERT_EQ(mListener->Start(), 0);
        ASSERT_TRUE(WaitUntil([&] { return mListener->GetListenPort() != 0; }, kPatientWait));
        mPort = mListener->GetListenPort();
    }

    // Connects, sends the bytes, stops sending and reads until the service
    // closes; what the client received.
    std::string Exchange(const std::string& bytes, bool closeSending = true)
    {
        TestClient client(kLoopback, mPort);
        EXPECT_TRUE(client.Connected());
        EXPECT_TRUE(client.Send(bytes));
        if (closeSending)
            client.CloseSending();
        std::string received;
        EXPECT_TRUE(client.ReadUntilClosed(received)) << "the service did not close the connection";
        return received;
    }

    // Starts a listener of that many places whose router holds each command
    // until the gate opens, and takes every place with a "<busy/>" command
    // that the router holds (served, so never closed to make room); the
    // clients of those commands.
    std::vector<std::unique_ptr<TestClient>> StartWithEveryPlaceHeld(Gate& gate, size_t places,
                                                                     LumoPCManager::Collaborators collaborators)
    {
        collaborators.limits.connections = places;
        collaborators.command.routeCommand = gate.HoldingRouter();
        StartListener(std::move(collaborators));
        std::vector<std::unique_ptr<TestClient>> busy;
        for (size_t command = 0; command < places; ++command) {
            busy.push_back(std::make_unique<TestClient>(kLoopback, mPort));
            EXPECT_TRUE(busy.back()->Send(CommandRequest("<busy/>")));
        }
        EXPECT_TRUE(WaitUntil([&] { return gate.Held() == places; }, kPatientWait)) << gate.Held() << " held";
        return busy;
    }

    // Lets the held "<busy/>" commands go: each is answered, and there is
    // room for a new one again.
    void ExpectAnsweredOnceOpened(Gate& gate, std::vector<std::unique_ptr<TestClient>>& busy)
    {
        gate.Open();
        for (auto& client : busy) {
            std::string received;
            EXPECT_TRUE(client->ReadUntilClosed(received));
            EXPECT_EQ(AfterHeader(received), Literal("<done><busy/></done>\0"));
        }
        EXPECT_EQ(AfterHeader(Exchange(CommandRequest("<next/>"), false)), Literal("<done><next/></done>\0"));
    }

    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRequests;
    }
    std::shared_ptr<ProxyState> Proxy(size_t number)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return number >= 1 && number <= mProxies.size() ? mProxies[number - 1] : nullptr;
    }
    // Waits until no connection is served any more: every subscription sent
    // so far has its proxy in the list, or was refused. That is the end of a
    // subscription's step, not its proxy's lines: "proxy <n>: made" comes
    // before the proxy takes its place, and the connection is let go only
    // once it has.
    bool WaitForHandOvers()
    {
        return WaitUntil([&] { return mListener->GetConnectionCount() == 0; }, kPatientWait);
    }
    bool WaitForLine(const std::string& line)
    {
        return WaitUntil(
            [&] {
                for (const std::string& entry : mLog->Lines())
                    if (entry == line)
                        return true;
                return false;
            },
            kPatientWait);
    }

    TraceCapture mTrace{UTrace::kTraceSimple};
    std::shared_ptr<EventLog> mLog = std::make_shared<EventLog>();
    std::mutex mMutex;
    std::vector<std::string> mRequests;
    std::vector<std::optional<uid_t>> mPeerUids;
    std::atomic<bool> mAskPeerUid{false};
    // Set before the listener starts; ready unless a test holds the router.
    std::shared_future<void> mAskWhen = ReadyNow();
    std::vector<std::shared_ptr<ProxyState>> mProxies;
    std::string mReply = "<reply>ok</reply>";
    std::unique_ptr<LumoPCManager> mListener;
    uint16_t mPort = 0;
};

TEST_F(ListenerTest, ACommandRecordGetsExactlyOneReplyAndTheConnectionCloses)
{
    StartListener(Collaborators());
    const std::string command = "<TMCmd><CmdID>7</CmdID></TMCmd>";
    // Sent without closing: the service answers once the announced body is
    // in, and then closes.
    const std::string received = Exchange(CommandRequest(command), false);

    // Opcode 6, version 1, update type 0, reserved 0, 18 = 17 characters and
    // the NUL; then the reply and its NUL, and nothing more.
    EXPECT_EQ(received, Literal("TWXQVSVC\x06\x01\x00\x00\x00\x00\x00\x12"
                                "<reply>ok</reply>\0"));
    EXPECT_THAT(Requests(), ElementsAre(command));
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::Listen - TMCmd command connection."));
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::Listen - Creating new client connection socket on port 0"));
}

// The router learns whose client sent the command from the connection
// itself, while the client's end is established: a client that has stopped
// sending before the router asks is nobody, one that waits for its reply is
// found.
TEST_F(ListenerTest, TheRouterFindsTheUserOfTheClientFromItsConnection)
{
    mAskPeerUid = true;
    std::promise<void> stopped;
    mAskWhen = stopped.get_future().share();
    StartListener(Collaborators());
    const std::string command = "<TMCmd><CmdID>46</CmdID></TMCmd>";
    {
        TestClient client(kLoopback, mPort);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(CommandRequest(command)));
        client.CloseSending();
        stopped.set_value();
        std::string received;
        EXPECT_TRUE(client.ReadUntilClosed(received));
    }
    Exchange(CommandRequest(command), false);

    std::lock_guard<std::mutex> lock(mMutex);
    EXPECT_THAT(mPeerUids, ElementsAre(std::nullopt, std::optional<uid_t>(geteuid())));
}

TEST_F(ListenerTest, ABodyOfManyReadsIsRoutedWholeAndAnEmptyReplyIsStillAnswered)
{
    mReply.clear();
    StartListener(Collaborators());
    std::string command = "<TMCmd><CmdID>25</CmdID><Params><Name>";
    while (command.size() < 4999 - 24)
        command += static_cast<char>('a' + command.size() % 26);
    command += "</Name></Params></TMCmd>";
    ASSERT_EQ(command.size() + 1, 5000u);
    const std::string request = CommandRequest(command);

    TestClient client(kLoopback, mPort);
    ASSERT_TRUE(client.Connected());
    // In pieces, so that the body comes over several reads.
    ASSERT_TRUE(client.Send(request.substr(0, 16)));
    for (size_t offset = 16; offset < request.size(); offset += 1500) {
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(client.Send(request.substr(offset, 1500)));
    }
    std::string received;
    EXPECT_TRUE(client.ReadUntilClosed(received));

    EXPECT_THAT(Requests(), ElementsAre(command));
    // An empty reply: length 1, the NUL alone.
    EXPECT_EQ(received, Literal("TWXQVSVC\x06\x01\x00\x00\x00\x00\x00\x01\0"));
}

TEST_F(ListenerTest, TheOlderCommandFormIsReadAndClosedWithoutAnAnswer)
{
    StartListener(Collaborators());
    const std::string body = std::string("<TMCommand/>") + '\0';
    EXPECT_EQ(Exchange(ClientHeader(2, static_cast<uint32_t>(body.size())) + body, false), "");
    EXPECT_THAT(Requests(), IsEmpty());
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::Listen - TMCommand command connection."));
}

TEST_F(ListenerTest, BadHeadersAndCutBodiesAreClosedWithoutAReply)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.timing.headerWait = 300;
    collaborators.command.timing.bodyWait = 300;
    StartListener(std::move(collaborators));
    const std::string command = std::string("<TMCmd><CmdID>7</CmdID></TMCmd>") + '\0';
    struct Case {
        const char* what;
        std::string sent;
        bool closeSending;
        const char* trace;
    } cases[] = {
        {"a wrong magic", Literal("TWXNETTM\x03\x01\x00\x00\x00\x00\x00\x20") + command, false, kHeaderFailed},
        {"half a header, then the end", ClientHeader(3, 32).substr(0, 9), true, kHeaderFailed},
        {"half a header, then nothing more", ClientHeader(3, 32).substr(0, 9), false, kHeaderFailed},
        {"nothing at all", "", true, kHeaderFailed},
        {"a body over 1 MiB", ClientHeader(3, 1024 * 1024 + 1) + command, false,
         "LumoPCManager::Listen - Body length 1048577 is over the limit of 1048576.  Disconnecting."},
        {"a body over 16 MiB", ClientHeader(3, 16 * 1024 * 1024 + 1) + command, false,
         "LumoPCManager::Listen - Body length 16777217 is over the limit of 1048576.  Disconnecting."},
        {"opcode 5", ClientHeader(5, 0), false, kInvalidOpcode},
        {"opcode 6 from a client", ClientHeader(6, 0), false, kInvalidOpcode},
        {"opcode 0", ClientHeader(0, 0), false, kInvalidOpcode},
        {"a body cut short, then the end", ClientHeader(3, 100) + command, true,
         "CmdAdapter::RecvAndProcessCommand - Receive of the command failed after 32 of 100 bytes"},
        {"a body cut short, then nothing more", ClientHeader(3, 100) + command, false,
         "CmdAdapter::RecvAndProcessCommand - Receive of the command failed after 32 of 100 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Exchange(c.sent, c.closeSending), "");
        // The time limits close what a client leaves hanging.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        EXPECT_TRUE(WaitUntil([&] { return mTrace.Contains(c.trace); }, kPatientWait));
    }
    EXPECT_THAT(Requests(), IsEmpty());
    EXPECT_EQ(Proxy(1), nullptr);

    // 1 MiB itself is a body the listener waits for; only the two bodies
    // cut short got that far before.
    EXPECT_EQ(mTrace.Count("LumoPCManager::Listen - TMCmd command connection."), 2u);
    EXPECT_EQ(Exchange(ClientHeader(3, 1024 * 1024) + command, true), "");
    EXPECT_EQ(mTrace.Count("LumoPCManager::Listen - TMCmd command connection."), 3u);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return mTrace.Contains("CmdAdapter::RecvAndProcessCommand - Receive of the command failed after 32 of "
                                   "1048576 bytes");
        },
        kPatientWait));
}

TEST_F(ListenerTest, SubscriptionsBecomeProxiesAndDeadOnesAreDeletedWithoutWaitingForAnotherConnection)
{
    StartListener(Collaborators());
    // Opcode 1 is registered for updates, opcode 8 is not; a body length is
    // not looked at.
    TestClient first(kLoopback, mPort);
    ASSERT_TRUE(first.Send(ClientHeader(1, 0)));
    ASSERT_TRUE(WaitForLine("proxy 1: register"));
    TestClient second(kLoopback, mPort);
    ASSERT_TRUE(second.Send(ClientHeader(8, 1234)));
    ASSERT_TRUE(WaitForLine("proxy 2: made"));
    TestClient third(kLoopback, mPort);
    ASSERT_TRUE(third.Send(ClientHeader(1, 0)));
    ASSERT_TRUE(WaitForLine("proxy 3: register"));
    ASSERT_TRUE(WaitForHandOvers());
    EXPECT_THAT(mLog->Lines(), ElementsAre("proxy 1: made", "proxy 1: register", "proxy 2: made", "proxy 3: made",
                                           "proxy 3: register"));
    EXPECT_EQ(mListener->GetClientProxyCount(), 3u);
    EXPECT_EQ(mTrace.MessagesStartingWith("LumoPCManager::Listen - New client connection ").size(), 3u);
    // A subscription is not a served connection any more.
    EXPECT_EQ(mListener->GetConnectionCount(), 0u);

    // Two die: with no other client coming, each is taken out of the
    // listener list and deleted, and the live one stays.
    mLog->Clear();
    Proxy(1)->alive.store(false);
    Proxy(3)->alive.store(false);
    ASSERT_TRUE(WaitForLine("proxy 1: deleted"));
    ASSERT_TRUE(WaitForLine("proxy 3: deleted"));
    const std::vector<std::string> lines = mLog->Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const char* number : {"1", "3"}) {
        const auto unregistered = std::find(lines.begin(), lines.end(), std::string("proxy ") + number + ": unregister");
        const auto deleted = std::find(lines.begin(), lines.end(), std::string("proxy ") + number + ": deleted");
        EXPECT_LT(unregistered, deleted) << number;
    }
    EXPECT_EQ(mListener->GetClientProxyCount(), 1u);
    EXPECT_EQ(mTrace.MessagesStartingWith("LumoPCManager::cullClientProxies - Removing client proxy = ").size(), 2u);

    // The listener's end takes the rest out of the listener list and deletes
    // them, the last first.
    TestClient fourth(kLoopback, mPort);
    ASSERT_TRUE(fourth.Send(ClientHeader(8, 0)));
    ASSERT_TRUE(WaitForLine("proxy 4: made"));
    mLog->Clear();
    mListener.reset();
    EXPECT_THAT(mLog->Lines(), ElementsAre("proxy 4: unregister", "proxy 4: deleted", "proxy 2: unregister",
                                           "proxy 2: deleted"));
}

TEST_F(ListenerTest, ACullRemovesOnlyTheLastDeadProxy)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    // Dead proxies are looked for only every acceptWait, or when the cap is
    // reached.
    collaborators.timing.acceptWait = 60000;
    StartListener(std::move(collaborators));
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int number = 1; number <= 3; ++number) {
        clients.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(clients.back()->Send(ClientHeader(8, 0)));
        ASSERT_TRUE(WaitForLine("proxy " + std::to_string(number) + ": made"));
        // In the list in the order they came, before the next one comes.
        ASSERT_TRUE(WaitForHandOvers());
    }
    for (size_t number = 1; number <= 3; ++number)
        Proxy(number)->alive.store(false);
    mLog->Clear();
    mListener->cullClientProxies();
    EXPECT_THAT(mLog->Lines(), ElementsAre("proxy 3: unregister", "proxy 3: deleted"));
    mListener->cullClientProxies();
    EXPECT_THAT(mLog->Lines(), ElementsAre("proxy 3: unregister", "proxy 3: deleted", "proxy 2: unregister",
                                           "proxy 2: deleted"));
    EXPECT_EQ(mListener->GetClientProxyCount(), 1u);
}

TEST_F(ListenerTest, ClientProxiesAreCappedAndADeadOneMakesRoom)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.limits.clientProxies = 2;
    // Its clients are ordinary users, who take no place from others.
    collaborators.mayChange = [](uid_t) { return false; };
    StartListener(std::move(collaborators));
    TestClient first(kLoopback, mPort);
    ASSERT_TRUE(first.Send(ClientHeader(1, 0)));
    TestClient second(kLoopback, mPort);
    ASSERT_TRUE(second.Send(ClientHeader(8, 0)));
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetClientProxyCount() == 2; }, kPatientWait));

    // A third is closed without a proxy being made.
    EXPECT_EQ(Exchange(ClientHeader(1, 0), false), "");
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::Listen - 2 client connections are open.  Disconnecting."));
    EXPECT_EQ(Proxy(3), nullptr);

    // Once one has died there is room again.
    Proxy(1)->alive.store(false);
    TestClient fourth(kLoopback, mPort);
    ASSERT_TRUE(fourth.Send(ClientHeader(1, 0)));
    ASSERT_TRUE(WaitForLine("proxy 3: register"));
    EXPECT_EQ(mListener->GetClientProxyCount(), 2u);
}

// The places are shared by user: an ordinary user holds at most its share,
// and none when all are taken; a privileged client (here uid 0 and 1000) is
// never shut out: the oldest subscription of the user that holds the most
// is closed for it (of users that hold as many, the one whose oldest came
// first). A client whose user cannot be found is nobody, never privileged.
TEST_F(ListenerTest, PlacesAreSharedByUserAndAPrivilegedClientTakesThePlaceOfTheOldestOfTheUserHoldingMost)
{
    std::mutex uidsMutex;
    std::optional<uid_t> nextUid;
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.limits.clientProxies = 6;
    collaborators.peerUid = [&](const NetSocket&) {
        std::lock_guard<std::mutex> lock(uidsMutex);
        return nextUid;
    };
    collaborators.mayChange = [](uid_t uid) { return uid == 0 || uid == 1000; };
    StartListener(std::move(collaborators));

    const std::string full = "LumoPCManager::Listen - 6 client connections are open.  Disconnecting.";
    struct Step {
        std::optional<uid_t> uid;
        uint8_t opcode;
        // The proxy lines the subscription leads to, or the refusal's trace.
        std::vector<std::string> lines;
        std::string refusal;
    } steps[] = {
        {1001, 8, {"proxy 1: made"}, ""},
        {1001, 1, {"proxy 2: made", "proxy 2: register"}, ""},
        {1002, 1, {"proxy 3: made", "proxy 3: register"}, ""},
        {1002, 1, {"proxy 4: made", "proxy 4: register"}, ""},
        {1002, 8, {"proxy 5: made"}, ""},
        {1002, 1, {"proxy 6: made", "proxy 6: register"}, ""},
        {1002, 1, {}, "LumoPCManager::Listen - uid 1002 holds 4 client connections.  Disconnecting."},
        {1003, 1, {}, full},
        {std::nullopt, 1, {}, full},
        // 1002 holds the most.
        {0, 1, {"proxy 7: made", "proxy 7: register", "proxy 3: unregister", "proxy 3: deleted"}, ""},
        {1000, 1, {"proxy 8: made", "proxy 8: register", "proxy 4: unregister", "proxy 4: deleted"}, ""},
        // 1001 and 1002 hold two each: 1001's came first.
        {1000, 8, {"proxy 9: made", "proxy 1: unregister", "proxy 1: deleted"}, ""},
    };
    std::vector<std::unique_ptr<TestClient>> clients;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(clients.size() + 1) + ": uid " +
                     (step.uid ? std::to_string(*step.uid) : std::string("unknown")));
        {
            std::lock_guard<std::mutex> lock(uidsMutex);
            nextUid = step.uid;
        }
        mLog->Clear();
        clients.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(clients.back()->Send(ClientHeader(step.opcode, 0)));
        if (step.lines.empty()) {
            std::string received;
            EXPECT_TRUE(clients.back()->ReadUntilClosed(received));
            EXPECT_TRUE(WaitUntil([&] { return mTrace.Contains(step.refusal); }, kPatientWait));
        } else {
            ASSERT_TRUE(WaitForLine(step.lines.back()));
        }
        ASSERT_TRUE(WaitForHandOvers());
        EXPECT_EQ(mLog->Lines(), step.lines);
        EXPECT_EQ(mListener->GetClientProxyCount(), std::min<size_t>(clients.size(), 6u));
    }
    EXPECT_EQ(mTrace.Count(full), 2u);
    EXPECT_EQ(mTrace.MessagesStartingWith("LumoPCManager::Listen - 6 client connections are open.  Closing client "
                                          "proxy = ")
                  .size(),
              3u);
}

// Whether a client is privileged may be a slow question (logind over the
// system bus, which may hang). A user that holds its share is refused before
// that question is asked for it, its subscriptions still waiting for their
// answer counted too, so that a flood of one user's subscriptions holds no
// connection places waiting; a user found privileged for a place it holds
// may go beyond its share.
TEST_F(ListenerTest, AUserBeyondItsShareIsRefusedBeforeItsPrivilegeIsLookedUp)
{
    std::mutex askedMutex;
    std::map<uid_t, int> asked;
    Gate answers;
    std::atomic<uid_t> nextUid{1002};
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.peerUid = [&](const NetSocket&) { return std::optional<uid_t>(nextUid.load()); };
    collaborators.mayChange = [&](uid_t uid) {
        {
            std::lock_guard<std::mutex> lock(askedMutex);
            ++asked[uid];
        }
        answers.Wait(kPatientWait);
        return uid == 1000;
    };
    auto askedFor = [&](uid_t uid) {
        std::lock_guard<std::mutex> lock(askedMutex);
        return asked[uid];
    };
    StartListener(std::move(collaborators));

    // Ten at once: four wait for the answer, six are refused meanwhile.
    const std::string beyondShare = "LumoPCManager::Listen - uid 1002 holds 4 client connections.  Disconnecting.";
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(clients.back()->Send(ClientHeader(1, 0)));
    }
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Count(beyondShare) == 6 && askedFor(1002) == 4; }, kPatientWait))
        << mTrace.Count(beyondShare) << " refused, " << askedFor(1002) << " asked";
    EXPECT_EQ(mListener->GetClientProxyCount(), 0u);
    answers.Open();
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetClientProxyCount() == 4; }, kPatientWait));

    // Once they hold their places, the next is refused without a question.
    EXPECT_EQ(Exchange(ClientHeader(1, 0), false), "");
    EXPECT_EQ(mTrace.Count(beyondShare), 7u);
    EXPECT_EQ(askedFor(1002), 4);

    // A privileged user is asked each time, and takes places beyond a share.
    nextUid.store(1000);
    for (int i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(clients.back()->Send(ClientHeader(1, 0)));
        ASSERT_TRUE(
            WaitUntil([&] { return mListener->GetClientProxyCount() == 5u + static_cast<size_t>(i); }, kPatientWait));
    }
    EXPECT_EQ(askedFor(1000), 6);
    // The threads that served the flood and now wait beyond the spare ones
    // end, as after any burst of connections.
    EXPECT_TRUE(WaitUntil([] { return CmdAdapter::WaitingThreads() <= CmdAdapter::kSpareThreads; }, kPatientWait));
}

TEST_F(ListenerTest, WithoutAProxyFactoryASubscriptionIsClosed)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.makeClientProxy = nullptr;
    StartListener(std::move(collaborators));
    EXPECT_EQ(Exchange(ClientHeader(1, 0), false), "");
    EXPECT_EQ(mListener->GetClientProxyCount(), 0u);
}

TEST_F(ListenerTest, APortAlreadyTakenIsTriedAgainAndAgainUntilItIsFree)
{
    NetSocket holder;
    ASSERT_TRUE(holder.Listen(kLoopback, 0, 8));
    uint32_t address = 0;
    uint16_t port = 0;
    holder.GetBoundAddress(address, port);

    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.listenPort = port;
    mListener = std::make_unique<LumoPCManager>(std::move(collaborators));
    ASSERT_EQ(mListener->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Count(kListenFailed) >= 5; }, kPatientWait));
    EXPECT_GE(mTrace.Count("LumoPCManager::LumoPCListener::HandleTimeoutEvent - The manager return a Listen error."),
              4u);
    EXPECT_GE(mTrace.Count("LumoPCManager::Listen - Creating new client connection socket on port " +
                           std::to_string(port)),
              5u);
    EXPECT_EQ(mListener->GetListenPort(), 0);

    // Once the port is free, the next pass listens on it and serves.
    holder.Shutdown();
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetListenPort() == port; }, kPatientWait));
    mPort = port;
    EXPECT_EQ(AfterHeader(Exchange(CommandRequest("<TMCmd><CmdID>7</CmdID></TMCmd>"))), Literal("<reply>ok</reply>\0"));
}

TEST_F(ListenerTest, StopEndsTheAcceptAtOnceAndNobodyIsListeningAfterwards)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    // Far more than the test waits: the accept must end because the socket
    // was shut down, not because the thread was cut off, and the pass of the
    // thread "tLumoPCManager" because Stop ended it, not because its time
    // passed.
    collaborators.timing.stopWait = 60000;
    collaborators.timing.acceptWait = 60000;
    StartListener(std::move(collaborators));
    EXPECT_TRUE(mListener->IsRunning());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mListener->Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(mListener->IsRunning());
    EXPECT_EQ(mListener->GetListenPort(), 0);
    TestClient late(kLoopback, mPort);
    EXPECT_FALSE(late.Connected());

    // Started again, it listens again.
    ASSERT_EQ(mListener->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetListenPort() != 0; }, kPatientWait));
}

// A subscription whose header has been read is still being handed over to
// its proxy when the listener stops: Stop returns only once the proxy is in
// the list, and the listener's end then deletes it; the listener is never
// gone under the thread that hands the subscription over.
TEST_F(ListenerTest, StopWaitsForASubscriptionThatIsBeingHandedOverToItsProxy)
{
    std::promise<void> handing;
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.makeClientProxy = [&handing, make = std::move(collaborators.makeClientProxy)](
                                        std::unique_ptr<NetSocket> client) {
        handing.set_value();
        std::this_thread::sleep_for(300ms);
        return make(std::move(client));
    };
    StartListener(std::move(collaborators));
    TestClient client(kLoopback, mPort);
    ASSERT_TRUE(client.Send(ClientHeader(1, 0)));
    ASSERT_EQ(handing.get_future().wait_for(kPatientWait), std::future_status::ready);

    EXPECT_EQ(mListener->Stop(), 0);
    EXPECT_EQ(mListener->GetClientProxyCount(), 1u);
    EXPECT_THAT(mLog->Lines(), ElementsAre("proxy 1: made", "proxy 1: register"));
    mListener.reset();
    // Were the thread still handing the subscription over, it would meet a
    // listener that is gone here.
    EXPECT_TRUE(WaitForLine("proxy 1: deleted"));
    EXPECT_THAT(mLog->Lines(),
                ElementsAre("proxy 1: made", "proxy 1: register", "proxy 1: unregister", "proxy 1: deleted"));
}

TEST_F(ListenerTest, FiveHundredConnectionsOfGarbageLeaveTheListenerServing)
{
    StartListener(Collaborators());
    const std::string command = std::string("<TMCmd><CmdID>7</CmdID></TMCmd>") + '\0';
    const std::string garbage[] = {
        Literal("\x00\xff\x13\x37GET / HTTP/1.0\r\n\r\n"),
        ClientHeader(3, 40).substr(0, 7),
        std::string(),
        ClientHeader(3, 0xFFFFFFFF) + command,
        ClientHeader(5, 0),
        ClientHeader(3, 100) + command,
        Literal("twxqvsvc\x03\x01\x00\x00\x00\x00\x00\x20") + command,
        ClientHeader(2, 3) + "ab",
    };
    const size_t descriptors = OpenDescriptors();
    for (int connection = 0; connection < 500; ++connection) {
        TestClient client(kLoopback, mPort);
        ASSERT_TRUE(client.Connected()) << connection;
        const std::string& sent = garbage[connection % (sizeof garbage / sizeof garbage[0])];
        ASSERT_TRUE(client.Send(sent));
        client.CloseSending();
        std::string received;
        ASSERT_TRUE(client.ReadUntilClosed(received)) << connection;
        EXPECT_EQ(received, "") << connection;
    }
    EXPECT_THAT(Requests(), IsEmpty());
    EXPECT_EQ(Proxy(1), nullptr);

    EXPECT_EQ(AfterHeader(Exchange(CommandRequest("<TMCmd><CmdID>7</CmdID></TMCmd>"))), Literal("<reply>ok</reply>\0"));
    EXPECT_EQ(Requests().size(), 1u);
    // Every connection was closed on the service's side too.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptors; }, kPatientWait))
        << OpenDescriptors() << " descriptors, " << descriptors << " before";
}

TEST_F(ListenerTest, CommandsAreAnsweredOneAfterAnotherWithoutPauseAndASlowOneHoldsNoOtherBack)
{
    // The first command's routing waits until the test lets it go.
    Gate gate;
    LumoPCManager::Collaborators collaborators = Collaborators();
    // A pause between connections would be a long one here: a pass of the
    // thread "tLumoPCManager", a command thread's start or the return of an
    // accept takes a second.
    collaborators.timing.acceptWait = 1000;
    collaborators.timing.nextPass = 1000;
    collaborators.command.timing.startPeriod = 1000;
    collaborators.command.routeCommand = [&](const std::string& request, std::string& reply,
                                             const CmdAdapter::PeerUid&) {
        if (request == "<slow/>")
            gate.Wait(kPatientWait);
        reply = "<done>" + request + "</done>";
        return TWXError(kTWXSuccess);
    };
    StartListener(std::move(collaborators));

    TestClient slow(kLoopback, mPort);
    ASSERT_TRUE(slow.Send(CommandRequest("<slow/>")));

    // Meanwhile others are served, each on its own connection, without a
    // wait between one connection and the next.
    const auto start = std::chrono::steady_clock::now();
    for (int command = 0; command < 50; ++command) {
        const std::string text = "<quick>" + std::to_string(command) + "</quick>";
        ASSERT_EQ(AfterHeader(Exchange(CommandRequest(text), false)), "<done>" + text + "</done>" + '\0');
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    gate.Open();
    std::string received;
    EXPECT_TRUE(slow.ReadUntilClosed(received));
    EXPECT_EQ(AfterHeader(received), Literal("<done><slow/></done>\0"));
}

TEST_F(ListenerTest, CommandThreadsAreKeptForTheNextConnectionsAndAnIdleOneStillHoldsNoOtherBack)
{
    RoutingThreads routed;
    LumoPCManager::Collaborators collaborators = Collaborators();
    // A command held back would wait a minute here: for a silent
    // connection's header to time out, or for the pass of the thread
    // "tLumoPCManager" to start a thread for the accept.
    collaborators.timing.headerWait = 60000;
    collaborators.timing.acceptWait = 60000;
    collaborators.command.routeCommand = routed.Router();
    StartListener(std::move(collaborators));
    // The threads that served the connections of the tests before this one,
    // beyond the spare ones, end first.
    ASSERT_TRUE(WaitUntil([] { return CmdAdapter::WaitingThreads() <= CmdAdapter::kSpareThreads; }, kPatientWait))
        << CmdAdapter::WaitingThreads() << " threads wait";

    // One after another: each is served by a thread that waited for it, not
    // by a thread started for it.
    for (int command = 0; command < 20; ++command) {
        const std::string text = "<c>" + std::to_string(command) + "</c>";
        ASSERT_EQ(AfterHeader(Exchange(CommandRequest(text), false)), "<done>" + text + "</done>" + '\0');
    }
    {
        std::vector<pid_t> threads = routed.Threads();
        std::sort(threads.begin(), threads.end());
        threads.erase(std::unique(threads.begin(), threads.end()), threads.end());
        // The threads kept waiting, and one more when a command came before
        // the last one's thread was back.
        EXPECT_LE(threads.size(), CmdAdapter::kSpareThreads + 1) << "of 20 commands";
    }
    EXPECT_GE(CmdAdapter::WaitingThreads(), 1u);

    // More silent connections than threads wait: each has a thread of its
    // own, and a command that comes after them is answered at once.
    std::vector<std::unique_ptr<TestClient>> silent;
    for (size_t connection = 0; connection < CmdAdapter::kMostWaiting + 4; ++connection) {
        silent.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(silent.back()->Connected());
    }
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == silent.size(); }, kPatientWait));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AfterHeader(Exchange(CommandRequest("<after/>"), false)), Literal("<done><after/></done>\0"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // Once they have gone, no more threads wait than the most that may.
    silent.clear();
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == 0; }, kPatientWait));
    EXPECT_LE(CmdAdapter::WaitingThreads(), CmdAdapter::kMostWaiting);
}

// The command threads wait in the accept themselves: the one the system
// wakes for a connection serves it, with no other thread in between, and
// connections that never send their header, or send half of it, hold no
// command back.
TEST_F(ListenerTest, ACommandIsServedByTheThreadThatAcceptedItWhileSilentAndSlowClientsWait)
{
    RoutingThreads routed;
    LumoPCManager::Collaborators collaborators = Collaborators();
    // A command held back would wait a minute here: for the silent or the
    // slow connection's header to time out, or for the pass of the thread
    // "tLumoPCManager" to start a thread for the accept. Both connections
    // still wait when the test ends.
    collaborators.timing.headerWait = 60000;
    collaborators.timing.acceptWait = 60000;
    collaborators.command.routeCommand = routed.Router();
    StartListener(std::move(collaborators));

    TestClient silent(kLoopback, mPort);
    TestClient slow(kLoopback, mPort);
    ASSERT_TRUE(silent.Connected());
    ASSERT_TRUE(slow.Send(ClientHeader(3, 40).substr(0, 9)));
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == 2; }, kPatientWait));

    for (int command = 0; command < 5; ++command) {
        SCOPED_TRACE(command);
        // Every command thread that waits is in the accept, the one that
        // served the last command among them (or gone): none is on its way
        // there, so the thread that takes the next connection is one of
        // these.
        const std::vector<pid_t> before = routed.Threads();
        std::set<pid_t> accepting;
        ASSERT_TRUE(WaitUntil(
            [&] {
                accepting = ThreadsInAccept();
                return !accepting.empty() && accepting.size() >= CmdAdapter::WaitingThreads() &&
                       (before.empty() || accepting.count(before.back()) == 1 || !ThreadIsThere(before.back()));
            },
            kPatientWait))
            << accepting.size() << " threads in the accept, " << CmdAdapter::WaitingThreads() << " waiting";
        const std::string text = "<c>" + std::to_string(command) + "</c>";
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(AfterHeader(Exchange(CommandRequest(text), false)), "<done>" + text + "</done>" + '\0');
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        const std::vector<pid_t> routedOn = routed.Threads();
        ASSERT_EQ(routedOn.size(), static_cast<size_t>(command) + 1);
        EXPECT_EQ(accepting.count(routedOn.back()), 1u) << "routed on a thread that was not in the accept";
    }
    // Both still wait for their header, each on a thread of its own.
    EXPECT_EQ(mListener->GetConnectionCount(), 2u);
}

// Stop shuts the listening socket down, which ends every command thread's
// accept at once, and returns only when none of them is in the listener's
// accept any more: the listener and its socket can go, and the threads serve
// the next listener.
TEST_F(ListenerTest, StopReturnsWithNoCommandThreadLeftInTheAccept)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    // An accept comes back by itself only after a second here.
    collaborators.timing.acceptWait = 60000;
    // The silent connections wait until the test closes them.
    collaborators.timing.headerWait = 60000;
    StartListener(collaborators);
    {
        // Connections served at once leave several threads in the accept.
        std::vector<std::unique_ptr<TestClient>> silent;
        for (int connection = 0; connection < 3; ++connection)
            silent.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == 3; }, kPatientWait));
    }
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == 0; }, kPatientWait));
    ASSERT_TRUE(WaitUntil([&] { return ThreadsInAccept().size() >= 2; }, kPatientWait));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mListener->Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_THAT(ThreadsInAccept(), IsEmpty());
    mListener.reset();
    EXPECT_THAT(ThreadsInAccept(), IsEmpty());

    StartListener(collaborators);
    EXPECT_EQ(AfterHeader(Exchange(CommandRequest("<TMCmd><CmdID>7</CmdID></TMCmd>"), false)),
              Literal("<reply>ok</reply>\0"));
}

// The threads that come back to the accept after their connections wait
// there, no more than kMostWaiting of them; those beyond kSpareThreads end
// once they have waited kSpareWait, and the rest keep accepting.
TEST_F(ListenerTest, SpareCommandThreadsBeyondTheLimitEnd)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    // The silent connections wait until the test closes them.
    collaborators.timing.headerWait = 60000;
    StartListener(std::move(collaborators));
    {
        std::vector<std::unique_ptr<TestClient>> silent;
        for (size_t connection = 0; connection < CmdAdapter::kMostWaiting + 4; ++connection)
            silent.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == silent.size(); }, kPatientWait));
    }
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == 0; }, kPatientWait));
    EXPECT_TRUE(WaitUntil([&] { return ThreadsInAccept().size() > CmdAdapter::kSpareThreads; }, kPatientWait));
    EXPECT_LE(CmdAdapter::WaitingThreads(), CmdAdapter::kMostWaiting);

    ASSERT_TRUE(WaitUntil([&] { return CmdAdapter::WaitingThreads() == CmdAdapter::kSpareThreads; }, kPatientWait))
        << CmdAdapter::WaitingThreads() << " threads wait";
    EXPECT_TRUE(WaitUntil([&] { return ThreadsInAccept().size() == CmdAdapter::kSpareThreads; }, kPatientWait));
    EXPECT_EQ(AfterHeader(Exchange(CommandRequest("<TMCmd><CmdID>7</CmdID></TMCmd>"), false)),
              Literal("<reply>ok</reply>\0"));
}

// While every place is taken by a command being routed, new connections are
// closed after admitWait as before; only the threads that already waited in
// the accept take them meanwhile, so a flood of them starts no threads.
TEST_F(ListenerTest, WhileEveryPlaceIsBusyAFloodOfConnectionsStartsNoThreads)
{
    Gate gate;
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.timing.admitWait = 100;
    std::vector<std::unique_ptr<TestClient>> busy = StartWithEveryPlaceHeld(gate, 2, collaborators);
    ASSERT_EQ(gate.Held(), 2u);
    const size_t before = Threads();

    std::atomic<bool> flooding{true};
    std::atomic<size_t> most{before};
    std::thread sampler([&] {
        while (flooding.load()) {
            most.store(std::max(most.load(), Threads()));
            std::this_thread::sleep_for(5ms);
        }
    });
    constexpr size_t kFlood = 24;
    std::vector<std::unique_ptr<TestClient>> flood;
    for (size_t client = 0; client < kFlood; ++client) {
        flood.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        EXPECT_TRUE(flood.back()->Send(CommandRequest("<late/>")));
    }
    for (auto& client : flood) {
        std::string received;
        EXPECT_TRUE(client->ReadUntilClosed(received));
        EXPECT_EQ(received, "");
    }
    flooding.store(false);
    sampler.join();
    EXPECT_LE(most.load(), before + CmdAdapter::kMostWaiting + 1) << before << " threads before";
    EXPECT_EQ(mTrace.Count("LumoPCManager::Listen - 2 connections are being served.  Disconnecting."), kFlood);

    ExpectAnsweredOnceOpened(gate, busy);
}

// A flood that comes while every place is busy waits in the listening
// socket's queue behind the connection that waits for a place: once that
// one has been refused, the rest are refused at once, each within a moment
// of its coming, rather than each after a wait of its own in turn.
TEST_F(ListenerTest, WhileEveryPlaceIsBusyEachConnectionOfAFloodIsClosedWithinAMomentOfItsComing)
{
    Gate gate;
    LumoPCManager::Collaborators collaborators = Collaborators();
    // A second each, in turn, would close the last of the flood many
    // seconds after it came.
    collaborators.timing.admitWait = 1000;
    std::vector<std::unique_ptr<TestClient>> busy = StartWithEveryPlaceHeld(gate, 2, collaborators);
    ASSERT_EQ(gate.Held(), 2u);

    // All at once, each timed from its connect until the service closes it.
    constexpr size_t kFlood = 24;
    std::vector<std::chrono::steady_clock::duration> took(kFlood);
    std::vector<std::string> received(kFlood);
    std::vector<char> closed(kFlood, 0);
    std::vector<std::thread> flood;
    for (size_t client = 0; client < kFlood; ++client)
        flood.emplace_back([&, client] {
            const auto start = std::chrono::steady_clock::now();
            TestClient late(kLoopback, mPort);
            late.Send(CommandRequest("<late/>"));
            closed[client] = late.ReadUntilClosed(received[client]);
            took[client] = std::chrono::steady_clock::now() - start;
        });
    for (std::thread& client : flood)
        client.join();
    for (size_t client = 0; client < kFlood; ++client) {
        SCOPED_TRACE(client);
        EXPECT_TRUE(closed[client]);
        EXPECT_EQ(received[client], "");
        // The wait of the one before it, and its own, with room for a busy
        // machine.
        EXPECT_LT(took[client], 6s);
    }
    EXPECT_EQ(mTrace.Count("LumoPCManager::Listen - 2 connections are being served.  Disconnecting."), kFlood);

    ExpectAnsweredOnceOpened(gate, busy);
}

// Listen, called on a listener that was not started, still accepts one
// connection itself and hands it to a command thread; and a connection handed
// in goes to a thread at once while the command threads wait in another
// listener's accept.
TEST_F(ListenerTest, ListenAndHandedConnectionsStillGoToACommandThread)
{
    mListener = std::make_unique<LumoPCManager>(Collaborators());
    EXPECT_EQ(mListener->Listen(), 0);
    mPort = mListener->GetListenPort();
    ASSERT_NE(mPort, 0);
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::Listen - Creating new client connection socket on port 0"));
    TestClient client(kLoopback, mPort);
    ASSERT_TRUE(client.Send(CommandRequest("<TMCmd><CmdID>7</CmdID></TMCmd>")));
    EXPECT_EQ(mListener->Listen(), 0);
    std::string received;
    EXPECT_TRUE(client.ReadUntilClosed(received));
    EXPECT_EQ(AfterHeader(received), Literal("<reply>ok</reply>\0"));

    LumoPCManager::Collaborators collaborators = Collaborators();
    const CmdAdapter::Options options = collaborators.command;
    auto started = std::make_unique<LumoPCManager>(std::move(collaborators));
    ASSERT_EQ(started->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !ThreadsInAccept().empty(); }, kPatientWait));
    NetSocket listening;
    ASSERT_TRUE(listening.Listen(kLoopback, 0, 4));
    uint32_t address = 0;
    uint16_t port = 0;
    listening.GetBoundAddress(address, port);
    TestClient handed(kLoopback, port);
    const std::string body = std::string("<TMCmd><CmdID>7</CmdID></TMCmd>") + '\0';
    ASSERT_TRUE(handed.Send(body));
    std::unique_ptr<NetSocket> accepted = listening.Accept();
    ASSERT_NE(accepted, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(CmdAdapter::newCmdAdapter(std::move(accepted), CmdAdapter::kConnectionTMCmd,
                                          static_cast<uint32_t>(body.size()), options));
    std::string answered;
    EXPECT_TRUE(handed.ReadUntilClosed(answered));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(AfterHeader(answered), Literal("<reply>ok</reply>\0"));
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(ListenerTest, WithoutARouterACommandIsAnsweredAsNotAvailable)
{
    const TWXComponents saved = TWXError::GetDefaultComponent();
    TWXError::SetDefaultComponent(kTWXComponentTransportManager);
    LumoPCManager::Collaborators collaborators = Collaborators();
    collaborators.command.routeCommand = nullptr;
    StartListener(std::move(collaborators));

    const std::string received =
        Exchange(CommandRequest("<TMCmd><CmdID>25</CmdID><ESAID>DX123</ESAID><Params/></TMCmd>"), false);
    TWXError::SetDefaultComponent(saved);
    ASSERT_GT(received.size(), 17u);
    EXPECT_EQ(received.substr(0, 12), Literal("TWXQVSVC\x06\x01\x00\x00"));
    EXPECT_EQ(received.back(), '\0');
    const TMCmd reply(received.substr(16, received.size() - 17));
    EXPECT_EQ(static_cast<TMCmd::ECommands>(reply), TMCmd::eCmdRename);
    // Component 2, code 12.
    EXPECT_EQ(reply["Result"].GetNodeText(), "8589934604");
    EXPECT_EQ(reply["ESAID"].GetNodeText(), "");
}

// ---------------------------------------------------------------- slow and greedy clients

TEST_F(ListenerTest, SilentAndSlowClientsHoldNoCommandBack)
{
    AllowDescriptors(4096);
    LumoPCManager::Collaborators collaborators = Collaborators();
    // A minute: the command below is answered long before any of these
    // connections would have timed out, unless it waited for them.
    collaborators.timing.headerWait = 60000;
    StartListener(std::move(collaborators));
    const size_t threads = Threads();

    // 500 connections that send nothing, then 20 that send half a header and
    // stall.
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int connection = 0; connection < 520; ++connection) {
        clients.push_back(std::make_unique<TestClient>(kLoopback, mPort));
        ASSERT_TRUE(clients.back()->Connected()) << connection;
        if (connection >= 500) {
            ASSERT_TRUE(clients.back()->Send(ClientHeader(3, 40).substr(0, 9)));
        }
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AfterHeader(Exchange(CommandRequest("<TMCmd><CmdID>7</CmdID></TMCmd>"), false)),
              Literal("<reply>ok</reply>\0"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

    // What they hold is bounded: the oldest idle ones were closed to make
    // room, and their threads are gone.
    EXPECT_LE(mListener->GetConnectionCount(), 64u);
    EXPECT_TRUE(WaitUntil([&] { return Threads() <= threads + 64 + 4; }, kPatientWait)) << Threads() << " threads";
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::Listen - 64 connections are being served.  The oldest idle one was "
                                "closed."));
    int error = 0;
    char byte = 0;
    EXPECT_EQ(clients.front()->ReadSome(&byte, 1, kPatientWait, error), 0u);
    EXPECT_EQ(error, ENOTCONN) << "the oldest silent connection is closed";
}

TEST_F(ListenerTest, WhenEveryPlaceIsBusyANewConnectionWaitsAMomentAndIsThenClosed)
{
    // Three commands being routed fill every place; none is idle.
    Gate gate;
    std::vector<std::unique_ptr<TestClient>> busy = StartWithEveryPlaceHeld(gate, 3, Collaborators());
    ASSERT_EQ(gate.Held(), 3u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(CommandRequest("<late/>"), false), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::Listen - 3 connections are being served.  Disconnecting."));

    // Once they are answered there is room again.
    ExpectAnsweredOnceOpened(gate, busy);
}

TEST_F(ListenerTest, TheListenersEndClosesConnectionsThatWaitForTheirHeader)
{
    LumoPCManager::Collaborators collaborators = Collaborators();
    // Far more than the test waits: the connections must be closed by the
    // listener's end, not by their header's time limit.
    collaborators.timing.headerWait = 60000;
    StartListener(std::move(collaborators));
    TestClient silent(kLoopback, mPort);
    TestClient half(kLoopback, mPort);
    ASSERT_TRUE(half.Send(ClientHeader(1, 0).substr(0, 5)));
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetConnectionCount() == 2; }, kPatientWait));

    const auto start = std::chrono::steady_clock::now();
    mListener.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    std::string received;
    EXPECT_TRUE(silent.ReadUntilClosed(received));
    EXPECT_TRUE(half.ReadUntilClosed(received));
    EXPECT_EQ(received, "");
}

TEST_F(ListenerTest, BigBodiesAreRefusedUnreadAndLeaveTheMemoryWhereItWas)
{
    StartListener(Collaborators());
    // A record of exactly the limit is routed whole.
    std::string record = "<TMCmd><CmdID>25</CmdID><Params><Name>";
    record += std::string(CmdAdapter::kMaxCommandLength - 1 - record.size() - 24, 'n');
    record += "</Name></Params></TMCmd>";
    ASSERT_EQ(record.size() + 1, CmdAdapter::kMaxCommandLength);
    EXPECT_EQ(AfterHeader(Exchange(CommandRequest(record), false)), Literal("<reply>ok</reply>\0"));
    ASSERT_EQ(Requests().size(), 1u);
    EXPECT_EQ(Requests()[0].size(), record.size());

    // Eight clients at once, each with a body of 16 MiB: the clients send
    // from one buffer, so that what grows is the service's.
    constexpr uint32_t kBody = 16 * 1024 * 1024;
    const std::string piece(1024 * 1024, 'g');
    const uint64_t before = ResidentBytes();
    std::vector<std::thread> senders;
    std::atomic<int> closed{0};
    for (int client = 0; client < 8; ++client) {
        senders.emplace_back([&] {
            TestClient big(kLoopback, mPort);
            if (!big.Send(ClientHeader(3, kBody)))
                return;
            // The service closes the connection: the sending stops there.
            for (uint32_t sent = 0; sent < kBody && big.Send(piece); sent += static_cast<uint32_t>(piece.size())) {
            }
            std::string received;
            if (big.ReadUntilClosed(received) && received.empty())
                ++closed;
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    const uint64_t after = ResidentBytes();
    EXPECT_EQ(closed.load(), 8);
    EXPECT_EQ(mTrace.Count("LumoPCManager::Listen - Body length 16777216 is over the limit of 1048576.  Disconnecting."),
              8u);
    EXPECT_LT(after, before + 24 * 1024 * 1024) << before << " before, " << after << " after";
    EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ListenerTest, AFloodOfBadRecordsKeepsEveryTraceFileWithinItsSize)
{
    UTrace::SetTraceFileSize(1);
    LumoPCManager::Collaborators collaborators = Collaborators();
    // The router's first step: the record is parsed, and one that does not
    // load is traced.
    collaborators.command.routeCommand = nullptr;
    StartListener(std::move(collaborators));
    const std::string bad = "<TMCmd><Params>" + std::string(64 * 1024, '&');
    for (int record = 0; record < 300; ++record)
        ASSERT_GT(Exchange(CommandRequest(bad), false).size(), 16u) << record;

    EXPECT_EQ(mTrace.Count("TMCmd::operator =(const std::string& rhs) - Failed to load the following XML:"), 300u);
    EXPECT_EQ(mTrace.Count("... (65551 bytes, the first 4096 traced)"), 300u);
    const std::vector<std::string> files = mTrace.Files();
    EXPECT_GE(files.size(), 2u);
    for (const std::string& path : files)
        EXPECT_LE(std::filesystem::file_size(path), 1024u * 1024u) << path;
}

}  // namespace
