#pragma once
// What a session asks of the layers above it: a device-specific document
// (firmware progress) handed to every listener, and the NAS device
// registered under an id (the NAS command link's device and the feature
// table of its last status). The transport manager implements it; a device
// hands it to the sessions it makes (the NAS session at construction, any
// session's firmware download with the call). Null stands for no one above:
// the progress then goes nowhere and no device is found.
//
// Both calls run on the session's calling thread; an implementation keeps
// its own locks.
#include <string>

class ESANASDeviceInterface;

class SessionPeers {
public:
    virtual ~SessionPeers() = default;

    // Hands a device-specific document (firmware progress and the like) to
    // every listener, on the calling thread.
    virtual void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) = 0;

    // The device registered under the id (the exact id, then the registry's
    // alias forms of it), answered only when it is a NAS device; null when
    // the id is empty, nothing matches or the device is of another kind.
    virtual ESANASDeviceInterface* getESANASDevice(const std::wstring& esaID) = 0;
};
