#pragma once
// The unit's option flags and iSCSI port settings as one 39-byte record. It is
// in network byte order on the wire and in host order in memory; HToN turns it
// either way.
#include <cstdint>

namespace TM {

#pragma pack(push, 1)
struct ProConfigInfo {
    uint8_t mLeadingByte = 0;  // carried unchanged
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

    ProConfigInfo& operator=(const ProConfigInfo& other) = default;

    // Swaps every multi-byte field between host and network order; applied
    // once after a record arrives and once before it is sent.
    void HToN();
};
#pragma pack(pop)

static_assert(sizeof(ProConfigInfo) == 39);

}  // namespace TM
