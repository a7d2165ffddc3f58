// iSCSI logins that outlive the moment: the device records each login that
// this service made in its session map, which ESADeviceLoginStates keeps in
// the settings store. Also the device-wide logout and the refresh of the
// initiator's view of the unit's targets.
#include <string>

#include "TMShared/VendorSettings.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

bool ESADevice::iSCSILoggedIn(uint16_t uniqueLUNID)
{
    UThread::Locker lock(mSessionMapLock);
    return mSessionMap.find(uniqueLUNID) != mSessionMap.end();
}

void ESADevice::iSCSIRefreshTargetStatus()
{
    StTraceFunction trace("ESADevice::iSCSIRefreshTargetStatus");
    const TM::ESAUpdate update = getCachedESAUpdate();
    const std::vector<std::wstring> prefixes = GetMakerTargetNamePrefixes();
    std::wstring text;
    for (const TM::LUNUpdate& row : update.mLUNUpdates) {
        bool ours = false;
        for (const std::wstring& prefix : prefixes)
            ours = ours || row.mTargetName.find(prefix) != std::wstring::npos;
        if (!ours)
            continue;
        // The unit's part of the name: its LUNs differ after the last ".".
        text = row.mTargetName.substr(0, row.mTargetName.rfind(L'.'));
        break;
    }
    if (IScsiControlServices* control = context().iScsiControl())
        control->RefreshSessionStatus(text);
}

TWXError ESADevice::iSCSILogoutPro(bool flag)
{
    StTraceFunction trace("ESADevice::iSCSILogoutPro()");
    TWXError result(kTWXSuccess);
    const std::wstring serialNumber = getSerialNumber();
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        result = lun->iSCSILogout(serialNumber, flag);
        if (result.IsSuccess())
            break;
        UTrace::TraceError("ESADevice::iSCSILogoutPro() - Failed to logout of the target. Error = 0x%x",
                           result.GetCode());
    }
    return result;
}

bool ESADevice::RemovePersistentTarget(const std::wstring&) { return true; }
