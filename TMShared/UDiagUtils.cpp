#include "TMShared/UDiagUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "TMShared/TMUtils.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

namespace {

// Far beyond any real settings file; a larger one is not read at all.
constexpr size_t kMaxSettingsFileSize = 1 << 20;

// Reads the whole settings file, never through a link at its name, and tells
// who could have written it.
bool ReadSettingsFile(const std::string& path, std::string& text, bool& trusted)
{
    struct stat info{};
    if (platform::ReadRegularFile(path, kMaxSettingsFileSize, text, &info) != 0)
        return false;
    trusted = (info.st_uid == 0 || info.st_uid == geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return true;
}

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

std::string UDiagUtils::GetDiagSettingsFolder() { return TMUtils::GetMovraPathForAllUsers() + kDiagSettingsSubFolder; }

std::string UDiagUtils::GetDiagSettingsFilePath() { return GetDiagSettingsFolder() + kDiagSettingsFileName; }

bool UDiagUtils::LoadCustomizeDiagSettings(UDiagSettings& settings)
{
    const std::string path = GetDiagSettingsFilePath();
    std::string text;
    bool trusted = false;
    UXMLDocument document;
    if (!ReadSettingsFile(path, text, trusted) || !document.LoadXML(text)) {
        UTrace::TraceError("UDiagUtils::LoadCustomizeDiagSettings() - Unable to load settings file: %s", path.c_str());
        return false;
    }
    const UXMLNode& root = document.mRoot;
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
    TMUtils::GetMovraPathForAllUsers();
    bool customized = EnableCustomizedDiags(pattern, settings);
    if (!customized)
        EnableDefaultDiags(pattern);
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
    const bool socket = settings.mEnableSocketTrace && settings.mTrusted;
    bool result = false;
    if (settings.mEnableFileTrace) {
        UTrace::TraceSimple("UDiagUtils::EnableCustomizedDiags - customized diags are enabled.");
        std::string folder = settings.mTrusted ? platform::RootedPath(settings.mDiagDirectory)
                                               : TMUtils::GetMovraPathForAllUsers() + kDefaultLogSubFolder;
        if (folder.empty()) {
            // No folder, no trace file.
            UTrace::SetTraceFile(nullptr);
        } else {
            int error = TMUtils::CreateSharedFolder(folder);
            if (error != 0)
                UTrace::TraceError("UDiagUtils::EnableCustomizedDiags could not make MovraShare directory writable "
                                   "err[%d]",
                                   error);
            UTrace::SetTraceFile((folder + "/" + pattern).c_str());
        }
        UTrace::SetTraceFileNumHistory(settings.mNumberOfHistoryLogs);
        UTrace::SetTraceFileSize(settings.mTraceFileSize);
        result = true;
    }
    if (socket)
        UTrace::TraceToSocket(settings.mTraceHost.empty() ? nullptr : settings.mTraceHost.c_str());
    return result;
}

std::string UDiagUtils::EnableDefaultDiags(const char* pattern)
{
    UTrace::TraceSimple("UDiagUtils::EnableDefaultDiags - default diags are enabled.");
    std::string folder = TMUtils::GetMovraPathForAllUsers() + kDefaultLogSubFolder;
    int error = TMUtils::CreateSharedFolder(folder);
    if (error != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           error);
    UTrace::SetTraceFile((folder + "/" + (pattern ? pattern : "")).c_str());
    UTrace::SetTracingLevel(UTrace::kTraceError);
    UTrace::SetTraceFileSize(1);
    UTrace::SetTraceFileNumHistory(30);
    return folder;
}

bool UDiagUtils::WriteDiagSettingsToFile(const UDiagSettings& settings)
{
    UTrace::TraceError("UDiagUtils::WriteDiagSettingsToFile NO_IMPL");
    const std::string folder = GetDiagSettingsFolder();
    platform::MakeFolder(folder, 0755);
    UXMLDocument document;
    if (!document.CreateEmptyDoc((folder + kDiagSettingsFileName).c_str(), "Diags"))
        return false;
    UXMLNode& root = document.mRoot;
    root["FullDiagsDirectory"].SetNodeValue(settings.mFullDiagsDirectory);
    root["DiagDirectoryMac"].SetNodeValue(settings.mDiagDirectory);
    root["EnableFileTrace"].SetNodeValue(settings.mEnableFileTrace ? "1" : "0");
    root["EnableSocketTrace"].SetNodeValue(settings.mEnableSocketTrace ? "1" : "0");
    root["TraceLevel"].SetNodeValue(static_cast<long>(settings.mTraceLevel));
    root["NumberOfHistoryLogs"].SetNodeValue(static_cast<long>(settings.mNumberOfHistoryLogs));
    root["TraceFileSize"].SetNodeValue(static_cast<long>(settings.mTraceFileSize));
    root["TraceHost"].SetNodeValue(settings.mTraceHost);
    return document.Save();
}
