// The extended LUN records and the session's reading of the extended lists
// (system operations 0x81 and 0x83) and of one LUN's initiators (0x84).
#include "TransportManager/dll/protocol/ESALUNInfoEx.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// The 3 bytes in front of the records of operations 0x81 and 0x83: the reply
// form (above 1: extended), the records in this reply, bit 0 in the last reply.
constexpr uint32_t kListHeaderSize = 3;
// The list loops stop after handling a reply with this bit set.
constexpr uint8_t kLastReplyBit = 0x01;
// A form byte above this value selects the form whose records carry initiator addresses after
// their names.
constexpr uint8_t kExtendedFormAbove = 1;
// Initiator names are fields of 224 bytes holding at most 223 characters.
constexpr uint32_t kInitiatorNameField = 224;
// Reading stops at 223 characters, so a field without a zero byte is never read past its end.
constexpr size_t kInitiatorNameChars = 223;
// Each address is four bytes, read in order as the four parts of dotted text.
constexpr uint32_t kInitiatorAddressSize = 4;
// A list holds at most this many LUNs.
constexpr size_t kMaxListRecords = 255;
// The reply of operation 0x84: byte 0 = 1 when valid, byte 3 the count, the
// names from byte 8.
constexpr uint32_t kInitiatorReplyHeader = 8;
// A reply whose byte 0 is anything else is treated as empty.
constexpr uint8_t kInitiatorReplyValid = 1;
// The bytes of the second list that the trace shows when a reply is too big.
constexpr unsigned kDumpBytes = 320;

uint32_t AddressFromBytes(const uint8_t* bytes)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    uint32_t address = 0;
    TransportManagerCommon::ConvertStrToIPAddress(text, address);
    return address;
}

std::string InitiatorName(const uint8_t* field)
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, kInitiatorNameChars));
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void TM::LUNInfoEx::HToN()
{
    // Converts in place from network order; it is meant to run once on a freshly copied record,
    // because a second call would swap the bytes back.
    mUniqueLUNID = ntohl(mUniqueLUNID);
    mMaximumLUNSize = TransportManagerCommon::ntohll(static_cast<uint64_t>(mMaximumLUNSize));
    mUsedCapacityOS = TransportManagerCommon::ntohll(static_cast<uint64_t>(mUsedCapacityOS));
    mPartitionFormat = ntohl(mPartitionFormat);
}

// strnlen caps the length at the field size, so a name filling the whole field needs no
// terminator.
std::string TM::LUNInfoEx::getTargetName() const { return std::string(mTargetName, strnlen(mTargetName, sizeof mTargetName)); }

std::wstring TM::LUNInfoEx::getLUNName() const
{
    // Only kBigEndianNameFormat reads the name big-endian; any other partition format reads it
    // little-endian.
    const bool bigEndian = mPartitionFormat == kBigEndianNameFormat;
    std::wstring name;
    for (size_t i = 0; i < kMaxLUNNameUnits; ++i) {
        const uint8_t first = mLUNName[2 * i];
        const uint8_t second = mLUNName[2 * i + 1];
        // Example: bytes 0x00 0x41 give 0x0041 when big-endian and 0x4100 when little-endian.
        const uint16_t unit = bigEndian ? static_cast<uint16_t>((first << 8) | second)
                                        : static_cast<uint16_t>(first | (second << 8));
        // The first zero unit ends the name; without one, all kMaxLUNNameUnits units are read.
        if (unit == 0)
            break;
        name += static_cast<wchar_t>(unit);
    }
    return name;
}

void TM::LUNInfoEx::encodeLUNName(const std::wstring& name, uint32_t partitionFormat, uint8_t* field,
                                  size_t fieldSize)
{
    if (!field)
        return;
    // The field is zeroed first, so a shorter name is followed by a zero unit where getLUNName
    // stops.
    std::memset(field, 0, fieldSize);
    const bool bigEndian = partitionFormat == kBigEndianNameFormat;
    // Limited by both the name maximum and the field size; with an odd fieldSize, the last byte
    // stays 0.
    const size_t units = std::min(kMaxLUNNameUnits, fieldSize / 2);
    // An embedded L'\0' ends the copy just as the end of the string does.
    for (size_t i = 0; i < units && i < name.size() && name[i] != L'\0'; ++i) {
        // A character above 0xFFFF keeps only its low 16 bits.
        const auto unit = static_cast<uint16_t>(static_cast<uint32_t>(name[i]) & 0xFFFF);
        field[2 * i] = static_cast<uint8_t>(bigEndian ? unit >> 8 : unit);
        field[2 * i + 1] = static_cast<uint8_t>(bigEndian ? unit : unit >> 8);
    }
}

// Converts to network order with htonll; the byte swap is the same in either direction.
void TM::LUNInfo::HToN()
{
    mTotalCapacity = TransportManagerCommon::htonll(static_cast<uint64_t>(mTotalCapacity));
    mUsedCapacity = TransportManagerCommon::htonll(static_cast<uint64_t>(mUsedCapacity));
    mFreeCapacity = TransportManagerCommon::htonll(static_cast<uint64_t>(mFreeCapacity));
}

void TM::LUNInfo4::HToN()
{
    mUniqueLUNID = htons(mUniqueLUNID);
    mTotalCapacity = TransportManagerCommon::htonll(static_cast<uint64_t>(mTotalCapacity));
    mPartitionScheme = htonl(mPartitionScheme);
    mFormatType = htonl(mFormatType);
    mValue = htonl(mValue);
    mNextAvailableID = htons(mNextAvailableID);
}

// ---------------------------------------------------------------------------
// Lists

TWXError ESASCSISession::getLUNsInfoEx(std::vector<TM::LUNInfoEx>& luns, bool fromFirstLUN)
{
    StTraceFunction trace("ESASCSISession::getLUNsInfoEx");
    // A management-link session uses its own buffer size for each reply.
    const uint16_t bufferSize =
        mType == SCSISession::kManagementLink ? kLUNListBufferManagementLink : kLUNListBuffer;
    std::vector<uint8_t> buffer(bufferSize);
    // next is the LUN number sent as the operation's one-byte parameter; fromFirstLUN starts the
    // list at 1 instead of 0.
    unsigned next = fromFirstLUN ? 1 : 0;
    bool lastReply = false;
    // Checked before each request: stop after a last reply, once more than kMaxListRecords LUNs
    // are held, or when next no longer fits in a byte.
    while (!lastReply && luns.size() <= kMaxListRecords && next <= 0xFF) {
        // Cleared on each pass, so bytes the unit did not send read as zero; a reply too short to
        // hold a header shows a count of 0.
        std::fill(buffer.begin(), buffer.end(), 0);
        uint32_t received = 0;
        TWXError result = sendSystemOperation(kOpLUNInfoEx, static_cast<uint8_t>(next), bufferSize, buffer.data(),
                                              SCSIRequest::kDataIn, 0, &received);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESASCSISession::sendSystemOperation() - Failed to get LUNs info");
            // A failed request ends the walk with success, and the LUNs already appended are kept.
            return kTWXSuccess;
        }
        const uint32_t count = buffer[1];
        lastReply = (buffer[2] & kLastReplyBit) != 0;
        // Records the unit did not send are not read.
        const uint32_t needed = kListHeaderSize + static_cast<uint32_t>(TM::LUNInfoEx::kSize) * count;
        // The records must fit both the buffer and the bytes received. Received is raised to at
        // least the header size, so a reply with count 0 passes even when it reports fewer than 3
        // bytes.
        if (needed > bufferSize || needed > std::max<uint32_t>(received, kListHeaderSize)) {
            UTrace::TraceError("ESASCSISession::getLUNsInfoEx() - Exceeded buffer length.  data might be currupt");
            return kTWXFailed;
        }
        // A reply without records ends the list even without its last bit.
        if (count == 0)
            break;
        for (uint32_t i = 0; i < count; ++i) {
            TM::LUNInfoEx lun;
            // Each record is copied bytewise from its slot, at header size plus kSize times i,
            // then converted to host order.
            std::memcpy(&lun, buffer.data() + kListHeaderSize + TM::LUNInfoEx::kSize * i, TM::LUNInfoEx::kSize);
            lun.HToN();
            luns.push_back(lun);
        }
        // Continues after the last record's LUN. For example, last LUN 7 asks for 8 next, while
        // last LUN 255 gives 256, which ends the loop.
        next = luns.back().mLUN + 1u;
    }
    return kTWXSuccess;
}

TWXError ESASCSISession::getLUNsInfoEx2(std::vector<TM::LUNInfoEx2>& luns)
{
    StTraceFunction trace("ESASCSISession::getLUNsInfoEx2");
    // Always the management-link size, whatever the session type.
    const uint16_t bufferSize = kLUNListBufferManagementLink;
    std::vector<uint8_t> buffer(bufferSize);
    unsigned next = 0;
    bool lastReply = false;
    while (!lastReply && luns.size() <= kMaxListRecords && next <= 0xFF) {
        std::fill(buffer.begin(), buffer.end(), 0);
        uint32_t received = 0;
        TWXError result = sendSystemOperation(kOpLUNInfoEx2, static_cast<uint8_t>(next), bufferSize, buffer.data(),
                                              SCSIRequest::kDataIn, 1, &received);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESASCSISession::sendSystemOperation() - Failed to get LUNs info");
            return kTWXSuccess;
        }
        const bool extended = buffer[0] > kExtendedFormAbove;
        const uint32_t count = buffer[1];
        lastReply = (buffer[2] & kLastReplyBit) != 0;
        // Checks only that the header plus bare records fit the buffer; the initiator data after
        // each record is checked against received below.
        if (kListHeaderSize + TM::LUNInfoEx::kSize * count > bufferSize) {
            UTrace::TraceError("ESASCSISession::getLUNsInfoEx2() - Exceeded buffer length: sizeof(LUNInfoExResponseHeader) "
                               "is %d, sizeof(LUNInfoEx) is %d, lun count is %d, data might be corrupt",
                               static_cast<int>(kListHeaderSize), static_cast<int>(TM::LUNInfoEx::kSize),
                               static_cast<int>(count));
            // Traces the first kDumpBytes bytes of the reply before failing.
            UTrace::TraceError("ESASCSISession::getLUNsInfoEx2() - Hex Dump of first 320 byte of received Mode Page "
                               "ESA_SYSOPID_GET_LUNINFO_EX2: \n%s",
                               Utils::MemDump(buffer.data(), kDumpBytes).c_str());
            return kTWXFailed;
        }
        if (count == 0)
            break;
        // Each record is followed by its initiators' names and, in the
        // extended form, their addresses; the unit's bytes end the walk.
        size_t offset = kListHeaderSize;
        for (uint32_t i = 0; i < count; ++i) {
            // Byte 263 of a record is its initiator count. It is read only when the whole record
            // arrived; otherwise the count is 0, and the end check below still fails the reply.
            const uint8_t initiators = offset + TM::LUNInfoEx::kSize <= received ? buffer[offset + 263] : 0;
            const size_t namesAt = offset + TM::LUNInfoEx::kSize;
            // Example: a record at offset 3 with 2 initiators in the extended form has names at 3
            // + kSize, addresses 448 bytes later, and ends 8 bytes after that.
            const size_t addressesAt = namesAt + size_t{kInitiatorNameField} * initiators;
            const size_t end = addressesAt + (extended ? size_t{kInitiatorAddressSize} * initiators : 0);
            // Any record reaching past the received bytes fails the whole call, although earlier
            // records have already been appended to luns.
            if (end > received) {
                UTrace::TraceError("ESASCSISession::getLUNsInfoEx2() - Exceeded buffer length.  data might be currupt");
                return kTWXFailed;
            }
            TM::LUNInfoEx2 lun;
            std::memcpy(&lun.mLUNInfo, buffer.data() + offset, TM::LUNInfoEx::kSize);
            lun.mLUNInfo.HToN();
            // At most kMaxInitiatorNames names are kept, but the offsets still skip every name the
            // unit sent; the addresses are not capped.
            for (size_t k = 0; k < initiators && k < TM::LUNInfoEx2::kMaxInitiatorNames; ++k)
                lun.mInitiatorNames.push_back(toWideString(InitiatorName(buffer.data() + namesAt + kInitiatorNameField * k)));
            if (extended)
                for (size_t k = 0; k < initiators; ++k)
                    lun.mInitiatorAddresses.push_back(AddressFromBytes(buffer.data() + addressesAt + kInitiatorAddressSize * k));
            // Set only in the extended form, and only when the record carries the flag.
            lun.mExtraInitiatorInfo = extended && (lun.mLUNInfo.mFlags & TM::LUNInfoEx::kFlagExtraInitiatorInfo) != 0;
            luns.push_back(std::move(lun));
            // Updated after each record, so the next request starts one past the last LUN read.
            next = luns.back().mLUNInfo.mLUN + 1u;
            // The next record starts where this record's initiator data ends.
            offset = end;
        }
    }
    return kTWXSuccess;
}

TWXError ESASCSISession::getLunInitiatorExtraInfo(uint8_t lun, TM::LunExtraInitiatorInfo& info)
{
    StTraceFunction trace("ESASCSISession::getLunInitiatorExtraInfo");
    std::vector<uint8_t> buffer(kLUNInitiatorBuffer);
    uint32_t received = 0;
    TWXError result = sendSystemOperation(kOpLUNInitiatorInfo, lun, kLUNInitiatorBuffer, buffer.data(),
                                          SCSIRequest::kDataIn, 0, &received);
    if (!result.IsSuccess()) {
        UTrace::TraceError("ESASCSISession::getLunInitiatorExtraInfo() - Failed to get LUN Initiator info");
        // A failed request returns success and leaves info unchanged.
        return kTWXSuccess;
    }
    // A reply not marked valid also returns success and leaves info unchanged.
    if (buffer[0] != kInitiatorReplyValid)
        return kTWXSuccess;
    const uint32_t count = buffer[3];
    // Example: a count of 2 puts the addresses at 8 + 448 = 456, so at least 464 bytes must have
    // been received.
    const uint32_t addressesAt = kInitiatorReplyHeader + kInitiatorNameField * count;
    if (addressesAt + kInitiatorAddressSize * count > received) {
        UTrace::TraceError("ESASCSISession::getLunInitiatorExtraInfo() - Exceeded buffer length.  data might be currupt");
        return kTWXFailed;
    }
    // Appends to info.mInitiators without clearing it first.
    for (uint32_t k = 0; k < count; ++k) {
        TM::InitiatorInfo initiator;
        initiator.mName = InitiatorName(buffer.data() + kInitiatorReplyHeader + kInitiatorNameField * k);
        initiator.mIPAddress = AddressFromBytes(buffer.data() + addressesAt + kInitiatorAddressSize * k);
        info.mInitiators.push_back(std::move(initiator));
    }
    return kTWXSuccess;
}
