/*
 * Formats or renames a host disk with journaled HFS+ through the HostDiskServices handed in. A
 * format first refuses system disks, names that are not plain and over-long volume names. It then
 * checks that every tool is present, optionally checks the medium's size, unmounts each volume on
 * the disk, partitions it and makes the file system on partition 1. A rename relabels the
 * highest-numbered of partitions 4 to 1 that accepts the new name.
 */
#include "TransportManager/dll/devices/FormatMac.h"

#include <cerrno>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/HostVolumeQueries.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

// A medium needs more blocks than this to be worth a partition table.
constexpr uint64_t kMinimumBlocks = 5;
// The status of renaming a partition that the disk does not have, as the
// host's tool answered for a missing volume.
constexpr int kNoSuchPartitionStatus = 1;

// Builds the command line only for the traces.
std::string Joined(const std::vector<std::string>& command)
{
    std::string line;
    for (const std::string& word : command) {
        if (!line.empty())
            line += ' ';
        line += word;
    }
    return line;
}

// Guards both operations; traces and answers false when the disk must not be
// touched or the name is unusable.
bool MayChangeDisk(const char* function, const std::string& disk, const std::string& name, HostDiskServices const& host)
{
    // An empty disk name also lands here, which is what a null bsdName becomes.
    if (disk.empty() || !platform::IsPlainDeviceName(disk) || host.disks->IsSystemDisk(disk)) {
        UTrace::TraceError("%s() - Failed format request on %s", function, disk.c_str());
        return false;
    }
    // The limit is in bytes of the name as given, not in characters.
    if (name.size() > kMaxVolumeNameBytes) {
        UTrace::TraceError("%s() - The volume name is longer than %zu bytes", function, kMaxVolumeNameBytes);
        return false;
    }
    return true;
}

// Unmounts every volume on the disk and on the logical volumes built on it;
// false, with a trace, at the first that stays.
bool UnmountDisk(const std::string& disk, HostDiskServices const& host)
{
    const std::vector<std::string> logical = host.disks->LogicalVolumesOn(disk);
    for (const platform::HostVolume& volume : host.disks->Volumes()) {
        // The empty name tests the disk itself; the loop then tests each logical volume built on
        // it.
        bool onDisk = HostVolumeQueries::IsVolumeOnDisk(*host.disks, volume, disk, std::string());
        for (const std::string& name : logical)
            onDisk = onDisk || HostVolumeQueries::IsVolumeOnDisk(*host.disks, volume, disk, name);
        if (!onDisk)
            continue;
        // Stops at the first failure; volumes already unmounted stay unmounted.
        const int error = host.disks->Unmount(volume);
        if (error != 0) {
            UTrace::TraceError("FormatMacDiskWithDefaults() - Failed to unmount %s from %s.  errno = %d",
                               volume.mountPoint.c_str(), disk.c_str(), error);
            return false;
        }
    }
    return true;
}

// Traces the command line and returns the tool's status.
int RunStep(const platform::DiskToolRun& run)
{
    UTrace::TraceSimple("FormatMacDiskWithDefaults() - command line is \"%s\"", Joined(run.command).c_str());
    return run.status;
}

}  // namespace

// Binds the process-wide disk and tool objects and a sleep that calls TWX_MSleep.
HostDiskServices DefaultHostDiskServices()
{
    HostDiskServices host;
    host.disks = &platform::TheHostDisks();
    host.tools = &platform::TheDiskTools();
    host.sleepMilliseconds = [](unsigned milliseconds) { TWX_MSleep(milliseconds); };
    return host;
}

int FormatMacDiskWithDefaults(const char* bsdName, const char* volumeName, bool fixedSize, const char*,
                              bool skipFileSystemStep, const HostDiskServices& host)
{
    const std::string disk = bsdName ? bsdName : "";
    const std::string name = volumeName ? volumeName : "";
    if (!MayChangeDisk("FormatMacDiskWithDefaults", disk, name, host))
        return -1;
    // A tool found missing halfway would leave the disk erased and without a
    // file system, so every one is looked for before anything is changed.
    const std::vector<std::string> missing = host.tools->MissingFormatTools(platform::FileSystemKind::kJournaledHFSPlus);
    for (const std::string& tool : missing)
        UTrace::TraceError("FormatMacDiskWithDefaults() - %s cannot be run; the disk %s is left as it was", tool.c_str(),
                           disk.c_str());
    if (!missing.empty())
        return platform::DiskTools::kToolUnavailable;

    // Example: a medium of 5 blocks counts as ENODEV and the call returns -1 before anything is
    // unmounted.
    if (!fixedSize) {
        platform::MediaGeometry geometry;
        int error = host.disks->MediaSize(disk, geometry);
        if (error == 0 && geometry.blocks <= kMinimumBlocks)
            error = ENODEV;
        if (error != 0) {
            UTrace::TraceError("FormatMacDiskWithDefaults - Failed to open disk %s for size check.  errno = %d",
                               disk.c_str(), error);
            return -1;
        }
        UTrace::TraceSimple("%s: mediasize=%llu B(ytes); sectorsize=%u; blocks=%llu\n", geometry.path.c_str(),
                            static_cast<unsigned long long>(geometry.bytes), geometry.sectorSize,
                            static_cast<unsigned long long>(geometry.blocks));
    }

    if (!UnmountDisk(disk, host))
        return -1;

    UTrace::TraceSimple("FormatMacDiskWithDefaults() - %s form on %s", skipFileSystemStep ? "one-step" : "two-step",
                        disk.c_str());
    const int partitioned = RunStep(host.tools->Partition(disk, platform::FileSystemKind::kJournaledHFSPlus));
    // A partitioning failure returns the tool's status, and no file system is made.
    if (partitioned != 0)
        return partitioned;
    // The file system goes on partition 1 of the new table, labeled with the given name.
    return RunStep(host.tools->MakeFileSystem(platform::PartitionDeviceName(disk, 1),
                                              platform::FileSystemKind::kJournaledHFSPlus, name));
}

int RenameMacDiskWithDefaults(const char* bsdName, const char* newName, const HostDiskServices& host)
{
    const std::string disk = bsdName ? bsdName : "";
    const std::string name = newName ? newName : "";
    if (!MayChangeDisk("RenameMacDiskWithDefaults", disk, name, host))
        return -1;

    const std::vector<platform::HostPartition> partitions = host.disks->Partitions(disk);
    int status = kNoSuchPartitionStatus;
    // Tries partition numbers 4 down to 1 and returns 0 at the first relabel that succeeds. A
    // number the disk lacks leaves status at kNoSuchPartitionStatus. Example: with partitions 2
    // and 3, a failed relabel of 3 is followed by a try on 2, and if that also fails, number 1
    // gives 1.
    for (unsigned number = 4; number >= 1; --number) {
        status = kNoSuchPartitionStatus;
        for (const platform::HostPartition& partition : partitions) {
            if (partition.number != number)
                continue;
            const platform::DiskToolRun run = host.tools->Relabel(partition.name, partition.fileSystem, name);
            UTrace::TraceSimple("RenameMacDiskWithDefaults() - command line is \"%s\"", Joined(run.command).c_str());
            status = run.status;
            break;
        }
        if (status == 0)
            return 0;
    }
    return status;
}
