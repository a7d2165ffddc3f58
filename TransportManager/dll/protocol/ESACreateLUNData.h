#pragma once
// The data block of the create-LUN system operation: the size in bytes (8
// bytes, big-endian), the creation flags, a zero byte, and the unique id the
// new LUN gets (2 bytes, big-endian). A plain value; no lock.
//
// Block units take the flags the client asked for; arrays are sent none, so
// their record keeps mFlags at 0.
#include <array>
#include <cstdint>

struct ESACreateLUNData {
    static constexpr uint16_t kSize = 12;

    uint64_t mSize = 0;
    uint8_t mFlags = 0;
    uint16_t mUniqueLUNID = 0;

    // The block as the unit reads it.
    std::array<uint8_t, kSize> Bytes() const;
};
