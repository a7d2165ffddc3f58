#pragma once
// Files that the service, running as root, reads on behalf of a client: the
// client names a path, and the service must read it only when the client's
// own user could. The open runs under that user's file-system uid, gid and
// groups, so the kernel applies the user's rights along the whole path; the
// last component is never followed when it is a link, and only a regular
// file is handed back (a FIFO or device never blocks the open).
//
// The credentials change on a short-lived thread of its own, so no other
// thread of the service ever runs with them, and nothing has to be restored.
#include <sys/types.h>

#include <string>

#include "platform/Descriptor.h"

namespace platform {

// Opens the regular file at the absolute path for reading as the user with
// the uid would (O_NOFOLLOW, close-on-exec). On failure the descriptor is
// empty and error holds the reason (errno values: EINVAL for a path that is
// not absolute, ELOOP for a link, EISDIR or EINVAL for anything but a
// regular file, EPERM when the service cannot take the user's rights, or
// what the open itself gave).
Descriptor OpenFileForReadingAsUser(const std::string& path, uid_t uid, int& error);

}  // namespace platform
