#include "TMShared/ESAUpdate.h"

#include <algorithm>

namespace TM {

namespace {

// The copy of a basic or extended row drops the last place of some of its
// texts, as copies of the rows always have: a text that filled its field
// whole comes over one character shorter.
template <size_t N>
void CopyCut(FixedText<N>& target, const FixedText<N>& source)
{
    target = source;
    target.CutAt(N - 1);
}

}  // namespace

SlotUpdate& SlotUpdate::operator=(const SlotUpdate& other)
{
    if (this == &other)
        return *this;
    mSlotNumber = other.mSlotNumber;
    mStatus = other.mStatus;
    mPhysicalCapacity = other.mPhysicalCapacity;
    CopyCut(mESAID, other.mESAID);
    CopyCut(mMake, other.mMake);
    CopyCut(mModel, other.mModel);
    return *this;
}

SlotUpdate2& SlotUpdate2::operator=(const SlotUpdate2& other)
{
    if (this == &other)
        return *this;
    mSlotNumber = other.mSlotNumber;
    mStatus = other.mStatus;
    mErrorCount = other.mErrorCount;
    mDiskState = other.mDiskState;
    mDiskType = other.mDiskType;
    mTemperature = other.mTemperature;
    mSSDLifeRemaining = other.mSSDLifeRemaining;
    mSpare = other.mSpare;
    mPhysicalCapacity = other.mPhysicalCapacity;
    mManagedCapacity = other.mManagedCapacity;
    CopyCut(mESAID, other.mESAID);
    mMake = other.mMake;
    mDiskFwRev = other.mDiskFwRev;
    mSerial = other.mSerial;
    return *this;
}

bool LUNUpdate::operator==(const LUNUpdate& other) const
{
    if (this == &other)
        return true;
    if (mLUNName != other.mLUNName || mLUN != other.mLUN || mUniqueLUNID != other.mUniqueLUNID ||
        mMaximumLUNSize != other.mMaximumLUNSize || mFlags != other.mFlags ||
        mPartitionCount != other.mPartitionCount || mPartitionType != other.mPartitionType ||
        mPartitionFormat != other.mPartitionFormat || mNextAvailableID != other.mNextAvailableID ||
        mShareState != other.mShareState || mUsedCapacityOS != other.mUsedCapacityOS ||
        mInitiatorCount != other.mInitiatorCount || mLoggedInState != other.mLoggedInState ||
        mExtraInitatorInfo != other.mExtraInitatorInfo)
        return false;
    // Position by position over this row's lists; a position the other row
    // lacks is a difference, entries beyond this row's list are not looked at.
    for (size_t i = 0; i < mHostIP.size(); ++i) {
        if (i >= other.mHostIP.size() || mHostIP[i] != other.mHostIP[i])
            return false;
    }
    for (size_t i = 0; i < mHostName.size(); ++i) {
        if (i >= other.mHostName.size() || mHostName[i] != other.mHostName[i])
            return false;
    }
    return true;
}

ESAUpdate::ESAUpdate()
{
    for (SlotUpdate2& slot : mSlotsExp)
        slot.mDiskType = SlotUpdate2::kNoDrive;
    mDiskPackStatus = 1;
}

bool ESAUpdate::operator==(const ESAUpdate& other) const
{
    if (this == &other)
        return true;
    if (mESAID != other.mESAID || mStatus != other.mStatus ||
        mUsedCapacityProtected != other.mUsedCapacityProtected ||
        mFreeCapacityProtected != other.mFreeCapacityProtected ||
        mTotalCapacityProtected != other.mTotalCapacityProtected || mTotalCapacityPT != other.mTotalCapacityPT ||
        mUsedCapacityPT != other.mUsedCapacityPT || mTotalCapacityUnprotected != other.mTotalCapacityUnprotected ||
        mRelayoutCount != other.mRelayoutCount || mDoubleDegradedCnt != other.mDoubleDegradedCnt ||
        mESAUpdateVersion != other.mESAUpdateVersion)
        return false;
    if (mName != other.mName || mVersion != other.mVersion || mReleaseDate != other.mReleaseDate)
        return false;
    if (mFirmwareTestFeatures != other.mFirmwareTestFeatures || mFirmwareTestState != other.mFirmwareTestState ||
        mFirmwareTestValue != other.mFirmwareTestValue || mExtFtr != other.mExtFtr ||
        mYellowThreshold != other.mYellowThreshold || mRedThreshold != other.mRedThreshold ||
        mRealTimeIntegrityChecking != other.mRealTimeIntegrityChecking || mSlotCount != other.mSlotCount ||
        mSlotCountExp != other.mSlotCountExp || mLUNCount != other.mLUNCount)
        return false;
    if (mMovraName != other.mMovraName || mConnectionType != other.mConnectionType ||
        mFirmwareFeatureStates != other.mFirmwareFeatureStates || mDiskPackStatus != other.mDiskPackStatus ||
        mDiskPackID != other.mDiskPackID || mLoggedinUsername != other.mLoggedinUsername)
        return false;

    // The LUN count says how many rows to compare, but the lists may hold
    // fewer: the walk stops where both lists end, and a row that only one
    // record has is a difference.
    for (size_t i = 0; i < mLUNCount; ++i) {
        bool mine = i < mLUNUpdates.size();
        bool theirs = i < other.mLUNUpdates.size();
        if (!mine && !theirs)
            break;
        if (mine != theirs || mLUNUpdates[i] != other.mLUNUpdates[i])
            return false;
    }

    // Slot rows are not compared field by field: a record with bays always
    // counts as changed.
    if (mSlotCount > 0)
        return false;
    return mSlotCountExp == 0;
}

}  // namespace TM
