#pragma once
// The command router: every command record that a dashboard client sends on
// a command connection comes here, on that connection's own thread. It waits
// until the transport manager has finished starting (at most 300 s, then it
// goes on regardless), answers the commands that concern the service itself
// (version, device list, platform information, trace-file path and those of
// the subsystems installed as handlers) and hands every other command to the
// active device named by the record's "ESAID". After a device command that
// succeeded and that changes what the device reports, the same device is
// also asked for a forced update before the reply goes back. The reply is a
// new record for the request's command id holding "Result" (the packed
// result) and "ResultDetails", each created at its first use, so that
// service commands carry "ResultDetails" before "Result" and device commands
// the other way round.
//
// The service runs as root for every user of the host, so a client command
// that changes something (a unit, the host, a share or the service's
// settings) or reads what carries a secret is taken only from a privileged
// client: root, the user logged in at the console, or a member of the group
// that the setting "Software_Movra_TM_AdminGroup" names (none by default).
// One table says which ids those are; any other client gets code 1 with a
// trace line naming its uid and the command, and nothing reaches a device or
// a handler. The commands that only read stay open to every local client.
//
// The commands that act for a host user (storing and reading a user's e-mail
// settings, uploading a file of the user's) get the uid of the client's user,
// which the command connection finds; when it cannot be found they get
// kUnknownPeerUid, for which every check of the user's rights fails. The uid
// is looked up at most once per command, and only for these commands and the
// privileged ones. Device commands run in a ClientFiles scope of that user: a
// file that the command names (an archive, a log, a firmware image) is opened
// as the client's user.
//
// The router keeps no state between commands and takes no lock: several
// connections route at once, device commands are ordered by each device's
// command lock, and the handlers take their own locks. Its collaborators
// (the handlers of the subsystems that answer service-level commands, the
// start-up wait and the host queries) are set at construction; a command
// whose handler is not installed answers code 12 (not available), as a
// device command for an unknown device does.
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/TWXError.h"
#include "TransportManager/QVService/CmdAdapter.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

class ESADevice;

class ServiceCmdRouter {
public:
    // How often, and how long each time, a command waits for the transport
    // manager to be initialised.
    static constexpr int kInitializeWaitTries = 300;
    static constexpr unsigned kInitializeWaitMilliseconds = 1000;
    // The service's version, the answer to eCmdGetVersion.
    static constexpr const char* kVersionText = kTMVersionString;
    // The platform document (eCmdGetOSInfo) and its texts.
    static constexpr const char* kOSInfoRootName = "ESATMDevices";
    static constexpr const char* kOSFamilyWindows = "Windows";
    static constexpr const char* kOSFamilyMac = "Mac OS X";
    static constexpr const char* kInstalledJava = "Java";
    // The reserved drives document (eCmdGetReservedDriveLetters).
    static constexpr const char* kDriveLettersRootName = "DriveLetters";
    // The answer of the upload commands.
    static constexpr const char* kUploadAnswer = "Ok";
    // The uid handed on when the client's user cannot be found: no host
    // user has it (the kernel keeps it to mean "no change").
    static constexpr uid_t kUnknownPeerUid = static_cast<uid_t>(-1);

    // The service-level commands that belong to other subsystems; each
    // subsystem installs its own. Empty: the command answers code 12.
    struct Handlers {
        // eCmdSendDashboardTestEmail: the request, the details out.
        std::function<TWXError(TMCmd& request, std::string& details)> sendTestEmail;
        // eCmdUpdateUserEmailSetting: the request, the uid of the client's
        // user.
        std::function<TWXError(TMCmd& request, uid_t peerUid)> updateEmailSetting;
        // eCmdGetUserEmailSettings: "Params"/"LoggedInUserName", the details
        // out, the uid of the client's user.
        std::function<TWXError(const std::string& userName, std::string& details, uid_t peerUid)> getEmailSettings;
        // eCmdGetReservedDriveLetters: the reserved drive names of the
        // console user.
        std::function<std::set<std::wstring>()> reservedDrives;
        // eCmdEnableAutoDiscovery: "Params"/"Value" as a boolean.
        std::function<TWXError(bool enable)> enableAutoDiscovery;
        // eCmdIsAutoDiscoveryEnabled.
        std::function<bool()> isAutoDiscoveryEnabled;
        // eCmdAddManualDiscoveryIP: "Params"/"Value", "Params"/"Enabled".
        std::function<TWXError(const std::wstring& address, bool enabled)> addManualDiscoveryIP;
        // eCmdRemoveManualDiscoveryIP: "Params"/"Value".
        std::function<TWXError(const std::wstring& address)> removeManualDiscoveryIP;
        // eCmdGetManualDiscoveryIPList: writes its list into the reply.
        std::function<TWXError(TMCmd& reply)> getManualDiscoveryIPList;
        // eCmdGetAllDevicesStatusXML: the document out.
        std::function<TWXError(std::string& document)> getAllDevicesStatusXML;
        // Before eCmdUploadDiags goes to its device: a listing of every
        // device into the trace.
        std::function<void()> printDevices;
        // eCmdUploadFileToSupport: the request's "Params" element as XML
        // text and the uid of the client's user (the file is read with that
        // user's rights); returns at once, the upload runs on its own thread.
        std::function<void(const std::string& params, uid_t peerUid)> startUpload;
        // eCmdCancelUploadToSupport: returns when a running upload has ended.
        std::function<void()> cancelUpload;
        // eCmdGetRegisteredEmail: "Params"/"ESAID", the address out.
        std::function<TWXError(const std::string& esaID, std::string& email)> getRegisteredEmail;
    };

    struct Collaborators {
        Handlers handlers;
        // The active device that a command's "ESAID" names; null when there
        // is none. Default: the transport manager's registry
        // (ServiceDevice).
        std::function<ESADevice*(const std::wstring& esaID)> findDevice = &ServiceCmdRouter::ServiceDevice;
        // One pause of the start-up wait; false when the process-wide stop
        // ended it, which ends the wait.
        std::function<bool(unsigned milliseconds)> sleep = &UThread::SafeSleep;
        int initializeWaitTries = kInitializeWaitTries;
        // Whether the platform document names Java.
        std::function<bool()> isJavaInstalled = &Utils::IsJavaInstalled;
        // The trace file now open.
        std::function<std::string()> traceFilePath = &UTrace::GetCurrentTraceFilePath;
        // Whether the client of that uid may run the privileged commands.
        // Empty: QVSvcUtils::MayChange (root, the console user, the
        // administrators' group).
        std::function<bool(uid_t uid)> mayChange;
    };

    // What the service runs with: the host's queries and the handlers of
    // the subsystems: the e-mail settings and test mail, the console user's
    // reserved drives, the registry's discovery settings, status of all
    // devices and device table, and the support upload. A registry command
    // while the transport manager has no registry answers code 12.
    static Collaborators DefaultCollaborators();
    // The active device of the id in the transport manager's registry; null
    // when there is no registry or no such device.
    static ESADevice* ServiceDevice(const std::wstring& esaID);

    ServiceCmdRouter();
    explicit ServiceCmdRouter(Collaborators collaborators);

    // Routes one command record (its XML text) and writes the reply
    // record's XML text; answers the result, which the caller may ignore.
    // peerUid finds the client's user for the commands that act for one;
    // without it (or when it finds none) they get kUnknownPeerUid.
    TWXError RouteCommand(const std::string& request, std::string& reply,
                          const CmdAdapter::PeerUid& peerUid = CmdAdapter::PeerUid());
    // The "DriveLetters" document of the console user's reserved drives:
    // "D0", "D1", ... in sorted order. Code 0; 1 when the text cannot be
    // written, 9 when the document cannot be made, 12 without a source of
    // reserved drives.
    TWXError GetReservedDriveLetters(std::string& xml);

    // The router as a command connection calls it; the router lives as long
    // as any connection holds the function.
    static CmdAdapter::Router MakeRouter(Collaborators collaborators);

    // Whether the command id changes a unit, the host, a share or the
    // service's settings, or reads what may carry a secret: the table of the
    // ids 0 to 88. Any other id is not in it and keeps its answer (a device
    // does not know it).
    static bool ChangesSomething(int cmdID);
    // Whether the request may come only from a privileged client: its id
    // changes something, or it is a configuration read that asks for more
    // than the general, network and shares sections (the others may carry
    // the unit's administrator, mail or application credentials).
    static bool IsPrivileged(int cmdID, const TMCmd& request);
    // The uid of the client's user for the command; kUnknownPeerUid, traced,
    // when it cannot be found.
    static uid_t PeerUidOf(int cmdID, const CmdAdapter::PeerUid& peerUid);

private:
    // Routes a client's command, or (fromClient false) the router's own
    // forced update after a device command, which is not checked again.
    TWXError Route(const std::string& request, std::string& reply, const CmdAdapter::PeerUid& peerUid,
                   bool fromClient);
    // Waits while the transport manager is not initialised.
    void WaitForTransportManager();
    // A service-level command: true when the id is one, with the reply and
    // the result filled in.
    bool RouteServiceCommand(int cmdID, TMCmd& request, TMCmd& reply, TWXError& result,
                             const CmdAdapter::PeerUid& peerUid);
    // The answer of a service command whose subsystem is not installed.
    static TWXError Unavailable(int cmdID);

    Collaborators mCollaborators;
};
