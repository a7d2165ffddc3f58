/*
 * Keeps the in-memory preference store. One mutex guards both the ordered map and the fail switch,
 * so each operation reads or changes them as a single step, and Keys comes out in the map's
 * ascending byte order.
 */
#include "platform/Preferences.h"

namespace platform {

std::optional<PreferenceValue> MemoryPreferences::Get(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mValues.find(key);
    if (found == mValues.end())
        return std::nullopt;
    return found->second;
}

bool MemoryPreferences::Set(const std::string& key, const PreferenceValue& value)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mFailChanges)
        return false;
    mValues[key] = value;
    return true;
}

bool MemoryPreferences::Remove(const std::vector<std::string>& keys)
{
    std::lock_guard<std::mutex> lock(mLock);
    // Remove succeeds without any change when none of the keys is stored, even while changes are
    // set to fail. Otherwise the fail switch is checked before anything is erased, so a refused
    // removal leaves every key in place.
    bool present = false;
    for (const std::string& key : keys)
        present = present || mValues.count(key) != 0;
    if (!present)
        return true;
    if (mFailChanges)
        return false;
    for (const std::string& key : keys)
        mValues.erase(key);
    return true;
}

std::vector<std::string> MemoryPreferences::Keys()
{
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<std::string> keys;
    keys.reserve(mValues.size());
    for (const auto& entry : mValues)
        keys.push_back(entry.first);
    return keys;
}

void MemoryPreferences::SetFailChanges(bool fail)
{
    std::lock_guard<std::mutex> lock(mLock);
    mFailChanges = fail;
}

}  // namespace platform
