/*
 * Keeps lists of listeners per folder and tells them when a watched folder changes. Register and
 * UnRegister work on any thread and keep folder paths without a trailing slash. Register adds a
 * folder seen for the first time to mPending and fires mWatchRequest. The watcher thread then
 * moves pending folders into mStreams through mEvents->Watch. On each timeout it pulls changes
 * into mBatches and, once a folder's first change is mLatency old, calls that folder's listeners
 * under mListenerLock. When both locks are needed, mListenerLock is always taken before
 * mPendingLock.
 */
#include "shared/UDirectoryMonitor.h"

#include <algorithm>

#include "shared/UTrace.h"

namespace {

// Folder paths are kept without a trailing "/" (the root folder excepted), as
// the listeners receive them.
std::string FolderKey(const std::string& path)
{
    // Trailing slashes are dropped, but never the last character: "/a/b//" becomes "/a/b", and "/"
    // or "//" becomes "/".
    std::string key = path;
    while (key.size() > 1 && key.back() == '/')
        key.pop_back();
    return key;
}

}  // namespace

UDirectoryMonitor::UDirectoryMonitor(std::unique_ptr<platform::FolderEvents> events, unsigned latency)
    : mEvents(events ? std::move(events) : platform::MakeFolderEvents()), mLatency(latency)
{
    // The event is added in the constructor, before Start, because the loop copies its event list
    // when the body begins.
    mWatchRequest = AddEvent(L"WatchRequest");
}

UDirectoryMonitor::~UDirectoryMonitor()
{
    UThread::StUnkillable unkillable;  // a destructor's lock waits
    // The thread ends before the maps are cleared, so neither HandleEvent nor CollectChanges runs
    // against them; EndThread gives it 1000 ms before killing it.
    EndThread(1000);
    UThread::Locker listenerLock(mListenerLock);
    mListeners.clear();
    UThread::Locker pendingLock(mPendingLock);
    // Each folder still watched is unwatched, so the event source stops reporting for it.
    for (const std::string& path : mStreams)
        mEvents->Unwatch(path);
    mStreams.clear();
    mPending.clear();
}

void UDirectoryMonitor::Register(IDirectoryMonitorListener* listener, const std::string& folderPath)
{
    StTraceFunction trace("UDirectoryMonitor::Register(%s)", folderPath.c_str());
    if (!listener || folderPath.empty()) {
        UTrace::TraceError("CDirectoryMonitor::Register failed to register the listener with folder path %s",
                           folderPath.c_str());
        return;
    }
    // Normalising lets "/x/" and "/x" share one entry and one watch.
    const std::string path = FolderKey(folderPath);
    bool newFolder = false;
    {
        UThread::Locker listenerLock(mListenerLock);
        // operator[] creates an empty vector for an unknown folder, so an empty list here means
        // this is the folder's first listener.
        std::vector<IDirectoryMonitorListener*>& listeners = mListeners[path];
        if (listeners.empty()) {
            UThread::Locker pendingLock(mPendingLock);
            if (std::find(mPending.begin(), mPending.end(), path) == mPending.end())
                mPending.push_back(path);
            newFolder = true;
        }
        if (std::find(listeners.begin(), listeners.end(), listener) != listeners.end())
            return;
        listeners.push_back(listener);
    }
    // The locks are released first: RequestWatch may wait for the watcher thread, and that thread
    // takes mPendingLock in WatchPendingFolders.
    if (newFolder)
        RequestWatch();
    // Outside the lock: the listener reads the folder's present state.
    listener->OnDirectoryChanged(path);
}

void UDirectoryMonitor::UnRegister(IDirectoryMonitorListener* listener, const std::string& folderPath)
{
    StTraceFunction trace("UDirectoryMonitor::UnRegister(%s)", folderPath.c_str());
    if (!listener || folderPath.empty()) {
        UTrace::TraceError("CDirectoryMonitor::UnRegister failed with path %s: Invalid Listener and folder path is empty",
                           folderPath.c_str());
        return;
    }
    const std::string path = FolderKey(folderPath);
    bool found = false;
    {
        UThread::Locker listenerLock(mListenerLock);
        auto entry = mListeners.find(path);
        if (entry != mListeners.end()) {
            std::vector<IDirectoryMonitorListener*>& listeners = entry->second;
            auto at = std::find(listeners.begin(), listeners.end(), listener);
            if (at != listeners.end()) {
                found = true;
                listeners.erase(at);
            }
            if (listeners.empty()) {
                // Forgotten: a later registration watches the folder anew.
                mListeners.erase(entry);
                UThread::Locker pendingLock(mPendingLock);
                mPending.erase(std::remove(mPending.begin(), mPending.end(), path), mPending.end());
                // erase returns 1 only for a folder already watched, so Unwatch runs only for such
                // a folder; a folder still pending is just dropped from mPending.
                if (mStreams.erase(path))
                    mEvents->Unwatch(path);
            }
        }
    }
    if (!found)
        UTrace::TraceError("CDirectoryMonitor::UnRegister failed with path %s, did not find the listener in our list",
                           folderPath.c_str());
}

bool UDirectoryMonitor::Initialize() { return true; }

bool UDirectoryMonitor::HandleEvent(Event* event)
{
    // RunLoop ends the thread when HandleEvent returns false; mWatchRequest is the only event this
    // class adds.
    if (event != mWatchRequest)
        return false;
    WatchPendingFolders();
    // The period is worked out again here, because watching the first folder is what makes
    // NextTimeout give kEventTick instead of kInfinite.
    SetTimeout(NextTimeout());
    return true;
}

unsigned UDirectoryMonitor::HandleTimeoutEvent()
{
    CollectChanges();
    // RunLoop stores this value as the period until the next timeout.
    return NextTimeout();
}

void UDirectoryMonitor::RequestWatch()
{
    // Waiting for the watcher closes the gap between the listener's first
    // look at the folder and the start of its watch; before the thread runs,
    // the request waits for it.
    if (IsRunning())
        DoSynchronousEvent(mWatchRequest);
    else
        FireEvent(mWatchRequest);
}

void UDirectoryMonitor::WatchPendingFolders()
{
    UThread::Locker pendingLock(mPendingLock);
    for (const std::string& path : mPending) {
        // A folder that is already in mStreams is skipped, so Watch is never called twice for it.
        if (!mStreams.insert(path).second)
            continue;
        if (!mEvents->Watch(path))
            UTrace::TraceError("UDirectoryMonitor::WatchDirectoryForMac - failed to start the event stream");
    }
    mPending.clear();
}

void UDirectoryMonitor::CollectChanges()
{
    const auto now = std::chrono::steady_clock::now();
    // emplace leaves an existing entry alone, so a batch keeps the time of its first change. With
    // a latency of 1000, changes at 0 and 600 ms give one notice at the first tick at or after
    // 1000 ms, and a change at 1100 ms starts a new batch.
    for (const std::string& changed : mEvents->TakeChanges())
        mBatches.emplace(FolderKey(changed), now);
    std::vector<std::string> due;
    for (auto batch = mBatches.begin(); batch != mBatches.end();) {
        if (now - batch->second >= mLatency) {
            due.push_back(batch->first);
            batch = mBatches.erase(batch);
        } else {
            ++batch;
        }
    }
    // Notices are sent after the scan, so listener calls never run while mBatches is being
    // iterated.
    for (const std::string& path : due)
        NotifyDirectoryUpdate(path);
}

void UDirectoryMonitor::NotifyDirectoryUpdate(const std::string& path)
{
    UTrace::TraceSimple("UDirectoryMonitor::NotifyDirectoryUpdate, changes found under %s.", path.c_str());
    SendNotificationToListener(path);
}

void UDirectoryMonitor::SendNotificationToListener(const std::string& path)
{
    UThread::Locker listenerLock(mListenerLock);
    auto entry = mListeners.find(path);
    // A changed folder that has no listeners left is dropped without a notice.
    if (entry == mListeners.end())
        return;
    if (entry->second.empty()) {
        UTrace::TraceSimple("UDirectoryMonitor::SendNotificationToListener, fullPath %s. monitor list is empty.",
                            path.c_str());
        return;
    }
    for (IDirectoryMonitorListener* listener : entry->second) {
        try {
            listener->OnDirectoryChanged(path);
        } catch (...) {
            // A throwing listener does not stop the others. A forced unwind is rethrown so that
            // the thread's cancellation can finish.
            if (UThread::IsForcedUnwind())
                throw;
            UTrace::TraceError("UDirectoryMonitor::SendNotificationToListener - a listener of %s failed", path.c_str());
        }
    }
}

unsigned UDirectoryMonitor::NextTimeout()
{
    {
        UThread::Locker pendingLock(mPendingLock);
        // mStreams is read under mPendingLock because Register and UnRegister change it on other
        // threads; mBatches is used only on this thread.
        if (!mStreams.empty())
            return kEventTick;
    }
    // With no folder watched and no batch waiting, the loop waits only for events.
    return mBatches.empty() ? kInfinite : kEventTick;
}
