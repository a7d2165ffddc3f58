#pragma once
// The host-volume questions that the plug-and-play manager answers for block
// LUNs (PNPManagerServices), answered from the host's disks: how many local
// volumes are mounted from a disk, which they are, and how many partitions
// the disk has. A volume belongs to a disk when its device is the disk or one
// of its partitions (or, where asked, a logical volume built on the disk).
// Network volumes and volumes without a block device belong to no disk.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HostDisks.h"

namespace HostVolumeQueries {

// The local volumes mounted from the disk or its partitions; 0 for an empty
// disk name.
int MountedVolumeCount(platform::HostDisks& disks, const std::string& disk);

// The references of the local volumes on the disk, in mount order. With the
// flag, the first logical volume built on the disk (empty when there is
// none) goes into logicalVolume and the volumes on it count too.
std::vector<int> VolumeReferences(platform::HostDisks& disks, const std::string& disk, bool alsoLogicalVolumes,
                                  std::string& logicalVolume);

// The disk's partition count, at most 255.
uint8_t PartitionCount(platform::HostDisks& disks, const std::string& disk);

// Whether the volume is a local one on the disk, or on the logical volume
// when one is named.
bool IsVolumeOnDisk(platform::HostDisks& disks, const platform::HostVolume& volume, const std::string& disk,
                    const std::string& logicalVolume);

}  // namespace HostVolumeQueries
