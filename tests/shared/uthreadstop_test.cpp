// The process-wide stop. It cannot be taken back, so it is raised only here,
// in a test executable of its own, once per process: every test of this file
// must pass whether or not an earlier one has already raised it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class Worker : public UThread {
public:
    Worker() { mExtra = AddEvent(L"extra"); }
    ~Worker() override { EndThread(static_cast<unsigned>(kPatientWait.count())); }
    unsigned HandleTimeoutEvent() override { return onTimeout ? onTimeout() : UThread::HandleTimeoutEvent(); }
    bool KeepThreadAlive() override { return keepAlive; }
    bool Initialize() override
    {
        ++initialized;
        return true;
    }

    Event* mExtra;
    std::function<unsigned()> onTimeout;
    bool keepAlive = false;
    std::atomic<int> initialized{0};
};

// The steps of SafeSleep on this thread: all of them, those that began once
// the stop was raised, and the length of the last. The steps are real, so that
// a sleep still takes its time.
thread_local unsigned tSteps = 0;
thread_local unsigned tLateSteps = 0;
thread_local unsigned tStepLength = 0;

int CountedStep(unsigned length)
{
    ++tSteps;
    if (UThread::mGlobalStopEventSignaled.load())
        ++tLateSteps;
    tStepLength = length;
    std::this_thread::sleep_for(milliseconds(length));
    return 0;
}

class CountedSteps {
public:
    CountedSteps() { UThread::SetSleepStep(&CountedStep); }
    ~CountedSteps() { UThread::SetSleepStep(nullptr); }
};

TEST(GlobalStop, EndsEveryLoopAndSleepAndRefusesNewThreads)
{
    TraceCapture cap(UTrace::kTraceFunction);
    if (UThread::mGlobalStopEventSignaled)
        GTEST_SKIP() << "the stop was raised by an earlier test of this process";
    CountedSteps counted;

    // Before the stop, a short sleep sleeps one whole step of 200 ms, a
    // longer one as many as it needs, and a sleep of nothing none.
    auto start = Clock::now();
    EXPECT_TRUE(UThread::SafeSleep(10));
    EXPECT_GE(Clock::now() - start, milliseconds(190));
    EXPECT_EQ(tSteps, 1u);
    EXPECT_EQ(tStepLength, 200u);
    EXPECT_TRUE(UThread::SafeSleep(401));
    EXPECT_EQ(tSteps, 4u);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(UThread::SafeSleep(0));
    EXPECT_EQ(tSteps, 4u);

    // The periods and sleeps are long, so that one that the stop does not
    // cut short shows clearly however busy the machine is.
    Worker waiting;  // waits for events only
    waiting.onTimeout = [] { return UThread::kInfinite; };
    Worker periodic;  // a 60 s period
    Worker alive;     // would restart itself
    alive.keepAlive = true;
    Worker sleeper;  // sleeps in its handler
    std::atomic<int> sleepResult{-1};
    std::atomic<unsigned> sleeperLateSteps{99};
    sleeper.onTimeout = [&]() -> unsigned {
        sleepResult = UThread::SafeSleep(60000) ? 1 : 0;
        sleeperLateSteps = tLateSteps;
        return 60000;
    };
    ASSERT_TRUE(waiting.Start(0, "tWaiting", true));
    ASSERT_TRUE(periodic.Start(60000, "tPeriodic", true));
    ASSERT_TRUE(alive.Start(60000, "tAlive", true));
    ASSERT_TRUE(sleeper.Start(0, "tSleeper", true));

    std::atomic<int> plainSleep{-1};
    std::atomic<unsigned> plainLateSteps{99};
    std::thread plain([&] {
        plainSleep = UThread::SafeSleep(60000) ? 1 : 0;
        plainLateSteps = tLateSteps;
    });

    // Someone outside waits for an event of a thread, with the stops.
    std::atomic<int> outsideWait{-1};
    Clock::time_point outsideEnded;
    std::thread outside([&] {
        outsideWait = periodic.WaitForEvent(periodic.mExtra, UThread::kInfinite, true);
        outsideEnded = Clock::now();
    });

    // A thread with many events waits on all of them, and so does someone
    // outside, with the process-wide stop: both end as soon as the stop is
    // raised, however many events they wait on. A wait that looked at its
    // events one after the other, a moment each, would take tens of seconds
    // to come round to the stop.
    Worker many;
    std::vector<UThread::Event*> list = {&UThread::GlobalStopEvent(), many.mExtra};
    for (int i = 0; i < 300; ++i)
        list.push_back(many.AddEvent());
    ASSERT_TRUE(many.Start(UThread::kInfinite, "tMany", true));
    std::atomic<unsigned> manyWait{99};
    Clock::time_point manyEnded;
    std::thread outsideMany([&] {
        manyWait = many.WaitForEvents(list.data(), static_cast<unsigned>(list.size()), UThread::kInfinite);
        manyEnded = Clock::now();
    });

    std::this_thread::sleep_for(milliseconds(300));
    const auto raised = Clock::now();
    EXPECT_TRUE(UThread::SignalEndThreads());
    EXPECT_TRUE(UThread::mGlobalStopEventSignaled);
    EXPECT_EQ(UThread::GlobalStopEvent().GetCount(), 1);

    // A sleep ends at the end of the step the stop came in: no step begins
    // after the stop, but for one that began as it was being raised. Counted
    // in steps, so that a busy machine does not change the answer.
    plain.join();
    EXPECT_EQ(plainSleep, 0);
    EXPECT_LE(plainLateSteps, 1u) << "the sleep went on for steps after the stop";

    // The waits end on the stop's wake-up.
    outside.join();
    EXPECT_EQ(outsideWait, 0);
    EXPECT_LT(outsideEnded - raised, milliseconds(5000));
    outsideMany.join();
    EXPECT_EQ(manyWait, 0u);
    EXPECT_LT(manyEnded - raised, milliseconds(5000)) << "the wait did not end on the stop's wake-up";
    ASSERT_TRUE(WaitUntil([&] { return !many.IsRunning(); }, kPatientWait));
    EXPECT_LT(Clock::now() - raised, milliseconds(5000)) << "the loop did not end on the stop's wake-up";
    EXPECT_TRUE(cap.Contains("UThread::ThreadProc(tMany) - Thread loop done"));

    ASSERT_TRUE(WaitUntil([&] { return !waiting.IsRunning() && !periodic.IsRunning() && !alive.IsRunning() &&
                                       !sleeper.IsRunning(); },
                          kPatientWait));
    EXPECT_LT(Clock::now() - raised, milliseconds(10000)) << "no period nor sleep was waited out";
    EXPECT_EQ(sleepResult, 0);
    EXPECT_LE(sleeperLateSteps, 1u) << "the handler's sleep went on for steps after the stop";
    EXPECT_GE(cap.Count(" Information - UThread::ThreadProc() - Global stop event triggered...exiting"), 4u);
    for (const char* name : {"tWaiting", "tPeriodic", "tAlive", "tSleeper"})
        EXPECT_TRUE(cap.Contains(std::string("UThread::ThreadProc(") + name + ") - Thread loop done")) << name;

    // Nothing starts any more, and nothing restarts.
    EXPECT_FALSE(waiting.Start(100, "tWaiting", false));
    EXPECT_TRUE(cap.Contains(" Function - UThread::Start() - Process is exiting; thread will not be started"));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(alive.initialized, 1);
    EXPECT_FALSE(alive.IsRunning());

    // Every later sleep answers false without a step; a wait with the stops
    // answers false at once, long before its 120 s.
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(UThread::SafeSleep(10));
    EXPECT_FALSE(UThread::SafeSleep(0));
    EXPECT_EQ(tSteps, 4u);
    start = Clock::now();
    EXPECT_FALSE(waiting.WaitForEvent(waiting.mExtra, 120000, true));
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
}

}  // namespace
