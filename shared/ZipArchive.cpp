#include "shared/ZipArchive.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/FileIO.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

namespace {

// Files are copied into their entry in pieces of this size, so that a large
// log never has to fit in memory.
constexpr size_t kChunkBytes = 65536;
// An entry this large needs the zip64 records.
constexpr uint64_t kZip64Bytes = 0xFFFFFFFFull;

// minizip's open for a new archive: the file is created or emptied, never
// through a link, and must be a regular file (not a device or a pipe that a
// path could name).
voidpf ZCALLBACK OpenArchiveFile(voidpf, const void* filename, int mode)
{
    if (!filename || (mode & ZLIB_FILEFUNC_MODE_CREATE) == 0)
        return nullptr;
    const int fd = ::open(static_cast<const char*>(filename), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0666);
    if (fd < 0)
        return nullptr;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE* file = ::fdopen(fd, "w+b");
    if (!file)
        ::close(fd);
    return file;
}

// minizip's open for an archive in a file that the caller opened: the
// descriptor waits in the opaque slot, and the stream takes it over.
voidpf ZCALLBACK AdoptArchiveFile(voidpf opaque, const void*, int mode)
{
    auto* file = static_cast<platform::Descriptor*>(opaque);
    if (!file || file->get() < 0 || (mode & ZLIB_FILEFUNC_MODE_CREATE) == 0)
        return nullptr;
    FILE* stream = ::fdopen(file->get(), "wb");
    if (stream)
        file->Release();
    return stream;
}

// The file to add, opened for reading when it is a regular file reached
// without a link; -1 otherwise. O_NONBLOCK keeps a pipe planted at the path
// from holding the open.
int OpenSource(const std::string& path, struct stat& status)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ZipArchive::~ZipArchive()
{
    if (mZip)
        CloseZipFile();
}

int ZipArchive::CreateZipFile(const std::wstring& path) { return Create(path, nullptr); }

int ZipArchive::CreateZipFile(const std::wstring& path, platform::Descriptor file) { return Create(path, &file); }

int ZipArchive::Create(const std::wstring& path, platform::Descriptor* file)
{
    if (mZip)
        CloseZipFile();
    mPath = path;
    const std::string narrow = toNarrowString(path);
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    if (file) {
        functions.zopen64_file = &AdoptArchiveFile;
        functions.opaque = file;
    } else {
        functions.zopen64_file = &OpenArchiveFile;
    }
    mZip = narrow.empty() ? nullptr : zipOpen2_64(narrow.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
    if (!mZip) {
        std::printf("error opening %s\n", narrow.c_str());
        std::fflush(stdout);
        return -1;
    }
    std::printf("creating %s\n", narrow.c_str());
    std::fflush(stdout);
    return 0;
}

int ZipArchive::AddFileToZip(const std::wstring& path)
{
    const std::string narrow = toNarrowString(path);
    const size_t cut = narrow.find_last_of('/');
    return AddFileToZip(path, cut == std::string::npos ? narrow : narrow.substr(cut + 1));
}

int ZipArchive::AddFileToZip(const std::wstring& path, const std::string& entryName)
{
    if (!mZip)
        return kNoArchive;

    struct stat status {};
    const std::string narrow = toNarrowString(path);
    const int fd = narrow.empty() ? -1 : OpenSource(narrow, status);

    zip_fileinfo info{};
    struct tm local {};
    if (fd >= 0 && ::localtime_r(&status.st_mtime, &local)) {
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    const int zip64 = fd >= 0 && static_cast<uint64_t>(status.st_size) >= kZip64Bytes ? 1 : 0;
    int result = zipOpenNewFileInZip64(mZip, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                       Z_DEFAULT_COMPRESSION, zip64);
    if (result != ZIP_OK) {
        if (fd >= 0)
            ::close(fd);
        return result;
    }

    if (fd >= 0) {
        std::vector<char> chunk(kChunkBytes);
        for (;;) {
            const ssize_t got = platform::ReadSome(fd, chunk.data(), chunk.size());
            if (got < 0)
                UTrace::TraceError("ZipArchive::AddFileToZip - reading %s failed with error %d", narrow.c_str(), errno);
            if (got <= 0)
                break;
            result = zipWriteInFileInZip(mZip, chunk.data(), static_cast<unsigned>(got));
            if (result != ZIP_OK)
                break;
        }
        ::close(fd);
    }
    if (result != ZIP_OK)
        return result;
    return zipCloseFileInZip(mZip);
}

int ZipArchive::CloseZipFile()
{
    const int result = zipClose(mZip, nullptr);
    if (result != ZIP_OK) {
        std::printf("error in closing %s\n", toNarrowString(mPath).c_str());
        std::fflush(stdout);
    }
    mZip = nullptr;
    return result;
}
