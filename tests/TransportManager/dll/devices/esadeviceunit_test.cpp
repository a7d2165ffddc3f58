// What the device asks of its unit and its host: the zombie test, the disk
// pack id, the host's used capacity and its report to the unit, unmounting,
// the cached update and the model predicates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "device_support.h"
#include "shared/StringConversions.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/TraceCapture.h"

namespace {

using devicetest::FakeBlockLUN;
using devicetest::FakeDevice;
using devicetest::FakeLUN;
using devicetest::FakeTiming;
using devicetest::LUNLog;
using devicetest::SerialOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every device in these tests reads the fake clock and sleeps through it, so the tests can set the
// time and check each sleep that was asked for.
class DeviceUnitTest : public ::testing::Test {
protected:
    DeviceUnitTest() { mDevice.SetTiming(mTiming.Timing()); }

    // Each call opens a new session whose commands go to the simulated unit, so that unit's
    // command log and injected faults apply to it.
    std::unique_ptr<ESASCSISession> Session()
    {
        return std::make_unique<ESASCSISession>(L"/dev/sg7", mUnit.MakePassThrough());
    }

    sim::SimulatedUnit mUnit;
    LUNLog mLog;
    FakeTiming mTiming;
    FakeDevice mDevice;
};

// ---------------------------------------------------------------- zombies

TEST_F(DeviceUnitTest, AZombieIsADeviceWhosePollIsOverFiveMinutesOld)
{
    // Each row gives the product id behind the serial, the stamp before the call, the clock at the
    // call, the two flags, and the expected verdict and stamp afterwards.
    struct Case {
        const char* what;
        int product;
        uint32_t last;
        uint32_t now;
        bool suspended;
        bool installing;
        bool zombie;
        uint32_t stampAfter;
    };
    // Worked numbers: from 500000000 to 500300000 is exactly 300000, which is not yet a zombie,
    // and 500300001 is; a stamp of 0, a clock of 0 or a clock behind the stamp never counts;
    // suspended or installing renews the stamp to the clock; products 16 and 28 are never zombies
    // and keep their stamp.
    const Case cases[] = {
        {"never polled", 2, 0, 900000000, false, false, false, 0},
        {"just in time", 2, 500000000, 500300000, false, false, false, 500000000},
        {"one millisecond late", 2, 500000000, 500300001, false, false, true, 500000000},
        {"clock at zero", 2, 500000000, 0, false, false, false, 500000000},
        {"clock went back", 2, 500000000, 400000000, false, false, false, 500000000},
        {"suspended", 2, 500000000, 900000000, true, false, false, 900000000},
        {"installing firmware", 2, 500000000, 900000000, false, true, false, 900000000},
        {"first array model", 16, 500000000, 900000000, false, false, false, 500000000},
        {"second array model", 28, 500000000, 900000000, false, false, false, 500000000},
    };
    for (const Case& c : cases) {
        TraceCapture cap(UTrace::kTraceError);
        FakeDevice device(SerialOf(c.product));
        device.SetESAID(L"dx0000000200001");
        FakeTiming timing;
        device.SetTiming(timing.Timing());
        device.SetPollStamp(c.last);
        timing.now = c.now;
        device.setSuspended(c.suspended);
        device.SetFirmwareInstalling(c.installing);
        EXPECT_EQ(device.IsZombieDevice(), c.zombie) << c.what;
        // Being found a zombie also disables the device.
        EXPECT_EQ(device.isDisabled(), c.zombie) << c.what;
        EXPECT_EQ(device.getPollStamp(), c.stampAfter) << c.what;
        // The only zombie row is the one-millisecond-late case, so the traced numbers are fixed.
        const std::vector<std::string> lines = cap.MessagesStartingWith("ESADevice::IsZombieDevice");
        if (c.zombie)
            EXPECT_THAT(lines, ElementsAre("ESADevice::IsZombieDevice - ESA dx0000000200001 is a zombie.  "
                                           "currTime = 500300001, lastUpdate = 500000000"));
        else
            EXPECT_THAT(lines, IsEmpty()) << c.what;
    }
}

// ---------------------------------------------------------------- disk pack

TEST_F(DeviceUnitTest, TheDiskPackIdIsTheFirstOwnNonZeroEntryAndIsKept)
{
    {
        // The lock lives only in this block, so it is released before the device sends anything to
        // the unit.
        auto model = mUnit.Lock();
        // The entries named foreign and empty are passed over, the own entry is taken, and the
        // later entry is never reached, even though its id is not zero.
        model->mDiskPacks = {
            {1, 0, 0x40, 0x1111, 1, "foreign", 0},
            {2, 1, 0x00, 0, 1, "empty", 0},
            {3, 2, 0x80, 0x1122334455667788ull, 1, "own", 0},
            {4, 3, 0x00, 0x9999, 1, "later", 0},
        };
    }
    mDevice.AddESALUN(new FakeBlockLUN(L"dx0000000200001_000", 1, 0, &mLog, Session()));
    EXPECT_EQ(mDevice.getDiskpackID(), 0x1122334455667788ull);
    // The second call answers from the kept value: the unit saw only one MODE SENSE for page 0x11,
    // and nothing slept.
    EXPECT_EQ(mDevice.getDiskpackID(), 0x1122334455667788ull);
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSense(0x11)).size(), 1u);
    EXPECT_THAT(mTiming.sleeps, IsEmpty());
}

TEST_F(DeviceUnitTest, TheDiskPackIdIsAskedAgainWhileTheUnitFails)
{
    mUnit.Lock()->mDiskPacks = {{1, 0, 0, 42, 1, "pack", 0}};
    mDevice.AddESALUN(new FakeBlockLUN(L"dx0000000200001_000", 1, 0, &mLog, Session()));
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x11)).Times(3));
    EXPECT_EQ(mDevice.getDiskpackID(), 42u);
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSense(0x11)).size(), 4u);
    // Three check conditions cost three sleeps of 1 each, and the fourth MODE SENSE succeeds.
    EXPECT_EQ(mTiming.sleeps, (std::vector<unsigned>{1, 1, 1}));
}

TEST_F(DeviceUnitTest, TheDiskPackIdGivesUpAfterTenTriesWithoutCaching)
{
    mUnit.Lock()->mDiskPacks = {{1, 0, 0, 42, 1, "pack", 0}};
    mDevice.AddESALUN(new FakeBlockLUN(L"dx0000000200001_000", 1, 0, &mLog, Session()));
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x11)).Times(10));
    EXPECT_EQ(mDevice.getDiskpackID(), 0u);
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSense(0x11)).size(), 10u);
    // Ten tries with a sleep between each pair, nine sleeps in all, and none after the last.
    EXPECT_EQ(mTiming.sleeps, std::vector<unsigned>(9, 1));
    // Nothing was kept: the next question asks the unit again.
    EXPECT_EQ(mDevice.getDiskpackID(), 42u);
}

TEST_F(DeviceUnitTest, TheDiskPackIdWithoutASessionIsZero)
{
    mDevice.AddESALUN(new FakeBlockLUN(L"dx0000000200001_000", 1, 0, &mLog));
    EXPECT_EQ(mDevice.getDiskpackID(), 0u);
    // With no session the device still makes every try and sleeps nine times before it answers 0.
    EXPECT_EQ(mTiming.sleeps, std::vector<unsigned>(9, 1));
}

// ---------------------------------------------------------------- capacity

TEST_F(DeviceUnitTest, TheHostsUsedCapacityIsKnownOnlyWhenEveryLUNsIs)
{
    // Only block LUNs count toward the capacity; the plain FakeLUN adds nothing and does not stop
    // the total from being known.
    auto* first = new FakeBlockLUN(L"dx1_001", 1, 1, &mLog);
    auto* second = new FakeBlockLUN(L"dx1_002", 2, 2, &mLog);
    first->mUsed = 100;
    second->mUsed = 200;
    mDevice.AddESALUN(first);
    mDevice.AddESALUN(second);
    mDevice.AddESALUN(new FakeLUN(L"dx1_003", &mLog));
    EXPECT_EQ(mDevice.getTotalOSUsedCapacity(), 300u);
    EXPECT_TRUE(mDevice.areCapacitiesKnown());

    second->mUsedKnown = false;
    // One block LUN with an unknown use turns the whole total into 0 rather than a partial sum.
    EXPECT_EQ(mDevice.getTotalOSUsedCapacity(), 0u);
    EXPECT_FALSE(mDevice.areCapacitiesKnown());

    second->mUsedKnown = true;
    EXPECT_EQ(mDevice.getTotalOSUsedCapacity(), 300u);
    EXPECT_TRUE(mDevice.areCapacitiesKnown());

    // Partitions add up in one byte.
    first->mPartitions = 200;
    second->mPartitions = 100;
    // Worked numbers: 200 + 100 = 300, which wraps in a byte to 300 − 256 = 44.
    EXPECT_EQ(mDevice.getTotalPartitionCount(), 44u);
}

class UsedCapacityTest : public DeviceUnitTest {
protected:
    // Three LUNs on the unit (numbers 0, 1, 2), each known to the device
    // with the host's use; LUN 0 holds the session.
    void AddLUNs()
    {
        // Numbers and unique ids are collected while the unit is locked, and the LUNs are built
        // only after the lock is released.
        std::vector<std::pair<uint8_t, uint16_t>> luns;
        {
            auto model = mUnit.Lock();
            model->mLuns.clear();
            for (int i = 0; i < 3; ++i) {
                sim::Lun& lun = model->AddLun(1000000000000ull);
                luns.emplace_back(lun.mNumber, lun.mUniqueId);
            }
        }
        for (auto [number, unique] : luns) {
            auto* lun = new FakeBlockLUN(L"dx1_00" + std::to_wstring(number), unique, number, &mLog,
                                         number == 0 ? Session() : nullptr);
            // LUN numbers 0, 1 and 2 get 1000, 2000 and 3000, so each figure the unit records
            // shows which LUN sent it.
            lun->mUsed = 1000u * (number + 1);
            mDevice.AddESALUN(lun);
        }
    }

    // Reads the host's use as the unit recorded it, in the unit's LUN order.
    std::vector<uint64_t> HostUse()
    {
        std::vector<uint64_t> use;
        for (const sim::Lun& lun : mUnit.Snapshot().mLuns)
            use.push_back(lun.mHostUsedCapacity);
        return use;
    }
};

TEST_F(UsedCapacityTest, TheIscsiUnitsHearAboutEveryLUNButTheFirst)
{
    TraceCapture cap(UTrace::kTraceSimple);
    mDevice.SetSerialNumber(SerialOf(8));
    AddLUNs();
    EXPECT_TRUE(mDevice.setLUNUsedCapacity());
    // Product 8 leaves LUN 0 at 0 and reports 2000 and 3000, one trace line per LUN it reports, so
    // two in all.
    EXPECT_EQ(HostUse(), (std::vector<uint64_t>{0, 2000, 3000}));
    const std::string line = "ESADevice::setLUNUsedCapacity for device " + toNarrowString(SerialOf(8)) +
                             " and lun " + std::to_string(mUnit.Snapshot().mLuns[2].mUniqueId) +
                             ", capacity is 3000";
    EXPECT_TRUE(cap.Contains(line)) << line;
    EXPECT_EQ(cap.Count("ESADevice::setLUNUsedCapacity for device"), 2u);
}

TEST_F(UsedCapacityTest, TheArraysHearAboutEveryLUN)
{
    for (int product : {16, 28}) {
        mDevice.SetSerialNumber(SerialOf(product));
        // The LUNs are cleared before they are added again, so each product starts from the same
        // three.
        mDevice.DeleteAllLUNs();
        AddLUNs();
        EXPECT_TRUE(mDevice.setLUNUsedCapacity()) << product;
        EXPECT_EQ(HostUse(), (std::vector<uint64_t>{1000, 2000, 3000})) << product;
    }
}

TEST_F(UsedCapacityTest, OtherUnitsAndMissingSessionsHearNothing)
{
    AddLUNs();
    mUnit.ClearCommands();
    // These products get false and send no MODE SELECT for page 0x0C.
    for (int product : {2, 4, 10, 35}) {
        mDevice.SetSerialNumber(SerialOf(product));
        EXPECT_FALSE(mDevice.setLUNUsedCapacity()) << product;
    }
    EXPECT_THAT(mUnit.Commands(sim::Match::ModeSelect(0x0C)), IsEmpty());

    FakeDevice sessionless(SerialOf(11));
    sessionless.AddESALUN(new FakeBlockLUN(L"dx1_001", 2, 1, &mLog));
    // Product 11 with no LUN that holds a session gets false.
    EXPECT_FALSE(sessionless.setLUNUsedCapacity());

    // Only the first LUN: nothing to say, and that is fine.
    FakeDevice onlyFirst(SerialOf(11));
    onlyFirst.AddESALUN(new FakeBlockLUN(L"dx1_000", 1, 0, &mLog, Session()));
    // A device whose only LUN is number 0 reports true without sending anything.
    EXPECT_TRUE(onlyFirst.setLUNUsedCapacity());
    EXPECT_THAT(mUnit.Commands(sim::Match::ModeSelect(0x0C)), IsEmpty());
}

// ---------------------------------------------------------------- unmounting

TEST_F(DeviceUnitTest, UnmountingStopsAtTheFirstLUNThatStaysMounted)
{
    // The device's ESA id is set to dx1.
    mDevice.SetESAID(L"dx1");
    auto* failing = new FakeBlockLUN(L"dx1_002", 2, 2, &mLog);
    failing->mUnmounts = false;
    // aaa_000 is never among the unmounted LUNs, and neither is the plain FakeLUN dx1_004.
    mDevice.AddESALUN(new FakeBlockLUN(L"aaa_000", 9, 0, &mLog));
    mDevice.AddESALUN(new FakeBlockLUN(L"dx1_001", 1, 1, &mLog));
    mDevice.AddESALUN(failing);
    mDevice.AddESALUN(new FakeBlockLUN(L"dx1_003", 3, 3, &mLog));
    mDevice.AddESALUN(new FakeLUN(L"dx1_004", &mLog));
    mDevice.SetLoginState(1, ESATargetLoginState::kLoggedIn);

    // Code 16 comes from the LUN that stays mounted; dx1_003 behind it is never tried.
    EXPECT_EQ(mDevice.UnmountAllVolumes().GetCode(), 16u);
    EXPECT_THAT(mLog.unmounted, ElementsAre(L"dx1_001", L"dx1_002"));
    // The login states are forgotten all the same.
    std::vector<TM::LUNUpdate> rows(1);
    // LUN 1 was marked logged in earlier, but the update leaves the row at 2, so the unmount
    // cleared the state it had kept.
    rows[0].mUniqueLUNID = 1;
    rows[0].mLoggedInState = 2;
    mDevice.UpdateLoginStates(rows);
    EXPECT_EQ(rows[0].mLoggedInState, 2);

    failing->mUnmounts = true;
    mLog.unmounted.clear();
    // Once every block LUN unmounts, the same run returns 0 and reaches dx1_003.
    EXPECT_EQ(mDevice.UnmountAllVolumes().GetCode(), 0u);
    EXPECT_THAT(mLog.unmounted, ElementsAre(L"dx1_001", L"dx1_002", L"dx1_003"));
}

// ---------------------------------------------------------------- session

TEST_F(DeviceUnitTest, IdentifyingGoesThroughTheFirstLUNWithASession)
{
    // With no LUNs there is no session to identify through.
    EXPECT_FALSE(mDevice.identifyESA());
    EXPECT_EQ(mDevice.getSession(), nullptr);
    mDevice.AddESALUN(new FakeBlockLUN(L"dx1_000", 1, 0, &mLog));
    auto* withSession = new FakeBlockLUN(L"dx1_001", 2, 1, &mLog, Session());
    mDevice.AddESALUN(withSession);
    // The first LUN has no session, so the device uses the second LUN's own session.
    EXPECT_EQ(mDevice.getSession(), withSession->getOwnSession());
    EXPECT_TRUE(mDevice.identifyESA());
    EXPECT_TRUE(mDevice.identifyESA(30));
    EXPECT_EQ(mUnit.Commands(sim::Match::SystemOperation(ESASCSISession::kOpIdentify)).size(), 2u);
    // The interval passed to the second identify reaches the unit.
    EXPECT_EQ(mUnit.Snapshot().mIdentifyInterval.value_or(0), 30u);
}

// ---------------------------------------------------------------- cached update

TEST_F(DeviceUnitTest, TheCachedUpdateIsHandedOutAsCopiesAndIsNoStatusDocumentBeforeAPush)
{
    TM::ESAUpdate update;
    TM::SetText(update.mName, L"Studio");
    TM::SetText(update.mSerial, L"DX0000000200001");
    TM::SetText(update.mVersion, L"1.2");
    update.mConnectionType = 3;
    update.mTotalCapacityProtected = 10;
    update.mUsedCapacityProtected = 4;
    update.mUsedCapacityOS = 3;
    update.mFirmwareFeatures = 0x4000;
    update.mExtFtr = 0x2;
    TM::LUNUpdate row;
    row.mUniqueLUNID = 9;
    row.mLUNName = L"Media";
    update.mLUNUpdates.push_back(row);
    mDevice.SetCachedUpdate(update);

    // The status document is the one last pushed; a record alone is none.
    EXPECT_EQ(mDevice.getCachedESAUpdateXML(), "");
    EXPECT_EQ(mDevice.getCachedESAUpdate().mLUNUpdates.size(), 1u);
    EXPECT_EQ(mDevice.getTotalCapacityCache(), 10u);
    EXPECT_EQ(mDevice.getUsedCapacityCache(), 4u);
    EXPECT_EQ(mDevice.getOSUsedCapacityCache(), 3u);
    EXPECT_EQ(mDevice.getFirmwareFeaturesCache(), 0x4000u);
    EXPECT_EQ(mDevice.getExtFirmwareFeaturesCache(), 0x2u);

    TM::LUNUpdate found;
    EXPECT_TRUE(mDevice.getLUNUpdate(9, found));
    EXPECT_EQ(found.mLUNName, L"Media");
    EXPECT_FALSE(mDevice.getLUNUpdate(8, found));
    EXPECT_EQ(mDevice.getLUNUpdate(uint16_t{9}).mLUNName, L"Media");
    // An id that is absent gives back a default row: partition format 32, logged-in state 2, id 0,
    // no extra initiator info.
    const TM::LUNUpdate absent = mDevice.getLUNUpdate(uint16_t{8});
    EXPECT_EQ(absent.mPartitionFormat, 32u);
    EXPECT_EQ(absent.mLoggedInState, 2);
    EXPECT_EQ(absent.mUniqueLUNID, 0u);
    EXPECT_FALSE(absent.mExtraInitatorInfo);

    // Columns are padded to 32, 18 and 22 with two spaces after each, then the connection name
    // padded to 16: Studio plus 28 spaces is 34; connection type 3 shows as iSCSI.
    EXPECT_EQ(mDevice.Describe(), L"Studio" + std::wstring(28, L' ') + L"DX0000000200001" + std::wstring(5, L' ') +
                                      L"1.2" + std::wstring(21, L' ') + L"iSCSI" + std::wstring(11, L' ') + L"\n");
    // Type 5 shows as Management; 6 and −1 both fall through to Unknown.
    for (auto [type, name] : {std::pair{5, L"Management"}, std::pair{6, L"Unknown"}, std::pair{-1, L"Unknown"}}) {
        update.mConnectionType = type;
        const std::wstring line = mDevice.Describe(update);
        // Skipping 78 characters jumps past the first three padded columns to the connection name.
        EXPECT_EQ(line.substr(32 + 2 + 18 + 2 + 22 + 2), name + std::wstring(16 - wcslen(name), L' ') + L"\n");
    }
}

// ---------------------------------------------------------------- models

std::set<std::string> Models(int product, const std::wstring& path = L"/dev/fake")
{
    // Every call builds a new device with one plain LUN, so the only inputs are the product id and
    // the LUN's path.
    LUNLog log;
    FakeDevice device(SerialOf(product));
    device.AddESALUN(new FakeLUN(L"dx1_001", &log, L"key", path));
    std::set<std::string> models;
    const std::pair<const char*, bool> answers[] = {
        {"isIscsiMovraSan", device.isIscsiMovraSan()}, {"isCorrin", device.isCorrin()},
        {"isLoma", device.isLoma()},                   {"isPelvar", device.isPelvar()},
        {"isIscsiNembrel", device.isIscsiNembrel()},   {"isQ720i", device.isQ720i()},
        {"isQ730i", device.isQ730i()},                 {"isK3300i", device.isK3300i()},
        {"isTarrow", device.isTarrow()},               {"isDunmore", device.isDunmore()},
        {"isHexamoth", device.isHexamoth()},           {"isWenlow", device.isWenlow()},
        {"isQuindle", device.isQuindle()},
    };
    // Only the predicates that answered true are kept by name, so a product that matches none
    // gives an empty set.
    for (const auto& [name, answer] : answers) {
        if (answer)
            models.insert(name);
    }
    return models;
}

TEST(DeviceModelTest, EachPredicateNamesItsProductIds)
{
    using Names = std::set<std::string>;
    // Product 4 counts as isIscsiMovraSan with the /sys/iscsi path, and as nothing with the fake
    // path.
    EXPECT_EQ(Models(4, L"/sys/iscsi/session1"), Names{"isIscsiMovraSan"});
    EXPECT_EQ(Models(4), Names{});
    EXPECT_EQ(Models(7), Names{"isCorrin"});
    for (int loma : {9, 12, 32})
        EXPECT_EQ(Models(loma), Names{"isLoma"}) << loma;
    EXPECT_EQ(Models(10), Names{"isPelvar"});
    EXPECT_EQ(Models(8), Names{"isIscsiNembrel"});
    // Product 11 satisfies two predicates at once.
    EXPECT_EQ(Models(11), (Names{"isIscsiNembrel", "isQ720i"}));
    EXPECT_EQ(Models(28), Names{"isQ730i"});
    EXPECT_EQ(Models(16), Names{"isK3300i"});
    EXPECT_EQ(Models(26), Names{"isTarrow"});
    EXPECT_EQ(Models(27), Names{"isDunmore"});
    EXPECT_EQ(Models(23), Names{"isHexamoth"});
    EXPECT_EQ(Models(34), Names{"isWenlow"});
    EXPECT_EQ(Models(35), Names{"isQuindle"});
    EXPECT_EQ(Models(2), Names{});
}

}  // namespace
