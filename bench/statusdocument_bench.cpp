// The status document of a filled record, beside its floor: the XML library
// building the same element tree from the same record and printing it as the
// same wide text.
#include <benchmark/benchmark.h>

#include <string>

#include "TMShared/ESAXML.h"
#include "bench/BenchRecords.h"

namespace {

// What the poll does with its record (ESABlockDevice::SerializeUpdateXML).
void ServiceDocument(const TM::ESAUpdate& update, std::wstring& out)
{
    ESAXML xml;
    if (xml.SerializeUpdate(update, (update.mExtFtr & 0x2) != 0))
        out = xml.TakeXML();
}

void BM_StatusDocument(benchmark::State& state)
{
    const TM::ESAUpdate update = bench::FilledUpdate();
    std::wstring library;
    bench::LibraryDocument(update, library);
    std::wstring ours;
    ServiceDocument(update, ours);
    if (ours != library) {
        state.SkipWithError("the service's document differs from the library's");
        return;
    }
    for (auto _ : state) {
        std::wstring out;
        ServiceDocument(update, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["chars"] = static_cast<double>(ours.size());
}

void BM_StatusDocument_Floor(benchmark::State& state)
{
    const TM::ESAUpdate update = bench::FilledUpdate();
    for (auto _ : state) {
        std::wstring out;
        bench::LibraryDocument(update, out);
        benchmark::DoNotOptimize(out.data());
    }
}

}  // namespace

BENCHMARK(BM_StatusDocument);
BENCHMARK(BM_StatusDocument_Floor);
