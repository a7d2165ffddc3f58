// The request record and its builders: CDB bytes written out by hand from
// the command tables, directions, buffers and the minimum buffer size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "TransportManager/dll/protocol/scsi.h"

namespace {

// Copies getCDBLength() bytes from getCDB() into a vector, so that gtest compares and prints a
// whole CDB at once; a request with a CDB length of 0 gives an empty vector.
std::vector<uint8_t> CDBOf(const SCSIRequest& request)
{
    return std::vector<uint8_t>(request.getCDB(), request.getCDB() + request.getCDBLength());
}

// One table row: a factory that builds the request under test, then the CDB it must hold byte for
// byte, its transfer direction, its data-buffer size and its sense-data size.
struct BuilderCase {
    const char* name;
    std::function<std::unique_ptr<SCSIRequest>()> build;
    std::vector<uint8_t> cdb;
    SCSIRequest::REQUEST_TYPE direction;
    uint32_t bufferSize;
    uint32_t senseSize;
};

// Each row is built fresh through its factory and checked field by field. Worked values: the
// inquiry puts 0xC0 (192) in byte 4 while its buffer stays 96; in mode sense the first flag sets
// 0x10 and the second 0x08 of byte 1, and page control 3 puts 0xC0 over page 0x3A in byte 2,
// giving 0xFA; mode select's flags set 0x10 and 0x01 of byte 1.
TEST(SCSIRequestBuilders, GoldenCDBs)
{
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // In the system-operation rows byte 2 is 0x80 only for data-in, and byte 6 holds abort 0x40,
    // first 0x20 and last 0x01, so first and last give 0x21. Bytes 7 and 8 hold the length high
    // byte first: 32768 gives 0x80 0x00. Byte 9 is the last argument but one, the diagnostics
    // index.
    const BuilderCase cases[] = {
        {"inquiry asks for 192 bytes whatever the buffer",
         [] { return std::make_unique<InquirySCSIRequest>(96, 0); },
         {0x12, 0x00, 0x00, 0x00, 0xC0, 0x00},
         SCSIRequest::kDataIn,
         96,
         32},
        {"unit serial number page",
         [] { return std::make_unique<VPDInquirySCSIRequest>(0x80, 0x0120, 0); },
         {0x12, 0x01, 0x80, 0x00, 0x20, 0x00},
         SCSIRequest::kDataIn,
         0x120,
         32},
        {"page inquiry with EVPD clear",
         [] { return std::make_unique<VPDInquirySCSIRequestEx>(0x83, 64, 0); },
         {0x12, 0x00, 0x83, 0x00, 0x40, 0x00},
         SCSIRequest::kDataIn,
         64,
         32},
        {"protocol version read",
         [] { return std::make_unique<ModeSenseSCSIRequest>(false, true, 0, 0x3A, 0x06, 6, 0); },
         {0x5A, 0x08, 0x3A, 0x06, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00},
         SCSIRequest::kDataIn,
         6,
         32},
        {"mode sense with every field",
         [] { return std::make_unique<ModeSenseSCSIRequest>(true, true, 3, 0x3A, 0x35, 0x1234, 0); },
         {0x5A, 0x18, 0xFA, 0x35, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00},
         SCSIRequest::kDataIn,
         0x1234,
         32},
        {"mode select of a settings page",
         [&] { return std::make_unique<ModeSelectSCSIRequest>(true, false, 0x3A, 0x05, 4, data, 0); },
         {0x55, 0x10, 0x3A, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00},
         SCSIRequest::kDataOut,
         4,
         32},
        {"mode select saving pages",
         [&] { return std::make_unique<ModeSelectSCSIRequest>(false, true, 0x7A, 0x0A, 4, data, 0); },
         {0x55, 0x01, 0x7A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00},
         SCSIRequest::kDataOut,
         4,
         32},
        {"system operation 0x15, data-in, transaction 7, first and last, 32768 bytes",
         [] {
             return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kDataIn, 0x15, 7, false, true, true,
                                                                32768, nullptr, 0, 0);
         },
         {0xEA, 0x10, 0x80, 0x15, 0x07, 0x00, 0x21, 0x80, 0x00, 0x00},
         SCSIRequest::kDataIn,
         32768,
         32},
        {"system operation, data-out, abort, middle of a transfer, diagnostics index",
         [&] {
             return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kDataOut, 0x06, 0xFE, true, false,
                                                                false, 4, data, 3, 0);
         },
         {0xEA, 0x10, 0x00, 0x06, 0xFE, 0x00, 0x40, 0x00, 0x04, 0x03},
         SCSIRequest::kDataOut,
         4,
         32},
        {"system operation without data, last request",
         [] {
             return std::make_unique<ESASystemOperationRequest>(SCSIRequest::kNoData, 0x17, 1, false, false, true, 0,
                                                                nullptr, 0, 0);
         },
         {0xEA, 0x10, 0x00, 0x17, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00},
         SCSIRequest::kNoData,
         0,
         32},
        {"vendor unique, long form, data-in sets bit 7 of byte 2",
         [] {
             // The long vendor-unique form ORs 0x80 into its byte-2 argument for data-in, so 0x05
             // becomes 0x85. Its 0x0102 length lands in bytes 7 and 8, and its last argument in
             // byte 9.
             return std::make_unique<ESAVendorUniqueSCSIRequest>(0x13, SCSIRequest::kDataIn, 0x05, 0x11, 0x22, 0x33,
                                                                 0x44, 0x0102, nullptr, 0x55);
         },
         {0xEA, 0x13, 0x85, 0x11, 0x22, 0x33, 0x44, 0x01, 0x02, 0x55},
         SCSIRequest::kDataIn,
         0x0102,
         32},
        {"vendor unique, short form",
         [&] {
             // The short form spreads its 32-bit value over bytes 3 to 6, high byte first, so
             // 0xA1B2C3D4 gives A1 B2 C3 D4. The length 4 goes in bytes 7 and 8.
             return std::make_unique<ESAVendorUniqueSCSIRequest>(0x14, SCSIRequest::kDataOut, 0xA1B2C3D4u,
                                                                 uint16_t{4}, data);
         },
         {0xEA, 0x14, 0x00, 0xA1, 0xB2, 0xC3, 0xD4, 0x00, 0x04, 0x00},
         SCSIRequest::kDataOut,
         4,
         32},
        {"snapshot operation",
         [] {
             return std::make_unique<ESASnapshotOperationRequest>(
                 static_cast<ESASnapshotOperationRequest::OperationId>(2), 0x07, 0x09, 0);
         },
         {0xEA, 0x11, 0x02, 0x07, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00},
         SCSIRequest::kNoData,
         0,
         32},
        {"user event logs",
         [] {
             // The 32-bit argument fills bytes 3 to 6, high byte first. 512 gives 0x02 0x00 in
             // bytes 7 and 8, while byte 2 stays 0 here even though the request reads.
             return std::make_unique<ESAUserEventLogsOperationRequest>(SCSIRequest::kDataIn, 0x00010203u, 512,
                                                                       nullptr, 0);
         },
         {0xEA, 0x12, 0x00, 0x00, 0x01, 0x02, 0x03, 0x02, 0x00, 0x00},
         SCSIRequest::kDataIn,
         512,
         32},
        {"ATA identify through inquiry, no sense",
         [] { return std::make_unique<ESAATAIdentifyWithInquiry>(nullptr, 512); },
         {0x12, 0x00, 0x00, 0x00, 0x00, 0x00},
         SCSIRequest::kDataIn,
         512,
         0},
    };
    for (const BuilderCase& c : cases) {
        // Names the row in any failure message, since every row runs in this one loop.
        SCOPED_TRACE(c.name);
        std::unique_ptr<SCSIRequest> request = c.build();
        EXPECT_EQ(CDBOf(*request), c.cdb);
        EXPECT_EQ(request->getTransferType(), c.direction);
        EXPECT_EQ(request->getDataBufferSize(), c.bufferSize);
        EXPECT_EQ(request->getSenseDataSize(), c.senseSize);
        // A buffer is there exactly when the expected size is nonzero, so the no-data rows must
        // have a null buffer.
        EXPECT_EQ(request->getDataBuffer() != nullptr, c.bufferSize != 0);
        EXPECT_FALSE(request->isMissingBuffer());
    }
}

TEST(SCSIRequestBuilders, BufferHoldsTheCallersDataZeroFilled)
{
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ModeSelectSCSIRequest select(true, false, 0x3A, 0x05, 4, data, 0);
    // Mode select keeps the caller's four bytes as its mode page, and reports that page's size.
    EXPECT_EQ(std::memcmp(select.getModePage(), data, 4), 0);
    EXPECT_EQ(select.getModePageSize(), 4u);

    ModeSenseSCSIRequest sense(false, true, 0, 0x3A, 0x01, 300, 0);
    // A data-in buffer starts zeroed, checked over all 300 bytes.
    for (uint32_t i = 0; i < sense.getDataBufferSize(); ++i)
        ASSERT_EQ(sense.getDataBuffer()[i], 0) << i;

    // The identify request copies the caller's bytes in, although it reads.
    ESAATAIdentifyWithInquiry identify(data, 4);
    EXPECT_EQ(std::memcmp(identify.getDataBuffer(), data, 4), 0);
}

// The minimum buffer size is the last constructor argument. It enlarges the data buffer but not
// the length the CDB carries.
TEST(SCSIRequestBuilders, MinimumBufferSize)
{
    // A Thunderbolt unit: a 1-byte system operation still has a 64-byte data
    // phase, while the CDB says 1.
    const uint8_t one = 0x5C;
    ESASystemOperationRequest request(SCSIRequest::kDataOut, 0x09, 3, false, true, true, 1, &one, 0, 64);
    const std::vector<uint8_t> cdb = {0xEA, 0x10, 0x00, 0x09, 0x03, 0x00, 0x21, 0x00, 0x01, 0x00};
    // Bytes 7 and 8 still say 1, the caller's length, not the 64-byte buffer.
    EXPECT_EQ(CDBOf(request), cdb);
    ASSERT_EQ(request.getDataBufferSize(), 64u);
    EXPECT_EQ(request.getDataBuffer()[0], 0x5C);
    // Past the caller's one byte, the padding up to the minimum is zero.
    for (int i = 1; i < 64; ++i)
        ASSERT_EQ(request.getDataBuffer()[i], 0) << i;
    EXPECT_EQ(request.getMinimumBufferSize(), 64u);

    // A transfer above the minimum keeps its own length.
    ModeSenseSCSIRequest sense(false, true, 0, 0x3A, 0x03, 200, 64);
    // The buffer takes the larger of the transfer and the minimum: 200 here, because 200 is above
    // 64.
    EXPECT_EQ(sense.getDataBufferSize(), 200u);

    // A request with only a minimum has no data and no buffer.
    SCSIRequest bare(64);
    // A request built from a minimum alone has no CDB, no direction and no buffer, even with a
    // minimum of 64.
    EXPECT_EQ(bare.getTransferType(), SCSIRequest::kNoData);
    EXPECT_EQ(bare.getDataBuffer(), nullptr);
    EXPECT_EQ(bare.getDataBufferSize(), 0u);
    EXPECT_EQ(bare.getCDBLength(), 0);

    // A snapshot operation carries no data, but the minimum still gives it a buffer.
    ESASnapshotOperationRequest snapshot(static_cast<ESASnapshotOperationRequest::OperationId>(1), 0, 0, 64);
    EXPECT_EQ(snapshot.getDataBufferSize(), 64u);
}

// getCDB with a destination copies at most the given count and returns how many bytes it copied.
TEST(SCSIRequestBuilders, CDBCopyAndSizeRecord)
{
    InquirySCSIRequest inquiry(36, 0);
    uint8_t copy[16] = {};
    EXPECT_EQ(inquiry.getCDB(copy, sizeof copy), 6);
    // The inquiry's allocation byte is 0xC0 here too, with a 36-byte buffer.
    EXPECT_EQ(copy[4], 0xC0);
    EXPECT_EQ(inquiry.getCDB(copy, 3), 3);
    // A null destination copies nothing and returns 0.
    EXPECT_EQ(inquiry.getCDB(nullptr, 3), 0);

    // setDataBufferSize changes the size that getDataBufferSize reports.
    inquiry.setDataBufferSize(20);
    EXPECT_EQ(inquiry.getDataBufferSize(), 20u);
}

// The bare CDB type builds the same 10 bytes as ESASystemOperationRequest, without any buffer or
// sense data.
TEST(ESASystemOperationCDB, BareCDBArea)
{
    const uint8_t data[12] = {};
    // The create-LUN form: data-out, operation 0x12, transaction 0, first
    // and last, 12 bytes.
    ESASystemOperationCDB create(SCSIRequest::kDataOut, 0x12, 0, false, true, true, 12, data);
    // The comparison covers 32 bytes, so every byte of the area after the 10-byte CDB must be
    // zero. The 12-byte length shows up as 0x0C in byte 8.
    uint8_t expected[32] = {0xEA, 0x10, 0x00, 0x12, 0x00, 0x00, 0x21, 0x00, 0x0C, 0x00};
    EXPECT_EQ(std::memcmp(create.getCDB(), expected, sizeof expected), 0);
    EXPECT_EQ(create.getCDBLength(), 10u);

    ESASystemOperationCDB read(SCSIRequest::kDataIn, 0x15, 7, false, true, true, 32768);
    const uint8_t golden[10] = {0xEA, 0x10, 0x80, 0x15, 0x07, 0x00, 0x21, 0x80, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(read.getCDB(), golden, sizeof golden), 0);
}

}  // namespace
