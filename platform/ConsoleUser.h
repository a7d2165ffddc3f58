#pragma once
// Who is logged in at the host's console. On Linux that is the user of the
// active session of seat0 as logind tells it; a host without logind has only
// utmp to ask, and there the login session on the active virtual terminal.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/SystemBus.h"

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
// names nobody, or does not answer in time, nobody is at the console.
// Only where there is no system bus, or no logind on it, does utmp (under the
// root prefix) answer: the USER_PROCESS record on the active terminal
// (/sys/class/tty/tty0/active), while the record's process is still that
// session's (SessionCheck); a record left behind by an ended session does not
// count, even once its pid belongs to another process. Records of graphical
// displays (":0") never count without logind: remote-desktop session
// managers write them too, and nothing in utmp tells them apart.
//
// The bus may hang behind its socket, so logind is asked under deadlines:
// connecting, the authentication and the bus's greeting together, and each
// call, get the call limit each; what has not answered by then names nobody.
// One connection serves every question and is kept while it works; one that
// failed is closed and the next question connects anew. Questions from
// several threads at once share one round of asking: those that come while a
// round runs take its answer. mLock guards the round's state; the connection
// is touched only by the thread that runs the round.
class UtmpConsoleUser : public ConsoleUser {
public:
    // A USER_PROCESS record of utmp, as far as the session check needs it.
    struct LoginRecord {
        pid_t pid = 0;
        // ut_user.
        std::string user;
        // ut_tv: when the session logged in.
        std::chrono::system_clock::time_point loggedIn;
    };
    // Whether the record's process is still that session's.
    using SessionCheck = std::function<bool(const LoginRecord& record)>;

    static constexpr const char* kActiveTerminalPath = "/sys/class/tty/tty0/active";
    // How long each step of a question to logind may take.
    static constexpr std::chrono::milliseconds kLogindCallLimit{1000};

    // Tests replace the host's process table and the limit.
    explicit UtmpConsoleUser(SessionCheck isSession = IsSessionProcess,
                             std::chrono::milliseconds logindCallLimit = kLogindCallLimit)
        : mIsSession(std::move(isSession)), mLogindCallLimit(logindCallLimit)
    {
    }

    std::string Name() override;

    // The host's own (/proc is never under the root prefix): the process
    // exists, started no later than the record's time, and runs as the
    // record's user, or as root, as the login programs that write these
    // records do while their session lasts (login, sshd). A process that took
    // the pid over later started after the record, and one of another user
    // is never the session.
    static bool IsSessionProcess(const LoginRecord& record);

private:
    // logind's answer; none where the host has no logind to ask.
    std::optional<std::string> LogindUser();
    // One round of asking, on mBus.
    std::optional<std::string> AskLogind();
    std::string TerminalUser() const;

    const SessionCheck mIsSession;
    const std::chrono::milliseconds mLogindCallLimit;

    std::mutex mLock;
    std::condition_variable mAnswered;
    bool mAsking = false;
    // Counts the rounds that have ended, and the answer of the last one.
    uint64_t mRounds = 0;
    std::optional<std::string> mLastAnswer;
    // The round's thread's alone.
    SystemBusConnection mBus;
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
