/*
 * Puts the multi-byte fields of ProConfigInfo in network byte order in place; the fields not
 * converted here keep their bytes as they are.
 */
#include "TransportManager/dll/protocol/ProConfigInfo.h"

#include <arpa/inet.h>

#include "shared/util.h"

namespace TM {

void ProConfigInfo::HToN()
{
    // The 64-bit field uses the project's own helper, since the 16- and 32-bit calls from
    // arpa/inet.h handle only those two widths.
    mFeatureOnOffStates = TransportManagerCommon::htonll(mFeatureOnOffStates);
    mSpinDownDelay = htons(mSpinDownDelay);
    mKAISCSI_IPAddress = htonl(mKAISCSI_IPAddress);
    mKAISCSI_SubnetMask = htonl(mKAISCSI_SubnetMask);
    mKAISCSI_Gateway = htonl(mKAISCSI_Gateway);
    mKAISCSIMTU = htons(mKAISCSIMTU);
    mKAISCSI_IPAddress2 = htonl(mKAISCSI_IPAddress2);
    mKAISCSI_SubnetMask2 = htonl(mKAISCSI_SubnetMask2);
    mKAISCSI_Gateway2 = htonl(mKAISCSI_Gateway2);
    mKAISCSIMTU2 = htons(mKAISCSIMTU2);
}

}  // namespace TM
