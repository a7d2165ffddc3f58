#pragma once
// The description of one share of a NAS unit, as the unit's shares
// configuration gives it: its name, the unit's state value for it (carried
// and copied, never interpreted), its flags and the access list, one entry
// per user that the unit names for the share. A value record, copied freely;
// it has no lock of its own.
//
// Sets of volumes are ordered by _wcsicmp of the names: two names that
// differ only in letter case are one share (a set keeps the first inserted),
// longer names come first and names of equal length come in descending order,
// letters compared in lower case.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class MNASVolume {
public:
    // Bits of mFlags.
    static constexpr uint32_t kTimeMachineEnabled = 0x1;
    static constexpr uint32_t kAdminOnly = 0x2;
    // Reserved names of the access list: the guest account, and every named
    // user.
    static constexpr const wchar_t* kEveryone = L"Everyone";
    static constexpr const wchar_t* kAllUsers = L"AllUsers";
    // Access values.
    static constexpr const wchar_t* kAccess = L"1";
    static constexpr const wchar_t* kNoAccess = L"0";

    MNASVolume() = default;
    explicit MNASVolume(const std::wstring& name, uint32_t state = 0, uint32_t flags = 0)
        : mName(name), mState(state), mFlags(flags)
    {
    }

    void setTimeMachineEnabled(bool enabled);
    void setAdminOnly(bool adminOnly);
    bool isTimeMachineEnabled() const { return (mFlags & kTimeMachineEnabled) != 0; }
    bool isAdminOnly() const { return (mFlags & kAdminOnly) != 0; }

    // Adds one entry to the access list. True.
    bool appendUser(const std::wstring& user, const std::wstring& access);

    // The access value that applies to the user: a "1" of the guest entry or
    // of the "AllUsers" entry wins, the user's own entry decides otherwise.
    // The guest itself gets the guest entry's value. Empty for an empty user
    // name, a volume without entries, or a user without an applicable entry
    // (no access entry at all). Names are compared exactly.
    std::wstring getUserAccess(const std::wstring& user) const;

    std::wstring mName;
    uint32_t mState = 0;
    uint32_t mFlags = 0;
    // Parallel lists, in the unit's order.
    std::vector<std::wstring> mUserNames;
    std::vector<std::wstring> mAccess;
};

// The order of sets of volumes (see above).
bool operator<(const MNASVolume& a, const MNASVolume& b);

using MNASVolumeSet = std::set<MNASVolume>;
