/*
 * Moves three fixed-size option pages between member fields and their big-endian page bytes, and
 * traces them. Each parse first checks with fits that the page holds kSize bytes, then decodes
 * fields at fixed offsets after the four header bytes. Each generate checks the capacity, writes
 * the header with length kSize - 4, then encodes the same offsets. The network interface page also
 * copies its interface records to and from callers through getInterfaces and setInterfaces.
 */
#include "TransportManager/dll/protocol/esaprotocoloptions.h"

#include <cstring>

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

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// Converts the 32-bit address with ConvertIPAddressToStr and returns it as a narrow string for the
// %s traces.
std::string dotted(uint32_t address) { return toNarrowString(TransportManagerCommon::ConvertIPAddressToStr(address)); }

}  // namespace

// =============================================================== options

TWXError ESAOptions::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    // Done before any byte is read, so the fixed offsets below stay inside the page.
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    // The result does not stop the parse here; only the network interface page returns on a header
    // mismatch.
    checkHeader("ESAOptions", data, kSubPage);
    mYellowAlertThreshold = data[4];
    mRedAlertThreshold = data[5];
    // Any of the two high bits counts as the unprotected-capacity switch.
    mUseUnprotectedCapacity = data[6] >= 0x40;
    // Either of bits 0x30 turns this on, but generate writes back only 0x10. Byte 6 = 0x23 gives
    // realtime on, type 3 and no unprotected switch, and is written back as 0x13.
    mRealtimeDataCheck = (data[6] & 0x30) != 0;
    mBackgroundDataCheckType = data[6] & 0x0F;
    mBackgroundDataCheckParameter = ntohlx(data + 7);
    // The tenths follow the whole percent. print joins them, so 80 and 5 trace as "80.5%".
    mYellowAlertThresholdTenths = data[11];
    mRedAlertThresholdTenths = data[12];
    return kTWXSuccess;
}

TWXError ESAOptions::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    // Fields begin at byte 4, so the length passed leaves out the four header bytes.
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    buffer[4] = mYellowAlertThreshold;
    buffer[5] = mRedAlertThreshold;
    // Only the low four bits of the type fit. A type of 0x1F is written as 0x0F, and parse then
    // reads back 15.
    buffer[6] = static_cast<uint8_t>((mUseUnprotectedCapacity ? 0x40 : 0) | (mRealtimeDataCheck ? 0x10 : 0) |
                                     (mBackgroundDataCheckType & 0x0F));
    htonlx(mBackgroundDataCheckParameter, buffer + 7);
    buffer[11] = mYellowAlertThresholdTenths;
    buffer[12] = mRedAlertThresholdTenths;
    return kTWXSuccess;
}

void ESAOptions::print() const
{
    UTrace::TraceSimple("YellowAlertThreshold: %u.%u%%\n", mYellowAlertThreshold, mYellowAlertThresholdTenths);
    UTrace::TraceSimple("RedAlertThreshold: %u.%u%%\n", mRedAlertThreshold, mRedAlertThresholdTenths);
    UTrace::TraceSimple("Use Unprotected Capacity: %s\n", yesNo(mUseUnprotectedCapacity));
    UTrace::TraceSimple("Realtime Data Check: %s\n", yesNo(mRealtimeDataCheck));
    UTrace::TraceSimple("Background Data Check Type: %u\n", mBackgroundDataCheckType);
    UTrace::TraceSimple("Background Data Check Parameter: %u\n", mBackgroundDataCheckParameter);
}

// ============================================================= options 2

TWXError ESAOptions2::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    checkHeader("ESAOptions2", data, kSubPage);
    // Eight bytes, 4 to 11. generate writes them back with putLongLong.
    mFeatureOnOffStates = ntohll(data + 4);
    mSpinDownDelay = ntohsx(data + 12);
    // Two address groups, each with address, mask, gateway and MTU: the first at bytes 14-27 and
    // the second at bytes 28-41.
    mKAISCSI_IPAddress = ntohlx(data + 14);
    mKAISCSI_SubnetMask = ntohlx(data + 18);
    mKAISCSI_Gateway = ntohlx(data + 22);
    mKAISCSIMTU = ntohsx(data + 26);
    mKAISCSI_IPAddress2 = ntohlx(data + 28);
    mKAISCSI_SubnetMask2 = ntohlx(data + 32);
    mKAISCSI_Gateway2 = ntohlx(data + 36);
    mKAISCSIMTU2 = ntohsx(data + 40);
    return kTWXSuccess;
}

TWXError ESAOptions2::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    putLongLong(mFeatureOnOffStates, buffer + 4);
    htonsx(mSpinDownDelay, buffer + 12);
    htonlx(mKAISCSI_IPAddress, buffer + 14);
    htonlx(mKAISCSI_SubnetMask, buffer + 18);
    htonlx(mKAISCSI_Gateway, buffer + 22);
    htonsx(mKAISCSIMTU, buffer + 26);
    htonlx(mKAISCSI_IPAddress2, buffer + 28);
    htonlx(mKAISCSI_SubnetMask2, buffer + 32);
    htonlx(mKAISCSI_Gateway2, buffer + 36);
    htonsx(mKAISCSIMTU2, buffer + 40);
    return kTWXSuccess;
}

void ESAOptions2::print() const
{
    uint8_t states[8];
    // Lays the value out with the same putLongLong that generate uses, so the trace shows the
    // bytes in page order.
    putLongLong(mFeatureOnOffStates, states);
    UTrace::TraceSimple("FeatureOnOffStates: %02X %02X %02X %02X %02X %02X %02X %02X", states[0], states[1],
                        states[2], states[3], states[4], states[5], states[6], states[7]);
    UTrace::TraceSimple("SpinDownDelay: %u\n", mSpinDownDelay);
    // Only the first address and mask are traced; the gateways, MTUs and second group are not.
    UTrace::TraceSimple("KAiSCSI_IPAddress: %u (%s)\n", mKAISCSI_IPAddress, dotted(mKAISCSI_IPAddress).c_str());
    UTrace::TraceSimple("KAiSCSI_SubnetMask: %u (%s)\n", mKAISCSI_SubnetMask, dotted(mKAISCSI_SubnetMask).c_str());
}

// ===================================================== network interfaces

TWXError ESAModePageK3300NetworkInterfaces::parse(const ESAProtocolVersion*, const uint8_t* data, uint32_t length)
{
    if (!fits(data, length, kSize))
        return kTWXBufferTooSmall;
    // A wrong header returns here, before any field is read.
    if (!checkHeader("ESAModePageK3300NetworkInterfaces", data, kSubPage))
        return kTWXInvalidArgument;
    // The count is kept as read, even above kMaxInterfaces; getInterfaces clamps it when handing
    // records out.
    mNumOfInterfaces = ntohlx(data + 4);
    // All four records are on the page whatever the count says.
    for (uint32_t i = 0; i < kMaxInterfaces; ++i) {
        // Records lie 80 bytes apart from byte 8, so record 3 starts at byte 248.
        const uint8_t* p = data + 8 + 80 * i;
        TM::K3300NetworkInterfaceInfo& record = mInterfaces[i];
        record.mFeatureSupported = ntohlx(p);
        record.mFeatureStates = ntohlx(p + 4);
        record.mIPAddress = ntohlx(p + 8);
        record.mSubnetMask = ntohlx(p + 12);
        record.mGateway = ntohlx(p + 16);
        record.mDNS1 = ntohlx(p + 20);
        record.mDNS2 = ntohlx(p + 24);
        record.mMTUSize = ntohlx(p + 28);
        // The MAC address is read from bytes 32 onward; generate does not write these bytes back.
        std::memcpy(record.mMACAddress, p + 32, sizeof record.mMACAddress);
    }
    return kTWXSuccess;
}

TWXError ESAModePageK3300NetworkInterfaces::generate(const ESAProtocolVersion*, uint8_t* buffer, uint32_t capacity)
{
    if (!fits(buffer, capacity, kSize))
        return kTWXBufferTooSmall;
    // Same layout as parse. Bytes that no field covers, such as the MAC area, keep whatever the
    // buffer held.
    writeHeader(buffer, capacity, kSubPage, kSize - 4);
    htonlx(mNumOfInterfaces, buffer + 4);
    for (uint32_t i = 0; i < kMaxInterfaces; ++i) {
        uint8_t* p = buffer + 8 + 80 * i;
        const TM::K3300NetworkInterfaceInfo& record = mInterfaces[i];
        htonlx(record.mFeatureSupported, p);
        htonlx(record.mFeatureStates, p + 4);
        htonlx(record.mIPAddress, p + 8);
        htonlx(record.mSubnetMask, p + 12);
        htonlx(record.mGateway, p + 16);
        htonlx(record.mDNS1, p + 20);
        htonlx(record.mDNS2, p + 24);
        htonlx(record.mMTUSize, p + 28);
    }
    return kTWXSuccess;
}

void ESAModePageK3300NetworkInterfaces::print() const
{
    for (uint32_t i = 0; i < kMaxInterfaces; ++i) {
        uint8_t word[4];
        htonlx(mInterfaces[i].mFeatureSupported, word);
        UTrace::TraceSimple("FeatureStates for interface %d: %02X %02X %02X %02X\n", static_cast<int>(i), word[0],
                            word[1], word[2], word[3]);
    }
}

void ESAModePageK3300NetworkInterfaces::getInterfaces(TM::K3300NetworkInterfaceInfo* interfaces,
                                                      uint32_t& count) const
{
    // A stored count of 6 gives 4. The caller's array must hold that many records.
    count = mNumOfInterfaces < kMaxInterfaces ? mNumOfInterfaces : kMaxInterfaces;
    // With no array, the reported count is 0 and nothing is copied.
    if (!interfaces) {
        count = 0;
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        interfaces[i] = mInterfaces[i];
}

void ESAModePageK3300NetworkInterfaces::setInterfaces(const TM::K3300NetworkInterfaceInfo* interfaces,
                                                      uint32_t count)
{
    // A count above the limit is traced and ignored, leaving every record and the count unchanged.
    if (count > kMaxInterfaces) {
        UTrace::TraceError("ESAOptions3::setInterfaces required interface %d does not exist", static_cast<int>(count));
        return;
    }
    // A null array is accepted only with a count of 0, which sets the count to 0 and copies
    // nothing.
    if (!interfaces && count > 0)
        return;
    mNumOfInterfaces = count;
    // The fields are copied one by one, leaving out mMACAddress, so each record keeps the MAC
    // address last parsed into it.
    for (uint32_t i = 0; i < count; ++i) {
        TM::K3300NetworkInterfaceInfo& record = mInterfaces[i];
        const TM::K3300NetworkInterfaceInfo& source = interfaces[i];
        record.mFeatureSupported = source.mFeatureSupported;
        record.mFeatureStates = source.mFeatureStates;
        record.mIPAddress = source.mIPAddress;
        record.mSubnetMask = source.mSubnetMask;
        record.mGateway = source.mGateway;
        record.mDNS1 = source.mDNS1;
        record.mDNS2 = source.mDNS2;
        record.mMTUSize = source.mMTUSize;
    }
}

}  // namespace ESAProtocol
