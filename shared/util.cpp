/*
 * Reads and writes big-endian integers through byte pointers, converts dotted IPv4 text to and
 * from a host-order number, and provides a growable byte buffer, a millisecond tick counter on the
 * monotonic clock, sleeps in seconds or milliseconds, and a product number read from a serial
 * string. The pieces share no state. TickCounter's elapsedTime and lapTime count from the last
 * start, lapTime also from the previous lap, so start must come first.
 */
#include "shared/util.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "shared/StringConversions.h"
#include "shared/UThread.h"
#include "shared/VendorConstants.h"

namespace TransportManagerCommon {

bool isBigEndian()
{
    // Worked out once; on a little-endian host the first stored byte of 0x0102 is 0x02, so the
    // result is false.
    static const bool bigEndian = [] {
        const uint16_t probe = 0x0102;
        uint8_t first;
        std::memcpy(&first, &probe, 1);
        return first == 0x01;
    }();
    return bigEndian;
}

uint16_t ntohsx(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t ntohlx(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// The first four bytes form the high word: bytes 00 00 00 01 00 00 00 02 give 0x0000000100000002.
uint64_t ntohll(const uint8_t* p) { return (static_cast<uint64_t>(ntohlx(p)) << 32) | ntohlx(p + 4); }

// Reads the value's bytes in memory order as big-endian, so it swaps on a little-endian host and
// changes nothing on a big-endian one.
uint64_t ntohll(uint64_t value)
{
    uint8_t bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    return ntohll(bytes);
}

// Fills bytes from the last index down with the lowest byte first, so memory ends up holding the
// most significant byte first.
uint64_t htonll(uint64_t value)
{
    uint8_t bytes[8];
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<uint8_t>(value & 0xFF);
    uint64_t wire;
    std::memcpy(&wire, bytes, sizeof wire);
    return wire;
}

void htonsx(uint16_t value, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void htonlx(uint32_t value, uint8_t* p)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

bool ConvertStrToIPAddress(const wchar_t* text, uint32_t& address)
{
    if (!text || !*text) {
        address = 0;
        return false;
    }
    // Any character other than a digit or dot fails here with the address untouched; only null or
    // empty text sets it to 0.
    for (const wchar_t* p = text; *p; ++p) {
        if (!((*p >= L'0' && *p <= L'9') || *p == L'.'))
            return false;
    }
    const wchar_t* p = text;
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        uint32_t number = 0;
        // Giving up above 255 keeps the number from overflowing on long digit runs; a part with no
        // digits counts as 0, so "1..2.3" gives 1.0.2.3.
        while (*p >= L'0' && *p <= L'9') {
            number = number * 10 + static_cast<uint32_t>(*p - L'0');
            if (number > 255)
                return false;
            ++p;
        }
        value = (value << 8) | number;
        if (part < 3) {
            if (*p != L'.')
                return false;
            ++p;
        }
    }
    address = value;
    return true;
}

bool ConvertStrToIPAddress(const std::wstring& text, uint32_t& address)
{
    return ConvertStrToIPAddress(text.c_str(), address);
}

bool ConvertStrToIPAddress(const char* text, uint32_t& address)
{
    return ConvertStrToIPAddress(toWideString(text), address);
}

std::wstring ConvertIPAddressToStr(uint32_t address)
{
    return std::to_wstring((address >> 24) & 0xFF) + L"." + std::to_wstring((address >> 16) & 0xFF) + L"." +
           std::to_wstring((address >> 8) & 0xFF) + L"." + std::to_wstring(address & 0xFF);
}

}  // namespace TransportManagerCommon

// A size of 0 leaves no storage, so mData is null exactly when mSize is 0.
Buffer::Buffer(unsigned size) : mSize(size), mData(size ? new uint8_t[size] : nullptr) {}

Buffer::~Buffer() { delete[] mData; }

uint8_t* Buffer::allocate(unsigned size)
{
    // The old contents are freed first, so a failed or zero-size allocation leaves an empty buffer
    // of size 0.
    delete[] mData;
    mData = nullptr;
    mSize = 0;
    if (size == 0)
        return nullptr;
    mData = new (std::nothrow) uint8_t[size];
    if (mData)
        mSize = size;
    return mData;
}

uint8_t* Buffer::strcpyIn(const char* text)
{
    if (!text)
        return nullptr;
    // Storage is made only when there is none; an existing buffer is reused and the text is cut to
    // mSize, with the last byte always set to NUL.
    if (!mData && !allocate(static_cast<unsigned>(std::strlen(text) + 1)))
        return nullptr;
    std::strncpy(reinterpret_cast<char*>(mData), text, mSize);
    mData[mSize - 1] = 0;
    return mData;
}

void Buffer::append(const void* bytes, unsigned count)
{
    if (count == 0 || !bytes)
        return;
    // The old and new bytes are copied into a new block before the old block is freed.
    uint8_t* grown = new uint8_t[mSize + count];
    if (mData)
        std::memcpy(grown, mData, mSize);
    std::memcpy(grown + mSize, bytes, count);
    delete[] mData;
    mData = grown;
    mSize += count;
}

void Buffer::append(const Buffer& other) { append(other.get(), other.mSize); }

TickCounter::Mark TickCounter::Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Mark{static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec / 1000)};
}

uint32_t TickCounter::Milliseconds(const Mark& mark)
{
    // The count wraps at 2^32 milliseconds, but unsigned subtraction keeps elapsedTime and lapTime
    // right for any span shorter than that.
    return static_cast<uint32_t>(static_cast<uint64_t>(mark.seconds) * 1000u +
                                 static_cast<uint64_t>(mark.microseconds) / 1000u);
}

void TickCounter::start() { mStart = mLap = Now(); }

uint32_t TickCounter::elapsedTime() const { return Milliseconds(Now()) - Milliseconds(mStart); }

uint32_t TickCounter::lapTime()
{
    Mark now = Now();
    uint32_t lap = Milliseconds(now) - Milliseconds(mLap);
    mLap = now;
    return lap;
}

void TWX_Sleep(unsigned seconds)
{
    // Counts above INT_MAX return at once.
    if (static_cast<int>(seconds) < 0)
        return;
    // In steps whose milliseconds fit one sleep.
    constexpr unsigned kStep = 1000000;
    while (seconds > 0) {
        const unsigned step = seconds < kStep ? seconds : kStep;
        UThread::Sleep(step * 1000);
        seconds -= step;
    }
}

int TWX_MSleep(unsigned milliseconds)
{
    UThread::Sleep(milliseconds);
    return 0;
}

namespace {

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

char ToUpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

int ProductIDFromSerialNumber(const std::string& serial)
{
    if (serial.size() == 15 && ToUpperASCII(serial[0]) == kUnitSerialPrefix[0]) {
        // Characters 7 to 9 are read as hex, so "01A" gives 26; strtol stops at the first non-hex
        // character and yields 0 when there is none.
        std::string digits = serial.substr(7, 3);
        return static_cast<int>(std::strtol(digits.c_str(), nullptr, 16));
    }
    // Other serials starting with '0', 'T' or 't' with at least 8 characters give the single hex
    // digit at index 7, so 'B' there gives 11.
    if (!serial.empty() && (serial[0] == '0' || serial[0] == 'T' || serial[0] == 't') && serial.size() >= 8 &&
        IsHexDigit(serial[7]))
        return HexValue(serial[7]);
    return 0;
}

int ProductIDFromSerialNumber(const char* serial)
{
    return serial ? ProductIDFromSerialNumber(std::string(serial)) : 0;
}

int ProductIDFromSerialNumber(const std::wstring& serial)
{
    return ProductIDFromSerialNumber(toNarrowString(serial));
}
