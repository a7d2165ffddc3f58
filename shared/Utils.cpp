/*
 * Hex dumps memory for tracing, and wraps sleeping and the sequentially consistent GCC/Clang
 * atomic builtins.
 */
#include "shared/Utils.h"

#include <cstdio>

#include "shared/util.h"

std::string Utils::MemDump(const void* data, unsigned length)
{
    if (!data)
        return std::string();
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text;
    char piece[64];
    for (unsigned i = 0; i < length; ++i) {
        // The first byte also writes the row header, and every 64th byte starts a new line. Bytes
        // 01 02 03 give "\n64 bytes Per Row\n01 02 03\n", and zero length gives "\n".
        if (i == 0)
            std::snprintf(piece, sizeof piece, "\n%d bytes Per Row\n%02x", 64, bytes[i]);
        else if (i % 64 == 0)
            std::snprintf(piece, sizeof piece, "\n%02x", bytes[i]);
        else
            std::snprintf(piece, sizeof piece, " %02x", bytes[i]);
        text += piece;
    }
    text += "\n";
    return text;
}

void Utils::Sleep(unsigned milliseconds) { TWX_MSleep(milliseconds); }

bool Utils::AtomicCompareAndSwap(int oldValue, int newValue, volatile int* target)
{
    // Swaps only when *target equals oldValue; the current value the builtin writes back into the
    // local copy on failure is dropped.
    return __atomic_compare_exchange_n(target, &oldValue, newValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

int Utils::AtomicIncrement(volatile int* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }

int Utils::AtomicDecrement(volatile int* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
