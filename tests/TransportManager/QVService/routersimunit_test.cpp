// The whole road of a dashboard command: a client on loopback, the service's
// listener and command router, the transport manager with its own registry
// over a registry tree that holds a simulated unit, the block device made for
// it, and the unit itself. A rename reaches the unit and is followed by a
// forced update that the device's listeners receive; a read answers what the
// unit holds; a command for an id no device has answers code 12; the
// registry answers the status of all devices and the discovery settings, and
// lists its devices before a diagnostics upload. A client of another host
// user reads the unit but changes it only once that user is at the console.
// The archive of a client run by another user is written only where that
// user may write. A record that is not XML (a raw control character in it)
// reaches no NAS unit, and a well-formed one reaches the unit as the router
// read it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "TransportManager/QVService/ServiceCmdRouter.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "platform/ConsoleUser.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/protocol/netprotocol.h"
#include "platform/Preferences.h"
#include "session_support.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"
#include "sim/SimMultiPortArray.h"
#include "sim/SimNASUnit.h"
#include "sim/SimulatedUnit.h"
#include "tests/TransportManager/dll/manager/pnp_support.h"
#include "tests/common/DiagnosticsArchives.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uint64_t kDiskPackID = 81985529216486895ull;

// The reply record of one command connection to the listener's port; empty
// when the exchange failed.
std::string Exchange(uint16_t port, const std::string& request)
{
    sessiontest::TestClient client(sessiontest::kLoopback, port);
    std::string received;
    if (!client.Connected() || !client.Send(sessiontest::CommandRequest(request)) ||
        !client.ReadUntilClosed(received, kPatientWait) || received.size() < 17)
        return std::string();
    return received.substr(16, received.size() - 17);
}

// The settings store of one test, in place of the process's.
class StoreScope {
public:
    explicit StoreScope(std::shared_ptr<platform::PreferencesStore> store) : mPrevious(TMPrefs::SetStore(std::move(store))) {}
    ~StoreScope() { TMPrefs::SetStore(mPrevious); }
    StoreScope(const StoreScope&) = delete;
    StoreScope& operator=(const StoreScope&) = delete;

private:
    std::shared_ptr<platform::PreferencesStore> mPrevious;
};

class RouterSimUnitTest : public ::testing::Test {
protected:
    RouterSimUnitTest()
    {
        {
            auto model = mUnit.Lock();
            model->mSerial = sim::UnitModel::MakeSerial(2, 7);
            model->mDiskPacks = {sim::DiskPack{1, 0, 0, kDiskPackID, 1, "Pack", 0}};
        }
        pnptest::UnitLayout layout;
        layout.serial = mUnit.Snapshot().mSerial;
        const platform::RegistryEntry service = pnptest::AddUSB3Unit(mTree, layout, "USB7");
        mTree.SetOpener(service, [this](platform::ServiceConnection& connection) {
            connection.passThrough = mUnit.MakePassThrough();
            return 0;
        });
    }

    std::string Exchange(const std::string& request) { return ::Exchange(mPort, request); }

    // The service's router behind a listener of its own, whose port Exchange
    // then talks to; null when it does not start.
    std::unique_ptr<LumoPCManager> StartRouter()
    {
        std::unique_ptr<LumoPCManager> listener =
            sessiontest::StartCommandListener(ServiceCmdRouter::MakeRouter(ServiceCmdRouter::DefaultCollaborators()));
        if (listener)
            mPort = listener->GetListenPort();
        return listener;
    }

    // Starts the transport manager installed as the process's and waits
    // for it to find the unit; the unit's ESA id, empty when it does not.
    static std::string StartAndFindUnit()
    {
        EXPECT_EQ(TMInit(false, 0, 0, false, false), 0);
        ESATMFireEnumESAsAsync();
        std::vector<std::wstring> ids;
        if (!WaitUntil([&] { return getESAIDs(ids) == 1; }, kPatientWait))
            return std::string();
        return toNarrowString(ids[0]);
    }

    // A stored setting's text; "<missing>" when there is none.
    std::string Stored(const std::string& key)
    {
        const auto value = mStore->Get(key);
        return value ? value->bytes : "<missing>";
    }

    // The same from a child process that runs as the user with the uid and
    // group, so that the service finds that user behind the connection.
    std::string ExchangeAs(uid_t uid, gid_t gid, const std::string& request)
    {
        const std::string bytes = sessiontest::CommandRequest(request);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return std::string();
        const uint16_t port = mPort;
        const pid_t child = fork();
        if (child == 0) {
            // Only calls that are safe after fork: the reply goes to the pipe.
            if (setgid(gid) != 0 || setuid(uid) != 0)
                _exit(2);
            const int s = socket(AF_INET, SOCK_STREAM, 0);
            const timeval limit{20, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(port);
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
                _exit(3);
            for (size_t sent = 0; sent < bytes.size();) {
                const ssize_t put = write(s, bytes.data() + sent, bytes.size() - sent);
                if (put <= 0)
                    _exit(4);
                sent += static_cast<size_t>(put);
            }
            char buffer[4096];
            for (ssize_t got; (got = read(s, buffer, sizeof buffer)) > 0;)
                if (write(out[1], buffer, static_cast<size_t>(got)) != got)
                    _exit(5);
            _exit(0);
        }
        close(out[1]);
        std::string received;
        pollfd ready{out[0], POLLIN, 0};
        while (child > 0 && poll(&ready, 1, 30000) > 0) {
            char buffer[4096];
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<size_t>(got));
        }
        close(out[0]);
        if (child > 0)
            waitpid(child, nullptr, 0);
        if (received.size() < 17)
            return std::string();
        return received.substr(16, received.size() - 17);
    }

    // A TCP listener on the address and port; its descriptor, -1 on failure.
    static int ListenOn(const char* address, uint16_t port)
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        inet_pton(AF_INET, address, &at.sin_addr);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 4) != 0) {
            if (listener >= 0)
                close(listener);
            return -1;
        }
        return listener;
    }

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    StoreScope mStoreScope{mStore};
    TraceCapture mTrace{UTrace::kTraceFunction};
    sim::SimulatedUnit mUnit;
    pnptest::RegistryTree mTree;
    uint16_t mPort = 0;
};

TEST_F(RouterSimUnitTest, AClientsCommandsRunOnTheDeviceOfASimulatedUnit)
{
    // The device polls only when it is forced to.
    ESATransportManager manager(pnptest::ServiceCollaborators(mTree, 600000));
    ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
    auto events = std::make_shared<managertest::EventLog>();
    managertest::RecordingListener client("client", events);
    registerESAEventListener(&client);
    const std::string id = StartAndFindUnit();
    ASSERT_FALSE(id.empty());

    std::unique_ptr<LumoPCManager> listener = StartRouter();
    ASSERT_TRUE(listener);

    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    EXPECT_EQ(Exchange("<TMCmd><CmdID>25</CmdID><ESAID>" + id + "</ESAID><Params><Name>Atelier</Name></Params></TMCmd>"),
              declaration + "<TMCmd><CmdID>25</CmdID><Result>8589934592</Result><ResultDetails></ResultDetails></TMCmd>");
    EXPECT_EQ(mUnit.Snapshot().mName, "Atelier");
    // The forced update that followed brings the new name to the listeners.
    const std::string forced = "client: ESAUpdated(" + id + ", force=1)";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> lines = events->Lines();
            return std::find(lines.begin(), lines.end(), forced) != lines.end();
        },
        kPatientWait))
        << "no forced update";
    EXPECT_THAT(client.Documents().back(), HasSubstr("<mName>Atelier</mName>"));

    EXPECT_EQ(Exchange("<TMCmd><CmdID>15</CmdID><ESAID>" + id + "</ESAID></TMCmd>"),
              declaration + "<TMCmd><CmdID>15</CmdID><Result>8589934592</Result><ResultDetails>" +
                  std::to_string(kDiskPackID) + "</ResultDetails></TMCmd>");
    EXPECT_EQ(Exchange("<TMCmd><CmdID>15</CmdID><ESAID>" + id + "x</ESAID></TMCmd>"),
              declaration + "<TMCmd><CmdID>15</CmdID><Result>8589934604</Result></TMCmd>");
    EXPECT_EQ(Exchange("<TMCmd><CmdID>47</CmdID></TMCmd>"),
              declaration + "<TMCmd><CmdID>47</CmdID><ResultDetails>&lt;?xml version=\"1.0\" encoding=\"UTF-8\"?&gt;"
                            "&lt;ESATMDevices&gt;&lt;mESAID&gt;000000000000&lt;/mESAID&gt;&lt;mESAID&gt;" +
                  id + "&lt;/mESAID&gt;&lt;/ESATMDevices&gt;</ResultDetails><Result>8589934592</Result></TMCmd>");
    // One forced update only: the read is not followed by one.
    const std::vector<std::string> lines = events->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), forced), 1);

    // The registry answers the status of all devices: the unit's own
    // document, typed.
    const TMCmd all(Exchange("<TMCmd><CmdID>85</CmdID></TMCmd>"));
    EXPECT_EQ(all["Result"].GetNodeText(), "8589934592");
    UXMLDocument statuses;
    ASSERT_TRUE(statuses.LoadXML(all["ResultDetails"].GetNodeText())) << all["ResultDetails"].GetNodeText();
    EXPECT_EQ(statuses.mRoot.GetTagName(), "ESAAllDeviceStatus");
    EXPECT_EQ(statuses.mRoot["ESATMUpdate"]["mESAID"].GetNodeText(), id);
    EXPECT_EQ(statuses.mRoot["ESATMUpdate"]["mName"].GetNodeText(), "Atelier");
    EXPECT_FALSE(statuses.mRoot["ESATMUpdate"]["mModel"].GetNodeText().empty());

    // Discovery settings through the registry: automatic discovery is on
    // until it is stored otherwise; a manual address is kept only where a
    // unit accepts a connection (here a listener on the iSCSI port).
    EXPECT_EQ(TMCmd(Exchange("<TMCmd><CmdID>54</CmdID></TMCmd>"))["ResultDetails"]["Value"].GetNodeText(), "1");
    EXPECT_EQ(TMCmd(Exchange("<TMCmd><CmdID>53</CmdID><Params><Value>1</Value></Params></TMCmd>"))["Result"]
                  .GetNodeText(),
              "8589934592");
    EXPECT_EQ(Stored("Software_Movra_TM_EnableAutoDiscovery"), "1");
    const std::string refused =
        Exchange("<TMCmd><CmdID>55</CmdID><Params><Value>127.0.0.77</Value><Enabled>1</Enabled></Params></TMCmd>");
    EXPECT_EQ(TMCmd(refused)["Result"].GetNodeText(), "8589934621") << refused;
    {
        const int unit = ListenOn("127.0.0.78", 3260);
        ASSERT_GE(unit, 0) << "errno " << errno;
        const std::string added =
            Exchange("<TMCmd><CmdID>55</CmdID><Params><Value>127.0.0.78</Value><Enabled>1</Enabled></Params></TMCmd>");
        close(unit);
        EXPECT_EQ(TMCmd(added)["Result"].GetNodeText(), "8589934592") << added;
    }
    EXPECT_EQ(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.78"), "1");
    EXPECT_EQ(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.77"), "<missing>");
    const TMCmd listed(Exchange("<TMCmd><CmdID>57</CmdID></TMCmd>"));
    EXPECT_EQ(listed["Result"].GetNodeText(), "8589934592");
    EXPECT_EQ(listed["ResultDetails"]["IP127.0.0.78"]["Enabled"].GetNodeText(), "1");
    EXPECT_EQ(TMCmd(Exchange("<TMCmd><CmdID>56</CmdID><Params><Value>127.0.0.78</Value></Params></TMCmd>"))["Result"]
                  .GetNodeText(),
              "8589934592");
    EXPECT_EQ(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.78"), "<missing>");
    const TMCmd emptied(Exchange("<TMCmd><CmdID>57</CmdID></TMCmd>"));
    const UXMLNode emptiedList = emptied["ResultDetails"];
    EXPECT_FALSE(emptiedList["IP127.0.0.78"].IsValid());

    // A diagnostics upload lists every device in the trace before the device
    // runs it.
    Exchange("<TMCmd><CmdID>29</CmdID><ESAID>" + id + "x</ESAID></TMCmd>");
    EXPECT_FALSE(mTrace.Contains("PNPManager::PrintDevices() - Found"));
    Exchange("<TMCmd><CmdID>29</CmdID><ESAID>" + id + "</ESAID></TMCmd>");
    EXPECT_TRUE(mTrace.Contains("PNPManager::PrintDevices() - Found 1 devices"));

    // A client run by another user: the archive is written as that user, so
    // root's folder and root's private file stay as they were and the
    // command answers 1; in a folder of the user's own it is the user's.
    // The user is at the console, so that it may ask for archives at all.
    if (geteuid() == 0 && getpwuid(65534)) {
        constexpr uid_t kOtherUser = 65534;
        auto console = std::make_shared<platform::FakeConsoleUser>();
        console->Set(getpwuid(kOtherUser)->pw_name);
        const std::shared_ptr<platform::ConsoleUser> previousConsole =
            TransportManagerCommon::SetConsoleUserSource(console);
        StandInHostLogs host;
        TempFolder folder("archives");
        ASSERT_TRUE(OpenFolderToEveryone(folder.Path()));
        const std::string own = folder.File("own");
        ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
        ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherUser), 0);
        const std::string secret = folder.File("secret");
        WriteFile(secret, {'r', 'o', 'o', 't'});
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        auto upload = [&](const std::string& path) {
            return TMCmd(ExchangeAs(kOtherUser, kOtherUser,
                                    "<TMCmd><CmdID>29</CmdID><ESAID>" + id + "</ESAID><Params><Path>" + path +
                                        "</Path></Params></TMCmd>"))["Result"]
                .GetNodeText();
        };
        EXPECT_EQ(upload(folder.File("diags.zip")), "8589934593");
        EXPECT_EQ(upload(secret), "8589934593");
        EXPECT_EQ(ModeOf(folder.File("diags.zip")), -1);
        EXPECT_EQ(ReadFile(secret), std::vector<uint8_t>({'r', 'o', 'o', 't'}));
        EXPECT_EQ(upload(own + "/diags.zip"), "8589934592");
        struct stat made{};
        ASSERT_EQ(lstat((own + "/diags.zip").c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, kOtherUser);
        EXPECT_TRUE(ReadZip(own + "/diags.zip").read);
        TransportManagerCommon::SetConsoleUserSource(previousConsole);
    }

    listener->Stop();
    TMExit();
    unregisterESAEventListener(&client);
    ESATransportManager::SetInstance(previous);
}

// Most records carry no "Params". Without it, every id, with the unit's id
// and without, finds its way through the router, the device and the registry
// without looking up an element that is not there: at function-level
// tracing, no "Node not set" line. Each record with the unit's id reaches the
// unit's device, before its first status and after: a record that takes the
// unit away (a restart, a standby, a shutdown) is followed by a transport
// manager of its own that finds the unit again.
TEST_F(RouterSimUnitTest, CommandsWithoutParamsLeaveNoNodeNotSetLine)
{
    // A unit is polled only while someone listens.
    managertest::RecordingListener client("client", std::make_shared<managertest::EventLog>());
    std::unique_ptr<ESATransportManager> manager;
    ESATransportManager* previous = nullptr;
    std::string id;
    auto startManager = [&] {
        manager = std::make_unique<ESATransportManager>(pnptest::ServiceCollaborators(mTree, 600000));
        previous = ESATransportManager::SetInstance(manager.get());
        manager->addListener(&client);
        id = StartAndFindUnit();
        return !id.empty();
    };
    auto stopManager = [&] {
        TMExit();
        manager->removeListener(&client);
        ESATransportManager::SetInstance(previous);
        manager.reset();
    };
    const std::string noUnit = "(no unit)";
    // The records after which the trace held a new "Node not set" line, to
    // say which they were.
    std::string traced;
    auto send = [&](int command, const std::string& unit) {
        const size_t before = mTrace.Count("Node not set");
        const std::string reply = Exchange("<TMCmd><CmdID>" + std::to_string(command) + "</CmdID>" +
                                           (unit == noUnit ? "" : "<ESAID>" + unit + "</ESAID>") + "</TMCmd>");
        EXPECT_FALSE(reply.empty()) << command;
        if (mTrace.Count("Node not set") != before)
            traced += " " + std::to_string(command) + " " + unit + ";";
        return reply;
    };
    // The unit's first status has come once 48 answers 0.
    auto firstStatus = [&] {
        send(TMCmd::eCmdForceUpdate, id);
        return WaitUntil([&] { return TMCmd(send(TMCmd::eCmdGetUpdate, id))["Result"].GetNodeText() == "8589934592"; },
                         kPatientWait);
    };
    ASSERT_TRUE(startManager());
    std::unique_ptr<LumoPCManager> listener = StartRouter();
    ASSERT_TRUE(listener);

    for (int command = 0; command <= 89; ++command)
        send(command, noUnit);
    // The unit's reads before its first status (48 answers 1 until then).
    for (int command : {48, 15, 32})
        send(command, id);
    ASSERT_TRUE(firstStatus());
    EXPECT_EQ(TMCmd(send(TMCmd::eCmdGetAllDevicesStatusXML, noUnit))["Result"].GetNodeText(), "8589934592");
    const size_t missedBefore = mTrace.Count("not found or disabled");
    for (int command = 0; command <= 89; ++command) {
        send(command, id);
        if (!ServiceCmdRouter::ServiceDevice(toWideString(id))) {
            stopManager();
            ASSERT_TRUE(startManager()) << "after " << command;
            ASSERT_TRUE(firstStatus()) << "after " << command;
        }
    }
    EXPECT_EQ(mTrace.Count("not found or disabled"), missedBefore) << "a record missed the unit's device";
    EXPECT_TRUE(mTrace.Contains("CmdID = eCmdGetAllDevicesStatusXML"));

    // Once everything the records started has ended.
    listener->Stop();
    stopManager();
    EXPECT_EQ(mTrace.Count("Node not set"), 0u) << "after" << traced;
}

// A client that runs as another host user: a format, a firmware install, a
// shutdown and a rename never reach the unit, while a read is answered; once
// that user is logged in at the console, its rename does.
TEST_F(RouterSimUnitTest, AnotherUsersClientChangesTheUnitOnlyFromTheConsole)
{
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    auto console = std::make_shared<platform::FakeConsoleUser>();
    const std::shared_ptr<platform::ConsoleUser> previousConsole = TransportManagerCommon::SetConsoleUserSource(console);

    ESATransportManager manager(pnptest::ServiceCollaborators(mTree, 600000));
    ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
    const std::string id = StartAndFindUnit();
    ASSERT_FALSE(id.empty());
    std::unique_ptr<LumoPCManager> listener = StartRouter();
    ASSERT_TRUE(listener);
    const sim::UnitModel before = mUnit.Snapshot();

    const std::string device = "<ESAID>" + id + "</ESAID>";
    const std::vector<std::string> replies = sessiontest::CommandsAsUser(
        listener->GetListenPort(), uid, gid,
        {{"<TMCmd><CmdID>33</CmdID>" + device +
          "<Params><LunSize>1</LunSize><LunNum>1</LunNum><FormatType>1</FormatType></Params></TMCmd>"},
         {"<TMCmd><CmdID>27</CmdID>" + device + "<Params><Path>/tmp/firmware.bin</Path></Params></TMCmd>"},
         {"<TMCmd><CmdID>23</CmdID>" + device + "<Params><ForceShutdown>1</ForceShutdown></Params></TMCmd>"},
         {"<TMCmd><CmdID>25</CmdID>" + device + "<Params><Name>Taken</Name></Params></TMCmd>"},
         {"<TMCmd><CmdID>15</CmdID>" + device + "</TMCmd>"}});
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    for (size_t i = 0; i < 4; ++i) {
        const std::string cmd = std::string(i == 0 ? "33" : i == 1 ? "27" : i == 2 ? "23" : "25");
        EXPECT_EQ(replies[i], declaration + "<TMCmd><CmdID>" + cmd + "</CmdID><Result>8589934593</Result></TMCmd>");
    }
    EXPECT_EQ(replies[4], declaration + "<TMCmd><CmdID>15</CmdID><Result>8589934592</Result><ResultDetails>" +
                              std::to_string(kDiskPackID) + "</ResultDetails></TMCmd>");
    const sim::UnitModel after = mUnit.Snapshot();
    EXPECT_EQ(after.mOperationCounts, before.mOperationCounts);
    EXPECT_EQ(after.mFirmwareInstalls, before.mFirmwareInstalls);
    EXPECT_FALSE(after.mFirmwareDownload.mStarted);
    EXPECT_FALSE(after.mResizeSize);
    EXPECT_EQ(after.mName, "SimUnit");

    console->Set("nobody");
    EXPECT_EQ(sessiontest::CommandsAsUser(listener->GetListenPort(), uid, gid,
                                          {{"<TMCmd><CmdID>25</CmdID>" + device +
                                            "<Params><Name>Console</Name></Params></TMCmd>"}})[0],
              declaration + "<TMCmd><CmdID>25</CmdID><Result>8589934592</Result><ResultDetails></ResultDetails></TMCmd>");
    EXPECT_EQ(mUnit.Snapshot().mName, "Console");

    listener->Stop();
    TMExit();
    ESATransportManager::SetInstance(previous);
    TransportManagerCommon::SetConsoleUserSource(previousConsole);
}

// A number that a command reads and that is missing, not a plain decimal
// number, or too large for what it goes to is refused with code 2 before
// anything happens: the setting stays, and the unit is sent nothing that
// changes it. The same numbers written as they should be still work.
TEST_F(RouterSimUnitTest, ACommandWhoseNumberOrTextIsMissingOrDoesNotFitChangesNothing)
{
    ESATransportManager manager(pnptest::ServiceCollaborators(mTree, 600000));
    ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
    const std::string id = StartAndFindUnit();
    ASSERT_FALSE(id.empty());
    const std::string device = "<ESAID>" + id + "</ESAID>";
    std::unique_ptr<LumoPCManager> listener = StartRouter();
    ASSERT_TRUE(listener);
    {
        auto model = mUnit.Lock();
        model->mDimLevel = 17;
        sim::Bay bay;
        bay.mSlotId = 1;
        bay.mHasDrive = true;
        model->mBays = {bay};
    }

    // What the commands below could change: the discovery settings, the
    // host's and the unit's dim level, the unit's name, bays, demo mode and
    // power.
    ASSERT_EQ(TMCmd(Exchange("<TMCmd><CmdID>55</CmdID><Params><Value>127.0.0.80</Value><Enabled>0</Enabled></Params>"
                             "</TMCmd>"))["Result"].GetNodeText(),
              "8589934592");
    ASSERT_NE(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.80"), "<missing>");
    auto state = [this] {
        const sim::UnitModel model = mUnit.Snapshot();
        std::string text = Stored("Software_Movra_TM_EnableAutoDiscovery") + " " +
                           Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.79") + " " +
                           Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.80") + " " +
                           Stored("Software_Movra_TM_DimmingLevel") + " dim " + std::to_string(model.mDimLevel) +
                           " name " + model.mName +
                           " flash " + std::string(model.mFlashConfig.begin(), model.mFlashConfig.end());
        for (const sim::Bay& bay : model.mBays)
            text += " bay " + std::to_string(bay.mSlotId) + (bay.mHasDrive ? "+" : "-");
        for (const auto& [operation, count] : model.mOperationCounts)
            text += " op " + std::to_string(operation) + "x" + std::to_string(count);
        return text;
    };
    // Writes to the unit: MODE SELECT, system operations, the drive
    // insert and remove requests.
    auto writes = [this] {
        size_t count = 0;
        for (const sim::RecordedCommand& command : mUnit.Commands())
            count += command.Opcode() == 0x55 || command.IsSystemOperation() ||
                     (command.Opcode() == 0x5A && (command.Subpage() == 0xE1 || command.Subpage() == 0xE2));
        return count;
    };
    const std::string before = state();

    struct Case {
        const char* id;
        bool forDevice;
        const char* params;
    };
    auto request = [&device](const Case& c) {
        return std::string("<TMCmd><CmdID>") + c.id + "</CmdID>" + (c.forDevice ? device : "") + "<Params>" +
               c.params + "</Params></TMCmd>";
    };
    const Case refused[] = {
        {"53", false, ""},
        {"53", false, "<value>1</value>"},
        {"53", false, "<Value>2</Value>"},
        {"53", false, "<Value>enabled</Value>"},
        {"53", false, "<Value></Value>"},
        {"55", false, "<Value>127.0.0.79</Value>"},
        {"8", true, ""},
        {"8", true, "<Value>abc</Value>"},
        {"8", true, "<Value>-1</Value>"},
        {"8", true, "<Value>65536</Value>"},
        {"8", true, "<Value>18446744073709551617</Value>"},
        {"8", true, "<Value>40 percent</Value>"},
        {"8", true, "<Value>+40</Value>"},
        {"8", true, "<Value>0x28</Value>"},
        {"8", true, "<Value><Level>40</Level></Value>"},
        {"8", true, "<Dim>40</Dim>"},
        {"23", true, "<ForceShutdown>2</ForceShutdown>"},
        {"50", true, "<SlotID>257</SlotID>"},
        {"50", true, "<Slot>1</Slot>"},
        {"3", true, ""},
        {"44", true, "<ScaleFactor>3</ScaleFactor>"},
        {"58", true, "<SubpageCode>1</SubpageCode><BufferSize>64</BufferSize>"},
        // Texts a command cannot do without: a name, a path, an address, a
        // command for the unit.
        {"25", true, ""},
        {"25", true, "<Name></Name>"},
        {"25", true, "<Name/>"},
        {"25", true, "<Name>  </Name>"},
        {"25", true, "<Name>New<b/></Name>"},
        {"4", true, "<UniqueLUNID>0</UniqueLUNID>"},
        {"27", true, ""},
        {"29", true, "<Path></Path>"},
        {"29", true, "<path>/tmp/diags.zip</path>"},
        {"56", false, ""},
        {"56", false, "<Value/>"},
        {"55", false, "<Enabled>1</Enabled>"},
        {"55", false, "<Value></Value><Enabled>0</Enabled>"},
        {"51", true, ""},
        {"88", false, "<ESAID></ESAID>"},
    };
    for (const Case& c : refused) {
        mUnit.ClearCommands();
        const TMCmd reply(Exchange(request(c)));
        EXPECT_EQ(reply["Result"].GetNodeText(), "8589934594") << request(c);
        EXPECT_EQ(reply["ResultDetails"].GetNodeText(), "") << request(c);
        EXPECT_EQ(writes(), 0u) << request(c);
        EXPECT_EQ(state(), before) << request(c);
    }
    EXPECT_TRUE(mTrace.Contains("ParamsFit - eCmdSetDimming refused: \"Value\" is not a decimal number from 0 to 65535"));
    EXPECT_TRUE(mTrace.Contains("ParamsFit - eCmdEnableAutoDiscovery refused: \"Value\" under \"Params\" is missing"));
    EXPECT_TRUE(mTrace.Contains("ParamsFit - eCmdRename refused: \"Name\" under \"Params\" is missing or empty"));
    EXPECT_TRUE(mTrace.Contains("ParamsFit - eCmdRemoveManualDiscoveryIP refused: \"Value\" under \"Params\" is missing or "
                                "empty"));
    // A path longer than any the host takes.
    mUnit.ClearCommands();
    const TMCmd tooLong(Exchange("<TMCmd><CmdID>29</CmdID>" + device + "<Params><Path>/" + std::string(4095, 'p') +
                                 "</Path></Params></TMCmd>"));
    EXPECT_EQ(tooLong["Result"].GetNodeText(), "8589934594");
    EXPECT_EQ(writes(), 0u);
    EXPECT_TRUE(mTrace.Contains("ParamsFit - eCmdUploadDiags refused: \"Path\" is longer than 4095 bytes"));

    // Blanks around a number are no typo; an optional number may be left
    // out; each command does what it always did.
    const Case accepted[] = {
        {"53", false, "<Value> 1\n</Value>"},
        {"8", true, "<Value>40</Value>"},
        {"25", true, "<Name>Studio</Name>"},
        {"56", false, "<Value>127.0.0.80</Value>"},
        {"50", true, "<SlotID>1</SlotID>"},
        {"44", true, "<DemoMode>0</DemoMode><ScaleFactor>3</ScaleFactor>"},
    };
    for (const Case& c : accepted)
        EXPECT_EQ(TMCmd(Exchange(request(c)))["Result"].GetNodeText(), "8589934592") << request(c);
    const sim::UnitModel after = mUnit.Snapshot();
    EXPECT_EQ(after.mDimLevel, 40u);
    EXPECT_EQ(after.mName, "Studio");
    EXPECT_EQ(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.80"), "<missing>");
    EXPECT_FALSE(after.mBays[0].mHasDrive);
    const std::string flash(after.mFlashConfig.begin(), after.mFlashConfig.end());
    EXPECT_EQ(flash, std::string("demomode 0 scalefactor 3", 25));
    EXPECT_EQ(Stored("Software_Movra_TM_EnableAutoDiscovery"), "1");

    listener->Stop();
    TMExit();
    ESATransportManager::SetInstance(previous);
}

// A later NAS unit (product id 26), whose adapter sends the record itself,
// registered with a transport manager of the test's own, and a router in
// front of it.
class RouterNASUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = ESATransportManager::SetInstance(&manager);
        ASSERT_TRUE(unit.Start(0x7F003441));  // 127.0.52.65
        unit.SetNotifyPeriod(60000);
        auto* registry = dynamic_cast<PNPManager*>(manager.getPNPManager());
        ASSERT_NE(registry, nullptr);
        const _NetAddress notify{unit.Address(), unit.NotifyPort()};
        const _NetAddress command{unit.Address(), unit.Port()};
        ASSERT_EQ(registry->AddESALUN(new ESANASLUN(toWideString(serial), notify, command, 0x4), PNPManager::kNASDevice),
                  kTWXSuccess);
        // The command session opens at the first status frame.
        ASSERT_TRUE(unit.WaitFor(sim::NASMatch::Type(kNetTMLogin), 1, 5000));
    }
    void TearDown() override { ESATransportManager::SetInstance(previous); }

    // The command records the unit received, the device's own among them
    // (its configuration reads).
    std::vector<std::string> Records()
    {
        std::vector<std::string> records;
        for (const sim::NASMessage& message : unit.Messages(sim::NASMatch::Type(kNetTMTMCmd)))
            records.push_back(message.Text());
        return records;
    }

    const std::string serial = "DX0000001A00001";
    const std::string esaID = "<ESAID>" + serial + "</ESAID>";
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    // What a record that does not load is answered: no device, code 12.
    const std::string notARecord = declaration + "<TMCmd><CmdID>-1</CmdID><Result>8589934604</Result></TMCmd>";
    // Commands that change the unit are taken from root.
    const CmdAdapter::PeerUid root = [] { return std::optional<uid_t>(0); };
    sim::SimNASUnit unit{serial};
    pnptest::RegistryTree tree;
    ESATransportManager manager{pnptest::ServiceCollaborators(tree, 50)};
    ESATransportManager* previous = nullptr;
    ServiceCmdRouter router{[] {
        ServiceCmdRouter::Collaborators collaborators;
        collaborators.initializeWaitTries = 0;
        return collaborators;
    }()};
};

TEST_F(RouterNASUnit, ARecordWithAControlCharacterIsEmptyAndReachesNoUnit)
{
    // Shutdown, restart and reset with a control character before the id
    // would have been routed as command 0 and written out for the unit
    // without the character. Not XML, they are empty records: no device, no
    // unit, the answer of an empty record (code 12).
    const std::string texts[] = {
        "<TMCmd><CmdID>\x01" "23</CmdID></TMCmd>",
        "<TMCmd><CmdID>\x01" "23</CmdID>" + esaID + "</TMCmd>",
        "<TMCmd><CmdID>\x1f" "21</CmdID>" + esaID + "</TMCmd>",
        "<TMCmd><CmdID>24\x7f\x0b</CmdID>" + esaID + "</TMCmd>",
        "<TMCmd>" + esaID + "<CmdID>23</CmdID><Params>\x02</Params></TMCmd>",
    };
    for (const std::string& text : texts) {
        std::string reply;
        EXPECT_EQ(router.RouteCommand(text, reply).GetCode(), 12u);
        EXPECT_EQ(reply, notARecord);
    }
    EXPECT_NE(manager.getESADevice(toWideString(serial)), nullptr);

    // A well-formed record reaches the unit byte for byte as it was read.
    // The device sends records of its own as well (its configuration reads).
    const std::string identify = "<TMCmd><CmdID>26</CmdID>" + esaID + "<Params><IdentifyInterval>5</IdentifyInterval>"
                                 "</Params></TMCmd>";
    std::string reply;
    // Identifying a unit changes it: the client is root's.
    router.RouteCommand(identify, reply, root);
    const std::vector<std::string> records = Records();
    EXPECT_THAT(records, ::testing::Contains(declaration + identify));
    for (const std::string& record : records)
        for (const char* id : {"<CmdID>0<", "<CmdID>21<", "<CmdID>23<", "<CmdID>24<"})
            EXPECT_EQ(record.find(id), std::string::npos) << record;
}

// Records that the router and a unit could read as different commands, or
// with different parameters: a "CmdID" that strtol reads in part (61 for
// "61\n24", where a unit may read 24, a reset), a number in another form or
// beyond any id (2^32 + 8 would run as 8, a dim level), or two of an element
// (a parameter among them) of which the router reads the first and a unit
// perhaps the last. None loads: each is answered as no record at all, and
// nothing of it reaches the unit. Each holds a mark in its parameters to
// find it by.
TEST_F(RouterNASUnit, ARecordThatReadersCouldTakeDifferentlyIsRefusedBeforeTheUnit)
{
    const std::string mark = "<Params><Mark>ambiguous</Mark></Params>";
    const std::string ids[] = {"61\n24", "61 24",  "0x3D",       "+61",       "61abc",
                               "",       " ",      "61<Next>24</Next>", "4294967304", "4294967303"};
    std::vector<std::string> texts;
    for (const std::string& id : ids)
        texts.push_back("<TMCmd><CmdID>" + id + "</CmdID>" + esaID + mark + "</TMCmd>");
    texts.push_back("<TMCmd><CmdID>61</CmdID><CmdID>24</CmdID>" + esaID + mark + "</TMCmd>");
    texts.push_back("<TMCmd><CmdID>61</CmdID>" + esaID + mark + "<CmdID>24</CmdID></TMCmd>");
    texts.push_back("<TMCmd><CmdID>61</CmdID>" + esaID + "<ESAID>DX0000001A00002</ESAID>" + mark + "</TMCmd>");
    // The read check lets the general section through; a unit that reads
    // the second "Params" would answer the administrator's credentials.
    texts.push_back("<TMCmd><CmdID>30</CmdID>" + esaID +
                    "<Params><General/><Mark>ambiguous</Mark></Params><Params><TWXNasAdminConfig/></Params></TMCmd>");
    // The router checks the first level, a unit may set the second.
    texts.push_back("<TMCmd><CmdID>8</CmdID>" + esaID +
                    "<Params><Value>1</Value><Mark>ambiguous</Mark><Value>70000</Value></Params></TMCmd>");
    for (const std::string& text : texts) {
        std::string reply;
        EXPECT_EQ(router.RouteCommand(text, reply, root).GetCode(), 12u) << text;
        EXPECT_EQ(reply, notARecord) << text;
    }
    for (const std::string& record : Records())
        EXPECT_EQ(record.find("ambiguous"), std::string::npos) << record;

    // Blanks around the number are no ambiguity: the record routes, and the
    // unit is sent the record as the router read it: the id as the number
    // routed, "ESAID" and "Params" where they stood, nothing else.
    const std::string plain = "<TMCmd><CmdID> 61\n</CmdID><Params><Mark>plain</Mark></Params>" + esaID +
                              "<Extra><CmdID>24</CmdID></Extra><!--24--></TMCmd>";
    std::string reply;
    EXPECT_EQ(router.RouteCommand(plain, reply, root).GetCode(), 0u) << reply;
    EXPECT_EQ(TMCmd(reply)["CmdID"].GetNodeText(), "61");
    std::vector<std::string> sent;
    for (const std::string& record : Records())
        if (record.find("plain") != std::string::npos)
            sent.push_back(record);
    EXPECT_THAT(sent, ::testing::ElementsAre(declaration + "<TMCmd><CmdID>61</CmdID><Params><Mark>plain</Mark></Params>" +
                                             esaID + "</TMCmd>"));
}

// A NAS unit is sent a command only with numbers that fit it: the dim
// level and the force switches of its power commands, checked as for every
// other device. Without them the unit hears nothing and stays registered.
TEST_F(RouterNASUnit, ANumberThatDoesNotFitNeverReachesTheUnit)
{
    const std::string refused[] = {
        "<TMCmd><CmdID>8</CmdID>" + esaID + "</TMCmd>",
        "<TMCmd><CmdID>8</CmdID>" + esaID + "<Params><Value>abc</Value></Params></TMCmd>",
        "<TMCmd><CmdID>8</CmdID>" + esaID + "<Params><Value>-1</Value></Params></TMCmd>",
        "<TMCmd><CmdID>21</CmdID>" + esaID + "<Params><ForceRestart>sure</ForceRestart></Params></TMCmd>",
        "<TMCmd><CmdID>23</CmdID>" + esaID + "<Params><ForceShutdown>2</ForceShutdown></Params></TMCmd>",
    };
    for (const std::string& text : refused) {
        std::string reply;
        EXPECT_EQ(router.RouteCommand(text, reply, root).Packed(), 8589934594u) << text;
    }
    for (const std::string& record : Records())
        for (const char* id : {"<CmdID>8<", "<CmdID>21<", "<CmdID>23<"})
            EXPECT_EQ(record.find(id), std::string::npos) << record;
    EXPECT_NE(manager.getESADevice(toWideString(serial)), nullptr);

    const std::string dim = "<TMCmd><CmdID>8</CmdID>" + esaID + "<Params><Value>40</Value></Params></TMCmd>";
    std::string reply;
    EXPECT_EQ(router.RouteCommand(dim, reply, root).Packed(), 8589934592u) << reply;
    EXPECT_THAT(Records(), ::testing::Contains(declaration + dim));
}

// Root's configuration write and records that do not load, each holding
// passwords in forms that a search for the next ">" misreads: the unit gets
// the write as it was sent, the trace file holds none of the passwords.
TEST_F(RouterNASUnit, PasswordsThroughThePortNeverReachTheTrace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the configuration write is root's";
    TraceCapture trace(UTrace::kTraceFunction);
    std::unique_ptr<LumoPCManager> listener = sessiontest::StartCommandListener(
        [this](const std::string& request, std::string& reply, const CmdAdapter::PeerUid& peerUid) {
            return router.RouteCommand(request, reply, peerUid);
        });
    ASSERT_TRUE(listener);
    const uint16_t port = listener->GetListenPort();
    const std::string passwords[] = {"pw-attribute-1", "pw-quoted-end-2", "pw-refused-3", "pw-refused-escaped-4"};

    // The configuration travels as text in "Params", escaped.
    const std::string config = "<TWXNASConfig><TWXNasAlertConfig SMTPPassword=\"" + passwords[0] +
                               "\"><SMTPServer>mail</SMTPServer><EmailAlertAuthPassword k=\"/>\">" + passwords[1] +
                               "</EmailAlertAuthPassword></TWXNasAlertConfig></TWXNASConfig>";
    TMCmd write(TMCmd::eCmdSetConfig);
    write["ESAID"].SetNodeText(serial.c_str());
    write["Params"].SetNodeText(config.c_str());
    ASSERT_THAT(std::string(write), HasSubstr("&lt;EmailAlertAuthPassword k=\"/&gt;\"&gt;"));
    const TMCmd answer(Exchange(port, std::string(write)));
    EXPECT_EQ(static_cast<TMCmd::ECommands>(answer), TMCmd::eCmdSetConfig);
    EXPECT_EQ(answer["Result"].GetNodeText(), "8589934592");
    // The forced update that follows goes to the unit as well.
    std::vector<std::string> written;
    for (const std::string& record : Records())
        if (record.find("<CmdID>31</CmdID>") != std::string::npos)
            written.push_back(TMCmd(record)["Params"].GetNodeText());
    EXPECT_THAT(written, ::testing::ElementsAre(config));

    // Not a record (no end tag): answered as none and traced, masked.
    const std::string refused[] = {
        "<TMCmd><CmdID>31</CmdID>" + esaID + "<Params><TWXNasAdminConfig><Password k='/>'>" + passwords[2] +
            "</Password></TWXNasAdminConfig></Params>",
        "<TMCmd><CmdID>31</CmdID>" + esaID + "<Params>&lt;TWXNasAdminConfig AdminPassword=&quot;" + passwords[3] +
            "&quot;/&gt;</Params>",
    };
    for (const std::string& text : refused)
        EXPECT_EQ(Exchange(port, text), notARecord) << text;
    listener->Stop();

    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - eCmdSetConfig request after fix"));
    EXPECT_EQ(trace.Count(" - Failed to load the following XML:"), 2u);
    EXPECT_TRUE(trace.Contains("[password not displayed]"));
    for (const std::string& line : trace.Lines())
        for (const std::string& password : passwords)
            EXPECT_EQ(line.find(password), std::string::npos) << line;
}

}  // namespace

// The same for each kind of network unit: a later and a first-generation
// NAS unit and a multi-port array, each a simulated unit registered with a
// transport manager of the test's own. Every id without "Params", sent with
// the unit's id, reaches the unit's device and leaves no "Node not set" line;
// a unit that a record takes away is replaced by a fresh one.
TEST(RouterNetworkUnits, CommandsWithoutParamsLeaveNoNodeNotSetLine)
{
    TraceCapture trace(UTrace::kTraceFunction);
    pnptest::RegistryTree tree;
    // A NAS device's reads that only a unit with a SCSI session answers are
    // tried again a second later: here at once.
    ESATransportManager manager(pnptest::ServiceCollaborators(tree, 50, [](PNPManager::Collaborators& pnp) {
        pnp.makeDevice = [make = pnp.makeDevice](int kind) {
            std::unique_ptr<ESADevice> device = make(kind);
            if (device) {
                ESADevice::Timing timing;
                timing.pollPeriod = 50;
                timing.sleepSeconds = [](unsigned) {};
                device->SetTiming(timing);
            }
            return device;
        };
    }));
    ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
    auto* registry = dynamic_cast<PNPManager*>(manager.getPNPManager());
    ASSERT_NE(registry, nullptr);
    // The array is polled only while someone listens.
    managertest::RecordingListener client("client", std::make_shared<managertest::EventLog>());
    manager.addListener(&client);
    ServiceCmdRouter router{[] {
        ServiceCmdRouter::Collaborators collaborators = ServiceCmdRouter::DefaultCollaborators();
        collaborators.initializeWaitTries = 0;
        return collaborators;
    }()};
    const CmdAdapter::PeerUid root = [] { return std::optional<uid_t>(0); };

    // A NAS unit whose status frames come every half second, so that a poll
    // (which waits for the next one) is short.
    std::unique_ptr<sim::SimNASUnit> nas;
    auto startNAS = [&](const std::string& serial, uint32_t address) {
        nas = std::make_unique<sim::SimNASUnit>(serial);
        if (!nas->Start(address))
            return false;
        nas->SetNotifyPeriod(500);
        const _NetAddress notify{nas->Address(), nas->NotifyPort()};
        const _NetAddress command{nas->Address(), nas->Port()};
        if (registry->AddESALUN(new ESANASLUN(toWideString(serial), notify, command, 0x4), PNPManager::kNASDevice) !=
            kTWXSuccess)
            return false;
        // The command session opens at the first status frame.
        return nas->WaitFor(sim::NASMatch::Type(kNetTMLogin), 1, static_cast<uint32_t>(kPatientWait.count()));
    };
    // An array that took a management link over, as the registry makes it.
    constexpr uint32_t kArrayAddress = 0x7F006102;  // 127.0.97.2
    sim::SimulatedUnit arrayUnit(sim::SimMultiPortArray::Model(28, 3, kArrayAddress));
    const std::string arraySerial = arrayUnit.Snapshot().mSerial;
    std::unique_ptr<sim::SimMultiPortArray> array;
    auto startArray = [&](const std::string& serial, uint32_t address) {
        array = std::make_unique<sim::SimMultiPortArray>(arrayUnit);
        array->SetHeartbeatPeriod(100);
        if (!array->Start(address))
            return false;
        std::unique_ptr<ESAMPDevice> device =
            pnptest::LoggedInArrayDevice(manager, address, serial, static_cast<unsigned>(kPatientWait.count()));
        if (!device)
            return false;
        registry->AddESAMPDevice(device.release(), toWideString(serial));
        // Its first status.
        return WaitUntil(
            [&] {
                for (const std::string& document : client.Documents())
                    if (document.find("<mSerial>" + serial + "</mSerial>") != std::string::npos)
                        return true;
                return false;
            },
            kPatientWait);
    };
    struct Unit {
        const char* kind;
        std::string serial;
        uint32_t address;
        std::function<bool(const std::string&, uint32_t)> start;
        std::function<void()> stop;
    };
    const Unit units[] = {
        {"later NAS unit", "DX0000001A00001", 0x7F003442, startNAS, [&] { nas->Stop(); }},  // 127.0.52.66
        {"first-generation NAS unit", "DX0000000700001", 0x7F003443, startNAS, [&] { nas->Stop(); }},
        {"array", arraySerial, kArrayAddress, startArray, [&] { array->Stop(); }},
    };
    // Takes the device out of the registry, and its unit down.
    auto remove = [&](const Unit& unit) {
        const std::wstring id = toWideString(unit.serial);
        if (ESADevice* device = manager.getESADevice(id))
            registry->RemoveESADevice(device, true);
        const bool gone = WaitUntil([&] { return manager.getESADevice(id) == nullptr; }, kPatientWait);
        unit.stop();
        return gone;
    };
    // The records after which the trace held a new "Node not set" line, to
    // say which they were.
    std::string traced;
    for (const Unit& unit : units) {
        ASSERT_TRUE(unit.start(unit.serial, unit.address)) << unit.kind;
        for (int command = 0; command <= 89; ++command) {
            const size_t before = trace.Count("Node not set");
            std::string reply;
            router.RouteCommand("<TMCmd><CmdID>" + std::to_string(command) + "</CmdID><ESAID>" + unit.serial +
                                    "</ESAID></TMCmd>",
                                reply, root);
            EXPECT_EQ(static_cast<int>(TMCmd(reply)), command) << unit.kind << " " << reply;
            if (trace.Count("Node not set") != before)
                traced += " " + std::to_string(command) + " (" + unit.kind + ");";
            const ESADevice* device = manager.getESADevice(toWideString(unit.serial));
            if (!device || device->isDisabled()) {
                ASSERT_TRUE(remove(unit)) << unit.kind << " after " << command;
                ASSERT_TRUE(unit.start(unit.serial, unit.address)) << unit.kind << " after " << command;
            }
        }
        ASSERT_TRUE(remove(unit)) << unit.kind;
    }
    EXPECT_EQ(trace.Count("not found or disabled"), 0u) << "a record missed its unit's device";
    manager.removeListener(&client);
    ESATransportManager::SetInstance(previous);
    EXPECT_EQ(trace.Count("Node not set"), 0u) << "after" << traced;
}
