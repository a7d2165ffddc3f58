/*
 * Stores NAS logins and share mount points in the preference store, per console user and unit. A
 * console user's key, cached by LoadQVServiceUserPreferences, is joined with the unit's disk pack
 * id to form a section. The login lives under the section plus kLastLoginSuffix, and each mount
 * point lives under "<section>_<NAS user>_<share>". Passwords are encrypted with a key made from
 * part of the serial followed by fixed bytes. Callers that read the cache rely on
 * LoadQVServiceUserPreferences having filled it: GetMNASUsernameAndPassword, IsMNASNew and
 * RenameUser call it first, while GetShareMap and SetShareMap return false until it has.
 */
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TMShared/QVSvcUserNumbers.h"
#include "TMShared/VendorSettings.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/TMPrefSec.h"
#include "shared/StringConversions.h"
#include "shared/UCrypto.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

// Held through a reference to a heap object that is never deleted, so the map stays usable while
// other statics are destroyed at exit.
std::map<std::wstring, std::wstring>& MNASSharePreferenceHelper::mPreferenceCache =
    *new std::map<std::wstring, std::wstring>;

namespace {

using Helper = MNASSharePreferenceHelper;

UThread::CriticalSection& CacheLock()
{
    // Allocated once and never freed, for the same reason as the cache.
    static UThread::CriticalSection* lock = new UThread::CriticalSection();
    return *lock;
}

// The key of the stored passwords of the unit; wiped by its owner.
class LoginKey {
public:
    explicit LoginKey(const std::wstring& serial)
    {
        // The serial part and the fixed part together fill the key exactly, with no gap and no
        // overflow.
        static_assert(Helper::kKeySerialChars + sizeof kNASLoginKeyBytes == Helper::kKeySize);
        std::string narrow = toNarrowString(serial);
        // Copies at most kKeySerialChars characters, starting at kKeySerialStart. With a shorter
        // serial, the bytes it does not reach keep the zero from the member initializer.
        for (size_t i = 0; i < Helper::kKeySerialChars && Helper::kKeySerialStart + i < narrow.size(); ++i)
            mBytes[i] = static_cast<uint8_t>(narrow[Helper::kKeySerialStart + i]);
        std::string fixed = GetNASLoginKeyBytes();
        // The copy is capped at the room left after the serial part. The temporary is wiped
        // afterwards, so the fixed bytes stay only in mBytes.
        std::memcpy(mBytes + Helper::kKeySerialChars, fixed.data(),
                    std::min(fixed.size(), Helper::kKeySize - Helper::kKeySerialChars));
        explicit_bzero(fixed.data(), fixed.size());
    }
    // Copying is deleted, so the key bytes exist in one object only and are wiped when it goes.
    ~LoginKey() { explicit_bzero(mBytes, sizeof mBytes); }
    LoginKey(const LoginKey&) = delete;
    LoginKey& operator=(const LoginKey&) = delete;

    const uint8_t* Bytes() const { return mBytes; }
    static constexpr size_t Size() { return Helper::kKeySize; }

private:
    uint8_t mBytes[Helper::kKeySize] = {};
};

void Wipe(std::string& text) { explicit_bzero(text.data(), text.size()); }

std::wstring DecryptPassword(const std::string& encoded, const std::wstring& serial)
{
    const LoginKey key(serial);
    std::string plain;
    // A value that fails to decode or decrypt yields an empty password. The caller still keeps the
    // user name it parsed.
    if (!UCrypto::DecodeAndDecrypt(encoded, key.Bytes(), key.Size(), plain))
        return std::wstring();
    std::wstring password = toWideString(plain);
    Wipe(plain);
    return password;
}

// False when the password cannot be encrypted (too long for a block).
bool EncryptPassword(const std::wstring& password, const std::wstring& serial, std::wstring& encoded)
{
    const LoginKey key(serial);
    std::string plain = toNarrowString(password);
    std::string text;
    const bool encrypted = UCrypto::EncryptAndEncode(plain, key.Bytes(), key.Size(), text);
    Wipe(plain);
    if (encrypted)
        encoded = toWideString(text);
    return encrypted;
}

// An empty name, kNoOne and kGuestUser all count as no login.
bool IsGuestForm(const std::wstring& user) { return user.empty() || user == Helper::kNoOne || user == Helper::kGuestUser; }

}  // namespace

// ---------------------------------------------------------------- the cache

std::wstring MNASSharePreferenceHelper::CachedUserKeyLocked(const std::wstring& consoleUser)
{
    // The caller must hold CacheLock. The result is empty when the console user has no cached key.
    const auto found = mPreferenceCache.find(consoleUser);
    return found == mPreferenceCache.end() ? std::wstring() : found->second;
}

std::wstring MNASSharePreferenceHelper::CachedUserKey(const std::wstring& consoleUser)
{
    UThread::Locker lock(CacheLock());
    return CachedUserKeyLocked(consoleUser);
}

// An empty result means nothing can be stored or read for this user and unit. Every caller checks
// for it.
std::wstring MNASSharePreferenceHelper::UnitSection(const std::wstring& consoleUser, const std::wstring& serial)
{
    const std::wstring userKey = CachedUserKey(consoleUser);
    if (userKey.empty())
        return std::wstring();
    // Without a disk pack id the unit has no settings of its own: a key
    // without one would be shared by every such unit.
    const std::wstring diskPackID = getDiskPackID(serial);
    if (diskPackID.empty())
        return std::wstring();
    return userKey + L"_" + diskPackID;
}

void MNASSharePreferenceHelper::LoadQVServiceUserPreferences()
{
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    if (consoleUser.empty())
        return;
    UThread::Locker lock(CacheLock());
    // The whole load runs under the lock, so two threads cannot both number the same user; a user
    // already cached is not loaded again.
    if (!CachedUserKeyLocked(consoleUser).empty())
        return;
    // Asking for the user's volume maps numbers the user.
    TMPrefSec secure;
    std::vector<std::wstring> volumeMap;
    secure.GetShareMap(consoleUser, volumeMap);
    unsigned number = 0;
    {
        QVSvcUserNumbers::Locked numbers;
        number = numbers.Find(consoleUser);
    }
    // A number of 0 caches nothing, so the next call tries the load again.
    if (number != 0)
        mPreferenceCache[consoleUser] = QVSvcUserNumbers::UserKey(number);
}

std::wstring MNASSharePreferenceHelper::GetQVServiceUserID(const std::wstring& consoleUser)
{
    const std::wstring userKey = CachedUserKey(consoleUser);
    const std::wstring prefix = QVSvcUserNumbers::kUserKeyPrefix;
    // For example, a key of the prefix followed by "3" gives "3". A missing key, or one no longer
    // than the prefix, gives "0".
    if (userKey.size() <= prefix.size())
        return L"0";
    return userKey.substr(prefix.size());
}

void MNASSharePreferenceHelper::ForgetCachedUsers()
{
    UThread::Locker lock(CacheLock());
    mPreferenceCache.clear();
}

// ---------------------------------------------------------------- logins

bool MNASSharePreferenceHelper::GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial,
                                                           std::wstring& user, std::wstring& password)
{
    LoadQVServiceUserPreferences();
    // Defaults to the guest with no password. The result is true on every path, so a caller learns
    // about a missing login only from the user name.
    user = kGuestUser;
    password.clear();
    const std::wstring section = UnitSection(consoleUser, serial);
    if (section.empty())
        return true;
    const std::wstring value = TMPrefs::GetPref(section + kLastLoginSuffix);
    if (IsGuestForm(value))
        return true;
    // For example, "alice" gives user alice and no password. "alice:pw" without the separator
    // gives the plain password "pw". With the separator, the text two characters past its start is
    // decrypted.
    const size_t colon = value.find(L':');
    // A value without a user name is no login.
    if (colon == 0)
        return true;
    user = value.substr(0, colon);
    if (colon == std::wstring::npos)
        return true;
    const size_t separator = value.find(kPasswordSeparator);
    if (separator != std::wstring::npos)
        password = DecryptPassword(toNarrowString(value.substr(separator + 2)), serial);
    else
        password = value.substr(colon + 1);
    return true;
}

bool MNASSharePreferenceHelper::SetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial,
                                                           const std::wstring& user, const std::wstring& password)
{
    UTrace::TraceSimple(L"MNASSharePreferenceHelper::SetMNASUsernameAndPassword - MNAS:  %ls, ConsoleUser: %ls, "
                        L"User:  %ls",
                        serial.c_str(), consoleUser.c_str(), user.c_str());
    // These failures also return true: nothing is stored, and the caller cannot tell from the
    // result.
    if (CachedUserKey(consoleUser).empty()) {
        UTrace::TraceError("MNASSharePreferenceHelper::SetMNASUsernameAndPassword() - Preference Cache not found");
        return true;
    }
    const std::wstring section = UnitSection(consoleUser, serial);
    if (section.empty()) {
        UTrace::TraceError(L"MNASSharePreferenceHelper::SetMNASUsernameAndPassword() - No disk pack id for %ls; "
                           L"the login is not stored",
                           serial.c_str());
        return true;
    }
    // A guest login is stored as kNoOne. A password that fails to encrypt leaves nothing after the
    // separator.
    std::wstring value = kNoOne;
    if (!IsGuestForm(user)) {
        std::wstring encoded;
        if (!EncryptPassword(password, serial, encoded))
            UTrace::TraceError(L"MNASSharePreferenceHelper::SetMNASUsernameAndPassword() - The password for %ls "
                               L"cannot be encrypted; the login is stored without it",
                               user.c_str());
        value = user + kPasswordSeparator + encoded;
    }
    TMPrefs::SetPref(section + kLastLoginSuffix, value);
    return true;
}

bool MNASSharePreferenceHelper::IsMNASNew(const std::wstring& consoleUser, const std::wstring& serial)
{
    LoadQVServiceUserPreferences();
    const std::wstring section = UnitSection(consoleUser, serial);
    // A unit with no section counts as new.
    if (section.empty())
        return true;
    // Every setting of the unit follows its disk pack id with "_"; without
    // it a disk pack id would take in those that begin with it.
    std::map<std::wstring, std::wstring> stored;
    TMPrefs::GetPrefValuesForKey(std::wstring(TMPrefs::kSubPrefRoot) + L"_" + section + L"_", stored);
    // True when no setting at all exists under the unit's section.
    return stored.empty();
}

// ---------------------------------------------------------------- mount points

bool MNASSharePreferenceHelper::GetShareMap(const std::wstring& consoleUser, const std::wstring& serial,
                                            const std::wstring& nasUser, const std::wstring& share,
                                            std::wstring& mountPoint)
{
    // Cleared first, so a false return always leaves it empty. A stored empty value also gives an
    // empty result with true.
    mountPoint.clear();
    const std::wstring section = UnitSection(consoleUser, serial);
    if (section.empty())
        return false;
    mountPoint = TMPrefs::GetPref(section + L"_" + nasUser + L"_" + share);
    return true;
}

bool MNASSharePreferenceHelper::SetShareMap(const std::wstring& consoleUser, const std::wstring& serial,
                                            const std::wstring& nasUser, const std::wstring& share,
                                            const std::wstring& mountPoint)
{
    const std::wstring section = UnitSection(consoleUser, serial);
    if (section.empty())
        return false;
    TMPrefs::SetPref(section + L"_" + nasUser + L"_" + share, mountPoint);
    return true;
}

bool MNASSharePreferenceHelper::RemoveShareMap(const std::wstring& consoleUser, const std::wstring& serial,
                                               const std::wstring& nasUser, const std::wstring& share)
{
    // Removal writes an empty value instead of deleting the key. GetShareMap then reads it as no
    // mount point.
    return SetShareMap(consoleUser, serial, nasUser, share, std::wstring());
}

// ---------------------------------------------------------------- the rest

void MNASSharePreferenceHelper::ClearPreferenceForMovra(const std::wstring& text)
{
    // Removes every key that contains the text anywhere in it.
    TMPrefs::RemovePrefKeyWithSubString(text);
}

bool MNASSharePreferenceHelper::RenameUser(const std::wstring& serial, const std::wstring& oldUser,
                                           const std::wstring& newUser)
{
    LoadQVServiceUserPreferences();
    // The user keys are copied under the lock and then used with the lock released, so no store
    // call runs under CacheLock.
    std::vector<std::wstring> userKeys;
    {
        UThread::Locker lock(CacheLock());
        for (const auto& cached : mPreferenceCache)
            userKeys.push_back(cached.second);
    }
    const std::wstring diskPackID = getDiskPackID(serial);
    for (const std::wstring& userKey : userKeys) {
        // The section here includes kSubPrefRoot, unlike the keys built from UnitSection.
        const std::wstring section = std::wstring(TMPrefs::kSubPrefRoot) + L"_" + userKey + L"_" + diskPackID;
        // The store lists no keys here, so no key is renamed.
        std::vector<std::wstring> keys;
        TMPrefs::GetPrefKeysForKey(section, keys);
        for (const std::wstring& key : keys) {
            // Only a key equal to the old name is renamed, once for each user key's section.
            if (key == oldUser)
                TMPrefs::RenameKey(section, oldUser, newUser);
        }
    }
    return true;
}

// Reserves nothing: the set is left untouched and the result is always true.
bool MNASSharePreferenceHelper::GetReservedDrivesForCurrentUser(std::set<std::wstring>& /*drives*/) { return true; }

// Any stored value other than "0" selects AFP.
bool MNASSharePreferenceHelper::UseAFPForMovraNXShares() { return TMPrefs::GetPref(L"MovraNX_afp") != L"0"; }

// Does nothing.
void MNASSharePreferenceHelper::UpdateMNASLastDiscovery(const std::wstring& /*consoleUser*/,
                                                        const std::wstring& /*serial*/)
{
}
