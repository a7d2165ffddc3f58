#include "shared/UThread.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "shared/UTrace.h"

std::atomic<bool> UThread::mGlobalStopEventSignaled{false};

void UThread::Sleep(unsigned milliseconds)
{
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

UThread::ThreadID UThread::GetCurrentThreadID() { return pthread_self(); }

bool UThread::SafeSleep(unsigned milliseconds)
{
    // A request is taken up to whole steps of 200 ms.
    unsigned steps = (milliseconds + 199) / 200;
    if (steps == 0)
        steps = 1;
    for (unsigned i = 0; i < steps; ++i) {
        if (mGlobalStopEventSignaled.load())
            return false;
        while (usleep(200000) != 0) {
            int error = errno;
            UTrace::TraceCritical("UThread::SafeSleep() - usleep failed with result %d", error);
            if (mGlobalStopEventSignaled.load())
                return false;
        }
    }
    return true;
}

bool UThread::SignalEndThreads()
{
    mGlobalStopEventSignaled.store(true);
    return true;
}
