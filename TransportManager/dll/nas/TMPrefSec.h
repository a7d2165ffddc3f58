#pragma once
// The per-user settings that the share preferences load: the numbers of the
// host users (QVSvcUserNumbers, shared with the alert users) and, per user key, the volume map left in
// the settings store by older versions ("<user key>_MAP:<serial>:<LUN>",
// valued "<map text>:<time of writing in seconds since 1970>"). Nothing in
// the service writes volume-map entries; an object loads what is there at
// construction and writes its maps back when it goes, so that one load of
// the share preferences sees one consistent table.
//
// An object is used by one thread at a time. mNumberingLock guards the
// numbering table (host user name to user key); the volume maps are read
// and written only at construction and destruction and in the calls of its
// one user.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "shared/UThread.h"

class TMPrefSec : public TMPrefs {
public:
    // A volume-map entry older than this (10,800 days) is not loaded.
    static constexpr int64_t kMapEntryLifetimeSeconds = 933120000;
    // What follows "<user key>_" in the keys of volume-map entries.
    static constexpr const wchar_t* kMapKeyMarker = L"MAP:";

    using Clock = std::function<time_t()>;

    // Loads the numbering and the volume maps of every numbered user. The
    // clock dates the volume-map entries (the system's by default).
    explicit TMPrefSec(Clock now = Clock());
    // Saves the volume maps.
    ~TMPrefSec() override;
    TMPrefSec(const TMPrefSec&) = delete;
    TMPrefSec& operator=(const TMPrefSec&) = delete;

    // The user key of the host user, a number being allocated when the name
    // has none (shared with the alert users: QVSvcUserNumbers). Empty for an
    // empty name.
    std::wstring GetUserNumber(const std::wstring& userName);
    // Appends one text per volume-map entry of the user, key "=" value, and
    // answers their count; numbers the user when it has no number yet.
    int GetShareMap(const std::wstring& userName, std::vector<std::wstring>& entries);
    // Reads the volume-map entries of the user's key from the settings store
    // into its map (entries older than kMapEntryLifetimeSeconds are left out).
    void LoadMapDictionary(const std::wstring& userName);
    // Writes every entry of every map back as "<user key>_<map key>".
    void SaveMapDictionary();

private:
    std::map<std::wstring, std::wstring>& GetVolumeMapForUser(const std::wstring& userName);
    // Enters a name that the store numbered, keeping the first number of a
    // name stored twice.
    void EnterStoredName(const std::wstring& userName, unsigned number);

    Clock mNow;
    // User key to map key ("MAP:...") to stored value.
    std::map<std::wstring, std::map<std::wstring, std::wstring>> mVolumeMaps;
    // Host user name to user key.
    std::map<std::wstring, std::wstring> mUserNumbers;
    UThread::CriticalSection mNumberingLock;
};
