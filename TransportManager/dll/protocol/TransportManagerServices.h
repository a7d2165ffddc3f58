#pragma once
// What the device side (sessions, devices) asks of the transport manager.
// The transport manager lives above the device libraries, so it implements
// this interface; devices reach it through their DeviceContext and sessions
// through the SessionPeers part that they are handed. Where there is none
// (before start-up, or in tests that give none) callers skip the call.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TransportManager/dll/protocol/SessionPeers.h"

namespace TM {
struct ESAUpdate;
class StatusDocument;
}  // namespace TM

class ESADevice;
class ESANASDeviceInterface;

class ESATransportManagerServices : public SessionPeers {
public:
    // What a unit's stand-down ends in.
    enum EShutdownType : int32_t {
        kShutdownTypeStandby = 0,
        kShutdownTypeShutdown = 1,
    };

    virtual ~ESATransportManagerServices() = default;

    // Hands a device-specific document (firmware progress and the like) to
    // every listener, on the calling thread.
    void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) override = 0;

    // Hands a device's finished status document (ESAStatusDocument::Finish:
    // extended status, type and model in it) to every listener, on the
    // calling thread. Called once by every poll that produced a document.
    virtual void fireESAStatusDocument(const std::wstring& esaID, const TM::StatusDocument& document, bool force)
    {
        (void)esaID;
        (void)document;
        (void)force;
    }

    // The same for a document given as text: it is tagged with the device's
    // type and model first. Only the record's ESA id is read; the two
    // lengths are not used.
    virtual void fireESAInfoChangeEvent(const TM::ESAUpdate& update, const std::wstring& xml,
                                        uint32_t bufferLength, uint32_t dataLength, bool force)
    {
        (void)update;
        (void)xml;
        (void)bufferLength;
        (void)dataLength;
        (void)force;
    }

    // Tells every listener, on the calling thread, that the device is gone.
    virtual void fireESARemovalEvent(const std::wstring& esaID) { (void)esaID; }

    // Writes the status document with the device's type and model added
    // ("mDeviceType", "mModel") into out; a text that does not parse is
    // copied unchanged and the answer is false.
    virtual bool addDeviceType(const std::wstring& xml, std::string& out);

    // How many listeners are registered; a device with none reads no status.
    virtual size_t getListenerCount() { return 0; }

    // An empty operation that device operations call after they have caught
    // an exception.
    virtual void LogException() {}

    // The device registered under the id (the exact id, then the registry's
    // alias forms of it), answered only when it is a NAS device; null when
    // the id is empty, nothing matches or the device is of another kind.
    ESANASDeviceInterface* getESANASDevice(const std::wstring& esaID) override
    {
        (void)esaID;
        return nullptr;
    }

    // Has the registry remove the device, away from the calling thread (a
    // device may ask this from its own poll thread).
    virtual void RemoveESADeviceAsync(ESADevice* device) { (void)device; }
};
