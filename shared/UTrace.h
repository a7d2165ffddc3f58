#pragma once
// The process-wide trace: leveled lines with component name, thread id and
// local time, written to a trace file named by its opening time, rotated by
// size and pruned to a number of history files. The size is checked at every
// line, against a count of the bytes written, so no file grows beyond it
// (unless a single line is larger); the files of one minute are numbered. The
// trace folder may be open to every user: it is reached so that no link or
// other user's folder stands on the way (platform::OpenOwnFolder) and held
// open, and every file call is made relative to it. A trace file is made new,
// or continued only when it is the service's own (a regular file of the
// process's uid with one link); a name taken by anything else is passed over
// for the next number of the minute, and a minute whose names are all taken
// gets a name with a random part. Pruning counts and deletes only the
// service's own files, the oldest by their last write first.
//
// A line reads  "<component>: <thread id> MM\DD hh:mm:ss <Level> - <message>\n"
// where <Level> is " Error - ", " Warning - ", " Information - " or
// " Function - ". Lines are dropped while no trace file is open; a file that
// could not be opened is tried again at the first line of another minute or
// a second later (GetCurrentTraceFilePath then names it; a rotation keeps
// the path).
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

struct tm;

class UTrace {
public:
    enum ETracingLevel {
        kTraceOff = 0,
        kTraceError = 1,
        kTraceCritical = 2,
        kTraceSimple = 3,
        kTraceFunction = 4,
    };

    // Level 1 and up, " Error - ".
    static void TraceError(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void TraceError(const wchar_t* format, ...);
    // Level 2 and up, " Warning - ".
    static void TraceCritical(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void TraceCritical(const wchar_t* format, ...);
    // Level 3 and up, " Information - ".
    static void TraceSimple(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void TraceSimple(const wchar_t* format, ...);
    // Every level, 0 included, " Information - ".
    static void TraceAlways(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void TraceAlways(const wchar_t* format, ...);
    // Level 4 and up, " Function - ": a single function-level line, without
    // the enter and exit pair of StTraceFunction.
    static void TraceFunction(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // A null or empty name means no component at the head of the lines.
    static void SetComponentName(const char* name);
    static std::string GetComponentName();
    static void SetTracingLevel(ETracingLevel level);
    static ETracingLevel GetTracingLevel();
    static bool ShouldTrace(ETracingLevel level);

    // Stores the prefix (folder + "/" + name pattern) and opens a new trace
    // file named by the prefix and the local time (continuing the service's
    // own file of that name). A null or empty prefix closes the trace file.
    static void SetTraceFile(const char* prefix);
    static void SetTraceFileSize(int megabytes);
    static int GetTraceFileSize();
    static void SetTraceFileNumHistory(unsigned count);
    static unsigned GetTraceFileNumHistory();
    static void DeleteHistoryLogs();
    static std::string GetTraceFileName();
    static std::string GetCurrentTraceFilePath();
    static std::set<std::string> GetFileListUnderLogFolder();
    static std::set<std::string> GetFileListInFolder(const std::string& folder, const std::string& pattern);
    static void FlushTraceFile();
    static void ReportEnvironment();
    // Opens the trace connection to port 5555 of the host (this machine when
    // null or empty). Nothing is ever sent on it.
    static void TraceToSocket(const char* host);
    // The host name of the last connection attempt; empty before any.
    static std::string GetTraceServerAddress();
    static bool IsTraceSocketOpen();

    static void GetFormattedString(std::string& result, const char* format, va_list args);
    static void GetFormattedString(std::wstring& result, const wchar_t* format, va_list args);

    static void InternalTrace(int level, const char* format, va_list args);
    static void InternalTrace(int level, const wchar_t* format, va_list args);

    // The largest wide message that is formatted, in characters; a wide
    // message that cannot be rendered within it is written unformatted.
    static constexpr size_t kMaxWideMessage = 1u << 20;
    static constexpr unsigned short kTracePort = 5555;

    // --- Test hooks. Production code never calls these. ---
    // Fills the local time (default: localtime_r of now).
    using LocalTimeFn = void (*)(struct tm&);
    // Null restores the default.
    static void SetLocalTimeForTests(LocalTimeFn localTime);
    // 0 restores kTracePort.
    static void SetTracePortForTests(unsigned short port);
    // Closes the trace connection so that the next TraceToSocket tries anew.
    static void ResetTraceSocketForTests();

    // The trace file and its settings, taken out of the trace and handed
    // back later, so that a test can trace into a file of its own and then
    // restore whatever was there before. A default FileState is the state at
    // load: no file, 20 MB, no history count.
    struct FileState {
        int fileSize = 20971520;
        unsigned numHistory = 0;
        int fd = -1;
        std::string prefix;       // under the file-name lock
        std::string path;         // gDiagFilePath
        std::string filePrefix;   // the prefix rotation uses
        std::string openPath;     // the file being written
        uint64_t written = 0;     // the bytes in it
    };
    static FileState ExchangeFileStateForTests(FileState state);
};

// Traces " - Enter" when made and " - Exit" when destroyed, at level 4. The
// text is formatted once; a "%" in the formatted text is written as it is.
class StTraceFunction {
public:
    explicit StTraceFunction(const char* format, ...) __attribute__((format(printf, 2, 3)));
    explicit StTraceFunction(const wchar_t* format, ...);
    ~StTraceFunction();
    StTraceFunction(const StTraceFunction&) = delete;
    StTraceFunction& operator=(const StTraceFunction&) = delete;

private:
    std::string mFunction;
};

// The service's trace file name pattern.
inline constexpr const char* kTMDiagNamePattern = "TMDiags_";
// The version the service reports in its trace.
inline constexpr const char* kTMVersionString = "3.0.1 [89480]";
