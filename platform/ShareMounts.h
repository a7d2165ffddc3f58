#pragma once
// Mounting network shares of NAS units for the console user, unmounting them
// and listing what is mounted. On Linux SMB shares are mounted by mount.cifs
// run from an argument vector (never a shell or sudo) with "//host/share",
// the mount point and the console user's uid and gid; the NAS user and its
// password go to the tool only in a credentials file of mode 0600, made
// with O_EXCL|O_NOFOLLOW in a private folder and removed after the run, so
// that they never show in an argument list or a trace. The guest account
// ("Everyone") logs in as "guest". There is no AFP client on Linux: an AFP
// mount fails at once. Unmounting is umount2; the mounted shares come from
// /proc/self/mountinfo. Paths given and returned are the service's own
// (without the root prefix); the implementation adds the prefix.
//
// The installed instance is process-wide; tests install a fake.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

enum class ShareProtocol { kSMB, kAFP };

struct ShareMountRequest {
    ShareProtocol protocol = ShareProtocol::kSMB;
    std::string consoleUser;  // the mount belongs to this host user
    std::string nasUser;      // "Everyone" for the guest account
    std::string password;     // plain text; never traced
    std::string host;         // network name or dotted address
    std::string share;
    std::string mountPoint;   // an existing folder
};

// One mounted network share.
struct MountedShare {
    std::string mountPoint;  // without the root prefix when it lies under it
    std::string source;      // "//host/share" for SMB
    std::string fileSystem;
};

class ShareMounts {
public:
    // The result of a mount that could not even start (no tool, no AFP
    // client, a login that cannot be passed on, an unknown console user).
    static constexpr int kMountNotPossible = -1;

    virtual ~ShareMounts() = default;
    // 0 when mounted; otherwise the tool's status or kMountNotPossible.
    virtual int Mount(const ShareMountRequest& request) = 0;
    // 0, or the error number.
    virtual int Unmount(const std::string& mountPoint) = 0;
    // The network shares mounted now, in mount order.
    virtual std::vector<MountedShare> Mounted() = 0;
    // Gives the folder (the last component opened without following a
    // link) to the console user: 0, or the error number.
    virtual int GiveToUser(const std::string& folder, const std::string& consoleUser) = 0;
};

class LinuxShareMounts : public ShareMounts {
public:
    static constexpr const char* kMountTool = "/sbin/mount.cifs";
    static constexpr const char* kMountInfoPath = "/proc/self/mountinfo";
    // Where the private credentials folders are made.
    static constexpr const char* kCredentialsParent = "/tmp";

    int Mount(const ShareMountRequest& request) override;
    int Unmount(const std::string& mountPoint) override;
    std::vector<MountedShare> Mounted() override;
    int GiveToUser(const std::string& folder, const std::string& consoleUser) override;
};

// For tests: records every request (password included, so tests can see
// what the tool would have got), answers scripted mount results in turn
// (0 once the script is used up) and keeps a settable mount table; a
// successful mount adds its share to the table, an unmount removes it.
class FakeShareMounts : public ShareMounts {
public:
    int Mount(const ShareMountRequest& request) override;
    int Unmount(const std::string& mountPoint) override;
    std::vector<MountedShare> Mounted() override;
    int GiveToUser(const std::string& folder, const std::string& consoleUser) override;

    std::vector<ShareMountRequest> Requests();
    std::vector<std::string> Unmounts();
    void ScriptMountResults(std::vector<int> results);
    void SetUnmountResult(int error);
    void SetGiveResult(int error);
    void AddMounted(MountedShare share);

private:
    std::mutex mLock;
    std::vector<ShareMountRequest> mRequests;
    std::vector<std::string> mUnmounts;
    std::vector<int> mResults;
    size_t mNextResult = 0;
    int mUnmountResult = 0;
    int mGiveResult = 0;
    std::vector<MountedShare> mMounted;
};

// The installed share mounts (LinuxShareMounts unless a test installed
// another). Install returns the one it replaces; null reinstalls Linux's.
ShareMounts& TheShareMounts();
std::shared_ptr<ShareMounts> InstallShareMounts(std::shared_ptr<ShareMounts> mounts);

}  // namespace platform
