#pragma once
// The stored NAS logins as the NAS devices reach them (NASStoredLogins):
// MNASSharePreferenceHelper's logins. The service puts one into its device
// context for its whole run; an object puts itself into the context it is
// given at construction and puts back what the context held before when it
// goes (the context must outlive it).
#include <string>

#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"

class MNASStoredLogins : public NASStoredLogins {
public:
    explicit MNASStoredLogins(DeviceContext& context);
    ~MNASStoredLogins() override;
    MNASStoredLogins(const MNASStoredLogins&) = delete;
    MNASStoredLogins& operator=(const MNASStoredLogins&) = delete;

    bool GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial, std::wstring& user,
                                    std::wstring& password) override;
    bool RenameUser(const std::wstring& serial, const std::wstring& oldUser, const std::wstring& newUser) override;

private:
    DeviceContext& mContext;
    NASStoredLogins* mPrevious;
};
