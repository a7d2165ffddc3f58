#pragma once
// The share manager as the NAS devices reach it (NASShareManagerServices):
// each operation goes to the static MNASShareManager. The service installs it
// into its device context, together with the stored NAS logins
// (MNASStoredLogins) when the context holds none yet, once for its whole run,
// and withdraws both when it stops. The share manager finds the units it
// pushes through that context's registry while installed. The adapter object
// itself lives until the process ends, so a device thread that fetched it
// just before the withdrawal still reaches a live object. Install and
// withdraw run on the service's main thread; the context must outlive the
// installation.
#include <string>

#include "TransportManager/dll/devices/DeviceContext.h"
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

// Installs the share manager and the stored logins into the context, for its
// NAS devices.
void InstallShareManagerServices(DeviceContext& context);
// Withdraws what InstallShareManagerServices installed.
void WithdrawShareManagerServices();
// The context the share manager is installed into; DeviceContext::None()
// when it is not installed.
const DeviceContext& ShareManagerContext();
