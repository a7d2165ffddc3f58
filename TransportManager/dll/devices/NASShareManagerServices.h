#pragma once
// What NAS devices ask of the share manager: every status document that a NAS
// unit pushes passes through it on its way to the clients (it adds the
// console user's NAS login and the unit's share rows, and follows the unit's
// configuration), a device that ends its polling lets go of its unit there,
// and the device's share commands (mount, unmount, user login and logout, and
// the unmounting that comes before a shutdown, restart or reset) are carried
// out there. The share manager lives above the device library, so it
// implements this interface; the service puts it into its device context
// (DeviceContext) and takes it out before it goes. Until then, and in tests
// that give none, the context answers null: the device then passes its
// documents through as the unit sent them, and has no shares to mount,
// unmount or log in to.
#include <cstdint>
#include <string>

#include "TMShared/TWXError.h"

class ESANASDevice;

class NASShareManagerServices {
public:
    virtual ~NASShareManagerServices() = default;

    // Writes into out the document that the clients get for the unit's
    // status document (UTF-8 XML); false when there is none to send.
    virtual bool ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out) = 0;
    // The device stops polling: its unit leaves share management.
    virtual void ReleaseNASDevice(ESANASDevice* device) = 0;

    // Unmounts the shares of the unit with the serial number for every
    // console user. Code 0, or UnmountFailed (11).
    virtual TWXError UnmountAll(const std::wstring& serial) = 0;
    // Unmounts the unit's shares and drops its stored share settings. True.
    virtual bool ClearAll(ESANASDevice* device) = 0;
    // Mounts the unit's share for the console user at the mount point ("" or
    // "*": where the share manager chooses). code: the mount's own result.
    virtual bool MountShare(ESANASDevice* device, const std::wstring& share, const std::wstring& mountPoint,
                            uint32_t& code) = 0;
    virtual bool UnmountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code) = 0;
    // The unit accepted the console user's login: login is the XML text of
    // the login element ("UserName", "Password"); adminChanged tells that the
    // unit's administrator name changed with it. The share manager stores
    // the login and mounts the user's shares.
    virtual bool MNASUserLogin(ESANASDevice* device, const std::string& login, bool adminChanged) = 0;
    // Unmounts the console user's shares of the unit and falls back to the
    // guest login. Code 0, or LogoutUnMountFailed (25).
    virtual TWXError MNASUserLogout(ESANASDevice* device) = 0;
    // Reads the unit's administrator configuration again (through the
    // device's getAdminConfig) into a copy of the unit's cached
    // configuration: whether the administrator's name differs from the
    // cached one. The cache itself stays as it is.
    virtual bool IsAdminNameChanged(ESANASDevice* device) = 0;

    // What a device does without a share manager: out is the document
    // itself, and there is always one to send.
    static bool PassThrough(const std::string& xml, std::wstring& out);
};

// The NAS logins that the service keeps per console user and unit, which
// the share manager's preferences own; given through the device context the
// same way. Without one nothing is stored: every console user has the guest
// login.
class NASStoredLogins {
public:
    // The account of a console user who has no login stored for a unit.
    static constexpr const wchar_t* kGuestUser = L"Everyone";

    virtual ~NASStoredLogins() = default;

    // The console user's stored login for the unit with the serial number;
    // the guest account with an empty password when none is stored. True.
    virtual bool GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial,
                                            std::wstring& user, std::wstring& password) = 0;
    // The unit's administrator account was renamed from oldUser to newUser:
    // the logins stored under the old name follow it. True.
    virtual bool RenameUser(const std::wstring& serial, const std::wstring& oldUser, const std::wstring& newUser) = 0;
};
