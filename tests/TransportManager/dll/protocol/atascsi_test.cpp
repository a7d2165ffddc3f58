// The eSATA transport: requests framed into 512-byte sectors, replies read
// back from the unit's frame, and every check of the driver's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "TransportManager/dll/protocol/atascsi.h"
#include "platform/FakeScsiTransports.h"
#include "tests/common/TraceCapture.h"

namespace {

using platform::FakeAtaSectorChannel;

// Bundles a fresh session with a raw pointer to its fake channel. The session owns the channel, so
// the pointer is only good while the session lives; each test builds its own Transport so no calls
// or scripted faults carry over.
struct Transport {
    FakeAtaSectorChannel* fake;
    std::unique_ptr<ATASCSISession> session;

    Transport()
    {
        auto channel = std::make_unique<FakeAtaSectorChannel>();
        // The pointer is taken before the move, because once the channel is moved into the session
        // the unique_ptr is empty.
        fake = channel.get();
        session = std::make_unique<ATASCSISession>(L"/dev/esata0", std::move(channel));
    }
};

// A reply frame: magic BE EF FE ED, 4 bytes not examined, the data length,
// then the data.
std::vector<uint8_t> ReplyFrame(uint32_t announced, const std::vector<uint8_t>& data)
{
    // The length is written most significant byte first into bytes 8 to 11, so an announced 6
    // gives 00 00 00 06. The four 0x99 bytes are ignored by the session, and any value would do.
    std::vector<uint8_t> frame = {0xBE, 0xEF, 0xFE, 0xED, 0x99, 0x99, 0x99, 0x99,
                                  static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
                                  static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

// Checks, byte for byte, the sector a request is framed into and the sizes handed to the channel,
// for one request in each data direction.
TEST(ATASCSISession, GoldenFrames)
{
    Transport transport;
    transport.fake->mReply = ReplyFrame(0, {});

    // A data-in MODE SENSE of 322 bytes: one sector written (30 bytes used),
    // one read (334 needed).
    ModeSenseSCSIRequest sense(false, true, 0, 0x3A, 0x01, 322, 0);
    EXPECT_TRUE(transport.session->execute(sense).IsSuccess());
    ASSERT_EQ(transport.fake->mCalls.size(), 1u);
    const FakeAtaSectorChannel::Call& in = transport.fake->mCalls[0];
    EXPECT_TRUE(in.withRead);
    // The expected sector starts all zero and only its head is replaced, so any stray byte past
    // the CDB fails the comparison.
    std::vector<uint8_t> expected(512, 0);
    // The head is 20 bytes of header and then the 10-byte CDB, which gives the 30 bytes used.
    const uint8_t head[] = {
        0xFA, 0xCE, 0xCA, 0xFE,  // magic
        0x00, 0x00, 0x00, 0x01,  // 1
        0x00, 0x00, 0x00, 0x01,  // data-in
        0x00, 0x00, 0x01, 0x42,  // buffer size 322
        0x00, 0x00, 0x00, 0x0A,  // CDB length
        0x5A, 0x08, 0x3A, 0x01, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00,
    };
    std::copy(std::begin(head), std::end(head), expected.begin());
    EXPECT_EQ(in.written, expected);
    // Both areas are one whole sector here: the 30-byte head fits the write sector, and the
    // 334-byte reply fits the read sector.
    EXPECT_EQ(in.transfer.writeBytes, 512u);
    EXPECT_EQ(in.transfer.readBytes, 512u);
    EXPECT_EQ(in.transfer.writeBlock, 32u);
    EXPECT_EQ(in.transfer.readBlock, 32u);
    // The read area directly follows the write area and starts zeroed.
    EXPECT_EQ(in.transfer.readArea, in.transfer.writeArea + 512);
    EXPECT_EQ(in.readAreaBefore, std::vector<uint8_t>(512, 0));

    // A data-out MODE SELECT carries its data behind the CDB, write only.
    const uint8_t page[4] = {0x7A, 0x05, 0x00, 0x02};
    // Here the used bytes are 20 + 10 + 4 = 34, still one sector. The direction word is 0, where
    // the data-in request above had 1, and the buffer-size word is 4.
    ModeSelectSCSIRequest select(true, false, 0x3A, 0x05, 4, page, 0);
    EXPECT_TRUE(transport.session->execute(select).IsSuccess());
    ASSERT_EQ(transport.fake->mCalls.size(), 2u);
    const FakeAtaSectorChannel::Call& out = transport.fake->mCalls[1];
    EXPECT_FALSE(out.withRead);
    std::vector<uint8_t> expectedOut(512, 0);
    const uint8_t headOut[] = {
        0xFA, 0xCE, 0xCA, 0xFE, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x0A,
        0x55, 0x10, 0x3A, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
        0x7A, 0x05, 0x00, 0x02,
    };
    std::copy(std::begin(headOut), std::end(headOut), expectedOut.begin());
    EXPECT_EQ(out.written, expectedOut);
    // A data-out request gets no read area at all, not an empty one.
    EXPECT_EQ(out.transfer.readArea, nullptr);
    EXPECT_EQ(out.transfer.readBytes, 0u);
    EXPECT_EQ(select.getDataBufferSize(), 4u);
}

// Each row's sizes follow from whole 512-byte sectors. A data-in request always writes one sector
// and reads the length plus a 12-byte reply head, rounded up: 500 + 12 = 512 gives one sector, 501
// + 12 = 513 gives two, and 32768 + 12 = 32780 gives 65 sectors (33280). A data-out request writes
// the length plus 30, rounded up: 482 gives 512 and 483 gives 1024.
TEST(ATASCSISession, AreaSizesInWholeSectors)
{
    struct Case {
        SCSIRequest::REQUEST_TYPE direction;
        uint16_t length;
        uint64_t write;
        uint64_t read;
    } cases[] = {
        {SCSIRequest::kDataIn, 322, 512, 512},      {SCSIRequest::kDataIn, 500, 512, 512},
        {SCSIRequest::kDataIn, 501, 512, 1024},     {SCSIRequest::kDataIn, 32768, 512, 33280},
        {SCSIRequest::kDataOut, 482, 512, 0},       {SCSIRequest::kDataOut, 483, 1024, 0},
        {SCSIRequest::kNoData, 0, 512, 0},
    };
    for (const Case& c : cases) {
        ESASystemOperationRequest request(c.direction, 0x15, 1, false, true, true, c.length, nullptr, 0, 0);
        // Streaming the length labels a failing row, since the loop otherwise gives no hint which
        // row failed.
        EXPECT_EQ(ATASCSISession::WriteAreaSize(request), c.write) << c.length;
        EXPECT_EQ(ATASCSISession::ReadAreaSize(request), c.read) << c.length;
    }
}

TEST(ATASCSISession, ReplyLengthAgainstTheBuffer)
{
    // Each data byte is its position plus one, so none is zero. A zero in the buffer therefore
    // marks a place the reply was not copied to.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i + 1);

    // More than the buffer holds: the buffer's worth, and the size stays.
    Transport more;
    // The reply announces 100 bytes against a 16-byte buffer. Only 16 are copied, and the buffer
    // size is not raised.
    more.fake->mReply = ReplyFrame(100, data);
    ESASystemOperationRequest small(SCSIRequest::kDataIn, 0x15, 1, false, true, true, 16, nullptr, 0, 0);
    EXPECT_TRUE(more.session->execute(small).IsSuccess());
    EXPECT_EQ(small.getDataBufferSize(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(small.getDataBuffer(), small.getDataBuffer() + 16),
              std::vector<uint8_t>(data.begin(), data.begin() + 16));

    // Fewer: the size shrinks to what was announced.
    Transport fewer;
    fewer.fake->mReply = ReplyFrame(6, data);
    ESASystemOperationRequest large(SCSIRequest::kDataIn, 0x15, 1, false, true, true, 64, nullptr, 0, 0);
    EXPECT_TRUE(fewer.session->execute(large).IsSuccess());
    EXPECT_EQ(large.getDataBufferSize(), 6u);
    EXPECT_EQ(large.getDataBuffer()[5], 6);
    // Byte 6 staying zero shows that the copy stops at the announced six bytes, even though the
    // frame carries 100.
    EXPECT_EQ(large.getDataBuffer()[6], 0);
}

// Each row scripts one fault into a fresh fake and states the result code and the single error
// line expected. Every failing row expects code 1, and the rows with no trace expect success.
TEST(ATASCSISession, EveryCheckOfTheDriversAnswer)
{
    struct Case {
        const char* name;
        bool dataIn;
        std::function<void(FakeAtaSectorChannel&)> script;
        uint32_t code;
        const char* trace;  // the error line, without its line feed
    } cases[] = {
        {"the call fails", true, [](FakeAtaSectorChannel& f) { f.mCallResult = 0xE00002C2; }, 1,
         "SCSISession::execute - Unknown problems from calling user client: 0xE00002C2"},
        {"the status record has the wrong size", true, [](FakeAtaSectorChannel& f) { f.mStatusSize = 12; }, 1,
         "SCSISession::execute: return struct size is invalid: 12"},
        {"the write fails", false,
         [](FakeAtaSectorChannel& f) {
             // With mUseStatus the fake reports the scripted status record. As the rows below
             // show, its fields are, in order: write status, bytes written, read status, bytes
             // read.
             f.mUseStatus = true;
             f.mStatus = {1, 512, 0, 0};
         },
         1, "SCSISession::execute: ATA Write failed"},
        {"the write is short", false,
         [](FakeAtaSectorChannel& f) {
             f.mUseStatus = true;
             f.mStatus = {0, 511, 0, 0};
         },
         1, "SCSISession::execute: ATA Write failed to write enough bytes. Expected: 512, Wrote: 511"},
        {"a data-out ignores the read half", false,
         [](FakeAtaSectorChannel& f) {
             f.mUseStatus = true;
             // A data-out request succeeds even with a failed, short read in the record, because
             // its read fields are not looked at.
             f.mStatus = {0, 512, 7, 3};
         },
         0, nullptr},
        {"the read fails", true,
         [](FakeAtaSectorChannel& f) {
             f.mUseStatus = true;
             f.mStatus = {0, 512, 1, 512};
         },
         1, "SCSISession::execute: ATA Read failed"},
        {"the read is short", true,
         [](FakeAtaSectorChannel& f) {
             f.mUseStatus = true;
             f.mStatus = {0, 512, 0, 500};
         },
         1, "SCSISession::execute: ATA Read failed to read enough bytes. Expected: 512, Wrote: 500"},
        {"the reply has no magic", true,
         [](FakeAtaSectorChannel& f) {
             f.mReply = ReplyFrame(4, {1, 2, 3, 4});
             // Only the last magic byte is changed, so the check must cover the whole magic and
             // not just its start.
             f.mReply[3] = 0xEE;
         },
         1, "SCSISession::execute: ATA Read returned Invalid response header"},
        {"a good reply", true, [](FakeAtaSectorChannel& f) { f.mReply = ReplyFrame(4, {1, 2, 3, 4}); }, 0, nullptr},
    };
    const uint8_t data[8] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transport transport;
        c.script(*transport.fake);
        std::unique_ptr<SCSIRequest> request;
        if (c.dataIn)
            request = std::make_unique<ModeSenseSCSIRequest>(false, true, 0, 0x3A, 0x09, 64, 0);
        else
            request = std::make_unique<ModeSelectSCSIRequest>(true, false, 0x3A, 0x05, 8, data, 0);
        // On any failure the request's buffer size must come out as it went in. It is taken here,
        // before execute, to compare against.
        const uint32_t sizeBefore = request->getDataBufferSize();
        // The capture starts after the Transport is built, so only lines traced by execute are
        // counted.
        TraceCapture trace(UTrace::kTraceError);
        TWXError result = transport.session->execute(*request);
        if (c.trace) {
            EXPECT_THAT(trace.Messages(), ::testing::Contains(c.trace));
        }
        // Exactly one error line per failing row, and none for the successful rows.
        EXPECT_EQ(trace.Count("SCSISession::execute"), c.trace ? 1u : 0u);
        EXPECT_EQ(result.GetCode(), c.code);
        EXPECT_EQ(result.GetComponent(), TWXError::GetDefaultComponent());
        if (c.code != 0) {
            EXPECT_EQ(request->getDataBufferSize(), sizeBefore);
        }
    }
}

// Building the session opens the channel once, and close closes it and drops the handle to -1.
// After that, execute answers device-not-available without making any channel call.
TEST(ATASCSISession, ClosedOrMissingChannel)
{
    Transport transport;
    EXPECT_EQ(transport.fake->mOpenCalls, 1);
    EXPECT_EQ(transport.session->getProtocolType(), SCSISession::kATAPassThrough);
    transport.session->close();
    EXPECT_EQ(transport.fake->mCloseCalls, 1);
    EXPECT_EQ(transport.session->getDeviceHandle(), -1);
    ModeSenseSCSIRequest request(false, true, 0, 0x3A, 0x09, 64, 0);
    EXPECT_EQ(transport.session->execute(request).GetCode(), kTWXDeviceNotAvailable);
    EXPECT_TRUE(transport.fake->mCalls.empty());

    // Linux has no channel to give.
    EXPECT_EQ(platform::OpenAtaSectorChannel("/dev/sdb"), nullptr);
    // A session given no channel fails the same way as a closed one, rather than dereferencing a
    // null pointer.
    ATASCSISession none(L"/dev/sdb", nullptr);
    EXPECT_EQ(none.execute(request).GetCode(), kTWXDeviceNotAvailable);
}

}  // namespace
