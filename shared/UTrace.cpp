#include "shared/UTrace.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/FileIO.h"
#include "platform/OwnFolders.h"
#include "shared/StringConversions.h"
#include "shared/UThread.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

constexpr size_t kFormatStep = 2048;
// A trace host that does not answer must not hold up the settings reload.
constexpr int kTraceConnectTimeoutMs = 5000;
// The most files of one minute: a file that fills within the minute of the
// one before it goes on under the same time with a number ("_001", ...).
constexpr unsigned kMaxFilesInAMinute = 999;
// When every name of the minute is taken (others may write the folder, and
// those names are easy to foresee), a name with a random part is made; so
// many random names are tried before the open counts as failed.
constexpr int kRandomNameTries = 16;
constexpr size_t kRandomNameLength = 8;
// A trace file that could not be opened is tried again at the first line of
// another minute, or at the first line after this pause.
constexpr uint32_t kRetryPauseMs = 1000;

void DefaultLocalTime(struct tm& out)
{
    time_t now = time(nullptr);
    localtime_r(&now, &out);
}

// The trace's state lives as long as the process: threads that are still
// running while statics are destroyed may trace at any moment.
struct TraceState {
    std::atomic<int> level{UTrace::kTraceOff};
    std::atomic<int> fileSize{UTrace::FileState{}.fileSize};
    std::atomic<unsigned> numHistory{0};

    std::atomic<UTrace::LocalTimeFn> localTime{nullptr};
    std::atomic<unsigned short> tracePort{UTrace::kTracePort};

    UThread::CriticalSection fileCS{"_UTrace"};
    UThread::CriticalSection socketCS{nullptr};
    UThread::CriticalSection componentNameCS{nullptr};
    UThread::CriticalSection fileNameCS{nullptr};

    // Under fileNameCS.
    std::string prefix;

    // Under componentNameCS.
    std::string componentName;

    // Under fileCS. The file is written with plain write(2): a thread killed
    // in the middle of a line leaves no stdio lock behind. written counts the
    // bytes in the open file (what it held when opened and every line since),
    // so that the size is known at every line without asking the system.
    int fd = -1;
    std::string filePrefix;
    std::string openPath;
    uint64_t written = 0;
    // The path that the trace reports (gDiagFilePath).
    std::string diagFilePath;
    // The trace folder, checked when it was opened (platform::OpenOwnFolder):
    // every file call is made relative to it, so that no name on the way can
    // be swapped for a link once it was looked at. head is the prefix up to
    // the name pattern, in front of the names in the paths reported.
    int folder = -1;
    std::string folderPath;
    std::string head;
    std::string pattern;
    // The minute of the last file opened and the number to try next in it:
    // a rotation neither tries again the names it passed over nor goes back
    // to a name that pruning freed.
    std::string minute;
    unsigned nextNumber = 0;
    // When the last open failed, while no file is open.
    std::string failedMinute;
    TickCounter sinceFailure;

    // Under socketCS.
    int traceSocket = -1;
    std::string serverAddress;
};

TraceState& State()
{
    static TraceState* state = new TraceState;
    return *state;
}

// Set while this thread writes under fileCS: a line traced from inside the
// write (the host version read during rotation) is dropped rather than
// waiting for ever on the lock this thread holds.
thread_local bool tInFileWrite = false;

struct tm LocalNow()
{
    struct tm now{};
    UTrace::LocalTimeFn localTime = State().localTime.load();
    if (localTime)
        localTime(now);
    else
        DefaultLocalTime(now);
    return now;
}

// The minute of a file's name: "%d-%02d-%02d_%02d-%02d".
std::string MinuteStamp(const struct tm& when)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%d-%02d-%02d_%02d-%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                  when.tm_hour, when.tm_min);
    return stamp;
}

// The name of a file of the minute; the number tells apart the files of one
// minute (0: none, the first file of the minute).
std::string NumberedName(const std::string& pattern, const std::string& minute, unsigned number)
{
    std::string name = pattern + minute;
    if (number != 0) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%03u", number);
        name += suffix;
    }
    return name + ".log";
}

// A name of the minute that no one can foresee.
std::string RandomName(const std::string& pattern, const std::string& minute)
{
    return pattern + minute + "_" + platform::RandomNamePart(kRandomNameLength) + ".log";
}

// Whether a file in the trace folder is one the service made and may write
// on: the folder is open to every user, so a file of a trace name may have
// been put there by someone else to catch the service's lines, and a hard
// link may lead from a trace name to any other file of the owner.
bool IsOwnTraceFile(const struct stat& info)
{
    return S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_nlink == 1;
}

// Makes a new trace file in the folder; never follows a link nor takes over a
// file that is already there. -1 with errno EEXIST when the name is taken.
int CreateTraceFile(int folder, const std::string& name)
{
    return openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  0644);
}

// Opens a trace file that is already there, to go on writing at its end: only
// the service's own file (IsOwnTraceFile), checked on the open file as well
// as on the name, so that nothing else is ever written. The size it has goes
// to the out-parameter.
int ContinueTraceFile(int folder, const std::string& name, uint64_t& size)
{
    struct stat info{};
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnTraceFile(info))
        return -1;
    int fd = openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened{};
    if (fstat(fd, &opened) != 0 || !IsOwnTraceFile(opened) || opened.st_ino != info.st_ino ||
        opened.st_dev != info.st_dev) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    size = static_cast<uint64_t>(opened.st_size);
    return fd;
}

// Opens a trace file of the minute: its name first, then the numbered names
// ("_001", ...), then, when all of those are taken, a name with a random part.
// A name that is free is made new. A name that is taken is continued when
// goOn says so and the file is the service's own (the settings were applied
// again within the minute: what it holds may be the only record of a fault,
// so it is never wiped); otherwise, and for whatever else has the name, the
// next name is tried. A rotation never goes back to a file that is there (the
// one being left, or one from earlier in the minute) and goes on from the
// number after the last file it opened in the minute: a flood of lines may
// fill several files a minute, and going back to a full one would let it grow
// without end. The name opened and its size go to the out-parameters; -1 when
// none can be opened.
int OpenTraceFileOfMinute(TraceState& s, const struct tm& when, bool goOn, std::string& opened, uint64_t& size)
{
    opened.clear();
    size = 0;
    if (s.folder < 0) {
        errno = ENOENT;
        return -1;
    }
    const std::string minute = MinuteStamp(when);
    const unsigned first = goOn || minute != s.minute ? 0 : s.nextNumber;
    for (unsigned number = first; number <= kMaxFilesInAMinute; ++number) {
        const std::string name = NumberedName(s.pattern, minute, number);
        int fd = CreateTraceFile(s.folder, name);
        if (fd < 0 && errno != EEXIST)
            return -1;  // the folder is gone or closed to us: no name would do
        if (fd < 0 && goOn)
            fd = ContinueTraceFile(s.folder, name, size);
        if (fd >= 0) {
            s.minute = minute;
            s.nextNumber = number + 1;
            opened = name;
            return fd;
        }
    }
    s.minute = minute;
    s.nextNumber = kMaxFilesInAMinute + 1;
    for (int attempt = 0; attempt < kRandomNameTries; ++attempt) {
        const std::string name = RandomName(s.pattern, minute);
        const int fd = CreateTraceFile(s.folder, name);
        if (fd >= 0) {
            opened = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

void SplitPrefix(const std::string& prefix, std::string& folder, std::string& pattern)
{
    size_t cut = prefix.find_last_of("/\\");
    if (cut == std::string::npos) {
        folder = ".";
        pattern = prefix;
    } else {
        folder = cut == 0 ? std::string("/") : prefix.substr(0, cut);
        pattern = prefix.substr(cut + 1);
    }
}

// The folder of the prefix, checked (platform::OpenOwnFolder); empty when it
// cannot be had, or for an empty prefix.
platform::Descriptor OpenFolderOf(const std::string& prefix)
{
    platform::Descriptor folder;
    if (!prefix.empty()) {
        std::string folderPath, pattern;
        SplitPrefix(prefix, folderPath, pattern);
        platform::OpenOwnFolder(folderPath, folder);
    }
    return folder;
}

// Points the state at the prefix: its folder (opened and checked), the head
// of its paths and its name pattern. Under fileCS.
void TakePrefix(TraceState& s, const std::string& prefix, platform::Descriptor folder)
{
    if (s.folder >= 0)
        close(s.folder);
    s.folder = folder.Release();
    s.filePrefix = prefix;
    SplitPrefix(prefix, s.folderPath, s.pattern);
    s.head = prefix.substr(0, prefix.size() - s.pattern.size());
    s.minute.clear();
    s.nextNumber = 0;
    s.failedMinute.clear();
}

// Deletes the oldest of the service's own files of the prefix beyond the
// history count, by the time they were last written, whatever their names;
// the file being written is never deleted. A count of 0 keeps everything.
// Only the service's own files count and go: what others put in the shared
// folder under a trace name is neither deleted nor allowed to push real
// traces out. Under fileCS; every call is relative to the checked folder.
void PruneHistory(TraceState& s, unsigned history)
{
    if (s.folder < 0 || s.filePrefix.empty() || history == 0)
        return;
    const int listing = openat(s.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* dir = fdopendir(listing);
    if (!dir) {
        close(listing);
        return;
    }
    struct stat current{};
    const bool haveCurrent = s.fd >= 0 && fstat(s.fd, &current) == 0;
    struct Own {
        struct timespec written;
        std::string name;
        bool open;
    };
    std::vector<Own> files;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.find(s.pattern) == std::string::npos)
            continue;
        struct stat info{};
        if (fstatat(s.folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnTraceFile(info))
            continue;
        files.push_back(
            {info.st_mtim, name, haveCurrent && info.st_ino == current.st_ino && info.st_dev == current.st_dev});
    }
    closedir(dir);
    if (files.size() <= history)
        return;
    std::sort(files.begin(), files.end(), [](const Own& a, const Own& b) {
        if (a.written.tv_sec != b.written.tv_sec)
            return a.written.tv_sec < b.written.tv_sec;
        if (a.written.tv_nsec != b.written.tv_nsec)
            return a.written.tv_nsec < b.written.tv_nsec;
        return a.name < b.name;
    });
    size_t excess = files.size() - history;
    for (const Own& file : files) {
        if (excess == 0)
            break;
        --excess;
        if (!file.open)
            unlinkat(s.folder, file.name.c_str(), 0);
    }
}

// Opens a new file of the minute in place of none (rotation, or a try after
// a failed open): the failure is remembered for the next try; a file opened
// is pruned around. Under fileCS. Gives whether a file is open, and the text
// to put in front of the line (a narrow line's new file begins with the host
// and version lines).
bool OpenNextFile(TraceState& s, bool wide, const struct tm& when, std::string& front)
{
    s.fd = OpenTraceFileOfMinute(s, when, false, s.openPath, s.written);
    if (s.fd < 0) {
        s.openPath.clear();
        s.failedMinute = MinuteStamp(when);
        s.sinceFailure.start();
        return false;
    }
    s.openPath = s.head + s.openPath;
    s.failedMinute.clear();
    if (!wide)
        front = "Host OS: " + Utils::GetOSVersionString() + "\nVersion: " + kTMVersionString + "\n";
    PruneHistory(s, s.numHistory.load());
    return true;
}

// A line with no file open tries again to open one, when the last try was in
// another minute or a pause ago, so that tracing never stops for good and a
// failing folder costs one try a pause, not one a line. A folder that was
// removed meanwhile is looked up again by its path, checked as at the start.
// Under fileCS.
bool TryAgain(TraceState& s, bool wide, const struct tm& when, std::string& front)
{
    if (s.filePrefix.empty())
        return false;
    if (MinuteStamp(when) == s.failedMinute && s.sinceFailure.elapsedTime() < kRetryPauseMs)
        return false;
    struct stat info{};
    if (s.folder < 0 || fstat(s.folder, &info) != 0 || info.st_nlink == 0) {
        platform::Descriptor folder;
        if (platform::OpenOwnFolder(s.folderPath, folder) == 0) {
            if (s.folder >= 0)
                close(s.folder);
            s.folder = folder.Release();
        }
    }
    if (!OpenNextFile(s, wide, when, front))
        return false;
    // The path reported named a file no longer written.
    s.diagFilePath = s.openPath;
    return true;
}

const char* LevelWord(int level)
{
    switch (level) {
    case UTrace::kTraceError:
        return " Error - ";
    case UTrace::kTraceCritical:
        return " Warning - ";
    case UTrace::kTraceSimple:
        return " Information - ";
    default:
        return " Function - ";
    }
}

// Rotates the file when the line would take it beyond the size, so that no
// file grows beyond it unless a single line is larger (a line is never cut
// or dropped, and goes whole into a new file). Called under fileCS with a file
// open. Gives the text to put in front of the line (the new file's head).
std::string RotationCheck(TraceState& s, bool wide, const struct tm& when, size_t lineSize)
{
    const uint64_t limit = static_cast<uint64_t>(s.fileSize.load());
    if (s.written == 0 || s.written + lineSize <= limit)
        return {};
    close(s.fd);
    std::string front;
    OpenNextFile(s, wide, when, front);
    return front;
}

void WriteLine(int level, const std::string& message, bool wide)
{
    if (tInFileWrite)
        return;
    TraceState& s = State();
    std::string line;
    {
        UThread::Locker lock(s.componentNameCS);
        if (!s.componentName.empty()) {
            line = s.componentName;
            line += ": ";
        }
    }
    struct tm when = LocalNow();
    char head[96];
    std::snprintf(head, sizeof head, "%p %02d\\%02d %02d:%02d:%02d", reinterpret_cast<void*>(pthread_self()),
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    line += head;
    line += LevelWord(level);
    line += message;
    line += "\n";

    UThread::Locker lock(s.fileCS);
    tInFileWrite = true;
    std::string front;
    if (s.fd < 0 && !TryAgain(s, wide, when, front)) {
        tInFileWrite = false;
        return;
    }
    if (front.empty())
        front = RotationCheck(s, wide, when, line.size());
    if (s.fd >= 0) {
        const std::string text = front.empty() ? line : front + line;
        platform::WriteAll(s.fd, text);
        s.written += text.size();
    }
    tInFileWrite = false;
}

// Writes one line and never lets an ordinary exception reach the caller; a
// thread that is being ended still unwinds. Tracing is never a place to be
// killed: lines are written from destructors (StTraceFunction) and from the
// cleanup of a killed thread.
void SafeWriteLine(int level, const std::string& message, bool wide)
{
    UThread::StUnkillable unkillable;
    try {
        WriteLine(level, message, wide);
    } catch (...) {
        tInFileWrite = false;
        if (UThread::IsForcedUnwind())
            throw;
        std::fputs("UTrace::InternalTrace() - Caught exception\n", stdout);
    }
}

void TraceNarrow(int level, const char* format, va_list args)
{
    std::string message;
    UTrace::GetFormattedString(message, format, args);
    SafeWriteLine(level, message, false);
}

void TraceWide(int level, const wchar_t* format, va_list args)
{
    std::wstring message;
    UTrace::GetFormattedString(message, format, args);
    SafeWriteLine(level, toNarrowString(message), true);
}

bool ConnectWithin(int fd, const sockaddr* address, socklen_t length, int timeoutMs)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    bool connected = false;
    if (connect(fd, address, length) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiter{fd, POLLOUT, 0};
        int ready;
        do
            ready = poll(&waiter, 1, timeoutMs);
        while (ready < 0 && errno == EINTR);
        if (ready == 1) {
            int error = 0;
            socklen_t size = sizeof error;
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    fcntl(fd, F_SETFL, flags);
    return connected;
}

}  // namespace

#define QV_TRACE_NARROW(level)         \
    do {                               \
        va_list args;                  \
        va_start(args, format);        \
        TraceNarrow(level, format, args); \
        va_end(args);                  \
    } while (0)

#define QV_TRACE_WIDE(level)           \
    do {                               \
        va_list args;                  \
        va_start(args, format);        \
        TraceWide(level, format, args); \
        va_end(args);                  \
    } while (0)

void UTrace::TraceError(const char* format, ...)
{
    if (ShouldTrace(kTraceError))
        QV_TRACE_NARROW(kTraceError);
}

void UTrace::TraceError(const wchar_t* format, ...)
{
    if (ShouldTrace(kTraceError))
        QV_TRACE_WIDE(kTraceError);
}

void UTrace::TraceCritical(const char* format, ...)
{
    if (ShouldTrace(kTraceCritical))
        QV_TRACE_NARROW(kTraceCritical);
}

void UTrace::TraceCritical(const wchar_t* format, ...)
{
    if (ShouldTrace(kTraceCritical))
        QV_TRACE_WIDE(kTraceCritical);
}

void UTrace::TraceSimple(const char* format, ...)
{
    if (ShouldTrace(kTraceSimple))
        QV_TRACE_NARROW(kTraceSimple);
}

void UTrace::TraceSimple(const wchar_t* format, ...)
{
    if (ShouldTrace(kTraceSimple))
        QV_TRACE_WIDE(kTraceSimple);
}

void UTrace::TraceAlways(const char* format, ...) { QV_TRACE_NARROW(kTraceSimple); }

void UTrace::TraceAlways(const wchar_t* format, ...) { QV_TRACE_WIDE(kTraceSimple); }

void UTrace::TraceFunction(const char* format, ...)
{
    if (ShouldTrace(kTraceFunction))
        QV_TRACE_NARROW(kTraceFunction);
}

void UTrace::InternalTrace(int level, const char* format, va_list args) { TraceNarrow(level, format, args); }

void UTrace::InternalTrace(int level, const wchar_t* format, va_list args) { TraceWide(level, format, args); }

void UTrace::GetFormattedString(std::string& result, const char* format, va_list args)
{
    if (!format) {
        result.clear();
        return;
    }
    std::vector<char> buffer(kFormatStep);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int needed = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (needed < 0) {
            // Nothing that a larger buffer would mend (a wide argument that
            // has no narrow form): keep the words of the format.
            result = format;
            return;
        }
        if (static_cast<size_t>(needed) < buffer.size()) {
            result.assign(buffer.data(), static_cast<size_t>(needed));
            return;
        }
        size_t size = (static_cast<size_t>(needed) / kFormatStep + 1) * kFormatStep;
        buffer.assign(size, '\0');
    }
}

void UTrace::GetFormattedString(std::wstring& result, const wchar_t* format, va_list args)
{
    if (!format) {
        result.clear();
        return;
    }
    // The wide formatter says only that it failed, not how much room it
    // wants, and it fails the same way for text it cannot render at all: the
    // buffer grows, but never beyond kMaxWideMessage.
    std::vector<wchar_t> buffer(kFormatStep);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        int written = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (written >= 0) {
            result.assign(buffer.data(), static_cast<size_t>(written));
            return;
        }
        if (buffer.size() >= kMaxWideMessage) {
            result = format;
            return;
        }
        buffer.assign(std::min(buffer.size() * 2, kMaxWideMessage), L'\0');
    }
}

void UTrace::SetComponentName(const char* name)
{
    TraceState& s = State();
    UThread::Locker lock(s.componentNameCS);
    s.componentName = name ? name : "";
}

std::string UTrace::GetComponentName()
{
    TraceState& s = State();
    UThread::Locker lock(s.componentNameCS);
    return s.componentName;
}

void UTrace::SetTracingLevel(ETracingLevel level) { State().level.store(level); }

UTrace::ETracingLevel UTrace::GetTracingLevel() { return static_cast<ETracingLevel>(State().level.load()); }

bool UTrace::ShouldTrace(ETracingLevel level) { return State().level.load() >= level; }

void UTrace::SetTraceFile(const char* prefix)
{
    TraceState& s = State();
    std::string text = prefix ? prefix : "";
    {
        UThread::Locker lock(s.fileNameCS);
        s.prefix = text;
    }
    const struct tm when = LocalNow();
    // The folder is looked at (and held) before the lock: reaching it may
    // take a moment, and other threads go on tracing into the old file.
    platform::Descriptor folder = OpenFolderOf(text);
    {
        UThread::Locker lock(s.fileCS);
        if (s.fd >= 0)
            close(s.fd);
        s.fd = -1;
        s.written = 0;
        s.openPath.clear();
        TakePrefix(s, text, std::move(folder));
        if (!text.empty()) {
            s.fd = OpenTraceFileOfMinute(s, when, true, s.openPath, s.written);
            if (s.fd >= 0) {
                s.openPath = s.head + s.openPath;
            } else {
                s.failedMinute = MinuteStamp(when);
                s.sinceFailure.start();
            }
        }
        // The path reported is the file the lines go to, which is not the
        // minute's name when that name was taken by something not ours; none
        // while no file could be opened.
        s.diagFilePath = s.openPath;
    }
    ReportEnvironment();
}

void UTrace::SetTraceFileSize(int megabytes)
{
    if (megabytes <= 0)
        return;
    // The size is a signed 32-bit count of bytes.
    State().fileSize.store(megabytes >= 2048 ? INT_MAX : megabytes * 1048576);
}

int UTrace::GetTraceFileSize() { return State().fileSize.load(); }

void UTrace::SetTraceFileNumHistory(unsigned count)
{
    if (count == 0) {
        TraceError("UTrace::SetTraceFileNumHistory numofHistorylog is 0, default value will be used");
        return;
    }
    State().numHistory.store(count);
    DeleteHistoryLogs();
}

unsigned UTrace::GetTraceFileNumHistory() { return State().numHistory.load(); }

void UTrace::DeleteHistoryLogs()
{
    TraceState& s = State();
    UThread::Locker lock(s.fileCS);
    // The file being written stays, whatever its time.
    PruneHistory(s, s.numHistory.load());
}

std::string UTrace::GetTraceFileName()
{
    TraceState& s = State();
    UThread::Locker lock(s.fileNameCS);
    return s.prefix;
}

std::string UTrace::GetCurrentTraceFilePath()
{
    TraceState& s = State();
    UThread::Locker lock(s.fileCS);
    return s.diagFilePath;
}

std::set<std::string> UTrace::GetFileListUnderLogFolder()
{
    std::string prefix = GetTraceFileName();
    if (prefix.empty())
        return {};
    std::string folder, pattern;
    SplitPrefix(prefix, folder, pattern);
    return GetFileListInFolder(folder, pattern);
}

std::set<std::string> UTrace::GetFileListInFolder(const std::string& folder, const std::string& pattern)
{
    std::set<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return files;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (name.find(pattern) != std::string::npos)
            files.insert(folder + "/" + name);
    }
    closedir(dir);
    return files;
}

void UTrace::FlushTraceFile()
{
    // Every line goes to the file with its own write; nothing is buffered.
    TraceState& s = State();
    UThread::Locker lock(s.fileCS);
}

void UTrace::ReportEnvironment()
{
    TraceAlways("Host OS: %s", Utils::GetOSVersionString().c_str());
    TraceAlways("Version: %s", kTMVersionString);
    TraceAlways("Language: %s", Utils::GetLastLocaleLanguage().c_str());
}

void UTrace::TraceToSocket(const char* host)
{
    TraceState& s = State();
    UThread::Locker lock(s.socketCS);
    if (s.traceSocket != -1)
        return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::string name;
    if (host && *host) {
        name.assign(host, strnlen(host, 1023));
    } else {
        char local[1024] = {};
        if (gethostname(local, sizeof local - 1) == 0)
            name = local;
    }
    s.serverAddress = name;
    s.traceSocket = fd;

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) {
        // Left open and unconnected: later calls do not try again.
        return;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    address.sin_port = htons(s.tracePort.load());
    if (!ConnectWithin(fd, reinterpret_cast<sockaddr*>(&address), sizeof address, kTraceConnectTimeoutMs)) {
        close(fd);
        s.traceSocket = -1;
    }
}

std::string UTrace::GetTraceServerAddress()
{
    TraceState& s = State();
    UThread::Locker lock(s.socketCS);
    return s.serverAddress;
}

bool UTrace::IsTraceSocketOpen()
{
    TraceState& s = State();
    UThread::Locker lock(s.socketCS);
    return s.traceSocket != -1;
}

void UTrace::SetLocalTimeForTests(LocalTimeFn localTime) { State().localTime.store(localTime); }

void UTrace::SetTracePortForTests(unsigned short port) { State().tracePort.store(port ? port : kTracePort); }

void UTrace::ResetTraceSocketForTests()
{
    TraceState& s = State();
    UThread::Locker lock(s.socketCS);
    if (s.traceSocket != -1)
        close(s.traceSocket);
    s.traceSocket = -1;
    s.serverAddress.clear();
}

UTrace::FileState UTrace::ExchangeFileStateForTests(FileState state)
{
    TraceState& s = State();
    FileState previous;
    {
        UThread::Locker lock(s.fileNameCS);
        previous.prefix = s.prefix;
        s.prefix = state.prefix;
    }
    previous.fileSize = s.fileSize.exchange(state.fileSize);
    previous.numHistory = s.numHistory.exchange(state.numHistory);
    UThread::Locker lock(s.fileCS);
    previous.path = s.diagFilePath;
    previous.fd = s.fd;
    previous.filePrefix = s.filePrefix;
    previous.openPath = s.openPath;
    previous.written = s.written;
    // The folder is not handed over: it is reached again from the prefix.
    TakePrefix(s, state.filePrefix, OpenFolderOf(state.filePrefix));
    s.diagFilePath = state.path;
    s.fd = state.fd;
    s.openPath = state.openPath;
    s.written = state.written;
    return previous;
}

StTraceFunction::StTraceFunction(const char* format, ...)
{
    if (!UTrace::ShouldTrace(UTrace::kTraceFunction))
        return;
    va_list args;
    va_start(args, format);
    UTrace::GetFormattedString(mFunction, format, args);
    va_end(args);
    SafeWriteLine(UTrace::kTraceFunction, mFunction + " - Enter", false);
}

StTraceFunction::StTraceFunction(const wchar_t* format, ...)
{
    if (!UTrace::ShouldTrace(UTrace::kTraceFunction))
        return;
    std::wstring text;
    va_list args;
    va_start(args, format);
    UTrace::GetFormattedString(text, format, args);
    va_end(args);
    mFunction = toNarrowString(text);
    SafeWriteLine(UTrace::kTraceFunction, toNarrowString(text + L" - Enter"), true);
}

StTraceFunction::~StTraceFunction()
{
    if (UTrace::ShouldTrace(UTrace::kTraceFunction))
        SafeWriteLine(UTrace::kTraceFunction, mFunction + " - Exit", false);
}
