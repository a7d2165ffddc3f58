#pragma once
// The one place that starts other programs, time-limits them and reaps them.
//
// A program runs without a shell: the path is used as it is (no search), the
// arguments go over as they are. The child inherits no descriptor but its
// three standard streams, starts with the standard signals at their default
// action and no signal blocked, and runs in a process group of its own.
// Stopping a child sends TERM to its group, waits a grace period and then
// sends KILL to whatever is left; every child is reaped, whichever way the
// caller leaves.
//
// ChildProcess is for callers that talk to the program through pipes: each
// read and write waits at most until the caller's deadline. RunProgram is the
// short form for a program that only has to run.
//
// A ChildProcess belongs to one thread at a time; different children may be
// used from different threads at once.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct ProgramResult {
    bool started = false;   // the program was executed
    bool timedOut = false;  // stopped by us (TERM, then KILL) at the limit
    int exitStatus = -1;    // its exit status when it ended by itself
    int signal = 0;         // the signal that ended it, else 0
    int error = 0;          // why it did not start, or why its end could not be read (errno)

    bool Succeeded() const { return started && !timedOut && signal == 0 && error == 0 && exitStatus == 0; }
};

// Between the TERM and the KILL of a stop.
inline constexpr std::chrono::milliseconds kStopGrace{1000};

// What a child's standard streams are.
enum class ChildStreams {
    kNull,          // input, output and error are /dev/null
    kSharedOutput,  // input is /dev/null; output and error are the caller's own
    kPipes,         // three pipes to the caller
};

struct ChildOptions {
    ChildStreams streams = ChildStreams::kNull;
    std::chrono::milliseconds stopGrace = kStopGrace;
};

// Why no child was started.
struct StartError {
    int error = 0;               // errno
    bool noResources = false;    // the pipes or the process could not be made (else the program could not be executed)
};

class ChildProcess {
public:
    using Clock = std::chrono::steady_clock;

    enum class Transfer {
        kData,      // something was read
        kEnd,       // the stream ended (the program closed it)
        kTimedOut,  // the deadline passed with nothing to read or no room to write
        kFailed,    // the read or write failed (errno set); also for a stream that is no pipe
    };

    // argument[0] is the program's path. Null, with the reason, when no child
    // was started.
    static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& arguments, const ChildOptions& options,
                                               StartError& error);
    // Stops the program when it still runs, reaps it and closes the pipes.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Id() const { return mId; }

    // Appends what the program's output (or error) pipe holds, waiting until
    // something arrives, the stream ends or the deadline passes. What the pipe
    // already holds is read even when the deadline has passed.
    Transfer ReadOutput(std::string& bytes, Clock::time_point deadline);
    Transfer ReadError(std::string& bytes, Clock::time_point deadline);
    // Writes all of the bytes to the program's input, waiting for room until
    // the deadline. A program that closed its input gives kFailed (EPIPE),
    // never a SIGPIPE.
    Transfer WriteInput(std::string_view bytes, Clock::time_point deadline);

    // Whether the program has ended; the first call that sees the end reaps it.
    bool HasEnded();
    // Waits until the program ends or the deadline passes; true when it ended.
    bool WaitForEnd(Clock::time_point deadline);
    // When the program still runs: TERM to its group, up to the grace for it
    // to end, KILL to what is left of the group, and the program is reaped.
    void Stop();

    // How the program ended; complete once HasEnded or WaitForEnd said it
    // ended, or Stop returned.
    const ProgramResult& Result() const { return mResult; }

private:
    ChildProcess(pid_t id, const ChildOptions& options);
    Transfer Read(int fd, std::string& bytes, Clock::time_point deadline);
    void Record(int status);

    pid_t mId;
    std::chrono::milliseconds mStopGrace;
    bool mReaped = false;
    ProgramResult mResult;
    int mInput = -1;   // our ends of the pipes, non-blocking; -1 without pipes
    int mOutput = -1;
    int mError = -1;
};

// Runs the program with /dev/null as its streams and waits up to the limit
// for it to end; stops it at the limit. argument[0] is the program's path.
ProgramResult RunProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit,
                         std::chrono::milliseconds stopGrace = kStopGrace);

}  // namespace platform
