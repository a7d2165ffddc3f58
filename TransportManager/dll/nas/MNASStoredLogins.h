#pragma once
// The stored NAS logins as the NAS devices reach them (NASStoredLogins):
// MNASSharePreferenceHelper's logins. The service installs one for its
// whole run; an object installs itself at construction and puts back what
// was installed before when it goes.
#include <string>

#include "TransportManager/dll/devices/NASShareManagerServices.h"

class MNASStoredLogins : public NASStoredLogins {
public:
    MNASStoredLogins();
    ~MNASStoredLogins() override;
    MNASStoredLogins(const MNASStoredLogins&) = delete;
    MNASStoredLogins& operator=(const MNASStoredLogins&) = delete;

    bool GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial, std::wstring& user,
                                    std::wstring& password) override;
    bool RenameUser(const std::wstring& serial, const std::wstring& oldUser, const std::wstring& newUser) override;

private:
    NASStoredLogins* mPrevious;
};
