#pragma once
// The settings pages a user changes: alert thresholds and data checks (0x30),
// feature switches, spin-down and the two iSCSI ports (0x31), and the network
// interfaces of the multi-port array (0x32). They are read, changed through the
// setters and written back whole.
#include <cstdint>

#include "TransportManager/dll/protocol/esaprotocol.h"

namespace TM {

#pragma pack(push, 1)
// One network interface of the multi-port array, as clients receive it.
struct K3300NetworkInterfaceInfo {
    uint32_t mFeatureSupported = 0;
    uint32_t mFeatureStates = 0;
    uint32_t mIPAddress = 0;
    uint32_t mSubnetMask = 0;
    uint32_t mGateway = 0;
    uint32_t mDNS1 = 0;
    uint32_t mDNS2 = 0;
    uint32_t mMTUSize = 0;
    char mMACAddress[32] = {};  // not terminated when all 32 bytes are used
};
#pragma pack(pop)

static_assert(sizeof(K3300NetworkInterfaceInfo) == 64);

}  // namespace TM

namespace ESAProtocol {

// Capacity alerts and data checks (0x30, 13 bytes).
class ESAOptions : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x30;
    static constexpr uint16_t kSize = 13;

    uint8_t getSubPageType() const override { return kSubPage; }
    // A wrong header is traced and the page is read all the same.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    // Thresholds in whole percent and tenths: 85.5 % is 85 and 5.
    uint8_t getYellowAlertThreshold() const { return mYellowAlertThreshold; }
    uint8_t getYellowAlertThresholdTenths() const { return mYellowAlertThresholdTenths; }
    uint8_t getRedAlertThreshold() const { return mRedAlertThreshold; }
    uint8_t getRedAlertThresholdTenths() const { return mRedAlertThresholdTenths; }
    void setYellowAlertThreshold(uint8_t whole, uint8_t tenths)
    {
        mYellowAlertThreshold = whole;
        mYellowAlertThresholdTenths = tenths;
    }
    void setRedAlertThreshold(uint8_t whole, uint8_t tenths)
    {
        mRedAlertThreshold = whole;
        mRedAlertThresholdTenths = tenths;
    }
    bool getUseUnprotectedCapacity() const { return mUseUnprotectedCapacity; }
    void setUseUnprotectedCapacity(bool use) { mUseUnprotectedCapacity = use; }
    bool getRealtimeDataCheck() const { return mRealtimeDataCheck; }
    void setRealtimeDataCheck(bool check) { mRealtimeDataCheck = check; }
    // 0 to 15.
    uint8_t getBackgroundDataCheckType() const { return mBackgroundDataCheckType; }
    void setBackgroundDataCheckType(uint8_t type) { mBackgroundDataCheckType = type & 0x0F; }
    uint32_t getBackgroundDataCheckParameter() const { return mBackgroundDataCheckParameter; }
    void setBackgroundDataCheckParameter(uint32_t parameter) { mBackgroundDataCheckParameter = parameter; }

private:
    uint8_t mYellowAlertThreshold = 0;
    uint8_t mRedAlertThreshold = 0;
    bool mUseUnprotectedCapacity = true;
    bool mRealtimeDataCheck = true;
    uint8_t mBackgroundDataCheckType = 3;
    uint32_t mBackgroundDataCheckParameter = 0;
    uint8_t mYellowAlertThresholdTenths = 0;
    uint8_t mRedAlertThresholdTenths = 0;
};

// Feature switches, spin-down and the two iSCSI ports (0x31, 512 bytes).
// Addresses are host-order numbers whose most significant byte is the first
// part of the dotted form.
class ESAOptions2 : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x31;
    static constexpr uint16_t kSize = 512;

    uint8_t getSubPageType() const override { return kSubPage; }
    // A wrong header is traced and the page is read all the same.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint64_t getFeatureOnOffStates() const { return mFeatureOnOffStates; }
    void setFeatureOnOffStates(uint64_t states) { mFeatureOnOffStates = states; }
    uint16_t getSpinDownDelay() const { return mSpinDownDelay; }
    void setSpinDownDelay(uint16_t delay) { mSpinDownDelay = delay; }

    uint32_t getKAISCSI_IPAddress() const { return mKAISCSI_IPAddress; }
    void setKAISCSI_IPAddress(uint32_t address) { mKAISCSI_IPAddress = address; }
    uint32_t getKAISCSI_SubnetMask() const { return mKAISCSI_SubnetMask; }
    void setKAISCSI_SubnetMask(uint32_t mask) { mKAISCSI_SubnetMask = mask; }
    uint32_t getKAISCSI_Gateway() const { return mKAISCSI_Gateway; }
    void setKAISCSI_Gateway(uint32_t gateway) { mKAISCSI_Gateway = gateway; }
    uint16_t getKAISCSIMTU() const { return mKAISCSIMTU; }
    void setKAISCSIMTU(uint16_t mtu) { mKAISCSIMTU = mtu; }

    uint32_t getKAISCSI_IPAddress2() const { return mKAISCSI_IPAddress2; }
    void setKAISCSI_IPAddress2(uint32_t address) { mKAISCSI_IPAddress2 = address; }
    uint32_t getKAISCSI_SubnetMask2() const { return mKAISCSI_SubnetMask2; }
    void setKAISCSI_SubnetMask2(uint32_t mask) { mKAISCSI_SubnetMask2 = mask; }
    uint32_t getKAISCSI_Gateway2() const { return mKAISCSI_Gateway2; }
    void setKAISCSI_Gateway2(uint32_t gateway) { mKAISCSI_Gateway2 = gateway; }
    uint16_t getKAISCSIMTU2() const { return mKAISCSIMTU2; }
    void setKAISCSIMTU2(uint16_t mtu) { mKAISCSIMTU2 = mtu; }

private:
    uint64_t mFeatureOnOffStates = 0;
    uint16_t mSpinDownDelay = 0;
    uint32_t mKAISCSI_IPAddress = 0;
    uint32_t mKAISCSI_SubnetMask = 0;
    uint32_t mKAISCSI_Gateway = 0;
    uint16_t mKAISCSIMTU = 0;
    uint32_t mKAISCSI_IPAddress2 = 0;
    uint32_t mKAISCSI_SubnetMask2 = 0;
    uint32_t mKAISCSI_Gateway2 = 0;
    uint16_t mKAISCSIMTU2 = 0;
};

// The multi-port array's network interfaces (0x32, 328 bytes): a count and
// four records of eight words and a name. The names are the unit's: they are
// read but never written back.
class ESAModePageK3300NetworkInterfaces : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x32;
    static constexpr uint16_t kSize = 328;
    static constexpr uint32_t kMaxInterfaces = 4;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    // Copies the records (words and name bytes) into an array with room for 4;
    // the count is the stored number, at most 4.
    void getInterfaces(TM::K3300NetworkInterfaceInfo* interfaces, uint32_t& count) const;
    // Stores the count and the words of that many records (not the names); a
    // count above 4 is traced and changes nothing.
    void setInterfaces(const TM::K3300NetworkInterfaceInfo* interfaces, uint32_t count);
    // The number as the unit sent it, unchecked.
    uint32_t getNumOfInterfaces() const { return mNumOfInterfaces; }
    void setNumOfInterfaces(uint32_t count) { mNumOfInterfaces = count; }

private:
    uint32_t mNumOfInterfaces = 0;
    TM::K3300NetworkInterfaceInfo mInterfaces[kMaxInterfaces];
};

}  // namespace ESAProtocol
