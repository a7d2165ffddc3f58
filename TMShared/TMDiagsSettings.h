#pragma once
// Holds the diagnostics settings and applies "DiagsSettings.xml" again
// whenever its folder changes. Registered with the folder watcher for its
// whole life; the first application happens inside the constructor.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "TMShared/UDiagUtils.h"
#include "shared/UDirectoryMonitor.h"
#include "shared/UThread.h"

class TMDiagsSettings : public IDirectoryMonitorListener {
public:
    explicit TMDiagsSettings(UDirectoryMonitor& monitor);
    void OnDirectoryChanged(const std::string& folderPath) override;
    virtual ~TMDiagsSettings();
    TMDiagsSettings(const TMDiagsSettings&) = delete;
    TMDiagsSettings& operator=(const TMDiagsSettings&) = delete;

    void LoadDiagSettings();

    UDiagUtils::UDiagSettings GetSettings() const;
    // Whether the last application ran the customised diagnostics.
    bool IsCustomized() const;
    const std::string& GetWatchedFolder() const { return mFolder; }

private:
    // What the settings file looked like when it was last applied: a notice
    // for the folder that left the file as it was changes nothing. Without
    // this, a trace folder inside the settings folder would make every trace
    // line a change that applies the settings again, for ever.
    struct FileState {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        mode_t mode = 0;
        uid_t owner = 0;
        int64_t modifiedNs = 0;
        int64_t changedNs = 0;
        bool operator==(const FileState&) const = default;
    };
    static FileState CurrentFileState();

    UDirectoryMonitor& mMonitor;
    bool mApplied = false;
    FileState mAppliedState;
    UDiagUtils::UDiagSettings mSettings;
    std::string mFolder;
    bool mCustomized = false;
    // The constructor's application and the watcher's notices may meet.
    mutable UThread::CriticalSection mLock{nullptr};
};
