/*
 * Wraps POSIX file and folder calls so that each one finishes whole or gives back an errno value.
 * The read and write loops retry after EINTR and short counts. ReadRegularFileAt and
 * SetRegularFileMode check the thing they opened through fstat, not the name. ReplaceFile swaps
 * content through a synced temporary, a rename and a folder sync. WalkToFolder opens a path one
 * name at a time with openat, holding a descriptor to the folder reached so far. No function keeps
 * state between calls.
 */
#include "platform/FileIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "platform/OwnFolders.h"

namespace platform {

namespace {

// The folder that holds path ("." for a bare name).
std::string FolderOf(const std::string& path)
{
    // For example, "a/b/c" gives "a/b", "/x" gives "/" (the slash is at 0), and "name" gives ".".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Used where this code picks the error itself rather than a failed call. Setting errno as well
// keeps the return value and errno the same for callers that read either.
int Failed(int error)
{
    errno = error;
    return error;
}

}  // namespace

int WriteAll(int fd, const void* bytes, size_t count)
{
    const char* data = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < count) {
        // A write may take fewer bytes than asked, so each pass resumes at data + done. For
        // example, with count 10 and put 4, the next pass writes 6 bytes from offset 4.
        const ssize_t put = ::write(fd, data + done, count - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (put == 0)
            return Failed(EIO);
        done += static_cast<size_t>(put);
    }
    return 0;
}

ssize_t ReadSome(int fd, void* buffer, size_t count)
{
    for (;;) {
        const ssize_t got = ::read(fd, buffer, count);
        // EINTR is retried. Any other failure returns -1 with read's errno left in place.
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

ssize_t ReadSomeAt(int fd, void* buffer, size_t count, uint64_t offset)
{
    for (;;) {
        // pread leaves the descriptor's own offset where it was.
        const ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

int ReadAll(int fd, std::string& bytes, size_t limit)
{
    bytes.clear();
    // Each call reads at most 64 KiB into this stack buffer.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ReadSome(fd, buffer, sizeof buffer);
        if (got < 0)
            return errno;
        if (got == 0)
            return 0;
        bytes.append(buffer, static_cast<size_t>(got));
        // The check comes after the append. With limit 100 and a 150-byte file, one read gives 150
        // bytes and EFBIG follows with all 150 held. A file of exactly 100 bytes passes, and the
        // next read's 0 ends it with success.
        if (bytes.size() > limit)
            return Failed(EFBIG);
    }
}

int ReadRegularFile(const std::string& path, size_t limit, std::string& bytes, struct stat* facts)
{
    // AT_FDCWD resolves a relative path from the current working directory, as open does.
    return ReadRegularFileAt(AT_FDCWD, path, limit, bytes, facts);
}

int ReadRegularFileAt(int folder, const std::string& name, size_t limit, std::string& bytes, struct stat* facts)
{
    bytes.clear();
    // Non-blocking, so that a FIFO at the name cannot hold the open; the flag
    // does nothing to the reads of a regular file.
    Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // With O_NOFOLLOW, a link at the name makes the open fail with ELOOP.
    if (file.get() < 0)
        return errno;
    struct stat status {};
    // fstat on the descriptor describes the file actually opened, whatever is at the name now.
    if (::fstat(file.get(), &status) != 0)
        return errno;
    // facts is filled before the type and size checks, so the caller gets the status even when
    // EINVAL or EFBIG follows.
    if (facts)
        *facts = status;
    if (!S_ISREG(status.st_mode))
        return Failed(EINVAL);
    // The size is checked before any read. ReadAll still enforces limit in case the file grows
    // while it is read.
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > limit)
        return Failed(EFBIG);
    return ReadAll(file.get(), bytes, limit);
}

Descriptor CreateNewFile(const std::string& path, mode_t mode, int& error)
{
    error = 0;
    for (;;) {
        // O_CREAT with O_EXCL fails with EEXIST when anything is at the name, including a dangling
        // link. Only EINTR makes the loop try again.
        Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() >= 0)
            return file;
        if (errno != EINTR) {
            error = errno;
            return Descriptor();
        }
    }
}

int ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode)
{
    // mkostemp replaces the six X's with unique characters and creates the file exclusively. The
    // temporary sits beside path, so the rename stays within one folder.
    std::string temporary = path + ".XXXXXX";
    Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0)
        return errno;
    // fchmod sets the mode exactly, without the process mask.
    int error = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
    if (error == 0)
        error = WriteAll(file.get(), bytes);
    if (error == 0 && ::fsync(file.get()) != 0)
        error = errno;
    // A close failure counts only when no earlier step failed, so the first error is the one
    // given.
    if (file.Close() != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    // unlink may change errno, so Failed puts the saved error back into errno after the temporary
    // is removed.
    if (error != 0) {
        ::unlink(temporary.c_str());
        return Failed(error);
    }
    // The rename itself lasts only once the folder is on disk.
    Descriptor folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0)
        return errno;
    return 0;
}

std::string RandomNamePart(size_t length)
{
    // sizeof kLetters - 1 leaves out the terminating NUL, giving 62 choices per character.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::string part;
    part.reserve(length);
    for (size_t i = 0; i < length; ++i)
        part += kLetters[source() % (sizeof kLetters - 1)];
    return part;
}

int LookAt(const std::string& path, PathKind& kind, bool followLink)
{
    struct stat status {};
    // lstat reports a link at path itself; stat reports its target.
    if ((followLink ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0)
        return errno;
    if (S_ISDIR(status.st_mode))
        kind = PathKind::kFolder;
    else if (S_ISREG(status.st_mode))
        kind = PathKind::kFile;
    else if (S_ISLNK(status.st_mode))
        kind = PathKind::kLink;
    else
        kind = PathKind::kOther;
    return 0;
}

int MakeFolder(const std::string& path, mode_t mode) { return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno; }

int RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }

int SetFolderMode(const std::string& path, mode_t mode)
{
    // O_NOFOLLOW with O_DIRECTORY makes a link at the name, or anything but a folder, fail the
    // open. fchmod then changes exactly the folder that was opened.
    Descriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return errno;
    return ::fchmod(folder.get(), mode) == 0 ? 0 : errno;
}

int SetRegularFileMode(const std::string& path, mode_t mode)
{
    struct stat seen {};
    // The name is checked with lstat before opening, so a FIFO or device is never opened.
    if (::lstat(path.c_str(), &seen) != 0)
        return errno;
    if (!S_ISREG(seen.st_mode))
        return Failed(EINVAL);
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return errno;
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        return errno;
    // A different device or inode means the name was swapped between the lstat and the open, so
    // nothing is changed.
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return Failed(EINVAL);
    return ::fchmod(file.get(), mode) == 0 ? 0 : errno;
}

namespace {

// Whether users other than this process's user and root may add, remove or
// rename names in the folder.
bool OthersMayWrite(const struct stat& folder)
{
    const uid_t self = ::geteuid();
    // For example, a folder of mode 0755 owned by this user gives false, mode 0775 gives true, and
    // mode 0755 owned by another non-root user gives true.
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != self && folder.st_uid != 0);
}

// Takes the name in the folder (held by current) as the next folder of a
// walk: checked when others may write the folder (see OpenOwnFolder). The
// last folder is opened for reading, the others only as a place to go on
// from.
int StepInto(Descriptor& current, const std::string& name, bool last, mode_t mode, bool make, bool& made)
{
    struct stat holder {};
    if (::fstat(current.get(), &holder) != 0)
        return errno;
    // Whether a step is checked depends on the folder that holds the name. Steps to ".." are never
    // checked.
    const bool checked = name != ".." && OthersMayWrite(holder);
    if (make) {
        // EEXIST lets an existing folder be used. made turns true only when this call created the
        // folder and is never set back to false here.
        if (::mkdirat(current.get(), name.c_str(), mode) == 0)
            made = true;
        else if (errno != EEXIST)
            return errno;
    }
    // An O_PATH descriptor serves only as the base for the next openat and fstat.
    int flags = O_DIRECTORY | O_CLOEXEC | (last ? O_RDONLY : O_PATH);
    if (checked) {
        struct stat seen {};
        // AT_SYMLINK_NOFOLLOW inspects the name itself, so a link there is refused rather than
        // followed.
        if (::fstatat(current.get(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (S_ISLNK(seen.st_mode))
            return Failed(ELOOP);
        if (!S_ISDIR(seen.st_mode))
            return Failed(ENOTDIR);
        // O_NOFOLLOW also fails the open if the name became a link after the fstatat.
        flags |= O_NOFOLLOW;
    }
    Descriptor next(::openat(current.get(), name.c_str(), flags));
    if (next.get() < 0)
        return errno;
    struct stat status {};
    if (::fstat(next.get(), &status) != 0)
        return errno;
    // This check runs for unchecked steps too, which may have followed a link.
    if (!S_ISDIR(status.st_mode))
        return Failed(ENOTDIR);
    if (checked && status.st_uid != ::geteuid() && status.st_uid != 0)
        return Failed(EPERM);
    current = std::move(next);
    return 0;
}

int WalkToFolder(const std::string& path, bool makeLast, mode_t mode, Descriptor& folder, bool& made,
                 std::string* refused)
{
    // The outputs are reset first, so a failure leaves folder empty and made false unless the last
    // step created it.
    made = false;
    folder.Close();
    if (path.empty())
        return Failed(ENOENT);
    const bool absolute = path.front() == '/';
    std::vector<std::string> names;
    // Empty names (from doubled or trailing slashes) and "." are dropped, while ".." is kept. For
    // example, "/a//b/./c/" gives a, b and c. The bound start <= size lets the piece after the
    // last slash be seen.
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(std::move(name));
        start = end + 1;
    }
    // A path of only slashes leaves names empty, so the result is "/" or "." itself, opened for
    // reading.
    Descriptor current(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0)
        return errno;
    // reached grows to "/a/b" or "./a/b", which is the path handed to refused.
    std::string reached = absolute ? "" : ".";
    for (size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        reached += "/" + names[i];
        // Only the last name may be created, and only when makeLast is set.
        const int error = StepInto(current, names[i], last, mode, makeLast && last, made);
        if (error != 0) {
            // refused is set only for the refusals above, not for errors such as ENOENT or EACCES.
            if (refused && (error == ELOOP || error == ENOTDIR || error == EPERM))
                *refused = reached;
            return Failed(error);
        }
    }
    folder = std::move(current);
    return 0;
}

}  // namespace

int OpenOwnFolder(const std::string& path, Descriptor& folder, std::string* refused)
{
    bool made = false;
    // The mode is unused because nothing is made.
    return WalkToFolder(path, false, 0, folder, made, refused);
}

int MakeOwnFolder(const std::string& path, mode_t mode, Descriptor& folder, bool& made, std::string* refused)
{
    return WalkToFolder(path, true, mode, folder, made, refused);
}

}  // namespace platform
