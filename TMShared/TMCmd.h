#pragma once
// The command record: an XML document with root "TMCmd" whose "CmdID" holds
// the command id in decimal. Clients add "ESAID" and "Params"; the command
// router writes "Result" and "ResultDetails" and sends the record back.
//
// The id is always read from the text of "CmdID" at the time of the call, so
// rewriting "CmdID" changes the command. Copies go through the serialised
// text, never through shared nodes. A record belongs to one thread at a time.
//
// A record read from text is one that every reader takes the same way, or
// none: the service routes and checks a command by its "CmdID", "ESAID" and
// "Params", and a unit that is sent the record may read another of two such
// elements, or more of a "CmdID" text than strtol does. So a text with more
// than one of them, whose "CmdID" is not a plain decimal number (blanks
// around it aside) or is beyond the range of a command id (it would wrap to
// another command), or whose "Params" holds a child twice (one copy checked,
// another read), does not load. What goes on to a unit is AsRead: the
// record written anew from what the service read.
#include <cstdint>
#include <optional>
#include <string>

#include "shared/UXMLDocument.h"

class TMCmd {
public:
    enum ECommands : int {
        eCmdEmpty = -1,
        eCmdSetAdmin = 0,
        eCmdGetAdmin = 1,
        eCmdCreateLUN = 2,
        eCmdDeleteLUN = 3,
        eCmdRenameLUN = 4,
        eCmdGetNextUniqueLUNID = 5,
        eCmdSetCHAP = 6,
        eCmdGetVersion = 7,
        eCmdSetDimming = 8,
        eCmdGetDimming = 9,
        eCmdDeviceLogin = 10,
        eCmdDeviceLogout = 11,
        eCmdMount = 12,
        eCmdUnmount = 13,
        eCmdForceUpdate = 14,
        eCmdGetDiskPackId = 15,
        eCmdRepair = 16,
        eCmdSetFlashConfig = 17,
        eCmdSendTestEmail = 18,
        eCmdSendDashboardTestEmail = 19,
        eCmdGetKernelInterfaceInfo = 20,
        eCmdRestart = 21,
        eCmdStandby = 22,
        eCmdShutdown = 23,
        eCmdReset = 24,
        eCmdRename = 25,
        eCmdIdentify = 26,
        eCmdInstallFirmware = 27,
        eCmdRevertFirmware = 28,
        eCmdUploadDiags = 29,
        eCmdGetConfig = 30,
        eCmdSetConfig = 31,
        eCmdGetFirmwareInfo = 32,
        eCmdFormatDevice = 33,
        eCmdFormatLUN = 34,
        eCmdGetMovraSyncSettings = 35,
        eCmdSetMovraSyncSettings = 36,
        eCmdGetMovraSyncSummaryLog = 37,
        eCmdGetMovraSyncDetailedLog = 38,
        eCmdGetMovraSyncLog = 39,
        eCmdSyncNow = 40,
        eCmdStopSync = 41,
        eCmdGetReservedDriveLetters = 42,
        eCmdGetDemoModeInfo = 43,
        eCmdSetDemoModeInfo = 44,
        eCmdUpdateUserEmailSetting = 45,
        eCmdGetUserEmailSettings = 46,
        eCmdGetDevices = 47,
        eCmdGetUpdate = 48,
        eCmdInsertDrive = 49,
        eCmdRemoveDrive = 50,
        eCmdRunESACommand = 51,
        eCmdSendTMCommand = 52,
        eCmdEnableAutoDiscovery = 53,
        eCmdIsAutoDiscoveryEnabled = 54,
        eCmdAddManualDiscoveryIP = 55,
        eCmdRemoveManualDiscoveryIP = 56,
        eCmdGetManualDiscoveryIPList = 57,
        eCmdModeSense = 58,
        eCmdIsSCSIConnAvailable = 59,
        eCmdAddVolume = 60,
        eCmdGetSysInfo = 61,
        eCmdGetPerformance = 62,
        eCmdGetFanInfo = 63,
        eCmdGetPowerInfo = 64,
        eCmdGetControllerCard = 65,
        eCmdGetExpanderCard = 66,
        eCmdCacheBattery = 67,
        eCmdForceSingleInitiator = 68,
        eCmdGetOSInfo = 69,
        eCmdReadHostBuffer = 70,
        eCmdWriteHostBuffer = 71,
        eCmdGetTMDiagFilePath = 72,
        eCmdForceRepair = 73,
        eCmdGetLunInitatorExtraInfo = 74,
        eCmdDoPoll = 75,
        eCmdToggleNightMode = 76,
        eCmdGetMovraAppsStatus = 77,
        eCmdMovraAppsAction = 78,
        eCmdAuthenticateUser = 79,
        eCmdGetAdminConfig = 80,
        eCmdGetSharesConfig = 81,
        eCmdSetTime = 82,
        eCmdGetEventLogs = 83,
        eCmdGetSessionIPAddress = 84,
        eCmdGetAllDevicesStatusXML = 85,
        eCmdUploadFileToSupport = 86,
        eCmdCancelUploadToSupport = 87,
        eCmdGetRegisteredEmail = 88,
    };
    // Entries of the force-update table: the ids 0 to 88 and one more.
    static constexpr int kForceUpdateTableSize = 90;
    // The name of an id outside -1 to 88.
    static constexpr const char* kUnknownCmdName = "eCmdUnknown";
    // The most of a text that does not load that goes into the trace: a
    // client may send a whole command body of anything, and the trace files
    // are shared by the whole service. Records that load are far larger than
    // this only when they carry a document, and the start of a text is what
    // tells what it was.
    static constexpr size_t kTracedTextLength = 4096;

    // An empty record: no document; its id reads as -1.
    TMCmd();
    explicit TMCmd(ECommands cmd);
    explicit TMCmd(const char* xml);
    explicit TMCmd(const std::string& xml);
    TMCmd(const TMCmd& other);
    ~TMCmd();

    // Creates the document for an empty record; a record that already has
    // one is left as it is and the answer is false.
    bool operator=(ECommands cmd);
    // Parses the text as the record's document; an unparsable text, or one
    // that is not a command record every reader takes the same way (see
    // above), leaves the record empty, and its first kTracedTextLength bytes
    // are traced (secrets masked) with a note of its whole length when there
    // was more.
    bool operator=(const char* xml);
    bool operator=(const std::string& xml);
    TMCmd& operator=(const TMCmd& other);

    // -1 for an empty record; otherwise "CmdID" read as a decimal long (0 when
    // it is missing or holds no digits).
    operator ECommands() const;
    // The low 16 bits of "CmdID" read as an unsigned decimal number. An empty
    // record equals only eCmdEmpty.
    bool operator==(ECommands cmd) const;
    // The serialised texts are equal byte for byte.
    bool operator==(const TMCmd& other) const;
    bool operator==(const std::string& xml) const;
    bool operator==(const char* xml) const;

    // The record serialised; empty for an empty record.
    operator std::string() const;

    // The root's child of that name: the const form gives an empty node when
    // it is missing, the other form creates it.
    UXMLNode operator[](const char* name) const;
    UXMLNode operator[](const char* name);

    // The record as the service reads it, written anew: root "TMCmd", the id
    // in decimal as "CmdID" (first when the record had none), the text of
    // "ESAID" and a copy of "Params", in the order they stand in the record;
    // nothing else. Empty for an empty record.
    TMCmd AsRead() const;

    // A number of the record as a command reads it: decimal digits only,
    // with nothing but blanks around them, as "CmdID" is read; nothing for
    // any other text (a sign among them) or for a number of more than 64
    // bits.
    static std::optional<uint64_t> ReadUnsigned(const std::string& text);

    static std::string GetCmdName(ECommands cmd);
    std::string GetCmdName() const;
    static bool IsForceUpdateRequired(ECommands cmd);
    bool IsForceUpdateRequired() const;

private:
    bool CopyFrom(const TMCmd& other);
    // After a text has been parsed: keeps the document when it is a command
    // record every reader takes the same way, else traces why and empties
    // the record.
    bool KeepOnlyCommandRecord();

    UXMLDocument mDoc;
};
