#pragma once
// Where the support upload and the registration lookup go: the hosts of the
// maker's three web services and the keys of the two APIs, each a setting of
// the default section with the built-in value of shared/VendorConstants.h as
// default. Read when a request is made, so a changed setting applies to the
// next request. The keys are never traced.
#include <string>

struct SupportEndpoints {
    // The setting names.
    static constexpr const wchar_t* kPolicyHostSetting = L"UploadPolicyHost";
    static constexpr const wchar_t* kPolicyKeySetting = L"UploadPolicyAPIKey";
    static constexpr const wchar_t* kStorageHostSetting = L"SupportStorageHost";
    static constexpr const wchar_t* kRegistrationHostSetting = L"RegistrationHost";
    static constexpr const wchar_t* kRegistrationKeySetting = L"RegistrationAPIKey";

    // The upload-policy API: host and the key sent as "x-api-key".
    std::wstring policyHost;
    std::wstring policyKey;
    // The support storage that the archive is posted to.
    std::wstring storageHost;
    // The registration API: host and the key of its object path and of its
    // basic authentication.
    std::wstring registrationHost;
    std::wstring registrationKey;

    // The values in force. A setting left empty counts as unset.
    static SupportEndpoints Read();
};
