// The array device's poll: the page schedule over the management session,
// the reconnect of a broken link, the change test against the cached record,
// the host's view of the array's LUNs added to that record, and the count of
// failed polls that ends the device.
#include <algorithm>
#include <memory>

#include "TMShared/ESAXML.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/UTrace.h"

std::wstring ESAMPDevice::getESAUpdateXML()
{
    StTraceFunction trace("ESAMPDevice::getESAUpdateXML");
    if (mNoConnection.load()) {
        UTrace::TraceError(L"ESAMPDevice::getESAUpdateXML - No connection to ID %ls", mESAID.c_str());
        return std::wstring();
    }
    if (ShouldRemoveDevice()) {
        UTrace::TraceSimple(L"ESAMPDevice::getESAUpdateXML - Shutting down ESA %ls.  No more polling or updates",
                            mESAID.c_str());
        return std::wstring();
    }

    bool changed = false;
    if (doPoll(changed)) {
        const int64_t now = static_cast<int64_t>(mTiming.wallClock());
        if (now - mUsedCapacityTime > kUsedCapacitySeconds) {
            mUsedCapacityTime = now;
            mUsedCapacityDue = true;
        }
        if (!mLoginsRestored) {
            iSCSIRefreshTargetStatus();
            mLoginsRestored = iSCSILoadLoggedinStates();
        }
        mConnected.store(true);
    } else {
        UTrace::TraceError(L"ESAMPDevice::getESAUpdateXML - doPoll failed for ESA %ls.", mESAID.c_str());
        mConnected.store(false);
    }

    if (!changed || ShouldRemoveDevice())
        return std::wstring();

    // The poll thread is the only writer of the cached record: the copy is
    // changed outside the lock and stored back whole.
    const uint64_t diskPackID = getDiskpackID();
    // The update records (about 28 KB each) live on the heap: on the stack
    // they would stay part of the poll thread's resident size.
    auto cachedRecord = std::make_unique<TM::ESAUpdate>();
    TM::ESAUpdate& cached = *cachedRecord;
    getCachedESAUpdate(cached);
    cached.mDiskPackID = diskPackID;
    UpdateLoginStates(cached.mLUNUpdates);
    {
        UThread::Locker lock(mCachedUpdateLock);
        mCachedUpdate = cached;
    }
    ESAXML xml;
    if (!xml.SerializeUpdate(cached, true)) {
        UTrace::TraceError("ESAMPDevice::getESAUpdateXML() failed to serialize to XML");
        return std::wstring();
    }
    return xml.TakeXML();
}

bool ESAMPDevice::doPoll(bool& changed)
{
    if (PNPManagerServices* pnp = PNPManagerServices::Get()) {
        if (pnp->IsExiting())
            return false;
    }
    if (!mMgmtServer || !mMgmtServer->GetSession())
        return true;

    if (mUsedCapacityDue) {
        setLUNUsedCapacity();
        mUsedCapacityDue = false;
    }

    auto freshRecord = std::make_unique<TM::ESAUpdate>();
    TM::ESAUpdate& fresh = *freshRecord;
    const TWXError result = doPollESAUpdate(fresh);
    // No session to ask through is no answer from the array: neither counted
    // nor a reason to forget the failures so far.
    if (result.GetCode() == kTWXInvalidPointer)
        return true;
    if (!result.IsSuccess()) {
        mConnected.store(false);
        // A resize takes the array's LUNs away on purpose.
        if (!mVolumeChange.load() && ++mFailedPolls >= kMaxFailedPolls) {
            UTrace::TraceCritical("ESAMPDevice::doPoll() - device not responding...removing it");
            mDisabled.store(true);
        }
        UTrace::TraceError("ESAMPDevice::doPoll - doPollESAUpdate failed.");
        return false;
    }

    bool differs;
    {
        UThread::Locker lock(mCachedUpdateLock);
        differs = !(fresh == mCachedUpdate);
        if (differs)
            mCachedUpdate = fresh;
    }
    if (differs) {
        AdjustCachedUpdate();
        changed = true;
    }
    mFailedPolls = 0;
    return true;
}

void ESAMPDevice::AdjustCachedUpdate()
{
    std::vector<ESABlockLUN*> luns;
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            if (auto* block = dynamic_cast<ESABlockLUN*>(lun.get()))
                luns.push_back(block);
        }
    }
    if (luns.empty())
        return;

    auto cachedRecord = std::make_unique<TM::ESAUpdate>();
    TM::ESAUpdate& cached = *cachedRecord;
    getCachedESAUpdate(cached);
    PNPManagerServices* pnp = PNPManagerServices::Get();
    const bool splitDisksShown = (mFirmwareInfo.getFeatureTable() & kFeatureSinglePartitionFormat) == 0;
    std::vector<uint16_t> onHost;
    // The host's questions are asked without the login-state lock: the
    // plug-and-play manager that answers them may be waiting for it. A LUN
    // taken out of the map meanwhile stays alive in the removed list.
    for (ESABlockLUN* lun : luns) {
        UTrace::TraceSimple(L"ESAMPDevice::doPoll - ESA %ls: Found LUN %ls", mESAID.c_str(), lun->getLUNID().c_str());
        auto row = std::find_if(cached.mLUNUpdates.begin(), cached.mLUNUpdates.end(),
                                [&](const TM::LUNUpdate& r) { return r.mLUN == lun->getLUNNumber(); });
        if (row == cached.mLUNUpdates.end())
            continue;
        onHost.push_back(row->mUniqueLUNID);
        const int mounted = pnp ? pnp->GetFSMountedVolNum(lun) : 0;
        if (splitDisksShown && mounted > 1 && lun->getLUNNumber() < cached.mLUNCount)
            row->mPartitionFormat = kSplitDiskPartitionFormat;
        lun->setUniqueLUNID(row->mUniqueLUNID);
        const std::wstring labels = lun->getLUNLabels(false);
        if (!labels.empty())
            row->mLUNName = labels;
    }
    {
        // A LUN the host sees is on the host, unless a command logged it out.
        UThread::Locker lock(mLoginStatesLock);
        for (uint16_t id : onHost) {
            auto state = mLoginStates.find(id);
            if (state == mLoginStates.end() || state->second != ESATargetLoginState::kLoggedOut)
                mLoginStates[id] = ESATargetLoginState::kOnHost;
        }
    }
    UThread::Locker lock(mCachedUpdateLock);
    mCachedUpdate = cached;
}

TWXError ESAMPDevice::doPollESAUpdate(TM::ESAUpdate& update)
{
    StTraceFunction trace("ESAMPDevice::doPollESAUpdate");
    // The interfaces tell whether the management address is also a data
    // port; a failure here is no reason to stop.
    if (!mInterfacesRead && mMgmtServer) {
        uint32_t count = 0;
        TM::K3300NetworkInterfaceInfo interfaces[ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces];
        if (getK3300NetworkConfig(count, interfaces).IsSuccess()) {
            for (uint32_t i = 0; i < count; ++i) {
                if (interfaces[i].mIPAddress != mMgmtServer->GetIPAddress())
                    continue;
                mConnectionType = (interfaces[i].mFeatureSupported & kDataPortFeatures) == kDataPortFeatures
                                      ? kConnectionTypeISCSI
                                      : kConnectionTypeManagement;
            }
            if (count > 0)
                mInterfacesRead = true;
        }
    }

    ESASCSISession* session = mMgmtServer ? mMgmtServer->GetSession() : nullptr;
    if (!session) {
        UTrace::TraceError("ESAMPDevice::doPollESAUpdate - Failed to get a session");
        return TWXError(kTWXInvalidPointer);
    }

    TWXError result(kTWXSuccess);
    // The firmware page on the first poll, then every 13th. A bad read keeps
    // the feature tables the device has.
    const bool firmwareDue = mPageCounter <= 0;
    --mPageCounter;
    if (firmwareDue) {
        ESAProtocol::ESAFirmwareInfo firmware;
        result = mInfoCache.getFirmwareInfo(*session, firmware);
        if (!result.IsSuccess() || firmware.getFeatureTable() == 0)
            UTrace::TraceError("ESAMPDevice::doPollESAUpdate the new feature table we got is invalid, all 0 out. "
                               "Let's disgard it and use previous value %d",
                               static_cast<int>(mFirmwareInfo.getFeatureTable()));
        else
            mFirmwareInfo = firmware;
        mPageCounter = kFirmwarePagePolls;
    }

    ESAProtocol::ESASystemSettings settings;
    ESAProtocol::ESAOptions options;
    ESAProtocol::ESAOptions2 options2;
    ESAProtocol::ESACapacityInfo capacity;
    ESAProtocol::ESACapacityInfoPT capacityPT;
    ESAProtocol::ESAStatusInfo status;
    ESAProtocol::ESASlotInfo slots;
    ESAProtocol::ESASlotInfo2 slots2;
    const ESAProtocol::ESALUNInfo luns;
    const ESAProtocol::ESALUNInfo2 luns2(ESAInfoCache::kLUNInfo2MaximumCount);
    std::vector<TM::LUNInfoEx> lunsEx;
    std::vector<TM::LUNInfoEx2> lunsEx2;

    if (result.IsSuccess()) {
        result = mInfoCache.getSystemSettings(*session, settings);
        if (!result.IsSuccess())
            UTrace::TraceError("ESAMPDevice::doPollESAUpdate - Error fetching ESA system settings");
    }
    if (result.GetCode() == kTWXNoConnection) {
        if (mMgmtServer->Reconnect(kReconnectAttempts).GetCode() == kTWXNoConnection) {
            mNoConnection.store(true);
            mDisabled.store(true);
            result = TWXError(kTWXNoConnection);
        } else {
            session = mMgmtServer->GetSession();
            result = session ? session->getSystemSettings(settings) : TWXError(kTWXInvalidPointer);
        }
    }
    const uint32_t features = mFirmwareInfo.getFeatureTable();

    if (result.IsSuccess()) {
        result = mInfoCache.getOptions(*session, options);
        if (!result.IsSuccess())
            UTrace::TraceError("ESAMPDevice::doPollESAUpdate() - Error fetching the options info");
    }
    if (result.IsSuccess())
        result = mInfoCache.getOptions2(*session, options2);

    if (result.IsSuccess()) {
        if (features & kFeatureCapacityPT) {
            UTrace::TraceSimple("ESAMPDevice::doPollESAUpdate - fetching the capacity info PT");
            result = mInfoCache.getCapacityInfoPT(*session, capacityPT);
        } else {
            result = mInfoCache.getCapacityInfo(*session, capacity);
            if (result.IsSuccess()) {
                capacityPT.setFreeCapacityProtected(capacity.getFreeCapacityProtected());
                capacityPT.setUsedCapacityProtected(capacity.getUsedCapacityProtected());
                capacityPT.setTotalCapacityProtected(capacity.getTotalCapacityProtected());
                capacityPT.setTotalCapacityUnprotected(capacity.getTotalCapacityUnprotected());
            }
        }
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESAMPDevice::doPollESAUpdate - Error fetching the capacity info");
        } else if (capacityPT.getUsedCapacityProtected() > capacityPT.getTotalCapacityProtected()) {
            UTrace::TraceError(L"ESAMPDevice::doPollESAUpdate - Movra's(Id = %ls) usedCapacityProtected size(%lld) is "
                               L"bigger than totalCapacityProtected: %lld, Something is wrong!!",
                               mESAID.c_str(), static_cast<long long>(capacityPT.getUsedCapacityProtected()),
                               static_cast<long long>(capacityPT.getTotalCapacityProtected()));
        }
    }

    if (result.IsSuccess()) {
        result = mInfoCache.getStatusInfo(*session, mFirmwareInfo, status);
        if (!result.IsSuccess())
            UTrace::TraceError("ESAMPDevice::doPollESAUpdate - Error fetching ESA Status");
        else if (!(features & kFeatureStatusExtended))
            UTrace::TraceSimple("ESAMPDevice::doPollESAUpdate - feature table 0x%x, status 0x%x, diskpack status 0x%x",
                                features, status.getStatus(), status.getDiskPackStatus());
    }

    if (result.IsSuccess()) {
        result = mInfoCache.getSlotInfo(*session, slots);
        if (!result.IsSuccess())
            UTrace::TraceError("ESAMPDevice::doPollESAUpdate - Error fetching the slot info");
    }
    if (result.IsSuccess()) {
        result = mInfoCache.getSlotInfo2(*session, slots2);
        if (!result.IsSuccess())
            UTrace::TraceError("ESAMPDevice::doPollESAUpdate - Error fetching the slotInfo2 info");
    }

    if (result.IsSuccess()) {
        if (status.getDiskPackStatus() != 0) {
            UTrace::TraceCritical("ESAMPDevice::doPollESAUpdate - not calling getLUNsInfoEx() because the diskpack "
                                  "is not loaded, esastatus is 0x%x, diskpack status is 0x%x",
                                  status.getStatus(), status.getDiskPackStatus());
        } else if (features & kFeatureSecondLUNList) {
            result = mInfoCache.getLUNsInfoEx2(*session, lunsEx2);
        } else {
            UTrace::TraceSimple("ESAMPDevice::doPollESAUpdate - feature table 0x%x, reading the extended LUN list",
                                features);
            result = mInfoCache.getLUNsInfoEx(*session, lunsEx, false);
        }
        if (!result.IsSuccess())
            UTrace::TraceError("ESAMPevice::doPollESAUpdate - Error fetching the LUN info");
    }

    if (result.IsSuccess()) {
        uint16_t nextAvailableID = 0;
        const bool useSecondList = (features & kFeatureSecondLUNList) != 0;
        ESASCSISession::constructHSESAUpdate(update, nextAvailableID, mSerialNumber, mESAID, status, settings,
                                             mFirmwareInfo, options, options2, capacityPT, slots, slots2, luns, luns2,
                                             lunsEx, lunsEx2, !useSecondList, useSecondList, 0);
        if (nextAvailableID > mLUNIDCounter)
            mLUNIDCounter = nextAvailableID;
    }

    if (result.IsSuccess() && mFirmwareInfo.getDemoModeSupport() == kDemoModeFullSupport) {
        ESAProtocol::ESAConfigurationInfo configuration;
        if (session->getConfigurationInfo(configuration).IsSuccess()) {
            update.mStoredFirmwareTestState = configuration.getDemoMode();
            update.mStoredFirmwareTestValue = configuration.getScaleFactor();
            update.mFirmwareTestState = mFirmwareInfo.getFirmwareTestState();
            update.mFirmwareTestValue = mFirmwareInfo.getFirmwareTestValue();
            if (configuration.getReadOnlyMode() != 0)
                update.mStatus |= kStatusReadOnly;
        }
    }

    if (mMgmtServer) {
        update.mConnectionType = mConnectionType;
        update.mESAID = mESAID;
        TM::SetText(update.mSerial, mSerialNumber);
    }
    return result;
}
