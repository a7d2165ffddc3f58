/*
 * Runs the host's partitioning, mkfs and label tools through RunProgram, each under its own time
 * limit, and folds how the run ended into one exit-status number. Every entry point first checks
 * the device name with IsPlainDeviceName and runs nothing when it fails. Every tool and device
 * path is taken under the root prefix. Rescan alone uses no tool: it opens the device and asks the
 * kernel with BLKRRPART.
 */
#include "platform/DiskTools.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/HostDisks.h"
#include "platform/Paths.h"
#include "platform/ProgramRunner.h"

namespace platform {

namespace {

std::string DevicePath(const std::string& device) { return RootedPath("/dev/" + device); }

DiskToolRun Run(std::vector<std::string> command, std::chrono::milliseconds limit)
{
    DiskToolRun run;
    const ProgramResult result = RunProgram(command, limit);
    // Shell-style status: a tool that never started is 127, a run killed at the time limit is
    // reported as 128 + SIGKILL (137 on Linux), and any other signal as 128 plus its number.
    if (!result.started)
        run.status = DiskTools::kToolUnavailable;
    else if (result.timedOut)
        run.status = 128 + SIGKILL;
    else if (result.signal != 0)
        run.status = 128 + result.signal;
    else
        run.status = result.exitStatus;
    run.command = std::move(command);
    return run;
}

DiskToolRun Unavailable()
{
    DiskToolRun run;
    run.status = DiskTools::kToolUnavailable;
    return run;
}

// The GPT type code of a partition for the kind.
const char* TypeCode(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::kJournaledHFSPlus:
        return "AF00";
    case FileSystemKind::kAPFS:
        return "AF0A";
    case FileSystemKind::kFAT32:
    case FileSystemKind::kExFAT:
        break;
    }
    // FAT32 and exFAT both fall through to 0700, the basic data partition code.
    return "0700";
}

std::string PartitionTool() { return RootedPath("/sbin/sgdisk"); }

// The tool that makes a file system of the kind; empty when there is none.
std::string FileSystemTool(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::kJournaledHFSPlus:
        return RootedPath("/sbin/mkfs.hfsplus");
    case FileSystemKind::kFAT32:
        return RootedPath("/sbin/mkfs.vfat");
    case FileSystemKind::kExFAT:
        return RootedPath("/sbin/mkfs.exfat");
    case FileSystemKind::kAPFS:
        break;
    }
    return std::string();
}

}  // namespace

DiskToolRun LinuxDiskTools::Partition(const std::string& disk, FileSystemKind kind)
{
    if (!IsPlainDeviceName(disk))
        return Unavailable();
    // --clear drops the old table first, then --new=1:0:0 makes partition 1 from the default start
    // to the default end, covering the whole disk.
    return Run({PartitionTool(), "--clear", "--new=1:0:0", std::string("--typecode=1:") + TypeCode(kind),
                DevicePath(disk)},
               kPartitionLimit);
}

DiskToolRun LinuxDiskTools::MakeFileSystem(const std::string& device, FileSystemKind kind, const std::string& name)
{
    if (!IsPlainDeviceName(device))
        return Unavailable();
    // The name always follows its option, so it can never be read as one.
    const std::string tool = FileSystemTool(kind);
    // APFS has no mkfs tool, so it reaches Unavailable without running anything; only there is
    // tool empty.
    switch (kind) {
    case FileSystemKind::kJournaledHFSPlus:
        return Run({tool, "-J", "-b", "4096", "-v", name, DevicePath(device)}, kFileSystemLimit);
    case FileSystemKind::kFAT32:
        return Run({tool, "-F", "32", "-n", name, DevicePath(device)}, kFileSystemLimit);
    case FileSystemKind::kExFAT:
        return Run({tool, "-L", name, DevicePath(device)}, kFileSystemLimit);
    case FileSystemKind::kAPFS:
        break;
    }
    return Unavailable();
}

DiskToolRun LinuxDiskTools::Relabel(const std::string& device, const std::string& fileSystem, const std::string& name)
{
    if (!IsPlainDeviceName(device))
        return Unavailable();
    // e2label reads its two arguments by position; the others parse
    // options, so "--" keeps a name that begins with "-" a name.
    if (fileSystem == "ext2" || fileSystem == "ext3" || fileSystem == "ext4")
        return Run({RootedPath("/sbin/e2label"), DevicePath(device), name}, kRelabelLimit);
    if (fileSystem == "vfat" || fileSystem == "msdos")
        return Run({RootedPath("/sbin/fatlabel"), "--", DevicePath(device), name}, kRelabelLimit);
    if (fileSystem == "exfat")
        return Run({RootedPath("/sbin/exfatlabel"), "--", DevicePath(device), name}, kRelabelLimit);
    if (fileSystem == "ntfs" || fileSystem == "ntfs3")
        return Run({RootedPath("/sbin/ntfslabel"), "--", DevicePath(device), name}, kRelabelLimit);
    // Any other type, HFS+ included, runs nothing and reports 127.
    return Unavailable();
}

int LinuxDiskTools::Rescan(const std::string& disk)
{
    if (!IsPlainDeviceName(disk))
        return EINVAL;
    const int descriptor = ::open(DevicePath(disk).c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return errno;
    // errno is taken before close, so a failing close cannot overwrite the ioctl's error.
    const int result = ::ioctl(descriptor, BLKRRPART, 0) == 0 ? 0 : errno;
    ::close(descriptor);
    return result;
}

std::vector<std::string> LinuxDiskTools::MissingFormatTools(FileSystemKind kind)
{
    std::vector<std::string> missing;
    const std::string partitionTool = PartitionTool();
    if (::access(partitionTool.c_str(), X_OK) != 0)
        missing.push_back(partitionTool);
    const std::string fileSystemTool = FileSystemTool(kind);
    // For APFS the list gains a sentence instead of a path, so it is never empty for that kind and
    // a format is refused before it touches the disk.
    if (fileSystemTool.empty())
        missing.push_back("a tool that makes the file system (there is none on Linux)");
    else if (::access(fileSystemTool.c_str(), X_OK) != 0)
        missing.push_back(fileSystemTool);
    return missing;
}

DiskTools& TheDiskTools()
{
    // A function-local static: built once, on the first call, even when several threads call at
    // once.
    static LinuxDiskTools tools;
    return tools;
}

}  // namespace platform
