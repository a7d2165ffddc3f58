/*
 * Parses the read-only hardware pages. ESAHardwarePage::parse checks the length against each
 * page's calculated size, then the header, before calling the page's parseBody. So every body
 * reads fixed big-endian offsets inside the buffer. One unit-list body serves the expander and
 * battery pages, and the kernel interface page checks its own fixed size.
 */
#include "TransportManager/dll/protocol/esaprotocolhardware.h"

#include "TransportManager/dll/protocol/detail/esaprotocolhelpers.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace ESAProtocol {

using namespace detail;
using TransportManagerCommon::ntohll;
using TransportManagerCommon::ntohlx;
using TransportManagerCommon::ntohsx;

TWXError ESAHardwarePage::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    // The size check comes first so that neither checkHeader nor parseBody reads past length.
    if (!fits(data, length, calculateModePageSize(version)))
        return kTWXBufferTooSmall;
    if (!checkHeader(className(), data, getSubPageType()))
        return kTWXInvalidArgument;
    return parseBody(data);
}

TWXError ESAHardwarePage::generate(const ESAProtocolVersion*, uint8_t*, uint32_t) { return kTWXNotImplemented; }

TWXError ESASystemInfo::parseBody(const uint8_t* data)
{
    mUpTime = ntohlx(data + 8);
    mTemperature = ntohlx(data + 12);
    mThirdWord = ntohlx(data + 16);
    return kTWXSuccess;
}

TWXError ESASystemPerformance::parseBody(const uint8_t* data)
{
    mIops = ntohlx(data + 8);
    mReadThroughput = ntohlx(data + 12);
    mWriteThroughput = ntohlx(data + 16);
    mFourthWord = ntohlx(data + 20);
    // Bytes 6-7 give the page's form. The tier value at 24 is read only from form 2 on.
    if (ntohsx(data + 6) > 1)
        mTierIops = ntohlx(data + 24);
    return kTWXSuccess;
}

TWXError ESAPowerSupply::parseBody(const uint8_t* data)
{
    mHealth[0] = ntohsx(data + 9);
    mHealth[1] = ntohsx(data + 11);
    takeText(mSerial[0], data + 13, 16);
    takeText(mSerial[1], data + 29, 16);
    return kTWXSuccess;
}

TWXError ESAFanInfo::parseBody(const uint8_t* data)
{
    takeText(mSerial, data + 8, 16);
    mHealth = ntohsx(data + 24);
    for (unsigned i = 0; i < kLevels; ++i)
        mRPMLevel[i] = ntohlx(data + 26 + 4 * i);
    // The form word is low byte first; the health flags came with form 0x2A01.
    const unsigned form = data[4] | (data[5] << 8);
    // Bytes 0x01, 0x2A at 4-5 give 0x2A01, so bit 0 of bytes 42-45 is taken as each level's health
    // flag.
    if (form >= 0x2A01) {
        for (unsigned i = 0; i < kLevels; ++i)
            mRPMHealth[i] = (data[42 + i] & 0x01) != 0;
    }
    return kTWXSuccess;
}

TWXError ESAControllerCard::parseBody(const uint8_t* data)
{
    // A count above two is rejected before any field changes.
    if (data[8] > kCards)
        return kTWXInvalidArgument;
    mNumberOfCards = data[8];
    // Both entries are on the page whatever the number.
    for (unsigned i = 0; i < kCards; ++i) {
        // Card i's serial is at 9 + 16i, its battery serial at 41 + 16i and its health at 73 + 2i.
        // The four port speeds follow at 77-84, ending at the 85-byte size.
        takeText(mSerial[i], data + 9 + 16 * i, 16);
        takeText(mBatterySerial[i], data + 41 + 16 * i, 16);
        mHealth[i] = ntohsx(data + 73 + 2 * i);
    }
    for (unsigned j = 0; j < kPorts; ++j)
        mPortSpeed[j] = ntohsx(data + 77 + 2 * j);
    return kTWXSuccess;
}

TWXError ESAUnitListPage::parseBody(const uint8_t* data)
{
    if (data[8] > kUnits) {
        UTrace::TraceError("%s", tooManyUnitsText());
        return kTWXInvalidArgument;
    }
    mNumberOfUnits = data[8];
    // Only the first mNumberOfUnits entries are read: serials at 9 and 25, health at 41 and 43.
    // Entries beyond the count keep earlier values.
    for (unsigned i = 0; i < mNumberOfUnits; ++i)
        takeText(mSerial[i], data + 9 + 16 * i, 16);
    for (unsigned i = 0; i < mNumberOfUnits; ++i)
        mHealth[i] = ntohsx(data + 41 + 2 * i);
    return kTWXSuccess;
}

TWXError ESAGetKernelInterfaceInfo::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    if (!checkHeader("ESAGetKernelInterfaceInfo", data, kSubPage))
        return kTWXInvalidArgument;
    mParameterCount = ntohsx(data + 5);
    mFirstNumber = ntohsx(data + 7);
    mSecondNumber = ntohsx(data + 9);
    // The page holds 32 entries; a larger count keeps its value but no reader
    // gets past entry 31.
    for (unsigned k = 0; k < kMaxParameters; ++k) {
        Parameter& parameter = mParameters[k];
        if (k < getUsableParameterCount()) {
            // Entry k takes 10 bytes from 11 + 10k, a 16-bit type and then a 64-bit value, so 32
            // entries end at 331. Entries past the usable count are reset to zero.
            parameter.mType = ntohsx(data + 11 + 10 * k);
            parameter.mValue = ntohll(data + 13 + 10 * k);
        } else {
            parameter = Parameter();
        }
    }
    return kTWXSuccess;
}

TWXError ESAGetKernelInterfaceInfo::generate(const ESAProtocolVersion*, uint8_t*, uint32_t)
{
    return kTWXInvalidArgument;
}

void ESAGetKernelInterfaceInfo::print() const { UTrace::TraceSimple("ESAGetKernelInterfaceInfo:"); }

}  // namespace ESAProtocol
