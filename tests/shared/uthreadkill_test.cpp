// Killing a thread that does not end in time. Each case runs in a child
// process of its own, so that a kill that takes the process down fails the
// case rather than the whole test executable. The child checks everything
// itself and exits 0 only when all of it held.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/netsocket.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kLoopback = 0x7F000001;

[[noreturn]] void Fail(const char* what, int line)
{
    std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
    std::fflush(stderr);
    std::_Exit(1);
}

#define CHILD_CHECK(condition)                  \
    do {                                        \
        if (!(condition))                       \
            Fail(#condition, __LINE__);         \
    } while (0)

// Where the stubborn thread is when its kill is due.
enum class WaitKind {
    kLock,            // waits for a lock that another thread holds
    kEvent,           // waits for an event of its own without a limit
    kSleep,           // sleeps
    kSocketReceive,   // receives from a peer that sends nothing
    kDestructorLock,  // waits for a lock inside a destructor, then sleeps
};

const char* KindName(WaitKind kind)
{
    switch (kind) {
    case WaitKind::kLock:
        return "Lock";
    case WaitKind::kEvent:
        return "Event";
    case WaitKind::kSleep:
        return "Sleep";
    case WaitKind::kSocketReceive:
        return "SocketReceive";
    case WaitKind::kDestructorLock:
        return "DestructorLock";
    }
    return "?";
}

// A thread that ignores its stop: its one timeout runs the scenario's work.
class Stubborn : public UThread {
public:
    explicit Stubborn(std::function<void(Stubborn&)> work) : mWork(std::move(work)) { mWake = AddEvent(L"wake"); }
    ~Stubborn() override { EndThread(1000); }

    unsigned HandleTimeoutEvent() override
    {
        if (!quiet)
            mWork(*this);
        return kExitThread;
    }
    bool Finalize() override
    {
        ++finalized;
        return true;
    }

    Event* mWake;
    std::atomic<bool> quiet{false};
    std::atomic<int> finalized{0};

private:
    std::function<void(Stubborn&)> mWork;
};

struct Marks {
    std::atomic<bool> busyStarted{false};
    std::atomic<bool> busyDone{false};
    std::atomic<bool> destructorDone{false};
    std::atomic<bool> passedWait{false};
};

// With busy set, the thread's own work (it allocates, and pauses without a
// wait of the machinery so as not to hog the processor), going on past the
// moment EndThread gives up on the thread and kills it: a kill that lands
// here instead of in the next wait cuts it short. Without, the thread goes
// straight to its wait and is already in it when killed.
void BusyPastTheKill(Stubborn& self, Marks& marks, bool busy)
{
    marks.busyStarted = true;
    if (!busy) {
        marks.busyDone = true;
        return;
    }
    volatile size_t sink = 0;
    auto work = [&] {
        for (int i = 0; i < 100; ++i) {
            std::string text(4096, 'x');
            sink = sink + text.size();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    };
    while (self.IsRunning())
        work();
    const auto end = Clock::now() + milliseconds(150);
    while (Clock::now() < end)
        work();
    marks.busyDone = true;
}

// Takes a lock in its destructor, as some owners do when they go.
struct LocksInDestructor {
    UThread::CriticalSection& lock;
    Marks& marks;
    ~LocksInDestructor()
    {
        UThread::StUnkillable unkillable;
        UThread::Locker hold(lock);
        marks.destructorDone = true;
    }
};

void Scenario(WaitKind kind, bool busy)
{
    TraceCapture cap(UTrace::kTraceSimple);
    UThread::CriticalSection held("kill-held");
    UThread::CriticalSection scoped("kill-scoped");
    UThread::CriticalSection blocker("kill-blocker");
    Marks marks;

    NetSocket listener;
    NetSocket client;
    std::unique_ptr<NetSocket> server;
    if (kind == WaitKind::kSocketReceive) {
        CHILD_CHECK(listener.Listen(kLoopback, 0, 4));
        uint32_t address = 0;
        uint16_t port = 0;
        listener.GetBoundAddress(address, port);
        CHILD_CHECK(client.Connect(kLoopback, port));
        server = listener.Accept();
        CHILD_CHECK(server != nullptr);
    }
    if (kind == WaitKind::kLock)
        blocker.Lock();

    Stubborn stubborn([&](Stubborn& self) {
        held.Lock();
        UThread::Locker hold(scoped);
        BusyPastTheKill(self, marks, busy);
        switch (kind) {
        case WaitKind::kLock: {
            UThread::Locker wait(blocker);
            break;
        }
        case WaitKind::kEvent:
            self.WaitForEvent(self.mWake, UThread::kInfinite, false);
            break;
        case WaitKind::kSleep:
            UThread::Sleep(60000);
            break;
        case WaitKind::kSocketReceive: {
            char buffer[16];
            client.Recv(buffer, sizeof buffer, true, 0);
            break;
        }
        case WaitKind::kDestructorLock: {
            { LocksInDestructor going{blocker, marks}; }
            UThread::Sleep(60000);
            break;
        }
        }
        marks.passedWait = true;
    });

    // For the destructor's wait, another thread holds the lock until well
    // after the kill was sent.
    std::thread holder;
    std::atomic<bool> holding{false};
    if (kind == WaitKind::kDestructorLock) {
        holder = std::thread([&] {
            UThread::Locker hold(blocker);
            holding = true;
            WaitUntil([&] { return marks.busyStarted && !stubborn.IsRunning(); }, kPatientWait);
            std::this_thread::sleep_for(milliseconds(300));
        });
        CHILD_CHECK(WaitUntil([&] { return holding.load(); }, kPatientWait));
    }

    CHILD_CHECK(stubborn.Start(0, "tStubborn", true));
    CHILD_CHECK(WaitUntil([&] { return marks.busyStarted.load(); }, kPatientWait));

    // Someone waits for a lock the stubborn thread holds; it must not get
    // it while that thread still runs.
    std::atomic<int> waiterSawBusyDone{-1};
    std::thread waiter([&] {
        held.Lock();
        waiterSawBusyDone = marks.busyDone ? 1 : 0;
        held.Unlock();
    });

    // The sleeps are of a minute, and the other waits without end: a kill
    // that did not land would show far beyond this bound.
    const auto start = Clock::now();
    CHILD_CHECK(stubborn.EndThread(100));
    CHILD_CHECK(Clock::now() - start < milliseconds(20000));
    waiter.join();
    if (holder.joinable())
        holder.join();

    // Killed in the wait, not before it and not after it.
    CHILD_CHECK(marks.busyDone);
    CHILD_CHECK(!marks.passedWait);
    CHILD_CHECK(!stubborn.IsRunning());
    CHILD_CHECK(stubborn.finalized == 1);
    if (kind == WaitKind::kDestructorLock)
        CHILD_CHECK(marks.destructorDone);

    // Its locks were let go once it had ended, and only then.
    CHILD_CHECK(waiterSawBusyDone == 1);
    CHILD_CHECK(held.TryLock());
    held.Unlock();
    CHILD_CHECK(scoped.TryLock());
    scoped.Unlock();
    CHILD_CHECK(cap.Contains("UThread::EndThread(tStubborn) - Terminating thread "));
    CHILD_CHECK(cap.Contains(" Warning - UThread::CriticalSection::releaseCriticalSections() - Releasing "
                             "lock...kill-held for 0x"));

    // What it waited for is usable after.
    switch (kind) {
    case WaitKind::kLock:
        CHILD_CHECK(blocker.GetOwner() == UThread::GetCurrentThreadID());
        blocker.Unlock();
        CHILD_CHECK(blocker.TryLock());
        blocker.Unlock();
        break;
    case WaitKind::kEvent:
        stubborn.FireEvent(stubborn.mWake);
        CHILD_CHECK(stubborn.WaitForEvent(stubborn.mWake, 1000, false));
        break;
    case WaitKind::kSleep:
        break;
    case WaitKind::kSocketReceive: {
        CHILD_CHECK(server->Send("late", 4, true, 1) == 4);
        char buffer[4] = {};
        int error = 0;
        CHILD_CHECK(client.RecvWithTimeoutMilliseconds(buffer, sizeof buffer, true, 30000, &error) == 4);
        CHILD_CHECK(std::string(buffer, 4) == "late");
        break;
    }
    case WaitKind::kDestructorLock:
        CHILD_CHECK(blocker.TryLock());
        blocker.Unlock();
        break;
    }

    // The thread object starts again.
    stubborn.quiet = true;
    CHILD_CHECK(stubborn.Start(0, "tStubborn", true));
    CHILD_CHECK(WaitUntil([&] { return !stubborn.IsRunning(); }, kPatientWait));
    CHILD_CHECK(stubborn.finalized == 2);
}

[[noreturn]] void RunScenario(WaitKind kind, bool busy)
{
    // A kill that leaves a lock of the allocator or of the trace taken would
    // hang the child: it must fail instead, well within the test's own limit
    // and after every wait of the case could have run out.
    alarm(150);
    Scenario(kind, busy);
    std::exit(0);
}

// The wait the thread is killed in, and whether it is still busy (rather
// than already waiting) when the kill is sent.
using KillCase = std::tuple<WaitKind, bool>;

class UThreadKill : public ::testing::TestWithParam<KillCase> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(UThreadKill, EndsOnlyTheThreadInItsWait)
{
    EXPECT_EXIT(RunScenario(std::get<0>(GetParam()), std::get<1>(GetParam())), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Waits, UThreadKill,
                         ::testing::Combine(::testing::Values(WaitKind::kLock, WaitKind::kEvent, WaitKind::kSleep,
                                                              WaitKind::kSocketReceive, WaitKind::kDestructorLock),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<KillCase>& testInfo) {
                             return std::string(KindName(std::get<0>(testInfo.param))) +
                                    (std::get<1>(testInfo.param) ? "_BusyAtTheKill" : "_AlreadyWaiting");
                         });

}  // namespace
