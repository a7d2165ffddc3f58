/*
 * Tests UThread::CriticalSection, a named lock that records its owning thread, refuses a second
 * take even by its holder, and registers itself in a registry that IsRegistered queries. Copies
 * start as new unnamed, unlocked, registered locks, and destruction removes a lock from the
 * registry. releaseCriticalSections(threadID) frees every lock the given thread holds, wakes
 * waiters, drops those locks from the registry, and writes function and warning trace lines. The
 * holder's later Unlock of such a lock must not free it from a new owner. Locker and Sleep get a
 * smoke test each.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shared/UThread.h"
#include "tests/common/TraceCapture.h"

namespace {

using CS = UThread::CriticalSection;

// The lock is not recursive: TryLock fails both for the holding thread and for any other thread.
TEST(CriticalSection, NamedOwnedAndNotRecursive)
{
    CS lock("tester");
    EXPECT_EQ(lock.GetName(), "tester");
    EXPECT_EQ(lock.GetOwner(), UThread::kNoThread);
    EXPECT_TRUE(CS::IsRegistered(&lock));

    lock.Lock();
    EXPECT_EQ(lock.GetOwner(), UThread::GetCurrentThreadID());
    EXPECT_FALSE(lock.TryLock()) << "the holder trying again must not get it";

    // Starts at true, so the EXPECT_FALSE only passes if the other thread really stored a failed
    // TryLock; join() makes that store visible before the check.
    std::atomic<bool> otherGot{true};
    std::thread([&] { otherGot = lock.TryLock(); }).join();
    EXPECT_FALSE(otherGot);

    lock.Unlock();
    EXPECT_EQ(lock.GetOwner(), UThread::kNoThread);
    EXPECT_TRUE(lock.TryLock());
    lock.Unlock();

    // A null name reads back as an empty string.
    CS unnamed(nullptr);
    EXPECT_EQ(unnamed.GetName(), "");
}

TEST(CriticalSection, CopyIsANewUnlockedRegisteredLock)
{
    CS original("orig");
    original.Lock();
    // Copying a lock that is held yields an independent lock: no name, no owner, and lockable
    // while the original stays held.
    CS copy(original);
    EXPECT_EQ(copy.GetName(), "");
    EXPECT_EQ(copy.GetOwner(), UThread::kNoThread);
    EXPECT_TRUE(copy.TryLock());
    copy.Unlock();
    original.Unlock();
    EXPECT_TRUE(CS::IsRegistered(&copy));
}

TEST(CriticalSection, DestructionLeavesTheRegistry)
{
    auto* lock = new CS("short-lived");
    EXPECT_TRUE(CS::IsRegistered(lock));
    // Kept only so the registry can be asked about the address after delete.
    const CS* address = lock;
    delete lock;
    EXPECT_FALSE(CS::IsRegistered(address));
}

TEST(CriticalSection, ReleaseFromAnotherThreadWakesAWaiter)
{
    CS held("held"), other("other");
    std::atomic<UThread::ThreadID> holderID{UThread::kNoThread};
    std::atomic<bool> release{false};

    // The holder takes two locks and then never lets go.
    std::thread holder([&] {
        held.Lock();
        other.Lock();
        // Set after both Lock calls, so once the main thread sees a non-zero ID, both locks are
        // held.
        holderID = UThread::GetCurrentThreadID();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (holderID == UThread::kNoThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Held by the test thread, to show the release walk only touches locks of the named thread.
    CS untouched("untouched");
    untouched.Lock();

    std::atomic<bool> waiterGot{false};
    std::thread waiter([&] {
        held.Lock();
        waiterGot = true;
        held.Unlock();
    });
    // Gives the waiter time to block on held; waiterGot still false means it is waiting, not
    // finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waiterGot);

    // Called from the test thread, not the holder; it must free both held and other, which lets
    // the waiter run to join.
    CS::releaseCriticalSections(holderID);
    waiter.join();
    EXPECT_TRUE(waiterGot);
    EXPECT_EQ(other.GetOwner(), UThread::kNoThread);
    EXPECT_TRUE(other.TryLock());
    other.Unlock();

    // Released locks stay usable but leave the registry; locks of other
    // threads are not touched.
    EXPECT_FALSE(CS::IsRegistered(&held));
    EXPECT_FALSE(CS::IsRegistered(&other));
    EXPECT_TRUE(CS::IsRegistered(&untouched));
    EXPECT_EQ(untouched.GetOwner(), UThread::GetCurrentThreadID());
    untouched.Unlock();

    release = true;
    holder.join();
}

TEST(CriticalSection, ReleasingAThreadWithoutLocksChangesNothing)
{
    CS lock("mine");
    lock.Lock();
    std::thread t([] {});
    // The handle of a thread that has ended and never locked anything, used as an ID with no
    // locks.
    UThread::ThreadID otherID = t.native_handle();
    t.join();
    CS::releaseCriticalSections(otherID);
    EXPECT_EQ(lock.GetOwner(), UThread::GetCurrentThreadID());
    EXPECT_TRUE(CS::IsRegistered(&lock));
    lock.Unlock();
}

TEST(CriticalSection, ReleaseWalkTracesEachReleasedLock)
{
    TraceCapture cap(UTrace::kTraceFunction);
    CS first("walk-first"), second("walk-second"), unnamed(nullptr), mine("walk-mine");
    std::atomic<UThread::ThreadID> holderID{UThread::kNoThread};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        first.Lock();
        second.Lock();
        unnamed.Lock();
        holderID = UThread::GetCurrentThreadID();
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The holder's own unlock of a lock taken from it changes nothing.
        first.Unlock();
    });
    while (holderID == UThread::kNoThread)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mine.Lock();

    CS::releaseCriticalSections(holderID);
    char id[32];
    // The ID is printed as 0x-prefixed hex to match the trace lines.
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(holderID.load()));
    const std::string forId = std::string(" for ") + id;
    EXPECT_TRUE(cap.Contains(" Function - UThread::CriticalSection::releaseCriticalSections(threadID=" +
                             std::string(id) + ") - Enter"));
    EXPECT_TRUE(cap.Contains(" Warning - UThread::CriticalSection::releaseCriticalSections() - Releasing "
                             "lock...walk-first" + forId));
    EXPECT_TRUE(cap.Contains(" Warning - UThread::CriticalSection::releaseCriticalSections() - Releasing "
                             "lock...walk-second" + forId));
    EXPECT_TRUE(cap.Contains(" Warning - UThread::CriticalSection::releaseCriticalSections() - Releasing "
                             "lock..." + forId));
    EXPECT_FALSE(cap.Contains("walk-mine"));
    // Exactly three: first, second and the unnamed lock; mine is held by the test thread and is
    // not listed.
    EXPECT_EQ(cap.Count("Releasing lock..."), 3u);

    // Someone else takes a released lock; the holder's late unlock must not
    // take it away from them.
    first.Lock();
    release = true;
    holder.join();
    EXPECT_EQ(first.GetOwner(), UThread::GetCurrentThreadID());
    EXPECT_FALSE(first.TryLock());
    first.Unlock();
    mine.Unlock();
}

TEST(CriticalSection, ReleaseWalkOfAThreadWithoutLocksWritesOnlyItsFunctionLines)
{
    TraceCapture cap(UTrace::kTraceFunction);
    size_t before = cap.Lines().size();
    std::thread t([] {});
    UThread::ThreadID otherID = t.native_handle();
    t.join();
    CS::releaseCriticalSections(otherID);
    std::vector<std::string> messages = cap.Messages();
    // A release walk that finds nothing adds just two messages, Enter then Exit.
    ASSERT_EQ(messages.size(), before + 2);
    EXPECT_THAT(messages[before], ::testing::StartsWith("UThread::CriticalSection::releaseCriticalSections(threadID=0x"));
    EXPECT_THAT(messages[before], ::testing::EndsWith(") - Enter"));
    EXPECT_THAT(messages[before + 1], ::testing::EndsWith(") - Exit"));
}

TEST(CriticalSection, ManyThreadsExcludeEachOther)
{
    CS lock("counter");
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                // Scoped guard around each increment; 4 threads × 5000 reach exactly 20000 only if
                // the increments never overlap.
                UThread::Locker guard(lock);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 20000);
}

TEST(UThreadSleep, SleepsAtLeastTheTime)
{
    auto start = std::chrono::steady_clock::now();
    // The argument is in milliseconds; only a lower bound is checked.
    UThread::Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

}  // namespace
