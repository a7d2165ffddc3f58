#pragma once
// The adapter of the later NAS units (product ids 26, 27, 32 and 35). These
// units read the service's own command records: the adapter sends the
// dashboard's record, written anew as the service read it (TMCmd::AsRead),
// as XML text over the unit's NAS session and takes the
// unit's answer, itself a record with "Result" and "ResultDetails", apart
// again. A few commands are answered or shaped here: the user's login and
// logout, the power commands that the unit answers by going away, the
// configuration documents that the share manager reads, the session's
// address, the folder-sync log and the diagnostics, which the unit hands
// over file by file from a catalog.
//
// The LUN (not owned) lives as long as the device that owns this adapter; its
// session exists from the unit's first status document on. No lock of its
// own: the device's command lock keeps the device's commands apart, and the
// session serialises every exchange with the unit.
#include <cstdint>
#include <string>

#include "TransportManager/dll/devices/ESANASAdapter.h"

class ESANASSession;

class MovraSWAdapter : public ESANASAdapter {
public:
    MovraSWAdapter(ESANASLUN* lun, const std::wstring& serial, const std::wstring& esaID);

    TWXError processCommand(TMCmd& cmd, std::string* reply) override;
    TWXError installFirmware(const std::wstring& imagePath) override;
    // The files of the unit's catalog and the host's logs into a new archive
    // at the path.
    TWXError uploadDiagnosticsFiles(const std::wstring& zipPath) override;
    // The unit reads configuration changes as any other record.
    TWXError setConfig(TMCmd& cmd, std::string& reply, const ESAProtocol::ESAFirmwareInfo& firmware) override;
    TWXError setESATime(uint32_t time, uint32_t utcOffset) override;
    bool isConnected() const override;

    // Sends the record's XML text to the unit; the answer goes to the reply
    // (a scratch string when null). With noWait the result comes as soon as
    // the text is out. The link's result.
    TWXError internalProcessCommand(const TMCmd& cmd, std::string* reply, bool noWait);

    // The text that a configuration change goes to the unit as. A dashboard
    // may send, as the configuration, a document it read earlier: an XML
    // declaration at the start of "Params" is cut off, and an earlier answer
    // (with its "ResultDetails", escaped or not) becomes a new change record
    // holding the configuration element alone, with the incoming "ESAID".
    static std::string FixSetConfig(const TMCmd& cmd);

    // Fetches one file that the unit's diagnostics catalog names into the
    // service's private temporary folder (under the name's last path
    // component): the link's result, with path empty when nothing was
    // written.
    TWXError uploadDiagnosticsFile(const std::string& name, std::string& path);

private:
    ESANASSession* Session() const;
    // The unit's command address, dotted; empty without a LUN.
    std::string CommandAddress() const;

    // The administrator or shares document alone, for the share manager.
    TWXError GetAdminConfig(const TMCmd& cmd, std::string& reply);
    TWXError GetSharesConfig(const TMCmd& cmd, std::string& reply);
    // eCmdGetMovraSyncDetailedLog: the unit's answer into a new file at the
    // client's path.
    TWXError GetSyncDetailedLog(const TMCmd& cmd);
    // The unit's answer record taken apart into the reply; the answer's
    // result, or the link's when there is no answer.
    static TWXError Unwrap(const std::string& answer, const TWXError& link, std::string& reply);

    ESANASLUN* mLUN;
    std::wstring mSerial;
    std::wstring mESAID;
};
