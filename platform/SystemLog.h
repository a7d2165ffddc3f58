#pragma once
// The host's system log, for the few lines that the service writes there
// rather than into its own trace. On Linux that is syslog (facility daemon).
// Tests put a sink of their own in its place to see what was written.
#include <functional>
#include <string>

namespace platform {

// Writes one line (UTF-8) to the system log. Any thread.
void WriteSystemLog(const std::string& line);

// For tests: the lines go to the sink instead of the system log; an empty
// sink restores the system log. Returns the sink it replaces.
using SystemLogSink = std::function<void(const std::string& line)>;
SystemLogSink SetSystemLogSink(SystemLogSink sink);

}  // namespace platform
