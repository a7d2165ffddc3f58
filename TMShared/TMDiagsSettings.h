#pragma once
// Holds the diagnostics settings and applies "DiagsSettings.xml" again
// whenever its folder changes. Registered with the folder watcher for its
// whole life; the first application happens inside the constructor.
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
    UDirectoryMonitor& mMonitor;
    UDiagUtils::UDiagSettings mSettings;
    std::string mFolder;
    bool mCustomized = false;
    // The constructor's application and the watcher's notices may meet.
    mutable UThread::CriticalSection mLock{nullptr};
};
