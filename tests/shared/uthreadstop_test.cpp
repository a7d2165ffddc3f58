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

TEST(GlobalStop, EndsEveryLoopAndSleepAndRefusesNewThreads)
{
    TraceCapture cap(UTrace::kTraceFunction);
    if (UThread::mGlobalStopEventSignaled)
        GTEST_SKIP() << "the stop was raised by an earlier test of this process";

    // Before the stop, a short sleep sleeps whole steps of 200 ms.
    auto start = Clock::now();
    EXPECT_TRUE(UThread::SafeSleep(10));
    EXPECT_GE(Clock::now() - start, milliseconds(190));
    // A sleep of nothing takes no step: ten steps would take 2 s.
    start = Clock::now();
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(UThread::SafeSleep(0));
    EXPECT_LT(Clock::now() - start, milliseconds(1000));

    // The periods and sleeps are long, so that one that the stop does not
    // cut short shows clearly however busy the machine is.
    Worker waiting;  // waits for events only
    waiting.onTimeout = [] { return UThread::kInfinite; };
    Worker periodic;  // a 60 s period
    Worker alive;     // would restart itself
    alive.keepAlive = true;
    Worker sleeper;  // sleeps in its handler
    std::atomic<int> sleepResult{-1};
    sleeper.onTimeout = [&]() -> unsigned {
        sleepResult = UThread::SafeSleep(60000) ? 1 : 0;
        return 60000;
    };
    ASSERT_TRUE(waiting.Start(0, "tWaiting", true));
    ASSERT_TRUE(periodic.Start(60000, "tPeriodic", true));
    ASSERT_TRUE(alive.Start(60000, "tAlive", true));
    ASSERT_TRUE(sleeper.Start(0, "tSleeper", true));

    std::atomic<int> plainSleep{-1};
    std::thread plain([&] { plainSleep = UThread::SafeSleep(60000) ? 1 : 0; });

    // Someone outside waits for an event of a thread, with the stops.
    std::atomic<int> outsideWait{-1};
    std::thread outside([&] { outsideWait = periodic.WaitForEvent(periodic.mExtra, UThread::kInfinite, true); });

    // A thread with many events waits on all of them, and so does someone
    // outside, with the process-wide stop: both end as soon as the stop is
    // raised, however many events they wait on.
    Worker many;
    std::vector<UThread::Event*> list = {&UThread::GlobalStopEvent(), many.mExtra};
    for (int i = 0; i < 9; ++i)
        list.push_back(many.AddEvent());
    ASSERT_TRUE(many.Start(UThread::kInfinite, "tMany", true));
    std::atomic<unsigned> manyWait{99};
    std::thread outsideMany(
        [&] { manyWait = many.WaitForEvents(list.data(), static_cast<unsigned>(list.size()), UThread::kInfinite); });

    std::this_thread::sleep_for(milliseconds(300));
    auto raised = Clock::now();
    EXPECT_TRUE(UThread::SignalEndThreads());
    EXPECT_TRUE(UThread::mGlobalStopEventSignaled);
    EXPECT_EQ(UThread::GlobalStopEvent().GetCount(), 1);

    plain.join();
    EXPECT_EQ(plainSleep, 0);
    EXPECT_LT(Clock::now() - raised, milliseconds(5000)) << "a sleep ends at its next 200 ms step";
    outside.join();
    EXPECT_EQ(outsideWait, 0);
    outsideMany.join();
    EXPECT_EQ(manyWait, 0u);
    // The waits without limit end only through the stop's wake-up.
    ASSERT_TRUE(WaitUntil([&] { return !many.IsRunning(); }, kPatientWait));
    EXPECT_TRUE(cap.Contains("UThread::ThreadProc(tMany) - Thread loop done"));

    ASSERT_TRUE(WaitUntil([&] { return !waiting.IsRunning() && !periodic.IsRunning() && !alive.IsRunning() &&
                                       !sleeper.IsRunning(); },
                          kPatientWait));
    EXPECT_LT(Clock::now() - raised, milliseconds(10000)) << "no period nor sleep was waited out";
    EXPECT_EQ(sleepResult, 0);
    EXPECT_GE(cap.Count(" Information - UThread::ThreadProc() - Global stop event triggered...exiting"), 4u);
    for (const char* name : {"tWaiting", "tPeriodic", "tAlive", "tSleeper"})
        EXPECT_TRUE(cap.Contains(std::string("UThread::ThreadProc(") + name + ") - Thread loop done")) << name;

    // Nothing starts any more, and nothing restarts.
    EXPECT_FALSE(waiting.Start(100, "tWaiting", false));
    EXPECT_TRUE(cap.Contains(" Function - UThread::Start() - Process is exiting; thread will not be started"));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(alive.initialized, 1);
    EXPECT_FALSE(alive.IsRunning());

    // Every later sleep answers false at once; so does a wait with the stops.
    // Ten sleeps of one step would take 2 s, the wait its 30 s.
    start = Clock::now();
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(UThread::SafeSleep(10));
    EXPECT_FALSE(UThread::SafeSleep(0));
    EXPECT_FALSE(waiting.WaitForEvent(waiting.mExtra, 30000, true));
    EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

}  // namespace
