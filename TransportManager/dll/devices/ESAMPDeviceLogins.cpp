// The array device's iSCSI side: logging the host into the target of one of
// the array's LUNs and out again, finding a data port of the array to log in
// through, and the three operations that end the array's service (restart,
// shutdown and reset), each of which first logs the host out.
#include <arpa/inet.h>

#include <algorithm>

#include "TransportManager/dll/devices/CommandParams.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

// The target name of the LUN row with the unique id; empty when none.
std::wstring TargetName(const TM::ESAUpdate& update, uint16_t uniqueLUNID)
{
    for (const TM::LUNUpdate& row : update.mLUNUpdates) {
        if (row.mUniqueLUNID == uniqueLUNID)
            return row.mTargetName;
    }
    return std::wstring();
}

}  // namespace

// ---------------------------------------------------------------- logins

TWXError ESAMPDevice::Mount(TMCmd& cmd)
{
    const auto uniqueLUNID = static_cast<uint16_t>(CommandParams::ParamNumber(cmd, "MountID"));
    std::wstring path = CommandParams::ParamWideText(cmd, "Path");
    return iSCSILogin(uniqueLUNID, CommandParams::ParamWideText(cmd, "Password"), false, path);
}

// Looks up the LUN's target name, tries the management server's stored portal first when that
// address is itself a data port, and otherwise falls back to probing the array's data ports. Only
// a successful login records the login state, the session map entry and the saved states. The bool
// and path arguments are unnamed and unused.
TWXError ESAMPDevice::iSCSILogin(uint16_t uniqueLUNID, const std::wstring& secret, bool, std::wstring&)
{
    StTraceFunction trace("ESAMPDevice::iSCSILogin");
    // A LUN just created reaches the cached record with a later poll.
    std::wstring target;
    // The loop sleeps one second between attempts but not after the last, so three attempts would
    // wait at most two seconds. A false return from safeSleepMilliseconds ends the search early.
    for (unsigned attempt = 0; attempt < kTargetNameAttempts; ++attempt) {
        UTrace::TraceSimple("ESAMPDevice::iSCSILogin() - Looking for target name. Attempt %d", static_cast<int>(attempt));
        target = TargetName(getCachedESAUpdate(), uniqueLUNID);
        if (!target.empty())
            break;
        if (attempt + 1 < kTargetNameAttempts && !mTiming.safeSleepMilliseconds(1000))
            break;
    }
    // After the last attempt an empty name fails the login before any network call is made.
    if (target.empty()) {
        UTrace::TraceError("ESAMPDevice::iSCSILogin - Target name not found");
        return TWXError(kTWXNoTargetPortalFound);
    }

    // The result starts as a failure, so the fallback below runs whenever the first path is
    // skipped. That happens with no management server, a management-only connection, no registry,
    // or no stored portal for the target.
    TWXError result(kTWXFailed);
    uint32_t sessionID = ESABlockLUN::kNoSession;
    PNPManagerServices* pnp = context().registry();
    if (mMgmtServer && getConnectionType() == kConnectionTypeISCSI) {
        _NetAddress portal;
        if (pnp && pnp->getTargetPortal(target, portal)) {
            result = ESABlockLUN::iSCSILogin(context().iScsiControl(), target, portal, secret.c_str(), 0, sessionID, 0xFFFFFFFF);
            if (!result.IsSuccess())
                UTrace::TraceError(L"ESAMPDevice::iSCSILogin - scsi login failed for %ls",
                                   mMgmtServer->GetIPAddressStr().c_str());
        }
    }

    if (!result.IsSuccess()) {
        UTrace::TraceSimple("ESAMPDevice::iSCSILogin - current connection is for management only or portal info "
                            "failed, look for an iSCSI connection.");
        std::vector<uint32_t> addresses;
        if (!IsSCSIConnectionAvailable(addresses)) {
            UTrace::TraceError("ESAMPDevice::iSCSILogin - no iSCSI connection available");
            return TWXError(kTWXNoSCSIPortAvailable);
        }
        UTrace::TraceSimple("ESAMPDevice::iSCSILogin - scsi connection is found");
        uint32_t last = 0;
        // Addresses are tried in order until the first login succeeds. The portal is then stored
        // with kISCSIPort, so the next login for this target can take the stored-portal path.
        // `last` keeps the final address tried, for the error trace.
        for (uint32_t address : addresses) {
            last = address;
            result = ESABlockLUN::iSCSILogin(context().iScsiControl(), target, _NetAddress{}, secret.c_str(), 0, sessionID, address);
            if (result.IsSuccess()) {
                if (pnp)
                    pnp->addTargetPortal(target, _NetAddress{address, ESABlockLUN::kISCSIPort});
                break;
            }
        }
        // When every address fails, the last login's error is returned and no state is recorded.
        if (!result.IsSuccess()) {
            UTrace::TraceError(L"ESAMPDevice::iSCSILogin - Login failed for %ls",
                               TransportManagerCommon::ConvertIPAddressToStr(last).c_str());
            return result;
        }
    }

    {
        // The login state is set first, then the session map is updated under its lock, and only
        // after both is iSCSISaveLoggedinStates called.
        mLoginStates.Set(uniqueLUNID, ESATargetLoginState::kLoggedIn);
    }
    UTrace::TraceSimple("ESAMPDevice::iSCSILogin - Login successful");
    {
        UThread::Locker lock(mSessionMapLock);
        // Any earlier entry for the same LUN id is replaced. The secret is kept alongside the
        // session id.
        mSessionMap[uniqueLUNID] = iSCSISessionInfo{sessionID, secret};
    }
    iSCSISaveLoggedinStates();
    return TWXError(kTWXSuccess);
}

// Appends to the caller's vector without clearing it. The result comes from the management
// address, from the cached probe result, or from a fresh probe.
bool ESAMPDevice::IsSCSIConnectionAvailable(std::vector<uint32_t>& addresses)
{
    // The management address is a data port itself: nothing to probe.
    if (mMgmtServer && getConnectionType() == kConnectionTypeISCSI) {
        addresses.push_back(mMgmtServer->GetIPAddress());
        return true;
    }

    // The lock is held through the whole probe, network waits included, so a second caller waits
    // for the first probe rather than starting its own.
    UThread::Locker lock(mDataPortLock);
    const int64_t now = static_cast<int64_t>(mTiming.wallClock());
    // A probe that found nothing is not repeated for a while: logins fail
    // at once meanwhile.
    if (mDataPortProbeTime != 0 && now - mDataPortProbeTime < kDataPortCacheSeconds) {
        // A probe at time T is reused by every call before T + kDataPortCacheSeconds. This holds
        // whether the probe found a port or found none.
        addresses.insert(addresses.end(), mDataPorts.begin(), mDataPorts.end());
        return !mDataPorts.empty();
    }
    mDataPorts.clear();
    // The time is stamped before probing. So a failed network-config read, or a probe that finds
    // no port, also starts the window. A stamp of zero means no probe has run yet.
    mDataPortProbeTime = now;

    uint32_t count = 0;
    TM::K3300NetworkInterfaceInfo interfaces[ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces];
    if (!getK3300NetworkConfig(count, interfaces).IsSuccess())
        return false;
    const bool echo = (mFirmwareInfo.getFeatureTable() & kFeatureEchoProbe) != 0;
    for (uint32_t i = 0; i < count; ++i) {
        // An interface counts only when it has every bit of kDataPortFeatures. Having some of the
        // bits is not enough.
        if ((interfaces[i].mFeatureSupported & kDataPortFeatures) != kDataPortFeatures)
            continue;
        const _NetAddress port{interfaces[i].mIPAddress, 0};
        // Arrays whose feature table has kFeatureEchoProbe get the SCSI-level check. Others get a
        // plain connection check.
        const TWXError probe = echo ? ESAMgmtServer::CheckSCSIConnection(port, kProbeSeconds)
                                    : ESAMgmtServer::CheckConnection(port, kProbeSeconds);
        if (probe.IsSuccess()) {
            mDataPorts.push_back(port.mAddress);
            addresses.push_back(port.mAddress);
            UTrace::TraceSimple(L"ESAMPDevice::IsSCSIConnectionAvailable - SCSI Connection found for %ls.",
                                TransportManagerCommon::ConvertIPAddressToStr(port.mAddress).c_str());
            // The scan stops at the first port that answers, so the cache holds at most one
            // address.
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- logouts

TWXError ESAMPDevice::Unmount(TMCmd& cmd)
{
    // An unmount also drops the saved session, so the login is not restored later.
    return iSCSILogout(static_cast<uint16_t>(CommandParams::ParamNumber(cmd, "MountID")), true);
}

TWXError ESAMPDevice::iSCSILogout(uint16_t uniqueLUNID, bool removeSaved)
{
    StTraceFunction trace("ESAMPDevice::iSCSILogout");
    const std::wstring target = TargetName(getCachedESAUpdate(), uniqueLUNID);
    // Only block LUNs have their volumes unmounted first. The list of volumes still mounted is
    // ignored, and the logout is sent regardless.
    if (auto* lun = dynamic_cast<ESABlockLUN*>(getESALUN(uniqueLUNID))) {
        // A volume that stays mounted is the initiator's to refuse.
        std::wstring stillMounted;
        lun->unmountVolumes(stillMounted);
    }
    const TWXError result = ESABlockLUN::iSCSILogout(context().iScsiControl(), target, false);
    if (result.IsSuccess()) {
        // A successful logout marks the LUN kLoggedOut only when it had no state or was kOnHost.
        // An entry in kLoggedIn, for example, is left unchanged.
        mLoginStates.Edit([uniqueLUNID](ESADeviceLoginStates::StateMap& states) {
            auto state = states.find(uniqueLUNID);
            if (state == states.end() || state->second == ESATargetLoginState::kOnHost)
                states[uniqueLUNID] = ESATargetLoginState::kLoggedOut;
        });
    }
    // Whatever the logout gave: the user asked not to have it back.
    if (removeSaved) {
        // The session entry is erased and the saved states rewritten even when the logout failed.
        UTrace::TraceSimple("ESAMPDevice::iSCSILogout() - bRemoveFromPersistence");
        {
            UThread::Locker lock(mSessionMapLock);
            mSessionMap.erase(uniqueLUNID);
        }
        iSCSISaveLoggedinStates();
    }
    return result;
}

// The ids are gathered under the LUN-map lock, and the logouts run after it is released. The first
// failure stops the loop, so ids not yet reached stay logged in. Saved sessions are kept, because
// removeSaved is false.
TWXError ESAMPDevice::iSCSILogoutAll()
{
    std::vector<uint16_t> ids;
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            if (auto* block = dynamic_cast<ESABlockLUN*>(lun.get()))
                ids.push_back(block->getUniqueLUNID());
        }
    }
    // Logouts run in the reverse of the map's iteration order.
    for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        const TWXError result = iSCSILogout(*id, false);
        if (!result.IsSuccess())
            return result;
    }
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- the end of service

bool ESAMPDevice::IsSafeToShutdown()
{
    const TM::ESAUpdate update = getCachedESAUpdate();
    // Unsafe when any row has a nonzero initiator count together with a nonzero logged-in state.
    // An empty LUN list counts as safe.
    return std::none_of(update.mLUNUpdates.begin(), update.mLUNUpdates.end(), [](const TM::LUNUpdate& row) {
        return row.mInitiatorCount != 0 && row.mLoggedInState != 0;
    });
}

// Order: the safety check unless forced, then the session lookup, unmount, logout and the restart
// command. A missing session fails before anything has been unmounted.
TWXError ESAMPDevice::restartESA(bool force)
{
    StTraceFunction trace("ESAMPDevice::restartESA");
    if (!force && !IsSafeToShutdown()) {
        UTrace::TraceCritical("ESAMPDevice::restartESA() - It in not safe to shutdown this device");
        return TWXError(kTWXMovraInUse);
    }
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::restartESA() - No session found");
        return TWXError(kTWXFailed);
    }
    TWXError result = UnmountAllVolumes();
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESAMPDevice::restartESA() - Restart failed because unmount failed");
        return result;
    }
    result = iSCSILogoutAll();
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESAMPDevice::restartESA() - Restart failed because iSCSILogout failed");
        return result;
    }
    UTrace::TraceSimple("ESAMPDevice::restartESA() - Restarting...");
    // The flag is set before the restart command is sent and stays set even if that command
    // returns an error.
    mRestartOrShutdown.store(true);
    return session->restartESA();
}

// Has no safety check, unlike restartESA. It unmounts, logs out, sends power-off, pauses, then
// sends standby through a session looked up again.
TWXError ESAMPDevice::shutdownESA()
{
    StTraceFunction trace("ESAMPDevice::shutdownESA");
    TWXError result = UnmountAllVolumes();
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESAMPDevice::shutdownESA() - UnmountAllVolumes() failed");
        return result;
    }
    UTrace::TraceSimple("ESAMPDevice::shutdownESA() - Logging out of all targets...");
    result = iSCSILogoutAll();
    if (!result.IsSuccess())
        return result;

    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::shutdownESA() - session not found for power off");
        return TWXError(kTWXInvalidPointer);
    }
    UTrace::TraceSimple("ESAMPDevice::shutdownESA - Shutting down");
    result = session->execCmd(kPowerOffOperation, TM::kCDBTransferNoData, 0, nullptr);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESAMPDevice::shutdownESA() - ESA_SYSOPID_POWER_OFF_ESA sending failed");
        return result;
    }
    // The flag is set only once power-off was accepted. mDisabled is set only after standby also
    // succeeds.
    mRestartOrShutdown.store(true);
    mTiming.safeSleepMilliseconds(kShutdownPauseMilliseconds);

    session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::shutdownESA() - session not found for standby");
        return TWXError(kTWXInvalidPointer);
    }
    result = session->execCmd(kStandbyOperation, TM::kCDBTransferNoData, 0, nullptr);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESAMPDevice::shutdownESA() - ESA_SYSOPID_STANDBY_ESA sending failed");
        return result;
    }
    mDisabled.store(true);
    return TWXError(kTWXSuccess);
}

bool ESAMPDevice::Reset()
{
    StTraceFunction trace("ESAMPDevice::Reset");
    // The user asked to wipe the array: the format runs whatever the
    // logouts gave.
    const TWXError logout = iSCSILogoutAll();
    // A logout failure is only traced; the format still runs.
    if (!logout.IsSuccess())
        UTrace::TraceError("ESAMPDevice::Reset - logging out of the array's targets failed (%u); formatting anyway",
                           static_cast<unsigned>(logout.GetCode()));
    // If the format fails, the session map and saved states are left untouched.
    if (!formatESA())
        return false;
    mRestartOrShutdown.store(true);
    {
        UThread::Locker lock(mSessionMapLock);
        // The map is cleared before saving, so the saved states hold no sessions. The device is
        // then taken out of the registry.
        mSessionMap.clear();
    }
    iSCSISaveLoggedinStates();
    if (PNPManagerServices* pnp = context().registry())
        pnp->RemoveESADevice(this, true);
    return true;
}
