// The host-volume questions of block LUNs: how many partitions a unit's
// disk carries (from the registry of the vendor driver's services), and how
// many local host volumes are mounted from the disk and which they are (from
// the host's disks). The polls' partition count comes from what the last
// enumeration indexed (before the first, from the registry itself); the rest
// keep no state. Every failure gives the neutral answer with a trace, never
// an exception.
#include <algorithm>
#include <exception>
#include <optional>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/HostVolumeQueries.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "platform/HostDisks.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

// The partition count travels in one byte.
constexpr size_t kMaxPartitionCount = 255;

}  // namespace

uint8_t PNPManager::getEnumeratedPartitionCount(const std::wstring& devicePath, const std::wstring& bsdName)
{
    std::shared_ptr<const ServiceIndex> index;
    {
        std::lock_guard<std::mutex> lock(mServiceIndexLock);
        index = mServiceIndex;
    }
    if (!index)
        return getPartitionCount(devicePath, bsdName);
    StTraceFunction trace("PNPManager::getPartitionCount");
    if (index->status != 0) {
        UTrace::TraceSimple("PNPManager::getPartitionCount - IOServiceGetMatchingServices returned %d on %s",
                            index->status, platform::VendorServiceRegistry::kDriverClassName);
        return 0;
    }
    const auto found = index->partitions.find(devicePath);
    if (found != index->partitions.end())
        return found->second;
    UTrace::TraceSimple(L"PNPManager::getPartitionCount - No vendor-driver service has the path %ls",
                        devicePath.c_str());
    return 0;
}

uint8_t PNPManager::getPartitionCount(const std::wstring& devicePath, const std::wstring&)
{
    StTraceFunction trace("PNPManager::getPartitionCount");
    try {
        platform::VendorServiceRegistry& registry = *mCollaborators.registry;
        std::vector<platform::RegistryEntry> services;
        const int status = registry.GetMatchingServices(services);
        if (status != 0) {
            UTrace::TraceSimple("PNPManager::getPartitionCount - IOServiceGetMatchingServices returned %d on %s",
                                status, platform::VendorServiceRegistry::kDriverClassName);
            return 0;
        }
        for (platform::RegistryEntry service : services) {
            std::wstring path;
            if (getDevicePath(registry, service, path) && Utils::ToLowerWide(path) == devicePath)
                return GetPartitionCountForMedia(registry, service);
        }
        UTrace::TraceSimple(L"PNPManager::getPartitionCount - No vendor-driver service has the path %ls",
                            devicePath.c_str());
    } catch (const std::exception& error) {
        UTrace::TraceError("PNPManager::getPartitionCount - %s", error.what());
    }
    return 0;
}

uint8_t PNPManager::GetPartitionCountForMedia(platform::VendorServiceRegistry& registry,
                                              platform::RegistryEntry service)
{
    StTraceFunction trace("PNPManager::GetPartitionCountForMedia");
    std::vector<platform::RegistryEntry> entries;
    const int status = registry.GetDescendants(service, entries);
    if (status != 0) {
        UTrace::TraceSimple("PNPManager::GetPartitionCountForMedia - IORegistryEntryCreateIterator returned %d",
                            status);
        return 0;
    }
    entries.insert(entries.begin(), service);
    size_t count = 0;
    for (platform::RegistryEntry entry : entries) {
        platform::RegistryValue value;
        int32_t partitionID = 0;
        if (registry.SearchProperty(entry, "Partition ID", platform::RegistrySearch::kEntry, value) &&
            value.ToInt32(partitionID))
            ++count;
    }
    return static_cast<uint8_t>(std::min(count, kMaxPartitionCount));
}

int PNPManager::GetFSMountedVolNum(ESABlockLUN* lun)
{
    const std::wstring bsdName = lun ? lun->getBSDName() : std::wstring();
    StTraceFunction trace(L"PNPManager::GetFSMountedVolNum - BSDName = %ls", bsdName.c_str());
    if (bsdName.empty()) {
        UTrace::TraceError("PNPManager::GetFSMountedvolNum - bsdName is NULL.  Returning 0 volumes.");
        return 0;
    }
    int count = 0;
    try {
        count = HostVolumeQueries::MountedVolumeCount(platform::TheHostDisks(), toNarrowString(bsdName));
    } catch (const std::exception& error) {
        UTrace::TraceError("PNPManager::GetFSMountedVolNum - %s", error.what());
        count = 0;
    }
    UTrace::TraceSimple(L"PNPManager::GetFSMountedvolNum - Returning %u volumes for %ls.",
                        static_cast<unsigned>(count), bsdName.c_str());
    return count;
}

std::vector<int> PNPManager::GetFSVolumeRefNum(ESABlockLUN* lun, bool alsoLogicalVolumes)
{
    StTraceFunction trace("PNPManager::GetFSVolumeRefNum");
    const std::wstring bsdName = lun ? lun->getBSDName() : std::wstring();
    const std::string disk = toNarrowString(bsdName);
    std::vector<int> references;
    try {
        std::optional<StTraceFunction> logicalTrace;
        if (alsoLogicalVolumes)
            logicalTrace.emplace("matchDiskNamesForEncryptedVolumes()");
        std::string logicalVolume;
        references = HostVolumeQueries::VolumeReferences(platform::TheHostDisks(), disk, alsoLogicalVolumes,
                                                         logicalVolume);
        // The name is what the disk holds now: a name kept from an earlier
        // look whose volume has gone is dropped, since the kernel hands such
        // names out again and the next holder may sit on another disk.
        if (alsoLogicalVolumes && !disk.empty())
            lun->setLogicalVolumeBSDName(toWideString(logicalVolume));
    } catch (const std::exception& error) {
        UTrace::TraceError("PNPManager::GetFSVolumeRefNum - %s", error.what());
        references.clear();
    }
    if (references.empty())
        UTrace::TraceError(L"PNPManager::GetFSVolumeRefNum - No volume reference numbers found for %ls",
                           bsdName.c_str());
    return references;
}
