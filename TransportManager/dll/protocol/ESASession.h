#pragma once
// A device's session: the object through which every poll and command
// reaches one unit. ESASCSISession implements it for units reached by SCSI,
// ESANASSession for NAS units. Device classes hold their session as an
// ESASession and reach the SCSI-only operations by a checked downcast.
#include <cstdint>
#include <string>

#include "TMShared/TWXError.h"

class Buffer;
class SessionPeers;

class ESASession {
public:
    virtual ~ESASession() = default;

    virtual bool openSession() = 0;
    virtual bool closeSession() = 0;
    virtual TWXError formatESA() = 0;
    virtual TWXError identifyESA() = 0;
    virtual TWXError identifyESA(uint32_t interval) = 0;
    // The download's progress goes to the peers (none when null).
    virtual TWXError installFirmware(const std::wstring& esaID, const std::wstring& imagePath,
                                     SessionPeers* peers) = 0;
    virtual TWXError uploadDiagnostics(const std::wstring& targetPath) = 0;
    virtual TWXError setFlashConfig(uint16_t length, const uint8_t* bytes) = 0;
    virtual TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) = 0;
    virtual TWXError setDimLevel(uint16_t level) = 0;
    virtual TWXError getDimLevel(uint16_t& level) = 0;
    virtual TWXError getDemoMode(uint32_t& demoValue, uint32_t& scaleFactor) = 0;
    virtual TWXError setDemoMode(uint32_t value) = 0;
    virtual TWXError writeHostBuffer(const std::string& text) = 0;
    virtual TWXError readHostBuffer(std::string& text) = 0;
};
