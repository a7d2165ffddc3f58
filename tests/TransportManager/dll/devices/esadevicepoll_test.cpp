// The device's poll: the thread's ticks and forced polls, one poll through
// the dispatcher to the listeners, and the unit's clock riding on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TMShared/ESAXML.h"
#include "device_support.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using devicetest::FakeDevice;
using devicetest::FakeLUN;
using devicetest::FakeTiming;
using devicetest::LUNLog;
using devicetest::RecordingManager;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using std::chrono::milliseconds;

// The serial goes into the document in capitals, while the listeners' events and the cached update
// below carry the id in lower case, so both spellings in these tests must name the same unit.
constexpr const wchar_t* kSerial = L"DX0000000200001";

// Builds the status document the fake device hands back on each poll: an update holding only the
// serial and the name, serialized and read out as text; the two buffer lengths are read and
// dropped.
std::wstring Document()
{
    TM::ESAUpdate update;
    TM::SetText(update.mSerial, kSerial);
    TM::SetText(update.mName, L"Studio");
    ESAXML xml;
    EXPECT_TRUE(xml.SerializeUpdate(update, false));
    std::wstring text;
    uint32_t bufferLength = 0;
    uint32_t dataLength = 0;
    xml.GetXMLBuffer(text, bufferLength, dataLength);
    return text;
}

// Casting a bare integer lets the tests send ids the enum has no name for, such as 200; every
// dispatch also checks that processCommand leaves the reply string as it found it, whether it
// succeeds or fails.
TWXError Dispatch(ESADevice& device, int id)
{
    TMCmd cmd(static_cast<TMCmd::ECommands>(id));
    std::string reply = "untouched";
    TWXError result = device.processCommand(cmd, reply);
    EXPECT_EQ(reply, "untouched");
    return result;
}

class DevicePollTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    // The clock interval is fixed once per process (see TheClockIntervalIsFixedOnceForTheProcess),
    // so it is reset before the device is built, or the previous test's interval would carry over;
    // the context is set before InitializeDevice.
    DevicePollTest()
    {
        ESADevice::ResetClockIntervalForTests();
        mDevice.SetContext(&mContext);
        mDevice.SetTiming(mTiming.Timing());
        EXPECT_TRUE(mDevice.InitializeDevice({new FakeLUN(L"dx0000000200001_001", &mLog)}));
        mDevice.mXML = Document();
    }
    // Reset again on the way out so the next test fixes its own interval.
    ~DevicePollTest() override { ESADevice::ResetClockIntervalForTests(); }

    LUNLog mLog;
    FakeTiming mTiming;
    // The manager puts itself into mContext, so it has to be constructed after it; the order of
    // the members makes sure of that.
    RecordingManager mManager{mContext};
    FakeDevice mDevice;
};

// With the clock at 7000000 and a period of 5000, one poll fires exactly one unforced event whose
// document gains an mStatusEx of 0, takes the clock reading as its stamp, and asks the thread to
// wait the period before the next tick.
TEST_F(DevicePollTest, APollHandsTheDocumentWithItsExtendedStatusToTheListeners)
{
    mTiming.now = 7000000;
    mDevice.SetPeriod(5000);
    EXPECT_EQ(Dispatch(mDevice, TMCmd::eCmdDoPoll).GetCode(), 0u);
    EXPECT_EQ(mDevice.mPolls.load(), 1);
    const std::vector<devicetest::InfoEvent> events = mManager.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].esaID, L"dx0000000200001");
    EXPECT_FALSE(events[0].force);
    EXPECT_THAT(events[0].xml, HasSubstr(L"<mName>Studio</mName>"));
    EXPECT_THAT(events[0].xml, HasSubstr(L"<mStatusEx>0</mStatusEx>"));
    EXPECT_EQ(mDevice.getCachedESAUpdate().mESAID, L"dx0000000200001");
    EXPECT_EQ(mDevice.getPollStamp(), 7000000u);
    EXPECT_EQ(mDevice.DoTimeoutPolling(), 5000u);
}

// Connected, but with nothing to send: no event is fired and the clock is not set, yet the stamp
// still moves to 9000000, so the device does not count as silent.
TEST_F(DevicePollTest, AnEmptyDocumentFiresNothingButRenewsTheStamp)
{
    TraceCapture cap(UTrace::kTraceSimple);
    mDevice.mXML.clear();
    mDevice.mConnected = true;
    mTiming.now = 9000000;
    EXPECT_EQ(Dispatch(mDevice, TMCmd::eCmdDoPoll).GetCode(), 0u);
    EXPECT_THAT(mManager.Events(), IsEmpty());
    EXPECT_EQ(mDevice.getPollStamp(), 9000000u);
    EXPECT_EQ(mDevice.mClockSets.load(), 0);
    EXPECT_TRUE(cap.Contains(
        "ESADevice::HandleTimeoutEvent - No XML returned, update event not fired for DX0000000200001"));
    // The dispatcher traces the poll by its numeric command id.
    EXPECT_TRUE(cap.Contains("ESADevice::processCommand - cmdID = 75"));
}

// A disabled device answers code 1 to a known command and to an unknown one alike, before
// processCommand traces anything.
TEST_F(DevicePollTest, ADisabledDeviceStopsAndAnswersNoCommand)
{
    TraceCapture cap(UTrace::kTraceFunction);
    mDevice.setDisabled(true);
    EXPECT_EQ(Dispatch(mDevice, TMCmd::eCmdDoPoll).GetCode(), 1u);
    EXPECT_EQ(Dispatch(mDevice, 200).GetCode(), 1u);
    EXPECT_FALSE(cap.Contains("processCommand"));

    // The timeout tick of a disabled device stops the device and tells the thread to exit, but it
    // still renews the stamp and never polls.
    mTiming.now = 8000000;
    EXPECT_EQ(mDevice.DoTimeoutPolling(), UThread::kExitThread);
    EXPECT_EQ(mDevice.getState(), ESADevice::kStateStopped);
    EXPECT_EQ(mDevice.getPollStamp(), 8000000u);
    EXPECT_EQ(mDevice.mPolls.load(), 0);
    EXPECT_THAT(mManager.Events(), IsEmpty());
}

// Code 3 covers both a command that is known and refused and one that is unknown; only the unknown
// one is traced as not supported.
TEST_F(DevicePollTest, TheBaseDispatcherAnswersThreeToWhatItDoesNotKnow)
{
    TraceCapture cap(UTrace::kTraceError);
    EXPECT_EQ(Dispatch(mDevice, TMCmd::eCmdRevertFirmware).GetCode(), 3u);
    EXPECT_EQ(Dispatch(mDevice, 200).GetCode(), 3u);
    // Reverting firmware is known and refused: no "not supported" line.
    EXPECT_FALSE(cap.Contains("ESADevice::processCommand() - Command 28 not supported"));
    EXPECT_TRUE(cap.Contains("ESADevice::processCommand() - Command 200 not supported"));
    EXPECT_EQ(mDevice.mPolls.load(), 0);
}

// The polls at which the unit's clock is set, of the first count polls.
std::vector<int> ClockPolls(FakeDevice& device, int count)
{
    std::vector<int> polls;
    for (int poll = 1; poll <= count; ++poll) {
        // Counting before and after each poll records the 1-based index of every poll that set the
        // clock; polls run one after another with no thread.
        const int before = device.mClockSets.load();
        device.DoTimeoutPolling();
        if (device.mClockSets.load() != before)
            polls.push_back(poll);
    }
    return polls;
}

// Worked numbers: the clock is set at poll 1, then 361 polls later at 362, then at 723, and a
// period of 0 gives the same sequence as 5000.
TEST_F(DevicePollTest, TheClockIsSetAtTheFirstConnectedPollAndThenEvery361st)
{
    // A period of 0 counts as the normal period.
    for (unsigned period : {5000u, 0u}) {
        // Each period needs its own reset, because the first device to poll fixes the interval for
        // the whole process.
        ESADevice::ResetClockIntervalForTests();
        FakeDevice device;
        device.SetTiming(mTiming.Timing());
        device.mXML = Document();
        device.mConnected = true;
        device.SetPeriod(period);
        EXPECT_EQ(ClockPolls(device, 723), (std::vector<int>{1, 362, 723})) << period;
    }

    // Not connected: never.
    FakeDevice offline;
    offline.mXML = Document();
    // A device that is not connected never sets the clock, even with a document to send.
    EXPECT_THAT(ClockPolls(offline, 5), IsEmpty());
}

TEST_F(DevicePollTest, TheClockIntervalIsFixedOnceForTheProcess)
{
    mDevice.mConnected = true;
    mDevice.SetPeriod(5000);
    // This first poll fixes the interval from the 5000 ms period.
    EXPECT_EQ(ClockPolls(mDevice, 1), std::vector<int>{1});

    // At 2500 ms this device alone would wait 721 polls.
    FakeDevice second;
    second.mXML = Document();
    second.mConnected = true;
    second.SetPeriod(2500);
    // The second device still sets the clock at 1 and 362, using the interval the first one fixed,
    // and not one worked out from its own period.
    EXPECT_EQ(ClockPolls(second, 362), (std::vector<int>{1, 362}));
}

// ---------------------------------------------------------------- the thread

TEST_F(DevicePollTest, EachTickHandsThePollCommandToTheDispatcher)
{
    mTiming.now = 4000000;
    // Starting the thread renews the stamp to the current clock right away, before any tick.
    ASSERT_TRUE(mDevice.Start(50, "tESABlockDevice_test", true));
    EXPECT_EQ(mDevice.getPollStamp(), 4000000u);
    // Waiting for two events shows that the ticks repeat, not just the first one.
    ASSERT_TRUE(WaitUntil([&] { return mManager.Events().size() >= 2; }, kPatientWait));
    EXPECT_THAT(mDevice.Commands(), Contains(TMCmd::eCmdDoPoll));
    // Every command the thread sends to the dispatcher is a poll.
    EXPECT_THAT(mDevice.Commands(), ::testing::Each(TMCmd::eCmdDoPoll));
    EXPECT_FALSE(mDevice.IsDisabledOrStopped());
    // By the time TerminatePolling returns, the thread is no longer running and the device counts
    // as stopped.
    EXPECT_TRUE(mDevice.TerminatePolling());
    EXPECT_FALSE(mDevice.PollThreadRunning());
    EXPECT_TRUE(mDevice.IsDisabledOrStopped());
}

TEST_F(DevicePollTest, AForcedUpdateReachesTheListenerWithTheForceFlag)
{
    // With a period of 600000 no tick comes during the test, so the event can only come from
    // ForceUpdate.
    ASSERT_TRUE(mDevice.Start(600000, "tESABlockDevice_test", true));
    EXPECT_EQ(mDevice.ForceUpdate(ESADevice::kForceUpdateAll).GetCode(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return !mManager.Events().empty(); }, kPatientWait));
    EXPECT_TRUE(mManager.Events()[0].force);
    // The forced flag is cleared once the forced poll is done.
    EXPECT_TRUE(WaitUntil([&] { return !mDevice.isForcedPoll(); }, kPatientWait));

    // A plain tick afterwards is not forced.
    mDevice.SetPeriod(50);
    mDevice.ForceUpdate(ESADevice::kForceUpdateAll);
    ASSERT_TRUE(WaitUntil([&] { return mManager.Events().size() >= 4; }, kPatientWait));
    EXPECT_FALSE(mManager.Events().back().force);
}

TEST_F(DevicePollTest, AForcedPollOfADisabledDeviceLeavesTheEndToTheNextTick)
{
    TraceCapture cap(UTrace::kTraceSimple);
    // The long period keeps timeout ticks out of the first half of the test.
    ASSERT_TRUE(mDevice.Start(600000, "tESABlockDevice_test", true));
    mDevice.setDisabled(true);
    mDevice.ForceUpdate(ESADevice::kForceUpdateAll);
    const char* line = "ESADevice::ESADeviceThread::HandleTimeoutEvent - ESA device dx0000000200001 is disabled or "
                       "stopped.";
    ASSERT_TRUE(WaitUntil([&] { return cap.Contains(line); }, kPatientWait));
    // The sleep gives the thread time to exit, so that still running afterwards shows the forced
    // poll only traced the disabled state.
    UThread::Sleep(300);
    EXPECT_TRUE(mDevice.PollThreadRunning());

    // The next timeout tick ends the thread.
    mDevice.SetPeriod(50);
    mDevice.ForceUpdate(ESADevice::kForceUpdateAll);
    EXPECT_TRUE(WaitUntil([&] { return !mDevice.PollThreadRunning(); }, kPatientWait));
    // From start to end the disabled device reaches neither the dispatcher nor the listeners.
    EXPECT_THAT(mDevice.Commands(), IsEmpty());
    EXPECT_THAT(mManager.Events(), IsEmpty());
}

TEST_F(DevicePollTest, WhileSuspendedTicksPassWithoutPolls)
{
    mDevice.setSuspended(true);
    ASSERT_TRUE(mDevice.Start(50, "tESABlockDevice_test", true));
    // Ten 50 ms ticks go by while suspended, and none of them reaches the dispatcher.
    UThread::Sleep(500);
    EXPECT_THAT(mDevice.Commands(), IsEmpty());
    EXPECT_TRUE(mDevice.PollThreadRunning());
    // Suspension leaves the thread's timeout at the period it was started with.
    EXPECT_EQ(mDevice.GetThreadTimeout(), 50u);

    mDevice.setSuspended(false);
    EXPECT_TRUE(WaitUntil([&] { return !mDevice.Commands().empty(); }, kPatientWait));
}

TEST_F(DevicePollTest, ADisabledDeviceEndsItsThreadAtTheNextTick)
{
    TraceCapture cap(UTrace::kTraceSimple);
    mDevice.setDisabled(true);
    // Disabled before the thread starts: its first tick traces the state and ends the thread
    // without sending a poll.
    ASSERT_TRUE(mDevice.Start(50, "tESABlockDevice_test", true));
    EXPECT_TRUE(WaitUntil([&] { return !mDevice.PollThreadRunning(); }, kPatientWait));
    EXPECT_TRUE(cap.Contains("ESA device dx0000000200001 is disabled or stopped."));
    EXPECT_THAT(mDevice.Commands(), Not(Contains(TMCmd::eCmdDoPoll)));
    EXPECT_TRUE(mDevice.IsDisabledOrStopped());
}

TEST_F(DevicePollTest, AStoppedOrShutDownDeviceIsDisabledOrStopped)
{
    // The 600000 ms period keeps a tick from changing the state while the test sets it by hand.
    ASSERT_TRUE(mDevice.Start(600000, "tESABlockDevice_test", true));
    mDevice.setState(ESADevice::kStatePolling);
    EXPECT_FALSE(mDevice.IsDisabledOrStopped());
    // Both the shut-down state and the stopped state count as disabled or stopped; polling does
    // not.
    for (int32_t state : {ESADevice::kStateShutDown, ESADevice::kStateStopped}) {
        mDevice.setState(state);
        EXPECT_TRUE(mDevice.IsDisabledOrStopped()) << state;
    }
}

}  // namespace
