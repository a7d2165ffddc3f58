// One poll of a filled unit over the SCSI pass-through (page reads, the
// update record, its document, the extended-status fold and the hand-over
// to the listener), beside two floors: the same commands sent straight to the
// simulated unit's pass-through, and those commands with the XML library
// doing the poll's text work (building and printing the document of the
// same record, then parsing and printing it again).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchRecords.h"
#include "bench/BenchUnit.h"

namespace {

// Polls between two firmware-page reads, and a few more: the floor replays
// the commands of the same run of polls.
constexpr unsigned kRecordedPolls = 52;

void BM_Poll(benchmark::State& state)
{
    bench::PolledUnit unit;
    for (unsigned i = 0; i < kRecordedPolls; ++i) {
        if (!unit.Poll()) {
            state.SkipWithError("a poll handed no document to the listener");
            return;
        }
    }
    for (auto _ : state) {
        unit.Poll();
        // The unit records every command; both sides drop the record alike.
        unit.Unit().ClearCommands();
    }
    state.counters["chars"] = static_cast<double>(unit.LastDocumentLength());
}

void BM_Poll_Floor(benchmark::State& state)
{
    bench::PolledUnit unit;
    const auto polls = unit.RecordPolls(kRecordedPolls);
    size_t next = 0;
    size_t commands = 0;
    for (const auto& poll : polls)
        commands += poll.size();
    for (auto _ : state) {
        if (!unit.Replay(polls[next])) {
            state.SkipWithError("a command sent straight to the unit failed");
            return;
        }
        unit.Unit().ClearCommands();
        next = (next + 1) % polls.size();
    }
    state.counters["commands"] = static_cast<double>(commands) / static_cast<double>(polls.size());
}

void BM_Poll_LibraryFloor(benchmark::State& state)
{
    bench::PolledUnit unit;
    const auto polls = unit.RecordPolls(kRecordedPolls);
    const TM::ESAUpdate update = unit.CachedUpdate();
    size_t next = 0;
    for (auto _ : state) {
        unit.Replay(polls[next]);
        unit.Unit().ClearCommands();
        next = (next + 1) % polls.size();
        std::wstring document;
        bench::LibraryDocument(update, document);
        std::wstring folded;
        bench::LibraryParseAndPrint(document, folded);
        benchmark::DoNotOptimize(folded.data());
    }
}

}  // namespace

BENCHMARK(BM_Poll);
BENCHMARK(BM_Poll_Floor);
BENCHMARK(BM_Poll_LibraryFloor);
