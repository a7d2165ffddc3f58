#pragma once
// The process's own memory, as the host's allocator keeps it. By default the
// allocator raises its own thresholds as the program frees large blocks, and
// then keeps up to twice the largest block it has seen free in each thread's
// arena, for the process's life: a long-lived process that once served a few
// large requests on several threads would stay at that size (giving the free
// memory back afterwards does not reach the other threads' arenas).
#include <cstddef>

namespace platform {

// The size from which a block is a large one: the records, documents and
// bodies that the service handles every few seconds are far smaller, and the
// few larger ones (client command bodies near their limit, firmware files,
// diagnostics archives) are rare.
inline constexpr size_t kLargeBlockSize = 256 * 1024;

// From now on every block of at least the size is taken from the system on
// its own and given back as soon as it is freed, and free memory beyond the
// size at the end of an arena is given back too: the process's size follows
// what it holds, not the largest piece of work it has done. For the process's
// start, before its threads run.
void ReturnLargeBlocksToTheSystem(size_t size = kLargeBlockSize);

}  // namespace platform
