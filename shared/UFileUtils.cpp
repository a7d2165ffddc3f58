/*
 * Path and file helpers built on POSIX calls and std::filesystem. Each wide form converts to
 * narrow and calls the narrow one. Temporary files go under one per-process folder held by a
 * function-static PrivateTempFolder, which is checked again on every Get. GetTempFilePath and
 * UTempFolder cut each name down to its last component with LastPathComponent before joining it to
 * a folder. UTempFolder makes one mkdtemp subfolder per job and removes it recursively when the
 * object is destroyed.
 */
#include "shared/UFileUtils.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/Paths.h"
#include "shared/StringConversions.h"

namespace {

namespace fs = std::filesystem;

// The process's private temporary folder. Its name cannot be guessed and no
// one else may write into it, so the fixed file names that the service uses
// for its temporary files cannot be planted or linked in advance.
class PrivateTempFolder {
public:
    ~PrivateTempFolder()
    {
        // Only when empty: a file still in use stays where it is.
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mFolder.empty())
            rmdir(mFolder.c_str());
    }

    std::string Get()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::string base = platform::RootedPath("/tmp");
        // A different base from RootedPath, or a folder that fails the checks, drops the old
        // folder and makes a fresh one.
        if (base != mBase || !StillOurs()) {
            mFolder.clear();
            mBase = base;
            // A private root in tests may not have its own temporary folder.
            if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
                return std::string();
            // mkdtemp replaces the trailing X's in place, through data(), and creates the folder
            // with mode 0700.
            std::string pattern = base + "/qvservice.XXXXXX";
            if (!mkdtemp(pattern.data()))
                return std::string();
            mFolder = pattern;
        }
        // After a failure mFolder stays empty, so the next call tries again.
        return mFolder;
    }

private:
    // Temporary folders get cleaned by the system: look again every time.
    bool StillOurs() const
    {
        if (mFolder.empty())
            return false;
        struct stat info{};
        // lstat makes a link at the path fail S_ISDIR. Mode 0755 gives 0755 & 077 = 055, which is
        // not zero, so that folder is rejected and a new one is made.
        return lstat(mFolder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
               (info.st_mode & 077) == 0;
    }

    std::mutex mMutex;
    std::string mBase;
    std::string mFolder;
};

PrivateTempFolder& TempFolder()
{
    // A function static is built on first use, and C++ makes that construction thread-safe.
    static PrivateTempFolder folder;
    return folder;
}

bool Exists(const std::string& path)
{
    struct stat info{};
    // stat follows links, so a dangling link counts as missing.
    return !path.empty() && stat(path.c_str(), &info) == 0;
}

}  // namespace

bool UFileUtils::FileExists(const std::wstring& path) { return FileExists(toNarrowString(path)); }

bool UFileUtils::FileExists(const std::string& path) { return Exists(path); }

bool UFileUtils::RemoveFile(const std::wstring& path) { return RemoveFile(toNarrowString(path)); }

bool UFileUtils::RemoveFile(const std::string& path)
{
    if (path.empty())
        return false;
    std::error_code error;
    // symlink_status counts a dangling link as present so it can be removed; a status error makes
    // exists false.
    if (!fs::exists(fs::symlink_status(path, error)))
        return false;
    fs::remove_all(path, error);
    return !error;
}

bool UFileUtils::RemoveFolder(const std::wstring& path) { return RemoveFolder(toNarrowString(path)); }

bool UFileUtils::RemoveFolder(const std::string& path)
{
    if (!path.empty())
        std::remove(path.c_str());
    return true;
}

bool UFileUtils::RenameFile(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty())
        return false;
    // Only EXDEV, a move across file systems, goes on to the copy; any other rename error is
    // final.
    if (rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    // Another file system: copy, then remove the original.
    std::error_code error;
    fs::file_status status = fs::symlink_status(from, error);
    if (error)
        return false;
    if (fs::is_directory(status))
        fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    else if (fs::is_symlink(status))
        fs::copy_symlink(from, to, error);
    else
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
    if (error)
        return false;
    // The original is removed only after the whole copy has succeeded.
    fs::remove_all(from, error);
    return !error;
}

std::wstring UFileUtils::PathWithComponents(const std::wstring& folder, const std::wstring& name)
{
    if (folder.empty())
        return name;
    if (name.empty())
        return folder;
    if (folder.back() == L'/')
        return folder + name;
    return folder + L"/" + name;
}

// The narrow forms work on the bytes: a file name need not be valid UTF-8.
std::string UFileUtils::PathWithComponents(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (name.empty())
        return folder;
    if (folder.back() == '/')
        return folder + name;
    return folder + "/" + name;
}

std::string UFileUtils::GetPrivateTempFolder() { return TempFolder().Get(); }

std::string UFileUtils::LastPathComponent(const std::string& name)
{
    // "a/b/c" gives "c", "dir/" gives "", and a name without a slash is kept whole.
    const size_t cut = name.find_last_of('/');
    std::string leaf = cut == std::string::npos ? name : name.substr(cut + 1);
    // A zero byte is refused because the C calls that take the path would stop at it.
    if (leaf == "." || leaf == ".." || leaf.find('\0') != std::string::npos)
        leaf.clear();
    return leaf;
}

std::string UFileUtils::GetTempFilePath(const std::string& name)
{
    // The name is checked before the folder is made, so a bad name creates nothing; "../../x"
    // gives "<folder>/x".
    const std::string leaf = LastPathComponent(name);
    if (leaf.empty())
        return std::string();
    std::string folder = GetPrivateTempFolder();
    if (folder.empty())
        return std::string();
    return folder + "/" + leaf;
}

std::wstring UFileUtils::GetTempFilePath(const std::wstring& name)
{
    std::string narrow = toNarrowString(name);
    // An empty conversion returns the empty text without calling the narrow form.
    if (narrow.empty())
        return std::wstring();
    return toWideString(GetTempFilePath(narrow));
}

bool UFileUtils::IsSubfolder(const std::wstring& path, const std::wstring& folder)
{
    if (path.empty() || folder.empty())
        return false;
    std::wstring fullPath = path.back() == L'/' ? path : path + L"/";
    std::wstring fullFolder = folder.back() == L'/' ? folder : folder + L"/";
    return fullPath.find(fullFolder) != std::wstring::npos;
}

bool UFileUtils::IsSubfolder(const std::string& path, const std::string& folder)
{
    if (path.empty() || folder.empty())
        return false;
    // The added "/" stops "/a/bc" from matching folder "/a/b", because "/a/bc/" does not contain
    // "/a/b/".
    std::string fullPath = path.back() == '/' ? path : path + "/";
    std::string fullFolder = folder.back() == '/' ? folder : folder + "/";
    return fullPath.find(fullFolder) != std::string::npos;
}

UTempFolder::UTempFolder()
{
    // Each job folder sits inside the one private folder; without that folder, mPath stays empty.
    const std::string base = UFileUtils::GetPrivateTempFolder();
    if (base.empty())
        return;
    std::string pattern = base + "/job.XXXXXX";
    if (mkdtemp(pattern.data()))
        mPath = pattern;
}

UTempFolder::~UTempFolder()
{
    // RemoveFile deletes the folder together with everything still in it.
    if (!mPath.empty())
        UFileUtils::RemoveFile(mPath);
}

std::string UTempFolder::GetFilePath(const std::string& name) const
{
    const std::string leaf = UFileUtils::LastPathComponent(name);
    if (mPath.empty() || leaf.empty())
        return std::string();
    return mPath + "/" + leaf;
}

std::string UTempFolder::CreateFile(const std::string& name) const
{
    const std::string path = GetFilePath(name);
    if (path.empty())
        return std::string();
    // O_EXCL with O_CREAT fails when any entry is already there, a dangling link included. Mode
    // 0600 limits the file to its owner, and O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::string();
    // Only the file is needed, so the descriptor is closed at once and the writer reopens it by
    // path.
    close(fd);
    return path;
}
