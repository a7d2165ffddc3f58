// One scenario, unchanged, over the three transports: the service's own
// request builders and transports talk to the simulated unit as the device
// session will, and the unit's model and record show what arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_support.h"

using simtest::ByteVector;
using simtest::Hex;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Operation bytes passed to Link::Operation. kFirmwareStatus reads the outcome of a download sent
// under kFirmware with the same transaction id.
constexpr uint8_t kDiagnostics = 0x04;
constexpr uint8_t kCommand = 0x0A;
constexpr uint8_t kFirmware = 0x70;
constexpr uint8_t kFirmwareStatus = 0x71;

// Fills size bytes with a pattern that differs per seed, so a file, a header and an image can each
// be told apart and compared after a transfer.
ByteVector Pattern(size_t size, uint8_t seed)
{
    ByteVector bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

class SimScenario : public ::testing::TestWithParam<sim::Transport> {
protected:
    SimScenario()
    {
        mLink = std::make_unique<simtest::Link>(mUnit, GetParam());
        // A second link to the same unit over pass-through gives the reference bytes that each
        // transport's replies are compared with.
        mReference = std::make_unique<simtest::Link>(mUnit, sim::Transport::kPassThrough);
    }

    // The extended lists' buffer: larger on the management link.
    uint16_t ListBuffer() const { return GetParam() == sim::Transport::kManagementLink ? 31744 : 1024; }

    // Reads a diagnostics transfer as the session does: chunks until a reply
    // is shorter than the one before (or the first is under 256 bytes).
    ByteVector ReadTransfer(uint8_t operation, uint8_t extra, uint8_t id, uint16_t chunk, unsigned* requests)
    {
        ByteVector content;
        size_t previous = 0;
        // Only the first request sets the first-request flag (i == 0), while the id and extra
        // value repeat on every chunk.
        for (unsigned i = 0;; ++i) {
            ByteVector reply;
            EXPECT_TRUE(mLink->Operation(SCSIRequest::kDataIn, operation, id, i == 0, false, chunk, {}, &reply, extra)
                            .IsSuccess());
            content.insert(content.end(), reply.begin(), reply.end());
            *requests = i + 1;
            // Worked cases: 65536 bytes in 32768-byte chunks come as 32768, 32768 and 0, ending on
            // request 3. 40000 bytes come as 32768 and 7232, ending on request 2. A first reply
            // under 256 bytes ends at once. The i > 100 check caps the loop at 101 requests.
            if ((i == 0 && reply.size() < 256) || (i > 0 && reply.size() < previous) || i > 100)
                break;
            previous = reply.size();
        }
        return content;
    }

    // This fixture uses the default model, and each test changes it under Lock.
    sim::SimulatedUnit mUnit;
    std::unique_ptr<simtest::Link> mLink;
    std::unique_ptr<simtest::Link> mReference;
};

TEST_P(SimScenario, IdentityAndPagesReadTheSameOverEveryTransport)
{
    {
        auto model = mUnit.Lock();
        // The identify form is set under the lock before the first request, so every read in this
        // test sees it.
        model->mIdentifyForm = sim::IdentifyForm::kMarked;
        model->mIdentifyMarker = "QX-MARK";
    }
    // The version read that a session sends first: 5A 08 3A 06 ... 06 00.
    ByteVector version;
    ASSERT_TRUE(mLink->ReadPage(0x06, 6, version).IsSuccess());
    // The served version bytes. 0x0B is the minor version 11 that SimRecords checks.
    EXPECT_EQ(Hex(version), "7A 06 00 02 00 0B");
    // Commands lists requests in arrival order, so front is this version read. Its CDB must be the
    // same on every transport.
    const sim::RecordedCommand first = mUnit.Commands().front();
    EXPECT_EQ(first.mTransport, GetParam());
    EXPECT_EQ(Hex(first.mCDB), "5A 08 3A 06 00 00 00 00 06 00");

    ByteVector serial;
    ASSERT_TRUE(mLink->Serial(serial).IsSuccess());
    const std::string expected = mUnit.Snapshot().mSerial;
    // On ATA the serial sits at bytes 36 to 50, 15 characters. Other transports put it after a
    // 4-byte header and run to the end of the reply.
    if (GetParam() == sim::Transport::kAta)
        EXPECT_EQ(std::string(serial.begin() + 36, serial.begin() + 51), expected);
    else
        EXPECT_EQ(std::string(serial.begin() + 4, serial.end()), expected);

    // Each entry pairs a subpage with the allocation used to read it. On every transport the reply
    // must not be empty and must match pass-through byte for byte.
    const struct {
        uint8_t subpage;
        uint16_t allocation;
    } pages[] = {{0x01, 44},  {0x02, 80},  {0x03, 880}, {0x04, 173}, {0x05, 58},  {0x07, 325}, {0x08, 330},
                 {0x09, 40},  {0x11, 705}, {0x00, 536}, {0x15, 49},  {0x30, 29},  {0x31, 528}, {0x32, 344},
                 {0x33, 36},  {0x34, 44},  {0x35, 1324}, {0x36, 61}, {0x37, 62},  {0x38, 101}, {0x39, 61},
                 {0x3A, 61},  {0x82, 347}};
    for (const auto& page : pages) {
        ByteVector served, reference;
        ASSERT_TRUE(mLink->ReadPage(page.subpage, page.allocation, served).IsSuccess()) << int(page.subpage);
        ASSERT_TRUE(mReference->ReadPage(page.subpage, page.allocation, reference).IsSuccess());
        EXPECT_FALSE(served.empty());
        EXPECT_EQ(Hex(served), Hex(reference)) << "subpage " << int(page.subpage);
    }
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SimScenario, ModelChangesShowInTheNextReadAndWritesAreKept)
{
    ByteVector status;
    ASSERT_TRUE(mLink->ReadPage(0x09, 32, status).IsSuccess());
    // Only 16 bytes come back, although 32 were allowed, all zero past the header in the default
    // model.
    EXPECT_EQ(Hex(status), "7A 09 00 0C 00 00 00 00 00 00 00 00 00 00 00 00");
    {
        auto model = mUnit.Lock();
        model->mStatus = 0x20;
        model->mDiskPackStatus = 6;
    }
    ASSERT_TRUE(mLink->ReadPage(0x09, 32, status).IsSuccess());
    // mStatus shows at byte 7 and mDiskPackStatus at byte 15.
    EXPECT_EQ(Hex(status), "7A 09 00 0C 00 00 00 20 00 00 00 00 00 00 00 06");

    // A new name and clock through the settings page, read back.
    ByteVector settings(42, 0);
    // A 42-byte page with the header bytes, 0x2A at byte 7 and the name from byte 10 onward, the
    // rest left zero. mClock later reads back 0x2A from byte 7.
    settings[0] = 0x7A;
    settings[1] = 0x05;
    settings[2] = 0x26;
    settings[7] = 0x2A;
    const std::string name = "Renamed over the link";
    std::copy(name.begin(), name.end(), settings.begin() + 10);
    ASSERT_TRUE(mLink->WritePage(0x05, settings).IsSuccess());
    ByteVector served;
    ASSERT_TRUE(mLink->ReadPage(0x05, 58, served).IsSuccess());
    // Even with room for 58 bytes, the unit returns exactly the 42 that were written.
    EXPECT_EQ(served, settings);
    EXPECT_EQ(mUnit.Snapshot().mClock, 0x2Au);

    // The recorded data-out is the page as sent.
    const auto writes = mUnit.Commands(sim::Match::ModeSelect(0x05));
    // The settings write is the only mode select for subpage 0x05 in this test.
    ASSERT_EQ(writes.size(), 1u);
    // The 2A in the CDB is the 42-byte length of the page sent.
    EXPECT_EQ(Hex(writes[0].mCDB), "55 01 3A 05 00 00 00 00 2A 00");
    EXPECT_EQ(writes[0].mDataOut, settings);
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SimScenario, PlainAndSmallOperationsReachTheModel)
{
    // Plain operations with consecutive transaction ids.
    ASSERT_TRUE(mLink->Plain(0x06, 41).IsSuccess());   // identify
    ASSERT_TRUE(mLink->Plain(0x03, 42).IsSuccess());   // restart
    // Operation 0x06 with data 0 0 0 30 sets mIdentifyInterval to 30. Together with the plain
    // identify above, this makes two 0x06 counts.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x06, 43, true, true, 4, {0, 0, 0, 30}).IsSuccess());
    // 0x18 stores dim level 0x3B, which is 59, and 0x21 reads it back.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x18, 44, true, true, 2, {0x00, 0x3B}).IsSuccess());
    ByteVector reply;
    // The 0x21 and 0x20 reads use transaction id 0 and are left out of the id list below.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x21, 0, true, true, 2, {}, &reply).IsSuccess());
    EXPECT_EQ(Hex(reply), "00 3B");
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x20, 0, true, true, 2, {}, &reply).IsSuccess());
    // Operation 0x20 reads 2 here. In LunsAndDrivesComeAndGo it reads 0x29 after unique id 40 is
    // created.
    EXPECT_EQ(Hex(reply), "00 02");
    // Used capacity: 64-bit total and 32-bit partition count.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x0B, 45, true, true, 12,
                                 {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3})
                    .IsSuccess());
    // The two bytes are kept as they were sent, in mCapacityLedPayload.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x08, 46, true, true, 2, {0x01, 0xFF}).IsSuccess());
    // Host buffer: written with its NUL, read back.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x16, 47, true, true, 6, {'h', 'e', 'l', 'l', 'o', 0})
                    .IsSuccess());
    // With a 32768-byte allocation, the unit returns only the six bytes written, NUL included. The
    // model keeps "hello" without the NUL.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x15, 48, true, true, 32768, {}, &reply).IsSuccess());
    EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string("hello", 6));
    // Demo mode through the flash configuration text; the configuration page
    // reports it in the next read.
    const std::string demo = "demomode 1 scalefactor 4";
    ByteVector text(demo.begin(), demo.end());
    // The terminating NUL is sent and counted in the length.
    text.push_back(0);
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x09, 49, true, true, static_cast<uint16_t>(text.size()), text)
                    .IsSuccess());
    ByteVector configuration;
    ASSERT_TRUE(mLink->ReadPage(0x01, 44, configuration).IsSuccess());
    // Bytes 16 to 23 of the configuration page hold demo mode 1, then scale factor 4, each as a
    // 4-byte value.
    EXPECT_EQ(Hex(ByteVector(configuration.begin() + 16, configuration.begin() + 24)), "00 00 00 01 00 00 00 04");
    // The 4-byte form: least significant byte first.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x09, 50, true, true, 4, {0x00, 0x00, 0x00, 0x00}).IsSuccess());

    const sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mIdentifyInterval, 30u);
    EXPECT_EQ(model.mOperationCounts.at(0x06), 2u);
    EXPECT_EQ(model.mOperationCounts.at(0x03), 1u);
    EXPECT_EQ(model.mDimLevel, 59);
    EXPECT_EQ(model.mHostUsedCapacity, 1ull << 32);
    EXPECT_EQ(model.mHostPartitionCount, 3u);
    EXPECT_EQ(Hex(model.mCapacityLedPayload), "01 FF");
    EXPECT_EQ(model.mHostBuffer, "hello");
    // The 4-byte zero write cleared demo mode but left the scale factor that the text set.
    EXPECT_EQ(model.mDemoMode, 0u);
    EXPECT_EQ(model.mScaleFactor, 4u);

    std::vector<int> ids;
    // Only system operations are kept, in arrival order, and the two id-0 reads are skipped.
    for (const sim::RecordedCommand& command : mUnit.Commands())
        if (command.IsSystemOperation() && command.Operation() != 0x20 && command.Operation() != 0x21)
            ids.push_back(command.TransactionId());
    EXPECT_THAT(ids, ElementsAre(41, 42, 43, 44, 45, 46, 47, 48, 49, 50));
    const auto plain = mUnit.Commands(sim::Match::SystemOperation(0x03));
    ASSERT_EQ(plain.size(), 1u);
    // Byte 4, 0x2A, is 42, the restart's transaction id.
    EXPECT_EQ(Hex(plain[0].mCDB), "EA 10 00 03 2A 00 21 00 01 00");
    // The plain operation carries a single zero data-out byte.
    EXPECT_EQ(Hex(plain[0].mDataOut), "00");
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SimScenario, DiagnosticsCatalogAndFilesStreamWithAShortFinalReply)
{
    {
        auto model = mUnit.Lock();
        // Ids 5 and 12 are the ones the catalog lists and the file reads below pass as the extra
        // value.
        model->mDiagnosticFiles = {sim::DiagnosticFile{5, "a.log", Pattern(65536, 1)},
                                   sim::DiagnosticFile{12, "b.log", Pattern(40000, 2)}};
        // 100 legacy bytes are read with extra 0. The 255 locked bytes are read through operation
        // 0x07.
        model->mLegacyDiagnostics = Pattern(100, 3);
        model->mLockedDiagnostics = Pattern(255, 4);
    }
    unsigned requests = 0;
    // Extra 255 asks for the catalog. At 17 bytes it is under 256, so one request ends it.
    const ByteVector catalog = ReadTransfer(kDiagnostics, 255, 7, 2048, &requests);
    EXPECT_EQ(std::string(catalog.begin(), catalog.end()), "5=a.log\n12=b.log\n");
    EXPECT_EQ(requests, 1u);

    // Files under the catalog's id; 65536 bytes end on a chunk boundary, so
    // the unit ends with an empty reply.
    EXPECT_EQ(ReadTransfer(kDiagnostics, 5, 7, 32768, &requests), Pattern(65536, 1));
    EXPECT_EQ(requests, 3u);
    EXPECT_EQ(ReadTransfer(kDiagnostics, 12, 7, 32768, &requests), Pattern(40000, 2));
    EXPECT_EQ(requests, 2u);
    EXPECT_EQ(ReadTransfer(kDiagnostics, 0, 8, 32768, &requests), Pattern(100, 3));
    EXPECT_EQ(requests, 1u);
    // 255 bytes is under 256, so one request ends it. Operation 0x07 is not counted below.
    EXPECT_EQ(ReadTransfer(0x07, 0, 9, 32768, &requests), Pattern(255, 4));

    const auto transfers = mUnit.Commands(sim::Match::SystemOperation(kDiagnostics));
    // One catalog request, three for file 5, two for file 12 and one legacy request make seven.
    ASSERT_EQ(transfers.size(), 7u);
    // Index 1 is file 5's first request, index 2 its continuation and index 3 its empty final
    // reply.
    EXPECT_TRUE(transfers[1].IsFirst());
    EXPECT_FALSE(transfers[2].IsFirst());
    EXPECT_EQ(transfers[2].Extra(), 5);
    EXPECT_EQ(transfers[3].mReplyBytes, 0u);

    // An abort ends the transfer: a continuation after it is refused.
    ByteVector reply;
    // Starts file 5 again under id 10 and reads one chunk.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, kDiagnostics, 10, true, false, 32768, {}, &reply, 5)
                    .IsSuccess());
    // A no-data request with the final argument true aborts transfer 10.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kNoData, kDiagnostics, 10, false, false, 0, {}, nullptr, 5, true)
                    .IsSuccess());
    // The call's result is not asserted. The checks are on the recorded outcome and the protocol
    // error.
    mLink->Operation(SCSIRequest::kDataIn, kDiagnostics, 10, false, false, 32768, {}, &reply, 5);
    EXPECT_EQ(mUnit.Commands().back().mOutcome, sim::Outcome::kCheckCondition);
    EXPECT_THAT(mUnit.ProtocolErrors(), ElementsAre(::testing::HasSubstr("without its transfer")));
}

TEST_P(SimScenario, CommandPassThroughRepliesInChunks)
{
    // The reply to this command text is 5000 bytes.
    mUnit.Lock()->mCommandReplies["show all"] = std::string(5000, 'r');
    const std::string command = "show all";
    ByteVector bytes(command.begin(), command.end());
    // The command text goes out first, under id 60.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, kCommand, 60, true, false,
                                 static_cast<uint16_t>(bytes.size()), bytes)
                    .IsSuccess());
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        ByteVector reply;
        ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, kCommand, 60, i == 0, false, 2048, {}, &reply).IsSuccess());
        sizes.push_back(reply.size());
    }
    // 5000 bytes in 2048-byte reads come as 2048, 2048 and then 5000 - 4096 = 904.
    EXPECT_THAT(sizes, ElementsAre(2048u, 2048u, 904u));
    EXPECT_THAT(mUnit.Snapshot().mCommands, ElementsAre("show all"));
}

TEST_P(SimScenario, FirmwareDownloadIsCheckedByItsStatus)
{
    // A 300-byte header block (its length in bytes 0-3) and a 2500-byte image.
    ByteVector header = Pattern(300, 9);
    // 0x012C is 300, stored big-endian in bytes 0 to 3.
    header[0] = 0;
    header[1] = 0;
    header[2] = 0x01;
    header[3] = 0x2C;
    const ByteVector image = Pattern(2500, 5);
    sim::Firmware next;
    next.mMajor = 2;
    // The firmware the model reports once an install completes.
    mUnit.Lock()->mFirmwareAfterDownload = next;

    auto download = [&](uint8_t id, size_t imageBytes) {
        // 0x0AF0 is 2800, the header and image together.
        ByteVector first = {0, 0, 0x0A, 0xF0};  // 300 + 2500
        first.insert(first.end(), header.begin(), header.end());
        EXPECT_TRUE(mLink->Operation(SCSIRequest::kDataOut, kFirmware, id, true, false,
                                     static_cast<uint16_t>(first.size()), first)
                        .IsSuccess());
        // 2500 bytes go out as 1024, 1024 and 452, three blocks, with only the last flagged as
        // last.
        for (size_t at = 0; at < imageBytes; at += 1024) {
            const size_t count = std::min<size_t>(1024, imageBytes - at);
            ByteVector block(image.begin() + at, image.begin() + at + count);
            EXPECT_TRUE(mLink->Operation(SCSIRequest::kDataOut, kFirmware, id, false, at + count >= imageBytes,
                                         static_cast<uint16_t>(count), block)
                            .IsSuccess());
        }
        ByteVector status;
        EXPECT_TRUE(mLink->Operation(SCSIRequest::kDataIn, kFirmwareStatus, id, true, true, 8, {}, &status).IsSuccess());
        return status;
    };

    // A status of 01 is a completed install, after which the model reports major 2 and one
    // install.
    EXPECT_EQ(Hex(download(20, 2500)), "01 00 00 00 00 00 00 00");
    sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mFirmwareInstalls, 1u);
    EXPECT_EQ(model.mFirmware.mMajor, 2);
    EXPECT_EQ(model.mFirmwareDownload.mHeader, header);
    EXPECT_EQ(model.mFirmwareDownload.mImage, image);
    EXPECT_EQ(model.mFirmwareDownload.mBlocks, 3u);

    // An image that falls short of what the header request announced.
    EXPECT_EQ(Hex(download(21, 2000)), "02 00 00 00 00 00 00 00");
    // The short image, 1024 and 976 bytes against the 2800 announced, reports 02 and installs
    // nothing more.
    EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, 1u);
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SimScenario, ExtendedLunListsSplitOverSeveralReplies)
{
    {
        auto model = mUnit.Lock();
        // There is room for 16 LUNs. The default LUN plus six added makes seven, numbered 0 to 6.
        model->mMaxLuns = 16;
        for (int i = 0; i < 6; ++i)
            model->AddLun(1000000ull * (i + 2));
        // Each list reply carries at most three records.
        model->mLunsPerReply = 3;
        model->mLuns[2].mInitiators = {sim::Initiator{"iqn.host:one", 0x0A000005},
                                       sim::Initiator{"iqn.host:two", 0x0A000006}};
        model->mLuns[2].mFlags = 0x04;
    }
    // 0x81 from LUN index 1 over LUNs 0 to 6, three records a reply: 1-3,
    // then 4-6 with the last-reply bit.
    std::vector<int> starts;
    std::vector<int> numbers;
    // The transaction-id byte carries the LUN index that the list starts from.
    uint8_t next = 1;
    // The loop allows up to five replies and stops on the last-reply bit in byte 2.
    for (int reply = 0; reply < 5; ++reply) {
        ByteVector data;
        starts.push_back(next);
        ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x81, next, true, true, ListBuffer(), {}, &data)
                        .IsSuccess());
        ASSERT_GE(data.size(), 3u);
        EXPECT_EQ(data[0], 1);
        const size_t count = data[1];
        // Each reply has byte 0 set to 1, byte 1 holding the record count and byte 2 the flags,
        // followed by 285-byte records whose first byte is the LUN number.
        ASSERT_EQ(data.size(), 3 + 285 * count);
        for (size_t k = 0; k < count; ++k)
            numbers.push_back(data[3 + 285 * k]);
        if (data[2] & 1)
            break;
        // The next start is one past the last LUN number received.
        next = static_cast<uint8_t>(numbers.back() + 1);
    }
    EXPECT_THAT(starts, ElementsAre(1, 4));
    EXPECT_THAT(numbers, ElementsAre(1, 2, 3, 4, 5, 6));

    // 0x83 in the extended form: LUN 2's record is followed by its two
    // names and two addresses, so the next record starts 741 bytes on.
    ByteVector data;
    // Extra value 1 selects the extended form.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x83, 2, true, true, 31744, {}, &data, 1).IsSuccess());
    // 741 is 285 + 2 * 224 for the names + 2 * 4 for the addresses. The two following records have
    // no initiators and take 285 bytes each.
    ASSERT_EQ(data.size(), 3u + 741 + 285 + 285);
    EXPECT_EQ(Hex(ByteVector(data.begin(), data.begin() + 3)), "02 03 00");
    const size_t lun2 = 3;
    EXPECT_EQ(data[lun2], 2);
    EXPECT_EQ(data[lun2 + 263], 2);     // initiators
    EXPECT_EQ(data[lun2 + 264], 0x04);  // flags
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[lun2 + 285])), "iqn.host:one");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[lun2 + 285 + 224])), "iqn.host:two");
    EXPECT_EQ(Hex(ByteVector(data.begin() + lun2 + 285 + 448, data.begin() + lun2 + 741)), "0A 00 00 05 0A 00 00 06");
    EXPECT_EQ(data[lun2 + 741], 3);

    // 0x84: the initiators of LUN 2.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x84, 2, true, true, 31744, {}, &data).IsSuccess());
    // An 8-byte header, then two 224-byte names from offset 8 and two 4-byte addresses from offset
    // 456, which is 8 + 2 * 228 bytes.
    ASSERT_EQ(data.size(), 8u + 2 * 228);
    EXPECT_EQ(Hex(ByteVector(data.begin(), data.begin() + 4)), "01 00 00 02");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[8 + 224])), "iqn.host:two");
    EXPECT_EQ(Hex(ByteVector(data.begin() + 456, data.end())), "0A 00 00 05 0A 00 00 06");
    // For LUN 9, which does not exist, the reply is eight zero bytes rather than a failure.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x84, 9, true, true, 31744, {}, &data).IsSuccess());
    EXPECT_EQ(Hex(data), "00 00 00 00 00 00 00 00");
}

TEST_P(SimScenario, LunsAndDrivesComeAndGo)
{
    // Create: size, flags, 0, unique id 40; delete by unique id and number.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x12, 0, true, true, 12,
                                 {0, 0, 0, 0, 0x40, 0, 0, 0, 0x01, 0, 0x00, 0x28})
                    .IsSuccess());
    ByteVector luns;
    ASSERT_TRUE(mLink->ReadPage(0x04, 173, luns).IsSuccess());
    // A 5-byte header plus a 19-byte record for each of the two LUNs, with byte 4 counting them.
    ASSERT_EQ(luns.size(), 5u + 2 * 19);
    EXPECT_EQ(luns[4], 2);
    // The new LUN's record starts at 24, which is 5 + 19.
    EXPECT_EQ(Hex(ByteVector(luns.begin() + 24, luns.begin() + 35)), "00 11 01 00 00 00 00 40 00 00 00");
    ByteVector next;
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x20, 0, true, true, 2, {}, &next).IsSuccess());
    // 0x29 is one past the unique id 40 just used.
    EXPECT_EQ(Hex(next), "00 29");
    // The same unique id again is refused.
    EXPECT_FALSE(mLink->Operation(SCSIRequest::kDataOut, 0x12, 0, true, true, 12,
                                  {0, 0, 0, 0, 0x40, 0, 0, 0, 0x01, 0, 0x00, 0x28})
                     .IsSuccess());
    // Deletes by unique id 0x0028 and LUN number 1. Repeating the delete is refused once the LUN
    // is gone.
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataOut, 0x13, 0, true, true, 4, {0x00, 0x28, 0x01, 0x00}).IsSuccess());
    EXPECT_FALSE(mLink->Operation(SCSIRequest::kDataOut, 0x13, 0, true, true, 4, {0x00, 0x28, 0x01, 0x00})
                     .IsSuccess());
    EXPECT_EQ(mUnit.Snapshot().mLuns.size(), 1u);

    // Remove the drive of bay 2: the slot page shows the bay empty; insert
    // brings it back. The answer word is least significant byte first.
    auto driveCommand = [&](uint8_t subpage, uint8_t slot, ByteVector& reply) {
        // 5A 08 3A E1/E2 slot 00 00 00 08 00, built as the session builds it.
        struct DriveRequest : SCSIRequest {
            // The request is built through constructSCSIRequest as session requests are, with an
            // 8-byte data-in.
            DriveRequest(uint8_t sub, uint8_t slotId)
            {
                const uint8_t cdb[10] = {0x5A, 0x08, 0x3A, sub, slotId, 0, 0, 0, 8, 0};
                constructSCSIRequest(cdb, 10, kDataIn, 8, nullptr);
            }
        } request(subpage, slot);
        return mLink->Execute(request, &reply);
    };
    ByteVector reply;
    // E2 removes the drive and answers 0 in byte 4.
    ASSERT_TRUE(driveCommand(0xE2, 2, reply).IsSuccess());
    EXPECT_EQ(Hex(reply), "7A E2 00 04 00 00 00 00");
    ByteVector slots;
    ASSERT_TRUE(mLink->ReadPage(0x03, 880, slots).IsSuccess());
    // Bay records are 72 bytes each after a 5-byte header, so bay 2 starts at 149. Bytes 3 to 19
    // of an empty bay's record are zero.
    const size_t bay2 = 5 + 72 * 2;
    EXPECT_EQ(Hex(ByteVector(slots.begin() + bay2 + 3, slots.begin() + bay2 + 20)),
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    ASSERT_TRUE(driveCommand(0xE2, 2, reply).IsSuccess());
    // A second removal from the now empty bay answers 1.
    EXPECT_EQ(Hex(reply), "7A E2 00 04 01 00 00 00");
    ASSERT_TRUE(driveCommand(0xE1, 2, reply).IsSuccess());
    EXPECT_EQ(Hex(reply), "7A E1 00 04 00 00 00 00");
    ASSERT_TRUE(mLink->ReadPage(0x03, 880, slots).IsSuccess());
    // After the insert, byte 19 of bay 2's record is 1 again.
    EXPECT_EQ(slots[bay2 + 19], 1);
    // Slot 9 passes if the request fails or comes back with no data.
    EXPECT_FALSE(driveCommand(0xE1, 9, reply).IsSuccess() && !reply.empty());
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

// Runs every scenario once over each of the three transports, and each instance is named with
// simtest::Name.
INSTANTIATE_TEST_SUITE_P(AllTransports, SimScenario,
                         ::testing::Values(sim::Transport::kPassThrough, sim::Transport::kAta,
                                           sim::Transport::kManagementLink),
                         [](const ::testing::TestParamInfo<sim::Transport>& testInfo) { return simtest::Name(testInfo.param); });

}  // namespace
