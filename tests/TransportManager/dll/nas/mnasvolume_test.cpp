// The description of one share: which access value applies to a user, and
// the order and identity of shares in a set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "TransportManager/dll/nas/MNASVolume.h"

namespace {

using ::testing::ElementsAre;

// Builds a share named "Share" with the entries in the given order; each append is expected to
// succeed, duplicate names included.
MNASVolume Volume(const std::vector<std::pair<std::wstring, std::wstring>>& entries)
{
    MNASVolume volume(L"Share");
    for (const auto& entry : entries)
        EXPECT_TRUE(volume.appendUser(entry.first, entry.second));
    return volume;
}

TEST(MNASVolumeAccess, TheGuestOrAllUsersGrantWinsAndTheUsersOwnEntryDecidesOtherwise)
{
    // Each case gives the entries, the user asked about and the access expected; an empty access
    // means no entry applies.
    const struct {
        const char* what;
        std::vector<std::pair<std::wstring, std::wstring>> entries;
        std::wstring user;
        std::wstring access;
    } cases[] = {
        {"all users granted, guest refused", {{L"Everyone", L"0"}, {L"AllUsers", L"1"}}, L"bob", L"1"},
        {"the guest gets only its own entry", {{L"Everyone", L"0"}, {L"AllUsers", L"1"}}, L"Everyone", L"0"},
        {"a guest refusal applies to a user without an entry", {{L"Everyone", L"0"}}, L"bob", L"0"},
        {"a guest grant wins over the user's refusal", {{L"Everyone", L"1"}, {L"bob", L"0"}}, L"bob", L"1"},
        {"an all-users grant wins over the user's refusal", {{L"bob", L"0"}, {L"AllUsers", L"1"}}, L"bob", L"1"},
        {"the user's own grant", {{L"Everyone", L"0"}, {L"AllUsers", L"0"}, {L"bob", L"1"}}, L"bob", L"1"},
        {"the user's own refusal", {{L"AllUsers", L"0"}, {L"bob", L"0"}}, L"bob", L"0"},
        {"the first entry of a name counts", {{L"bob", L"0"}, {L"bob", L"1"}}, L"bob", L"0"},
        {"names are compared exactly", {{L"Bob", L"1"}}, L"bob", L""},
        {"no applicable entry", {{L"alice", L"1"}}, L"bob", L""},
        {"the guest without a guest entry", {{L"AllUsers", L"1"}}, L"Everyone", L""},
        {"an empty user name", {{L"Everyone", L"1"}}, L"", L""},
        {"no entries", {}, L"bob", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Volume(c.entries).getUserAccess(c.user), c.access);
    }
}

TEST(MNASVolumeFlags, TimeMachineAndAdministratorsOnlyAreSeparateBits)
{
    // State 7 and no flags; the flag setters must leave the state alone.
    MNASVolume volume(L"Backups", 7, 0);
    volume.setTimeMachineEnabled(true);
    volume.setAdminOnly(true);
    // The two bits together make 3, so each setter sets one bit of its own.
    EXPECT_EQ(volume.mFlags, 3u);
    volume.setTimeMachineEnabled(false);
    // Clearing Time Machine leaves exactly the administrators-only bit.
    EXPECT_EQ(volume.mFlags, MNASVolume::kAdminOnly);
    EXPECT_TRUE(volume.isAdminOnly());
    EXPECT_FALSE(volume.isTimeMachineEnabled());
    volume.setAdminOnly(false);
    EXPECT_EQ(volume.mFlags, 0u);
    EXPECT_EQ(volume.mState, 7u);
}

TEST(MNASVolumeSet, LongerNamesFirstThenDescendingIgnoringCaseAndTheFirstOfACaseVariantStays)
{
    MNASVolumeSet set;
    for (const wchar_t* name : {L"ab", L"ABC", L"z", L"abd", L"Abc", L"Media", L"AB"}) {
        // The second argument numbers each volume by the set's size at that moment; only the names
        // are checked.
        MNASVolume volume(name, static_cast<uint32_t>(set.size()));
        set.insert(volume);
    }
    std::vector<std::wstring> names;
    for (const MNASVolume& volume : set)
        names.push_back(volume.mName);
    // Ordered by length, then descending ignoring case: Media (5), abd then ABC (3), ab (2), z
    // (1). Abc and AB equal ABC and ab ignoring case, so they are not added.
    EXPECT_THAT(names, ElementsAre(L"Media", L"abd", L"ABC", L"ab", L"z"));
}

}  // namespace
