// What a fleet of units costs the service: the share of one processor core
// and the resident memory while 1, 100 and 1,000 simulated units are polled
// every 5 s, each by its own block device, through the transport manager and
// the device registry as the service runs them (the registry is the
// simulated units' backend, read from a units file, as QVSERVICE_SIMULATE
// selects it). The floor, measured in the same run, is the same transport
// manager with no unit at all: what the process costs while it waits.
//
// Each run starts the transport manager, waits until every unit's device has
// handed over its first status document, then measures a window of polls:
// the processor time of the whole process over the wall-clock time of the
// window (cpu_pct: 100 is one core), and the growth of the resident set from
// before the transport manager was made to the end of the window, per unit
// (rss_kb_per_unit). Runs go in ascending order in one process, so a run
// finds the heap that the smaller runs before it left.
//
// Run it in a private network namespace, as every run of the service here:
//   unshare -rn bash -c 'ip link set lo up && build/bench/bench/bench_fleet'
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "TMShared/VendorSettings.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/manager/TransportManagerListener.h"
#include "sim/SimulatedBackend.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls in the window: six periods of 5 s.
constexpr auto kWindow = std::chrono::seconds(30);
constexpr auto kStartLimit = std::chrono::seconds(300);

double ProcessorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ResidentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
}

// Counts the devices that have handed over a status document.
class CountingListener : public TM::TransportManagerListener {
public:
    void ESAUpdated(const std::string&) override {}
    void ESAUpdated(const std::string& esaID, const TM::StatusDocument&, bool) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mUpdated.insert(esaID);
    }
    void ESARemoved(const std::string&) override {}
    void ESARemoved(const std::string&, const std::string&) override {}
    size_t Updated()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUpdated.size();
    }

private:
    std::mutex mMutex;
    std::set<std::string> mUpdated;
};

// A private root for the settings and traces of the runs.
const std::string& Root()
{
    static const std::string root = [] {
        char folder[] = "/tmp/qvbench-fleet.XXXXXX";
        if (!mkdtemp(folder))
            throw std::runtime_error("no temporary root");
        setenv("QVSERVICE_ROOT", folder, 1);
        return std::string(folder);
    }();
    return root;
}

void BM_Fleet(benchmark::State& state)
{
    const unsigned units = static_cast<unsigned>(state.range(0));
    const std::string file = Root() + "/units-" + std::to_string(units) + ".conf";
    {
        std::ofstream out(file, std::ios::trunc);
        for (unsigned i = 0; i < units; ++i)
            out << "serial=" << sim::UnitModel::MakeSerial(0x13, i + 1) << " bays=4 luns=1 used=25\n";
    }
    for (auto _ : state) {
        const double residentBefore = ResidentKilobytes();
        ESATransportManager::Collaborators collaborators;
        collaborators.watchDiagsSettings = false;
        collaborators.signalEndThreads = [] {};
        collaborators.makePNPManager = [file](const DeviceContext& context) {
            PNPManager::Collaborators pnp = PNPManager::DefaultCollaborators();
            pnp.context = &context;
            pnp.registry = std::make_unique<sim::SimulatedRegistry>(file, GetUnitScsiVendor());
            // No maker's server and no network discovery: only the units.
            pnp.checkForUpdates = [] { return true; };
            pnp.makeDiscoveryAgent = nullptr;
            return std::unique_ptr<PNPManagerInterface>(std::make_unique<PNPManager>(std::move(pnp)));
        };
        auto manager = std::make_unique<ESATransportManager>(std::move(collaborators));
        ESATransportManager* previous = ESATransportManager::SetInstance(manager.get());
        CountingListener listener;
        registerESAEventListener(&listener);
        TMInit(false, 0, 0, false, false);
        ESATMFireEnumESAsAsync();

        const Clock::time_point startLimit = Clock::now() + kStartLimit;
        while (listener.Updated() < units && Clock::now() < startLimit)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool started = listener.Updated() >= units;

        const double cpuStart = ProcessorSeconds();
        const Clock::time_point start = Clock::now();
        if (started)
            std::this_thread::sleep_for(kWindow);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = ProcessorSeconds() - cpuStart;
        const double resident = ResidentKilobytes();

        TMExit();
        unregisterESAEventListener(&listener);
        ESATransportManager::SetInstance(previous);
        manager.reset();
        if (!started) {
            state.SkipWithError("not every unit's device reported within the start limit");
            return;
        }
        state.SetIterationTime(wall);
        state.counters["cpu_pct"] = 100.0 * cpu / wall;
        state.counters["rss_kb"] = resident;
        state.counters["rss_kb_per_unit"] = units ? (resident - residentBefore) / units : resident - residentBefore;
        state.counters["units"] = units;
    }
}

// The floor first: the same process with no unit.
BENCHMARK(BM_Fleet)
    ->ArgName("units")
    ->Arg(0)
    ->Arg(1)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
