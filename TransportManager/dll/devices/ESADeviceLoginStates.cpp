// The saved iSCSI logins and the login states (ESADeviceLoginStates.h). Its
// traces name the device class as they always have.
//
// Secrets are kept scrambled in the store, which only root can read, and
// never reach a trace.
#include "TransportManager/dll/devices/ESADeviceLoginStates.h"

#include <cwchar>
#include <map>
#include <string>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/AlertManagerServices.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

namespace {

// The alert manager is made at start-up, possibly after the first poll.
constexpr int kAlertManagerLooks = 5;

}  // namespace

void ESADeviceLoginStates::Set(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state)
{
    UThread::Locker lock(mLock);
    mStates[uniqueLUNID] = state;
}

void ESADeviceLoginStates::Clear()
{
    UThread::Locker lock(mLock);
    mStates.clear();
}

ESADeviceLoginStates::StateMap ESADeviceLoginStates::Copy()
{
    UThread::Locker lock(mLock);
    return mStates;
}

void ESADeviceLoginStates::Update(std::vector<TM::LUNUpdate>& rows)
{
    UThread::Locker lock(mLock);
    for (TM::LUNUpdate& row : rows) {
        auto found = mStates.find(row.mUniqueLUNID);
        if (found != mStates.end())
            row.mLoggedInState = found->second;
    }
}

void ESADeviceLoginStates::Save()
{
    if (mLoading.load())
        return;
    const std::wstring serialNumber = mDevice.getSerialNumber();
    const std::wstring prefix = kSavedLoginsPrefix + serialNumber;
    const bool skipManagementLUN = mDevice.isIscsiNembrel();
    UThread::Locker lock(mDevice.mSessionMapLock);
    TMPrefs::RemovePrefKey(kSavedLoginsPrefix, serialNumber);
    for (const auto& [uniqueLUNID, info] : mDevice.mSessionMap) {
        if (skipManagementLUN && uniqueLUNID == ESADevice::kManagementUniqueLUNID)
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

bool ESADeviceLoginStates::Load()
{
    mLoading.store(true);
    {
        UThread::Locker lock(mDevice.mSessionMapLock);
        mDevice.mSessionMap.clear();
    }
    const std::wstring prefix = kSavedLoginsPrefix + mDevice.getSerialNumber();
    std::map<std::wstring, std::wstring> saved;
    TMPrefs::GetPrefValuesForKey(prefix, saved);
    const TM::ESAUpdate update = mDevice.getCachedESAUpdate();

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

        const uint32_t session = ESABlockLUN::getSession(mDevice.context().iScsiControl(), target);
        if (session != ESABlockLUN::kNoSession) {
            // Logged in already (by the initiator itself): keep it.
            {
                UThread::Locker lock(mLock);
                mStates[uniqueLUNID] = ESATargetLoginState::kOnHost;
            }
            UThread::Locker lock(mDevice.mSessionMapLock);
            mDevice.mSessionMap[uniqueLUNID] = iSCSISessionInfo{session, secret};
            continue;
        }

        UTrace::TraceSimple("ESADevice::iSCSILoadLoggedinStates() - Logging into LUN id: %d",
                            static_cast<int>(uniqueLUNID));
        std::wstring out;
        if (mDevice.iSCSILogin(uniqueLUNID, secret, true, out).IsSuccess())
            continue;

        UTrace::TraceCritical("ESADevice::iSCSILoadLoggedinStates() - Login LUN id: %d failed.  Removing",
                              static_cast<int>(uniqueLUNID));
        // Exactly this value: another LUN's name may begin with the same
        // digits.
        TMPrefs::RemovePrefValue(prefix, name);
        AlertManagerServices* alerts = nullptr;
        for (int look = 0; look < kAlertManagerLooks; ++look) {
            alerts = mDevice.context().alerts();
            if (alerts)
                break;
            mDevice.mTiming.sleepSeconds(1);
        }
        if (alerts)
            alerts->AddTargetLoginFailedAlert(mDevice.mESAID + L"TARGET", update, target);
        else
            UTrace::TraceCritical("ESADevice::iSCSILoadLoggedinStates() - Failed to send login failed email alert "
                                  "because gAlertManager is NULL");
    }

    mLoading.store(false);
    // The store again holds exactly the logins of the session map.
    Save();
    return true;
}
