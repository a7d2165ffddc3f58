#pragma once
// What the device side (sessions, devices) asks of the transport manager.
// The transport manager lives above the device libraries, so it implements
// this interface and installs itself with Set; until then, and in tests that
// do not install one, Get answers null and callers skip the call.
#include <cstddef>
#include <string>

namespace TM {
struct ESAUpdate;
}

class ESANASDeviceInterface;

class ESATransportManagerServices {
public:
    virtual ~ESATransportManagerServices() = default;

    // Hands a device-specific document (firmware progress and the like) to
    // every listener, on the calling thread.
    virtual void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) = 0;

    // An empty operation that device operations call after they have caught
    // an exception.
    virtual void LogException() {}

    // The device registered under the id (the exact id, then the registry's
    // alias forms of it), answered only when it is a NAS device; null when
    // the id is empty, nothing matches or the device is of another kind.
    virtual ESANASDeviceInterface* getESANASDevice(const std::wstring& esaID)
    {
        (void)esaID;
        return nullptr;
    }

    static ESATransportManagerServices* Get();
    // Installs the process-wide instance (null removes it); answers the
    // previous one.
    static ESATransportManagerServices* Set(ESATransportManagerServices* services);
};
