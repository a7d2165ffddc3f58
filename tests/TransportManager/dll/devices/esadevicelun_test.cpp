// The device's LUN collection: initialising, adding, replacing, removing,
// reconciling with the enumeration, finding and deleting LUNs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_support.h"
#include "tests/common/TraceCapture.h"

namespace {

using devicetest::FakeBlockLUN;
using devicetest::FakeDevice;
using devicetest::FakeLUN;
using devicetest::LUNLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Common id shared by the test LUNs. LunID(1) gives kID + "_001".
constexpr const wchar_t* kID = L"dx0000000200001";

std::wstring LunID(int number)
{
    wchar_t text[8];
    // Numbers up to 999 keep the three-digit form within the 8-character buffer: "_", three digits
    // and the terminator.
    swprintf(text, 8, L"_%03d", number);
    return kID + std::wstring(text);
}

// Row for UpdateLoginStates: it carries a unique id, and its logged-in state is overwritten for
// LUNs the device knows as removed.
TM::LUNUpdate Row(uint16_t uniqueLUNID, int32_t state)
{
    TM::LUNUpdate row;
    row.mUniqueLUNID = uniqueLUNID;
    row.mLoggedInState = state;
    return row;
}

// The log outlives the device, whose LUNs write into it when they go.
class DeviceLUNTest : public ::testing::Test {
protected:
    // Declared before mDevice, so it is destroyed after it and can still record LUNs deleted by
    // the device's destructor.
    LUNLog mLog;
    FakeDevice mDevice;
};

TEST_F(DeviceLUNTest, InitialisingTakesTheFirstLUNAndItsCommonId)
{
    TraceCapture cap(UTrace::kTraceFunction);
    auto* first = new FakeBlockLUN(LunID(1), 11, 1, &mLog);
    auto* second = new FakeLUN(LunID(2), &mLog);
    EXPECT_EQ(mDevice.getState(), ESADevice::kStateConstructed);
    // The device takes the first LUN and derives its ESA ID from the part before "_001". The state
    // moves from kStateConstructed to kStateIDSet.
    EXPECT_TRUE(mDevice.InitializeDevice({first, second}));
    EXPECT_EQ(mDevice.getState(), ESADevice::kStateIDSet);
    EXPECT_EQ(mDevice.getESAID(), kID);
    EXPECT_EQ(first->getDevice(), &mDevice);
    EXPECT_EQ(mDevice.getESALUN(0), first);
    // Position 1 is empty because the second LUN was never adopted. The test deletes it itself.
    EXPECT_EQ(mDevice.getESALUN(1), nullptr);
    EXPECT_TRUE(cap.Contains("ESADevice::InitializeDevice() - Enter"));
    // Only the first is the device's.
    delete second;
}

TEST_F(DeviceLUNTest, InitialisingWithoutACommonIdFails)
{
    TraceCapture cap(UTrace::kTraceError);
    // "&dx1" yields no ESA ID, so initialisation fails and traces exactly one error from this
    // class.
    EXPECT_FALSE(mDevice.InitializeDevice({new FakeLUN(L"&dx1", &mLog)}));
    EXPECT_EQ(mDevice.getState(), ESADevice::kStateInitFailed);
    EXPECT_THAT(cap.MessagesStartingWith("ESADevice::"),
                ElementsAre("ESADevice::InitializeDevice() - failed to set ESA ID"));

    FakeDevice empty;
    // An empty list fails the same way, with no LUN to take an id from.
    EXPECT_FALSE(empty.InitializeDevice({}));
    EXPECT_EQ(empty.getState(), ESADevice::kStateInitFailed);
}

TEST_F(DeviceLUNTest, AddingForcesAnUpdateUnlessAVolumeChangeRuns)
{
    TraceCapture cap(UTrace::kTraceSimple);
    auto* lun = new FakeLUN(LunID(1), &mLog);
    mDevice.AddESALUN(lun);
    EXPECT_EQ(lun->getDevice(), &mDevice);
    // mForcedUpdates counts requests for an update. Each addition outside a volume change adds
    // one.
    EXPECT_EQ(mDevice.mForcedUpdates.load(), 1);
    EXPECT_TRUE(cap.Contains("ESADevice::AddESALUN() - adding esaLUN with esaID dx0000000200001_001"));

    mDevice.setVolumeChangeInProgress(true);
    mDevice.AddESALUN(new FakeLUN(LunID(2), &mLog));
    EXPECT_EQ(mDevice.mForcedUpdates.load(), 1);
    EXPECT_NE(mDevice.getESALUN(LunID(2)), nullptr);
    // A device that holds LUNs is not due for removal.
    EXPECT_FALSE(mDevice.ShouldRemoveDevice());
}

TEST_F(DeviceLUNTest, ReplacingALUNMovesTheOldOneToTheRemovedList)
{
    TraceCapture cap(UTrace::kTraceSimple);
    auto* old = new FakeBlockLUN(LunID(1), 7, 1, &mLog);
    mDevice.AddESALUN(old);
    // Login state for unique id 7. The removal below replaces it with kRemoved.
    mDevice.SetLoginState(7, ESATargetLoginState::kLoggedIn);
    ASSERT_EQ(mDevice.mForcedUpdates.load(), 1);

    // The same id in another case is the same LUN key.
    auto* replacement = new FakeBlockLUN(L"DX0000000200001_001", 7, 1, &mLog);
    mDevice.AddESALUN(replacement);
    // One forced update from the removal, one from the addition.
    EXPECT_EQ(mDevice.mForcedUpdates.load(), 3);
    EXPECT_EQ(mDevice.getESALUN(LunID(1)), replacement);
    // Ids are compared without regard to case, so the map keeps a single entry and there is no
    // second position.
    EXPECT_EQ(mDevice.getESALUN(1), nullptr);
    EXPECT_TRUE(cap.Contains("ESADevice::RemoveESALUN() - remove esaLUN with esaID dx0000000200001_001"));
    EXPECT_TRUE(cap.Contains("ESADevice::SendLunToRemoveList() - esaLUN with esaID dx0000000200001_001 send to "
                             "removed list"));

    // The old LUN's login state says it was removed.
    std::vector<TM::LUNUpdate> rows = {Row(7, 0), Row(8, 0)};
    // The row for 7 belongs to the removed LUN and becomes kRemoved. The row for 8 is left as it
    // came in.
    mDevice.UpdateLoginStates(rows);
    EXPECT_EQ(rows[0].mLoggedInState, ESATargetLoginState::kRemoved);
    EXPECT_EQ(rows[1].mLoggedInState, 0);

    // The old LUN is kept alive, closed at removal and deleted with the device.
    EXPECT_THAT(mLog.deleted, IsEmpty());
    // kKeepNoLUN removes every held LUN. CloseAllSessions then closes the removed-list LUN first
    // and the replacement after it, and neither is deleted yet.
    mDevice.RemoveAllLUNs(ESADevice::kKeepNoLUN);
    mDevice.CloseAllSessions();
    EXPECT_THAT(mLog.closed, ElementsAre(LunID(1), L"DX0000000200001_001"));
}

TEST_F(DeviceLUNTest, AddingTheSameLUNAgainKeepsOneOwner)
{
    auto* lun = new FakeLUN(LunID(1), &mLog);
    mDevice.AddESALUN(lun);
    // Adding the same pointer again does not create a second entry or a second owner.
    mDevice.AddESALUN(lun);
    EXPECT_EQ(mDevice.getESALUN(0), lun);
    // Back from the removed list: still one owner.
    mDevice.RemoveESALUN(lun, false);
    mDevice.AddESALUN(lun);
    EXPECT_EQ(mDevice.getESALUN(0), lun);
    mDevice.DeleteAllLUNs();
    // The LUN is deleted exactly once, although it passed through the removed list and was added
    // three times.
    EXPECT_THAT(mLog.deleted, ElementsAre(LunID(1)));
}

TEST_F(DeviceLUNTest, RemovingALUNThatIsNotHeldOnlyMarksItsLoginState)
{
    TraceCapture cap(UTrace::kTraceError);
    // Lives on the stack with no log, so the device must neither own nor delete it.
    FakeBlockLUN stranger(LunID(5), 5, 5, nullptr);
    mDevice.SendLunToRemoveList(&stranger);
    EXPECT_THAT(cap.MessagesStartingWith("ESADevice::"),
                ElementsAre("ESADevice::SendLunToRemoveList() - esaLUN with esaID dx0000000200001_005 not found"));
    std::vector<TM::LUNUpdate> rows = {Row(5, 0)};
    mDevice.UpdateLoginStates(rows);
    // Even an unknown LUN's unique id is recorded as removed.
    EXPECT_EQ(rows[0].mLoggedInState, ESATargetLoginState::kRemoved);
}

TEST_F(DeviceLUNTest, RemovingAllLUNsKeepsTheExceptedBlockLUNInTheMap)
{
    auto* kept = new FakeBlockLUN(LunID(1), 7, 1, &mLog);
    mDevice.AddESALUN(kept);
    mDevice.AddESALUN(new FakeBlockLUN(LunID(2), 8, 2, &mLog));
    mDevice.AddESALUN(new FakeLUN(LunID(3), &mLog));

    TraceCapture cap(UTrace::kTraceError);
    // Unique id 7 is kept in the map. The other two go to the removed list, and only they are
    // closed.
    mDevice.RemoveAllLUNs(7);
    EXPECT_EQ(mDevice.getESALUN(0), kept);
    EXPECT_EQ(mDevice.getESALUN(1), nullptr);
    EXPECT_FALSE(mDevice.ShouldRemoveDevice());
    mDevice.CloseAllSessions();
    EXPECT_THAT(mLog.closed, UnorderedElementsAre(LunID(2), LunID(3)));
    // The kept LUN means the collection is still not empty when sessions are closed, which is
    // traced as an error.
    EXPECT_TRUE(cap.Contains("ESADevice::CloseAllSessions - ESA LUN collection is NOT empty!"));

    // All ones keep none, and a 16-bit id never equals it.
    auto* high = new FakeBlockLUN(LunID(4), 0xFFFF, 4, &mLog);
    mDevice.AddESALUN(high);
    mDevice.RemoveAllLUNs(ESADevice::kKeepNoLUN);
    EXPECT_EQ(mDevice.getESALUN(0), nullptr);
    // Empty and not in a volume change, the device is due for removal. The same empty device
    // during a volume change is not.
    EXPECT_TRUE(mDevice.ShouldRemoveDevice());
    mDevice.setVolumeChangeInProgress(true);
    EXPECT_FALSE(mDevice.ShouldRemoveDevice());
}

TEST_F(DeviceLUNTest, RefreshRemovesExactlyTheLUNsWhoseKeysAreGone)
{
    for (int n = 1; n <= 3; ++n)
        mDevice.AddESALUN(new FakeLUN(LunID(n), &mLog, L"key" + std::to_wstring(n), L"/path" + std::to_wstring(n)));
    const int forced = mDevice.mForcedUpdates.load();

    TraceCapture cap(UTrace::kTraceFunction);
    std::vector<std::wstring> keys = {L"key3", L"other", L"key1", L"key1"};
    // Worked through: key1 takes out the later of the two "key1" entries, and key3 takes out
    // "key3", leaving "other" and "key1". key2 has no entry, so LUN 2 is removed.
    mDevice.RefreshESAManagers(keys);
    // Each LUN takes one entry, the last equal one, out of the list.
    EXPECT_THAT(keys, ElementsAre(L"other", L"key1"));
    EXPECT_NE(mDevice.getESALUN(LunID(1)), nullptr);
    EXPECT_EQ(mDevice.getESALUNFromPath(L"key2"), nullptr);
    EXPECT_NE(mDevice.getESALUNFromPath(L"key3"), nullptr);
    // The single removal forces exactly one update. LUNs whose keys were found force none.
    EXPECT_EQ(mDevice.mForcedUpdates.load(), forced + 1);
    EXPECT_FALSE(mDevice.isDisabled());
    // The trace reports the list's size before any entry is taken out.
    EXPECT_TRUE(cap.Contains("ESADevice::RefreshESAManagers - updatedList size is 4"));
    EXPECT_TRUE(cap.Contains("ESADevice::RefreshESAManagers - Looking for /path2 in updatedList"));
    EXPECT_TRUE(cap.Contains("ESADevice::RefreshESAManagers - /path2 not found in updatedList. Removing"));
    EXPECT_EQ(cap.Count("not found in updatedList"), 1u);

    // Every key present: nothing removed, nothing forced.
    keys = {L"key1", L"key3"};
    mDevice.RefreshESAManagers(keys);
    EXPECT_THAT(keys, IsEmpty());
    EXPECT_EQ(mDevice.mForcedUpdates.load(), forced + 1);

    // None present: every LUN goes and the device is disabled.
    keys.clear();
    mDevice.RefreshESAManagers(keys);
    EXPECT_EQ(mDevice.mForcedUpdates.load(), forced + 2);
    // With no keys at all, every LUN is removed and the device is disabled as well as due for
    // removal.
    EXPECT_TRUE(mDevice.isDisabled());
    EXPECT_TRUE(mDevice.ShouldRemoveDevice());
}

TEST_F(DeviceLUNTest, RefreshThatEmptiesTheDeviceDuringAVolumeChangeKeepsItEnabled)
{
    mDevice.AddESALUN(new FakeLUN(LunID(1), &mLog, L"key1"));
    mDevice.setVolumeChangeInProgress(true);
    std::vector<std::wstring> keys;
    // Every LUN goes, but a volume change in progress keeps the device enabled and not due for
    // removal.
    mDevice.RefreshESAManagers(keys);
    EXPECT_EQ(mDevice.getESALUN(0), nullptr);
    EXPECT_FALSE(mDevice.isDisabled());
    EXPECT_FALSE(mDevice.ShouldRemoveDevice());
}

TEST_F(DeviceLUNTest, FindsLUNsByIdPartPositionUniqueIdAndKey)
{
    auto* one = new FakeBlockLUN(LunID(1), 21, 1, &mLog, nullptr, L"key1");
    auto* two = new FakeLUN(LunID(2), &mLog, L"key2");
    auto* three = new FakeBlockLUN(LunID(3), 23, 3, &mLog, nullptr, L"key3");
    // Added out of order on purpose, to show that lookups by position follow key order, not
    // insertion order.
    mDevice.AddESALUN(three);
    mDevice.AddESALUN(one);
    mDevice.AddESALUN(two);

    // A full id matches without regard to case.
    EXPECT_EQ(mDevice.getESALUN(L"DX0000000200001_002"), two);
    EXPECT_EQ(mDevice.getESALUN(std::wstring(L"dx0000000200001_003")), three);
    // Part of an id: the last LUN in key order that holds it.
    EXPECT_EQ(mDevice.getESALUN(L"DX0000000200001"), three);
    EXPECT_EQ(mDevice.getESALUN(L"_001"), one);
    EXPECT_EQ(mDevice.getESALUN(L"dx9"), nullptr);
    // A null id returns null rather than matching anything.
    EXPECT_EQ(mDevice.getESALUN(static_cast<const wchar_t*>(nullptr)), nullptr);

    // Positions in key order.
    EXPECT_EQ(mDevice.getESALUN(0), one);
    EXPECT_EQ(mDevice.getESALUN(2), three);
    EXPECT_EQ(mDevice.getESALUN(3), nullptr);
    // Positions outside 0..2, including negative ones, return null.
    EXPECT_EQ(mDevice.getESALUN(-1), nullptr);

    // The uint16_t overload searches by unique id. 22 belongs to no block LUN, and the plain LUN
    // two has none.
    EXPECT_EQ(mDevice.getESALUN(uint16_t{23}), three);
    EXPECT_EQ(mDevice.getESALUN(uint16_t{22}), nullptr);
    EXPECT_EQ(mDevice.getESALUNFromPath(L"key2"), two);
    // Key lookup is case-sensitive, unlike lookup by id.
    EXPECT_EQ(mDevice.getESALUNFromPath(L"KEY2"), nullptr);
    // Matches when any held LUN's id contains the text.
    EXPECT_TRUE(mDevice.MatchesThisESA(L"_002"));
    EXPECT_FALSE(mDevice.MatchesThisESA(L"_004"));
    EXPECT_EQ(mDevice.getDevicePath(), L"/dev/fake");
}

TEST_F(DeviceLUNTest, DeletingTheDeviceDeletesEveryLUNItHolds)
{
    {
        FakeDevice device;
        device.AddESALUN(new FakeLUN(LunID(1), &mLog));
        device.AddESALUN(new FakeLUN(LunID(2), &mLog));
        device.AddESALUN(new FakeLUN(LunID(1), &mLog));
        EXPECT_EQ(mLog.deleted.size(), 0u);
    }
    // Destroying the device deletes every LUN it held, including the first LunID(1) LUN, which the
    // duplicate id moved to the removed list.
    EXPECT_THAT(mLog.deleted, UnorderedElementsAre(LunID(1), LunID(1), LunID(2)));
}

}  // namespace
