#pragma once
// How a NAS device reaches its unit: every dashboard command of a NAS unit
// goes through one adapter object, so that the device and its dispatcher do
// not depend on how a unit generation speaks. The first generation (product
// ids 7, 9 and 12) turns each command into binary requests of the NAS
// session; later units (26, 27, 32 and 35) take the command record itself.
// The device chooses the kind by the unit's product id when it is
// initialised, makes the adapter through its factory and owns it.
//
// An adapter holds no lock of its own: the device's command lock keeps the
// device's commands apart, and the NAS session serialises every exchange
// with the unit.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TMShared/TMCmd.h"
#include "TMShared/TWXError.h"

class ESANASLUN;
class TWFile;

namespace ESAProtocol {
class ESAFirmwareInfo;
}

class ESANASAdapter {
public:
    // Which adapter serves a unit.
    enum class Kind {
        kNone,     // a product id that is no NAS unit
        kMovraNX,  // the first generation: 7, 9 and 12
        kMovraSW,  // later units: 26, 27, 32 and 35
    };

    virtual ~ESANASAdapter() = default;

    // Carries one command record to the unit. A null reply means that the
    // caller wants no reply: the adapter then writes into a scratch string.
    virtual TWXError processCommand(TMCmd& cmd, std::string* reply) = 0;
    // Sends a firmware image to the unit.
    virtual TWXError installFirmware(const std::wstring& imagePath) = 0;
    // Writes the unit's diagnostics, with the host's logs, into a zip archive
    // at the path.
    virtual TWXError uploadDiagnosticsFiles(const std::wstring& zipPath) = 0;
    // A configuration change; the device's firmware page tells what the
    // unit's firmware takes.
    virtual TWXError setConfig(TMCmd& cmd, std::string& reply, const ESAProtocol::ESAFirmwareInfo& firmware) = 0;
    // Sets the unit's clock: seconds since 1970 UTC and the offset from UTC
    // in minutes (a signed value carried in 32 bits).
    virtual TWXError setESATime(uint32_t time, uint32_t utcOffset) = 0;
    // The unit's command session stands.
    virtual bool isConnected() const = 0;

    // The adapter kind of a product id.
    static Kind KindOf(int productID);

protected:
    // A log that a client asked for goes to the path the client named, made
    // as the client's user (ClientFiles): new there, never over a file or
    // through a link that is there already. Success with the file open for
    // writing; InvalidArgument (2) for an empty path or when something is
    // there; Failed (1) when the file cannot be made, also when the client's
    // user could not make it or cannot be found. Failures are traced under
    // the caller's name.
    static TWXError CreateClientFile(const std::string& path, TWFile& file, const char* caller);
    // Removes the file made by CreateClientFile when its log did not come
    // whole, as the client's user (a plain removal: never a folder).
    static void DropClientFile(const std::string& path);
};

// Makes the adapter of the kind for a unit: its LUN (not owned), its serial
// number and the device's ESA id. Null when the kind has no adapter.
using ESANASAdapterFactory = std::function<std::unique_ptr<ESANASAdapter>(
    ESANASAdapter::Kind kind, ESANASLUN* lun, const std::wstring& serial, const std::wstring& esaID)>;

// The adapters the service runs with.
std::unique_ptr<ESANASAdapter> MakeESANASAdapter(ESANASAdapter::Kind kind, ESANASLUN* lun,
                                                 const std::wstring& serial, const std::wstring& esaID);
