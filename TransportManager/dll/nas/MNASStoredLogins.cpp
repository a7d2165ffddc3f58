/*
 * Makes the preference helper's stored NAS logins reachable through a device context. Construction
 * swaps this object into the context and keeps what the context held before; destruction puts that
 * back. Nested objects on one context should therefore end in reverse order of creation. Both
 * lookups pass straight through to MNASSharePreferenceHelper.
 */
#include "TransportManager/dll/nas/MNASStoredLogins.h"

#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"

// Compile-time check that the first 9 characters of the two guest-account names agree, so the
// devices and the preferences mean the same account.
static_assert(std::char_traits<wchar_t>::compare(NASStoredLogins::kGuestUser, MNASSharePreferenceHelper::kGuestUser,
                                                 9) == 0,
              "the devices and the preferences name one guest account");

MNASStoredLogins::MNASStoredLogins(DeviceContext& context)
    : mContext(context), mPrevious(context.setStoredLogins(this))
{
}

MNASStoredLogins::~MNASStoredLogins() { mContext.setStoredLogins(mPrevious); }

bool MNASStoredLogins::GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial,
                                                  std::wstring& user, std::wstring& password)
{
    return MNASSharePreferenceHelper::GetMNASUsernameAndPassword(consoleUser, serial, user, password);
}

bool MNASStoredLogins::RenameUser(const std::wstring& serial, const std::wstring& oldUser, const std::wstring& newUser)
{
    return MNASSharePreferenceHelper::RenameUser(serial, oldUser, newUser);
}
