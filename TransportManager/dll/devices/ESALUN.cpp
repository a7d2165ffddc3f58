/*
 * Base LUN behaviour shared by every kind. The constructor keeps only the device path and registry
 * key. context() resolves interfaces from the LUN's own context, else its device's. The ESA id is
 * cut from whatever the kind's getLUNID returns.
 */
#include "TransportManager/dll/devices/ESALUN.h"

#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"

ESALUN::ESALUN(const std::wstring& devicePath, const std::wstring&, const std::wstring&,
               const std::wstring& registryKey)
    : mDevicePath(devicePath), mRegistryKey(registryKey)
{
}

ESALUN::~ESALUN() = default;

void ESALUN::Close() {}

ESADevice* ESALUN::setDevice(ESADevice* device)
{
    mDevice = device;
    return mDevice;
}

const DeviceContext& ESALUN::context() const
{
    if (mContext)
        return *mContext;
    // A context set with SetContext wins even when a device is linked; with neither,
    // DeviceContext::None() is answered.
    return mDevice ? mDevice->context() : DeviceContext::None();
}

bool ESALUN::matchesThisEsa(const std::wstring& text)
{
    // Only the argument is lower-cased; the LUN id is searched as it stands, so an upper-case
    // letter in the id never matches.
    return getLUNID().find(Utils::ToLowerWide(text)) != std::wstring::npos;
}

std::wstring ESALUN::getESAIDCommon() { return getESAIDCommon(getLUNID()); }

std::wstring ESALUN::getESAIDCommon(const std::wstring& lunID)
{
    // For example, "a&b_c" gives "a", since "&" is looked for first; "a_b" gives "a"; and "ab"
    // stays "ab".
    size_t cut = lunID.rfind(L'&');
    if (cut == std::wstring::npos)
        cut = lunID.rfind(L'_');
    if (cut == std::wstring::npos)
        return lunID;
    return lunID.substr(0, cut);
}

TWXError ESALUN::iSCSILogout(const std::wstring& target, bool flag)
{
    IScsiControlServices* control = context().iScsiControl();
    // Without a control the logout is never attempted; both the device path and the target go to
    // it as narrow strings.
    if (!control || !control->Logout(toNarrowString(mDevicePath), toNarrowString(target), flag))
        return TWXError(kTWXFailed);
    return TWXError(kTWXSuccess);
}
