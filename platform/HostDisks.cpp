/*
 * Describes the host's mounts and block devices from the rooted mountinfo, /proc/swaps, sysfs
 * block folders, udev data and label links. It answers which volumes are mounted, what partitions
 * and stacked logical volumes a disk has, and whether a disk carries the running system. It also
 * measures and unmounts devices. Volumes and Volume consult a per-thread MountTableSnapshot. The
 * first snapshot created on a thread takes charge, and while it lives the mount table is read once
 * for one HostDisks object and reused. TheHostDisks hands out a single static LinuxHostDisks.
 */
#include "platform/HostDisks.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// One line of mountinfo.
struct MountEntry {
    // The mount ID, the first field of the line. It becomes HostVolume.id, and Unmount falls back
    // on it for mounts without a block device.
    int id = 0;
    std::string number;  // "major:minor"
    std::string mountPoint;
    std::string fileSystem;
    std::string source;
};

// File systems reached over the network.
const std::set<std::string> kNetworkFileSystems = {
    "nfs",   "nfs4",      "cifs",   "smb3",      "smbfs",          "ncpfs",       "afs",
    "coda",  "9p",        "ceph",   "glusterfs", "lustre",         "davfs",       "fuse.sshfs",
    "fuse.glusterfs",     "fuse.davfs2",         "fuse.s3fs",      "fuse.rclone", "fuse.cephfs",
};

// Where the system lives: a disk that carries one of these is never erased.
const std::set<std::string> kSystemMountPoints = {"/", "/boot", "/usr", "/var"};

// Logical volumes nest a few levels at most (crypt over LVM over RAID); the
// bound only stops a malformed tree from looping.
constexpr int kMaxStackDepth = 16;
// Stops the holders walk in LogicalVolumesOn once this many distinct devices have been found.
constexpr size_t kMaxLogicalVolumes = 1024;

// Returns the empty text when the file is missing, unreadable or empty; callers treat that as
// absent.
std::string FirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The entries of a folder, sorted; none when it cannot be read.
std::vector<std::string> ListFolder(const std::string& path)
{
    // Unlike the diagnostics listing, this one keeps every name, so callers filter with
    // IsPlainDeviceName themselves. An error ends the walk but keeps the names seen so far.
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the rooted sysfs folder of the named block device, under kBlockClassPath.
std::string BlockClassPath(const std::string& name) { return RootedPath(std::string(LinuxHostDisks::kBlockClassPath) + "/" + name); }

// mountinfo and /proc/swaps write blank, tab, line feed and backslash as a
// backslash and three octal digits.
std::string DecodeOctalEscapes(const std::string& text)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // The three digits must all be present and octal, otherwise the backslash is copied as it
        // is. Example: "my\040disk" gives 0<<6 | 4<<3 | 0 = 32, a blank, so the result is "my
        // disk".
        if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) &&
            octal(text[i + 2]) && octal(text[i + 3])) {
            decoded += static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        decoded += text[i];
    }
    return decoded;
}

// udev writes link names with "\xHH" for characters that a name may not hold.
std::string DecodeHexEscapes(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        // stoi cannot throw here, because both characters were checked as hex digits. Example:
        // "My\x20Disk" gives "My Disk"; an incomplete "\x2" stays unchanged.
        if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            decoded += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
            continue;
        }
        decoded += text[i];
    }
    return decoded;
}

std::vector<MountEntry> ReadMountInfo()
{
    std::vector<MountEntry> entries;
    std::ifstream in(RootedPath(LinuxHostDisks::kMountInfoPath));
    std::string line;
    // Lines are split on whitespace first and unescaped after, so an encoded blank in a mount
    // point cannot split a field. An unreadable file gives no entries.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word)
            words.push_back(word);
        // id, parent, major:minor, root, mount point, options, optional
        // fields up to "-", then type, source and the super-block options.
        const auto separator = std::find(words.begin(), words.end(), "-");
        // Example line "36 35 98:0 / /mnt rw master:1 - ext4 /dev/sda1 rw": "-" sits at index 7.
        // That is at least 6 words in, so the mount point at index 4 exists, and at least 3 words
        // remain for the type, the source and the options. Malformed lines are skipped rather than
        // failing the whole read.
        if (words.size() < 6 || separator == words.end() || words.end() - separator < 3 ||
            separator - words.begin() < 6)
            continue;
        MountEntry entry;
        try {
            entry.id = std::stoi(words[0]);
        } catch (...) {
            continue;
        }
        entry.number = words[2];
        entry.mountPoint = DecodeOctalEscapes(words[4]);
        entry.fileSystem = DecodeOctalEscapes(*(separator + 1));
        entry.source = DecodeOctalEscapes(*(separator + 2));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The kernel name of the block device with the number ("8:17"); empty when
// there is none.
std::string DeviceOfNumber(const std::string& number)
{
    std::error_code error;
    // The link's last component is the device's kernel name. A missing link, or a name that is not
    // plain, gives no device.
    const fs::path target = fs::read_symlink(RootedPath(std::string(LinuxHostDisks::kBlockNumberPath) + "/" + number), error);
    if (error)
        return std::string();
    const std::string name = target.filename().string();
    return IsPlainDeviceName(name) ? name : std::string();
}

// The kernel name of a device node path ("/dev/sdb1", "/dev/mapper/x").
std::string DeviceOfNode(const std::string& path)
{
    // Only paths under /dev/ can name a device. stat follows links, so a by-label or mapper path
    // resolves through its device number. When that fails, the file name itself is accepted if a
    // sysfs block folder of that name exists.
    if (path.compare(0, 5, "/dev/") != 0)
        return std::string();
    struct stat status {};
    if (::stat(RootedPath(path).c_str(), &status) == 0 && S_ISBLK(status.st_mode)) {
        const std::string name = DeviceOfNumber(std::to_string(major(status.st_rdev)) + ":" +
                                                std::to_string(minor(status.st_rdev)));
        if (!name.empty())
            return name;
    }
    const std::string name = fs::path(path).filename().string();
    std::error_code error;
    if (IsPlainDeviceName(name) && fs::exists(BlockClassPath(name), error))
        return name;
    return std::string();
}

// The block device of a mount: by its device number, else (file systems
// such as btrfs report a private number) by its source.
std::string DeviceOf(const MountEntry& entry)
{
    // Example: btrfs may report a private number like "0:45" that has no block link, so the lookup
    // falls through to the source "/dev/sdb2".
    const std::string byNumber = DeviceOfNumber(entry.number);
    if (!byNumber.empty())
        return byNumber;
    return DeviceOfNode(entry.source);
}

// Device name to label, from the label links.
std::map<std::string, std::string> ReadLabels()
{
    std::map<std::string, std::string> labels;
    const std::string folder = RootedPath(LinuxHostDisks::kLabelsPath);
    for (const std::string& link : ListFolder(folder)) {
        std::error_code error;
        // The link name is the label and its target's last component is the device. emplace keeps
        // the first entry per device, so with the sorted listing, the label first in name order
        // wins.
        const fs::path target = fs::read_symlink(folder + "/" + link, error);
        if (!error)
            labels.emplace(target.filename().string(), DecodeHexEscapes(link));
    }
    return labels;
}

// The file-system type that udev found on the device.
std::string UdevFileSystem(const std::string& device)
{
    const std::string number = FirstLine(BlockClassPath(device) + "/dev");
    // The dev file holds "major:minor", such as "8:17", which names the udev data file "b8:17". A
    // "/" in it could reach outside the udev data folder, so such values are refused.
    if (number.empty() || number.find('/') != std::string::npos)
        return std::string();
    std::ifstream in(RootedPath(std::string(LinuxHostDisks::kUdevDataPath) + "/b" + number));
    const std::string key = "E:ID_FS_TYPE=";
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return line.substr(key.size());
    return std::string();
}

std::vector<std::string> Relatives(const std::string& device, const char* relation)
{
    std::vector<std::string> names;
    // Returns the plain names in the device's "holders" or "slaves" sysfs folder, sorted; none
    // when the folder is missing.
    for (const std::string& name : ListFolder(BlockClassPath(device) + "/" + relation))
        if (IsPlainDeviceName(name))
            names.push_back(name);
    return names;
}

// The names of the disk's partitions, as sysfs lists them under the disk.
std::vector<std::string> PartitionNames(const std::string& disk)
{
    std::vector<std::string> names;
    // A child folder of the disk is a partition when it has a non-empty "partition" file.
    for (const std::string& name : ListFolder(BlockClassPath(disk)))
        if (IsPlainDeviceName(name) && !FirstLine(BlockClassPath(disk) + "/" + name + "/partition").empty())
            names.push_back(name);
    return names;
}

}  // namespace

std::string PartitionDeviceName(const std::string& disk, unsigned number)
{
    // A disk name ending in a digit takes a "p" before the number: ("nvme0n1", 2) gives
    // "nvme0n1p2", while ("sda", 1) gives "sda1".
    if (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back())))
        return disk + "p" + std::to_string(number);
    return disk + std::to_string(number);
}

bool IsPlainDeviceName(const std::string& name)
{
    // Rejects names that are empty, are "." or "..", or contain "/" or a zero byte, so a name can
    // be appended to a folder path without leaving that folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

namespace {

// The snapshot in charge on this thread, if any.
thread_local MountTableSnapshot* tSnapshot = nullptr;

}  // namespace

MountTableSnapshot::MountTableSnapshot()
{
    // Only the outermost snapshot on a thread takes charge. Nested ones change nothing, so the
    // outer cache lives on until the outer snapshot ends.
    if (!tSnapshot) {
        tSnapshot = this;
        mInCharge = true;
    }
}

MountTableSnapshot::~MountTableSnapshot()
{
    // Only the snapshot in charge clears the thread's pointer. Nested snapshots end without
    // touching it.
    if (mInCharge)
        tSnapshot = nullptr;
}

std::vector<HostVolume> HostDisks::Volumes()
{
    MountTableSnapshot* snapshot = tSnapshot;
    // The cache is bound to the first HostDisks that reads under the snapshot. Any other object,
    // or a thread without a snapshot, reads the mount table afresh on each call.
    if (!snapshot || (snapshot->mDisks && snapshot->mDisks != this))
        return ReadVolumes();
    if (!snapshot->mDisks) {
        snapshot->mVolumes = ReadVolumes();
        snapshot->mDisks = this;
    }
    return snapshot->mVolumes;
}

bool HostDisks::Volume(int id, HostVolume& volume)
{
    if (!tSnapshot)
        return ReadVolume(id, volume);
    // Volumes returns a copy, so moving the match out leaves the snapshot's cached list intact.
    for (HostVolume& candidate : Volumes()) {
        if (candidate.id == id) {
            volume = std::move(candidate);
            return true;
        }
    }
    return false;
}

std::vector<HostVolume> LinuxHostDisks::ReadVolumes()
{
    const std::map<std::string, std::string> labels = ReadLabels();
    std::vector<HostVolume> volumes;
    std::set<std::string> devices;
    // Only the first mount of a block device is kept, so later bind mounts or subvolumes of the
    // same device are dropped. Mounts without a device, such as network or memory file systems,
    // are all kept.
    for (const MountEntry& entry : ReadMountInfo()) {
        HostVolume volume;
        volume.id = entry.id;
        volume.mountPoint = entry.mountPoint;
        volume.device = DeviceOf(entry);
        volume.fileSystem = entry.fileSystem;
        volume.source = entry.source;
        volume.network = kNetworkFileSystems.count(entry.fileSystem) != 0;
        if (!volume.device.empty() && !devices.insert(volume.device).second)
            continue;
        const auto label = volume.device.empty() ? labels.end() : labels.find(volume.device);
        // Without a label, the name is the mount point's last component. "/mnt/data" gives "data",
        // and "/" gives the empty name.
        volume.name = label != labels.end() ? label->second : fs::path(entry.mountPoint).filename().string();
        volumes.push_back(std::move(volume));
    }
    return volumes;
}

bool LinuxHostDisks::ReadVolume(int id, HostVolume& volume)
{
    for (HostVolume& candidate : ReadVolumes()) {
        if (candidate.id == id) {
            volume = std::move(candidate);
            return true;
        }
    }
    return false;
}

int LinuxHostDisks::Sizes(const HostVolume& volume, uint64_t& totalBytes, uint64_t& freeBytes)
{
    struct statvfs status {};
    // On failure the statvfs errno is returned and both outputs stay untouched.
    if (::statvfs(RootedPath(volume.mountPoint).c_str(), &status) != 0)
        return errno;
    // Example: 1000 blocks of 4096 bytes give 4096000 total bytes. f_bfree also counts blocks
    // reserved for the superuser.
    totalBytes = static_cast<uint64_t>(status.f_blocks) * status.f_frsize;
    freeBytes = static_cast<uint64_t>(status.f_bfree) * status.f_frsize;
    return 0;
}

int LinuxHostDisks::Unmount(const HostVolume& volume)
{
    std::vector<std::string> mountPoints;
    for (const MountEntry& entry : ReadMountInfo()) {
        // With a device, every mount of that device counts, including those ReadVolumes dropped as
        // duplicates. Without one, only the mount with the same ID counts.
        const bool same = volume.device.empty() ? entry.id == volume.id : DeviceOf(entry) == volume.device;
        if (same)
            mountPoints.push_back(entry.mountPoint);
    }
    // Later mounts may sit inside earlier ones: the last goes first.
    for (auto it = mountPoints.rbegin(); it != mountPoints.rend(); ++it)
        if (::umount2(RootedPath(*it).c_str(), 0) != 0)
            return errno;
    return 0;
}

bool LinuxHostDisks::IsOnDisk(const std::string& device, const std::string& disk)
{
    if (!IsPlainDeviceName(device) || !IsPlainDeviceName(disk))
        return false;
    if (device == disk)
        return true;
    std::error_code error;
    // A partition has its own folder with a "partition" file under its disk. Example: ("sdb1",
    // "sdb") checks the folder sdb/sdb1/partition.
    return fs::exists(BlockClassPath(disk) + "/" + device + "/partition", error);
}

std::vector<std::string> LinuxHostDisks::LogicalVolumesOn(const std::string& disk)
{
    std::set<std::string> found;
    if (!IsPlainDeviceName(disk))
        return {};
    // Only the partitions' names count here: their file systems would cost
    // a read of the mount table.
    std::vector<std::string> pending = {disk};
    // The walk starts from the disk and each of its partitions, since a logical volume may be
    // built on either.
    for (const std::string& partition : PartitionNames(disk))
        pending.push_back(partition);
    // Follows holders depth-first. The found set keeps a volume held by several devices from being
    // walked twice. The disk and its partitions appear in the sorted result only if something
    // holds them.
    while (!pending.empty() && found.size() < kMaxLogicalVolumes) {
        const std::string device = pending.back();
        pending.pop_back();
        for (const std::string& holder : Relatives(device, "holders"))
            if (found.insert(holder).second)
                pending.push_back(holder);
    }
    return std::vector<std::string>(found.begin(), found.end());
}

std::vector<HostPartition> LinuxHostDisks::Partitions(const std::string& disk)
{
    std::vector<HostPartition> partitions;
    if (!IsPlainDeviceName(disk))
        return partitions;
    std::vector<MountEntry> mounts;
    bool mountsRead = false;
    // sysfs lists names in text order, so "sda10" comes before "sda2"; the sort by number at the
    // end restores partition order.
    for (const std::string& name : ListFolder(BlockClassPath(disk))) {
        const std::string numberText = FirstLine(BlockClassPath(disk) + "/" + name + "/partition");
        if (numberText.empty() || !IsPlainDeviceName(name))
            continue;
        HostPartition partition;
        partition.name = name;
        try {
            // A partition file that is not a number drops the entry instead of failing the
            // listing.
            partition.number = static_cast<unsigned>(std::stoul(numberText));
        } catch (...) {
            continue;
        }
        partition.fileSystem = UdevFileSystem(name);
        // When udev knows no file system type, the first mount whose device is this partition
        // supplies it. The mount table is read at most once per call, and only when needed.
        if (partition.fileSystem.empty()) {
            if (!mountsRead) {
                mounts = ReadMountInfo();
                mountsRead = true;
            }
            for (const MountEntry& entry : mounts) {
                if (DeviceOf(entry) == name) {
                    partition.fileSystem = entry.fileSystem;
                    break;
                }
            }
        }
        partitions.push_back(std::move(partition));
    }
    std::sort(partitions.begin(), partitions.end(),
              [](const HostPartition& a, const HostPartition& b) { return a.number < b.number; });
    return partitions;
}

bool LinuxHostDisks::IsSystemDisk(const std::string& disk)
{
    // A device rests on the disk when it is on it or is built, through its
    // slaves, on something that is.
    const auto restsOn = [this, &disk](const std::string& device, auto& self, int depth) -> bool {
        if (device.empty() || depth > kMaxStackDepth)
            return false;
        if (IsOnDisk(device, disk))
            return true;
        for (const std::string& slave : Relatives(device, "slaves"))
            if (self(slave, self, depth + 1))
                return true;
        return false;
    };
    for (const MountEntry& entry : ReadMountInfo())
        if (kSystemMountPoints.count(entry.mountPoint) && restsOn(DeviceOf(entry), restsOn, 0))
            return true;

    std::ifstream swaps(RootedPath(kSwapsPath));
    std::string line;
    // The first line of /proc/swaps is a heading, so it is skipped.
    std::getline(swaps, line);  // the heading
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string file, type;
        if (!(fields >> file >> type))
            continue;
        file = DecodeOctalEscapes(file);
        std::string device;
        if (type == "partition") {
            // A swap partition is a device node. A swap file is resolved below through st_dev, the
            // device holding its file system.
            device = DeviceOfNode(file);
        } else {
            // A swap file rests on the device of its file system.
            struct stat status {};
            if (::stat(RootedPath(file).c_str(), &status) == 0)
                device = DeviceOfNumber(std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev)));
        }
        if (restsOn(device, restsOn, 0))
            return true;
    }
    return false;
}

int LinuxHostDisks::MediaSize(const std::string& disk, MediaGeometry& geometry)
{
    if (!IsPlainDeviceName(disk))
        return EINVAL;
    // path is set even when the call fails later. The result is 0, an errno value, EINVAL for an
    // odd size, or ENODEV for neither a regular file nor a block device.
    geometry.path = "/dev/" + disk;
    const int descriptor = ::open(RootedPath(geometry.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    int result = 0;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        result = errno;
    } else if (S_ISREG(status.st_mode)) {
        // An image file counts 512-byte blocks.
        if (status.st_size % 512 != 0) {
            result = EINVAL;
        } else {
            geometry.bytes = static_cast<uint64_t>(status.st_size);
            geometry.sectorSize = 512;
            geometry.blocks = geometry.bytes / 512;
        }
    } else if (S_ISBLK(status.st_mode)) {
        int sectorSize = 0;
        uint64_t bytes = 0;
        // BLKSSZGET gives the logical sector size and BLKGETSIZE64 the size in bytes. Example:
        // 1000204886016 bytes with 512-byte sectors give 1953525168 blocks.
        if (::ioctl(descriptor, BLKSSZGET, &sectorSize) != 0 || ::ioctl(descriptor, BLKGETSIZE64, &bytes) != 0) {
            result = errno;
        } else if (sectorSize <= 0) {
            result = EINVAL;
        } else {
            geometry.bytes = bytes;
            geometry.sectorSize = static_cast<uint32_t>(sectorSize);
            geometry.blocks = bytes / geometry.sectorSize;
        }
    } else {
        result = ENODEV;
    }
    ::close(descriptor);
    return result;
}

HostDisks& TheHostDisks()
{
    // One LinuxHostDisks serves the whole process. The language initialises it once, even when
    // first calls come from several threads at once.
    static LinuxHostDisks disks;
    return disks;
}

}  // namespace platform
