#pragma once
// Byte helpers of the simulated unit: big-endian fields and NUL-padded text
// fields written into, and read from, a page image or a reply.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sim {

class Bytes {
public:
    explicit Bytes(size_t size) : mBytes(size, 0) {}

    void Put8(size_t offset, uint8_t value) { mBytes.at(offset) = value; }
    void Put16(size_t offset, uint16_t value) { PutBig(offset, value, 2); }
    void Put32(size_t offset, uint32_t value) { PutBig(offset, value, 4); }
    void Put64(size_t offset, uint64_t value) { PutBig(offset, value, 8); }
    // The text cut to the width, the rest of the field zero.
    void PutText(size_t offset, size_t width, const std::string& text)
    {
        const size_t count = std::min(width, text.size());
        std::memcpy(mBytes.data() + offset, text.data(), count);
    }
    void PutBytes(size_t offset, const uint8_t* bytes, size_t count)
    {
        if (count)
            std::memcpy(mBytes.data() + offset, bytes, count);
    }

    std::vector<uint8_t>& Get() { return mBytes; }
    std::vector<uint8_t> Take() { return std::move(mBytes); }

private:
    void PutBig(size_t offset, uint64_t value, size_t width)
    {
        for (size_t i = 0; i < width; ++i)
            mBytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
    }

    std::vector<uint8_t> mBytes;
};

inline uint64_t GetBig(const uint8_t* bytes, size_t width)
{
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}
inline uint16_t Get16(const uint8_t* bytes) { return static_cast<uint16_t>(GetBig(bytes, 2)); }
inline uint32_t Get32(const uint8_t* bytes) { return static_cast<uint32_t>(GetBig(bytes, 4)); }
inline uint64_t Get64(const uint8_t* bytes) { return GetBig(bytes, 8); }

// A text field: the bytes up to the first NUL, at most the width.
inline std::string GetText(const uint8_t* bytes, size_t width)
{
    size_t length = 0;
    while (length < width && bytes[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Bytes as the unit's notes and the tests show them: "7A 01 00 18".
inline std::string Hex(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}
inline std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace sim
