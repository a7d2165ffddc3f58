#include "platform/ProgramRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace platform {

ProgramResult RunProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit)
{
    ProgramResult result;
    if (arguments.empty() || arguments[0].empty()) {
        result.error = EINVAL;
        return result;
    }
    // Everything the child needs is made before the fork: between fork and
    // exec it may only make async-signal-safe calls.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const long maxDescriptors = ::sysconf(_SC_OPEN_MAX);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        result.error = errno;
        return result;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        result.error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return result;
    }
    if (child == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Every other descriptor closes at the exec (the report pipe too).
        const int keep = report[1];
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            const long last = maxDescriptors > 0 && maxDescriptors < 65536 ? maxDescriptors : 65536;
            for (int fd = 3; fd < last; ++fd)
                if (fd != keep)
                    ::close(fd);
        }
        ::execv(argv[0], argv.data());
        const int error = errno;
        ssize_t ignored = ::write(keep, &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }
    ::setpgid(child, child);  // also here, so the group exists before any kill
    ::close(report[1]);
    int execError = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof execError)) {
        result.error = execError;
        ::waitpid(child, nullptr, 0);
        return result;
    }
    result.started = true;

    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        if (done < 0 && errno != EINTR) {
            result.error = errno;
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            ::kill(-child, SIGKILL);
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

}  // namespace platform
