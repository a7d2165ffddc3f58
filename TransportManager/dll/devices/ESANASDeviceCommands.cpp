// The NAS device's command dispatcher and the commands it carries out itself:
// shutdown, restart and reset with their share unmounting and the device's
// own removal, share mounting and user login through the share manager,
// configuration changes with the credential follow-up, firmware from an image
// or a package; and the configuration reads and the password check that the
// share manager asks for without the command lock.
#include <algorithm>
#include <cstring>
#include <string>

#include "TMShared/CommandTable.h"
#include "TMShared/VendorSettings.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/StringConversions.h"
#include "shared/UCrypto.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

namespace {

using CommandParams::Params;
using CommandParams::ParamFlag;
using CommandParams::ParamWideText;

// The element of a login record's "Params" that holds the user and password.
constexpr char kLoginElement[] = "TWXNasMovraLoginLogout";
// The configuration document's sections that call for a follow-up.
constexpr char kAdminConfig[] = "TWXNasAdminConfig";
// SetConfig follows a change of kAdminConfig with updateCredentials and a change of this section
// with an immediate push of the cached document to the clients; a document may carry both
// sections.
constexpr char kShareConfig[] = "TWXShareConfig";

}  // namespace

// ---------------------------------------------------------------- dispatch

TWXError ESANASDevice::processCommand(TMCmd& record, std::string& replyText)
{
    // Checked before any lock or lookup, so once PowerCommand or Reset has disabled the device,
    // every command is turned away, the poll included.
    if (mDisabled.load())
        return TWXError(kTWXFailed);
    // The record converts to its command id; the int is used for both the table lookup and the
    // trace of commands passed on to the base.
    const int cmdID = static_cast<TMCmd::ECommands>(record);

    // The NAS device's own commands; every other id goes to the base device
    // under the command lock.
    using Handler = TWXError (*)(ESANASDevice& device, TMCmd& cmd, std::string& reply);
    // The unit's own commands, whose answer the client does not get.
    constexpr Handler kPassThrough = [](ESANASDevice& device, TMCmd& cmd, std::string&) {
        // A null reply leaves the client's reply string as the dispatcher handed it.
        return device.CmdPassThrough(cmd, nullptr);
    };
    // The unit's own commands that answer with a text or a document.
    constexpr Handler kPassThroughWithReply = [](ESANASDevice& device, TMCmd& cmd, std::string& reply) {
        return device.CmdPassThrough(cmd, &reply);
    };
    // Each entry pairs an id with its handler, whether the dispatcher holds mCommandLock around
    // it, and the parameters it declares as required or optional.
    static constexpr CommandEntry<Handler> kCommands[] = {
        // The poll waits for the unit's next status frame: commands must not
        // wait for it.
        {TMCmd::eCmdDoPoll,
         [](ESANASDevice& device, TMCmd&, std::string&) {
             device.DoTimeoutPolling();
             // The poll's own outcome is not reported: the record always succeeds.
             return TWXError(kTWXSuccess);
         },
         CommandFlags::kNone},
        // The client's image is read before the lock: a file that is slow or
        // refused never holds the unit's other commands.
        {TMCmd::eCmdInstallFirmware,
         [](ESANASDevice& device, TMCmd& cmd, std::string& reply) {
             // The lock is passed in rather than held by the dispatcher (kNone), so the install
             // decides itself when to take it.
             return device.InstallClientFirmware(cmd, reply, &device.mCommandLock);
         },
         CommandFlags::kNone, {Required("Path", kPathParam)}},
        {TMCmd::eCmdRepair, kPassThrough, CommandFlags::kCommandLock},
        {TMCmd::eCmdSetFlashConfig, kPassThrough, CommandFlags::kCommandLock},
        {TMCmd::eCmdIdentify, kPassThrough, CommandFlags::kCommandLock},
        {TMCmd::eCmdSyncNow, kPassThrough, CommandFlags::kCommandLock},
        {TMCmd::eCmdStopSync, kPassThrough, CommandFlags::kCommandLock},
        {TMCmd::eCmdRunESACommand, kPassThrough, CommandFlags::kCommandLock, {Required("ESACommand", kTextParam)}},
        {TMCmd::eCmdForceRepair, kPassThrough, CommandFlags::kCommandLock},
        {TMCmd::eCmdSendTestEmail, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdGetMovraSyncSummaryLog, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdGetMovraSyncDetailedLog, kPassThroughWithReply, CommandFlags::kCommandLock,
         {Required("DetailedLogPath", kPathParam)}},
        {TMCmd::eCmdGetSysInfo, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdGetPerformance, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdGetFanInfo, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdGetPowerInfo, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdGetMovraAppsStatus, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdMovraAppsAction, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdGetSessionIPAddress, kPassThroughWithReply, CommandFlags::kCommandLock},
        {TMCmd::eCmdRestart,
         [](ESANASDevice& device, TMCmd& cmd, std::string& reply) { return device.Restart(cmd, reply); },
         CommandFlags::kCommandLock, {Optional("ForceRestart", kBooleanParam)}},
        {TMCmd::eCmdStandby,
         [](ESANASDevice&, TMCmd&, std::string& reply) {
             // Standby is not a command of the unit: the reply is emptied and the record refused
             // as an invalid argument.
             reply.clear();
             return TWXError(kTWXInvalidArgument);
         },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdShutdown,
         [](ESANASDevice& device, TMCmd& cmd, std::string& reply) { return device.Shutdown(cmd, reply); },
         CommandFlags::kCommandLock, {Optional("ForceShutdown", kBooleanParam)}},
        {TMCmd::eCmdReset, [](ESANASDevice& device, TMCmd& cmd, std::string&) { return device.Reset(cmd); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdUploadDiags,
         [](ESANASDevice& device, TMCmd& cmd, std::string&) {
             // The "Path" parameter is read as wide text; without an adapter the command is not
             // implemented.
             return device.mAdapter ? device.mAdapter->uploadDiagnosticsFiles(ParamWideText(cmd, "Path"))
                                    : TWXError(kTWXNotImplemented);
         },
         CommandFlags::kCommandLock, {Required("Path", kPathParam)}},
        {TMCmd::eCmdModeSense, [](ESANASDevice&, TMCmd&, std::string&) { return TWXError(kTWXNotImplemented); },
         CommandFlags::kCommandLock},
    };
    // A duplicated id fails the build instead of leaving a second entry unreachable.
    static_assert(HasUniqueIds(kCommands));

    // The lambda runs only for ids absent from kCommands; the dispatcher is handed mCommandLock
    // for that case as well.
    return DispatchKindCommand(kCommands, cmdID, mCommandLock, *this, record, replyText, [&] {
        UTrace::TraceSimple("ESANASDevice::processCommand - Passing command %u to base class",
                            static_cast<unsigned>(cmdID));
        return ESADevice::processCommand(record, replyText);
    });
}

TWXError ESANASDevice::CmdPassThrough(TMCmd& cmd, std::string* reply)
{
    // Without an adapter, which InitializeDevice may fail to pick for an unknown product id, no
    // command reaches the unit.
    if (!mAdapter) {
        UTrace::TraceSimple(L"ESANASDevice::CmdPassThrough - device %ls has no adapter for command %d",
                            mESAID.c_str(), static_cast<int>(static_cast<TMCmd::ECommands>(cmd)));
        return TWXError(kTWXNotImplemented);
    }
    return mAdapter->processCommand(cmd, reply);
}

// The set commands drop the unit's answer; the get commands below forward it into the client's
// reply.
TWXError ESANASDevice::SetAdmin(TMCmd& cmd) { return CmdPassThrough(cmd, nullptr); }

TWXError ESANASDevice::GetAdmin(TMCmd& cmd, std::string& reply) { return CmdPassThrough(cmd, &reply); }

TWXError ESANASDevice::SetDimming(TMCmd& cmd) { return CmdPassThrough(cmd, nullptr); }

TWXError ESANASDevice::GetDimming(TMCmd& cmd, std::string& reply) { return CmdPassThrough(cmd, &reply); }

TWXError ESANASDevice::GetConfig(TMCmd& cmd, std::string& reply) { return CmdPassThrough(cmd, &reply); }

// ---------------------------------------------------------------- shutdown, restart, reset

TWXError ESANASDevice::SafeToShutdown(bool force)
{
    // A forced command skips reading the cached document altogether.
    if (force)
        return TWXError(kTWXSuccess);
    const std::string xml = CachedXML();
    // The default of 6 makes a missing document, one that does not parse, and one without the
    // element all count as safe.
    uint32_t status = kMNASStatusUnknown;
    UXMLDocument doc;
    if (!xml.empty() && doc.LoadXML(xml)) {
        const UXMLNode node = ESAStatusDocument::Child(doc.mRoot, "MNASStatus");
        // An element with empty text also keeps 6.
        if (!node.GetNodeText().empty())
            status = static_cast<uint32_t>(node.GetNodeUINT64());
    }
    // Only exactly 3 refuses: a status of 2 or 6 gives success, 3 gives
    // kTWXUnsafeDeviceShutdownOrRestart.
    return TWXError(status == kMNASStatusUnsafe ? kTWXUnsafeDeviceShutdownOrRestart : kTWXSuccess);
}

TWXError ESANASDevice::Shutdown(TMCmd& cmd, std::string&) { return PowerCommand(cmd, "ForceShutdown"); }

TWXError ESANASDevice::Restart(TMCmd& cmd, std::string&) { return PowerCommand(cmd, "ForceRestart"); }

TWXError ESANASDevice::PowerCommand(TMCmd& cmd, const char* forceFlag)
{
    // Shutdown and restart name their force flags differently; the same record then goes on to the
    // unit.
    const TWXError safe = SafeToShutdown(ParamFlag(cmd, forceFlag));
    if (!safe.IsSuccess())
        return safe;
    NASShareManagerServices* shares = context().shares();
    // The unit takes its shares with it; what could not be unmounted is
    // mounted again once it is back.
    if (shares)
        (void)shares->UnmountAll(getSerialNumber());
    // The unit gets the record as the client sent it, force flag included.
    const TWXError result = CmdPassThrough(cmd, nullptr);
    // A unit that went away with the command has done it as well.
    if (result.IsSuccess() || !isConnected()) {
        mDisabled.store(true);
        setState(kStateShutDown);
        // The device thread's force-update event is fired so that the thread acts on the new state
        // without waiting for its next frame.
        mESADeviceThread.FireForceUpdateEvent();
        // Removal is asynchronous: the device object still exists when this command returns.
        if (ESATransportManagerServices* manager = context().transportManager())
            manager->RemoveESADeviceAsync(this);
    }
    // When the link dropped, a failed result can come back even though the device has been
    // disabled and its removal started.
    return result;
}

// Unlike shutdown and restart, a reset is never checked against the unit's status and has no force
// flag.
TWXError ESANASDevice::Reset(TMCmd& cmd)
{
    NASShareManagerServices* shares = context().shares();
    if (shares)
        (void)shares->UnmountAll(getSerialNumber());
    const TWXError result = CmdPassThrough(cmd, nullptr);
    // Stored share settings go only when the unit took the reset; the device is disabled only when
    // there is a manager to remove it.
    if (result.IsSuccess()) {
        if (shares)
            shares->ClearAll(this);
        if (ESATransportManagerServices* manager = context().transportManager()) {
            mDisabled.store(true);
            manager->RemoveESADeviceAsync(this);
        }
    }
    // Whatever the unit did, its stream is not to be trusted any more: the
    // polls count failed reads until the device is removed.
    disconnect();
    return result;
}

// ---------------------------------------------------------------- shares and logins

TWXError ESANASDevice::Mount(TMCmd& cmd)
{
    // "MountID" names the share and "Path" is where it is mounted on the host.
    const std::wstring share = ParamWideText(cmd, "MountID");
    const std::wstring mountPoint = ParamWideText(cmd, "Path");
    // MountShare fills code, but the outcome rests on its bool result alone.
    uint32_t code = 0;
    NASShareManagerServices* shares = context().shares();
    // A missing share manager counts as a failed mount.
    if (!shares || !shares->MountShare(this, share, mountPoint, code)) {
        UTrace::TraceError("ESANASDevice::Mount() - Failed with error %u", 1u);
        return TWXError(kTWXFailed);
    }
    return TWXError(kTWXSuccess);
}

TWXError ESANASDevice::Unmount(TMCmd& cmd)
{
    const std::wstring share = ParamWideText(cmd, "MountID");
    uint32_t code = 0;
    NASShareManagerServices* shares = context().shares();
    if (!shares || !shares->UnmountShare(this, share, code)) {
        UTrace::TraceError("ESANASDevice::Unmount() - Failed with error %u", 1u);
        // A failed unmount, or a missing share manager, is reported as kTWXShareDisconnectFailed
        // rather than kTWXFailed.
        return TWXError(kTWXShareDisconnectFailed);
    }
    return TWXError(kTWXSuccess);
}

TWXError ESANASDevice::DeviceLogin(TMCmd& cmd)
{
    // The unit checks the credentials first; its error is returned as it is, and the share manager
    // is not told.
    const TWXError checked = CmdPassThrough(cmd, nullptr);
    if (!checked.IsSuccess()) {
        UTrace::TraceError("ESANASDevice::DeviceLogin - Authentication failed");
        return checked;
    }
    NASShareManagerServices* shares = context().shares();
    // Read before the login is stored, and handed to MNASUserLogin together with the login.
    const bool adminChanged = shares && shares->IsAdminNameChanged(this);
    // A record of another id ends after the unit's check, with nothing stored or mounted.
    if (cmd == TMCmd::eCmdDeviceLogin) {
        const std::string login =
            ESAStatusDocument::MarkupOf(ESAStatusDocument::Child(Params(cmd), kLoginElement));
        if (!shares || !shares->MNASUserLogin(this, login, adminChanged)) {
            UTrace::TraceError("ESANASDevice::DeviceLogin - User login failed");
            return TWXError(kTWXLogoutUnMountFailed);
        }
    }
    return TWXError(kTWXSuccess);
}

TWXError ESANASDevice::DeviceLogout()
{
    // Without a share manager nothing was mounted.
    NASShareManagerServices* shares = context().shares();
    return shares ? shares->MNASUserLogout(this) : TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- configuration

TWXError ESANASDevice::SetConfig(TMCmd& cmd, std::string& reply)
{
    // The adapter gets the device's firmware facts along with the record.
    const TWXError result =
        mAdapter ? mAdapter->setConfig(cmd, reply, mFirmwareInfo) : TWXError(kTWXNotImplemented);
    if (!result.IsSuccess()) {
        // The unit may answer with a configuration document.
        UTrace::TraceError("ESANASDevice::SetConfig - command failure because of %s",
                           MaskPasswordsInXMLText(reply).c_str());
        return result;
    }
    // The text of "Params" is itself the configuration document the unit took, so it is parsed
    // again here.
    const std::string config = Params(cmd).GetNodeText();
    UXMLDocument doc;
    if (!doc.LoadXML(config)) {
        UTrace::TraceError("ESANASDevice::SetConfig - Failed to parse the params XML");
        // The unit has already taken the change, so the result is still success; only the
        // follow-ups are skipped.
        return TWXError(kTWXSuccess);
    }
    // Credentials are handled before the push, and both run under the command lock held by the
    // dispatcher.
    if (doc.mRoot.DoesNodeExist(kAdminConfig))
        updateCredentials(config);
    // Clients see the new shares at once.
    if (doc.mRoot.DoesNodeExist(kShareConfig))
        doOutOfBandESAUpdate();
    return TWXError(kTWXSuccess);
}

bool ESANASDevice::CredentialKey(uint8_t (&key)[kCredentialKeySize]) const
{
    const std::string serial = toNarrowString(getSerialNumber());
    // The serial needs at least 3 + 9 = 12 characters; for a 12-character serial, characters 3 to
    // 11 are used.
    if (serial.size() < kCredentialKeySerialStart + kCredentialKeySerialChars)
        return false;
    const std::string fixed = GetNASCredentialKeyBytes();
    // With 9 serial characters in a 16-byte key, the fixed part must be 7 bytes; the runtime check
    // below holds the returned string to that length.
    static_assert(kCredentialKeySerialChars + sizeof kNASCredentialKeyBytes == kCredentialKeySize);
    if (fixed.size() != kCredentialKeySize - kCredentialKeySerialChars)
        return false;
    // key[0..8] holds the serial characters from position 3, and key[9..15] holds the fixed bytes.
    std::memcpy(key, serial.data() + kCredentialKeySerialStart, kCredentialKeySerialChars);
    std::memcpy(key + kCredentialKeySerialChars, fixed.data(), fixed.size());
    return true;
}

void ESANASDevice::updateCredentials(const std::string& config)
{
    UXMLDocument doc;
    // Parsed again so that any configuration document can be passed in; one without the
    // administrator section changes nothing.
    if (!doc.LoadXML(config) || !doc.mRoot.DoesNodeExist(kAdminConfig))
        return;
    const UXMLNode admin = ESAStatusDocument::Child(doc.mRoot, kAdminConfig);
    const std::wstring newUser = ESAStatusDocument::ReadText(admin, "UserName");
    // ValidPassword says whether the document carries a new, encrypted password.
    const bool validPassword = ESAStatusDocument::Child(admin, "ValidPassword").GetNodeBool();

    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    const std::wstring serialNumber = getSerialNumber();
    NASStoredLogins* logins = context().storedLogins();
    // Without stored logins, or without an entry for the console user, the current user is the
    // guest user with an empty password.
    std::wstring user = NASStoredLogins::kGuestUser;
    std::wstring password;
    if (logins)
        logins->GetMNASUsernameAndPassword(consoleUser, serialNumber, user, password);

    // The key is made for this change and kept nowhere.
    uint8_t key[kCredentialKeySize] = {};
    // A key is needed only for a new password; a rename alone goes ahead without one.
    if (validPassword && !CredentialKey(key)) {
        UTrace::TraceError(L"ESANASDevice::updateCredentials - The serial number %ls gives no credential key; "
                           L"the stored login is left as it is",
                           serialNumber.c_str());
        return;
    }

    // Compared with the stored user, or with the guest user when none is stored.
    const bool renamed = newUser != user;
    if (renamed && logins)
        logins->RenameUser(serialNumber, user, newUser);
    user = newUser;

    if (validPassword) {
        std::string decrypted;
        // When decryption fails, the stored password is kept and the relogin still happens.
        if (UCrypto::DecodeAndDecrypt(ESAStatusDocument::Child(admin, "Password").GetNodeText(), key, sizeof key,
                                      decrypted))
            password = toWideString(decrypted);
        // The key and the plaintext are overwritten once the password has been taken over.
        std::memset(key, 0, sizeof key);
        std::fill(decrypted.begin(), decrypted.end(), '\0');
    }

    // The user is logged out and in again only when the name or the password changed.
    if (renamed || validPassword) {
        // Direct calls: the command lock is held already.
        DeviceLogout();
        // The wait of 3000 ms happens with the command lock held, so every other locked command
        // waits at least that long.
        mTiming.safeSleepMilliseconds(kReloginMilliseconds);
        TMCmd login(TMCmd::eCmdDeviceLogin);
        login["ESAID"] = mESAID;
        UXMLNode account = login["Params"][kLoginElement];
        account["UserName"] = user;
        account["Password"] = password;
        // The results of both the logout and the login are ignored; DeviceLogin sends the login to
        // the unit before it reaches the share manager.
        DeviceLogin(login);
    }
}

// ---------------------------------------------------------------- firmware

std::wstring ESANASDevice::FirmwarePlatformName(unsigned productID)
{
    // A product id without an entry gives a null member and an empty name.
    const char* platform = FirmwareMemberOf(kNASFirmwarePlatforms, static_cast<int>(productID));
    return platform ? toWideString(platform) : std::wstring();
}

bool ESANASDevice::InstallFirmware(const std::wstring& path, std::wstring& installedPath)
{
    StTraceFunction trace("ESANASDevice::InstallFirmware");
    // Firmware from a package: the member is picked by the product id's platform name.
    return InstallFirmwareFrom(path, FirmwarePlatformName(getProductID()), "ESANASDevice", installedPath);
}

bool ESANASDevice::installFirmware(const std::wstring& imagePath)
{
    if (!mAdapter) {
        UTrace::TraceError(L"ESANASDevice::installFirmware - device %ls has no adapter", mESAID.c_str());
        return false;
    }
    // A scope object: the installing flag stays set exactly as long as the adapter call runs.
    ESADeviceFirmware::StInstalling installing(mFirmware);
    return mAdapter->installFirmware(imagePath).IsSuccess();
}

// ---------------------------------------------------------------- for the share manager

TWXError ESANASDevice::authenticateUser(const std::wstring& user, const std::wstring& password)
{
    // The same login record that updateCredentials builds, but it only reaches the unit: nothing
    // is stored or mounted.
    TMCmd cmd(TMCmd::eCmdDeviceLogin);
    cmd["ESAID"] = mESAID;
    UXMLNode account = cmd["Params"][kLoginElement];
    account["UserName"] = user;
    // Entities in the password are decoded before it is placed in the record.
    account["Password"] = DecodeXML(password);
    return CmdPassThrough(cmd, nullptr);
}

TWXError ESANASDevice::ReadConfig(TMCmd::ECommands id, const char* parameter, std::string& xml)
{
    TMCmd cmd(id);
    cmd["ESAID"] = mESAID;
    // The element carries its own name as text: for "Network", Params holds
    // <Network>Network</Network>.
    if (parameter)
        cmd["Params"][parameter].SetNodeText(parameter);
    std::string reply;
    const TWXError result = CmdPassThrough(cmd, &reply);
    // On failure, xml keeps what the caller passed in.
    if (result.IsSuccess())
        xml = reply;
    return result;
}

TWXError ESANASDevice::getAdminConfig(std::string& xml) { return ReadConfig(TMCmd::eCmdGetAdminConfig, nullptr, xml); }

TWXError ESANASDevice::getSharesConfig(std::string& xml)
{
    return ReadConfig(TMCmd::eCmdGetSharesConfig, nullptr, xml);
}

// The network configuration is a general eCmdGetConfig read, narrowed to its "Network" element.
TWXError ESANASDevice::getNetworkConfig(std::string& xml) { return ReadConfig(TMCmd::eCmdGetConfig, "Network", xml); }
