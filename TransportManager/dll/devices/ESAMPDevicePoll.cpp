// The array device's poll: the page schedule over the management session,
// the reconnect of a broken link, the change test against the cached record,
// the host's view of the array's LUNs added to that record, and the count of
// failed polls that ends the device.
#include <algorithm>
#include <memory>

#include "TMShared/ESAXML.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/devices/ESAPollSequence.h"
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
    if (PNPManagerServices* pnp = context().registry()) {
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
    PNPManagerServices* pnp = context().registry();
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
        mLoginStates.Edit([&onHost](ESADeviceLoginStates::StateMap& states) {
            for (uint16_t id : onHost) {
                auto state = states.find(id);
                if (state == states.end() || state->second != ESATargetLoginState::kLoggedOut)
                    states[id] = ESATargetLoginState::kOnHost;
            }
        });
    }
    UThread::Locker lock(mCachedUpdateLock);
    mCachedUpdate = cached;
}

// What the array's poll does differently in the shared page sequence.
class ESAMPDevice::PollPolicy final : public ESAPollPolicy {
public:
    explicit PollPolicy(ESAMPDevice& device) : mDevice(device)
    {
        mTexts.mBadFeatureTable = "ESAMPDevice::doPollESAUpdate the new feature table we got is invalid, all 0 out. "
                                  "Let's disgard it and use previous value %d";
        mTexts.mSettingsFailed = "ESAMPDevice::doPollESAUpdate - Error fetching ESA system settings";
        mTexts.mOptionsFailed = "ESAMPDevice::doPollESAUpdate() - Error fetching the options info";
        mTexts.mCapacityFailed = "ESAMPDevice::doPollESAUpdate - Error fetching the capacity info";
        mTexts.mCapacityInconsistent = L"ESAMPDevice::doPollESAUpdate - Movra's(Id = %ls) usedCapacityProtected "
                                       L"size(%lld) is bigger than totalCapacityProtected: %lld, Something is wrong!!";
        mTexts.mReadingCapacityPT = "ESAMPDevice::doPollESAUpdate - fetching the capacity info PT";
        mTexts.mStatusFailed = "ESAMPDevice::doPollESAUpdate - Error fetching ESA Status";
        mTexts.mStatusSummary = "ESAMPDevice::doPollESAUpdate - feature table 0x%x, status 0x%x, diskpack status 0x%x";
        mTexts.mSlotsFailed = "ESAMPDevice::doPollESAUpdate - Error fetching the slot info";
        mTexts.mSlots2Failed = "ESAMPDevice::doPollESAUpdate - Error fetching the slotInfo2 info";
        mTexts.mLUNsFailed = "ESAMPevice::doPollESAUpdate - Error fetching the LUN info";
        // A failed firmware read ends the poll; the page is asked again after
        // the usual count of polls.
        mFirmwareFailureEndsPoll = true;
    }

    // A lost management link is set up again and the settings read through
    // the new session; an array that cannot be reached is given up.
    TWXError AfterSettings(TWXError result, ESASCSISession*& session,
                           ESAProtocol::ESASystemSettings& settings) override
    {
        if (result.GetCode() != kTWXNoConnection)
            return result;
        if (mDevice.mMgmtServer->Reconnect(kReconnectAttempts).GetCode() == kTWXNoConnection) {
            mDevice.mNoConnection.store(true);
            mDevice.mDisabled.store(true);
            return TWXError(kTWXNoConnection);
        }
        session = mDevice.mMgmtServer->GetSession();
        return session ? session->getSystemSettings(settings) : TWXError(kTWXInvalidPointer);
    }

    // Once the disk pack is loaded: the second extended list where the
    // firmware has it, else the extended list from LUN 0.
    TWXError ReadLUNList(ESAInfoCache& cache, ESASCSISession& session, uint32_t features,
                         ESAUpdateSources& sources) override
    {
        if (sources.mStatus.getDiskPackStatus() != 0) {
            UTrace::TraceCritical("ESAMPDevice::doPollESAUpdate - not calling getLUNsInfoEx() because the diskpack "
                                  "is not loaded, esastatus is 0x%x, diskpack status is 0x%x",
                                  sources.mStatus.getStatus(), sources.mStatus.getDiskPackStatus());
            return TWXError(kTWXSuccess);
        }
        if (features & kFeatureSecondLUNList)
            return cache.getLUNsInfoEx2(session, sources.mLUNsEx2);
        UTrace::TraceSimple("ESAMPDevice::doPollESAUpdate - feature table 0x%x, reading the extended LUN list",
                            features);
        return cache.getLUNsInfoEx(session, sources.mLUNsEx, false);
    }

    void ChooseRows(uint32_t features, ESAUpdateSources& sources) override
    {
        sources.mUseSecondList = (features & kFeatureSecondLUNList) != 0;
        sources.mUseExtendedList = !sources.mUseSecondList;
    }

private:
    ESAMPDevice& mDevice;
};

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
                setConnectionType((interfaces[i].mFeatureSupported & kDataPortFeatures) == kDataPortFeatures
                                      ? kConnectionTypeISCSI
                                      : kConnectionTypeManagement);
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
    PollPolicy policy(*this);
    const std::shared_ptr<const ESADeviceIdentity> identity = getIdentity();
    const TWXError result = ESAPollSequence::Run(
        policy,
        ESAPolledUnit{mInfoCache, mFirmwareInfo, mPageCounter, mLUNIDCounter, mESAID, identity->mSerialNumber},
        *session, update);
    if (mMgmtServer) {
        update.mConnectionType = identity->mConnectionType;
        update.mESAID = mESAID;
        TM::SetText(update.mSerial, identity->mSerialNumber);
    }
    return result;
}
