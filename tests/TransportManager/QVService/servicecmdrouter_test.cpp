// The command router as a client sees it: the reply records it writes (their
// elements in order, the packed results), which commands it answers itself,
// which reach the device and which ones the device then has to follow with a
// forced update, and how a command waits for the transport manager to start.
// Devices are recording stand-ins in the fake registry; one exchange goes
// over a real loopback command connection to show that the forced update
// comes before the reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "TransportManager/QVService/QVSvcUtils.h"
#include "TransportManager/QVService/ServiceCmdRouter.h"
#include "platform/ConsoleUser.h"
#include "platform/Preferences.h"
#include "session_support.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"
#include "tests/TransportManager/dll/manager/manager_support.h"
#include "tests/common/StubDevice.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using managertest::EventLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The XML declaration that each reply record checked here starts with; expectations prepend it to
// the record they compare.
constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* kDeviceID = "dx0000000200001";
// A printf format with one %s for the ESAID; Formatted fills it so a test can look for the exact
// trace line the router writes for a missing or inactive device.
constexpr const char* kNotFound = "ServiceCmdRouter::RouteCommand() - Device with ID \"%s\" not found or disabled.";

// A command record as clients write it; an ESAID or Params of nullptr is
// left out.
std::string Request(int id, const char* esaID = nullptr, const char* params = nullptr)
{
    // The pieces are joined without escaping, so esaID and params go in as raw XML and Params may
    // hold nested elements. For example, Request(25, "dx1", "<Name>A</Name>") gives
    // "<TMCmd><CmdID>25</CmdID><ESAID>dx1</ESAID><Params><Name>A</Name></Params></TMCmd>". An
    // empty string still makes an empty element, which is how tests tell an empty ESAID from a
    // missing one.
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
    // The reply is parsed as a TMCmd and the node text is returned, so a document the router put
    // into ResultDetails comes back as a string the test can compare or load again.
    const TMCmd record(reply);
    return record["ResultDetails"].GetNodeText();
}

std::string Formatted(const char* format, const std::string& value)
{
    // The buffer is fixed, so snprintf cuts anything past 511 characters; format and value
    // together must stay shorter for an exact trace match.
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
    // The ESAID is kept wide in the base's mESAID, and the log is shared with the fixture so the
    // test can read and clear what each device received.
    RecordingDevice(const std::string& esaID, std::shared_ptr<EventLog> log) : mLog(std::move(log))
    {
        mESAID = toWideString(esaID);
    }
    ~RecordingDevice() override
    {
        // The poll thread is stopped while the UThread::StUnkillable guard is held, before the
        // device's members go away.
        UThread::StUnkillable unkillable;
        TerminatePolling();
    }

    // Returns whether the poll thread started; AddDevice expects true, since the router only
    // routes to an active device.
    bool StartPolling() { return Start(600000, "tRecordingDevice", true); }

    TWXError processCommand(TMCmd& cmd, std::string& reply) override
    {
        // The same TMCmd is read twice, once converted to its command id and once as a const
        // record, so that its Params element can be logged.
        const TMCmd::ECommands id = cmd;
        const TMCmd& record = cmd;
        // A command without Params logs an empty XML text, so its line ends in a space, for
        // example "dx0000000200001 eCmdGetConfig ". Tests compare these lines exactly, trailing
        // space included.
        mLog->Add(toNarrowString(mESAID) + " " + TMCmd::GetCmdName(id) + " " + record["Params"].GetXMLText());
        // The hook runs before processCommand returns. The loopback test blocks in it to show that
        // the reply is not sent while the forced update is still running.
        if (id == TMCmd::eCmdForceUpdate && mOnForceUpdate)
            mOnForceUpdate();
        // The details are set whatever the result, so a failing command still carries mDetails. A
        // command missing from mResults gets the default TWXError, which the tests see packed as
        // 8589934592 with code 0.
        reply = mDetails;
        auto found = mResults.find(id);
        return found == mResults.end() ? TWXError() : found->second;
    }

    // Results by command id. An entry stays until it is overwritten, so a later case in the same
    // test reuses it.
    std::map<int, TWXError> mResults;
    // The details every command answers with; empty by default, which still yields an empty
    // ResultDetails element in device replies.
    std::string mDetails;
    // Called only for eCmdForceUpdate. When it is empty, the forced update returns at once.
    std::function<void()> mOnForceUpdate;

private:
    // Shared with RouterTest::mDeviceLog, so every device of a fixture writes into the one log, in
    // call order.
    std::shared_ptr<EventLog> mLog;
};

class RouterTest : public managertest::TransportManagerTest {
protected:
    RouterTest()
    {
        // RouteCommand pauses while the transport manager is uninitialised (see RouterStartTest),
        // so the fixture initialises it first and every route here runs at once.
        mManager->initialize(false, 0, 0, false, false);
        // The default target device. Tests that address kDeviceID reach this one.
        mDevice = AddDevice(kDeviceID);
    }

    RecordingDevice* AddDevice(const std::string& esaID)
    {
        // Each device is owned by mDevices, while the fake registry gets a raw pointer by wide
        // ESAID. The fixture must keep mDevices alive as long as the registry may hand that
        // pointer out.
        auto device = std::make_unique<RecordingDevice>(esaID, mDeviceLog);
        EXPECT_TRUE(device->StartPolling());
        RecordingDevice* added = device.get();
        // The map lets the router find a device by id. mIDs is a separate list that eCmdGetDevices
        // enumerates, which is why the device-list test can empty one without the other.
        mRegistry->mDevices[toWideString(esaID)] = added;
        mRegistry->mIDs.push_back(toWideString(esaID));
        mDevices.push_back(std::move(device));
        return added;
    }

    // Routes as root's client.
    std::string Route(const std::string& request, TWXError* result = nullptr)
    {
        // Preset so that a test would see a reply the router never wrote.
        std::string reply = "untouched";
        // The peer-uid callback reports uid 0, so privileged commands pass their check and
        // user-bound handlers act for root.
        const TWXError routed = mRouter.RouteCommand(request, reply, [] { return std::optional<uid_t>(0); });
        if (result)
            *result = routed;
        return reply;
    }

    std::vector<std::unique_ptr<RecordingDevice>> mDevices;
    std::shared_ptr<EventLog> mDeviceLog = std::make_shared<EventLog>();
    RecordingDevice* mDevice = nullptr;
    ServiceCmdRouter::Collaborators mCollaborators;
    // Built from mCollaborators in the member initialiser, which needs mCollaborators declared
    // above it. Tests that install handlers or a mayChange rule fill mCollaborators first and then
    // construct a router of their own.
    ServiceCmdRouter mRouter{mCollaborators};
};

// ---------------------------------------------------------------- service commands

TEST_F(RouterTest, TheVersionIsTheServicesOwnAnswerWhateverTheDevice)
{
    // A missing, an empty, an unknown and a registered ESAID: none of them changes the answer.
    const char* const ids[] = {nullptr, "", "unknown", kDeviceID};
    for (const char* id : ids) {
        TWXError result;
        // Service answers put ResultDetails before Result, while device answers (tested further
        // down) put Result first.
        EXPECT_EQ(Route(Request(TMCmd::eCmdGetVersion, id, "<X>1</X>"), &result),
                  std::string(kDeclaration) +
                      "<TMCmd><CmdID>7</CmdID><ResultDetails>3.0.1 [89480]</ResultDetails>"
                      "<Result>8589934592</Result></TMCmd>")
            << (id ? id : "no ESAID");
        // Result holds the packed value and its low 32 bits are the code. 8589934592 is
        // 0x200000000, so its code is 0, just as 0x0500000003 packs to 21474836483 in the
        // device-command test.
        EXPECT_EQ(result.Packed(), 8589934592u);
    }
    // The version never reaches a device, not even when the ESAID names the registered one.
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
    // A missing and an empty ESAID are both traced as "na", hence a count of 2. An unregistered
    // one is traced as given.
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand - DeviceID = na.  CmdID = eCmdGetVersion"), 2u);
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand - DeviceID = unknown.  CmdID = eCmdGetVersion"), 1u);
}

TEST_F(RouterTest, TheDeviceListStartsWithTheZeroEntryAndIsEmptyWithoutDevices)
{
    // A second device is added. The list is the zero entry followed by mIDs in insertion order.
    AddDevice("t00000001300002");
    EXPECT_EQ(Details(Route(Request(TMCmd::eCmdGetDevices))),
              std::string(kDeclaration) +
                  "<ESATMDevices><mESAID>000000000000</mESAID><mESAID>dx0000000200001</mESAID>"
                  "<mESAID>t00000001300002</mESAID></ESATMDevices>");

    // Only the id list is cleared and the map still holds both devices. The document then comes
    // back empty, without even the zero entry, while the result stays code 0.
    mRegistry->mIDs.clear();
    const std::string reply = Route(Request(TMCmd::eCmdGetDevices));
    EXPECT_EQ(Details(reply), std::string(kDeclaration) + "<ESATMDevices/>");
    EXPECT_NE(reply.find("</ResultDetails><Result>8589934592</Result></TMCmd>"), std::string::npos) << reply;
}

TEST_F(RouterTest, ThePlatformDocumentNamesTheMacFamilyAndJavaOnlyWhenInstalled)
{
    for (bool java : {false, true}) {
        // Each pass builds a fresh router whose only collaborator is the Java check. It still uses
        // the manager that the fixture initialised, and no peer-uid callback is passed.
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
    // The path is read from the reply's details and must be the trace file that is open at that
    // moment.
    const std::string path = Details(Route(Request(TMCmd::eCmdGetTMDiagFilePath)));
    EXPECT_EQ(path, UTrace::GetCurrentTraceFilePath());
    // A prefix check: rfind with position 0 finds the folder only at the start.
    EXPECT_EQ(path.rfind(mTrace.Folder() + "/", 0), 0u) << path;
}

TEST_F(RouterTest, ReservedDrivesAreListedSortedAsDZeroDOneAndSoOn)
{
    std::set<std::wstring> drives = {L"Z:", L"E:", L"M\u00fcnchen"};
    // The handler captures drives by reference, so clearing the set below changes what the next
    // call returns.
    mCollaborators.handlers.reservedDrives = [&drives] { return drives; };
    ServiceCmdRouter router(mCollaborators);

    std::string document;
    EXPECT_EQ(router.GetReservedDriveLetters(document).Packed(), 8589934592u);
    // The wide u00fc is written as its UTF-8 bytes C3 BC.
    const std::string expected = std::string(kDeclaration) +
                                 "<DriveLetters><D0>E:</D0><D1>M\xC3\xBCnchen</D1><D2>Z:</D2></DriveLetters>";
    EXPECT_EQ(document, expected);
    EXPECT_TRUE(mTrace.Contains("ServiceCmdRouter::GetReservedDriveLetters() - Reserved Drive XML ="));

    std::string reply;
    // The routed command wraps the same document in ResultDetails, escaped as text. Details
    // returns it unescaped, so it compares equal.
    router.RouteCommand(Request(TMCmd::eCmdGetReservedDriveLetters), reply);
    EXPECT_EQ(Details(reply), expected);
    EXPECT_NE(reply.find("</ResultDetails><Result>8589934592</Result>"), std::string::npos) << reply;

    // With no drives the root element is self-closing and the code is still 0.
    drives.clear();
    EXPECT_EQ(router.GetReservedDriveLetters(document).GetCode(), 0u);
    EXPECT_EQ(document, std::string(kDeclaration) + "<DriveLetters/>");

    // The service's own router asks the NAS preferences, which reserve none.
    ServiceCmdRouter serviceRouter(ServiceCmdRouter::DefaultCollaborators());
    document.clear();
    EXPECT_EQ(serviceRouter.GetReservedDriveLetters(document).Packed(), 8589934592u);
    EXPECT_EQ(document, std::string(kDeclaration) + "<DriveLetters/>");
}

// Every id 0 to 88 and two that no command has, routed for root's client
// with no subsystem installed and then with every one installed: the result,
// what reached the device (the forced update among it) and how often the
// client's user was looked up. The expected table was taken from the router
// before its service commands became a table; the records carry no
// parameters, so a service command that requires one answers 2.
TEST_F(RouterTest, EveryIdIsAnsweredRoutedOrRefusedAsBefore)
{
    // A copy of the fixture's collaborators, in which every service handler is present and
    // succeeds without doing anything.
    ServiceCmdRouter::Collaborators installed = mCollaborators;
    ServiceCmdRouter::Handlers& handlers = installed.handlers;
    handlers.sendTestEmail = [](TMCmd&, std::string&) { return TWXError(); };
    handlers.updateEmailSetting = [](TMCmd&, uid_t) { return TWXError(); };
    handlers.getEmailSettings = [](const std::string&, std::string&, uid_t) { return TWXError(); };
    handlers.reservedDrives = [] { return std::set<std::wstring>(); };
    handlers.enableAutoDiscovery = [](bool) { return TWXError(); };
    handlers.isAutoDiscoveryEnabled = [] { return true; };
    handlers.addManualDiscoveryIP = [](const std::wstring&, bool) { return TWXError(); };
    handlers.removeManualDiscoveryIP = [](const std::wstring&) { return TWXError(); };
    handlers.getManualDiscoveryIPList = [](TMCmd&) { return TWXError(); };
    handlers.getAllDevicesStatusXML = [](std::string&) { return TWXError(); };
    handlers.printDevices = [] {};
    handlers.startUpload = [](const std::string&, uid_t) {};
    handlers.cancelUpload = [] {};
    handlers.getRegisteredEmail = [](const std::string&, std::string&) { return TWXError(); };
    ServiceCmdRouter withHandlers(installed);

    // All ids 0 to eCmdGetRegisteredEmail (88), plus 89 and 1000, which no command has.
    std::vector<int> ids;
    for (int id = 0; id <= TMCmd::eCmdGetRegisteredEmail; ++id)
        ids.push_back(id);
    ids.push_back(89);
    ids.push_back(1000);
    // With COMMAND_TABLES_PRINT set, the test prints the rows it observes instead of checking
    // them.
    const bool print = std::getenv("COMMAND_TABLES_PRINT") != nullptr;
    std::vector<std::string> outcomes;
    for (int id : ids) {
        std::string outcome;
        // Each id is routed by the handler-less fixture router and then by withHandlers. The log
        // is cleared and lookups reset before each, so every half of an outcome shows only that
        // route.
        for (ServiceCmdRouter* router : {&mRouter, &withHandlers}) {
            mDeviceLog->Clear();
            int lookups = 0;
            std::string reply;
            const TWXError result = router->RouteCommand(Request(id, kDeviceID), reply, [&lookups] {
                ++lookups;
                return std::optional<uid_t>(0);
            });
            // The halves are joined by " / ". Row 25 shows the form: "8589934592 uid 1 |
            // eCmdRename  | eCmdForceUpdate ". The double space comes from the log line's own
            // trailing space.
            outcome += (outcome.empty() ? "" : " / ") + std::to_string(result.Packed()) + " uid " +
                       std::to_string(lookups);
            for (const std::string& line : mDeviceLog->Lines())
                outcome += " | " + line.substr(std::string(kDeviceID).size() + 1);
        }
        if (print) {
            // Quotes and backslashes are escaped, so each printed row is a C++ string literal with
            // its id in a trailing comment, ready to paste into expected.
            std::string escaped;
            for (char c : outcome)
                escaped += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
            std::printf("        \"%s\",  // %d\n", escaped.c_str(), id);
        }
        outcomes.push_back(outcome);
    }
    // Print mode ends here, so no comparison can fail while the table is being printed.
    if (print)
        return;
    // Reading the rows: without handlers, the service commands answer 8589934604 (code 12) and
    // reach no device. Reads among them, like 45, look up no user. With handlers, 53, 55, 56 and
    // 88 answer code 2 because the records carry no Params. Rows 7, 47, 69 and 72 reach the device
    // in neither router, and 89 and 1000 reach it as eCmdUnknown.
    const std::vector<std::string> expected = {
        "8589934592 uid 1 | eCmdSetAdmin  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdSetAdmin  | eCmdForceUpdate ",  // 0
        "8589934592 uid 1 | eCmdGetAdmin  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdGetAdmin  | eCmdForceUpdate ",  // 1
        "8589934592 uid 1 | eCmdCreateLUN  / 8589934592 uid 1 | eCmdCreateLUN ",  // 2
        "8589934592 uid 1 | eCmdDeleteLUN  / 8589934592 uid 1 | eCmdDeleteLUN ",  // 3
        "8589934592 uid 1 | eCmdRenameLUN  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdRenameLUN  | eCmdForceUpdate ",  // 4
        "8589934592 uid 0 | eCmdGetNextUniqueLUNID  / 8589934592 uid 0 | eCmdGetNextUniqueLUNID ",  // 5
        "8589934592 uid 1 | eCmdSetCHAP  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdSetCHAP  | eCmdForceUpdate ",  // 6
        "8589934592 uid 0 / 8589934592 uid 0",  // 7
        "8589934592 uid 1 | eCmdSetDimming  / 8589934592 uid 1 | eCmdSetDimming ",  // 8
        "8589934592 uid 0 | eCmdGetDimming  / 8589934592 uid 0 | eCmdGetDimming ",  // 9
        "8589934592 uid 1 | eCmdDeviceLogin  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdDeviceLogin  | eCmdForceUpdate ",  // 10
        "8589934592 uid 1 | eCmdDeviceLogout  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdDeviceLogout  | eCmdForceUpdate ",  // 11
        "8589934592 uid 1 | eCmdMount  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdMount  | eCmdForceUpdate ",  // 12
        "8589934592 uid 1 | eCmdUnmount  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdUnmount  | eCmdForceUpdate ",  // 13
        "8589934592 uid 0 | eCmdForceUpdate  / 8589934592 uid 0 | eCmdForceUpdate ",  // 14
        "8589934592 uid 0 | eCmdGetDiskPackId  / 8589934592 uid 0 | eCmdGetDiskPackId ",  // 15
        "8589934592 uid 1 | eCmdRepair  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdRepair  | eCmdForceUpdate ",  // 16
        "8589934592 uid 1 | eCmdSetFlashConfig  / 8589934592 uid 1 | eCmdSetFlashConfig ",  // 17
        "8589934592 uid 1 | eCmdSendTestEmail  / 8589934592 uid 1 | eCmdSendTestEmail ",  // 18
        "8589934604 uid 1 / 8589934592 uid 1",  // 19
        "8589934592 uid 0 | eCmdGetKernelInterfaceInfo  / 8589934592 uid 0 | eCmdGetKernelInterfaceInfo ",  // 20
        "8589934592 uid 1 | eCmdRestart  / 8589934592 uid 1 | eCmdRestart ",  // 21
        "8589934592 uid 1 | eCmdStandby  / 8589934592 uid 1 | eCmdStandby ",  // 22
        "8589934592 uid 1 | eCmdShutdown  / 8589934592 uid 1 | eCmdShutdown ",  // 23
        "8589934592 uid 1 | eCmdReset  / 8589934592 uid 1 | eCmdReset ",  // 24
        "8589934592 uid 1 | eCmdRename  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdRename  | eCmdForceUpdate ",  // 25
        "8589934592 uid 1 | eCmdIdentify  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdIdentify  | eCmdForceUpdate ",  // 26
        "8589934592 uid 1 | eCmdInstallFirmware  / 8589934592 uid 1 | eCmdInstallFirmware ",  // 27
        "8589934592 uid 1 | eCmdRevertFirmware  / 8589934592 uid 1 | eCmdRevertFirmware ",  // 28
        "8589934592 uid 1 | eCmdUploadDiags  / 8589934592 uid 1 | eCmdUploadDiags ",  // 29
        "8589934592 uid 0 | eCmdGetConfig  / 8589934592 uid 0 | eCmdGetConfig ",  // 30
        "8589934592 uid 1 | eCmdSetConfig  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdSetConfig  | eCmdForceUpdate ",  // 31
        "8589934592 uid 0 | eCmdGetFirmwareInfo  / 8589934592 uid 0 | eCmdGetFirmwareInfo ",  // 32
        "8589934592 uid 1 | eCmdFormatDevice  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdFormatDevice  | eCmdForceUpdate ",  // 33
        "8589934592 uid 1 | eCmdFormatLUN  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdFormatLUN  | eCmdForceUpdate ",  // 34
        "8589934592 uid 0 | eCmdGetMovraSyncSettings  / 8589934592 uid 0 | eCmdGetMovraSyncSettings ",  // 35
        "8589934592 uid 1 | eCmdSetMovraSyncSettings  / 8589934592 uid 1 | eCmdSetMovraSyncSettings ",  // 36
        "8589934592 uid 0 | eCmdGetMovraSyncSummaryLog  / 8589934592 uid 0 | eCmdGetMovraSyncSummaryLog ",  // 37
        "8589934592 uid 1 | eCmdGetMovraSyncDetailedLog  / 8589934592 uid 1 | eCmdGetMovraSyncDetailedLog ",  // 38
        "8589934592 uid 0 | eCmdGetMovraSyncLog  / 8589934592 uid 0 | eCmdGetMovraSyncLog ",  // 39
        "8589934592 uid 1 | eCmdSyncNow  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdSyncNow  | eCmdForceUpdate ",  // 40
        "8589934592 uid 1 | eCmdStopSync  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdStopSync  | eCmdForceUpdate ",  // 41
        "8589934604 uid 0 / 8589934592 uid 0",  // 42
        "8589934592 uid 0 | eCmdGetDemoModeInfo  / 8589934592 uid 0 | eCmdGetDemoModeInfo ",  // 43
        "8589934592 uid 1 | eCmdSetDemoModeInfo  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdSetDemoModeInfo  | eCmdForceUpdate ",  // 44
        "8589934604 uid 0 / 8589934592 uid 1",  // 45
        "8589934604 uid 0 / 8589934592 uid 1",  // 46
        "8589934592 uid 0 / 8589934592 uid 0",  // 47
        "8589934592 uid 0 | eCmdGetUpdate  / 8589934592 uid 0 | eCmdGetUpdate ",  // 48
        "8589934592 uid 1 | eCmdInsertDrive  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdInsertDrive  | eCmdForceUpdate ",  // 49
        "8589934592 uid 1 | eCmdRemoveDrive  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdRemoveDrive  | eCmdForceUpdate ",  // 50
        "8589934592 uid 1 | eCmdRunESACommand  / 8589934592 uid 1 | eCmdRunESACommand ",  // 51
        "8589934592 uid 1 | eCmdSendTMCommand  / 8589934592 uid 1 | eCmdSendTMCommand ",  // 52
        "8589934604 uid 1 / 8589934594 uid 1",  // 53
        "8589934604 uid 0 / 8589934592 uid 0",  // 54
        "8589934604 uid 1 / 8589934594 uid 1",  // 55
        "8589934604 uid 1 / 8589934594 uid 1",  // 56
        "8589934604 uid 0 / 8589934592 uid 0",  // 57
        "8589934592 uid 1 | eCmdModeSense  / 8589934592 uid 1 | eCmdModeSense ",  // 58
        "8589934592 uid 0 | eCmdIsSCSIConnAvailable  / 8589934592 uid 0 | eCmdIsSCSIConnAvailable ",  // 59
        "8589934592 uid 1 | eCmdAddVolume  / 8589934592 uid 1 | eCmdAddVolume ",  // 60
        "8589934592 uid 0 | eCmdGetSysInfo  / 8589934592 uid 0 | eCmdGetSysInfo ",  // 61
        "8589934592 uid 0 | eCmdGetPerformance  / 8589934592 uid 0 | eCmdGetPerformance ",  // 62
        "8589934592 uid 0 | eCmdGetFanInfo  / 8589934592 uid 0 | eCmdGetFanInfo ",  // 63
        "8589934592 uid 0 | eCmdGetPowerInfo  / 8589934592 uid 0 | eCmdGetPowerInfo ",  // 64
        "8589934592 uid 0 | eCmdGetControllerCard  / 8589934592 uid 0 | eCmdGetControllerCard ",  // 65
        "8589934592 uid 0 | eCmdGetExpanderCard  / 8589934592 uid 0 | eCmdGetExpanderCard ",  // 66
        "8589934592 uid 0 | eCmdCacheBattery  / 8589934592 uid 0 | eCmdCacheBattery ",  // 67
        "8589934592 uid 1 | eCmdForceSingleInitiator  | eCmdForceUpdate  / 8589934592 uid 1 | eCmdForceSingleInitiator  | eCmdForceUpdate ",  // 68
        "8589934592 uid 0 / 8589934592 uid 0",  // 69
        "8589934592 uid 0 | eCmdReadHostBuffer  / 8589934592 uid 0 | eCmdReadHostBuffer ",  // 70
        "8589934592 uid 1 | eCmdWriteHostBuffer  / 8589934592 uid 1 | eCmdWriteHostBuffer ",  // 71
        "8589934592 uid 0 / 8589934592 uid 0",  // 72
        "8589934592 uid 1 | eCmdForceRepair  / 8589934592 uid 1 | eCmdForceRepair ",  // 73
        "8589934592 uid 0 | eCmdGetLunInitatorExtraInfo  / 8589934592 uid 0 | eCmdGetLunInitatorExtraInfo ",  // 74
        "8589934592 uid 1 | eCmdDoPoll  / 8589934592 uid 1 | eCmdDoPoll ",  // 75
        "8589934592 uid 1 | eCmdToggleNightMode  / 8589934592 uid 1 | eCmdToggleNightMode ",  // 76
        "8589934592 uid 0 | eCmdGetMovraAppsStatus  / 8589934592 uid 0 | eCmdGetMovraAppsStatus ",  // 77
        "8589934592 uid 1 | eCmdMovraAppsAction  / 8589934592 uid 1 | eCmdMovraAppsAction ",  // 78
        "8589934592 uid 1 | eCmdAuthenticateUser  / 8589934592 uid 1 | eCmdAuthenticateUser ",  // 79
        "8589934592 uid 1 | eCmdGetAdminConfig  / 8589934592 uid 1 | eCmdGetAdminConfig ",  // 80
        "8589934592 uid 0 | eCmdGetSharesConfig  / 8589934592 uid 0 | eCmdGetSharesConfig ",  // 81
        "8589934592 uid 1 | eCmdSetTime  / 8589934592 uid 1 | eCmdSetTime ",  // 82
        "8589934592 uid 0 | eCmdGetEventLogs  / 8589934592 uid 0 | eCmdGetEventLogs ",  // 83
        "8589934592 uid 0 | eCmdGetSessionIPAddress  / 8589934592 uid 0 | eCmdGetSessionIPAddress ",  // 84
        "8589934604 uid 0 / 8589934592 uid 0",  // 85
        "8589934604 uid 1 / 8589934592 uid 1",  // 86
        "8589934604 uid 1 / 8589934592 uid 1",  // 87
        "8589934604 uid 0 / 8589934594 uid 0",  // 88
        "8589934592 uid 0 | eCmdUnknown  / 8589934592 uid 0 | eCmdUnknown ",  // 89
        "8589934592 uid 0 | eCmdUnknown  / 8589934592 uid 0 | eCmdUnknown ",  // 1000
    };
    // Asserted first, so that a length mismatch stops the test before the indexed loop reads past
    // either vector.
    ASSERT_EQ(outcomes.size(), expected.size());
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(outcomes[i], expected[i]) << "id " << ids[i];
}

// The subsystems that own these commands install their handlers; without
// them the command answers "not available" and never reaches a device.
TEST_F(RouterTest, ServiceCommandsWithoutTheirSubsystemAnswerNotAvailable)
{
    // The thirteen service commands whose handlers the fixture leaves empty.
    const int ids[] = {TMCmd::eCmdSendDashboardTestEmail, TMCmd::eCmdGetReservedDriveLetters,
                       TMCmd::eCmdUpdateUserEmailSetting,  TMCmd::eCmdGetUserEmailSettings,
                       TMCmd::eCmdEnableAutoDiscovery,     TMCmd::eCmdIsAutoDiscoveryEnabled,
                       TMCmd::eCmdAddManualDiscoveryIP,    TMCmd::eCmdRemoveManualDiscoveryIP,
                       TMCmd::eCmdGetManualDiscoveryIPList, TMCmd::eCmdGetAllDevicesStatusXML,
                       TMCmd::eCmdUploadFileToSupport,     TMCmd::eCmdCancelUploadToSupport,
                       TMCmd::eCmdGetRegisteredEmail};
    for (int id : ids) {
        TWXError result;
        // Even with a valid device and a parameter, the reply carries only CmdID and Result, with
        // code 12 and no ResultDetails.
        EXPECT_EQ(Route(Request(id, kDeviceID, "<Value>1</Value>"), &result),
                  std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(id) +
                      "</CmdID><Result>8589934604</Result></TMCmd>");
        EXPECT_EQ(result.Packed(), 8589934604u);
        const std::string name = TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
        EXPECT_TRUE(mTrace.Contains("ServiceCmdRouter::RouteCommand() - " + name + " is not available")) << name;
    }
    // No device line at all, so none of these ids falls through to the device.
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
}

// Each handler gets what its command carries, and its answer lands in the
// reply where clients look for it.
TEST_F(RouterTest, InstalledHandlersGetTheirParametersAndFillTheReply)
{
    std::vector<std::string> calls;
    ServiceCmdRouter::Handlers& handlers = mCollaborators.handlers;
    // Only uid 1042 may change anything, and the peer-uid callback below reports 1042, so every
    // privileged command here passes.
    mCollaborators.mayChange = [](uid_t uid) { return uid == 1042; };
    handlers.sendTestEmail = [&](TMCmd& request, std::string& details) {
        calls.push_back("test mail " + request["Params"]["Address"].GetNodeText());
        details = "sent";
        // A failing handler keeps its details: the first case expects ResultDetails "sent"
        // together with Result 8589934593 (code 1).
        return TWXError(kTWXFailed);
    };
    handlers.updateEmailSetting = [&](TMCmd& request, uid_t peerUid) {
        calls.push_back("update " + request["Params"]["LoggedInUserName"].GetNodeText() + " by " +
                        std::to_string(peerUid));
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
        // This result comes back unchanged, packed as 8589934621 in the add case.
        return TWXError(kTWXDeviceNoConnection);
    };
    handlers.removeManualDiscoveryIP = [&](const std::wstring& address) {
        calls.push_back("remove " + toNarrowString(address));
        return TWXError();
    };
    handlers.getManualDiscoveryIPList = [](TMCmd& reply) {
        // This handler writes straight into the reply record, so its IP element lands inside
        // ResultDetails as markup, not as escaped text.
        reply["ResultDetails"]["IP"].SetNodeValue("127.0.0.9");
        return TWXError();
    };
    // Captured by reference, so the later assignment reaches the handler that the router already
    // holds.
    TWXError statusResult(kTWXFailed);
    handlers.getAllDevicesStatusXML = [&](std::string& document) {
        document = "<AllDevices/>";
        return statusResult;
    };
    handlers.startUpload = [&](const std::string& params, uid_t peerUid) {
        calls.push_back("upload " + params + " by " + std::to_string(peerUid));
    };
    handlers.cancelUpload = [&] { calls.push_back("cancel upload"); };
    // The handler gets the ESAID from Params ("dx7"), not the record's own ESAID, and the reply
    // wraps its answer in an EmailSettings element.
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
    // "Yes" turns discovery on and "0" turns it off. A handler's details are escaped as text (the
    // &lt; form), except where a handler writes into the reply record itself.
    const Case cases[] = {
        {TMCmd::eCmdSendDashboardTestEmail, "<Address>a@b.c</Address>",
         "<ResultDetails>sent</ResultDetails><Result>8589934593</Result>"},
        {TMCmd::eCmdUpdateUserEmailSetting, "<LoggedInUserName>ann</LoggedInUserName>", "<Result>8589934592</Result>"},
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
    // The client's user, found only for the commands that act for one and
    // for those that change something, once for each.
    std::vector<int> lookups;
    // Records how many handler calls had happened when the user was looked up. The lookup comes
    // before the handler call, so test mail looks up at 0, update at 1, and so on. The discovery
    // query, the address list, the status and the registered e-mail look up nobody, which leaves
    // nine lookups, 0 to 8, across thirteen cases.
    const CmdAdapter::PeerUid peerUid = [&]() -> std::optional<uid_t> {
        lookups.push_back(static_cast<int>(calls.size()));
        return 1042;
    };
    for (const Case& c : cases) {
        std::string reply;
        router.RouteCommand(Request(c.id, kDeviceID, c.params), reply, peerUid);
        // Each reply is the declaration, then CmdID, then the case's own elements, then the
        // closing tag.
        EXPECT_EQ(reply, std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(c.id) + "</CmdID>" + c.reply +
                             "</TMCmd>");
    }
    // The status query, the discovery query and the address list record nothing. The upload gets
    // the whole Params element as text, together with the client's uid.
    EXPECT_THAT(calls, ElementsAre("test mail a@b.c", "update ann by 1042", "settings of ann by 1042",
                                   "auto discovery on", "auto discovery off", "add 127.0.0.9 enabled",
                                   "remove 127.0.0.9", "upload <Params><Nonsense/></Params> by 1042", "cancel upload",
                                   "registered e-mail of dx7"));
    EXPECT_THAT(lookups, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8));

    // The status of all devices comes back only when it could be made.
    statusResult = TWXError();
    std::string reply;
    // Routed without a peer-uid callback, because the status of all devices is a read.
    router.RouteCommand(Request(TMCmd::eCmdGetAllDevicesStatusXML), reply);
    // The handler's document arrives as the text of ResultDetails.
    EXPECT_EQ(Details(reply), "<AllDevices/>");
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
}

// A client whose user cannot be found acts for nobody: the handlers get the
// uid that no user has, and the trace says why; an upload (which only a
// privileged client may start) does not reach its handler at all.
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
    // An empty optional, as when the client's user cannot be found.
    const CmdAdapter::PeerUid notFound = [] { return std::optional<uid_t>(); };
    for (int id : {TMCmd::eCmdUpdateUserEmailSetting, TMCmd::eCmdGetUserEmailSettings, TMCmd::eCmdUploadFileToSupport}) {
        std::string reply;
        const char* params = "<LoggedInUserName>ann</LoggedInUserName>";
        // The first route uses the callback that finds nobody and the second the router's own
        // lookup. A trace count of 2 per command shows that both found no user here.
        router.RouteCommand(Request(id, nullptr, params), reply, notFound);
        router.RouteCommand(Request(id, nullptr, params), reply);
        const std::string name = TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
        EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand() - The user of the client of " + name + " is unknown"),
                  2u);
    }
    // Four entries: the two e-mail commands, twice each. The upload never called its handler.
    EXPECT_EQ(uids, std::vector<uid_t>(4, ServiceCmdRouter::kUnknownPeerUid));
    // The unknown uid is traced as 4294967295. Of the three ids, only 86, the upload, is refused,
    // and it is refused once per route.
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand - uid 4294967295 may not run command 86"), 2u);
}

// ---------------------------------------------------------------- who may command

// Every service-level handler, each recording its call by the command's name.
void RecordEveryHandler(ServiceCmdRouter::Handlers& handlers, std::vector<std::string>& calls)
{
    // record holds calls by reference and each handler keeps its own copy of record, so calls must
    // outlive any router built from these handlers.
    auto record = [&calls](TMCmd::ECommands id) { calls.push_back(TMCmd::GetCmdName(id)); };
    handlers.sendTestEmail = [record](TMCmd&, std::string&) {
        record(TMCmd::eCmdSendDashboardTestEmail);
        return TWXError();
    };
    handlers.updateEmailSetting = [record](TMCmd&, uid_t) {
        record(TMCmd::eCmdUpdateUserEmailSetting);
        return TWXError();
    };
    handlers.getEmailSettings = [record](const std::string&, std::string&, uid_t) {
        record(TMCmd::eCmdGetUserEmailSettings);
        return TWXError();
    };
    handlers.reservedDrives = [record] {
        record(TMCmd::eCmdGetReservedDriveLetters);
        return std::set<std::wstring>();
    };
    handlers.enableAutoDiscovery = [record](bool) {
        record(TMCmd::eCmdEnableAutoDiscovery);
        return TWXError();
    };
    handlers.isAutoDiscoveryEnabled = [record] {
        record(TMCmd::eCmdIsAutoDiscoveryEnabled);
        return true;
    };
    handlers.addManualDiscoveryIP = [record](const std::wstring&, bool) {
        record(TMCmd::eCmdAddManualDiscoveryIP);
        return TWXError();
    };
    handlers.removeManualDiscoveryIP = [record](const std::wstring&) {
        record(TMCmd::eCmdRemoveManualDiscoveryIP);
        return TWXError();
    };
    handlers.getManualDiscoveryIPList = [record](TMCmd&) {
        record(TMCmd::eCmdGetManualDiscoveryIPList);
        return TWXError();
    };
    handlers.getAllDevicesStatusXML = [record](std::string&) {
        record(TMCmd::eCmdGetAllDevicesStatusXML);
        return TWXError();
    };
    // Recorded under eCmdUploadDiags because that command is the one that runs printDevices (see
    // DiagnosticsUploadsListTheDevicesBeforeTheDeviceRunsThem).
    handlers.printDevices = [record] { record(TMCmd::eCmdUploadDiags); };
    handlers.startUpload = [record](const std::string&, uid_t) { record(TMCmd::eCmdUploadFileToSupport); };
    handlers.cancelUpload = [record] { record(TMCmd::eCmdCancelUploadToSupport); };
    handlers.getRegisteredEmail = [record](const std::string&, std::string&) {
        record(TMCmd::eCmdGetRegisteredEmail);
        return TWXError();
    };
}

// The decisions that matter most: what a unit, the host, a share or the
// service's settings are changed by, and the reads that carry a secret or
// belong to the device thread, against the reads that every client needs.
TEST(RouterTable, ChangesAndSecretsArePrivilegedAndPlainReadsAreNot)
{
    // Besides the changes, some reads are privileged too: GetAdmin, GetAdminConfig, ModeSense and
    // DoPoll.
    const int privileged[] = {
        TMCmd::eCmdFormatDevice,   TMCmd::eCmdFormatLUN,        TMCmd::eCmdCreateLUN,
        TMCmd::eCmdDeleteLUN,      TMCmd::eCmdInstallFirmware,  TMCmd::eCmdShutdown,
        TMCmd::eCmdRestart,        TMCmd::eCmdReset,            TMCmd::eCmdStandby,
        TMCmd::eCmdSetCHAP,        TMCmd::eCmdSetAdmin,         TMCmd::eCmdSetConfig,
        TMCmd::eCmdMount,          TMCmd::eCmdUnmount,          TMCmd::eCmdDeviceLogin,
        TMCmd::eCmdAddManualDiscoveryIP, TMCmd::eCmdRemoveManualDiscoveryIP, TMCmd::eCmdEnableAutoDiscovery,
        TMCmd::eCmdSendDashboardTestEmail, TMCmd::eCmdSendTestEmail, TMCmd::eCmdUploadFileToSupport,
        TMCmd::eCmdCancelUploadToSupport, TMCmd::eCmdUploadDiags, TMCmd::eCmdRunESACommand,
        TMCmd::eCmdSetTime,        TMCmd::eCmdGetAdmin,         TMCmd::eCmdGetAdminConfig,
        TMCmd::eCmdModeSense,      TMCmd::eCmdDoPoll,
    };
    for (int id : privileged)
        EXPECT_TRUE(ServiceCmdRouter::ChangesSomething(id)) << TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
    // The two e-mail setting commands count as reads here. Their rule, that a user acts only for
    // itself, is checked in ServiceRouterTest.
    const int reads[] = {
        TMCmd::eCmdGetVersion,     TMCmd::eCmdGetDevices,       TMCmd::eCmdGetAllDevicesStatusXML,
        TMCmd::eCmdGetUpdate,      TMCmd::eCmdGetFirmwareInfo,  TMCmd::eCmdGetConfig,
        TMCmd::eCmdGetTMDiagFilePath, TMCmd::eCmdForceUpdate,   TMCmd::eCmdGetSysInfo,
        TMCmd::eCmdIsAutoDiscoveryEnabled, TMCmd::eCmdGetManualDiscoveryIPList, TMCmd::eCmdGetOSInfo,
        TMCmd::eCmdUpdateUserEmailSetting, TMCmd::eCmdGetUserEmailSettings,
    };
    for (int id : reads)
        EXPECT_FALSE(ServiceCmdRouter::ChangesSomething(id)) << TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
    // Ids outside the table are never privileged. 65536 + 33 is not folded back onto the format,
    // so there is no masking to 16 bits.
    for (int id : {-1, 89, 65536 + TMCmd::eCmdFormatDevice})
        EXPECT_FALSE(ServiceCmdRouter::ChangesSomething(id)) << id;
}

// Every id of the table, and two that are not in it: one that changes
// something is refused to a client that may not change anything (code 1, a
// trace line naming the uid and the command, nothing reaches the device or a
// handler) and routed for a client that may; a read is routed for both, and
// so is an id outside the table.
TEST_F(RouterTest, EveryIdThatChangesSomethingIsRefusedToAnUnprivilegedClient)
{
    std::vector<std::string> calls;
    RecordEveryHandler(mCollaborators.handlers, calls);
    constexpr uid_t kPlain = 1000;
    constexpr uid_t kAdministrator = 1001;
    // Only kAdministrator may change things, so each privileged id is refused for kPlain and
    // routed for kAdministrator.
    mCollaborators.mayChange = [](uid_t uid) { return uid == kAdministrator; };
    ServiceCmdRouter router(mCollaborators);
    // The router answers these itself.
    const std::set<int> ownAnswers = {TMCmd::eCmdGetVersion, TMCmd::eCmdGetDevices, TMCmd::eCmdGetOSInfo,
                                      TMCmd::eCmdGetTMDiagFilePath};

    std::vector<int> ids;
    for (int id = 0; id <= TMCmd::eCmdGetRegisteredEmail; ++id)
        ids.push_back(id);
    ids.push_back(89);
    // The format's id shifted past 16 bits, so that a masked comparison would be caught.
    ids.push_back(65536 + TMCmd::eCmdFormatDevice);
    std::vector<std::string> expectedRefusals;
    for (int id : ids) {
        for (uid_t uid : {kPlain, kAdministrator}) {
            const std::string what = std::to_string(id) + " by " + std::to_string(uid);
            mDeviceLog->Clear();
            calls.clear();
            std::string reply;
            // The discovery switches take their flag and address, the
            // e-mail settings name their user, the registration its unit;
            // a configuration read names its section.
            const char* params = "<General>General</General>";
            switch (id) {
            case TMCmd::eCmdEnableAutoDiscovery:
            case TMCmd::eCmdAddManualDiscoveryIP:
            case TMCmd::eCmdRemoveManualDiscoveryIP:
                params = "<Value>1</Value><Enabled>1</Enabled>";
                break;
            case TMCmd::eCmdUpdateUserEmailSetting:
            case TMCmd::eCmdGetUserEmailSettings:
                params = "<LoggedInUserName>ann</LoggedInUserName>";
                break;
            case TMCmd::eCmdGetRegisteredEmail:
                params = "<ESAID>dx7</ESAID>";
                break;
            default:
                break;
            }
            // The client's uid comes from the callback, and the router checks it against
            // mayChange.
            const TWXError result = router.RouteCommand(Request(id, kDeviceID, params), reply,
                                                        [uid] { return std::optional<uid_t>(uid); });
            // A refusal is code 1 (8589934593) with no ResultDetails. Neither the device nor any
            // handler is reached, and one trace line is expected in order.
            if (ServiceCmdRouter::ChangesSomething(id) && uid == kPlain) {
                EXPECT_EQ(reply, std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(id) +
                                     "</CmdID><Result>8589934593</Result></TMCmd>")
                    << what;
                EXPECT_EQ(result.Packed(), 8589934593u) << what;
                EXPECT_THAT(mDeviceLog->Lines(), IsEmpty()) << what;
                EXPECT_THAT(calls, IsEmpty()) << what;
                expectedRefusals.push_back("ServiceCmdRouter::RouteCommand - uid 1000 may not run command " +
                                           std::to_string(id));
            } else {
                EXPECT_EQ(result.Packed(), 8589934592u) << what;
                // Any other route succeeds and shows some effect, unless the router answers the id
                // itself.
                EXPECT_TRUE(!mDeviceLog->Lines().empty() || !calls.empty() || ownAnswers.count(id)) << what;
            }
        }
    }
    // An id written so large that it would wrap to a format is no command:
    // the record is refused as ambiguous (12) before anyone's rights count.
    mDeviceLog->Clear();
    std::string reply;
    // 4294967329 is 2^32 + 33, and 33 is eCmdFormatDevice, so a 32-bit cut would turn it into a
    // format. It gets code 12 instead, not the refusal code 1, and reaches nothing.
    router.RouteCommand("<TMCmd><CmdID>4294967329</CmdID><ESAID>dx0000000200001</ESAID></TMCmd>", reply,
                        [] { return std::optional<uid_t>(1000); });
    EXPECT_EQ(TMCmd(reply)["Result"].GetNodeText(), "8589934604");
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
    // The refusal trace lines must be exactly those for kPlain, in id order: none for the
    // administrator and none for the oversized id.
    EXPECT_EQ(mTrace.MessagesStartingWith("ServiceCmdRouter::RouteCommand - uid "), expectedRefusals);
}

// A configuration read is open for the general, network and shares
// sections; one that also asks for a section that may carry credentials (a
// NAS unit's administrator, mail, application or folder-sync configuration)
// is privileged.
TEST_F(RouterTest, AConfigurationReadOfCredentialSectionsIsPrivileged)
{
    // Nobody may change anything, so a read that counts as privileged is refused.
    mCollaborators.mayChange = [](uid_t) { return false; };
    ServiceCmdRouter router(mCollaborators);
    struct Case {
        const char* params;
        bool refused;
    };
    // A section is asked for by naming an element in Params. A single credential section among
    // open ones makes the whole read privileged.
    const Case cases[] = {
        {"", false},
        {"<General>General</General>", false},
        {"<Network>Network</Network>", false},
        {"<TWXNasNetworkConfig>TWXNasNetworkConfig</TWXNasNetworkConfig><TWXShareConfig>TWXShareConfig</TWXShareConfig>",
         false},
        {"<TWXNasAdminConfig>TWXNasAdminConfig</TWXNasAdminConfig>", true},
        {"<Admin>Admin</Admin>", true},
        {"<General>General</General><TWXNasEmailAlertConfig>x</TWXNasEmailAlertConfig>", true},
        {"<TWXNasMovraAppsConfig>x</TWXNasMovraAppsConfig>", true},
        {"<MovraSync>MovraSync</MovraSync>", true},
    };
    for (const Case& c : cases) {
        mDeviceLog->Clear();
        std::string reply;
        const TWXError result = router.RouteCommand(Request(TMCmd::eCmdGetConfig, kDeviceID, c.params), reply,
                                                    [] { return std::optional<uid_t>(1000); });
        // Code 1 when refused and 0 when routed. The device sees the read only when it was not
        // refused.
        EXPECT_EQ(result.GetCode(), c.refused ? 1u : 0u) << c.params;
        EXPECT_EQ(mDeviceLog->Lines().size(), c.refused ? 0u : 1u) << c.params;
    }
}

// Replaces the console user for the life of the object.
class ConsoleUserScope {
public:
    // SetConsoleUserSource returns the source it replaces, which the destructor puts back.
    explicit ConsoleUserScope(std::shared_ptr<platform::ConsoleUser> user)
        : mPrevious(TransportManagerCommon::SetConsoleUserSource(std::move(user)))
    {
    }
    ~ConsoleUserScope() { TransportManagerCommon::SetConsoleUserSource(mPrevious); }

private:
    std::shared_ptr<platform::ConsoleUser> mPrevious;
};

// The service's own handlers: the e-mail settings go to the alert manager
// for root's client and for nobody else's; the registry's commands need the
// service's registry and answer 12 without it.
class ServiceRouterTest : public RouterTest {
protected:
    ServiceRouterTest()
    {
        // Preferences go to an in-memory store for the test and are restored in the destructor.
        mPrevious = TMPrefs::SetStore(mStore);
        QSvcAlertManager::Options options;
        // The alert manager is built without starting its mailer, so storing settings sends
        // nothing.
        options.startMailer = false;
        mAlerts = std::make_unique<QSvcAlertManager>(options);
        // Global pointer through which the service's e-mail handlers reach the alert manager.
        gAlertManager = mAlerts.get();
    }
    ~ServiceRouterTest() override
    {
        // Undone in reverse order: the global is cleared before the manager is destroyed, so
        // nothing can reach a freed manager, and the store goes back last.
        gAlertManager = nullptr;
        mAlerts.reset();
        TMPrefs::SetStore(mPrevious);
    }

    std::string RouteAs(const std::string& request, std::optional<uid_t> uid)
    {
        std::string reply;
        // The uid is passed through as given, so a test can supply an empty optional for an
        // unknown user.
        mService.RouteCommand(request, reply, [uid] { return uid; });
        return reply;
    }

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPrevious;
    std::unique_ptr<QSvcAlertManager> mAlerts;
    // Members are initialised before the constructor body runs, so DefaultCollaborators() is
    // called before the store is swapped and before gAlertManager is set.
    ServiceCmdRouter mService{ServiceCmdRouter::DefaultCollaborators()};
};

TEST_F(ServiceRouterTest, EmailSettingsAreStoredAndReadOnlyForTheClientsOwnUserOrRoot)
{
    // eCmdUpdateUserEmailSetting (45) for root, with a To address.
    const std::string store = Request(TMCmd::eCmdUpdateUserEmailSetting, nullptr,
                                       "<LoggedInUserName>root</LoggedInUserName><To>ops@example.com</To>");
    const std::string read =
        Request(TMCmd::eCmdGetUserEmailSettings, nullptr, "<LoggedInUserName>root</LoggedInUserName>");

    // A client whose user is unknown, or another user's: refused, nothing kept.
    for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
        // A user that is unknown or another (65534) gets code 1. The store reply has no
        // ResultDetails, while the read reply carries an empty one.
        EXPECT_EQ(RouteAs(store, uid), std::string(kDeclaration) +
                                           "<TMCmd><CmdID>45</CmdID><Result>8589934593</Result></TMCmd>");
        EXPECT_EQ(RouteAs(read, uid), std::string(kDeclaration) + "<TMCmd><CmdID>46</CmdID><ResultDetails>"
                                                                  "</ResultDetails><Result>8589934593</Result></TMCmd>");
    }
    // Nothing was written to the preferences.
    EXPECT_TRUE(mStore->Keys().empty());

    // Root's client may store root's settings, with code 0.
    EXPECT_EQ(RouteAs(store, 0), std::string(kDeclaration) + "<TMCmd><CmdID>45</CmdID><Result>8589934592</Result></TMCmd>");
    const std::string reply = RouteAs(read, 0);
    EXPECT_NE(reply.find("</ResultDetails><Result>8589934592</Result>"), std::string::npos) << reply;
    UXMLDocument settings;
    // The details are an XML document of their own, with an EmailSettings root that holds the
    // stored fields.
    ASSERT_TRUE(settings.LoadXML(Details(reply))) << reply;
    EXPECT_EQ(settings.mRoot.GetTagName(), "EmailSettings");
    EXPECT_EQ(settings.mRoot["LoggedInUserName"].GetNodeText(), "root");
    EXPECT_EQ(settings.mRoot["To"].GetNodeText(), "ops@example.com");
}

// Users are known by name alone, and the empty name is one of them: root
// stores, reads, changes and switches off its settings whether the name is
// given empty or left out, while another user's client may not act for it.
TEST_F(ServiceRouterTest, TheEmptyNamedUsersSettingsAreStoredAndReadByRoot)
{
    const std::string stored = std::string(kDeclaration) + "<TMCmd><CmdID>45</CmdID><Result>8589934592</Result></TMCmd>";
    const std::string refused = std::string(kDeclaration) + "<TMCmd><CmdID>45</CmdID><Result>8589934593</Result></TMCmd>";
    // What 46 answers for the empty-named user: its "To" and its alerts flag.
    auto read = [this](const char* params, std::optional<uid_t> uid) {
        // Turns a 46 reply into "[name] To flag", or "refused: " plus the reply if the code is not
        // 0.
        const std::string reply = RouteAs(Request(TMCmd::eCmdGetUserEmailSettings, nullptr, params), uid);
        if (reply.find("<Result>8589934592</Result>") == std::string::npos)
            return "refused: " + reply;
        UXMLDocument settings;
        if (!settings.LoadXML(Details(reply)))
            return "not a document: " + reply;
        return "[" + settings.mRoot["LoggedInUserName"].GetNodeText() + "] " + settings.mRoot["To"].GetNodeText() +
               " " + settings.mRoot["EnableEmailAlerts"].GetNodeText();
    };

    // Stored with the name element present but empty.
    EXPECT_EQ(RouteAs(Request(TMCmd::eCmdUpdateUserEmailSetting, nullptr,
                              "<LoggedInUserName></LoggedInUserName><To>first@example.com</To>"
                              "<EnableEmailAlerts>1</EnableEmailAlerts>"),
                      0),
              stored);
    // Asked with the name empty, written short, or left out, or with no
    // parameters at all: the same user.
    const char* const forms[] = {"<LoggedInUserName></LoggedInUserName>", "<LoggedInUserName/>", "", nullptr};
    for (const char* params : forms)
        EXPECT_EQ(read(params, 0), "[] first@example.com 1") << (params ? params : "no Params");

    // Changed with the name left out, then switched off with the name empty.
    EXPECT_EQ(RouteAs(Request(TMCmd::eCmdUpdateUserEmailSetting, nullptr,
                              "<To>second@example.com</To><EnableEmailAlerts>1</EnableEmailAlerts>"),
                      0),
              stored);
    EXPECT_EQ(read("", 0), "[] second@example.com 1");
    EXPECT_EQ(RouteAs(Request(TMCmd::eCmdUpdateUserEmailSetting, nullptr,
                              "<LoggedInUserName/><To>second@example.com</To><EnableEmailAlerts>0</EnableEmailAlerts>"),
                      0),
              stored);
    // Read with no Params at all: the flag is now 0 and the address is kept.
    EXPECT_EQ(read(nullptr, 0), "[] second@example.com 0");

    // No other user acts for the empty name, nor a client whose user is
    // unknown.
    for (std::optional<uid_t> uid : {std::optional<uid_t>(), std::optional<uid_t>(65534)}) {
        // Without a name and not as root, the update is refused with code 1.
        EXPECT_EQ(RouteAs(Request(TMCmd::eCmdUpdateUserEmailSetting, nullptr, "<To>evil@example.com</To>"), uid),
                  refused);
        EXPECT_EQ(read("", uid).rfind("refused: ", 0), 0u);
    }
    // The refused attempts changed nothing.
    EXPECT_EQ(read("", 0), "[] second@example.com 0");
    EXPECT_FALSE(mTrace.Contains("ParamsFit"));
}

TEST_F(ServiceRouterTest, RegistryCommandsWithoutTheServicesRegistryAnswerNotAvailable)
{
    // The fixture's registry is a stand-in, not the service's.
    const int ids[] = {TMCmd::eCmdEnableAutoDiscovery, TMCmd::eCmdAddManualDiscoveryIP,
                       TMCmd::eCmdRemoveManualDiscoveryIP, TMCmd::eCmdGetManualDiscoveryIPList,
                       TMCmd::eCmdGetAllDevicesStatusXML};
    for (int id : ids) {
        const char* params = id == TMCmd::eCmdEnableAutoDiscovery ? "<Value>1</Value>"
                                                                   : "<Value>127.0.0.9</Value><Enabled>1</Enabled>";
        // Even root's client gets code 12, because the fixture's fake registry is not the
        // service's.
        EXPECT_EQ(RouteAs(Request(id, nullptr, params), 0),
                  std::string(kDeclaration) + "<TMCmd><CmdID>" + std::to_string(id) +
                      "</CmdID><Result>8589934604</Result></TMCmd>");
        const std::string name = TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id));
        EXPECT_TRUE(mTrace.Contains("ServiceCmdRouter::RouteCommand() - There is no device registry for " + name))
            << name;
    }
    // Any registry knows the automatic-discovery switch.
    for (bool on : {false, true}) {
        // The fake registry's flag is read back as "1" or "0" in ResultDetails/Value.
        mRegistry->mAutoDiscovery = on;
        const TMCmd automatic(RouteAs(Request(TMCmd::eCmdIsAutoDiscoveryEnabled), 0));
        EXPECT_EQ(automatic["ResultDetails"]["Value"].GetNodeText(), on ? "1" : "0");
    }
}

// Root may change anything; so may the user logged in at the console and the
// members of the group that "Software_Movra_TM_AdminGroup" names; nobody
// else, and never a client whose user is unknown.
TEST_F(ServiceRouterTest, RootTheConsoleUserAndTheAdministratorsGroupMayChange)
{
    // Uses the system's nobody user and its primary group; the test is skipped where either is
    // missing.
    const passwd* nobody = getpwnam("nobody");
    const group* nobodysGroup = nobody ? getgrgid(nobody->pw_gid) : nullptr;
    if (!nobody || !nobodysGroup)
        GTEST_SKIP() << "needs the user nobody and its group";
    const uid_t uid = nobody->pw_uid;
    const std::wstring groupName = toWideString(nobodysGroup->gr_name);
    auto console = std::make_shared<platform::FakeConsoleUser>();
    ConsoleUserScope scope(console);

    // Root may always change, while nobody may not as long as the console user is unset and no
    // group is configured.
    EXPECT_TRUE(QVSvcUtils::MayChange(0));
    EXPECT_FALSE(QVSvcUtils::MayChange(uid));
    EXPECT_FALSE(QVSvcUtils::MayChange(ServiceCmdRouter::kUnknownPeerUid));
    // With nobody at the console, nobody may change, but the unknown uid still may not.
    console->Set("nobody");
    EXPECT_TRUE(QVSvcUtils::MayChange(uid));
    EXPECT_FALSE(QVSvcUtils::MayChange(ServiceCmdRouter::kUnknownPeerUid));
    console->Set("root");
    EXPECT_FALSE(QVSvcUtils::MayChange(uid));

    // Naming nobody's group in the administrator setting lets nobody change.
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, QVSvcUtils::kAdminGroupSetting, groupName);
    EXPECT_THAT(mStore->Keys(), ElementsAre("Software_Movra_TM_AdminGroup"));
    EXPECT_TRUE(QVSvcUtils::MayChange(uid));
    EXPECT_FALSE(QVSvcUtils::MayChange(ServiceCmdRouter::kUnknownPeerUid));
    // A group that nobody is not in, and then an empty group name, give nobody no rights.
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, QVSvcUtils::kAdminGroupSetting, L"root");
    EXPECT_FALSE(QVSvcUtils::MayChange(uid));
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, QVSvcUtils::kAdminGroupSetting, L"");
    EXPECT_FALSE(QVSvcUtils::MayChange(uid));
}

// A client that runs as another user, over real loopback connections to the
// service's router: a command for root's e-mail settings that the client
// closes right after sending does not act as root, and a format, a firmware
// install, a shutdown and an upload are refused without reaching the device
// or the upload; a read is answered.
TEST_F(ServiceRouterTest, AnotherUsersClientReadsButChangesNothing)
{
    const passwd* nobody = getpwnam("nobody");
    // CommandsAsUser runs the client under another uid and gid, which needs root.
    if (geteuid() != 0 || !nobody)
        GTEST_SKIP() << "needs root and the user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    ConsoleUserScope scope(std::make_shared<platform::FakeConsoleUser>());
    TMCmd root(Request(TMCmd::eCmdUpdateUserEmailSetting, nullptr,
                       "<LoggedInUserName>root</LoggedInUserName><To>root@example.com</To>"));
    // Root's settings are stored directly beforehand, so that any take-over would show as a
    // changed address.
    ASSERT_EQ(QVSvcUtils::UpdateEmailSetting(root, 0).GetCode(), 0u);

    // What the device answers is set before the listener's threads can ask.
    mDevice->mDetails = "42";
    ServiceCmdRouter::Collaborators collaborators = ServiceCmdRouter::DefaultCollaborators();
    std::vector<std::string> uploads;
    // Replaces the default upload handler, so that a refused upload can be shown never to reach
    // it.
    collaborators.handlers.startUpload = [&uploads](const std::string& params, uid_t) { uploads.push_back(params); };
    std::unique_ptr<LumoPCManager> listener =
        sessiontest::StartCommandListener(ServiceCmdRouter::MakeRouter(std::move(collaborators)));
    ASSERT_TRUE(listener);

    // Root's settings, in a body long enough that the client has gone by the
    // time the service has read it.
    const std::string takeOver = "<TMCmd><CmdID>45</CmdID><Params><LoggedInUserName>root</LoggedInUserName>"
                                 "<To>evil@example.com</To></Params>" +
                                 std::string(32768, ' ') + "</TMCmd>";
    // Replies 0 to 2 are the take-over attempts, 3 to 6 the refused changes, and 7 the read.
    const std::vector<sessiontest::ForeignCommand> commands = {
        {takeOver, true},
        {takeOver, true},
        {takeOver, true},
        {Request(TMCmd::eCmdFormatDevice, kDeviceID, "<LunNum>1</LunNum><FormatType>1</FormatType>")},
        {Request(TMCmd::eCmdInstallFirmware, kDeviceID, "<Path>/tmp/firmware.bin</Path>")},
        {Request(TMCmd::eCmdShutdown, kDeviceID, "<ForceShutdown>1</ForceShutdown>")},
        {Request(TMCmd::eCmdUploadFileToSupport, nullptr, "<Path>/etc/shadow</Path>")},
        {Request(TMCmd::eCmdGetDiskPackId, kDeviceID)},
    };
    // The replies come back in the order of commands.
    const std::vector<std::string> replies = sessiontest::CommandsAsUser(listener->GetListenPort(), uid, gid, commands);
    // The take-over replies are not checked, so the test waits for all three refusals to be traced
    // before stopping the listener.
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Count("may not change the settings of root") == 3; }, kPatientWait));
    listener->Stop();

    const int refused[] = {TMCmd::eCmdFormatDevice, TMCmd::eCmdInstallFirmware, TMCmd::eCmdShutdown,
                           TMCmd::eCmdUploadFileToSupport};
    // Replies 3 to 6 match refused[0] to refused[3], each code 1 with a trace line that names
    // nobody's uid.
    for (size_t i = 0; i < 4; ++i) {
        const std::string id = std::to_string(refused[i]);
        EXPECT_EQ(replies[3 + i], std::string(kDeclaration) + "<TMCmd><CmdID>" + id +
                                      "</CmdID><Result>8589934593</Result></TMCmd>");
        EXPECT_TRUE(mTrace.Contains("ServiceCmdRouter::RouteCommand - uid " + std::to_string(uid) +
                                    " may not run command " + id))
            << id;
    }
    // The read is answered with the device's details, in device order: Result first, then
    // ResultDetails.
    EXPECT_EQ(replies[7], std::string(kDeclaration) + "<TMCmd><CmdID>15</CmdID><Result>8589934592</Result>"
                                                      "<ResultDetails>42</ResultDetails></TMCmd>");
    // Of all eight commands, only the read reached the device.
    EXPECT_THAT(mDeviceLog->Lines(), ElementsAre("dx0000000200001 eCmdGetDiskPackId "));
    EXPECT_THAT(uploads, IsEmpty());
    // Root's settings are as root left them.
    EXPECT_EQ(mStore->Get("Software_Movra_TM_QVSvcUser1_EmailAlertTo").value_or(platform::PreferenceValue{}).bytes,
              "root@example.com");
}

// ---------------------------------------------------------------- device commands

TEST_F(RouterTest, ADeviceCommandGetsTheDevicesResultFirstAndItsDetailsAfter)
{
    // Any text serves: the router copies the device's details without reading them.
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
    // A result from another component comes back whole: 5 * 2^32 + 3 = 21474836483 is the Result
    // written to the reply.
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
    // Each case sets its result in mResults, so the second Rename case overwrites the first one's
    // entry.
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
        // The router returns the device's result unchanged, including failures.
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
    // A disabled device and one whose poll thread has stopped count as absent, just like an
    // unknown id.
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
        // A missing ESAID is traced with an empty id in the not-found line.
        EXPECT_TRUE(mTrace.Contains(Formatted(kNotFound, id ? id : ""))) << (id ? id : "no ESAID");
    }
    // A record that is no record at all has no device either.
    EXPECT_EQ(Route("not a record"),
              std::string(kDeclaration) + "<TMCmd><CmdID>-1</CmdID><Result>8589934604</Result></TMCmd>");
    EXPECT_THAT(mDeviceLog->Lines(), IsEmpty());
}

TEST_F(RouterTest, DiagnosticsUploadsListTheDevicesBeforeTheDeviceRunsThem)
{
    // printDevices writes into the device log, so its place relative to the device's own line can
    // be checked.
    mCollaborators.handlers.printDevices = [this] { mDeviceLog->Add("printDevices"); };
    ServiceCmdRouter router(mCollaborators);
    std::string reply;
    const CmdAdapter::PeerUid root = [] { return std::optional<uid_t>(0); };
    router.RouteCommand(Request(TMCmd::eCmdUploadDiags, kDeviceID, "<Path>/tmp/d.zip</Path>"), reply, root);
    // A command other than the diagnostics upload does not list the devices.
    router.RouteCommand(Request(TMCmd::eCmdGetConfig, kDeviceID), reply, root);
    EXPECT_THAT(mDeviceLog->Lines(),
                ElementsAre("printDevices", "dx0000000200001 eCmdUploadDiags <Params><Path>/tmp/d.zip</Path></Params>",
                            "dx0000000200001 eCmdGetConfig "));
}

// ---------------------------------------------------------------- start-up wait

struct StartCase {
    // A label for the case; it is not used by the test body.
    const char* what;
    // Pauses after which the manager is initialised; -1: never.
    int initialisedAfter;
    // The pause that reports the process-wide stop; -1: none.
    int stopAt;
    // How many 1000 ms pauses the router is expected to take.
    size_t pauses;
};

// Based on TransportManagerTest rather than RouterTest, so the manager starts uninitialised unless
// a case initialises it.
class RouterStartTest : public managertest::TransportManagerTest,
                        public ::testing::WithParamInterface<StartCase> {};

TEST_P(RouterStartTest, ACommandWaitsForTheTransportManagerAtMostThreeHundredSeconds)
{
    const StartCase& c = GetParam();
    std::vector<unsigned> pauses;
    ServiceCmdRouter::Collaborators collaborators;
    // Stands in for the router's pause. It records the length and returns whether the wait may go
    // on.
    collaborators.sleep = [&](unsigned milliseconds) {
        pauses.push_back(milliseconds);
        // The manager becomes initialised during the given pause, so the router's next check finds
        // it ready.
        if (static_cast<int>(pauses.size()) == c.initialisedAfter)
            mManager->initialize(false, 0, 0, false, false);
        // Returning false at stopAt reports that the process is stopping, which ends the wait
        // after that pause.
        return static_cast<int>(pauses.size()) != c.stopAt;
    };
    // Already initialised before the router is built, so no pause is expected.
    if (c.initialisedAfter == 0)
        mManager->initialize(false, 0, 0, false, false);
    ServiceCmdRouter router(collaborators);
    std::string reply;
    // Routed in any case once the wait is over.
    EXPECT_EQ(router.RouteCommand(Request(TMCmd::eCmdGetVersion), reply).Packed(), 8589934592u);
    EXPECT_EQ(Details(reply), "3.0.1 [89480]");
    // Each pause lasts 1000 ms. A manager that is never initialised costs 300 pauses, so the wait
    // is capped at 300 seconds.
    EXPECT_EQ(pauses, std::vector<unsigned>(c.pauses, 1000u));
    EXPECT_EQ(mTrace.Count("ServiceCmdRouter::RouteCommand() - TM not initialize.  Sleeping for 1 second."),
              c.pauses);
}

// Worked cases: initialised after 3 pauses gives 3, never gives 300, stopped at the second pause
// gives 2, and already initialised gives 0.
INSTANTIATE_TEST_SUITE_P(Waits, RouterStartTest,
                         ::testing::Values(StartCase{"initialised during the wait", 3, -1, 3},
                                           StartCase{"never initialised", -1, -1, 300},
                                           StartCase{"the service stops meanwhile", -1, 2, 2},
                                           StartCase{"already initialised", 0, -1, 0}));

// ---------------------------------------------------------------- over loopback

TEST_F(RouterTest, OverLoopbackTheReplyWaitsForTheForcedUpdate)
{
    // The listener's router has no handlers, which is enough because a rename goes to the device.
    std::unique_ptr<LumoPCManager> listener =
        sessiontest::StartCommandListener(ServiceCmdRouter::MakeRouter(ServiceCmdRouter::Collaborators()));
    ASSERT_TRUE(listener);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Holds the forced update until release is set, or until kPatientWait has passed.
    mDevice->mOnForceUpdate = [released] { released.wait_for(kPatientWait); };

    sessiontest::TestClient client(sessiontest::kLoopback, listener->GetListenPort());
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(sessiontest::CommandRequest(Request(TMCmd::eCmdRename, kDeviceID, "<Name>B</Name>"))));
    // Two lines, the rename and the forced update, mean that the forced update is running now.
    ASSERT_TRUE(WaitUntil([&] { return mDeviceLog->Lines().size() == 2; }, kPatientWait));
    // The device is still busy with the forced update: nothing has come back.
    std::string received;
    // The 200 ms read must time out empty-handed, which shows that no reply goes out before the
    // forced update returns.
    EXPECT_FALSE(client.ReadUntilClosed(received, 200ms));
    EXPECT_THAT(received, IsEmpty());
    // Lets the forced update return. The reply should follow and the connection close.
    release.set_value();
    ASSERT_TRUE(client.ReadUntilClosed(received));

    const std::string reply = std::string(kDeclaration) +
                              "<TMCmd><CmdID>25</CmdID><Result>8589934592</Result><ResultDetails></ResultDetails></TMCmd>";
    // The length in the header counts the reply plus the NUL pushed next.
    std::string expected = sessiontest::ClientHeader(6, static_cast<uint32_t>(reply.size() + 1)) + reply;
    expected.push_back('\0');
    EXPECT_EQ(received, expected);
    EXPECT_THAT(mDeviceLog->Lines(), ElementsAre("dx0000000200001 eCmdRename <Params><Name>B</Name></Params>",
                                                 "dx0000000200001 eCmdForceUpdate "));
    // The listener is stopped before the fixture and its devices go away.
    listener->Stop();
}

}  // namespace
