/*
 * Builds the default simulated unit (four bays each holding a drive, one LUN and fixed capacity
 * figures) and the helpers that make serials, refill bays, add LUNs and look up LUNs and bays by
 * linear search. AddLun depends on FindLun to choose a LUN number.
 */
#include "sim/SimUnitModel.h"

#include <algorithm>
#include <cstdio>

#include "shared/VendorConstants.h"

namespace sim {

namespace {

// An ordinary direct-attached model: no model-specific paths in the service.
constexpr int kDefaultProductId = 0x13;
constexpr unsigned kDefaultBays = 4;

}  // namespace

UnitModel::UnitModel() : mSerial(MakeSerial(kDefaultProductId, 1))
{
    FillBays(kDefaultBays);
    Lun& lun = AddLun(4000000000000ull);
    lun.mUsedCapacity = 1000000000000ull;
    mCapacity.mTotalProtected = 6000000000000ull;
    mCapacity.mUsedProtected = 1000000000000ull;
    mCapacity.mFreeProtected = 5000000000000ull;
    mCapacity.mTotalUnprotected = 8000000000000ull;
    mMaxLunSize = 16000000000000ull;
}

std::string UnitModel::MakeSerial(int productId, unsigned unitNumber)
{
    char serial[32];
    // Example: product 0x13 and unit 1 give the prefix, "00000", "013" and "00001"; the modulo
    // keeps the unit part to five digits.
    std::snprintf(serial, sizeof serial, "%s%05u%03X%05u", kUnitSerialPrefix, 0u,
                  static_cast<unsigned>(productId) & 0xFFFu, unitNumber % 100000u);
    return serial;
}

void UnitModel::FillBays(unsigned count)
{
    mBays.clear();
    for (unsigned i = 0; i < count; ++i) {
        Bay bay;
        bay.mSlotId = static_cast<uint8_t>(i);
        bay.mHasDrive = true;
        char serial[32];
        std::snprintf(serial, sizeof serial, "WD-WCAZA%07u", i + 1);
        bay.mDrive.mSerial = serial;
        mBays.push_back(bay);
    }
    // mMaxSlots only grows: refilling with fewer bays keeps the larger earlier value.
    mMaxSlots = static_cast<uint8_t>(std::max<unsigned>(count, mMaxSlots));
}

Lun& UnitModel::AddLun(uint64_t totalCapacity)
{
    uint8_t number = 0;
    // Takes the lowest unused number: with LUNs 0 and 2 present, the new LUN gets 1.
    while (FindLun(number))
        ++number;
    Lun lun;
    lun.mNumber = number;
    // Unique ids keep rising even when a LUN number is reused, so a removed LUN's id is not handed
    // out again.
    lun.mUniqueId = mNextUniqueLunId++;
    lun.mTotalCapacity = totalCapacity;
    char target[64];
    std::snprintf(target, sizeof target, "iqn.2001-04.unit.sim:lun%u", lun.mUniqueId);
    lun.mTargetName = target;
    lun.mName = L"Volume " + std::to_wstring(number);
    mLuns.push_back(lun);
    // The reference points into mLuns, so a later push_back may invalidate it.
    return mLuns.back();
}

Lun* UnitModel::FindLun(uint8_t number)
{
    for (Lun& lun : mLuns)
        if (lun.mNumber == number)
            return &lun;
    return nullptr;
}

Lun* UnitModel::FindLunByUniqueId(uint16_t uniqueId)
{
    for (Lun& lun : mLuns)
        if (lun.mUniqueId == uniqueId)
            return &lun;
    return nullptr;
}

Bay* UnitModel::FindBay(uint8_t slotId)
{
    for (Bay& bay : mBays)
        if (bay.mSlotId == slotId)
            return &bay;
    return nullptr;
}

}  // namespace sim
