#pragma once
// The diagnostics of a unit, collected for support into one zip archive at a
// path a client names, written as the client's user (ClientFiles): the unit's
// files (each file of its catalog and the locked diagnostics, or the single
// file of older firmware) and the host's logs. The archive is left there;
// sending it is another command's job. Part of its device, which it asks for
// the session, the model, the firmware features and the single file.
//
// Each fetched file goes into the archive before the next is fetched. The
// temporary files live in a folder of this call's own, so that the
// diagnostics of two units may run at once; a name from the unit's catalog
// only ever names a file in that folder (its last path component). No lock of
// its own: the device's command lock keeps its commands apart.
#include <string>

#include "TMShared/TWXError.h"

class ESADevice;

class ESADeviceDiagnostics {
public:
    explicit ESADeviceDiagnostics(ESADevice& device) : mDevice(device) {}
    ESADeviceDiagnostics(const ESADeviceDiagnostics&) = delete;
    ESADeviceDiagnostics& operator=(const ESADeviceDiagnostics&) = delete;

    // The files of the unit's catalog when its firmware has one, else its
    // single file; then the host's logs. The result is the chosen method's.
    // When the client's user cannot write the archive the answer is 1 and
    // nothing more is fetched.
    TWXError UploadFiles(const std::wstring& archivePath);
    // The catalog's files and the locked diagnostics: 1 without an archive
    // when the catalog cannot be read; the legacy method's answer when the
    // catalog is malformed; else the locked diagnostics' result.
    TWXError UploadMultiFile(const std::wstring& archivePath);
    // The unit's single file (the device's uploadDiagnostics): 0 once the
    // archive is made, whatever the unit answers.
    TWXError UploadLegacyFile(const std::wstring& archivePath);

private:
    ESADevice& mDevice;
};
