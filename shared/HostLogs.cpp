/*
 * Puts the host's diagnostics into a zip archive from one process-wide HostDiagnostics source,
 * made on first use as the Linux host and replaceable under a mutex. A call takes its own
 * shared_ptr to the source, so replacing it mid-call leaves that call on the old one. Text the
 * host returns instead of a file goes to a call-local temporary file, is added to the archive,
 * then removed.
 */
#include "shared/HostLogs.h"

#include <mutex>
#include <string>

#include "platform/HostDiagnostics.h"
#include "platform/Paths.h"
#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "shared/UFileUtils.h"
#include "shared/ZipArchive.h"

namespace {

// The initiator software writes these; the service only collects them.
const char* const kInitiatorLogs[] = {"/tmp/iscsid.log", "/tmp/xtendsancli.log"};
constexpr const char* kSystemLogName = "system.log";
constexpr const char* kDeviceListName = "ioreg.txt";

// The source and the mutex that guards every read and replacement of it.
struct Source {
    std::mutex lock;
    std::shared_ptr<platform::HostDiagnostics> host;
};

Source& TheSource()
{
    // A function-local static is made once, thread-safe, on first use.
    static Source source;
    return source;
}

std::shared_ptr<platform::HostDiagnostics> Host()
{
    Source& source = TheSource();
    std::lock_guard<std::mutex> lock(source.lock);
    // The source is also null after SetHostDiagnosticsSource(nullptr), so the Linux host comes
    // back on the next use.
    if (!source.host)
        source.host = std::make_shared<platform::LinuxHostDiagnostics>();
    return source.host;
}

// Writes the text into a new file of that name in the folder: its path, or
// the empty text when the file cannot be made whole.
std::string WriteTempFile(const UTempFolder& folder, const std::string& name, const std::string& text)
{
    const std::string path = folder.CreateFile(name);
    if (path.empty())
        return std::string();
    TWFile file;
    uint32_t written = 0;
    // An empty text writes nothing and leaves an empty file; a failed open or write removes the
    // file, so no partial file is added.
    if (file.Open(path, TWFile::eWrite) != 0 ||
        (!text.empty() && file.Write(text.data(), static_cast<uint32_t>(text.size()), &written) != 0)) {
        UFileUtils::RemoveFile(path);
        return std::string();
    }
    file.Close();
    return path;
}

// Adds the file made in the folder, then removes it.
void AddTempFile(ZipArchive& archive, const std::string& path)
{
    archive.AddFileToZip(toWideString(path));
    UFileUtils::RemoveFile(path);
}

}  // namespace

namespace TransportManagerCommon {

void AddSystemLogsToArchive(ZipArchive& archive, bool withSystemLog)
{
    const std::shared_ptr<platform::HostDiagnostics> host = Host();
    UTempFolder folder;

    if (withSystemLog) {
        const std::string logFile = host->SystemLogFile();
        if (!logFile.empty()) {
            // The host's log file goes in under the fixed entry name, whatever it is called on
            // disk.
            archive.AddFileToZip(toWideString(logFile), kSystemLogName);
        } else {
            const std::string path = WriteTempFile(folder, kSystemLogName, host->JournalExport());
            if (!path.empty())
                AddTempFile(archive, path);
            else
                // Asked for, the system log always has its entry.
                archive.AddFileToZip(std::wstring(), kSystemLogName);
        }
    }

    for (const char* log : kInitiatorLogs) {
        // The fixed host paths are looked up under platform::RootedPath.
        const std::string path = platform::RootedPath(log);
        if (UFileUtils::FileExists(path))
            archive.AddFileToZip(toWideString(path));
    }

    const std::string devices = host->ScsiDevices();
    if (!devices.empty()) {
        const std::string path = WriteTempFile(folder, kDeviceListName, devices);
        if (!path.empty())
            AddTempFile(archive, path);
    }
}

std::shared_ptr<platform::HostDiagnostics> SetHostDiagnosticsSource(std::shared_ptr<platform::HostDiagnostics> source)
{
    Source& state = TheSource();
    std::lock_guard<std::mutex> lock(state.lock);
    // The swap leaves the old source in the argument, which is then returned.
    std::swap(state.host, source);
    return source;
}

}  // namespace TransportManagerCommon
