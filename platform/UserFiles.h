#pragma once
// Files that the service, running as root, opens on behalf of a client: the
// client names a path, and the service must read, create or remove it only
// when the client's own user could. The work runs under that user's
// file-system uid, primary group and supplementary groups, so the kernel
// applies the user's rights along the whole path; the last component is
// never followed when it is a link, and only a regular file is handed back
// (a FIFO or device never blocks the open).
//
// The credentials change on a short-lived thread of its own, so no other
// thread of the service ever runs with them, and nothing has to be restored.
// A caller that already is the user (root for root) opens on its own thread.
#include <sys/types.h>

#include <string>

#include "platform/Descriptor.h"

namespace platform {

// The uid that stands for a client whose user could not be found: nothing is
// ever opened for it.
inline constexpr uid_t kNoUser = static_cast<uid_t>(-1);

// Opens the regular file at the absolute path for reading as the user with
// the uid would (O_NOFOLLOW, close-on-exec). On failure the descriptor is
// empty and error holds the reason (errno values: EINVAL for a path that is
// not absolute, ELOOP for a link, EISDIR or EINVAL for anything but a
// regular file, EPERM when the service cannot take the user's rights, or
// what the open itself gave).
Descriptor OpenFileForReadingAsUser(const std::string& path, uid_t uid, int& error);

// How a file is opened for writing.
enum class UserFileCreation {
    kNew,      // only when nothing is at the path yet
    kReplace,  // created when missing, emptied when it is a regular file
};

// Opens the file at the absolute path for writing as the user with the uid
// would (O_NOFOLLOW, close-on-exec); a new file belongs to the user and its
// group with mode 0600. The errors are those of OpenFileForReadingAsUser,
// with EEXIST for kNew when something is there; a uid that the user database
// does not know gets EPERM. Nothing at the path is changed on failure.
Descriptor OpenFileForWritingAsUser(const std::string& path, uid_t uid, UserFileCreation creation, int& error);

// Removes the file (never a folder, never a link's target) at the absolute
// path as the user with the uid would: 0, or the errno value (EPERM for a
// uid that the user database does not know).
int RemoveFileAsUser(const std::string& path, uid_t uid);

}  // namespace platform
