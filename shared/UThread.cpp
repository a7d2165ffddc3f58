#include "shared/UThread.h"

#include <cerrno>
#include <ctime>

void UThread::Sleep(unsigned milliseconds)
{
    timespec request{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

UThread::ThreadID UThread::GetCurrentThreadID() { return pthread_self(); }
