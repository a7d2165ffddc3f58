// iSCSI logins that outlive the moment: the device records each login that
// this service made in its session map, keeps them in the settings store so
// that a restart of the service logs the LUNs in again, and mails a one-shot
// alert for a saved login that no longer works. Also the device-wide logout
// and the refresh of the initiator's view of the unit's targets.
//
// Secrets are kept scrambled in the store, which only root can read, and
// never reach a trace.
#include <cstdio>
#include <cwchar>
#include <map>
#include <string>

#include "TMShared/VendorSettings.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/AlertManagerServices.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

namespace {

// The alert manager is made at start-up, possibly after the first poll.
constexpr int kAlertManagerLooks = 5;

}  // namespace

bool ESADevice::iSCSILoggedIn(uint16_t uniqueLUNID)
{
    UThread::Locker lock(mSessionMapLock);
    return mSessionMap.find(uniqueLUNID) != mSessionMap.end();
}

void ESADevice::iSCSISaveLoggedinStates()
{
    if (mLoadingLogins.load())
        return;
    const std::wstring prefix = kSavedLoginsPrefix + mSerialNumber;
    const bool skipManagementLUN = isIscsiNembrel();
    UThread::Locker lock(mSessionMapLock);
    TMPrefs::RemovePrefKey(kSavedLoginsPrefix, mSerialNumber);
    for (const auto& [uniqueLUNID, info] : mSessionMap) {
        if (skipManagementLUN && uniqueLUNID == kManagementUniqueLUNID)
            continue;
        const std::wstring name = std::to_wstring(uniqueLUNID);
        unsigned char scrambled[kSavedSecretBytes];
        size_t length = sizeof scrambled;
        if (!TMPrefs::Obscure(toNarrowString(info.mSecret), scrambled, length)) {
            UTrace::TraceError("ESADevice::iSCSISaveLoggedinStates() - the secret of LUN id %d is too long to keep",
                               static_cast<int>(uniqueLUNID));
            continue;
        }
        TMPrefs::SetPrefBinary(prefix, name, scrambled, length);
    }
}

bool ESADevice::iSCSILoadLoggedinStates()
{
    mLoadingLogins.store(true);
    {
        UThread::Locker lock(mSessionMapLock);
        mSessionMap.clear();
    }
    const std::wstring prefix = kSavedLoginsPrefix + mSerialNumber;
    std::map<std::wstring, std::wstring> saved;
    TMPrefs::GetPrefValuesForKey(prefix, saved);
    const TM::ESAUpdate update = getCachedESAUpdate();

    for (const auto& [name, text] : saved) {
        unsigned char scrambled[kSavedSecretBytes];
        size_t length = sizeof scrambled;
        TMPrefs::GetPrefBinary(prefix, name, scrambled, length);
        // A secret that an earlier version stored reads as well; the save at
        // the end stores it again in the present form.
        const std::wstring secret = toWideString(TMPrefs::UnobscureStored(scrambled, length));
        const uint16_t uniqueLUNID = static_cast<uint16_t>(std::wcstoul(name.c_str(), nullptr, 10));

        std::wstring target;
        for (const TM::LUNUpdate& row : update.mLUNUpdates) {
            if (row.mUniqueLUNID == uniqueLUNID) {
                target = row.mTargetName;
                break;
            }
        }

        const uint32_t session = ESABlockLUN::getSession(context().iScsiControl(), target);
        if (session != ESABlockLUN::kNoSession) {
            // Logged in already (by the initiator itself): keep it.
            {
                UThread::Locker lock(mLoginStatesLock);
                mLoginStates[uniqueLUNID] = ESATargetLoginState::kOnHost;
            }
            UThread::Locker lock(mSessionMapLock);
            mSessionMap[uniqueLUNID] = iSCSISessionInfo{session, secret};
            continue;
        }

        UTrace::TraceSimple("ESADevice::iSCSILoadLoggedinStates() - Logging into LUN id: %d",
                            static_cast<int>(uniqueLUNID));
        std::wstring out;
        if (iSCSILogin(uniqueLUNID, secret, true, out).IsSuccess())
            continue;

        UTrace::TraceCritical("ESADevice::iSCSILoadLoggedinStates() - Login LUN id: %d failed.  Removing",
                              static_cast<int>(uniqueLUNID));
        // Exactly this value: another LUN's name may begin with the same
        // digits.
        TMPrefs::RemovePrefValue(prefix, name);
        AlertManagerServices* alerts = nullptr;
        for (int look = 0; look < kAlertManagerLooks; ++look) {
            alerts = context().alerts();
            if (alerts)
                break;
            mTiming.sleepSeconds(1);
        }
        if (alerts)
            alerts->AddTargetLoginFailedAlert(mESAID + L"TARGET", update, target);
        else
            UTrace::TraceCritical("ESADevice::iSCSILoadLoggedinStates() - Failed to send login failed email alert "
                                  "because gAlertManager is NULL");
    }

    mLoadingLogins.store(false);
    // The store again holds exactly the logins of the session map.
    iSCSISaveLoggedinStates();
    return true;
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
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        result = lun->iSCSILogout(mSerialNumber, flag);
        if (result.IsSuccess())
            break;
        UTrace::TraceError("ESADevice::iSCSILogoutPro() - Failed to logout of the target. Error = 0x%x",
                           result.GetCode());
    }
    return result;
}

bool ESADevice::RemovePersistentTarget(const std::wstring&) { return true; }
