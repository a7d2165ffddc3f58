#pragma once
// Host disks for tests: an in-memory model of disks, their partitions,
// logical volumes built on them and mounted volumes, which the test builds
// and changes, with scripted failures and a record of every unmount.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/HostDisks.h"

namespace platform {

class FakeHostDisks : public HostDisks {
public:
    // A disk of 1 GiB in 512-byte sectors, with its partitions.
    void AddDisk(const std::string& disk, std::vector<HostPartition> partitions = {});
    // A logical volume built on the slaves (disks, partitions or other
    // logical volumes).
    void AddLogicalVolume(const std::string& name, std::vector<std::string> slaves);
    // Mounts the volume with its sizes; an id of 0 takes the next free one
    // (from 20 up). Answers the id.
    int Mount(HostVolume volume, uint64_t totalBytes = 0, uint64_t freeBytes = 0);
    void SetSizes(int id, uint64_t totalBytes, uint64_t freeBytes);
    // What Sizes answers for the volume; 0 gives the sizes again.
    void SetSizesError(int id, int error);
    // What Unmount answers for the volume; it then stays mounted.
    void SetUnmountError(int id, int error);
    void SetSystemDisk(const std::string& disk);
    void SetMediaSize(const std::string& disk, int error, const MediaGeometry& geometry);

    // The mount points of every Unmount call, in order.
    std::vector<std::string> Unmounted() const;
    // How often the volume list or one volume was read from the table.
    int MountTableReads() const;

    int Sizes(const HostVolume& volume, uint64_t& totalBytes, uint64_t& freeBytes) override;
    int Unmount(const HostVolume& volume) override;
    bool IsOnDisk(const std::string& device, const std::string& disk) override;
    std::vector<std::string> LogicalVolumesOn(const std::string& disk) override;
    std::vector<HostPartition> Partitions(const std::string& disk) override;
    bool IsSystemDisk(const std::string& disk) override;
    int MediaSize(const std::string& disk, MediaGeometry& geometry) override;

protected:
    std::vector<HostVolume> ReadVolumes() override;
    bool ReadVolume(int id, HostVolume& volume) override;

private:
    struct Mounted {
        HostVolume volume;
        uint64_t total = 0;
        uint64_t free = 0;
        int sizesError = 0;
        int unmountError = 0;
    };
    struct Media {
        int error = 0;
        MediaGeometry geometry;
    };

    bool IsOnDiskLocked(const std::string& device, const std::string& disk) const;
    Mounted* Find(int id);

    mutable std::mutex mMutex;
    std::map<std::string, std::vector<HostPartition>> mDisks;
    std::map<std::string, std::vector<std::string>> mLogicalVolumes;
    std::vector<Mounted> mVolumes;
    std::set<std::string> mSystemDisks;
    std::map<std::string, Media> mMedia;
    std::vector<std::string> mUnmounted;
    int mNextID = 20;
    int mMountTableReads = 0;
};

}  // namespace platform
