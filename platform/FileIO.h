#pragma once
// The file and folder calls that the rest of the service makes, each done
// once and done whole: reads and writes go on after interruptions and short
// counts, names are never followed when they are links (except where a
// function says so), and every descriptor is close-on-exec.
//
// Errors are errno values: a function gives 0 or the errno value of the call
// that failed (also left in errno). Nothing here traces: the callers say what
// failed in their own words.
//
//   WriteAll            every byte to a descriptor (a file or a pipe)
//   ReadSome/ReadSomeAt one read of up to a count, at the descriptor's offset
//                       or at a given one
//   ReadAll             a descriptor to its end, up to a limit (EFBIG beyond)
//   ReadRegularFile     a whole regular file by name, up to a limit
//   CreateNewFile       a file made new, never over anything already there
//   ReplaceFile         a file's whole content swapped at once: written to a
//                       temporary in the same folder, synced, renamed over
//                       the file and the folder synced; a failure leaves the
//                       old file as it was
//   LookAt, MakeFolder, RemoveFolder, SetFolderMode, SetRegularFileMode
//                       what is at a name, and the few folder and mode changes
//   RandomNamePart      letters and digits for a name others cannot foresee
//
// Every function may be called from any thread; none keeps state.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Descriptor.h"

namespace platform {

// Writes all count bytes to fd: 0, or the errno value (EIO for a write that
// takes nothing without an error, which trying again would never end).
int WriteAll(int fd, const void* bytes, size_t count);
inline int WriteAll(int fd, std::string_view bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

// One read of up to count bytes from fd (at its offset, or at the given
// offset without moving it), tried again when interrupted: the count read,
// 0 at the end, or -1 with errno set.
ssize_t ReadSome(int fd, void* buffer, size_t count);
ssize_t ReadSomeAt(int fd, void* buffer, size_t count, uint64_t offset);

// Reads fd to its end into bytes (replacing what was there): 0; EFBIG when it
// holds more than limit bytes (bytes then holds the first limit bytes and a
// little more, read before the excess showed); or the read's errno value.
int ReadAll(int fd, std::string& bytes, size_t limit);

// Reads the whole regular file at path, at most limit bytes, into bytes. The
// name is never followed as a link (ELOOP), and opening never waits on a
// FIFO or device: anything but a regular file is EINVAL. A file larger than
// limit is not read at all: EFBIG. When facts is given it gets the opened
// file's status (owner, mode, size) whenever the file could be opened.
int ReadRegularFile(const std::string& path, size_t limit, std::string& bytes, struct stat* facts = nullptr);

// Makes a new file at path for writing with the mode (less the process's
// mask), only when nothing is there yet: EEXIST for anything at the name, a
// link included, which is never followed. On failure the descriptor is empty
// and error holds the reason.
Descriptor CreateNewFile(const std::string& path, mode_t mode, int& error);

// Replaces the file at path with bytes, the file getting exactly the mode.
// The temporary ("<path>.XXXXXX") is made new beside it, written, synced and
// renamed over the name (a link at the name is replaced, not followed), and
// the folder is synced so that the rename lasts. Before the rename any
// failure removes the temporary and leaves the old file untouched; a failure
// to sync the folder is given too, with the new content already in place.
int ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

// length letters and digits (a-z, A-Z, 0-9) drawn from the system's random
// source: the part of a new file's name that others who may write the
// folder cannot foresee (the file is still made with O_EXCL).
std::string RandomNamePart(size_t length);

// What is at a name.
enum class PathKind {
    kFolder,
    kFile,   // a regular file
    kLink,   // a symbolic link (only when links are not followed)
    kOther,  // a FIFO, socket or device
};

// The kind of what is at path: 0 with kind set, or the errno value of the
// lookup (ENOENT when nothing is there). A link at path itself is reported
// as kLink unless followLink is true, when its target counts.
int LookAt(const std::string& path, PathKind& kind, bool followLink = false);

// Makes the folder (mode less the process's mask): 0, or the errno value
// (EEXIST when anything is already there).
int MakeFolder(const std::string& path, mode_t mode);

// Removes the empty folder at path: 0, or the errno value (ENOTDIR for
// anything but a folder, a link to one included).
int RemoveFolder(const std::string& path);

// Gives the folder, or the regular file, at path exactly the mode, through a
// descriptor of the very thing looked at, so that a link or a name swapped
// meanwhile is never followed: 0, or the errno value (ENOTDIR, or EINVAL for
// a file, when something else is there).
int SetFolderMode(const std::string& path, mode_t mode);
int SetRegularFileMode(const std::string& path, mode_t mode);

}  // namespace platform
