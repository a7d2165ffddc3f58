#include "platform/ConsoleUser.h"

#include <fcntl.h>
#include <paths.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/Descriptor.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/SystemBus.h"

namespace platform {

namespace {

constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// An error answer of one call, freed with it.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&mError); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &mError; }
    // The bus itself answered that nobody provides logind.
    bool IsNoLogind() const
    {
        return sd_bus_error_has_name(&mError, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
               sd_bus_error_has_name(&mError, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
    }

private:
    sd_bus_error mError = SD_BUS_ERROR_NULL;
};

bool SessionFlag(sd_bus* bus, const std::string& session, const char* property, bool& value)
{
    BusError error;
    int flag = 0;
    if (sd_bus_get_property_trivial(bus, kLogindService, session.c_str(), kSessionInterface, property, error.get(), 'b',
                                    &flag) < 0)
        return false;
    value = flag != 0;
    return true;
}

bool SessionText(sd_bus* bus, const std::string& session, const char* property, std::string& value)
{
    BusError error;
    char* text = nullptr;
    if (sd_bus_get_property_string(bus, kLogindService, session.c_str(), kSessionInterface, property, error.get(),
                                   &text) < 0)
        return false;
    value = text;
    std::free(text);
    return true;
}

// The console user as logind tells it; nothing where the host has no logind
// to ask. Any other failure names nobody: a logind that is there but cannot
// answer must not hand the console's rights to whoever utmp names.
std::optional<std::string> LogindConsoleUser(std::chrono::milliseconds callLimit)
{
    const SystemBusConnection bus = OpenSystemBus(static_cast<uint64_t>(callLimit.count()) * 1000);
    if (!bus)
        return std::nullopt;
    std::string session;
    {
        BusError error;
        sd_bus_message* reply = nullptr;
        int result = sd_bus_get_property(bus.get(), kLogindService, kSeatPath, kSeatInterface, "ActiveSession",
                                         error.get(), &reply, "(so)");
        const char* id = nullptr;
        const char* path = nullptr;
        if (result >= 0)
            result = sd_bus_message_read(reply, "(so)", &id, &path);
        if (result >= 0 && path)
            session = path;
        sd_bus_message_unref(reply);
        if (result < 0 && error.IsNoLogind())
            return std::nullopt;
    }
    // "/" is logind's word for no session.
    if (session.empty() || session == "/")
        return std::string();
    bool remote = true;
    bool active = false;
    std::string sessionClass;
    std::string name;
    if (!SessionFlag(bus.get(), session, "Remote", remote) || remote || !SessionFlag(bus.get(), session, "Active", active) ||
        !active || !SessionText(bus.get(), session, "Class", sessionClass) || sessionClass != "user" ||
        !SessionText(bus.get(), session, "Name", name))
        return std::string();
    return name;
}

}  // namespace

bool UtmpConsoleUser::IsProcessAlive(pid_t pid)
{
    // 0 and negative numbers would ask about whole process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::string UtmpConsoleUser::Name()
{
    if (std::optional<std::string> user = LogindConsoleUser(mLogindCallLimit))
        return *user;
    return TerminalUser();
}

std::string UtmpConsoleUser::TerminalUser() const
{
    std::string active;
    {
        std::ifstream file(RootedPath(kActiveTerminalPath));
        std::getline(file, active);
    }
    if (active.empty())
        return std::string();
    const Descriptor fd(::open(RootedPath(_PATH_UTMP).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::string();
    struct utmp record {};
    while (ReadSome(fd.get(), &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
        if (record.ut_type != USER_PROCESS || record.ut_user[0] == '\0')
            continue;
        if (Field(record.ut_line, sizeof record.ut_line) == active && mProcessAlive(record.ut_pid))
            return Field(record.ut_user, sizeof record.ut_user);
    }
    return std::string();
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
