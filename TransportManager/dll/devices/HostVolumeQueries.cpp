/*
 * Answers which local volumes come from a disk by walking the host's volume list and testing each
 * volume with IsVolumeOnDisk, which asks HostDisks whether the volume's device lies on the disk or
 * on the named logical volume. MountedVolumeCount and VolumeReferences share that test, and
 * PartitionCount asks for the disk's partitions directly. An empty disk name answers zero or an
 * empty list without asking the host.
 */
#include "TransportManager/dll/devices/HostVolumeQueries.h"

#include <algorithm>

namespace HostVolumeQueries {

bool IsVolumeOnDisk(platform::HostDisks& disks, const platform::HostVolume& volume, const std::string& disk,
                    const std::string& logicalVolume)
{
    if (volume.network || volume.device.empty())
        return false;
    return disks.IsOnDisk(volume.device, disk) ||
           (!logicalVolume.empty() && disks.IsOnDisk(volume.device, logicalVolume));
}

int MountedVolumeCount(platform::HostDisks& disks, const std::string& disk)
{
    if (disk.empty())
        return 0;
    int count = 0;
    for (const platform::HostVolume& volume : disks.Volumes())
        if (IsVolumeOnDisk(disks, volume, disk, std::string()))
            ++count;
    return count;
}

std::vector<int> VolumeReferences(platform::HostDisks& disks, const std::string& disk, bool alsoLogicalVolumes,
                                  std::string& logicalVolume)
{
    std::vector<int> references;
    if (disk.empty())
        return references;
    std::string logical;
    if (alsoLogicalVolumes) {
        const std::vector<std::string> built = disks.LogicalVolumesOn(disk);
        if (!built.empty())
            logical = built.front();
        // Written only when the flag is set, so without it the caller's string keeps whatever it
        // held.
        logicalVolume = logical;
    }
    for (const platform::HostVolume& volume : disks.Volumes())
        if (IsVolumeOnDisk(disks, volume, disk, logical))
            references.push_back(volume.id);
    return references;
}

uint8_t PartitionCount(platform::HostDisks& disks, const std::string& disk)
{
    if (disk.empty())
        return 0;
    // Counts above 255 are clamped: 300 partitions give 255.
    return static_cast<uint8_t>(std::min<size_t>(disks.Partitions(disk).size(), 255));
}

}  // namespace HostVolumeQueries
