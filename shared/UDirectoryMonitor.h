#pragma once
// The folder watcher: a worker thread that watches folders and calls the
// listeners registered for a folder when something directly inside it
// changes (a change in a subfolder reaches nobody). Changes are gathered over
// the latency (1.0 s) into one notice per folder per batch, delivered on the
// watcher's thread while the listener lock is held: a listener must not
// register or unregister from inside OnDirectoryChanged.
//
// The owner starts it with no period (kInfinite) and the name kThreadName,
// waiting for its initialisation:
//     monitor.Start(UThread::kInfinite, UDirectoryMonitor::kThreadName, true);
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/FolderEvents.h"
#include "shared/UThread.h"

class IDirectoryMonitorListener {
public:
    // The folder's path, as registered, without a trailing "/".
    virtual void OnDirectoryChanged(const std::string& folderPath) = 0;

protected:
    // The watcher never deletes a listener.
    ~IDirectoryMonitorListener() = default;
};

class UDirectoryMonitor : public UThread {
public:
    static constexpr const char* kThreadName = "tDirectoryMonitor";
    static constexpr unsigned kDefaultLatency = 1000;

    // events: the source of folder events (the host's when null); latency:
    // how long the changes of a folder are gathered after the first one, in
    // milliseconds.
    explicit UDirectoryMonitor(std::unique_ptr<platform::FolderEvents> events = nullptr,
                               unsigned latency = kDefaultLatency);
    ~UDirectoryMonitor() override;

    // Registers the listener for the folder and calls it once at once, on
    // this thread; a listener already registered for the folder is neither
    // added nor called again. While the watcher thread runs, the folder is
    // watched by the time the listener is called.
    void Register(IDirectoryMonitorListener* listener, const std::string& folderPath);
    // Removes the listener; with the folder's last listener the folder is
    // forgotten, and registering it again watches it again.
    void UnRegister(IDirectoryMonitorListener* listener, const std::string& folderPath);

    bool Initialize() override;
    bool HandleEvent(Event* event) override;
    unsigned HandleTimeoutEvent() override;

private:
    // How often the watcher looks for folder events while it watches any.
    static constexpr unsigned kEventTick = 100;

    // Asks the watcher thread to watch the pending folders, and waits for it
    // while it runs.
    void RequestWatch();
    void WatchPendingFolders();
    void CollectChanges();
    void NotifyDirectoryUpdate(const std::string& path);
    void SendNotificationToListener(const std::string& path);
    unsigned NextTimeout();

    std::unique_ptr<platform::FolderEvents> mEvents;
    const std::chrono::milliseconds mLatency;

    // Under mListenerLock.
    std::map<std::string, std::vector<IDirectoryMonitorListener*>> mListeners;
    // Under mPendingLock: folders waiting to be watched, and the folders
    // being watched (taken after mListenerLock when both are needed).
    std::vector<std::string> mPending;
    std::set<std::string> mStreams;
    // Only on the watcher thread: the folders with changes gathered so far,
    // with the time of the first one.
    std::map<std::string, std::chrono::steady_clock::time_point> mBatches;

    UThread::CriticalSection mListenerLock{nullptr};
    UThread::CriticalSection mPendingLock{nullptr};
    Event* mWatchRequest = nullptr;
};
