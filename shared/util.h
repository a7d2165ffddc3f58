#pragma once
// The smallest helpers of the foundation: big-endian wire integers, owned byte
// blocks, IPv4 text, stopwatches and sleeps, and product ids.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TWX_CFString;

namespace platform {
class ConsoleUser;
}

namespace TransportManagerCommon {

bool isBigEndian();
uint16_t ntohsx(const uint8_t* p);
uint32_t ntohlx(const uint8_t* p);
uint64_t ntohll(const uint8_t* p);
uint64_t ntohll(uint64_t value);
uint64_t htonll(uint64_t value);

// Writers of the same wire forms.
void htonsx(uint16_t value, uint8_t* p);
void htonlx(uint32_t value, uint8_t* p);

// Dotted IPv4 text to a host-order address (first part most significant).
bool ConvertStrToIPAddress(const wchar_t* text, uint32_t& address);
bool ConvertStrToIPAddress(const std::wstring& text, uint32_t& address);
bool ConvertStrToIPAddress(const char* text, uint32_t& address);
std::wstring ConvertIPAddressToStr(uint32_t address);

// Copies without the trailing, leading, or both runs of characters from the set.
std::wstring trim_right(const std::wstring& text, const std::wstring& characters);
std::wstring trim_left(const std::wstring& text, const std::wstring& characters);
std::wstring trim(const std::wstring& text, const std::wstring& characters);

// False for a null pointer. A text of 256 bytes or more is accepted but
// traced as suspicious.
bool SanityCheckStr255(const char* text);

// The wide text of a platform string; empty for none. The encoding is not used.
std::wstring CFStringGetSTLString(const TWX_CFString* text, unsigned encoding);

// The user logged in at the console; empty when nobody is. A change from the
// name seen at the previous call is traced (information level).
std::wstring GetConsoleUser();
// Where GetConsoleUser asks; returns the source it replaces. Null: utmp.
std::shared_ptr<platform::ConsoleUser> SetConsoleUserSource(std::shared_ptr<platform::ConsoleUser> source);
// The system's version (VERSION_ID of /etc/os-release), read once it can be
// and then remembered; empty after an error line while it cannot.
std::string getMACOSVersion();
// Drive letters belong to another platform: always the empty text.
std::wstring GetDriveLetter(const std::wstring& path);
std::wstring GetNextAvailableDriverLetter();
// The text without leading and trailing white space (" \t\n\v\f\r").
std::wstring GetVolumeName(const std::wstring& text);

}  // namespace TransportManagerCommon

// Appends the pieces of text between separator characters to tokens (not
// cleared first); runs of separators give no empty pieces.
void tokenize(const std::wstring& text, std::vector<std::wstring>& tokens, const wchar_t* separators);
void tokenize(const std::string& text, std::vector<std::string>& tokens, const char* separators);

// The text in single quotes for a POSIX shell; each single quote inside
// becomes '\''.
std::string QuotedString(const char* text);

// An owned heap block of bytes. Not copied: created and destroyed in one place.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(unsigned size);
    virtual ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    uint8_t* get() const { return mData; }
    // Drops the held bytes and takes size new (uninitialised) ones; null and
    // size 0 when size is 0 or the allocation fails.
    uint8_t* allocate(unsigned size);
    // Copies a text in, cut to size - 1 characters and zero-padded; an empty
    // buffer first takes the text's length plus one.
    uint8_t* strcpyIn(const char* text);
    void append(const void* bytes, unsigned count);
    void append(const Buffer& other);

    uint32_t mSize = 0;

private:
    uint8_t* mData = nullptr;
};

// A stopwatch in milliseconds over the monotonic clock.
class TickCounter {
public:
    TickCounter() = default;
    void start();
    uint32_t elapsedTime() const;
    uint32_t lapTime();

private:
    struct Mark {
        int64_t seconds = 0;
        int64_t microseconds = 0;
    };
    static Mark Now();
    static uint32_t Milliseconds(const Mark& mark);

    Mark mStart;
    Mark mLap;
};

// Sleep the whole time (UThread::Sleep): a place where a thread that is
// being ended may be killed.
void TWX_Sleep(unsigned seconds);
int TWX_MSleep(unsigned milliseconds);

// The model number that a serial number spells; 0 when unknown.
int ProductIDFromSerialNumber(const char* serial);
int ProductIDFromSerialNumber(const std::string& serial);
int ProductIDFromSerialNumber(const std::wstring& serial);
