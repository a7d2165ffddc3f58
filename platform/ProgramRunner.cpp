/*
 * Starts a program with posix_spawn in a process group of its own, optionally joined to us by
 * three non-blocking pipes, and drives it to its end under deadlines. Start builds the pipes and
 * spawn actions, and ReadOutput, ReadError and WriteInput move bytes until a deadline. HasEnded
 * and WaitForEnd reap the child, while Stop sends TERM and then KILL to the group before reaping.
 * Every reaping path sets mReaped, so the child is reaped at most once, and the destructor stops
 * an unfinished child before closing our pipe ends.
 */
#include "platform/ProgramRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/Descriptor.h"

extern char** environ;

namespace platform {

namespace {

using Clock = ChildProcess::Clock;

// The largest piece one read takes: a whole pipe at its default size.
constexpr size_t kReadChunk = 65536;

// One pipe between us and the child; both ends close at every exec, and
// neither is one of the standard streams (0 to 2), which the child's ends are
// about to replace.
struct Pipe {
    Descriptor read;
    Descriptor write;

    bool Make()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return false;
        for (int& end : ends) {
            // An end that landed on 0, 1 or 2 is duplicated to 3 or above with close-on-exec. The
            // child's dup2 onto its standard streams therefore cannot overwrite it.
            if (end < 3) {
                const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
                ::close(end);
                end = moved;
            }
        }
        read = Descriptor(ends[0]);
        write = Descriptor(ends[1]);
        // A failed move leaves an end at -1, and Make then reports failure.
        return ends[0] >= 0 && ends[1] >= 0;
    }
};

// The posix_spawn attributes and file actions, released with the scope.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;

    SpawnSetup()
    {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounds up, so a remainder of 0.3 ms waits 1 ms rather than polling at 0 in a loop. The cap
    // of 2^30 ms keeps the value within poll's int.
    const auto rounded = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(rounded, 1 << 30));
}

// 1 when the descriptor is ready for the events, 0 when the deadline passed
// first, -1 when the wait failed (errno set).
int WaitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, MillisecondsUntil(deadline));
        if (ready > 0)
            return 1;
        if (ready == 0) {
            if (Clock::now() >= deadline)
                return 0;
            continue;  // woke a little early
        }
        if (errno != EINTR)
            return -1;
    }
}

// Keeps SIGPIPE blocked for this thread while writing to a pipe, and takes
// back the one that a write to a closed pipe raised, so that the write only
// fails with EPIPE.
class SigPipeGuard {
public:
    SigPipeGuard()
    {
        ::sigemptyset(&mPipe);
        ::sigaddset(&mPipe, SIGPIPE);
        // Notes whether a SIGPIPE was already pending before blocking, so the destructor takes
        // back only one that this guard's writes raised.
        sigset_t pending;
        ::sigemptyset(&pending);
        ::sigpending(&pending);
        mWasPending = ::sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &mPipe, &mOld);
    }
    ~SigPipeGuard()
    {
        // errno is saved around the cleanup so the caller still sees the write's error.
        // sigtimedwait with a zero timeout consumes the pending SIGPIPE without waiting.
        const int error = errno;
        if (mRaised && !mWasPending) {
            const timespec none{};
            while (::sigtimedwait(&mPipe, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &mOld, nullptr);
        errno = error;
    }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

    void Raised() { mRaised = true; }

private:
    sigset_t mPipe;
    sigset_t mOld;
    bool mWasPending = false;
    bool mRaised = false;
};

// Sleeps for a short, growing pause, never past the deadline.
void PauseBefore(Clock::time_point deadline, std::chrono::milliseconds& pause)
{
    const auto now = Clock::now();
    if (now >= deadline)
        return;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    // The pause doubles up to 50 ms: 1, 2, 4, 8, 16, 32, then 50 thereafter.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& arguments,
                                                  const ChildOptions& options, StartError& error)
{
    error = StartError();
    // An empty argument list or an empty program path fails with EINVAL before anything is opened.
    if (arguments.empty() || arguments[0].empty()) {
        error.error = EINVAL;
        return nullptr;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    Pipe input, output, errors;
    // Pipes are made only for kPipes, and a failure there is reported as a lack of resources.
    if (options.streams == ChildStreams::kPipes && !(input.Make() && output.Make() && errors.Make())) {
        error.error = errno;
        error.noResources = true;
        return nullptr;
    }

    SpawnSetup setup;
    posix_spawn_file_actions_t* actions = &setup.actions;
    switch (options.streams) {
    // kNull puts /dev/null on all three of the child's streams. kSharedOutput gives only its input
    // /dev/null and leaves output and errors as ours. kPipes puts the child's pipe ends on 0 to 2.
    case ChildStreams::kNull:
        ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDWR, 0);
        ::posix_spawn_file_actions_adddup2(actions, 0, 1);
        ::posix_spawn_file_actions_adddup2(actions, 0, 2);
        break;
    case ChildStreams::kSharedOutput:
        ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case ChildStreams::kPipes:
        ::posix_spawn_file_actions_adddup2(actions, input.read.get(), 0);
        ::posix_spawn_file_actions_adddup2(actions, output.write.get(), 1);
        ::posix_spawn_file_actions_adddup2(actions, errors.write.get(), 2);
        break;
    }
    // Whatever the rest of the service opened without close-on-exec stays
    // behind too.
    ::posix_spawn_file_actions_addclosefrom_np(actions, 3);

    // Its own process group, so that a stop reaches what it starts; signals
    // at their defaults and none blocked, whatever this thread has.
    sigset_t all, none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    ::posix_spawnattr_setflags(&setup.attributes,
                               POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &all);
    ::posix_spawnattr_setsigmask(&setup.attributes, &none);

    pid_t id = -1;
    // posix_spawn returns its error number rather than setting errno, and EAGAIN is counted as a
    // lack of resources.
    const int failed = ::posix_spawn(&id, argv[0], actions, &setup.attributes, argv.data(), environ);
    if (failed != 0) {
        // A failed exec has already been reaped by posix_spawn.
        error.error = failed;
        error.noResources = failed == EAGAIN;
        return nullptr;
    }

    std::unique_ptr<ChildProcess> child(new ChildProcess(id, options));
    // Release moves our ends into the child object, whose destructor closes them. They are made
    // non-blocking so Read and WriteInput can wait with poll under a deadline.
    if (options.streams == ChildStreams::kPipes) {
        child->mInput = input.write.Release();
        child->mOutput = output.read.Release();
        child->mError = errors.read.Release();
        for (int fd : {child->mInput, child->mOutput, child->mError})
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return child;
}

ChildProcess::ChildProcess(pid_t id, const ChildOptions& options) : mId(id), mStopGrace(options.stopGrace)
{
    // A ChildProcess exists only after a successful spawn, so started is set here.
    mResult.started = true;
}

ChildProcess::~ChildProcess()
{
    Stop();
    for (int fd : {mInput, mOutput, mError})
        if (fd >= 0)
            ::close(fd);
}

ChildProcess::Transfer ChildProcess::ReadOutput(std::string& bytes, Clock::time_point deadline)
{
    return Read(mOutput, bytes, deadline);
}

ChildProcess::Transfer ChildProcess::ReadError(std::string& bytes, Clock::time_point deadline)
{
    return Read(mError, bytes, deadline);
}

// Appends at most one chunk per call. The string grows by 64 KiB for the read and is cut back to
// what arrived, so earlier content stays. kData means bytes came, kEnd that every writer closed,
// and kTimedOut that the deadline passed with nothing. errno is taken before resize can touch it.
ChildProcess::Transfer ChildProcess::Read(int fd, std::string& bytes, Clock::time_point deadline)
{
    // A stream that is not piped fails at once with EBADF.
    if (fd < 0) {
        errno = EBADF;
        return Transfer::kFailed;
    }
    const size_t had = bytes.size();
    for (;;) {
        bytes.resize(had + kReadChunk);
        const ssize_t got = ::read(fd, bytes.data() + had, kReadChunk);
        const int error = errno;
        bytes.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got > 0)
            return Transfer::kData;
        if (got == 0)
            return Transfer::kEnd;
        if (error == EINTR)
            continue;
        if (error != EAGAIN) {
            errno = error;
            return Transfer::kFailed;
        }
        // Waits only on EAGAIN and then reads again. A deadline that has already passed still gets
        // one poll without waiting.
        const int ready = WaitReady(fd, POLLIN, deadline);
        if (ready == 0)
            return Transfer::kTimedOut;
        if (ready < 0)
            return Transfer::kFailed;
    }
}

// Writes all of bytes or reports why not, continuing after partial writes. On kTimedOut or
// kFailed, some prefix may already have reached the child. When the child has closed its input,
// the write fails with EPIPE and the guard swallows the SIGPIPE that would otherwise end the
// process.
ChildProcess::Transfer ChildProcess::WriteInput(std::string_view bytes, Clock::time_point deadline)
{
    if (mInput < 0) {
        errno = EBADF;
        return Transfer::kFailed;
    }
    SigPipeGuard guard;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(mInput, bytes.data() + done, bytes.size() - done);
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0 && errno == EAGAIN) {
            const int ready = WaitReady(mInput, POLLOUT, deadline);
            if (ready == 0)
                return Transfer::kTimedOut;
            if (ready < 0)
                return Transfer::kFailed;
            continue;
        }
        if (wrote < 0 && errno == EPIPE)
            guard.Raised();
        return Transfer::kFailed;
    }
    return Transfer::kData;
}

// Stores the exit status for a normal exit or the signal number for a killed child. Any other
// status sets neither but still counts as reaped.
void ChildProcess::Record(int status)
{
    mReaped = true;
    if (WIFEXITED(status))
        mResult.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        mResult.signal = WTERMSIG(status);
}

bool ChildProcess::HasEnded()
{
    while (!mReaped) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, and EINTR simply retries.
        const pid_t done = ::waitpid(mId, &status, WNOHANG);
        if (done == mId) {
            Record(status);
        } else if (done == 0) {
            return false;
        } else if (errno != EINTR) {
            // Someone else took its status: it has ended, how is unknown.
            mResult.error = errno;
            mReaped = true;
        }
    }
    return true;
}

bool ChildProcess::WaitForEnd(Clock::time_point deadline)
{
    // Polls HasEnded with pauses growing to 50 ms. Since the check comes before the deadline test,
    // an ended child is reported even after the deadline.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (HasEnded())
            return true;
        if (Clock::now() >= deadline)
            return false;
        PauseBefore(deadline, pause);
    }
}

void ChildProcess::Stop()
{
    if (HasEnded())
        return;
    // Reaching here means the child was still running, so the result is marked timed out whatever
    // led to Stop, the destructor included. TERM goes both to the group (its id is the child's
    // pid, from setpgroup 0) and to the child itself.
    mResult.timedOut = true;
    ::kill(-mId, SIGTERM);
    ::kill(mId, SIGTERM);
    // Watch for the end without reaping, so that the group's id stays ours
    // until the KILL below has reached what is left of the group.
    const auto deadline = Clock::now() + mStopGrace;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        siginfo_t info{};
        const int seen = ::waitid(P_PID, static_cast<id_t>(mId), &info, WEXITED | WNOHANG | WNOWAIT);
        // si_pid is checked because, when nothing has ended yet, WNOHANG returns 0 and leaves the
        // zeroed info's si_pid at 0. An error other than EINTR ends the grace early.
        if (seen == 0 && info.si_pid == mId)
            break;
        if (seen < 0 && errno != EINTR)
            break;
        if (Clock::now() >= deadline)
            break;
        PauseBefore(deadline, pause);
    }
    ::kill(-mId, SIGKILL);
    ::kill(mId, SIGKILL);
    // KILL has already gone out even if the child exited during the grace, to reach whatever is
    // left in its group. The blocking waitpid then reaps, retrying on EINTR. If it fails, its
    // errno is kept and the child counts as reaped.
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(mId, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done == mId) {
        Record(status);
    } else {
        mResult.error = errno;
        mReaped = true;
    }
}

// Runs the program with every stream on /dev/null. If the limit passes first, Stop allows
// stopGrace after TERM before sending KILL. A spawn failure gives a result that carries only the
// error number.
ProgramResult RunProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                         std::chrono::milliseconds stopGrace)
{
    StartError error;
    auto child = ChildProcess::Start(arguments, ChildOptions{ChildStreams::kNull, stopGrace}, error);
    if (!child) {
        ProgramResult result;
        result.error = error.error;
        return result;
    }
    if (!child->WaitForEnd(ChildProcess::Clock::now() + limit))
        child->Stop();
    return child->Result();
}

}  // namespace platform
