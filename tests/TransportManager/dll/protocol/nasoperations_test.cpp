// The NAS operations against a simulated NAS unit: the request each one sends,
// how the reply makes its result, the firmware upload with its progress
// events, the diagnostics and log downloads, and the test e-mail reply.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "TransportManager/dll/protocol/ESANASSession.h"
#include "nas_support.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

using namespace nastest;
using sim::NASFault;
using sim::NASMatch;
using sim::NASReply;

namespace {

// Error codes are compared as uint32_t. kAllBits is the all-ones code that some operations return
// on a link that is down.
constexpr uint32_t kSuccess = kTWXSuccess;
constexpr uint32_t kFailed = kTWXFailed;
constexpr uint32_t kAllBits = 0xFFFFFFFFu;

std::wstring Wide(const std::string& path) { return toWideString(path); }

ByteVector Pattern(size_t size, uint8_t seed)
{
    ByteVector bytes(size);
    // 13 is odd, so i*13 alone would repeat every 256 bytes. The i/255 term shifts the sequence
    // after each 255 bytes, so bytes 256 apart differ. For example, with seed 0, byte 0 is 0 and
    // byte 256 is 1. A block written at the wrong offset then shows up.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 255);
    return bytes;
}

// A field of a packed record, copied out (a reference to it may be misaligned).
template <typename T>
T Value(T field)
{
    // Taken by value so the packed field is copied. A reference bound to it could be misaligned.
    return field;
}

ByteVector TextBytes(const std::string& text)
{
    ByteVector bytes(text.begin(), text.end());
    // Strings go to the unit with their terminating NUL, so the expected data includes it.
    bytes.push_back(0);
    return bytes;
}

}  // namespace

using NASOperationsTest = NASFixture;

// Each operation: the message it sends (type, code, data after the body), the
// unit's reply, and the result that reply gives.
TEST_F(NASOperationsTest, RequestsAndResultRules)
{
    // call performs the operation; type and code are what the unit must record; data is the bytes
    // after the body; reply is scripted at the unit; result is the code the session must return.
    struct Case {
        const char* name;
        std::function<TWXError(ESANASSession&)> call;
        uint8_t type;
        uint8_t code;
        ByteVector data;
        NASReply reply;
        uint32_t result;
    };
    static const uint8_t flash[] = {0xA1, 0xB2, 0xC3};
    static const uint8_t command[] = {'l', 's', 0};
    const Case cases[] = {
        {"formatESA", [](ESANASSession& s) { return s.formatESA(); }, 3, 22, {}, NASReply::Status(0), kSuccess},
        {"formatESA refused", [](ESANASSession& s) { return s.formatESA(); }, 3, 22, {}, NASReply::Status(1),
         kFailed},
        {"identifyESA", [](ESANASSession& s) { return s.identifyESA(); }, 3, 0, {}, NASReply::Status(0), kSuccess},
        {"standby", [](ESANASSession& s) { return s.standby(); }, 3, 4, {}, NASReply::Status(0), kSuccess},
        {"shutdown", [](ESANASSession& s) { return s.shutdown(); }, 3, 34, {}, NASReply::Status(0), kSuccess},
        {"restart", [](ESANASSession& s) { return s.restart(); }, 3, 35, {}, NASReply::Status(2), kFailed},
        {"forceUpdate", [](ESANASSession& s) { return s.forceUpdate(); }, 3, 37, {}, NASReply::Status(0), kSuccess},
        {"repairFS", [](ESANASSession& s) { return s.repairFS(); }, 3, 44, {}, NASReply::Status(0), kSuccess},
        {"forceRepairFS", [](ESANASSession& s) { return s.forceRepairFS(); }, 3, 54, {}, NASReply::Status(0),
         kSuccess},
        {"syncShareNow", [](ESANASSession& s) { return s.syncShareNow(); }, 3, 52, {}, NASReply::Status(0), kSuccess},
        {"syncShareNow refused", [](ESANASSession& s) { return s.syncShareNow(); }, 3, 52, {}, NASReply::Status(1),
         kFailed},
        {"stopSync", [](ESANASSession& s) { return s.stopSync(); }, 3, 53, {}, NASReply::Status(0), kSuccess},
        {"setDimLevel", [](ESANASSession& s) { return s.setDimLevel(0x1234); }, 3, 38, {0x12, 0x34},
         NASReply::Status(0), kSuccess},
        {"setFeatureStates", [](ESANASSession& s) { return s.setFeatureStates(0x0102030405060708ull); }, 3, 40,
         {1, 2, 3, 4, 5, 6, 7, 8}, NASReply::Status(0), kSuccess},
        {"setFlashConfig", [](ESANASSession& s) { return s.setFlashConfig(3, flash); }, 3, 46,
         {0x00, 0x03, 0xA1, 0xB2, 0xC3}, NASReply::Status(0), kSuccess},
        {"writeHostBuffer", [](ESANASSession& s) { return s.writeHostBuffer("hi there"); }, 3, 55,
         TextBytes("hi there"), NASReply::Status(0), kSuccess},
        {"setESATime", [](ESANASSession& s) { return s.setESATime(0x01020304, -60); }, 4, 17,
         {0x01, 0x02, 0x03, 0x04, 0xFF, 0xC4}, NASReply::Status(0), kSuccess},
        {"setESATime refused", [](ESANASSession& s) { return s.setESATime(7, 120); }, 4, 17,
         {0x00, 0x00, 0x00, 0x07, 0x00, 0x78}, NASReply::Status(3), kFailed},
        {"runEsaCommand", [](ESANASSession& s) { Buffer reply; return s.runEsaCommand(3, command, reply); }, 3, 43,
         {0, 0, 0, 3, 'l', 's', 0}, NASReply::Status(0), kSuccess},
        // A configuration write needs status 0 and, with a payload, a first byte of 1.
        {"setNASConfig no payload",
         [](ESANASSession& s) {
             std::unique_ptr<char[]> data;
             uint32_t length = 0;
             // An empty data pointer and zero length, with a reply of status only: a write with no
             // payload passes on status 0 alone.
             return s.setNASConfig(23, "<G/>", data, length);
         },
         3, 23, TextBytes("<G/>"), NASReply::Status(0), kSuccess},
        {"setNASConfig accepted",
         [](ESANASSession& s) {
             std::unique_ptr<char[]> data;
             uint32_t length = 0;
             return s.setNASConfig(49, "<S/>", data, length);
         },
         3, 49, TextBytes("<S/>"), NASReply::Payload(0, {1, 9}), kSuccess},
        {"setNASConfig payload 0",
         [](ESANASSession& s) {
             std::unique_ptr<char[]> data;
             uint32_t length = 0;
             // Status 0, but the first payload byte is 0, so the write is refused.
             return s.setNASConfig(23, "<G/>", data, length);
         },
         3, 23, TextBytes("<G/>"), NASReply::Payload(0, {0}), kFailed},
        {"setNASConfig status 1",
         [](ESANASSession& s) {
             std::unique_ptr<char[]> data;
             uint32_t length = 0;
             return s.setNASConfig(23, "<G/>", data, length);
         },
         3, 23, TextBytes("<G/>"), NASReply::Payload(1, {1}), kFailed},
        // The demo mode needs 8 bytes, whatever the status.
        {"getDemoMode 8 bytes status 7",
         [](ESANASSession& s) {
             uint32_t value = 0, scale = 0;
             // Succeeds with status 7 because the payload has 8 bytes. The next case has status 0
             // but only 7 bytes, and fails.
             return s.getDemoMode(value, scale);
         },
         3, 45, {}, NASReply::Payload(7, ByteVector(8, 1)), kSuccess},
        {"getDemoMode 7 bytes status 0",
         [](ESANASSession& s) {
             uint32_t value = 0, scale = 0;
             return s.getDemoMode(value, scale);
         },
         3, 45, {}, NASReply::Payload(0, ByteVector(7, 1)), kFailed},
        // The host buffer needs status 0 and a payload.
        {"readHostBuffer no payload",
         [](ESANASSession& s) {
             std::string text;
             return s.readHostBuffer(text);
         },
         3, 56, {}, NASReply::Status(0), kFailed},
        {"readHostBuffer status 1",
         [](ESANASSession& s) {
             std::string text;
             return s.readHostBuffer(text);
         },
         3, 56, {}, NASReply::Payload(1, {'x'}), kFailed},
        {"logout", [](ESANASSession& s) { return s.logout(); }, 4, 36, {}, NASReply::Status(0), kSuccess},
    };
    // One logged-in session serves all cases. A case that left the link out of step would fail the
    // cases after it.
    auto session = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the recorded messages, so the next call's message is the only one recorded.
        mUnit.ClearRecords();
        mUnit.SetReply(c.type, c.code, c.reply);
        EXPECT_EQ(c.call(*session).GetCode(), c.result);
        auto sent = mUnit.Messages();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].Type(), c.type);
        EXPECT_EQ(sent[0].Code(), c.code);
        EXPECT_EQ(sent[0].Data(), c.data);
        if (c.type == 3) {
            // Type 3 messages carry the 201-byte body (code plus id) before their data. For
            // example, setDimLevel has length 201 + 2 = 203.
            EXPECT_EQ(sent[0].Length(), 201u + c.data.size());
            EXPECT_EQ(sent[0].UnitID(), kUnitID);
        } else {
            // Type 4 messages carry only the code byte before their data. For example, setESATime
            // has length 1 + 6 = 7, and its -60 goes out as FF C4.
            EXPECT_EQ(sent[0].Length(), 1u + c.data.size());
        }
        EXPECT_TRUE(session->isConnected());
    }
    // The simulated unit found nothing malformed in any of the messages.
    EXPECT_TRUE(mUnit.ProtocolErrors().empty());
}

TEST_F(NASOperationsTest, ARequestByHand)
{
    auto session = Connected();
    ASSERT_TRUE(session->setDimLevel(0x0A0B).IsSuccess());
    // Header: tag, type 3, version 1, status 0, 0, length 203; then the code
    // 38, the id in 200 bytes and the level.
    ByteVector expected{0x54, 0x57, 0x58, 0x4E, 0x45, 0x54, 0x54, 0x4D, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCB,
                        0x26, 'D',  'X',  '0',  '1',  '2',  '3',  '4',  '5',  '6',  '7',  '8',  '9',  'A',  'B',  'C'};
    // Pads the id field with zeros to the end of the 201-byte body, after 16 header bytes.
    expected.resize(16 + 201, 0);
    expected.push_back(0x0A);
    expected.push_back(0x0B);
    EXPECT_EQ(mUnit.Messages(NASMatch::ESACommand(38)).at(0).Bytes(), expected);

    ASSERT_TRUE(session->setESATime(0x5F000000, 330).IsSuccess());
    // Length 7 is the code byte plus 6 data bytes. The time 0x5F000000 goes out big-endian, then
    // the offset 330 as 01 4A.
    EXPECT_EQ(mUnit.Messages(NASMatch::SledCommand(17)).at(0).Bytes(),
              (ByteVector{0x54, 0x57, 0x58, 0x4E, 0x45, 0x54, 0x54, 0x4D, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x07, 0x11, 0x5F, 0x00, 0x00, 0x00, 0x01, 0x4A}));
}

TEST_F(NASOperationsTest, RepliesReachTheOutParameters)
{
    auto session = Connected();

    // Dim level: 2 bytes give the level; a shorter payload leaves it.
    uint16_t level = 7;
    mUnit.SetReply(3, 39, NASReply::Payload(0, {0x01, 0x02}));
    EXPECT_TRUE(session->getDimLevel(level).IsSuccess());
    EXPECT_EQ(level, 0x0102);
    mUnit.SetReply(3, 39, NASReply::Payload(0, {0x05}));
    EXPECT_TRUE(session->getDimLevel(level).IsSuccess());
    // A 1-byte reply still succeeds but leaves the level at 0x0102.
    EXPECT_EQ(level, 0x0102);

    // Demo mode: two big-endian words, only from 8 bytes on.
    uint32_t value = 1, scale = 2;
    mUnit.SetReply(3, 45, NASReply::Payload(4, {0, 0, 0, 3, 0, 0, 1, 0}));
    EXPECT_TRUE(session->getDemoMode(value, scale).IsSuccess());
    EXPECT_EQ(value, 3u);
    // 00 00 01 00 is 256, read big-endian.
    EXPECT_EQ(scale, 256u);
    mUnit.SetReply(3, 45, NASReply::Payload(0, {9, 9, 9}));
    EXPECT_FALSE(session->getDemoMode(value, scale).IsSuccess());
    // Fewer than 8 bytes fails and leaves value alone.
    EXPECT_EQ(value, 3u);

    // Host buffer and apps texts: up to the first NUL or the end.
    std::string text = "old";
    mUnit.SetReply(3, 56, NASReply::Payload(0, {'a', 'b', 'c', 0, 'd'}));
    EXPECT_TRUE(session->readHostBuffer(text).IsSuccess());
    EXPECT_EQ(text, "abc");
    mUnit.SetReply(3, 57, NASReply::Payload(1, {'r', 'u', 'n'}));
    EXPECT_FALSE(session->getMovraAppsStatus(text).IsSuccess());
    // Status 1 fails, but the text is still taken from the payload.
    EXPECT_EQ(text, "run");
    mUnit.SetReply(3, 58, NASReply::Status(0));
    EXPECT_TRUE(session->sendMovraAppsAction("stop", text).IsSuccess());
    // A reply with no payload succeeds and leaves the earlier text.
    EXPECT_EQ(text, "run");
    EXPECT_EQ(mUnit.Messages(NASMatch::ESACommand(58)).at(0).Data(), TextBytes("stop"));

    // Command pass-through: the payload is appended to the caller's buffer.
    Buffer reply;
    reply.append("x:", 2);
    mUnit.SetReply(3, 43, NASReply::Payload(0, {'o', 'k'}));
    const uint8_t bytes[] = {1};
    EXPECT_TRUE(session->runEsaCommand(1, bytes, reply).IsSuccess());
    // The payload is appended after the caller's "x:" rather than replacing it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.get()), reply.mSize), "x:ok");

    // Configuration reads and the summary log: a new array with the length.
    std::unique_ptr<char[]> data;
    uint32_t length = 0;
    mUnit.SetReply(3, 24, NASReply::Text(0, "<Network/>"));
    EXPECT_TRUE(session->getConfigData(24, data, length).IsSuccess());
    ASSERT_TRUE(data);
    // 11 is the 10 characters plus the NUL in the reply.
    EXPECT_EQ(length, 11u);
    EXPECT_STREQ(data.get(), "<Network/>");
    data.reset();
    length = 0;
    mUnit.SetReply(3, 50, NASReply::Status(0));
    EXPECT_TRUE(session->getMovraSyncSummaryLog(data, length).IsSuccess());
    EXPECT_FALSE(data);
    // No payload gives a null array and length 0 while still succeeding.
    EXPECT_EQ(length, 0u);
    mUnit.SetReply(3, 49, NASReply::Payload(0, {1, 'o', 'k'}));
    EXPECT_TRUE(session->setNASConfig(49, "<Sync/>", data, length).IsSuccess());
    ASSERT_TRUE(data);
    // The whole payload is returned, including the leading status byte 1. That is why the text
    // starts at data.get() + 1.
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(data.get() + 1, 2), "ok");
}

TEST_F(NASOperationsTest, DeviceConfigurationTravelsInNetworkOrder)
{
    auto session = Connected();
    // 39 bytes: leading byte, feature states (8), spin-down (2), address,
    // mask, gateway (4 each), MTU (2), and the second port's four.
    const ByteVector wire{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x1E, 0xC0, 0xA8, 0x01,
                          0x02, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0x05, 0xDC, 0x0A, 0x00, 0x00,
                          0x05, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x23, 0x28};
    // A guard that the hand-written table has exactly the length that getDeviceConfigInfo decodes.
    ASSERT_EQ(wire.size(), 39u);
    mUnit.SetReply(3, 41, NASReply::Payload(0, wire));
    TM::ProConfigInfo record;
    ASSERT_TRUE(session->getDeviceConfigInfo(record).IsSuccess());
    EXPECT_EQ(Value(record.mLeadingByte), 0x01);
    // Bytes 1 to 8 (00 ... 01 08) read big-endian give 0x108. Likewise 00 1E gives 30, 05 DC gives
    // 1500 and 23 28 gives 9000.
    EXPECT_EQ(Value(record.mFeatureOnOffStates), 0x108u);
    EXPECT_EQ(Value(record.mSpinDownDelay), 30);
    EXPECT_EQ(Value(record.mKAISCSI_IPAddress), 0xC0A80102u);
    EXPECT_EQ(Value(record.mKAISCSI_SubnetMask), 0xFFFFFF00u);
    EXPECT_EQ(Value(record.mKAISCSI_Gateway), 0xC0A80101u);
    EXPECT_EQ(Value(record.mKAISCSIMTU), 1500);
    EXPECT_EQ(Value(record.mKAISCSI_IPAddress2), 0x0A000005u);
    EXPECT_EQ(Value(record.mKAISCSI_SubnetMask2), 0xFF000000u);
    EXPECT_EQ(Value(record.mKAISCSI_Gateway2), 0x0A000001u);
    EXPECT_EQ(Value(record.mKAISCSIMTU2), 9000);

    // A short reply leaves the record as it was.
    mUnit.SetReply(3, 41, NASReply::Payload(0, ByteVector(38, 0xEE)));
    // 38 bytes, one short of 39: the call succeeds, but no field is overwritten with 0xEE.
    EXPECT_TRUE(session->getDeviceConfigInfo(record).IsSuccess());
    EXPECT_EQ(Value(record.mKAISCSIMTU2), 9000);

    // The write sends the same bytes back.
    EXPECT_TRUE(session->setDeviceConfigInfo(record).IsSuccess());
    // Encoding the decoded record must give back the 39 bytes byte for byte.
    EXPECT_EQ(mUnit.Messages(NASMatch::ESACommand(42)).at(0).Data(), wire);
}

TEST_F(NASOperationsTest, OperationsThatSendNothing)
{
    auto session = Connected();
    Buffer reply;
    const uint8_t bytes[] = {1};
    // These four calls are refused before any message: not implemented, a zero length, or a null
    // byte pointer.
    EXPECT_EQ(session->identifyESA(5).GetCode(), static_cast<uint32_t>(kTWXNotImplemented));
    EXPECT_EQ(session->setDemoMode(1).GetCode(), static_cast<uint32_t>(kTWXNotImplemented));
    EXPECT_EQ(session->runEsaCommand(0, bytes, reply).GetCode(), static_cast<uint32_t>(kTWXInvalidArgument));
    EXPECT_EQ(session->runEsaCommand(4, nullptr, reply).GetCode(), static_cast<uint32_t>(kTWXInvalidArgument));
    // Only the login message from Connected() was recorded.
    EXPECT_EQ(mUnit.Messages().size(), 1u);  // the login alone
}

TEST_F(NASOperationsTest, ALinkThatIsDownFailsByRule)
{
    // Made but never connected, so nothing reaches the unit.
    auto session = MakeSession();
    std::string text;
    uint16_t level = 0;
    // The sync operations and the summary log return the all-ones code. The others listed return
    // kFailed.
    EXPECT_EQ(session->syncShareNow().GetCode(), kAllBits);
    EXPECT_EQ(session->stopSync().GetCode(), kAllBits);
    std::unique_ptr<char[]> data;
    uint32_t length = 0;
    EXPECT_EQ(session->getMovraSyncSummaryLog(data, length).GetCode(), kAllBits);
    EXPECT_EQ(session->formatESA().GetCode(), kFailed);
    EXPECT_EQ(session->getDimLevel(level).GetCode(), kFailed);
    EXPECT_EQ(session->readHostBuffer(text).GetCode(), kFailed);
    EXPECT_EQ(session->setNASConfig(23, "<G/>", data, length).GetCode(), kFailed);
    EXPECT_EQ(session->setESATime(1, 0).GetCode(), kFailed);
    // The unit never saw a connection, so every call failed before touching the network.
    EXPECT_EQ(mUnit.ConnectionsAccepted(), 0u);
}

// --- Firmware upload ----------------------------------------------------------

class NASFirmwareTest : public NASFixture {
protected:
    // The progress values of the events fired for the id.
    std::vector<int> Progress(const std::wstring& id)
    {
        // Every event must name this id and be an ESATMSpecific document. Only its progress value
        // is collected.
        std::vector<int> values;
        for (const auto& [eventID, xml] : mServices.Events()) {
            EXPECT_EQ(eventID, id);
            UXMLDocument document;
            EXPECT_TRUE(document.LoadXML(xml));
            EXPECT_EQ(document.mRoot.GetTagName(), "ESATMSpecific");
            EXPECT_EQ(document.mRoot["mESAID"].GetNodeTextW(), id);
            values.push_back(static_cast<int>(document.mRoot["ESATMFirmwareInstallProgress"].GetNodeLong()));
        }
        return values;
    }

    TempFolder mFolder;
};

TEST_F(NASFirmwareTest, TheImageGoesOutInBlocksWithProgress)
{
    TraceCapture trace(UTrace::kTraceSimple);
    // 10000 bytes, not a multiple of 4096, so the last block is short.
    const ByteVector image = Pattern(10000, 3);
    WriteFile(mFolder.File("image.bin"), image);
    auto session = Connected();
    const std::wstring deviceID = L"DX0123456789ABC-fw";
    ASSERT_TRUE(session->installFirmware(deviceID, Wide(mFolder.File("image.bin")), &mServices).IsSuccess());
    EXPECT_TRUE(session->isConnected());

    // The command: header of type 3 and length 209, the body with code 3 and
    // the device id, the size as 64 bits.
    auto commands = mUnit.Messages(NASMatch::ESACommand(3));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].Bytes(),
              Concat({HeaderBytes(3, 0, 209), ESABody(3, "DX0123456789ABC-fw"), {0, 0, 0, 0, 0, 0, 0x27, 0x10}}));

    auto uploads = mUnit.FirmwareUploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].mAnnouncedSize, 10000u);
    EXPECT_EQ(uploads[0].mTransferType, 3);
    EXPECT_EQ(uploads[0].mTransferLength, 10000u);
    EXPECT_TRUE(uploads[0].mComplete);
    EXPECT_EQ(uploads[0].mImage, image);

    // Blocks of 4096, 4096 and 1808 bytes: progress 40, 81, 100; the first
    // step is not announced.
    EXPECT_EQ(Progress(deviceID), (std::vector<int>{81, 100}));
    EXPECT_TRUE(trace.Contains("ESANASSession::doInstallFirmware update progress NAS to 81 for DX0123456789ABC-fw"));
    // The whole exchange, including the image bytes, matched what the unit expects.
    EXPECT_TRUE(mUnit.ProtocolErrors().empty());
}

TEST_F(NASFirmwareTest, ProgressSteps)
{
    struct Case {
        size_t size;
        std::vector<int> events;
    };
    // As above, the first block's progress is not sent. For example, 5 blocks give 20, 40, 60, 80,
    // 100, and only 40 through 100 are fired.
    const Case cases[] = {
        {100, {100}},                   // one block: only the end
        {4096, {100}},
        {8192, {100}},                  // 50, 100
        {4096 * 5, {40, 60, 80, 100}},  // 20, 40, 60, 80, 100
    };
    auto session = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A fresh services object per case, so its events hold only this upload.
        FakeServices services;
        WriteFile(mFolder.File("image.bin"), Pattern(c.size, 1));
        ASSERT_TRUE(session->installFirmware(L"id", Wide(mFolder.File("image.bin")), &services).IsSuccess());
        std::vector<int> values;
        for (const auto& [id, xml] : services.Events()) {
            UXMLDocument document;
            ASSERT_TRUE(document.LoadXML(xml));
            // Only the progress value is checked here. The id and document shape are covered by
            // Progress() above.
            values.push_back(static_cast<int>(document.mRoot["ESATMFirmwareInstallProgress"].GetNodeLong()));
        }
        EXPECT_EQ(values, c.events);
    }
}

TEST_F(NASFirmwareTest, FailedUploads)
{
    struct Case {
        const char* name;
        std::function<void(sim::SimNASUnit&)> script;
        const char* trace;
        bool connected;
    };
    const Case cases[] = {
        {"unit not ready",
         [](sim::SimNASUnit& unit) {
             sim::NASFirmwareScript script;
             script.mReadyStatus = 0;
             unit.SetFirmware(script);
         },
         "ESANASSession::installFirware got bad response header", true},
        {"unit refuses the image",
         [](sim::SimNASUnit& unit) {
             sim::NASFirmwareScript script;
             script.mFinalStatus = 3;
             unit.SetFirmware(script);
         },
         "ESANASSession::installFirware got bad response header", true},
        {"link closed during the image",
         [](sim::SimNASUnit& unit) {
             sim::NASFirmwareScript script;
             script.mCloseAfterBytes = 5000;
             unit.SetFirmware(script);
         },
         "ESANASSession::doInstallFirmware", true},
        {"no answer to the command",
         [](sim::SimNASUnit& unit) { unit.AddFault(NASFault::NoReply(NASMatch::ESACommand(3))); },
         "ESANASSession::doInstallFirware cannot receive response header", false},
    };
    WriteFile(mFolder.File("image.bin"), Pattern(10000, 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace(UTrace::kTraceError);
        // Resets faults and the firmware script, so each case starts from a unit that would accept
        // the upload.
        mUnit.ClearFaults();
        mUnit.SetFirmware(sim::NASFirmwareScript());
        c.script(mUnit);
        // An answer that never comes is waited for until the limit.
        auto session = Connected(ShortReplyTiming());
        EXPECT_EQ(session->installFirmware(L"id", Wide(mFolder.File("image.bin")), &mServices).GetCode(), kFailed);
        EXPECT_TRUE(trace.Contains(c.trace));
        // The link survives every refusal the unit reports. Only the unanswered command, waited
        // out to the limit, leaves the session disconnected.
        EXPECT_EQ(session->isConnected(), c.connected);
    }
}

TEST_F(NASFirmwareTest, ImagesThatCannotBeRead)
{
    TraceCapture trace(UTrace::kTraceError);
    auto session = Connected();
    // An empty path is rejected before any message, with the "<NULL>" trace.
    EXPECT_EQ(session->installFirmware(L"id", L"", &mServices).GetCode(), kFailed);
    EXPECT_TRUE(trace.Contains("ESANASSession::doInstallFirmware - firmwareImageFile is invalid - <NULL>"));
    EXPECT_EQ(session->installFirmware(L"id", Wide(mFolder.File("missing.bin")), &mServices).GetCode(), kFailed);
    EXPECT_TRUE(trace.Contains("ESANASSession::doInstallFirmware - Error 2"));
    // Neither failure sent the firmware command.
    EXPECT_EQ(mUnit.Count(NASMatch::ESACommand(3)), 0u);

    // A file whose reads yield nothing before its size is sent ends the
    // transfer instead of looping (a folder has a size but no bytes).
    std::filesystem::create_directory(mFolder.File("folder"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session->installFirmware(L"id", Wide(mFolder.File("folder")), &mServices).GetCode(), kFailed);
    // Must finish well inside kPrompt. A transfer that kept retrying empty reads would run past
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_TRUE(trace.Contains("ESANASSession::doInstallFirware cannot send file"));
    // The unit still waits for image bytes: the link is not used again.
    EXPECT_FALSE(session->isConnected());
}

// --- Diagnostics and folder-sync log downloads ---------------------------------

class NASDownloadTest : public NASFixture {
protected:
    TempFolder mFolder;
};

TEST_F(NASDownloadTest, ChunksAreWrittenInOrder)
{
    // The middle chunk is empty, so a zero-length chunk must not end the stream.
    const ByteVector first = Pattern(5000, 1), second = Pattern(0, 0), third = Pattern(4096 * 2 + 7, 9);
    sim::NASStream stream;
    stream.mChunks = {first, second, third};
    mUnit.SetStream(9, stream);
    // What was in the file before is gone.
    WriteFile(mFolder.File("diags.log"), ByteVector(100000, 'x'));
    auto session = Connected();
    ASSERT_TRUE(session->uploadDiagnostics(Wide(mFolder.File("diags.log"))).IsSuccess());
    EXPECT_EQ(ReadFile(mFolder.File("diags.log")), Concat({first, second, third}));
    EXPECT_EQ(mUnit.Messages(NASMatch::ESACommand(9)).at(0).Bytes(),
              Concat({HeaderBytes(3, 0, 201), ESABody(9, kUnitID)}));
    EXPECT_TRUE(session->isConnected());

    // The folder-sync log is the same stream under code 51.
    sim::NASStream log;
    log.mChunks = {TextBytes("sync ok")};
    mUnit.SetStream(51, log);
    ASSERT_TRUE(session->getMovraSyncDetailedLog(Wide(mFolder.File("sync.log"))).IsSuccess());
    // The same stream code, under 51, written to a different file.
    EXPECT_EQ(ReadFile(mFolder.File("sync.log")), TextBytes("sync ok"));

    // Commands go on afterwards: the link stayed in step.
    EXPECT_TRUE(session->identifyESA().IsSuccess());
}

TEST_F(NASDownloadTest, FailedDownloads)
{
    struct Case {
        const char* name;
        sim::NASStream stream;
        std::optional<NASFault> fault;
        ByteVector file;  // what the file holds afterwards
        bool connected;
    };
    const ByteVector chunk = Pattern(3000, 4);
    sim::NASStream errorFirst;
    // Ends with status 2 before any chunk. The other two send one chunk first, then end with
    // status 5 or close the link.
    errorFirst.mEndStatus = 2;
    sim::NASStream errorAfterChunk;
    errorAfterChunk.mChunks = {chunk};
    errorAfterChunk.mEndStatus = 5;
    sim::NASStream closed;
    closed.mChunks = {chunk};
    closed.mCloseAfterChunks = true;
    const Case cases[] = {
        {"first header status 2", errorFirst, std::nullopt, {}, true},
        {"error after a chunk", errorAfterChunk, std::nullopt, chunk, true},
        {"closed after a chunk", closed, std::nullopt, chunk, true},
        {"silent unit", sim::NASStream(), NASFault::NoReply(NASMatch::ESACommand(9)), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mUnit.ClearFaults();
        mUnit.SetStream(9, c.stream);
        if (c.fault)
            mUnit.AddFault(*c.fault);
        // An answer that never comes is waited for until the limit.
        auto session = Connected(ShortReplyTiming());
        EXPECT_EQ(session->uploadDiagnostics(Wide(mFolder.File("diags.log"))).GetCode(), kFailed);
        // All cases write the same path, so each must truncate the file, or an earlier case's
        // bytes would remain.
        EXPECT_EQ(ReadFile(mFolder.File("diags.log")), c.file);
        EXPECT_EQ(session->isConnected(), c.connected);
    }
}

TEST_F(NASDownloadTest, TargetsThatCannotBeWritten)
{
    TraceCapture trace(UTrace::kTraceError);
    auto session = Connected();
    EXPECT_EQ(session->uploadDiagnostics(L"").GetCode(), kFailed);
    EXPECT_EQ(session->uploadDiagnostics(Wide(mFolder.File("no-such-folder/diags.log"))).GetCode(), kFailed);
    // Both refusals happen before any message. The missing folder gives the "Error 2" trace.
    EXPECT_TRUE(trace.Contains("ESANASSession::doUploadDiagnosticsOrLog - Error 2"));

    // A link at the target is not followed.
    const std::string victim = mFolder.File("victim");
    WriteFile(victim, TextBytes("keep"));
    std::filesystem::create_symlink(victim, mFolder.File("link.log"));
    EXPECT_EQ(session->uploadDiagnostics(Wide(mFolder.File("link.log"))).GetCode(), kFailed);
    // The download fails instead of writing through the link, so the file the link points to keeps
    // its bytes.
    EXPECT_EQ(ReadFile(victim), TextBytes("keep"));
    // None of the three targets caused the diagnostics command to be sent.
    EXPECT_EQ(mUnit.Count(NASMatch::ESACommand(9)), 0u);
}

// --- Test e-mail ----------------------------------------------------------------

TEST_F(NASOperationsTest, TestEmailReplyFollowsTheFeatureBit)
{
    const int32_t number = 42;
    ByteVector numeric(4);
    // Copied in host order, so the session must read the 4 bytes in the same order.
    std::memcpy(numeric.data(), &number, sizeof number);  // the unit's own byte order
    const int32_t negative = -7;
    ByteVector negativeBytes(4);
    std::memcpy(negativeBytes.data(), &negative, sizeof negative);

    struct Case {
        const char* name;
        const char* status;  // the device's cached status document
        NASReply reply;
        std::string expected;
    };
    const std::string textWithTail = std::string("Mail sent") + '\0' + "junk";
    // Bit value 4 of MNASFeatureTable selects a text reply. 4294967301 is 2^32 + 5, which has that
    // bit set, so it reads as text. Tables 3 and 0 lack it, and a missing status falls back to a
    // number.
    const Case cases[] = {
        {"text reply", "<ESATMUpdate><MNASFeatureTable>4</MNASFeatureTable></ESATMUpdate>",
         NASReply::Payload(0, ByteVector(textWithTail.begin(), textWithTail.end())), "Mail sent"},
        {"other bits too", "<ESATMUpdate><MNASFeatureTable>4294967301</MNASFeatureTable></ESATMUpdate>",
         NASReply::Payload(0, {'o', 'k'}), "ok"},
        {"numeric reply", "<ESATMUpdate><MNASFeatureTable>3</MNASFeatureTable></ESATMUpdate>",
         NASReply::Payload(0, numeric), "42"},
        {"negative number", "<ESATMUpdate><MNASFeatureTable>0</MNASFeatureTable></ESATMUpdate>",
         NASReply::Payload(0, negativeBytes), "-7"},
        {"no status yet", "", NASReply::Payload(0, numeric), "42"},
        {"numeric reply too short", "<ESATMUpdate/>", NASReply::Payload(0, {1, 2}), "unchanged"},
        {"no payload", "<ESATMUpdate><MNASFeatureTable>4</MNASFeatureTable></ESATMUpdate>", NASReply::Status(0),
         "unchanged"},
    };
    auto session = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mDevice.SetXML(c.status);
        mUnit.SetReply(3, 47, c.reply);
        // Reset for each case, so "unchanged" shows that the call did not write.
        std::string reply = "unchanged";
        EXPECT_TRUE(session->sendTestEmail("<Email/>", reply).IsSuccess());
        EXPECT_EQ(reply, c.expected);
    }
    // The request carries the e-mail XML with its NUL.
    EXPECT_EQ(mUnit.Messages(NASMatch::ESACommand(47)).at(0).Data(), TextBytes("<Email/>"));

    // A refused test mail fails and leaves the reply.
    mUnit.SetReply(3, 47, NASReply::Payload(1, {'n', 'o'}));
    std::string reply = "unchanged";
    // Status 1 fails without touching the reply, even though the payload has text.
    EXPECT_EQ(session->sendTestEmail("<Email/>", reply).GetCode(), kFailed);
    EXPECT_EQ(reply, "unchanged");

    // Without a NAS device under the id the answer is read as a number.
    mServices.mDevice = nullptr;
    mDevice.SetXML("<ESATMUpdate><MNASFeatureTable>4</MNASFeatureTable></ESATMUpdate>");
    mUnit.SetReply(3, 47, NASReply::Payload(0, numeric));
    // With no device to ask for its status, the feature bit cannot be read, so the 4 bytes are
    // read as a number even though the XML sets bit 4.
    EXPECT_TRUE(session->sendTestEmail("<Email/>", reply).IsSuccess());
    EXPECT_EQ(reply, "42");
}
