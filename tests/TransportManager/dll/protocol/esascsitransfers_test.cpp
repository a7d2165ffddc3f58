// The long transfers of the device session against the simulated unit:
// diagnostics files, the catalog and the locked diagnostics from the unit into
// host files, and firmware images from a host file to the unit with its
// progress events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "TransportManager/dll/protocol/Firmware.h"
#include "session_support.h"
#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UXMLDocument.h"
#include "tests/common/TraceCapture.h"

using sessiontest::ByteVector;
using sessiontest::Hex;
using sessiontest::Operations;
using sessiontest::ReadFile;
using sessiontest::SimSession;
using sessiontest::TempFolder;
using sessiontest::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Operation codes that Operations() filters the recorded commands by. They also appear as the
// fourth CDB byte in the expected hex strings below: 04 for the catalog, 70 for the firmware
// header and 71 for the firmware status.
constexpr uint8_t kDiagnostics = 0x04;
constexpr uint8_t kLockedDiagnostics = 0x07;
constexpr uint8_t kFirmware = 0x70;
constexpr uint8_t kFirmwareStatus = 0x71;

// Deterministic content where byte i is seed + 13i + i/512, kept to 8 bits. Because 13·512 is a
// multiple of 256, byte 512 is seed+1 where byte 0 is seed. Data written 512 bytes off its place
// therefore compares unequal.
ByteVector Pattern(size_t size, uint8_t seed)
{
    ByteVector bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return bytes;
}

// The session API takes wide paths, while the helpers and the trace use narrow ones.
std::wstring Wide(const std::string& path) { return toWideString(path); }

// Each parameterised test runs against one transport, with a fresh simulated unit and temporary
// folder per test.
class Transfers : public ::testing::TestWithParam<sim::Transport> {
protected:
    // Tests set what the unit returns through Lock() and read back the commands it recorded.
    sim::SimulatedUnit mUnit;
    TempFolder mFolder;
};

// Instantiates every TEST_P once for each of the three transports, with the test name derived from
// the transport.
INSTANTIATE_TEST_SUITE_P(Transports, Transfers,
                         ::testing::Values(sim::Transport::kPassThrough, sim::Transport::kAta,
                                           sim::Transport::kManagementLink),
                         [](const auto& testInfo) { return sessiontest::Name(testInfo.param); });

// ------------------------------------------------------------------ diagnostics

TEST_P(Transfers, ADiagnosticsFileEndsOnAShortFirstReplyOrAShorterLaterOne)
{
    // Each case pairs a size of legacy diagnostics with the number of diagnostics requests that
    // size must take.
    struct Case {
        size_t size;
        size_t requests;
    };
    // Each request asks for 32768 bytes. A first reply of 255 bytes ends the transfer, while one
    // of 256 does not, so 256 needs a second, empty reply. 65536 bytes takes two full replies and
    // one empty one. 66536 bytes takes two full replies and a 1000-byte one, which ends the
    // transfer because it is shorter than the 32768 asked.
    const Case cases[] = {{0, 1}, {255, 1}, {256, 2}, {32768, 2}, {65536, 3}, {32768 + 32768 + 1000, 3}};
    SimSession session(mUnit, GetParam());
    for (const Case& c : cases) {
        // Seeding the pattern with the size gives each case different content, so a file left over
        // from an earlier case cannot pass.
        const ByteVector content = Pattern(c.size, static_cast<uint8_t>(c.size));
        mUnit.Lock()->mLegacyDiagnostics = content;
        // Clearing the record makes Operations() count only this case's requests.
        mUnit.ClearCommands();
        const std::string path = mFolder.File("diag" + std::to_string(c.size));
        // The second argument becomes each request's transaction id. The first becomes its extra
        // byte, as the catalog test shows with 12.
        ASSERT_TRUE(session->getDiagnosticsFile(0, 0x5C, Wide(path)).IsSuccess()) << c.size;
        EXPECT_EQ(ReadFile(path), content) << c.size;
        const auto requests = Operations(mUnit, kDiagnostics);
        ASSERT_EQ(requests.size(), c.requests) << c.size;
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].mDirection, sim::Direction::kIn);
            // 0x80 in the third CDB byte goes with the in direction here and in the catalog and
            // status CDBs. The firmware download, which sends data, has 00 there.
            EXPECT_EQ(requests[i].Byte(2), 0x80);
            EXPECT_EQ(requests[i].TransactionId(), 0x5C);
            // 0x20 in CDB byte 6 marks only the opening request of a transfer; continuations carry
            // 0x00.
            EXPECT_EQ(requests[i].Byte(6), i == 0 ? 0x20 : 0x00) << c.size;
            // Every request asks for the full 32768 bytes, whatever remains to be read.
            EXPECT_EQ(requests[i].TransferLength(), 32768);
            EXPECT_EQ(requests[i].Extra(), 0);
        }
    }
    // The largest case must have appended its 1000-byte tail after the two full chunks.
    EXPECT_EQ(ReadFile(mFolder.File("diag66536")).size(), 66536u);
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST(DiagnosticsTransfer, TheCatalogIdCarriesOverToTheFiles)
{
    sim::SimulatedUnit unit;
    TempFolder folder;
    {
        auto model = unit.Lock();
        // Each entry is a number, a name and content. The catalog lists them as "number=name"
        // lines in insertion order.
        model->mDiagnosticFiles.push_back({5, "a.log", Pattern(100, 1)});
        model->mDiagnosticFiles.push_back({12, "b.log", Pattern(40000, 2)});
    }
    SimSession session(unit, sim::Transport::kPassThrough);
    Buffer catalog;
    // The catalog call returns the transaction id it used, or -1 when the unit refuses.
    const int id = session->getDiagnosticsCatalog(catalog);
    ASSERT_GE(id, 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(catalog.get()), catalog.mSize), "5=a.log\n12=b.log\n");
    const auto catalogRequests = Operations(unit, kDiagnostics);
    ASSERT_EQ(catalogRequests.size(), 1u);
    // Byte 4 is left out of the comparison, and the transaction id is checked on its own. Bytes
    // 7–8 read 08 00, asking 2048 bytes; the firmware header's 03 EC likewise equals its 1004-byte
    // payload. The catalog request ends with 0xFF.
    EXPECT_EQ(Hex(catalogRequests[0].mCDB.data(), 4) + " " + Hex(catalogRequests[0].mCDB.data() + 5, 5),
              "EA 10 80 04 00 20 08 00 FF");
    EXPECT_EQ(catalogRequests[0].TransactionId(), id);

    unit.ClearCommands();
    const std::string path = folder.File("b.log");
    // The file request reuses the catalog's transaction id and names entry 12. 40000 bytes takes
    // two replies, 32768 and 7232.
    ASSERT_TRUE(session->getDiagnosticsFile(12, static_cast<uint8_t>(id), Wide(path)).IsSuccess());
    EXPECT_EQ(ReadFile(path), Pattern(40000, 2));
    for (const auto& request : Operations(unit, kDiagnostics)) {
        EXPECT_EQ(request.TransactionId(), id);
        EXPECT_EQ(request.Extra(), 12);
    }

    // A refused catalog read answers -1.
    TraceCapture trace(UTrace::kTraceError);
    // The fault refuses the next diagnostics operation with a check condition.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kDiagnostics)));
    Buffer none;
    EXPECT_EQ(session->getDiagnosticsCatalog(none), -1);
    EXPECT_TRUE(trace.Contains("ESASCSISession::uploadDiagnosticsCatalog - execute failure = 0x1"));
}

TEST(DiagnosticsTransfer, FilesAreWrittenWholeAndLinksAreNotFollowed)
{
    sim::SimulatedUnit unit;
    TempFolder folder;
    unit.Lock()->mLegacyDiagnostics = Pattern(300, 3);
    SimSession session(unit, sim::Transport::kPassThrough);

    // An older, longer file is replaced whole.
    const std::string path = folder.File("diag.txt");
    // Writing a longer file first shows the session truncates: 5000 old bytes must not trail the
    // 300 new ones.
    WriteFile(path, Pattern(5000, 9));
    ASSERT_TRUE(session->getDiagnosticsFile(0, 1, Wide(path)).IsSuccess());
    EXPECT_EQ(ReadFile(path), Pattern(300, 3));

    // A link planted at the path is not followed; its target stays as it was.
    const std::string target = folder.File("target");
    WriteFile(target, ByteVector{'k', 'e', 'e', 'p'});
    const std::string link = folder.File("link.txt");
    // The link points at an existing file, and the transfer through it must fail without writing
    // to that file.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    TraceCapture trace(UTrace::kTraceError);
    const TWXError result = session->getDiagnosticsFile(0, 2, Wide(link));
    // The result carries the raw errno ELOOP under component 0, not a session error code.
    EXPECT_EQ(result.GetCode(), static_cast<uint32_t>(ELOOP));
    EXPECT_EQ(result.GetComponent(), 0);
    EXPECT_EQ(ReadFile(target), (ByteVector{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(trace.Contains("ESASCSISession::getDiagnosticsFile() - Failed to open " + link +
                               " with error: " + std::to_string(ELOOP)));
}

TEST(DiagnosticsTransfer, AFileThatCannotBeWrittenAbortsTheTransferOnTheUnit)
{
    // Writes to /dev/full fail with ENOSPC, errno 28, which the trace shows as 0x1c.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    sim::SimulatedUnit unit;
    unit.Lock()->mLegacyDiagnostics = Pattern(40000, 4);
    SimSession session(unit, sim::Transport::kPassThrough);
    TraceCapture trace(UTrace::kTraceError);
    // The write failure surfaces as code 1, while the trace keeps the errno.
    EXPECT_EQ(session->getDiagnosticsFile(0, 0x33, L"/dev/full").GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::uploadDiagnostics - writing diagnostics failed with error 0x1c"));
    const auto requests = Operations(unit, kDiagnostics);
    // 40000 bytes would need two reads. The first read's write fails, so the second command is the
    // abort rather than a further read.
    ASSERT_EQ(requests.size(), 2u);
    const sim::RecordedCommand& abort = requests[1];
    EXPECT_TRUE(abort.IsAbort());
    EXPECT_FALSE(abort.IsFirst());
    EXPECT_EQ(abort.TransactionId(), 0x33);
    EXPECT_EQ(abort.TransferLength(), 0);
    // The abort moves no data in, carries length 0 and is not marked first, but keeps the
    // transfer's transaction id.
    EXPECT_NE(abort.mDirection, sim::Direction::kIn);
}

TEST(DiagnosticsTransfer, UploadAddsTheLockedDiagnosticsAndRetriesThemOnceAfterTheWait)
{
    sim::SimulatedUnit unit;
    TempFolder folder;
    {
        auto model = unit.Lock();
        model->mLegacyDiagnostics = Pattern(1000, 5);
        model->mLockedDiagnostics = Pattern(700, 6);
    }
    SimSession session(unit, sim::Transport::kPassThrough);
    std::vector<unsigned> waits;
    // The injected wait records the seconds asked for instead of sleeping.
    session->setRetryWait([&](unsigned seconds) { waits.push_back(seconds); });
    ByteVector both = Pattern(1000, 5);
    const ByteVector locked = Pattern(700, 6);
    // The upload file must hold the legacy diagnostics followed directly by the locked ones.
    both.insert(both.end(), locked.begin(), locked.end());

    const std::string path = folder.File("upload");
    ASSERT_TRUE(session->uploadDiagnostics(Wide(path)).IsSuccess());
    EXPECT_EQ(ReadFile(path), both);
    EXPECT_THAT(waits, IsEmpty());
    const auto files = Operations(unit, kDiagnostics);
    const auto lockedRequests = Operations(unit, kLockedDiagnostics);
    // 700 locked bytes give a 700-byte reply, which is not short enough to end a first reply, so
    // an empty second reply follows.
    ASSERT_EQ(lockedRequests.size(), 2u);
    // The locked read takes the next transaction id after the file read. Comparing as uint8_t lets
    // a wrap from 255 to 0 still count as one.
    EXPECT_EQ(static_cast<uint8_t>(lockedRequests[0].TransactionId() - files[0].TransactionId()), 1);
    // Inside the upload, the locked read's extra byte is 0; on its own it is 255.
    EXPECT_EQ(lockedRequests[0].Extra(), 0);

    // Refused once: retried after the wait under a new id.
    unit.ClearCommands();
    // A one-shot refusal triggers a 300-second wait and a retry under the next id. That makes
    // three locked requests: the refused one plus two for the 700 bytes.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kLockedDiagnostics)));
    TraceCapture trace(UTrace::kTraceError);
    ASSERT_TRUE(session->uploadDiagnostics(Wide(path)).IsSuccess());
    EXPECT_EQ(ReadFile(path), both);
    EXPECT_THAT(waits, ElementsAre(300u));
    const auto retried = Operations(unit, kLockedDiagnostics);
    ASSERT_EQ(retried.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(retried[1].TransactionId() - retried[0].TransactionId()), 1);
    EXPECT_TRUE(
        trace.Contains("ESASCSISession::uploadDiagnostics - DO_ESA_LOCKEDDIAGS failed on 1st attempt.  Error = 0x1"));
    EXPECT_FALSE(trace.Contains("2nd attempt"));

    // Refused twice: still not the caller's failure.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kLockedDiagnostics)).Times(2));
    EXPECT_TRUE(session->uploadDiagnostics(Wide(path)).IsSuccess());
    EXPECT_EQ(ReadFile(path), Pattern(1000, 5));
    EXPECT_TRUE(
        trace.Contains("ESASCSISession::uploadDiagnostics - DO_ESA_LOCKEDDIAGS failed on 2nd attempt.  Error = 0x1"));

    // The file transfer's failure is the result.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kDiagnostics)));
    // A refused file transfer fails the whole upload with code 1.
    EXPECT_EQ(session->uploadDiagnostics(Wide(path)).GetCode(), 1u);
    // A path in a missing folder also gives code 1, and the trace records errno 2.
    EXPECT_EQ(session->uploadDiagnostics(Wide(folder.File("missing/upload"))).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::uploadDiagnostics - Error 2"));
}

TEST(DiagnosticsTransfer, ARetryOfTheLockedDiagnosticsReplacesWhatTheFailedAttemptWrote)
{
    sim::SimulatedUnit unit;
    TempFolder folder;
    {
        auto model = unit.Lock();
        model->mLegacyDiagnostics = Pattern(1000, 5);
        model->mLockedDiagnostics = Pattern(40000, 6);
    }
    SimSession session(unit, sim::Transport::kPassThrough);
    // A no-op wait keeps the retry from sleeping.
    session->setRetryWait([](unsigned) {});
    // The first attempt gets its first chunk, then the unit refuses the second.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kLockedDiagnostics)).Skip(1));

    const std::string path = folder.File("upload");
    ASSERT_TRUE(session->uploadDiagnostics(Wide(path)).IsSuccess());
    ByteVector expected = Pattern(1000, 5);
    const ByteVector locked = Pattern(40000, 6);
    expected.insert(expected.end(), locked.begin(), locked.end());
    // The retry's 40000 bytes replace the failed attempt's 32768 instead of following them, so the
    // file is exactly 41000 bytes.
    EXPECT_EQ(ReadFile(path), expected);
}

TEST(DiagnosticsTransfer, LockedDiagnosticsAloneAskWithExtraByte255)
{
    sim::SimulatedUnit unit;
    TempFolder folder;
    unit.Lock()->mLockedDiagnostics = Pattern(100, 7);
    SimSession session(unit, sim::Transport::kManagementLink);
    const std::string path = folder.File("vxLockedDiags.txt");
    // The standalone call sends extra byte 255, against 0 inside uploadDiagnostics.
    ASSERT_TRUE(session->doEsaLockedDiags(Wide(path)).IsSuccess());
    EXPECT_EQ(ReadFile(path), Pattern(100, 7));
    EXPECT_EQ(Operations(unit, kLockedDiagnostics).at(0).Extra(), 255);

    TraceCapture trace(UTrace::kTraceError);
    // An unopenable path gives code 1, and both the session's trace and PrintError carry errno 2.
    EXPECT_EQ(session->doEsaLockedDiags(Wide(folder.File("no/such/file"))).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("Error 2 in ESASCSISession::doEsaLockedDiags => "));
    EXPECT_TRUE(trace.Contains("SCSISession::PrintError - errno = 2"));
}

// ------------------------------------------------------------------ firmware

// A firmware file: the header of n bytes (its length, its version, the image
// length where the version keeps it), then the image.
ByteVector FirmwareFile(uint32_t headerLength, uint32_t version, size_t imageLength, uint32_t announced)
{
    // The pattern fills header and image; the fields below then overwrite their places in the
    // header.
    ByteVector file = Pattern(headerLength + imageLength, 0x40);
    // Writes big-endian, and skips any field that would run past the end of the file. This lets
    // tiny or truncated files be built without overflow.
    auto put32 = [&](size_t at, uint32_t value) {
        if (at + 4 > file.size())
            return;
        file[at] = static_cast<uint8_t>(value >> 24);
        file[at + 1] = static_cast<uint8_t>(value >> 16);
        file[at + 2] = static_cast<uint8_t>(value >> 8);
        file[at + 3] = static_cast<uint8_t>(value);
    };
    put32(0, headerLength);
    put32(4, version);
    // Version 0 or 1 keeps the image length at offset 280, later versions at 44. A 100-byte
    // version-0 header therefore has no room for it.
    put32(version <= 1 ? 280 : 44, announced);
    return file;
}

// The progress values of the recorded events, after checking their documents.
std::vector<int> ProgressValues(const sessiontest::RecordingServices& services, const std::wstring& esaID)
{
    std::vector<int> values;
    // Every event must name the same unit and be an ESATMSpecific document. Its progress element
    // gives the value recorded.
    for (const auto& [id, xml] : services.mEvents) {
        EXPECT_EQ(id, esaID);
        UXMLDocument document;
        EXPECT_TRUE(document.LoadXML(xml));
        EXPECT_EQ(document.mRoot.GetTagName(), "ESATMSpecific");
        EXPECT_EQ(document.mRoot["mESAID"].GetNodeTextW(), esaID);
        values.push_back(static_cast<int>(document.mRoot["ESATMFirmwareInstallProgress"].GetNodeLong()));
    }
    return values;
}

TEST_P(Transfers, FirmwareGoesAsHeaderBlocksAndStatusWithProgressUpToOneFinal100)
{
    // On the ATA transport the session moves 1 KiB blocks instead of 32 KiB ones.
    const bool ata = GetParam() == sim::Transport::kAta;
    // eSATA moves 1 KiB blocks: a smaller image keeps the test short.
    const uint32_t headerLength = 1000;
    const size_t fileSize = ata ? 40000 : 1000000;
    const size_t imageLength = fileSize - headerLength;
    // Version 2 puts the announced image length at offset 44. It is set to the real length, so the
    // unit sees a consistent file.
    const ByteVector file = FirmwareFile(headerLength, 2, imageLength, static_cast<uint32_t>(imageLength));
    const std::string path = mFolder.File("image.qlf");
    WriteFile(path, file);

    SimSession session(mUnit, GetParam());
    mUnit.ClearCommands();
    sessiontest::RecordingServices services;
    TraceCapture trace(UTrace::kTraceSimple);
    ASSERT_TRUE(session->installFirmware(L"ESA-1", Wide(path), &services).IsSuccess());

    const auto requests = Operations(mUnit, kFirmware);
    const size_t blockSize = ata ? 1024 : 32768;
    // Ceiling division. 999000 image bytes in 32768-byte blocks gives 31 blocks. 39000 in
    // 1024-byte blocks gives 39, the last being 39000 − 38·1024 = 88.
    const size_t blocks = (imageLength + blockSize - 1) / blockSize;
    ASSERT_EQ(requests.size(), 1 + blocks);
    const uint8_t id = requests[0].TransactionId();
    // The header request: the total of header and image, then the header block.
    EXPECT_EQ(Hex(requests[0].mCDB.data(), 4) + " " + Hex(requests[0].mCDB.data() + 5, 5),
              "EA 10 00 70 00 20 03 EC 00");
    ASSERT_EQ(requests[0].mDataOut.size(), 1004u);
    // The total is big-endian: 0x9C40 is 40000 and 0x0F4240 is 1000000, the size of the whole
    // file.
    EXPECT_EQ(Hex(requests[0].mDataOut.data(), 4), ata ? "00 00 9C 40" : "00 0F 42 40");
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + headerLength, requests[0].mDataOut.begin() + 4));
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].TransactionId(), id);
        EXPECT_FALSE(requests[i].IsFirst());
        // Only the final block is marked last. Each block is full except the final one, which
        // carries the remainder.
        EXPECT_EQ(requests[i].IsLast(), i == blocks) << i;
        EXPECT_EQ(requests[i].TransferLength(), i == blocks ? imageLength - (blocks - 1) * blockSize : blockSize);
    }
    if (!ata) {
        // 999000 − 30·32768 = 15960.
        EXPECT_EQ(requests.back().TransferLength(), 15960);
    }
    const auto status = Operations(mUnit, kFirmwareStatus);
    ASSERT_EQ(status.size(), 1u);
    // One status read of 8 bytes, under the download's transaction id, with 0x21 in byte 6.
    EXPECT_EQ(Hex(status[0].mCDB.data(), 4) + " " + Hex(status[0].mCDB.data() + 5, 5), "EA 10 80 71 00 21 00 08 00");
    EXPECT_EQ(status[0].TransactionId(), id);

    const sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mFirmwareInstalls, 1u);
    // The unit keeps only what follows the header as the image.
    EXPECT_EQ(model.mFirmwareDownload.mImage, ByteVector(file.begin() + headerLength, file.end()));

    const std::vector<int> progress = ProgressValues(services, L"ESA-1");
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 1);
    // Progress never falls, and reaches 100 exactly once, as the last event.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(trace.Contains("ESASCSISession::installFirmware calling downloadSystemOperation"));
    EXPECT_TRUE(trace.Contains("\tresult[0]"));
    // The 1 KiB message is traced only on the ATA transport.
    EXPECT_EQ(trace.Contains("ESASCSISession::downloadSystemOperation - This is eSATA (OS X), use 1K buffers"), ata);
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST(FirmwareDownload, ProgressFollowsTheBytesSentWithTheHeaderIncluded)
{
    // 1000 header bytes and 31 blocks of a 1,000,000-byte file: after block k
    // the share is (1000 + 32768 k) / 1,000,000. Events go out on every second
    // rise after the third, and once at 100.
    sim::SimulatedUnit unit;
    TempFolder folder;
    // Version 3 keeps the image length at offset 44, like version 2.
    WriteFile(folder.File("f"), FirmwareFile(1000, 3, 999000, 999000));
    SimSession session(unit, sim::Transport::kPassThrough);
    sessiontest::RecordingServices services;
    ASSERT_TRUE(session->installFirmware(L"E", Wide(folder.File("f")), &services).IsSuccess());
    std::vector<int> expected;
    for (int k = 3; k <= 29; k += 2)
        expected.push_back(static_cast<int>((1000 + 32768LL * k) * 100 / 1000000));
    expected.push_back(100);
    EXPECT_EQ(ProgressValues(services, L"E"), expected);
}

TEST_P(Transfers, AFirmwareFileOfOnlyItsHeaderSendsOneEmptyLastBlock)
{
    // A version-1 header of 300 bytes has room for the image length at offset 280, announced as 0.
    WriteFile(mFolder.File("f"), FirmwareFile(300, 1, 0, 0));
    SimSession session(mUnit, GetParam());
    sessiontest::RecordingServices services;
    ASSERT_TRUE(session->installFirmware(L"E", Wide(mFolder.File("f")), &services).IsSuccess());
    const auto requests = Operations(mUnit, kFirmware);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].IsLast());
    EXPECT_EQ(requests[1].TransferLength(), 0);
    // An empty image still ends in exactly one event at 100.
    EXPECT_EQ(ProgressValues(services, L"E"), std::vector<int>{100});
    EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, 1u);
}

TEST(FirmwareDownload, HeadersThatCannotBeSentFailBeforeAnythingGoesOut)
{
    struct Case {
        const char* name;
        ByteVector file;
        const char* trace;
    };
    // The header declares 500 bytes, but the file is cut to 300. After the 4-byte length field,
    // 296 bytes remain, as the message reports.
    ByteVector truncated = FirmwareFile(500, 2, 0, 0);
    truncated.resize(300);
    // The cases cover a length field too short to read, a header over 1 MiB, and 65532 + 4 bytes
    // exceeding what a single request carries. They also cover a header too small for its fields,
    // a version-0 header without offset 280, and a truncated file.
    const Case cases[] = {
        {"two bytes", ByteVector{0, 0}, "Firmware::getHeader - Invalid firmware file. Only 2 bytes available in length field!"},
        {"over 1 MiB", FirmwareFile(2000000, 2, 0, 0),
         "Firmware::getHeader - Invalid firmware file. Too large header size 2000000 bytes."},
        {"over the transfer length", FirmwareFile(65532, 2, 10, 10),
         "Firmware::getHeader - Invalid firmware file. Too large header size 65532 bytes."},
        {"shorter than its version", FirmwareFile(3, 2, 10, 10), "Too small header size 3 bytes."},
        {"no room for the image length", FirmwareFile(100, 0, 10, 10), "Header of version 0 too small (100 bytes)."},
        {"cut short", truncated,
         "Firmware::getHeader - Invalid firmware file. Only 296 bytes available in the rest of the header!"},
    };
    sim::SimulatedUnit unit;
    TempFolder folder;
    SimSession session(unit, sim::Transport::kPassThrough);
    // Clearing here means any command recorded across all cases would show that something went out
    // before validation.
    unit.ClearCommands();
    for (const Case& c : cases) {
        WriteFile(folder.File("f"), c.file);
        TraceCapture trace(UTrace::kTraceError);
        EXPECT_EQ(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).GetCode(), 1u) << c.name;
        EXPECT_TRUE(trace.Contains(c.trace)) << c.name;
        EXPECT_TRUE(trace.Contains("ESASCSISession::downloadSystemOperation - Problem getting firmware header ..."))
            << c.name;
    }
    // Every rejected header left the unit untouched.
    EXPECT_THAT(unit.Commands(), IsEmpty());

    // The largest header that fits the transfer length goes out whole.
    WriteFile(folder.File("f"), FirmwareFile(65531, 2, 100, 100));
    ASSERT_TRUE(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).IsSuccess());
    const auto requests = Operations(unit, kFirmware);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].TransferLength(), 65535);
}

TEST(FirmwareDownload, RefusalsAndTheUnitsVerdict)
{
    sim::SimulatedUnit unit;
    TempFolder folder;
    WriteFile(folder.File("f"), FirmwareFile(300, 1, 70000, 70000));
    SimSession session(unit, sim::Transport::kPassThrough);
    TraceCapture trace(UTrace::kTraceError);

    // The unit reports status 02, which the session treats as a failed upgrade and traces as
    // "result: 02".
    unit.Lock()->mFirmwareStatusOverride = 2;
    EXPECT_EQ(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::downloadSystemOperation - Upgrade failed ... result: 02"));
    unit.Lock()->mFirmwareStatusOverride.reset();

    unit.ClearCommands();
    // Refusing the header request stops the download before any block is sent.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kFirmware)));
    EXPECT_EQ(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::downloadSystemOperation - Send header failed"));
    EXPECT_EQ(Operations(unit, kFirmware).size(), 1u);

    unit.ClearCommands();
    // Skip(2) lets the header and the first of three blocks (32768, 32768, 4464) through and
    // refuses the second block. Three firmware operations are recorded, and the status is never
    // asked.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kFirmware)).Skip(2));
    EXPECT_EQ(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::downloadSystemOperation - Unable to execute the SCSI request ..."));
    EXPECT_EQ(Operations(unit, kFirmware).size(), 3u);
    EXPECT_THAT(Operations(unit, kFirmwareStatus), IsEmpty());

    // A refused status read fails the install even though every block was sent.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kFirmwareStatus)));
    EXPECT_EQ(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::downloadSystemOperation - GetFirmwareStatus failed."));
    // A status reply of zero bytes is its own failure, "no data returned".
    unit.AddFault(sim::Fault::ShortReply(sim::Match::SystemOperation(kFirmwareStatus), 0));
    EXPECT_EQ(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::downloadSystemOperation - Upgrade failed ... no data returned"));

    // Without a transport manager to tell, the download still runs.
    EXPECT_TRUE(session->installFirmware(L"E", Wide(folder.File("f")), nullptr).IsSuccess());

    // An empty path is rejected with code 1, and the trace prints it as <NULL>.
    EXPECT_EQ(session->installFirmware(L"E", L"", nullptr).GetCode(), 1u);
    // The path goes on a line of its own.
    EXPECT_TRUE(trace.Contains("ESASCSISession::installFirmware firmwareImageFile is invalid."));
    EXPECT_TRUE(trace.Contains("<NULL>"));
    // A missing file fails with code 1 and traces errno 2 as 0x2.
    EXPECT_EQ(session->installFirmware(L"E", Wide(folder.File("missing.qlf")), nullptr).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("Error 0x2 in ESASCSISession::installFirmware"));
}

TEST(FirmwareReader, NextBlockReadsTheFileInBufferSizedPieces)
{
    TempFolder folder;
    WriteFile(folder.File("f"), Pattern(2500, 1));
    TWFile file;
    ASSERT_EQ(file.Open(folder.File("f"), TWFile::eRead), 0);
    Firmware firmware(file);
    // A freshly opened file counts as valid before any block is read.
    EXPECT_TRUE(firmware.checkValid());
    Buffer buffer(1000);
    // A 2500-byte file read into a 1000-byte buffer yields 1000, 1000, 500 and then 0 at end of
    // file. The total consumed is 2500.
    EXPECT_EQ(firmware.getNextBlock(&buffer), 1000u);
    EXPECT_EQ(firmware.getNextBlock(&buffer), 1000u);
    EXPECT_EQ(firmware.getNextBlock(&buffer), 500u);
    EXPECT_EQ(firmware.getNextBlock(&buffer), 0u);
    EXPECT_EQ(firmware.getBytesConsumed(), 2500u);
    // A null buffer and a buffer of no size both read nothing and report 0.
    EXPECT_EQ(firmware.getNextBlock(nullptr), 0u);
    Buffer empty;
    EXPECT_EQ(firmware.getNextBlock(&empty), 0u);
}

}  // namespace
