#pragma once
// Folder events: which watched folders saw something change directly inside
// them (an entry created, written, deleted, renamed or its attributes
// changed). Changes in subfolders of a watched folder do not count.
//
// A folder that does not exist yet is watched from its nearest existing
// parent; it counts as changed when it appears (whatever was put into it at
// once has been missed) and when it disappears.
//
// The folder watcher of the service polls TakeChanges from its own thread and
// gathers the changes into batches itself; Watch and Unwatch may come from
// any thread. Paths are used as given (callers root them) and never end with
// a "/" (the root folder "/" excepted).
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FolderEvents {
public:
    virtual ~FolderEvents() = default;

    // Starts watching the folder; watching it again changes nothing. False
    // when no event source could be set up for it.
    virtual bool Watch(const std::string& folder) = 0;
    // Stops watching the folder and drops its changes not yet taken.
    virtual void Unwatch(const std::string& folder) = 0;
    // The folders that changed since the last call, each once; never waits.
    virtual std::vector<std::string> TakeChanges() = 0;
};

// The host's folder events (inotify).
std::unique_ptr<FolderEvents> MakeFolderEvents();

}  // namespace platform
