#pragma once
// Worker threads and the one lock type of the system.
//
// UThread::CriticalSection is a named, non-recursive lock that records its
// owner thread. Every live lock is kept in one process-wide registry so that
// the locks held by a thread that is being killed can be released on its
// behalf. A lock can therefore be released by a thread other than its holder,
// which a mutex does not allow: it is a binary semaphore with an atomic owner.
#include <pthread.h>

#include <atomic>
#include <set>
#include <string>

class UThread {
public:
    using ThreadID = pthread_t;
    static constexpr ThreadID kNoThread = static_cast<ThreadID>(-1);

    class CriticalSection {
    public:
        explicit CriticalSection(const char* name = nullptr);
        // A copy is a new unnamed, unlocked lock entered in the registry.
        CriticalSection(const CriticalSection&);
        CriticalSection& operator=(const CriticalSection&) { return *this; }
        virtual ~CriticalSection();

        void Lock();
        void Unlock();
        bool TryLock();

        ThreadID GetOwner() const { return mOwner.load(); }
        const std::string& GetName() const { return mName; }

        // The bare-mutex forms: no owner, no registry.
        static void Lock(pthread_mutex_t* mutex);
        static void Unlock(pthread_mutex_t* mutex);

        static void AddCriticalSection(CriticalSection* lock);
        static void RemoveCriticalSection(CriticalSection* lock);
        // Releases every registered lock that the given thread owns.
        static void releaseCriticalSections(ThreadID threadID);

        // Whether the lock is in the registry (tests and diagnostics).
        static bool IsRegistered(const CriticalSection* lock);

    private:
        struct GuardTag {};
        explicit CriticalSection(GuardTag);

        void Acquire();
        bool TryAcquire();
        // False when the lock was not held.
        bool Release();

        std::atomic<ThreadID> mOwner{kNoThread};
        std::string mName;
        // 1: free, 0: taken.
        std::atomic<int> mState{1};

        static std::set<CriticalSection*>& mCriticalSectionSet();
        static CriticalSection& mInstancesLock();
    };

    // Scoped holder of a CriticalSection.
    class Locker {
    public:
        explicit Locker(CriticalSection& lock) : mLock(lock) { mLock.Lock(); }
        ~Locker() { mLock.Unlock(); }
        Locker(const Locker&) = delete;
        Locker& operator=(const Locker&) = delete;

    private:
        CriticalSection& mLock;
    };

    // Sleeps the whole time, resuming after every interruption.
    static void Sleep(unsigned milliseconds);
    // Sleeps in steps of 200 ms; false when the process-wide stop ended (or
    // had already ended) the sleep.
    static bool SafeSleep(unsigned milliseconds);
    // Raises the process-wide stop.
    static bool SignalEndThreads();

    static std::atomic<bool> mGlobalStopEventSignaled;
    static ThreadID GetCurrentThreadID();
};
