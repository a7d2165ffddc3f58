/*
 * Owns at most one POSIX file descriptor, opened by path or taken over from a
 * platform::Descriptor, and keeps the errno of the last failing call for GetLastError. The wide
 * and narrow path overloads all lead into the char* Open, which maps each mode to open flags. Open
 * and Attach refuse while a descriptor is held, so Close (also run by the destructor) must come
 * first before the object is reused.
 */
#include "shared/TWFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileIO.h"
#include "shared/StringConversions.h"

TWFile::~TWFile() { Close(); }

int TWFile::Open(const std::wstring& path, eOpenMode mode) { return Open(toNarrowString(path), mode); }

int TWFile::Open(const wchar_t* path, eOpenMode mode) { return Open(path ? toNarrowString(path) : std::string(), mode); }

int TWFile::Open(const std::string& path, eOpenMode mode) { return Open(path.c_str(), mode); }

int TWFile::Open(const char* path, eOpenMode mode)
{
    // The file already open stays as it was; 1 marks the refusal and is not an errno value.
    if (mFD >= 0) {
        mLastError = 1;
        return 1;
    }
    mLastError = 0;
    int flags;
    switch (mode) {
    case eRead:
        flags = O_RDONLY;
        break;
    case eWrite:
        flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
    case eAppend:
        flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW;
        break;
    case eCreateNew:
        flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
        break;
    default:
        mLastError = EINVAL;
        return mLastError;
    }
    if (!path || !*path) {
        mLastError = ENOENT;
        return mLastError;
    }
    // The call is retried while a signal interrupts it; O_CLOEXEC keeps the descriptor out of any
    // program started by exec.
    int fd;
    do
        fd = open(path, flags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        mLastError = errno;
        // Only a read open resets the size, so after a failed write open GetFileSize still shows
        // an earlier read's size.
        if (mode == eRead)
            mFileSize = 0;
        return mLastError;
    }
    mFD = fd;
    if (mode == eRead) {
        struct stat info{};
        mFileSize = fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    }
    return 0;
}

int TWFile::Attach(platform::Descriptor file)
{
    if (mFD >= 0) {
        mLastError = 1;
        return 1;
    }
    if (file.get() < 0) {
        mLastError = EBADF;
        return mLastError;
    }
    mLastError = 0;
    struct stat info{};
    mFileSize = fstat(file.get(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    // The size is taken while the Descriptor still owns the file; Release then hands ownership to
    // this object.
    mFD = file.Release();
    return 0;
}

int TWFile::Read(void* buffer, uint32_t count, uint32_t* countRead)
{
    mLastError = 0;
    if (countRead)
        *countRead = 0;
    const ssize_t got = platform::ReadSome(mFD, buffer, count);
    if (got < 0) {
        mLastError = errno;
        return mLastError;
    }
    if (countRead)
        *countRead = static_cast<uint32_t>(got);
    return 0;
}

int TWFile::Write(const void* bytes, uint32_t count, uint32_t* countWritten)
{
    if (countWritten)
        *countWritten = 0;
    mLastError = platform::WriteAll(mFD, bytes, count);
    if (mLastError != 0)
        return mLastError;
    if (countWritten)
        *countWritten = count;
    return 0;
}

int64_t TWFile::GetPosition() const
{
    return mFD >= 0 ? static_cast<int64_t>(lseek(mFD, 0, SEEK_CUR)) : -1;
}

int TWFile::TruncateTo(int64_t size)
{
    if (mFD < 0)
        return mLastError = EBADF;
    // The offset moves to the new end so later writes continue there instead of leaving a hole
    // after the cut.
    if (ftruncate(mFD, static_cast<off_t>(size)) != 0 || lseek(mFD, static_cast<off_t>(size), SEEK_SET) < 0)
        return mLastError = errno;
    return mLastError = 0;
}

int TWFile::Close()
{
    mLastError = 0;
    if (mFD >= 0)
        close(mFD);
    mFD = -1;
    return 0;
}
