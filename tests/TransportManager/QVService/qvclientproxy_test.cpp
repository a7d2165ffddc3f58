// Client proxies over real loopback subscriptions: a client listener on a
// port the system picks hands each subscription to a real proxy, and the
// transport manager (with a fake registry) fires the updates. The clock is
// the test's, so device lists that come a minute apart come when the test
// moves the clock on; the ticks are short except where the first push's
// delay itself is tested.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TMShared/ESAUpdate.h"
#include "TMShared/TMSessionProtocol.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "TransportManager/QVService/QSvcClient.h"
#include "TransportManager/QVService/QVClientProxy.h"
#include "session_support.h"
#include "shared/netsocket.h"
#include "tests/TransportManager/dll/manager/manager_support.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using managertest::TransportManagerTest;
using sessiontest::ClientHeader;
using sessiontest::kLoopback;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr int64_t kStartTime = 1700000000;
constexpr const char* kClientDied = "QVClientProxy::RebroadcastUpdate - Error sending to client.  Client died";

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

// The bytes of a string literal that holds NULs.
template <size_t N>
std::string Literal(const char (&text)[N])
{
    return std::string(text, N - 1);
}

// One push as it came over the wire.
struct Push {
    std::string header;  // the 16 header bytes
    std::string body;    // the body, its NUL included
    uint8_t Opcode() const { return static_cast<uint8_t>(header[8]); }
    uint8_t UpdateType() const { return static_cast<uint8_t>(header[10]); }
    // The document without its NUL.
    std::string Document() const { return body.empty() ? body : body.substr(0, body.size() - 1); }
    bool IsDeviceList() const { return UpdateType() == 4; }
};

// A dashboard client that subscribes (or asks for device lists only) and
// reads pushes one by one.
class Subscriber {
public:
    Subscriber(uint16_t port, uint8_t opcode = 1) : mClient(kLoopback, port)
    {
        mConnected = mClient.Connected() && mClient.Send(ClientHeader(opcode, 0));
    }
    bool Connected() const { return mConnected; }

    // The next push; false when none came whole within the limit.
    bool Read(Push& push, std::chrono::milliseconds limit = kPatientWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        push = Push();
        if (!ReadBytes(16, push.header, deadline))
            return false;
        const uint32_t length = (static_cast<uint8_t>(push.header[12]) << 24) |
                                (static_cast<uint8_t>(push.header[13]) << 16) |
                                (static_cast<uint8_t>(push.header[14]) << 8) | static_cast<uint8_t>(push.header[15]);
        return ReadBytes(length, push.body, deadline);
    }
    // The pushes up to and with the next device list.
    std::vector<Push> ReadThroughDeviceList(std::chrono::milliseconds limit = kPatientWait)
    {
        std::vector<Push> pushes;
        Push push;
        while (Read(push, limit)) {
            pushes.push_back(push);
            if (push.IsDeviceList())
                break;
        }
        return pushes;
    }
    // Whatever comes until the service closes the connection.
    bool ReadUntilClosed(std::string& received) { return mClient.ReadUntilClosed(received); }
    bool SendBytes(const std::string& bytes) { return mClient.Send(bytes); }
    void Close() { mClient.Close(); }

private:
    bool ReadBytes(size_t count, std::string& out, std::chrono::steady_clock::time_point deadline)
    {
        char buffer[65536];
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            int error = 0;
            const uint64_t got = mClient.ReadSome(buffer, std::min(sizeof buffer, count - out.size()), left, error);
            out.append(buffer, got);
            if (got == 0 && error != 0)
                return false;
        }
        return true;
    }

    sessiontest::TestClient mClient;
    bool mConnected = false;
};

// What a push was, in short: its update type and the mark of its document
// (the text of "v", or "removal <id>", or "devices").
std::string Summary(const Push& push)
{
    const std::string document = push.Document();
    std::string mark;
    const size_t open = document.find("<v>");
    if (push.IsDeviceList()) {
        mark = "devices";
    } else if (open != std::string::npos) {
        mark = document.substr(open + 3, document.find("</v>") - open - 3);
    } else if (document.find("<ESATMRemoval>") != std::string::npos) {
        const size_t id = document.find("<mESAID>") + 8;
        mark = "removal " + document.substr(id, document.find("</mESAID>") - id);
    }
    return std::to_string(push.UpdateType()) + " " + mark;
}

std::vector<std::string> Summaries(const std::vector<Push>& pushes)
{
    std::vector<std::string> summaries;
    for (const Push& push : pushes)
        summaries.push_back(Summary(push));
    return summaries;
}

class ClientProxyTest : public TransportManagerTest {
protected:
    ClientProxyTest()
    {
        mOptions.clock = [this] {
            std::lock_guard<std::recursive_mutex> hold(mTicks);
            return mNow.load();
        };
        mOptions.timing.firstTick = 100;
        mOptions.timing.nextTick = 300;
        mOptions.timing.sendSeconds = 5;
    }
    ~ClientProxyTest() override { mListener.reset(); }

    void StartListener(LumoPCManager::Limits limits = LumoPCManager::Limits())
    {
        LumoPCManager::Collaborators collaborators;
        collaborators.limits = limits;
        collaborators.listenAddress = kLoopback;
        collaborators.listenPort = 0;
        collaborators.timing.firstPass = 10;
        collaborators.timing.headerWait = static_cast<unsigned>(kPatientWait.count());
        QVClientProxyFactory make = QVClientProxy::Factory(mOptions);
        collaborators.makeClientProxy = [this, make](std::unique_ptr<NetSocket> client) {
            std::unique_ptr<QVServiceClientProxy> proxy = make(std::move(client));
            std::lock_guard<std::mutex> lock(mProxiesMutex);
            mProxies.push_back(static_cast<QVClientProxy*>(proxy.get()));
            return proxy;
        };
        mListener = std::make_unique<LumoPCManager>(std::move(collaborators));
        ASSERT_EQ(mListener->Start(), 0);
        ASSERT_TRUE(WaitUntil([&] { return mListener->GetListenPort() != 0; }, kPatientWait));
        mPort = mListener->GetListenPort();
    }

    // A subscriber that is registered and has had its first device list.
    std::unique_ptr<Subscriber> Subscribe(uint8_t opcode = 1)
    {
        const size_t listeners = mManager->getListenerCount();
        auto subscriber = std::make_unique<Subscriber>(mPort, opcode);
        EXPECT_TRUE(subscriber->Connected());
        if (opcode == 1) {
            EXPECT_TRUE(WaitUntil([&] { return mManager->getListenerCount() == listeners + 1; }, kPatientWait));
        }
        Push first;
        EXPECT_TRUE(subscriber->Read(first));
        EXPECT_TRUE(first.IsDeviceList());
        return subscriber;
    }

    void Update(const std::string& id, const std::string& mark, bool force = false)
    {
        TM::ESAUpdate update;
        update.mESAID = std::wstring(id.begin(), id.end());
        const std::string xml = "<ESATMUpdate><mESAID>" + id + "</mESAID><v>" + mark + "</v></ESATMUpdate>";
        mManager->fireESAInfoChangeEvent(update, std::wstring(xml.begin(), xml.end()), 0, 0, force);
    }
    void Removal(const std::string& id) { mManager->fireESARemovalEvent(std::wstring(id.begin(), id.end())); }
    void Notice(const std::string& id, const std::string& mark)
    {
        const std::string xml = "<SoftwareUpdates><v>" + mark + "</v></SoftwareUpdates>";
        mManager->fireESASpecificEvent(std::wstring(id.begin(), id.end()), std::wstring(xml.begin(), xml.end()));
    }
    // Past the device lists' minute, so that the next tick ends with one.
    void NextMinute() { mNow.fetch_add(61); }
    // No proxy's tick takes from its queue while this is held: what the
    // test fires meanwhile goes out in one tick, however long the firing
    // takes. (A tick reads the clock before it takes an entry; the test's
    // own thread still reads it.)
    std::unique_lock<std::recursive_mutex> HoldTicks() { return std::unique_lock<std::recursive_mutex>(mTicks); }

    std::recursive_mutex mTicks;
    std::atomic<int64_t> mNow{kStartTime};
    QVClientProxy::Options mOptions;
    std::unique_ptr<LumoPCManager> mListener;
    uint16_t mPort = 0;
    // Waits until no connection is served any more: every subscription sent
    // so far has its proxy in the listener list, or was refused and closed.
    // A client's first push does not tell: the proxy's thread may push it
    // before the proxy has taken its place.
    bool WaitForHandOvers()
    {
        return WaitUntil([&] { return mListener->GetConnectionCount() == 0; }, kPatientWait);
    }
    // Every proxy made, in order; a culled one is gone.
    QVClientProxy* Proxy(size_t index)
    {
        std::lock_guard<std::mutex> lock(mProxiesMutex);
        return index < mProxies.size() ? mProxies[index] : nullptr;
    }

private:
    std::mutex mProxiesMutex;
    std::vector<QVClientProxy*> mProxies;
};

// ---------------------------------------------------------------- the queue

TEST_F(ClientProxyTest, EachTickPushesTheQueueByTheQueueingRules)
{
    StartListener();
    std::unique_ptr<Subscriber> client = Subscribe();

    // Each case is fired right after a tick's device list, well within the
    // next tick, which pushes the queue and then, the clock having moved on
    // a minute, the device list that ends the case. The ticks are held
    // while the case is queued and the clock moves on: a tick in between
    // would otherwise send part of the case, or the device list alone.
    struct Case {
        const char* what;
        std::function<void()> fire;
        std::vector<std::string> pushed;
    } cases[] = {
        {"three plain updates of one device give one push, the newest",
         [&] { Update("A", "a1"); Update("A", "a2"); Update("A", "a3"); },
         {"1 a3"}},
        {"a forced update overtakes the plain ones, its own device's included",
         [&] { Update("A", "a1"); Update("B", "b1"); Update("A", "a2", true); },
         {"3 a2", "1 b1"}},
        {"a forced update of a new device is still pushed before the plain ones",
         [&] { Update("A", "a1"); Update("B", "b1", true); },
         {"3 b1", "1 a1"}},
        {"a plain update after a forced one keeps the forced one's place and loses its priority",
         [&] { Update("A", "a1"); Update("B", "b1", true); Update("C", "c1"); Update("B", "b2"); },
         {"1 a1", "1 b2", "1 c1"}},
        {"removals keep their order and are never merged",
         [&] { Removal("B"); Removal("A"); Removal("B"); },
         {"1 removal B", "1 removal A", "1 removal B"}},
        {"notices go first, in their order",
         [&] { Update("A", "a1"); Notice("SoftwareUpdates", "n1"); Removal("C"); Notice("DX9", "n2"); },
         {"3 n1", "3 n2", "1 a1", "1 removal C"}},
        {"a status never replaces a removal or a notice of its id",
         [&] { Removal("A"); Notice("A", "n1"); Update("A", "a1"); Update("A", "a2"); },
         {"3 n1", "1 removal A", "1 a2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::unique_lock<std::recursive_mutex> held = HoldTicks();
            c.fire();
            NextMinute();
        }
        std::vector<std::string> expected = c.pushed;
        expected.push_back("4 devices");
        EXPECT_THAT(Summaries(client->ReadThroughDeviceList()), ElementsAreArray(expected));
    }
}

TEST_F(ClientProxyTest, APushIsTheHeaderAndTheDocumentWithItsNul)
{
    StartListener();
    std::unique_ptr<Subscriber> client = Subscribe();
    Notice("SoftwareUpdates", "7");
    mManager->fireESARemovalEvent(L"DX1");
    NextMinute();

    std::vector<Push> pushes = client->ReadThroughDeviceList();
    ASSERT_EQ(pushes.size(), 3u);
    // Opcode 7, version 1, update type 3, reserved 0, 44 = 43 characters and
    // the NUL.
    EXPECT_EQ(pushes[0].header + pushes[0].body, Literal("TWXQVSVC\x07\x01\x03\x00\x00\x00\x00\x2c"
                                                         "<SoftwareUpdates><v>7</v></SoftwareUpdates>\0"));
    // The removal: update type 1, 50 = 49 characters and the NUL.
    EXPECT_EQ(pushes[1].header + pushes[1].body,
              Literal("TWXQVSVC\x07\x01\x01\x00\x00\x00\x00\x32"
                      "<ESATMRemoval><mESAID>DX1</mESAID></ESATMRemoval>\0"));
}

// ---------------------------------------------------------------- device lists

TEST_F(ClientProxyTest, TheFirstPushComesAfterASecondWithTheQueueThenTheEmptyDeviceList)
{
    mOptions.timing.firstTick = 1000;
    // A push that waited for a later tick would come ten seconds later.
    mOptions.timing.nextTick = 10000;
    StartListener();
    const auto start = std::chrono::steady_clock::now();
    Subscriber client(mPort);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitUntil([&] { return mManager->getListenerCount() == 1; }, kPatientWait));
    Update("DX1", "first");

    Push update;
    ASSERT_TRUE(client.Read(update));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 5000ms);
    EXPECT_EQ(Summary(update), "1 first");

    // No devices: the root alone, without the lead entry. Opcode 7, version
    // 1, update type 4, 54 = 53 characters and the NUL.
    Push list;
    ASSERT_TRUE(client.Read(list, 5000ms));
    EXPECT_EQ(list.header + list.body, Literal("TWXQVSVC\x07\x01\x04\x00\x00\x00\x00\x36"
                                               "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ESATMDevices/>\0"));
}

TEST_F(ClientProxyTest, TheDeviceListLeadsWithTwelveZerosAndComesAgainOnlyAfterMoreThanAMinute)
{
    mRegistry->mIDs = {L"DX000A1", L"DX000B2"};
    StartListener();
    std::unique_ptr<Subscriber> client = Subscribe();
    NextMinute();
    std::vector<Push> pushes = client->ReadThroughDeviceList();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].Document(), std::string(kDeclaration) +
                                        "<ESATMDevices><mESAID>000000000000</mESAID><mESAID>DX000A1</mESAID>"
                                        "<mESAID>DX000B2</mESAID></ESATMDevices>");

    // 60 s after the last list: ticks go by with their updates and no list.
    mNow.fetch_add(60);
    for (const char* mark : {"u1", "u2", "u3"}) {
        Update("DX000A1", mark);
        Push push;
        ASSERT_TRUE(client->Read(push));
        EXPECT_EQ(Summary(push), std::string("1 ") + mark);
    }
    // One more second, and the next tick sends it.
    mNow.fetch_add(1);
    pushes = client->ReadThroughDeviceList();
    EXPECT_THAT(Summaries(pushes), ElementsAre("4 devices"));
}

TEST_F(ClientProxyTest, ADeviceListClientGetsOnlyDeviceLists)
{
    mRegistry->mIDs = {L"DX1"};
    StartListener();
    std::unique_ptr<Subscriber> lists = Subscribe(8);
    std::unique_ptr<Subscriber> subscriber = Subscribe(1);
    // Only the subscription joined the listeners.
    EXPECT_EQ(mManager->getListenerCount(), 1u);

    {
        std::unique_lock<std::recursive_mutex> held = HoldTicks();
        Update("DX1", "u1", true);
        Removal("DX1");
        Notice("SoftwareUpdates", "n1");
        NextMinute();
    }
    EXPECT_THAT(Summaries(subscriber->ReadThroughDeviceList()),
                ElementsAre("3 u1", "3 n1", "1 removal DX1", "4 devices"));
    EXPECT_THAT(Summaries(lists->ReadThroughDeviceList()), ElementsAre("4 devices"));
}

// ---------------------------------------------------------------- dead clients

TEST_F(ClientProxyTest, AClientThatClosesHasItsProxyDeletedWithoutWaitingForAnotherConnection)
{
    mOptions.timing.nextTick = 100;
    StartListener();
    std::unique_ptr<Subscriber> client = Subscribe();
    ASSERT_EQ(mListener->GetClientProxyCount(), 1u);
    client->Close();

    // No update and no other client: the proxy's next tick finds the
    // connection closed, and the listener deletes the proxy, taken out of
    // the listeners first.
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Contains("QVClientProxy::~QVClientProxy - Exit"); }, kPatientWait));
    EXPECT_TRUE(mTrace.Contains("QVClientProxy::QVClientBroadcastThread - The client closed its connection"));
    EXPECT_TRUE(mTrace.Contains("LumoPCManager::cullClientProxies - Removing client proxy = "));
    EXPECT_EQ(mListener->GetClientProxyCount(), 0u);
    EXPECT_EQ(mManager->getListenerCount(), 0u);

    // The next one is served.
    std::unique_ptr<Subscriber> next = Subscribe();
    Update("DX1", "after");
    NextMinute();
    EXPECT_THAT(Summaries(next->ReadThroughDeviceList()), ElementsAre("1 after", "4 devices"));
}

TEST_F(ClientProxyTest, SubscribersThatLeaveReleaseTheirConnectionsAtOnce)
{
    mOptions.timing.nextTick = 100;
    StartListener();
    std::unique_ptr<Subscriber> staying = Subscribe();
    const size_t descriptors = OpenDescriptors();

    // Thirty subscribe together, then leave together.
    std::vector<std::unique_ptr<Subscriber>> leaving;
    for (int client = 0; client < 30; ++client) {
        leaving.push_back(std::make_unique<Subscriber>(mPort));
        ASSERT_TRUE(leaving.back()->Connected());
    }
    for (auto& client : leaving) {
        Push first;
        ASSERT_TRUE(client->Read(first));
    }
    ASSERT_TRUE(WaitForHandOvers());
    ASSERT_EQ(mListener->GetClientProxyCount(), 31u);
    leaving.clear();

    // Their proxies, connections and threads go without anyone connecting.
    ASSERT_TRUE(WaitUntil([&] { return mListener->GetClientProxyCount() == 1; }, kPatientWait));
    EXPECT_TRUE(WaitUntil([&] { return mManager->getListenerCount() == 1; }, kPatientWait));
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptors; }, kPatientWait))
        << OpenDescriptors() << " descriptors, " << descriptors << " before";

    // A subscriber that sends something after its header is not taken for
    // one that left, and is still served.
    ASSERT_TRUE(staying->SendBytes("anything"));
    Update("DX1", "still");
    NextMinute();
    EXPECT_THAT(Summaries(staying->ReadThroughDeviceList()), ElementsAre("1 still", "4 devices"));
    EXPECT_EQ(mListener->GetClientProxyCount(), 1u);
}

// ---------------------------------------------------------------- places shared by user

// Another local user holds only its share of the subscriptions, however
// many it opens, and root's subscription that comes after them gets its
// pushes.
TEST_F(ClientProxyTest, AnotherUserHoldsOnlyItsShareAndRootStillGetsItsPushes)
{
    StartListener();
    const size_t listeners = mManager->getListenerCount();
    sessiontest::ForeignSubscriptions nobody(mPort, 65534, 65534, 32);
    EXPECT_EQ(nobody.Opened(), std::string(4, 'H') + std::string(28, 'C'));
    ASSERT_TRUE(WaitForHandOvers());
    EXPECT_EQ(mTrace.Count("LumoPCManager::Listen - uid 65534 holds 4 client connections.  Disconnecting."), 28u);
    EXPECT_EQ(mListener->GetClientProxyCount(), 4u);
    EXPECT_EQ(mManager->getListenerCount(), listeners + 4);

    std::unique_ptr<Subscriber> root = Subscribe();
    Update("DX1", "for root");
    NextMinute();
    EXPECT_THAT(Summaries(root->ReadThroughDeviceList()), ElementsAre("1 for root", "4 devices"));
    EXPECT_EQ(nobody.Now(), nobody.Opened());
    EXPECT_EQ(mListener->GetClientProxyCount(), 5u);
}

// When every place is taken, ordinary users get none, and root's
// subscription takes the place of the oldest subscription of the user that
// holds the most (not the oldest of all), which is closed cleanly: its
// connection, its proxy and its place in the listener list go.
TEST_F(ClientProxyTest, WhenEveryPlaceIsTakenRootClosesTheOldestSubscriptionOfTheUserHoldingMost)
{
    LumoPCManager::Limits limits;
    limits.clientProxies = 6;
    StartListener(limits);
    const size_t listeners = mManager->getListenerCount();
    sessiontest::ForeignSubscriptions oldest(mPort, 65533, 65533, 2);
    sessiontest::ForeignSubscriptions most(mPort, 65534, 65534, 4);
    ASSERT_EQ(oldest.Opened(), "HH");
    ASSERT_EQ(most.Opened(), "HHHH");
    // Every place is taken only once the six are in the list.
    ASSERT_TRUE(WaitForHandOvers());
    sessiontest::ForeignSubscriptions late(mPort, 65532, 65532, 1);
    EXPECT_EQ(late.Opened(), "C");
    // Its descriptor is closed before its connection is let go.
    ASSERT_TRUE(WaitForHandOvers());
    // Root's own end of its connection is one more.
    const size_t descriptors = OpenDescriptors() + 1;

    Subscriber root(mPort);
    ASSERT_TRUE(root.Connected());
    Push first;
    ASSERT_TRUE(root.Read(first));
    EXPECT_TRUE(first.IsDeviceList());
    EXPECT_TRUE(WaitUntil([&] { return most.Now() == "CHHH"; }, kPatientWait)) << most.Now();
    EXPECT_EQ(oldest.Now(), "HH");
    const std::vector<std::string> closed =
        mTrace.MessagesStartingWith("LumoPCManager::Listen - 6 client connections are open.  Closing client proxy = ");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_THAT(closed[0], ::testing::EndsWith(", the oldest of uid 65534."));
    EXPECT_EQ(mListener->GetClientProxyCount(), 6u);
    EXPECT_EQ(mManager->getListenerCount(), listeners + 6);
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptors; }, kPatientWait))
        << OpenDescriptors() << " descriptors, " << descriptors << " expected";

    Update("DX1", "for root");
    NextMinute();
    EXPECT_THAT(Summaries(root.ReadThroughDeviceList()), ElementsAre("1 for root", "4 devices"));
}

TEST_F(ClientProxyTest, APushCutShortByItsTimeLimitEndsTheSubscriptionRatherThanGarbleIt)
{
    mOptions.timing.sendSeconds = 1;
    StartListener();
    std::unique_ptr<Subscriber> client = Subscribe();
    // Far more than the connection's buffers hold, to a client that reads
    // nothing: the push stops at its time limit with part of it sent.
    QVClientProxy* proxy = Proxy(0);
    ASSERT_NE(proxy, nullptr);
    proxy->ESAUpdated("DX1", TM::StatusDocument(std::string(32 * 1024 * 1024, 'x')), false);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return mTrace.Contains(std::string("QVClientProxy::RebroadcastUpdate - Error sending to client.  Error = ") +
                                   std::to_string(ETIMEDOUT));
        },
        kPatientWait));
    EXPECT_FALSE(mTrace.Contains(kClientDied));
    // Nothing more goes after the cut document: the proxy is deleted, with
    // no other connection needed, and the client sees its connection end.
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Contains("QVClientProxy::~QVClientProxy - Exit"); }, kPatientWait));
    EXPECT_EQ(mListener->GetClientProxyCount(), 0u);
    std::string received;
    EXPECT_TRUE(client->ReadUntilClosed(received));
    EXPECT_LT(received.size(), 16u + 32 * 1024 * 1024 + 1);
}

TEST_F(ClientProxyTest, WithoutAConnectionAPushMarksTheProxyDeadAndNothingIsQueuedAnyMore)
{
    QVClientProxy proxy(nullptr, mOptions);
    proxy.ESAUpdated("DX1", TM::StatusDocument("<a/>"), false);
    EXPECT_EQ(proxy.GetQueueLength(), 1u);
    EXPECT_TRUE(proxy.IsAlive());

    EXPECT_EQ(proxy.RebroadcastUpdate(1, "<a/>"), EINTR);
    EXPECT_TRUE(mTrace.Contains("QVClientProxy::RebroadcastUpdate - Error sending to client. socket is not there"));
    EXPECT_TRUE(proxy.IsDead());
    EXPECT_FALSE(proxy.IsAlive());
    proxy.ESAUpdated("DX2", TM::StatusDocument("<b/>"), true);
    proxy.ESARemoved("DX1", "<ESATMRemoval/>");
    proxy.ESATMSpecificInfoSent(L"DX1", L"<n/>");
    EXPECT_EQ(proxy.GetQueueLength(), 1u);
}

// ---------------------------------------------------------------- the listener base

TEST_F(ClientProxyTest, ARegisteredClientIsAliveUntilItHasBeenIdleForNineHundredSeconds)
{
    QSvcClient client([this] { return mNow.load(); });
    // Not registered: alive whatever the time.
    mNow.fetch_add(100000);
    EXPECT_TRUE(client.IsAlive());

    client.RegisterForUpdates();
    EXPECT_TRUE(client.IsRegistered());
    EXPECT_EQ(mManager->getListenerCount(), 1u);
    EXPECT_FALSE(client.IsAlive());
    client.Resume();

    struct Case {
        int64_t idle;
        bool suspended;
        bool alive;
    } cases[] = {
        {0, false, true}, {899, false, true}, {900, false, false}, {5000, false, false}, {5000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.idle) + (c.suspended ? " s, suspended" : " s"));
        client.Resume();
        const int64_t resumed = mNow.load();
        mNow.store(resumed + c.idle);
        if (c.suspended)
            client.Suspend();
        EXPECT_EQ(client.IsAlive(), c.alive);
    }
    // A clock that reads nothing useful does not judge.
    client.Resume();
    mNow.store(0);
    EXPECT_TRUE(client.IsAlive());
    mNow.store(-1);
    EXPECT_TRUE(client.IsAlive());

    // Unregistering twice leaves the list once.
    client.UnregisterForUpdates();
    client.UnregisterForUpdates();
    EXPECT_FALSE(client.IsRegistered());
    EXPECT_EQ(mManager->getListenerCount(), 0u);
}

TEST_F(ClientProxyTest, AProxyWhoseThreadKeepsTakingStaysAlivePastNineHundredSeconds)
{
    StartListener();
    std::unique_ptr<Subscriber> client = Subscribe();
    // Each tick takes from the queue, which counts as activity.
    for (int step = 0; step < 3; ++step) {
        mNow.fetch_add(600);
        Update("DX1", "s" + std::to_string(step));
        Push push;
        ASSERT_TRUE(client->Read(push));
        if (push.IsDeviceList()) {
            ASSERT_TRUE(client->Read(push));
        }
        EXPECT_EQ(Summary(push), "1 s" + std::to_string(step));
    }
    std::unique_ptr<Subscriber> other = Subscribe();
    EXPECT_EQ(mListener->GetClientProxyCount(), 2u);
}

}  // namespace
