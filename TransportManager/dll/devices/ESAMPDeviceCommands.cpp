// The array device's dispatcher and its commands: LUNs (create, delete,
// rename, format, the next unique id, single initiator, initiator list), the
// array's administrator account and device login, per-LUN CHAP secrets, the
// dim level, drives and the pass-through commands. Every command speaks to
// the array through the management session.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "TMShared/CommandTable.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/devices/ESAUnitCommands.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESACreateLUNData.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TransportManager/dll/protocol/scsi.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

namespace {

using CommandParams::ParamFlag;
using CommandParams::ParamNumber;
using CommandParams::ParamText;
using CommandParams::ParamWideText;

// Reduces a yes/no result to kTWXSuccess or kTWXFailed, so a caller of a bool-returning method
// learns only whether it worked, not why it failed.
TWXError CodeOf(bool success) { return TWXError(success ? kTWXSuccess : kTWXFailed); }

// Keeps the low 16 bits of the parameter's number, so 70000 arrives as 4464; unique LUN ids are
// 16-bit everywhere below.
uint16_t Param16(const TMCmd& cmd, const char* name) { return static_cast<uint16_t>(ParamNumber(cmd, name)); }

// The first bytes of a UTF-8 text, at most maxBytes of them, never half a
// character: the page fields are cut where the text is copied in.
std::string CutUTF8(const std::string& text, size_t maxBytes)
{
    // Text that already fits is returned whole; otherwise text has a byte at index maxBytes, so
    // reading text[cut] below stays in range.
    if (text.size() <= maxBytes)
        return text;
    size_t cut = maxBytes;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back until it sits on
    // the first byte of one. For example, 61 62 C3 A9 with maxBytes 3 gives "ab", not "ab" plus
    // half of the two-byte character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// The row of the unique id in the record; null when none.
const TM::LUNUpdate* FindRow(const TM::ESAUpdate& update, uint16_t uniqueLUNID)
{
    // Linear search of the record's rows; if two rows share an id, the first one wins.
    auto row = std::find_if(update.mLUNUpdates.begin(), update.mLUNUpdates.end(),
                            [&](const TM::LUNUpdate& r) { return r.mUniqueLUNID == uniqueLUNID; });
    // The pointer points into update's vector, so it is good only while that record lives; callers
    // therefore keep their own copy of the cached update.
    return row == update.mLUNUpdates.end() ? nullptr : &*row;
}

}  // namespace

// ---------------------------------------------------------------- the dispatcher

TWXError ESAMPDevice::processCommand(TMCmd& record, std::string& replyText)
{
    // An array on its way out takes nothing more.
    if (ShouldRemoveDevice())
        return TWXError(kTWXFailed);
    // The command record converts to its command id; the poll is the one id not traced below.
    const int cmdID = static_cast<TMCmd::ECommands>(record);
    if (cmdID != TMCmd::eCmdDoPoll)
        UTrace::TraceSimple("ESAMPDevice::processCommand() - cmdID = %d", cmdID);

    // The array's own commands; every other id goes to the base device under
    // the command lock, the poll among them.
    using Handler = TWXError (*)(ESAMPDevice& device, TMCmd& record, std::string& replyText);
    // Qualifying the call with ESADevice runs the base's handler directly instead of this
    // override, so these entries cannot dispatch back into this table. Being captureless, the
    // lambda converts to a plain Handler pointer.
    constexpr Handler kByTheBase = [](ESAMPDevice& device, TMCmd& cmd, std::string& reply) {
        return device.ESADevice::processCommand(cmd, reply);
    };
    using ESAUnitCommands::kMountIDParam;
    using ESAUnitCommands::kSlotIDParam;
    using ESAUnitCommands::kUniqueLUNIDParam;
    // Built once, as a static table. The two entries flagged kNone are the ones whose handlers
    // take mCommandLock themselves (ForceSingleInitiator after its waits, InstallClientFirmware
    // through the pointer it is given); every other entry is flagged kCommandLock.
    static constexpr CommandEntry<Handler> kCommands[] = {
        // Waits for the LUN's row outside the lock and takes it itself.
        // Without "Value" the rule is lifted.
        {TMCmd::eCmdForceSingleInitiator,
         [](ESAMPDevice& device, TMCmd& cmd, std::string&) { return device.ForceSingleInitiator(cmd); },
         CommandFlags::kNone, {kUniqueLUNIDParam, Optional("Value", kBooleanParam)}},
        // The client's image is read before the lock: a file that is slow or
        // refused never holds the unit's other commands.
        {TMCmd::eCmdInstallFirmware,
         [](ESAMPDevice& device, TMCmd& cmd, std::string& reply) {
             // The lock's address lets InstallClientFirmware choose when to take mCommandLock,
             // after the image has been read.
             return device.InstallClientFirmware(cmd, reply, &device.mCommandLock);
         },
         CommandFlags::kNone, {Required("Path", kPathParam)}},
        // A size left out is 0, as arrays have always been sent.
        {TMCmd::eCmdCreateLUN,
         [](ESAMPDevice& device, TMCmd& cmd, std::string& reply) { return device.CreateLUN(cmd, reply); },
         CommandFlags::kCommandLock, {Optional("Size", kUInt64Param)}},
        {TMCmd::eCmdDeleteLUN,
         [](ESAMPDevice& device, TMCmd& cmd, std::string&) {
             // Deleting reports only a bool, so a LUN unknown both to the host and to the array
             // comes back as plain kTWXFailed.
             return CodeOf(device.DeleteUniqueLUN(Param16(cmd, "UniqueLUNID")));
         },
         CommandFlags::kCommandLock, {kUniqueLUNIDParam}},
        {TMCmd::eCmdRenameLUN, [](ESAMPDevice& device, TMCmd& cmd, std::string&) { return device.RenameVolume(cmd); },
         CommandFlags::kCommandLock, {kUniqueLUNIDParam, ESAUnitCommands::kVolumeNameParam}},
        {TMCmd::eCmdGetNextUniqueLUNID,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetNextUniqueLUNID(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdSetCHAP, [](ESAMPDevice& device, TMCmd& cmd, std::string&) { return device.SetCHAP(cmd); },
         CommandFlags::kCommandLock, {kUniqueLUNIDParam}},
        {TMCmd::eCmdStandby, [](ESAMPDevice&, TMCmd&, std::string&) { return TWXError(kTWXNotSupported); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdShutdown, [](ESAMPDevice& device, TMCmd&, std::string&) { return device.shutdownESA(); },
         CommandFlags::kCommandLock},
        // A kind left out is 0, FAT32.
        {TMCmd::eCmdFormatLUN, [](ESAMPDevice& device, TMCmd& cmd, std::string&) { return device.FormatLUN(cmd); },
         CommandFlags::kCommandLock, {kUniqueLUNIDParam, Optional("FormatType", kUInt32Param)}},
        {TMCmd::eCmdInsertDrive,
         [](ESAMPDevice& device, TMCmd& cmd, std::string& reply) { return device.InsertRemoveDrive(true, cmd, reply); },
         CommandFlags::kCommandLock, {kSlotIDParam}},
        {TMCmd::eCmdRemoveDrive,
         [](ESAMPDevice& device, TMCmd& cmd, std::string& reply) {
             // The same helper inserts and removes; false selects removal.
             return device.InsertRemoveDrive(false, cmd, reply);
         },
         CommandFlags::kCommandLock, {kSlotIDParam}},
        // An iSCSI login of a LUN by its unique id; the base runs it.
        {TMCmd::eCmdMount, kByTheBase, CommandFlags::kCommandLock, {kMountIDParam}},
        {TMCmd::eCmdUnmount, kByTheBase, CommandFlags::kCommandLock, {kMountIDParam}},
        {TMCmd::eCmdIsSCSIConnAvailable,
         [](ESAMPDevice& device, TMCmd&, std::string&) {
             std::vector<uint32_t> addresses;
             return CodeOf(device.IsSCSIConnectionAvailable(addresses));
         },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetSysInfo,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetSysInfo(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetPerformance,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetPerformance(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetFanInfo,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetFanInfo(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetPowerInfo,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetPowerInfo(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetControllerCard,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetControllerCard(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetExpanderCard,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetExpanderCard(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdCacheBattery,
         [](ESAMPDevice& device, TMCmd&, std::string& reply) { return device.GetCacheBattery(reply); },
         CommandFlags::kCommandLock},
        // The LUN's number, which the array is asked in one byte.
        {TMCmd::eCmdGetLunInitatorExtraInfo,
         [](ESAMPDevice& device, TMCmd& cmd, std::string& reply) {
             // The byte parameter is cast again to uint8_t here and passed to the session as the
             // LUN number.
             return device.GetLunInitiatorExtraInfo(cmd, reply);
         },
         CommandFlags::kCommandLock, {Required("mLUN", kByteParam)}},
    };
    // Checked at compile time: no command id may appear twice, so each id has exactly one handler.
    static_assert(HasUniqueIds(kCommands));

    // The poll among the base's ids: it too runs under the lock.
    return DispatchKindCommand(kCommands, cmdID, mCommandLock, *this, record, replyText,
                               [&] { return ESADevice::processCommand(record, replyText); });
}

// ---------------------------------------------------------------- LUNs

TWXError ESAMPDevice::GetNextUniqueLUNID(std::string& reply)
{
    // Without a session the answer is kTWXInvalidArgument, and reply is left untouched.
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::GetNextUniqueLUNID - No session found");
        return TWXError(kTWXInvalidArgument);
    }
    uint16_t id = 0;
    const TWXError result = session->getNextUniqueLUNID(id);
    // The id is written as decimal text, for example 12 becomes "12"; reply changes only on
    // success.
    if (result.IsSuccess())
        reply = std::to_string(id);
    return result;
}

TWXError ESAMPDevice::CreateLUN(TMCmd& cmd, std::string& reply)
{
    StTraceFunction trace("ESAMPDevice::CreateLUN");
    // The new id arrives as text in reply; that same text is what the caller receives as the
    // command's answer.
    const TWXError next = GetNextUniqueLUNID(reply);
    if (!next.IsSuccess())
        return next;
    // An absent Size reads as 0, as the table's comment says.
    const uint64_t size = ParamNumber(cmd, "Size");
    // The decimal text is parsed back into the 16-bit id, so "12" becomes 12 for the creation
    // record.
    const auto id = static_cast<uint16_t>(std::strtoul(reply.c_str(), nullptr, 10));
    // Arrays take no creation flags.
    const ESACreateLUNData request{size, 0, id};
    // The request is serialized into exactly kSize bytes, which are then sent as the data-out
    // payload.
    std::array<uint8_t, ESACreateLUNData::kSize> data = request.Bytes();
    return CodeOf(sendCDB(ESASCSISession::kOpCreateLUN, data.data(), ESACreateLUNData::kSize));
}

bool ESAMPDevice::DeleteUniqueLUN(uint16_t uniqueLUNID)
{
    StTraceFunction trace("ESAMPDevice::DeleteUniqueLUN");
    ESABlockLUN* lun = nullptr;
    {
        // The map lock is held only for the search and is released before the logout waits below.
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, held] : mLUNMap) {
            auto* block = dynamic_cast<ESABlockLUN*>(held.get());
            if (block && block->getUniqueLUNID() == uniqueLUNID) {
                lun = block;
                break;
            }
        }
    }
    uint8_t lunNumber = 0;
    if (lun) {
        lunNumber = lun->getLUNNumber();
        bool released = false;
        // Up to kDeleteLogoutAttempts logouts are tried, each after a wait of
        // kDeleteLogoutWaitMilliseconds; the delete is sent even if none of them succeeds.
        for (unsigned attempt = 0; attempt < kDeleteLogoutAttempts && !released; ++attempt) {
            mTiming.safeSleepMilliseconds(kDeleteLogoutWaitMilliseconds);
            released = iSCSILogout(uniqueLUNID, true).IsSuccess();
        }
        if (!released)
            UTrace::TraceError("ESAMPDevice::DeleteUniqueLUN - Unmounting failed.  Deleting LUN %u.",
                               static_cast<unsigned>(uniqueLUNID));
    } else {
        // Not on the host: the array's row still names its number.
        const TM::ESAUpdate cached = getCachedESAUpdate();
        const TM::LUNUpdate* row = FindRow(cached, uniqueLUNID);
        // If neither the host nor the array knows the id, nothing is sent to the array.
        if (!row)
            return false;
        lunNumber = row->mLUN;
    }
    // Payload layout: the unique id high byte first, then its low byte, then the LUN number and a
    // zero byte. For example, id 0x0102 with LUN 3 gives 01 02 03 00.
    uint8_t data[4] = {static_cast<uint8_t>(uniqueLUNID >> 8), static_cast<uint8_t>(uniqueLUNID & 0xFF), lunNumber,
                       0};
    return sendCDB(ESASCSISession::kOpDeleteLUN, data, sizeof data);
}

bool ESAMPDevice::sendCDB(uint8_t operation, uint8_t* data, uint16_t length)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::sendCDB - No session found");
        return false;
    }
    // A data-out system-operation CDB carrying the operation code and the payload length.
    const ESASystemOperationCDB cdb(SCSIRequest::kDataOut, operation, 0, false, true, true, length);
    // The byte count is passed by reference and starts at the full length.
    uint32_t transferred = length;
    return session->sendCDB(cdb.getCDB(), cdb.getCDBLength(), TM::kCDBTransferDataOut, data, transferred)
        .IsSuccess();
}

TWXError ESAMPDevice::RenameVolume(TMCmd& cmd)
{
    const uint16_t uniqueLUNID = Param16(cmd, "UniqueLUNID");
    // Renaming needs the LUN on the host as a block LUN; anything else is kTWXFailed.
    auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(uniqueLUNID));
    if (!lun) {
        UTrace::TraceError("ESAMPDevice::RenameVolume() - ESALUN with UniqueID %d not found",
                           static_cast<int>(uniqueLUNID));
        return TWXError(kTWXFailed);
    }
    return CodeOf(lun->renameVolume(ParamWideText(cmd, "Name")));
}

TWXError ESAMPDevice::FormatLUN(TMCmd& cmd)
{
    const uint16_t uniqueLUNID = Param16(cmd, "UniqueLUNID");
    UTrace::TraceSimple("ESAMPDevice::FormatLUN - Unique LUN ID is %d", static_cast<int>(uniqueLUNID));

    // The array shows a LUN to the host only while the host is logged in.
    bool loggedInHere = false;
    // An existing login is used as it is; only a login made here is undone at the end.
    if (!iSCSILoggedIn(uniqueLUNID)) {
        TWXError login(kTWXFailed);
        for (unsigned attempt = 0; attempt < kFormatLoginAttempts; ++attempt) {
            std::wstring path;
            login = iSCSILogin(uniqueLUNID, std::wstring(), false, path);
            // The wait follows every attempt, including a successful one, before the sanity check
            // looks for the disk. If every attempt fails, the last login error is returned.
            mTiming.safeSleepMilliseconds(kFormatLoginWaitMilliseconds);
            if (login.IsSuccess())
                break;
        }
        if (!login.IsSuccess()) {
            UTrace::TraceError("ESAMPDevice::FormatLUN - Failed to log into the target");
            return login;
        }
        loggedInHere = true;
    }

    // Formatting runs only when the LUN is found on the host and has no partitions.
    TWXError result = PreFormatSanityCheck(uniqueLUNID);
    if (result.IsSuccess())
        result = CodeOf(PartitionFormatUniqueLUN(uniqueLUNID, ParamWideText(cmd, "Name"),
                                                 static_cast<uint32_t>(ParamNumber(cmd, "FormatType"))));
    if (loggedInHere)
        iSCSILogout(uniqueLUNID, true);
    return result;
}

TWXError ESAMPDevice::PreFormatSanityCheck(uint16_t uniqueLUNID)
{
    ESALUN* lun = getESALUN(uniqueLUNID);
    // A LUN just logged in appears once the host has found its disk and the
    // registry has given it to this device.
    for (unsigned round = 0; !lun && round < kSanityCheckRounds; ++round) {
        // Each round asks the registry, when there is one, to enumerate arrays asynchronously,
        // waits, runs the timeout poll and looks again, for at most kSanityCheckRounds rounds.
        if (PNPManagerServices* pnp = context().registry())
            pnp->enumESAsAsync();
        mTiming.safeSleepMilliseconds(kSanityCheckWaitMilliseconds);
        DoTimeoutPolling();
        lun = getESALUN(uniqueLUNID);
    }
    auto* block = dynamic_cast<ESABlockLUN*>(lun);
    if (!block) {
        UTrace::TraceError("ESAMPDevice::PreFormatSanityCheck - LUN with ID = %u not found.",
                           static_cast<unsigned>(uniqueLUNID));
        // A LUN that never appears, or that is not a block LUN, is kTWXVolumeNotFound.
        return TWXError(kTWXVolumeNotFound);
    }
    // A LUN that already holds partitions is refused with kTWXVolumeIsNotEmpty rather than
    // overwritten.
    if (block->getPartitionCount() != 0) {
        UTrace::TraceCritical("ESAMPDevice::PreFormatSanityCheck - Failed.  Partition count != 0");
        return TWXError(kTWXVolumeIsNotEmpty);
    }
    return TWXError(kTWXSuccess);
}

bool ESAMPDevice::PartitionFormatUniqueLUN(uint16_t uniqueLUNID, const std::wstring& name, uint32_t formatType)
{
    ESABlockLUN* lun = nullptr;
    // Up to kPartitionLooks looks, one second apart, with no wait after the last; a sleep that
    // returns false ends the looking early.
    for (unsigned look = 0; look < kPartitionLooks; ++look) {
        lun = dynamic_cast<ESABlockLUN*>(getESALUN(uniqueLUNID));
        if (lun) {
            UTrace::TraceSimple("ESAMPDevice::PartitionFormatUniqueLUN() - LUN with ID %d found",
                                static_cast<int>(uniqueLUNID));
            break;
        }
        if (look + 1 < kPartitionLooks && !mTiming.safeSleepMilliseconds(1000))
            break;
    }
    if (!lun) {
        UTrace::TraceError("ESAMPDevice::PartitionFormatUniqueLUN() - LUN with ID %d was NOT found",
                           static_cast<int>(uniqueLUNID));
        return false;
    }
    return lun->DoPartitionFormatLUN(name, true, formatType, mFirmwareInfo.getFeatureTable()).IsSuccess();
}

TWXError ESAMPDevice::ForceSingleInitiator(TMCmd& cmd)
{
    // The first session test fails fast, before any of the waits.
    if (!getSCSISession()) {
        UTrace::TraceError("ESAMPDevice::processCommand(eCmdForceSingleInitiator) - Session is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    const uint16_t uniqueLUNID = Param16(cmd, "UniqueLUNID");
    // A LUN just made reaches the cached rows only with a later poll, which
    // needs the command lock: the looking must not hold it.
    TM::LUNUpdate row;
    bool found = false;
    for (unsigned look = 0; look < kSingleInitiatorLooks; ++look) {
        found = getLUNUpdate(uniqueLUNID, row);
        // The loop stops when the row is found, after the last look or when a sleep returns false,
        // so there are at most kSingleInitiatorLooks reads and no wait after the final one.
        if (found || look + 1 == kSingleInitiatorLooks || !mTiming.safeSleepMilliseconds(1000))
            break;
    }
    if (!found) {
        UTrace::TraceError("ESAMPDevice::processCommand(eCmdForceSingleInitiator) - LUN with ID %d not found",
                           static_cast<int>(uniqueLUNID));
        return TWXError(kTWXItemNotFound);
    }
    UThread::Locker lock(mCommandLock);
    // The session is read again under the lock, because it can change during the unlocked waits
    // above.
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::processCommand(eCmdForceSingleInitiator) - Session is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    ESAProtocol::ESASetSingleInitiator page;
    page.setLUN(row.mLUN);
    // An absent Value reads as false, which writes 0 and lifts the single-initiator rule.
    page.setEnforceSingleInitiator(ParamFlag(cmd, "Value") ? 1 : 0);
    return session->setSingleInitiator(page);
}

TWXError ESAMPDevice::GetLunInitiatorExtraInfo(TMCmd& cmd, std::string& reply)
{
    ESASCSISession* session = getSCSISession();
    if (!session)
        return TWXError(kTWXFailed);
    TM::LunExtraInitiatorInfo info;
    const TWXError result = session->getLunInitiatorExtraInfo(static_cast<uint8_t>(ParamNumber(cmd, "mLUN")), info);
    if (!result.IsSuccess())
        return result;
    UXMLDocument doc;
    if (!doc.CreateEmptyDoc(nullptr, "ExtraInitatorInfo"))
        return TWXError(kTWXFailed);
    // Children are named Initator0, Initator1 and so on, in the array's order; each holds
    // mHostName and mHostIP, the address as a 64-bit number. An empty list gives a root element
    // alone.
    for (size_t i = 0; i < info.mInitiators.size(); ++i) {
        UXMLNode initiator;
        doc.mRoot.InsertChild(("Initator" + std::to_string(i)).c_str(), initiator);
        UXMLNode name;
        initiator.InsertChild("mHostName", name);
        name.SetNodeText(info.mInitiators[i].mName.c_str());
        UXMLNode address;
        initiator.InsertChild("mHostIP", address);
        address.SetNodeValue64(info.mInitiators[i].mIPAddress);
    }
    std::string text;
    if (!doc.GetXML(text))
        return TWXError(kTWXFailed);
    reply = text;
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- CHAP

TWXError ESAMPDevice::SetCHAP(TMCmd& cmd)
{
    const uint16_t uniqueLUNID = Param16(cmd, "UniqueLUNID");
    // The row comes from the array's cached update, so the LUN need not be mounted on the host to
    // get a secret.
    const TM::ESAUpdate cached = getCachedESAUpdate();
    const TM::LUNUpdate* row = FindRow(cached, uniqueLUNID);
    if (!row) {
        UTrace::TraceError("ESAMPDevice::SetCHAP - LUN with uniqueID %d not found", static_cast<int>(uniqueLUNID));
        return TWXError(kTWXInvalidArgument);
    }
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::SetCHAP - No session found");
        return TWXError(kTWXInvalidArgument);
    }
    ESAProtocol::ESASetCHAP page;
    page.setLUN(row->mLUN);
    // The secret is cut to kMaxCHAPSecretBytes without splitting a UTF-8 character.
    page.setCHAPSecret(CutUTF8(ParamText(cmd, "Password"), kMaxCHAPSecretBytes).c_str());
    return session->setCHAP(page);
}

// ---------------------------------------------------------------- administrator account

TWXError ESAMPDevice::WriteAdmin(TMCmd& cmd, bool loginCheck)
{
    // Shared by SetAdmin and DeviceLogin; both send the same page and differ only in the
    // login-check flag.
    ESASCSISession* session = getSCSISession();
    if (!session)
        return TWXError(kTWXInvalidArgument);
    ESAProtocol::ESAiSCSIAdmin page;
    // User name and password are each cut to kMaxAdminTextBytes on a character boundary.
    page.setUserName(CutUTF8(ParamText(cmd, "Username"), kMaxAdminTextBytes).c_str());
    page.setPassword(CutUTF8(ParamText(cmd, "Password"), kMaxAdminTextBytes).c_str());
    // With the flag the array checks the account instead of taking it.
    page.setLoginCheck(loginCheck);
    return session->setiSCSIAdminInfo(page);
}

TWXError ESAMPDevice::SetAdmin(TMCmd& cmd)
{
    StTraceFunction trace("ESAMPDevice::SetAdmin");
    // This test exists only to trace; WriteAdmin checks the session again.
    if (!getSCSISession()) {
        UTrace::TraceError("ESAMPDevice::processCmdSetiSCSIAdmin - No session found");
        return TWXError(kTWXInvalidArgument);
    }
    return WriteAdmin(cmd, false);
}

TWXError ESAMPDevice::DeviceLogin(TMCmd& cmd)
{
    StTraceFunction trace("ESAMPDevice::DeviceLogin");
    // A login is the array checking the given account, with nothing stored on the host.
    const TWXError result = WriteAdmin(cmd, true);
    if (!result.IsSuccess())
        UTrace::TraceError("ESAMPDevice::DeviceLogin - Login failed");
    return result;
}

// DeviceLogin keeps no state here, so logging out has nothing to undo and always succeeds.
TWXError ESAMPDevice::DeviceLogout() { return TWXError(kTWXSuccess); }

TWXError ESAMPDevice::GetAdmin(TMCmd&, std::string& reply)
{
    StTraceFunction trace("ESAMPDevice::GetAdmin");
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::processCmdGetiSCSIAdmin - No session found");
        return TWXError(kTWXInvalidArgument);
    }
    ESAProtocol::ESAiSCSIAdmin page;
    const TWXError result = session->getiSCSIAdminInfo(page);
    if (!result.IsSuccess())
        return result;
    UXMLDocument doc;
    if (!doc.CreateEmptyDoc(nullptr, "Params")) {
        UTrace::TraceError("ESAMPDevice::GetAdmin - Failed to create an empty document");
        // An empty answer with success would read as an array without an
        // account.
        return TWXError(kTWXBadXML);
    }
    UXMLNode admin;
    doc.mRoot.InsertChild("Admin", admin);
    UXMLNode user;
    admin.InsertChild("Username", user);
    // Only the user name goes into the answer (Params/Admin/Username); the page's password is not
    // put in it.
    user.SetNodeText(page.getUserName());
    std::string text;
    if (!doc.GetXML(text))
        return TWXError(kTWXFailed);
    reply = text;
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- dim level

TWXError ESAMPDevice::SetDimming(TMCmd& cmd)
{
    StTraceFunction trace("ESAMPDevice::SetDimming");
    // The feature table goes with the session, so the shared helper decides how the level is
    // written.
    return ESAUnitCommands::SetDimLevel(getSCSISession(), mFirmwareInfo.getFeatureTable(), cmd);
}

TWXError ESAMPDevice::GetDimming(TMCmd&, std::string& reply)
{
    StTraceFunction trace("ESAMPDevice::GetDimming");
    // A level never stored reads empty; a failed read replies nothing.
    constexpr ESAUnitCommands::DimLevelReplies kReplies{false, false};
    // Without the dim-level feature, the stored level is answered instead of being read from the
    // array.
    if (!(mFirmwareInfo.getFeatureTable() & kFeatureDimLevel))
        return ESAUnitCommands::StoredDimLevel(kReplies, reply);
    return ESAUnitCommands::ReadDimLevel(getSCSISession(), kReplies, reply);
}

// ---------------------------------------------------------------- drives and pass-through

TWXError ESAMPDevice::InsertRemoveDrive(bool insert, TMCmd& cmd, std::string& reply)
{
    // The session may be null here; it is passed on as it is, as it is in the two pass-through
    // methods below.
    return ESAUnitCommands::InsertRemoveDrive(getSCSISession(), insert, cmd, reply);
}

TWXError ESAMPDevice::runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply)
{
    // The text is the trace message the caller hands to the shared helper.
    return ESAUnitCommands::RunEsaCommand(getSCSISession(), "ESAMPDevice::runEsaCommand - No session found", length,
                                          command, reply);
}

TWXError ESAMPDevice::modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer)
{
    return ESAUnitCommands::ModeSense(getSCSISession(), "ESAMPDevice::modeSense() - No session found", page, subpage,
                                      length, buffer);
}
