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

class ESATransportManagerServices {
public:
    virtual ~ESATransportManagerServices() = default;

    // Hands a device-specific document (firmware progress and the like) to
    // every listener, on the calling thread.
    virtual void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) = 0;

    // An empty operation that device operations call after they have caught
    // an exception.
    virtual void LogException() {}

    static ESATransportManagerServices* Get();
    // Installs the process-wide instance (null removes it); answers the
    // previous one.
    static ESATransportManagerServices* Set(ESATransportManagerServices* services);
};
