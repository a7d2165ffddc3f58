#include "platform/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <utility>

namespace platform {

namespace {

std::mutex gSinkLock;
SystemLogSink gSink;  // under gSinkLock; empty: syslog

}  // namespace

void WriteSystemLog(const std::string& line)
{
    {
        std::lock_guard<std::mutex> hold(gSinkLock);
        if (gSink) {
            gSink(line);
            return;
        }
    }
    // The text is data, never a format.
    ::syslog(LOG_DAEMON | LOG_NOTICE, "%s", line.c_str());
}

SystemLogSink SetSystemLogSink(SystemLogSink sink)
{
    std::lock_guard<std::mutex> hold(gSinkLock);
    std::swap(gSink, sink);
    return sink;
}

}  // namespace platform
