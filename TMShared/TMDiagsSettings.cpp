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
    StTraceFunction trace("TMDiagsSettings::~TMDiagsSettings");
    mMonitor.UnRegister(this, mFolder);
}

void TMDiagsSettings::OnDirectoryChanged(const std::string& folderPath)
{
    UTrace::TraceSimple("TMDiagsSettings::OnDirectoryChanged - Changes happened to %s, reloading diags settings",
                        folderPath.c_str());
    LoadDiagSettings();
}

void TMDiagsSettings::LoadDiagSettings()
{
    StTraceFunction trace("TMDiagsSettings::LoadDiagSettings");
    UThread::Locker lock(mLock);
    UTrace::SetComponentName(kComponentName);
    if (UDiagUtils::LoadCustomizeDiagSettings(mSettings)) {
        mCustomized = UDiagUtils::EnableDiags(kTMDiagNamePattern, mSettings);
        return;
    }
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
