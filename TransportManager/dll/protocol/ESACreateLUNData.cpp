/*
 * Serializes the create-LUN record into its 12-byte big-endian block.
 */
#include "TransportManager/dll/protocol/ESACreateLUNData.h"

std::array<uint8_t, ESACreateLUNData::kSize> ESACreateLUNData::Bytes() const
{
    std::array<uint8_t, kSize> data{};
    // i = 0 takes bits 56 to 63, so byte 0 is the most significant. For example, a size of 0x0102
    // ends as bytes 6 and 7 = 01 02.
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<uint8_t>(mSize >> (56 - 8 * i));
    data[8] = mFlags;
    data[9] = 0;
    data[10] = static_cast<uint8_t>(mUniqueLUNID >> 8);
    data[11] = static_cast<uint8_t>(mUniqueLUNID & 0xFF);
    return data;
}
