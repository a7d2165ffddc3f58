#include "platform/UserFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/FileIO.h"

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

// A temporary file beside a file that is being made: hidden, named after
// it (so that one left by a crash tells what it was), with a random part.
// The name keeps room for the rest within the longest name a folder takes.
constexpr size_t kTemporaryBaseBytes = 200;
constexpr int kTemporaryNameTries = 16;

std::string TemporaryNameFor(const std::string& name)
{
    size_t cut = std::min(name.size(), kTemporaryBaseBytes);
    // Never in the middle of a UTF-8 character.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return "." + name.substr(0, cut) + "." + RandomNamePart(8);
}

// Whatever is at the name in the folder may be replaced by the user: nothing,
// or a regular file that the user may write (opened to find out, never
// changed). 0 or the errno value, as OpenRegularFile gives them.
int CheckReplaceable(int folder, const std::string& name)
{
    struct stat status{};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISLNK(status.st_mode))
        return ELOOP;
    if (S_ISDIR(status.st_mode))
        return EISDIR;
    // A device or a FIFO is never opened.
    if (!S_ISREG(status.st_mode))
        return EINVAL;
    Descriptor file(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0)
        return errno;
    if (::fstat(file.get(), &status) != 0)
        return errno;
    return S_ISREG(status.st_mode) ? 0 : EINVAL;
}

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

PendingUserFile::~PendingUserFile() { Discard(); }

Descriptor PendingUserFile::Begin(const std::string& path, uid_t uid, int& error)
{
    Discard();
    mFolder.Close();
    if (!IsAbsolute(path)) {
        error = EINVAL;
        return Descriptor();
    }
    const size_t cut = path.find_last_of('/');
    const std::string folderPath = cut == 0 ? std::string("/") : path.substr(0, cut);
    const std::string name = path.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") {
        error = EISDIR;
        return Descriptor();
    }
    Descriptor folder;
    Descriptor file;
    std::string temporary;
    error = RunAsUser(uid, true, [&] {
        // Only a handle on the folder: the user needs no right to list it.
        folder = Descriptor(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0)
            return errno;
        if (const int refused = CheckReplaceable(folder.get(), name))
            return refused;
        for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
            temporary = TemporaryNameFor(name);
            file = Descriptor(::openat(folder.get(), temporary.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, kNewFileMode));
            if (file.get() >= 0)
                return 0;
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    });
    if (error != 0)
        return Descriptor();
    mFolder = std::move(folder);
    mName = name;
    mTemporary = temporary;
    mUid = uid;
    return file;
}

int PendingUserFile::Commit()
{
    if (!IsPending())
        return ENOENT;
    const int error = RunAsUser(mUid, true, [&] {
        return ::renameat(mFolder.get(), mTemporary.c_str(), mFolder.get(), mName.c_str()) == 0 ? 0 : errno;
    });
    if (error != 0) {
        Discard();
        return error;
    }
    mTemporary.clear();
    mFolder.Close();
    return 0;
}

void PendingUserFile::Discard()
{
    if (!IsPending())
        return;
    RunAsUser(mUid, true, [&] { return ::unlinkat(mFolder.get(), mTemporary.c_str(), 0) == 0 ? 0 : errno; });
    mTemporary.clear();
    mFolder.Close();
}

}  // namespace platform
