/*
 * Mounts SMB shares through the external mount tool, unmounts with umount2, lists network volumes
 * from the host disks and hands folders to a user. It also holds an in-memory fake that records
 * calls and replays scripted results, and a process-wide installed instance. Mount checks the
 * request, looks up the console user and writes a credentials file into a private temporary
 * folder. It then runs the tool with that file and the user's uid and gid, and maps the
 * ProgramResult to a code; the folder is removed when Mount returns.
 */
#include "platform/ShareMounts.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/FileIO.h"
#include "platform/HostDisks.h"
#include "platform/Paths.h"
#include "platform/ProgramRunner.h"

namespace platform {

namespace {

// The mount tool's own time limit; it prompts for nothing.
constexpr std::chrono::seconds kMountLimit{45};

// True for CR, LF or NUL anywhere in the text.
bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n", 0) != std::string::npos || text.find('\0') != std::string::npos; }

bool LookUpUser(const std::string& name, uid_t& uid, gid_t& gid)
{
    if (name.empty())
        return false;
    // sysconf answers -1 when there is no fixed limit; 16384 bytes are used then. A name too long
    // for the buffer (ERANGE) simply fails, with no retry.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An unknown name returns 0 with found null, which also answers false.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

// A private folder holding the credentials file; both go when it ends.
class CredentialsFile {
public:
    CredentialsFile(const std::string& user, const std::string& password)
    {
        std::string pattern = RootedPath(LinuxShareMounts::kCredentialsParent) + "/qvshare.XXXXXX";
        // mkdtemp replaces the six X in place and makes the folder with mode 0700.
        if (!::mkdtemp(pattern.data()))
            return;
        // The folder is recorded as soon as it exists, so the destructor removes it even when the
        // file below fails.
        mFolder = pattern;
        const std::string path = mFolder + "/credentials";
        int error = 0;
        Descriptor file = CreateNewFile(path, 0600, error);
        if (file.get() < 0)
            return;
        const std::string text = "username=" + user + "\npassword=" + password + "\n";
        const bool written = WriteAll(file.get(), text) == 0;
        // A failing close also leaves Path empty.
        const bool closed = file.Close() == 0;
        if (written && closed)
            mPath = path;
    }
    ~CredentialsFile()
    {
        if (mFolder.empty())
            return;
        std::error_code error;
        // The error_code overload swallows removal failures, so the destructor never throws.
        std::filesystem::remove_all(mFolder, error);
    }
    CredentialsFile(const CredentialsFile&) = delete;
    CredentialsFile& operator=(const CredentialsFile&) = delete;

    // Empty when the file could not be written.
    const std::string& Path() const { return mPath; }

private:
    std::string mFolder;
    std::string mPath;
};

// A path of the real file system as the service names it: without the root
// prefix when it lies under it.
std::string UnrootedPath(const std::string& path)
{
    // Example with prefix /r: /r/mnt/a gives /mnt/a, and /r gives /. /rx/a stays as it is because
    // the character after the prefix is not '/'. An empty prefix changes nothing.
    const std::string prefix = RootPrefix();
    if (!prefix.empty() && path.compare(0, prefix.size(), prefix) == 0 &&
        (path.size() == prefix.size() || path[prefix.size()] == '/'))
        return path.size() == prefix.size() ? "/" : path.substr(prefix.size());
    return path;
}

}  // namespace

int LinuxShareMounts::Mount(const ShareMountRequest& request)
{
    if (request.protocol != ShareProtocol::kSMB)
        return kMountNotPossible;
    // The credentials file is line based: a line break would smuggle options.
    if (HasLineBreak(request.nasUser) || HasLineBreak(request.password))
        return kMountNotPossible;
    uid_t uid = 0;
    gid_t gid = 0;
    if (!LookUpUser(request.consoleUser, uid, gid))
        return kMountNotPossible;
    // The account named Everyone logs in as guest.
    const std::string user = request.nasUser == "Everyone" ? "guest" : request.nasUser;
    CredentialsFile credentials(user, request.password);
    if (credentials.Path().empty())
        return kMountNotPossible;
    // No shell runs the tool, so host, share and mount point reach it as single arguments.
    const std::vector<std::string> arguments = {
        RootedPath(kMountTool),
        "//" + request.host + "/" + request.share,
        RootedPath(request.mountPoint),
        "-o",
        "credentials=" + credentials.Path() + ",uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid),
    };
    // The tool is stopped after 45 s, with the default grace between TERM and KILL.
    const ProgramResult result = RunProgram(arguments, kMountLimit);
    if (!result.started)
        return kMountNotPossible;
    if (result.Succeeded())
        return 0;
    // Example: ended by signal 15 gives 143. Stopped at the limit with no signal recorded gives
    // 128 + 9 = 137.
    if (result.timedOut || result.signal != 0)
        return 128 + (result.signal != 0 ? result.signal : 9);
    // An exit status of 0 without success means the end could not be read (error set), which maps
    // to kMountNotPossible.
    return result.exitStatus != 0 ? result.exitStatus : kMountNotPossible;
}

int LinuxShareMounts::Unmount(const std::string& mountPoint)
{
    // Errno on failure, 0 on success.
    return ::umount2(RootedPath(mountPoint).c_str(), 0) == 0 ? 0 : errno;
}

std::vector<MountedShare> LinuxShareMounts::Mounted()
{
    std::vector<MountedShare> shares;
    // Only network volumes are listed, with mount points stripped of the root prefix so they match
    // the names Mount is given.
    for (const HostVolume& volume : TheHostDisks().Volumes()) {
        if (!volume.network)
            continue;
        shares.push_back({UnrootedPath(volume.mountPoint), volume.source, volume.fileSystem});
    }
    return shares;
}

int LinuxShareMounts::GiveToUser(const std::string& folder, const std::string& consoleUser)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (!LookUpUser(consoleUser, uid, gid))
        return ENOENT;
    // O_NOFOLLOW fails with ELOOP on a symlink, and O_DIRECTORY fails with ENOTDIR on a
    // non-directory. fchown then changes exactly the folder that was opened.
    const int fd = ::open(RootedPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int result = ::fchown(fd, uid, gid) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

int FakeShareMounts::Mount(const ShareMountRequest& request)
{
    std::lock_guard<std::mutex> lock(mLock);
    mRequests.push_back(request);
    // Scripted results are used in order; once they run out, every mount succeeds.
    const int result = mNextResult < mResults.size() ? mResults[mNextResult++] : 0;
    if (result == 0)
        mMounted.push_back({request.mountPoint, "//" + request.host + "/" + request.share, "cifs"});
    return result;
}

int FakeShareMounts::Unmount(const std::string& mountPoint)
{
    std::lock_guard<std::mutex> lock(mLock);
    mUnmounts.push_back(mountPoint);
    // Every call is recorded. A scripted error is returned without touching the mounted list;
    // otherwise the first match is removed, and EINVAL is returned when there is none.
    if (mUnmountResult != 0)
        return mUnmountResult;
    for (auto it = mMounted.begin(); it != mMounted.end(); ++it) {
        if (it->mountPoint == mountPoint) {
            mMounted.erase(it);
            return 0;
        }
    }
    return EINVAL;
}

std::vector<MountedShare> FakeShareMounts::Mounted()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mMounted;
}

int FakeShareMounts::GiveToUser(const std::string&, const std::string&)
{
    std::lock_guard<std::mutex> lock(mLock);
    return mGiveResult;
}

std::vector<ShareMountRequest> FakeShareMounts::Requests()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mRequests;
}

std::vector<std::string> FakeShareMounts::Unmounts()
{
    std::lock_guard<std::mutex> lock(mLock);
    return mUnmounts;
}

void FakeShareMounts::ScriptMountResults(std::vector<int> results)
{
    std::lock_guard<std::mutex> lock(mLock);
    mResults = std::move(results);
    // A new script starts again from its first result.
    mNextResult = 0;
}

void FakeShareMounts::SetUnmountResult(int error)
{
    std::lock_guard<std::mutex> lock(mLock);
    mUnmountResult = error;
}

void FakeShareMounts::SetGiveResult(int error)
{
    std::lock_guard<std::mutex> lock(mLock);
    mGiveResult = error;
}

void FakeShareMounts::AddMounted(MountedShare share)
{
    std::lock_guard<std::mutex> lock(mLock);
    mMounted.push_back(std::move(share));
}

namespace {
std::mutex gInstalledLock;
std::shared_ptr<ShareMounts>& Installed()
{
    // Allocated once and never deleted, so it stays usable during static destruction. The Linux
    // mounts are the default.
    static auto* installed = new std::shared_ptr<ShareMounts>(std::make_shared<LinuxShareMounts>());
    return *installed;
}
}  // namespace

ShareMounts& TheShareMounts()
{
    std::lock_guard<std::mutex> lock(gInstalledLock);
    return *Installed();
}

std::shared_ptr<ShareMounts> InstallShareMounts(std::shared_ptr<ShareMounts> mounts)
{
    std::lock_guard<std::mutex> lock(gInstalledLock);
    std::shared_ptr<ShareMounts> previous = Installed();
    // A null argument brings the Linux mounts back. The previous instance is returned so a caller
    // can reinstall it.
    Installed() = mounts ? std::move(mounts) : std::make_shared<LinuxShareMounts>();
    return previous;
}

}  // namespace platform
