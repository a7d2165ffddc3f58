#pragma once
// One SCSI request (a CDB, a transfer direction and one owned, zero-filled
// data buffer), the builders of every command the service sends, the bare
// vendor system-operation CDB, and the transport interface that carries a
// request to a unit.
#include <cstdint>
#include <memory>

#include "TMShared/TWXError.h"

namespace TM {

// The direction of a command that the caller builds itself.
enum CDBTransferType {
    kCDBTransferDataIn = 0,
    kCDBTransferDataOut = 1,
    kCDBTransferNoData = 2,
};

}  // namespace TM

namespace ESAProtocolCDB {

// Operation codes and the vendor sub-opcodes that the transports look at.
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kVendorUnique = 0xEA;
constexpr uint8_t kSystemOperation = 0x10;
constexpr uint8_t kSnapshotOperation = 0x11;
constexpr uint8_t kUserEventLogsOperation = 0x12;

}  // namespace ESAProtocolCDB

class SCSIRequest {
public:
    enum REQUEST_TYPE {
        kDataIn = 0,
        kDataOut = 1,
        kNoData = 2,
    };

    static constexpr int kCDBSize = 10;
    static constexpr uint32_t kDefaultSenseDataSize = 32;

    // A request with no command yet: no data, no buffer.
    explicit SCSIRequest(uint32_t minimumBufferSize = 0);
    virtual ~SCSIRequest();
    SCSIRequest(const SCSIRequest&) = delete;
    SCSIRequest& operator=(const SCSIRequest&) = delete;

    REQUEST_TYPE getTransferType() const { return mTransferType; }
    const uint8_t* getCDB() const { return mCDB; }
    // Copies min(CDB length, capacity) bytes; that count.
    int getCDB(uint8_t* destination, int capacity) const;
    int getCDBLength() const { return mCDBLength; }
    uint32_t getSenseDataSize() const { return mSenseDataSize; }
    uint8_t* getDataBuffer() const { return mDataBuffer.get(); }
    // The allocated size; after a data-in transfer, the count received.
    uint32_t getDataBufferSize() const { return mDataBufferSize; }
    void setDataBufferSize(uint32_t size) { mDataBufferSize = size; }
    uint32_t getMinimumBufferSize() const { return mMinimumBufferSize; }
    // True when the buffer could not be allocated: transports refuse such a
    // request rather than hand on a missing buffer with a size.
    bool isMissingBuffer() const { return !mDataBuffer && mDataBufferSize != 0; }

    uint8_t* getModePage() const { return getDataBuffer(); }
    uint32_t getModePageSize() const { return getDataBufferSize(); }

protected:
    // Takes the command; the buffer is max(minimum, transfer length) bytes,
    // zero-filled, with the caller's data (transfer length bytes) at its start.
    void constructSCSIRequest(const uint8_t (&cdb)[kCDBSize], int cdbLength, REQUEST_TYPE direction,
                              uint16_t transferLength, const void* data,
                              uint32_t senseDataSize = kDefaultSenseDataSize);

private:
    REQUEST_TYPE mTransferType = kNoData;
    uint8_t mCDB[kCDBSize] = {};
    int32_t mCDBLength = 0;
    std::unique_ptr<uint8_t[]> mDataBuffer;
    uint32_t mDataBufferSize = 0;
    uint32_t mSenseDataSize = 0;
    uint32_t mMinimumBufferSize = 0;
};

// INQUIRY, standard data; the allocation length in the CDB is always 192.
class InquirySCSIRequest : public SCSIRequest {
public:
    InquirySCSIRequest(uint16_t length, uint32_t minimumBufferSize);
};

// INQUIRY of a vital product data page (EVPD set).
class VPDInquirySCSIRequest : public SCSIRequest {
public:
    VPDInquirySCSIRequest(uint8_t page, uint16_t length, uint32_t minimumBufferSize);
};

// The same with the EVPD bit clear.
class VPDInquirySCSIRequestEx : public SCSIRequest {
public:
    VPDInquirySCSIRequestEx(uint8_t page, uint16_t length, uint32_t minimumBufferSize);
};

// MODE SENSE(10) with the page and subpage in bytes 2 and 3.
class ModeSenseSCSIRequest : public SCSIRequest {
public:
    ModeSenseSCSIRequest(bool longLBA, bool disableBlockDescriptors, uint8_t pageControl, uint8_t page,
                         uint8_t subpage, uint16_t length, uint32_t minimumBufferSize);
};

// MODE SELECT(10); this protocol also carries the page and subpage in bytes 2 and 3.
class ModeSelectSCSIRequest : public SCSIRequest {
public:
    ModeSelectSCSIRequest(bool pageFormat, bool savePages, uint8_t page, uint8_t subpage, uint16_t length,
                          const void* data, uint32_t minimumBufferSize);
};

// The vendor CDB EA with a sub-opcode.
class ESAVendorUniqueSCSIRequest : public SCSIRequest {
public:
    // Bytes 2 to 6 as given (byte 2 gains bit 7 for data-in), the length in
    // bytes 7-8 and the extra byte 9.
    ESAVendorUniqueSCSIRequest(uint8_t subOpcode, REQUEST_TYPE direction, uint8_t byte2, uint8_t byte3,
                               uint8_t byte4, uint8_t byte5, uint8_t byte6, uint16_t length, const void* data,
                               uint8_t extra, uint32_t minimumBufferSize = 0);
    // A 32-bit value in bytes 3-6 and the length in bytes 7-8.
    ESAVendorUniqueSCSIRequest(uint8_t subOpcode, REQUEST_TYPE direction, uint32_t value, uint16_t length,
                               const void* data, uint32_t minimumBufferSize = 0);
};

// A system operation: EA 10 with the operation code, the transaction id and
// the first, last and abort bits of a transfer.
class ESASystemOperationRequest : public SCSIRequest {
public:
    ESASystemOperationRequest(REQUEST_TYPE direction, uint8_t operation, uint8_t transactionId, bool abort,
                              bool first, bool last, uint16_t length, const void* data, uint8_t extra,
                              uint32_t minimumBufferSize);
};

// A snapshot operation: EA 11, no data.
class ESASnapshotOperationRequest : public SCSIRequest {
public:
    // The unit defines the operation ids; any byte passes through.
    enum OperationId : uint8_t {};

    ESASnapshotOperationRequest(OperationId operation, uint8_t operandA, uint8_t operandB,
                                uint32_t minimumBufferSize);
};

// A user event log operation: EA 12 with a 32-bit value.
class ESAUserEventLogsOperationRequest : public SCSIRequest {
public:
    ESAUserEventLogsOperationRequest(REQUEST_TYPE direction, uint32_t value, uint16_t length, const void* data,
                                     uint32_t minimumBufferSize);
};

// The INQUIRY that an eSATA unit answers with its ATA IDENTIFY data; no sense.
class ESAATAIdentifyWithInquiry : public SCSIRequest {
public:
    ESAATAIdentifyWithInquiry(const void* data, uint16_t length);
};

// The bare system-operation CDB for callers that build their own command: a
// 32-byte area with the 10 CDB bytes at its start, and the CDB length.
class ESASystemOperationCDB {
public:
    static constexpr int kAreaSize = 32;

    ESASystemOperationCDB(SCSIRequest::REQUEST_TYPE direction, uint8_t operation, uint8_t transactionId,
                          bool abort, bool first, bool last, uint16_t length, const void* data = nullptr,
                          uint8_t extra = 0);

    const uint8_t* getCDB() const { return mCDB; }
    uint32_t getCDBLength() const { return mCDBLength; }

private:
    uint8_t mCDB[kAreaSize] = {};
    uint32_t mCDBLength = 10;
};

// The transport of one unit.
class SCSISession {
public:
    enum DRIVE_PROTOCOL_TYPE {
        kSCSIPassThrough = 0,
        kATAPassThrough = 1,
        kManagementLink = 2,
    };

    explicit SCSISession(DRIVE_PROTOCOL_TYPE protocolType);
    virtual ~SCSISession();
    SCSISession(const SCSISession&) = delete;
    SCSISession& operator=(const SCSISession&) = delete;

    // Recorded only: no transport changes what it does on it.
    virtual void setUseSenseData(bool useSenseData);
    virtual TWXError execute(SCSIRequest& request) = 0;
    virtual void reopen() = 0;
    virtual void close() = 0;
    virtual int getDeviceHandle() const { return 0; }

    bool getUseSenseData() const { return mUseSenseData; }
    DRIVE_PROTOCOL_TYPE getProtocolType() const { return mProtocolType; }

    // Traces an errno that a caller captured after a failed file operation.
    static void PrintError(unsigned long error);

private:
    bool mUseSenseData = false;
    DRIVE_PROTOCOL_TYPE mProtocolType;
};
