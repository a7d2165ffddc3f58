#pragma once
// Static helpers of the foundation library. Host and platform queries are
// added beside these.
#include <string>

class Utils {
public:
    // Hex dump for the trace: 64 bytes a row, lower-case; "" for null data.
    static std::string MemDump(const void* data, unsigned length);

    static void Sleep(unsigned milliseconds);

    static bool AtomicCompareAndSwap(int oldValue, int newValue, volatile int* target);
    static int AtomicIncrement(volatile int* target);
    static int AtomicDecrement(volatile int* target);
};
