// Worker threads. The process-wide stop is raised only in
// uthreadstop_test.cpp, which runs in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A worker whose handlers are set by each test. It ends its thread in its own
// destructor, as every owner must.
class Worker : public UThread {
public:
    Worker() { mExtra = AddEvent(L"extra"); }
    // Every thread of these tests ends when asked: the limit is only there
    // for a machine too busy to let it run at once.
    ~Worker() override { EndThread(static_cast<unsigned>(kPatientWait.count())); }

    unsigned HandleTimeoutEvent() override
    {
        ++timeouts;
        return onTimeout ? onTimeout() : UThread::HandleTimeoutEvent();
    }
    bool HandleEvent(Event* event) override
    {
        if (event == mExtra)
            ++extraHandled;
        return onEvent ? onEvent(event) : true;
    }
    bool Initialize() override
    {
        ++initialized;
        return initResult;
    }
    bool Finalize() override
    {
        ++finalized;
        return true;
    }
    bool KeepThreadAlive() override { return keepAlive; }

    Event* mExtra;
    std::function<unsigned()> onTimeout;
    std::function<bool(Event*)> onEvent;
    bool initResult = true;
    bool keepAlive = false;
    std::atomic<int> timeouts{0};
    std::atomic<int> extraHandled{0};
    std::atomic<int> initialized{0};
    std::atomic<int> finalized{0};
};

TEST(UThread, PeriodicThreadCallsItsTimeoutAndEndsOnExitThread)
{
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_EQ(UThread::kExitThread, static_cast<unsigned>(-2));
    Worker worker;
    std::atomic<int> calls{0};
    worker.onTimeout = [&]() -> unsigned { return ++calls == 4 ? UThread::kExitThread : 100; };
    auto start = Clock::now();
    ASSERT_TRUE(worker.Start(100, "tPeriodic", true));
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(calls, 4);
    // Four periods of 100 ms, loosely: a period taken as whole seconds
    // would take four.
    EXPECT_GE(elapsed, milliseconds(300));
    EXPECT_LT(elapsed, milliseconds(3000));
    EXPECT_EQ(worker.initialized, 1);
    EXPECT_EQ(worker.finalized, 1);
    EXPECT_TRUE(cap.Contains(" Information - UThread::ThreadProc() - Thread tPeriodic started"));
    EXPECT_TRUE(cap.Contains(
        " Information - UThread::ThreadProc() - HandleTimeoutEvent() returned kExitThread. Exiting thread"));
    EXPECT_TRUE(cap.Contains("UThread::ThreadProc(tPeriodic) - Thread loop done"));
    EXPECT_TRUE(cap.Contains("UThread::ThreadProc(tPeriodic) - calling finalize"));

    // It may be started again.
    calls = 3;
    ASSERT_TRUE(worker.Start(0, "tPeriodic", false));
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));
    EXPECT_EQ(worker.finalized, 2);
}

TEST(UThread, TimeoutZeroSpinsUntilTheHandlerAsksForMore)
{
    Worker worker;
    std::atomic<int> calls{0};
    worker.onTimeout = [&]() -> unsigned { return ++calls < 50 ? 0 : UThread::kExitThread; };
    auto start = Clock::now();
    ASSERT_TRUE(worker.Start(0, "tSpin"));
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));
    EXPECT_EQ(calls, 50);
    // No wait between the calls: fifty waits of even 40 ms would take longer.
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST(UThread, InfiniteTimeoutWaitsOnlyForEvents)
{
    Worker worker;
    worker.onTimeout = [] { return UThread::kInfinite; };
    ASSERT_TRUE(worker.Start(0, "tInfinite", true));
    ASSERT_TRUE(WaitUntil([&] { return worker.timeouts == 1; }, kPatientWait));
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(worker.timeouts, 1);

    worker.FireEvent(worker.mExtra);
    ASSERT_TRUE(WaitUntil([&] { return worker.extraHandled == 1; }, kPatientWait));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(worker.timeouts, 1) << "the starvation check never fires without a limit";
    EXPECT_TRUE(worker.IsRunning());
}

TEST(UThread, AnEventFiredTwiceBeforeTheThreadLooksIsHandledTwice)
{
    Worker worker;
    worker.FireEvent(worker.mExtra);
    worker.FireEvent(worker.mExtra);
    EXPECT_EQ(worker.mExtra->GetCount(), 2);
    ASSERT_TRUE(worker.Start(UThread::kInfinite, "tTwice"));
    ASSERT_TRUE(WaitUntil([&] { return worker.extraHandled == 2; }, kPatientWait));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(worker.extraHandled, 2);
    EXPECT_EQ(worker.mExtra->GetCount(), 0);
}

TEST(UThread, BusyEventsDoNotStarveTheTimeout)
{
    Worker worker;
    worker.onTimeout = [] { return 200u; };
    ASSERT_TRUE(worker.Start(200, "tBusy", true));
    int before = worker.timeouts;
    auto end = Clock::now() + milliseconds(900);
    while (Clock::now() < end) {
        worker.FireEvent(worker.mExtra);
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_GT(worker.extraHandled, 5);
    EXPECT_GE(worker.timeouts - before, 2);
}

// The blocks and wake-ups of the calling thread so far: each time it blocks
// in a wait and is woken again counts one voluntary context switch.
long VoluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A worker with more events of its own, as the service's threads have.
class ManyEvents : public Worker {
public:
    ManyEvents()
    {
        for (int i = 0; i < 4; ++i)
            mMore.push_back(AddEvent());
    }

    // Its own stop, the process-wide stop, "extra" and the four others.
    std::vector<Event*> List()
    {
        std::vector<Event*> list = {GetStopEvent(), &UThread::GlobalStopEvent(), mExtra};
        list.insert(list.end(), mMore.begin(), mMore.end());
        return list;
    }

    std::vector<Event*> mMore;
};

TEST(UThread, AWaitOnManyEventsLastsItsLimitAndEndsAtOnceOnAnyOfThem)
{
    ManyEvents worker;
    std::vector<UThread::Event*> list = worker.List();
    const unsigned count = static_cast<unsigned>(list.size());

    // Nothing set: the wait lasts its limit, not the limit once per event,
    // and blocks once rather than waking over and over.
    auto start = Clock::now();
    const long switches = VoluntarySwitches();
    EXPECT_EQ(worker.WaitForEvents(list.data(), count, 400), UThread::kWaitTimeout);
    const long woken = VoluntarySwitches() - switches;
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(400));
    EXPECT_LT(elapsed, milliseconds(2000)) << "the limit once per event would be 2.8 s";
    EXPECT_LE(woken, 2) << "an idle wait wakes only when its limit passes";

    // A firing of any one of them, through the object or from any thread,
    // ends a wait without limit at once, and takes one count.
    for (unsigned index : {2u, 4u, count - 1}) {
        // The clock starts before the firing thread does, so a slow start of
        // the wait cannot make the wait look shorter than the firing's delay.
        start = Clock::now();
        std::thread firing([&] {
            std::this_thread::sleep_for(milliseconds(100));
            worker.FireEvent(list[index]);
        });
        EXPECT_EQ(worker.WaitForEvents(list.data(), count, UThread::kInfinite), index);
        elapsed = Clock::now() - start;
        firing.join();
        EXPECT_GE(elapsed, milliseconds(100)) << index;
        EXPECT_LT(elapsed, milliseconds(2000)) << index;
        EXPECT_EQ(list[index]->GetCount(), 0) << index;
    }

    // Several set: the lowest index wins, one count at a time; the own stop,
    // looked at by another thread, wins and stays.
    worker.FireEvent(list[5]);
    worker.FireEvent(list[3]);
    worker.FireEvent(list[3]);
    EXPECT_EQ(worker.WaitForEvents(list.data(), count, 100), 3u);
    EXPECT_EQ(worker.WaitForEvents(list.data(), count, 100), 3u);
    EXPECT_EQ(worker.WaitForEvents(list.data(), count, 100), 5u);
    worker.FireEvent(list[6]);
    worker.FireEvent(worker.GetStopEvent());
    EXPECT_EQ(worker.WaitForEvents(list.data(), count, 100), 0u);
    EXPECT_EQ(worker.GetStopEvent()->GetCount(), 1);
    EXPECT_EQ(list[6]->GetCount(), 1);
}

TEST(UThread, AnEventWakesItsOwnObjectsWaitersWhicheverObjectFiresIt)
{
    TraceCapture cap(UTrace::kTraceError);
    Worker worker;
    Worker other;
    worker.onTimeout = [] { return UThread::kInfinite; };
    ASSERT_TRUE(worker.Start(0, "tOwner", true));
    ASSERT_TRUE(WaitUntil([&] { return worker.timeouts == 1; }, kPatientWait));
    // The loop is in its wait without limit; the firing goes through
    // another object.
    std::this_thread::sleep_for(milliseconds(50));
    // A firing that woke the wrong object's waiters would never be handled:
    // the thread has no period to look again.
    EXPECT_TRUE(other.FireEvent(worker.mExtra));
    ASSERT_TRUE(WaitUntil([&] { return worker.extraHandled == 1; }, kPatientWait));

    // A wait on another object's event could never hear of its firing: it
    // fails at once rather than waiting its limit out.
    UThread::Event* foreign[] = {worker.mExtra};
    auto start = Clock::now();
    EXPECT_EQ(other.WaitForEvents(foreign, 1, 20000), UThread::kWaitFailed);
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
    EXPECT_TRUE(cap.Contains(" Error - UThread::WaitForEvents() - Event extra belongs to another thread object"));
}

TEST(UThread, APeriodKeepsItsLengthWhateverTheEventsBetweenAndTheThreadSleepsBetween)
{
    // A period of 300 ms, with events every 100 ms in the first half of the
    // run and none in the second. The timeouts come every 300 ms: the events
    // in between neither put them back nor wake the thread more than once
    // each, and a period without events wakes it once.
    ManyEvents worker;
    std::mutex lock;
    std::vector<Clock::time_point> times;
    std::vector<long> switches;
    worker.onTimeout = [&]() -> unsigned {
        std::lock_guard<std::mutex> hold(lock);
        times.push_back(Clock::now());
        switches.push_back(VoluntarySwitches());
        return 300;
    };
    std::atomic<int> handled{0};
    worker.onEvent = [&](UThread::Event*) {
        ++handled;
        return true;
    };
    ASSERT_TRUE(worker.Start(300, "tSteady", true));
    const auto begin = Clock::now();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        worker.FireEvent(worker.mMore[static_cast<size_t>(i) % worker.mMore.size()]);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::lock_guard<std::mutex> hold(lock);
            return times.size() >= 4 && Clock::now() - begin > milliseconds(1000);
        },
        kPatientWait));
    EXPECT_TRUE(worker.EndThread(static_cast<unsigned>(kPatientWait.count())));
    EXPECT_EQ(handled, 5);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_GE(times.size(), 4u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], milliseconds(290)) << i;
        EXPECT_LT(times[i] - times[i - 1], milliseconds(450)) << i;
    }
    // The last period had no events: one wake-up, at its end.
    EXPECT_LE(switches.back() - switches[switches.size() - 2], 2);
}

TEST(UThread, SynchronousEventReturnsTheHandlersResult)
{
    TraceCapture cap(UTrace::kTraceFunction);
    Worker worker;
    std::atomic<bool> answer{true};
    std::atomic<bool> onWorkerThread{false};
    std::thread::id callerThread = std::this_thread::get_id();
    worker.onEvent = [&](UThread::Event*) {
        onWorkerThread = std::this_thread::get_id() != callerThread;
        return answer.load();
    };

    EXPECT_FALSE(worker.DoSynchronousEvent(worker.mExtra));
    EXPECT_TRUE(cap.Contains(" Error - UThread::DoSynchronousEvent() - Thread is not running, so can't perform the "
                             "synchronous event"));

    ASSERT_TRUE(worker.Start(UThread::kInfinite, "tSync", true));
    EXPECT_TRUE(worker.DoSynchronousEvent(worker.mExtra));
    EXPECT_TRUE(onWorkerThread);
    EXPECT_TRUE(cap.Contains(" Function - UThread::DoSynchronousEvent(extra) - Enter"));

    // A false result also ends the thread.
    answer = false;
    EXPECT_FALSE(worker.DoSynchronousEvent(worker.mExtra));
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));
    EXPECT_TRUE(cap.Contains(" Warning - UThread::ThreadProc(tSync) - HandleEvent() returned false. Exiting thread"));

    // On the thread itself the handler runs directly.
    Worker self;
    std::atomic<int> direct{-1};
    self.onTimeout = [&]() -> unsigned {
        direct = self.DoSynchronousEvent(self.mExtra) ? 1 : 0;
        return UThread::kExitThread;
    };
    self.onEvent = [](UThread::Event*) { return true; };
    ASSERT_TRUE(self.Start(0, "tSelfSync"));
    ASSERT_TRUE(WaitUntil([&] { return direct != -1; }, kPatientWait));
    EXPECT_EQ(direct, 1);
}

TEST(UThread, SynchronousCallerIsAnsweredWhenTheThreadEndsFirst)
{
    Worker worker;
    std::atomic<bool> entered{false};
    // The handler of the timeout ends the thread while a synchronous call
    // waits for an event the loop will never reach.
    worker.onTimeout = [&]() -> unsigned {
        entered = true;
        std::this_thread::sleep_for(milliseconds(300));
        return UThread::kExitThread;
    };
    ASSERT_TRUE(worker.Start(0, "tSyncLost"));
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, kPatientWait));
    // A caller left without its answer would wait for ever.
    EXPECT_FALSE(worker.DoSynchronousEvent(worker.mExtra));
}

TEST(UThread, StartRules)
{
    TraceCapture cap(UTrace::kTraceFunction);
    Worker failing;
    failing.initResult = false;
    EXPECT_FALSE(failing.Start(100, "tFailing", true));
    ASSERT_TRUE(WaitUntil([&] { return !failing.IsRunning(); }, kPatientWait));
    EXPECT_EQ(failing.initialized, 1);
    EXPECT_EQ(failing.finalized, 0);
    EXPECT_EQ(failing.timeouts, 0);

    Worker worker;
    worker.onTimeout = [] { return UThread::kInfinite; };
    EXPECT_TRUE(worker.Start(0, "tOnce", true));
    EXPECT_FALSE(worker.Start(UThread::kInfinite, "tOnce", true));
    // The loop runs (and has taken its list of events) once the first
    // timeout came.
    ASSERT_TRUE(WaitUntil([&] { return worker.timeouts == 1; }, kPatientWait));
    EXPECT_TRUE(cap.Contains(" Warning - UThread::Start() - Thread already running"));
    EXPECT_TRUE(cap.Contains(" Function - UThread::Start(0, tOnce) - Enter"));
    EXPECT_TRUE(cap.Contains(" Function - UThread::Start(-1, tOnce) - Enter"));

    // An event added while the thread runs is counted but not waited on
    // until the thread starts again.
    UThread::Event* late = worker.AddEvent(L"late");
    EXPECT_TRUE(cap.Contains("UThread::AddEvent() - Thread already running.  New event will not work until the "
                             "thread is restarted."));
    EXPECT_EQ(late->GetName(), "late");
    std::atomic<int> lateHandled{0};
    worker.onEvent = [&](UThread::Event* event) {
        if (event == late)
            ++lateHandled;
        return true;
    };
    worker.FireEvent(late);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(lateHandled, 0);
    worker.EndThread(static_cast<unsigned>(kPatientWait.count()));
    ASSERT_TRUE(worker.Start(UThread::kInfinite, "tOnce", true));
    ASSERT_TRUE(WaitUntil([&] { return lateHandled == 1; }, kPatientWait));
}

TEST(UThread, EndThreadEndsACooperativeThread)
{
    TraceCapture cap(UTrace::kTraceSimple);
    Worker idle;
    EXPECT_TRUE(idle.EndThread(100));
    EXPECT_TRUE(cap.Contains(" Information - UThread::EndThread() - Thread not running. m_Thread = 0x0, m_bAborted = 0"));

    Worker worker;
    ASSERT_TRUE(worker.Start(UThread::kInfinite, "tCoop", true));
    // It ends as soon as it sees its stop: an EndThread that waited its limit
    // out would take 30 s.
    auto start = Clock::now();
    EXPECT_TRUE(worker.EndThread(static_cast<unsigned>(kPatientWait.count())));
    EXPECT_LT(Clock::now() - start, milliseconds(10000));
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.finalized, 1);
    EXPECT_TRUE(cap.Contains(" Information - UThread::ThreadProc(tCoop) - Got stop event"));
    EXPECT_TRUE(cap.Contains(", tCoop) stopped"));
    EXPECT_FALSE(cap.Contains("Terminating thread"));

    // Two callers at once: the second waits for the first.
    ASSERT_TRUE(worker.Start(UThread::kInfinite, "tCoop", true));
    std::thread other([&] { worker.EndThread(static_cast<unsigned>(kPatientWait.count())); });
    worker.EndThread(static_cast<unsigned>(kPatientWait.count()));
    other.join();
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.finalized, 2);
}

TEST(UThread, WaitForEventFromOutsideLooksAtTheStopWithoutTakingIt)
{
    Worker worker;
    std::atomic<bool> gate{false};
    worker.onTimeout = [&]() -> unsigned {
        while (!gate)
            std::this_thread::sleep_for(milliseconds(5));
        return UThread::kInfinite;
    };
    ASSERT_TRUE(worker.Start(0, "tLook", false));
    ASSERT_TRUE(WaitUntil([&] { return worker.timeouts == 1; }, kPatientWait));
    worker.FireEvent(worker.GetStopEvent());
    EXPECT_FALSE(worker.WaitForEvent(worker.mExtra, 1000, true));
    EXPECT_EQ(worker.GetStopEvent()->GetCount(), 1);
    gate = true;
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));

    // A plain time-out answers false, and so does a hit on no event at all.
    EXPECT_FALSE(worker.WaitForEvent(worker.mExtra, 200, false));
    worker.FireEvent(worker.mExtra);
    EXPECT_TRUE(worker.WaitForEvent(worker.mExtra, 200, false));
    EXPECT_EQ(worker.WaitForEvents(nullptr, 0, 0), UThread::kWaitTimeout);
}

TEST(UThread, KeepThreadAliveRestartsUntilEnded)
{
    Worker worker;
    worker.keepAlive = true;
    // Each run ends through kExitThread at its first timeout and starts
    // again with the period it was started with.
    worker.onTimeout = [] { return UThread::kExitThread; };
    ASSERT_TRUE(worker.Start(10, "tAlive"));
    ASSERT_TRUE(WaitUntil([&] { return worker.initialized >= 3; }, kPatientWait));
    EXPECT_EQ(worker.GetName(), "tAlive");
    EXPECT_TRUE(worker.EndThread(static_cast<unsigned>(kPatientWait.count())));
    EXPECT_FALSE(worker.IsRunning());
    int runs = worker.initialized;
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(worker.initialized, runs) << "an ended thread is not restarted";
    EXPECT_FALSE(worker.IsRunning());
}

// A one-shot thread: does its work once and deletes itself.
class OneShot : public UThread {
public:
    explicit OneShot(std::atomic<int>& work, std::atomic<bool>& gone) : mWork(work), mGone(gone) {}
    ~OneShot() override { mGone = true; }
    unsigned HandleTimeoutEvent() override
    {
        ++mWork;
        return kExitThread;
    }
    bool ShouldDeleteInstance() override { return true; }
    void DeleteInstance() override { delete this; }

private:
    std::atomic<int>& mWork;
    std::atomic<bool>& mGone;
};

TEST(UThread, OneShotThreadDeletesItself)
{
    std::atomic<int> work{0};
    std::atomic<bool> gone{false};
    auto* shot = new OneShot(work, gone);
    ASSERT_TRUE(shot->Start(10, "tOneShot"));
    ASSERT_TRUE(WaitUntil([&] { return gone.load(); }, kPatientWait));
    EXPECT_EQ(work, 1);
}

TEST(UThread, ExceptionInAHandlerEndsTheLoopAndReleasesItsLocks)
{
    TraceCapture cap(UTrace::kTraceSimple);
    UThread::CriticalSection held("thrown-holder");
    Worker worker;
    worker.onTimeout = [&]() -> unsigned {
        held.Lock();
        throw std::runtime_error("disk on fire");
    };
    ASSERT_TRUE(worker.Start(0, "tThrow"));
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));
    EXPECT_TRUE(cap.Contains(" Error - UThread::ThreadProc() - Exception caught.  disk on fire"));
    EXPECT_TRUE(cap.Contains("Releasing lock...thrown-holder"));
    EXPECT_TRUE(held.TryLock());
    held.Unlock();
    EXPECT_EQ(worker.finalized, 1);

    struct Odd {};
    class InitThrows : public Worker {
        bool Initialize() override { throw Odd{}; }
    } initThrows;
    EXPECT_FALSE(initThrows.Start(10, "tInitThrows", true));
    ASSERT_TRUE(WaitUntil([&] { return !initThrows.IsRunning(); }, kPatientWait));
    EXPECT_TRUE(cap.Contains(" Error - UThread::ThreadProc() - Unknown exception caught"));
    EXPECT_EQ(initThrows.finalized, 0);
}

// A stray first user signal from inside the process ends nothing.
TEST(UThread, StraySignalDoesNotEndAThread)
{
    Worker worker;
    ASSERT_TRUE(worker.Start(UThread::kInfinite, "tStray", true));
    std::atomic<pthread_t> id{0};
    worker.onEvent = [&](UThread::Event*) {
        id = pthread_self();
        return true;
    };
    worker.FireEvent(worker.mExtra);
    ASSERT_TRUE(WaitUntil([&] { return id.load() != 0; }, kPatientWait));
    ASSERT_EQ(pthread_kill(id.load(), SIGUSR1), 0);
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(worker.IsRunning());
    worker.FireEvent(worker.mExtra);
    ASSERT_TRUE(WaitUntil([&] { return worker.extraHandled == 2; }, kPatientWait));
}


// A thread that ignores its stop past the limit is killed in its wait; its
// locks are released and Finalize runs once, on its behalf.
TEST(UThreadKill, ThreadIgnoringItsStopIsKilled)
{
    TraceCapture cap(UTrace::kTraceSimple);
    UThread::CriticalSection manual("victim-manual");
    UThread::CriticalSection scoped("victim-scoped");
    std::atomic<bool> holding{false};
    std::atomic<bool> unwound{false};
    struct Marker {
        std::atomic<bool>& flag;
        ~Marker() { flag = true; }
    };
    Worker worker;
    worker.onTimeout = [&]() -> unsigned {
        Marker marker{unwound};
        manual.Lock();
        UThread::Locker lock(scoped);
        holding = true;
        try {
            // Long, so that a kill that does not land shows clearly.
            UThread::Sleep(60000);
        } catch (...) {
            if (UThread::IsForcedUnwind())
                throw;
        }
        return UThread::kExitThread;
    };
    ASSERT_TRUE(worker.Start(0, "tStubborn"));
    ASSERT_TRUE(WaitUntil([&] { return holding.load(); }, kPatientWait));

    // Someone waits for the lock the stubborn thread holds.
    std::atomic<bool> waiterGot{false};
    std::thread waiter([&] {
        UThread::Locker lock(scoped);
        waiterGot = true;
    });

    auto start = Clock::now();
    EXPECT_TRUE(worker.EndThread(300));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(250));
    EXPECT_LT(elapsed, milliseconds(20000)) << "the sleep was not cut short";
    waiter.join();
    EXPECT_TRUE(waiterGot);
    EXPECT_TRUE(unwound) << "the killed thread's stack was unwound";
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_EQ(worker.finalized, 1);

    EXPECT_TRUE(manual.TryLock());
    manual.Unlock();
    EXPECT_TRUE(scoped.TryLock());
    scoped.Unlock();

    EXPECT_TRUE(cap.Contains(" Error - UThread::EndThread() - Timed out waiting for thread "));
    EXPECT_TRUE(cap.Contains(" Error - UThread::EndThread(tStubborn) - Terminating thread "));
    EXPECT_TRUE(cap.Contains(" Warning - UThread::CriticalSection::releaseCriticalSections() - Releasing "
                             "lock...victim-manual for 0x"));
    // The scoped lock was let go by its own Locker as the stack unwound;
    // the walk releases only what is still held after that.
    EXPECT_FALSE(cap.Contains("Releasing lock...victim-scoped"));
    EXPECT_TRUE(cap.Contains(" Information - UThread::EndThread() - Calling pthread_join()"));
    EXPECT_TRUE(cap.Contains(" Information - UThread::EndThread() - pthread_join done"));
    EXPECT_TRUE(cap.Contains(", tStubborn) stopped"));

    // The object is usable again.
    worker.onTimeout = [] { return UThread::kExitThread; };
    ASSERT_TRUE(worker.Start(0, "tStubborn", true));
    ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));
    EXPECT_EQ(worker.finalized, 2);
}

}  // namespace
