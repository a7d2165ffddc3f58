/*
 * Reads and writes the unit's information pages: configuration, capacity (plain and PT), system
 * settings, status and firmware. Each parse checks the buffer length with fits and the header with
 * checkHeader, then takes big-endian fields from fixed offsets. Each generate checks the capacity,
 * writes the header through writeHeader with the body length (the page size less the 4-byte
 * header), then puts its fields. The anonymous helpers move text between fixed-width byte fields
 * and wide strings, and cut wide strings to a field's limit. Firmware parsing also depends on the
 * protocol version the caller passes.
 */
#include "TransportManager/dll/protocol/esaprotocolinfo.h"

#include <cstring>
#include <string>

#include "TransportManager/dll/protocol/detail/esaprotocolhelpers.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace ESAProtocol {

using namespace detail;
using TransportManagerCommon::htonlx;
using TransportManagerCommon::htonsx;
using TransportManagerCommon::ntohll;
using TransportManagerCommon::ntohlx;
using TransportManagerCommon::ntohsx;

namespace {

// A fixed-width text field of the page, up to its first NUL, as wide text.
std::wstring wideField(const uint8_t* source, size_t width)
{
    // strnlen stops at the first NUL or at width, so a field with no NUL contributes all width
    // bytes.
    const char* text = reinterpret_cast<const char*>(source);
    return toWideString(std::string(text, strnlen(text, width)));
}

// Writes the UTF-8 form of a wide text into a zero-filled field of width
// bytes. A text that does not fit is cut before the first character that
// would not fit whole, so the unit never stores half a character.
void putWideField(uint8_t* destination, size_t width, const std::wstring& text)
{
    std::string narrow = toNarrowString(text);
    // Takes at most width bytes and cuts back only when the text is too long. Example with width 4
    // and the bytes 61 62 E2 82 AC: count starts at 4; bytes 0xAC and 0x82 are continuation bytes,
    // so count falls to 3 and then to 2. Byte 0xE2 stops the loop, and "ab" is written.
    size_t count = narrow.size() < width ? narrow.size() : width;
    if (count < narrow.size()) {
        while (count > 0 && (static_cast<uint8_t>(narrow[count]) & 0xC0) == 0x80)
            --count;
    }
    // Only count bytes are written; any rest of the field keeps what the caller's buffer already
    // held.
    std::memcpy(destination, narrow.data(), count);
}

// The length counts wide characters, not the bytes the text takes once narrowed.
std::wstring cutTo(const std::wstring& text, size_t length) { return text.substr(0, length); }

}  // namespace

// ========================================================= configuration

TWXError ESAConfigurationInfo::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESAConfigurationInfo", data, kSubPage))
        return kTWXInvalidArgument;
    // Bytes 5 and 15 are skipped. The 64-bit maximum LUN size sits unaligned at 7-14, and the
    // three 32-bit flags follow at 16, 20 and 24.
    mMaxSlotCount = data[4];
    mMaxLUNCount = data[6];
    mMaxLUNSize = ntohll(data + 7);
    mDemoMode = ntohlx(data + 16);
    mScaleFactor = ntohlx(data + 20);
    mReadOnlyMode = ntohlx(data + 24);
    return kTWXSuccess;
}

TWXError ESAConfigurationInfo::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    buffer[4] = mMaxSlotCount;
    buffer[6] = mMaxLUNCount;
    putLongLong(mMaxLUNSize, buffer + 7);
    htonlx(mDemoMode, buffer + 16);
    htonlx(mScaleFactor, buffer + 20);
    htonlx(mReadOnlyMode, buffer + 24);
    return kTWXSuccess;
}

void ESAConfigurationInfo::print() const
{
    UTrace::TraceSimple("Maximum Slot Count: %u\n", mMaxSlotCount);
    UTrace::TraceSimple("Maximum LUN Count: %u\n", mMaxLUNCount);
    UTrace::TraceSimple("Maximum LUN Size: %llu\n", asLongLong(mMaxLUNSize));
    UTrace::TraceSimple("DemoMode %d\n", static_cast<int>(mDemoMode));
    UTrace::TraceSimple("ScaleFactor %d\n", static_cast<int>(mScaleFactor));
    UTrace::TraceSimple("readonlyMode %d\n", static_cast<int>(mReadOnlyMode));
}

// ============================================================== capacity

void ESACapacityInfo::takeCommonValues(const uint8_t* data)
{
    // Four 64-bit values at 4, 12, 20 and 28, ending at byte 36. The PT page continues from there.
    mFreeCapacityProtected = ntohll(data + 4);
    mUsedCapacityProtected = ntohll(data + 12);
    mTotalCapacityProtected = ntohll(data + 20);
    mTotalCapacityUnprotected = ntohll(data + 28);
}

void ESACapacityInfo::printCommonValues() const
{
    UTrace::TraceSimple("Free Capacity (Protected):    %20llu\n", asLongLong(mFreeCapacityProtected));
    UTrace::TraceSimple("Used Capacity (Protected):    %20llu\n", asLongLong(mUsedCapacityProtected));
    UTrace::TraceSimple("Total Capacity (Protected):   %20llu\n", asLongLong(mTotalCapacityProtected));
    UTrace::TraceSimple("Total Capacity (Unprotected): %20llu\n", asLongLong(mTotalCapacityUnprotected));
}

TWXError ESACapacityInfo::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESACapacityInfo", data, kSubPage))
        return kTWXInvalidArgument;
    takeCommonValues(data);
    return kTWXSuccess;
}

TWXError ESACapacityInfo::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    putLongLong(mFreeCapacityProtected, buffer + 4);
    putLongLong(mUsedCapacityProtected, buffer + 12);
    putLongLong(mTotalCapacityProtected, buffer + 20);
    putLongLong(mTotalCapacityUnprotected, buffer + 28);
    return kTWXSuccess;
}

void ESACapacityInfo::print() const { printCommonValues(); }

TWXError ESACapacityInfoPT::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    // Needs kParsedSize rather than kSize, since the three PT values run at 36, 44 and 52 to byte
    // 60.
    if (!fits(data, length, kParsedSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESACapacityInfoPT", data, kSubPage))
        return kTWXInvalidArgument;
    takeCommonValues(data);
    mFreeCapacityPT = ntohll(data + 36);
    mUsedCapacityPT = ntohll(data + 44);
    mTotalCapacityPT = ntohll(data + 52);
    return kTWXSuccess;
}

TWXError ESACapacityInfoPT::generate(const ESAProtocolVersion*, uint8_t*, uint32_t) { return kTWXNotImplemented; }

void ESACapacityInfoPT::print() const
{
    UTrace::TraceSimple("Free CapacityPT:    %20llu\n", asLongLong(mFreeCapacityPT));
    UTrace::TraceSimple("Used CapacityPT:    %20llu\n", asLongLong(mUsedCapacityPT));
    UTrace::TraceSimple("Total CapacityPT:   %20llu\n", asLongLong(mTotalCapacityPT));
    printCommonValues();
}

// ======================================================= system settings

void ESASystemSettings::setDeviceName(const std::wstring& name) { mDeviceName = cutTo(name, kMaxNameLength); }

TWXError ESASystemSettings::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESASystemSettings", data, kSubPage))
        return kTWXInvalidArgument;
    mCurrentTime = ntohlx(data + 4);
    // The offset is a signed 16-bit value, so 0xFFC4 reads as -60.
    mGMTOffset = static_cast<int16_t>(ntohsx(data + 8));
    std::wstring name = wideField(data + 10, kNameBytes);
    // An empty name fails the whole parse with kTWXFailed. The raw bytes are copied into a buffer
    // one byte longer so the traced text ends at a NUL. Time and offset are already stored by
    // then.
    if (name.empty()) {
        char raw[kNameBytes + 1] = {};
        std::memcpy(raw, data + 10, kNameBytes);
        UTrace::TraceError("ESASystemSettings::parse failed to parse the device name, retrieved name is %s", raw);
        return kTWXFailed;
    }
    mDeviceName = cutTo(name, kMaxNameLength);
    return kTWXSuccess;
}

TWXError ESASystemSettings::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    // writeHeader is given 0 and bytes 2-3 are overwritten after it. The two calls must stay in
    // this order, or the little-endian length would be replaced.
    writeHeader(buffer, capacity, kSubPage, 0);
    // This page's length is little-endian.
    buffer[2] = static_cast<uint8_t>((kSize - 4) & 0xFF);
    buffer[3] = static_cast<uint8_t>((kSize - 4) >> 8);
    htonlx(mCurrentTime, buffer + 4);
    htonsx(static_cast<uint16_t>(mGMTOffset), buffer + 8);
    putWideField(buffer + 10, kNameBytes, mDeviceName);
    return kTWXSuccess;
}

void ESASystemSettings::print() const
{
    UTrace::TraceSimple("Current Time: %lu\n", asLong(mCurrentTime));
    UTrace::TraceSimple("GMTOffset: %d\n", mGMTOffset);
    UTrace::TraceSimple("ESA Name: %s\n", toNarrowString(mDeviceName).c_str());
}

// ================================================================= status

uint16_t ESAStatusInfo::calculateModePageSize(const ESAProtocolVersion*) const
{
    // The second extended form wins over the first: 24 bytes, else 20 when extended, else 16.
    if (mSecondExtendedForm)
        return 24;
    return mExtendedForm ? 20 : 16;
}

TWXError ESAStatusInfo::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, calculateModePageSize(version)))
        return kTWXBufferTooSmall;
    // Fields are taken before the header is checked, so a reply with a wrong header still updates
    // them before kTWXInvalidArgument is returned.
    mStatus = ntohlx(data + 4);
    mRelayoutCount = ntohlx(data + 8);
    // Extended replies longer than 16 bytes carry the disk pack status and the double-degraded
    // count. The latest UEL generation number at 20 is read only when 24 bytes arrived.
    if (mExtendedForm && length > 16) {
        mDiskPackStatus = ntohlx(data + 12);
        mDoubleDegradedCount = ntohlx(data + 16);
        if (length >= 24)
            mLatestUELGenNumber = ntohlx(data + 20);
    } else if (length > 12) {
        mDiskPackStatus = ntohlx(data + 12);
    }
    if (!checkHeader("ESAStatusInfo", data, kSubPage))
        return kTWXInvalidArgument;
    return kTWXSuccess;
}

TWXError ESAStatusInfo::generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity)
{
    const uint16_t size = calculateModePageSize(version);
    if (!fits(buffer, capacity, size))
        return kTWXBufferTooSmall;
    // The header length is the chosen size less 4, e.g. 20 for the 24-byte form. Only status,
    // relayout count and disk pack status are written; the extended fields are left to the
    // buffer's contents.
    writeHeader(buffer, capacity, kSubPage, static_cast<uint16_t>(size - 4));
    htonlx(mStatus, buffer + 4);
    htonlx(mRelayoutCount, buffer + 8);
    if (capacity > 12)
        htonlx(mDiskPackStatus, buffer + 12);
    return kTWXSuccess;
}

void ESAStatusInfo::print() const
{
    UTrace::TraceSimple("ESA Status: %u %x\n", mStatus, mStatus);
    UTrace::TraceSimple("ESA Disk Pack Status: %u %x\n", mDiskPackStatus, mDiskPackStatus);
}

// =============================================================== firmware

void ESAFirmwareInfo::setReleaseDate(const std::wstring& date) { mReleaseDate = cutTo(date, 32); }

TWXError ESAFirmwareInfo::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESAFirmwareInfo", data, kSubPage))
        return kTWXInvalidArgument;
    mMajorVersion = data[4];
    mMinorVersion = data[5];
    mBuildNumber = ntohsx(data + 6);
    mUpgradeMajorVersion = data[8];
    mUpgradeMinorVersion = data[9];
    // Text fields are release date (32 bytes at 10) and architecture (16 bytes at 42). The product
    // version is copied raw from 58 and given its own terminating NUL.
    mReleaseDate = wideField(data + 10, 32);
    mArchitecture = wideField(data + 42, 16);
    std::memcpy(mProductVersion, data + 58, kProductVersionBytes);
    mProductVersion[kProductVersionBytes] = '\0';

    // From protocol 0.10 the feature table at 186 is read. From 0.11 its flags decide whether the
    // test state and value (190, 194) and the extended table (202) are present.
    if (ESAProtocolVersion::isAtLeast(version, 0, 10)) {
        mFeatureTable = ntohlx(data + 186);
        const bool atLeast011 = ESAProtocolVersion::isAtLeast(version, 0, 11);
        if (atLeast011 && (mFeatureTable & kFeatureDemoMode)) {
            mFirmwareTestState = ntohlx(data + 190);
            mFirmwareTestValue = ntohlx(data + 194);
        }
        if (atLeast011 && (mFeatureTable & kFeatureExtendedTable)) {
            mExtFeatureTable = ntohlx(data + 202);
            if (mExtFeatureTable & kExtFeatureBuildNumber32)
                mBuildNumber = ntohlx(data + 206);
        }
        return kTWXSuccess;
    }
    if (ESAProtocolVersion::isAtLeast(version, 0, 1)) {
        // Before 0.10 no feature table exists, so it is cleared and no feature-dependent field is
        // read.
        mFeatureTable = 0;
        return kTWXSuccess;
    }
    // A unit that never answered the version page.
    return kTWXFailed;
}

TWXError ESAFirmwareInfo::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    buffer[4] = mMajorVersion;
    buffer[5] = mMinorVersion;
    // The build number is cut to 16 bits here. The upgrade version bytes 8-9, the architecture and
    // the product version are not written.
    htonsx(static_cast<uint16_t>(mBuildNumber), buffer + 6);
    putWideField(buffer + 10, 32, mReleaseDate);
    return kTWXSuccess;
}

void ESAFirmwareInfo::print() const
{
    UTrace::TraceSimple("Product Version: %s\n", mProductVersion);
    UTrace::TraceSimple("Major Version: %u\n", mMajorVersion);
    UTrace::TraceSimple("Minor Version: %u\n", mMinorVersion);
    UTrace::TraceSimple("Build Number: %u\n", mBuildNumber);
    UTrace::TraceSimple("Installation Date: %s\n", toNarrowString(mReleaseDate).c_str());
    UTrace::TraceSimple("Architecture: %s\n", toNarrowString(mArchitecture).c_str());
}

std::wstring ESAFirmwareInfo::getVersion() const
{
    wchar_t numbers[64];
    // Example: product version "X" with 1.160 build 5 gives "X [1.160.5]". The 64-character buffer
    // bounds the bracketed part.
    swprintf(numbers, sizeof numbers / sizeof numbers[0], L" [%d.%d.%d]", mMajorVersion, mMinorVersion,
             static_cast<int>(mBuildNumber));
    return toWideString(std::string(mProductVersion)) + numbers;
}

int ESAFirmwareInfo::getDemoModeSupport() const
{
    // 3 for any version above 1, for 1.160 and later, or when the feature flag is set. 2 for 1.152
    // to 1.159. Otherwise 0. So 1.155 without the flag gives 2.
    if (mMajorVersion > 1 || (mMajorVersion == 1 && mMinorVersion >= 160) || (mFeatureTable & kFeatureDemoMode))
        return 3;
    if (mMajorVersion == 1 && mMinorVersion >= 152)
        return 2;
    return 0;
}

void ESAFirmwareInfo::getActiveFirmwareInfo(TM::FirmwareInfo& info) const
{
    info.mMjVer = mMajorVersion;
    info.mMnVer = mMinorVersion;
    info.mBldNo = mBuildNumber;
    info.mUpMjVer = mUpgradeMajorVersion;
    info.mUpMnVer = mUpgradeMinorVersion;
    info.mFtr = mFeatureTable;
    TM::SetText(info.mBldDt, mReleaseDate);
    info.mActDmMd = mFirmwareTestState;
    info.mActSclFct = mFirmwareTestValue;
    info.mExtFtr = mExtFeatureTable;
    TM::SetText(info.mArch, mArchitecture);
    static_assert(sizeof info.mVersion == kProductVersionBytes + 1);
    // The static_assert makes the copy take the terminating NUL along with the product version
    // bytes.
    std::memcpy(info.mVersion, mProductVersion, sizeof info.mVersion);
}

void ESAFirmwareInfo::setActiveFirmwareInfo(const TM::FirmwareInfo& info)
{
    mMajorVersion = info.mMjVer;
    mMinorVersion = info.mMnVer;
    mBuildNumber = info.mBldNo;
    mUpgradeMajorVersion = info.mUpMjVer;
    mUpgradeMinorVersion = info.mUpMnVer;
    mFeatureTable = info.mFtr;
    // The release date goes through setReleaseDate and is cut to 32 characters. The architecture
    // is taken uncut.
    setReleaseDate(TM::TextOf(info.mBldDt));
    mFirmwareTestState = info.mActDmMd;
    mFirmwareTestValue = info.mActSclFct;
    mExtFeatureTable = info.mExtFtr;
    mArchitecture = TM::TextOf(info.mArch);
    static_assert(sizeof info.mVersion == kProductVersionBytes + 1);
    // Only kProductVersionBytes are copied and the terminator is set here, so the field ends in
    // NUL even if the source lacks one.
    std::memcpy(mProductVersion, info.mVersion, kProductVersionBytes);
    mProductVersion[kProductVersionBytes] = '\0';
}

}  // namespace ESAProtocol
