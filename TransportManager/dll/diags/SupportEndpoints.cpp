/*
 * Builds the support service's hosts and API keys from the default preferences, each falling back
 * to a built-in constant. Read is called again by every request that needs an endpoint, so a
 * changed preference counts from the next request on.
 */
#include "TransportManager/dll/diags/detail/SupportEndpoints.h"

#include "TMShared/tmprefs.h"
#include "shared/Utils.h"
#include "shared/VendorConstants.h"

namespace {

std::wstring Setting(const wchar_t* name, const wchar_t* builtIn)
{
    const std::wstring value =
        Utils::Trim(TMPrefs::GetPrefWithDefault(TMPrefs::kDefaultPrefix, name, builtIn));
    // A preference that is empty after trimming also yields the built-in value, so no host or key
    // ever comes back empty from a setting.
    return value.empty() ? std::wstring(builtIn) : value;
}

}  // namespace

SupportEndpoints SupportEndpoints::Read()
{
    SupportEndpoints endpoints;
    endpoints.policyHost = Setting(kPolicyHostSetting, kUploadPolicyHost);
    endpoints.policyKey = Setting(kPolicyKeySetting, kUploadPolicyAPIKey);
    endpoints.storageHost = Setting(kStorageHostSetting, kSupportStorageHost);
    endpoints.registrationHost = Setting(kRegistrationHostSetting, kRegistrationHost);
    endpoints.registrationKey = Setting(kRegistrationKeySetting, kRegistrationAPIKey);
    return endpoints;
}
