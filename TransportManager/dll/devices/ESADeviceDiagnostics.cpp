/*
 * Gathers a unit's diagnostics into a zip archive at a path the client names. UploadFiles chooses
 * the catalog method or the single-file method from the device model and its cached firmware
 * features. UploadMultiFile reads the catalog as text lines of the form "index=name" and fetches
 * each file into a temporary folder, then the locked diagnostics. It falls back to
 * UploadLegacyFile when the catalog is malformed. Each fetched file joins the archive only on
 * success and is removed either way, and both methods end by adding the host's logs and finishing
 * the archive through ClientFiles.
 */
#include "TransportManager/dll/devices/ESADeviceDiagnostics.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/HostLogs.h"
#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"
#include "shared/ZipArchive.h"
#include "shared/util.h"

namespace {

// Firmware with this extended feature lists its diagnostics in a catalog.
constexpr uint32_t kExtFeatureDiagnosticsCatalog = 0x1;
// A catalog this short holds no file.
constexpr uint32_t kShortestCatalog = 3;
// Name of the locked diagnostics file, both in the temporary folder and in the archive.
constexpr const char* kLockedDiagsName = "vxLockedDiags.txt";

// The cast to unsigned char matters because isdigit is undefined for negative values, which a byte
// with its high bit set becomes in a signed char.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The first entry's index has one or two digits before its "=".
bool IsWellFormedCatalog(const std::string& text)
{
    if (text.size() < 2 || !IsDigit(text[0]))
        return false;
    // Only the first entry is checked here. For example "3=a.log" and "12=a.log" pass, while
    // "123=a.log" and "x=a.log" fail; later lines are checked one by one in the loop.
    return text[1] == '=' || (text.size() >= 3 && IsDigit(text[1]) && text[2] == '=');
}

// The file index of a catalog entry: the number before its "=", read as
// atoi reads it (but without its undefined overflow).
long EntryIndex(const std::string& text) { return std::strtol(text.c_str(), nullptr, 10); }

// The request carries the index in one byte.
bool FitsIndexByte(long index) { return index >= 0 && index <= 0xFF; }

// Adds the fetched file to the archive on success; the file goes either way.
void TakeIntoArchive(ZipArchive& archive, const TWXError& result, const std::string& path)
{
    if (result.IsSuccess())
        archive.AddFileToZip(toWideString(path));
    // Removing the file even after a failure keeps partial downloads out of the temporary folder.
    UFileUtils::RemoveFile(path);
}

}  // namespace

TWXError ESADeviceDiagnostics::UploadFiles(const std::wstring& archivePath)
{
    // The catalog method needs a model that is neither Corrin nor Loma and bit 0x1 in the cached
    // features. For example, features 0x3 on another model take the catalog path, while the same
    // features on a Corrin take the legacy path.
    if (!mDevice.isCorrin() && !mDevice.isLoma() &&
        (mDevice.getExtFirmwareFeaturesCache() & kExtFeatureDiagnosticsCatalog) != 0) {
        UTrace::TraceSimple("ESADevice::uploadDiagnosticsFiles() - Uploading multiple device diag files.");
        return UploadMultiFile(archivePath);
    }
    UTrace::TraceSimple("ESADevice::uploadDiagnosticsFiles() - Uploading legacy (monolithic) diag file.");
    return UploadLegacyFile(archivePath);
}

TWXError ESADeviceDiagnostics::UploadMultiFile(const std::wstring& archivePath)
{
    ESASCSISession* session = mDevice.getSCSISession();
    // Fails before any archive is created, so the client's path is not touched.
    if (!session) {
        UTrace::TraceError("ESADevice::uploadMultiFileDiagnostics() - No session found");
        return TWXError(kTWXFailed);
    }

    UTrace::TraceSimple("ESADevice::uploadMultiFileDiagnostics() - Uploading diagnostics catalog");
    Buffer catalog;
    const int transactionId = session->getDiagnosticsCatalog(catalog);
    // A negative transaction id means the request failed. A size of 3 bytes or fewer is refused,
    // and 4 is the smallest size accepted; the id is later sent with every file request.
    if (transactionId < 0 || catalog.mSize <= kShortestCatalog) {
        UTrace::TraceError("ESADevice::uploadMultiFileDiagnostics() - Error getting diagnostics catalog.");
        return TWXError(kTWXFailed);
    }
    // The catalog is text: whatever follows a zero byte is padding.
    std::string text(reinterpret_cast<const char*>(catalog.get()), catalog.mSize);
    // If there is no zero byte, find returns npos and substr keeps the whole string.
    text = text.substr(0, text.find('\0'));
    if (!IsWellFormedCatalog(text)) {
        UTrace::TraceError("ESADevice::uploadMultiFileDiagnostics() - Error in catalog format.");
        UTrace::TraceError("%s", text.c_str());
        // The legacy method creates its own archive, and its answer becomes this method's answer.
        return UploadLegacyFile(archivePath);
    }

    ZipArchive archive;
    platform::PendingUserFile target;
    if (ClientFiles::CreateArchive(archive, archivePath, target) != 0) {
        UTrace::TraceError(L"ESADevice::uploadMultiFileDiagnostics() - cannot create the archive %ls",
                           archivePath.c_str());
        return TWXError(kTWXFailed);
    }
    UTempFolder folder;

    std::vector<std::string> lines;
    tokenize(text, lines, "\n");
    for (const std::string& line : lines) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        // strtol reads the leading digits, so "12" gives 12 and a non-numeric prefix gives 0. "-1"
        // or "300" are then refused by FitsIndexByte.
        const long index = EntryIndex(line.substr(0, equals));
        const std::string name = line.substr(equals + 1);
        UTrace::TraceSimple("ESADevice::uploadMultiFileDiagnostics() - Uploading diag file %u - %s",
                            static_cast<unsigned>(index), name.c_str());
        // An empty path means the folder could not create the file.
        const std::string path = folder.CreateFile(name);
        if (!FitsIndexByte(index) || path.empty() || toWideString(path).empty()) {
            UTrace::TraceError("ESADevice::uploadMultiFileDiagnostics() - Skipped diag file \"%s\": no file index or "
                               "file name to use",
                               line.c_str());
            // A file created for an entry that is skipped is removed so that it does not linger in
            // the folder.
            if (!path.empty())
                UFileUtils::RemoveFile(path);
            continue;
        }
        // The index and the transaction id travel as single bytes. The result only decides whether
        // the file joins the archive; it does not stop the loop.
        const TWXError result = session->getDiagnosticsFile(static_cast<uint8_t>(index),
                                                            static_cast<uint8_t>(transactionId), toWideString(path));
        TakeIntoArchive(archive, result, path);
    }

    const std::string lockedPath = folder.CreateFile(kLockedDiagsName);
    UTrace::TraceSimple("ESADevice::uploadMultiFileDiagnostics() - Uploading diag file %s", kLockedDiagsName);
    // Fetched even when catalog files failed.
    const TWXError locked = session->doEsaLockedDiags(toWideString(lockedPath));
    if (!lockedPath.empty())
        TakeIntoArchive(archive, locked, lockedPath);

    TransportManagerCommon::AddSystemLogsToArchive(archive, true);
    // Only the locked diagnostics' result reaches FinishArchive, so failed catalog files do not
    // change the answer.
    return ClientFiles::FinishArchive(archive, target, locked);
}

TWXError ESADeviceDiagnostics::UploadLegacyFile(const std::wstring& archivePath)
{
    ZipArchive archive;
    platform::PendingUserFile target;
    if (ClientFiles::CreateArchive(archive, archivePath, target) != 0) {
        UTrace::TraceError(L"ESADevice::uploadLegacyDiagnosticsFile - cannot create the archive %ls",
                           archivePath.c_str());
        return TWXError(kTWXFailed);
    }
    UTempFolder folder;
    const std::string path = folder.CreateFile("MovraDiag_" + toNarrowString(mDevice.getSerialNumber()) + ".log");

    // The unit's answer here only decides whether the file joins the archive.
    const TWXError result = mDevice.uploadDiagnostics(toWideString(path));
    if (!result.IsSuccess())
        UTrace::TraceError("ESADevice::uploadLegacyDiagnosticsFile - upload diags failed.");
    if (!path.empty())
        TakeIntoArchive(archive, result, path);

    TransportManagerCommon::AddSystemLogsToArchive(archive, true);
    // Success is passed whatever the unit answered.
    return ClientFiles::FinishArchive(archive, target, TWXError(kTWXSuccess));
}
