// The diagnostics of a unit, collected for support at a path a client names.
#include "TransportManager/dll/devices/ESADevice.h"

TWXError ESADevice::uploadDiagnosticsFiles(const std::wstring& archivePath)
{
    // The unit's own diagnostics, as its session fetches them.
    return uploadDiagnostics(archivePath);
}
