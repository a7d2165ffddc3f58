#pragma once
// Who is logged in at the host's console. On Linux that is the user of the
// active session of seat0 as logind tells it; a host without logind has only
// utmp to ask, and there the login session on the active virtual terminal.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    // The user name (UTF-8); empty when nobody is logged in at the console.
    virtual std::string Name() = 0;
};

// Asks at every call. First logind over the system bus (under the root
// prefix): the user of seat0's active session, when that session is a user's
// own (not a display manager's greeter), active and local. Remote sessions
// have no seat, so remote-desktop and VNC users never count; when logind
// names nobody, or does not answer within the limit, nobody is at the console.
// Only where there is no system bus, or no logind on it, does utmp (under the
// root prefix) answer: the USER_PROCESS record on the active terminal
// (/sys/class/tty/tty0/active), while the record's process still runs; a
// record left behind by an ended session does not count. Records of
// graphical displays (":0") never count without logind: remote-desktop
// session managers write them too, and nothing in utmp tells them apart.
class UtmpConsoleUser : public ConsoleUser {
public:
    // Whether the process of a login record still runs.
    using ProcessAlive = std::function<bool(pid_t pid)>;

    static constexpr const char* kActiveTerminalPath = "/sys/class/tty/tty0/active";
    // How long each question to logind may take.
    static constexpr std::chrono::milliseconds kLogindCallLimit{1000};

    // Tests replace the host's process table and the limit.
    explicit UtmpConsoleUser(ProcessAlive processAlive = IsProcessAlive,
                             std::chrono::milliseconds logindCallLimit = kLogindCallLimit)
        : mProcessAlive(std::move(processAlive)), mLogindCallLimit(logindCallLimit)
    {
    }

    std::string Name() override;

    // The host's own: /proc is never under the root prefix.
    static bool IsProcessAlive(pid_t pid);

private:
    std::string TerminalUser() const;

    const ProcessAlive mProcessAlive;
    const std::chrono::milliseconds mLogindCallLimit;
};

// For tests: answers whatever name was set last.
class FakeConsoleUser : public ConsoleUser {
public:
    explicit FakeConsoleUser(std::string name = std::string()) : mName(std::move(name)) {}
    std::string Name() override;
    void Set(std::string name);

private:
    std::mutex mLock;
    std::string mName;
};

}  // namespace platform
