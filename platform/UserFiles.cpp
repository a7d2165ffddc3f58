#include "platform/UserFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

namespace {

// The group of a uid that the user database does not know: the kernel's
// overflow group, which owns nothing of consequence.
constexpr gid_t kUnknownUserGroup = 65534;
// A file made for a client is the client's alone: a diagnostics archive
// carries the host's logs.
constexpr mode_t kNewFileMode = 0600;

struct UserGroups {
    bool known = false;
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
    result.known = true;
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

// Runs the work with the user's file-system identity and answers its errno
// value (0 for success); EPERM when the identity cannot be taken, or when
// knownOnly asks for a user that the user database knows and it does not.
int RunAsUser(uid_t uid, bool knownOnly, const std::function<int()>& work)
{
    if (uid == kNoUser)
        return EPERM;
    // Already that user (or root acting for root): nothing to take on.
    if (uid == ::geteuid() && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid)
        return work();

    const UserGroups user = GroupsOf(uid);
    if (knownOnly && !user.known)
        return EPERM;
    int result = 0;
    // Every credential call here is the thread's own: the raw setgroups call
    // (glibc's wrapper would change every thread of the process), setfsgid
    // and setfsuid. The thread ends with them.
    auto body = [&] {
        if (::syscall(SYS_setgroups, user.groups.size(), user.groups.data()) != 0) {
            result = EPERM;
            return;
        }
        ::setfsgid(user.gid);
        ::setfsuid(uid);
        // Both calls answer the previous value; asking again with an invalid
        // id shows whether the change took.
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid ||
            static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != uid) {
            result = EPERM;
            return;
        }
        result = work();
    };
    try {
        std::thread worker(body);
        worker.join();
    } catch (const std::system_error&) {
        return EAGAIN;
    }
    return result;
}

// Opens the path with the flags and keeps the descriptor only for a regular
// file. O_NONBLOCK: opening a FIFO must not wait for the other end; it is
// cleared again on the file handed back.
Descriptor OpenRegularFile(const std::string& path, int flags, int& error)
{
    Descriptor file(
        ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, kNewFileMode));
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
    const int current = ::fcntl(file.get(), F_GETFL);
    if (current >= 0)
        ::fcntl(file.get(), F_SETFL, current & ~O_NONBLOCK);
    error = 0;
    return file;
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

}  // namespace

Descriptor OpenFileForReadingAsUser(const std::string& path, uid_t uid, int& error)
{
    if (!IsAbsolute(path)) {
        error = EINVAL;
        return Descriptor();
    }
    Descriptor result;
    error = RunAsUser(uid, false, [&] {
        int failure = 0;
        result = OpenRegularFile(path, O_RDONLY, failure);
        return failure;
    });
    if (error != 0)
        result.Close();
    return result;
}

Descriptor OpenFileForWritingAsUser(const std::string& path, uid_t uid, UserFileCreation creation, int& error)
{
    if (!IsAbsolute(path)) {
        error = EINVAL;
        return Descriptor();
    }
    Descriptor result;
    error = RunAsUser(uid, true, [&] {
        int failure = 0;
        // Never O_TRUNC: a file that turns out to be no regular file (a
        // device the user may write) is left as it was.
        const int flags = O_WRONLY | O_CREAT | (creation == UserFileCreation::kNew ? O_EXCL : 0);
        result = OpenRegularFile(path, flags, failure);
        if (failure == 0 && creation == UserFileCreation::kReplace && ::ftruncate(result.get(), 0) != 0)
            failure = errno;
        return failure;
    });
    if (error != 0)
        result.Close();
    return result;
}

int RemoveFileAsUser(const std::string& path, uid_t uid)
{
    if (!IsAbsolute(path))
        return EINVAL;
    return RunAsUser(uid, true, [&] { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
}

}  // namespace platform
