// The extended-status fold of a filled unit's status document, and the whole
// finishing of it as a poll hands it over (fold, type and model, one parse
// and one print), beside their floor: the XML library parsing the same wide
// document and printing it back as wide text.
#include <benchmark/benchmark.h>

#include <string>

#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/devices/ESAStatusEx.h"
#include "bench/BenchRecords.h"

namespace {

void BM_StatusFold(benchmark::State& state)
{
    const std::wstring document = bench::FilledDocument();
    // The object has seen the unit before: every poll after the first.
    ESAStatusEx statusEx;
    std::wstring out;
    if (statusEx.Update(document, out) != 0) {
        state.SkipWithError("the document does not parse");
        return;
    }
    for (auto _ : state) {
        std::wstring folded;
        statusEx.Update(document, folded);
        benchmark::DoNotOptimize(folded.data());
    }
    state.counters["chars"] = static_cast<double>(document.size());
}

void BM_StatusFinish(benchmark::State& state)
{
    const std::wstring document = bench::FilledDocument();
    ESAStatusEx statusEx;
    if (!ESAStatusDocument::Finish(document, statusEx)->IsParsed()) {
        state.SkipWithError("the document does not parse");
        return;
    }
    for (auto _ : state) {
        const auto finished = ESAStatusDocument::Finish(document, statusEx);
        benchmark::DoNotOptimize(finished->Text().data());
    }
    state.counters["chars"] = static_cast<double>(document.size());
}

void BM_StatusFold_Floor(benchmark::State& state)
{
    const std::wstring document = bench::FilledDocument();
    for (auto _ : state) {
        std::wstring printed;
        bench::LibraryParseAndPrint(document, printed);
        benchmark::DoNotOptimize(printed.data());
    }
}

}  // namespace

BENCHMARK(BM_StatusFold);
BENCHMARK(BM_StatusFinish);
BENCHMARK(BM_StatusFold_Floor);
