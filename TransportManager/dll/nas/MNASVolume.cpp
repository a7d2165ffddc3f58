/*
 * Implements the volume record's flag setters and its access lookup, which searches the parallel
 * name and access lists through a file-local first-match helper.
 */
#include "TransportManager/dll/nas/MNASVolume.h"

#include "shared/StringConversions.h"

namespace {

// The access value of the first entry with that name; false when there is
// none.
bool FirstEntry(const MNASVolume& volume, const std::wstring& user, std::wstring& access)
{
    // Bounded by both list sizes, so lists of unequal length never index past the shorter one.
    for (size_t i = 0; i < volume.mUserNames.size() && i < volume.mAccess.size(); ++i) {
        if (volume.mUserNames[i] == user) {
            access = volume.mAccess[i];
            return true;
        }
    }
    return false;
}

}  // namespace

void MNASVolume::setTimeMachineEnabled(bool enabled)
{
    // Sets or clears only the Time Machine bit; the admin-only bit and any other bits keep their
    // values.
    mFlags = enabled ? (mFlags | kTimeMachineEnabled) : (mFlags & ~kTimeMachineEnabled);
}

void MNASVolume::setAdminOnly(bool adminOnly) { mFlags = adminOnly ? (mFlags | kAdminOnly) : (mFlags & ~kAdminOnly); }

bool MNASVolume::appendUser(const std::wstring& user, const std::wstring& access)
{
    mUserNames.push_back(user);
    mAccess.push_back(access);
    return true;
}

std::wstring MNASVolume::getUserAccess(const std::wstring& user) const
{
    std::wstring access;
    if (user.empty() || mUserNames.empty())
        return access;
    // FirstEntry leaves access untouched when no entry matches. Example: with entries Everyone=0
    // and AllUsers=1, looking up bob gives "0" here, then "1" from AllUsers, which is returned.
    // With only Everyone=0 and no entry for bob, the "0" from here is returned.
    FirstEntry(*this, kEveryone, access);
    if (user == kEveryone)
        return access;
    // The later lookups run only while no "1" has been found, so a granting Everyone or AllUsers
    // entry overrides the user's own entry.
    if (access != kAccess)
        FirstEntry(*this, kAllUsers, access);
    if (access != kAccess)
        FirstEntry(*this, user, access);
    return access;
}

bool operator<(const MNASVolume& a, const MNASVolume& b) { return _wcsicmp(a.mName, b.mName) < 0; }
