/*
 * Builds SCSI requests and holds the base transport state. Each derived constructor fills a
 * 10-byte CDB array on the stack and hands it to constructSCSIRequest. That call copies the CDB,
 * clamps its length, records the direction and sense size, and allocates the owned, zero-filled
 * data buffer with any caller data at its start. The system-operation layout is written by one
 * helper that both the request and the bare ESASystemOperationCDB call, so the two encode
 * identically. SCSISession keeps only the protocol type and the recorded sense flag.
 */
#include "TransportManager/dll/protocol/scsi.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "shared/UTrace.h"
#include "shared/util.h"

using TransportManagerCommon::htonlx;
using TransportManagerCommon::htonsx;

namespace {

// Byte 2 bit 7 marks a data-in transfer, and byte 6 carries the abort, first and last bits of a
// system operation.
constexpr uint8_t kDataInBit = 0x80;
constexpr uint8_t kAbortBit = 0x40;
constexpr uint8_t kFirstBit = 0x20;
constexpr uint8_t kLastBit = 0x01;
// Standard INQUIRY data is always asked for in full.
constexpr uint8_t kInquiryAllocationLength = 0xC0;

// Writes bytes 0-9 only, so the destination must hold at least 10 bytes. For example, first and
// last set with abort clear gives byte 6 = 0x21. htonsx writes the length into bytes 7-8.
void BuildSystemOperationCDB(uint8_t* cdb, SCSIRequest::REQUEST_TYPE direction, uint8_t operation,
                             uint8_t transactionId, bool abort, bool first, bool last, uint16_t length,
                             uint8_t extra)
{
    cdb[0] = ESAProtocolCDB::kVendorUnique;
    cdb[1] = ESAProtocolCDB::kSystemOperation;
    cdb[2] = direction == SCSIRequest::kDataIn ? kDataInBit : 0;
    cdb[3] = operation;
    cdb[4] = transactionId;
    cdb[5] = 0;
    cdb[6] = static_cast<uint8_t>((abort ? kAbortBit : 0) | (first ? kFirstBit : 0) | (last ? kLastBit : 0));
    htonsx(length, cdb + 7);
    cdb[9] = extra;
}

}  // namespace

// ---------------------------------------------------------------------------
// SCSIRequest

SCSIRequest::SCSIRequest(uint32_t minimumBufferSize) : mMinimumBufferSize(minimumBufferSize) {}

SCSIRequest::~SCSIRequest() = default;

// A null destination or a capacity of 0 or less copies nothing and returns 0. A 10-byte CDB copied
// into a capacity of 6 copies 6 bytes and returns 6.
int SCSIRequest::getCDB(uint8_t* destination, int capacity) const
{
    if (!destination || capacity <= 0)
        return 0;
    int count = std::min(mCDBLength, capacity);
    std::memcpy(destination, mCDB, static_cast<size_t>(count));
    return count;
}

void SCSIRequest::constructSCSIRequest(const uint8_t (&cdb)[kCDBSize], int cdbLength, REQUEST_TYPE direction,
                                       uint16_t transferLength, const void* data, uint32_t senseDataSize)
{
    // All 10 bytes are copied whatever cdbLength is, so bytes past the length keep the caller's
    // values; they are zero for the brace-initialised arrays used here.
    std::memcpy(mCDB, cdb, sizeof mCDB);
    // Out-of-range lengths are pinned to the array: -1 becomes 0 and 16 becomes 10.
    mCDBLength = std::clamp(cdbLength, 0, kCDBSize);
    mTransferType = direction;
    mSenseDataSize = senseDataSize;

    // For example, a minimum of 512 and a transfer of 192 give a 512-byte buffer whose first 192
    // bytes are the caller's data. A minimum of 0 with a transfer of 0 leaves no buffer and a size
    // of 0, which isMissingBuffer does not report.
    mDataBufferSize = std::max<uint32_t>(mMinimumBufferSize, transferLength);
    // Dropping the old buffer first means a second construct never leaves a stale buffer behind.
    mDataBuffer.reset();
    if (mDataBufferSize == 0)
        return;
    // nothrow with () gives either a zero-filled buffer or null. On null the size stays nonzero,
    // and isMissingBuffer reports the request as unusable.
    mDataBuffer.reset(new (std::nothrow) uint8_t[mDataBufferSize]());
    // Only transferLength bytes are read from data, so the caller's data must hold at least that
    // many.
    if (mDataBuffer && data && transferLength)
        std::memcpy(mDataBuffer.get(), data, transferLength);
}

InquirySCSIRequest::InquirySCSIRequest(uint16_t length, uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    // Byte 4 is fixed at 0xC0 whatever the length argument is; the length argument only sizes the
    // buffer.
    const uint8_t cdb[kCDBSize] = {ESAProtocolCDB::kInquiry, 0, 0, 0, kInquiryAllocationLength, 0};
    constructSCSIRequest(cdb, 6, kDataIn, length, nullptr);
}

VPDInquirySCSIRequest::VPDInquirySCSIRequest(uint8_t page, uint16_t length, uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    // Byte 1 = 0x01 sets EVPD. Byte 4 takes only the low byte of the length: 260 (0x104) puts 4
    // there, while the buffer still gets 260 bytes.
    const uint8_t cdb[kCDBSize] = {ESAProtocolCDB::kInquiry, 0x01, page, 0, static_cast<uint8_t>(length & 0xFF), 0};
    constructSCSIRequest(cdb, 6, kDataIn, length, nullptr);
}

VPDInquirySCSIRequestEx::VPDInquirySCSIRequestEx(uint8_t page, uint16_t length, uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    // Same layout as the EVPD form, but byte 1 is 0.
    const uint8_t cdb[kCDBSize] = {ESAProtocolCDB::kInquiry, 0x00, page, 0, static_cast<uint8_t>(length & 0xFF), 0};
    constructSCSIRequest(cdb, 6, kDataIn, length, nullptr);
}

ModeSenseSCSIRequest::ModeSenseSCSIRequest(bool longLBA, bool disableBlockDescriptors, uint8_t pageControl,
                                           uint8_t page, uint8_t subpage, uint16_t length,
                                           uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    uint8_t cdb[kCDBSize] = {};
    cdb[0] = ESAProtocolCDB::kModeSense10;
    // Byte 1 gets 0x10 for long LBA and 0x08 for disabled block descriptors.
    cdb[1] = static_cast<uint8_t>((longLBA ? 0x10 : 0) | (disableBlockDescriptors ? 0x08 : 0));
    // Page control is masked to 2 bits in bits 6-7 and the page to 6 bits. For example, control 1
    // with page 0x3F gives 0x7F.
    cdb[2] = static_cast<uint8_t>(((pageControl & 0x03) << 6) | (page & 0x3F));
    cdb[3] = subpage;
    htonsx(length, cdb + 7);
    constructSCSIRequest(cdb, 10, kDataIn, length, nullptr);
}

ModeSelectSCSIRequest::ModeSelectSCSIRequest(bool pageFormat, bool savePages, uint8_t page, uint8_t subpage,
                                             uint16_t length, const void* data, uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    uint8_t cdb[kCDBSize] = {};
    cdb[0] = ESAProtocolCDB::kModeSelect10;
    // Byte 1 gets 0x10 for page format and 0x01 for save pages.
    cdb[1] = static_cast<uint8_t>((pageFormat ? 0x10 : 0) | (savePages ? 0x01 : 0));
    cdb[2] = page;
    cdb[3] = subpage;
    htonsx(length, cdb + 7);
    constructSCSIRequest(cdb, 10, kDataOut, length, data);
}

ESAVendorUniqueSCSIRequest::ESAVendorUniqueSCSIRequest(uint8_t subOpcode, REQUEST_TYPE direction, uint8_t byte2,
                                                       uint8_t byte3, uint8_t byte4, uint8_t byte5, uint8_t byte6,
                                                       uint16_t length, const void* data, uint8_t extra,
                                                       uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    uint8_t cdb[kCDBSize] = {};
    cdb[0] = ESAProtocolCDB::kVendorUnique;
    cdb[1] = subOpcode;
    // The data-in bit is ORed onto the caller's byte 2, so a bit 7 the caller already set stays
    // set even for data-out.
    cdb[2] = static_cast<uint8_t>(byte2 | (direction == kDataIn ? kDataInBit : 0));
    cdb[3] = byte3;
    cdb[4] = byte4;
    cdb[5] = byte5;
    cdb[6] = byte6;
    htonsx(length, cdb + 7);
    cdb[9] = extra;
    constructSCSIRequest(cdb, 10, direction, length, data);
}

ESAVendorUniqueSCSIRequest::ESAVendorUniqueSCSIRequest(uint8_t subOpcode, REQUEST_TYPE direction, uint32_t value,
                                                       uint16_t length, const void* data,
                                                       uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    uint8_t cdb[kCDBSize] = {};
    cdb[0] = ESAProtocolCDB::kVendorUnique;
    cdb[1] = subOpcode;
    // The value fills bytes 3-6; bytes 2 and 9 stay zero from the initialiser.
    htonlx(value, cdb + 3);
    htonsx(length, cdb + 7);
    constructSCSIRequest(cdb, 10, direction, length, data);
}

ESASystemOperationRequest::ESASystemOperationRequest(REQUEST_TYPE direction, uint8_t operation,
                                                     uint8_t transactionId, bool abort, bool first, bool last,
                                                     uint16_t length, const void* data, uint8_t extra,
                                                     uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    uint8_t cdb[kCDBSize] = {};
    // Goes through the shared helper so this request matches ESASystemOperationCDB byte for byte.
    BuildSystemOperationCDB(cdb, direction, operation, transactionId, abort, first, last, length, extra);
    constructSCSIRequest(cdb, 10, direction, length, data);
}

ESASnapshotOperationRequest::ESASnapshotOperationRequest(OperationId operation, uint8_t operandA, uint8_t operandB,
                                                         uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    // Bytes 5-9 are zero from aggregate initialisation. With no data and a length of 0, the buffer
    // is only the minimum size.
    const uint8_t cdb[kCDBSize] = {ESAProtocolCDB::kVendorUnique, ESAProtocolCDB::kSnapshotOperation,
                                   static_cast<uint8_t>(operation), operandA, operandB};
    constructSCSIRequest(cdb, 10, kNoData, 0, nullptr);
}

ESAUserEventLogsOperationRequest::ESAUserEventLogsOperationRequest(REQUEST_TYPE direction, uint32_t value,
                                                                   uint16_t length, const void* data,
                                                                   uint32_t minimumBufferSize)
    : SCSIRequest(minimumBufferSize)
{
    uint8_t cdb[kCDBSize] = {};
    cdb[0] = ESAProtocolCDB::kVendorUnique;
    cdb[1] = ESAProtocolCDB::kUserEventLogsOperation;
    // Same layout as the value form of the vendor request, with the sub-opcode fixed.
    htonlx(value, cdb + 3);
    htonsx(length, cdb + 7);
    constructSCSIRequest(cdb, 10, direction, length, data);
}

ESAATAIdentifyWithInquiry::ESAATAIdentifyWithInquiry(const void* data, uint16_t length) : SCSIRequest(0)
{
    // Every byte after the opcode is zero, including the allocation length in byte 4. The buffer
    // is exactly length bytes holding the caller's data, and the sense size is 0.
    const uint8_t cdb[kCDBSize] = {ESAProtocolCDB::kInquiry};
    constructSCSIRequest(cdb, 6, kDataIn, length, data, 0);
}

ESASystemOperationCDB::ESASystemOperationCDB(SCSIRequest::REQUEST_TYPE direction, uint8_t operation,
                                             uint8_t transactionId, bool abort, bool first, bool last,
                                             uint16_t length, const void*, uint8_t extra)
{
    // The data argument is ignored; mCDBLength stays 10 and bytes 10-31 of the area stay zero.
    BuildSystemOperationCDB(mCDB, direction, operation, transactionId, abort, first, last, length, extra);
}

// ---------------------------------------------------------------------------
// SCSISession

SCSISession::SCSISession(DRIVE_PROTOCOL_TYPE protocolType) : mProtocolType(protocolType) {}

SCSISession::~SCSISession() = default;

void SCSISession::setUseSenseData(bool useSenseData) { mUseSenseData = useSenseData; }

void SCSISession::PrintError(unsigned long error)
{
    // Cast to int so the value matches the %d format.
    UTrace::TraceError("SCSISession::PrintError - errno = %d", static_cast<int>(error));
}
