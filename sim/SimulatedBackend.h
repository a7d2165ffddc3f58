#pragma once
// Simulated units in place of the host's: a registry of the vendor driver's
// services whose services are simulated SCSI units inside this process, each
// opening to the unit's pass-through. The service runs over it unchanged, on
// a machine with no storage units (the demo, the end-to-end test, the
// benchmarks). A process selects it through the environment: when
// QVSERVICE_SIMULATE names a units file, InstallSimulatedBackendFromEnvironment
// installs it as the service's registry (platform/ServiceRegistryBackend.h).
//
// The units file lists one unit a line as blank-separated key=value fields;
// "#" starts a comment, and blank lines are skipped:
//
//   serial=DX0000001300001 bays=4 drives=4 luns=1 used=25
//   product=2 bays=8 drives=7 used=90 status=0 name=Studio
//
//   serial   the unit's serial (up to 15 letters and digits); default: the
//            serial prefix, the product id and the unit's place in the file
//   product  the product id (decimal, or hexadecimal after "0x"); default
//            0x13; with a serial it must be the serial's
//   bays     bays, 4 to 12 (default 4): every model has at least four, and
//            the service fails the poll of a unit that lists fewer. A unit
//            whose bays are not its model's (8 for product 0x13, say) lists
//            them on the extended slot page too, as its firmware says, so
//            that the service shows each of them
//   drives   drives, in the first bays (default: every bay)
//   luns     LUNs, 0 to 8 (default 1)
//   used     the percentage of the capacity in use, 0 to 100 (default 25)
//   status   the unit's status bits (default 0)
//   name     the unit's name, without blanks (default "SimUnit")
//
// The file is read again whenever it changes (its size or modification time),
// at the next match of the registry, that is the next enumeration of the
// units: a unit that is gone from it goes away (its links drop), a new one
// comes, and those that stay take their new state (drives, LUNs, capacity,
// status, name) for the device's next poll. A unit whose bays change is
// another unit: the one there goes away and one of the new size comes. A
// file that cannot be read or has a bad line changes nothing; the trace says
// why.
//
// The registry's own lock (RegistryTree) guards the tree; mUnitsMutex guards
// the units, the file's stamp and the next free unit place. The units record
// every command they answer, so the record is dropped at every match to keep
// a long run's memory flat.
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/VendorServiceRegistry.h"
#include "sim/SimulatedUnit.h"

namespace sim {

// The environment variable that names the units file.
inline constexpr const char* kSimulateVariable = "QVSERVICE_SIMULATE";

// One line of the units file.
struct SimUnitEntry {
    std::string serial;
    int productId = 0x13;
    unsigned bays = 4;
    unsigned drives = 4;
    unsigned luns = 1;
    unsigned usedPercent = 25;
    uint32_t status = 0;
    std::string name = "SimUnit";
};

// The next line of the stream that holds fields, its "#" comment cut; false
// at the end. number counts every line read, blank and comment lines too.
bool NextUnitLine(std::istream& lines, std::string& line, unsigned& number);
// Whether the text is 1 to most letters, digits, '-', '_' or '.' (a serial
// or a name of a units file).
bool IsUnitWord(const std::string& text, size_t most);
// The blank-separated key=value fields of a line, in order: false, with the
// reason, for a field that is not key=value or a key given twice.
bool SplitUnitFields(const std::string& text, std::vector<std::pair<std::string, std::string>>& fields,
                     std::string& reason);
// The units of a file's text: true, or false with the line and what is wrong
// with it in the error.
bool ParseUnitsFile(const std::string& text, std::vector<SimUnitEntry>& units, std::string& error);
// Brings the model to the entry's state: bays and drives, LUNs, capacity,
// status and name (the serial and the vendor are set when the unit is made).
void ApplyUnitEntry(const SimUnitEntry& entry, UnitModel& model);

class SimulatedRegistry : public platform::RegistryTree {
public:
    // The capacity each bay gives, before and after redundancy.
    static constexpr uint64_t kBayCapacity = 2000000000000ull;
    static constexpr uint64_t kBayProtectedCapacity = 1000000000000ull;

    // Units whose SCSI vendor is the text, from the file (read at the first
    // match).
    SimulatedRegistry(std::string unitsFile, std::string vendor);
    ~SimulatedRegistry() override;

    // Reads the file again when it changed, then answers the units' services.
    int GetMatchingServices(std::vector<platform::RegistryEntry>& services) override;

    // Reads the file now, whether it changed or not: 0, or an error number
    // (EINVAL for a bad line; the error text says which).
    int Reload(std::string& error);
    // The serials of the units, in file order.
    std::vector<std::string> Serials();
    // The unit of the serial; null when there is none. Good while the unit
    // stays in the file.
    SimulatedUnit* Unit(const std::string& serial);

private:
    struct Served {
        std::unique_ptr<SimulatedUnit> unit;
        // The top of its chain and its service.
        platform::RegistryEntry top = platform::kNoRegistryEntry;
        platform::RegistryEntry service = platform::kNoRegistryEntry;
        unsigned bays = 0;
    };

    // The caller holds mUnitsMutex.
    int ReloadLocked(std::string& error);
    void AddUnitLocked(const SimUnitEntry& entry);
    // Takes the unit out of the tree and drops its links; the next unit.
    std::map<std::string, Served>::iterator UnplugLocked(std::map<std::string, Served>::iterator unit);
    bool ChangedLocked();

    const std::string mUnitsFile;
    const std::string mVendor;
    std::mutex mUnitsMutex;
    std::map<std::string, Served> mUnits;
    std::vector<std::string> mOrder;
    // The file's size and modification time as last read; unread: none.
    bool mRead = false;
    int64_t mSize = -1;
    int64_t mModified = -1;
    unsigned mNextPlace = 0;
};

// When QVSERVICE_SIMULATE is set: reads its units file and installs the
// simulated registry as the service's. 0 when the variable is not set or the
// registry is installed; else an error number, with the reason in the error
// text (nothing is installed then).
int InstallSimulatedBackendFromEnvironment(std::string& error);

}  // namespace sim
