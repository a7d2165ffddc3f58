/*
 * Keeps the set of watched folders and logs of every Watch and Unwatch call, all under one mutex.
 * Inject queues a change that the next TakeChanges drains, whether or not the folder is watched.
 */
#include "platform/FakeFolderEvents.h"

#include <algorithm>

namespace platform {

bool FakeFolderEvents::Watch(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWatchCalls.push_back(folder);
    // A refused watch is still logged in mWatchCalls but leaves the watched set as it was.
    if (mWatchResult)
        mWatched.insert(folder);
    return mWatchResult;
}

void FakeFolderEvents::Unwatch(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mUnwatchCalls.push_back(folder);
    // Unwatching a folder that isn't watched is still logged.
    mWatched.erase(folder);
}

std::vector<std::string> FakeFolderEvents::TakeChanges()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> changed;
    // Repeats collapse and order of first arrival is kept: Inject a, b, a gives {a, b}.
    for (const std::string& folder : mPending)
        if (std::find(changed.begin(), changed.end(), folder) == changed.end())
            changed.push_back(folder);
    // Clearing the queue means each injected change is reported once.
    mPending.clear();
    return changed;
}

void FakeFolderEvents::Inject(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mPending.push_back(folder);
}

void FakeFolderEvents::SetWatchResult(bool result)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mWatchResult = result;
}

bool FakeFolderEvents::IsWatched(const std::string& folder) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWatched.count(folder) != 0;
}

std::vector<std::string> FakeFolderEvents::WatchCalls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mWatchCalls;
}

std::vector<std::string> FakeFolderEvents::UnwatchCalls() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mUnwatchCalls;
}

}  // namespace platform
