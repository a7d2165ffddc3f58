#pragma once
// The last copy of each status page of one unit. A device reads its pages
// through the cache: each getter reads the page through the session into the
// cache's own record and then hands the caller a copy of that record, whatever
// the read answered, so a read that fails gives the caller the previous copy
// (for the two extended LUN lists, whatever the session left in the emptied
// list). Used by the host-attached block device and the multi-port array.
//
// The cache belongs to its device and has no lock: only the device's poll,
// which runs under the device's command lock, uses it.
#include <vector>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/protocol/ESALUNInfoEx.h"
#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "TransportManager/dll/protocol/esaprotocollists.h"
#include "TransportManager/dll/protocol/esaprotocoloptions.h"

class ESASCSISession;

class ESAInfoCache {
public:
    // The LUN limit that sizes the second LUN page's read.
    static constexpr uint8_t kLUNInfo2MaximumCount = 16;
    // Firmware features that choose the status page's longer forms.
    static constexpr uint32_t kFeatureStatusExtended = 0x200000;
    static constexpr uint32_t kFeatureExtendedTable = 0x80000000;
    static constexpr uint32_t kExtFeatureStatusSecondExtended = 0x40;

    ESAInfoCache();
    ESAInfoCache(const ESAInfoCache&) = delete;
    ESAInfoCache& operator=(const ESAInfoCache&) = delete;

    TWXError getFirmwareInfo(ESASCSISession& session, ESAProtocol::ESAFirmwareInfo& page);
    TWXError getSystemSettings(ESASCSISession& session, ESAProtocol::ESASystemSettings& page);
    TWXError getOptions(ESASCSISession& session, ESAProtocol::ESAOptions& page);
    TWXError getOptions2(ESASCSISession& session, ESAProtocol::ESAOptions2& page);
    TWXError getCapacityInfo(ESASCSISession& session, ESAProtocol::ESACapacityInfo& page);
    TWXError getCapacityInfoPT(ESASCSISession& session, ESAProtocol::ESACapacityInfoPT& page);
    // The form of the status page follows the unit's firmware features.
    TWXError getStatusInfo(ESASCSISession& session, const ESAProtocol::ESAFirmwareInfo& firmware,
                           ESAProtocol::ESAStatusInfo& page);
    TWXError getSlotInfo(ESASCSISession& session, ESAProtocol::ESASlotInfo& page);
    TWXError getSlotInfo2(ESASCSISession& session, ESAProtocol::ESASlotInfo2& page);
    TWXError getConfigurationInfo(ESASCSISession& session, ESAProtocol::ESAConfigurationInfo& page);
    TWXError getLUNInfo(ESASCSISession& session, ESAProtocol::ESALUNInfo& page);
    TWXError getLUNInfo2(ESASCSISession& session, ESAProtocol::ESALUNInfo2& page);
    TWXError getLUNsInfoEx(ESASCSISession& session, std::vector<TM::LUNInfoEx>& luns, bool fromFirstLUN);
    TWXError getLUNsInfoEx2(ESASCSISession& session, std::vector<TM::LUNInfoEx2>& luns);
    // No change page is kept: code 3.
    TWXError updateChangePage();

private:
    ESAProtocol::ESAFirmwareInfo mFirmwareInfo;
    ESAProtocol::ESAStatusInfo mStatusInfo;
    ESAProtocol::ESASystemSettings mSystemSettings;
    ESAProtocol::ESAOptions mOptions;
    ESAProtocol::ESAOptions2 mOptions2;
    ESAProtocol::ESACapacityInfo mCapacityInfo;
    ESAProtocol::ESACapacityInfoPT mCapacityInfoPT;
    ESAProtocol::ESASlotInfo mSlotInfo;
    ESAProtocol::ESASlotInfo2 mSlotInfo2;
    ESAProtocol::ESAConfigurationInfo mConfigurationInfo;
    ESAProtocol::ESALUNInfo mLUNInfo;
    ESAProtocol::ESALUNInfo2 mLUNInfo2;
    std::vector<TM::LUNInfoEx> mLUNsInfoEx;
    std::vector<TM::LUNInfoEx2> mLUNsInfoEx2;
};
