/*
 * Runs one SCSI poll of a unit as a chain of page reads through ESAInfoCache. Each page is read
 * only while every read before it succeeded, so Run returns the first failed page's result and the
 * later pages are skipped. The policy chooses the optional pages and can replace a result or the
 * session through its hooks. RefreshFirmware keeps the firmware page on a countdown in the unit's
 * state. Later pages test the cached firmware features rather than this poll's read. The pages
 * collect in ESAUpdateSources, which constructHSESAUpdate turns into the update record.
 */
#include "TransportManager/dll/devices/ESAPollSequence.h"

#include "TransportManager/dll/devices/ESAInfoCache.h"
#include "shared/UTrace.h"

// The default keeps the result and leaves the session unchanged.
TWXError ESAPollPolicy::AfterSettings(TWXError result, ESASCSISession*& /*session*/,
                                      ESAProtocol::ESASystemSettings& /*settings*/)
{
    return result;
}

TWXError ESAPollPolicy::AfterOptions2(TWXError result, ESAProtocol::ESAOptions2& /*options2*/) { return result; }

namespace {

// A text without conversions, written as it stands.
void TraceText(const char* text)
{
    // Passed through "%s" so any percent sign in the text is printed as it stands, not read as a
    // conversion.
    if (text)
        UTrace::TraceError("%s", text);
}

// Copies the plain page's four figures into the PT record, so later code reads one shape whichever
// page was read.
void CopyCapacity(const ESAProtocol::ESACapacityInfo& capacity, ESAProtocol::ESACapacityInfoPT& capacityPT)
{
    capacityPT.setFreeCapacityProtected(capacity.getFreeCapacityProtected());
    capacityPT.setUsedCapacityProtected(capacity.getUsedCapacityProtected());
    capacityPT.setTotalCapacityProtected(capacity.getTotalCapacityProtected());
    capacityPT.setTotalCapacityUnprotected(capacity.getTotalCapacityUnprotected());
}

// The firmware page on the first poll, then after every kFirmwarePagePolls
// polls. A bad read keeps the feature tables the device has.
TWXError RefreshFirmware(const ESAPollPolicy& policy, const ESAPolledUnit& unit, ESASCSISession& session)
{
    // Countdown through the reference in the unit: after a good read the counter is 12, the next
    // 12 polls only decrement it, and the 13th poll reads the page.
    if (unit.mPageCounter > 0) {
        --unit.mPageCounter;
        return TWXError(kTWXSuccess);
    }
    ESAProtocol::ESAFirmwareInfo firmware;
    const TWXError result = unit.mInfoCache.getFirmwareInfo(session, firmware);
    // A feature table of 0 counts as a failed read. The unit's firmware info is left as it was,
    // and the trace prints the table that is kept.
    if (!result.IsSuccess() || firmware.getFeatureTable() == 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        UTrace::TraceError(policy.mTexts.mBadFeatureTable, static_cast<int>(unit.mFirmwareInfo.getFeatureTable()));
#pragma GCC diagnostic pop
        unit.mPageCounter = policy.mRetryFirmwareAtNextPoll ? 0 : ESAPollSequence::kFirmwarePagePolls;
    } else {
        unit.mFirmwareInfo = firmware;
        unit.mPageCounter = ESAPollSequence::kFirmwarePagePolls;
    }
    // With mFirmwareFailureEndsPoll false, a failure is swallowed and the poll goes on with the
    // kept firmware info. A read that succeeds but has a zero table is returned as success either
    // way.
    return policy.mFirmwareFailureEndsPoll ? result : TWXError(kTWXSuccess);
}

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

TWXError ESAPollSequence::Run(ESAPollPolicy& policy, const ESAPolledUnit& unit, ESASCSISession& firstSession,
                              TM::ESAUpdate& update)
{
    const ESAPollPolicy::Texts& texts = policy.mTexts;
    ESAInfoCache& cache = unit.mInfoCache;
    // A pointer because AfterSettings may swap in a new session; every later read goes through
    // *session.
    ESASCSISession* session = &firstSession;
    ESAUpdateSources pages(ESAInfoCache::kLUNInfo2MaximumCount);

    TWXError result = RefreshFirmware(policy, unit, *session);

    if (result.IsSuccess()) {
        result = cache.getSystemSettings(*session, pages.mSettings);
        if (!result.IsSuccess())
            TraceText(texts.mSettingsFailed);
    }
    // Called whatever the result was, so a policy can recover from a failed firmware or settings
    // read. Its return becomes the chain's result.
    result = policy.AfterSettings(result, session, pages.mSettings);
    // Read after the refresh, from the cached info, so a failed firmware read leaves the last good
    // tables in use.
    const uint32_t features = unit.mFirmwareInfo.getFeatureTable();
    const uint32_t extFeatures = unit.mFirmwareInfo.getExtFeatureTable();

    if (result.IsSuccess()) {
        result = cache.getOptions(*session, pages.mOptions);
        if (!result.IsSuccess())
            TraceText(texts.mOptionsFailed);
    }
    // A feature of 0 means always read. Otherwise the bit must be in the table. AfterOptions2 may
    // replace the page's result.
    if (result.IsSuccess() && (policy.mOptions2Feature == 0 || (features & policy.mOptions2Feature))) {
        result = cache.getOptions2(*session, pages.mOptions2);
        result = policy.AfterOptions2(result, pages.mOptions2);
    }

    ESAProtocol::ESACapacityInfo capacity;
    ESAProtocol::ESACapacityInfoPT& capacityPT = pages.mCapacity;
    // In this mode the plain page is always read and checked, and it fails the chain on its own
    // error.
    if (policy.mCapacityPageAlways) {
        // The plain page is read and checked; the PT page, where the
        // firmware has it, then gives the figures.
        if (result.IsSuccess()) {
            result = cache.getCapacityInfo(*session, capacity);
            if (!result.IsSuccess()) {
                TraceText(texts.mCapacityFailed);
            } else if (capacity.getUsedCapacityProtected() > capacity.getTotalCapacityProtected()) {
                UTrace::TraceError(texts.mCapacityInconsistent, unit.mESAID.c_str(),
                                   static_cast<long long>(capacity.getUsedCapacityProtected()),
                                   static_cast<long long>(capacity.getTotalCapacityProtected()));
            }
        }
        if (result.IsSuccess()) {
            // Here the PT figures replace the plain ones unchecked. Only the plain page was
            // compared.
            if (features & kFeatureCapacityPT) {
                UTrace::TraceSimple("%s", texts.mReadingCapacityPT);
                result = cache.getCapacityInfoPT(*session, capacityPT);
            } else {
                CopyCapacity(capacity, capacityPT);
            }
        }
    } else if (result.IsSuccess()) {
        // One of the two pages gives the figures, and they are checked.
        if (features & kFeatureCapacityPT) {
            UTrace::TraceSimple("%s", texts.mReadingCapacityPT);
            result = cache.getCapacityInfoPT(*session, capacityPT);
        } else {
            result = cache.getCapacityInfo(*session, capacity);
            if (result.IsSuccess())
                CopyCapacity(capacity, capacityPT);
        }
        // The check covers whichever page supplied the figures.
        if (!result.IsSuccess()) {
            TraceText(texts.mCapacityFailed);
        } else if (capacityPT.getUsedCapacityProtected() > capacityPT.getTotalCapacityProtected()) {
            UTrace::TraceError(texts.mCapacityInconsistent, unit.mESAID.c_str(),
                               static_cast<long long>(capacityPT.getUsedCapacityProtected()),
                               static_cast<long long>(capacityPT.getTotalCapacityProtected()));
        }
    }

    if (result.IsSuccess()) {
        result = cache.getStatusInfo(*session, unit.mFirmwareInfo, pages.mStatus);
        if (!result.IsSuccess())
            TraceText(texts.mStatusFailed);
        else if (texts.mStatusSummary && !(features & kFeatureStatusExtended))
            UTrace::TraceSimple(texts.mStatusSummary, features, pages.mStatus.getStatus(),
                                pages.mStatus.getDiskPackStatus());
    }

    if (result.IsSuccess()) {
        result = cache.getSlotInfo(*session, pages.mSlots);
        if (!result.IsSuccess()) {
            TraceText(texts.mSlotsFailed);
        } else if (pages.mSlots.getSlotCount() < policy.mMinimumSlotCount) {
            UTrace::TraceError(texts.mInvalidSlotCount, pages.mSlots.getSlotCount());
            result = TWXError(kTWXItemNotFound);
        }
    }
    // Tests the extended feature table, not the main one; 0 means always read.
    if (result.IsSuccess() && (policy.mSlots2ExtFeature == 0 || (extFeatures & policy.mSlots2ExtFeature))) {
        result = cache.getSlotInfo2(*session, pages.mSlots2);
        if (!result.IsSuccess()) {
            TraceText(texts.mSlots2Failed);
        } else if (pages.mSlots2.getSlotCount() < policy.mMinimumSlotCount) {
            UTrace::TraceError(texts.mInvalidSlotCount, pages.mSlots2.getSlotCount());
            result = TWXError(kTWXItemNotFound);
        }
    }

    if (result.IsSuccess()) {
        result = policy.ReadLUNList(cache, *session, features, pages);
        if (!result.IsSuccess())
            TraceText(texts.mLUNsFailed);
    }

    if (result.IsSuccess()) {
        // Starts at 0 and is filled by constructHSESAUpdate. The unit's counter only rises to it,
        // never falls.
        uint16_t nextAvailableID = 0;
        pages.mSerial = unit.mSerialNumber;
        pages.mESAID = unit.mESAID;
        pages.mFirmware = unit.mFirmwareInfo;
        // The policy picks the row list before the record is built from the sources.
        policy.ChooseRows(features, pages);
        ESASCSISession::constructHSESAUpdate(update, nextAvailableID, pages);
        if (nextAvailableID > unit.mLUNIDCounter)
            unit.mLUNIDCounter = nextAvailableID;
    }

    // Demo-mode state is read only for support level 3. A failed configuration read leaves the
    // result and those fields untouched.
    if (result.IsSuccess() && unit.mFirmwareInfo.getDemoModeSupport() == kDemoModeFullSupport) {
        ESAProtocol::ESAConfigurationInfo configuration;
        if (session->getConfigurationInfo(configuration).IsSuccess()) {
            update.mStoredFirmwareTestState = configuration.getDemoMode();
            update.mStoredFirmwareTestValue = configuration.getScaleFactor();
            update.mFirmwareTestState = unit.mFirmwareInfo.getFirmwareTestState();
            update.mFirmwareTestValue = unit.mFirmwareInfo.getFirmwareTestValue();
            // ORs the read-only bit into the status already built, keeping the other bits.
            if (configuration.getReadOnlyMode() != 0)
                update.mStatus |= kStatusReadOnly;
        }
    }
    return result;
}

#pragma GCC diagnostic pop
