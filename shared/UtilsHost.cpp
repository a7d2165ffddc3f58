// What the service asks about the computer it runs on: the console user, the
// system version, installed tools, the host's name and addresses, the user's
// folders, and the forms of other platforms' library calls.
#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/ConsoleUser.h"
#include "platform/Paths.h"
#include "platform/ProgramRunner.h"
#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// The initiator's command-line tool, in the order it is looked for.
constexpr const char* kInitiatorToolPaths[] = {"/usr/local/libexec/xtendsancli", "/usr/sbin/xtendsancli"};
// Looked up under the root prefix, like the initiator tool paths.
constexpr const char* kJavaPath = "/usr/bin/java";
// A tool that has not answered by then counts as not installed.
constexpr std::chrono::milliseconds kToolCheckLimit{10000};

// The last locale language, kept under its own lock; only GetLastLocaleLanguage and
// SetLastLocaleLanguage reach it.
struct LanguageState {
    UThread::CriticalSection lock{"Utils::LastLocaleLanguage"};
    std::string language;
};

LanguageState& Language()
{
    // Built on the first call and never deleted, so it outlives static destruction; function-local
    // static initialisation is thread-safe in C++11.
    static LanguageState* state = new LanguageState;
    return *state;
}

// What the process remembers about its host. Never destroyed: threads may
// ask while the process winds down.
struct HostState {
    UThread::CriticalSection consoleLock{"TransportManagerCommon::ConsoleUser"};
    // Made on demand by GetConsoleUser or replaced by SetConsoleUserSource; holding it as
    // shared_ptr lets a call already using the old source finish after a swap.
    std::shared_ptr<platform::ConsoleUser> consoleSource;
    // The last name reported, compared with each new one so that only changes are traced.
    std::wstring consoleUser;

    UThread::CriticalSection versionLock{"TransportManagerCommon::MacOSVersion"};
    // Filled by getMACOSVersion; empty means not read yet, so a failed read is tried again on the
    // next call.
    std::string version;

    // Held while a tool check runs, so that the first callers wait for one
    // answer instead of running the tool again.
    UThread::CriticalSection toolLock{"Utils::InstalledTools"};
    // Unset until the first check; once set, even to false, it stays until
    // ResetRememberedHostValuesForTests.
    std::optional<bool> javaInstalled;
    std::optional<bool> initiatorInstalled;

    UThread::CriticalSection hostNameLock{"Utils::HostNameForTests"};
    // When set, GetLocalHostName returns it without calling gethostname.
    std::optional<std::string> hostNameForTests;
};

HostState& Host()
{
    static HostState* state = new HostState;
    return *state;
}

// The value of a KEY=value line, without the quotes that os-release allows.
std::string Unquote(std::string value)
{
    // Strips one matching pair of quotes: "\"14.2\"" and "'14.2'" give 14.2, while a lone quote or
    // mismatched quotes stay as they are.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// kNoFile: the file cannot be opened; kNoValue: it opened but has no VERSION_ID line.
enum class VersionRead { kRead, kNoFile, kNoValue };

// The host's product version: VERSION_ID of /etc/os-release.
VersionRead ReadProductVersion(std::string& version)
{
    std::ifstream file(platform::RootedPath("/etc/os-release"));
    if (!file)
        return VersionRead::kNoFile;
    std::string line;
    while (std::getline(file, line)) {
        // rfind at position 0 is a prefix test, so the first line starting with VERSION_ID= wins;
        // 11 is the length of that prefix.
        if (line.rfind("VERSION_ID=", 0) == 0) {
            version = Unquote(line.substr(11));
            return VersionRead::kRead;
        }
    }
    return VersionRead::kNoValue;
}

// The product version for the two version queries, with their error lines.
std::string ProductVersionOrTrace()
{
    std::string version;
    // Each failure traces its own line and yields empty text, which makes GetOSVersionString
    // answer "Mac - " alone.
    switch (ReadProductVersion(version)) {
    case VersionRead::kRead:
        return version;
    case VersionRead::kNoFile:
        UTrace::TraceError(
            "getMACOSVersion() - failed to create a dictionary from /System/Library/CoreServices/SystemVersion.plist");
        break;
    case VersionRead::kNoValue:
        UTrace::TraceError("getMACOSVersion() - dictionary does not have the ProductVersion value in it");
        break;
    }
    return std::string();
}

// Whether the program at the (rooted) path exists and exits with 0.
bool ToolAnswers(const std::string& path, const char* argument)
{
    // Checked first so that a missing tool costs no process start; the run is bounded by
    // kToolCheckLimit.
    if (!UFileUtils::FileExists(path))
        return false;
    return platform::RunProgram({path, argument}, kToolCheckLimit).Succeeded();
}

// The passwd entry of the user the process runs as.
bool CurrentUser(std::string& name, std::string& home, int& error)
{
    // sysconf answers -1 when no limit is known; a 16384-byte buffer is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r leaves found null both on error and when no entry exists, and the latter returns
    // 0, so ENOENT is set to give callers a non-zero error.
    error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (!found) {
        if (error == 0)
            error = ENOENT;
        return false;
    }
    name = entry.pw_name ? entry.pw_name : "";
    home = entry.pw_dir ? entry.pw_dir : "";
    return true;
}

// The user's home folder under the root prefix; empty with the error.
std::string HomeFolder(int& error)
{
    std::string name;
    std::string home;
    if (!CurrentUser(name, home, error))
        return std::string();
    // An empty or relative home is refused, so the folder getters never build a path from it.
    if (home.empty() || home.front() != '/') {
        error = ENOENT;
        return std::string();
    }
    // Trailing slashes are dropped, so "/home/u/" and "/home/u" give the same folder; a home of
    // "/" maps to the bare root prefix.
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home == "/" ? platform::RootPrefix() : platform::RootedPath(home);
}

std::string ExecutableFolder()
{
    char path[4096];
    // Read directly, not under the root prefix. readlink writes no terminator, so the returned
    // length builds the string: /opt/app/bin/svc gives /opt/app/bin/, and text without a slash
    // comes back whole.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return std::string();
    const std::string executable(path, static_cast<size_t>(length));
    const size_t slash = executable.find_last_of('/');
    return slash == std::string::npos ? executable : executable.substr(0, slash + 1);
}

}  // namespace

// ---------------------------------------------------------------- system

std::string Utils::GetOSVersionString() { return "Mac - " + ProductVersionOrTrace(); }

// Reads the file afresh each call instead of using the getMACOSVersion cache; a VERSION_ID holding
// "32" anywhere gives "32-bit", "22.04" gives "64-bit".
void Utils::GetOSDetailedInfo(std::string& osName, std::string& wordSize)
{
    osName = "Mac OS X";
    std::string version;
    switch (ReadProductVersion(version)) {
    case VersionRead::kRead:
        wordSize = version.find("32") != std::string::npos ? "32-bit" : "64-bit";
        return;
    case VersionRead::kNoFile:
        UTrace::TraceError("Utils::GetOSDetailedInfo() - failed to create a dictionary from "
                           "/System/Library/CoreServices/SystemVersion.plist");
        break;
    case VersionRead::kNoValue:
        UTrace::TraceError("Utils::GetOSDetailedInfo() - dictionary does not have the ProductVersion value in it");
        break;
    }
    wordSize = "Not sure";
}

// The result is always 0; a failed lookup shows only as an empty name.
int Utils::GetLoggedInUserName(std::string& name)
{
    std::string home;
    int error = 0;
    if (!CurrentUser(name, home, error))
        name.clear();
    return 0;
}

bool Utils::IsJavaInstalled()
{
    HostState& host = Host();
    // The check runs while the lock is held, so concurrent first callers wait for one stored
    // answer; Java and the initiator share this lock, so one check also waits for the other.
    UThread::Locker lock(host.toolLock);
    if (!host.javaInstalled)
        host.javaInstalled = ToolAnswers(platform::RootedPath(kJavaPath), "-version");
    return *host.javaInstalled;
}

bool Utils::IsAttoIScsiInstalled()
{
    HostState& host = Host();
    UThread::Locker lock(host.toolLock);
    if (!host.initiatorInstalled) {
        // The first tool that exists decides; the second is asked only when
        // the first is missing.
        bool answer = false;
        for (const char* path : kInitiatorToolPaths) {
            const std::string rooted = platform::RootedPath(path);
            if (UFileUtils::FileExists(rooted)) {
                answer = ToolAnswers(rooted, "version");
                break;
            }
        }
        host.initiatorInstalled = answer;
    }
    return *host.initiatorInstalled;
}

// ---------------------------------------------------------------- host

std::string Utils::GetLocalHostName()
{
    {
        HostState& host = Host();
        // The test override is read under its own lock, which is released before the real lookup.
        UThread::Locker lock(host.hostNameLock);
        if (host.hostNameForTests)
            return *host.hostNameForTests;
    }
    // The buffer is zeroed and one byte short of its size is passed, so the name stays terminated
    // even when gethostname truncates it.
    char name[1025] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        UTrace::TraceCritical("Utils::GetLocalHostName failed to retrieve local host name, error is %d", errno);
        return std::string();
    }
    return name;
}

std::string Utils::GetLocalHostIp()
{
    const std::string name = GetLocalHostName();
    if (name.empty())
        return std::string();
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    struct addrinfo* found = nullptr;
    // A failed resolution gives empty text and no trace.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::string();
    // freeaddrinfo then runs on every return path.
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> list(found, ::freeaddrinfo);
    std::string addresses;
    bool first = true;
    for (const struct addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr)
            continue;
        if (!first)
            addresses += "; ";
        first = false;
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const struct sockaddr_in*>(entry->ai_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            addresses += text;
        else
            UTrace::TraceCritical("Utils::GetLocalHostIp failed to retrieve local host ip, error is %d", errno);
    }
    return addresses;
}

void Utils::SetLocalHostNameForTests(std::optional<std::string> name)
{
    HostState& host = Host();
    UThread::Locker lock(host.hostNameLock);
    host.hostNameForTests = std::move(name);
}

// ---------------------------------------------------------------- folders

std::string Utils::GetAppPath()
{
    StTraceFunction trace("Utils::GetAppPath");
    return ExecutableFolder();
}

std::string Utils::GetAppResourcesPath()
{
    // No bundle here: the resources sit beside the executable.
    StTraceFunction trace("Utils::GetAppResourcesPath");
    return ExecutableFolder();
}

std::string Utils::GetDesktopPath()
{
    StTraceFunction trace("Utils::GetDesktopPath");
    int error = 0;
    // HomeFolder signals failure through error, which is tested instead of the returned text.
    const std::string home = HomeFolder(error);
    if (error != 0) {
        UTrace::TraceError("Utils::GetDesktopPath() - (FSFindFolder) Failed to get the desktop folder path (error "
                           "%d).  Defaulting to /",
                           error);
        return std::string();
    }
    return home + "/Desktop";
}

std::string Utils::GetAppDataPath()
{
    StTraceFunction trace("Utils::GetAppDataPath");
    int error = 0;
    const std::string home = HomeFolder(error);
    if (error != 0) {
        UTrace::TraceError("Utils::GetAppDataPath() - Failed to get the application data folder (error %d).", error);
        return std::string();
    }
    return home + "/Library/Application Support";
}

std::string Utils::GetLocalAppDataPath()
{
    StTraceFunction trace("Utils::GetLocalAppDataPath");
    int error = 0;
    const std::string home = HomeFolder(error);
    if (error != 0) {
        UTrace::TraceError("Shell::Initialize() - (FSFindFolder) Failed to get the application data folder path "
                           "(error %d).  Defaulting to /",
                           error);
        return std::string();
    }
    // The home folder has no "Library" of its own here: both levels are made,
    // private to the user.
    const std::string library = home + "/Library";
    // mkdir is not recursive, so the parent is made first; both results are ignored, so an
    // existing folder (EEXIST) still yields the path.
    const std::string path = library + "/Application Support";
    ::mkdir(library.c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
    return path;
}

// ---------------------------------------------------------------- login items

bool Utils::AddItemToStartup(const std::string& /*match*/, const std::string& /*appPath*/)
{
    UTrace::TraceSimple("Utils::AddItemToStartup - this host keeps no login items");
    return false;
}

bool Utils::RemoveStartupItem(const std::string& /*pathPrefix*/)
{
    UTrace::TraceSimple("Utils::RemoveStartupItem - this host keeps no login items");
    // Answers true, unlike AddItemToStartup and LaunchApp.
    return true;
}

bool Utils::LaunchApp(const std::string& /*appPath*/)
{
    UTrace::TraceSimple("Utils::LaunchApp - this host launches no applications for the service");
    return false;
}

// ---------------------------------------------------------------- languages

std::string Utils::GetLastLocaleLanguage()
{
    LanguageState& state = Language();
    UThread::Locker lock(state.lock);
    return state.language;
}

void Utils::SetLastLocaleLanguage(const std::string& language)
{
    LanguageState& state = Language();
    UThread::Locker lock(state.lock);
    state.language = language;
}

void Utils::ResetRememberedHostValuesForTests()
{
    // Takes each lock in turn, never two at once; the console source and the test host name are
    // left as they are.
    HostState& host = Host();
    {
        UThread::Locker lock(host.consoleLock);
        host.consoleUser.clear();
    }
    {
        UThread::Locker lock(host.versionLock);
        host.version.clear();
    }
    UThread::Locker lock(host.toolLock);
    host.javaInstalled.reset();
    host.initiatorInstalled.reset();
}

// ---------------------------------------------------------------- TransportManagerCommon

namespace TransportManagerCommon {

std::wstring GetConsoleUser()
{
    HostState& host = Host();
    std::shared_ptr<platform::ConsoleUser> source;
    {
        // The source is copied out under the lock and queried outside it, so a slow Name() does
        // not hold consoleLock; a concurrent SetConsoleUserSource affects only later calls.
        UThread::Locker lock(host.consoleLock);
        if (!host.consoleSource)
            host.consoleSource = std::make_shared<platform::UtmpConsoleUser>();
        source = host.consoleSource;
    }
    const std::wstring name = ConvertString(source->Name());
    std::wstring previous;
    {
        UThread::Locker lock(host.consoleLock);
        // Only a change is traced: the first non-empty name traces a change from "", while an
        // empty name on the first call returns quietly.
        if (name == host.consoleUser)
            return name;
        previous = host.consoleUser;
        host.consoleUser = name;
    }
    // Traced after the lock is released, so tracing never runs while consoleLock is held.
    UTrace::TraceSimple(L"::GetConsoleUser - User changed from \"%ls\" to \"%ls\"", previous.c_str(), name.c_str());
    return name;
}

std::shared_ptr<platform::ConsoleUser> SetConsoleUserSource(std::shared_ptr<platform::ConsoleUser> source)
{
    HostState& host = Host();
    UThread::Locker lock(host.consoleLock);
    // Returns the previous source, null if none was made yet; installing null makes the next
    // GetConsoleUser build a UtmpConsoleUser again.
    std::swap(host.consoleSource, source);
    return source;
}

std::string getMACOSVersion()
{
    HostState& host = Host();
    UThread::Locker lock(host.versionLock);
    // Failures leave the cache empty, so they are read and traced again on later calls.
    if (host.version.empty())
        host.version = ProductVersionOrTrace();
    return host.version;
}

// This host has no drive letters: this and GetNextAvailableDriverLetter answer empty text.
std::wstring GetDriveLetter(const std::wstring& /*path*/) { return std::wstring(); }

std::wstring GetNextAvailableDriverLetter()
{
    StTraceFunction trace("TransportManagerCommon::GetNextAvailableDriverLetter()");
    const std::wstring letter;
    UTrace::TraceSimple(L"Utils::TransportManagerCommon() - Available drive letter is %ls", letter.c_str());
    return letter;
}

// Trims space, tab, line feed, vertical tab, form feed and carriage return from both ends.
std::wstring GetVolumeName(const std::wstring& text) { return trim(text, L" \t\n\v\f\r"); }

}  // namespace TransportManagerCommon

// ---------------------------------------------------------------- library shims

int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode)
{
    // *file is cleared before the other checks, so callers see null on every error.
    if (!file)
        return EINVAL;
    *file = nullptr;
    if (!path || !mode)
        return EINVAL;
    const std::string narrowPath = toNarrowString(path);
    const std::string narrowMode = toNarrowString(mode);
    // errno is cleared first, so a failure that leaves it 0 still reports EINVAL rather than
    // success.
    errno = 0;
    *file = std::fopen(narrowPath.c_str(), narrowMode.c_str());
    if (!*file)
        return errno != 0 ? errno : EINVAL;
    return 0;
}

int localtime_s(struct tm* result, const time_t* time)
{
    if (!result || !time)
        return EINVAL;
    if (!::localtime_r(time, result)) {
        // On failure the record is zeroed, so no half-filled fields reach the caller.
        std::memset(result, 0, sizeof *result);
        return EINVAL;
    }
    return 0;
}

int gmtime_s(struct tm* result, const time_t* time)
{
    if (!result || !time)
        return EINVAL;
    if (!::gmtime_r(time, result)) {
        std::memset(result, 0, sizeof *result);
        return EINVAL;
    }
    return 0;
}

long timeZoneOffset()
{
    const time_t now = std::time(nullptr);
    struct tm local {};
    if (!::localtime_r(&now, &local))
        return 0;
    // tm_gmtoff is seconds east of UTC, so it is negated: UTC+2 (7200) gives -120 and UTC-5
    // (-18000) gives 300. A failed lookup gives 0, the same as UTC.
    return -local.tm_gmtoff / 60;
}
