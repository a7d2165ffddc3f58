/*
 * Builds and checks the 16-byte header that frames each command-link message.
 */
#include "TransportManager/dll/protocol/netprotocol.h"

#include <cstring>

#include "shared/util.h"

bool PackHeader(_NetTMHeader* header, uint8_t type, uint32_t length)
{
    std::memcpy(header->mTag, kNetTMTag, sizeof kNetTMTag);
    header->mType = type;
    header->mVersion = kNetTMVersion;
    header->mStatus = 0;
    header->mReserved = 0;
    // Written byte by byte through htonlx, so a length of 0x100 is stored as 00 00 01 00 whatever
    // the host's byte order.
    TransportManagerCommon::htonlx(length, reinterpret_cast<uint8_t*>(&header->mLength));
    return true;
}

bool HasNetTMTag(const _NetTMHeader& header)
{
    return std::memcmp(header.mTag, kNetTMTag, sizeof kNetTMTag) == 0;
}

uint32_t GetPayloadLength(const _NetTMHeader& header)
{
    return TransportManagerCommon::ntohlx(reinterpret_cast<const uint8_t*>(&header.mLength));
}
