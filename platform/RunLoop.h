#pragma once
// The main thread's run loop: the service's main thread waits in it for the
// host's events (disk events, power notifications) and runs their handlers,
// one at a time, on that thread. On Linux it is an epoll set with an eventfd
// that Wake writes to, so that a signal handler can end a wait: a wake that
// comes before the wait begins is kept and ends the next wait at once.
//
// A source is a descriptor with a handler; the handler runs in a pass in
// which the descriptor is readable (level-triggered: a handler that leaves
// data behind runs again in the next pass). The loop's own wake descriptor is
// not a source. Sources are added and removed on the loop's thread (a handler
// may remove its own or another source); Wake may come from any thread and
// from a signal handler.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/Descriptor.h"

namespace platform {

class RunLoop {
public:
    // How a pass ended.
    enum class PassResult {
        kHandledSource,  // a source's handler ran
        kWoken,          // Wake was called (or a signal interrupted the wait)
        kTimedOut,       // the limit passed without either
        kFinished,       // there was no source to wait for
    };
    using Handler = std::function<void()>;

    // No limit for a pass.
    static constexpr std::chrono::milliseconds kForever{-1};

    virtual ~RunLoop() = default;

    // Adds a source; answers its id, 0 when it could not be added.
    virtual int AddSource(int descriptor, Handler handler) = 0;
    // Removes the source; an unknown id is ignored.
    virtual void RemoveSource(int id) = 0;
    virtual size_t SourceCount() const = 0;
    // One pass: waits up to the limit (kForever: without one; 0: only looks)
    // until a source is readable or Wake is called, and runs the handler of
    // every readable source. With finishWhenEmpty, a loop without sources
    // answers kFinished at once; without it, such a loop still waits for a
    // wake.
    virtual PassResult RunOnce(std::chrono::milliseconds limit, bool finishWhenEmpty) = 0;
    // Ends the wait of the pass that runs, or of the next one. Safe in a
    // signal handler.
    virtual void Wake() = 0;
};

class EpollRunLoop : public RunLoop {
public:
    EpollRunLoop();
    ~EpollRunLoop() override = default;
    EpollRunLoop(const EpollRunLoop&) = delete;
    EpollRunLoop& operator=(const EpollRunLoop&) = delete;

    // False when the epoll set or the wake descriptor could not be made; the
    // loop then has no source and its passes answer kWoken at once.
    bool IsValid() const { return mEpoll.get() >= 0 && mWake.get() >= 0; }

    int AddSource(int descriptor, Handler handler) override;
    void RemoveSource(int id) override;
    size_t SourceCount() const override { return mSources.size(); }
    PassResult RunOnce(std::chrono::milliseconds limit, bool finishWhenEmpty) override;
    void Wake() override;

private:
    struct Source {
        int descriptor = -1;
        Handler handler;
    };

    Descriptor mEpoll;
    Descriptor mWake;
    std::map<int, Source> mSources;
    int mNextID = 1;
};

// One source of a run loop, held by the object whose events it carries:
// attached to at most one loop at a time and removed from it when detached
// or destroyed. The loop must outlive the attachment.
class RunLoopSource {
public:
    RunLoopSource() = default;
    ~RunLoopSource() { Detach(); }
    RunLoopSource(const RunLoopSource&) = delete;
    RunLoopSource& operator=(const RunLoopSource&) = delete;

    // False when it is attached already or the loop refuses the source.
    bool Attach(RunLoop& loop, int descriptor, RunLoop::Handler handler);
    // Removes the source from its loop; nothing when it is not attached.
    void Detach();
    // Detaches only when attached to this loop.
    void DetachFrom(RunLoop& loop);
    RunLoop* Loop() const { return mLoop; }

private:
    RunLoop* mLoop = nullptr;
    int mID = 0;
};

// Work handed over from any thread and run on the run loop the object is
// attached to, in the order handed over (through an eventfd source). The
// fakes of the host's event sources deliver their events with it, as the
// host's own arrive on the loop.
class PostedWork {
public:
    PostedWork();
    PostedWork(const PostedWork&) = delete;
    PostedWork& operator=(const PostedWork&) = delete;

    bool Attach(RunLoop& loop);
    void DetachFrom(RunLoop& loop) { mSource.DetachFrom(loop); }
    // Any thread.
    void Post(std::function<void()> work);
    // How many pieces of work have run so far. Any thread.
    int Done() const;

private:
    void RunPosted();

    Descriptor mSignal;
    mutable std::mutex mMutex;
    std::deque<std::function<void()>> mQueue;
    int mDone = 0;
    RunLoopSource mSource;
};

}  // namespace platform
