#pragma once
// Folder events for tests.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/FolderEvents.h"

namespace platform {

// For tests: reports whatever the test injects, as a raw event source does,
// whether or not the folder is watched, and records the watch calls.
class FakeFolderEvents : public FolderEvents {
public:
    bool Watch(const std::string& folder) override;
    void Unwatch(const std::string& folder) override;
    std::vector<std::string> TakeChanges() override;

    // A change reported for the folder at the next TakeChanges.
    void Inject(const std::string& folder);
    // What the next Watch answers (true by default).
    void SetWatchResult(bool result);

    bool IsWatched(const std::string& folder) const;
    // Every Watch and Unwatch call so far, in order.
    std::vector<std::string> WatchCalls() const;
    std::vector<std::string> UnwatchCalls() const;

private:
    mutable std::mutex mMutex;
    std::set<std::string> mWatched;
    std::vector<std::string> mPending;
    std::vector<std::string> mWatchCalls;
    std::vector<std::string> mUnwatchCalls;
    bool mWatchResult = true;
};

}  // namespace platform
