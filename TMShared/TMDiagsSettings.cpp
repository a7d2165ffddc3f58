/*
 * Reads the diagnostics settings file, applies it, and reapplies it only when the file itself has
 * changed. The constructor registers with the folder watcher, which calls OnDirectoryChanged at
 * once and on each later notice. OnDirectoryChanged compares a stat snapshot of the file with the
 * one taken at the last load, under mLock, and calls LoadDiagSettings only when they differ.
 * GetSettings and IsCustomized read what the last load left, under the same lock.
 */
#include "TMShared/TMDiagsSettings.h"

#include "shared/UTrace.h"

TMDiagsSettings::TMDiagsSettings(UDirectoryMonitor& monitor) : mMonitor(monitor)
{
    StTraceFunction trace("TMDiagsSettings::TMDiagsSettings");
    mFolder = UDiagUtils::GetDiagSettingsFolder();
    // Calls OnDirectoryChanged once at once: the settings apply from here on.
    mMonitor.Register(this, mFolder);
}

TMDiagsSettings::~TMDiagsSettings()
{
    UThread::StUnkillable unkillable;  // a destructor's lock wait
    StTraceFunction trace("TMDiagsSettings::~TMDiagsSettings");
    // The destructor unregisters with the same folder path that was registered.
    mMonitor.UnRegister(this, mFolder);
}

TMDiagsSettings::FileState TMDiagsSettings::CurrentFileState()
{
    FileState state;
    struct stat info{};
    // lstat describes a link at the path itself, not its target. A missing file gives a state with
    // exists false and all zeros, which equals any other missing-file state, so repeated notices
    // without a file do nothing after the first load.
    if (lstat(UDiagUtils::GetDiagSettingsFilePath().c_str(), &info) != 0)
        return state;
    state.exists = true;
    state.device = info.st_dev;
    state.inode = info.st_ino;
    state.size = info.st_size;
    state.mode = info.st_mode;
    state.owner = info.st_uid;
    // For example, 2 s and 5 ns give 2000000005. The change time also counts, so a mode change
    // alone still triggers a reload.
    state.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    state.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return state;
}

void TMDiagsSettings::OnDirectoryChanged(const std::string& folderPath)
{
    {
        UThread::Locker lock(mLock);
        // The lock is released before LoadDiagSettings, which takes it again itself.
        if (mApplied && CurrentFileState() == mAppliedState)
            return;
    }
    UTrace::TraceSimple("TMDiagsSettings::OnDirectoryChanged - Changes happened to %s, reloading diags settings",
                        folderPath.c_str());
    LoadDiagSettings();
}

void TMDiagsSettings::LoadDiagSettings()
{
    StTraceFunction trace("TMDiagsSettings::LoadDiagSettings");
    UThread::Locker lock(mLock);
    // The snapshot is taken before reading, so a write that lands during the load makes the next
    // notice reload.
    mAppliedState = CurrentFileState();
    mApplied = true;
    UTrace::SetComponentName(kComponentName);
    if (UDiagUtils::LoadCustomizeDiagSettings(mSettings)) {
        mCustomized = UDiagUtils::EnableDiags(kTMDiagNamePattern, mSettings);
        return;
    }
    // Whatever the failed load left in mSettings is replaced by a default value before diagnostics
    // are enabled.
    mSettings = UDiagUtils::UDiagSettings();
    mCustomized = UDiagUtils::EnableDiags(kTMDiagNamePattern, mSettings);
    UTrace::TraceSimple("Warning - TMDiagsSettings::loadDiagSettings failed to load diag setting from file %s - default "
                        "24/7 diags will be enabled",
                        UDiagUtils::GetDiagSettingsFilePath().c_str());
}

UDiagUtils::UDiagSettings TMDiagsSettings::GetSettings() const
{
    UThread::Locker lock(mLock);
    return mSettings;
}

bool TMDiagsSettings::IsCustomized() const
{
    UThread::Locker lock(mLock);
    return mCustomized;
}
