#include "platform/ProcessMemory.h"

#include <malloc.h>

#include <climits>

namespace platform {

void ReturnLargeBlocksToTheSystem(size_t size)
{
    const int bytes = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    // Either setting also stops the allocator from moving the thresholds.
    mallopt(M_MMAP_THRESHOLD, bytes);
    mallopt(M_TRIM_THRESHOLD, bytes);
}

}  // namespace platform
