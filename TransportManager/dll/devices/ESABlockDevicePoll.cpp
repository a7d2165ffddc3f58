// The block device's poll sweep: the page reads in their order and schedule,
// the update record and its decoration with what the host knows, the count
// of failed polls, the push of the host's used capacity, and the document
// that clients receive.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "TMShared/ESAXML.h"
#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESAPollSequence.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "platform/HostDisks.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

// Firmware features that the sweep follows.
constexpr uint32_t kFeatureUsedCapacity = 0x4;
constexpr uint32_t kFeatureLUNInfo2 = 0x400;
constexpr uint32_t kFeatureOptions2 = 0x4000;
constexpr uint32_t kFeatureSinglePartitionFormat = 0x20000;
// Option states: the unit's first iSCSI port carries the host's traffic.
constexpr uint64_t kFeatureStateIscsiPort = 0x8;
// The partition format of a LUN row whose disk the host split into volumes.
constexpr uint32_t kSplitDiskPartitionFormat = 16;

}  // namespace

// ---------------------------------------------------------------- the sweep

std::wstring ESABlockDevice::getESAUpdateXML()
{
    StTraceFunction trace("ESABlockDevice::getESAUpdateXML");
    if (mDisabled.load()) {
        UTrace::TraceSimple("ESABlockDevice::getESAUpdateXML - ESA %s is disabled.", toNarrowString(mESAID).c_str());
        return std::wstring();
    }
    // The update records (about 28 KB each) live on the heap: on the stack
    // they would stay part of every poll thread's resident size.
    auto freshRecord = std::make_unique<TM::ESAUpdate>();
    TM::ESAUpdate& fresh = *freshRecord;
    FixDeviceConfiguration();
    if (mDeviceInfoReload.load())
        LoadESADeviceInfo();

    // While the identity is missing nothing is read and nothing counted.
    if (!mDeviceInfoReload.load()) {
        ESATransportManagerServices* manager = context().transportManager();
        // Nobody listens: the unit is left alone.
        if (manager && manager->getListenerCount() > 0) {
            if (doPoll(fresh)) {
                mConnected.store(true);
                mFailedPollCount = 0;
                const int64_t now = static_cast<int64_t>(mTiming.wallClock());
                if (now - mCapacityArmTime >= kCapacityArmSeconds) {
                    mCapacityArmTime = now;
                    mCapacityPushPending = true;
                }
                if (isIscsiNembrel() && !mLoggedInStatesLoaded) {
                    iSCSIRefreshTargetStatus();
                    mLoggedInStatesLoaded = iSCSILoadLoggedinStates();
                }
            } else {
                mConnected.store(false);
                UTrace::TraceError(L"ESABlockDevice::PopulateESAUpdate - Error occurred during this polling interval for %ls",
                                   mESAID.c_str());
            }
        }
        // A resize takes the unit away on purpose.
        if (!mConnected.load() && !mVolumeChange.load() && ++mFailedPollCount >= kMaxFailedPolls) {
            UTrace::TraceError("ESABlockDevice::PopulateESAUpdate() - device not responding...removing it");
            mDisabled.store(true);
        }
    }

    if (!mUpdateReady.load() || mDisabled.load())
        return std::wstring();

    // Only this command-locked sweep writes the cached update, so the copy
    // is changed outside its lock and stored back whole.
    auto cachedRecord = std::make_unique<TM::ESAUpdate>();
    TM::ESAUpdate& cached = *cachedRecord;
    getCachedESAUpdate(cached);
    UpdateLoginStates(cached.mLUNUpdates);
    cached.mDiskPackID = getDiskpackID();
    {
        UThread::Locker lock(mCachedUpdateLock);
        mCachedUpdate = cached;
    }

    // Stamps are whole seconds: a poll of this same second gives 0.
    const uint32_t sincePoll = Now() - mPollStamp.load();
    if (!isForcedPoll() && sincePoll <= kSamePollMilliseconds && fresh == cached)
        return std::wstring();
    return SerializeUpdateXML(cached);
}

std::wstring ESABlockDevice::SerializeUpdateXML(const TM::ESAUpdate& update)
{
    ESAXML xml;
    if (!xml.SerializeUpdate(update, (update.mExtFtr & kExtFeatureExtendedSlots) != 0)) {
        UTrace::TraceError("ESABlockDevice::getESAUpdateXML() failed to serialize to XML");
        return std::wstring();
    }
    return xml.TakeXML();
}

// ---------------------------------------------------------------- one poll

bool ESABlockDevice::doPoll(TM::ESAUpdate& update)
{
    if (PNPManagerServices* pnp = context().registry()) {
        if (pnp->IsExiting())
            return false;
    }
    // Every host-volume question of this poll (used capacities, counts,
    // labels) reads the host's mount table once, at the first of them.
    platform::MountTableSnapshot mounts;
    pushUsedCapacity();
    const TWXError result = doPollESAUpdate(update);
    if (!result.IsSuccess()) {
        // These units answer through their data LUNs' sessions only while a
        // host is logged in; a poll without one is not a failure.
        if (result.GetCode() == kTWXInvalidPointer && isIscsiNembrel())
            return true;
        mConnected.store(false);
        UTrace::TraceError("ESABlockDevice::doPoll polling failed. cached info is used to send up to Dashboard");
        return false;
    }

    mPollStamp.store(Now());

    // The host's view of each LUN goes into a copy that then becomes the
    // cached update; the fresh record stays as the unit reported it.
    auto decoratedRecord = std::make_unique<TM::ESAUpdate>(update);
    TM::ESAUpdate& decorated = *decoratedRecord;
    std::vector<ESABlockLUN*> luns;
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            if (auto* block = dynamic_cast<ESABlockLUN*>(lun.get()))
                luns.push_back(block);
        }
    }
    if (!luns.empty()) {
        PNPManagerServices* pnp = context().registry();
        const bool splitDisksShown = (mFirmwareInfo.getFeatureTable() & kFeatureSinglePartitionFormat) == 0;
        const bool nembrel = isIscsiNembrel();
        std::vector<uint16_t> onHost;
        // The host's questions are asked without the login-state lock: the
        // plug-and-play manager that answers them may be waiting for it.
        for (ESABlockLUN* lun : luns) {
            auto row = std::find_if(decorated.mLUNUpdates.begin(), decorated.mLUNUpdates.end(),
                                    [&](const TM::LUNUpdate& r) { return r.mLUN == lun->getLUNNumber(); });
            if (row == decorated.mLUNUpdates.end())
                continue;
            onHost.push_back(row->mUniqueLUNID);
            const int mounted = pnp ? pnp->GetFSMountedVolNum(lun) : 0;
            if (splitDisksShown && mounted > 1 && lun->getLUNNumber() < decorated.mLUNCount)
                row->mPartitionFormat = kSplitDiskPartitionFormat;
            lun->setUniqueLUNID(row->mUniqueLUNID);
            const std::wstring labels = lun->getLUNLabels(true);
            if (!labels.empty())
                row->mLUNName = labels;
            if (!nembrel)
                row->mUsedCapacityOS = lun->getOSUsedCapacity();
        }
        // A LUN the host sees is on the host, unless a command logged it out.
        mLoginStates.Edit([&onHost](ESADeviceLoginStates::StateMap& states) {
            for (uint16_t id : onHost) {
                auto state = states.find(id);
                if (state == states.end() || state->second != ESATargetLoginState::kLoggedOut)
                    states[id] = ESATargetLoginState::kOnHost;
            }
        });
    }
    {
        UThread::Locker lock(mCachedUpdateLock);
        mCachedUpdate = decorated;
    }
    mUpdateReady.store(true);
    return true;
}

// What the block device's poll does differently in the shared page sequence.
class ESABlockDevice::PollPolicy final : public ESAPollPolicy {
public:
    explicit PollPolicy(ESABlockDevice& device) : mDevice(device), mNembrel(device.isIscsiNembrel())
    {
        mTexts.mBadFeatureTable =
            "ESABlockDevice::doPollESAUpdate the new feature table we got is invalid, all 0 out. "
            "Let's disgard it and use previous value %d";
        mTexts.mSettingsFailed = "ESABlockDevice::doPollESAUpdate() - Error fetching ESA system settings";
        mTexts.mOptionsFailed = "ESABlockDevice::doPollESAUpdate() - Error fetching the options info";
        mTexts.mCapacityFailed = "ESABlockDevice::doPollESAUpdate() - Error fetching the capacity info";
        mTexts.mCapacityInconsistent = L"ESABlockDevice:doPollESAUpdate() - Movra's(Id = %ls) usedCapacityProtected "
                                       L"size(%lld) is bigger than totalCapacityProtected: %lld, Something is wrong!!";
        mTexts.mReadingCapacityPT = "ESABlockDevice::doPollESAUpdate - fetching the capacity info PT";
        mTexts.mStatusFailed = "ESABlockDevice::doPollESAUpdate() - Error fetching ESA Status";
        mTexts.mSlotsFailed = "ESABlockDevice::doPollESAUpdate() - Error fetching the slot info";
        mTexts.mSlots2Failed = "ESABlockDevice::doPollESAUpdate - Error fetching the slotInfo2 info";
        mTexts.mInvalidSlotCount = "ESABlockDevice::doPollESAUpdate() - Invalid slot count %u";
        mTexts.mLUNsFailed = "ESABlockDevice::doPollESAUpdate() - Error fetching the LUN info";
        // A unit whose firmware page failed is asked again at once, and the
        // other pages are read with the feature tables it had.
        mRetryFirmwareAtNextPoll = true;
        mOptions2Feature = kFeatureOptions2;
        mCapacityPageAlways = true;
        mMinimumSlotCount = kMinimumSlotCount;
        mSlots2ExtFeature = kExtFeatureExtendedSlots;
    }

    TWXError AfterOptions2(TWXError result, ESAProtocol::ESAOptions2& options2) override
    {
        if (static_cast<int>(mDevice.getProductID()) != ProductModels::kIscsiMovraSan)
            return result;
        PNPManagerServices* pnp = mDevice.context().registry();
        if (!result.IsSuccess()) {
            // The port settings the host remembers stand in for the page.
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching the options2 info");
            result = TWXError(kTWXSuccess);
            uint32_t address = 0;
            uint32_t mask = 0;
            uint16_t mtu = 0;
            if (pnp && pnp->getIPAddressAndSubnetMask(mDevice.getSerialNumber(), address, mask, mtu)) {
                options2.setKAISCSI_IPAddress(address);
                options2.setKAISCSI_SubnetMask(mask);
            } else {
                options2.setKAISCSI_IPAddress(0);
                options2.setKAISCSI_SubnetMask(0);
                options2.setKAISCSIMTU(mtu);
            }
        } else if ((options2.getFeatureOnOffStates() & kFeatureStateIscsiPort) && pnp) {
            pnp->setIPAddressAndSubnetMask(mDevice.getSerialNumber(), options2.getKAISCSI_IPAddress(),
                                           options2.getKAISCSI_SubnetMask(), options2.getKAISCSIMTU());
        }
        return result;
    }

    // Units that answer through their data LUNs read the extended list from
    // the first LUN once the disk pack is loaded; the others the LUN page
    // their firmware has.
    TWXError ReadLUNList(ESAInfoCache& cache, ESASCSISession& session, uint32_t features,
                         ESAUpdateSources& sources) override
    {
        if (mNembrel) {
            if (sources.mStatus.getDiskPackStatus() != 0) {
                UTrace::TraceSimple("ESABlockDevice::doPollESAUpdate() - not calling getLUNsInfoEx() because the "
                                    "diskpack is not loaded");
                return TWXError(kTWXSuccess);
            }
            return cache.getLUNsInfoEx(session, sources.mLUNsEx, true);
        }
        if (features & kFeatureLUNInfo2)
            return cache.getLUNInfo2(session, sources.mLUNs2);
        return cache.getLUNInfo(session, sources.mLUNs);
    }

    void ChooseRows(uint32_t features, ESAUpdateSources& sources) override
    {
        sources.mUseExtendedList =
            mNembrel ||
            (!(features & ESAPollSequence::kFeatureSecondLUNList) && (mDevice.isK3300i() || mDevice.isQ730i()));
        sources.mUseSecondList = (features & ESAPollSequence::kFeatureSecondLUNList) != 0;
        sources.mHostUsedCapacity = mDevice.getTotalOSUsedCapacity();
    }

private:
    ESABlockDevice& mDevice;
    const bool mNembrel;
};

TWXError ESABlockDevice::doPollESAUpdate(TM::ESAUpdate& update)
{
    StTraceFunction trace("ESABlockDevice::doPollESAUpdate");
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Failed to get a session");
        return TWXError(kTWXInvalidPointer);
    }
    PollPolicy policy(*this);
    const std::shared_ptr<const ESADeviceIdentity> identity = getIdentity();
    const TWXError result = ESAPollSequence::Run(
        policy,
        ESAPolledUnit{mInfoCache, mFirmwareInfo, mPageCounter, mLUNIDCounter, mESAID, identity->mSerialNumber},
        *session, update);
    update.mConnectionType = identity->mConnectionType;
    if (!result.IsSuccess())
        UTrace::TraceError("ESABlockDevice::doPollESAUdate() - Failed");
    return result;
}

// ---------------------------------------------------------------- used capacity

uint32_t ESABlockDevice::CachedDiskPackStatus()
{
    UThread::Locker lock(mCachedUpdateLock);
    return mCachedUpdate.mDiskPackStatus;
}

uint16_t ESABlockDevice::CapacityLEDMask(uint64_t usedBytes, uint64_t totalBytes)
{
    // A unit that reports no capacity lights nothing.
    if (totalBytes == 0)
        return 0;
    const double percent = static_cast<double>(usedBytes) / static_cast<double>(totalBytes) * 100.0;
    // Half up: 94.5 % counts as 95 %.
    const double whole = std::floor(percent);
    const uint64_t rounded = static_cast<uint64_t>(whole) + (percent - whole >= 0.5 ? 1 : 0);
    const uint64_t leds = std::min<uint64_t>((rounded + 5) / 10, 10);
    return leds > 0 ? static_cast<uint16_t>(kAllCapacityLEDs >> (10 - leds)) : uint16_t{0};
}

void ESABlockDevice::pushUsedCapacity()
{
    if (!mCapacityPushPending)
        return;
    if (isIscsiNembrel()) {
        // These units take a figure per LUN, at every poll once armed.
        setLUNUsedCapacity();
        return;
    }
    mCapacityPushPending = false;
    ESASCSISession* session = getSCSISession();
    if (!session || CachedDiskPackStatus() != 0)
        return;

    const uint64_t total = getTotalOSUsedCapacity();
    // The poll's figure needs no count newer than the last enumeration's.
    const uint8_t partitions = getTotalPartitionCount(true);
    // A sum with an unknown LUN in it would tell the unit too little.
    if (!areCapacitiesKnown())
        return;

    if (mFirmwareInfo.getFeatureTable() & kFeatureUsedCapacity) {
        UTrace::TraceSimple("ESABlockDevice::pushUsedCapacity() - Sending the used capacity");
        if (!session->setUsedCapacity(TransportManagerCommon::htonll(total), htonl(partitions)).IsSuccess())
            UTrace::TraceError("ESABlockDevice::pushUsedCapacity() Error setting ESA used capacity");
        return;
    }
    UTrace::TraceSimple("ESABlockDevice::pushUsedCapacity() - Setting capacity LEDs");
    // The unit reads the mask big-endian.
    const uint16_t mask = CapacityLEDMask(total, getTotalCapacityCache());
    if (!session->setCapacityLEDs(htons(mask)).IsSuccess())
        UTrace::TraceError("ESABlockDevice::pushUsedCapacity() Error setting ESA capacity LEDs");
}
