#pragma once
// Which registry of the vendor driver's services the service runs with. By
// default it is the Linux one (SysfsServiceRegistry.h), whose services open
// SG_IO pass-throughs. A process that serves simulated units in place of the
// host's (the demo, the end-to-end test, the benchmarks) installs its own
// maker once at start, before the service makes its registry; the code above
// never knows which one it got. Opening a service gives its pass-through, so
// the maker chooses both.
//
// The installed maker is guarded by a lock of its own; making a registry
// runs outside it.
#include <functional>
#include <memory>
#include <string>

#include "platform/VendorServiceRegistry.h"

namespace platform {

// Makes the registry of the units whose SCSI vendor is the text.
using ServiceRegistryMaker = std::function<std::unique_ptr<VendorServiceRegistry>(const std::string& vendor)>;

// Installs the maker; an empty one brings the Linux registry back.
void InstallServiceRegistryMaker(ServiceRegistryMaker maker);
// The registry the service runs with: the installed maker's, else the sysfs
// registry of the vendor's units.
std::unique_ptr<VendorServiceRegistry> MakeServiceRegistry(const std::string& vendor);

}  // namespace platform
