#pragma once
// What devices and LUNs ask of the host's iSCSI initiator control: logging
// targets in and out and asking which sessions the initiator holds. The
// control lives above the device library, so it implements this interface;
// the transport manager's start puts it into the service's device context
// (DeviceContext). Until then, and in tests that give none, the context
// answers null and callers treat every request as refused.
#include <cstdint>
#include <string>

#include "TMShared/TWXError.h"

class IScsiControlServices {
public:
    virtual ~IScsiControlServices() = default;

    // Logs the initiator into the target at the portal (address and port in
    // network byte order) with the CHAP user and secret (the secret may be
    // empty); code 0 with the initiator's session and connection ids.
    virtual TWXError LoginTarget(uint32_t portalAddress, uint16_t portalPort, const std::string& targetName,
                                 const std::string& chapUser, const std::string& chapSecret, uint32_t& sessionID,
                                 uint32_t& connectionID) = 0;
    // True when the initiator could answer; status 1 means that it holds a
    // logged-in session for the target, whose id is then given.
    virtual bool QuerySessionStatusByTargetName(const std::string& targetName, int& status,
                                                uint32_t& sessionID) = 0;
    // Logs the session out and removes its target; true when the logout
    // succeeded.
    virtual bool Logout(uint32_t sessionID, bool flag) = 0;
    // Logs out by target: the LUN's device path and a target text; true on
    // success.
    virtual bool Logout(const std::string& devicePath, const std::string& target, bool flag) = 0;
    // Drops the cached sessions of the targets whose names hold the text and
    // that the initiator no longer reports as logged in.
    virtual TWXError RefreshSessionStatus(const std::wstring& targetPrefix) = 0;
};
