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

    // Host queries (UtilsHost.cpp).
    // "Mac - " followed by the host's version (VERSION_ID of /etc/os-release);
    // "Mac - " alone, after an error line, when it cannot be read. Read anew
    // at every call.
    static std::string GetOSVersionString();
    // The language text that the locale query found last; empty until it
    // has run.
    static std::string GetLastLocaleLanguage();
    static void SetLastLocaleLanguage(const std::string& language);
};
