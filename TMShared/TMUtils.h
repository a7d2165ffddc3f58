#pragma once
// The service's shared folders. The users folder is "/home" under the root
// prefix (platform::RootedPath); the all-users folder is "/Shared" in it, and
// the product folder "/Movra Dashboard" in that, holding "Logs", "settings"
// and "updates".
//
// Folders the service creates for everybody are sticky (1777): every user may
// add files, and nobody may remove or rename another's. A folder that was
// already there keeps its permissions.
#include <string>

#include "shared/SharedFolders.h"

class TMUtils {
public:
    // The users folder + "/Shared", made 0700 when missing. When the users
    // folder cannot be found or made: an error line and the root of the
    // file system view (empty without a root prefix).
    static std::string GetAllUsersSharedPath();
    // The all-users folder + "/Movra Dashboard", made when missing (and then
    // opened to everybody). The path is returned in every case.
    static std::string GetMovraPathForAllUsers();
    // The product folder + "/updates", made (and opened to everybody) only
    // when the product folder exists.
    static std::string GetDeviceUpgradePathForAllUsers();
    // A file readable and writable by everybody (0666); 0, or -1 when that
    // fails (a link at the path is refused).
    static int SetFileAccessToEveryone(const std::string& path);

    // Makes the folder with 0700 when it is missing; a folder made here is
    // then made sticky and open to everybody (1777). 0 when nothing had to
    // be widened or widening worked, else the system error number of the
    // widening. Parents are not made.
    static int CreateSharedFolder(const std::string& path);
};
