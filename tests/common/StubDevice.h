#pragma once
// A device kind for tests that need a device but none of its unit commands:
// every command a kind must answer is refused (code 3, false), and the kind
// polls nothing. Tests derive from it and override what they look at.
#include <string>

#include "TransportManager/dll/devices/ESADevice.h"

namespace testsupport {

class StubDevice : public ESADevice {
public:
    std::wstring getESAUpdateXML() override { return std::wstring(); }
    bool isConnected() override { return false; }
    TWXError restartESA(bool) override { return TWXError(kTWXNotImplemented); }
    bool InstallFirmware(const std::wstring&, std::wstring&) override { return false; }
    TWXError runEsaCommand(uint16_t, const uint8_t*, Buffer&) override { return TWXError(kTWXNotImplemented); }
    TWXError modeSense(uint8_t, uint8_t, uint16_t&, uint8_t*) override { return TWXError(kTWXNotImplemented); }
    TWXError SetAdmin(TMCmd&) override { return TWXError(kTWXNotImplemented); }
    TWXError GetAdmin(TMCmd&, std::string&) override { return TWXError(kTWXNotImplemented); }
    TWXError SetDimming(TMCmd&) override { return TWXError(kTWXNotImplemented); }
    TWXError GetDimming(TMCmd&, std::string&) override { return TWXError(kTWXNotImplemented); }
    TWXError DeviceLogin(TMCmd&) override { return TWXError(kTWXNotImplemented); }
    TWXError DeviceLogout() override { return TWXError(kTWXNotImplemented); }
    TWXError Mount(TMCmd&) override { return TWXError(kTWXNotImplemented); }
    TWXError Unmount(TMCmd&) override { return TWXError(kTWXNotImplemented); }
    TWXError GetConfig(TMCmd&, std::string&) override { return TWXError(kTWXNotImplemented); }
    TWXError SetConfig(TMCmd&, std::string&) override { return TWXError(kTWXNotImplemented); }
    bool IsSafeToShutdown() override { return true; }
    bool Reset() override { return false; }
    bool IsAutoDiscovered() override { return false; }
};

}  // namespace testsupport
