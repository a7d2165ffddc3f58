#include <cerrno>
#include <vector>

#include "shared/UThread.h"
#include "shared/UTrace.h"

namespace {

// The registry is made on first use and never destroyed, so that locks that
// are statics of other files, or that live in threads still running at exit,
// always find it.
struct Registry {
    std::set<UThread::CriticalSection*> set;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

std::set<UThread::CriticalSection*>& UThread::CriticalSection::mCriticalSectionSet()
{
    return TheRegistry().set;
}

UThread::CriticalSection& UThread::CriticalSection::mInstancesLock()
{
    // The guard is not entered in the set it guards.
    static CriticalSection* guard = new CriticalSection(GuardTag{});
    return *guard;
}

UThread::CriticalSection::CriticalSection(GuardTag) { sem_init(&mSemaphore, 0, 1); }

UThread::CriticalSection::CriticalSection(const char* name) : mName(name ? name : "")
{
    sem_init(&mSemaphore, 0, 1);
    AddCriticalSection(this);
}

UThread::CriticalSection::CriticalSection(const CriticalSection&) : CriticalSection(nullptr) {}

UThread::CriticalSection::~CriticalSection()
{
    if (this != &mInstancesLock())
        RemoveCriticalSection(this);
    sem_destroy(&mSemaphore);
}

void UThread::CriticalSection::Acquire(bool killable)
{
    // A free lock is taken without a wait, and so without a place to be
    // killed.
    if (TryAcquire())
        return;
    if (!killable) {
        while (sem_wait(&mSemaphore) != 0 && errno == EINTR) {
        }
        return;
    }
    // A thread killed here has not taken the lock: sem_wait takes nothing
    // when it is cancelled.
    StKillableWait window;
    while (sem_wait(&mSemaphore) != 0 && errno == EINTR) {
    }
}

bool UThread::CriticalSection::TryAcquire() { return sem_trywait(&mSemaphore) == 0; }

bool UThread::CriticalSection::Release()
{
    // Only the thread that cleared the owner releases, so this check and the
    // post never race with another release; it keeps the count at 1 at most.
    int value = 0;
    sem_getvalue(&mSemaphore, &value);
    if (value > 0)
        return false;
    sem_post(&mSemaphore);
    return true;
}

void UThread::CriticalSection::Lock()
{
    Acquire(true);
    mOwner.store(GetCurrentThreadID());
}

void UThread::CriticalSection::LockUnkillable()
{
    Acquire(false);
    mOwner.store(GetCurrentThreadID());
}

void UThread::CriticalSection::Unlock()
{
    // Only the holder lets go. A thread that is being ended has had its locks
    // released on its behalf; when its unwinding reaches a Locker, the lock
    // may belong to another thread by then and must stay taken.
    ThreadID self = GetCurrentThreadID();
    if (!mOwner.compare_exchange_strong(self, kNoThread))
        return;
    Release();
}

bool UThread::CriticalSection::TryLock()
{
    if (!TryAcquire())
        return false;
    mOwner.store(GetCurrentThreadID());
    return true;
}

void UThread::CriticalSection::Lock(pthread_mutex_t* mutex)
{
    if (mutex)
        pthread_mutex_lock(mutex);
}

void UThread::CriticalSection::Unlock(pthread_mutex_t* mutex)
{
    if (mutex)
        pthread_mutex_unlock(mutex);
}

void UThread::CriticalSection::AddCriticalSection(CriticalSection* lock)
{
    if (!lock)
        return;
    CriticalSection& guard = mInstancesLock();
    guard.LockUnkillable();
    mCriticalSectionSet().insert(lock);
    guard.Unlock();
}

void UThread::CriticalSection::RemoveCriticalSection(CriticalSection* lock)
{
    if (!lock)
        return;
    CriticalSection& guard = mInstancesLock();
    guard.LockUnkillable();
    mCriticalSectionSet().erase(lock);
    guard.Unlock();
}

bool UThread::CriticalSection::IsRegistered(const CriticalSection* lock)
{
    CriticalSection& guard = mInstancesLock();
    guard.LockUnkillable();
    bool found = mCriticalSectionSet().count(const_cast<CriticalSection*>(lock)) != 0;
    guard.Unlock();
    return found;
}

void UThread::CriticalSection::releaseCriticalSections(ThreadID threadID)
{
    // The dying thread may hold the trace's own locks, so every lock is
    // released first and the trace lines are written afterwards.
    const unsigned long id = static_cast<unsigned long>(threadID);
    CriticalSection& guard = mInstancesLock();
    bool releasedGuard = false;
    // The owner is taken away with a compare-and-swap, as Unlock does: of
    // the holder's own unlock and this walk, only one releases, and a lock
    // that another thread has taken since is left alone.
    ThreadID expected = threadID;
    if (guard.mOwner.compare_exchange_strong(expected, kNoThread)) {
        guard.Release();
        releasedGuard = true;
    }

    struct Released {
        std::string name;
        bool ok;
    };
    std::vector<Released> released;
    guard.LockUnkillable();
    std::set<CriticalSection*>& set = mCriticalSectionSet();
    for (auto it = set.begin(); it != set.end();) {
        CriticalSection* lock = *it;
        expected = threadID;
        if (!lock->mOwner.compare_exchange_strong(expected, kNoThread)) {
            ++it;
            continue;
        }
        it = set.erase(it);
        bool ok = lock->Release();
        released.push_back({lock->mName, ok});
    }
    guard.Unlock();

    StTraceFunction trace("UThread::CriticalSection::releaseCriticalSections(threadID=0x%lx)", id);
    if (releasedGuard)
        UTrace::TraceCritical("UThread::CriticalSection::releaseCriticalSections() - Releasing mInstancesLock for 0x%lx", id);
    for (const Released& r : released) {
        if (r.ok)
            UTrace::TraceCritical("UThread::CriticalSection::releaseCriticalSections() - Releasing lock...%s for 0x%lx",
                                  r.name.c_str(), id);
        else
            UTrace::TraceError("UThread::CriticalSection::releaseCriticalSections() - Release fail... for 0x%lx", id);
    }
}
