// Diagnostics transfers: files of the unit's catalog, the catalog itself, the
// single file of older firmware and the locked diagnostics, each read in
// chunks under one transaction id and written whole into a host file.
#include <algorithm>
#include <vector>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/TWFile.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

// A first reply shorter than this is the whole file.
constexpr uint32_t kShortFirstReply = 256;

}  // namespace

TWXError ESASCSISession::transferDiagnostics(uint8_t operation, uint8_t extra, uint8_t id, TWFile& file,
                                             uint16_t chunk)
{
    std::vector<uint8_t> bytes(chunk);
    uint32_t previous = 0;
    uint64_t total = 0;
    for (bool first = true;; first = false) {
        uint32_t received = 0;
        TWXError result = systemOperation(SCSIRequest::kDataIn, operation, id, false, first, false, chunk, nullptr,
                                          extra, 0, bytes.data(), &received);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESASCSISession::uploadDiagnostics - uploadDiagnostics. execute failure = 0x%X",
                               result.GetCode());
            return result;
        }
        uint32_t written = 0;
        const bool tooLong = total + received > kMaxDiagnosticsBytes;
        const int error = tooLong || received == 0 ? 0 : file.Write(bytes.data(), received, &written);
        if (error != 0 || tooLong) {
            if (tooLong)
                UTrace::TraceError("ESASCSISession::uploadDiagnostics - the unit's file does not end, giving up after "
                                   "%llu bytes",
                                   static_cast<unsigned long long>(total));
            else
                UTrace::TraceError("ESASCSISession::uploadDiagnostics - writing diagnostics failed with error 0x%x",
                                   static_cast<unsigned>(error));
            // Tell the unit that this transfer is over.
            systemOperation(SCSIRequest::kNoData, operation, id, true, false, false, 0, nullptr, extra, 0, nullptr,
                            nullptr);
            return kTWXFailed;
        }
        total += received;
        if ((first && received < kShortFirstReply) || (!first && received < previous))
            return result;
        previous = received;
    }
}

TWXError ESASCSISession::getDiagnosticsFile(uint8_t fileIndex, uint8_t transactionId, const std::wstring& path)
{
    TWFile file;
    // A whole new file: an existing one is emptied, a link is not followed.
    const int error = file.Open(path, TWFile::eWrite);
    if (error != 0) {
        UTrace::TraceError(L"ESASCSISession::getDiagnosticsFile() - Failed to open %ls with error: %d", path.c_str(),
                           error);
        return TWXError(static_cast<unsigned long long>(static_cast<uint32_t>(error)));
    }
    TWXError result = transferDiagnostics(kOpDiagnostics, fileIndex, transactionId, file, kDiagnosticsChunk);
    file.Close();
    return result;
}

int ESASCSISession::getDiagnosticsCatalog(Buffer& catalog)
{
    const uint8_t id = GetNextTransactionID();
    std::vector<uint8_t> bytes(kCatalogChunk);
    uint32_t previous = 0;
    for (bool first = true;; first = false) {
        uint32_t received = 0;
        TWXError result = systemOperation(SCSIRequest::kDataIn, kOpDiagnostics, id, false, first, false, kCatalogChunk,
                                          nullptr, kCatalogIndex, 0, bytes.data(), &received);
        if (!result.IsSuccess()) {
            UTrace::TraceError("ESASCSISession::uploadDiagnosticsCatalog - execute failure = 0x%X", result.GetCode());
            return -1;
        }
        catalog.append(bytes.data(), received);
        // The first reply can never exceed the request, so it always ends
        // the catalog; a later one would end it when shorter.
        if ((first && received <= kCatalogChunk) || (!first && received < previous))
            return id;
        previous = received;
    }
}

TWXError ESASCSISession::uploadDiagnostics(const std::wstring& targetPath)
{
    StTraceFunction trace("ESASCSISession::uploadDiagnostics");
    TWFile file;
    const int error = file.Open(targetPath, TWFile::eWrite);
    if (error != 0) {
        UTrace::TraceError("ESASCSISession::uploadDiagnostics - Error %d", error);
        return kTWXFailed;
    }
    TWXError result = transferDiagnostics(kOpDiagnostics, 0, GetNextTransactionID(), file, kDiagnosticsChunk);

    // The locked diagnostics follow in the same file; they never change the result.
    const int64_t lockedStart = file.GetPosition();
    TWXError locked = transferDiagnostics(kOpLockedDiagnostics, 0, GetNextTransactionID(), file, kDiagnosticsChunk);
    if (!locked.IsSuccess()) {
        // What the failed attempt wrote goes, so that the retry's copy does
        // not follow a cut-off one.
        if (lockedStart >= 0)
            file.TruncateTo(lockedStart);
        UTrace::TraceError("ESASCSISession::uploadDiagnostics - DO_ESA_LOCKEDDIAGS failed on 1st attempt.  Error = 0x%X",
                           locked.GetCode());
        if (mRetryWait)
            mRetryWait(kLockedDiagsRetrySeconds);
        else
            TWX_Sleep(kLockedDiagsRetrySeconds);
        locked = transferDiagnostics(kOpLockedDiagnostics, 0, GetNextTransactionID(), file, kDiagnosticsChunk);
        if (!locked.IsSuccess())
            UTrace::TraceError(
                "ESASCSISession::uploadDiagnostics - DO_ESA_LOCKEDDIAGS failed on 2nd attempt.  Error = 0x%X",
                locked.GetCode());
    }
    file.Close();
    return result;
}

TWXError ESASCSISession::doEsaLockedDiags(const std::wstring& path)
{
    TWFile file;
    const int error = file.Open(path, TWFile::eWrite);
    if (error != 0) {
        UTrace::TraceError("Error %d in ESASCSISession::doEsaLockedDiags => ", error);
        SCSISession::PrintError(static_cast<unsigned long>(error));
        return kTWXFailed;
    }
    TWXError result = transferDiagnostics(kOpLockedDiagnostics, kCatalogIndex, GetNextTransactionID(), file,
                                          kDiagnosticsChunk);
    file.Close();
    return result;
}
