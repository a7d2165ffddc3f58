#include "platform/ConsoleUser.h"

#include <fcntl.h>
#include <paths.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <fstream>

#include "platform/FileIO.h"
#include "platform/Paths.h"

namespace platform {

namespace {

std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

}  // namespace

std::string UtmpConsoleUser::Name()
{
    std::string active;
    {
        std::ifstream file(RootedPath(kActiveTerminalPath));
        std::getline(file, active);
    }
    const int fd = ::open(RootedPath(_PATH_UTMP).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string onTerminal;
    std::string onDisplay;
    struct utmp record {};
    for (;;) {
        const ssize_t n = ReadSome(fd, &record, sizeof record);
        if (n != static_cast<ssize_t>(sizeof record))
            break;
        if (record.ut_type != USER_PROCESS || record.ut_user[0] == '\0')
            continue;
        const std::string line = Field(record.ut_line, sizeof record.ut_line);
        if (!active.empty() && line == active && onTerminal.empty())
            onTerminal = Field(record.ut_user, sizeof record.ut_user);
        else if (!line.empty() && line[0] == ':' && onDisplay.empty())
            onDisplay = Field(record.ut_user, sizeof record.ut_user);
    }
    ::close(fd);
    return onTerminal.empty() ? onDisplay : onTerminal;
}

std::string FakeConsoleUser::Name()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mName;
}

void FakeConsoleUser::Set(std::string name)
{
    std::lock_guard<std::mutex> lock(mLock);
    mName = std::move(name);
}

}  // namespace platform
