/*
 * Implements the epoll run loop, the handle that ties one source to a loop, and work posted from
 * other threads. EpollRunLoop maps each source id to its descriptor and handler and registers the
 * descriptor with that id as its epoll data; id 0 is kept for the wake eventfd. RunOnce first
 * collects the ready ids, then looks each one up again before running its handler. RunLoopSource
 * wraps AddSource and RemoveSource so a source leaves its loop when detached or destroyed.
 * PostedWork queues functions under a mutex and bumps an eventfd that its own source drains on the
 * loop thread.
 */
#include "platform/RunLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace platform {

namespace {

// The epoll data of the wake descriptor; sources use their ids (from 1).
constexpr uint64_t kWakeData = 0;
// One epoll_wait reports at most 16 events. Since the set is level-triggered, further ready
// descriptors are reported again in the next pass.
constexpr int kMaxEvents = 16;

}  // namespace

// If either descriptor cannot be made, or the wake cannot join the set (mWake is then closed),
// IsValid stays false.
EpollRunLoop::EpollRunLoop()
    : mEpoll(epoll_create1(EPOLL_CLOEXEC)), mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (mEpoll.get() < 0 || mWake.get() < 0)
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeData;
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, mWake.get(), &event) != 0)
        mWake.Close();
}

// Ids count up from 1 and are never reused. An id is used up even when epoll_ctl refuses the
// descriptor, for example one already in the set (EEXIST) or a regular file.
int EpollRunLoop::AddSource(int descriptor, Handler handler)
{
    if (!IsValid() || descriptor < 0 || !handler)
        return 0;
    const int id = mNextID++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = static_cast<uint64_t>(id);
    if (epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, descriptor, &event) != 0)
        return 0;
    // The map entry is made only after epoll accepted the descriptor, so every entry has a
    // registration.
    mSources[id] = Source{descriptor, std::move(handler)};
    return id;
}

void EpollRunLoop::RemoveSource(int id)
{
    auto found = mSources.find(id);
    if (found == mSources.end())
        return;
    // The descriptor may be closed already, which took it out of the set.
    epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, found->second.descriptor, nullptr);
    mSources.erase(found);
}

RunLoop::PassResult EpollRunLoop::RunOnce(std::chrono::milliseconds limit, bool finishWhenEmpty)
{
    if (finishWhenEmpty && mSources.empty())
        return PassResult::kFinished;
    if (!IsValid())
        return PassResult::kWoken;
    // Any negative limit becomes -1, which waits without a limit. A limit of 0 only polls.
    const int timeout = limit.count() < 0 ? -1 : static_cast<int>(limit.count());
    epoll_event events[kMaxEvents];
    const int count = epoll_wait(mEpoll.get(), events, kMaxEvents, timeout);
    // A signal (EINTR) counts as a wake; any other failure answers kTimedOut.
    if (count < 0)
        return errno == EINTR ? PassResult::kWoken : PassResult::kTimedOut;
    if (count == 0)
        return PassResult::kTimedOut;

    bool woken = false;
    // Ids are gathered before any handler runs, because handlers may add or remove sources and
    // change mSources.
    std::vector<int> ready;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kWakeData)
            woken = true;
        else
            ready.push_back(static_cast<int>(events[i].data.u64));
    }
    if (woken) {
        // Reading an eventfd resets its counter to 0, so several Wakes before this pass end only
        // one wait.
        uint64_t value = 0;
        // Takes every wake so far; a failed read leaves it for the next pass.
        (void)!read(mWake.get(), &value, sizeof(value));
    }
    bool handled = false;
    for (int id : ready) {
        // An earlier handler of this pass may have removed it.
        auto found = mSources.find(id);
        if (found == mSources.end())
            continue;
        // The copy keeps the handler alive even when it removes its own source, which erases the
        // stored std::function while it runs.
        Handler handler = found->second.handler;
        handler();
        handled = true;
    }
    // A pass with both a wake and a handled source answers kHandledSource. When every ready id had
    // been removed and there was no wake, it answers kTimedOut.
    if (handled)
        return PassResult::kHandledSource;
    return woken ? PassResult::kWoken : PassResult::kTimedOut;
}

void EpollRunLoop::Wake()
{
    // Only write(2): safe in a signal handler, and errno is left as it was.
    const int saved = errno;
    // This adds 1 to the eventfd counter. On an invalid loop the write fails with EBADF, and errno
    // is restored anyway.
    const uint64_t one = 1;
    (void)!write(mWake.get(), &one, sizeof(one));
    errno = saved;
}

// ---------------------------------------------------------------- RunLoopSource

bool RunLoopSource::Attach(RunLoop& loop, int descriptor, RunLoop::Handler handler)
{
    // A failed AddSource leaves the object detached.
    if (mLoop)
        return false;
    mID = loop.AddSource(descriptor, std::move(handler));
    if (mID == 0)
        return false;
    mLoop = &loop;
    return true;
}

void RunLoopSource::Detach()
{
    if (!mLoop)
        return;
    // Both fields are reset, so a second Detach, or the destructor after one, does nothing.
    mLoop->RemoveSource(mID);
    mLoop = nullptr;
    mID = 0;
}

void RunLoopSource::DetachFrom(RunLoop& loop)
{
    if (mLoop == &loop)
        Detach();
}

// ---------------------------------------------------------------- PostedWork

PostedWork::PostedWork() : mSignal(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Fails when mSignal could not be made, since AddSource refuses a negative descriptor. mSource is
// declared last, so it is destroyed first and the source leaves the loop before mSignal closes.
bool PostedWork::Attach(RunLoop& loop) { return mSource.Attach(loop, mSignal.get(), [this] { RunPosted(); }); }

void PostedWork::Post(std::function<void()> work)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.push_back(std::move(work));
    }
    // The signal is written after the work is queued and outside the lock, so the pass that reads
    // it finds the work. A signal whose work an earlier drain already ran leads to a pass that
    // finds the queue empty.
    const uint64_t one = 1;
    (void)!write(mSignal.get(), &one, sizeof(one));
}

int PostedWork::Done() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mDone;
}

// The counter is read once, then the queue is drained until empty, including work posted during
// the drain. Work runs outside the lock, so it may call Post itself. mDone counts each piece only
// after it finishes.
void PostedWork::RunPosted()
{
    uint64_t count = 0;
    (void)!read(mSignal.get(), &count, sizeof(count));
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mQueue.empty())
                return;
            work = std::move(mQueue.front());
            mQueue.pop_front();
        }
        work();
        std::lock_guard<std::mutex> lock(mMutex);
        ++mDone;
    }
}

}  // namespace platform
