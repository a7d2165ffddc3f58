#pragma once
// The host's disk tools: partitioning a disk, making a file system on a
// partition, relabelling a file system, and asking the kernel to read a
// disk's partition table again. On Linux the tools run from an argument
// vector, never through a shell, so a volume name is always one argument,
// whatever it holds; tool and device paths go through the root prefix.
#include <chrono>
#include <string>
#include <vector>

namespace platform {

enum class FileSystemKind {
    kJournaledHFSPlus,
    kFAT32,
    kExFAT,
    kAPFS,
};

// What one tool run did.
struct DiskToolRun {
    // The argument vector that ran; empty when no tool could be run.
    std::vector<std::string> command;
    // The tool's exit status: 0 for success; kToolUnavailable when there is
    // no tool for the request or it could not be started; 128 + the signal
    // when a signal ended it (the time limit kills it).
    int status = 0;
};

class DiskTools {
public:
    static constexpr int kToolUnavailable = 127;

    virtual ~DiskTools() = default;

    // Replaces the disk's partition table with a GPT holding one partition
    // over the whole disk, typed for the kind.
    virtual DiskToolRun Partition(const std::string& disk, FileSystemKind kind) = 0;
    // Makes a file system of the kind, named so, on the device.
    virtual DiskToolRun MakeFileSystem(const std::string& device, FileSystemKind kind, const std::string& name) = 0;
    // Gives the file system of the type ("ext4", "vfat", ...) on the device
    // the name.
    virtual DiskToolRun Relabel(const std::string& device, const std::string& fileSystem, const std::string& name) = 0;
    // The kernel reads the disk's partition table again (it refuses while a
    // partition is in use): 0, or an error number.
    virtual int Rescan(const std::string& disk) = 0;
    // The tools that Partition and MakeFileSystem would run for the kind and
    // that cannot be run (not installed, or no tool for the kind), by name;
    // empty when every one is there. A format asks before it changes the disk.
    virtual std::vector<std::string> MissingFormatTools(FileSystemKind kind) = 0;
};

// sgdisk, the mkfs tools and the label tools of each file system; BLKRRPART.
// Journaled HFS+ is made by mkfs.hfsplus; APFS has no Linux tool; HFS+ has no
// relabelling tool.
class LinuxDiskTools : public DiskTools {
public:
    static constexpr std::chrono::minutes kPartitionLimit{2};
    static constexpr std::chrono::minutes kFileSystemLimit{30};
    static constexpr std::chrono::minutes kRelabelLimit{1};

    DiskToolRun Partition(const std::string& disk, FileSystemKind kind) override;
    DiskToolRun MakeFileSystem(const std::string& device, FileSystemKind kind, const std::string& name) override;
    DiskToolRun Relabel(const std::string& device, const std::string& fileSystem, const std::string& name) override;
    int Rescan(const std::string& disk) override;
    std::vector<std::string> MissingFormatTools(FileSystemKind kind) override;
};

// The host's disk tools; one shared instance (it keeps no state).
DiskTools& TheDiskTools();

}  // namespace platform
