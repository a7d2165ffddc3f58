/*
 * Holds the process-wide registry maker behind a mutex. MakeServiceRegistry copies the maker under
 * the lock and calls it only after the lock is released, so a maker may itself install another
 * without deadlock.
 */
#include "platform/ServiceRegistryBackend.h"

#include <mutex>

#include "platform/SysfsServiceRegistry.h"

namespace platform {

namespace {

std::mutex gMakerMutex;
ServiceRegistryMaker gMaker;

}  // namespace

void InstallServiceRegistryMaker(ServiceRegistryMaker maker)
{
    std::lock_guard<std::mutex> lock(gMakerMutex);
    gMaker = std::move(maker);
}

std::unique_ptr<VendorServiceRegistry> MakeServiceRegistry(const std::string& vendor)
{
    ServiceRegistryMaker maker;
    {
        std::lock_guard<std::mutex> lock(gMakerMutex);
        maker = gMaker;
    }
    if (maker)
        return maker(vendor);
    return std::make_unique<SysfsServiceRegistry>(vendor);
}

}  // namespace platform
