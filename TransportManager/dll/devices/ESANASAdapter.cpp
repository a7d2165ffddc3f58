/*
 * Maps a unit's product id to an adapter kind, builds the service's adapter for each kind, and
 * gives adapters the helpers that make and remove a client's log file.
 */
#include "TransportManager/dll/devices/ESANASAdapter.h"

#include <cerrno>

#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/MovraNXAdapter.h"
#include "TransportManager/dll/devices/MovraSWAdapter.h"
#include "shared/TWFile.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"

// Any id not listed, 0 and negative values included, gives kNone, on which InitializeDevice fails
// the device.
ESANASAdapter::Kind ESANASAdapter::KindOf(int productID)
{
    switch (productID) {
    case 7:
    case 9:
    case 12:
        return Kind::kMovraNX;
    case 26:
    case 27:
    case 32:
    case 35:
        return Kind::kMovraSW;
    default:
        return Kind::kNone;
    }
}

std::unique_ptr<ESANASAdapter> MakeESANASAdapter(ESANASAdapter::Kind kind, ESANASLUN* lun,
                                                 const std::wstring& serial, const std::wstring& esaID)
{
    switch (kind) {
    case ESANASAdapter::Kind::kMovraNX:
        return std::make_unique<MovraNXAdapter>(lun, serial, esaID);
    case ESANASAdapter::Kind::kMovraSW:
        return std::make_unique<MovraSWAdapter>(lun, serial, esaID);
    default:
        // Without an adapter the device streams its unit's status and
        // answers its commands with NotImplemented.
        return nullptr;
    }
}

TWXError ESANASAdapter::CreateClientFile(const std::string& path, TWFile& file, const char* caller)
{
    if (path.empty()) {
        UTrace::TraceError("%s - no file named", caller);
        return TWXError(kTWXInvalidArgument);
    }
    int error = 0;
    platform::Descriptor made = ClientFiles::OpenForWriting(path, platform::UserFileCreation::kNew, error);
    // When OpenForWriting fails, Attach is not called. The open's error is preferred, and
    // file.GetLastError is read only when the open reported none, as when Attach refuses the
    // descriptor. EEXIST and ELOOP give InvalidArgument; every other error gives Failed.
    if (made.get() < 0 || file.Attach(std::move(made)) != 0) {
        if (error == 0)
            error = file.GetLastError();
        UTrace::TraceError("%s - cannot make the file %s (error %d)", caller, path.c_str(), error);
        return TWXError(error == EEXIST || error == ELOOP ? kTWXInvalidArgument : kTWXFailed);
    }
    return TWXError(kTWXSuccess);
}

void ESANASAdapter::DropClientFile(const std::string& path)
{
    // Removed as the client: a folder on the path that the client changed
    // meanwhile leads only where the client may remove files itself.
    ClientFiles::Remove(path);
}
