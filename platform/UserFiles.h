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

// A file that the user gets at a path only once it is complete: it is
// written under a temporary name in the path's own folder and renamed over
// the path by Commit, so that work that fails half-way leaves nothing at the
// path (and never a half-written file in place of the one that was there).
// The folder is held open from Begin on and every step acts relative to it,
// with the user's file-system identity: the kernel applies the user's rights
// (a sticky folder's included), and neither the path's last component nor
// the temporary name is ever followed when it is a link. A file that was
// begun and not committed is removed when the object ends.
class PendingUserFile {
public:
    PendingUserFile() = default;
    ~PendingUserFile();
    PendingUserFile(const PendingUserFile&) = delete;
    PendingUserFile& operator=(const PendingUserFile&) = delete;

    // Begins the file for the absolute path as the user with the uid: the
    // descriptor of the new temporary file (O_EXCL, no link followed, the
    // user's with mode 0600), open for writing; empty on failure, with error
    // holding the reason. What is at the path must be nothing or a regular
    // file that the user may write, and it stays as it is until Commit; the
    // errors are OpenFileForWritingAsUser's (ELOOP for a link, EISDIR for a
    // folder or a path without a file name, EINVAL for anything else that
    // is no regular file, EACCES, EPERM, ...). A file begun before is
    // discarded first.
    Descriptor Begin(const std::string& path, uid_t uid, int& error);
    // Renames the temporary file over the path: 0, or the errno value (the
    // temporary file is then removed). Nothing is pending afterwards.
    int Commit();
    // Removes the temporary file; nothing when no file is pending.
    void Discard();

    bool IsPending() const { return !mTemporary.empty(); }

private:
    Descriptor mFolder;
    std::string mName;
    std::string mTemporary;
    uid_t mUid = kNoUser;
};

}  // namespace platform
