#include "platform/ConsoleUser.h"

#include <fcntl.h>
#include <paths.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/Descriptor.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/PeerCredentials.h"
#include "platform/SystemBus.h"

namespace platform {

namespace {

constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";
constexpr const char* kSeatInterface = "org.freedesktop.login1.Seat";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

std::string Field(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// The bus answered that nobody provides logind.
bool IsNoLogind(const SystemBusReply& reply)
{
    return reply.error == SD_BUS_ERROR_SERVICE_UNKNOWN || reply.error == SD_BUS_ERROR_NAME_HAS_NO_OWNER;
}

// How one round of asking logind ended.
struct LogindAnswer {
    // The user's name; empty for nobody. None: no logind on the bus.
    std::optional<std::string> user = std::string();
    // The connection failed (a call went unanswered): it is not used again.
    bool broken = false;
};

// The path of seat0's active session; "/" is logind's word for none.
LogindAnswer ActiveSession(sd_bus* bus, SystemBusDeadline deadline, std::string& session)
{
    LogindAnswer answer;
    SystemBusMessage call = NewSystemBusCall(bus, kLogindService, kSeatPath, kPropertiesInterface, "Get");
    if (!call || sd_bus_message_append(call.get(), "ss", kSeatInterface, "ActiveSession") < 0)
        return answer;
    const SystemBusReply reply = CallSystemBus(bus, call.get(), deadline);
    if (!reply.answered) {
        answer.broken = true;
        return answer;
    }
    if (IsNoLogind(reply)) {
        answer.user.reset();
        return answer;
    }
    const char* id = nullptr;
    const char* path = nullptr;
    if (reply.message && sd_bus_message_read(reply.message.get(), "v", "(so)", &id, &path) >= 0 && path)
        session = path;
    return answer;
}

// The session's user when the session is a user's own, local and active.
LogindAnswer SessionUser(sd_bus* bus, SystemBusDeadline deadline, const std::string& session)
{
    LogindAnswer answer;
    SystemBusMessage call = NewSystemBusCall(bus, kLogindService, session.c_str(), kPropertiesInterface, "GetAll");
    if (!call || sd_bus_message_append(call.get(), "s", kSessionInterface) < 0)
        return answer;
    const SystemBusReply reply = CallSystemBus(bus, call.get(), deadline);
    if (!reply.answered) {
        answer.broken = true;
        return answer;
    }
    sd_bus_message* properties = reply.message.get();
    if (!properties || sd_bus_message_enter_container(properties, 'a', "{sv}") < 0)
        return answer;
    std::optional<std::string> name;
    std::optional<std::string> sessionClass;
    std::optional<bool> remote;
    std::optional<bool> active;
    for (;;) {
        const int entered = sd_bus_message_enter_container(properties, 'e', "sv");
        if (entered < 0)
            return answer;
        if (entered == 0)
            break;
        const char* key = nullptr;
        if (sd_bus_message_read(properties, "s", &key) < 0 || !key)
            return answer;
        const std::string property = key;
        int read = 0;
        if (property == "Name" || property == "Class") {
            const char* text = nullptr;
            read = sd_bus_message_read(properties, "v", "s", &text);
            if (read >= 0 && text)
                (property == "Name" ? name : sessionClass) = std::string(text);
        } else if (property == "Remote" || property == "Active") {
            int flag = 0;
            read = sd_bus_message_read(properties, "v", "b", &flag);
            if (read >= 0)
                (property == "Remote" ? remote : active) = flag != 0;
        } else {
            read = sd_bus_message_skip(properties, "v");
        }
        if (read < 0 || sd_bus_message_exit_container(properties) < 0)
            return answer;
    }
    if (name && sessionClass == std::string("user") && remote == false && active == true)
        answer.user = *name;
    return answer;
}

// A small file of the process's folder, whole; empty when it cannot be read.
std::string ProcessFile(int processFolder, const char* name)
{
    const Descriptor file(::openat(processFolder, name, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return std::string();
    std::string text(8192, '\0');
    size_t length = 0;
    while (length < text.size()) {
        const ssize_t count = ReadSome(file.get(), text.data() + length, text.size() - length);
        if (count <= 0)
            break;
        length += static_cast<size_t>(count);
    }
    text.resize(length);
    return text;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// since the boot. The command's name (field 2) may hold blanks and
// parentheses, so the fields are counted from its closing parenthesis.
std::optional<unsigned long long> StartTicks(int processFolder)
{
    const std::string text = ProcessFile(processFolder, "stat");
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    // Field 3 comes first.
    for (int number = 3; number <= 22; ++number)
        if (!(fields >> field))
            return std::nullopt;
    if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoull(field);
}

// The real uid of the process, from the "Uid:" line of /proc/<pid>/status.
// Not the owner of /proc/<pid>: a process that changed its identity (as a
// login does) is not dumpable, and its folder then shows as root's.
std::optional<uid_t> RealUid(int processFolder)
{
    std::istringstream lines(ProcessFile(processFolder, "status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Uid:", 0) != 0)
            continue;
        std::istringstream ids(line.substr(4));
        unsigned long long uid = 0;
        if (ids >> uid)
            return static_cast<uid_t>(uid);
        return std::nullopt;
    }
    return std::nullopt;
}

// The wall-clock time of the boot as the clock reads now, in nanoseconds
// since the epoch: the time the kernel counts process starts from. Read to
// the nanosecond, not rounded to /proc/stat's whole seconds, so that a
// process that started just after a record is not taken to have started
// before it.
int64_t BootTimeNanoseconds()
{
    timespec real {};
    timespec boot {};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    return (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 + (real.tv_nsec - boot.tv_nsec);
}

}  // namespace

bool UtmpConsoleUser::IsSessionProcess(const LoginRecord& record)
{
    // 0 and negative numbers are no process of their own.
    if (record.pid <= 0)
        return false;
    // Everything is read through this one folder: should the process end and
    // its pid be taken over meanwhile, the reads fail rather than describe
    // the newcomer.
    const Descriptor folder(
        ::open(("/proc/" + std::to_string(record.pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return false;
    const std::optional<uid_t> runsAs = RealUid(folder.get());
    const std::optional<uid_t> user = HostUserID(record.user);
    if (!runsAs || (*runsAs != 0 && (!user || *runsAs != *user)))
        return false;
    const std::optional<unsigned long long> ticks = StartTicks(folder.get());
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (!ticks || ticksPerSecond <= 0)
        return false;
    // The tick count is cut, never rounded up: the start is taken at most a
    // tick early.
    const int64_t started = BootTimeNanoseconds() + static_cast<int64_t>(*ticks / ticksPerSecond) * 1000000000 +
                            static_cast<int64_t>(*ticks % ticksPerSecond) * 1000000000 / ticksPerSecond;
    const int64_t loggedIn =
        std::chrono::duration_cast<std::chrono::nanoseconds>(record.loggedIn.time_since_epoch()).count();
    return started <= loggedIn;
}

std::string UtmpConsoleUser::Name()
{
    if (std::optional<std::string> user = LogindUser())
        return *user;
    return TerminalUser();
}

std::optional<std::string> UtmpConsoleUser::LogindUser()
{
    std::unique_lock<std::mutex> lock(mLock);
    if (mAsking) {
        // The round that runs has deadlines of its own.
        const uint64_t round = mRounds;
        mAnswered.wait(lock, [&] { return mRounds != round; });
        return mLastAnswer;
    }
    mAsking = true;
    lock.unlock();
    std::optional<std::string> answer = AskLogind();
    lock.lock();
    mLastAnswer = answer;
    ++mRounds;
    mAsking = false;
    mAnswered.notify_all();
    return answer;
}

std::optional<std::string> UtmpConsoleUser::AskLogind()
{
    const auto deadline = [this] { return std::chrono::steady_clock::now() + mLogindCallLimit; };
    // A connection that the bus has closed since the last round (a restart
    // of the bus) is seen here, and replaced.
    if (mBus) {
        while (sd_bus_process(mBus.get(), nullptr) > 0) {
        }
        if (sd_bus_is_open(mBus.get()) <= 0)
            mBus.reset();
    }
    if (!mBus) {
        SystemBusStatus status = SystemBusStatus::kNoAnswer;
        mBus = OpenSystemBus(deadline(), status);
        if (!mBus) {
            // Utmp answers only where there is no bus at all: a bus that is
            // there but cannot answer must not hand the console's rights to
            // whoever utmp names.
            if (status == SystemBusStatus::kNoBus)
                return std::nullopt;
            return std::string();
        }
    }
    std::string session;
    LogindAnswer answer = ActiveSession(mBus.get(), deadline(), session);
    if (answer.user && !answer.broken && !session.empty() && session != "/")
        answer = SessionUser(mBus.get(), deadline(), session);
    if (answer.broken)
        mBus.reset();
    return answer.user;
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
        if (Field(record.ut_line, sizeof record.ut_line) != active)
            continue;
        LoginRecord login;
        login.pid = record.ut_pid;
        login.user = Field(record.ut_user, sizeof record.ut_user);
        login.loggedIn = std::chrono::system_clock::time_point(
            std::chrono::seconds(record.ut_tv.tv_sec) + std::chrono::microseconds(record.ut_tv.tv_usec));
        if (mIsSession(login))
            return login.user;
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
