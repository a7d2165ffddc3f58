/*
 * Adapts the device-facing share manager interface to the static MNASShareManager and manages its
 * single installation into a device context. Each override forwards unchanged, except
 * IsAdminNameChanged, which refreshes a copy of the cached configuration and compares admin names.
 * The installation state lives in a heap object that is never freed, so the services pointer
 * handed to the context stays valid after withdrawal. The context pointer is atomic so
 * ShareManagerContext can read it from any thread while install and withdraw write it.
 */
#include "TransportManager/dll/nas/MNASShareManagerServices.h"

#include <atomic>
#include <memory>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASStoredLogins.h"

bool MNASShareManagerServices::ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out)
{
    return MNASShareManager::ManageNASDevice(device, xml, out);
}

void MNASShareManagerServices::ReleaseNASDevice(ESANASDevice* device) { MNASShareManager::ReleaseNASDevice(device); }

TWXError MNASShareManagerServices::UnmountAll(const std::wstring& serial) { return MNASShareManager::UnmountAll(serial); }

bool MNASShareManagerServices::ClearAll(ESANASDevice* device) { return MNASShareManager::ClearAll(device); }

bool MNASShareManagerServices::MountShare(ESANASDevice* device, const std::wstring& share,
                                          const std::wstring& mountPoint, uint32_t& code)
{
    // "" and "*" choose the default form there.
    return MNASShareManager::MountShare(device, share, mountPoint, code);
}

bool MNASShareManagerServices::UnmountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code)
{
    return MNASShareManager::UnmountShare(device, share, code);
}

bool MNASShareManagerServices::MNASUserLogin(ESANASDevice* device, const std::string& login, bool adminChanged)
{
    return MNASShareManager::MNASUserLogin(device, login, adminChanged);
}

TWXError MNASShareManagerServices::MNASUserLogout(ESANASDevice* device)
{
    return MNASShareManager::MNASUserLogout(device);
}

bool MNASShareManagerServices::IsAdminNameChanged(ESANASDevice* device)
{
    // A copy: the cached configuration itself stays as it is.
    MNASConfiguration config = MNASShareManager::getMNASConfig(device->getSerialNumber());
    // Taken before the refresh: for an unknown unit this is the empty default record's name.
    const std::wstring cachedName = config.getAdminName();
    config.updateAdminConfig(device);
    // True only when the device's data changed the copy's admin name, for example from one account
    // name to another.
    return config.getAdminName() != cachedName;
}

namespace {

// Everything one installation owns, kept together in the never-freed object.
struct Installed {
    MNASShareManagerServices services;
    // Null while not installed; read without a lock by ShareManagerContext.
    std::atomic<DeviceContext*> context{nullptr};
    // Only when the service had none installed of its own.
    std::unique_ptr<MNASStoredLogins> logins;
};

Installed& TheInstalled()
{
    // Never destroyed: a device thread may still hold the services.
    static Installed* installed = new Installed;
    return *installed;
}

}  // namespace

void InstallShareManagerServices(DeviceContext& context)
{
    Installed& installed = TheInstalled();
    // The context is published before the services are handed over, so code reached through the
    // services can already find it via ShareManagerContext.
    installed.context.store(&context);
    context.setShares(&installed.services);
    // Logins are made at most once per process and only when the context has none, so a second
    // install keeps the first logins object.
    if (!installed.logins && !context.storedLogins())
        installed.logins = std::make_unique<MNASStoredLogins>(context);
}

void WithdrawShareManagerServices()
{
    Installed& installed = TheInstalled();
    // exchange clears the pointer in one step, so a second withdraw finds null and touches no
    // context.
    DeviceContext* context = installed.context.exchange(nullptr);
    // The services are cleared only if they are still this adapter, so services set by someone
    // else later are left in place.
    if (context && context->shares() == &installed.services)
        context->setShares(nullptr);
    // Puts back what was installed before it.
    installed.logins.reset();
}

const DeviceContext& ShareManagerContext()
{
    const DeviceContext* context = TheInstalled().context.load();
    // Falls back to the shared empty context, so callers never get a null reference.
    return context ? *context : DeviceContext::None();
}
