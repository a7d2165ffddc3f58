#include "TransportManager/QVService/ServiceCmdRouter.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "TMShared/CommandTable.h"
#include "TransportManager/QVService/DeviceListDocument.h"
#include "TransportManager/QVService/QVSvcUtils.h"
#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/diags/UploadManager.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"

namespace {

constexpr const char kResult[] = "Result";
constexpr const char kResultDetails[] = "ResultDetails";
constexpr const char kParams[] = "Params";
// The client whose user cannot be found opens no file either.
static_assert(ServiceCmdRouter::kUnknownPeerUid == platform::kNoUser);

// "Params"/name; an empty node when either is missing. Looked up without
// adding anything to the request.
UXMLNode Param(const TMCmd& request, const char* name)
{
    const UXMLNode params = request[kParams];
    return params.IsValid() ? params[name] : UXMLNode();
}

void SetResult(TMCmd& reply, const TWXError& result) { reply[kResult].SetNodeValue64(result.Packed()); }

// The transport manager's device registry, which answers the discovery and
// all-devices commands; null, traced, when there is none (before the start,
// after the stop, or a registry that is not the service's own).
PNPManager* ServiceRegistry(TMCmd::ECommands cmdID)
{
    ESATransportManager* manager = ESATransportManager::getInstance();
    auto* registry = dynamic_cast<PNPManager*>(manager ? manager->getPNPManager() : nullptr);
    if (!registry)
        UTrace::TraceError("ServiceCmdRouter::RouteCommand() - There is no device registry for %s",
                           TMCmd::GetCmdName(cmdID).c_str());
    return registry;
}

// Which client commands only a privileged client may run (see the class
// comment): true for a command that changes a unit, the host, a share or the
// service's settings, or that reads what may carry a secret; false for one
// that only reads. One entry per id, in id order.
constexpr bool kChangesSomething[] = {
    true,   // 0 eCmdSetAdmin
    true,   // 1 eCmdGetAdmin: the administrator account of the unit
    true,   // 2 eCmdCreateLUN
    true,   // 3 eCmdDeleteLUN
    true,   // 4 eCmdRenameLUN
    false,  // 5 eCmdGetNextUniqueLUNID
    true,   // 6 eCmdSetCHAP
    false,  // 7 eCmdGetVersion
    true,   // 8 eCmdSetDimming
    false,  // 9 eCmdGetDimming
    true,   // 10 eCmdDeviceLogin: an administrator or NAS login, stored and mounted for the console user
    true,   // 11 eCmdDeviceLogout: unmounts the shares
    true,   // 12 eCmdMount: an iSCSI login or a share mount
    true,   // 13 eCmdUnmount
    false,  // 14 eCmdForceUpdate: only asks the unit for a fresh status
    false,  // 15 eCmdGetDiskPackId
    true,   // 16 eCmdRepair
    true,   // 17 eCmdSetFlashConfig
    true,   // 18 eCmdSendTestEmail: the unit sends mail
    true,   // 19 eCmdSendDashboardTestEmail: the service sends mail to a server the client names
    false,  // 20 eCmdGetKernelInterfaceInfo
    true,   // 21 eCmdRestart
    true,   // 22 eCmdStandby
    true,   // 23 eCmdShutdown
    true,   // 24 eCmdReset: formats a NAS unit
    true,   // 25 eCmdRename
    true,   // 26 eCmdIdentify: the unit blinks
    true,   // 27 eCmdInstallFirmware
    true,   // 28 eCmdRevertFirmware
    true,   // 29 eCmdUploadDiags: writes an archive with the host's logs where the client says
    false,  // 30 eCmdGetConfig: see IsPrivileged for the sections that carry credentials
    true,   // 31 eCmdSetConfig
    false,  // 32 eCmdGetFirmwareInfo
    true,   // 33 eCmdFormatDevice: partitions and formats
    true,   // 34 eCmdFormatLUN
    false,  // 35 eCmdGetMovraSyncSettings
    true,   // 36 eCmdSetMovraSyncSettings
    false,  // 37 eCmdGetMovraSyncSummaryLog
    true,   // 38 eCmdGetMovraSyncDetailedLog: writes a file where the client says
    false,  // 39 eCmdGetMovraSyncLog
    true,   // 40 eCmdSyncNow
    true,   // 41 eCmdStopSync
    false,  // 42 eCmdGetReservedDriveLetters
    false,  // 43 eCmdGetDemoModeInfo
    true,   // 44 eCmdSetDemoModeInfo
    false,  // 45 eCmdUpdateUserEmailSetting: a user's own settings, checked by its handler
    false,  // 46 eCmdGetUserEmailSettings: likewise
    false,  // 47 eCmdGetDevices
    false,  // 48 eCmdGetUpdate
    true,   // 49 eCmdInsertDrive
    true,   // 50 eCmdRemoveDrive
    true,   // 51 eCmdRunESACommand: any command of the unit
    true,   // 52 eCmdSendTMCommand
    true,   // 53 eCmdEnableAutoDiscovery
    false,  // 54 eCmdIsAutoDiscoveryEnabled
    true,   // 55 eCmdAddManualDiscoveryIP
    true,   // 56 eCmdRemoveManualDiscoveryIP
    false,  // 57 eCmdGetManualDiscoveryIPList
    true,   // 58 eCmdModeSense: any page of the unit, the credential pages among them
    false,  // 59 eCmdIsSCSIConnAvailable
    true,   // 60 eCmdAddVolume
    false,  // 61 eCmdGetSysInfo
    false,  // 62 eCmdGetPerformance
    false,  // 63 eCmdGetFanInfo
    false,  // 64 eCmdGetPowerInfo
    false,  // 65 eCmdGetControllerCard
    false,  // 66 eCmdGetExpanderCard
    false,  // 67 eCmdCacheBattery
    true,   // 68 eCmdForceSingleInitiator
    false,  // 69 eCmdGetOSInfo
    false,  // 70 eCmdReadHostBuffer
    true,   // 71 eCmdWriteHostBuffer
    false,  // 72 eCmdGetTMDiagFilePath
    true,   // 73 eCmdForceRepair
    false,  // 74 eCmdGetLunInitatorExtraInfo
    true,   // 75 eCmdDoPoll: the device thread's own; a poll may set the clock and the configuration
    true,   // 76 eCmdToggleNightMode
    false,  // 77 eCmdGetMovraAppsStatus
    true,   // 78 eCmdMovraAppsAction
    true,   // 79 eCmdAuthenticateUser: a NAS login
    true,   // 80 eCmdGetAdminConfig: the administrator configuration
    false,  // 81 eCmdGetSharesConfig: share names and who may use them
    true,   // 82 eCmdSetTime
    false,  // 83 eCmdGetEventLogs
    false,  // 84 eCmdGetSessionIPAddress
    false,  // 85 eCmdGetAllDevicesStatusXML
    true,   // 86 eCmdUploadFileToSupport: sends a host file out
    true,   // 87 eCmdCancelUploadToSupport
    false,  // 88 eCmdGetRegisteredEmail
};
static_assert(sizeof kChangesSomething / sizeof kChangesSomething[0] == TMCmd::eCmdGetRegisteredEmail + 1);

// The numbers of the e-mail settings that the mailer reads (a test mail at
// once, stored settings at each alert). Each may be left out, or left empty:
// the port is then the mail server's default and the switches are off.
constexpr CommandParam kMailPort = Optional("PortNumber", kPortParam);
constexpr CommandParam kMailAuthentication = Optional("EnableAuthentication", kDecimalFlagParam);
constexpr CommandParam kMailTLS = Optional("UseSSL", kDecimalFlagParam);
// The host user whose e-mail settings are stored or read; its length is
// checked with the other settings' (QVSvcUtils). Users are known by name
// alone, and the empty name is one of them: left out or empty, it names that
// user (whom only root may act for), so it is not required.
constexpr CommandParam kMailUser = Optional("LoggedInUserName", kTextParam);
// A manual discovery address; one that is no address answers 29 (the
// registry's check).
constexpr CommandParam kDiscoveryAddress = Required("Value", kTextParam);
// 0 critical alerts only, 1 with warnings, 2 all alerts.
constexpr ParamRange kAlertLevelParam{0, 2};

// The configuration sections that carry no credentials: the general and
// network settings and the shares with their users. A configuration read
// that asks for anything else (the administrator, mail, application or
// folder-sync configuration of a NAS unit) is privileged.
constexpr const char* kOpenConfigSections[] = {"General", "Network", "TWXNasNetworkConfig", "TWXShareConfig"};

// The platform document; false when it cannot be made or written.
bool MakeOSInfoXML(bool javaInstalled, std::string& xml)
{
    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, ServiceCmdRouter::kOSInfoRootName))
        return false;
    const char* family = Utils::IsWindows() ? ServiceCmdRouter::kOSFamilyWindows : ServiceCmdRouter::kOSFamilyMac;
    if (!document.mRoot["OSFamily"].SetNodeValue(family))
        return false;
    if (javaInstalled && !document.mRoot["InstalledSoftware"].SetNodeValue(ServiceCmdRouter::kInstalledJava))
        return false;
    return document.GetXML(xml);
}

}  // namespace

ServiceCmdRouter::Collaborators ServiceCmdRouter::DefaultCollaborators()
{
    Collaborators collaborators;
    Handlers& handlers = collaborators.handlers;

    handlers.sendTestEmail = [](TMCmd& request, std::string& details) {
        return QVSvcUtils::QVSvcSendTestEmail(request, details);
    };
    handlers.updateEmailSetting = [](TMCmd& request, uid_t peerUid) {
        return QVSvcUtils::UpdateEmailSetting(request, peerUid);
    };
    handlers.getEmailSettings = [](const std::string& userName, std::string& details, uid_t peerUid) {
        return QVSvcUtils::GetEmailSettings(userName, details, peerUid);
    };

    handlers.reservedDrives = [] {
        std::set<std::wstring> drives;
        MNASSharePreferenceHelper::GetReservedDrivesForCurrentUser(drives);
        return drives;
    };

    handlers.enableAutoDiscovery = [](bool enable) {
        PNPManager* registry = ServiceRegistry(TMCmd::eCmdEnableAutoDiscovery);
        return registry ? registry->EnableAutoDiscovery(enable) : TWXError(kTWXDeviceNotAvailable);
    };
    // Any registry knows the switch; without one it reads as off.
    handlers.isAutoDiscoveryEnabled = [] {
        ESATransportManager* manager = ESATransportManager::getInstance();
        PNPManagerInterface* registry = manager ? manager->getPNPManager() : nullptr;
        return registry && registry->IsAutoDiscoveryEnabled();
    };
    handlers.addManualDiscoveryIP = [](const std::wstring& address, bool enabled) {
        PNPManager* registry = ServiceRegistry(TMCmd::eCmdAddManualDiscoveryIP);
        return registry ? registry->AddManualIPDiscovery(address, enabled) : TWXError(kTWXDeviceNotAvailable);
    };
    handlers.removeManualDiscoveryIP = [](const std::wstring& address) {
        PNPManager* registry = ServiceRegistry(TMCmd::eCmdRemoveManualDiscoveryIP);
        return registry ? registry->RemoveManualIPDiscovery(address) : TWXError(kTWXDeviceNotAvailable);
    };
    handlers.getManualDiscoveryIPList = [](TMCmd& reply) {
        PNPManager* registry = ServiceRegistry(TMCmd::eCmdGetManualDiscoveryIPList);
        return registry ? registry->GetManualDiscoveryIPList(reply) : TWXError(kTWXDeviceNotAvailable);
    };
    handlers.getAllDevicesStatusXML = [](std::string& document) {
        PNPManager* registry = ServiceRegistry(TMCmd::eCmdGetAllDevicesStatusXML);
        return registry ? registry->GetAllDevicesStatusXML(document) : TWXError(kTWXDeviceNotAvailable);
    };
    handlers.printDevices = [] {
        if (PNPManager* registry = ServiceRegistry(TMCmd::eCmdUploadDiags))
            registry->PrintDevices();
    };

    handlers.startUpload = [](const std::string& params, uid_t peerUid) {
        UploadManager::getInstance()->StartUpload(params, peerUid, ESATransportManager::getInstance());
    };
    handlers.cancelUpload = [] { UploadManager::getInstance()->CancelUpload(); };
    handlers.getRegisteredEmail = [](const std::string& serialNumber, std::string& email) {
        return UploadManager::getInstance()->GetRegisteredEmail(serialNumber, email);
    };
    return collaborators;
}

ServiceCmdRouter::ServiceCmdRouter() : ServiceCmdRouter(DefaultCollaborators()) {}

ServiceCmdRouter::ServiceCmdRouter(Collaborators collaborators) : mCollaborators(std::move(collaborators))
{
    if (!mCollaborators.sleep)
        mCollaborators.sleep = &UThread::SafeSleep;
    if (!mCollaborators.mayChange)
        mCollaborators.mayChange = &QVSvcUtils::MayChange;
}

ESADevice* ServiceCmdRouter::ServiceDevice(const std::wstring& esaID)
{
    ESATransportManager* manager = ESATransportManager::getInstance();
    PNPManagerInterface* registry = manager ? manager->getPNPManager() : nullptr;
    return registry ? registry->getActiveESADevice(esaID) : nullptr;
}

CmdAdapter::Router ServiceCmdRouter::MakeRouter(Collaborators collaborators)
{
    auto router = std::make_shared<ServiceCmdRouter>(std::move(collaborators));
    return [router](const std::string& request, std::string& reply, const CmdAdapter::PeerUid& peerUid) {
        return router->RouteCommand(request, reply, peerUid);
    };
}

void ServiceCmdRouter::WaitForTransportManager()
{
    for (int tries = 0; tries < mCollaborators.initializeWaitTries; ++tries) {
        ESATransportManager* manager = ESATransportManager::getInstance();
        if (manager && manager->IsInitialized())
            return;
        UTrace::TraceCritical("ServiceCmdRouter::RouteCommand() - TM not initialize.  Sleeping for 1 second.");
        // The service is stopping: the command is routed at once, so that
        // its connection does not hold on for the rest of the wait.
        if (!mCollaborators.sleep(kInitializeWaitMilliseconds))
            return;
    }
}

bool ServiceCmdRouter::ChangesSomething(int cmdID)
{
    return cmdID >= 0 && cmdID <= TMCmd::eCmdGetRegisteredEmail && kChangesSomething[cmdID];
}

bool ServiceCmdRouter::IsPrivileged(int cmdID, const TMCmd& request)
{
    if (ChangesSomething(cmdID))
        return true;
    if (cmdID != TMCmd::eCmdGetConfig)
        return false;
    const UXMLNode params = request[kParams];
    if (!params.IsValid())
        return false;
    UXMLNode section;
    for (bool more = params.GetFirstChild(section); more; more = params.GetNextChild(section)) {
        const std::string name = section.GetTagName();
        if (std::none_of(std::begin(kOpenConfigSections), std::end(kOpenConfigSections),
                         [&name](const char* open) { return name == open; }))
            return true;
    }
    return false;
}

TWXError ServiceCmdRouter::RouteCommand(const std::string& requestText, std::string& replyText,
                                        const CmdAdapter::PeerUid& peerUid)
{
    return Route(requestText, replyText, peerUid, true);
}

TWXError ServiceCmdRouter::Route(const std::string& requestText, std::string& replyText,
                                 const CmdAdapter::PeerUid& connectionUid, bool fromClient)
{
    TMCmd request(requestText);
    const TMCmd::ECommands cmdID = request;
    TMCmd reply(cmdID);
    const std::wstring esaID = static_cast<const TMCmd&>(request)["ESAID"].GetNodeTextW();
    const std::string narrowID = toNarrowString(esaID);

    WaitForTransportManager();

    ESADevice* device = nullptr;
    if (!esaID.empty() && mCollaborators.findDevice)
        device = mCollaborators.findDevice(esaID);

    UTrace::TraceAlways("ServiceCmdRouter::RouteCommand - DeviceID = %s.  CmdID = %s",
                        esaID.empty() ? "na" : narrowID.c_str(), TMCmd::GetCmdName(cmdID).c_str());

    // The client's user is looked up once at most, while the connection is
    // open, whoever asks.
    std::optional<std::optional<uid_t>> lookedUp;
    const CmdAdapter::PeerUid peerUid = [&connectionUid, &lookedUp]() -> std::optional<uid_t> {
        if (!lookedUp)
            lookedUp = connectionUid ? connectionUid() : std::nullopt;
        return *lookedUp;
    };

    TWXError result;
    if (fromClient && IsPrivileged(cmdID, request)) {
        const uid_t uid = PeerUidOf(cmdID, peerUid);
        if (uid == kUnknownPeerUid || !mCollaborators.mayChange(uid)) {
            UTrace::TraceError("ServiceCmdRouter::RouteCommand - uid %u may not run command %d",
                               static_cast<unsigned>(uid), static_cast<int>(cmdID));
            result = TWXError(kTWXFailed);
            SetResult(reply, result);
            replyText = static_cast<std::string>(reply);
            return result;
        }
    }

    if (RouteServiceCommand(cmdID, request, reply, result, peerUid)) {
        SetResult(reply, result);
        replyText = static_cast<std::string>(reply);
        return result;
    }

    if (!device) {
        UTrace::TraceError("ServiceCmdRouter::RouteCommand() - Device with ID \"%s\" not found or disabled.",
                           narrowID.c_str());
        result = TWXError(kTWXDeviceNotAvailable);
        SetResult(reply, result);
        replyText = static_cast<std::string>(reply);
        return result;
    }

    if (cmdID == TMCmd::eCmdUploadDiags && mCollaborators.handlers.printDevices)
        mCollaborators.handlers.printDevices();

    std::string details;
    {
        // A file that the command names is opened as the client's user.
        const ClientFiles::Scope client([&] { return PeerUidOf(cmdID, peerUid); });
        result = device->processCommand(request, details);
    }
    SetResult(reply, result);
    reply[kResultDetails].SetNodeValue(details);
    replyText = static_cast<std::string>(reply);

    // What the device reports has changed: it is asked for a forced update
    // (routed like any command) before the client gets its reply. The
    // nested command's own answer goes nowhere.
    if (result.GetCode() == kTWXSuccess && TMCmd::IsForceUpdateRequired(cmdID)) {
        TMCmd forceUpdate(TMCmd::eCmdForceUpdate);
        forceUpdate["ESAID"] = esaID;
        std::string dropped;
        Route(static_cast<std::string>(forceUpdate), dropped, CmdAdapter::PeerUid(), false);
    }
    return result;
}

TWXError ServiceCmdRouter::Unavailable(int cmdID)
{
    UTrace::TraceError("ServiceCmdRouter::RouteCommand() - %s is not available in this service",
                       TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(cmdID)).c_str());
    return TWXError(kTWXDeviceNotAvailable);
}

uid_t ServiceCmdRouter::PeerUidOf(int cmdID, const CmdAdapter::PeerUid& peerUid)
{
    const std::optional<uid_t> uid = peerUid ? peerUid() : std::nullopt;
    if (uid)
        return *uid;
    UTrace::TraceError("ServiceCmdRouter::RouteCommand() - The user of the client of %s is unknown",
                       TMCmd::GetCmdName(static_cast<TMCmd::ECommands>(cmdID)).c_str());
    return kUnknownPeerUid;
}

bool ServiceCmdRouter::RouteServiceCommand(int cmdID, TMCmd& requestRecord, TMCmd& replyRecord, TWXError& outcome,
                                           const CmdAdapter::PeerUid& clientUid)
{
    // The commands that the service answers itself. A command whose
    // subsystem handler is not installed answers code 12 and runs nothing;
    // kClientUid: the handler acts for the client's user, whose uid is found
    // first.
    struct ServiceHandler {
        // Whether the subsystem's handler is installed; null: the router's own.
        bool (*installed)(const Handlers& handlers);
        void (*run)(ServiceCmdRouter& router, const TMCmd& record, TMCmd& request, TMCmd& reply, TWXError& result,
                    uid_t peerUid);
    };
    static constexpr CommandEntry<ServiceHandler> kCommands[] = {
        {TMCmd::eCmdGetVersion,
         {nullptr,
          [](ServiceCmdRouter&, const TMCmd&, TMCmd&, TMCmd& reply, TWXError&, uid_t) {
              reply[kResultDetails].SetNodeValue(kVersionText);
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdSendDashboardTestEmail,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.sendTestEmail); },
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd& request, TMCmd& reply, TWXError& result, uid_t) {
              std::string details;
              result = router.mCollaborators.handlers.sendTestEmail(request, details);
              reply[kResultDetails].SetNodeValue(details);
          }},
         CommandFlags::kNone,
         {kMailPort, kMailAuthentication, kMailTLS}},
        {TMCmd::eCmdGetReservedDriveLetters,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.reservedDrives); },
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd&, TMCmd& reply, TWXError& result, uid_t) {
              std::string document;
              result = router.GetReservedDriveLetters(document);
              reply[kResultDetails].SetNodeValue(document);
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdUpdateUserEmailSetting,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.updateEmailSetting); },
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd& request, TMCmd&, TWXError& result, uid_t peerUid) {
              result = router.mCollaborators.handlers.updateEmailSetting(request, peerUid);
          }},
         CommandFlags::kClientUid,
         {kMailUser, Optional("EnableEmailAlerts", kDecimalFlagParam), kMailPort, kMailAuthentication, kMailTLS,
          Optional("TypeOfAlert", kAlertLevelParam)}},
        {TMCmd::eCmdGetUserEmailSettings,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.getEmailSettings); },
          [](ServiceCmdRouter& router, const TMCmd& record, TMCmd&, TMCmd& reply, TWXError& result, uid_t peerUid) {
              std::string details;
              result = router.mCollaborators.handlers.getEmailSettings(Param(record, "LoggedInUserName").GetNodeText(),
                                                                       details, peerUid);
              reply[kResultDetails].SetNodeValue(details);
          }},
         CommandFlags::kClientUid, {kMailUser}},
        {TMCmd::eCmdGetDevices,
         {nullptr,
          [](ServiceCmdRouter&, const TMCmd&, TMCmd&, TMCmd& reply, TWXError& result, uid_t) {
              std::vector<std::wstring> ids;
              getESAIDs(ids);
              std::string document;
              if (!MakeDeviceListXML(ids, document))
                  result = TWXError(kTWXFailed);
              reply[kResultDetails].SetNodeValue(document);
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdEnableAutoDiscovery,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.enableAutoDiscovery); },
          [](ServiceCmdRouter& router, const TMCmd& record, TMCmd&, TMCmd&, TWXError& result, uid_t) {
              result = router.mCollaborators.handlers.enableAutoDiscovery(Param(record, "Value").GetNodeBool());
          }},
         CommandFlags::kNone,
         {Required("Value", kBooleanParam)}},
        {TMCmd::eCmdIsAutoDiscoveryEnabled,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.isAutoDiscoveryEnabled); },
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd&, TMCmd& reply, TWXError&, uid_t) {
              reply[kResultDetails]["Value"].SetNodeValue(
                  router.mCollaborators.handlers.isAutoDiscoveryEnabled() ? "1" : "0");
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdAddManualDiscoveryIP,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.addManualDiscoveryIP); },
          [](ServiceCmdRouter& router, const TMCmd& record, TMCmd&, TMCmd&, TWXError& result, uid_t) {
              result = router.mCollaborators.handlers.addManualDiscoveryIP(Param(record, "Value").GetNodeTextW(),
                                                                           Param(record, "Enabled").GetNodeBool());
          }},
         CommandFlags::kNone,
         // Without the flag the address would be disabled, and its unit
         // removed.
         {kDiscoveryAddress, Required("Enabled", kBooleanParam)}},
        {TMCmd::eCmdRemoveManualDiscoveryIP,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.removeManualDiscoveryIP); },
          [](ServiceCmdRouter& router, const TMCmd& record, TMCmd&, TMCmd&, TWXError& result, uid_t) {
              result = router.mCollaborators.handlers.removeManualDiscoveryIP(Param(record, "Value").GetNodeTextW());
          }},
         CommandFlags::kNone, {kDiscoveryAddress}},
        {TMCmd::eCmdGetManualDiscoveryIPList,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.getManualDiscoveryIPList); },
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd&, TMCmd& reply, TWXError& result, uid_t) {
              result = router.mCollaborators.handlers.getManualDiscoveryIPList(reply);
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdGetOSInfo,
         {nullptr,
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd&, TMCmd& reply, TWXError& result, uid_t) {
              std::string document;
              if (!MakeOSInfoXML(router.mCollaborators.isJavaInstalled && router.mCollaborators.isJavaInstalled(),
                                 document))
                  result = TWXError(kTWXFailed);
              reply[kResultDetails].SetNodeValue(document);
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdGetTMDiagFilePath,
         {nullptr,
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd&, TMCmd& reply, TWXError&, uid_t) {
              reply[kResultDetails].SetNodeValue(
                  router.mCollaborators.traceFilePath ? router.mCollaborators.traceFilePath() : std::string());
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdGetAllDevicesStatusXML,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.getAllDevicesStatusXML); },
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd&, TMCmd& reply, TWXError& result, uid_t) {
              std::string document;
              result = router.mCollaborators.handlers.getAllDevicesStatusXML(document);
              if (result.IsSuccess())
                  reply[kResultDetails].SetNodeValue(document);
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdUploadFileToSupport,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.startUpload); },
          [](ServiceCmdRouter& router, const TMCmd& record, TMCmd&, TMCmd& reply, TWXError&, uid_t peerUid) {
              // "Ok" whatever the parameters: the upload reports on its own.
              const UXMLNode params = record[kParams];
              router.mCollaborators.handlers.startUpload(params.IsValid() ? params.GetXMLText() : std::string(),
                                                         peerUid);
              reply[kResultDetails].SetNodeValue(kUploadAnswer);
          }},
         CommandFlags::kClientUid},
        {TMCmd::eCmdCancelUploadToSupport,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.cancelUpload); },
          [](ServiceCmdRouter& router, const TMCmd&, TMCmd&, TMCmd& reply, TWXError&, uid_t) {
              router.mCollaborators.handlers.cancelUpload();
              reply[kResultDetails].SetNodeValue(kUploadAnswer);
          }},
         CommandFlags::kNone},
        {TMCmd::eCmdGetRegisteredEmail,
         {[](const Handlers& handlers) { return static_cast<bool>(handlers.getRegisteredEmail); },
          [](ServiceCmdRouter& router, const TMCmd& record, TMCmd&, TMCmd& reply, TWXError& result, uid_t) {
              std::string email;
              result = router.mCollaborators.handlers.getRegisteredEmail(Param(record, "ESAID").GetNodeText(), email);
              reply[kResultDetails]["EmailSettings"].SetNodeValue(email);
          }},
         // The serial number of the unit whose registration is looked up.
         CommandFlags::kNone, {Required("ESAID", kTextParam)}},
    };
    static_assert(HasUniqueIds(kCommands));

    const CommandEntry<ServiceHandler>* entry = FindCommand(kCommands, cmdID);
    if (!entry)
        return false;
    if (entry->handler.installed && !entry->handler.installed(mCollaborators.handlers)) {
        outcome = Unavailable(cmdID);
        return true;
    }
    if (!ParamsFit(*entry, requestRecord)) {
        outcome = TWXError(kTWXInvalidArgument);
        return true;
    }
    const uid_t uid = entry->Has(CommandFlags::kClientUid) ? PeerUidOf(cmdID, clientUid) : kUnknownPeerUid;
    entry->handler.run(*this, requestRecord, requestRecord, replyRecord, outcome, uid);
    return true;
}

TWXError ServiceCmdRouter::GetReservedDriveLetters(std::string& xml)
{
    xml.clear();
    if (!mCollaborators.handlers.reservedDrives)
        return Unavailable(TMCmd::eCmdGetReservedDriveLetters);
    const std::set<std::wstring> drives = mCollaborators.handlers.reservedDrives();

    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, kDriveLettersRootName)) {
        UTrace::TraceError("ServiceCmdRouter::GetReservedDriveLetters() - Unable to create XML document");
        return TWXError(kTWXBadXML);
    }
    int index = 0;
    for (const std::wstring& drive : drives) {
        UXMLNode entry;
        if (document.mRoot.InsertChild(("D" + std::to_string(index++)).c_str(), entry))
            entry = drive;
    }
    TWXError result;
    if (!document.GetXML(xml)) {
        xml.clear();
        result = TWXError(kTWXFailed);
    }
    UTrace::TraceSimple("ServiceCmdRouter::GetReservedDriveLetters() - Reserved Drive XML =\n%s", xml.c_str());
    return result;
}
