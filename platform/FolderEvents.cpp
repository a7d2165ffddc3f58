#include "platform/FolderEvents.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace platform {

namespace {

// One mask for every watch: the kernel keeps one watch per folder and a
// second add would replace the mask of the first.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kGoneMask = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// Things that can bring a missing folder nearer when they happen in the
// parent that stands in for it.
constexpr uint32_t kArrivalMask = IN_CREATE | IN_MOVED_TO;
// Tries to catch up with a path that is being created while it is placed.
constexpr int kMaxPlaceRounds = 64;

std::string ParentOf(const std::string& path)
{
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos)
        return ".";
    if (cut == 0)
        return "/";
    return path.substr(0, cut);
}

bool IsTop(const std::string& path) { return path == "/" || path == "." || path.empty(); }

bool IsFolder(const std::string& path)
{
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class InotifyFolderEvents : public FolderEvents {
public:
    InotifyFolderEvents() : mFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    ~InotifyFolderEvents() override
    {
        if (mFd >= 0)
            close(mFd);
    }

    bool Watch(const std::string& folder) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFd < 0)
            return false;
        auto found = mFolders.find(folder);
        if (found != mFolders.end())
            return found->second.wd >= 0;
        mFolders[folder] = Folder{};
        Place(folder, false);
        if (mFolders[folder].wd < 0) {
            mFolders.erase(folder);
            return false;
        }
        return true;
    }

    void Unwatch(const std::string& folder) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mFolders.find(folder);
        if (found == mFolders.end())
            return;
        if (found->second.wd >= 0)
            Release(found->second.wd, folder);
        mFolders.erase(found);
        mChanged.erase(folder);
    }

    std::vector<std::string> TakeChanges() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mFd >= 0)
            Drain();
        std::vector<std::string> changed(mChanged.begin(), mChanged.end());
        mChanged.clear();
        return changed;
    }

private:
    struct Folder {
        int wd = -1;
        // The watch is on the folder itself, not on a parent standing in.
        bool armed = false;
    };
    struct WatchRecord {
        std::set<std::string> users;
    };

    // Watches the folder itself when it exists, else its nearest existing
    // parent. With report, a folder that has just appeared counts as changed.
    void Place(const std::string& folder, bool report)
    {
        Folder& entry = mFolders[folder];
        const bool wasArmed = entry.armed;
        bool armed = false;
        for (int round = 0; round < kMaxPlaceRounds; ++round) {
            std::string target = folder;
            std::string below;
            int wd;
            for (;;) {
                wd = inotify_add_watch(mFd, target.c_str(), kWatchMask);
                if (wd >= 0 || IsTop(target))
                    break;
                below = target;
                target = ParentOf(target);
            }
            // Count the new watch before letting go of the old one: both may
            // be the same kernel watch.
            if (wd >= 0)
                mWatches[wd].users.insert(folder);
            if (entry.wd >= 0 && entry.wd != wd)
                Release(entry.wd, folder);
            entry.wd = wd;
            armed = wd >= 0 && below.empty();
            // The step below the stand-in may have been made between the
            // failed watch on it and the watch on its parent: that arrival
            // would never be reported, so look again.
            if (wd < 0 || armed || !IsFolder(below))
                break;
        }
        entry.armed = armed;
        if (report && armed && !wasArmed)
            mChanged.insert(folder);
    }

    void Release(int wd, const std::string& folder)
    {
        auto found = mWatches.find(wd);
        if (found == mWatches.end())
            return;
        found->second.users.erase(folder);
        if (found->second.users.empty()) {
            inotify_rm_watch(mFd, wd);
            mWatches.erase(found);
        }
    }

    void Drain()
    {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        std::set<std::string> replace;
        for (;;) {
            ssize_t length = read(mFd, buffer, sizeof buffer);
            if (length < 0 && errno == EINTR)
                continue;
            if (length <= 0)
                break;
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                Handle(*event, replace);
            }
        }
        for (const std::string& folder : replace)
            if (mFolders.count(folder))
                Place(folder, true);
    }

    void Handle(const inotify_event& event, std::set<std::string>& replace)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            // Events were lost: every folder may have changed, and a missing
            // one may have appeared.
            for (auto& [folder, entry] : mFolders) {
                if (entry.armed)
                    mChanged.insert(folder);
                replace.insert(folder);
            }
            return;
        }
        auto found = mWatches.find(event.wd);
        if (found == mWatches.end())
            return;
        const bool gone = (event.mask & kGoneMask) != 0;
        const bool named = event.len > 0 && event.name[0] != '\0';
        for (const std::string& folder : found->second.users) {
            Folder& entry = mFolders[folder];
            if (entry.armed && entry.wd == event.wd) {
                // Something directly inside it, or the folder itself went
                // away (its contents with it).
                if (named || gone)
                    mChanged.insert(folder);
                if (gone)
                    replace.insert(folder);
            } else if (gone || (event.mask & kArrivalMask)) {
                replace.insert(folder);
            }
        }
        if (event.mask & IN_IGNORED) {
            // The kernel has dropped the watch; it must not be removed again.
            for (const std::string& folder : found->second.users) {
                Folder& entry = mFolders[folder];
                if (entry.wd == event.wd) {
                    entry.wd = -1;
                    entry.armed = false;
                }
            }
            mWatches.erase(found);
        }
    }

    std::mutex mMutex;
    int mFd;
    std::map<std::string, Folder> mFolders;
    std::map<int, WatchRecord> mWatches;
    std::set<std::string> mChanged;
};

}  // namespace

std::unique_ptr<FolderEvents> MakeFolderEvents() { return std::make_unique<InotifyFolderEvents>(); }

}  // namespace platform
