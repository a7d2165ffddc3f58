// The main thread's run loop: sources, wakes (also from a signal handler) and
// how a pass ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Signals.h"

namespace {

using namespace std::chrono_literals;
using Pass = platform::RunLoop::PassResult;

void Fire(int fd)
{
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
}

void Drain(int fd)
{
    uint64_t value = 0;
    (void)!read(fd, &value, sizeof(value));
}

TEST(RunLoopTest, AWakeEndsTheWaitingPassOrTheNextOne)
{
    platform::EpollRunLoop loop;
    ASSERT_TRUE(loop.IsValid());
    // Without sources a pass that may finish does so at once; one that may
    // not waits, here until its limit.
    EXPECT_EQ(loop.RunOnce(platform::RunLoop::kForever, true), Pass::kFinished);
    EXPECT_EQ(loop.RunOnce(0ms, false), Pass::kTimedOut);

    // Wakes before the pass are kept, and one pass takes them all.
    loop.Wake();
    loop.Wake();
    EXPECT_EQ(loop.RunOnce(platform::RunLoop::kForever, false), Pass::kWoken);
    EXPECT_EQ(loop.RunOnce(0ms, false), Pass::kTimedOut);

    // A wake from another thread ends a wait without limit.
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        loop.Wake();
    });
    EXPECT_EQ(loop.RunOnce(platform::RunLoop::kForever, false), Pass::kWoken);
    waker.join();
}

std::atomic<platform::RunLoop*> gSignalledLoop{nullptr};
void WakeFromSignal(int) { gSignalledLoop.load()->Wake(); }

TEST(RunLoopTest, ASignalHandlerCanWakeIt)
{
    platform::EpollRunLoop loop;
    gSignalledLoop.store(&loop);
    ASSERT_TRUE(platform::InstallSignalHandler(SIGUSR2, WakeFromSignal));
    std::thread sender([] {
        std::this_thread::sleep_for(50ms);
        kill(getpid(), SIGUSR2);
    });
    EXPECT_EQ(loop.RunOnce(platform::RunLoop::kForever, false), Pass::kWoken);
    sender.join();
    signal(SIGUSR2, SIG_DFL);
    gSignalledLoop.store(nullptr);
}

TEST(RunLoopTest, ReadableSourcesRunTheirHandlersOnTheLoopsThread)
{
    platform::EpollRunLoop loop;
    const int a = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int b = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::vector<char> ran;
    int idB = 0;
    bool drainA = false;
    const int idA = loop.AddSource(a, [&] {
        ran.push_back('a');
        if (drainA)
            Drain(a);
        // A handler may remove another source of the same pass.
        loop.RemoveSource(idB);
    });
    idB = loop.AddSource(b, [&] { ran.push_back('b'); });
    ASSERT_NE(idA, 0);
    ASSERT_NE(idB, 0);
    EXPECT_EQ(loop.AddSource(-1, [] {}), 0);
    EXPECT_EQ(loop.SourceCount(), 2u);

    EXPECT_EQ(loop.RunOnce(0ms, true), Pass::kTimedOut);
    Fire(a);
    Fire(b);
    EXPECT_EQ(loop.RunOnce(30000ms, true), Pass::kHandledSource);
    EXPECT_EQ(loop.SourceCount(), 1u);
    // Whichever came first in the pass, a's handler ran once and b's at most
    // once; a left its data, so it runs again.
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 'a'), 1);
    ran.clear();
    drainA = true;
    EXPECT_EQ(loop.RunOnce(30000ms, true), Pass::kHandledSource);
    EXPECT_EQ(ran, std::vector<char>{'a'});
    EXPECT_EQ(loop.RunOnce(0ms, true), Pass::kTimedOut);

    loop.RemoveSource(idA);
    loop.RemoveSource(12345);
    EXPECT_EQ(loop.SourceCount(), 0u);
    EXPECT_EQ(loop.RunOnce(platform::RunLoop::kForever, true), Pass::kFinished);
    close(a);
    close(b);
}

}  // namespace
