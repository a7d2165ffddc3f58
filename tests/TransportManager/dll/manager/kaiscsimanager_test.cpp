// The direct-attached iSCSI sessions against a scripted ICMP network and the
// fake initiator tool: the sessions made from the stored addresses, the state
// of each session through logins, silences and logouts, the polls skipped
// after a sleep, the ping thread that waits for a unit to drop off, the device
// paths that belong to a session, and the logouts that reach the sessions
// through the initiator control and the transport manager's start and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/KAiSCSIManager.h"
#include "TransportManager/dll/manager/QVServiceSleepWake.h"
#include "initiator_support.h"
#include "platform/FakeIcmpChannel.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "tests/common/WaitUntil.h"

namespace initiatortest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::FakeIcmpNetwork;
using namespace std::chrono_literals;

constexpr const char* kUnit = "10.0.0.1";
constexpr unsigned kTestPollPeriod = 20;
// A path of a LUN behind the initiator's adapter, target 1, as the host
// registry spells it.
const std::wstring kLUNPath =
    L"IOService:/IOResources/com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@1/"
    L"IOSCSILogicalUnitNub@0/com_Quellstone_driver_VendorSpecificType00";

// Installs the process's session manager for the life of the object.
class InstalledManager {
public:
    explicit InstalledManager(KAiSCSIManager& manager) : mPrevious(KAiSCSIManager::SetInstance(&manager)) {}
    ~InstalledManager() { KAiSCSIManager::SetInstance(mPrevious); }
    InstalledManager(const InstalledManager&) = delete;
    InstalledManager& operator=(const InstalledManager&) = delete;

private:
    KAiSCSIManager* mPrevious;
};

class KAiSessionsTest : public InitiatorTest {
protected:
    KAiSessionsTest()
    {
        mNetwork.SetResponder([this](const std::vector<uint8_t>& message, uint32_t address) {
            std::lock_guard<std::mutex> hold(mPingLock);
            ++mPings[address];
            // The request's sequence number, host order: 1 for the first of a ping.
            if (message.size() >= 8)
                mSequences[address].push_back(message[6] | (message[7] << 8));
            int& left = mReplies[address];
            if (left == 0)
                return std::vector<FakeIcmpNetwork::Datagram>{};
            if (left > 0)
                --left;
            return std::vector<FakeIcmpNetwork::Datagram>{FakeIcmpNetwork::EchoReply(message, address)};
        });
        TMPrefs::SetPref(KAiSCSIManager::kSanAddressSection, KAiSCSIManager::kSanAddressName, toWideString(kUnit));
    }

    // The unit at the address answers every request (-1), none (0) or the
    // next count of them.
    void Reply(const std::string& address, int count)
    {
        std::lock_guard<std::mutex> hold(mPingLock);
        mReplies[inet_addr(address.c_str())] = count;
    }
    // The echo requests the address has had so far.
    int Pings(const std::string& address)
    {
        std::lock_guard<std::mutex> hold(mPingLock);
        return mPings[inet_addr(address.c_str())];
    }

    // The sequence numbers of the requests the address has had so far.
    std::vector<int> Sequences(const std::string& address)
    {
        std::lock_guard<std::mutex> hold(mPingLock);
        return mSequences[inet_addr(address.c_str())];
    }

    KAiSCSIManager::Collaborators Collaborators(IScsiControl* control, unsigned pollPeriod = kTestPollPeriod)
    {
        KAiSCSIManager::Collaborators collaborators;
        collaborators.control = control;
        collaborators.makePinger = [this] {
            auto pinger = std::make_unique<NetICMPSocket>(mNetwork.Opener());
            pinger->SetTimeOptions(1, 2);
            return pinger;
        };
        collaborators.pollPeriod = pollPeriod;
        collaborators.pingThreadPeriod = 5;
        return collaborators;
    }
    // A control with a recording sleep, a manager over it, and a polling
    // thread that the test drives poll by poll.
    void Build()
    {
        mPoller.reset();
        mManager.reset();
        mControl = MakeControl();
        mManager = std::make_unique<KAiSCSIManager>(Collaborators(mControl.get()));
        mPoller = std::make_unique<KAiDiscoveryThread>(*mManager);
    }
    void Poll(int times = 1)
    {
        for (int i = 0; i < times; ++i)
            EXPECT_EQ(mPoller->HandleTimeoutEvent(), kTestPollPeriod);
    }
    KAiIPSession& Session(size_t index = 0) { return *mManager->GetSessions().at(index); }
    KAiIPSession::Snapshot State(size_t index = 0) { return Session(index).GetSnapshot(); }

    // The initiator lists the unit's one target, logged in or not.
    void OfferTarget(bool loggedIn)
    {
        Answer("discoverTargets", kTarget + "\n");
        if (loggedIn)
            Answer("listTargetsStatus", kTarget + " iSCSI 10.0.0.1:3260 true\n");
    }
    // A unit that answers and whose target the initiator has logged in: its
    // session starts connected, with target 1 and the initiator's id -2.
    void BuildConnected()
    {
        Install();
        OfferTarget(true);
        Reply(kUnit, -1);
        Build();
        ASSERT_EQ(State().state, KAiIPSession::kConnected);
        ClearFake();
    }

    std::vector<std::string> NewLoginCalls()
    {
        return {"[discoverTargets][-verbose][-address][10.0.0.1]" + kSuffix1, TargetStatusLine(kTarget), SetupListing(),
                AddLine(kUnit, kTarget), LoginLine(kUnit, kTarget)};
    }

    FakeIcmpNetwork mNetwork;
    std::unique_ptr<IScsiControl> mControl;
    std::unique_ptr<KAiSCSIManager> mManager;
    std::unique_ptr<KAiDiscoveryThread> mPoller;

private:
    std::mutex mPingLock;
    std::map<uint32_t, int> mPings;    // under mPingLock
    std::map<uint32_t, int> mReplies;  // under mPingLock
    std::map<uint32_t, std::vector<int>> mSequences;  // under mPingLock
};

// ---------------------------------------------------------------- start

TEST_F(KAiSessionsTest, SessionsForTheStoredDefaultAddressAndEachNewDeviceAddress)
{
    using Sessions = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        const wchar_t* stored;  // "MovraSanIPAddress"; null: none
        std::map<std::wstring, std::wstring> records;
        Sessions sessions;  // address, id
    };
    const Case cases[] = {
        {"nothing stored", nullptr, {}, {{"169.254.1.0", ""}}},
        {"a device at the default address", nullptr, {{L"DX1", L"169.254.1.0/255.255.0.0/1500"}}, {{"169.254.1.0", ""}}},
        {"devices at other addresses",
         L"10.0.0.1",
         {{L"DX1", L"10.0.0.1/255.0.0.0/1500"}, {L"DX2", L"10.0.0.12/255.0.0.0/9000"}, {L"DX3", L"10.0.0.13"}},
         {{"10.0.0.1", ""}, {"10.0.0.12", "DX2"}, {"10.0.0.13", "DX3"}}},
        {"two devices at one address", L"10.0.0.1", {{L"DX1", L"10.0.0.5/m/t"}, {L"DX2", L"10.0.0.5/m/t"}},
         {{"10.0.0.1", ""}, {"10.0.0.5", "DX1"}}},
        {"a stored address of 16 characters", L"100.100.100.100x", {{L"DX1", L"10.0.0.1/m/t"}}, {{"10.0.0.1", "DX1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMPrefs::SetStore(std::make_shared<platform::MemoryPreferences>());
        if (c.stored)
            TMPrefs::SetPref(KAiSCSIManager::kSanAddressSection, KAiSCSIManager::kSanAddressName, c.stored);
        for (const auto& [id, record] : c.records)
            TMPrefs::SetPref(TMPrefs::kDefaultPrefix, TMPrefs::kIScsiInfoName + id, record);
        Build();
        Sessions made;
        for (const KAiIPSession::Snapshot& session : mManager->GetSnapshots()) {
            made.emplace_back(session.address, session.id);
            EXPECT_EQ(session.state, KAiIPSession::kIdle);
            EXPECT_EQ(session.sessionID, -1);
            EXPECT_EQ(session.targetID, -1);
        }
        EXPECT_EQ(made, c.sessions);
        EXPECT_EQ(TMPrefs::GetPref(L"Software_Movra_", L"MovraSanIPAddress"), c.stored ? c.stored : L"169.254.1.0");
    }

    // A device's address joins once; one that cannot be an address never.
    mManager->AddIPAddress(L"DX7", "10.0.0.5");
    mManager->AddIPAddress(L"DX8", "10.0.0.9");
    mManager->AddIPAddress(L"DX9", "10.0.0.9");
    mManager->AddIPAddress(L"DX10", "1000.1000.1000.1");
    ASSERT_EQ(mManager->GetSessions().size(), 3u);
    EXPECT_EQ(State(1).address, "10.0.0.5");
    EXPECT_EQ(State(2).address, "10.0.0.9");
    EXPECT_EQ(State(2).id, "DX8");
}

TEST_F(KAiSessionsTest, AUnitFoundLoggedInAtStartIsConnectedAndTheFirstPollOnlyPingsIt)
{
    Install();
    OfferTarget(true);
    Reply(kUnit, -1);
    Build();
    EXPECT_THAT(Calls(), ElementsAre("[discoverTargets][-verbose][-address][10.0.0.1]" + kSuffix1,
                                     TargetStatusLine(kTarget)));
    KAiIPSession::Snapshot session = State();
    EXPECT_EQ(session.state, KAiIPSession::kConnected);
    EXPECT_EQ(session.targetID, 1);
    EXPECT_EQ(session.sessionID, -2);

    ClearFake();
    const int pings = Pings(kUnit);
    Poll();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(Pings(kUnit), pings + 1);
    EXPECT_EQ(State().state, KAiIPSession::kConnected);

    // A silent unit is not asked about; one without a logged-in target stays
    // idle.
    Reply(kUnit, 0);
    ClearFake();
    OfferTarget(true);
    Build();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(State().state, KAiIPSession::kIdle);
    Reply(kUnit, -1);
    ClearFake();
    OfferTarget(false);
    Build();
    EXPECT_EQ(Calls().size(), 2u);
    EXPECT_EQ(State().state, KAiIPSession::kIdle);
    EXPECT_EQ(State().sessionID, -1);
}

// ---------------------------------------------------------------- polls

TEST_F(KAiSessionsTest, AfterASleepFivePollsDoNothingAndTheSixthWorks)
{
    Build();  // a silent unit: each working poll tries it
    const std::string noReply = "KAiDiscoveryThread::iSCSIAddAndLogin - No reply from IP: 10.0.0.1";
    const int pings = Pings(kUnit);
    QVServiceSleepAllHandlers();
    EXPECT_EQ(mPoller->GetSkipCount(), KAiSCSIManager::kSleepSkipPolls);
    Poll(5);
    EXPECT_EQ(Pings(kUnit), pings);
    EXPECT_FALSE(mTrace.Contains(noReply));

    Poll();
    EXPECT_EQ(Pings(kUnit), pings + KAiSCSIManager::kAnswerRequests);
    EXPECT_TRUE(mTrace.Contains("KAiDiscoveryThread::HandleTimeoutEvent calling iSCSIAddAndLogin"));
    EXPECT_TRUE(mTrace.Contains(" Warning - " + noReply));
    // Wake changes nothing; every poll works from here on.
    QVServiceWakeAllHandlers();
    Poll();
    EXPECT_EQ(mTrace.Count(noReply), 2u);

    // The handler goes with its thread.
    mPoller.reset();
    QVServiceSleepAllHandlers();
}

TEST_F(KAiSessionsTest, AnAnsweringUnitIsLoggedInAndOneThatFallsSilentIsTriedAgainFivePollsLater)
{
    Install();
    OfferTarget(false);
    Build();
    // Silent: never given to the initiator.
    Poll();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(State().state, KAiIPSession::kIdle);

    Reply(kUnit, -1);
    Poll();
    EXPECT_EQ(Calls(), NewLoginCalls());
    KAiIPSession::Snapshot session = State();
    EXPECT_EQ(session.state, KAiIPSession::kConnected);
    EXPECT_EQ(session.sessionID, -2);
    EXPECT_EQ(session.targetID, 0);
    EXPECT_TRUE(mTrace.Contains("KAiDiscoveryThread::iSCSIAddAndLogin.  IP is: 10.0.0.1"));
    EXPECT_TRUE(mTrace.Contains("KAiDiscoveryThread::iSCSIAddAndLogin - Logged into: 10.0.0.1"));
    EXPECT_TRUE(mTrace.Contains("KAiDiscoveryThread::iSCSIAddAndLogin - Login to sessionId:  fffffffe"));

    // It falls silent: idle at that poll, then four polls count down without
    // a ping, and the fifth tries the login.
    Reply(kUnit, 0);
    ClearFake();
    Poll();
    session = State();
    EXPECT_EQ(session.state, KAiIPSession::kIdle);
    EXPECT_EQ(session.sessionID, -1);
    EXPECT_EQ(session.targetID, -1);
    EXPECT_EQ(session.countdown, 4);
    const int pings = Pings(kUnit);
    for (int countdown = 3; countdown >= 0; --countdown) {
        Poll();
        EXPECT_EQ(State().countdown, countdown);
    }
    EXPECT_EQ(Pings(kUnit), pings);
    const size_t noReplies = mTrace.Count("KAiDiscoveryThread::iSCSIAddAndLogin - No reply from IP: 10.0.0.1");
    Poll();
    EXPECT_EQ(mTrace.Count("KAiDiscoveryThread::iSCSIAddAndLogin - No reply from IP: 10.0.0.1"), noReplies + 1);
    EXPECT_THAT(Calls(), IsEmpty());

    // Back: the initiator still holds its session, so no new login and no
    // target id.
    Reply(kUnit, -1);
    OfferTarget(false);
    Poll();
    EXPECT_THAT(Calls(), ElementsAre("[discoverTargets][-verbose][-address][10.0.0.1]" + kSuffix1));
    session = State();
    EXPECT_EQ(session.state, KAiIPSession::kConnected);
    EXPECT_EQ(session.sessionID, -2);
    EXPECT_EQ(session.targetID, -1);
}

TEST_F(KAiSessionsTest, ALoginWhoseUnitStopsAnsweringIsLoggedInWhileTheInitiatorListsIt)
{
    Install();
    OfferTarget(false);
    Build();
    // The unit answers the login's ping and then no more.
    Reply(kUnit, 1);
    Poll();
    KAiIPSession::Snapshot session = State();
    EXPECT_EQ(session.state, KAiIPSession::kLoggedIn);
    EXPECT_EQ(session.sessionID, -2);
    // A logged-in session is left to itself by the polls.
    const int pings = Pings(kUnit);
    Poll();
    EXPECT_EQ(Pings(kUnit), pings);

    // Once the initiator no longer lists it, the ping check makes it idle.
    ASSERT_TRUE(mControl->Logout(static_cast<uint32_t>(-2)));
    Session().GetDevicesForSession();
    session = State();
    EXPECT_EQ(session.state, KAiIPSession::kIdle);
    EXPECT_EQ(session.sessionID, -1);
    // An idle session has nothing to check.
    Session().GetDevicesForSession();
    EXPECT_EQ(Pings(kUnit), pings + KAiSCSIManager::kPingAddressRequests);
}

// ---------------------------------------------------------------- logouts

TEST_F(KAiSessionsTest, ALogoutWithTheFlagIsIdleAtOnceAndLogsInAgainFivePollsLater)
{
    BuildConnected();
    EXPECT_TRUE(Session().Logout(true, true));
    EXPECT_THAT(Calls(), ElementsAre(LogoutLine(kUnit, kTarget), RemoveLine(kUnit, kTarget)));
    EXPECT_TRUE(mTrace.Contains("KAiIPSession::Logout from sessionId:  fffffffe, targetId:  1"));
    KAiIPSession::Snapshot session = State();
    EXPECT_EQ(session.state, KAiIPSession::kIdle);
    EXPECT_EQ(session.sessionID, -1);
    EXPECT_EQ(session.targetID, -1);
    EXPECT_EQ(session.countdown, 4);
    EXPECT_FALSE(session.pingThread);
    // Nothing to log out now.
    EXPECT_FALSE(Session().Logout(true, true));

    ClearFake();
    OfferTarget(false);
    const int pings = Pings(kUnit);
    Poll(4);
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(Pings(kUnit), pings);
    Poll();
    EXPECT_EQ(Calls(), NewLoginCalls());
    EXPECT_EQ(State().state, KAiIPSession::kConnected);
    EXPECT_EQ(State().sessionID, -3);
}

TEST_F(KAiSessionsTest, ALogoutWithoutTheFlagWaitsOnItsOwnThreadForTheUnitToDropOff)
{
    BuildConnected();
    // The unit answers one whole watch of 30 requests, then falls silent.
    Reply(kUnit, KAiSCSIManager::kDropOffRequests);
    const size_t before = Sequences(kUnit).size();
    EXPECT_TRUE(Session().Logout(false, true));
    KAiIPSession::Snapshot session = State();
    EXPECT_EQ(session.state, KAiIPSession::kLoggingOut);
    EXPECT_EQ(session.sessionID, -1);
    EXPECT_TRUE(session.pingThread);
    EXPECT_TRUE(mTrace.Contains("UThread::Initialize(tKAiIPSession)"));
    // Logging out already; the polls leave it alone.
    EXPECT_FALSE(Session().Logout(true, true));
    ClearFake();
    Poll();
    EXPECT_THAT(Calls(), IsEmpty());

    ASSERT_TRUE(WaitUntil([&] { return State().state == KAiIPSession::kIdle; }, kPatientWait));
    ASSERT_TRUE(WaitUntil([&] { return !State().pingThreadRunning; }, kPatientWait));
    // A first watch of 30 requests all answered, a second that ended at its
    // first request.
    const std::vector<int> all = Sequences(kUnit);
    const std::vector<int> watches(all.begin() + static_cast<long>(before), all.end());
    std::vector<int> expected;
    for (int sequence = 1; sequence <= 30; ++sequence)
        expected.push_back(sequence);
    expected.push_back(1);
    EXPECT_EQ(watches, expected);
    EXPECT_EQ(mTrace.Count("PingThread::HandleTimeoutEvent - IP address:  10.0.0.1 - Enter"), 2u);
    EXPECT_EQ(mTrace.Count("PingThread::HandleTimeoutEvent.  Disconnect detected for 10.0.0.1"), 1u);
    EXPECT_EQ(State().countdown, 0);

    // Back at the next poll; a later logout replaces the ended thread.
    Reply(kUnit, -1);
    OfferTarget(false);
    Poll();
    EXPECT_EQ(State().state, KAiIPSession::kConnected);
    Reply(kUnit, 0);
    EXPECT_TRUE(Session().Logout(false, true));
    ASSERT_TRUE(WaitUntil([&] { return State().state == KAiIPSession::kIdle; }, kPatientWait));
}

TEST_F(KAiSessionsTest, ARefusedInitiatorLogoutAnswersFalseAndKeepsTheState)
{
    BuildConnected();
    Answer("logoutTargets", "", "refused\n", 1);
    EXPECT_FALSE(Session().Logout(true, true));
    KAiIPSession::Snapshot session = State();
    EXPECT_EQ(session.state, KAiIPSession::kConnected);
    EXPECT_EQ(session.sessionID, -2);
    EXPECT_EQ(session.targetID, 1);
    EXPECT_EQ(session.countdown, 0);
    EXPECT_FALSE(session.pingThread);
}

// ---------------------------------------------------------------- device paths

TEST_F(KAiSessionsTest, TheDevicesOfASessionAreTheAdaptersPathsWithItsTargetNumber)
{
    BuildConnected();
    // Paths of 1024 and 1025 characters that end in the target number.
    const std::wstring ending = L"/com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@1";
    const std::wstring longest = std::wstring(1024 - ending.size(), L'x') + ending;
    const std::wstring tooLong = L"x" + longest;
    struct Case {
        const char* name;
        std::wstring path;
        bool device;
    };
    const Case cases[] = {
        {"target 1", kLUNPath, true},
        {"lower case", Utils::ToLowerWide(kLUNPath), true},
        {"1024 characters", longest, true},
        {"its number past character 1024", tooLong, false},
        {"target 10", L"IOService:/com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@10/n", false},
        {"target 0", L"IOService:/com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@0/n", false},
        {"no number", L"IOService:/com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@/n", false},
        {"no parallel-interface device",
         L"IOService:/Linux/scsi_host@8/com_TarnwellLabs_iSCSIInitiatorAdapter/iSCSISession@session1/"
         L"IOSCSITargetDevice@0,1/IOSCSILogicalUnitNub@0",
         false},
        {"another driver", L"IOService:/com_movra_SCSI_ThunderBoltController/IOSCSIParallelInterfaceDevice@1/n", false},
        {"empty", L"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Session().IsDevice(c.path), c.device) << c.name;
        if (!c.device) {
            EXPECT_FALSE(mManager->iSCSILogout(c.path, true)) << c.name;
        }
    }
    EXPECT_THAT(Calls(), IsEmpty());

    EXPECT_TRUE(mManager->iSCSILogout(kLUNPath, true));
    EXPECT_THAT(Calls(), ElementsAre(LogoutLine(kUnit, kTarget), RemoveLine(kUnit, kTarget)));
    // Only a connected session has devices.
    EXPECT_FALSE(Session().IsDevice(kLUNPath));
    EXPECT_FALSE(mManager->iSCSILogout(kLUNPath, true));
    EXPECT_FALSE(mManager->iSCSILogout(std::string("10.0.0.2"), true));

    // A new login has target 0, which a marker without a number does not
    // name.
    OfferTarget(false);
    Poll(5);
    ASSERT_EQ(State().targetID, 0);
    const std::wstring adapter = L"IOService:/com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@";
    EXPECT_TRUE(Session().IsDevice(adapter + L"0/n"));
    EXPECT_FALSE(Session().IsDevice(adapter + L"/n"));
    EXPECT_FALSE(Session().IsDevice(adapter));
}

TEST_F(KAiSessionsTest, TheInitiatorControlsLUNLogoutsReachTheProcesssSessions)
{
    Install();
    OfferTarget(true);
    Reply(kUnit, -1);
    IScsiControl control(IScsiControl::DefaultCollaborators());
    const std::string path = toNarrowString(kLUNPath);
    // Before the session manager exists, no such logout succeeds.
    ASSERT_EQ(KAiSCSIManager::GetExistingInstance(), nullptr);
    EXPECT_FALSE(control.Logout(path, kTarget, true));

    KAiSCSIManager manager(Collaborators(&control));
    InstalledManager installed(manager);
    ClearFake();
    EXPECT_FALSE(control.Logout("IOService:/other/IOSCSIParallelInterfaceDevice@1", kTarget, true));
    EXPECT_TRUE(control.Logout(path, kTarget, true));
    EXPECT_THAT(Calls(), ElementsAre(LogoutLine(kUnit, kTarget), RemoveLine(kUnit, kTarget)));
    EXPECT_EQ(manager.GetSnapshots().at(0).state, KAiIPSession::kIdle);
    EXPECT_EQ(manager.GetSnapshots().at(0).countdown, 4);

    // Logged in again, then out through the initiator's own session: the
    // session of its address ends without a second initiator logout.
    KAiDiscoveryThread poller(manager);
    OfferTarget(false);
    for (int i = 0; i < 5; ++i)
        poller.HandleTimeoutEvent();
    ASSERT_EQ(manager.GetSnapshots().at(0).state, KAiIPSession::kConnected);
    ClearFake();
    EXPECT_TRUE(control.Logout("atto:lun0", "xyz" + kTarget.substr(3), true));
    EXPECT_THAT(Calls(), ElementsAre(LogoutLine(kUnit, kTarget), RemoveLine(kUnit, kTarget)));
    EXPECT_EQ(manager.GetSnapshots().at(0).state, KAiIPSession::kIdle);
    EXPECT_EQ(manager.GetSnapshots().at(0).countdown, 4);
}

// ---------------------------------------------------------------- polling thread

TEST_F(KAiSessionsTest, TheTransportManagerStartsAndStopsThePollingOfTheProcesssManager)
{
    auto control = MakeControl();
    KAiSCSIManager manager(Collaborators(control.get()));
    InstalledManager installed(manager);
    const ESATransportManager::Hooks hooks = ESATransportManager::DefaultCollaborators().hooks;
    ASSERT_TRUE(hooks.makeiSCSISessionManager && hooks.enableiSCSISessionPolling && hooks.stopiSCSISessionPolling);
    hooks.makeiSCSISessionManager();
    EXPECT_EQ(KAiSCSIManager::Instance(), &manager);

    hooks.enableiSCSISessionPolling(true);
    KAiDiscoveryThread* thread = manager.GetPollingThread();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->GetName(), "tKAiSCSIManager");
    EXPECT_TRUE(thread->IsRunning());
    // The silent unit is tried at every poll.
    const std::string noReply = "KAiDiscoveryThread::iSCSIAddAndLogin - No reply from IP: 10.0.0.1";
    EXPECT_TRUE(WaitUntil([&] { return mTrace.Count(noReply) >= 2; }, kPatientWait));
    manager.StartPolling();
    EXPECT_EQ(manager.GetPollingThread(), thread);

    hooks.enableiSCSISessionPolling(false);
    EXPECT_FALSE(manager.IsPolling());
    // Its sleep handler went with it.
    QVServiceSleepAllHandlers();
    hooks.enableiSCSISessionPolling(true);
    ASSERT_TRUE(manager.IsPolling());
    EXPECT_EQ(manager.GetPollingThread()->GetSkipCount(), 0);
    hooks.stopiSCSISessionPolling();
    EXPECT_FALSE(manager.IsPolling());
}

TEST_F(KAiSessionsTest, AddressesAddedWhileThePollWalksTheListJoinOnceEach)
{
    // No pinger can be opened: each poll runs through every session at once.
    mNetwork.SetOpenFails(true);
    auto control = MakeControl();
    KAiSCSIManager manager(Collaborators(control.get(), 1));
    manager.StartPolling();
    constexpr int kAddresses = 120;
    auto add = [&manager] {
        for (int i = 0; i < kAddresses; ++i)
            manager.AddIPAddress(L"DX" + std::to_wstring(i), "10.1." + std::to_string(i / 100) + "." +
                                                                 std::to_string(i % 100));
    };
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load())
            manager.GetSnapshots();
    });
    std::thread first(add);
    std::thread second(add);
    first.join();
    second.join();
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Count("No reply from IP: 10.1.1.19") >= 2; }, kPatientWait));
    done.store(true);
    reader.join();
    manager.StopPolling();

    std::set<std::string> addresses;
    for (const KAiIPSession::Snapshot& session : manager.GetSnapshots())
        addresses.insert(session.address);
    EXPECT_EQ(addresses.size(), static_cast<size_t>(kAddresses + 1));
    EXPECT_EQ(manager.GetSessions().size(), static_cast<size_t>(kAddresses + 1));
}

}  // namespace
}  // namespace initiatortest
