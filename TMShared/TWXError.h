#pragma once
// The result value of device, protocol and command operations: a 32-bit code
// and the 8-bit component that produced it. Its packed 64-bit form
// (component * 2^32 + code) travels in the "Result" of command records.
#include <atomic>
#include <cstdint>
#include <string>

enum TWXErrors : uint32_t {
    kTWXSuccess = 0,
    kTWXFailed = 1,
    kTWXInvalidArgument = 2,
    kTWXNotImplemented = 3,
    kTWXNotSupported = 4,
    kTWXNoConnection = 5,
    kTWXInvalidUserNameOrPassword = 6,
    kTWXInvalidPointer = 7,
    kTWXItemNotFound = 8,
    kTWXBadXML = 9,
    kTWXMountFailed = 10,
    kTWXUnmountFailed = 11,
    kTWXDeviceNotAvailable = 12,
    kTWXBufferTooSmall = 13,
    kTWXMovraInUse = 14,
    kTWXTimeout = 15,
    kTWXBusyVolume = 16,
    kTWXNetworkNameExists = 17,
    kTWXInvalidMovraNetworkName = 18,
    kTWXVolumeIsNotEmpty = 19,
    kTWXNoTargetPortalFound = 20,
    kTWXShareNameTooLong = 21,
    kTWXMovraNameTooLong = 22,
    kTWXNoSCSIPortAvailable = 23,
    kTWXNotEnabled = 24,
    kTWXLogoutUnMountFailed = 25,
    kTWXShareDisconnectFailed = 26,
    kTWXVolumeNotFound = 27,
    kTWXUnsafeDeviceShutdownOrRestart = 28,
    kTWXDeviceNoConnection = 29,
};

enum TWXComponents : uint8_t {
    kTWXComponentNone = 0,
    kTWXComponentTransportManager = 2,
};

class TWXError {
public:
    TWXError();
    TWXError(TWXErrors code);
    TWXError(unsigned int code);
    TWXError(int code);
    TWXError(TWXComponents component);
    // From the packed form: code = bits 0-31, component = bits 32-39; higher
    // bits are ignored.
    TWXError(unsigned long long packed);
    TWXError(unsigned long packed);
    TWXError(bool success);

    uint32_t GetCode() const { return mCode; }
    uint8_t GetComponent() const { return mComponent; }
    uint64_t Packed() const { return (static_cast<uint64_t>(mComponent) << 32) | mCode; }
    bool IsSuccess() const { return mCode == kTWXSuccess; }

    // The alert-string key of the code; empty when the component is 0.
    std::string Description() const;

    static void SetDefaultComponent(TWXComponents component);
    static TWXComponents GetDefaultComponent();

    bool operator==(const TWXError& other) const = default;

private:
    uint32_t mCode;
    uint8_t mComponent;

    static std::atomic<uint8_t> defaultComponent;
};
