#pragma once
// Folders that others may write in, used without letting anybody else put a
// link or a folder of theirs in the service's way. A folder is reached one
// name at a time and held by a descriptor once checked; the files in it are
// then reached relative to that descriptor (openat, fstatat, unlinkat), so
// that no name can be swapped between the check and the use.
//
// Errors are errno values, as in platform/FileIO.h; nothing here traces.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/Descriptor.h"

namespace platform {

// Opens the folder at path (read-only) as the base of the calls relative to
// it, reaching it one name at a time from "/" (or from the current folder for
// a relative path). A name inside a folder that users other than the
// process's user and root may write (its group's or others' write bit, or an
// owner who is neither) must be a real folder, not a link, of the process's
// user or of root; the descriptor holds what was checked. Names inside
// folders that only those two may write are taken as the system resolves
// them, links included (the system's own paths hold some). 0 with folder set;
// ELOOP when such a name is a link, ENOTDIR when it is anything else but a
// folder, EPERM when it is another user's folder (refused, when given, gets
// the path up to that name); or the errno value of the lookup (ENOENT for a
// missing name).
int OpenOwnFolder(const std::string& path, Descriptor& folder, std::string* refused = nullptr);

// The same, making the last folder of the path with the mode (less the
// process's mask) when it is missing; made tells whether it was made here.
int MakeOwnFolder(const std::string& path, mode_t mode, Descriptor& folder, bool& made,
                  std::string* refused = nullptr);

// ReadRegularFile (platform/FileIO.h) for the file of that name in the
// folder of the descriptor.
int ReadRegularFileAt(int folder, const std::string& name, size_t limit, std::string& bytes,
                      struct stat* facts = nullptr);

}  // namespace platform
