#pragma once
// What the service remembers per console user and NAS unit: the NAS account
// last used to log in (its password encrypted) and the mount point wanted for
// each share. Settings of a console user live under its user key
// ("QVSvcUser<N>", numbered with the alert users: QVSvcUserNumbers) and the
// unit's disk pack id (getDiskPackID), so that two units with one disk pack
// share them:
//   "<user key>_<disk pack id>_LastLogin"          the last login
//   "<user key>_<disk pack id>_<NAS user>_<share>"  a share's mount point
// A last login is "*noone*" for the guest account, else the NAS user, "::"
// and the Base64 text of the password encrypted (UCrypto) under a key of
// nine characters of the unit's serial from its fourth on and the fixed
// bytes of GetNASLoginKeyBytes. Older stores may hold "<user>:<password>".
//
// mPreferenceCache maps each console user met so far to its user key; it is
// filled by the loading operations and never emptied. One process-wide lock
// guards it and is held for the whole of a load, numbering included, so
// that two threads meeting a new console user allocate one number. The
// store operations read the cache and do not load it: a login or mount
// point given for a console user who is not yet cached is not stored.
//
// All static; texts are wide. No password ever reaches the trace.
#include <map>
#include <set>
#include <string>

class MNASSharePreferenceHelper {
public:
    // The login of a console user who has none stored for a unit.
    static constexpr const wchar_t* kGuestUser = L"Everyone";
    // How the guest login is stored.
    static constexpr const wchar_t* kNoOne = L"*noone*";
    static constexpr const wchar_t* kLastLoginSuffix = L"_LastLogin";
    // Separates the NAS user from the encrypted password.
    static constexpr const wchar_t* kPasswordSeparator = L"::";
    // The key of the stored passwords: this many characters of the serial
    // from this position, then the fixed bytes.
    static constexpr size_t kKeySerialStart = 3;
    static constexpr size_t kKeySerialChars = 9;
    static constexpr size_t kKeySize = 16;

    // Makes sure the console user has a number and is cached.
    static void LoadQVServiceUserPreferences();
    // The cached console user's number as text; "0" when not cached. Does
    // not load.
    static std::wstring GetQVServiceUserID(const std::wstring& consoleUser);

    // The stored login (after loading), or the guest login with an empty
    // password. Always true.
    static bool GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial,
                                           std::wstring& user, std::wstring& password);
    // Stores the login ("Everyone" or an empty user as the guest login).
    // Always true.
    static bool SetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial,
                                           const std::wstring& user, const std::wstring& password);
    // Whether nothing at all is stored for the console user and unit (after
    // loading).
    static bool IsMNASNew(const std::wstring& consoleUser, const std::wstring& serial);

    // The stored mount point of the share (empty when none). False, with
    // the text emptied, when the console user is not cached.
    static bool GetShareMap(const std::wstring& consoleUser, const std::wstring& serial, const std::wstring& nasUser,
                            const std::wstring& share, std::wstring& mountPoint);
    // Stores the mount point. False when the console user is not cached.
    static bool SetShareMap(const std::wstring& consoleUser, const std::wstring& serial, const std::wstring& nasUser,
                            const std::wstring& share, const std::wstring& mountPoint);
    // SetShareMap with an empty mount point.
    static bool RemoveShareMap(const std::wstring& consoleUser, const std::wstring& serial,
                               const std::wstring& nasUser, const std::wstring& share);

    // Removes every setting whose key holds both "Software_Movra_TM_" and the
    // text (a disk pack id); nothing for an empty text.
    static void ClearPreferenceForMovra(const std::wstring& text);
    // The logins stored under the old NAS user name are meant to follow the
    // new one, but the store lists no keys for the rename: nothing changes.
    // True.
    static bool RenameUser(const std::wstring& serial, const std::wstring& oldUser, const std::wstring& newUser);
    // Drive letters have no meaning here: true, and the set stays empty.
    static bool GetReservedDrivesForCurrentUser(std::set<std::wstring>& drives);

    // Whether the stored "MovraNX_afp" is anything but "0" (true when
    // missing). Nothing calls it.
    static bool UseAFPForMovraNXShares();
    // Does nothing; nothing calls it.
    static void UpdateMNASLastDiscovery(const std::wstring& consoleUser, const std::wstring& serial);

    // Forgets every cached console user. The service never does; tests that
    // give each case a fresh settings store do.
    static void ForgetCachedUsers();

private:
    // The console user's user key, empty when not cached; the caller holds
    // the cache lock.
    static std::wstring CachedUserKeyLocked(const std::wstring& consoleUser);
    static std::wstring CachedUserKey(const std::wstring& consoleUser);
    // "<user key>_<disk pack id>" of a cached console user and a unit with a
    // known disk pack id; empty otherwise.
    static std::wstring UnitSection(const std::wstring& consoleUser, const std::wstring& serial);

    // Console user to user key; never destroyed, as NAS threads may still
    // ask while the process ends.
    static std::map<std::wstring, std::wstring>& mPreferenceCache;
};
