// The base dispatcher against a simulated unit: which command goes where,
// what it reads from "Params", what it answers and what the unit receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TMShared/ESAXML.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "device_support.h"
#include "shared/Base64.h"
#include "shared/StringConversions.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/DiagnosticsArchives.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

namespace {

using devicetest::FakeBlockLUN;
using devicetest::FakeDevice;
using devicetest::FakeTiming;
using devicetest::LUNLog;
using devicetest::RecordingManager;
using devicetest::RecordingPNPManager;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Tests the base device's processCommand against a simulated unit reached through a real SCSI
// session. The fixture builds one FakeDevice whose single LUN talks to sim::SimulatedUnit. Each
// test feeds a record made by Record through Run, then checks the returned code, the reply, the
// calls the fake kind logged and the commands the unit received. Every reply starts as kUntouched,
// so a test can tell a reply the dispatcher left alone from one it cleared or wrote. A fault
// queued on the unit makes the next matching command fail once, which is how refusals are
// simulated.
constexpr const char* kUntouched = "untouched";

// Turns the unit's byte vectors into a string, so EXPECT_EQ can compare them with plain text and
// print them on failure.
std::string Bytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A command record with the id and the inner markup of "Params".
std::string Record(int id, const std::string& params = std::string())
{
    // Params is pasted in raw, so callers must escape markup themselves, as with "&amp;" and
    // "&lt;" below.
    return "<TMCmd><CmdID>" + std::to_string(id) + "</CmdID><Params>" + params + "</Params></TMCmd>";
}

// Each test gets a new device and a new unit, so commands, faults and kind calls never carry over
// from one test to the next.
class DeviceCommandsTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    // The device is ready for commands once this constructor returns: it has a context, a timing
    // source, one LUN with a live session, and the normal poll period.
    DeviceCommandsTest()
    {
        // The context is set before InitializeDevice, so anything the device reaches outside
        // itself while it starts already has somewhere to go.
        mDevice.SetContext(&mContext);
        mDevice.SetTiming(mTiming.Timing());
        auto session = std::make_unique<ESASCSISession>(L"/dev/sg7", mUnit.MakePassThrough());
        // The LUN takes ownership of the session, and the session talks to the unit through the
        // pass-through. If initialization fails, only an EXPECT records it, so every test would
        // still go on to fail on its own checks.
        EXPECT_TRUE(mDevice.InitializeDevice({new FakeBlockLUN(L"dx0000000200001_001", 1, 0, &mLog, std::move(session))}));
        // The normal period is the baseline that the demo-mode tests expect to see restored.
        mDevice.SetPeriod(ESADevice::kThreadTimeoutNormalMode);
        // The session asked for the protocol version as it started.
        mUnit.ClearCommands();
    }

    // Runs the record; the reply starts as kUntouched.
    TWXError Run(const std::string& xml, std::string& reply)
    {
        // Parses the record text into a TMCmd before it is dispatched.
        TMCmd cmd(xml);
        // Reset on every call, so an earlier run's reply can never pass for this run's reply.
        reply = kUntouched;
        return mDevice.processCommand(cmd, reply);
    }
    TWXError Run(const std::string& xml)
    {
        std::string reply;
        return Run(xml, reply);
    }

    // These members are destroyed in reverse order, so mDevice and its session go before mUnit,
    // whose pass-through the session still uses.
    sim::SimulatedUnit mUnit;
    LUNLog mLog;
    FakeTiming mTiming;
    FakeDevice mDevice;
};

// ---------------------------------------------------------------- routing

TEST_F(DeviceCommandsTest, TheKindsOwnCommandsGoToTheKindWithTheirRecordAndResult)
{
    // Each case is a command id, the name the fake kind logs for it, and the reply expected
    // afterwards.
    struct Case {
        int id;
        const char* call;
        const char* reply;
    };
    const Case cases[] = {
        {TMCmd::eCmdSetAdmin, "SetAdmin", kUntouched},       {TMCmd::eCmdGetAdmin, "GetAdmin", "GetAdmin reply"},
        {TMCmd::eCmdSetDimming, "SetDimming", kUntouched},   {TMCmd::eCmdGetDimming, "GetDimming", "GetDimming reply"},
        {TMCmd::eCmdDeviceLogin, "DeviceLogin", kUntouched}, {TMCmd::eCmdDeviceLogout, "DeviceLogout", kUntouched},
        {TMCmd::eCmdMount, "Mount", kUntouched},             {TMCmd::eCmdUnmount, "Unmount", kUntouched},
        {TMCmd::eCmdGetConfig, "GetConfig", ""},             {TMCmd::eCmdSetConfig, "SetConfig", kUntouched},
    };
    // A distinct error code proves that the kind's own result is returned unchanged, rather than a
    // code the dispatcher makes up.
    mDevice.mKindResult = TWXError(kTWXNoConnection);
    mDevice.mGetConfigResult = TWXError(kTWXNoConnection);
    mDevice.mSetConfigResult = TWXError(kTWXNoConnection);
    for (const Case& c : cases) {
        std::string reply;
        // Every record carries both MountID and Value, so that each command finds the field it
        // reads.
        const std::string xml = Record(c.id, "<MountID>7</MountID><Value>7</Value>");
        EXPECT_EQ(Run(xml, reply).GetCode(), kTWXNoConnection) << c.call;
        EXPECT_EQ(mDevice.KindCalls().back(), c.call);
        // Commands that produce an answer write the kind's reply. GetConfig clears the reply to an
        // empty string. Commands without an answer leave kUntouched.
        EXPECT_EQ(reply, c.reply) << c.call;
        // DeviceLogout is left out of the record check, because the case list expects no record
        // for it to contain MountID.
        if (c.id != TMCmd::eCmdDeviceLogout) {
            EXPECT_THAT(mDevice.KindRecords().back(), HasSubstr("<MountID>7</MountID>")) << c.call;
        }
    }
    // None of these commands reaches the unit; they are handled by the kind alone.
    EXPECT_TRUE(mUnit.Commands().empty());
}

TEST_F(DeviceCommandsTest, ABoolOperationAnswersZeroForTrueAndOneForFalse)
{
    TempFolder folder;
    // A non-ASCII file name checks that the name survives the copy byte for byte.
    const std::string package = folder.File("p\xC3\xA4ket.zip");
    WriteFile(package, {'P', 'K'});
    for (bool answer : {true, false}) {
        mDevice.mKindAnswer = answer;
        mDevice.mInstalledPath = L"/updates/0000000042_image.qlf";
        std::string reply;
        // The operation's bool maps to code 0 for true and 1 for false. Reset never writes the
        // reply.
        EXPECT_EQ(Run(Record(TMCmd::eCmdReset), reply).GetCode(), answer ? 0u : 1u);
        EXPECT_EQ(reply, kUntouched);
        EXPECT_EQ(Run(Record(TMCmd::eCmdInstallFirmware, "<Path>" + package + "</Path>"), reply).GetCode(),
                  answer ? 0u : 1u);
        // The installed path comes back whatever the outcome.
        EXPECT_EQ(reply, "/updates/0000000042_image.qlf");
    }
    // The kind installs the service's own copy of the client's file, under
    // the file's name.
    const std::vector<std::string> calls = mDevice.KindCalls();
    // Two passes of Reset and InstallFirmware give four calls, in the order they ran.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "Reset");
    EXPECT_EQ(calls[2], "Reset");
    for (const std::string& call : {calls[1], calls[3]}) {
        EXPECT_THAT(call, ::testing::StartsWith("InstallFirmware /"));
        EXPECT_THAT(call, ::testing::EndsWith("/p\xC3\xA4ket.zip"));
        // The path the kind receives is a different file from the client's package, but it keeps
        // the same name.
        EXPECT_NE(call, "InstallFirmware " + package);
    }
}

// Each case sends a command that succeeds, then sends it again with a check condition queued on
// the operation that command uses.
TEST_F(DeviceCommandsTest, CommandsToTheUnitAnswerOneWhenTheUnitRefuses)
{
    struct Case {
        const char* what;
        int id;
        const char* params;
        sim::Match refused;
    };
    const Case cases[] = {
        {"flash configuration", TMCmd::eCmdSetFlashConfig, "cache on", sim::Match::SystemOperation(0x09)},
        {"rename", TMCmd::eCmdRename, "<Name>Atelier</Name>", sim::Match::ModeSense(0x05)},
        {"identify", TMCmd::eCmdIdentify, "", sim::Match::SystemOperation(0x06)},
        {"demo mode", TMCmd::eCmdSetDemoModeInfo, "<DemoMode>0</DemoMode>", sim::Match::SystemOperation(0x09)},
        {"write host buffer", TMCmd::eCmdWriteHostBuffer, "note", sim::Match::SystemOperation(0x16)},
        {"read host buffer", TMCmd::eCmdReadHostBuffer, "", sim::Match::SystemOperation(0x15)},
    };
    for (const Case& c : cases) {
        // The first run succeeds and changes the unit, for example its name and host buffer.
        EXPECT_EQ(Run(Record(c.id, c.params)).GetCode(), 0u) << c.what;
        mUnit.AddFault(sim::Fault::CheckCondition(c.refused));
        EXPECT_EQ(Run(Record(c.id, c.params)).GetCode(), 1u) << c.what;
        // The queued fault was used up, which proves the command really sent that operation.
        EXPECT_EQ(mUnit.PendingFaults(), 0u) << c.what;
    }
    const sim::UnitModel unit = mUnit.Snapshot();
    EXPECT_EQ(unit.mName, "Atelier");
    EXPECT_EQ(unit.mHostBuffer, "note");
}

TEST_F(DeviceCommandsTest, WithoutASessionTheCommandsToTheUnitFail)
{
    // This device has no context and is given a LUN without a session, so every command that needs
    // the unit has nothing to send through.
    FakeDevice device;
    device.SetTiming(mTiming.Timing());
    ASSERT_TRUE(device.InitializeDevice({new FakeBlockLUN(L"dx0000000200001_001", 1, 0, &mLog)}));
    const int ids[] = {TMCmd::eCmdSetFlashConfig, TMCmd::eCmdRename,         TMCmd::eCmdIdentify,
                       TMCmd::eCmdGetDemoModeInfo, TMCmd::eCmdSetDemoModeInfo, TMCmd::eCmdReadHostBuffer};
    for (int id : ids) {
        // One record carries both Name and DemoMode, so that each id finds the parameter it reads.
        TMCmd cmd(Record(id, "<Name>x</Name><DemoMode>0</DemoMode>"));
        std::string reply = kUntouched;
        EXPECT_EQ(device.processCommand(cmd, reply).GetCode(), 1u) << id;
        EXPECT_EQ(reply, kUntouched) << id;
    }
    // The diagnostics archive is still made, with the host's logs only.
    TempFolder folder;
    TMCmd upload(Record(TMCmd::eCmdUploadDiags, "<Path>" + folder.File("diags.zip") + "</Path>"));
    std::string reply;
    EXPECT_EQ(device.processCommand(upload, reply).GetCode(), 0u);
    // ReadZip reports that the archive exists and opens, even though no unit logs could be
    // gathered.
    EXPECT_TRUE(ReadZip(folder.File("diags.zip")).read);
}

TEST_F(DeviceCommandsTest, ADisabledDeviceAnswersOneAndRunsNothing)
{
    // Traces at function level are captured, so the test can also check that the dispatcher never
    // traced its own entry.
    TraceCapture cap(UTrace::kTraceFunction);
    mDevice.setDisabled(true);
    // The list spans many ids, including the command pass-through and an id no command uses. All
    // of them are refused the same way.
    for (int id : {0, 1, 14, 15, 17, 21, 25, 32, 43, 48, 51, 58, 70, 75, 200}) {
        std::string reply;
        EXPECT_EQ(Run(Record(id, "<ESACommand>x</ESACommand>"), reply).GetCode(), 1u) << id;
        EXPECT_EQ(reply, kUntouched) << id;
    }
    EXPECT_THAT(mDevice.KindCalls(), IsEmpty());
    EXPECT_TRUE(mUnit.Commands().empty());
    // The disabled check returns before processCommand's function trace is written.
    EXPECT_FALSE(cap.Contains("processCommand"));
}

// ---------------------------------------------------------------- commands with arguments

TEST_F(DeviceCommandsTest, FlashConfigurationSendsTheParamsTextWithoutItsTerminatingZero)
{
    // The XML entity is decoded before sending, so the unit receives a bare "&". Unlike the
    // demo-mode text below, no terminating zero is appended.
    EXPECT_EQ(Run(Record(TMCmd::eCmdSetFlashConfig, "fan auto &amp; quiet")).GetCode(), 0u);
    EXPECT_EQ(Bytes(mUnit.Snapshot().mFlashConfig), "fan auto & quiet");

    // Texts whose length does not fit the 16-bit transfer length are refused.
    const std::string longText(65536, 'a');
    mUnit.ClearCommands();
    EXPECT_EQ(Run(Record(TMCmd::eCmdSetFlashConfig, longText)).GetCode(), 1u);
    // The oversized text is refused before any flash-configuration operation is sent.
    EXPECT_TRUE(mUnit.Commands(sim::Match::SystemOperation(0x09)).empty());
}

TEST_F(DeviceCommandsTest, IdentifyTakesAnIntervalOnlyFromFirmwareThatKnowsIt)
{
    struct Case {
        uint32_t features;
        const char* params;
        std::vector<uint8_t> payload;
    };
    // With features 0, only a single zero byte is sent. With 0x10000000, the interval is sent as
    // four bytes, high byte first: 30 gives 00 00 00 1E. A missing interval is sent as zero.
    const Case cases[] = {
        {0, "<IdentifyInterval>30</IdentifyInterval>", {0x00}},
        {0x10000000, "<IdentifyInterval>30</IdentifyInterval>", {0x00, 0x00, 0x00, 0x1E}},
        {0x10000000, "<IdentifyInterval>4294967295</IdentifyInterval>", {0xFF, 0xFF, 0xFF, 0xFF}},
        {0x10000000, "", {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        TM::ESAUpdate update;
        update.mFirmwareFeatures = c.features;
        // The firmware features are read from the cached update, so changing it between cases
        // changes what is sent.
        mDevice.SetCachedUpdate(update);
        mUnit.ClearCommands();
        EXPECT_EQ(Run(Record(TMCmd::eCmdIdentify, c.params)).GetCode(), 0u);
        const std::vector<sim::RecordedCommand> sent = mUnit.Commands(sim::Match::SystemOperation(0x06));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].mDataOut, c.payload) << c.params;
    }
    // An interval beyond 32 bits is refused, not cut short.
    mUnit.ClearCommands();
    // 4294967297 is 2^32 + 1. It is refused with kTWXInvalidArgument rather than being cut to 1,
    // and nothing is sent.
    EXPECT_EQ(Run(Record(TMCmd::eCmdIdentify, "<IdentifyInterval>4294967297</IdentifyInterval>")).GetCode(),
              kTWXInvalidArgument);
    EXPECT_TRUE(mUnit.Commands().empty());
}

TEST_F(DeviceCommandsTest, TheDiskPackIdAnswersInDecimalAndOneWhenThereIsNone)
{
    std::string reply;
    // With no disk packs, the reply is "0" and the code is 1.
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetDiskPackId), reply).GetCode(), 1u);
    EXPECT_EQ(reply, "0");

    // The id 18446744073709551615 is the largest uint64_t, which checks that the reply keeps all
    // 64 bits and is written unsigned.
    mUnit.Lock()->mDiskPacks = {sim::DiskPack{1, 0, 0, 18446744073709551615ull, 1, "Pack", 0}};
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetDiskPackId), reply).GetCode(), 0u);
    EXPECT_EQ(reply, "18446744073709551615");
}

TEST_F(DeviceCommandsTest, ARestartThatWorksTakesTheDeviceOutOfTheRegistry)
{
    // The manager records removals only while it is in the context, and it stays there for the
    // rest of the test.
    RecordingPNPManager manager{mContext};
    mDevice.mKindResult = TWXError(kTWXMovraInUse);
    // A failed restart returns the kind's code and leaves the registry alone.
    EXPECT_EQ(Run(Record(TMCmd::eCmdRestart)).GetCode(), kTWXMovraInUse);
    EXPECT_THAT(manager.mRemovals, IsEmpty());

    mDevice.mKindResult = TWXError(kTWXSuccess);
    EXPECT_EQ(Run(Record(TMCmd::eCmdRestart, "<ForceRestart>1</ForceRestart>")).GetCode(), 0u);
    ASSERT_EQ(manager.mRemovals.size(), 1u);
    EXPECT_EQ(manager.mRemovals[0].first, &mDevice);
    // The flag paired with the removed device is true here.
    EXPECT_TRUE(manager.mRemovals[0].second);
    // ForceRestart of 1 makes the kind log its forced variant.
    EXPECT_THAT(mDevice.KindCalls(), ElementsAre("restartESA", "restartESA forced"));
}

TEST_F(DeviceCommandsTest, ForceUpdateWakesThePollAndRevertingFirmwareIsRefused)
{
    EXPECT_EQ(Run(Record(TMCmd::eCmdForceUpdate)).GetCode(), 0u);
    // The wake-up is counted atomically, because the poll may read it from another thread.
    EXPECT_EQ(mDevice.mForcedUpdates.load(), 1);
    // Revert is refused with code 3, and its operation never reaches the unit.
    EXPECT_EQ(Run(Record(TMCmd::eCmdRevertFirmware)).GetCode(), 3u);
    EXPECT_TRUE(mUnit.Commands(sim::Match::SystemOperation(0x80)).empty());
}

// Command 48 answers the status document the device last pushed, byte for
// byte, whatever the record holds meanwhile; before the unit's first status
// it answers 1, never a document of an empty record.
TEST_F(DeviceCommandsTest, TheUpdateCommandAnswersTheLastPushedDocumentAndNoneBeforeTheFirst)
{
    TM::ESAUpdate update;
    TM::SetText(update.mName, L"Studio");
    TM::SetText(update.mSerial, L"DX0000000200001");
    mDevice.SetCachedUpdate(update);
    std::string reply;
    {
        // Critical traces are captured to check the message logged when no document exists yet.
        TraceCapture trace(UTrace::kTraceCritical);
        EXPECT_EQ(Run(Record(TMCmd::eCmdGetUpdate), reply).GetCode(), 1u);
        // The reply is cleared to empty, not left as kUntouched.
        EXPECT_EQ(reply, "");
        EXPECT_TRUE(trace.Contains("ESADevice::processCommand(TMCmd::eCmdGetUpdate) no cached esa update is available"));
    }

    // The unit is pushed with eight bays in the extended form, which the
    // basic form of its model would list as some other number of rows.
    update.mSlotCountExp = 8;
    for (uint8_t bay = 0; bay < 8; ++bay) {
        update.mSlotsExp[bay].mSlotNumber = bay;
        TM::SetText(update.mSlotsExp[bay].mSerial, L"DRIVE" + std::to_wstring(bay));
    }
    ESAXML pushed;
    ASSERT_TRUE(pushed.SerializeUpdate(update, true));
    // mXML is the document the next poll pushes. Eight extended bays make its form easy to tell
    // apart.
    mDevice.mXML = pushed.TakeXML();
    RecordingManager manager{mContext};
    // Running DoPoll here pushes the document once, through the recording manager's info event.
    EXPECT_EQ(Run(Record(TMCmd::eCmdDoPoll)).GetCode(), 0u);
    const std::vector<devicetest::InfoEvent> events = manager.Events();
    ASSERT_EQ(events.size(), 1u);
    const std::string document = toNarrowString(events[0].xml);
    EXPECT_THAT(document, HasSubstr("<mSlotCountExp>8</mSlotCountExp>"));

    EXPECT_EQ(Run(Record(TMCmd::eCmdGetUpdate), reply).GetCode(), 0u);
    EXPECT_EQ(reply, document);
    // getCachedESAUpdateXML hands out the same text that the command answers.
    EXPECT_EQ(mDevice.getCachedESAUpdateXML(), document);

    // A record changed since the push changes nothing the command answers.
    TM::SetText(update.mName, L"Renamed");
    // The cached record changes, but the document is only pushed again by a later poll, so the
    // reply stays the same.
    mDevice.SetCachedUpdate(update);
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetUpdate), reply).GetCode(), 0u);
    EXPECT_EQ(reply, document);
}

TEST_F(DeviceCommandsTest, TheCommandPassThroughAnswersTheUnitsReplyUpToItsFirstZero)
{
    {
        auto unit = mUnit.Lock();
        unit->mCommandReplies["show status"] = "All good";
        // The explicit length of 12 keeps the embedded zero and the text after it in the unit's
        // reply.
        unit->mCommandReplies["show two"] = std::string("first\0second", 12);
    }
    std::string reply;
    EXPECT_EQ(Run(Record(TMCmd::eCmdRunESACommand, "<ESACommand>show status</ESACommand>"), reply).GetCode(), 0u);
    EXPECT_EQ(reply, "All good");
    EXPECT_EQ(Run(Record(TMCmd::eCmdRunESACommand, "<ESACommand>show two</ESACommand>"), reply).GetCode(), 0u);
    // The reply stops at the first zero byte, so "second" is lost.
    EXPECT_EQ(reply, "first");
    // The unit logs each command text it received, in order.
    EXPECT_THAT(mUnit.Snapshot().mCommands, ElementsAre("show status", "show two"));

    // A refusal leaves the reply as it was and passes the code on.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x0A)));
    EXPECT_FALSE(Run(Record(TMCmd::eCmdRunESACommand, "<ESACommand>show status</ESACommand>"), reply).IsSuccess());
    // The failure code passes through, and the reply keeps its starting value.
    EXPECT_EQ(reply, kUntouched);

    // A command whose length does not fit 16 bits never reaches the unit.
    mUnit.ClearCommands();
    // The command text alone is 65536 bytes, one past the 16-bit limit.
    const std::string longCommand = "<ESACommand>" + std::string(65536, 'x') + "</ESACommand>";
    EXPECT_EQ(Run(Record(TMCmd::eCmdRunESACommand, longCommand), reply).GetCode(), kTWXInvalidArgument);
    EXPECT_EQ(reply, kUntouched);
    EXPECT_TRUE(mUnit.Commands().empty());
}

TEST_F(DeviceCommandsTest, ModeSenseAnswersThePageAsBase64)
{
    {
        auto unit = mUnit.Lock();
        // The clock 0x01020304 is sent high byte first. The offset -300 is 0xFED4 in 16-bit two's
        // complement.
        unit->mClock = 0x01020304;
        unit->mGmtOffset = -300;
        unit->mName = "Atelier";
    }
    std::string reply;
    const std::string params = "<PageCode>58</PageCode><SubpageCode>5</SubpageCode><BufferSize>64</BufferSize>";
    EXPECT_EQ(Run(Record(TMCmd::eCmdModeSense, params), reply).GetCode(), 0u);
    std::string page;
    ASSERT_EQ(Base64::Decode(reply, page), Base64::kSuccess);
    // The system-settings page as the unit sends it: page byte, subpage, the
    // length low byte first, the clock, the offset and the name.
    std::string expected = std::string("\x7A\x05\x26\x00\x01\x02\x03\x04\xFE\xD4", 10) + "Atelier";
    // The page is 42 bytes long, zero-padded after the name.
    expected.resize(42, '\0');
    EXPECT_EQ(page, expected);

    // Room for less than the page: only that much comes back.
    EXPECT_EQ(Run(Record(TMCmd::eCmdModeSense, "<PageCode>58</PageCode><SubpageCode>5</SubpageCode>"
                                               "<BufferSize>6</BufferSize>"),
                  reply)
                  .GetCode(),
              0u);
    // A BufferSize of 6 caps the bytes read, so only the start of the page is encoded.
    EXPECT_EQ(reply, "egUmAAEC");

    // A refused page gives an empty reply; a buffer size beyond 16 bits is
    // refused before the unit is asked, and the reply is left alone.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x05)));
    EXPECT_FALSE(Run(Record(TMCmd::eCmdModeSense, params), reply).IsSuccess());
    // A refused page clears the reply, unlike the other refusals in this file, which leave it
    // untouched.
    EXPECT_EQ(reply, "");
    mUnit.ClearCommands();
    // 65536 does not fit 16 bits, so the request is refused before any mode sense is sent.
    EXPECT_EQ(Run(Record(TMCmd::eCmdModeSense, "<PageCode>58</PageCode><SubpageCode>5</SubpageCode>"
                                               "<BufferSize>65536</BufferSize>"),
                  reply)
                  .GetCode(),
              kTWXInvalidArgument);
    EXPECT_EQ(reply, kUntouched);
    EXPECT_TRUE(mUnit.Commands().empty());
}

TEST_F(DeviceCommandsTest, HostBuffersTravelToTheUnitAndBack)
{
    TraceCapture cap(UTrace::kTraceError);
    std::string reply;
    // The escaped "<1>" is decoded before it is written, and writing produces no reply.
    EXPECT_EQ(Run(Record(TMCmd::eCmdWriteHostBuffer, "left by host &lt;1&gt;"), reply).GetCode(), 0u);
    EXPECT_EQ(reply, kUntouched);
    EXPECT_EQ(mUnit.Snapshot().mHostBuffer, "left by host <1>");
    EXPECT_EQ(Run(Record(TMCmd::eCmdReadHostBuffer), reply).GetCode(), 0u);
    EXPECT_EQ(reply, "left by host <1>");

    // Up to 32766 bytes go; from 32767 on, and an empty text, are refused.
    EXPECT_EQ(Run(Record(TMCmd::eCmdWriteHostBuffer, std::string(32766, 'b'))).GetCode(), 0u);
    EXPECT_EQ(mUnit.Snapshot().mHostBuffer, std::string(32766, 'b'));
    mUnit.ClearCommands();
    EXPECT_EQ(Run(Record(TMCmd::eCmdWriteHostBuffer, std::string(32767, 'c'))).GetCode(), 1u);
    // An empty text is refused as well, and neither refused write sends anything.
    EXPECT_EQ(Run(Record(TMCmd::eCmdWriteHostBuffer)).GetCode(), 1u);
    EXPECT_TRUE(mUnit.Commands().empty());
    EXPECT_TRUE(cap.Contains("ESADevice::writeHostBuffer - buffer exceeds 32K."));
    EXPECT_TRUE(cap.Contains("ESADevice::writeHostBuffer - buffer is empty."));
}

// ---------------------------------------------------------------- firmware information and demo mode

TEST_F(DeviceCommandsTest, FirmwareInformationIsTheActiveFirmwareOfTheLastPageRead)
{
    {
        auto unit = mUnit.Lock();
        unit->mFirmware.mMajor = 2;
        unit->mFirmware.mMinor = 7;
        unit->mFirmware.mBuild = 70123;
        unit->mFirmware.mUpgradeMajor = 3;
        unit->mFirmware.mUpgradeMinor = 1;
        unit->mFirmware.mReleaseDate = "2013-02-28";
        unit->mFirmware.mArchitecture = "arm&v7";
        unit->mFirmware.mProductVersion = "2.7";
        unit->mFirmware.mFeatures = 0x80000800;
        unit->mFirmware.mExtFeatures = 0x100;
        unit->mDemoMode = 0;
        unit->mScaleFactor = 4;
    }
    // The concrete session is needed to read the firmware page directly into the device's
    // FirmwarePage.
    ESASCSISession* session = dynamic_cast<ESASCSISession*>(mDevice.getSession());
    ASSERT_TRUE(session);
    // The command answers from the page last read, so after each change to the unit this read must
    // be repeated before the command.
    ASSERT_TRUE(session->getFirmwareInfo(mDevice.FirmwarePage()).IsSuccess());

    std::string reply;
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetFirmwareInfo), reply).GetCode(), 0u);
    // The ftr and extFtr values are the features written in decimal: 0x80000800 is 2147485696 and
    // 0x100 is 256. The ESA id is the LUN name up to the underscore, and "&" is escaped in mArch.
    EXPECT_EQ(reply,
              "<FirmwareInfo><mVersion>2.7</mVersion><mESAID>dx0000000200001</mESAID><MjVer>2</MjVer>"
              "<MnVer>7</MnVer><BldNo>70123</BldNo><UpMjVer>3</UpMjVer><UpMnVer>1</UpMnVer>"
              "<ftr>2147485696</ftr><extFtr>256</extFtr><BldDt>2013-02-28</BldDt><ActDmMd>0</ActDmMd>"
              "<ActSclFct>4</ActSclFct><mArch>arm&amp;v7</mArch></FirmwareInfo>");
    EXPECT_EQ(mDevice.GetThreadTimeout(), ESADevice::kThreadTimeoutNormalMode);

    // A unit in demo mode is polled every 250 ms, and every 5 s again after.
    mUnit.Lock()->mDemoMode = 1;
    ASSERT_TRUE(session->getFirmwareInfo(mDevice.FirmwarePage()).IsSuccess());
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetFirmwareInfo), reply).GetCode(), 0u);
    EXPECT_THAT(reply, HasSubstr("<ActDmMd>1</ActDmMd>"));
    // Reading a nonzero demo mode from the page switches the poll period to the demo value.
    EXPECT_EQ(mDevice.GetThreadTimeout(), ESADevice::kThreadTimeoutDemoMode);
    mUnit.Lock()->mDemoMode = 0;
    ASSERT_TRUE(session->getFirmwareInfo(mDevice.FirmwarePage()).IsSuccess());
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetFirmwareInfo), reply).GetCode(), 0u);
    EXPECT_EQ(mDevice.GetThreadTimeout(), ESADevice::kThreadTimeoutNormalMode);
}

TEST_F(DeviceCommandsTest, DemoModeIsReadAsADocumentAndSwitchesThePollPeriod)
{
    TraceCapture cap(UTrace::kTraceSimple);
    {
        auto unit = mUnit.Lock();
        unit->mDemoMode = 2;
        unit->mScaleFactor = 8;
    }
    std::string reply;
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetDemoModeInfo), reply).GetCode(), 0u);
    // This command queries the unit itself rather than an earlier page read, and wraps the two
    // values in a document with an XML declaration. Demo mode 2 counts as on.
    EXPECT_EQ(reply, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FirmwareInfo><DemoMode>2</DemoMode><ScaleFactor>8</ScaleFactor>"
                     "</FirmwareInfo>");
    EXPECT_EQ(mDevice.GetThreadTimeout(), 250u);
    // The trace names the timeout constant and its value, 250 ms here.
    EXPECT_TRUE(cap.Contains("UpdateDemoModeThreadTimeout mESADeviceThread.SetTimeout(kThreadTimeoutDemoMode=250)"));

    mUnit.Lock()->mDemoMode = 0;
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetDemoModeInfo), reply).GetCode(), 0u);
    EXPECT_EQ(mDevice.GetThreadTimeout(), 5000u);
    EXPECT_TRUE(
        cap.Contains("UpdateDemoModeThreadTimeout mESADeviceThread.SetTimeout(kThreadTimeoutNormalMode=5000)"));

    // A unit that does not answer leaves the reply and the period alone.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x01)));
    EXPECT_EQ(Run(Record(TMCmd::eCmdGetDemoModeInfo), reply).GetCode(), 1u);
    EXPECT_EQ(reply, kUntouched);
    EXPECT_EQ(mDevice.GetThreadTimeout(), 5000u);
}

TEST_F(DeviceCommandsTest, SettingDemoModeWritesItsTextAndSwitchesThePeriodEvenWhenRefused)
{
    EXPECT_EQ(Run(Record(TMCmd::eCmdSetDemoModeInfo, "<DemoMode>1</DemoMode><ScaleFactor>4</ScaleFactor>")).GetCode(),
              0u);
    // "demomode 1 scalefactor 4" is 24 characters, and the terminating zero is sent as well,
    // giving 25 bytes.
    EXPECT_EQ(Bytes(mUnit.Snapshot().mFlashConfig), std::string("demomode 1 scalefactor 4\0", 25));
    EXPECT_EQ(mDevice.GetThreadTimeout(), 250u);

    // Signed decimals, as the unit reads them.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x09)));
    EXPECT_EQ(Run(Record(TMCmd::eCmdSetDemoModeInfo, "<DemoMode>0</DemoMode><ScaleFactor>4294967295</ScaleFactor>"))
                  .GetCode(),
              1u);
    EXPECT_EQ(mDevice.GetThreadTimeout(), 5000u);
    // The same record sent without a fault succeeds.
    EXPECT_EQ(Run(Record(TMCmd::eCmdSetDemoModeInfo, "<DemoMode>0</DemoMode><ScaleFactor>4294967295</ScaleFactor>"))
                  .GetCode(),
              0u);
    // 4294967295 read as a signed 32-bit value is -1, so the unit receives "-1".
    EXPECT_EQ(Bytes(mUnit.Snapshot().mFlashConfig), std::string("demomode 0 scalefactor -1\0", 26));
}

}  // namespace
