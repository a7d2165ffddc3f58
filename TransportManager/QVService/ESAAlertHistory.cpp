/*
 * Follows one device's alert state across its status documents. Update masks each document's
 * status word, adds drive-bay and redundancy events, and ORs the result into a pending bit set. A
 * per-bit last-sent time decides which pending bits are due: getStatusBit or the alert form of
 * Update takes the lowest due bit and stamps it or drops it. The age rule re-arms a bit
 * kRemailSeconds after its last mail. ESAAlertMail copies are built from this state, and only
 * GetAlertMail moves the collected drive records into the mail. mStateLock guards the status and
 * mLock guards the drive maps; both code paths that hold both take mStateLock first.
 */
#include "TransportManager/QVService/ESAAlertHistory.h"

#include <bit>

#include "TransportManager/dll/devices/ESAStatusDocument.h"

#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// The status bits that count: the low word as the device reports it, and the
// high-word bits the device may raise itself (37, 38, 40, 41).
constexpr uint32_t kLowStatusMask = 0x12F41A7E;
constexpr uint32_t kHighStatusMask = 0x360;
// Severity masks of the low and the high word.
constexpr uint32_t kLowCriticalMask = 0x10C4187A;
constexpr uint32_t kLowWarningMask = 0x02300244;
constexpr uint32_t kHighWarningMask = 0x360;

// Bits that clear as soon as a status lacks them.
constexpr uint64_t kQuickRearmBits = ESAStatus::BadDisk | ESAStatus::NoRedundancy | ESAStatus::RelayoutInProgress |
                                     ESAStatus::PowerSupplyMissing | ESAStatus::FanPartialFailure |
                                     ESAStatus::FanFailure | ESAStatus::FanMissing |
                                     ESAStatus::TransactionalTierDisabled;
// What a status of 0 clears: the quick re-arm bits, both thresholds and the
// volume usage.
constexpr uint64_t kClearedByNoStatus = kQuickRearmBits | ESAStatus::RedThresholdExceeded |
                                        ESAStatus::YellowThresholdExceeded | kStatusVolumeOverLimit |
                                        kStatusAllVolumesOverLimit;
// Events that the 12-hour rule leaves alone.
constexpr uint64_t kNotRearmedByAge = kStatusDrivesAdded | kStatusDrivesRemoved | kStatusDDRUpdated |
                                      kStatusRelayoutComplete | kStatusSDRUpdated | kStatus3SSDRequired;
// Events that leave the pending set when they are taken.
constexpr uint64_t kClearedWhenTaken = kStatusDrivesAdded | kStatusDrivesRemoved | kStatusRelayoutComplete;
// Degraded states: no disks, too many missing, mismatched, incompatible pack.
constexpr uint64_t kDegradedBits = ESAStatus::NoDisks | ESAStatus::TooManyMissingDisks |
                                   ESAStatus::MismatchedDisks | ESAStatus::IncompatibleDiskPack;
// What the end of a relayout is judged by: the degraded states and the
// relayout itself.
constexpr uint64_t kRelayoutWatchBits = kDegradedBits | ESAStatus::RelayoutInProgress;

constexpr uint32_t kDualRedundancyFeature = 0x4000;
constexpr uint32_t kTransactionalTierFeature = 0x20000000;
constexpr uint32_t kExtendedFeaturesFeature = 0x80000000;
constexpr uint32_t kUnitAlertsOffExtendedFeature = 0x10;

// A bay whose status says its drive failed.
constexpr uint8_t kFailedStatusMask = 0x8F;
constexpr uint8_t kFailedStatus = 0x86;

// Events withdrawn once their mail was built.
constexpr uint64_t kWithdrawnAfterMail = kStatusDDRUpdated | kStatusRelayoutComplete | kStatusSDRUpdated |
                                         kStatus3SSDRequired;
// How the withdrawal of bit 40 waits for the new protected capacity.
constexpr unsigned kSDRCapacityWaitMilliseconds = 500;
// With kSDRCapacityWaitMilliseconds this allows six sleeps of 500 ms, so the withdrawal of bit 40
// waits at most about 3 s for the capacity.
constexpr int kSDRCapacityWaitSteps = 6;

using ESAStatusDocument::Child;
using ESAStatusDocument::Read32;
using ESAStatusDocument::ReadText;
using ESAStatusDocument::ReadUINT64;

// Only for these products are slot records read with their extended fields, and only then are
// drive types counted for the three-plus-three solid-state rule.
bool HasExtendedSlotRecords(int productID)
{
    switch (productID) {
    case 16: case 23: case 25: case 29: case 30: case 33: case 34:
        return true;
    default:
        return false;
    }
}

// Callers keep bitNumber below kAlertBitCount, which keeps the shift within 64 bits.
uint64_t BitOf(int bitNumber) { return uint64_t(1) << bitNumber; }

}  // namespace

// Every bay starts with no drive. An empty Clock falls back to time() in Now, and an empty Sleep
// falls back to UThread::SafeSleep in WithdrawOneTimeEvent.
ESAAlertHistory::ESAAlertHistory(Clock clock, Sleep sleep)
    : mClock(std::move(clock)), mSleep(std::move(sleep)), mLock(nullptr)
{
    for (TM::SlotUpdate2& record : mSlots)
        record.mDiskType = TM::SlotUpdate2::kNoDrive;
}

ESAAlertHistory::ESAAlertHistory(const UXMLNode& root, Clock clock, Sleep sleep)
    : ESAAlertHistory(std::move(clock), std::move(sleep))
{
    mESAID = ReadText(root, "mESAID");
    mName = ReadText(root, "mName");
    // A plain substring test on the id, so any id containing "netesa" counts as shared.
    mIsShared = mESAID.find(L"netesa") != std::wstring::npos;
    StTraceFunction trace(L"ESAAlertHistory::ESAAlertHistory - ESA = %ls.  ID = %ls", mName.c_str(), mESAID.c_str());

    int productID = ProductIDFromSerialNumber(ReadText(root, "mSerial"));
    mCheckVolumeUsage = ESAStatusDocument::IsVolumeUsageProduct(productID);
    mHasExtendedSlots = HasExtendedSlotRecords(productID);

    // The first document only seeds the bay capacities: drives a device
    // already holds are not news.
    UXMLNode slots = Child(root, "mSlotsExp");
    UXMLNode slot;
    int position = 0;
    // Bays beyond TM::kMaxSlots are ignored. Only capacities are stored here, and the bay records
    // are first read by UpdateSlots. Because the capacities are seeded, the first Update reports
    // no gained drives for bays that were already full.
    for (bool more = slots.GetFirstChild(slot); more && position < TM::kMaxSlots; more = slots.GetNextChild(slot))
        mSlotCapacity[position++] = ReadUINT64(slot, "mPhysicalCapacity");

    mFirmwareFeatures = Read32(root, "mFirmwareFeatures");
    mFirmwareFeatureStates = ReadUINT64(root, "mFirmwareFeatureStates");
    mDoubleDegradedCount = Read32(root, "mDoubleDegradedCnt");
    mRelayoutCount = Read32(root, "mRelayoutCount");
    mTotalCapacityProtected = ReadUINT64(root, "mTotalCapacityProtected");
    // Set only when the tier feature is present. Update can later raise this flag but never lowers
    // it.
    if (mFirmwareFeatures & kTransactionalTierFeature)
        mHasPTCapacity = ReadUINT64(root, "mTotalCapacityPT") != 0;
    if (mFirmwareFeatures & kExtendedFeaturesFeature) {
        mExtendedFeatures = Read32(root, "extFtr");
        mUnitAlertsOff = (mExtendedFeatures & kUnitAlertsOffExtendedFeature) != 0;
    }

    mHostName = toWideString(Utils::GetLocalHostName());
    mHostIP = toWideString(Utils::GetLocalHostIp());
    // The negation means a true value in the document turns mailing off here, and getStatusBit
    // then yields 0 for every bit it takes.
    mEmailEnabled = !Child(root, "MNASEmailConfigEnabled").GetNodeBool();
}

// The one-shot form: its pending status is the single target-login-failure bit, and Update never
// changes it because Update returns at once for this form.
ESAAlertHistory::ESAAlertHistory(const TM::ESAUpdate& update, const std::wstring& targetName, Clock clock,
                                 Sleep sleep)
    : ESAAlertHistory(std::move(clock), std::move(sleep))
{
    mName = TM::TextOf(update.mName);
    mTargetName = targetName;
    mPendingStatus = kStatusTargetLoginFailed;
    mOneShot = true;
    mDoubleDegradedCount = update.mDoubleDegradedCnt;
    mRelayoutCount = update.mRelayoutCount;
}

ESAAlertHistory::~ESAAlertHistory() = default;

time_t ESAAlertHistory::Now() const { return mClock ? mClock() : time(nullptr); }

int ESAAlertHistory::Update(const UXMLNode& root)
{
    // Only the one-shot form ignores documents. A device that raises the
    // target-login bit itself still has the rest of its status followed.
    if (mOneShot)
        return 0;

    UThread::Locker stateLock(mStateLock);
    if (!root.DoesNodeExist("mStatus")) {
        UTrace::TraceCritical(L"ESAAlertHistory::Update - Status node for ESA %ls does not exist", mESAID.c_str());
        return 0;
    }

    // Taken before anything changes, so the relayout-complete test further down can compare the
    // watched bits before and after this document.
    uint64_t before = mPendingStatus & kRelayoutWatchBits;
    mName = ReadText(root, "mName");
    uint64_t reported = ReadUINT64(root, "mStatus");
    // The high mask is shifted into the high word here, so only bits 37, 38, 40 and 41 of it pass.
    uint64_t status = (reported & kLowStatusMask) | (reported & (uint64_t(kHighStatusMask) << 32));

    int solidState = 0;
    int otherDrives = 0;
    // May add the drives-added or drives-removed bit to status, so this call has to come before
    // the status is merged.
    UpdateSlots(root, status, solidState, otherDrives);

    // The feature words as they were before this document; they are read
    // anew below, once the redundancy mode before it is known.
    if (mFirmwareFeatures & kExtendedFeaturesFeature) {
        mExtendedFeatures = Read32(root, "extFtr");
        // The unit-alerts-off flag is only ever raised here, never cleared.
        if (mExtendedFeatures & kUnitAlertsOffExtendedFeature)
            mUnitAlertsOff = true;
    }
    // The rule is unmet unless at least three solid-state drives and three other counted drives
    // are present. For example, three SSDs and two other drives leave the rule unmet.
    mSSDRuleUnmet = (mFirmwareFeatures & kTransactionalTierFeature) && !(solidState >= 3 && otherDrives >= 3);

    ClearOutdatedStatus(status);
    if (mPendingStatus != status)
        UTrace::TraceAlways(L"ESAAlertHistory::Update - ESA status change for ID %ls - 0x%llu to 0x%llu",
                            mESAID.c_str(), static_cast<unsigned long long>(mPendingStatus),
                            static_cast<unsigned long long>(status));
    // Pending bits accumulate. They leave only through ClearOutdatedStatus, through getStatusBit
    // for the bits in kClearedWhenTaken, or through ClearPendingAlertBit.
    mPendingStatus |= status;

    // Both this call and the one after the feature reread see the merged pending bits. Only the
    // feature words differ between them, so a degraded state in this document counts against both.
    bool wasDual = IsDualRedundancy();
    bool hadPT = mHasPTCapacity;
    mTotalCapacityProtected = ReadUINT64(root, "mTotalCapacityProtected");
    mFirmwareFeatures = Read32(root, "mFirmwareFeatures");
    mFirmwareFeatureStates = ReadUINT64(root, "mFirmwareFeatureStates");
    mDoubleDegradedCount = Read32(root, "mDoubleDegradedCnt");
    mRelayoutCount = Read32(root, "mRelayoutCount");
    if ((mFirmwareFeatures & kTransactionalTierFeature) && ReadUINT64(root, "mTotalCapacityPT") != 0)
        mHasPTCapacity = true;
    bool isDual = IsDualRedundancy();
    if (isDual) {
        // Refreshed on every dual-redundancy document. WithdrawOneTimeEvent waits for the
        // protected capacity to move away from this value.
        mProtectedCapacityAtDual = mTotalCapacityProtected;
        if (!wasDual) {
            UTrace::TraceSimple(L"ESAAlertHistory::Update() - SDR to DDR transition for device %ls", mESAID.c_str());
            mPendingStatus |= kStatusDDRUpdated;
            // Uses the new feature word but the PT capacity flag from before this document.
            if (mSSDRuleUnmet && (mFirmwareFeatures & kTransactionalTierFeature) && hadPT)
                mPendingStatus |= kStatus3SSDRequired;
        }
    } else if (wasDual) {
        UTrace::TraceSimple(L"ESAAlertHistory::Update() - DDR to SDR transition for device %ls", mESAID.c_str());
        mPendingStatus |= kStatusSDRUpdated;
    }

    // Fires only when the only watched bit before was the relayout itself. Example: before held
    // just RelayoutInProgress, and this document lacks it, so the quick re-arm rule cleared it,
    // and the event is raised. If NoDisks was also pending before, nothing fires.
    if (before == ESAStatus::RelayoutInProgress &&
        (!(mPendingStatus & ESAStatus::RelayoutInProgress) || (mPendingStatus & kDegradedBits))) {
        UTrace::TraceSimple(L"ESAAlertHistory::Update() - relayout complete for %ls", mESAID.c_str());
        mPendingStatus |= kStatusRelayoutComplete;
    }

    // A relayout moves data around: the capacity thresholds it crosses on
    // the way are not news.
    if (mPendingStatus & ESAStatus::RelayoutInProgress) {
        if (mPendingStatus & ESAStatus::YellowThresholdExceeded)
            mPendingStatus &= ~ESAStatus::YellowThresholdExceeded;
        else if (mPendingStatus & ESAStatus::RedThresholdExceeded)
            mPendingStatus &= ~ESAStatus::RedThresholdExceeded;
    }

    const int volumeBit = bitToUnsignedInt(kStatusVolumeOverLimit);
    const int allVolumesBit = bitToUnsignedInt(kStatusAllVolumesOverLimit);
    // Exactly one of the two volume bits stays pending. The other bit's last-sent time is zeroed,
    // so it is due again as soon as it returns.
    if (IsLunUsageOverLimit(root)) {
        mPendingStatus &= ~(kStatusVolumeOverLimit | kStatusAllVolumesOverLimit);
        if (mAllVolumesOverLimit) {
            mPendingStatus |= kStatusAllVolumesOverLimit;
            mLastSent[volumeBit] = 0;
        } else {
            mPendingStatus |= kStatusVolumeOverLimit;
            mLastSent[allVolumesBit] = 0;
        }
    } else {
        ClearBit(volumeBit);
        ClearBit(allVolumesBit);
    }

    // Reread on every document, so a change to the unit's own mailing takes effect at the next
    // update.
    mEmailEnabled = !Child(root, "MNASEmailConfigEnabled").GetNodeBool();
    return 0;
}

int ESAAlertHistory::Update(const UXMLNode& root, std::vector<std::unique_ptr<ESAAlert>>& alerts)
{
    // Returns at once for the one-shot form, and the loop below still drains that form's bit.
    Update(root);
    // When mailing is off, getStatusBit uses up a bit but returns 0, which ends the loop. So one
    // bit is consumed per call and no alert is added.
    for (uint64_t bit = getStatusBit(); bit != 0; bit = getStatusBit())
        alerts.push_back(std::make_unique<ESAAlert>(mESAID, bit, getSeverityForStatus(bit)));
    return 0;
}

// Runs under mStateLock, and takes mLock only around changes to the drive maps.
void ESAAlertHistory::UpdateSlots(const UXMLNode& root, uint64_t& status, int& solidState, int& otherDrives)
{
    UXMLNode slots = Child(root, "mSlotsExp");
    UXMLNode slot;
    int position = 0;
    for (bool more = slots.GetFirstChild(slot); more && position < TM::kMaxSlots;
         more = slots.GetNextChild(slot), ++position) {
        uint64_t capacity = ReadUINT64(slot, "mPhysicalCapacity");
        bool gained = capacity > mSlotCapacity[position];
        if (gained && !(status & kStatusDrivesAdded)) {
            UThread::Locker lock(mLock);
            // The first gained bay of a document empties the map, so drives from an earlier
            // document that were not mailed yet are dropped.
            mAddedDrives.clear();
            status |= kStatusDrivesAdded;
        }
        if (capacity < mSlotCapacity[position]) {
            UThread::Locker lock(mLock);
            if (!(status & kStatusDrivesRemoved)) {
                mRemovedDrives.clear();
                status |= kStatusDrivesRemoved;
            }
            // Saved before ReadSlotRecord overwrites the bay, so the removed map holds the drive
            // as it was. Added drives are recorded after the read.
            mRemovedDrives[position] = mSlots[position];
        }

        TM::SlotUpdate2& record = mSlots[position];
        ESAStatusDocument::ReadSlotRecord(slot, mHasExtendedSlots, record);
        if (mHasExtendedSlots && ESAStatusDocument::IsCountedDriveStatus(record.mStatus)) {
            if (ESAStatusDocument::IsSolidState(record.mDiskType))
                ++solidState;
            else
                ++otherDrives;
        }
        mSlotCapacity[position] = capacity;

        if (gained) {
            UThread::Locker lock(mLock);
            mAddedDrives[position] = record;
        }
    }
}

void ESAAlertHistory::ClearOutdatedStatus(uint64_t status)
{
    time_t now = Now();
    // A pending bit never taken has a last-sent time of 0, which is older than any cutoff. Such a
    // bit therefore stays pending only if this document raises it again.
    for (int bitNumber = 0; bitNumber < kAlertBitCount; ++bitNumber) {
        if (BitOf(bitNumber) & kNotRearmedByAge)
            continue;
        if (mLastSent[bitNumber] < now - kRemailSeconds)
            ClearBit(bitNumber);
    }

    // A zero status returns early, so the threshold pairing and the solid-state rule below are
    // skipped.
    if (status == 0) {
        UTrace::TraceSimple("ESAAlertHistory::ClearOutdatedStatus() - clear all status");
        for (int bitNumber = 0; bitNumber < kAlertBitCount; ++bitNumber) {
            if (BitOf(bitNumber) & kClearedByNoStatus)
                ClearBit(bitNumber);
        }
        return;
    }

    // Red and yellow together: the yellow one counts as mailed with the red.
    if (status & ESAStatus::RedThresholdExceeded)
        mLastSent[bitToUnsignedInt(ESAStatus::YellowThresholdExceeded)] = now;
    for (int bitNumber = 0; bitNumber < kAlertBitCount; ++bitNumber) {
        uint64_t bit = BitOf(bitNumber);
        if ((bit & kQuickRearmBits) && !(status & bit))
            ClearBit(bitNumber);
    }
    if (!mSSDRuleUnmet)
        ClearBit(bitToUnsignedInt(kStatus3SSDRequired));
}

bool ESAAlertHistory::IsLunUsageOverLimit(const UXMLNode& root)
{
    if (!mCheckVolumeUsage)
        return false;
    ESAStatusDocument::VolumeUsage usage = ESAStatusDocument::CheckVolumeUsage(root);
    mAllVolumesOverLimit = usage.allOver;
    // The volume label is kept from the last document that was over the limit, so it is not
    // cleared when usage drops back.
    if (usage.over)
        mOverLimitVolume = usage.lastOverLabel;
    return usage.over;
}

bool ESAAlertHistory::IsDualRedundancy() const
{
    // Dual redundancy requires the feature, bit 0 of the feature states, and no degraded state
    // pending.
    return (mFirmwareFeatures & kDualRedundancyFeature) && (mFirmwareFeatureStates & 1) &&
           !(mPendingStatus & kDegradedBits);
}

void ESAAlertHistory::ClearBit(int bitNumber)
{
    mPendingStatus &= ~BitOf(bitNumber);
    // A zero last-sent time makes the bit due again as soon as a document raises it.
    mLastSent[bitNumber] = 0;
}

// The caller holds mStateLock. The lowest-numbered due bit wins, so with bits 3 and 40 both due,
// bit 3 comes first.
uint64_t ESAAlertHistory::FindDueBit() const
{
    for (int bitNumber = 0; bitNumber < kAlertBitCount; ++bitNumber) {
        if ((mPendingStatus & BitOf(bitNumber)) && mLastSent[bitNumber] == 0)
            return BitOf(bitNumber);
    }
    return 0;
}

uint64_t ESAAlertHistory::peekStatusBit() const
{
    UThread::Locker lock(mStateLock);
    // Only looks at the bits: nothing is stamped or dropped.
    return mEmailEnabled ? FindDueBit() : 0;
}

uint64_t ESAAlertHistory::getStatusBit()
{
    UThread::Locker lock(mStateLock);
    uint64_t bit = FindDueBit();
    if (bit == 0)
        return 0;
    // These events leave pending with a last-sent time of 0, so a later document that raises them
    // makes them due at once. Every other bit is stamped and stays quiet until the age rule clears
    // it.
    if (bit & kClearedWhenTaken)
        mPendingStatus &= ~bit;
    else
        mLastSent[bitToUnsignedInt(bit)] = Now();
    // A unit that mails its own alerts gets nothing from us, but the bit is
    // used up all the same.
    uint64_t result = mEmailEnabled ? bit : 0;
    UTrace::TraceSimple("ESAAlertHistory::getStatusBit() - Bit = 0x%llX", static_cast<unsigned long long>(result));
    return result;
}

void ESAAlertHistory::ClearPendingAlertBit(uint64_t bit)
{
    // Uses the lowest set bit, so a value with several bits acts on the lowest one only. A value
    // of 0 gives -1 and is ignored.
    int bitNumber = bitToUnsignedInt(bit);
    if (bitNumber < 0 || bitNumber >= kAlertBitCount)
        return;
    UThread::Locker lock(mStateLock);
    ClearBit(bitNumber);
}

void ESAAlertHistory::OverridePendingAlertBit(uint64_t bit)
{
    int bitNumber = bitToUnsignedInt(bit);
    if (bitNumber < 0 || bitNumber >= kAlertBitCount)
        return;
    UThread::Locker lock(mStateLock);
    // Marks the bit as just mailed without clearing it, so it is not due again until the age rule
    // re-arms it.
    mLastSent[bitNumber] = Now();
}

// The index of the lowest set bit: 0x20 gives 5, and 0 gives -1.
int ESAAlertHistory::bitToUnsignedInt(uint64_t bit) { return bit == 0 ? -1 : std::countr_zero(bit); }

uint32_t ESAAlertHistory::getSeverityForStatus(uint64_t bit)
{
    uint32_t low = static_cast<uint32_t>(bit);
    uint32_t high = static_cast<uint32_t>(bit >> 32);
    // Critical is tested first, so a bit in both a critical and a warning mask rates critical.
    if (low & kLowCriticalMask)
        return kSeverityCritical;
    if ((low & kLowWarningMask) || (high & kHighWarningMask))
        return kSeverityWarning;
    return kSeverityInformational;
}

std::wstring ESAAlertHistory::GetName() const
{
    UThread::Locker lock(mStateLock);
    return mName;
}

uint64_t ESAAlertHistory::GetPendingStatus() const
{
    UThread::Locker lock(mStateLock);
    return mPendingStatus;
}

time_t ESAAlertHistory::GetLastSent(int bitNumber) const
{
    if (bitNumber < 0 || bitNumber >= kAlertBitCount)
        return 0;
    UThread::Locker lock(mStateLock);
    return mLastSent[bitNumber];
}

std::wstring ESAAlertHistory::GetOverLimitVolume() const
{
    UThread::Locker lock(mStateLock);
    return mOverLimitVolume;
}

bool ESAAlertHistory::IsEmailEnabled() const
{
    UThread::Locker lock(mStateLock);
    return mEmailEnabled;
}

bool ESAAlertHistory::AreUnitAlertsOff() const
{
    UThread::Locker lock(mStateLock);
    return mUnitAlertsOff;
}

ESAAlertHistory::DriveMap ESAAlertHistory::GetAddedDrives() const
{
    UThread::Locker lock(mLock);
    return mAddedDrives;
}

ESAAlertHistory::DriveMap ESAAlertHistory::GetRemovedDrives() const
{
    UThread::Locker lock(mLock);
    return mRemovedDrives;
}

ESAAlertMail ESAAlertHistory::GetAlertMail(uint64_t bit) { return CopyMailState(bit, true); }

// Takes mStateLock and then mLock, the same order UpdateSlots uses under Update.
ESAAlertMail ESAAlertHistory::CopyMailState(uint64_t bit, bool takeDrives)
{
    ESAAlertMail mail;
    mail.mBit = bit;
    UThread::Locker stateLock(mStateLock);
    mail.mName = mName;
    mail.mTargetName = mTargetName;
    mail.mOverLimitVolume = mOverLimitVolume;
    mail.mHostName = mHostName;
    mail.mHostIP = mHostIP;
    mail.mIsShared = mIsShared;
    mail.mHasExtendedSlots = mHasExtendedSlots;
    mail.mEmailEnabled = mEmailEnabled;
    mail.mUnitAlertsOff = mUnitAlertsOff;
    mail.mPendingStatus = mPendingStatus;
    mail.mFirmwareFeatures = mFirmwareFeatures;
    mail.mFirmwareFeatureStates = mFirmwareFeatureStates;
    mail.mDoubleDegradedCount = mDoubleDegradedCount;
    mail.mRelayoutCount = mRelayoutCount;
    if (!takeDrives)
        return mail;

    UThread::Locker lock(mLock);
    if (bit == kStatusDrivesAdded) {
        // The swap moves the collected drives into the mail, so each list goes out with one mail
        // only.
        mail.mDrives.swap(mAddedDrives);
    } else if (bit == kStatusDrivesRemoved) {
        mail.mDrives.swap(mRemovedDrives);
    } else if (bit == ESAStatus::BadDisk) {
        // Failed bays are gathered into mFailedDrives at mail time and moved out with the mail.
        for (int position = 0; position < TM::kMaxSlots; ++position) {
            if ((mSlots[position].mStatus & kFailedStatusMask) == kFailedStatus)
                mFailedDrives[position] = mSlots[position];
        }
        mail.mDrives.swap(mFailedDrives);
    }
    return mail;
}

void ESAAlertHistory::WithdrawOneTimeEvent(uint64_t bit)
{
    // Only a single bit from kWithdrawnAfterMail is withdrawn; zero, several bits or any other bit
    // is ignored.
    if (bit == 0 || (bit & (bit - 1)) != 0 || !(bit & kWithdrawnAfterMail))
        return;
    if (bit == kStatusSDRUpdated) {
        // The unit reports the capacity of single redundancy a little after
        // the mode itself; the poll thread brings it in meanwhile.
        for (int sleeps = 0;; ++sleeps) {
            uint64_t capacity = 0;
            {
                // The lock is held only for the check and is released while sleeping, so the poll
                // thread's Update can bring the new capacity in.
                UThread::Locker lock(mStateLock);
                if (mTotalCapacityProtected != mProtectedCapacityAtDual)
                    break;
                capacity = mTotalCapacityProtected;
            }
            if (sleeps == kSDRCapacityWaitSteps) {
                UTrace::TraceSimple("ESAAlertHistory::getAlertEmailForStatusAndLocale, the capacity is not up to date "
                                    "to SDR mode. %llu",
                                    static_cast<unsigned long long>(capacity));
                break;
            }
            const bool slept = mSleep ? mSleep(kSDRCapacityWaitMilliseconds)
                                      : UThread::SafeSleep(kSDRCapacityWaitMilliseconds);
            // A failed sleep ends the wait early, and the bit is withdrawn anyway.
            if (!slept)
                break;
        }
    }
    ClearPendingAlertBit(bit);
}

std::unique_ptr<QSvcEmail> ESAAlertHistory::getAlertEmailForStatusAndLocale(uint64_t bit, const std::string& locale)
{
    return GetAlertMail(bit).getAlertEmailForStatusAndLocale(locale);
}

std::wstring ESAAlertHistory::getSubjectForStatusBitAndLanguage(uint64_t bit, EmailLanguages language)
{
    // Subjects, message bodies and name insertion use a copy without drives, so they leave the
    // drive lists for the mail.
    return CopyMailState(bit, false).getSubjectForStatusBitAndLanguage(language);
}

std::wstring ESAAlertHistory::getMessageForStatusBitAndLanguage(uint64_t bit, EmailLanguages language, bool longForm)
{
    return GetAlertMail(bit).getMessageForStatusBitAndLanguage(language, longForm);
}

std::wstring ESAAlertHistory::GetEmailRelatedMsgBody(const std::wstring& text, EmailLanguages language,
                                                     const DriveMap& drives)
{
    return CopyMailState(0, false).GetEmailRelatedMsgBody(text, language, drives);
}

std::wstring ESAAlertHistory::insertMovraName(const std::wstring& text)
{
    return CopyMailState(0, false).insertMovraName(text);
}
