#pragma once
// The adapter of the first NAS generation (product ids 7, 9 and 12). These
// units do not read command records: each dashboard command becomes one or
// two binary requests of the unit's NAS session (ESA commands with their
// codes), and the unit keeps its configuration as XML documents that the
// session reads and writes by a one-byte configuration id. The adapter builds
// the configuration document that clients ask for from those pieces, splits
// a configuration change into the requests that carry it, and collects the
// unit's one diagnostics log into an archive.
//
// The LUN (not owned) lives as long as the device that owns this adapter; its
// session exists from the unit's first status document on and is looked up
// at every call. No lock of its own: the device's command lock keeps the
// device's commands apart, and the session serialises every exchange with
// the unit.
#include <cstdint>
#include <string>

#include "TransportManager/dll/devices/ESANASAdapter.h"

class ESANASSession;
class UXMLNode;

namespace TM {
struct ProConfigInfo;
}

class MovraNXAdapter : public ESANASAdapter {
public:
    // Configuration ids of the unit's documents.
    enum ConfigID : uint8_t {
        kConfigUnit = 23,      // the whole configuration (write only)
        kConfigNetwork = 24,
        kConfigShares = 25,
        kConfigEmailAlerts = 26,
        kConfigAdmin = 32,
        kConfigApps = 33,
        kConfigSyncRead = 48,
        kConfigSyncWrite = 49,
    };
    // A "Dim" of this value leaves the unit's dim level alone.
    static constexpr long kDimUnchanged = 2147483647;
    // Firmware with this feature keeps the dim level itself; for the others
    // the service keeps it in its settings.
    static constexpr uint32_t kFeatureDimLevel = 0x80000;
    static constexpr const wchar_t* kDimmingLevelKey = L"DimmingLevel";
    // Texts handed to the unit with a 16-bit length must stay below this.
    static constexpr size_t kMaxSessionText = 65536;

    MovraNXAdapter(ESANASLUN* lun, const std::wstring& serial, const std::wstring& esaID);

    TWXError processCommand(TMCmd& cmd, std::string* reply) override;
    TWXError installFirmware(const std::wstring& imagePath) override;
    // The unit's diagnostics log into a new archive at the path.
    TWXError uploadDiagnosticsFiles(const std::wstring& zipPath) override;
    TWXError setConfig(TMCmd& cmd, std::string& reply, const ESAProtocol::ESAFirmwareInfo& firmware) override;
    TWXError setESATime(uint32_t time, uint32_t utcOffset) override;
    bool isConnected() const override;

private:
    ESANASSession* Session() const;

    // eCmdGetConfig: the sections that "Params" names, in one document.
    TWXError GetConfig(const TMCmd& cmd, std::string& reply);
    // "General": the pro configuration and the dim level under the root.
    TWXError InsertGeneral(ESANASSession* session, UXMLNode& root);
    // One of the unit's documents, read by its id, as the root's last child.
    TWXError InsertConfig(ESANASSession* session, uint8_t configID, UXMLNode& root);
    TWXError GetDimLevel(ESANASSession* session, std::string& level);
    // eCmdGetMovraSyncDetailedLog: the log into a new file at the client's
    // path.
    TWXError GetSyncDetailedLog(ESANASSession* session, const TMCmd& cmd);
    TWXError RunESACommand(ESANASSession* session, const TMCmd& cmd, std::string& reply);
    TWXError ReadConfigDocument(ESANASSession* session, uint8_t configID, std::string& reply);
    TWXError SetProConfig(const TM::ProConfigInfo& record);

    ESANASLUN* mLUN;
    std::wstring mSerial;
    std::wstring mESAID;
};
