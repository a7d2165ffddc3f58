// The block device's life cycle, the unit's identity, the dim-level fix-up,
// its dispatcher and the small unit operations that the block commands use.
// The poll sweep is in ESABlockDevicePoll.cpp, the command handlers in
// ESABlockDeviceCommands.cpp, the operations behind the dispatcher in
// ESABlockDeviceOperations.cpp.
#include "TransportManager/dll/devices/ESABlockDevice.h"

#include <cstring>

#include "TMShared/CommandTable.h"
#include "TMShared/VendorSettings.h"
#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAUnitCommands.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

// The option of the SAN units that the identity read switches on.
constexpr uint64_t kSanFeatureState = 0x04;

// The command lock for a stretch, when it is free.
class TryCommandLock {
public:
    explicit TryCommandLock(UThread::CriticalSection& lock) : mLock(lock), mHeld(lock.TryLock()) {}
    ~TryCommandLock()
    {
        if (mHeld)
            mLock.Unlock();
    }
    TryCommandLock(const TryCommandLock&) = delete;
    TryCommandLock& operator=(const TryCommandLock&) = delete;
    bool Held() const { return mHeld; }

private:
    UThread::CriticalSection& mLock;
    bool mHeld;
};

}  // namespace

ESABlockDevice::ESABlockDevice() = default;

ESABlockDevice::~ESABlockDevice()
{
    UThread::StUnkillable unkillable;
    // The poll thread calls this kind's operations: it ends before they go.
    TerminatePolling();
}

// ---------------------------------------------------------------- life cycle

bool ESABlockDevice::InitializeDevice(const std::vector<ESALUN*>& luns)
{
    StTraceFunction trace("ESABlockDevice::InitializeDevice");
    if (!ESADevice::InitializeDevice(luns))
        return false;
    LoadESADeviceInfo();
    mConnected.store(getSession() != nullptr);
    const bool started = Start(mTiming.pollPeriod, kThreadNamePrefix + toNarrowString(mESAID), true);
    mState.store(kStatePolling);
    return started;
}

int32_t ESABlockDevice::ConnectionTypeOfPath(const std::wstring& devicePath)
{
    struct Rule {
        const wchar_t* word;
        int32_t type;
    };
    static constexpr Rule kRules[] = {
        {kUSBPathWord, kConnectionUSB},     {kIOUSBPathWord, kConnectionUSB},
        {kFireWirePathWord, kConnectionFireWire}, {kISCSIPathWord, kConnectionISCSI},
        {kESATAPathWord, kConnectionESATA}, {kThunderboltPathWord, kConnectionThunderbolt},
    };
    for (const Rule& rule : kRules) {
        if (devicePath.find(rule.word) != std::wstring::npos)
            return rule.type;
    }
    return kConnectionUnknown;
}

void ESABlockDevice::LoadESADeviceInfo()
{
    StTraceFunction trace("ESABlockDevice::LoadESADeviceInfo");
    ESASCSISession* session = getSCSISession();
    if (!session) {
        mDeviceInfoReload.store(true);
        return;
    }
    session->detectESAProtocolVersion();

    // The identity is put together aside and published whole: the registry's
    // threads read it while this runs.
    ESADeviceIdentity identity = *getIdentity();
    std::wstring& serialNumber = identity.mSerialNumber;
    ESAProtocol::ESADeviceSerial serial;
    if (session->getDeviceSerial(serial).IsSuccess() || session->getDeviceSerial(serial).IsSuccess())
        serialNumber = Utils::ToLowerWide(toWideString(serial.getSerialNumber()));
    else
        UTrace::TraceError("Error fetching ESA Serial Number settings");

    const std::wstring devicePath = getDevicePath();
    if (serialNumber.empty() || serialNumber == kEmptySerial) {
        if (devicePath.find(GetSanFamilyModelWord()) != std::wstring::npos) {
            // This family names itself only in its LUN mapping page.
            ESAProtocol::ESALUNMappingInfo mapping;
            if (session->getLUNMappingInfo(mapping).IsSuccess())
                serialNumber = toWideString(mapping.getSerial());
        } else {
            // The enumeration's path then carries the serial: "#<serial>&...".
            const size_t amp = devicePath.find(L'&');
            if (devicePath.find(L'#') != std::wstring::npos && amp != std::wstring::npos)
                serialNumber = amp > 1 ? devicePath.substr(1, amp - 1) : std::wstring();
        }
    }

    if (!session->getFirmwareInfo(mFirmwareInfo).IsSuccess())
        UTrace::TraceError("ESABlockDevice::LoadESADeviceInfo() - Error fetching the firmware info");

    identity.mConnectionType = ConnectionTypeOfPath(devicePath);

    const bool configurationFailed = !session->getConfigurationInfo(mConfigurationInfo).IsSuccess();
    if (configurationFailed)
        UTrace::TraceError("ESABlockDevice::LoadESADeviceInfo() - Error fetching the configuration info");
    mDeviceInfoReload.store(configurationFailed);

    // Published before the SAN family's option is switched on: that files
    // the unit's port settings under the serial as the unit gave it.
    setIdentity(identity);
    if (static_cast<int>(getProductID()) == ProductModels::kIscsiMovraSan) {
        TM::ProConfigInfo config;
        if (getProConfig(&config).IsSuccess() && !(config.mFeatureOnOffStates & kSanFeatureState)) {
            config.mFeatureOnOffStates |= kSanFeatureState;
            setProConfig(&config);
        }
    }

    // Device ids never begin with "0": the registry writes "t" in its place.
    if (!serialNumber.empty() && serialNumber[0] == L'0') {
        serialNumber[0] = L't';
        setIdentity(identity);
    }

    if (isIscsiNembrel())
        CheckPortalInfo();
}

TWXError ESABlockDevice::CheckPortalInfo() { return TWXError(kTWXSuccess); }

bool ESABlockDevice::Finalize()
{
    StTraceFunction trace("ESABlockDevice::Finalize");
    if (isIscsiNembrel())
        iSCSILogout(kManagementUniqueLUNID, true);
    // A resize brings the unit back under the same device.
    if (!mVolumeChange.load()) {
        if (ESATransportManagerServices* manager = context().transportManager())
            manager->fireESARemovalEvent(mESAID);
    }
    return true;
}

void ESABlockDevice::AddESALUN(ESALUN* lun)
{
    if (!lun)
        return;
    if (mRemovalInProgress.load()) {
        UTrace::TraceError("ESABlockDevice::AddESALUN - Attempting to add a LUN to a device being removed");
        delete lun;
        return;
    }
    if (mVolumeChange.load())
        ++mResizeFoundCount;
    ESADevice::AddESALUN(lun);
    // The identity is read under the command lock, so that it never changes
    // under a running poll; while a command holds the lock (a resize waits in
    // it for exactly these LUNs) the next poll reads it instead.
    TryCommandLock lock(mCommandLock);
    if (lock.Held())
        LoadESADeviceInfo();
    else
        mDeviceInfoReload.store(true);
}

void ESABlockDevice::FixDeviceConfiguration()
{
    if (!mKindConfigurationFixed) {
        if (mFirmwareInfo.getFeatureTable() & kFeatureDimLevel) {
            // A failed read or write leaves the flag clear: the next poll
            // tries again.
            ESASession* session = getSession();
            uint16_t level = 0;
            if (session && session->getDimLevel(level).IsSuccess()) {
                if (level != 0)
                    mKindConfigurationFixed = true;
                else if (session->setDimLevel(kDefaultDimLevel).IsSuccess())
                    mKindConfigurationFixed = true;
            }
        } else {
            mKindConfigurationFixed = true;
        }
    }
    ESADevice::FixDeviceConfiguration();
}

TWXError ESABlockDevice::ForceUpdate(EForceUpdateFlags flags) { return ESADevice::ForceUpdate(flags); }

// ---------------------------------------------------------------- the dispatcher

TWXError ESABlockDevice::processCommand(TMCmd& record, std::string& replyText)
{
    if (mDisabled.load())
        return TWXError(kTWXFailed);
    const int cmdID = static_cast<TMCmd::ECommands>(record);
    UTrace::TraceSimple("ESABlockDevice::processCommand() - cmdID = %d", cmdID);

    // The block device's own commands; every other id goes to the base
    // device under the command lock, the poll among them.
    using Handler = TWXError (*)(ESABlockDevice& device, TMCmd& record, std::string& replyText);
    constexpr Handler kByTheBase = [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) {
        return device.ESADevice::processCommand(cmd, reply);
    };
    static constexpr CommandEntry<Handler> kCommands[] = {
        // Waits for the LUN's row outside the lock and takes it itself.
        // Without "Value" the rule is lifted.
        {TMCmd::eCmdForceSingleInitiator,
         [](ESABlockDevice& device, TMCmd& cmd, std::string&) { return device.ForceSingleInitiator(cmd); },
         CommandFlags::kNone, {ESAUnitCommands::kUniqueLUNIDParam, Optional("Value", kBooleanParam)}},
        // The client's image is read before the lock: a file that is slow or
        // refused never holds the unit's other commands.
        {TMCmd::eCmdInstallFirmware,
         [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) {
             return device.InstallClientFirmware(cmd, reply, &device.mCommandLock);
         },
         CommandFlags::kNone, {Required("Path", kPathParam)}},
        // A size or flags left out are 0, as units have always been sent.
        {TMCmd::eCmdCreateLUN,
         [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) { return device.CreateLUN(cmd, reply); },
         CommandFlags::kCommandLock, {Optional("Flags", kByteParam), Optional("Size", kUInt64Param)}},
        {TMCmd::eCmdDeleteLUN,
         [](ESABlockDevice& device, TMCmd& cmd, std::string&) { return device.DeleteLUN(cmd); },
         CommandFlags::kCommandLock, {ESAUnitCommands::kUniqueLUNIDParam}},
        {TMCmd::eCmdRenameLUN,
         [](ESABlockDevice& device, TMCmd& cmd, std::string&) { return device.RenameVolume(cmd); },
         CommandFlags::kCommandLock, {ESAUnitCommands::kUniqueLUNIDParam, ESAUnitCommands::kVolumeNameParam}},
        {TMCmd::eCmdGetNextUniqueLUNID,
         [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) { return device.GetNextUniqueLUNID(cmd, reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdSetCHAP, [](ESABlockDevice& device, TMCmd& cmd, std::string&) { return device.SetCHAP(cmd); },
         CommandFlags::kCommandLock, {ESAUnitCommands::kUniqueLUNIDParam}},
        {TMCmd::eCmdGetKernelInterfaceInfo,
         [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) {
             return device.GetKernelInterfaceInfo(cmd, reply);
         },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdStandby,
         [](ESABlockDevice& device, TMCmd&, std::string& reply) {
             std::wstring failedVolume;
             const TWXError result =
                 device.unmountAndStandbyESA(failedVolume, ESATransportManagerServices::kShutdownTypeStandby);
             reply = toNarrowString(failedVolume);
             return result;
         },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdShutdown,
         [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) {
             if (!CommandParams::ParamFlag(cmd, "ForceShutdown") && !device.IsSafeToShutdown())
                 return TWXError(kTWXMovraInUse);
             std::wstring failedVolume;
             const TWXError result =
                 device.unmountAndStandbyESA(failedVolume, ESATransportManagerServices::kShutdownTypeShutdown);
             reply = toNarrowString(failedVolume);
             return result;
         },
         CommandFlags::kCommandLock, {Optional("ForceShutdown", kBooleanParam)}},
        {TMCmd::eCmdFormatDevice,
         [](ESABlockDevice& device, TMCmd& cmd, std::string&) {
             return device.ResizePartitionFormat(
                 static_cast<uint32_t>(CommandParams::ParamNumber(cmd, "LunSize")),
                 static_cast<uint32_t>(CommandParams::ParamNumber(cmd, "LunNum")),
                 CommandParams::ParamWideText(cmd, "LunLabels"),
                 static_cast<uint32_t>(CommandParams::ParamNumber(cmd, "FormatType")),
                 static_cast<uint32_t>(CommandParams::ParamNumber(cmd, "UniqueLUNID")));
         },
         // The LUN left alone is named only when there is one.
         CommandFlags::kCommandLock,
         {Required("LunSize", kUInt32Param), Required("LunNum", kUInt32Param), Required("FormatType", kUInt32Param),
          Optional("UniqueLUNID", kUInt32Param)}},
        // A kind left out is 0, FAT32.
        {TMCmd::eCmdFormatLUN, [](ESABlockDevice& device, TMCmd& cmd, std::string&) { return device.FormatLUN(cmd); },
         CommandFlags::kCommandLock, {ESAUnitCommands::kUniqueLUNIDParam, Optional("FormatType", kUInt16Param)}},
        {TMCmd::eCmdInsertDrive,
         [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) { return device.insertDrive(cmd, reply); },
         CommandFlags::kCommandLock, {ESAUnitCommands::kSlotIDParam}},
        {TMCmd::eCmdRemoveDrive,
         [](ESABlockDevice& device, TMCmd& cmd, std::string& reply) { return device.removeDrive(cmd, reply); },
         CommandFlags::kCommandLock, {ESAUnitCommands::kSlotIDParam}},
        // An iSCSI login of a LUN by its unique id; the base runs it.
        {TMCmd::eCmdMount, kByTheBase, CommandFlags::kCommandLock, {ESAUnitCommands::kMountIDParam}},
        {TMCmd::eCmdUnmount, kByTheBase, CommandFlags::kCommandLock, {ESAUnitCommands::kMountIDParam}},
        {TMCmd::eCmdGetSysInfo,
         [](ESABlockDevice& device, TMCmd&, std::string& reply) { return device.GetSysInfo(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetPerformance,
         [](ESABlockDevice& device, TMCmd&, std::string& reply) { return device.GetPerformance(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetFanInfo,
         [](ESABlockDevice& device, TMCmd&, std::string& reply) { return device.GetFanInfo(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdGetPowerInfo,
         [](ESABlockDevice& device, TMCmd&, std::string& reply) { return device.GetPowerInfo(reply); },
         CommandFlags::kCommandLock},
        {TMCmd::eCmdToggleNightMode,
         [](ESABlockDevice& device, TMCmd&, std::string&) { return device.ToggleNightMode(); },
         CommandFlags::kCommandLock},
    };
    static_assert(HasUniqueIds(kCommands));

    // The poll among the base's ids: it too runs under the lock.
    return DispatchKindCommand(kCommands, cmdID, mCommandLock, *this, record, replyText,
                               [&] { return ESADevice::processCommand(record, replyText); });
}

TWXError ESABlockDevice::ForceSingleInitiator(TMCmd& cmd)
{
    if (!getSCSISession()) {
        UTrace::TraceError("ESABlockDevice::processCommand(eCmdForceSingleInitiator) - Session is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    const auto uniqueLUNID = static_cast<uint16_t>(CommandParams::ParamNumber(cmd, "UniqueLUNID"));
    // A LUN just made reaches the cached rows only with a later poll, which
    // needs the command lock: the looking must not hold it.
    TM::LUNUpdate row;
    bool found = false;
    for (int look = 0; look < kSingleInitiatorLooks; ++look) {
        found = getLUNUpdate(uniqueLUNID, row);
        if (found || look + 1 == kSingleInitiatorLooks)
            break;
        if (!mTiming.safeSleepMilliseconds(kSingleInitiatorWaitMilliseconds))
            break;
    }
    if (!found) {
        UTrace::TraceError("ESABlockDevice::processCommand(eCmdForceSingleInitiator) - LUN with ID %d not found",
                           static_cast<int>(uniqueLUNID));
        return TWXError(kTWXItemNotFound);
    }
    UThread::Locker lock(mCommandLock);
    // The session asked for again: the LUN that carried it may have gone
    // during the wait.
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::processCommand(eCmdForceSingleInitiator) - Session is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    ESAProtocol::ESASetSingleInitiator page;
    page.setLUN(row.mLUN);
    page.setEnforceSingleInitiator(CommandParams::ParamFlag(cmd, "Value") ? 1 : 0);
    return session->setSingleInitiator(page);
}

// ---------------------------------------------------------------- unit operations

int ESABlockDevice::processCmdSetiSCSIAdmin(const std::string& user, const std::string& password)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::processCmdSetiSCSIAdmin() - No session found");
        return kTWXInvalidArgument;
    }
    ESAProtocol::ESAiSCSIAdmin page;
    page.setUserName(user.c_str());
    page.setPassword(password.c_str());
    return static_cast<int>(session->setiSCSIAdminInfo(page).GetCode());
}

int ESABlockDevice::processCmdLoginAdmin(const std::string& user, const std::string& password)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::processCmdLoginAdmin() - No session found");
        return kTWXInvalidArgument;
    }
    ESAProtocol::ESAiSCSIAdmin page;
    page.setUserName(user.c_str());
    page.setPassword(password.c_str());
    // The unit checks the credentials instead of taking them.
    page.setLoginCheck(true);
    return static_cast<int>(session->setiSCSIAdminInfo(page).GetCode());
}

int ESABlockDevice::processCmdGetiSCSIAdmin(char* userName, size_t size)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::processCmdGetiSCSIAdmin() - No session found");
        return kTWXInvalidArgument;
    }
    ESAProtocol::ESAiSCSIAdmin page;
    if (session->getiSCSIAdminInfo(page).IsSuccess() && userName && size > 0) {
        std::strncpy(userName, page.getUserName(), size);
        userName[size - 1] = '\0';
    }
    return kTWXSuccess;
}

bool ESABlockDevice::DeleteUniqueLUN(uint16_t uniqueLUNID)
{
    StTraceFunction trace("ESABlockDevice::DeleteUniqueLUN");
    auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(uniqueLUNID));
    uint8_t lunNumber = 0;
    if (lun) {
        lunNumber = lun->getLUNNumber();
    } else {
        if (!isIscsiNembrel() && !(mFirmwareInfo.getExtFeatureTable() & kExtFeatureUnitAssignsIDs)) {
            UTrace::TraceError("ESABlockDevice::DeleteUniqueLUN() - LUN with ID %d not found",
                               static_cast<int>(uniqueLUNID));
            return false;
        }
        // The host does not see the LUN; the unit's row still names it.
        const TM::ESAUpdate cached = getCachedESAUpdate();
        bool found = false;
        for (const TM::LUNUpdate& row : cached.mLUNUpdates) {
            if (row.mUniqueLUNID == uniqueLUNID) {
                lunNumber = row.mLUN;
                found = true;
                break;
            }
        }
        if (!found)
            return false;
    }

    if (lun) {
        bool released = false;
        if (isIscsiNembrel()) {
            for (int attempt = 0; attempt < kDeleteLogoutAttempts && !released; ++attempt) {
                mTiming.sleepSeconds(kDeleteLogoutWaitSeconds);
                released = iSCSILogout(uniqueLUNID, true).IsSuccess();
            }
        } else {
            released = lun->offlineUnwantedVolumes();
        }
        if (!released)
            UTrace::TraceError("ESABlockDevice::DeleteUniqueLUN - Unmounting failed.  Deleting LUN %u",
                               static_cast<unsigned>(uniqueLUNID));
    }

    uint8_t data[4] = {static_cast<uint8_t>(uniqueLUNID >> 8), static_cast<uint8_t>(uniqueLUNID & 0xFF), lunNumber,
                       0};
    const ESASystemOperationCDB cdb(SCSIRequest::kDataOut, ESASCSISession::kOpDeleteLUN, 0, false, true, true,
                                    sizeof data);
    uint32_t length = sizeof data;
    return sendCDB(cdb.getCDB(), cdb.getCDBLength(), TM::kCDBTransferDataOut, data, length);
}

bool ESABlockDevice::sendCDB(const uint8_t* cdb, uint32_t cdbLength, TM::CDBTransferType direction, uint8_t* data,
                             uint32_t& length)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::sendCDB() - No session found");
        return false;
    }
    return session->sendCDB(cdb, cdbLength, direction, data, length).IsSuccess();
}

TWXError ESABlockDevice::safeEject(bool flag, std::wstring& failedVolumeName)
{
    auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(0));
    if (!lun) {
        UTrace::TraceError("ESABlockDevice::safeEject() - ESALUN is NULL");
        return TWXError(kTWXFailed);
    }
    return lun->safeEject(flag, failedVolumeName);
}

std::wstring ESABlockDevice::generateRegKey(unsigned number, const std::wstring& suffix)
{
    return getSerialNumber() + L"/" + std::to_wstring(number) + suffix;
}
