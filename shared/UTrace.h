#pragma once
// The process-wide trace: leveled lines with component name, thread id and
// local time, written to a trace file named by its opening time, rotated by
// size and pruned to a number of history files.
#include <cstdarg>
#include <set>
#include <string>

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

    static void SetComponentName(const char* name);
    static void SetTracingLevel(ETracingLevel level);
    static ETracingLevel GetTracingLevel();
    static bool ShouldTrace(ETracingLevel level);

    static void SetTraceFile(const char* prefix);
    static void SetTraceFileSize(int megabytes);
    static void SetTraceFileNumHistory(unsigned count);
    static void DeleteHistoryLogs();
    static std::string GetTraceFileName();
    static std::string GetCurrentTraceFilePath();
    static std::set<std::string> GetFileListUnderLogFolder();
    static std::set<std::string> GetFileListInFolder(const std::string& folder, const std::string& pattern);
    static void FlushTraceFile();
    static void ReportEnvironment();
    static void TraceToSocket(const char* host);

    static void GetFormattedString(std::string& result, const char* format, va_list args);
    static void GetFormattedString(std::wstring& result, const wchar_t* format, va_list args);

    static void InternalTrace(int level, const char* format, va_list args);
    static void InternalTrace(int level, const wchar_t* format, va_list args);
};

// Traces " - Enter" when made and " - Exit" when destroyed, at level 4.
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
