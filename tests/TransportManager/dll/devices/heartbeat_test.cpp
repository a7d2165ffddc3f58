// The heartbeat of multi-port arrays against the simulated array on port
// 5003: its login (the client id without NUL), counting missed frames, the
// one failure report, refused logins and stopping. Header bytes are written
// out here from the header table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "TransportManager/dll/devices/EMPHeartbeatThread.h"
#include "mgmtlink_support.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimMultiPortArray.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace mgmttest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The id is 23 characters (12 + 1 + 10), which is the 0x17 in the login header below.
const std::string kClientID = "testhost1234.0000048271";
const wchar_t* const kESAID = L"dx0000001000007";
// kPeriod is the array's heartbeat period in milliseconds and also the host's tick passed to
// StartHeartbeat.
constexpr unsigned kPeriod = 100;
// Tries() reads the try number that follows this prefix in each traced line.
const char* const kTry = "EMPHeartbeatThread::HandleTimeoutEvent() - heartbeat failed on try #";

// Failures are counted atomically because HeartbeatFailure is called from the heartbeat thread
// while the test reads the count.
class FakeArrayDevice : public EMPHeartbeatDevice {
public:
    void HeartbeatFailure() override { ++mFailures; }
    std::wstring HeartbeatDeviceID() const override { return kESAID; }
    std::atomic<unsigned> mFailures{0};
};

EMPHeartbeatThread::Limits Quick()
{
    EMPHeartbeatThread::Limits limits;
    limits.login = MgmtLinkLimits{1, 1, 1000};
    // The host waits 300 ms for a frame, three of the array's 100 ms periods.
    limits.heartbeatMilliseconds = 300;
    return limits;
}

class Heartbeat : public ::testing::Test {
protected:
    void StartArray(uint8_t last)
    {
        mAddress = Address(last);
        mArray.SetHeartbeatPeriod(kPeriod);
        // ASSERT inside a void helper only returns from the helper. The test then goes on with an
        // array that is not listening.
        ASSERT_TRUE(mgmttest::StartArray(mUnit, mArray, mAddress));
    }

    std::unique_ptr<EMPHeartbeatThread> Thread(EMPHeartbeatDevice* device)
    {
        return std::make_unique<EMPHeartbeatThread>(device, mAddress, 5003, kClientID, Quick());
    }

    // The try numbers traced so far, in order.
    std::vector<int> Tries() const
    {
        std::vector<int> tries;
        for (const std::string& line : mTrace.MessagesStartingWith(kTry))
            tries.push_back(std::atoi(line.c_str() + std::strlen(kTry)));
        return tries;
    }

    // Members are built in declaration order. mUnit must precede mArray, which is constructed from
    // it, and mTrace is built first and destroyed last, so it sees every trace line.
    TraceCapture mTrace{UTrace::kTraceFunction};
    sim::SimulatedUnit mUnit;
    sim::SimMultiPortArray mArray{mUnit};
    FakeArrayDevice mDevice;
    uint32_t mAddress = 0;
};

TEST_F(Heartbeat, LoginSendsTheIdWithoutNulThenFramesKeepTheCountAtZero)
{
    StartArray(40);
    auto thread = Thread(&mDevice);
    ASSERT_EQ(thread->StartHeartbeat(kPeriod).GetCode(), 0u);
    EXPECT_TRUE(thread->IsRunning());
    EXPECT_EQ(thread->GetName(), "tEMPHeartbeatThread-dx0000001000007");

    const auto logins = mArray.Messages(5003);
    ASSERT_EQ(logins.size(), 1u);
    // Opcode 0, version 1, both lengths 23: the id's length without a NUL.
    EXPECT_EQ(sim::Hex(logins[0].mHeader.data(), 47),
              "5A 41 52 4E 4D 47 4D 54 00 01 00 00 00 00 00 00 00 00 17 00 00 00 17"
              " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // The payload is exactly the id's bytes, with no terminator.
    EXPECT_EQ(sim::Hex(logins[0].mPayload), sim::Hex(ByteVector(kClientID.begin(), kClientID.end())));

    // After six frames the test waits two more periods and checks that no miss was counted or
    // traced.
    ASSERT_TRUE(mArray.WaitForHeartbeats(6, kPatientWait.count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kPeriod));
    EXPECT_EQ(thread->GetFailureCount(), 0);
    EXPECT_THAT(Tries(), IsEmpty());
    EXPECT_EQ(mDevice.mFailures.load(), 0u);
    // Nothing but the login went from the host to the array.
    EXPECT_EQ(mArray.Messages(5003).size(), 1u);
    EXPECT_THAT(mArray.ProtocolErrors(), IsEmpty());

    EXPECT_EQ(thread->StopHeartbeat().GetCode(), 0u);
    EXPECT_FALSE(thread->IsRunning());
}

TEST_F(Heartbeat, TwoMissesAndAFrameResetTheCountAndTheThirdMissInARowReportsOnce)
{
    StartArray(41);
    auto thread = Thread(&mDevice);
    ASSERT_EQ(thread->StartHeartbeat(kPeriod).GetCode(), 0u);
    ASSERT_TRUE(mArray.WaitForHeartbeats(2, kPatientWait.count()));

    // The array stops sending until the host has traced tries 1 and 2. Resuming before a third
    // miss must reset the count.
    mArray.StopHeartbeats();
    ASSERT_TRUE(WaitUntil([&] { return Tries().size() >= 2; }, kPatientWait));
    mArray.ResumeHeartbeats();
    // Four frames beyond the count sent so far are awaited, so the wait covers frames sent after
    // the resume.
    const unsigned sent = mArray.HeartbeatsSent();
    ASSERT_TRUE(mArray.WaitForHeartbeats(sent + 4, kPatientWait.count()));
    EXPECT_TRUE(WaitUntil([&] { return thread->GetFailureCount() == 0; }, kPatientWait));
    EXPECT_EQ(mDevice.mFailures.load(), 0u);

    mArray.StopHeartbeats();
    // After three misses in a row the thread ends by itself. The three-period sleep shows that no
    // second failure report follows.
    ASSERT_TRUE(WaitUntil([&] { return !thread->IsRunning(); }, kPatientWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kPeriod));
    EXPECT_EQ(mDevice.mFailures.load(), 1u);
    // The sequence 1, 2, 1, 2, 3 shows the count starting over after the resumed frames. Five
    // receive failures are traced in all.
    EXPECT_THAT(Tries(), ElementsAre(1, 2, 1, 2, 3));
    EXPECT_EQ(mTrace.Count("EMPHeartbeatThread::RecvHeartbeat() - Failed to receive the heartbeat"), 5u);
    EXPECT_EQ(mTrace.Count("EMPHeartbeatThread::HandleTimeoutEvent() - device dx0000001000007 heartbeat failed."),
              1u);
}

TEST_F(Heartbeat, WrongFramesAndALostLinkAreMissesToo)
{
    struct Case {
        const char* name;
        uint8_t last;
        bool wrongOpcode;  // else the array drops the link
        const char* trace;
    };
    const Case cases[] = {
        {"opcode 9", 42, true, "EMPHeartbeatThread::RecvHeartbeat() - Invalid signature or op-code"},
        {"dropped link", 43, false, "EMPHeartbeatThread::RecvHeartbeat() - Failed to receive the heartbeat"},
    };
    // Each case builds its own unit and array on a separate address, so no case sees another's
    // port.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedUnit unit;
        sim::SimMultiPortArray array(unit);
        array.SetHeartbeatPeriod(kPeriod);
        ASSERT_TRUE(array.Start(Address(c.last)));
        FakeArrayDevice device;
        EMPHeartbeatThread thread(&device, Address(c.last), 5003, kClientID, Quick());
        ASSERT_EQ(thread.StartHeartbeat(kPeriod).GetCode(), 0u);
        if (c.wrongOpcode) {
            array.SetHeartbeatOpcode(9);
        } else {
            array.DropConnections();
        }
        // A frame with the wrong opcode and a dropped link each count as misses until the thread
        // stops. Each case reports exactly one failure.
        ASSERT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }, kPatientWait));
        EXPECT_EQ(device.mFailures.load(), 1u);
        EXPECT_GE(mTrace.Count(c.trace), 3u);
    }
}

TEST_F(Heartbeat, RefusedLoginsMakeStartAnswerOneAndNoDeviceSeven)
{
    struct Case {
        const char* name;
        uint8_t last;
        std::optional<sim::ArrayLoginReply> reply;  // none: nobody listens
        const char* trace;
    };
    // The status-3 reply uses opcode 0x80 with a bad status. The opcode-10 reply has status 0 but
    // the wrong opcode. "no answer" keeps opcode 0x80 and status 0 but sets the third field to
    // false, and the host traces that it received no response.
    const Case cases[] = {
        {"status 3", 44, sim::ArrayLoginReply{0x80, 3, true},
         "EMPHeartbeatThread::Initialize() - Login failed with status 3"},
        {"opcode 10", 45, sim::ArrayLoginReply{10, 0, true},
         "EMPHeartbeatThread::Initialize() - Invalid opcode returned (10)"},
        {"no answer", 46, sim::ArrayLoginReply{0x80, 0, false},
         "EMPHeartbeatThread::Initialize() - Failed to recv the login response. Error = "},
        {"no listener", 47, std::nullopt, "EMPHeartbeatThread::Initialize() - failed to connect to the device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimulatedUnit unit;
        sim::SimMultiPortArray array(unit);
        // Without a reply the array is never started, so nothing listens on that address.
        if (c.reply) {
            array.SetHeartbeatLoginReply(*c.reply);
            ASSERT_TRUE(array.Start(Address(c.last)));
        }
        FakeArrayDevice device;
        EMPHeartbeatThread thread(&device, Address(c.last), 5003, kClientID, Quick());
        // A refused login makes StartHeartbeat answer 1. The thread does not keep running and no
        // failure is reported to the device.
        EXPECT_EQ(thread.StartHeartbeat(kPeriod).GetCode(), 1u);
        EXPECT_TRUE(mTrace.Contains(c.trace));
        EXPECT_TRUE(WaitUntil([&] { return !thread.IsRunning(); }, kPatientWait));
        EXPECT_EQ(device.mFailures.load(), 0u);
    }

    // A signature that is not the array's.
    ScriptedPeer peer(ReplyHeader("ZARNMGMX", 0x80, 0), false);
    ASSERT_TRUE(peer.Start(Address(48), 5003));
    FakeArrayDevice device;
    EMPHeartbeatThread thread(&device, Address(48), 5003, kClientID, Quick());
    EXPECT_EQ(thread.StartHeartbeat(kPeriod).GetCode(), 1u);
    EXPECT_TRUE(mTrace.Contains("EMPHeartbeatThread::Initialize() - Invalid signature ZARNMGMX"));
    EXPECT_TRUE(peer.WaitForHostClose(kPatientWait.count()));

    // With a null device, both start and stop answer 7 and trace the null device.
    EMPHeartbeatThread orphan(nullptr, Address(48), 5003, kClientID, Quick());
    EXPECT_EQ(orphan.StartHeartbeat(kPeriod).GetCode(), 7u);
    EXPECT_EQ(orphan.StopHeartbeat().GetCode(), 7u);
    EXPECT_TRUE(mTrace.Contains("EMPHeartbeatThread::StartHeartbeat() - device is NULL"));
    EXPECT_TRUE(mTrace.Contains("EMPHeartbeatThread::StopHeartbeat() - device is NULL"));
}

TEST_F(Heartbeat, StopEndsAThreadThatWaitsForAFrameAtOnceWithoutAMiss)
{
    StartArray(49);
    mArray.StopHeartbeats();
    EMPHeartbeatThread::Limits limits = Quick();
    // The array sends no frames, so the first receive would block for the full 60 s.
    limits.heartbeatMilliseconds = 60000;  // a wait for a frame that outlasts the test
    // A stop that did not wake the receive would wait all of this before
    // ending the thread by force: far beyond the bound below.
    limits.stopWaitMilliseconds = 60000;
    EMPHeartbeatThread thread(&mDevice, mAddress, 5003, kClientID, limits);
    ASSERT_EQ(thread.StartHeartbeat(20).GetCode(), 0u);
    std::this_thread::sleep_for(100ms);  // the first tick waits for a frame

    const auto start = Clock::now();
    EXPECT_EQ(thread.StopHeartbeat().GetCode(), 0u);
    // Stopping must wake the blocked receive. Otherwise the stop would take far longer than this
    // bound, and a miss could be traced.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_THAT(Tries(), IsEmpty());
    EXPECT_EQ(mDevice.mFailures.load(), 0u);
}

}  // namespace
}  // namespace mgmttest
