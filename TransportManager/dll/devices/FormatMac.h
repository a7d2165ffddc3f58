#pragma once
// Partitioning, formatting and renaming a LUN's disk with the host's disk
// tools. The disk is named by its BSD name, which on this host is the disk's
// kernel name ("sdb"). A disk that carries the system ("/", "/boot", "/usr",
// "/var" or active swap) is never partitioned, formatted or renamed.
//
// The tools run synchronously on the caller's thread; a format blocks for as
// long as they run.
#include <functional>

#include "platform/DiskTools.h"
#include "platform/HostDisks.h"

// What the disk operations use of the host, and their clock; tests hand in
// fakes.
struct HostDiskServices {
    platform::HostDisks* disks = nullptr;
    platform::DiskTools* tools = nullptr;
    // Waits the number of milliseconds.
    std::function<void(unsigned milliseconds)> sleepMilliseconds;
};

// The host's disks and tools and the real clock.
HostDiskServices DefaultHostDiskServices();

// The longest volume name the tools are given, in bytes (UTF-8); a longer
// one is refused.
inline constexpr size_t kMaxVolumeNameBytes = 255;

// Erases the disk and makes one journaled HFS+ volume with the name on it:
// the disk's volumes are unmounted (as the host's partitioning tool did
// itself), a GPT with one partition is written, and the file system is made
// on that partition. The steps stop at the first that fails, and its status
// is the answer; 0 when all succeeded. A tool that cannot be run answers
// DiskTools::kToolUnavailable before anything is unmounted or run, so the
// disk is left as it was. -1, with nothing run, for a system
// disk, a disk whose medium cannot be opened or has 5 blocks or fewer
// (unless fixedSize skips that check), a volume that will not unmount, or a
// name that is too long. The console user and the skip flag are accepted
// for callers that have them; both forms make the file system here, as a
// disk left without one would be a failure reported as success.
int FormatMacDiskWithDefaults(const char* bsdName, const char* volumeName, bool fixedSize, const char* consoleUser,
                              bool skipFileSystemStep, const HostDiskServices& host = DefaultHostDiskServices());

// Gives the file system on partition 4, 3, 2 or 1 of the disk (the first
// that takes it) the new name: 0, else the status of the last attempt
// (1 when the disk has no such partition). -1 for a system disk or a name
// that is too long.
int RenameMacDiskWithDefaults(const char* bsdName, const char* newName,
                              const HostDiskServices& host = DefaultHostDiskServices());
