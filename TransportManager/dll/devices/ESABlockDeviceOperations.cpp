// The block device's unit operations behind its dispatcher: firmware
// installation from an image or a package, the erase of the unit, restart,
// standby and shutdown with the host's side of each (volumes unmounted, iSCSI
// sessions logged out), the LUN resize with its wait for the LUNs that come
// back, the system-operation path of its LUNs, the address list, night mode.
// The dispatcher runs each with the device's command lock held; they take
// the LUN-map, login-state and session-map locks only around single reads
// or updates, never while the unit, the host or the initiator is asked
// anything.
#include <arpa/inet.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/VendorConstants.h"
#include "shared/netsocket.h"

namespace {

// A resize waits for at most this many LUNs: LUN numbers are 8 bits.
constexpr uint32_t kMostLUNs = 256;

// The name of a format kind in the resize's trace.
std::string FormatKindName(uint32_t kind)
{
    // Every name ends in a newline, because the trace line that uses it adds none. An unknown kind
    // prints as its decimal number.
    switch (kind) {
    case ESABlockDevice::kFormatFAT32:
        return "FAT32\n";
    case ESABlockDevice::kFormatNTFS:
        return "NTFS\n";
    case ESABlockDevice::kFormatHFS:
        return "HFS\n";
    case ESABlockDevice::kFormatEXT3:
        return "EXT3\n";
    default:
        return std::to_string(kind) + "\n";
    }
}

}  // namespace

void ESABlockDevice::LogException()
{
    // Without a transport manager, the exception is not logged anywhere.
    if (ESATransportManagerServices* manager = context().transportManager())
        manager->LogException();
}

// ---------------------------------------------------------------- firmware

std::wstring ESABlockDevice::FirmwareMemberText(unsigned productID)
{
    // Gives an empty text when the product id has no firmware member.
    const char* member = FirmwareMemberOf(kBlockFirmwareMembers, static_cast<int>(productID));
    return member ? toWideString(member) : std::wstring();
}

bool ESABlockDevice::InstallFirmware(const std::wstring& path, std::wstring& installedPath)
{
    StTraceFunction trace("ESABlockDevice::InstallFirmware");
    // The member text chosen by the product id decides which part of the package is installed.
    return InstallFirmwareFrom(path, FirmwareMemberText(getProductID()), "ESABlockDevice", installedPath);
}

// ---------------------------------------------------------------- erase

bool ESABlockDevice::Reset()
{
    StTraceFunction trace("ESABlockDevice::Reset");
    try {
        // On the arrays and the two named models, every host session is logged out and forgotten
        // before the erase. The result of that logout is not checked.
        const bool nembrel = isIscsiNembrel();
        // The arrays' LUNs go with the erase: no host may stay logged in.
        if (nembrel || isK3300i() || isQ730i())
            iSCSILogoutAll(true);
        // When the erase fails, the management LUN keeps its session and the device stays
        // registered.
        if (!formatESA())
            return false;
        if (nembrel) {
            // The management session is dropped as well, the session map is emptied, and the
            // now-empty state is saved.
            iSCSILogout(kManagementUniqueLUNID, true);
            {
                UThread::Locker lock(mSessionMapLock);
                mSessionMap.clear();
            }
            iSCSISaveLoggedinStates();
        }
        // After a successful erase, the device removes itself from the registry.
        if (PNPManagerServices* manager = context().registry())
            manager->RemoveESADevice(this, true);
        return true;
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceError("ESABlockDevice::Reset - exception");
        LogException();
        return false;
    }
}

// ---------------------------------------------------------------- restart, standby, shutdown

TWXError ESABlockDevice::restartESA(bool force)
{
    StTraceFunction trace("ESABlockDevice::restartESA");
    // force skips the check for hosts still logged into the LUNs.
    if (!force && !IsSafeToShutdown()) {
        UTrace::TraceError("ESABlockDevice::restartESA() - It in not safe to shutdown this device");
        return TWXError(kTWXMovraInUse);
    }
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::restartESA() - No session found");
        return TWXError(kTWXFailed);
    }
    TWXError result(kTWXFailed);
    try {
        // Volumes are unmounted first. If that fails, the unit is never asked to restart.
        result = UnmountAllVolumes();
        if (!result.IsSuccess())
            return result;
        if (isIscsiMovraSan()) {
            // The first restart's result is ignored. A logout that forgets the sessions decides
            // the outcome, and only if it fails is the raw restart opcode sent as the deciding
            // step.
            session->restartESA();
            if (iSCSILogoutPro(true).IsSuccess()) {
                result = TWXError(kTWXSuccess);
            } else {
                // The unit may not have heard the first one while the host
                // still held its sessions.
                result = session->execCmd(ESASCSISession::kOpRestart, TM::kCDBTransferNoData, 0, nullptr).IsSuccess()
                             ? TWXError(kTWXSuccess)
                             : TWXError(kTWXFailed);
            }
        } else if (isIscsiNembrel()) {
            // On the arrays the sessions are logged out but kept, and the restart is sent only
            // when every logout succeeded.
            result = iSCSILogoutAll(false);
            if (result.IsSuccess())
                result = session->restartESA();
        } else {
            result = session->restartESA();
        }
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceError("ESABlockDevice::restartESA() - exception");
        LogException();
    }
    // After any exception other than a forced unwind, result stays at its last value, which is
    // kTWXFailed unless an earlier step already set it.
    return result;
}

TWXError ESABlockDevice::standBy()
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::standBy() - No session found");
        return TWXError(kTWXFailed);
    }
    return session->execCmd(ESASCSISession::kOpStandby, TM::kCDBTransferNoData, 0, nullptr);
}

TWXError ESABlockDevice::standDownESA(bool shutdown, std::wstring& failedVolumeName)
{
    StTraceFunction trace("ESABlockDevice::standDownESA");
    TWXError result(kTWXFailed);
    try {
        // Pointers are copied under the LUN-map lock and the unmounts run without it.
        std::vector<ESABlockLUN*> luns;
        {
            UThread::Locker lock(mLUNMapLock);
            for (const auto& [key, lun] : mLUNMap) {
                if (auto* block = dynamic_cast<ESABlockLUN*>(lun.get()))
                    luns.push_back(block);
            }
        }
        for (ESABlockLUN* lun : luns) {
            // LUNs whose id does not contain this device's ESA id are skipped. This is a substring
            // match.
            if (lun->getLUNID().find(mESAID) == std::wstring::npos)
                continue;
            // The first volume that will not unmount stops the stand-down; unmountVolumes receives
            // failedVolumeName to fill.
            if (!lun->unmountVolumes(failedVolumeName))
                return TWXError(kTWXBusyVolume);
        }

        bool poweredOff = false;
        // The unit is powered off only when a shutdown was asked for and the unit supports it.
        // poweredOff is passed on to iSCSILogoutPro.
        if (shutdown && (getFirmwareFeaturesCache() & kFeatureShutdown)) {
            UTrace::TraceSimple(
                "ESATransportManager::standDownESA() - ESA supports shutdown. Sending shutdown command");
            powerOffESA();
            poweredOff = true;
        } else {
            UTrace::TraceSimple(
                "ESATransportManager::standDownESA() - ESA does not support shutdown. Device will go into standby");
        }

        if (!isIscsiMovraSan()) {
            if (isIscsiNembrel()) {
                result = iSCSILogoutAll(false);
                if (result.IsSuccess())
                    result = standBy();
            } else if (isK3300i() || isQ730i()) {
                result = iSCSILogoutAll(false);
            } else {
                result = standBy();
            }
            return result;
        }

        // On this unit type a failed logout falls back to the plain standby opcode, and that
        // opcode decides the result.
        result = iSCSILogoutPro(poweredOff);
        if (result.IsSuccess())
            return result;
        if (ESASCSISession* session = getSCSISession()) {
            result = session->execCmd(ESASCSISession::kOpStandby, TM::kCDBTransferNoData, 0, nullptr).IsSuccess()
                         ? TWXError(kTWXSuccess)
                         : TWXError(kTWXFailed);
        }
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceError("ESABlockDevice::standDownESA() - exception");
        LogException();
    }
    return result;
}

TWXError ESABlockDevice::unmountAndStandbyESA(std::wstring& failedVolumeName,
                                              ESATransportManagerServices::EShutdownType type)
{
    StTraceFunction trace("ESABlockDevice::unmountAndStandbyESA");
    TWXError result(kTWXFailed);
    try {
        // Only the shutdown type asks for a power-off; every other type ends in standby.
        result = standDownESA(type == ESATransportManagerServices::kShutdownTypeShutdown, failedVolumeName);
        // The unit is going away: the poll thread ends at its next tick.
        if (result.IsSuccess())
            mDisabled.store(true);
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceError("ESABlockDevice::unmountAndStandbyESA() - exception");
        LogException();
    }
    return result;
}

// ---------------------------------------------------------------- iSCSI logouts

TWXError ESABlockDevice::iSCSILogout(uint16_t uniqueLUNID, bool forget)
{
    StTraceFunction trace("ESABlockDevice::iSCSILogout(%u)", static_cast<unsigned>(uniqueLUNID));
    // USB connections have no iSCSI session, so the logout is reported as done.
    if (getConnectionType() == kConnectionUSB) {
        UTrace::TraceSimple("ESABlockDevice::iSCSILogout() - called on a USB connection, returning true");
        return TWXError(kTWXSuccess);
    }

    std::wstring target;
    // The device's own session is closed before its management target is logged out. Without a
    // registry, the target name stays empty and the logout is still attempted with it.
    if (uniqueLUNID == kManagementUniqueLUNID) {
        // The management LUN carries the device's own session.
        if (ESASCSISession* session = getSCSISession())
            session->closeSession();
        if (PNPManagerServices* manager = context().registry())
            target = manager->getManagementLUNTargetID(getSerialNumber());
        else
            UTrace::TraceError("ESABlockDevice::iSCSILogout() - PNPManager is NULL. We won't be able to log out of "
                               "the management LUN");
    } else {
        TM::LUNUpdate row;
        // A LUN with no update row leaves the target name empty.
        if (getLUNUpdate(uniqueLUNID, row))
            target = row.mTargetName;
    }

    // Volumes are unmounted before the logout. A volume that will not unmount does not stop it.
    if (auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(uniqueLUNID))) {
        std::wstring failedName;
        lun->unmountVolumes(failedName);
    }

    const TWXError result = ESABlockLUN::iSCSILogout(context().iScsiControl(), target, false);
    if (result.IsSuccess()) {
        // Only LUNs shown as on the host or logged in become logged out. Any other state is left
        // as it is.
        mLoginStates.Edit([uniqueLUNID](ESADeviceLoginStates::StateMap& states) {
            ESATargetLoginState::ESALoginState& state = states[uniqueLUNID];
            // A LUN the unit has removed stays removed.
            if (state == ESATargetLoginState::kOnHost || state == ESATargetLoginState::kLoggedIn)
                state = ESATargetLoginState::kLoggedOut;
        });
    }
    // Forgetting happens even when the logout failed: the session is dropped, the states are saved
    // and the persistent target is removed.
    if (forget) {
        {
            UThread::Locker lock(mSessionMapLock);
            mSessionMap.erase(uniqueLUNID);
        }
        iSCSISaveLoggedinStates();
        RemovePersistentTarget(target);
    }
    return result;
}

TWXError ESABlockDevice::iSCSILogoutAll(bool forget)
{
    StTraceFunction trace("ESABlockDevice::iSCSILogoutAll");
    // Logouts take seconds each: they run on a copy, without the map's lock.
    std::vector<ESABlockLUN*> luns;
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            if (auto* block = dynamic_cast<ESABlockLUN*>(lun.get()))
                luns.push_back(block);
        }
    }
    // LUNs are logged out in reverse map order. The first failure stops the loop, and the LUNs
    // after it stay logged in.
    for (auto it = luns.rbegin(); it != luns.rend(); ++it) {
        // LUN 0 stays: it is the unit's own way in.
        if ((*it)->getLUNNumber() == 0)
            continue;
        const TWXError result = iSCSILogout((*it)->getUniqueLUNID(), forget);
        if (!result.IsSuccess())
            return result;
    }
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- system operations

bool ESABlockDevice::ExecCmd(uint8_t operation, TM::CDBTransferType direction, uint16_t length, uint8_t* data)
{
    // Runs the system operation through this device's own LUN session.
    return ExecCmd(*this, operation, direction, length, data);
}

bool ESABlockDevice::ExecCmd(ESADevice& device, uint8_t operation, TM::CDBTransferType direction, uint16_t length,
                             uint8_t* data)
{
    try {
        // The LUN is looked up by the device's ESA id, and its session carries the operation. A
        // missing LUN, a missing session or any exception gives false.
        auto* lun = dynamic_cast<ESABlockLUN*>(device.getESALUN(device.getESAID()));
        ESASCSISession* session = lun ? lun->getSession() : nullptr;
        return session && session->execCmd(operation, direction, length, data).IsSuccess();
    } catch (const std::exception& error) {
        UTrace::TraceError("ESABlockDevice::ExecCmd - exception: %s", error.what());
        return false;
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceError("ESABlockDevice::ExecCmd - exception");
        return false;
    }
}

// ---------------------------------------------------------------- resize

std::unique_ptr<TM::ConfigInfo> ESABlockDevice::GetConfigInfo()
{
    // The read's result is not checked, so a missing session or a failed read yields the page's
    // initial values.
    ESAProtocol::ESAConfigurationInfo page;
    // A page that cannot be read leaves the summary at zeros.
    if (ESASCSISession* session = getSCSISession())
        (void)session->getConfigurationInfo(page);
    auto info = std::make_unique<TM::ConfigInfo>();
    info->mMaxSlots = page.getMaxSlotCount();
    info->mMaxLUNs = page.getMaxLUNCount();
    info->mMaxLUNSize = page.getMaxLUNSize();
    return info;
}

bool ESABlockDevice::ResizeLUNs(uint32_t lunSizeTB)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::ResizeLUNS() - No session found");
        return false;
    }
    // Only success or failure of the resize request is kept; the unit's code is dropped.
    return session->resizeLUNS(lunSizeTB).IsSuccess();
}

bool ESABlockDevice::addESAToResizeWaitlist(uint32_t, uint32_t expectedCount)
{
    // The first argument is unused. The found count is reset before the expected count is set, so
    // no earlier count carries into the wait.
    mResizeFoundCount.store(0);
    mResizeExpectedCount.store(expectedCount);
    return true;
}

bool ESABlockDevice::hasESAFoundAllResizeLUNs(bool& foundAll)
{
    // Always returns true. With an expected count of 0, foundAll is true at once.
    foundAll = mResizeFoundCount.load() >= mResizeExpectedCount.load();
    return true;
}

void ESABlockDevice::removeESAFromResizeWaitlist()
{
    mResizeFoundCount.store(0);
    mResizeExpectedCount.store(0);
    // Also clears mVolumeChange, so arriving LUNs stop counting towards a resize.
    mVolumeChange.store(false);
}

TWXError ESABlockDevice::ResizePartitionFormat(uint32_t lunSizeTB, uint32_t lunCount, const std::wstring& labels,
                                               uint32_t formatKind, uint32_t excludedUniqueLUNID)
{
    StTraceFunction trace("ESABlockDevice::ResizePartitionFormat");
    const std::string esaID = toNarrowString(mESAID);
    TWXError result(kTWXFailed);
    bool resizing = false;
    try {
        const std::unique_ptr<TM::ConfigInfo> info = GetConfigInfo();
        // The largest LUN the unit has now, rounded to whole terabytes in
        // 32 bits as the unit rounds it.
        const uint32_t oldSizeTB = (static_cast<uint32_t>(info->mMaxLUNSize >> 21) + 512u) >> 10;
        size_t held = 0;
        {
            UThread::Locker lock(mLUNMapLock);
            held = mLUNMap.size();
        }
        // A resize is needed when either the LUN count or the size differs. The count compared is
        // every LUN in the map.
        const bool resize = lunCount != held || lunSizeTB != oldSizeTB;
        const char* rule = "ESABlockDevice::ResizePartitionFormat: "
                           "=====================================================================\n";
        UTrace::TraceSimple("%s", rule);
        UTrace::TraceSimple(resize
                                ? "ESABlockDevice::ResizePartitionFormat: RESIZING LUN SIZE. EXPECT MOVRA RESTART\n"
                                : "ESABlockDevice::ResizePartitionFormat: NOT RESIZING LUN SIZE\n");
        UTrace::TraceSimple("ESABlockDevice::ResizePartitionFormat: FORMATTING TO :\t%s",
                            FormatKindName(formatKind).c_str());
        UTrace::TraceSimple("ESABlockDevice::ResizePartitionFormat: OLD LUN SIZE: %d TB, OLD NUMBER OF LUNS: %d\n",
                            static_cast<int>(oldSizeTB), static_cast<int>(info->mMaxLUNs));
        UTrace::TraceSimple("ESABlockDevice::ResizePartitionFormat: NEW LUN SIZE: %d TB, NEW NUMBER OF LUNS: %d\n",
                            static_cast<int>(lunSizeTB), static_cast<int>(lunCount));
        UTrace::TraceSimple("%s", rule);
        UTrace::TraceSimple("ESABlockDevice::ResizePartitionFormat: Unmounting LUNs.");

        bool unmounted = true;
        // The first volume that will not unmount ends the loop. The excluded LUN and LUNs of other
        // units are not touched.
        for (size_t position = 0; position < held && unmounted; ++position) {
            auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(static_cast<int>(position)));
            if (!lun || uint32_t{lun->getUniqueLUNID()} == excludedUniqueLUNID || !lun->matchesThisEsa(mESAID))
                continue;
            UTrace::TraceSimple("ESABlockDevice::ResizePartitionFormat: fs type %d", static_cast<int>(formatKind));
            UTrace::TraceSimple("ESABlockDevice::ResizePartitionFormat: Unmount volume.");
            std::wstring failedName;
            if (!lun->unmountVolumes(failedName)) {
                UTrace::TraceError("ESABlockDevice::ResizePartitionFormat: Failed to unmount volume.");
                unmounted = false;
            }
        }
        if (!unmounted) {
            UTrace::TraceError("ESABlockDevice::ResizePartitionFormat() - unmount failed");
            result = TWXError(kTWXBusyVolume);
        } else {
            bool ready = true;
            if (resize) {
                resizing = true;
                // The waitlist is armed before the request, so the counts are already zero when
                // the LUNs start to return.
                addESAToResizeWaitlist(0, lunCount);
                if (!ResizeLUNs(lunSizeTB)) {
                    UTrace::TraceError("ESABlockDevice::ResizePartitionFormat: Calling ResizeLuns on the ESA: %s, "
                                       "failed. Returning failure",
                                       esaID.c_str());
                    ready = false;
                } else {
                    // Stops the failed-poll count and makes the LUNs that
                    // arrive count towards the expected number.
                    mVolumeChange.store(true);
                    // Every LUN except the excluded one is dropped, so only LUNs found again after
                    // the resize are counted.
                    RemoveAllLUNs(excludedUniqueLUNID);
                    // The count is the client's: never more passes than a
                    // unit can have LUNs.
                    const uint32_t passes = std::min(lunCount, kMostLUNs) * kResizePassesPerLUN;
                    bool foundAll = false;
                    // Checked before the first sleep, so an expected count already met costs no
                    // wait.
                    hasESAFoundAllResizeLUNs(foundAll);
                    for (uint32_t pass = 0; pass < passes && !foundAll; ++pass) {
                        mTiming.sleepSeconds(kResizeWaitSeconds);
                        DoTimeoutPolling();
                        hasESAFoundAllResizeLUNs(foundAll);
                    }
                    if (!foundAll) {
                        UTrace::TraceError("ESABlockDevice::ResizePartitionFormat: Not all new resized Luns were "
                                           "found in time on esa %s. Returning failure",
                                           esaID.c_str());
                        ready = false;
                    }
                }
            }
            // Formats every matching LUN except the excluded one, only after the unmounts
            // succeeded and any resize completed.
            if (ready)
                result = DoPartitionFormat(labels, true, formatKind, kAnyLUN, excludedUniqueLUNID);
        }
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceError("ESABlockDevice::ResizePartitionFormat - exception");
        LogException();
    }
    // The waitlist is cleared only if this call armed it. mVolumeChange is cleared on every path
    // that does not rethrow.
    if (resizing)
        removeESAFromResizeWaitlist();
    mVolumeChange.store(false);
    return result;
}

// ---------------------------------------------------------------- small operations

TWXError ESABlockDevice::GetIPAddresses(std::vector<std::wstring>& addresses)
{
    bool known;
    {
        UThread::Locker lock(mAddressLock);
        known = !mIPAddresses.empty();
    }
    TWXError result(kTWXSuccess);
    if (!known) {
        // The addresses come from this device's own GetConfig, asked for the Network section only.
        TMCmd cmd(TMCmd::eCmdGetConfig);
        cmd["Params"]["Network"].SetNodeText("Network");
        std::string reply;
        result = processCommand(cmd, reply);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESABlockDevice::GetIPAddresses() - Error getting the IP address(s). Error = 0x%x",
                               result.GetCode());
        } else {
            std::vector<std::wstring> found;
            UXMLDocument doc;
            if (doc.LoadXML(reply)) {
                const UXMLNode network = ESAStatusDocument::Child(doc.mRoot, "Network");
                UXMLNode port;
                // Each child of Network is a port; ports without an IP child are skipped, and
                // addresses that fail to convert are left out.
                for (bool more = network.GetFirstChild(port); more; more = network.GetNextChild(port)) {
                    if (!ESAStatusDocument::Child(port, "IP").IsValid())
                        continue;
                    char dotted[INET_ADDRSTRLEN] = {};
                    // The number has the first dotted part in its top byte.
                    if (ConvertAddressNumToDot(htonl(ESAStatusDocument::Read32(port, "IP")), dotted, sizeof dotted))
                        found.push_back(toWideString(dotted));
                }
            }
            UThread::Locker lock(mAddressLock);
            // Stored only if the cache is still empty. An empty result leaves it empty, so the
            // next call asks again.
            if (mIPAddresses.empty())
                mIPAddresses = found;
        }
    }
    // The cached list is returned even after a failure; the result carries the failure.
    UThread::Locker lock(mAddressLock);
    addresses = mIPAddresses;
    return result;
}

bool ESABlockDevice::IsAutoDiscovered()
{
    const int32_t connectionType = getConnectionType();
    // Only iSCSI and management-link connections count, and never on the unit type that
    // isIscsiMovraSan names.
    return (connectionType == kConnectionISCSI || connectionType == kConnectionManagementLink) && !isIscsiMovraSan();
}

TWXError ESABlockDevice::ToggleNightMode()
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::ToggleNightMode() - Session is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    // Not byte-swapped, unlike the capacity gauge: the unit reads 0x80 0x00.
    return session->setCapacityLEDs(kNightModeLEDs);
}

// Always reports not implemented and leaves the reply untouched.
TWXError ESABlockDevice::GetEventLogs(TMCmd&, std::string&) { return TWXError(kTWXNotImplemented); }
