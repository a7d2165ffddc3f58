#include "TMShared/TMUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Paths.h"
#include "shared/UTrace.h"

namespace {

constexpr const char* kUsersFolder = "/home";

// The system's users folder, made when missing (0755, as the system has it).
// 0 or the system error number.
int FindUsersFolder(std::string& path)
{
    path = platform::RootedPath(kUsersFolder);
    struct stat info{};
    if (stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

}  // namespace

int TMUtils::CreateSharedFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0)
        return 0;
    // Widened through a descriptor of the very folder just made, never through
    // a name that someone could have swapped for a link.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int result = fchmod(fd, S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO) == 0 ? 0 : errno;
    close(fd);
    return result;
}

std::string TMUtils::GetAllUsersSharedPath()
{
    std::string users;
    int error = FindUsersFolder(users);
    if (error != 0) {
        UTrace::TraceError("Utils::GetAllUsersSharedPath() - (FSFindFolder) Failed to get the application data folder "
                           "path (error %d).  Defaulting to /",
                           error);
        return platform::RootPrefix();
    }
    std::string path = users + kShared;
    mkdir(path.c_str(), 0700);
    return path;
}

std::string TMUtils::GetMovraPathForAllUsers()
{
    std::string path = GetAllUsersSharedPath() + kMovraDashboard;
    int error = CreateSharedFolder(path);
    if (error != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           error);
    return path;
}

std::string TMUtils::GetDeviceUpgradePathForAllUsers()
{
    std::string path = GetAllUsersSharedPath() + kMovraDashboard + kLocalUpdateInfo_UpdateFolder;
    int error = CreateSharedFolder(path);
    if (error != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           error);
    return path;
}

int TMUtils::SetFileAccessToEveryone(const std::string& path)
{
    // Only a regular file, and the one that was looked at.
    struct stat seen{};
    if (lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return -1;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened{};
    int result = fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
                         fchmod(fd, 0666) == 0
                     ? 0
                     : -1;
    close(fd);
    return result;
}
