#pragma once
// The firmware installation of a unit: a client's file copied in as the
// client's user (ClientFiles), an image sent as it is or unpacked from a
// package (nested packages too), the image handed to the unit through the
// device's session, and the firmware-install flag that the poll thread and
// the zombie sweep read while the unit takes an image. Part of its device,
// which it asks for the session, the ESA id, the product id and the kind's
// own InstallFirmware/installFirmware.
//
// No lock of its own: the flag is a single word, read without a lock (a
// reader may see the value of the previous tick); an installation runs under
// the device's command lock, which InstallClientFile takes (when one is
// given) only after the client's file has been copied, so that a slow or
// refused file never holds the unit's other commands.
#include <atomic>
#include <cstdint>
#include <string>

#include "TMShared/TMCmd.h"
#include "TMShared/TWXError.h"
#include "shared/UThread.h"

class ESADevice;

class ESADeviceFirmware {
public:
    explicit ESADeviceFirmware(ESADevice& device) : mDevice(device) {}
    ESADeviceFirmware(const ESADeviceFirmware&) = delete;
    ESADeviceFirmware& operator=(const ESADeviceFirmware&) = delete;

    // Packages nested deeper than this are refused: a package that holds
    // itself would otherwise be unpacked for ever.
    static constexpr int kMaxNestedPackages = 8;
    // The largest image or package taken: a transfer carries its length in
    // 32 bits.
    static constexpr uint64_t kMaxFirmwareFileBytes = 0xFFFFFFFFull;

    // Marks the device as installing firmware for its own life: the zombie
    // sweep leaves a device alone while its unit takes an image.
    class StInstalling {
    public:
        explicit StInstalling(ESADeviceFirmware& firmware) : mFirmware(firmware) { mFirmware.mInstalling.store(true); }
        ~StInstalling() { mFirmware.mInstalling.store(false); }
        StInstalling(const StInstalling&) = delete;
        StInstalling& operator=(const StInstalling&) = delete;

    private:
        ESADeviceFirmware& mFirmware;
    };

    bool IsInstalling() const { return mInstalling.load(); }
    void SetInstalling(bool installing) { mInstalling.store(installing); }

    // The device's installFirmware: sends the image through the device's
    // session with the flag set meanwhile.
    bool SendImage(const std::wstring& imagePath);
    // The device's InstallFirmwareFrom (see there).
    bool InstallFrom(const std::wstring& path, const std::wstring& member, const char* kind,
                     std::wstring& installedPath);
    // The device's InstallClientFirmware (see there).
    TWXError InstallClientFile(const TMCmd& cmd, std::string& reply, UThread::CriticalSection* lock);

private:
    ESADevice& mDevice;
    std::atomic<bool> mInstalling{false};
};
