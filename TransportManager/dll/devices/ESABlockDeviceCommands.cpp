// The block device's command handlers: the iSCSI administrator account, LUN
// creation and deletion, CHAP secrets, the front-panel dim level, iSCSI
// logins of a LUN, the configuration document, the kernel-interface page,
// LUN renaming and formatting, drive insertion and removal, and the pass-
// through primitives behind the command pass-through and the mode sense.
// The dispatchers run every handler under the device's command lock, so the
// handlers of one device never overlap each other or its poll; the waits
// here (target names, logins before a format, a LUN that has yet to appear)
// happen with that lock held.
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/devices/ESAUnitCommands.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESACreateLUNData.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TransportManager/dll/protocol/esaprotocolhardware.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

namespace {

using CommandParams::HasParam;
using CommandParams::ParamNumber;
using CommandParams::ParamText;
using CommandParams::ParamWideText;
using ESAStatusDocument::Child;
using ESAStatusDocument::ReadUINT64;

// The administrator's user name comes back in a buffer of this size.
constexpr size_t kAdminNameBuffer = 512;

TWXError CodeOf(bool success) { return TWXError(success ? kTWXSuccess : kTWXFailed); }

// Keeps only the low 16 bits of the parameter's number, so 70000 arrives as 4464 (70000 − 65536).
uint16_t Param16(const TMCmd& cmd, const char* name) { return static_cast<uint16_t>(ParamNumber(cmd, name)); }

// Every value is written as a 64-bit number, so the 16-bit MTU and 32-bit addresses go in
// unchanged and ReadUINT64 can read them back.
void AddNumber(UXMLNode& parent, const char* name, uint64_t value)
{
    UXMLNode child;
    parent.InsertChild(name, child);
    child.SetNodeValue64(value);
}

// One iSCSI port of the configuration document.
void AddInterface(UXMLNode& network, const char* name, uint32_t address, uint32_t mask, uint32_t gateway,
                  uint16_t mtu)
{
    // The child names IP, Subnet, Gateway and MTUSize match what ReadInterface reads, so a Network
    // section from GetConfig can be given back to SetConfig as it is.
    UXMLNode port;
    network.InsertChild(name, port);
    AddNumber(port, "IP", address);
    AddNumber(port, "Subnet", mask);
    AddNumber(port, "Gateway", gateway);
    AddNumber(port, "MTUSize", mtu);
}

// One port's settings as read back from a document. Each field stays 0 until ReadInterface fills
// it.
struct PortSettings {
    uint32_t address = 0;
    uint32_t mask = 0;
    uint32_t gateway = 0;
    uint16_t mtu = 0;
};

PortSettings ReadInterface(const UXMLNode& network, const char* name)
{
    const UXMLNode port = Child(network, name);
    PortSettings settings;
    // Each 64-bit value is cut to the record's width: the top 32 bits of an address are dropped,
    // and an MTU keeps only its low 16 bits.
    settings.address = static_cast<uint32_t>(ReadUINT64(port, "IP"));
    settings.mask = static_cast<uint32_t>(ReadUINT64(port, "Subnet"));
    settings.gateway = static_cast<uint32_t>(ReadUINT64(port, "Gateway"));
    settings.mtu = static_cast<uint16_t>(ReadUINT64(port, "MTUSize"));
    return settings;
}

// The document's text as the reply: 0, or 1 when it cannot be produced.
TWXError ReplyWith(const UXMLDocument& doc, std::string& reply)
{
    // The text goes into a local first, so reply is written only when the document could be
    // produced. On failure the caller's reply is left as it was.
    std::string text;
    if (!doc.GetXML(text))
        return TWXError(kTWXFailed);
    reply = text;
    return TWXError(kTWXSuccess);
}

// The comma-separated volume labels. Each starts at its first character that
// is not a blank, tab or CR and runs to the next comma or the end; blanks
// after it stay. An empty text holds no label; a text that ends in a comma
// (with nothing but blanks after it) has an empty last label that cannot be
// cut out: false.
bool SplitLabels(const std::wstring& text, std::vector<std::wstring>& labels)
{
    labels.clear();
    if (text.empty())
        return true;
    size_t position = 0;
    for (;;) {
        // Skips leading blanks, tabs and CRs. For L"A, B" the first label is L"A" (0 to the comma
        // at 1); the scan resumes at 2, skips the blank and takes L"B" up to the end.
        const size_t start = text.find_first_not_of(L" \t\r", position);
        // Only blanks are left after the last comma, as in L"A,", where nothing follows position
        // 2: the empty last label fails the whole list.
        if (start == std::wstring::npos)
            return false;
        const size_t end = text.find(L',', start);
        // Blanks before a comma stay in the label: L"A ,B" yields L"A " and L"B".
        labels.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        UTrace::TraceSimple("ESABlockDevice::DoPartitionFormat: New Drive + Volume Label: %s",
                            toNarrowString(labels.back()).c_str());
        if (end == std::wstring::npos)
            return true;
        // The next label starts just past the comma.
        position = end + 1;
    }
}

}  // namespace

// ---------------------------------------------------------------- administrator account

TWXError ESABlockDevice::SetAdmin(TMCmd& cmd)
{
    StTraceFunction trace("ESABlockDevice::SetAdmin");
    // The unit's numeric result becomes the command's result unchanged.
    return TWXError(processCmdSetiSCSIAdmin(ParamText(cmd, "Username"), ParamText(cmd, "Password")));
}

TWXError ESABlockDevice::GetAdmin(TMCmd&, std::string& reply)
{
    StTraceFunction trace("ESABlockDevice::GetAdmin");
    // Zero-filled so that a name shorter than the buffer stays terminated.
    char userName[kAdminNameBuffer] = {};
    const int code = processCmdGetiSCSIAdmin(userName, sizeof userName);
    // When the unit refuses, its own code is returned and no document is built.
    if (code != kTWXSuccess)
        return TWXError(code);
    UXMLDocument doc;
    // The reply has the form Params/Admin/Username with the name as text. No password is ever put
    // in it.
    if (!doc.CreateEmptyDoc(nullptr, "Params")) {
        UTrace::TraceError("ESABlockDevice::GetAdmin() - Failed to create an empty document");
        return TWXError(kTWXBadXML);
    }
    UXMLNode admin;
    doc.mRoot.InsertChild("Admin", admin);
    UXMLNode user;
    admin.InsertChild("Username", user);
    user.SetNodeText(userName);
    return ReplyWith(doc, reply);
}

TWXError ESABlockDevice::DeviceLogin(TMCmd& cmd)
{
    StTraceFunction trace("ESABlockDevice::DeviceLogin");
    // The unit's code is returned whether or not it succeeded; a failure is only traced here.
    const int code = processCmdLoginAdmin(ParamText(cmd, "Username"), ParamText(cmd, "Password"));
    if (code != kTWXSuccess)
        UTrace::TraceError("ESABlockDevice::DeviceLogin() - Login failed");
    return TWXError(code);
}

// There is nothing to undo on the unit, so this always succeeds.
TWXError ESABlockDevice::DeviceLogout() { return TWXError(kTWXSuccess); }

// ---------------------------------------------------------------- LUNs

TWXError ESABlockDevice::GetNextUniqueLUNID(TMCmd&, std::string& reply)
{
    // The unit hands out the id. The reply is its decimal text, written only on success; CreateLUN
    // parses it back.
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::GetNextUniqueLUNID() - No session found");
        return TWXError(kTWXInvalidArgument);
    }
    uint16_t id = 0;
    const TWXError result = session->getNextUniqueLUNID(id);
    if (result.IsSuccess())
        reply = std::to_string(id);
    return result;
}

TWXError ESABlockDevice::CreateLUN(TMCmd& cmd, std::string& reply)
{
    StTraceFunction trace("ESABlockDevice::CreateLUN");
    // The unit picks the id when the array flag or the extended feature bit says it does.
    // Otherwise the device's own counter supplies it.
    if (isIscsiNembrel() || (mFirmwareInfo.getExtFeatureTable() & kExtFeatureUnitAssignsIDs)) {
        const TWXError result = GetNextUniqueLUNID(cmd, reply);
        if (!result.IsSuccess())
            return result;
    } else {
        // The id is spent whatever the unit answers: a second request never
        // reuses the id of one the unit may have half-made.
        reply = std::to_string(mLUNIDCounter);
        ++mLUNIDCounter;
    }
    const uint8_t flags = static_cast<uint8_t>(ParamNumber(cmd, "Flags"));
    const uint64_t size = ParamNumber(cmd, "Size");
    // The reply holds the decimal text of a 16-bit id, so parsing it back restores the same value,
    // e.g. "42" gives 42. The reply keeps the id even when the create request below fails.
    const uint16_t id = static_cast<uint16_t>(std::strtoul(reply.c_str(), nullptr, 10));

    // Size, flags and id are packed into the fixed kSize-byte block that is sent as the data-out
    // payload.
    const ESACreateLUNData request{size, flags, id};
    std::array<uint8_t, ESACreateLUNData::kSize> data = request.Bytes();
    const ESASystemOperationCDB cdb(SCSIRequest::kDataOut, ESASCSISession::kOpCreateLUN, 0, false, true, true,
                                    ESACreateLUNData::kSize);
    // The length is passed by non-const reference and starts at the full payload size.
    uint32_t length = ESACreateLUNData::kSize;
    return CodeOf(sendCDB(cdb.getCDB(), cdb.getCDBLength(), TM::kCDBTransferDataOut, data.data(), length));
}

// The unique LUN id is cut to 16 bits. The bool result of the delete becomes success or failed.
TWXError ESABlockDevice::DeleteLUN(TMCmd& cmd) { return CodeOf(DeleteUniqueLUN(Param16(cmd, "UniqueLUNID"))); }

TWXError ESABlockDevice::SetCHAP(TMCmd& cmd)
{
    StTraceFunction trace("ESABlockDevice::SetCHAP");
    // The cached update is searched for the first row with this unique id, and that row's LUN
    // number goes into the CHAP page.
    const TM::ESAUpdate cached = getCachedESAUpdate();
    const uint16_t uniqueLUNID = Param16(cmd, "UniqueLUNID");
    ESAProtocol::ESASetCHAP page;
    for (const TM::LUNUpdate& row : cached.mLUNUpdates) {
        if (row.mUniqueLUNID == uniqueLUNID) {
            page.setLUN(row.mLUN);
            break;
        }
    }
    // This relies on the page's LUN reading kNoLUNNumber until setLUN is called, which is what
    // happens when no row matches.
    if (page.getLUN() == ESABlockLUN::kNoLUNNumber) {
        UTrace::TraceError("ESABlockDevice::SetCHAP() - LUN with uniqueID %d not found", static_cast<int>(uniqueLUNID));
        return TWXError(kTWXInvalidArgument);
    }
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::SetCHAP() - No session found");
        return TWXError(kTWXInvalidArgument);
    }
    // The secret is filled in only after both checks pass, and the session's own result is
    // returned.
    page.setCHAPSecret(ParamText(cmd, "Password").c_str());
    return session->setCHAP(page);
}

TWXError ESABlockDevice::RenameVolume(TMCmd& cmd)
{
    StTraceFunction trace("ESABlockDevice::RenameVolume");
    const uint16_t uniqueLUNID = Param16(cmd, "UniqueLUNID");
    // A LUN that is found but is not a block LUN fails here as well, with kTWXFailed rather than
    // an invalid-argument code.
    auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(uniqueLUNID));
    if (!lun) {
        UTrace::TraceError("ESABlockDevice::RenameVolume() - ESALUN with UniqueID %d not found",
                           static_cast<int>(uniqueLUNID));
        return TWXError(kTWXFailed);
    }
    return CodeOf(lun->renameVolume(ParamWideText(cmd, "Name")));
}

// ---------------------------------------------------------------- dim level

TWXError ESABlockDevice::SetDimming(TMCmd& cmd)
{
    StTraceFunction trace("ESABlockDevice::SetDimming");
    // The feature table is passed along so the shared helper can decide how the level is stored.
    return ESAUnitCommands::SetDimLevel(getSCSISession(), mFirmwareInfo.getFeatureTable(), cmd);
}

TWXError ESABlockDevice::GetDimming(TMCmd&, std::string& reply)
{
    StTraceFunction trace("ESABlockDevice::GetDimming");
    // A level never stored, or one the unit fails to tell, reads 0.
    constexpr ESAUnitCommands::DimLevelReplies kReplies{true, true};
    // Units without the dim-level feature keep no level themselves, so the stored value answers.
    // Others are asked over the session.
    if (!(mFirmwareInfo.getFeatureTable() & kFeatureDimLevel))
        return ESAUnitCommands::StoredDimLevel(kReplies, reply);
    return ESAUnitCommands::ReadDimLevel(getSCSISession(), kReplies, reply);
}

// ---------------------------------------------------------------- iSCSI logins

TWXError ESABlockDevice::Mount(TMCmd& cmd)
{
    // The path is copied into a local only because iSCSILogin takes it by non-const reference, and
    // iSCSILogin does not use it. MountID is treated as the unique LUN id.
    std::wstring path = ParamWideText(cmd, "Path");
    return iSCSILogin(Param16(cmd, "MountID"), ParamWideText(cmd, "Password"), false, path);
}

// The logout forgets the session, so it is also dropped from the saved states.
TWXError ESABlockDevice::Unmount(TMCmd& cmd) { return iSCSILogout(Param16(cmd, "MountID"), true); }

TWXError ESABlockDevice::iSCSILogin(uint16_t uniqueLUNID, const std::wstring& secret, bool flag, std::wstring&)
{
    StTraceFunction trace("ESABlockDevice::iSCSILogin(%u, %s)", static_cast<unsigned>(uniqueLUNID),
                          secret.empty() ? "<NULL>" : "*****");
    // A USB connection has no iSCSI target, so login is reported as done without doing anything.
    if (getConnectionType() == kConnectionUSB)
        return TWXError(kTWXSuccess);

    std::wstring target;
    // The target name is looked up at most kTargetNameAttempts times, with a sleep only between
    // attempts: with 3 attempts that is look, sleep, look, sleep, look. A sleep that returns false
    // ends the search early.
    for (int attempt = 0; attempt < kTargetNameAttempts; ++attempt) {
        UTrace::TraceSimple("ESABlockDevice::iSCSILogin() - Looking for target name. Attempt %d", attempt);
        const TM::ESAUpdate cached = getCachedESAUpdate();
        for (const TM::LUNUpdate& row : cached.mLUNUpdates) {
            if (row.mUniqueLUNID == uniqueLUNID) {
                target = row.mTargetName;
                break;
            }
        }
        // Stopping before the sleep on the last attempt avoids one wasted wait.
        if (!target.empty() || attempt + 1 == kTargetNameAttempts)
            break;
        if (!mTiming.safeSleepMilliseconds(kTargetNameWaitMilliseconds))
            break;
    }
    if (target.empty()) {
        UTrace::TraceError("ESABlockDevice::iSCSILogin() - Target name not found");
        return TWXError(kTWXNoTargetPortalFound);
    }

    UTrace::TraceSimple("ESABlockDevice::iSCSILogin() - Logging into target %s", toNarrowString(target).c_str());
    _NetAddress portal;
    PNPManagerServices* manager = context().registry();
    // The registry maps the target name to its portal address. Without a registry, or without a
    // known portal, the login fails.
    if (!manager || !manager->getTargetPortal(target, portal)) {
        UTrace::TraceError("ESABlockDevice::iSCSILogin - Target portal not found");
        return TWXError(kTWXFailed);
    }

    // Starts as kNoSession; a successful login writes the new session id into it.
    uint32_t sessionID = ESABlockLUN::kNoSession;
    const TWXError result =
        ESABlockLUN::iSCSILogin(context().iScsiControl(), target, portal, secret.c_str(), flag ? 1 : 0, sessionID,
                                ESABlockLUN::kNoSession);
    if (result.IsSuccess()) {
        {
            // The login state is recorded, then the session id and secret go into the session map
            // under its lock. Only after that are the states saved, so the saved copy includes
            // this session.
            mLoginStates.Set(uniqueLUNID, ESATargetLoginState::kLoggedIn);
        }
        UTrace::TraceSimple("ESABlockDevice::iSCSILogin() - Login successful");
        {
            UThread::Locker lock(mSessionMapLock);
            mSessionMap[uniqueLUNID] = iSCSISessionInfo{sessionID, secret};
        }
        iSCSISaveLoggedinStates();
    }
    return result;
}

bool ESABlockDevice::IsSafeToShutdown()
{
    // Only the arrays can have hosts logged into their LUNs; every other unit can always be shut
    // down.
    if (!isIscsiNembrel())
        return true;
    const TM::ESAUpdate cached = getCachedESAUpdate();
    for (const TM::LUNUpdate& row : cached.mLUNUpdates) {
        // A host is still logged into the LUN.
        if (row.mInitiatorCount != 0 && row.mLoggedInState != 0)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- configuration

TWXError ESABlockDevice::GetConfig(TMCmd& cmd, std::string& reply)
{
    StTraceFunction trace("ESABlockDevice::GetConfig");
    UXMLDocument doc;
    if (!doc.CreateEmptyDoc(nullptr, "Config")) {
        UTrace::TraceError("ESABlockDevice::GetConfig() - Failed to create an empty doc");
        return TWXError(kTWXBadXML);
    }
    const bool general = HasParam(cmd, "General");
    // The document is built before this check, but a request naming neither section still fails
    // without reading anything from the unit.
    const bool network = HasParam(cmd, "Network");
    if (!general && !network)
        return TWXError(kTWXFailed);

    TM::ProConfigInfo config;
    // The configuration is read once and serves both sections.
    const TWXError result = getProConfig(&config);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESABlockDevice::GetConfig() - Failed to get the config");
        return result;
    }

    if (general) {
        UXMLNode section;
        doc.mRoot.InsertChild("General", section);
        AddNumber(section, "FeatureStates", config.mFeatureOnOffStates);
        AddNumber(section, "SpindownDelay", config.mSpinDownDelay);
        // GetDimming ignores its command, so an empty one is enough. If it fails, Dim is left out
        // and the section is still returned.
        TMCmd empty;
        std::string level;
        if (GetDimming(empty, level).IsSuccess()) {
            UXMLNode dim;
            section.InsertChild("Dim", dim);
            dim.SetNodeValue(level);
        }
    }
    if (network) {
        const bool twoPorts = isIscsiNembrel();
        UXMLNode section;
        doc.mRoot.InsertChild("Network", section);
        // The arrays always report the iSCSI-port bit, whatever the record holds.
        AddNumber(section, "FeatureStates", config.mFeatureOnOffStates | (twoPorts ? kFeatureStateIscsiPort : 0));
        if (twoPorts) {
            // The arrays' data ports are counted from the second one.
            AddInterface(section, "Interface0", config.mKAISCSI_IPAddress2, config.mKAISCSI_SubnetMask2,
                         config.mKAISCSI_Gateway2, config.mKAISCSIMTU2);
            AddInterface(section, "Interface1", config.mKAISCSI_IPAddress, config.mKAISCSI_SubnetMask,
                         config.mKAISCSI_Gateway, config.mKAISCSIMTU);
        } else {
            AddInterface(section, "Interface0", config.mKAISCSI_IPAddress, config.mKAISCSI_SubnetMask,
                         config.mKAISCSI_Gateway, config.mKAISCSIMTU);
        }
    }
    return ReplyWith(doc, reply);
}

TWXError ESABlockDevice::SetConfig(TMCmd& cmd, std::string&)
{
    StTraceFunction trace("ESABlockDevice::SetConfig");
    UXMLDocument doc;
    // The command's parameters must be one XML text whose root holds a Config node.
    if (!doc.LoadXML(CommandParams::Params(cmd))) {
        UTrace::TraceError("ESABlockDevice::SetConfig() - Failed to parse the params XML");
        return TWXError(kTWXBadXML);
    }
    const UXMLNode config = Child(doc.mRoot, "Config");
    const UXMLNode general = Child(config, "General");
    const UXMLNode network = Child(config, "Network");
    const UXMLNode admin = Child(config, "Admin");

    // A document with none of the three sections changes nothing and still returns success.
    TWXError result(kTWXSuccess);
    if (general.IsValid() || network.IsValid()) {
        TM::ProConfigInfo record;
        // This is a read-modify-write: fields the document does not mention keep the unit's
        // current values.
        result = getProConfig(&record);
        if (!result.IsSuccess()) {
            UTrace::TraceError(
                "ESABlockDevice::SetConfig() - Failed to get existing config data. Not setting new values");
            return result;
        }
        if (general.IsValid()) {
            record.mFeatureOnOffStates = ReadUINT64(general, "FeatureStates");
            // The delay is cut to 16 bits before it is stored.
            record.mSpinDownDelay = static_cast<uint16_t>(ReadUINT64(general, "SpindownDelay"));
            // Only units that keep the level themselves take it from here;
            // the record write decides the result.
            ESASCSISession* session = getSCSISession();
            if ((mFirmwareInfo.getFeatureTable() & kFeatureDimLevel) && session)
                session->setDimLevel(static_cast<uint16_t>(ReadUINT64(general, "Dim")));
        }
        if (network.IsValid()) {
            // When both sections are present, the Network section's FeatureStates replaces the
            // value just taken from General.
            record.mFeatureOnOffStates = ReadUINT64(network, "FeatureStates");
            // On the arrays, Interface1 fills the first port and Interface0 the second. On other
            // units, Interface0 fills both ports.
            const PortSettings first = ReadInterface(network, isIscsiNembrel() ? "Interface1" : "Interface0");
            const PortSettings second = ReadInterface(network, "Interface0");
            record.mKAISCSI_IPAddress = first.address;
            record.mKAISCSI_SubnetMask = first.mask;
            record.mKAISCSI_Gateway = first.gateway;
            record.mKAISCSIMTU = first.mtu;
            record.mKAISCSI_IPAddress2 = second.address;
            record.mKAISCSI_SubnetMask2 = second.mask;
            record.mKAISCSI_Gateway2 = second.gateway;
            record.mKAISCSIMTU2 = second.mtu;
        }
        result = setProConfig(&record);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESABlockDevice::SetConfig() - Failed to set the Pro config values");
            return result;
        }
    }

    if (admin.IsValid()) {
        // The account is set through SetAdmin with a synthetic command carrying the two texts. A
        // failure here becomes the result even though the record may already have been written.
        TMCmd account(TMCmd::eCmdSetAdmin);
        account["Params"]["Username"].SetNodeValue(Child(admin, "Username").GetNodeText());
        account["Params"]["Password"].SetNodeValue(Child(admin, "Password").GetNodeText());
        result = SetAdmin(account);
        if (!result.IsSuccess())
            UTrace::TraceError("ESABlockDevice::SetConfig() - Failed to set the admin");
    }
    return result;
}

// ---------------------------------------------------------------- kernel interfaces

TWXError ESABlockDevice::GetKernelInterfaceInfo(TMCmd&, std::string& reply)
{
    StTraceFunction trace("ESABlockDevice::GetKernelInterfaceInfo");
    ESASCSISession* session = getSCSISession();
    if (!session)
        return TWXError(kTWXFailed);
    ESAProtocol::ESAGetKernelInterfaceInfo page;
    // Only the page's parameter count reaches the reply, as Length. The Params node is left empty.
    const TWXError result = session->getKernelInterfaceInfo(page);
    if (!result.IsSuccess())
        return result;
    UXMLDocument doc;
    if (!doc.CreateEmptyDoc(nullptr, "Info"))
        return TWXError(kTWXBadXML);
    AddNumber(doc.mRoot, "Length", page.getParameterCount());
    UXMLNode params;
    doc.mRoot.InsertChild("Params", params);
    return ReplyWith(doc, reply);
}

// ---------------------------------------------------------------- formatting

TWXError ESABlockDevice::FormatLUN(TMCmd& cmd)
{
    const uint16_t uniqueLUNID = Param16(cmd, "UniqueLUNID");
    UTrace::TraceSimple("ESABlockDevice::FormatLUN() - Unique LUN ID is %d", static_cast<int>(uniqueLUNID));

    // The arrays show a LUN to the host only while it is logged in.
    bool loggedInHere = false;
    // The login is attempted only when the LUN is not logged in yet. loggedInHere records that
    // this call made the login, so only this call's own login is undone at the end. Each failed
    // attempt is followed by a wait, including the last one.
    if (isIscsiNembrel() && !iSCSILoggedIn(uniqueLUNID)) {
        for (int attempt = 0; attempt < kFormatLoginAttempts && !loggedInHere; ++attempt) {
            std::wstring path;
            loggedInHere = iSCSILogin(uniqueLUNID, std::wstring(), false, path).IsSuccess();
            if (!loggedInHere)
                mTiming.sleepSeconds(kFormatLoginWaitSeconds);
        }
        if (!loggedInHere) {
            UTrace::TraceError("ESABlockDevice::FormatLUN() - Failed to log into the target");
            return TWXError(kTWXMountFailed);
        }
    }

    const std::wstring labels = ParamWideText(cmd, "Name");
    // The check can wait for the LUN to appear and refuses a LUN that already has partitions.
    TWXError result = PreFormatSanityCheck(uniqueLUNID);
    if (result.IsSuccess()) {
        auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(uniqueLUNID));
        if (!lun) {
            UTrace::TraceError("ESABlockDevice::FormatLUN() - Failed to get the LUN or invalid LUN cast");
            result = TWXError(kTWXInvalidArgument);
        } else {
            // The LUN's own number is passed with doAllLUNs false, so DoPartitionFormat formats
            // only that LUN. kAnyLUN as the skip id excludes none.
            result = DoPartitionFormat(labels, false, Param16(cmd, "FormatType"), lun->getLUNNumber(), kAnyLUN);
        }
    }
    // The logout runs whatever the format's result was, and forgets the session.
    if (loggedInHere)
        iSCSILogout(uniqueLUNID, true);
    return result;
}

TWXError ESABlockDevice::PreFormatSanityCheck(uint16_t id)
{
    auto find = [this, id]() -> ESALUN* {
        // Ids from kFirstUniqueLUNID up are looked up as unique ids. Smaller values go to the int
        // overload, which DoPartitionFormat uses with map positions.
        return id >= kFirstUniqueLUNID ? getESALUN(id) : getESALUN(static_cast<int>(id));
    };
    ESALUN* lun = find();
    // A LUN just made appears once the host has found its disk.
    for (int round = 0; !lun && round < kSanityCheckRounds; ++round) {
        mTiming.sleepSeconds(1);
        DoTimeoutPolling();
        lun = find();
    }
    if (!lun) {
        UTrace::TraceError("ESABlockDevice::PreFormatSanityCheck - LUN with ID = %u not found.",
                           static_cast<unsigned>(id));
        return TWXError(kTWXVolumeNotFound);
    }
    auto* block = dynamic_cast<ESABlockLUN*>(lun);
    // A LUN that is found but is not a block LUN is reported as not found.
    if (!block)
        return TWXError(kTWXVolumeNotFound);
    if (block->getPartitionCount() != 0) {
        UTrace::TraceCritical("ESABlockDevice::PreFormatSanityCheck - Failed.  Partition count != 0");
        return TWXError(kTWXVolumeIsNotEmpty);
    }
    return TWXError(kTWXSuccess);
}

TWXError ESABlockDevice::DoPartitionFormat(const std::wstring& labels, bool doAllLUNs, uint32_t fileSystemType,
                                           uint32_t lunNumber, uint32_t skipUniqueLUNID)
{
    StTraceFunction trace("ESABlockDevice::DoPartitionFormat");
    const std::string esaID = toNarrowString(mESAID);
    try {
        UTrace::TraceSimple("ESABlockDevice::DoPartitionFormat: The set of Volume Labels: %s",
                            toNarrowString(labels).c_str());
        std::vector<std::wstring> names;
        // An empty text is fine and yields no labels. Only a list ending in an empty label fails.
        if (!SplitLabels(labels, names)) {
            UTrace::TraceError("ESABlockDevice::DoPartitionFormat: The volume label list ends in an empty label");
            return TWXError(kTWXFailed);
        }

        // Partitions are counted only for kAnyLUN. Existing partitions then fail the call unless
        // doAllLUNs is set, so a call with a specific LUN number never stops here.
        const int partitions = lunNumber == kAnyLUN ? getTotalPartitionCount() : 0;
        UTrace::TraceSimple("ESABlockDevice::DoPartitionFormat: getPartitionCount returned %d", partitions);
        if (partitions != 0 && !doAllLUNs)
            return TWXError(kTWXFailed);

        UTrace::TraceSimple("ESABlockDevice::DoPartitionFormat: ESAID being formatted: %s", esaID.c_str());
        size_t count = 0;
        {
            UThread::Locker lock(mLUNMapLock);
            count = mLUNMap.size();
        }
        const uint32_t features = getFirmwareFeaturesCache();
        size_t nextName = 0;
        bool formatted = false;
        TWXError firstFailure(kTWXSuccess);
        for (size_t position = 0; position < count; ++position) {
            auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(static_cast<int>(position)));
            if (!lun || !lun->matchesThisEsa(mESAID)) {
                UTrace::TraceSimple("ESABlockDevice::DoPartitionFormat: matchesThisEsa failed for: %s", esaID.c_str());
                continue;
            }
            UTrace::TraceSimple("ESABlockDevice::DoPartitionFormat: matchesThisEsa succeeded for: %s",
                                toNarrowString(lun->getLUNID()).c_str());
            const uint8_t number = lun->getLUNNumber();
            // Without doAllLUNs, only a LUN whose number equals lunNumber, or whose number is
            // kNoLUNNumber, is formatted. Every other LUN is skipped.
            if (!doAllLUNs && number != ESABlockLUN::kNoLUNNumber && number != lunNumber) {
                UTrace::TraceCritical("ESABlockDevice::DoPartitionFormat: DoAllLUNs is false, skipping LUN: %d it "
                                      "doesn't match pLUN: %d",
                                      static_cast<int>(number), static_cast<int>(lunNumber));
                continue;
            }
            if (skipUniqueLUNID != kAnyLUN && lun->getUniqueLUNID() == skipUniqueLUNID)
                continue;

            UTrace::TraceSimple("ESABLockDevice::DoPartitionFormat: fs type %d", static_cast<int>(fileSystemType));
            std::wstring name;
            // Labels are used in the order the matching LUNs are met. LUNs beyond the list get
            // kDefaultVolumeName, and extra labels go unused.
            if (nextName < names.size()) {
                name = names[nextName++];
            } else {
                name = kDefaultVolumeName;
                UTrace::TraceCritical("ESABlockDevice::DoPartitionFormat: No volume label left, naming the volume %s",
                                      toNarrowString(name).c_str());
            }

            // Starts as failed, so a LUN whose format throws counts as a failure.
            TWXError code(kTWXFailed);
            try {
                code = lun->DoPartitionFormatLUN(name, doAllLUNs, fileSystemType, features);
            } catch (const std::exception& error) {
                UTrace::TraceError("ESABlockDevice::DoPartitionFormat: exception: %s", error.what());
                LogException();
            }
            // This marks that a format was attempted, not that it succeeded.
            formatted = true;
            // A failed LUN does not keep the others from being formatted,
            // and a later success does not hide it.
            if (!code.IsSuccess() && firstFailure.IsSuccess())
                firstFailure = code;
        }
        // When no LUN matched, there was nothing to format, and that is a failure.
        if (!formatted)
            return TWXError(kTWXFailed);
        return firstFailure;
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceError("ESABlockDevice::DoPartitionFormat: exception");
        LogException();
        return TWXError(kTWXFailed);
    }
}

// ---------------------------------------------------------------- drives

TWXError ESABlockDevice::insertDrive(TMCmd& cmd, std::string& reply) { return InsertRemoveDrive(true, cmd, reply); }

// Same as insertDrive with insert false; both share the session helper below.
TWXError ESABlockDevice::removeDrive(TMCmd& cmd, std::string& reply) { return InsertRemoveDrive(false, cmd, reply); }

TWXError ESABlockDevice::InsertRemoveDrive(bool insert, TMCmd& cmd, std::string& reply)
{
    // The session may be null here; the shared helper receives it as it is.
    return ESAUnitCommands::InsertRemoveDrive(getSCSISession(), insert, cmd, reply);
}

// ---------------------------------------------------------------- pass-through

TWXError ESABlockDevice::runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply)
{
    // The text passed along is what gets traced when the device has no session.
    return ESAUnitCommands::RunEsaCommand(getSCSISession(), "ESABlockDevice::runEsaCommand() - No session found",
                                          length, command, reply);
}

TWXError ESABlockDevice::modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer)
{
    // length is passed by reference and goes to the helper together with the caller's buffer.
    return ESAUnitCommands::ModeSense(getSCSISession(), "ESABlockDevice::modeSense() - No session found", page,
                                      subpage, length, buffer);
}
