// The main road as scripts/demo walks it, on a machine with no storage units:
// the service executable in a temporary root, serving two simulated units
// that QVSERVICE_SIMULATE lists, a subscribed client that receives each
// unit's status, the command-line client's command replies, the periods of
// the units' polls and of the registry's enumeration, a drive pulled and a
// unit filled through the units file, and SIGTERM ending it with 0. The
// service runs with no capability but those its systemd unit leaves it, and
// still serves a client of another user (a member of the administrators'
// group) a command, a subscription and a diagnostics archive.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/TMCmd.h"
#include "platform/FilePreferences.h"
#include "platform/ProgramRunner.h"
#include "process_support.h"
#include "shared/UXMLDocument.h"
#include "tests/common/DiagnosticsArchives.h"
#include "tests/common/ServicePortLock.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one pushed status document says of its unit.
struct UnitStatus {
    std::string esaID;
    std::string serial;
    uint64_t used = 0;
    uint64_t total = 0;
    unsigned bays = 0;
    unsigned drives = 0;
};

// One status document's unit; false for another kind of document.
bool ReadStatus(const std::string& document, UnitStatus& status)
{
    UXMLDocument parsed;
    if (!parsed.LoadXML(document) || parsed.mRoot.GetTagName() != "ESATMUpdate")
        return false;
    status.esaID = parsed.mRoot["mESAID"].GetNodeText();
    // The device reports its serial in lower case.
    status.serial = parsed.mRoot["mSerial"].GetNodeText();
    for (char& c : status.serial)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    status.used = std::stoull("0" + parsed.mRoot["mUsedCapacityProtected"].GetNodeText());
    status.total = std::stoull("0" + parsed.mRoot["mTotalCapacityProtected"].GetNodeText());
    std::vector<UXMLNode> slots;
    parsed.mRoot["mSlotsExp"].GetChildren(slots);
    status.bays = static_cast<unsigned>(slots.size());
    status.drives = 0;
    for (const UXMLNode& slot : slots)
        if (!slot["mSerial"].GetNodeText().empty() || !slot["mMake"].GetNodeText().empty())
            ++status.drives;
    return true;
}

class Subscriber {
public:
    bool Start() { return mReader.Subscribe(std::chrono::milliseconds(0)); }

    // Reads pushes until the predicate holds for the latest status of every
    // unit, or the limit passes. Every push must be whole and well formed.
    template <typename Predicate>
    bool Until(Predicate done, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            processtest::Push push;
            if (!mReader.Next(push, 1000ms)) {
                if (mReader.Ended())
                    return false;
                continue;
            }
            Take(push);
            if (done(mLatest))
                return true;
        }
        return false;
    }

    // Takes the pushes that came while the test did something else, so that
    // those that follow are timed as they come.
    void CatchUp()
    {
        processtest::Push push;
        while (mReader.Next(push, 0ms))
            Take(push);
    }

    const std::map<std::string, UnitStatus>& Latest() const { return mLatest; }
    // The latest status document pushed for each unit, by serial.
    const std::map<std::string, std::string>& Documents() const { return mDocuments; }

    // When each status push of the unit arrived, from the given time on.
    std::vector<Clock::time_point> Arrivals(const std::string& serial, Clock::time_point from) const
    {
        std::vector<Clock::time_point> times;
        const auto found = mArrivals.find(serial);
        if (found != mArrivals.end())
            std::copy_if(found->second.begin(), found->second.end(), std::back_inserter(times),
                         [&](Clock::time_point time) { return time >= from; });
        return times;
    }

private:
    void Take(const processtest::Push& push)
    {
        UnitStatus status;
        if (ReadStatus(push.document, status)) {
            mLatest[status.serial] = status;
            mDocuments[status.serial] = push.document;
            mArrivals[status.serial].push_back(Clock::now());
        }
    }

    processtest::PushReader mReader;
    std::map<std::string, UnitStatus> mLatest;
    std::map<std::string, std::string> mDocuments;
    std::map<std::string, std::vector<Clock::time_point>> mArrivals;
};

// The trace line with which each of the registry's enumerations begins.
constexpr const char* kEnumerationBegins = "Function - PNPManager::enumESAs - Enter";

// When the registry's enumerations that the trace shows began, to the second
// (the trace's stamps are local time, "MM\DD hh:mm:ss"), from the given time
// on, in order.
std::vector<time_t> Enumerations(const std::string& trace, time_t from)
{
    static const std::regex line(R"((\d\d)\\(\d\d) (\d\d):(\d\d):(\d\d) Function - PNPManager::enumESAs - Enter)");
    const time_t now = time(nullptr);
    tm today{};
    localtime_r(&now, &today);
    std::vector<time_t> times;
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), line); it != std::sregex_iterator(); ++it) {
        tm stamp{};
        stamp.tm_year = today.tm_year;
        stamp.tm_mon = std::stoi((*it)[1]) - 1;
        stamp.tm_mday = std::stoi((*it)[2]);
        stamp.tm_hour = std::stoi((*it)[3]);
        stamp.tm_min = std::stoi((*it)[4]);
        stamp.tm_sec = std::stoi((*it)[5]);
        stamp.tm_isdst = -1;
        const time_t time = mktime(&stamp);
        if (time >= from)
            times.push_back(time);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// The mean of the first intervals of a series of times, in seconds.
template <typename Time, typename Seconds>
double MeanInterval(const std::vector<Time>& times, size_t intervals, Seconds seconds)
{
    return seconds(times[intervals] - times[0]) / static_cast<double>(intervals);
}

using processtest::ClientRun;
using processtest::ReplyOf;
using processtest::RunClient;

// The capabilities that the systemd unit leaves the service, as setpriv's
// --bounding-set takes them ("-all,+sys_rawio,..."), and how many; empty
// when the unit names none.
std::string UnitBoundingSet(size_t& count)
{
    std::ifstream unit(QV_SERVICE_UNIT_TEMPLATE);
    std::string line;
    while (std::getline(unit, line)) {
        const std::string key = "CapabilityBoundingSet=";
        if (line.rfind(key, 0) != 0)
            continue;
        std::istringstream names(line.substr(key.size()));
        std::string set = "-all";
        count = 0;
        for (std::string name; names >> name; ++count) {
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            set += ",+" + name.substr(name.rfind("cap_", 0) == 0 ? 4 : 0);
        }
        return set;
    }
    return std::string();
}

// A capability set of the process's status ("CapBnd", "CapEff"); empty when
// it cannot be read.
std::string CapabilitiesOf(pid_t process, const std::string& which)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(which + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", which.size() + 1));
    return std::string();
}

// The user nobody and its group, which the test makes the administrators'.
constexpr uid_t kOtherUser = 65534;
const std::vector<std::string> kAsOtherUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(processtest::OnlyLoopbackReachable())
            << "the service runs only inside a private network namespace (scripts/test runs the tests in one)";
        // At the function level, the trace shows each enumeration.
        processtest::WriteDiagsSettings(mRoot, 4);
        mUnitsFile = mRoot.Path("/units.conf");
        WriteUnits("serial=DX0000001300001 bays=4 luns=1 used=25 name=Alpha\n"
                   "serial=DX0000001300002 bays=4 luns=2 used=40 name=Beta\n");
        setenv("QVSERVICE_SIMULATE", mUnitsFile.c_str(), 1);
        // The other user's group is the administrators': its clients may
        // ask for diagnostics archives.
        const group* others = getgrgid(kOtherUser);
        ASSERT_TRUE(getpwuid(kOtherUser) && others) << "needs the user and group 65534";
        platform::FilePreferences store(mRoot.Path(platform::FilePreferences::kDefaultPath));
        ASSERT_TRUE(store.Set("Software_Movra_TM_AdminGroup", platform::PreferenceValue::Text(others->gr_name)));
    }
    void TearDown() override { unsetenv("QVSERVICE_SIMULATE"); }

    void WriteUnits(const std::string& text)
    {
        // A new file renamed into place, as an editor saves it.
        const std::string next = mUnitsFile + ".new";
        std::ofstream(next, std::ios::trunc) << text;
        std::filesystem::rename(next, mUnitsFile);
    }

    TempRoot mRoot;
    std::string mUnitsFile;
};

TEST_F(EndToEndTest, TwoSimulatedUnitsReachASubscribedClientAndTheirChangesArePushed)
{
    ServicePortLock port;
    size_t capabilities = 0;
    const std::string boundingSet = UnitBoundingSet(capabilities);
    ASSERT_FALSE(boundingSet.empty()) << "the unit names no capability bounding set";
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> service = platform::ChildProcess::Start(
        {"/usr/bin/setpriv", "--bounding-set", boundingSet, QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
    ASSERT_TRUE(service) << "errno " << error.error;

    Subscriber subscriber;
    const auto connectBy = Clock::now() + 30s;
    while (!subscriber.Start() && Clock::now() < connectBy)
        std::this_thread::sleep_for(200ms);

    // Both units come, each with its four drives and the capacity in use.
    const std::string alpha = "DX0000001300001";
    const std::string beta = "DX0000001300002";
    ASSERT_TRUE(subscriber.Until(
        [&](const std::map<std::string, UnitStatus>& latest) { return latest.count(alpha) && latest.count(beta); },
        120s))
        << processtest::TraceText(mRoot);
    for (const std::string& serial : {alpha, beta}) {
        const UnitStatus& status = subscriber.Latest().at(serial);
        EXPECT_EQ(status.bays, 4u) << serial;
        EXPECT_EQ(status.drives, 4u) << serial;
        EXPECT_EQ(status.total, 4000000000000ull) << serial;
    }
    EXPECT_EQ(subscriber.Latest().at(alpha).used, 1000000000000ull);
    EXPECT_EQ(subscriber.Latest().at(beta).used, 1600000000000ull);
    const std::string alphaID = subscriber.Latest().at(alpha).esaID;
    const std::string betaID = subscriber.Latest().at(beta).esaID;
    ASSERT_FALSE(alphaID.empty());
    ASSERT_NE(alphaID, betaID);

    // The command-line client: the version, and the list of devices.
    const ClientRun version = RunClient({"command", "7"});
    EXPECT_EQ(version.exitStatus, 0);
    const TMCmd versionReply(ReplyOf(version));
    EXPECT_EQ(static_cast<TMCmd::ECommands>(versionReply), TMCmd::eCmdGetVersion);
    EXPECT_EQ(versionReply["ResultDetails"].GetNodeText(), "3.0.1 [89480]");
    EXPECT_EQ(versionReply["Result"].GetNodeText(), "8589934592");

    const ClientRun devices = RunClient({"command", "47"});
    EXPECT_EQ(devices.exitStatus, 0);
    const TMCmd devicesReply(ReplyOf(devices));
    EXPECT_EQ(static_cast<TMCmd::ECommands>(devicesReply), TMCmd::eCmdGetDevices);
    const std::string list = devicesReply["ResultDetails"].GetNodeText();
    EXPECT_NE(list.find("<mESAID>" + alphaID + "</mESAID>"), std::string::npos) << list;
    EXPECT_NE(list.find("<mESAID>" + betaID + "</mESAID>"), std::string::npos) << list;

    // The service has the unit's capabilities and no other.
    const std::string bounding = CapabilitiesOf(service->Id(), "CapBnd");
    ASSERT_FALSE(bounding.empty());
    EXPECT_EQ(std::bitset<64>(std::stoull(bounding, nullptr, 16)).count(), capabilities) << bounding;
    EXPECT_EQ(CapabilitiesOf(service->Id(), "CapEff"), bounding);

    // A client of another user gets its command answered, its pushes and a
    // diagnostics archive, written as that user in its own folder.
    const ClientRun othersDevices = RunClient({"command", "47"}, kAsOtherUser);
    EXPECT_EQ(othersDevices.exitStatus, 0) << othersDevices.output;
    EXPECT_NE(othersDevices.output.find(alphaID), std::string::npos) << othersDevices.output;
    // Its first tick pushes what was queued meanwhile (a status of each unit
    // at most, a notice) and ends with the device list, which names every
    // unit.
    const ClientRun othersPushes = RunClient({"subscribe", "--count", "4", "--xml"}, kAsOtherUser);
    EXPECT_EQ(othersPushes.exitStatus, 0) << othersPushes.output;
    EXPECT_NE(othersPushes.output.find(alphaID), std::string::npos) << othersPushes.output;
    TempFolder archives("archives");
    ASSERT_TRUE(OpenFolderToEveryone(archives.Path()));
    const std::string own = archives.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherUser), 0);
    const ClientRun diagnostics =
        RunClient({"command", "29", alphaID, "Path=" + own + "/diags.zip"}, kAsOtherUser);
    EXPECT_EQ(diagnostics.exitStatus, 0) << diagnostics.output;
    EXPECT_EQ(TMCmd(ReplyOf(diagnostics))["Result"].GetNodeText(), "8589934592")
        << diagnostics.output << processtest::TraceText(mRoot);
    struct stat made {};
    ASSERT_EQ(lstat((own + "/diags.zip").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, kOtherUser);
    EXPECT_TRUE(ReadZip(own + "/diags.zip").read);

    // The status of every unit in one reply.
    const ClientRun all = RunClient({"command", "85"});
    EXPECT_EQ(all.exitStatus, 0) << all.error;
    UXMLDocument statuses;
    ASSERT_TRUE(statuses.LoadXML(TMCmd(ReplyOf(all))["ResultDetails"].GetNodeText())) << all.output;
    EXPECT_EQ(statuses.mRoot.GetTagName(), "ESAAllDeviceStatus");
    std::vector<UXMLNode> units;
    statuses.mRoot.GetChildren(units);
    std::vector<std::string> ids;
    for (const UXMLNode& unit : units)
        ids.push_back(unit.GetTagName() + " " + unit["mESAID"].GetNodeText());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"ESATMUpdate " + std::min(alphaID, betaID),
                                             "ESATMUpdate " + std::max(alphaID, betaID)}));

    // A device the service does not know: the client says so and fails.
    const ClientRun unknown = RunClient({"command", "32", "nosuchdevice"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_EQ(unknown.error,
              "qvclient: command 32 failed: component 2 (transport manager), code 12 (no such device or command)\n");

    // Each unit is polled, and its status pushed, every 5 s, and the
    // registry enumerates every 5 s, however many events their threads wait
    // on. Three periods of each are timed: a loaded machine may stretch them
    // a little, never by half. The pushes go out on the client's next tick,
    // and the trace stamps whole seconds: over three periods both blur the
    // mean by a third of a second at most.
    constexpr size_t kPeriods = 3;
    subscriber.CatchUp();
    const auto timed = Clock::now();
    const time_t timedWall = time(nullptr) + 1;
    auto counted = [&] {
        return subscriber.Arrivals(alpha, timed).size() > kPeriods &&
               subscriber.Arrivals(beta, timed).size() > kPeriods &&
               Enumerations(processtest::TraceText(mRoot), timedWall).size() > kPeriods;
    };
    subscriber.Until([&](const std::map<std::string, UnitStatus>&) { return counted(); }, 60s);
    const auto toSeconds = [](Clock::duration span) { return std::chrono::duration<double>(span).count(); };
    for (const std::string& serial : {alpha, beta}) {
        const std::vector<Clock::time_point> polls = subscriber.Arrivals(serial, timed);
        ASSERT_GT(polls.size(), kPeriods) << serial;
        const double mean = MeanInterval(polls, kPeriods, toSeconds);
        EXPECT_GE(mean, 4.0) << serial;
        EXPECT_LT(mean, 7.5) << serial;
    }
    const std::vector<time_t> enumerations = Enumerations(processtest::TraceText(mRoot), timedWall);
    ASSERT_GT(enumerations.size(), kPeriods);
    EXPECT_LT(MeanInterval(enumerations, kPeriods, [](time_t span) { return static_cast<double>(span); }), 7.5);

    // A drive pulled from the first unit, the second filled to 95 %. The
    // simulated units take the changed file at the registry's next
    // enumeration, which the trace shows as it begins; each unit's next poll
    // reads the change, at most a poll period after that, and the client has
    // it at the proxy's next push tick, at most 500 ms later; a loaded
    // machine may add a moment to both.
    const auto enumerationsBegun = [&] {
        const std::string trace = processtest::TraceText(mRoot);
        size_t count = 0;
        for (size_t at = trace.find(kEnumerationBegins); at != std::string::npos;
             at = trace.find(kEnumerationBegins, at + 1))
            ++count;
        return count;
    };
    const size_t enumerated = enumerationsBegun();
    WriteUnits("serial=DX0000001300001 bays=4 drives=3 luns=1 used=25 name=Alpha\n"
               "serial=DX0000001300002 bays=4 luns=2 used=95 name=Beta\n");
    const auto written = Clock::now();
    while (enumerationsBegun() <= enumerated && Clock::now() - written < 60s)
        std::this_thread::sleep_for(20ms);
    const auto changed = Clock::now();
    ASSERT_LT(changed - written, 60s) << "no enumeration took the changed units file";
    EXPECT_TRUE(subscriber.Until(
        [&](const std::map<std::string, UnitStatus>& latest) {
            return latest.at(alpha).drives == 3 && latest.at(beta).used == 3800000000000ull;
        },
        120s))
        << processtest::TraceText(mRoot);
    EXPECT_LT(Clock::now() - changed, 5s + 500ms + 1s) << "the change reached the client only after a poll period "
                                                         "and a push tick";
    EXPECT_EQ(subscriber.Latest().at(alpha).bays, 4u);
    EXPECT_EQ(subscriber.Latest().at(alpha).used, 1000000000000ull);
    EXPECT_EQ(subscriber.Latest().at(beta).drives, 4u);

    ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
    ASSERT_TRUE(service->WaitForEnd(Clock::now() + 120s));
    EXPECT_EQ(service->Result().signal, 0);
    EXPECT_EQ(service->Result().exitStatus, 0);
    EXPECT_NE(processtest::TraceText(mRoot).find("main - The service has stopped"), std::string::npos);
}

// Units of every size the units file takes are pushed with a row for each of
// their bays, their drives in them and the capacity of their bays; one whose
// bays change in the file is pushed with its new bays.
TEST_F(EndToEndTest, UnitsOfEverySizeArePushedWithARowForEachBay)
{
    ServicePortLock port;
    const struct {
        const char* serial;
        const char* line;
        unsigned bays;
        unsigned drives;
    } units[] = {
        {"DX0000001300001", "serial=DX0000001300001 bays=4", 4, 4},
        {"DX0000001300002", "serial=DX0000001300002 bays=5", 5, 5},
        {"DX0000001300003", "serial=DX0000001300003 bays=8", 8, 8},
        {"DX0000001300004", "serial=DX0000001300004 bays=8 drives=5", 8, 5},
        {"DX0000001300005", "serial=DX0000001300005 bays=12", 12, 12},
        // A five-bay model with its own five bays, and with four.
        {"DX0000000500006", "serial=DX0000000500006 bays=5", 5, 5},
        {"DX0000000500007", "serial=DX0000000500007 bays=4", 4, 4},
    };
    std::string file;
    for (const auto& unit : units)
        file += std::string(unit.line) + " luns=1 used=25\n";
    WriteUnits(file);
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> service =
        platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, platform::ChildOptions{}, error);
    ASSERT_TRUE(service) << "errno " << error.error;
    Subscriber subscriber;
    const auto connectBy = Clock::now() + 30s;
    while (!subscriber.Start() && Clock::now() < connectBy)
        std::this_thread::sleep_for(200ms);

    auto shown = [&](const std::map<std::string, UnitStatus>& latest) {
        return std::all_of(std::begin(units), std::end(units), [&](const auto& unit) {
            const auto found = latest.find(unit.serial);
            return found != latest.end() && found->second.bays == unit.bays && found->second.drives == unit.drives;
        });
    };
    EXPECT_TRUE(subscriber.Until(shown, 120s)) << processtest::TraceText(mRoot);
    for (const auto& unit : units) {
        const auto found = subscriber.Latest().find(unit.serial);
        ASSERT_NE(found, subscriber.Latest().end()) << unit.line;
        EXPECT_EQ(found->second.bays, unit.bays) << unit.line;
        EXPECT_EQ(found->second.drives, unit.drives) << unit.line;
        EXPECT_EQ(found->second.total, unit.bays * 1000000000000ull) << unit.line;
        EXPECT_EQ(found->second.used, unit.bays * 250000000000ull) << unit.line;
    }
    EXPECT_EQ(processtest::TraceText(mRoot).find("Error occurred during this polling interval"), std::string::npos);

    // A unit's status read with 48, and its entry in 85, are the document it
    // was pushed: the same rows for every size, byte for byte the same text.
    const ClientRun all = RunClient({"command", "85"});
    EXPECT_EQ(all.exitStatus, 0) << all.error;
    UXMLDocument statuses;
    ASSERT_TRUE(statuses.LoadXML(TMCmd(ReplyOf(all))["ResultDetails"].GetNodeText())) << all.output;
    std::vector<UXMLNode> entries;
    statuses.mRoot.GetChildren(entries);
    std::map<std::string, UnitStatus> listed;
    for (const UXMLNode& entry : entries) {
        UnitStatus status;
        if (ReadStatus(entry.GetXMLText(), status))
            listed[status.serial] = status;
    }
    for (const auto& unit : units) {
        const UnitStatus& pushed = subscriber.Latest().at(unit.serial);
        const ClientRun read = RunClient({"command", "48", pushed.esaID});
        EXPECT_EQ(read.exitStatus, 0) << unit.line << ": " << read.error;
        const std::string document = TMCmd(ReplyOf(read))["ResultDetails"].GetNodeText();
        EXPECT_EQ(document, subscriber.Documents().at(unit.serial)) << unit.line;
        UnitStatus answered;
        ASSERT_TRUE(ReadStatus(document, answered)) << unit.line << ": " << read.output;
        EXPECT_EQ(answered.bays, unit.bays) << unit.line;
        EXPECT_EQ(answered.drives, unit.drives) << unit.line;
        ASSERT_EQ(listed.count(unit.serial), 1u) << unit.line << ": " << all.output;
        EXPECT_EQ(listed.at(unit.serial).bays, unit.bays) << unit.line;
        EXPECT_EQ(listed.at(unit.serial).drives, unit.drives) << unit.line;
    }

    // The first unit becomes one of eight bays.
    file.replace(file.find("bays=4"), 6, "bays=8");
    WriteUnits(file);
    EXPECT_TRUE(subscriber.Until(
        [&](const std::map<std::string, UnitStatus>& latest) {
            const UnitStatus& first = latest.at(units[0].serial);
            return first.bays == 8 && first.drives == 8 && first.total == 8000000000000ull;
        },
        120s))
        << processtest::TraceText(mRoot);

    ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
    ASSERT_TRUE(service->WaitForEnd(Clock::now() + 120s));
    EXPECT_EQ(service->Result().exitStatus, 0);
}

// The exit status of a service that ends by itself within 30 s, and what it
// wrote to its error stream; -1 when it did not end.
int RunToEnd(std::string& said)
{
    platform::ChildOptions options;
    options.streams = platform::ChildStreams::kPipes;
    platform::StartError error;
    std::unique_ptr<platform::ChildProcess> service =
        platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, options, error);
    if (!service)
        return -1;
    const auto deadline = Clock::now() + 30s;
    while (service->ReadError(said, deadline) == platform::ChildProcess::Transfer::kData) {
    }
    if (!service->WaitForEnd(deadline))
        return -1;
    return service->Result().exitStatus;
}

// A units file with a bad line stops the service before it starts, with the
// line named; so does a file that cannot be read.
TEST_F(EndToEndTest, ABadUnitsFileIsRefusedAtStart)
{
    ServicePortLock port;
    const struct {
        std::string text;
        std::string said;
    } cases[] = {
        {"bays=4 drives=5\n", "line 1: more drives than bays"},
        {"# two units\nserial=DX0000001300001\nserial=DX0000001300001\n", "line 3: serial DX0000001300001 is already used"},
        {"bays=13\n", "line 1: bays must be 4 to 12"},
        {"bays=2\n", "line 1: bays must be 4 to 12"},
        {"serial=DX0000001300001 colour=red\n", "line 1: unknown key \"colour\""},
    };
    for (const auto& one : cases) {
        WriteUnits(one.text);
        std::string said;
        EXPECT_EQ(RunToEnd(said), 2) << one.text;
        EXPECT_NE(said.find(one.said), std::string::npos) << said;
    }
    setenv("QVSERVICE_SIMULATE", mRoot.Path("/missing.conf").c_str(), 1);
    std::string said;
    EXPECT_EQ(RunToEnd(said), 2);
    EXPECT_NE(said.find("cannot read the units file"), std::string::npos) << said;
}

}  // namespace
