/*
 * Models host disks in memory: disks with their partitions, logical volumes with their slaves,
 * mounted volumes with scripted sizes and errors, and per-disk media geometry. Mounted volumes
 * live in mVolumes and are found by id for size reads, unmounts and table reads. Each public
 * method takes mMutex; Find and IsOnDiskLocked assume it is already held.
 */
#include "platform/FakeHostDisks.h"

#include <algorithm>
#include <cerrno>

namespace platform {

void FakeHostDisks::AddDisk(const std::string& disk, std::vector<HostPartition> partitions)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Partitions are stored sorted by number, so Partitions answers in that order whatever order
    // the test gave.
    std::sort(partitions.begin(), partitions.end(),
              [](const HostPartition& a, const HostPartition& b) { return a.number < b.number; });
    // A second AddDisk replaces the partitions, but the emplace below keeps any geometry already
    // set. The default is 1 << 30 = 1073741824 bytes, or 2097152 blocks of 512.
    mDisks[disk] = std::move(partitions);
    Media media;
    media.geometry.path = "/dev/" + disk;
    media.geometry.bytes = 1ull << 30;
    media.geometry.sectorSize = 512;
    media.geometry.blocks = media.geometry.bytes / 512;
    mMedia.emplace(disk, media);
}

void FakeHostDisks::AddLogicalVolume(const std::string& name, std::vector<std::string> slaves)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLogicalVolumes[name] = std::move(slaves);
}

int FakeHostDisks::Mount(HostVolume volume, uint64_t totalBytes, uint64_t freeBytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A nonzero id is kept as given and leaves mNextID alone; only id 0 draws from the counter.
    if (volume.id == 0)
        volume.id = mNextID++;
    Mounted mounted;
    mounted.volume = std::move(volume);
    mounted.total = totalBytes;
    mounted.free = freeBytes;
    mVolumes.push_back(mounted);
    return mounted.volume.id;
}

// Linear search for the first entry with the id. The pointer is valid only until mVolumes changes,
// and the caller must hold mMutex.
FakeHostDisks::Mounted* FakeHostDisks::Find(int id)
{
    for (Mounted& mounted : mVolumes)
        if (mounted.volume.id == id)
            return &mounted;
    return nullptr;
}

void FakeHostDisks::SetSizes(int id, uint64_t totalBytes, uint64_t freeBytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // An unknown id is ignored.
    if (Mounted* mounted = Find(id)) {
        mounted->total = totalBytes;
        mounted->free = freeBytes;
    }
}

void FakeHostDisks::SetSizesError(int id, int error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (Mounted* mounted = Find(id))
        mounted->sizesError = error;
}

void FakeHostDisks::SetUnmountError(int id, int error)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (Mounted* mounted = Find(id))
        mounted->unmountError = error;
}

void FakeHostDisks::SetSystemDisk(const std::string& disk)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mSystemDisks.insert(disk);
}

void FakeHostDisks::SetMediaSize(const std::string& disk, int error, const MediaGeometry& geometry)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replaces any earlier entry, including the default from AddDisk. A nonzero error makes
    // MediaSize answer that error.
    mMedia[disk] = Media{error, geometry};
}

std::vector<std::string> FakeHostDisks::Unmounted() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnmounted;
}

int FakeHostDisks::MountTableReads() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMountTableReads;
}

std::vector<HostVolume> FakeHostDisks::ReadVolumes()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Each read counts, even a ReadVolume that finds nothing.
    ++mMountTableReads;
    std::vector<HostVolume> volumes;
    for (const Mounted& mounted : mVolumes)
        volumes.push_back(mounted.volume);
    return volumes;
}

bool FakeHostDisks::ReadVolume(int id, HostVolume& volume)
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mMountTableReads;
    const Mounted* mounted = Find(id);
    if (!mounted)
        return false;
    volume = mounted->volume;
    return true;
}

// Checks in order: an unknown volume answers ENOENT, then a scripted error. The outputs are
// written only on success.
int FakeHostDisks::Sizes(const HostVolume& volume, uint64_t& totalBytes, uint64_t& freeBytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const Mounted* mounted = Find(volume.id);
    if (!mounted)
        return ENOENT;
    if (mounted->sizesError != 0)
        return mounted->sizesError;
    totalBytes = mounted->total;
    freeBytes = mounted->free;
    return 0;
}

int FakeHostDisks::Unmount(const HostVolume& volume)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The mount point is logged before any check, so failed and unknown unmounts appear in
    // Unmounted too. An unknown id still answers 0.
    mUnmounted.push_back(volume.mountPoint);
    const Mounted* mounted = Find(volume.id);
    if (!mounted)
        return 0;
    if (mounted->unmountError != 0)
        return mounted->unmountError;
    // The pointer's distance from data() gives the index of the entry to erase.
    mVolumes.erase(mVolumes.begin() + (mounted - mVolumes.data()));
    return 0;
}

// A device is on a disk when it is the disk itself or one of its listed partitions, matched by
// name. Empty names and unknown disks give false. This version takes no lock.
bool FakeHostDisks::IsOnDiskLocked(const std::string& device, const std::string& disk) const
{
    if (device.empty() || disk.empty())
        return false;
    if (device == disk)
        return true;
    const auto it = mDisks.find(disk);
    if (it == mDisks.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const HostPartition& partition) { return partition.name == device; });
}

bool FakeHostDisks::IsOnDisk(const std::string& device, const std::string& disk)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return IsOnDiskLocked(device, disk);
}

std::vector<std::string> FakeHostDisks::LogicalVolumesOn(const std::string& disk)
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::set<std::string> found;
    // Each pass adds the volumes built on what is already known.
    for (bool added = true; added;) {
        added = false;
        for (const auto& [name, slaves] : mLogicalVolumes) {
            if (found.count(name))
                continue;
            const bool built = std::any_of(slaves.begin(), slaves.end(), [&](const std::string& slave) {
                return IsOnDiskLocked(slave, disk) || found.count(slave);
            });
            if (built) {
                found.insert(name);
                added = true;
            }
        }
    }
    // The answer is in name order, because it comes from the set.
    return std::vector<std::string>(found.begin(), found.end());
}

std::vector<HostPartition> FakeHostDisks::Partitions(const std::string& disk)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mDisks.find(disk);
    // An unknown disk gives an empty list.
    return it == mDisks.end() ? std::vector<HostPartition>() : it->second;
}

bool FakeHostDisks::IsSystemDisk(const std::string& disk)
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSystemDisks.count(disk) != 0;
}

int FakeHostDisks::MediaSize(const std::string& disk, MediaGeometry& geometry)
{
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mMedia.find(disk);
    if (it == mMedia.end())
        return ENOENT;
    // Geometry is written only when the stored error is 0. An unknown disk answers ENOENT.
    if (it->second.error == 0)
        geometry = it->second.geometry;
    return it->second.error;
}

}  // namespace platform
