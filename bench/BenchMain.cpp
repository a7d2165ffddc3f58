// The entry of every benchmark binary.
#include <benchmark/benchmark.h>
#include <malloc.h>

int main(int argc, char** argv)
{
    // A long-lived service keeps the heap it has grown. A benchmark's small
    // heap would otherwise be handed back to the kernel and taken again at
    // every iteration, and on a virtual machine those page-table changes cost
    // more than the work measured, on both sides of each figure.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
