#pragma once
// What the NAS command link needs of the NAS device and of its LUN. The
// device classes live above the protocol library; ESANASDevice and ESANASLUN
// implement these, and the session sees nothing else of them.
#include <string>

#include "TransportManager/dll/protocol/netprotocol.h"

class ESANASDeviceInterface {
public:
    virtual ~ESANASDeviceInterface() = default;

    // Shuts the device's status connection down in both directions, which
    // releases a thread blocked reading the unit's status stream. True.
    virtual bool disconnect() = 0;
    // True while the device's status connection is up.
    virtual bool isConnected() = 0;
    // A copy of the last status document the unit pushed (UTF-8 XML); empty
    // before the first one.
    virtual std::string getCachedESAUpdateXML() = 0;
    // Whether the device is disabled or its polling has been stopped: the
    // command link then gives up instead of reconnecting.
    virtual bool IsDisabledOrStopped() = 0;
};

class ESANASLUNInterface {
public:
    virtual ~ESANASLUNInterface() = default;

    // The LUN's id, which is the unit's id.
    virtual std::wstring getLUNID() const = 0;
    // Where the unit takes commands.
    virtual void getCommandAddress(_NetAddress& address) const = 0;
    // Whether the unit asked, at discovery, to be pinged instead of receiving
    // heartbeats.
    virtual bool getPingSupport() const = 0;
};
