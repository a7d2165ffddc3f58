#pragma once
// Worker threads and the one lock type of the system.
//
// A UThread subclass owns one operating-system thread at a time. The thread
// waits on the object's counted events with a time limit, calls HandleEvent
// for a fired event and HandleTimeoutEvent when the limit passes; the timeout
// handler returns the next limit (kExitThread ends the thread, kInfinite waits
// without limit). That limit is a period: the next timeout comes that long
// after the handler returned, however many events the thread handles in
// between. Event 0 is the object's own stop event (EndThread fires it),
// event 1 the process-wide stop event (SignalEndThreads raises it). A waiting
// thread sleeps until an event of its object is fired, the process-wide stop
// is raised or its limit passes; nothing else wakes it.
//
// Owners call EndThread in their own destructor, before the derived parts of
// the object die; the base destructor's call is only a safety net. A thread
// that does not end within the time given to EndThread is killed, and only
// where it waits: the kill is a deferred cancellation that the thread takes
// in the blocking call of a lock, event, sleep or socket wait of this
// machinery (StKillableWait), never in the middle of its own work or inside
// malloc. A destructor or noexcept function that waits marks itself
// StUnkillable, since the unwinding must not pass through it. The killed
// thread's stack unwinds, and the locks it still holds once the unwinding is
// done are released on its behalf before it ends. Catch-all handlers in code
// that runs on a UThread must rethrow that unwinding (abi::__forced_unwind;
// see IsForcedUnwind).
//
// UThread::CriticalSection is a named, non-recursive lock that records its
// owner thread. Every live lock is kept in one process-wide registry so that
// the locks held by a thread that is being killed can be released on its
// behalf. A lock can therefore be released by a thread other than its holder,
// which a mutex does not allow: it is a binary semaphore with an atomic owner.
// Its wait is sem_wait, a cancellation point.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

        // With killable set, a wait that blocks is a place where a thread
        // that is being ended may be killed.
        void Acquire(bool killable);
        // The registry's own guard: never a place to be killed, as it is
        // taken from destructors and from the release walk.
        void LockUnkillable();
        bool TryAcquire();
        // False when the lock was not held.
        bool Release();

        std::atomic<ThreadID> mOwner{kNoThread};
        std::string mName;
        // 1: free, 0: taken.
        sem_t mSemaphore;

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

    // The window in which a thread that is being ended may be killed. Only
    // the blocking call of a wait of this machinery stands inside one (lock,
    // event, sleep, socket): nothing inside allocates, traces or is noexcept.
    // It does not open inside an StUnkillable stretch, nor while an exception
    // unwinds (a kill there would meet the exception's destructors).
    class StKillableWait {
    public:
        StKillableWait() noexcept;
        ~StKillableWait();
        StKillableWait(const StKillableWait&) = delete;
        StKillableWait& operator=(const StKillableWait&) = delete;

    private:
        int mPrevious;  // the cancel state to go back to; -1 when not opened
    };

    // A stretch whose waits never kill the thread: destructors and noexcept
    // functions that wait, the trace, and ending another thread. Nestable.
    class StUnkillable {
    public:
        StUnkillable() noexcept;
        ~StUnkillable();
        StUnkillable(const StUnkillable&) = delete;
        StUnkillable& operator=(const StUnkillable&) = delete;
    };

    enum EventResetType { kAutoReset = 0, kManualReset = 1 };

    // A counted event of one thread object: firing adds one to the count and
    // wakes the waiters of its object; a successful wait consumes one count.
    // Its count is guarded by its object's mutex, and a firing signals its
    // object's condition, whichever object it is fired through.
    class Event {
    public:
        // Named by its own address.
        Event();
        explicit Event(const std::string& name);
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;

        const std::string& GetName() const { return mName; }
        int GetCount() const { return mCount.load(); }

    private:
        friend class UThread;
        std::atomic<int> mCount{0};
        // The object whose thread and waiters it serves; none for the
        // process-wide stop event and for an event made outside an object.
        UThread* mOwner = nullptr;
        std::string mName;
    };

    // Special results of HandleTimeoutEvent and WaitForEvents.
    static constexpr unsigned kExitThread = 0xFFFFFFFE;  // -2: ends the thread
    static constexpr unsigned kInfinite = 0xFFFFFFFF;    // no time limit
    static constexpr unsigned kWaitTimeout = 60;
    static constexpr unsigned kWaitFailed = 22;

    UThread();
    virtual ~UThread();
    UThread(const UThread&) = delete;
    UThread& operator=(const UThread&) = delete;

    // Ends the thread: fires its stop event, waits up to the time for it to
    // end and kills it when it did not; a killed thread ends at the wait it
    // is in or at its next one, and EndThread returns once it has. Its own
    // waits are never a place to be killed. Always true.
    virtual bool EndThread(unsigned milliseconds);
    // Starts the thread with the given period; with waitForInit, waits until
    // Initialize has returned and answers its result.
    virtual bool Start(unsigned milliseconds, const std::string& name, bool waitForInit = false);
    // Returns the next time limit; the base keeps the current one.
    virtual unsigned HandleTimeoutEvent();
    // False ends the thread.
    virtual bool HandleEvent(Event* event);
    virtual bool Initialize();
    virtual bool Finalize();
    // A one-shot thread answers true and deletes itself in DeleteInstance.
    virtual bool ShouldDeleteInstance();
    virtual void DeleteInstance();
    // True restarts the thread when its loop ends (not on a stop).
    virtual bool KeepThreadAlive();

    // Adds an event to the list; a running loop waits on it only after a
    // restart (its firings are still counted). The reset type and the
    // initial state are accepted and not used.
    Event* AddEvent(const wchar_t* name = nullptr, EventResetType resetType = kAutoReset, bool initialState = false);
    bool FireEvent(Event* event);
    // An index into the list, kWaitTimeout or kWaitFailed. The wait ends as
    // soon as one of the events is set, or once the time limit has passed on
    // the monotonic clock, however many events it waits on; it blocks once
    // on the object's condition and wakes only for a firing of one of the
    // object's events or for the process-wide stop. When several events are
    // set, the lowest index wins. The process-wide stop, and the object's own
    // stop when another thread waits, are only looked at, never consumed.
    // The events are those of this object (the process-wide stop aside).
    unsigned WaitForEvents(Event* const* events, unsigned count, unsigned milliseconds, bool waitAll = false);
    // True only when the event was hit; with alsoStop the stops end the wait.
    bool WaitForEvent(Event* event, unsigned milliseconds, bool alsoStop);
    // Has the thread handle the event and answers the handler's result.
    bool DoSynchronousEvent(Event* event);

    // True while EndThread is ending the thread: long handlers look at it.
    bool IsAborted() const { return m_bAborted.load(); }
    Event* GetStopEvent() const { return mStopEvent; }
    unsigned GetTimeout() const { return mTimeout.load(); }
    void SetTimeout(unsigned milliseconds) { mTimeout.store(milliseconds); }
    std::string GetName() const;
    bool IsRunning() const { return m_hThread.load() != 0; }

    // Creates a plain thread with default attributes, which can be killed
    // only inside an StKillableWait; null on failure.
    static pthread_t StartThread(void* (*body)(void*), void* argument, pthread_t* threadID);
    static void* ThreadProc(void* object);

    bool SetPriority(int) { return false; }
    bool Suspend() { return false; }
    bool Resume() { return false; }
    bool IsThreadRunning(unsigned) { return false; }

    // Sleeps the whole time, resuming after every interruption.
    static void Sleep(unsigned milliseconds);
    // Sleeps in steps of 200 ms (a request is taken up to whole steps); false
    // when the process-wide stop ended (or had already ended) the sleep. The
    // stop is looked at before every step, so that it ends the sleep at the
    // end of the step it came in.
    static bool SafeSleep(unsigned milliseconds);
    static constexpr unsigned kSafeSleepStepMilliseconds = 200;
    // One step of SafeSleep: sleeps the milliseconds and answers 0, or the
    // error of a sleep that was cut short. Tests put their own in place, to
    // count the steps a sleep takes; null puts the real one back.
    using SleepStep = int (*)(unsigned milliseconds);
    static void SetSleepStep(SleepStep step);
    // Raises the process-wide stop: no thread starts any more, and every wait
    // on the stop, every loop's among them, ends at once. It cannot be taken
    // back.
    static bool SignalEndThreads();
    static Event& GlobalStopEvent();

    static std::atomic<bool> mGlobalStopEventSignaled;
    static ThreadID GetCurrentThreadID();

    // Inside a catch (...) block: true when what was caught is the unwinding
    // of a thread that is being ended, which the handler must rethrow:
    //     catch (...) { if (UThread::IsForcedUnwind()) throw; ... }
    static bool IsForcedUnwind();

protected:
    // Deletes every listed event (the process-wide stop excepted) and the
    // private events; only the destructor may call it.
    void ClearEvents();

private:
    enum BodyState : int { kBodyRunning, kBodyDetached, kBodyKilling };

    bool StartLocked(unsigned milliseconds, const std::string& name);
    void Body();
    void RunLoop(const std::vector<Event*>& events);
    // Calls HandleTimeoutEvent and notes when it returned; false when it
    // answered kExitThread.
    bool CallTimeout(std::chrono::steady_clock::time_point& lastTimeout);
    // Wakes every waiter of every object, for the process-wide stop.
    static void WakeEveryWaiter();
    void CompleteSynchronousCall(Event* event, bool result);
    bool SafeFinalize();

    std::atomic<unsigned> mTimeout{0};
    // The period given to the last Start.
    std::atomic<unsigned> mStartPeriod{0};
    std::atomic<pthread_t> m_hThread{0};
    std::atomic<pthread_t> m_Thread{0};
    std::string mName;

    std::vector<Event*> mEvents;
    std::vector<std::unique_ptr<Event>> mOwnedEvents;
    Event* mStopEvent = nullptr;

    std::unique_ptr<Event> m_hSynchronousEventDone;
    std::atomic<bool> mSynchronousPending{false};
    std::atomic<Event*> mSynchronousEvent{nullptr};
    std::atomic<bool> mSynchronousResult{false};

    std::atomic<bool> m_bAborted{false};
    std::unique_ptr<Event> mInitCompleteEvent;
    std::atomic<bool> mInitResult{false};
    std::atomic<bool> mFinalized{false};
    std::atomic<bool> mDeletesItself{false};

    // Guards the counts of all the object's events; mCondition is signalled,
    // under it, on every firing of one of them and on the process-wide stop.
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::unique_ptr<Event> mExitEvent;
    CriticalSection mSynchronousLock{nullptr};

    // Orders starting, the end of the body (detaching, restarting) and the
    // decision to kill, so that a thread is never killed or joined after it
    // detached itself.
    std::mutex mLifeMutex;
    std::atomic<int> mBodyState{kBodyRunning};
};
