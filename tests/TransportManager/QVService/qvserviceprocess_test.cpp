// The service executable as a whole process, in the test's private network
// namespace and a temporary root: it starts, tells the service manager once
// it answers a dashboard client on 127.0.0.1:4502, runs until SIGTERM and
// ends with 0, also when the SIGTERM comes while it starts; a second
// instance, even in a root of its own, ends at once with -2 and says why on
// its error stream and in its trace; the
// service-level commands are answered by the parts of the service they
// belong to; an argument is answered or refused without starting anything;
// a system bus that is there and does not work holds nothing up.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/TMCmd.h"
#include "platform/ProgramRunner.h"
#include "process_support.h"
#include "session_support.h"
#include "tests/common/BrokenSystemBus.h"
#include "tests/common/NotifyReceiver.h"
#include "tests/common/ServicePortLock.h"
#include "tests/common/TempRoot.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using processtest::kAllUsersFolder;
using processtest::OnlyLoopbackReachable;
using processtest::TraceText;
using processtest::WriteDiagsSettings;

// Whether anything accepts a connection on 127.0.0.1:4502.
bool ServicePortListens()
{
    sessiontest::TestClient client(sessiontest::kLoopback, 4502);
    return client.Connected();
}

// Waits at most the limit for the service manager's next notice: its text,
// empty when none came. The sender must be the service's own process.
std::string NextNotice(NotifyReceiver& manager, pid_t service, std::chrono::milliseconds limit)
{
    std::string state;
    pid_t sender = 0;
    if (!manager.Receive(state, sender, limit))
        return std::string();
    EXPECT_EQ(sender, service) << state;
    return state;
}

class QVServiceProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OnlyLoopbackReachable())
            << "the service runs only inside a private network namespace (scripts/test runs the tests in one)";
    }
};

TEST_F(QVServiceProcessTest, RunsInATemporaryRootUntilSigtermAndEndsWithZero)
{
    ServicePortLock port;
    TempRoot root;
    WriteDiagsSettings(root);
    // Started as systemd starts a unit of Type=notify.
    NotifyReceiver manager(NotifyReceiver::Kind::kAbstract);
    ASSERT_FALSE(manager.Name().empty());
    setenv("NOTIFY_SOCKET", manager.Name().c_str(), 1);
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> service =
        platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
    unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(service) << "errno " << error.error;

    // It is ready once clients can connect, and not before.
    EXPECT_EQ(NextNotice(manager, service->Id(), 30000ms), "READY=1") << TraceText(root);
    EXPECT_TRUE(ServicePortListens());

    ASSERT_TRUE(WaitUntil([&] { return TraceText(root).find("main - The service is running") != std::string::npos; },
                          30000ms))
        << TraceText(root);
    const std::string started = TraceText(root);
    EXPECT_NE(started.find("::TMInit"), std::string::npos);
    // No system bus under the root: no power notices, and the service runs on.
    EXPECT_NE(started.find("main - No system power notices: sleep and wake are not handled"), std::string::npos);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(service->HasEnded());

    // Dashboard clients reach it on 127.0.0.1:4502: a command record gets
    // one reply record for its command, and the connection closes.
    std::string received;
    ASSERT_TRUE(WaitUntil(
        [&] {
            sessiontest::TestClient client(sessiontest::kLoopback, 4502);
            received.clear();
            return client.Connected() &&
                   client.Send(sessiontest::CommandRequest("<TMCmd><CmdID>7</CmdID></TMCmd>")) &&
                   client.ReadUntilClosed(received) && !received.empty();
        },
        30000ms))
        << TraceText(root);
    ASSERT_GT(received.size(), 17u);
    EXPECT_EQ(received.substr(0, 12), std::string("TWXQVSVC\x06\x01\x00\x00", 12));
    const uint32_t length = (static_cast<uint8_t>(received[12]) << 24) | (static_cast<uint8_t>(received[13]) << 16) |
                            (static_cast<uint8_t>(received[14]) << 8) | static_cast<uint8_t>(received[15]);
    EXPECT_EQ(length, received.size() - 16);
    EXPECT_EQ(received.back(), '\0');
    const TMCmd reply(received.substr(16, received.size() - 17));
    EXPECT_EQ(static_cast<TMCmd::ECommands>(reply), TMCmd::eCmdGetVersion);
    // The command router answers the version itself, once the transport
    // manager has started.
    EXPECT_EQ(reply["ResultDetails"].GetNodeText(), "3.0.1 [89480]");
    EXPECT_EQ(reply["Result"].GetNodeText(), "8589934592");
    EXPECT_NE(TraceText(root).find("LumoPCManager::Listen - Creating new client connection socket on port 4502"),
              std::string::npos);

    // A subscription gets its first push, the device list, a second later:
    // with no units, the empty root.
    NetSocket subscriber;
    ASSERT_TRUE(subscriber.Connect(sessiontest::kLoopback, 4502, 5));
    const std::string subscribe = sessiontest::ClientHeader(1, 0);
    ASSERT_EQ(subscriber.Send(subscribe.data(), subscribe.size(), true, 5), subscribe.size());
    const std::string list = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ESATMDevices/>") + '\0';
    std::string push(16 + list.size(), '\0');
    int receiveError = 0;
    EXPECT_EQ(subscriber.RecvWithTimeoutMilliseconds(push.data(), push.size(), true,
                                                     static_cast<int>(kPatientWait.count()), &receiveError),
              push.size());
    EXPECT_EQ(push, std::string("TWXQVSVC\x07\x01\x04\x00\x00\x00\x00\x36", 16) + list);

    ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
    // The manager hears of the stop as the teardown begins, and of nothing else.
    EXPECT_EQ(NextNotice(manager, service->Id(), 30000ms), "STOPPING=1");
    ASSERT_TRUE(service->WaitForEnd(std::chrono::steady_clock::now() + 30000ms));
    EXPECT_EQ(service->Result().signal, 0);
    EXPECT_EQ(service->Result().exitStatus, 0);
    EXPECT_EQ(NextNotice(manager, service->Id(), 0ms), "");
    const std::string stopped = TraceText(root);
    EXPECT_NE(stopped.find("main - The service is stopping"), std::string::npos);
    EXPECT_NE(stopped.find("main - The service has stopped"), std::string::npos);
    // The subscription was closed on the way.
    char rest[4096];
    while (subscriber.RecvWithTimeoutMilliseconds(rest, sizeof rest, false, 1000, &receiveError) > 0) {
    }
    EXPECT_EQ(receiveError, ENOTCONN);
}

// One command over a connection of its own: the reply record, and how long
// it took to come.
struct CommandReply {
    std::string text;
    std::chrono::milliseconds took{0};
};

CommandReply Command(const std::string& request)
{
    CommandReply reply;
    const auto start = std::chrono::steady_clock::now();
    sessiontest::TestClient client(sessiontest::kLoopback, 4502);
    std::string received;
    if (client.Connected() && client.Send(sessiontest::CommandRequest(request)) &&
        client.ReadUntilClosed(received, 60000ms) && received.size() > 17)
        reply.text = received.substr(16, received.size() - 17);
    reply.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return reply;
}

TEST_F(QVServiceProcessTest, ServiceLevelCommandsAnswerThroughTheirParts)
{
    ServicePortLock port;
    TempRoot root;
    WriteDiagsSettings(root);
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> service =
        platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
    ASSERT_TRUE(service) << "errno " << error.error;
    // The listener takes its port a moment after the start.
    ASSERT_TRUE(WaitUntil([] { return !Command("<TMCmd><CmdID>7</CmdID></TMCmd>").text.empty(); }, 30000ms))
        << TraceText(root);

    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string ok = "8589934592";
    // "ResultDetails", or its child of that name, and "Result" as texts.
    auto details = [](const CommandReply& reply, const char* child = nullptr) {
        const TMCmd record(reply.text);
        const UXMLNode node = record["ResultDetails"];
        return child ? node[child].GetNodeText() : node.GetNodeText();
    };
    auto result = [](const CommandReply& reply) {
        const TMCmd record(reply.text);
        return record["Result"].GetNodeText();
    };

    // The console user's reserved drives: none.
    const CommandReply drives = Command("<TMCmd><CmdID>42</CmdID></TMCmd>");
    EXPECT_EQ(details(drives), declaration + "<DriveLetters/>") << drives.text;
    EXPECT_EQ(result(drives), ok);

    // An upload is answered at once, whatever becomes of it; so is a cancel.
    const CommandReply upload = Command("<TMCmd><CmdID>86</CmdID><Params><ESAID>dx1</ESAID><FilePath>/nowhere/"
                                        "</FilePath><FileName>diags.zip</FileName></Params></TMCmd>");
    EXPECT_EQ(details(upload), "Ok") << upload.text;
    EXPECT_EQ(result(upload), ok);
    EXPECT_LT(upload.took, 10000ms);
    const CommandReply cancel = Command("<TMCmd><CmdID>87</CmdID></TMCmd>");
    EXPECT_EQ(details(cancel), "Ok") << cancel.text;
    // The registration service cannot be reached from here: no address.
    const CommandReply registered = Command("<TMCmd><CmdID>88</CmdID><Params><ESAID>DX0000001300001</ESAID>"
                                            "</Params></TMCmd>");
    EXPECT_NE(result(registered), ok) << registered.text;
    EXPECT_EQ(details(registered, "EmailSettings"), "") << registered.text;

    // A user's e-mail settings, stored by its own client (root here) and
    // read back; the test mail to a server that is not there fails with the
    // mail client's reason.
    const CommandReply store =
        Command("<TMCmd><CmdID>45</CmdID><Params><LoggedInUserName>root</LoggedInUserName>"
                "<To>ops@example.com</To><MailServer>127.0.0.1</MailServer><PortNumber>1</PortNumber>"
                "<EnableEmailAlerts>1</EnableEmailAlerts></Params></TMCmd>");
    EXPECT_EQ(result(store), ok) << store.text << TraceText(root);
    const CommandReply settings =
        Command("<TMCmd><CmdID>46</CmdID><Params><LoggedInUserName>root</LoggedInUserName></Params></TMCmd>");
    EXPECT_EQ(result(settings), ok) << settings.text;
    EXPECT_NE(details(settings).find("<To>ops@example.com</To>"), std::string::npos) << settings.text;
    const CommandReply testMail =
        Command("<TMCmd><CmdID>19</CmdID><Params><To>ops@example.com</To><From>qv@example.com</From>"
                "<MailServer>127.0.0.1</MailServer><PortNumber>1</PortNumber></Params></TMCmd>");
    EXPECT_EQ(result(testMail), "8589934593") << testMail.text;
    EXPECT_FALSE(details(testMail).empty()) << testMail.text;

    // Discovery settings: automatic discovery is on by default; an address
    // where no unit answers is refused and not listed.
    const CommandReply automatic = Command("<TMCmd><CmdID>54</CmdID></TMCmd>");
    EXPECT_EQ(details(automatic, "Value"), "1") << automatic.text;
    const CommandReply enable = Command("<TMCmd><CmdID>53</CmdID><Params><Value>1</Value></Params></TMCmd>");
    EXPECT_EQ(result(enable), ok) << enable.text;
    const CommandReply add = Command(
        "<TMCmd><CmdID>55</CmdID><Params><Value>127.0.0.77</Value><Enabled>1</Enabled></Params></TMCmd>");
    EXPECT_EQ(result(add), "8589934621") << add.text;
    const CommandReply remove = Command("<TMCmd><CmdID>56</CmdID><Params><Value>127.0.0.77</Value></Params></TMCmd>");
    EXPECT_EQ(result(remove), ok) << remove.text;
    const CommandReply list = Command("<TMCmd><CmdID>57</CmdID></TMCmd>");
    EXPECT_EQ(result(list), ok) << list.text;
    EXPECT_EQ(list.text.find("127.0.0.77"), std::string::npos) << list.text;
    // No units: the status of all devices is empty.
    const CommandReply all = Command("<TMCmd><CmdID>85</CmdID></TMCmd>");
    EXPECT_EQ(result(all), ok) << all.text;

    ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
    ASSERT_TRUE(service->WaitForEnd(std::chrono::steady_clock::now() + 60000ms));
    EXPECT_EQ(service->Result().signal, 0);
    EXPECT_EQ(service->Result().exitStatus, 0);
    const std::string trace = TraceText(root);
    EXPECT_EQ(trace.find("is not available in this service"), std::string::npos);
    EXPECT_EQ(trace.find("is unknown"), std::string::npos);
}

// Another user made the trace folder's name a link before the start (the
// product folder is open to everybody): the link and its target receive
// nothing, the service traces into a folder of its own, and the trace-file
// command names the file it really writes.
TEST_F(QVServiceProcessTest, ALogsLinkPlantedBeforeTheStartReceivesNothing)
{
    ServicePortLock port;
    TempRoot root;
    WriteDiagsSettings(root);
    const std::string product = root.Path(kAllUsersFolder);
    // Any folder of root's: the link's target.
    const std::string target = root.Path("/srv/precious");
    fs::create_directories(target);
    ASSERT_EQ(chmod(product.c_str(), 01777), 0);
    ASSERT_EQ(symlink(target.c_str(), (product + "/Logs").c_str()), 0);

    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> service =
        platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
    ASSERT_TRUE(service) << "errno " << error.error;
    auto traceFile = [] {
        const TMCmd reply(Command("<TMCmd><CmdID>72</CmdID></TMCmd>").text);
        return reply["ResultDetails"].GetNodeText();
    };
    auto text = [](const std::string& path) {
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    const std::string own = root.Path("/var/lib/qvservice/Logs/TMDiags_");
    std::string path;
    ASSERT_TRUE(WaitUntil(
        [&] {
            path = traceFile();
            return !path.empty() && text(path).find("main - The service is running") != std::string::npos;
        },
        30000ms))
        << path;
    EXPECT_EQ(path.rfind(own, 0), 0u) << path;
    EXPECT_NE(text(path).find(" Error - TMUtils::UseSharedFolder - " + product +
                              "/Logs is a link, not a folder of the service's own: it is left alone and " +
                              root.Path("/var/lib/qvservice/Logs") + " is used"),
              std::string::npos)
        << text(path);

    ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
    ASSERT_TRUE(service->WaitForEnd(std::chrono::steady_clock::now() + 60000ms));
    EXPECT_EQ(service->Result().exitStatus, 0);
    EXPECT_NE(text(path).find("main - The service has stopped"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(fs::is_symlink(product + "/Logs"));
}

// The system bus accepts connections and then stays silent (a hung bus
// daemon), or answers garbage. The start does not wait on it: clients can
// connect within moments. Another user's flood of subscriptions, all opened
// at once, gets its share and no more, and holds no connection places long
// enough to keep root's commands and subscription from being served beside
// it; that user's command that needs the console user is refused within the
// look-up's limit (it names nobody). SIGTERM ends the service as promptly as
// ever.
TEST_F(QVServiceProcessTest, ASilentOrGarbledSystemBusHoldsUpNeitherTheStartNorRootNorTheStop)
{
    const passwd* other = getpwuid(65534);
    if (geteuid() != 0 || !other)
        GTEST_SKIP() << "needs root and the user 65534";
    const gid_t otherGroup = other->pw_gid;
    for (BrokenSystemBus::Kind kind : {BrokenSystemBus::Kind::kSilent, BrokenSystemBus::Kind::kGarbage}) {
        const char* name = kind == BrokenSystemBus::Kind::kSilent ? "silent" : "garbage";
        SCOPED_TRACE(name);
        ServicePortLock port;
        TempRoot root;
        WriteDiagsSettings(root);
        BrokenSystemBus bus(kind);
        ASSERT_TRUE(bus.IsListening());

        const auto start = std::chrono::steady_clock::now();
        platform::StartError error;
        std::unique_ptr<platform::ChildProcess> service =
            platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
        ASSERT_TRUE(service) << "errno " << error.error;
        ASSERT_TRUE(WaitUntil([] { return ServicePortListens(); }, 30000ms)) << TraceText(root);
        const auto listening = std::chrono::steady_clock::now() - start;
        std::cout << name << " bus: listening after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(listening).count() << " ms\n";
        // Under a service manager's start limit (90 s) by far; the start
        // itself takes a second or two on a quiet machine.
        EXPECT_LT(listening, 15000ms);
        EXPECT_GT(bus.Accepted(), 0u);

        // Root's version commands, a moment after the flood began and while
        // its subscriptions are handed over.
        std::vector<CommandReply> versions;
        std::thread rootCommands([&versions] {
            std::this_thread::sleep_for(200ms);
            for (int i = 0; i < 5; ++i)
                versions.push_back(Command("<TMCmd><CmdID>7</CmdID></TMCmd>"));
        });
        sessiontest::ForeignSubscriptions flood(4502, 65534, otherGroup, 80, true);
        rootCommands.join();
        const std::string opened = flood.Opened();
        EXPECT_EQ(std::count(opened.begin(), opened.end(), 'H'), 4) << opened;
        EXPECT_EQ(std::count(opened.begin(), opened.end(), 'C'), 76) << opened;
        ASSERT_EQ(versions.size(), 5u);
        for (const CommandReply& version : versions) {
            EXPECT_EQ(TMCmd(version.text)["ResultDetails"].GetNodeText(), "3.0.1 [89480]") << version.text;
            EXPECT_LT(version.took, 5000ms);
        }
        processtest::PushReader rootSubscription;
        ASSERT_TRUE(rootSubscription.Subscribe(kPatientWait));
        processtest::Push push;
        ASSERT_TRUE(rootSubscription.Next(push, kPatientWait));
        EXPECT_EQ(push.updateType, 4);

        // The other user's command that changes a setting asks for the
        // console user: nobody, within the look-up's limit.
        const auto asked = std::chrono::steady_clock::now();
        const std::vector<std::string> refused = sessiontest::CommandsAsUser(
            4502, 65534, otherGroup, {{"<TMCmd><CmdID>53</CmdID><Params><Value>1</Value></Params></TMCmd>"}});
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 5000ms);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(TMCmd(refused[0])["Result"].GetNodeText(), "8589934593") << refused[0];

        const auto stopping = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
        ASSERT_TRUE(service->WaitForEnd(std::chrono::steady_clock::now() + 60000ms)) << TraceText(root);
        const auto stopped = std::chrono::steady_clock::now() - stopping;
        std::cout << name << " bus: stopped after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count() << " ms\n";
        // The teardown's own pauses: 5 s for the listener's connections, and
        // a few passes of the run loop.
        EXPECT_LT(stopped, 15000ms);
        EXPECT_EQ(service->Result().signal, 0);
        EXPECT_EQ(service->Result().exitStatus, 0);
        const std::string trace = TraceText(root);
        EXPECT_NE(trace.find("ServiceCmdRouter::RouteCommand - uid 65534 may not run command 53"), std::string::npos);
        EXPECT_NE(trace.find("main - The service has stopped"), std::string::npos);
    }
}

// The service asked a question, or given a wrong argument, answers at once
// on its own: no trace, no settings, nothing on port 4502 afterwards.
TEST_F(QVServiceProcessTest, ArgumentsAreAnsweredOrRefusedWithoutStartingTheService)
{
    ServicePortLock port;
    TempRoot root;
    const std::string usage = "Usage: qvservice [--help | --version]\n";
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // what standard output begins with
        std::string error;   // what standard error begins with
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, "qvservice 3.0.1 [89480]\n", ""},
        {{"--start"}, 2, "", "qvservice: unexpected argument \"--start\"\n" + usage},
        {{"start"}, 2, "", "qvservice: unexpected argument \"start\"\n" + usage},
        {{""}, 2, "", "qvservice: unexpected argument \"\"\n" + usage},
        {{"--help", "--version"}, 2, "", "qvservice: unexpected argument \"--version\"\n" + usage},
    };
    std::string help;
    for (const auto& one : cases) {
        std::vector<std::string> command = {QV_SERVICE_EXECUTABLE};
        command.insert(command.end(), one.arguments.begin(), one.arguments.end());
        platform::ChildOptions options;
        options.streams = platform::ChildStreams::kPipes;
        platform::StartError error;
        std::unique_ptr<platform::ChildProcess> service = platform::ChildProcess::Start(command, options, error);
        ASSERT_TRUE(service) << "errno " << error.error;
        // A service that started would still run.
        const auto deadline = std::chrono::steady_clock::now() + kPatientWait;
        std::string out;
        std::string err;
        while (service->ReadOutput(out, deadline) == platform::ChildProcess::Transfer::kData) {
        }
        while (service->ReadError(err, deadline) == platform::ChildProcess::Transfer::kData) {
        }
        ASSERT_TRUE(service->WaitForEnd(deadline)) << one.arguments[0];
        EXPECT_EQ(service->Result().exitStatus, one.status) << one.arguments[0];
        EXPECT_EQ(out.substr(0, one.output.size()), one.output) << out;
        EXPECT_EQ(err.substr(0, one.error.size()), one.error) << err;
        EXPECT_EQ(out.empty(), one.output.empty()) << out;
        EXPECT_EQ(err.empty(), one.error.empty()) << err;
        EXPECT_FALSE(ServicePortListens()) << one.arguments[0];
        EXPECT_FALSE(fs::exists(root.Path(kAllUsersFolder))) << one.arguments[0];
        EXPECT_FALSE(fs::exists(root.Path("/var/lib/qvservice"))) << one.arguments[0];
        if (one.arguments == std::vector<std::string>{"--help"})
            help = out;
    }
    // The usage says what the service reads and where it keeps its files.
    for (const char* named : {"QVSERVICE_ROOT", "QVSERVICE_SIMULATE", "/var/lib/qvservice/preferences/store.xml",
                              "/home/Shared/Movra Dashboard/Logs", "127.0.0.1:4502"})
        EXPECT_NE(help.find(named), std::string::npos) << named << "\n" << help;
}

// Whether the process has a handler of its own for the signal (its status's
// "SigCgt" mask).
bool CatchesSignal(pid_t process, int signal)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

// The processes whose parent is this one.
std::vector<pid_t> ChildrenOfThisProcess()
{
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("PPid:", 0) == 0 && std::stol(line.substr(5)) == getpid())
                children.push_back(std::stoi(name));
    }
    return children;
}

// A SIGTERM while the service starts, 100 ms after it was started, ends it
// with 0 once what it started is taken down: nothing of it stays, neither a
// process (whatever it started comes back to the test, as to a service
// manager) nor a listener.
TEST_F(QVServiceProcessTest, ASigtermWhileItStartsEndsItWithZeroLeavingNothingRunning)
{
    ServicePortLock port;
    TempRoot root;
    WriteDiagsSettings(root);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> service =
        platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
    ASSERT_TRUE(service) << "errno " << error.error;
    std::this_thread::sleep_for(100ms);
    // A machine loaded enough may not have begun the start by then: the
    // signal waits until the process runs the start's first step, or has
    // gone past it (it has threads of its own).
    WaitUntil(
        [&] {
            if (CatchesSignal(service->Id(), SIGTERM))
                return true;
            std::error_code ignored;
            return fs::exists("/proc/" + std::to_string(service->Id()) + "/task", ignored) &&
                   std::distance(fs::directory_iterator("/proc/" + std::to_string(service->Id()) + "/task"),
                                 fs::directory_iterator()) > 1;
        },
        kPatientWait);
    ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
    ASSERT_TRUE(service->WaitForEnd(std::chrono::steady_clock::now() + 60000ms)) << TraceText(root);
    EXPECT_EQ(service->Result().signal, 0);
    EXPECT_EQ(service->Result().exitStatus, 0);
    // Whatever the service started would now be this process's child.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    EXPECT_EQ(ChildrenOfThisProcess(), std::vector<pid_t>{});
    EXPECT_FALSE(ServicePortListens());
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST_F(QVServiceProcessTest, ASecondInstanceEndsAtOnceWithMinusTwo)
{
    ServicePortLock port;
    TempRoot firstRoot;
    WriteDiagsSettings(firstRoot);
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> first =
        platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
    ASSERT_TRUE(first) << "errno " << error.error;
    ASSERT_TRUE(WaitUntil([&] { return TraceText(firstRoot).find("main - The service is running") != std::string::npos; },
                          30000ms))
        << TraceText(firstRoot);

    {
        // A root of its own, without a process table: the host's table still
        // shows the first.
        TempRoot root;
        // Traced at the information level: whatever a start did would show.
        WriteDiagsSettings(root);
        platform::ChildOptions options;
        options.streams = platform::ChildStreams::kPipes;
        std::unique_ptr<platform::ChildProcess> second =
            platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, options, error);
        ASSERT_TRUE(second) << "errno " << error.error;
        const auto deadline = std::chrono::steady_clock::now() + kPatientWait;
        std::string said;
        while (second->ReadError(said, deadline) == platform::ChildProcess::Transfer::kData) {
        }
        ASSERT_TRUE(second->WaitForEnd(deadline));
        EXPECT_EQ(second->Result().signal, 0);
        EXPECT_EQ(second->Result().exitStatus, 254);
        // Whoever started it by hand reads why, and so does support in the
        // trace.
        const std::string reason =
            "another instance is running (pid " + std::to_string(first->Id()) + "); this one ends";
        EXPECT_EQ(said, "qvservice: " + reason + "\n");
        const std::string trace = TraceText(root);
        EXPECT_NE(trace.find("main - " + reason), std::string::npos) << trace;
        // Nothing else was started: no settings, no SMB client setting, no
        // transport manager.
        EXPECT_FALSE(fs::exists(root.Path("/var"))) << trace;
        EXPECT_FALSE(fs::exists(root.Path("/etc"))) << trace;
        EXPECT_EQ(trace.find("TMInit"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("main - The service"), std::string::npos) << trace;
    }

    // The running one was not touched, and ends as usual.
    ASSERT_EQ(kill(first->Id(), SIGTERM), 0);
    ASSERT_TRUE(first->WaitForEnd(std::chrono::steady_clock::now() + 30000ms)) << TraceText(firstRoot);
    EXPECT_EQ(first->Result().signal, 0);
    EXPECT_EQ(first->Result().exitStatus, 0);
}

}  // namespace
