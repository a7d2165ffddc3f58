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
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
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
constexpr uint32_t kFeatureSecondLUNList = 0x800000;
constexpr uint32_t kFeatureCapacityPT = 0x20000000;
// Option states: the unit's first iSCSI port carries the host's traffic.
constexpr uint64_t kFeatureStateIscsiPort = 0x8;
// The partition format of a LUN row whose disk the host split into volumes.
constexpr uint32_t kSplitDiskPartitionFormat = 16;
// The demo-mode support whose configuration page tells the stored state.
constexpr int kDemoModeFullSupport = 3;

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
        ESATransportManagerServices* manager = ESATransportManagerServices::Get();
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
    if (PNPManagerServices* pnp = PNPManagerServices::Get()) {
        if (pnp->IsExiting())
            return false;
    }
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
        PNPManagerServices* pnp = PNPManagerServices::Get();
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
        UThread::Locker lock(mLoginStatesLock);
        for (uint16_t id : onHost) {
            auto state = mLoginStates.find(id);
            if (state == mLoginStates.end() || state->second != ESATargetLoginState::kLoggedOut)
                mLoginStates[id] = ESATargetLoginState::kOnHost;
        }
    }
    {
        UThread::Locker lock(mCachedUpdateLock);
        mCachedUpdate = decorated;
    }
    mUpdateReady.store(true);
    return true;
}

TWXError ESABlockDevice::doPollESAUpdate(TM::ESAUpdate& update)
{
    StTraceFunction trace("ESABlockDevice::doPollESAUpdate");
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Failed to get a session");
        return TWXError(kTWXInvalidPointer);
    }

    // The firmware page on the first poll, then every 13th. A bad refresh
    // keeps the feature tables the device has and is tried at the next poll.
    if (mPageCounter > 0) {
        --mPageCounter;
    } else {
        ESAProtocol::ESAFirmwareInfo firmware;
        if (!mInfoCache.getFirmwareInfo(*session, firmware).IsSuccess() || firmware.getFeatureTable() == 0) {
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate the new feature table we got is invalid, all 0 out. "
                               "Let's disgard it and use previous value %d",
                               static_cast<int>(mFirmwareInfo.getFeatureTable()));
            mPageCounter = 0;
        } else {
            mFirmwareInfo = firmware;
            mPageCounter = kFirmwarePagePolls;
        }
    }
    const uint32_t features = mFirmwareInfo.getFeatureTable();
    const uint32_t extFeatures = mFirmwareInfo.getExtFeatureTable();
    const bool nembrel = isIscsiNembrel();

    ESAProtocol::ESASystemSettings settings;
    ESAProtocol::ESAOptions options;
    ESAProtocol::ESAOptions2 options2;
    ESAProtocol::ESACapacityInfo capacity;
    ESAProtocol::ESACapacityInfoPT capacityPT;
    ESAProtocol::ESAStatusInfo status;
    ESAProtocol::ESASlotInfo slots;
    ESAProtocol::ESASlotInfo2 slots2;
    ESAProtocol::ESALUNInfo luns;
    ESAProtocol::ESALUNInfo2 luns2(ESAInfoCache::kLUNInfo2MaximumCount);
    std::vector<TM::LUNInfoEx> lunsEx;
    const std::vector<TM::LUNInfoEx2> lunsEx2;

    TWXError result = mInfoCache.getSystemSettings(*session, settings);
    if (!result.IsSuccess())
        UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching ESA system settings");
    if (result.IsSuccess()) {
        result = mInfoCache.getOptions(*session, options);
        if (!result.IsSuccess())
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching the options info");
    }

    if (result.IsSuccess() && (features & kFeatureOptions2)) {
        result = mInfoCache.getOptions2(*session, options2);
        if (static_cast<int>(getProductID()) == ProductModels::kIscsiMovraSan) {
            PNPManagerServices* pnp = PNPManagerServices::Get();
            if (!result.IsSuccess()) {
                // The port settings the host remembers stand in for the page.
                UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching the options2 info");
                result = TWXError(kTWXSuccess);
                uint32_t address = 0;
                uint32_t mask = 0;
                uint16_t mtu = 0;
                if (pnp && pnp->getIPAddressAndSubnetMask(mSerialNumber, address, mask, mtu)) {
                    options2.setKAISCSI_IPAddress(address);
                    options2.setKAISCSI_SubnetMask(mask);
                } else {
                    options2.setKAISCSI_IPAddress(0);
                    options2.setKAISCSI_SubnetMask(0);
                    options2.setKAISCSIMTU(mtu);
                }
            } else if ((options2.getFeatureOnOffStates() & kFeatureStateIscsiPort) && pnp) {
                pnp->setIPAddressAndSubnetMask(mSerialNumber, options2.getKAISCSI_IPAddress(),
                                               options2.getKAISCSI_SubnetMask(), options2.getKAISCSIMTU());
            }
        }
    }

    if (result.IsSuccess()) {
        result = mInfoCache.getCapacityInfo(*session, capacity);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching the capacity info");
        } else if (capacity.getUsedCapacityProtected() > capacity.getTotalCapacityProtected()) {
            UTrace::TraceError(L"ESABlockDevice:doPollESAUpdate() - Movra's(Id = %ls) usedCapacityProtected "
                               L"size(%lld) is bigger than totalCapacityProtected: %lld, Something is wrong!!",
                               mESAID.c_str(), static_cast<long long>(capacity.getUsedCapacityProtected()),
                               static_cast<long long>(capacity.getTotalCapacityProtected()));
        }
    }
    if (result.IsSuccess()) {
        if (features & kFeatureCapacityPT) {
            UTrace::TraceSimple("ESABlockDevice::doPollESAUpdate - fetching the capacity info PT");
            result = mInfoCache.getCapacityInfoPT(*session, capacityPT);
        } else {
            capacityPT.setFreeCapacityProtected(capacity.getFreeCapacityProtected());
            capacityPT.setUsedCapacityProtected(capacity.getUsedCapacityProtected());
            capacityPT.setTotalCapacityProtected(capacity.getTotalCapacityProtected());
            capacityPT.setTotalCapacityUnprotected(capacity.getTotalCapacityUnprotected());
        }
    }

    if (result.IsSuccess()) {
        result = mInfoCache.getStatusInfo(*session, mFirmwareInfo, status);
        if (!result.IsSuccess())
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching ESA Status");
    }

    if (result.IsSuccess()) {
        result = mInfoCache.getSlotInfo(*session, slots);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching the slot info");
        } else if (slots.getSlotCount() < kMinimumSlotCount) {
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Invalid slot count %u", slots.getSlotCount());
            result = TWXError(kTWXItemNotFound);
        }
    }
    if (result.IsSuccess() && (extFeatures & kExtFeatureExtendedSlots)) {
        result = mInfoCache.getSlotInfo2(*session, slots2);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate - Error fetching the slotInfo2 info");
        } else if (slots2.getSlotCount() < kMinimumSlotCount) {
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Invalid slot count %u", slots2.getSlotCount());
            result = TWXError(kTWXItemNotFound);
        }
    }

    if (result.IsSuccess()) {
        if (nembrel) {
            if (status.getDiskPackStatus() != 0)
                UTrace::TraceSimple("ESABlockDevice::doPollESAUpdate() - not calling getLUNsInfoEx() because the "
                                    "diskpack is not loaded");
            else
                result = mInfoCache.getLUNsInfoEx(*session, lunsEx, true);
        } else if (features & kFeatureLUNInfo2) {
            result = mInfoCache.getLUNInfo2(*session, luns2);
        } else {
            result = mInfoCache.getLUNInfo(*session, luns);
        }
        if (!result.IsSuccess())
            UTrace::TraceError("ESABlockDevice::doPollESAUpdate() - Error fetching the LUN info");
    }

    if (result.IsSuccess()) {
        const bool useExtendedList =
            nembrel || (!(features & kFeatureSecondLUNList) && (isK3300i() || isQ730i()));
        const bool useSecondList = (features & kFeatureSecondLUNList) != 0;
        uint16_t nextAvailableID = 0;
        ESASCSISession::constructHSESAUpdate(update, nextAvailableID, mSerialNumber, mESAID, status, settings,
                                             mFirmwareInfo, options, options2, capacityPT, slots, slots2, luns,
                                             luns2, lunsEx, lunsEx2, useExtendedList, useSecondList,
                                             getTotalOSUsedCapacity());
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

    update.mConnectionType = mConnectionType;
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
    return leds > 0 ? static_cast<uint16_t>(kAllCapacityLEDs >> (10 - leds)) : 0;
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
