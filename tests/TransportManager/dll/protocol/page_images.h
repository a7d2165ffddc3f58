#pragma once
// Page images written by hand in the tests: a zero-filled buffer into which a
// test places literal bytes and texts at the offsets of a page's table.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

class PageImage {
public:
    explicit PageImage(size_t size) : mBytes(size, 0) {}
    PageImage(std::initializer_list<uint8_t> bytes) : mBytes(bytes) {}

    // Literal bytes from offset on.
    PageImage& at(size_t offset, std::initializer_list<uint8_t> bytes)
    {
        size_t i = offset;
        for (uint8_t b : bytes)
            mBytes.at(i++) = b;
        return *this;
    }
    // Text bytes without a terminator.
    PageImage& text(size_t offset, const std::string& text)
    {
        for (size_t i = 0; i < text.size(); ++i)
            mBytes.at(offset + i) = static_cast<uint8_t>(text[i]);
        return *this;
    }
    // count copies of one byte.
    PageImage& fill(size_t offset, size_t count, uint8_t value)
    {
        for (size_t i = 0; i < count; ++i)
            mBytes.at(offset + i) = value;
        return *this;
    }

    const uint8_t* data() const { return mBytes.data(); }
    uint8_t* data() { return mBytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(mBytes.size()); }
    const std::vector<uint8_t>& bytes() const { return mBytes; }
    uint8_t operator[](size_t i) const { return mBytes.at(i); }

private:
    std::vector<uint8_t> mBytes;
};

// A buffer prefilled with a marker, to see what generate writes.
inline std::vector<uint8_t> markedBuffer(size_t size) { return std::vector<uint8_t>(size, 0xEE); }
