// The whole service with network units and the outside services it talks
// to, as a dashboard client and those peers see it: the service executable in
// a temporary root whose store has automatic discovery off and a loopback SAN
// address, simulated network units (a NAS unit and a multi-port array, in a
// process of their own) added as manual discovery addresses, an SMTP peer,
// an anonymous FTP peer offering the update index and HTTPS peers of the
// support upload signed by a test CA. Both units reach the device list and
// push their status; e-mail settings are stored and read back and a test mail
// arrives; the update check pushes "SoftwareUpdates"; an upload pushes its
// progress to 100; removing the array's manual address takes it off the list;
// SIGTERM ends the service with 0. A user is logged in at the console (utmp
// and the active terminal under the root), so the NAS unit's document carries
// its shares and the console user's NAS login; the unit is past its factory
// configuration, so nothing is mounted. No trace or output of the run holds the
// mail password or the API keys the test set.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <utmp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/tmprefs.h"
#include "platform/FilePreferences.h"
#include "platform/ConsoleUser.h"
#include "platform/ProgramRunner.h"
#include "process_support.h"
#include "shared/UXMLDocument.h"
#include "tests/common/ServicePortLock.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TransferPeers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using processtest::Push;

// Addresses of their own: the units' ports are fixed, and other tests run
// beside this one.
constexpr const char* kNASAddress = "127.0.120.3";
constexpr const char* kArrayAddress = "127.0.120.2";
// A NAS unit of product 26 and an array of product 28.
constexpr const char* kNASSerial = "DX0000001A00001";
constexpr const char* kArraySerial = "DX0000001C00001";

// What the test sets and no trace may show.
constexpr const char* kPolicyKey = "Scenario-PolicyKey-7f3a9c21d4e8b6";
constexpr const char* kRegistrationKey = "Scenario-RegistrationKey-51be0d77c2";
constexpr const char* kMailLogin = "alerts";
// Who is logged in at the console, and on which terminal.
constexpr const char* kConsoleUser = "dana";
constexpr const char* kConsoleTerminal = "tty2";

constexpr const char* kPolicyAnswer =
    "{\"policy\":\"eyJleHBpcmF0aW9uIjoiMjAyNiJ9\",\"x-amz-credential\":\"AKIDTEST/20261214/us-east-1/s3/aws4_request\","
    "\"x-amz-algorithm\":\"AWS4-HMAC-SHA256\",\"x-amz-date\":\"20261214T101500Z\","
    "\"x-amz-meta-description\":\"Disk 2 clicks\",\"x-amz-signature\":\"5e1f0c\"}";
// An index that offers the service an update.
constexpr const char* kUpdateIndex =
    "<?xml version=\"1.0\"?>\n<index><Series1><mac><v3.0.1__89480_><Version>3.1.0</Version></v3.0.1__89480_>"
    "</mac></Series1></index>\n";

// The peers end by themselves before the test's own limit.
constexpr const char* kPeerLifetime = "280";

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A password whose first scramble, the form clients send, holds no character
// that the client's command line or XML would take apart.
bool FindMailPassword(std::string& password, std::string& scrambled)
{
    static constexpr char kLetters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    uint32_t state = 20261214;
    for (unsigned n = 0; n < 1000000; ++n) {
        std::string candidate;
        for (int i = 0; i < 8; ++i) {
            state = state * 1664525u + 1013904223u;
            candidate += kLetters[(state >> 16) % (sizeof kLetters - 1)];
        }
        unsigned char bytes[64];
        size_t length = sizeof bytes;
        if (!TMPrefs::Obscure(candidate, bytes, length))
            continue;
        bool text = true;
        for (size_t i = 0; i < length && text; ++i)
            text = bytes[i] >= 0x21 && bytes[i] <= 0x7E && bytes[i] != '<' && bytes[i] != '&' && bytes[i] != '=';
        if (text) {
            password = candidate;
            scrambled.assign(reinterpret_cast<const char*>(bytes), length);
            return true;
        }
    }
    return false;
}

// The text of the root's child; empty when there is none.
std::string ChildText(const std::string& document, const char* name)
{
    UXMLDocument parsed;
    if (!parsed.LoadXML(document))
        return std::string();
    UXMLNode child;
    return parsed.mRoot.GetChild(name, child) ? child.GetNodeText() : std::string();
}

std::string RootName(const std::string& document)
{
    UXMLDocument parsed;
    return parsed.LoadXML(document) ? parsed.mRoot.GetTagName() : std::string();
}

// Every push the client read, and waits for those still to come.
class Pushes {
public:
    bool Subscribe() { return mReader.Subscribe(30s); }

    // The first push, old or new, that the predicate takes; none after the limit.
    std::optional<Push> WaitFor(const std::function<bool(const Push&)>& wanted, std::chrono::milliseconds limit)
    {
        for (const Push& push : mAll)
            if (wanted(push))
                return push;
        const auto end = Clock::now() + limit;
        Push push;
        while (!mReader.Ended() && Clock::now() < end) {
            if (!mReader.Next(push, 1000ms))
                continue;
            mAll.push_back(push);
            if (wanted(push))
                return push;
        }
        return std::nullopt;
    }

    // The status document of the unit of the serial (its serial in any case).
    std::optional<Push> WaitForUnit(const std::string& serial, std::chrono::milliseconds limit,
                                    const std::function<bool(const std::string&)>& also = nullptr)
    {
        return WaitFor(
            [&](const Push& push) {
                return RootName(push.document) == "ESATMUpdate" &&
                       Upper(ChildText(push.document, "mSerial")) == serial && (!also || also(push.document));
            },
            limit);
    }

private:
    processtest::PushReader mReader;
    std::vector<Push> mAll;
};

// The drives a status document shows in its bays.
unsigned DrivesOf(const std::string& document)
{
    UXMLDocument parsed;
    if (!parsed.LoadXML(document))
        return 0;
    std::vector<UXMLNode> slots;
    parsed.mRoot["mSlotsExp"].GetChildren(slots);
    unsigned drives = 0;
    for (const UXMLNode& slot : slots)
        if (!slot["mSerial"].GetNodeText().empty() || !slot["mMake"].GetNodeText().empty())
            ++drives;
    return drives;
}

// The share names of a NAS status document's "mShareInfo", in order; empty
// without one.
std::vector<std::string> SharesOf(const std::string& document)
{
    std::vector<std::string> names;
    UXMLDocument parsed;
    UXMLNode info;
    if (!parsed.LoadXML(document) || !parsed.mRoot.GetChild("mShareInfo", info))
        return names;
    std::vector<UXMLNode> shares;
    info.GetChildren(shares);
    for (const UXMLNode& share : shares)
        names.push_back(share.GetTagName() + "/" + share["mShareName"].GetNodeText() + "/" +
                        share["mMounted"].GetNodeText());
    return names;
}

// The id in the device list of the unit of the serial (a NAS unit's id is
// its serial in lower case); empty when the list does not hold it.
std::string DeviceID(const std::string& devices, const std::string& serial)
{
    UXMLDocument parsed;
    if (!parsed.LoadXML(devices))
        return std::string();
    std::vector<UXMLNode> ids;
    parsed.mRoot.GetChildren(ids);
    for (const UXMLNode& id : ids)
        if (Upper(id.GetNodeText()) == serial)
            return id.GetNodeText();
    return std::string();
}

// A command through the command-line client: its reply record.
TMCmd Command(const std::vector<std::string>& arguments)
{
    const processtest::ClientRun run = processtest::RunClient(arguments);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    return TMCmd(processtest::ReplyOf(run));
}

// The code of a reply's result (its low 32 bits); -1 without one.
long long ResultCode(const TMCmd& reply)
{
    const std::string text = reply["Result"].GetNodeText();
    if (text.empty())
        return -1;
    return static_cast<long long>(std::stoull(text) & 0xFFFFFFFFull);
}

class WholeServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(processtest::OnlyLoopbackReachable())
            << "the service runs only inside a private network namespace (scripts/test runs the tests in one)";
        ASSERT_TRUE(mCertificates.Ready());
        ASSERT_TRUE(FindMailPassword(mMailPassword, mScrambledPassword));
        processtest::WriteDiagsSettings(mRoot);
        // The direct-attached road is the end-to-end test's; this one has none.
        const std::string noUnits = mRoot.Path("/units.conf");
        std::ofstream(noUnits) << "# no direct-attached units\n";
        setenv("QVSERVICE_SIMULATE", noUnits.c_str(), 1);
        SeedConsoleUser();
    }

    // A login session of kConsoleUser on the active terminal, as the service
    // reads them under the root.
    void SeedConsoleUser()
    {
        const std::string active = mRoot.Path(platform::UtmpConsoleUser::kActiveTerminalPath);
        std::filesystem::create_directories(std::filesystem::path(active).parent_path());
        std::ofstream(active) << kConsoleTerminal << "\n";
        const std::string utmpPath = mRoot.Path(_PATH_UTMP);
        std::filesystem::create_directories(std::filesystem::path(utmpPath).parent_path());
        struct utmp record {};
        record.ut_type = USER_PROCESS;
        // The session's process is the first of the test's namespace (root's,
        // as a login's is), which started before the login's time, now.
        record.ut_pid = 1;
        record.ut_tv.tv_sec = static_cast<int32_t>(std::time(nullptr));
        strncpy(record.ut_line, kConsoleTerminal, sizeof record.ut_line);
        strncpy(record.ut_user, kConsoleUser, sizeof record.ut_user);
        std::ofstream(utmpPath, std::ios::binary).write(reinterpret_cast<const char*>(&record), sizeof record);
    }
    void TearDown() override { unsetenv("QVSERVICE_SIMULATE"); }

    std::unique_ptr<PeerProcess> StartHttpsPeer(const std::vector<std::string>& answer, const std::string& record)
    {
        std::vector<std::string> arguments = {"--cert", mCertificates.ServerCert(), "--key", mCertificates.ServerKey(),
                                              "--lifetime", kPeerLifetime, "--record", record};
        arguments.insert(arguments.end(), answer.begin(), answer.end());
        return std::make_unique<PeerProcess>(PeerProcess::HttpPeer(), arguments);
    }

    void StartPeers()
    {
        WriteFile(mServed.File("index.xml"), std::vector<uint8_t>(kUpdateIndex, kUpdateIndex + strlen(kUpdateIndex)));
        mFtp = std::make_unique<PeerProcess>(PeerProcess::FtpPeer(),
                                             std::vector<std::string>{"--root", mServed.Path(), "--lifetime",
                                                                      kPeerLifetime});
        mPolicy = StartHttpsPeer({"--status", "200", "--body", kPolicyAnswer}, mPolicyRecord.Path());
        mStorage = StartHttpsPeer({"--status", "204", "--header", "ETag: \"e1\""}, mStorageRecord.Path());
        // The login reaches the peer through a file, never its arguments.
        const std::string login = mMailRecord.File("login");
        std::ofstream(login) << kMailLogin << ":" << mMailPassword << "\n";
        mSmtp = std::make_unique<PeerProcess>(PeerProcess::SmtpPeer(),
                                              std::vector<std::string>{"--record", mMailRecord.Path(), "--lifetime",
                                                                       kPeerLifetime, "--login-file", login});
        ASSERT_NE(mFtp->Port(), 0);
        ASSERT_NE(mPolicy->Port(), 0);
        ASSERT_NE(mStorage->Port(), 0);
        ASSERT_NE(mSmtp->Port(), 0);
    }

    // The store the service reads at start: automatic discovery off, a
    // loopback SAN address, and the peers in place of the maker's hosts.
    void SeedStore()
    {
        platform::FilePreferences store(mRoot.Path(platform::FilePreferences::kDefaultPath));
        const std::pair<const char*, std::string> settings[] = {
            {"Software_Movra_TM_EnableAutoDiscovery", "0"},
            {"Software_Movra_MovraSanIPAddress", "127.0.0.1"},
            {"Software_Movra_TM_UpdateServerHost", mFtp->HostAndPort()},
            {"Software_Movra_TM_TransferCAFile", mCertificates.CA()},
            {"Software_Movra_TM_UploadPolicyHost", mPolicy->HostAndPort()},
            {"Software_Movra_TM_SupportStorageHost", mStorage->HostAndPort()},
            {"Software_Movra_TM_UploadPolicyAPIKey", kPolicyKey},
            {"Software_Movra_TM_RegistrationAPIKey", kRegistrationKey},
        };
        for (const auto& [key, value] : settings)
            ASSERT_TRUE(store.Set(key, platform::PreferenceValue::Text(value))) << key;
    }

    void WriteNetworkUnits(const std::string& arrayState)
    {
        const std::string next = mNetworkUnits + ".new";
        std::ofstream(next, std::ios::trunc)
            << "nas address=" << kNASAddress << " serial=" << kNASSerial << " name=Vault shares=Public,Media\n"
            << "array address=" << kArrayAddress << " serial=" << kArraySerial << " name=Rack bays=4 used=40 "
            << arrayState << "\n";
        std::filesystem::rename(next, mNetworkUnits);
    }

    void StartNetworkUnits()
    {
        mNetworkUnits = mRoot.Path("/network-units.conf");
        WriteNetworkUnits("drives=4");
        platform::ChildOptions options;
        options.streams = platform::ChildStreams::kPipes;
        platform::StartError error;
        mUnits = platform::ChildProcess::Start({QV_SIMUNITS_EXECUTABLE, "--seconds", kPeerLifetime, mNetworkUnits},
                                               options, error);
        ASSERT_TRUE(mUnits) << "errno " << error.error;
        const auto deadline = Clock::now() + 30s;
        while (mUnitsOutput.find("qvsimunits: ready") == std::string::npos &&
               mUnits->ReadOutput(mUnitsOutput, deadline) == platform::ChildProcess::Transfer::kData) {
        }
        ASSERT_NE(mUnitsOutput.find("qvsimunits: ready"), std::string::npos) << mUnitsOutput;
    }

    void StartService()
    {
        platform::ChildOptions options;
        options.streams = platform::ChildStreams::kPipes;
        platform::StartError error;
        mService = platform::ChildProcess::Start({QV_SERVICE_EXECUTABLE}, options, error);
        ASSERT_TRUE(mService) << "errno " << error.error;
        ASSERT_TRUE(mPushes.Subscribe()) << processtest::TraceText(mRoot);
    }

    // The "Params" of the e-mail commands for root, the user the tests run
    // as or stand for.
    std::vector<std::string> MailParams() const
    {
        return {"LoggedInUserName=root",
                "Language=en",
                "EnableEmailAlerts=1",
                "To=owner@example.com",
                "From=qvservice@example.com",
                "MailServer=127.0.0.1",
                "PortNumber=" + std::to_string(mSmtp->Port()),
                "EnableAuthentication=1",
                std::string("UserName=") + kMailLogin,
                "Password=" + mScrambledPassword,
                "UseSSL=0",
                "TypeOfAlert=2"};
    }

    // Everything the run wrote that a person could read later: the trace,
    // the service's and the units' output streams.
    std::string EverythingWritten()
    {
        std::string text = processtest::TraceText(mRoot);
        if (mService) {
            const auto deadline = Clock::now() + 2s;
            std::string out;
            while (mService->ReadOutput(out, deadline) == platform::ChildProcess::Transfer::kData) {
            }
            while (mService->ReadError(out, deadline) == platform::ChildProcess::Transfer::kData) {
            }
            text += out;
        }
        return text + mUnitsOutput;
    }

    TempRoot mRoot;
    TestCertificates mCertificates;
    TempFolder mServed{"served"};
    TempFolder mPolicyRecord{"policy"};
    TempFolder mStorageRecord{"storage"};
    TempFolder mMailRecord{"mail"};
    TempFolder mUploads{"uploads"};
    std::string mMailPassword;
    std::string mScrambledPassword;
    std::unique_ptr<PeerProcess> mFtp;
    std::unique_ptr<PeerProcess> mPolicy;
    std::unique_ptr<PeerProcess> mStorage;
    std::unique_ptr<PeerProcess> mSmtp;
    std::string mNetworkUnits;
    std::unique_ptr<platform::ChildProcess> mUnits;
    std::string mUnitsOutput;
    std::unique_ptr<platform::ChildProcess> mService;
    Pushes mPushes;
};

TEST_F(WholeServiceTest, NetworkUnitsMailUpdatesAndUploadsThroughTheServiceExecutable)
{
    ServicePortLock port;
    ASSERT_NO_FATAL_FAILURE(StartPeers());
    ASSERT_NO_FATAL_FAILURE(SeedStore());
    ASSERT_NO_FATAL_FAILURE(StartNetworkUnits());
    ASSERT_NO_FATAL_FAILURE(StartService());

    // Automatic discovery is off as seeded; both units are added by hand.
    const TMCmd automatic = Command({"command", "54"});
    EXPECT_EQ(ResultCode(automatic), 0);
    EXPECT_EQ(automatic["ResultDetails"]["Value"].GetNodeText(), "0");
    for (const char* address : {kNASAddress, kArrayAddress})
        EXPECT_EQ(ResultCode(Command({"command", "55", std::string("Value=") + address, "Enabled=1"})), 0) << address;
    const std::string manual = std::string(Command({"command", "57"}));
    EXPECT_NE(manual.find(kNASAddress), std::string::npos) << manual;
    EXPECT_NE(manual.find(kArrayAddress), std::string::npos) << manual;

    // Both units push their status and are in the device list.
    const std::optional<Push> nas = mPushes.WaitForUnit(kNASSerial, 120s);
    ASSERT_TRUE(nas) << processtest::TraceText(mRoot);
    const std::optional<Push> array =
        mPushes.WaitForUnit(kArraySerial, 120s, [](const std::string& document) { return DrivesOf(document) == 4; });
    ASSERT_TRUE(array) << processtest::TraceText(mRoot);
    const std::string devices = Command({"command", "47"})["ResultDetails"].GetNodeText();
    const std::string nasID = DeviceID(devices, kNASSerial);
    const std::string arrayID = DeviceID(devices, kArraySerial);
    ASSERT_FALSE(nasID.empty()) << devices;
    ASSERT_FALSE(arrayID.empty()) << devices;
    EXPECT_EQ(ChildText(array->document, "mESAID"), arrayID);

    // With a console user, the NAS unit's document carries its shares (none
    // mounted: the unit is past its factory configuration and no share was
    // asked for) and the console user's NAS login, the guest one here (shown
    // as no name, no administrator).
    const std::vector<std::string> expectedShares = {"Share/Public/0", "Share/Media/0"};
    const std::optional<Push> shared = mPushes.WaitForUnit(
        kNASSerial, 60s, [](const std::string& document) { return !SharesOf(document).empty(); });
    ASSERT_TRUE(shared) << processtest::TraceText(mRoot);
    EXPECT_EQ(SharesOf(shared->document), expectedShares) << shared->document;
    EXPECT_NE(shared->document.find("<MNASLoggedinUserName"), std::string::npos) << shared->document;
    EXPECT_EQ(ChildText(shared->document, "MNASLoggedinUserName"), "");
    EXPECT_EQ(ChildText(shared->document, "MNASUserIsAdmin"), "0");

    // A drive pulled from the array reaches the client.
    WriteNetworkUnits("drives=3");
    EXPECT_TRUE(mPushes.WaitForUnit(kArraySerial, 60s, [](const std::string& document) {
        return DrivesOf(document) == 3;
    })) << processtest::TraceText(mRoot);

    // E-mail settings are stored, read back as stored, and a test mail with
    // them reaches the SMTP peer with the login.
    std::vector<std::string> store = {"command", "45"};
    const std::vector<std::string> params = MailParams();
    store.insert(store.end(), params.begin(), params.end());
    EXPECT_EQ(ResultCode(Command(store)), 0);
    const TMCmd read = Command({"command", "46", "LoggedInUserName=root"});
    EXPECT_EQ(ResultCode(read), 0);
    const std::string settings = read["ResultDetails"].GetNodeText();
    EXPECT_EQ(ChildText(settings, "To"), "owner@example.com") << settings;
    EXPECT_EQ(ChildText(settings, "MailServer"), "127.0.0.1") << settings;
    EXPECT_EQ(ChildText(settings, "PortNumber"), std::to_string(mSmtp->Port())) << settings;
    EXPECT_EQ(ChildText(settings, "UserName"), kMailLogin) << settings;
    EXPECT_EQ(settings.find(mMailPassword), std::string::npos) << settings;

    std::vector<std::string> test = {"command", "19"};
    test.insert(test.end(), params.begin(), params.end());
    const TMCmd sent = Command(test);
    EXPECT_EQ(ResultCode(sent), 0) << std::string(sent);
    std::vector<ReceivedMail> mails;
    const auto mailBy = Clock::now() + 60s;
    while (Clock::now() < mailBy) {
        mails = ReadMails(mMailRecord.Path());
        if (std::any_of(mails.begin(), mails.end(), [](const ReceivedMail& mail) {
                return mail.content.find("Movra Alert E-mail Test") != std::string::npos;
            }))
            break;
        std::this_thread::sleep_for(200ms);
    }
    const auto testMail = std::find_if(mails.begin(), mails.end(), [](const ReceivedMail& mail) {
        return mail.content.find("Movra Alert E-mail Test") != std::string::npos;
    });
    ASSERT_NE(testMail, mails.end()) << processtest::TraceText(mRoot);
    EXPECT_EQ(testMail->login, kMailLogin);
    EXPECT_EQ(testMail->from, "qvservice@example.com");
    EXPECT_EQ(testMail->to, std::vector<std::string>{"owner@example.com"});

    // An upload answers at once and pushes its progress up to 100; the
    // policy request carries the key from the settings.
    const std::vector<uint8_t> archive(300000, 0x5A);
    WriteFile(mUploads.File("diag.zip"), archive);
    const TMCmd upload = Command({"command", "86", "ESAID=" + std::string(kArraySerial), "EMail=owner@example.com",
                                  "FilePath=" + mUploads.Path() + "/", "Description=Drive pulled",
                                  "FileName=diag.zip"});
    EXPECT_EQ(ResultCode(upload), 0);
    EXPECT_EQ(upload["ResultDetails"].GetNodeText(), "Ok");
    EXPECT_TRUE(mPushes.WaitFor(
        [](const Push& push) {
            return RootName(push.document) == "UploadStatus" && ChildText(push.document, "Progress") == "100";
        },
        60s))
        << processtest::TraceText(mRoot);
    const std::vector<RawRequest> policy = ReadRequests(mPolicyRecord.Path());
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].Values("x-api-key"), std::vector<std::string>{kPolicyKey});
    const std::vector<RawRequest> posted = ReadRequests(mStorageRecord.Path());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_NE(posted[0].body.find(std::string(archive.begin(), archive.end())), std::string::npos);

    // The update check, on the registry's own schedule, finds the offer.
    const std::optional<Push> updates = mPushes.WaitFor(
        [](const Push& push) { return RootName(push.document) == "SoftwareUpdates"; }, 120s);
    ASSERT_TRUE(updates) << processtest::TraceText(mRoot);
    EXPECT_EQ(ChildText(updates->document, "mStatus"), "1") << updates->document;

    // The array's manual address removed: the array leaves the list.
    EXPECT_EQ(ResultCode(Command({"command", "56", std::string("Value=") + kArrayAddress})), 0);
    EXPECT_TRUE(mPushes.WaitFor(
        [&](const Push& push) {
            return RootName(push.document) == "ESATMRemoval" && ChildText(push.document, "mESAID") == arrayID;
        },
        60s))
        << processtest::TraceText(mRoot);
    const std::string after = Command({"command", "47"})["ResultDetails"].GetNodeText();
    EXPECT_EQ(DeviceID(after, kArraySerial), "") << after;
    EXPECT_EQ(DeviceID(after, kNASSerial), nasID) << after;
    const std::string remaining = std::string(Command({"command", "57"}));
    EXPECT_EQ(remaining.find(kArrayAddress), std::string::npos) << remaining;

    ASSERT_EQ(kill(mService->Id(), SIGTERM), 0);
    ASSERT_TRUE(mService->WaitForEnd(Clock::now() + 120s));
    EXPECT_EQ(mService->Result().signal, 0);
    EXPECT_EQ(mService->Result().exitStatus, 0);
    ASSERT_EQ(kill(mUnits->Id(), SIGTERM), 0);
    const auto unitsBy = Clock::now() + 30s;
    while (mUnits->ReadOutput(mUnitsOutput, unitsBy) == platform::ChildProcess::Transfer::kData) {
    }
    ASSERT_TRUE(mUnits->WaitForEnd(unitsBy));
    EXPECT_EQ(mUnits->Result().exitStatus, 0);
    EXPECT_NE(mUnitsOutput.find("qvsimunits: stopping (signal"), std::string::npos) << mUnitsOutput;

    // No share of the NAS unit was mounted anywhere.
    std::ifstream mountTable("/proc/self/mountinfo");
    const std::string mounts((std::istreambuf_iterator<char>(mountTable)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mounts.find(std::string("//") + kNASAddress), std::string::npos) << mounts;

    // Nothing the run wrote holds the secrets it was given.
    const std::string written = EverythingWritten();
    EXPECT_NE(written.find("main - The service has stopped"), std::string::npos);
    EXPECT_NE(written.find("CmdID = eCmdUploadFileToSupport"), std::string::npos);
    for (const std::string& secret : {mMailPassword, mScrambledPassword, std::string(kPolicyKey),
                                      std::string(kRegistrationKey)})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret;
}

}  // namespace
