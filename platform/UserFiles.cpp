#include "platform/UserFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

// The group of a uid that the user database does not know: the kernel's
// overflow group, which owns nothing of consequence.
constexpr gid_t kUnknownUserGroup = 65534;

struct UserGroups {
    gid_t gid = kUnknownUserGroup;
    std::vector<gid_t> groups;
};

// The user's primary group and the groups the user belongs to; an unknown
// uid gets the overflow group and no other.
UserGroups GroupsOf(uid_t uid)
{
    UserGroups result;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found) {
        result.groups.push_back(result.gid);
        return result;
    }
    result.gid = found->pw_gid;
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        result.groups.resize(static_cast<size_t>(count));
        const int wanted = count;
        if (getgrouplist(found->pw_name, found->pw_gid, result.groups.data(), &count) >= 0) {
            result.groups.resize(static_cast<size_t>(count));
            return result;
        }
        // count now holds the size needed.
        if (count <= wanted)
            count = wanted * 2;
    }
    result.groups.assign(1, result.gid);
    return result;
}

// Opens the path and keeps the descriptor only for a regular file.
Descriptor OpenRegularFile(const std::string& path, int& error)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) {
        error = errno;
        return Descriptor();
    }
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) {
        error = errno;
        return Descriptor();
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return Descriptor();
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    error = 0;
    return file;
}

}  // namespace

Descriptor OpenFileForReadingAsUser(const std::string& path, uid_t uid, int& error)
{
    error = 0;
    if (path.empty() || path[0] != '/') {
        error = EINVAL;
        return Descriptor();
    }
    // Already that user (or root reading for root): nothing to take on.
    if (uid == ::geteuid() && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid)
        return OpenRegularFile(path, error);

    const UserGroups user = GroupsOf(uid);
    Descriptor result;
    int failure = 0;
    // Every credential call here is the thread's own: the raw setgroups call
    // (glibc's wrapper would change every thread of the process), setfsgid
    // and setfsuid. The thread ends with them.
    auto body = [&] {
        if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) {
            failure = EPERM;
            return;
        }
        ::setfsgid(user.gid);
        ::setfsuid(uid);
        // Both calls answer the previous value; asking again with an invalid
        // id shows whether the change took.
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid ||
            static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid) {
            failure = EPERM;
            return;
        }
        result = OpenRegularFile(path, failure);
    };
    try {
        std::thread worker(body);
        worker.join();
    } catch (const std::system_error&) {
        failure = EAGAIN;
    }
    error = failure;
    if (failure != 0)
        result.Close();
    return result;
}

}  // namespace platform
