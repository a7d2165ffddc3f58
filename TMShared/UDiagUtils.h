#pragma once
// The diagnostics settings: "DiagsSettings.xml" in the product folder's
// "settings" folder says how the service traces. Without it, or with file
// tracing off in it, the default diagnostics run: level 1 into rotating
// "TMDiags_" files in the product folder's "Logs" folder, 1 MB a file, 30
// files kept.
//
// The file may move the trace folder or name a trace host only when root (or
// the service's own user) owns it and neither group nor others may write it;
// from any other file only the file tracing switch, the level, the size and
// the history count are taken, and the trace stays in the "Logs" folder.
//
// The trace folder and the settings folder are used only when they are real
// folders of the service's own user (TMUtils::UseSharedFolder): in place of
// anything else under their names the service uses its own "Logs" and
// "settings" folders in "/var/lib/qvservice", and traces what it left alone
// once the trace has its file. The settings file is read relative to the
// checked folder.
#include <cstdint>
#include <string>

// The trace component name of the service.
inline constexpr const char* kComponentName = "TM";
inline constexpr const char* kDefaultLogSubFolder = "/Logs";
inline constexpr const char* kDiagSettingsSubFolder = "/settings";
inline constexpr const char* kDiagSettingsFileName = "/DiagsSettings.xml";

class UDiagUtils {
public:
    struct UDiagSettings {
        bool mEnableFileTrace = false;
        bool mEnableSocketTrace = false;
        uint16_t mTraceLevel = 4;
        uint16_t mNumberOfHistoryLogs = 6;
        // Megabytes.
        uint16_t mTraceFileSize = 20;
        // As the file has it; an absolute path lies under the root prefix.
        std::string mDiagDirectory;
        // Empty: this machine.
        std::string mTraceHost;
        // Kept, not used by the service.
        std::string mFullDiagsDirectory;
        // Whether the trace folder and the trace host may be used: false only
        // for settings read from a file that others could have written.
        bool mTrusted = true;
    };

    UDiagUtils() {}
    ~UDiagUtils() {}

    // The product folder + "/settings" (or the service's own in place of one
    // it may not use), and the settings file in it.
    static std::string GetDiagSettingsFolder();
    static std::string GetDiagSettingsFilePath();

    // Reads the settings file; on success replaces all the values and gives
    // true. Otherwise an error line, false, and the settings stay as they
    // were. The file is never written.
    static bool LoadCustomizeDiagSettings(UDiagSettings& settings);
    // Applies the settings: the customised diagnostics when they can run,
    // else the default ones; then the version line. True when the customised
    // diagnostics run.
    static bool EnableDiags(const char* pattern, const UDiagSettings& settings);
    // Sets the level, and with file tracing on the trace file, its history
    // count and size (an empty trace folder: no trace file); opens the trace
    // connection when asked for. True when file tracing is on.
    static bool EnableCustomizedDiags(const char* pattern, const UDiagSettings& settings);
    // The default diagnostics; gives the log folder used.
    static std::string EnableDefaultDiags(const char* pattern);
    // Writes the settings into the settings file.
    static bool WriteDiagSettingsToFile(const UDiagSettings& settings);
};
