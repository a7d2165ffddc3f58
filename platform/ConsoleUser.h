#pragma once
// Who is logged in at the host's console. On Linux that is the user of the
// login session on the active virtual terminal, as utmp records it.
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;
    // The user name (UTF-8); empty when nobody is logged in at the console.
    virtual std::string Name() = 0;
};

// Reads the active terminal from /sys/class/tty/tty0/active and the login
// records from utmp (both under the root prefix) at every call. A USER_PROCESS
// record on the active terminal names the user; without one, a record of a
// local graphical display (a line beginning with ":") does.
class UtmpConsoleUser : public ConsoleUser {
public:
    std::string Name() override;

    static constexpr const char* kActiveTerminalPath = "/sys/class/tty/tty0/active";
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
