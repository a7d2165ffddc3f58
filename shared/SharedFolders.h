#pragma once
// Names of the service's shared folders and files, defined once for the whole
// service (TMShared/TMUtils.h builds the paths from them).

// Appended to the system's users folder: the all-users folder.
inline constexpr const char* kShared = "/Shared";
// The product folder inside the all-users folder, and the per-user dashboard
// folder.
inline constexpr const char* kMovraDashboard = "/Movra Dashboard";
// Downloaded firmware and the update index, inside the product folder.
inline constexpr const char* kLocalUpdateInfo_UpdateFolder = "/updates";
// The dashboard's per-user settings file.
inline constexpr const char* kSettingsFileName = "settings.xml";
