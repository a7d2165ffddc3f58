#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "TMShared/TMCmd.h"
#include "tests/common/TraceCapture.h"

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

struct Command {
    TMCmd::ECommands id;
    int number;
    const char* name;
};

// Every command id with its number and name, as clients and traces know them.
const Command kCommands[] = {
    {TMCmd::eCmdSetAdmin, 0, "eCmdSetAdmin"},
    {TMCmd::eCmdGetAdmin, 1, "eCmdGetAdmin"},
    {TMCmd::eCmdCreateLUN, 2, "eCmdCreateLUN"},
    {TMCmd::eCmdDeleteLUN, 3, "eCmdDeleteLUN"},
    {TMCmd::eCmdRenameLUN, 4, "eCmdRenameLUN"},
    {TMCmd::eCmdGetNextUniqueLUNID, 5, "eCmdGetNextUniqueLUNID"},
    {TMCmd::eCmdSetCHAP, 6, "eCmdSetCHAP"},
    {TMCmd::eCmdGetVersion, 7, "eCmdGetVersion"},
    {TMCmd::eCmdSetDimming, 8, "eCmdSetDimming"},
    {TMCmd::eCmdGetDimming, 9, "eCmdGetDimming"},
    {TMCmd::eCmdDeviceLogin, 10, "eCmdDeviceLogin"},
    {TMCmd::eCmdDeviceLogout, 11, "eCmdDeviceLogout"},
    {TMCmd::eCmdMount, 12, "eCmdMount"},
    {TMCmd::eCmdUnmount, 13, "eCmdUnmount"},
    {TMCmd::eCmdForceUpdate, 14, "eCmdForceUpdate"},
    {TMCmd::eCmdGetDiskPackId, 15, "eCmdGetDiskPackId"},
    {TMCmd::eCmdRepair, 16, "eCmdRepair"},
    {TMCmd::eCmdSetFlashConfig, 17, "eCmdSetFlashConfig"},
    {TMCmd::eCmdSendTestEmail, 18, "eCmdSendTestEmail"},
    {TMCmd::eCmdSendDashboardTestEmail, 19, "eCmdSendDashboardTestEmail"},
    {TMCmd::eCmdGetKernelInterfaceInfo, 20, "eCmdGetKernelInterfaceInfo"},
    {TMCmd::eCmdRestart, 21, "eCmdRestart"},
    {TMCmd::eCmdStandby, 22, "eCmdStandby"},
    {TMCmd::eCmdShutdown, 23, "eCmdShutdown"},
    {TMCmd::eCmdReset, 24, "eCmdReset"},
    {TMCmd::eCmdRename, 25, "eCmdRename"},
    {TMCmd::eCmdIdentify, 26, "eCmdIdentify"},
    {TMCmd::eCmdInstallFirmware, 27, "eCmdInstallFirmware"},
    {TMCmd::eCmdRevertFirmware, 28, "eCmdRevertFirmware"},
    {TMCmd::eCmdUploadDiags, 29, "eCmdUploadDiags"},
    {TMCmd::eCmdGetConfig, 30, "eCmdGetConfig"},
    {TMCmd::eCmdSetConfig, 31, "eCmdSetConfig"},
    {TMCmd::eCmdGetFirmwareInfo, 32, "eCmdGetFirmwareInfo"},
    {TMCmd::eCmdFormatDevice, 33, "eCmdFormatDevice"},
    {TMCmd::eCmdFormatLUN, 34, "eCmdFormatLUN"},
    {TMCmd::eCmdGetMovraSyncSettings, 35, "eCmdGetMovraSyncSettings"},
    {TMCmd::eCmdSetMovraSyncSettings, 36, "eCmdSetMovraSyncSettings"},
    {TMCmd::eCmdGetMovraSyncSummaryLog, 37, "eCmdGetMovraSyncSummaryLog"},
    {TMCmd::eCmdGetMovraSyncDetailedLog, 38, "eCmdGetMovraSyncDetailedLog"},
    {TMCmd::eCmdGetMovraSyncLog, 39, "eCmdGetMovraSyncLog"},
    {TMCmd::eCmdSyncNow, 40, "eCmdSyncNow"},
    {TMCmd::eCmdStopSync, 41, "eCmdStopSync"},
    {TMCmd::eCmdGetReservedDriveLetters, 42, "eCmdGetReservedDriveLetters"},
    {TMCmd::eCmdGetDemoModeInfo, 43, "eCmdGetDemoModeInfo"},
    {TMCmd::eCmdSetDemoModeInfo, 44, "eCmdSetDemoModeInfo"},
    {TMCmd::eCmdUpdateUserEmailSetting, 45, "eCmdUpdateUserEmailSetting"},
    {TMCmd::eCmdGetUserEmailSettings, 46, "eCmdGetUserEmailSettings"},
    {TMCmd::eCmdGetDevices, 47, "eCmdGetDevices"},
    {TMCmd::eCmdGetUpdate, 48, "eCmdGetUpdate"},
    {TMCmd::eCmdInsertDrive, 49, "eCmdInsertDrive"},
    {TMCmd::eCmdRemoveDrive, 50, "eCmdRemoveDrive"},
    {TMCmd::eCmdRunESACommand, 51, "eCmdRunESACommand"},
    {TMCmd::eCmdSendTMCommand, 52, "eCmdSendTMCommand"},
    {TMCmd::eCmdEnableAutoDiscovery, 53, "eCmdEnableAutoDiscovery"},
    {TMCmd::eCmdIsAutoDiscoveryEnabled, 54, "eCmdIsAutoDiscoveryEnabled"},
    {TMCmd::eCmdAddManualDiscoveryIP, 55, "eCmdAddManualDiscoveryIP"},
    {TMCmd::eCmdRemoveManualDiscoveryIP, 56, "eCmdRemoveManualDiscoveryIP"},
    {TMCmd::eCmdGetManualDiscoveryIPList, 57, "eCmdGetManualDiscoveryIPList"},
    {TMCmd::eCmdModeSense, 58, "eCmdModeSense"},
    {TMCmd::eCmdIsSCSIConnAvailable, 59, "eCmdIsSCSIConnAvailable"},
    {TMCmd::eCmdAddVolume, 60, "eCmdAddVolume"},
    {TMCmd::eCmdGetSysInfo, 61, "eCmdGetSysInfo"},
    {TMCmd::eCmdGetPerformance, 62, "eCmdGetPerformance"},
    {TMCmd::eCmdGetFanInfo, 63, "eCmdGetFanInfo"},
    {TMCmd::eCmdGetPowerInfo, 64, "eCmdGetPowerInfo"},
    {TMCmd::eCmdGetControllerCard, 65, "eCmdGetControllerCard"},
    {TMCmd::eCmdGetExpanderCard, 66, "eCmdGetExpanderCard"},
    {TMCmd::eCmdCacheBattery, 67, "eCmdCacheBattery"},
    {TMCmd::eCmdForceSingleInitiator, 68, "eCmdForceSingleInitiator"},
    {TMCmd::eCmdGetOSInfo, 69, "eCmdGetOSInfo"},
    {TMCmd::eCmdReadHostBuffer, 70, "eCmdReadHostBuffer"},
    {TMCmd::eCmdWriteHostBuffer, 71, "eCmdWriteHostBuffer"},
    {TMCmd::eCmdGetTMDiagFilePath, 72, "eCmdGetTMDiagFilePath"},
    {TMCmd::eCmdForceRepair, 73, "eCmdForceRepair"},
    {TMCmd::eCmdGetLunInitatorExtraInfo, 74, "eCmdGetLunInitatorExtraInfo"},
    {TMCmd::eCmdDoPoll, 75, "eCmdDoPoll"},
    {TMCmd::eCmdToggleNightMode, 76, "eCmdToggleNightMode"},
    {TMCmd::eCmdGetMovraAppsStatus, 77, "eCmdGetMovraAppsStatus"},
    {TMCmd::eCmdMovraAppsAction, 78, "eCmdMovraAppsAction"},
    {TMCmd::eCmdAuthenticateUser, 79, "eCmdAuthenticateUser"},
    {TMCmd::eCmdGetAdminConfig, 80, "eCmdGetAdminConfig"},
    {TMCmd::eCmdGetSharesConfig, 81, "eCmdGetSharesConfig"},
    {TMCmd::eCmdSetTime, 82, "eCmdSetTime"},
    {TMCmd::eCmdGetEventLogs, 83, "eCmdGetEventLogs"},
    {TMCmd::eCmdGetSessionIPAddress, 84, "eCmdGetSessionIPAddress"},
    {TMCmd::eCmdGetAllDevicesStatusXML, 85, "eCmdGetAllDevicesStatusXML"},
    {TMCmd::eCmdUploadFileToSupport, 86, "eCmdUploadFileToSupport"},
    {TMCmd::eCmdCancelUploadToSupport, 87, "eCmdCancelUploadToSupport"},
    {TMCmd::eCmdGetRegisteredEmail, 88, "eCmdGetRegisteredEmail"},
};

// The commands after which the router forces an update of the device.
const std::set<int> kForcedUpdates = {0, 1, 4, 6, 10, 11, 12, 13, 16, 25, 26, 31, 33, 34, 40, 41, 44, 49, 50, 68};

TEST(TMCmd, IdsNamesAndForcedUpdates)
{
    ASSERT_EQ(sizeof kCommands / sizeof kCommands[0], 89u);
    for (const Command& c : kCommands) {
        EXPECT_EQ(static_cast<int>(c.id), c.number) << c.name;
        EXPECT_EQ(TMCmd::GetCmdName(c.id), c.name);
        EXPECT_EQ(TMCmd::IsForceUpdateRequired(c.id), kForcedUpdates.count(c.number) == 1) << c.name;
        TMCmd record(c.id);
        EXPECT_EQ(record.GetCmdName(), c.name);
        EXPECT_EQ(static_cast<TMCmd::ECommands>(record), c.id);
        EXPECT_TRUE(record == c.id);
    }
    EXPECT_EQ(TMCmd::GetCmdName(TMCmd::eCmdEmpty), "eCmdEmpty");
    // Entry 89 exists in the flag table but has no command.
    EXPECT_FALSE(TMCmd::IsForceUpdateRequired(static_cast<TMCmd::ECommands>(89)));
    EXPECT_FALSE(TMCmd::IsForceUpdateRequired(static_cast<TMCmd::ECommands>(90)));
    EXPECT_FALSE(TMCmd::IsForceUpdateRequired(TMCmd::eCmdEmpty));
    EXPECT_FALSE(TMCmd::IsForceUpdateRequired(static_cast<TMCmd::ECommands>(0x7fffffff)));
    // Ids outside the table get a fixed name and never index past it.
    for (int id : {89, 90, 1000, -2, 65536 + 14, 0x7fffffff, -0x7fffffff - 1})
        EXPECT_EQ(TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(id)), TMCmd::kUnknownCmdName) << id;
}

TEST(TMCmd, RecordDocument)
{
    TMCmd restart(TMCmd::eCmdRestart);
    EXPECT_EQ(static_cast<std::string>(restart), kDeclaration + "<TMCmd><CmdID>21</CmdID></TMCmd>");
    EXPECT_FALSE(restart.IsForceUpdateRequired());
    EXPECT_TRUE(TMCmd(TMCmd::eCmdRename).IsForceUpdateRequired());

    // Assigning an id to a record that has a document changes nothing.
    EXPECT_FALSE(restart = TMCmd::eCmdRename);
    EXPECT_TRUE(restart == TMCmd::eCmdRestart);

    // Parameters are built through the get-or-create lookups.
    restart["ESAID"].SetNodeValue("DX1234");
    restart["Params"]["ForceRestart"].SetNodeValue(true);
    EXPECT_EQ(static_cast<std::string>(restart),
              kDeclaration +
                  "<TMCmd><CmdID>21</CmdID><ESAID>DX1234</ESAID><Params><ForceRestart>1</ForceRestart></Params></TMCmd>");
    const TMCmd& constRecord = restart;
    EXPECT_TRUE(constRecord["Params"]["ForceRestart"].GetNodeBool());
    EXPECT_FALSE(constRecord["Result"].IsValid());
    EXPECT_FALSE(static_cast<std::string>(restart).find("Result") != std::string::npos);

    // The id is read from "CmdID" at each call.
    restart["CmdID"].SetNodeValue(static_cast<long>(TMCmd::eCmdForceUpdate));
    EXPECT_TRUE(restart == TMCmd::eCmdForceUpdate);
    EXPECT_EQ(restart.GetCmdName(), "eCmdForceUpdate");
}

TEST(TMCmd, ParsedRecords)
{
    const std::string text = "<TMCmd><CmdID>47</CmdID><ESAID>x</ESAID></TMCmd>";
    TMCmd parsed(text);
    EXPECT_EQ(static_cast<TMCmd::ECommands>(parsed), TMCmd::eCmdGetDevices);
    EXPECT_EQ(parsed["ESAID"].GetNodeText(), "x");
    TMCmd fromChars(text.c_str());
    EXPECT_TRUE(fromChars == parsed);

    // Without "CmdID" the id reads as 0.
    TMCmd noId("<TMCmd><ESAID>x</ESAID></TMCmd>");
    EXPECT_EQ(static_cast<int>(static_cast<TMCmd::ECommands>(noId)), 0);
    EXPECT_TRUE(noId == TMCmd::eCmdSetAdmin);
    EXPECT_EQ(noId.GetCmdName(), "eCmdSetAdmin");

    // The comparison looks at the low 16 bits only; the id is the whole number.
    TMCmd wide("<TMCmd><CmdID>65550</CmdID></TMCmd>");
    EXPECT_TRUE(wide == TMCmd::eCmdForceUpdate);
    EXPECT_EQ(static_cast<int>(static_cast<TMCmd::ECommands>(wide)), 65550);
    EXPECT_EQ(wide.GetCmdName(), TMCmd::kUnknownCmdName);
    EXPECT_FALSE(wide.IsForceUpdateRequired());

    // The root's name is not checked.
    TMCmd other("<Other><CmdID>7</CmdID></Other>");
    EXPECT_TRUE(other == TMCmd::eCmdGetVersion);

    // Reassigning text replaces the document.
    EXPECT_TRUE(other = std::string("<TMCmd><CmdID>9</CmdID></TMCmd>"));
    EXPECT_TRUE(other == TMCmd::eCmdGetDimming);
    EXPECT_FALSE(other = "<broken");
    EXPECT_EQ(static_cast<TMCmd::ECommands>(other), TMCmd::eCmdEmpty);
}

// Each text, whether read as a zero-terminated text or as a string, gives an
// empty record.
template <size_t N>
void ExpectEmptyRecords(const char* const (&texts)[N])
{
    for (const char* text : texts) {
        TMCmd fromChars(text);
        TMCmd fromString{std::string(text)};
        for (const TMCmd* record : {&fromChars, &fromString}) {
            EXPECT_EQ(static_cast<TMCmd::ECommands>(*record), TMCmd::eCmdEmpty) << text;
            EXPECT_EQ(static_cast<std::string>(*record), "") << text;
        }
    }
}

TEST(TMCmd, RecordsThatAreNotWellFormedAreEmpty)
{
    const char* const bad[] = {
        "<TMCmd><CmdID>47</CmdID><ESAID>&#xD800;</ESAID></TMCmd>",
        "<TMCmd><CmdID>47</CmdID><ESAID>&#x110000;</ESAID></TMCmd>",
        "<TMCmd><CmdID>47</CmdID><Params><Name>a&#0;b</Name></Params></TMCmd>",
        "<TMCmd><CmdID>47</CmdID><Params><Name>&#1;</Name></Params></TMCmd>",
        "<TMCmd><CmdID>47</CmdID><Params><Name>&#xFFFF;</Name></Params></TMCmd>",
        "<TMCmd><CmdID>47</CmdID></TMCmd>junk",
        "<TMCmd><CmdID>47</CmdID></TMCmd><CmdID>14</CmdID>",
        "<TMCmd><CmdID>47</CmdID></TMCmd><![CDATA[x]]>",
    };
    ExpectEmptyRecords(bad);

    // Tab, line feed and carriage return are characters like any other, and
    // so are blanks, comments and instructions after the record.
    TMCmd good("<TMCmd><CmdID>47</CmdID><Params><Name>a&#9;b&#10;c&#13;d</Name></Params></TMCmd>\n<!--end--> <?p?>\n");
    EXPECT_EQ(static_cast<TMCmd::ECommands>(good), TMCmd::eCmdGetDevices);
    EXPECT_EQ(good["Params"]["Name"].GetNodeText(), "a\tb\nc\rd");
}

// A record that two readers could take as different commands does not load:
// a "CmdID" that is not one decimal number (strtol reads "61\n24" as 61, a
// unit may read 24) or that is beyond the range of ids (2^32 + 8 would be
// read as 8), two of "CmdID", "ESAID" or "Params" (the service reads the
// first, a unit may read the last), or a child of "Params" given twice (one
// copy checked, the other read). Blanks around the number, a sign as the
// record writes it and zeros in front are one reading only.
TEST(TMCmd, RecordsThatReadersCouldTakeDifferentlyDoNotLoad)
{
    TraceCapture capture(UTrace::kTraceError);
    const char* const refused[] = {
        "<TMCmd><CmdID>61\n24</CmdID></TMCmd>",
        "<TMCmd><CmdID>61 24</CmdID></TMCmd>",
        "<TMCmd><CmdID>0x3D</CmdID></TMCmd>",
        "<TMCmd><CmdID>+61</CmdID></TMCmd>",
        "<TMCmd><CmdID>61abc</CmdID></TMCmd>",
        "<TMCmd><CmdID>6.1</CmdID></TMCmd>",
        "<TMCmd><CmdID>-</CmdID></TMCmd>",
        "<TMCmd><CmdID></CmdID></TMCmd>",
        "<TMCmd><CmdID/></TMCmd>",
        "<TMCmd><CmdID> \t </CmdID></TMCmd>",
        "<TMCmd><CmdID>61<Part>24</Part></CmdID></TMCmd>",
        "<TMCmd><CmdID>61</CmdID><CmdID>24</CmdID></TMCmd>",
        "<TMCmd><CmdID>61</CmdID><Params/><CmdID>61</CmdID></TMCmd>",
        "<TMCmd><CmdID>61</CmdID><ESAID>a</ESAID><ESAID>b</ESAID></TMCmd>",
        "<TMCmd><CmdID>30</CmdID><Params><General/></Params><Params><TWXNasAdminConfig/></Params></TMCmd>",
        "<TMCmd><CmdID>4294967304</CmdID></TMCmd>",
        "<TMCmd><CmdID>4294967303</CmdID></TMCmd>",
        "<TMCmd><CmdID>2147483648</CmdID></TMCmd>",
        "<TMCmd><CmdID>-2147483649</CmdID></TMCmd>",
        "<TMCmd><CmdID>18446744073709551624</CmdID></TMCmd>",
        "<TMCmd><CmdID>000000000000004294967304</CmdID></TMCmd>",
        "<TMCmd><CmdID>8</CmdID><Params><Value>1</Value><Value>70000</Value></Params></TMCmd>",
        "<TMCmd><CmdID>8</CmdID><Params><Value>1</Value><Other/><Value>1</Value></Params></TMCmd>",
        "<TMCmd><CmdID>30</CmdID><Params><General/><General/></Params></TMCmd>",
    };
    ExpectEmptyRecords(refused);
    EXPECT_TRUE(capture.Contains("TMCmd - A command record with more than one \"CmdID\" is refused"));
    EXPECT_TRUE(capture.Contains("TMCmd - A command record with more than one \"ESAID\" is refused"));
    EXPECT_TRUE(capture.Contains("TMCmd - A command record with more than one \"Params\" is refused"));
    EXPECT_TRUE(capture.Contains("TMCmd - A command record whose \"CmdID\" is not a decimal number is refused"));
    EXPECT_TRUE(capture.Contains("TMCmd - A command record whose \"CmdID\" is beyond any command id is refused"));
    EXPECT_TRUE(capture.Contains("TMCmd - A command record with more than one \"Value\" under \"Params\" is refused"));
    EXPECT_TRUE(capture.Contains("TMCmd - A command record with more than one \"General\" under \"Params\" is refused"));
    EXPECT_TRUE(capture.Contains("TMCmd::operator =(const char* rhs) - Failed to load the following XML:"));
    EXPECT_THAT(capture.Lines(), ::testing::Contains("<TMCmd><CmdID>0x3D</CmdID></TMCmd>"));

    struct Accepted {
        const char* text;
        int id;
    };
    const Accepted accepted[] = {
        {"<TMCmd><CmdID> 61 </CmdID></TMCmd>", 61},
        {"<TMCmd><CmdID>\r\n\t61\n</CmdID></TMCmd>", 61},
        {"<TMCmd><CmdID>061</CmdID></TMCmd>", 61},
        {"<TMCmd><CmdID><![CDATA[61]]></CmdID></TMCmd>", 61},
        {"<TMCmd><CmdID>-1</CmdID><Result>8589934604</Result></TMCmd>", -1},
        {"<TMCmd><CmdID>2147483647</CmdID></TMCmd>", 2147483647},
        {"<TMCmd><CmdID>-2147483648</CmdID></TMCmd>", -2147483647 - 1},
        {"<TMCmd><CmdID>0000000000008</CmdID></TMCmd>", 8},
        // Only the root's own children count, and the children of "Params";
        // one of each, or none.
        {"<TMCmd><ESAID>a</ESAID><Params><CmdID>1</CmdID><Params/><ESAID>b</ESAID></Params></TMCmd>", 0},
        {"<TMCmd><CmdID>30</CmdID><Params><General/><Network/></Params></TMCmd>", 30},
        {"<TMCmd><CmdID>31</CmdID><Params><Config><Share/><Share/></Config></Params></TMCmd>", 31},
        {"<TMCmd><CmdID>31</CmdID><Params>a<Config/>b<!--c--></Params></TMCmd>", 31},
    };
    for (const Accepted& a : accepted) {
        TMCmd record(a.text);
        EXPECT_EQ(static_cast<int>(static_cast<TMCmd::ECommands>(record)), a.id) << a.text;
        EXPECT_NE(static_cast<std::string>(record), "") << a.text;
    }
}

// What goes on to a unit is the record as the service read it: the id as the
// number it routed, "ESAID" as its text and "Params" whole, where they
// stood, and nothing else; a record without "CmdID" gets one first.
TEST(TMCmd, AsReadWritesTheRecordAsTheServiceReadIt)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {"<TMCmd><CmdID>26</CmdID><ESAID>DX1</ESAID><Params><IdentifyInterval>5</IdentifyInterval></Params></TMCmd>",
         "<TMCmd><CmdID>26</CmdID><ESAID>DX1</ESAID><Params><IdentifyInterval>5</IdentifyInterval></Params></TMCmd>"},
        {"<Other><Params><A>1</A><!--note--></Params><CmdID> 061\n</CmdID><Result>3</Result><ESAID>DX<!--x-->1</ESAID>"
         "<Extra><CmdID>24</CmdID></Extra></Other>",
         "<TMCmd><Params><A>1</A><!--note--></Params><CmdID>61</CmdID><ESAID>DX1</ESAID></TMCmd>"},
        {"<TMCmd><ESAID>DX1</ESAID></TMCmd>", "<TMCmd><CmdID>0</CmdID><ESAID>DX1</ESAID></TMCmd>"},
        {"<TMCmd><CmdID>-1</CmdID></TMCmd>", "<TMCmd><CmdID>-1</CmdID></TMCmd>"},
        {"<TMCmd><CmdID>2147483647</CmdID></TMCmd>", "<TMCmd><CmdID>2147483647</CmdID></TMCmd>"},
    };
    for (const Case& c : cases) {
        const TMCmd record(c.text);
        const TMCmd read = record.AsRead();
        EXPECT_EQ(static_cast<std::string>(read), kDeclaration + c.written) << c.text;
        EXPECT_EQ(static_cast<TMCmd::ECommands>(read), static_cast<TMCmd::ECommands>(record)) << c.text;
    }
    // The service's own records go as they were built.
    TMCmd built(TMCmd::eCmdSetTime);
    built["Params"]["Time"].SetNodeValue(5L);
    built["ESAID"].SetNodeValue("DX1");
    EXPECT_TRUE(built.AsRead() == built);
    EXPECT_EQ(static_cast<std::string>(TMCmd().AsRead()), "");
}

TEST(TMCmd, CopiesKeepEveryTextThatXMLCanCarry)
{
    // A copy goes through the written text: characters that XML cannot carry
    // are dropped, the rest (a carriage return too) arrives as it was.
    TMCmd original(TMCmd::eCmdSetConfig);
    original["Params"]["Name"].SetNodeValue("a\x01" "b\rc\x1f\xef\xbf\xbe");
    TMCmd copy(original);
    EXPECT_EQ(static_cast<TMCmd::ECommands>(copy), TMCmd::eCmdSetConfig);
    EXPECT_EQ(copy["Params"]["Name"].GetNodeText(), "ab\rc");
    EXPECT_EQ(static_cast<std::string>(copy),
              kDeclaration + "<TMCmd><CmdID>31</CmdID><Params><Name>ab&#13;c</Name></Params></TMCmd>");
    TMCmd reread(static_cast<std::string>(original));
    EXPECT_TRUE(reread == copy);
}

TEST(TMCmd, EmptyRecords)
{
    TMCmd empty;
    TMCmd broken("not xml");
    TMCmd nullText(static_cast<const char*>(nullptr));
    // A raw control character is not XML: the record is not read as command
    // 0 here and then written out as command 23 for a unit.
    TMCmd control("<TMCmd><CmdID>\x01" "23</CmdID><ESAID>unit</ESAID></TMCmd>");
    for (TMCmd* record : {&empty, &broken, &nullText, &control}) {
        EXPECT_EQ(static_cast<TMCmd::ECommands>(*record), TMCmd::eCmdEmpty);
        EXPECT_EQ(record->GetCmdName(), "eCmdEmpty");
        EXPECT_FALSE(record->IsForceUpdateRequired());
        EXPECT_EQ(static_cast<std::string>(*record), "");
        EXPECT_TRUE(*record == TMCmd::eCmdEmpty);
        EXPECT_FALSE(*record == TMCmd::eCmdSetAdmin);
        EXPECT_FALSE(*record == std::string(""));
        EXPECT_FALSE(*record == "");
        const TMCmd& constRecord = *record;
        EXPECT_FALSE(constRecord["CmdID"].IsValid());
        EXPECT_FALSE((*record)["Params"].IsValid());
    }
    EXPECT_FALSE(empty == broken);

    // An empty record takes an id once.
    EXPECT_TRUE(empty = TMCmd::eCmdGetVersion);
    EXPECT_TRUE(empty == TMCmd::eCmdGetVersion);
}

TEST(TMCmd, CopiesAreIndependent)
{
    TMCmd original(TMCmd::eCmdSetConfig);
    original["Params"]["Name"].SetNodeValue("a");
    TMCmd copy(original);
    EXPECT_TRUE(copy == original);
    EXPECT_TRUE(copy == static_cast<std::string>(original));
    EXPECT_TRUE(copy == static_cast<std::string>(original).c_str());

    copy["Params"]["Name"].SetNodeValue("b");
    EXPECT_EQ(original["Params"]["Name"].GetNodeText(), "a");
    EXPECT_FALSE(copy == original);

    TMCmd assigned;
    assigned = original;
    EXPECT_TRUE(assigned == original);
    assigned = assigned;
    EXPECT_TRUE(assigned == original);

    // Copying an empty record empties the target.
    assigned = TMCmd();
    EXPECT_EQ(static_cast<TMCmd::ECommands>(assigned), TMCmd::eCmdEmpty);
}

TEST(TMCmd, TraceTexts)
{
    TraceCapture capture(UTrace::kTraceError);
    EXPECT_FALSE(TMCmd::IsForceUpdateRequired(static_cast<TMCmd::ECommands>(89)));
    EXPECT_EQ(capture.Count("TMCmd::IsForceUpdateRequired() - Command out of range"), 0u);
    EXPECT_FALSE(TMCmd::IsForceUpdateRequired(static_cast<TMCmd::ECommands>(90)));
    EXPECT_EQ(capture.Count("TMCmd::IsForceUpdateRequired() - Command out of range"), 1u);

    TMCmd empty;
    static_cast<std::string>(empty);
    TMCmd restart(TMCmd::eCmdRestart);
    (void)(restart == empty);
    (void)(empty == restart);
    (void)(empty == std::string("x"));
    (void)(empty == "x");
    TMCmd copy(empty);
    TMCmd broken("<TMCmd><Params><Password>hunter2</Password></Params>");
    TMCmd broken2(std::string("<TMCmd"));

    using ::testing::Contains;
    const auto messages = capture.Messages();
    EXPECT_THAT(messages, Contains("TMCmd::operator std::string() const - Failed to get the XML"));
    EXPECT_THAT(messages, Contains("TMCmd::operator ==(const TMCmd& rhs) - Failed to get the rhs.XML"));
    EXPECT_THAT(messages, Contains("TMCmd::operator ==(const TMCmd& rhs) - Failed to get the XML"));
    EXPECT_THAT(messages, Contains("TMCmd::operator ==(const std::string& rhs) - Failed to get the rhs.XML"));
    EXPECT_THAT(messages, Contains("TMCmd::operator ==(const char* rhs) - Failed to get the rhs.XML"));
    EXPECT_THAT(messages, Contains("TMCmd::operator =(const TMCmd& rhs) - Failed to get the XML"));
    EXPECT_TRUE(capture.Contains("TMCmd::operator =(const char* rhs) - Failed to load the following XML:"));
    EXPECT_TRUE(capture.Contains("<Password>[password not displayed]</Password>"));
    EXPECT_FALSE(capture.Contains("hunter2"));
    EXPECT_TRUE(capture.Contains("TMCmd::operator =(const std::string& rhs) - Failed to load the following XML:"));
}

// A text that does not load is traced by its start alone, however long it
// is, with a note of its length; a secret cut by the end of that start stays
// hidden, and a character is never split.
TEST(TMCmd, OnlyTheStartOfALongTextThatDoesNotLoadIsTraced)
{
    TraceCapture capture(UTrace::kTraceError);
    const size_t traced = TMCmd::kTracedTextLength;
    // Short texts go whole, as they always did.
    const std::string shortText = "<TMCmd><Params>" + std::string(traced - 30, 's');
    TMCmd shortRecord(shortText);
    EXPECT_TRUE(capture.Contains(shortText));

    // A megabyte of garbage: only its start.
    const std::string garbage = "<TMCmd><Params>" + std::string(1048576, 'g');
    TMCmd big(garbage);
    EXPECT_EQ(static_cast<TMCmd::ECommands>(big), TMCmd::eCmdEmpty);
    const std::string start = garbage.substr(0, traced);
    ASSERT_EQ(capture.Count(start), 1u);
    EXPECT_FALSE(capture.Contains(garbage.substr(0, traced + 1)));
    EXPECT_TRUE(capture.Contains("... (1048591 bytes, the first 4096 traced)"));

    // A password element that the cut goes through.
    const std::string secret = "<TMCmd><Params>" + std::string(traced - 30, 'p') + "<Password>hunter2hunter2hunter2" +
                               "</Password></Params>";
    TMCmd withSecret(secret.c_str());
    EXPECT_FALSE(capture.Contains("hunt"));
    EXPECT_TRUE(capture.Contains("<Password>[password not displayed]"));
    EXPECT_TRUE(capture.Contains("bytes, the first 4096 traced)"));

    // A two-byte character across the cut is left out whole.
    const std::string accented = std::string(traced - 1, 'a') + "\xc3\xa9" + std::string(10, '<');
    TMCmd withAccent(accented);
    EXPECT_THAT(capture.Lines(), ::testing::Contains(std::string(traced - 1, 'a')));
    EXPECT_TRUE(capture.Contains("bytes, the first 4095 traced)"));
    EXPECT_FALSE(capture.Contains("\xc3"));

    // Every line stays near the bound.
    for (const std::string& line : capture.Lines())
        EXPECT_LT(line.size(), traced + 200);
}

}  // namespace
