/*
 * Reads, applies and writes the diagnostics settings. LoadCustomizeDiagSettings reads the settings
 * file through the descriptor of the checked settings folder and marks it trusted or not from its
 * owner and mode. EnableDiags then applies those settings, falling back to the default diagnostics
 * when they cannot run. A refused settings folder is reported only once the trace has its file.
 * Folders come from TMUtils::UseSharedFolder, which may put the service's own folders in their
 * place; the settings folder is never made when read, while log folders are made.
 */
#include "TMShared/UDiagUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "TMShared/TMUtils.h"
#include "platform/FileIO.h"
#include "platform/OwnFolders.h"
#include "platform/Paths.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

namespace {

// The service's own trace folder, in place of a trace folder it may not use.
constexpr const char* kOwnLogFolder = "Logs";

// Far beyond any real settings file; a larger one is not read at all.
constexpr size_t kMaxSettingsFileSize = 1 << 20;

// The settings folder as the service may use it: the product folder's, or
// the service's own in place of one that it may not use. Never made here.
TMUtils::SharedFolder SettingsFolder()
{
    // Passing false means reading never creates the settings folder; "settings" names the
    // service's own folder used in place of a refused one.
    return TMUtils::UseSharedFolder(TMUtils::GetMovraPathForAllUsers() + kDiagSettingsSubFolder, "settings", false);
}

// Reads the whole settings file in the checked folder, never through a link
// at its name, and tells who could have written it.
bool ReadSettingsFile(const TMUtils::SharedFolder& folder, std::string& text, bool& trusted)
{
    struct stat info{};
    // A negative descriptor means the folder could not be reached; the name skips its leading "/"
    // so it is opened relative to the descriptor.
    if (folder.folder.get() < 0 ||
        platform::ReadRegularFileAt(folder.folder.get(), kDiagSettingsFileName + 1, kMaxSettingsFileSize, text,
                                    &info) != 0)
        return false;
    // Owner must be root or the effective user, and neither group nor others may write: a
    // root-owned file with mode 0664 is untrusted.
    trusted = (info.st_uid == 0 || info.st_uid == geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return true;
}

// Text that is not a number gives 0; "70000" gives 70000 & 0xFFFF = 4464.
uint16_t ReadNumber(const UXMLNode& node)
{
    // Unsigned decimal, cut to its low 16 bits.
    return static_cast<uint16_t>(std::strtoull(node.GetNodeText().c_str(), nullptr, 10) & 0xFFFFu);
}

UTrace::ETracingLevel LevelOf(uint16_t level)
{
    // Levels above 4 trace everything, as 4 does.
    const int highest = UTrace::kTraceFunction;
    return static_cast<UTrace::ETracingLevel>(level > highest ? highest : static_cast<int>(level));
}

}  // namespace

std::string UDiagUtils::GetDiagSettingsFolder() { return SettingsFolder().path; }

std::string UDiagUtils::GetDiagSettingsFilePath() { return GetDiagSettingsFolder() + kDiagSettingsFileName; }

bool UDiagUtils::LoadCustomizeDiagSettings(UDiagSettings& settings)
{
    // One checked folder gives both the path for messages and the descriptor the read uses.
    const TMUtils::SharedFolder folder = SettingsFolder();
    const std::string path = folder.path + kDiagSettingsFileName;
    std::string text;
    bool trusted = false;
    UXMLDocument document;
    if (!ReadSettingsFile(folder, text, trusted) || !document.LoadXML(text)) {
        UTrace::TraceError("UDiagUtils::LoadCustomizeDiagSettings() - Unable to load settings file: %s", path.c_str());
        return false;
    }
    const UXMLNode& root = document.mRoot;
    // Filled into a separate value and copied at the end, so the caller's settings change only on
    // success.
    UDiagSettings read;
    read.mFullDiagsDirectory = root["FullDiagsDirectory"].GetNodeText();
    read.mDiagDirectory = root["DiagDirectoryMac"].GetNodeText();
    read.mEnableFileTrace = root["EnableFileTrace"].GetNodeBool();
    read.mEnableSocketTrace = root["EnableSocketTrace"].GetNodeBool();
    read.mTraceLevel = ReadNumber(root["TraceLevel"]);
    read.mNumberOfHistoryLogs = ReadNumber(root["NumberOfHistoryLogs"]);
    read.mTraceFileSize = ReadNumber(root["TraceFileSize"]);
    read.mTraceHost = root["TraceHost"].GetNodeText();
    read.mTrusted = trusted;
    // Untrusted settings are still returned; EnableCustomizedDiags enforces the limits through
    // mTrusted.
    if (!trusted)
        UTrace::TraceCritical("UDiagUtils::LoadCustomizeDiagSettings() - %s may be written by others than root: its "
                              "trace folder and trace host are not used",
                              path.c_str());
    settings = read;
    return true;
}

bool UDiagUtils::EnableDiags(const char* pattern, const UDiagSettings& settings)
{
    StTraceFunction trace("UDiagUtils::EnableDiags");
    // Called for its side effect of making the product folder before the log folder is looked at.
    TMUtils::GetMovraPathForAllUsers();
    bool customized = EnableCustomizedDiags(pattern, settings);
    // The defaults run when the pattern is null or empty, or when file tracing is off.
    if (!customized)
        EnableDefaultDiags(pattern);
    // Told here, where the trace has its file.
    TMUtils::TraceRefusedFolder(SettingsFolder());
    UTrace::TraceAlways("Version: %s", kTMVersionString);
    return customized;
}

bool UDiagUtils::EnableCustomizedDiags(const char* pattern, const UDiagSettings& settings)
{
    if (!pattern || !*pattern) {
        UTrace::TraceError("UDiagUtils::EnableCustomizedDiags() the given file name pattern is invalid.");
        return false;
    }
    UTrace::SetTracingLevel(LevelOf(settings.mTraceLevel));
    // A trace host is contacted only for trusted settings.
    const bool socket = settings.mEnableSocketTrace && settings.mTrusted;
    bool result = false;
    if (settings.mEnableFileTrace) {
        UTrace::TraceSimple("UDiagUtils::EnableCustomizedDiags - customized diags are enabled.");
        // Untrusted settings ignore the file's folder and keep the trace in the product folder's
        // "Logs".
        std::string folder = settings.mTrusted ? platform::RootedPath(settings.mDiagDirectory)
                                               : TMUtils::GetMovraPathForAllUsers() + kDefaultLogSubFolder;
        if (folder.empty()) {
            // No folder, no trace file.
            UTrace::SetTraceFile(nullptr);
        } else {
            // true makes the log folder when missing; a refused one is replaced by the service's
            // own "Logs".
            const TMUtils::SharedFolder used = TMUtils::UseSharedFolder(folder, kOwnLogFolder, true);
            if (used.wideningError != 0)
                UTrace::TraceError("UDiagUtils::EnableCustomizedDiags could not make MovraShare directory writable "
                                   "err[%d]",
                                   used.wideningError);
            UTrace::SetTraceFile((used.path + "/" + pattern).c_str());
            // Traced after SetTraceFile so the line lands in the new trace file.
            TMUtils::TraceRefusedFolder(used);
        }
        // Applied even when no trace file was set.
        UTrace::SetTraceFileNumHistory(settings.mNumberOfHistoryLogs);
        UTrace::SetTraceFileSize(settings.mTraceFileSize);
        result = true;
    }
    // An empty host passes nullptr, the local machine.
    if (socket)
        UTrace::TraceToSocket(settings.mTraceHost.empty() ? nullptr : settings.mTraceHost.c_str());
    return result;
}

std::string UDiagUtils::EnableDefaultDiags(const char* pattern)
{
    UTrace::TraceSimple("UDiagUtils::EnableDefaultDiags - default diags are enabled.");
    const TMUtils::SharedFolder used =
        TMUtils::UseSharedFolder(TMUtils::GetMovraPathForAllUsers() + kDefaultLogSubFolder, kOwnLogFolder, true);
    if (used.wideningError != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           used.wideningError);
    // A null pattern becomes an empty file name.
    UTrace::SetTraceFile((used.path + "/" + (pattern ? pattern : "")).c_str());
    UTrace::SetTracingLevel(UTrace::kTraceError);
    // One megabyte a file, thirty files kept, errors only.
    UTrace::SetTraceFileSize(1);
    UTrace::SetTraceFileNumHistory(30);
    TMUtils::TraceRefusedFolder(used);
    return used.path;
}

bool UDiagUtils::WriteDiagSettingsToFile(const UDiagSettings& settings)
{
    UTrace::TraceError("UDiagUtils::WriteDiagSettingsToFile NO_IMPL");
    // Makes whichever folder the lookup returns, possibly the service's own settings folder.
    platform::MakeFolder(GetDiagSettingsFolder(), 0755);
    // Looked at again: a name taken meanwhile is not written through.
    const std::string folder = GetDiagSettingsFolder();
    UXMLDocument document;
    // The document's root element is "Diags"; failing to create it returns false with nothing
    // written.
    if (!document.CreateEmptyDoc((folder + kDiagSettingsFileName).c_str(), "Diags"))
        return false;
    UXMLNode& root = document.mRoot;
    root["FullDiagsDirectory"].SetNodeValue(settings.mFullDiagsDirectory);
    root["DiagDirectoryMac"].SetNodeValue(settings.mDiagDirectory);
    // Switches are stored as "1" or "0", as the loader reads them back.
    root["EnableFileTrace"].SetNodeValue(settings.mEnableFileTrace ? "1" : "0");
    root["EnableSocketTrace"].SetNodeValue(settings.mEnableSocketTrace ? "1" : "0");
    root["TraceLevel"].SetNodeValue(static_cast<long>(settings.mTraceLevel));
    root["NumberOfHistoryLogs"].SetNodeValue(static_cast<long>(settings.mNumberOfHistoryLogs));
    root["TraceFileSize"].SetNodeValue(static_cast<long>(settings.mTraceFileSize));
    root["TraceHost"].SetNodeValue(settings.mTraceHost);
    return document.Save();
}
