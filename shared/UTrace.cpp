// Level bookkeeping only; lines are dropped until trace files are written.
#include "shared/UTrace.h"

#include <atomic>

namespace {
std::atomic<int> gLevel{UTrace::kTraceOff};
}

void UTrace::TraceError(const char*, ...) {}
void UTrace::TraceError(const wchar_t*, ...) {}
void UTrace::TraceCritical(const char*, ...) {}
void UTrace::TraceCritical(const wchar_t*, ...) {}
void UTrace::TraceSimple(const char*, ...) {}
void UTrace::TraceSimple(const wchar_t*, ...) {}
void UTrace::TraceAlways(const char*, ...) {}
void UTrace::TraceAlways(const wchar_t*, ...) {}
void UTrace::SetComponentName(const char*) {}
void UTrace::SetTracingLevel(ETracingLevel level) { gLevel.store(level); }
UTrace::ETracingLevel UTrace::GetTracingLevel() { return static_cast<ETracingLevel>(gLevel.load()); }
bool UTrace::ShouldTrace(ETracingLevel level) { return gLevel.load() >= level; }
void UTrace::SetTraceFile(const char*) {}
void UTrace::SetTraceFileSize(int) {}
void UTrace::SetTraceFileNumHistory(unsigned) {}
void UTrace::DeleteHistoryLogs() {}
std::string UTrace::GetTraceFileName() { return {}; }
std::string UTrace::GetCurrentTraceFilePath() { return {}; }
std::set<std::string> UTrace::GetFileListUnderLogFolder() { return {}; }
std::set<std::string> UTrace::GetFileListInFolder(const std::string&, const std::string&) { return {}; }
void UTrace::FlushTraceFile() {}
void UTrace::ReportEnvironment() {}
void UTrace::TraceToSocket(const char*) {}
void UTrace::GetFormattedString(std::string&, const char*, va_list) {}
void UTrace::GetFormattedString(std::wstring&, const wchar_t*, va_list) {}
void UTrace::InternalTrace(int, const char*, va_list) {}
void UTrace::InternalTrace(int, const wchar_t*, va_list) {}

StTraceFunction::StTraceFunction(const char*, ...) {}
StTraceFunction::StTraceFunction(const wchar_t*, ...) {}
StTraceFunction::~StTraceFunction() {}
