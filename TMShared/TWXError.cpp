/*
 * Builds and describes the result value that pairs a 32-bit code with an 8-bit component. Every
 * constructor given only a code or a success flag takes its component from a process-wide atomic
 * default, read when the value is made, so SetDefaultComponent affects only values made
 * afterwards. The packed constructors take both parts from one 64-bit number instead. Description
 * maps a code to its alert-string key through a table indexed by code.
 */
#include "TMShared/TWXError.h"

// Until SetDefaultComponent is called, values made from a code have component 0, so their
// Description is empty.
std::atomic<uint8_t> TWXError::defaultComponent{kTWXComponentNone};

namespace {

// Entry i must stay the key of TWXErrors value i; a new code needs its key at the same position.
const char* const kDescriptions[] = {
    "kAlertString_Success",
    "kAlertString_Failed",
    "kAlertString_InvalidArgument",
    "kAlertString_NotImplemented",
    "kAlertString_NotSupported",
    "kAlertString_NoConnection",
    "kAlertString_InvalidUserNameOrPassword",
    "kAlertString_InvalidPointer",
    "kAlertString_ItemNotFound",
    "kAlertString_BadXML",
    "kAlertString_MountFailed",
    "kAlertString_UnmountFailed",
    "kAlertString_DeviceNotAvailable",
    "kAlertString_BufferTooSmall",
    "kAlertString_MovraInUse",
    "kAlertString_Timeout",
    "kAlertString_BusyVolume",
    "kAlertString_NetworkNameExists",
    "kAlertString_InvalidMovraNetworkName",
    "kAlertString_VolumeIsNotEmpty",
    "kAlertString_NoTargetPortalFound",
    "kAlertString_ShareName_TooLong",
    "kAlertString_MovraName_TooLong",
    "kAlertString_NoSCSIPort_Available",
    "kAlertString_NotEnabled",
    "kAlertString_LogoutUnMountFailed",
    "kAlertString_ShareDisconnectFailed",
    "kAlertString_VolumeNotFound",
    "kAlertString_UnsafeDeviceShutdownOrRestart",
    "kAlertString_DeviceNoConnection",
};

}  // namespace

TWXError::TWXError() : mCode(kTWXSuccess), mComponent(defaultComponent.load()) {}

TWXError::TWXError(TWXErrors code) : mCode(code), mComponent(defaultComponent.load()) {}

TWXError::TWXError(unsigned int code) : mCode(code), mComponent(defaultComponent.load()) {}

// A negative code wraps: -1 becomes 0xFFFFFFFF, past the table, so Description gives the
// unknown-error key.
TWXError::TWXError(int code) : mCode(static_cast<uint32_t>(code)), mComponent(defaultComponent.load()) {}

TWXError::TWXError(TWXComponents component) : mCode(kTWXSuccess), mComponent(component) {}

// Example: packed 0x200000009 gives code 9 (bad XML) and component 2 (transport manager).
TWXError::TWXError(unsigned long long packed)
    : mCode(static_cast<uint32_t>(packed & 0xFFFFFFFFull)),
      mComponent(static_cast<uint8_t>((packed >> 32) & 0xFFu))
{
}

// Delegates so that both widths decode the same way.
TWXError::TWXError(unsigned long packed) : TWXError(static_cast<unsigned long long>(packed)) {}

TWXError::TWXError(bool success)
    : mCode(success ? kTWXSuccess : kTWXFailed), mComponent(defaultComponent.load())
{
}

std::string TWXError::Description() const
{
    // Checked before the code, so even a success of component 0 has an empty description.
    if (mComponent == kTWXComponentNone)
        return std::string();
    // The table holds 30 keys: code 29 gives the last one, code 30 the unknown-error key.
    if (mCode < sizeof(kDescriptions) / sizeof(kDescriptions[0]))
        return kDescriptions[mCode];
    return "kAlertString_UnknownError";
}

void TWXError::SetDefaultComponent(TWXComponents component) { defaultComponent.store(component); }

TWXComponents TWXError::GetDefaultComponent() { return static_cast<TWXComponents>(defaultComponent.load()); }
