/*
 * Parses and generates the protocol-version page, reads INQUIRY and unit-serial data, and supplies
 * the header helpers the page records share. Every parse first tests the length with fits and
 * answers buffer-too-small; mode pages then check byte 0 and the subpage with checkHeader before
 * reading a field, while INQUIRY and VPD data are read without that check. generate goes through
 * writeHeader, which zero-fills the whole buffer, so any byte no field sets goes out as zero.
 * INQUIRY and serial records only parse; their generate traces and answers not-supported.
 */
#include "TransportManager/dll/protocol/esaprotocol.h"

#include <cstring>
#include <string>

#include "TransportManager/dll/protocol/detail/esaprotocolhelpers.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

namespace ESAProtocol {

using namespace detail;

bool detail::checkHeader(const char* className, const uint8_t* data, uint8_t subpage)
{
    // Reads bytes 0 and 1 without a length of its own, so callers run fits first.
    if (data[0] == kESAModePageByte && data[1] == subpage)
        return true;
    UTrace::TraceError("%s::parse wrong page code %d (%d expected) or sub page code %d  (%d expected) received.",
                       className, data[0], kESAModePageByte, data[1], subpage);
    return false;
}

void detail::writeHeader(uint8_t* buffer, uint32_t capacity, uint8_t subpage, uint16_t pageLength)
{
    // The whole capacity is cleared, not only the page, so bytes past the image are zero too.
    std::memset(buffer, 0, capacity);
    buffer[0] = kESAModePageByte;
    buffer[1] = subpage;
    // The length counts the bytes after the 4-byte header, e.g. 6 - 4 = 2 for the version page.
    TransportManagerCommon::htonsx(pageLength, buffer + 2);
}

void detail::putLongLong(uint64_t value, uint8_t* p)
{
    // High 32 bits first, so the eight bytes come out most significant first.
    TransportManagerCommon::htonlx(static_cast<uint32_t>(value >> 32), p);
    TransportManagerCommon::htonlx(static_cast<uint32_t>(value), p + 4);
}

// ---------------------------------------------------------------- version

TWXError ESAProtocolVersion::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESAProtocolVersion", data, kSubPage))
        return kTWXInvalidArgument;
    // Major at byte 4 and minor at byte 5, right after the header.
    mMajorVersion = data[4];
    mMinorVersion = data[5];
    return kTWXSuccess;
}

TWXError ESAProtocolVersion::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    buffer[4] = mMajorVersion;
    buffer[5] = mMinorVersion;
    return kTWXSuccess;
}

void ESAProtocolVersion::print() const
{
    UTrace::TraceSimple("Major Version: %u\n", mMajorVersion);
    UTrace::TraceSimple("Minor Version: %u\n", mMinorVersion);
}

// ---------------------------------------------------------------- INQUIRY

TWXError ESADeviceInquiry::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, 36))
        return kTWXBufferTooSmall;
    // The standard INQUIRY layout: vendor at bytes 8 to 15, product at 16 to 31, revision at 32 to
    // 35.
    takeText(mVendorIdentification, data + 8, 8);
    takeText(mProductIdentification, data + 16, 16);
    takeText(mProductRevisionLevel, data + 32, 4);
    // Vendor-specific text is taken only when 56 bytes arrived; otherwise the field keeps what it
    // held before.
    if (length >= 56)
        takeText(mVendorSpecific, data + 36, 20);
    return kTWXSuccess;
}

TWXError ESADeviceInquiry::generate(const ESAProtocolVersion*, uint8_t*, uint32_t)
{
    UTrace::TraceError("ESADeviceInquiry::generate - Not supported!");
    return kTWXNotSupported;
}

void ESADeviceInquiry::print() const { UTrace::TraceSimple("ESADeviceInquiry:print - TBD"); }

// ---------------------------------------------------------------- VPD 0x80

TWXError ESADeviceSerial::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, 24))
        return kTWXBufferTooSmall;
    // The serial text follows a 4-byte header; fits guaranteed at least 20 bytes of it.
    const uint8_t* text = data + 4;
    const uint32_t available = length - 4;
    // Cleared first so every branch below ends terminated.
    std::memset(mSerialNumber, 0, sizeof mSerialNumber);

    // A non-zero byte followed by a zero marks two-byte characters; the even bytes are taken until
    // a zero or kMaxSerialLength characters, e.g. 'A',0,'B',0,0 gives "AB".
    if (text[0] != 0 && text[1] == 0) {
        // Some units answer with two-byte characters; keep the first byte of each.
        unsigned count = 0;
        for (uint32_t offset = 0; offset < available && count < kMaxSerialLength && text[offset]; offset += 2)
            mSerialNumber[count++] = static_cast<char>(text[offset]);
        UTrace::TraceError("ESADeviceSerial::parse() - UNICODE-like serial number string detected");
    } else if (text[0] == static_cast<uint8_t>(kUnitSerialPrefix[0])) {
        // The 15-character form: its second letter reads back as the prefix's
        // whatever the unit sent there.
        takeText(mSerialNumber, text, 15);
        mSerialNumber[1] = kUnitSerialPrefix[1];
        UTrace::TraceSimple("ESADeviceSerial::parse() - New serial number detected (%s)", mSerialNumber);
    } else {
        // The older form keeps at most 12 bytes, stopping at the first zero.
        const uint32_t count = available < 12 ? available : 12;
        for (uint32_t i = 0; i < count && text[i]; ++i)
            mSerialNumber[i] = static_cast<char>(text[i]);
        UTrace::TraceSimple("ESADeviceSerial::parse() - Old serial number detected (%s)", mSerialNumber);
    }
    return kTWXSuccess;
}

TWXError ESADeviceSerial::generate(const ESAProtocolVersion*, uint8_t*, uint32_t)
{
    UTrace::TraceError("ESADeviceSerial::generate - Not supported!");
    return kTWXNotSupported;
}

void ESADeviceSerial::print() const { UTrace::TraceSimple("Serial Number: %s", mSerialNumber); }

// Cut to kMaxSerialLength characters and zero-padded.
void ESADeviceSerial::setSerialNumber(const char* serial) { storeText(mSerialNumber, serial); }

// ---------------------------------------------------------------- helpers

wchar_t toLower(wchar_t c) { return Utils::ToLowerWide(std::wstring(1, c))[0]; }

}  // namespace ESAProtocol
