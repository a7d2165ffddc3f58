#pragma once
// The share manager as the NAS devices reach it (NASShareManagerServices):
// each operation goes to the static MNASShareManager. The service installs it,
// together with the stored NAS logins (MNASStoredLogins) when none are
// installed yet, once for its whole run, and withdraws both when it stops.
// The adapter object itself lives until the process ends, so a device thread
// that fetched it just before the withdrawal still reaches a live object.
// Install and withdraw run on the service's main thread.
#include <string>

#include "TransportManager/dll/devices/NASShareManagerServices.h"

class MNASShareManagerServices : public NASShareManagerServices {
public:
    bool ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out) override;
    void ReleaseNASDevice(ESANASDevice* device) override;
    TWXError UnmountAll(const std::wstring& serial) override;
    bool ClearAll(ESANASDevice* device) override;
    bool MountShare(ESANASDevice* device, const std::wstring& share, const std::wstring& mountPoint,
                    uint32_t& code) override;
    bool UnmountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code) override;
    bool MNASUserLogin(ESANASDevice* device, const std::string& login, bool adminChanged) override;
    TWXError MNASUserLogout(ESANASDevice* device) override;
    bool IsAdminNameChanged(ESANASDevice* device) override;
};

// Installs the share manager and the stored logins for the NAS devices.
void InstallShareManagerServices();
// Withdraws what InstallShareManagerServices installed.
void WithdrawShareManagerServices();
