#include "bench/BenchRecords.h"

#include <cstdio>
#include <cwchar>

#include "TMShared/ESAXML.h"

namespace bench {

TM::ESAUpdate FilledUpdate()
{
    TM::ESAUpdate u;
    TM::SetText(u.mESAUpdateSignature, L"ESAINFO");
    u.mESAUpdateVersion = 1;
    u.mESAUpdateSize = 29172;
    u.mESAID = L"DX0000002200042_ESA";
    // Product id 0x022: a model with extended slot rows, here with 12 bays.
    TM::SetText(u.mSerial, L"DX0000002200042");
    TM::SetText(u.mName, L"Edit Suite 4");
    TM::SetText(u.mVersion, L"2.4.117");
    TM::SetText(u.mReleaseDate, L"2013-11-08");
    TM::SetText(u.mArch, L"armv5te");
    u.mFirmwareFeatures = 0x20804401;
    u.mFirmwareTestFeatures = 2;
    u.mExtFtr = 0x2;
    u.mStatus = 0x1;
    u.mRelayoutCount = 2;
    u.mLatestUELGenNumber = 40211;
    u.mTotalCapacityProtected = 21990232555520ULL;
    u.mUsedCapacityProtected = 9895604649984ULL;
    u.mFreeCapacityProtected = 12094627905536ULL;
    u.mTotalCapacityUnprotected = 23991418044416ULL;
    u.mUsedCapacityOS = 9000000000000ULL;
    u.mTotalCapacityPT = 1099511627776ULL;
    u.mUsedCapacityPT = 104857600ULL;
    u.mYellowThreshold = 850;
    u.mRedThreshold = 950;
    u.mUseUnprotectedCapacity = 1;
    u.mRealTimeIntegrityChecking = 1;
    u.mDiskPackID = 0x0123456789ABCDEFULL;
    TM::SetText(u.mMovraName, L"Edit Suite 4");
    u.mConnectionType = 2;

    u.mSlotCount = TM::kMaxSlots;
    u.mSlotCountExp = TM::kMaxSlots;
    for (int i = 0; i < TM::kMaxSlots; ++i) {
        wchar_t serial[24];
        std::swprintf(serial, 24, L"WD-WCAZA%07d", i + 1);
        TM::SlotUpdate& slot = u.mSlots[i];
        slot.mSlotNumber = static_cast<uint8_t>(i);
        slot.mStatus = 3;
        TM::SetText(slot.mESAID, u.mESAID);
        TM::SetText(slot.mMake, L"WDC");
        TM::SetText(slot.mModel, L"WD20EARS-00MVWB0");
        slot.mPhysicalCapacity = 2000398934016ULL;

        TM::SlotUpdate2& extended = u.mSlotsExp[i];
        TM::SetText(extended.mESAID, u.mESAID);
        extended.mSlotNumber = static_cast<uint8_t>(i);
        extended.mStatus = 3;
        extended.mErrorCount = static_cast<uint16_t>(i);
        extended.mDiskState = 0x10;
        extended.mDiskType = i < 3 ? 2 : 0;
        extended.mTemperature = static_cast<uint8_t>(33 + i % 5);
        extended.mSSDLifeRemaining = 100;
        TM::SetText(extended.mMake, L"WDC WD20EARS-00MVWB0");
        TM::SetText(extended.mDiskFwRev, L"80.00A80");
        TM::SetText(extended.mSerial, serial);
        extended.mPhysicalCapacity = 2000398934016ULL;
        extended.mManagedCapacity = 2000000000000ULL;
    }

    u.mFirmwareFeatureStates = 1;
    u.mMaxLUNs = 16;
    for (int i = 0; i < 8; ++i) {
        TM::LUNUpdate lun;
        lun.mLUN = static_cast<uint8_t>(i);
        lun.mUniqueLUNID = static_cast<uint16_t>(513 + i);
        lun.mTargetName = L"iqn.2004-01.com.example:dx0000002200042.lun" + std::to_wstring(i);
        lun.mLUNName = L"Media Volume " + std::to_wstring(i + 1);
        lun.mMaximumLUNSize = 2748779069440ULL;
        lun.mHostName = {L"edit-bay-" + std::to_wstring(i), L"render-node-" + std::to_wstring(i)};
        lun.mHostIP = {0xC0A80A00u + static_cast<uint32_t>(i), 0xC0A80B00u + static_cast<uint32_t>(i)};
        lun.mFlags = 1;
        lun.mPartitionCount = 1;
        lun.mPartitionType = 2;
        lun.mPartitionFormat = 1;
        lun.mNextAvailableID = 521;
        lun.mUsedCapacityOS = 1236950581248ULL;
        lun.mInitiatorCount = 2;
        lun.mLoggedInState = 1;
        lun.mExtraInitatorInfo = true;
        u.mLUNUpdates.push_back(lun);
    }
    u.mLUNCount = static_cast<uint16_t>(u.mLUNUpdates.size());

    TM::SetText(u.mSledName, L"Sled A");
    TM::SetText(u.mSledVersion, L"1.2");
    u.mSledStatus = 1;
    std::snprintf(u.mSledSerial, sizeof u.mSledSerial, "SL0000042");
    u.mDiskPackStatus = 0;
    u.mLoggedinUsername = L"admin";
    return u;
}

std::wstring FilledDocument()
{
    ESAXML xml;
    if (!xml.SerializeUpdate(FilledUpdate(), true))
        return std::wstring();
    std::wstring text;
    uint32_t bufferLength = 0;
    uint32_t dataLength = 0;
    xml.GetXMLBuffer(text, bufferLength, dataLength);
    return text;
}

}  // namespace bench
