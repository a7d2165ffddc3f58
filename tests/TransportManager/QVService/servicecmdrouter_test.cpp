// The command router as a client sees it: the reply records it writes (their
// elements in order, the packed results), which commands it answers itself,
// which reach the device and which ones the device then has to follow with a
// forced update, and how a command waits for the transport manager to start.
// Devices are recording stand-ins in the fake registry; one exchange goes
// over a real loopback command connection to show that the forced update
// comes before the reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "TransportManager/QVService/QSvcAlertManager.h"
#include "TransportManager/QVService/QVServer.h"
#include "TransportManager/QVService/ServiceCmdRouter.h"
#include "platform/Preferences.h"
#include "session_support.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "tests/TransportManager/dll/manager/manager_support.h"
#include "tests/common/StubDevice.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using managertest::EventLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kDeviceID = "dx0000000200001";
constexpr const char* kNotFound = "ServiceCmdRouter::RouteCommand() - Device with ID \"%s\" not found or disabled.";

// A command record as clients write it; an ESAID or Params of nullptr is
// left out.
std::string Request(int id, const char* esaID = nullptr, const char* params = nullptr)
{
    std::string text = "<TMCmd><CmdID>" + std::to_string(id) + "</CmdID>";
    if (esaID)
        text += std::string("<ESAID>") + esaID + "</ESAID>";
    if (params)
        text += std::string("<Params>") + params + "</Params>";
    return text + "</TMCmd>";
}

// "ResultDetails" of a reply, as the client reads it.
std::string Details(const std::string& reply)
{
    const TMCmd record(reply);
    return record["ResultDetails"].GetNodeText();
}

std::string Formatted(const char* format, const std::string& value)
{
    char line[512];
    snprintf(line, sizeof line, format, value.c_str());
    return line;
}

// A device that records each command it is given ("<id> <name> <Params>")
// and answers what the test sets: code 0 and mDetails unless mResults holds
// the command. Its poll thread runs (an active device needs one) but never
// polls.
class RecordingDevice : public testsupport::StubDevice {
public:
    RecordingDevice(const std::string& esaID, std::shared_ptr<EventLog> log) : mLog(std::move(log))
    {
        mESAID = toWideString(esaID);
    }
    ~RecordingDevice() override
    {
        UThread::StUnkillable unkillable;
        TerminatePolling();
    }

    bool StartPolling() { return Start(600000, "tRecordingDevice", true); }

    TWXError processCommand(TMCmd& cmd, std::string& reply) override
    {
        const TMCmd::ECommands id = cmd;
        const TMCmd& record = cmd;
        mLog->Add(toNarrowString(mESAID) + " " + TMCmd::GetCmdName(id) + " " + record["Params"].GetXMLText());
        if (id == TMCmd::eCmdForceUpdate && mOnForceUpdate)
            mOnForceUpdate();
        reply = mDetails;
        auto found = mResults.find(id);
        return found == mResults.end() ? TWXError() : found->second;
    }

    std::map<int, TWXError> mResults;
    std::string mDetails;
    std::function<void()> mOnForceUpdate;

private:
    std::shared_ptr<EventLog> mLog;
};

class RouterTest : public managertest::TransportManagerTest {
protected:
    RouterTest()
    {
        mManager->initialize(false, 0, 0, false, false);
        mDevice = AddDevice(kDeviceID);
    }

    RecordingDevice* AddDevice(const std::string& esaID)
    {
        auto device = std::make_unique<RecordingDevice>(esaID, mDeviceLog);
        EXPECT_TRUE(device->StartPolling());
        RecordingDevice* added = device.get();
        mRegistry->mDevices[toWideString(esaID)] = added;
        mRegistry->mIDs.push_back(toWideString(esaID));
        mDevices.push_back(std::move(device));
        return added;
    }

    std::string Route(const std::string& request, TWXError* result = nullptr)
    {
        std::string reply = "untouched";
        const TWXError routed = mRouter.RouteCommand(request, reply);
        if (result)
            *result = routed;
        return reply;
    }

    std::vector<std::unique_ptr<RecordingDevice>> mDevices;
    std::shared_ptr<EventLog> mDeviceLog = std::make_shared<EventLog>();
    RecordingDevice* mDevice = nullptr;
    ServiceCmdRouter::Collaborators mCollaborators;
    ServiceCmdRouter mRouter{mCollaborators};
};

// ---------------------------------------------------------------- service commands

TEST_F(RouterTest, TheVersionIsTheServicesOwnAnswerWhateverTheDevice)
{
    const char* const ids[] = {nullptr, "", "unknown", kDeviceID};
    for (const char* id : ids) {
        TWXError result;
        EXPECT_EQ(Route(Request(TMCmd::eCmdGetVersion, id, "<X>1</X>"), &result),
                  std::string(kDeclaration) +
                      "<TMCmd><CmdID>7</CmdID><ResultDetails>3.0.1 [89480]</ResultDetails>"
                      "<Result>8589934592</Result></TMCmd>")
            << (id ? id : "no ESAID");
        EXPECT_EQ(result.Packed(), 8589934592u);
    }
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand - DeviceID = na.  CmdID = eCmdGetVersion"), 2u);
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand - DeviceID = unknown.  CmdID = eCmdGetVersion"), 1u);
}

TEST_F(RouterTest, TheDeviceListStartsWithTheZeroEntryAndIsEmptyWithoutDevices)
{
    AddDevice("t00000001300002");
    EXPECT_EQ(Details(Route(Request(TMCmd::eCmdGetDevices))),
              std::string(kDeclaration) +
                  "<ESATMDevices><mESAID>000000000000</mESAID><mESAID>dx0000000200001</mESAID>"
                  "<mESAID>t00000001300002</mESAID></ESATMDevices>");

    mRegistry->mIDs.clear();
    const std::string reply = Route(Request(TMCmd::eCmdGetDevices));
    EXPECT_EQ(Details(reply), std::string(kDeclaration) + "<ESATMDevices/>");
    EXPECT_NE(reply.find("</ResultDetails><Result>8589934592</Result></TMCmd>"), std::string::npos) << reply;
}

TEST_F(RouterTest, ThePlatformDocumentNamesTheMacFamilyAndJavaOnlyWhenInstalled)
{
    for (bool java : {false, true}) {
        ServiceCmdRouter::Collaborators collaborators;
        collaborators.isJavaInstalled = [java] { return java; };
        ServiceCmdRouter router(collaborators);
        std::string reply;
        EXPECT_EQ(router.RouteCommand(Request(TMCmd::eCmdGetOSInfo), reply).Packed(), 8589934592u);
        EXPECT_EQ(Details(reply), std::string(kDeclaration) + "<ESATMDevices><OSFamily>Mac OS X</OSFamily>" +
                                      (java ? "<InstalledSoftware>Java</InstalledSoftware>" : "") +
                                      "</ESATMDevices>");
    }
}

TEST_F(RouterTest, TheTraceFilePathIsTheFileNowOpen)
{
    const std::string path = Details(Route(Request(TMCmd::eCmdGetTMDiagFilePath)));
    EXPECT_EQ(path, UTrace::GetCurrentTraceFilePath());
    EXPECT_EQ(path.rfind(mTrace.Folder() + "/", 0), 0u) << path;
}

TEST_F(RouterTest, ReservedDrivesAreListedSortedAsDZeroDOneAndSoOn)
{
    std::set<std::wstring> drives = {L"Z:", L"E:", L"M\u00fcnchen"};
    mCollaborators.handlers.reservedDrives = [&drives] { return drives; };
    ServiceCmdRouter router(mCollaborators);

    std::string document;
    EXPECT_EQ(router.GetReservedDriveLetters(document).Packed(), 8589934592u);
    const std::string expected = std::string(kDeclaration) +
                                 "<DriveLetters><D0>E:</D0><D1>M\xC3\xBCnchen</D1><D2>Z:</D2></DriveLetters>";
    EXPECT_EQ(document, expected);
    EXPECT_TRUE(mTrace.Contains("ServiceCmdRouter::GetReservedDriveLetters() - Reserved Drive XML ="));

    std::string reply;
    router.RouteCommand(Request(TMCmd::eCmdGetReservedDriveLetters), reply);
    EXPECT_EQ(Details(reply), expected);
    EXPECT_NE(reply.find("</ResultDetails><Result>8589934592</Result>"), std::string::npos) << reply;

    drives.clear();
    EXPECT_EQ(router.GetReservedDriveLetters(document).GetCode(), 0u);
    EXPECT_EQ(document, std::string(kDeclaration) + "<DriveLetters/>");

    // The service's own router asks the NAS preferences, which reserve none.
    ServiceCmdRouter serviceRouter(ServiceCmdRouter::DefaultCollaborators());
    document.clear();
    EXPECT_EQ(serviceRouter.GetReservedDriveLetters(document).Packed(), 8589934592u);
    EXPECT_EQ(document, std::string(kDeclaration) + "<DriveLetters/>");
}

// The subsystems that own these commands install their handlers; without
// them the command answers "not available" and never reaches a device.
TEST_F(RouterTest, ServiceCommandsWithoutTheirSubsystemAnswerNotAvailable)
{
    const int ids[] = {TMCmd::eCmdSendDashboardTestEmail, TMCmd::eCmdGetReservedDriveLetters,
                       TMCmd::eCmdUpdateUserEmailSetting,  TMCmd::eCmdGetUserEmailSettings,
                       TMCmd::eCmdEnableAutoDiscovery,     TMCmd::eCmdIsAutoDiscoveryEnabled,
                       TMCmd::eCmdAddManualDiscoveryIP,    TMCmd::eCmdRemoveManualDiscoveryIP,
                       TMCmd::eCmdGetManualDiscoveryIPList, TMCmd::eCmdGetAllDevicesStatusXML,
                       TMCmd::eCmdUploadFileToSupport,     TMCmd::eCmdCancelUploadToSupport,
                       TMCmd::eCmdGetRegisteredEmail};
    for (int id : ids) {
        TWXError result;
        EXPECT_EQ(Route(Request(id, kDeviceID, "<Value>1</Value>"), &result),
                  std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(id) +
                      "</CmdID><Result>8589934604</Result></TMCmd>");
        EXPECT_EQ(result.Packed(), 8589934604u);
        const std::string name = TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
        EXPECT_TRUE(mTrace.Contains("ServiceCmdRouter::RouteCommand() - " + name + " is not available")) << name;
    }
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
}

// Each handler gets what its command carries, and its answer lands in the
// reply where clients look for it.
TEST_F(RouterTest, InstalledHandlersGetTheirParametersAndFillTheReply)
{
    std::vector<std::string> calls;
    ServiceCmdRouter::Handlers& handlers = mCollaborators.handlers;
    handlers.sendTestEmail = [&](TMCmd& request, std::string& details) {
        calls.push_back("test mail " + request["Params"]["Address"].GetNodeText());
        details = "sent";
        return TWXError(kTWXFailed);
    };
    handlers.updateEmailSetting = [&](TMCmd& request, uid_t peerUid) {
        calls.push_back("update " + request["Params"]["User"].GetNodeText() + " by " + std::to_string(peerUid));
        return TWXError();
    };
    handlers.getEmailSettings = [&](const std::string& user, std::string& details, uid_t peerUid) {
        calls.push_back("settings of " + user + " by " + std::to_string(peerUid));
        details = "<EmailSettings/>";
        return TWXError();
    };
    handlers.enableAutoDiscovery = [&](bool on) {
        calls.push_back(std::string("auto discovery ") + (on ? "on" : "off"));
        return TWXError();
    };
    handlers.isAutoDiscoveryEnabled = [] { return false; };
    handlers.addManualDiscoveryIP = [&](const std::wstring& address, bool enabled) {
        calls.push_back("add " + toNarrowString(address) + (enabled ? " enabled" : " disabled"));
        return TWXError(kTWXDeviceNoConnection);
    };
    handlers.removeManualDiscoveryIP = [&](const std::wstring& address) {
        calls.push_back("remove " + toNarrowString(address));
        return TWXError();
    };
    handlers.getManualDiscoveryIPList = [](TMCmd& reply) {
        reply["ResultDetails"]["IP"].SetNodeValue("127.0.0.9");
        return TWXError();
    };
    TWXError statusResult(kTWXFailed);
    handlers.getAllDevicesStatusXML = [&](std::string& document) {
        document = "<AllDevices/>";
        return statusResult;
    };
    handlers.startUpload = [&](const std::string& params, uid_t peerUid) {
        calls.push_back("upload " + params + " by " + std::to_string(peerUid));
    };
    handlers.cancelUpload = [&] { calls.push_back("cancel upload"); };
    handlers.getRegisteredEmail = [&](const std::string& esaID, std::string& email) {
        calls.push_back("registered e-mail of " + esaID);
        email = "owner@example.com";
        return TWXError();
    };
    ServiceCmdRouter router(mCollaborators);

    struct Case {
        int id;
        const char* params;
        // The reply's elements after "CmdID".
        const char* reply;
    };
    const Case cases[] = {
        {TMCmd::eCmdSendDashboardTestEmail, "<Address>a@b.c</Address>",
         "<ResultDetails>sent</ResultDetails><Result>8589934593</Result>"},
        {TMCmd::eCmdUpdateUserEmailSetting, "<User>ann</User>", "<Result>8589934592</Result>"},
        {TMCmd::eCmdGetUserEmailSettings, "<LoggedInUserName>ann</LoggedInUserName>",
         "<ResultDetails>&lt;EmailSettings/&gt;</ResultDetails><Result>8589934592</Result>"},
        {TMCmd::eCmdEnableAutoDiscovery, "<Value>Yes</Value>", "<Result>8589934592</Result>"},
        {TMCmd::eCmdEnableAutoDiscovery, "<Value>0</Value>", "<Result>8589934592</Result>"},
        {TMCmd::eCmdIsAutoDiscoveryEnabled, "", "<ResultDetails><Value>0</Value></ResultDetails><Result>8589934592</Result>"},
        {TMCmd::eCmdAddManualDiscoveryIP, "<Value>127.0.0.9</Value><Enabled>1</Enabled>", "<Result>8589934621</Result>"},
        {TMCmd::eCmdRemoveManualDiscoveryIP, "<Value>127.0.0.9</Value>", "<Result>8589934592</Result>"},
        {TMCmd::eCmdGetManualDiscoveryIPList, "",
         "<ResultDetails><IP>127.0.0.9</IP></ResultDetails><Result>8589934592</Result>"},
        {TMCmd::eCmdGetAllDevicesStatusXML, "", "<Result>8589934593</Result>"},
        {TMCmd::eCmdUploadFileToSupport, "<Nonsense/>", "<ResultDetails>Ok</ResultDetails><Result>8589934592</Result>"},
        {TMCmd::eCmdCancelUploadToSupport, "", "<ResultDetails>Ok</ResultDetails><Result>8589934592</Result>"},
        {TMCmd::eCmdGetRegisteredEmail, "<ESAID>dx7</ESAID>",
         "<ResultDetails><EmailSettings>owner@example.com</EmailSettings></ResultDetails><Result>8589934592</Result>"},
    };
    // The client's user, found only for the commands that act for one.
    std::vector<int> lookups;
    const CmdAdapter::PeerUid peerUid = [&]() -> std::optional<uid_t> {
        lookups.push_back(static_cast<int>(calls.size()));
        return 1042;
    };
    for (const Case& c : cases) {
        std::string reply;
        router.RouteCommand(Request(c.id, kDeviceID, c.params), reply, peerUid);
        EXPECT_EQ(reply, std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(c.id) + "</CmdID>" + c.reply +
                             "</TMCmd>");
    }
    EXPECT_THAT(calls, ElementsAre("test mail a@b.c", "update ann by 1042", "settings of ann by 1042",
                                   "auto discovery on", "auto discovery off", "add 127.0.0.9 enabled",
                                   "remove 127.0.0.9", "upload <Params><Nonsense/></Params> by 1042", "cancel upload",
                                   "registered e-mail of dx7"));
    EXPECT_THAT(lookups, ElementsAre(1, 2, 7));

    // The status of all devices comes back only when it could be made.
    statusResult = TWXError();
    std::string reply;
    router.RouteCommand(Request(TMCmd::eCmdGetAllDevicesStatusXML), reply);
    EXPECT_EQ(Details(reply), "<AllDevices/>");
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
}

// A client whose user cannot be found acts for nobody: the handlers get the
// uid that no user has, and the trace says why.
TEST_F(RouterTest, WithoutTheClientsUserTheHandlersGetTheUidOfNobody)
{
    std::vector<uid_t> uids;
    ServiceCmdRouter::Handlers& handlers = mCollaborators.handlers;
    handlers.updateEmailSetting = [&](TMCmd&, uid_t peerUid) {
        uids.push_back(peerUid);
        return TWXError();
    };
    handlers.getEmailSettings = [&](const std::string&, std::string&, uid_t peerUid) {
        uids.push_back(peerUid);
        return TWXError();
    };
    handlers.startUpload = [&](const std::string&, uid_t peerUid) { uids.push_back(peerUid); };
    ServiceCmdRouter router(mCollaborators);
    const CmdAdapter::PeerUid notFound = [] { return std::optional<uid_t>(); };
    for (int id : {TMCmd::eCmdUpdateUserEmailSetting, TMCmd::eCmdGetUserEmailSettings, TMCmd::eCmdUploadFileToSupport}) {
        std::string reply;
        router.RouteCommand(Request(id), reply, notFound);
        router.RouteCommand(Request(id), reply);
        const std::string name = TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
        EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand() - The user of the client of " + name + " is unknown"),
                  2u);
    }
    EXPECT_EQ(uids, std::vector<uid_t>(6, ServiceCmdRouter::kUnknownPeerUid));
}

// The service's own handlers: the e-mail settings go to the alert manager
// for root's client and for nobody else's; the registry's commands need the
// service's registry and answer 12 without it.
class ServiceRouterTest : public RouterTest {
protected:
    ServiceRouterTest()
    {
        mPrevious = TMPrefs::SetStore(mStore);
        QSvcAlertManager::Options options;
        options.startMailer = false;
        mAlerts = std::make_unique<QSvcAlertManager>(options);
        gAlertManager = mAlerts.get();
    }
    ~ServiceRouterTest() override
    {
        gAlertManager = nullptr;
        mAlerts.reset();
        TMPrefs::SetStore(mPrevious);
    }

    std::string RouteAs(const std::string& request, std::optional<uid_t> uid)
    {
        std::string reply;
        mService.RouteCommand(request, reply, [uid] { return uid; });
        return reply;
    }

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPrevious;
    std::unique_ptr<QSvcAlertManager> mAlerts;
    ServiceCmdRouter mService{ServiceCmdRouter::DefaultCollaborators()};
};

TEST_F(ServiceRouterTest, EmailSettingsAreStoredAndReadOnlyForTheClientsOwnUserOrRoot)
{
    const std::string store = Request(TMCmd::eCmdUpdateUserEmailSetting, nullptr,
                                       "<LoggedInUserName>root</LoggedInUserName><To>ops@example.com</To>");
    const std::string read =
        Request(TMCmd::eCmdGetUserEmailSettings, nullptr, "<LoggedInUserName>root</LoggedInUserName>");

    // A client whose user is unknown, or another user's: refused, nothing kept.
    for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
        EXPECT_EQ(RouteAs(store, uid), std::string(kDeclaration) +
                                           "<TMCmd><CmdID>45</CmdID><Result>8589934593</Result></TMCmd>");
        EXPECT_EQ(RouteAs(read, uid), std::string(kDeclaration) + "<TMCmd><CmdID>46</CmdID><ResultDetails>"
                                                                  "</ResultDetails><Result>8589934593</Result></TMCmd>");
    }
    EXPECT_TRUE(mStore->Keys().empty());

    EXPECT_EQ(RouteAs(store, 0), std::string(kDeclaration) + "<TMCmd><CmdID>45</CmdID><Result>8589934592</Result></TMCmd>");
    const std::string reply = RouteAs(read, 0);
    EXPECT_NE(reply.find("</ResultDetails><Result>8589934592</Result>"), std::string::npos) << reply;
    UXMLDocument settings;
    ASSERT_TRUE(settings.LoadXML(Details(reply))) << reply;
    EXPECT_EQ(settings.mRoot.GetTagName(), "EmailSettings");
    EXPECT_EQ(settings.mRoot["LoggedInUserName"].GetNodeText(), "root");
    EXPECT_EQ(settings.mRoot["To"].GetNodeText(), "ops@example.com");
}

TEST_F(ServiceRouterTest, RegistryCommandsWithoutTheServicesRegistryAnswerNotAvailable)
{
    // The fixture's registry is a stand-in, not the service's.
    const int ids[] = {TMCmd::eCmdEnableAutoDiscovery, TMCmd::eCmdAddManualDiscoveryIP,
                       TMCmd::eCmdRemoveManualDiscoveryIP, TMCmd::eCmdGetManualDiscoveryIPList,
                       TMCmd::eCmdGetAllDevicesStatusXML};
    for (int id : ids) {
        EXPECT_EQ(RouteAs(Request(id, nullptr, "<Value>127.0.0.9</Value>"), 0),
                  std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(id) +
                      "</CmdID><Result>8589934604</Result></TMCmd>");
        const std::string name = TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
        EXPECT_TRUE(mTrace.Contains("ServiceCmdRouter::RouteCommand() - There is no device registry for " + name))
            << name;
    }
    // Any registry knows the automatic-discovery switch.
    for (bool on : {false, true}) {
        mRegistry->mAutoDiscovery = on;
        const TMCmd automatic(RouteAs(Request(TMCmd::eCmdIsAutoDiscoveryEnabled), 0));
        EXPECT_EQ(automatic["ResultDetails"]["Value"].GetNodeText(), on ? "1" : "0");
    }
}

// ---------------------------------------------------------------- device commands

TEST_F(RouterTest, ADeviceCommandGetsTheDevicesResultFirstAndItsDetailsAfter)
{
    mDevice->mDetails = "81985529216486895";
    TWXError result;
    EXPECT_EQ(Route(Request(TMCmd::eCmdGetDiskPackId, kDeviceID, "<Extra>x</Extra>"), &result),
              std::string(kDeclaration) +
                  "<TMCmd><CmdID>15</CmdID><Result>8589934592</Result>"
                  "<ResultDetails>81985529216486895</ResultDetails></TMCmd>");
    EXPECT_EQ(result.Packed(), 8589934592u);
    // A result with another component comes back whole; empty details still
    // make an element.
    mDevice->mDetails.clear();
    mDevice->mResults[TMCmd::eCmdGetConfig] = TWXError(0x0500000003ull);
    EXPECT_EQ(Route(Request(TMCmd::eCmdGetConfig, kDeviceID)),
              std::string(kDeclaration) + "<TMCmd><CmdID>30</CmdID><Result>21474836483</Result><ResultDetails></ResultDetails></TMCmd>");
    EXPECT_THAT(mDeviceLog->Lines(), ElementsAre("dx0000000200001 eCmdGetDiskPackId <Params><Extra>x</Extra></Params>",
                                                 "dx0000000200001 eCmdGetConfig "));
}

TEST_F(RouterTest, OnlyASucceededCommandWhoseFlagIsSetIsFollowedByAForcedUpdate)
{
    struct Case {
        int id;
        TWXError result;
        bool forced;
    };
    const Case cases[] = {
        {TMCmd::eCmdRename, TWXError(), true},
        {TMCmd::eCmdRename, TWXError(kTWXFailed), false},
        {TMCmd::eCmdGetDiskPackId, TWXError(), false},
        {TMCmd::eCmdForceSingleInitiator, TWXError(), true},
        {TMCmd::eCmdSetAdmin, TWXError(kTWXNoConnection), false},
        // Only the code counts, not the component.
        {TMCmd::eCmdIdentify, TWXError(0x0700000000ull), true},
        // Not service commands: they go to the device, flag or not.
        {TMCmd::eCmdGetMovraSyncSettings, TWXError(kTWXNotImplemented), false},
        {TMCmd::eCmdSendTMCommand, TWXError(), false},
        {TMCmd::eCmdGetEventLogs, TWXError(), false},
    };
    for (const Case& c : cases) {
        mDeviceLog->Clear();
        mDevice->mResults[c.id] = c.result;
        TWXError result;
        Route(Request(c.id, kDeviceID, "<Name>Atelier</Name>"), &result);
        EXPECT_EQ(result, c.result) << c.id;
        std::vector<std::string> expected = {"dx0000000200001 " +
                                             TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(c.id)) +
                                             " <Params><Name>Atelier</Name></Params>"};
        if (c.forced)
            expected.push_back("dx0000000200001 eCmdForceUpdate ");
        EXPECT_EQ(mDeviceLog->Lines(), expected) << c.id;
    }
    // The forced update is routed like a command of its own.
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand - DeviceID = dx0000000200001.  CmdID = eCmdForceUpdate"),
              3u);
}

TEST_F(RouterTest, ADeviceCommandWithoutAnActiveDeviceAnswersTwelveWithoutDetails)
{
    RecordingDevice* disabled = AddDevice("dx0000000200002");
    disabled->setDisabled(true);
    RecordingDevice* stopped = AddDevice("dx0000000200003");
    stopped->TerminatePolling();

    // The exact id only: the registry's alias forms are not tried.
    const char* const ids[] = {nullptr, "", "dx0000000200009", "DX0000000200001", "0x0000000200001",
                               "dx0000000200002", "dx0000000200003"};
    for (const char* id : ids) {
        TWXError result;
        EXPECT_EQ(Route(Request(TMCmd::eCmdRename, id, "<Name>A</Name>"), &result),
                  std::string(kDeclaration) + "<TMCmd><CmdID>25</CmdID><Result>8589934604</Result></TMCmd>")
            << (id ? id : "no ESAID");
        EXPECT_EQ(result.Packed(), 8589934604u);
        EXPECT_TRUE(mTrace.Contains(Formatted(kNotFound, id ? id : ""))) << (id ? id : "no ESAID");
    }
    // A record that is no record at all has no device either.
    EXPECT_EQ(Route("not a record"),
              std::string(kDeclaration) + "<TMCmd><CmdID>-1</CmdID><Result>8589934604</Result></TMCmd>");
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
}

TEST_F(RouterTest, DiagnosticsUploadsListTheDevicesBeforeTheDeviceRunsThem)
{
    mCollaborators.handlers.printDevices = [this] { mDeviceLog->Add("printDevices"); };
    ServiceCmdRouter router(mCollaborators);
    std::string reply;
    router.RouteCommand(Request(TMCmd::eCmdUploadDiags, kDeviceID, "<Path>/tmp/d.zip</Path>"), reply);
    router.RouteCommand(Request(TMCmd::eCmdGetConfig, kDeviceID), reply);
    EXPECT_THAT(mDeviceLog->Lines(),
                ElementsAre("printDevices", "dx0000000200001 eCmdUploadDiags <Params><Path>/tmp/d.zip</Path></Params>",
                            "dx0000000200001 eCmdGetConfig "));
}

// ---------------------------------------------------------------- start-up wait

struct StartCase {
    const char* what;
    // Pauses after which the manager is initialised; -1: never.
    int initialisedAfter;
    // The pause that reports the process-wide stop; -1: none.
    int stopAt;
    size_t pauses;
};

class RouterStartTest : public managertest::TransportManagerTest,
                        public ::testing::WithParamInterface<StartCase> {};

TEST_P(RouterStartTest, ACommandWaitsForTheTransportManagerAtMostThreeHundredSeconds)
{
    const StartCase& c = GetParam();
    std::vector<unsigned> pauses;
    ServiceCmdRouter::Collaborators collaborators;
    collaborators.sleep = [&](unsigned milliseconds) {
        pauses.push_back(milliseconds);
        if (static_cast<int>(pauses.size()) == c.initialisedAfter)
            mManager->initialize(false, 0, 0, false, false);
        return static_cast<int>(pauses.size()) != c.stopAt;
    };
    if (c.initialisedAfter == 0)
        mManager->initialize(false, 0, 0, false, false);
    ServiceCmdRouter router(collaborators);
    std::string reply;
    // Routed in any case once the wait is over.
    EXPECT_EQ(router.RouteCommand(Request(TMCmd::eCmdGetVersion), reply).Packed(), 8589934592u);
    EXPECT_EQ(Details(reply), "3.0.1 [89480]");
    EXPECT_EQ(pauses, std::vector<unsigned>(c.pauses, 1000u));
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand() - TM not initialize.  Sleeping for 1 second."),
              c.pauses);
}

INSTANTIATE_TEST_SUITE_P(Waits, RouterStartTest,
                         ::testing::Values(StartCase{"initialised during the wait", 3, -1, 3},
                                           StartCase{"never initialised", -1, -1, 300},
                                           StartCase{"the service stops meanwhile", -1, 2, 2},
                                           StartCase{"already initialised", 0, -1, 0}));

// ---------------------------------------------------------------- over loopback

TEST_F(RouterTest, OverLoopbackTheReplyWaitsForTheForcedUpdate)
{
    std::unique_ptr<LumoPCManager> listener =
        sessiontest::StartCommandListener(ServiceCmdRouter::MakeRouter(ServiceCmdRouter::Collaborators()));
    ASSERT_TRUE(listener);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    mDevice->mOnForceUpdate = [released] { released.wait_for(5s); };

    sessiontest::TestClient client(sessiontest::kLoopback, listener->GetListenPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(sessiontest::CommandRequest(Request(TMCmd::eCmdRename, kDeviceID, "<Name>B</Name>"))));
    ASSERT_TRUE(WaitUntil([&] { return mDeviceLog->Lines().size() == 2; }, 5000ms));
    // The device is still busy with the forced update: nothing has come back.
    std::string received;
    EXPECT_FALSE(client.ReadUntilClosed(received, 200ms));
    EXPECT_THAT(received, IsEmpty());
    release.set_value();
    ASSERT_TRUE(client.ReadUntilClosed(received));

    const std::string reply = std::string(kDeclaration) +
                              "<TMCmd><CmdID>25</CmdID><Result>8589934592</Result><ResultDetails></ResultDetails></TMCmd>";
    std::string expected = sessiontest::ClientHeader(6, static_cast<uint32_t>(reply.size() + 1)) + reply;
    expected.push_back('\0');
    EXPECT_EQ(received, expected);
    EXPECT_THAT(mDeviceLog->Lines(), ElementsAre("dx0000000200001 eCmdRename <Params><Name>B</Name></Params>",
                                                 "dx0000000200001 eCmdForceUpdate "));
    listener->Stop();
}

}  // namespace
