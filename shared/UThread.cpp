#include "shared/UThread.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <new>
#include <set>

#include "shared/StringConversions.h"
#include "shared/UTrace.h"

std::atomic<bool> UThread::mGlobalStopEventSignaled{false};

namespace {

// The thread object whose body runs on this thread, if any.
thread_local UThread* tCurrentThread = nullptr;

// The depth of StUnkillable stretches on this thread.
thread_local int tUnkillableDepth = 0;

using Clock = std::chrono::steady_clock;

// Every live thread object, so that the process-wide stop reaches the waiters
// of each. Never destroyed: threads still running while statics are
// destroyed may still end or wait.
struct LiveObjects {
    std::mutex mutex;
    std::set<UThread*> objects;
};

LiveObjects& Live()
{
    static LiveObjects* live = new LiveObjects;
    return *live;
}

// What is left of a loop's period that began at the last timeout call, in
// whole milliseconds rounded up (so that the wait never ends short of it); 0
// once it is over.
unsigned TimeLeft(Clock::time_point lastTimeout, unsigned period)
{
    if (period == UThread::kInfinite)
        return UThread::kInfinite;
    const Clock::time_point due = lastTimeout + std::chrono::milliseconds(period);
    const Clock::time_point now = Clock::now();
    if (now >= due)
        return 0;
    return static_cast<unsigned>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
}

unsigned long ThreadNumber(pthread_t thread) { return static_cast<unsigned long>(thread); }

void BlockStraySignal(sigset_t* previous)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

// A stray first user signal, sent from inside the process or from outside,
// ends nothing.
void IgnoreStraySignal(int) {}

// Every thread of the machinery runs with cancellation deferred and shut:
// only an StKillableWait opens it.
void ShutCancellation()
{
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
}

struct ThreadStart {
    void* (*body)(void*);
    void* argument;
};

void* StartShut(void* start)
{
    ShutCancellation();
    std::unique_ptr<ThreadStart> owned(static_cast<ThreadStart*>(start));
    ThreadStart copy = *owned;
    owned.reset();
    return copy.body(copy.argument);
}

}  // namespace

// ---------------------------------------------------------------- killing

UThread::StKillableWait::StKillableWait() noexcept : mPrevious(-1)
{
    // With a deferred type, opening the window acts on no pending kill by
    // itself: the kill comes in the wait's blocking call.
    if (tUnkillableDepth == 0 && std::uncaught_exceptions() == 0)
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &mPrevious);
}

UThread::StKillableWait::~StKillableWait()
{
    if (mPrevious == -1)
        return;
    // The wait's callers read errno after the window has shut.
    const int error = errno;
    pthread_setcancelstate(mPrevious, nullptr);
    errno = error;
}

UThread::StUnkillable::StUnkillable() noexcept { ++tUnkillableDepth; }

UThread::StUnkillable::~StUnkillable() { --tUnkillableDepth; }

// ---------------------------------------------------------------- sleeping

void UThread::Sleep(unsigned milliseconds)
{
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec remaining{};
    StKillableWait window;
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

UThread::ThreadID UThread::GetCurrentThreadID() { return pthread_self(); }

bool UThread::IsForcedUnwind()
{
    // The unwinding of a thread that is being ended is not a C++ exception
    // of any type (catching it by its type also works, but the sanitizer
    // of null references objects to the binding).
    return abi::__cxa_current_exception_type() == nullptr;
}

namespace {

int SleepOneStep(unsigned milliseconds)
{
    UThread::StKillableWait window;
    return usleep(static_cast<useconds_t>(milliseconds) * 1000) == 0 ? 0 : errno;
}

std::atomic<UThread::SleepStep> sSleepStep{&SleepOneStep};

}  // namespace

void UThread::SetSleepStep(SleepStep step) { sSleepStep.store(step ? step : &SleepOneStep); }

bool UThread::SafeSleep(unsigned milliseconds)
{
    if (mGlobalStopEventSignaled.load())
        return false;
    // The request is taken up to whole steps.
    const unsigned steps =
        milliseconds / kSafeSleepStepMilliseconds + (milliseconds % kSafeSleepStepMilliseconds != 0 ? 1 : 0);
    for (unsigned i = 0; i < steps; ++i) {
        if (mGlobalStopEventSignaled.load())
            return false;
        for (;;) {
            const int error = sSleepStep.load()(kSafeSleepStepMilliseconds);
            if (error == 0)
                break;
            UTrace::TraceCritical("UThread::SafeSleep() - usleep failed with result %d", error);
            if (mGlobalStopEventSignaled.load())
                return false;
        }
    }
    return true;
}

UThread::Event& UThread::GlobalStopEvent()
{
    // Never destroyed: threads still running while statics are destroyed
    // keep looking at it.
    static Event* event = new Event("GlobalStopEvent");
    return *event;
}

bool UThread::SignalEndThreads()
{
    mGlobalStopEventSignaled.store(true);
    GlobalStopEvent().mCount.store(1);
    WakeEveryWaiter();
    return true;
}

void UThread::WakeEveryWaiter()
{
    // A waiter looks at the stop's count under its object's mutex and then
    // blocks, letting go of the mutex only as it blocks: taking the mutex
    // here, after the count was set, means that it either saw the count or
    // gets this wake-up.
    LiveObjects& live = Live();
    std::lock_guard<std::mutex> registry(live.mutex);
    for (UThread* object : live.objects) {
        std::lock_guard<std::mutex> lock(object->mMutex);
        object->mCondition.notify_all();
    }
}

// ---------------------------------------------------------------- events

UThread::Event::Event()
{
    char name[32];
    std::snprintf(name, sizeof name, "%lx", reinterpret_cast<unsigned long>(this));
    mName = name;
}

UThread::Event::Event(const std::string& name) : mName(name) {}

UThread::Event* UThread::AddEvent(const wchar_t* name, EventResetType, bool)
{
    auto event = std::make_unique<Event>(name ? toNarrowString(name) : std::string());
    if (IsRunning())
        UTrace::TraceCritical(
            "UThread::AddEvent() - Thread already running.  New event will not work until the thread is restarted.");
    Event* added = event.get();
    added->mOwner = this;
    std::lock_guard<std::mutex> lock(mMutex);
    mOwnedEvents.push_back(std::move(event));
    mEvents.push_back(added);
    return added;
}

void UThread::ClearEvents()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.clear();
    mOwnedEvents.clear();
    mStopEvent = nullptr;
    m_hSynchronousEventDone.reset();
    mInitCompleteEvent.reset();
    mExitEvent.reset();
}

bool UThread::FireEvent(Event* event)
{
    if (!event) {
        UTrace::TraceError("UThread::FireEvent() - hEvent is NULL");
        return false;
    }
    if (event == &GlobalStopEvent()) {
        event->mCount.fetch_add(1);
        WakeEveryWaiter();
        return true;
    }
    // The waiters of the event wait under its own object's mutex, whichever
    // object it is fired through.
    UThread* owner = event->mOwner ? event->mOwner : this;
    std::lock_guard<std::mutex> lock(owner->mMutex);
    event->mCount.fetch_add(1);
    owner->mCondition.notify_all();
    return true;
}

unsigned UThread::WaitForEvents(Event* const* events, unsigned count, unsigned milliseconds, bool)
{
    if (milliseconds == 0)
        return kWaitTimeout;
    const bool limited = milliseconds != kInfinite;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
    Event* globalStop = &GlobalStopEvent();
    // A firing signals the condition of the event's own object: a wait here
    // on another object's event would never hear of it.
    for (unsigned i = 0; i < count; ++i) {
        Event* event = events[i];
        if (event && event != globalStop && event->mOwner && event->mOwner != this) {
            UTrace::TraceError("UThread::WaitForEvents() - Event %s belongs to another thread object",
                               event->GetName().c_str());
            return kWaitFailed;
        }
    }
    // Only the thread itself consumes its stop event; anyone else who waits
    // with the stops (Start, DoSynchronousEvent) just looks at it, so that
    // the thread always sees its stop.
    const bool self = tCurrentThread == this;
    std::unique_lock<std::mutex> lock(mMutex);
    for (bool timedOut = false;;) {
        // The lowest index that is set wins, also when the time is up.
        for (unsigned i = 0; i < count; ++i) {
            Event* event = events[i];
            if (!event)
                continue;
            if (event == globalStop || (event == mStopEvent && !self)) {
                if (event->mCount.load() > 0)
                    return i;
                continue;
            }
            if (event->mCount.load() > 0) {
                event->mCount.fetch_sub(1);
                return i;
            }
        }
        if (timedOut)
            return kWaitTimeout;
        // One block for all the events: a firing of any of them, or the
        // process-wide stop, wakes it; a wake-up for another waiter of the
        // object only leads to another look.
        StKillableWait window;
        if (limited)
            timedOut = mCondition.wait_until(lock, deadline) == std::cv_status::timeout;
        else
            mCondition.wait(lock);
    }
}

bool UThread::WaitForEvent(Event* event, unsigned milliseconds, bool alsoStop)
{
    Event* list[3];
    unsigned count = 0;
    if (alsoStop) {
        list[count++] = mStopEvent;
        list[count++] = &GlobalStopEvent();
    }
    list[count++] = event;
    unsigned result = WaitForEvents(list, count, milliseconds);
    if (result == count - 1)
        return true;
    if (result == kWaitFailed) {
        UTrace::TraceError("UThread::WaitForEvent() - Wait failed");
        return false;
    }
    if (result == kWaitTimeout && tCurrentThread == this)
        HandleTimeoutEvent();
    return false;
}

// ---------------------------------------------------------------- object

UThread::UThread()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // A stray first user signal is caught and ignored. It stays blocked
        // here (normally the main thread) and in every thread the machinery
        // creates, so that it never cuts a wait short.
        struct sigaction action{};
        action.sa_handler = &IgnoreStraySignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, nullptr);
        BlockStraySignal(nullptr);
        GlobalStopEvent();
    });
    if (!mEvents.empty())
        UTrace::TraceError("UThread::UThread() - Stop event must be first event to get create");
    mStopEvent = AddEvent(nullptr);
    mEvents.push_back(&GlobalStopEvent());
    m_hSynchronousEventDone = std::make_unique<Event>("SynchronousEventDone");
    mInitCompleteEvent = std::make_unique<Event>("InitCompleteEvent");
    mExitEvent = std::make_unique<Event>("cndThreadExit");
    for (Event* event : {m_hSynchronousEventDone.get(), mInitCompleteEvent.get(), mExitEvent.get()})
        event->mOwner = this;
    LiveObjects& live = Live();
    std::lock_guard<std::mutex> registry(live.mutex);
    live.objects.insert(this);
}

UThread::~UThread()
{
    if (IsRunning() && !mDeletesItself.load()) {
        unsigned limit = mTimeout.load() + 100u;  // wraps in 32 bits, as a period of "no limit" does
        if (!EndThread(limit))
            UTrace::TraceError("UThread::~UThread() - Failed to end the thread");
    }
    // The body may still be finishing its last steps on this object.
    { std::lock_guard<std::mutex> lock(mLifeMutex); }
    {
        LiveObjects& live = Live();
        std::lock_guard<std::mutex> registry(live.mutex);
        live.objects.erase(this);
    }
    ClearEvents();
}

std::string UThread::GetName() const { return mName; }

unsigned UThread::HandleTimeoutEvent() { return mTimeout.load(); }

bool UThread::HandleEvent(Event* event)
{
    UTrace::TraceCritical("UThread::HandleEvent(%s) - You should override this function",
                          event ? event->GetName().c_str() : "");
    return true;
}

bool UThread::Initialize()
{
    UTrace::TraceSimple("UThread::Initialize(%s)", mName.c_str());
    return true;
}

bool UThread::Finalize()
{
    UTrace::TraceSimple("UThread::Finalize(%s)", mName.c_str());
    return true;
}

bool UThread::ShouldDeleteInstance() { return false; }

void UThread::DeleteInstance() {}

bool UThread::KeepThreadAlive() { return false; }

// ---------------------------------------------------------------- starting

pthread_t UThread::StartThread(void* (*body)(void*), void* argument, pthread_t* threadID)
{
    // The new thread starts with the stray signal blocked and with
    // cancellation shut.
    std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{body, argument});
    if (!start) {
        UTrace::TraceError("UThread::StartThread() - Failed to create thread.  Result = %d", ENOMEM);
        return 0;
    }
    sigset_t previous;
    BlockStraySignal(&previous);
    pthread_t thread{};
    int result = pthread_create(&thread, nullptr, &StartShut, start.get());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (result != 0) {
        UTrace::TraceError("UThread::StartThread() - Failed to create thread.  Result = %d", result);
        return 0;
    }
    start.release();  // the thread owns it now
    if (threadID)
        *threadID = thread;
    return thread;
}

bool UThread::Start(unsigned milliseconds, const std::string& name, bool waitForInit)
{
    StTraceFunction trace("UThread::Start(%d, %s)", static_cast<int>(milliseconds), name.c_str());
    {
        std::lock_guard<std::mutex> lock(mLifeMutex);
        if (!StartLocked(milliseconds, name))
            return false;
    }
    if (!waitForInit)
        return true;
    bool initialised = WaitForEvent(mInitCompleteEvent.get(), kInfinite, true);
    return initialised && mInitResult.load();
}

bool UThread::StartLocked(unsigned milliseconds, const std::string& name)
{
    if (IsRunning()) {
        UTrace::TraceCritical("UThread::Start() - Thread already running");
        return false;
    }
    if (mGlobalStopEventSignaled.load()) {
        UTrace::TraceFunction("UThread::Start() - Process is exiting; thread will not be started");
        return false;
    }
    if (mName != name)
        mName = name;
    {
        // Leftovers of an earlier run must not end or answer this one.
        std::lock_guard<std::mutex> lock(mMutex);
        mExitEvent->mCount.store(0);
        mInitCompleteEvent->mCount.store(0);
        mStopEvent->mCount.store(0);
    }
    m_bAborted.store(false);
    mTimeout.store(milliseconds);
    mStartPeriod.store(milliseconds);
    mFinalized.store(false);
    mInitResult.store(false);
    mBodyState.store(kBodyRunning);
    pthread_t id{};
    pthread_t thread = StartThread(&UThread::ThreadProc, this, &id);
    if (!thread) {
        UTrace::TraceError("UThread::Start() - Failed to create the thread");
        return false;
    }
    m_Thread.store(id);
    m_hThread.store(thread);
    return true;
}

// ---------------------------------------------------------------- the body

void* UThread::ThreadProc(void* object)
{
    ShutCancellation();
    auto* thread = static_cast<UThread*>(object);
    tCurrentThread = thread;
    StTraceFunction trace("UThread::ThreadProc()");
    if (!thread) {
        UTrace::TraceError("UThread::ThreadProc() - data is NULL)");
        return nullptr;
    }
    {
        // Start has stored the handles once it lets go of the lock.
        std::lock_guard<std::mutex> lock(thread->mLifeMutex);
    }
    UTrace::TraceSimple("UThread::ThreadProc() - Thread %s started", thread->mName.c_str());
    const ThreadID self = GetCurrentThreadID();
    try {
        thread->Body();
    } catch (...) {
        // Killed: the unwinding has run every destructor of the thread's
        // stack, the Lockers' included. What the thread still holds now is
        // released here, while it still exists: a lock is never taken from
        // a thread that still runs, and its number cannot have gone to a
        // new thread yet.
        if (IsForcedUnwind())
            CriticalSection::releaseCriticalSections(self);
        throw;
    }
    return nullptr;
}

bool UThread::CallTimeout(Clock::time_point& lastTimeout)
{
    unsigned next = HandleTimeoutEvent();
    mTimeout.store(next);
    lastTimeout = Clock::now();
    if (next == kExitThread) {
        UTrace::TraceSimple("UThread::ThreadProc() - HandleTimeoutEvent() returned kExitThread. Exiting thread");
        return false;
    }
    return true;
}

void UThread::CompleteSynchronousCall(Event* event, bool result)
{
    if (!mSynchronousPending.load() || mSynchronousEvent.load() != event)
        return;
    mSynchronousResult.store(result);
    mSynchronousPending.store(false);
    if (!FireEvent(m_hSynchronousEventDone.get()))
        UTrace::TraceError("UThread::ThreadProc() - Failed to set m_hSynchronousEventDone");
}

void UThread::RunLoop(const std::vector<Event*>& events)
{
    const unsigned count = static_cast<unsigned>(events.size());
    Clock::time_point lastTimeout = Clock::now();
    for (int i = 0; i < 10 && !IsRunning(); ++i) {
        if (!SafeSleep(100)) {
            UTrace::TraceSimple("UThread::ThreadProc() - SafeSleep() failed, exiting thread");
            return;
        }
    }
    for (bool run = true; run;) {
        if (mGlobalStopEventSignaled.load()) {
            UTrace::TraceSimple("UThread::ThreadProc() - Global stop event triggered...exiting");
            return;
        }
        if (!IsRunning()) {
            UTrace::TraceError("UThread::ThreadProc() - m_hThread is NULL.  This must mean that EndThread() was "
                               "called from this thread.  Should not do this.  Exiting...");
            return;
        }
        // The period runs from the last timeout call: the events handled
        // since then do not put the next timeout back.
        const unsigned period = mTimeout.load();
        unsigned result = WaitForEvents(events.data(), count, TimeLeft(lastTimeout, period));
        if (result == kWaitTimeout) {
            run = CallTimeout(lastTimeout);
            continue;
        }
        // A busy stream of events must not starve the timeout.
        if (result >= 2 && period != kInfinite && Clock::now() - lastTimeout > std::chrono::milliseconds(period))
            run = CallTimeout(lastTimeout);
        if (result == 0) {
            UTrace::TraceSimple("UThread::ThreadProc(%s) - Got stop event", mName.c_str());
            return;
        }
        if (result == 1) {
            UTrace::TraceSimple("UThread::ThreadProc() - Global stop event triggered...exiting");
            return;
        }
        if (result == kWaitFailed) {
            UTrace::TraceError("UThread::ThreadProc(%s) - Wait failed...thread will exit", mName.c_str());
            return;
        }
        if (result < count) {
            bool handled = HandleEvent(events[result]);
            CompleteSynchronousCall(events[result], handled);
            if (!handled) {
                UTrace::TraceCritical("UThread::ThreadProc(%s) - HandleEvent() returned false. Exiting thread",
                                      mName.c_str());
                return;
            }
        }
    }
}

bool UThread::SafeFinalize()
{
    try {
        return Finalize();
    } catch (const std::exception& error) {
        UTrace::TraceError("UThread::ThreadProc() - Exception caught.  %s", error.what());
    } catch (...) {
        if (IsForcedUnwind())
            throw;
        UTrace::TraceError("UThread::ThreadProc() - Unknown exception caught");
    }
    return false;
}

void UThread::Body()
{
    const bool deletesItself = ShouldDeleteInstance();
    mDeletesItself.store(deletesItself);
    const bool keepAlive = KeepThreadAlive();
    const ThreadID self = GetCurrentThreadID();
    bool loopMeantToRun = false;
    bool initSignalled = false;

    try {
        bool initialised = Initialize();
        mInitResult.store(initialised);
        FireEvent(mInitCompleteEvent.get());
        initSignalled = true;
        if (initialised) {
            std::vector<Event*> events;
            bool copied = true;
            try {
                std::lock_guard<std::mutex> lock(mMutex);
                events = mEvents;
            } catch (const std::bad_alloc&) {
                copied = false;
            }
            if (!copied) {
                UTrace::TraceError("UThread::ThreadProc() - Out of memory");
            } else {
                loopMeantToRun = true;
                RunLoop(events);
            }
        }
    } catch (const std::exception& error) {
        CriticalSection::releaseCriticalSections(self);
        UTrace::TraceError("UThread::ThreadProc() - Exception caught.  %s", error.what());
    } catch (...) {
        if (IsForcedUnwind())
            throw;
        CriticalSection::releaseCriticalSections(self);
        UTrace::TraceError("UThread::ThreadProc() - Unknown exception caught");
    }
    if (!initSignalled) {
        // Initialize threw: it counts as a failure, and whoever waits for it
        // must not wait on.
        mInitResult.store(false);
        FireEvent(mInitCompleteEvent.get());
    }

    UTrace::TraceSimple("UThread::ThreadProc(%s) - Thread loop done", mName.c_str());
    if (loopMeantToRun) {
        // The init result stays as it was until the next start: a caller of
        // Start that waits may read it only after a short run has ended.
        if (!mFinalized.exchange(true)) {
            UTrace::TraceSimple("UThread::ThreadProc(%s) - calling finalize", mName.c_str());
            SafeFinalize();
        }
    }

    {
        std::lock_guard<std::mutex> lock(mLifeMutex);
        if (mBodyState.load() == kBodyKilling) {
            // EndThread has given up on this thread and is about to kill and
            // join it: it must not be detached, and the rest is EndThread's.
            return;
        }
        mBodyState.store(kBodyDetached);
        pthread_detach(self);
        // A synchronous caller still waiting gets its answer: no result.
        if (mSynchronousPending.exchange(false)) {
            mSynchronousResult.store(false);
            FireEvent(m_hSynchronousEventDone.get());
        }
        m_Thread.store(0);
        m_hThread.store(0);
        const bool restart = !deletesItself && loopMeantToRun && keepAlive && !mGlobalStopEventSignaled.load() &&
                             !m_bAborted.load();
        FireEvent(mExitEvent.get());
        if (restart) {
            UTrace::TraceSimple("UThread::ThreadProc(%s) - KeepThreadAlive() is true. Restarting the thread...",
                                mName.c_str());
            std::string name = mName;
            // A loop that ended through kExitThread starts again with the
            // period it was started with, not with kExitThread.
            unsigned period = mTimeout.load();
            StartLocked(period == kExitThread ? mStartPeriod.load() : period, name);
        }
    }
    // Nothing of the object may be touched from here on, except by a thread
    // that owns itself.
    if (deletesItself)
        DeleteInstance();
}

// ---------------------------------------------------------------- ending

bool UThread::EndThread(unsigned milliseconds)
{
    // Ending a thread is finished once begun: the caller's own kill waits
    // until it is done, so that no thread is left behind half ended.
    StUnkillable unkillable;
    pthread_t thread;
    std::string name;
    bool alreadyAborted = false;
    {
        std::lock_guard<std::mutex> lock(mLifeMutex);
        thread = m_hThread.load();
        name = mName;
        if (thread)
            alreadyAborted = m_bAborted.exchange(true);
    }
    StTraceFunction trace("UThread::EndThread(%lx, %s)", ThreadNumber(thread), name.c_str());
    if (!thread) {
        UTrace::TraceSimple("UThread::EndThread(%s) - Thread not running. m_Thread = 0x%lx, m_bAborted = %d",
                            name.c_str(), ThreadNumber(m_Thread.load()), m_bAborted.load() ? 1 : 0);
        return true;
    }
    const bool self = pthread_equal(thread, pthread_self()) != 0;
    if (alreadyAborted) {
        // Another caller is ending it: wait for that to finish.
        while (!self && IsRunning())
            Sleep(10);
        { std::lock_guard<std::mutex> lock(mLifeMutex); }
        return true;
    }

    FireEvent(mStopEvent);
    bool ended = false;
    if (!self) {
        Event* list[1] = {mExitEvent.get()};
        unsigned result = WaitForEvents(list, 1, milliseconds);
        if (!IsRunning()) {
            ended = true;
        } else if (result == 0) {
            UTrace::TraceSimple("UThread::EndThread() - Wait for thead %lx got WAIT_OBJECT_0", ThreadNumber(thread));
            ended = true;
        } else if (result == kWaitTimeout) {
            UTrace::TraceError("UThread::EndThread() - Timed out waiting for thread %lx to exit", ThreadNumber(thread));
        } else if (result == kWaitFailed) {
            UTrace::TraceError("UThread::EndThread() - Error waiting for thead %lx to exit", ThreadNumber(thread));
        } else {
            UTrace::TraceError("UThread::EndThread() - Unknown result from WaitForSingleObject(); %d",
                               static_cast<int>(result));
        }
    }

    if (!ended) {
        UTrace::TraceError("UThread::EndThread(%s) - Terminating thread %lx", name.c_str(), ThreadNumber(thread));
        m_hThread.store(0);
        if (self)
            return true;
        bool kill;
        {
            std::lock_guard<std::mutex> lock(mLifeMutex);
            // A thread that has detached itself is finishing on its own and
            // may already be gone: it is neither killed nor joined.
            kill = mBodyState.load() != kBodyDetached;
            if (kill)
                mBodyState.store(kBodyKilling);
        }
        if (kill) {
            // The thread ends at the wait it is in or at its next one; it
            // releases the locks it still holds before it ends.
            int error = pthread_cancel(thread);
            // ESRCH: it ended by itself just now and waits to be joined.
            if (error != 0 && error != ESRCH)
                UTrace::TraceError("UThread::EndThread() - Failed to terminate thread %lx with error %d",
                                   ThreadNumber(thread), error);
            UTrace::TraceSimple("UThread::EndThread() - Calling pthread_join()");
            pthread_join(thread, nullptr);
            UTrace::TraceSimple("UThread::EndThread() - pthread_join done");
            m_Thread.store(0);
            if (!mFinalized.exchange(true))
                SafeFinalize();
            if (ShouldDeleteInstance()) {
                UTrace::TraceSimple("UThread::EndThread(%s) - Deleting the thread instance", name.c_str());
                DeleteInstance();
                UTrace::TraceSimple("Thread (0x%lx, %s) stopped", ThreadNumber(thread), name.c_str());
                return true;
            }
        }
    }
    { std::lock_guard<std::mutex> lock(mLifeMutex); }
    UTrace::TraceSimple("Thread (0x%lx, %s) stopped", ThreadNumber(thread), name.c_str());
    return true;
}

// ---------------------------------------------------------------- synchronous calls

bool UThread::DoSynchronousEvent(Event* event)
{
    StTraceFunction trace("UThread::DoSynchronousEvent(%s)", event ? event->GetName().c_str() : "");
    if (tCurrentThread == this)
        return HandleEvent(event);
    Locker oneAtATime(mSynchronousLock);
    {
        std::lock_guard<std::mutex> lock(mLifeMutex);
        if (!IsRunning()) {
            UTrace::TraceError(
                "UThread::DoSynchronousEvent() - Thread is not running, so can't perform the synchronous event");
            return false;
        }
        {
            std::lock_guard<std::mutex> eventLock(mMutex);
            m_hSynchronousEventDone->mCount.store(0);
        }
        mSynchronousEvent.store(event);
        mSynchronousResult.store(false);
        mSynchronousPending.store(true);
    }
    if (!FireEvent(event)) {
        UTrace::TraceError("UThread::DoSynchronousEvent() - Failed to set the event");
        mSynchronousPending.store(false);
        return false;
    }
    bool done = WaitForEvent(m_hSynchronousEventDone.get(), kInfinite, true);
    mSynchronousPending.store(false);
    return done && mSynchronousResult.load();
}
