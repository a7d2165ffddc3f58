// The array device's dispatcher and its commands.
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/UTrace.h"

TWXError ESAMPDevice::processCommand(TMCmd& cmd, std::string& reply)
{
    // An array on its way out takes nothing more.
    if (ShouldRemoveDevice())
        return TWXError(kTWXFailed);
    UThread::Locker lock(mCommandLock);
    // The poll among them: it too runs under this lock.
    return ESADevice::processCommand(cmd, reply);
}

TWXError ESAMPDevice::runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::runEsaCommand() - No session found");
        return TWXError(kTWXInvalidPointer);
    }
    return session->runEsaCommand(length, command, reply);
}

TWXError ESAMPDevice::modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer)
{
    ESASCSISession* session = getSCSISession();
    if (!session) {
        UTrace::TraceError("ESAMPDevice::modeSense() - No session found");
        return TWXError(kTWXInvalidPointer);
    }
    return session->modeSense(page, subpage, length, buffer);
}

bool ESAMPDevice::InstallFirmware(const std::wstring&, std::wstring&) { return false; }
TWXError ESAMPDevice::SetAdmin(TMCmd&) { return TWXError(kTWXNotImplemented); }
TWXError ESAMPDevice::GetAdmin(TMCmd&, std::string&) { return TWXError(kTWXNotImplemented); }
TWXError ESAMPDevice::SetDimming(TMCmd&) { return TWXError(kTWXNotImplemented); }
TWXError ESAMPDevice::GetDimming(TMCmd&, std::string&) { return TWXError(kTWXNotImplemented); }
TWXError ESAMPDevice::DeviceLogin(TMCmd&) { return TWXError(kTWXNotImplemented); }
TWXError ESAMPDevice::DeviceLogout() { return TWXError(kTWXNotImplemented); }
TWXError ESAMPDevice::GetConfig(TMCmd&, std::string&) { return TWXError(kTWXNotImplemented); }
TWXError ESAMPDevice::SetConfig(TMCmd&, std::string&) { return TWXError(kTWXNotImplemented); }
