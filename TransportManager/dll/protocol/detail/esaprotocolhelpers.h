#pragma once
// Field helpers shared by the page records: fixed-width narrow text fields and
// printf-style argument casts. Internal to the protocol library.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ESAProtocol::detail {

// The length test of every parse and generate; a missing buffer never fits.
inline bool fits(const void* bytes, uint32_t length, uint32_t needed) { return bytes != nullptr && length >= needed; }

// True when bytes 0 and 1 are 0x7A and the subpage; otherwise writes the
// wrong-page trace naming the class.
bool checkHeader(const char* className, const uint8_t* data, uint8_t subpage);

// Zero-fills the capacity and writes 0x7A, the subpage and the big-endian page
// length.
void writeHeader(uint8_t* buffer, uint32_t capacity, uint8_t subpage, uint16_t pageLength);

// Big-endian 64-bit writer.
void putLongLong(uint64_t value, uint8_t* p);

// Copies a fixed-width text field of the page into a terminated array, keeping
// at most N - 1 bytes of it.
template <size_t N>
void takeText(char (&field)[N], const uint8_t* source, size_t width)
{
    const size_t count = width < N - 1 ? width : N - 1;
    std::memcpy(field, source, count);
    std::memset(field + count, 0, N - count);
}

// Stores a caller's text into a terminated array, cut to N - 1 characters.
template <size_t N>
void storeText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    if (text)
        std::memcpy(field, text, strnlen(text, N - 1));
}

// Writes a text into a zero-filled page field of the given width; the text
// ends at its NUL or at the field's end.
inline void putText(uint8_t* destination, size_t width, const char* text)
{
    if (text)
        std::memcpy(destination, text, strnlen(text, width));
}

// printf arguments of the trace formats.
inline unsigned long asLong(uint32_t value) { return value; }
inline unsigned long long asLongLong(uint64_t value) { return value; }

}  // namespace ESAProtocol::detail
