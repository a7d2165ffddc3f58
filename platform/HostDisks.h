#pragma once
// The host's disks and the volumes mounted from them: which volumes are
// mounted (and from which block device), which devices are a disk's
// partitions or are logical volumes built on it, how large a volume is, and
// unmounting. On Linux it reads /proc/self/mountinfo, sysfs (/sys/class/block
// with the partitions of each disk and the holders and slaves of logical
// volumes), the udev database and /proc/swaps, all under the root prefix, at
// every call; nothing is cached, except that while a MountTableSnapshot
// lives on the calling thread the volume list is read once for it.
//
// Disks and partitions are named by their kernel names ("sdb", "sdb1",
// "nvme0n1p2", "dm-0"). A device is "on" a disk when it is the disk itself or
// one of its partitions: that relation comes from sysfs, never from comparing
// names. Names that are not plain kernel names (empty, ".", "..", or holding
// "/") are on no disk.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One mounted volume. A block device mounted at several places (bind
// mounts, subvolumes) is one volume: its first mount in mount order.
struct HostVolume {
    int id = 0;                 // the mount's id: the volume's reference while it stays mounted
    std::string mountPoint;     // absolute, escapes decoded
    std::string device;         // kernel name of its block device; empty when it has none
    std::string fileSystem;     // the file-system type ("ext4", "nfs4", ...)
    std::string source;         // the mount's source ("/dev/sdb1", "//host/share", ...)
    std::string name;           // the file system's label, else the last component of the mount point
    bool network = false;       // a file system reached over the network (by type)
};

struct HostPartition {
    std::string name;           // kernel name
    unsigned number = 0;        // the partition's number on its disk
    std::string fileSystem;     // the file-system type found on it; empty when unknown
};

struct MediaGeometry {
    std::string path;
    uint64_t bytes = 0;
    uint32_t sectorSize = 0;
    uint64_t blocks = 0;
};

class HostDisks {
public:
    virtual ~HostDisks() = default;

    // Every mounted volume, in mount order.
    std::vector<HostVolume> Volumes();
    // The volume with the id; false when no such volume is mounted now.
    bool Volume(int id, HostVolume& volume);
    // Total and free bytes of the volume's file system: 0, or an error number.
    virtual int Sizes(const HostVolume& volume, uint64_t& totalBytes, uint64_t& freeBytes) = 0;
    // Unmounts every mount point of the volume's device (the volume's own
    // mount point when it has no device), innermost first: 0, or the error
    // number of the first that would not go.
    virtual int Unmount(const HostVolume& volume) = 0;

    // Whether the device is the disk or one of its partitions.
    virtual bool IsOnDisk(const std::string& device, const std::string& disk) = 0;
    // The logical volumes (device-mapper devices, software RAID, ...) built
    // on the disk or its partitions, directly or over other logical volumes,
    // sorted by name.
    virtual std::vector<std::string> LogicalVolumesOn(const std::string& disk) = 0;
    // The disk's partitions, by number.
    virtual std::vector<HostPartition> Partitions(const std::string& disk) = 0;
    // Whether the disk carries the system: "/", "/boot", "/usr" or "/var",
    // or active swap, on the disk, its partitions or logical volumes built
    // on them.
    virtual bool IsSystemDisk(const std::string& disk) = 0;
    // The size of the disk's medium: 0, or an error number (EINVAL for an
    // image file whose size is not whole 512-byte blocks).
    virtual int MediaSize(const std::string& disk, MediaGeometry& geometry) = 0;

protected:
    // Volumes and Volume from the mount table as it is now.
    virtual std::vector<HostVolume> ReadVolumes() = 0;
    virtual bool ReadVolume(int id, HostVolume& volume) = 0;
};

// One poll's view of the host's volumes. A poll asks the volume questions
// several times for each LUN (counts, references, labels, used capacity);
// while one of these lives on a thread, the volume list and the look-ups of
// one volume made on that thread of a HostDisks are answered from a single
// read of its mount table, taken at the first question, so a mount made
// before that is seen. The next snapshot reads afresh. A snapshot made
// inside another leaves the outer one in charge. Meant for question sets
// that change nothing: an unmount under it is not seen by its answers.
class MountTableSnapshot {
public:
    MountTableSnapshot();
    ~MountTableSnapshot();
    MountTableSnapshot(const MountTableSnapshot&) = delete;
    MountTableSnapshot& operator=(const MountTableSnapshot&) = delete;

private:
    friend class HostDisks;

    bool mInCharge = false;
    // Whose table was read; null until the first question.
    HostDisks* mDisks = nullptr;
    std::vector<HostVolume> mVolumes;
};

// The kernel's name for partition n of the disk: a disk whose name ends in a
// digit takes "p" before the number ("nvme0n1p1"), others not ("sdb1").
std::string PartitionDeviceName(const std::string& disk, unsigned number);

// Whether the name can be a kernel device name (and so a path component).
bool IsPlainDeviceName(const std::string& name);

class LinuxHostDisks : public HostDisks {
public:
    static constexpr const char* kMountInfoPath = "/proc/self/mountinfo";
    static constexpr const char* kSwapsPath = "/proc/swaps";
    static constexpr const char* kBlockClassPath = "/sys/class/block";
    static constexpr const char* kBlockNumberPath = "/sys/dev/block";
    static constexpr const char* kLabelsPath = "/dev/disk/by-label";
    static constexpr const char* kUdevDataPath = "/run/udev/data";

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
};

// The host's disks; one shared instance (it keeps no state).
HostDisks& TheHostDisks();

}  // namespace platform
