/*
 * Gives each host user name a stable number in the settings store, under one process-wide lock. A
 * Locked object takes the lock for its lifetime, and its Count, NameOf, Find and Obtain all read
 * or write the store through TMPrefs. Obtain is the only writer. It looks the name up first and
 * appends only when nothing matches. Number wraps one Obtain in its own Locked.
 */
#include "TMShared/QVSvcUserNumbers.h"

#include <algorithm>

#include "TMShared/tmprefs.h"

UThread::CriticalSection& QVSvcUserNumbers::Lock()
{
    // A function-local static is built on first use, so the lock exists before any Locked object
    // touches it, whatever the order of static initialization.
    static UThread::CriticalSection lock;
    return lock;
}

QVSvcUserNumbers::Locked::Locked() { Lock().Lock(); }

QVSvcUserNumbers::Locked::~Locked()
{
    UThread::StUnkillable unkillable;
    Lock().Unlock();
}

unsigned QVSvcUserNumbers::Locked::Count() const
{
    const std::wstring text = TMPrefs::GetPref(TMPrefs::kDefaultPrefix, kCountName);
    unsigned long long count = 0;
    bool digits = false;
    // " 12 x" gives 12, because the scan stops at the blank after the digits. "12x" also gives 12,
    // but "x12" or an all-blank text gives 0.
    for (wchar_t c : text) {
        if (c == L' ' || c == L'\t') {
            if (digits)
                break;
            continue;
        }
        if (c < L'0' || c > L'9')
            return digits ? static_cast<unsigned>(std::min<unsigned long long>(count, kMaxUsers)) : 0;
        digits = true;
        // Clamping at every digit keeps count at or below kMaxUsers before it is multiplied, so
        // "999999999999" settles at 100000 with no overflow.
        count = std::min<unsigned long long>(count * 10 + static_cast<unsigned>(c - L'0'), kMaxUsers);
    }
    return static_cast<unsigned>(count);
}

std::wstring QVSvcUserNumbers::Locked::NameOf(unsigned number) const
{
    if (number == 0)
        return std::wstring();
    return TMPrefs::GetPref(TMPrefs::kDefaultPrefix, SettingName(number, kUsernameSetting));
}

unsigned QVSvcUserNumbers::Locked::Find(const std::wstring& name) const
{
    const unsigned count = Count();
    // Each step is a separate settings read, so the cost grows with the count. An empty name
    // matches the first number whose name setting is missing or empty.
    for (unsigned number = 1; number <= count; ++number)
        if (NameOf(number) == name)
            return number;
    return 0;
}

unsigned QVSvcUserNumbers::Locked::Obtain(const std::wstring& name)
{
    const unsigned found = Find(name);
    if (found != 0)
        return found;
    const unsigned number = Count() + 1;
    // The name is written before the count, so the count never grows over a number whose name was
    // not yet written.
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, SettingName(number, kUsernameSetting), name);
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, kCountName, std::to_wstring(number));
    return number;
}

std::wstring QVSvcUserNumbers::UserKey(unsigned number) { return kUserKeyPrefix + std::to_wstring(number); }

std::wstring QVSvcUserNumbers::SettingName(unsigned number, const std::wstring& setting)
{
    return UserKey(number) + L"_" + setting;
}

unsigned QVSvcUserNumbers::Number(const std::wstring& name)
{
    Locked numbers;
    return numbers.Obtain(name);
}
