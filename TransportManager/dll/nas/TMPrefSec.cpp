/*
 * Builds the per-user numbering table and volume maps from the settings store at construction and
 * writes the maps back at destruction. The constructor copies every numbered name while holding
 * the shared numbering lock and releases it. It then enters each name with its number and loads
 * that user's map entries, dropping old ones by means of the injected clock. GetUserNumber answers
 * later lookups from the local table under mNumberingLock and asks the shared numbering only for
 * names it does not know.
 */
#include "TransportManager/dll/nas/TMPrefSec.h"

#include <cwchar>

#include "TMShared/QVSvcUserNumbers.h"
#include "shared/UTrace.h"

namespace {

// The decimal number after the value's first ":" (0 when there is none).
int64_t TimeOfWriting(const std::wstring& value)
{
    const size_t colon = value.find(L':');
    if (colon == std::wstring::npos)
        return 0;
    int64_t seconds = 0;
    // Reads digits up to the first non-digit. For example, "x:1700y" gives 1700, while "x:" and a
    // value without a colon both give 0.
    for (size_t i = colon + 1; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i) {
        // Stops before seconds * 10 + 9 could exceed INT64_MAX, so a very long digit run is cut
        // short rather than overflowing.
        if (seconds > (INT64_MAX - 9) / 10)
            break;
        seconds = seconds * 10 + (value[i] - L'0');
    }
    return seconds;
}

}  // namespace

// An empty clock is replaced by the system time, so mNow is always callable.
TMPrefSec::TMPrefSec(Clock now) : mNow(now ? std::move(now) : Clock([] { return time(nullptr); }))
{
    // The names are read in one step; the numbering lock is not held while
    // the maps load, which may number a user themselves.
    std::vector<std::wstring> names;
    {
        QVSvcUserNumbers::Locked numbers;
        const unsigned count = numbers.Count();
        // Numbers run from 1 to Count, so names[number - 1] holds the name of that number.
        for (unsigned number = 1; number <= count; ++number)
            names.push_back(numbers.NameOf(number));
    }
    if (names.empty())
        return;
    UTrace::TraceSimple("TMPrefSec::TMPrefSec() - Loading info for %d users.", static_cast<int>(names.size()));
    for (unsigned number = 1; number <= names.size(); ++number) {
        const std::wstring& name = names[number - 1];
        // A number whose name is missing has nobody to load for.
        if (name.empty())
            continue;
        EnterStoredName(name, number);
        // operator[] creates an empty map for the key, so every stored user has an entry even when
        // the store holds none of its map entries.
        mVolumeMaps[QVSvcUserNumbers::UserKey(number)];
        // LoadMapDictionary looks the name up through GetUserNumber, which finds the entry just
        // made and does not allocate a new number.
        LoadMapDictionary(name);
    }
}

TMPrefSec::~TMPrefSec()
{
    UThread::StUnkillable unkillable;
    SaveMapDictionary();
}

void TMPrefSec::EnterStoredName(const std::wstring& userName, unsigned number)
{
    UThread::Locker lock(mNumberingLock);
    // emplace does not overwrite, so a name stored under two numbers keeps the first.
    mUserNumbers.emplace(userName, QVSvcUserNumbers::UserKey(number));
}

std::wstring TMPrefSec::GetUserNumber(const std::wstring& userName)
{
    if (userName.empty())
        return std::wstring();
    UThread::Locker lock(mNumberingLock);
    const auto found = mUserNumbers.find(userName);
    if (found != mUserNumbers.end())
        return found->second;
    // The store may know the name already (the alert users number too):
    // then it keeps that number.
    const std::wstring userKey = QVSvcUserNumbers::UserKey(QVSvcUserNumbers::Number(userName));
    // Cached so later calls for this name skip the shared numbering.
    mUserNumbers[userName] = userKey;
    UTrace::TraceSimple(L"TMPrefSec::GetUserNumber(%ls) - Returning = %ls.  Total = %d", userName.c_str(),
                        userKey.c_str(), static_cast<int>(mUserNumbers.size()));
    return userKey;
}

std::map<std::wstring, std::wstring>& TMPrefSec::GetVolumeMapForUser(const std::wstring& userName)
{
    // operator[] adds an empty map for a key it has not seen, so asking about a new user creates
    // that user's map.
    return mVolumeMaps[GetUserNumber(userName)];
}

int TMPrefSec::GetShareMap(const std::wstring& userName, std::vector<std::wstring>& entries)
{
    int count = 0;
    for (const auto& [key, value] : GetVolumeMapForUser(userName)) {
        // Appended to what the caller's vector already holds; it is not cleared first.
        entries.push_back(key + L"=" + value);
        ++count;
    }
    return count;
}

void TMPrefSec::LoadMapDictionary(const std::wstring& userName)
{
    const std::wstring userKey = GetUserNumber(userName);
    if (userKey.empty())
        return;
    std::map<std::wstring, std::wstring>& volumeMap = mVolumeMaps[userKey];
    std::map<std::wstring, std::wstring> stored;
    // The loop puts kMapKeyMarker back in front of each returned key to rebuild the map key.
    GetPrefValuesForKey(kDefaultPrefix + userKey + L"_" + kMapKeyMarker, stored);
    const int64_t now = static_cast<int64_t>(mNow());
    for (const auto& [rest, value] : stored) {
        const int64_t written = TimeOfWriting(value);
        // An entry with no readable time (0) is always kept. Example: now 1,000,000,000 and
        // written 60,000,000 gives an age of 940,000,000, which exceeds 933,120,000, so the entry
        // is dropped.
        if (written == 0 || now - written <= kMapEntryLifetimeSeconds)
            volumeMap[kMapKeyMarker + rest] = value;
    }
}

void TMPrefSec::SaveMapDictionary()
{
    // Every user's map is written, including the empty maps made at construction, which write
    // nothing.
    for (const auto& [userKey, volumeMap] : mVolumeMaps) {
        for (const auto& [mapKey, value] : volumeMap)
            SetPref(userKey + L"_" + mapKey, value);
    }
}
