#include "TMShared/QVSvcUserNumbers.h"

#include <climits>

#include "TMShared/tmprefs.h"
#include "shared/UThread.h"

namespace {

UThread::CriticalSection& NumberingLock()
{
    // Never destroyed: numbers may be asked for while the process winds down.
    static UThread::CriticalSection* lock = new UThread::CriticalSection();
    return *lock;
}

unsigned FindLocked(const std::wstring& name, unsigned count)
{
    for (unsigned number = 1; number <= count; ++number) {
        if (TMPrefs::GetPref(QVSvcUserNumbers::UsernameName(number)) == name)
            return number;
    }
    return 0;
}

}  // namespace

std::wstring QVSvcUserNumbers::UserKey(unsigned number) { return kUserKeyPrefix + std::to_wstring(number); }

std::wstring QVSvcUserNumbers::UsernameName(unsigned number) { return UserKey(number) + kUsernameSuffix; }

unsigned QVSvcUserNumbers::Count()
{
    const uint64_t count = TMPrefs::GetPrefNumberWithDefault(TMPrefs::kDefaultPrefix, kCountName, 0);
    // A count this large is no count the service wrote.
    return count > INT_MAX ? 0 : static_cast<unsigned>(count);
}

std::vector<std::wstring> QVSvcUserNumbers::Names()
{
    UThread::Locker lock(NumberingLock());
    std::vector<std::wstring> names;
    const unsigned count = Count();
    for (unsigned number = 1; number <= count; ++number)
        names.push_back(TMPrefs::GetPref(UsernameName(number)));
    return names;
}

unsigned QVSvcUserNumbers::Find(const std::wstring& name)
{
    if (name.empty())
        return 0;
    UThread::Locker lock(NumberingLock());
    return FindLocked(name, Count());
}

unsigned QVSvcUserNumbers::Number(const std::wstring& name)
{
    if (name.empty())
        return 0;
    UThread::Locker lock(NumberingLock());
    const unsigned count = Count();
    if (const unsigned found = FindLocked(name, count))
        return found;
    const unsigned number = count + 1;
    // The name before the count: a count never names a number without one.
    TMPrefs::SetPref(UsernameName(number), name);
    TMPrefs::SetPref(kCountName, std::to_wstring(number));
    return number;
}
