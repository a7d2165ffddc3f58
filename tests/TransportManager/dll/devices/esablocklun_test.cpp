// A block LUN: its number and id from the registry, the ESA id, the unit's
// mapping page or ATA identify data; the host volumes of its disk (labels,
// used capacity, unmounting); formatting through the unit and through the
// host's tools; renaming; rescanning and waiting; iSCSI login and logout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "blocklun_support.h"
#include "device_support.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/TraceCapture.h"

namespace {

using Call = platform::FakeDiskTools::Call;
using blocklun::FakeHost;
using blocklun::HostVolumeManager;
using blocklun::NetworkVolume;
using blocklun::ScriptedInitiator;
using blocklun::Volume;
using devicetest::FakeDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr uint16_t kNoRegistryLUN = ESABlockLUN::kNoRegistryLUN;

// Each test starts from the same host: disk sdb holds partitions sdb1 (ext4) and sdb2 (vfat), and
// disk sdc holds sdc1 (ext4). Nothing is mounted until a test mounts it. The volume manager and
// every LUN share one fake disk table, so a mount made after a LUN exists is still seen by that
// LUN.
class BlockLUNTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    // The manager reads the same fake disk table that the LUNs' host services read. Its lookup
    // counter, mListLookups, therefore counts the list lookups that the LUNs cause.
    BlockLUNTest() : mManager(mContext, mHost.disks)
    {
        mHost.disks.AddDisk("sdb", {{"sdb1", 1, "ext4"}, {"sdb2", 2, "vfat"}});
        mHost.disks.AddDisk("sdc", {{"sdc1", 1, "ext4"}});
    }

    // The serial goes into the simulated unit's model under its lock, so sessions opened later
    // read it back. It is also kept in mSerial so that expected ids can be built from it.
    void SetSerial(int productID, const std::string& suffix = "")
    {
        // The suffix is added after the generated serial, so it adds characters to the end of the
        // serial that sessions read.
        mSerial = sim::UnitModel::MakeSerial(productID, 1) + suffix;
        mUnit.Lock()->mSerial = mSerial;
    }

    // A LUN over the simulated unit (none: no driver at all).
    std::unique_ptr<ESABlockLUN> MakeLUN(const std::wstring& esaID, uint16_t registryLUN, bool withDriver = true,
                                         const std::wstring& bsdName = L"sdb")
    {
        // A default DriverConnection has no open callbacks. A LUN built with one has no session
        // and no serial.
        ESABlockLUN::DriverConnection driver;
        if (withDriver) {
            // The callbacks capture the fixture, so each session the LUN opens talks to the same
            // simulated unit. They run only when the LUN asks for a session, not here.
            driver.openPassThrough = [this] { return mUnit.MakePassThrough(); };
            driver.openAtaChannel = [this] { return mUnit.MakeAtaChannel(); };
        }
        // The device path and the registry path are fixed. Only the ESA id, the registry LUN and
        // the disk name differ from test to test. The disk name defaults to sdb, so by default the
        // LUN's volumes are the host's sdb volumes.
        auto lun = std::make_unique<ESABlockLUN>(L"/dev/sg7", esaID, bsdName, driver, L"reg/" + esaID, registryLUN,
                                                 mHost.Services());
        // The context is set only after construction. Anything the constructor does therefore
        // happens without it.
        lun->SetContext(&mContext);
        return lun;
    }

    // LUN ids and the shared ESA id use the lower-cased serial, so expectations compare against
    // this form and not against mSerial.
    std::wstring LowerSerial() const { return Utils::ToLowerWide(toWideString(mSerial)); }

    sim::SimulatedUnit mUnit;
    std::string mSerial;
    FakeHost mHost;
    HostVolumeManager mManager;
};

// ---------------------------------------------------------------- identity

TEST_F(BlockLUNTest, TheLUNNumberComesFromTheRegistryOrTheESAId)
{
    // Each row is an ESA id, a registry LUN, and the LUN number the LUN must report.
    struct Case {
        const wchar_t* esaID;
        uint16_t registryLUN;
        uint8_t expected;
    };
    // The registry number wins when one is given, and only its low byte is kept: 0x0102 becomes
    // 0x02. With kNoRegistryLUN the number is read as hex from the id, so "1a" gives 0x1a. An
    // eSATA id is used even when the registry gives 0.
    const Case cases[] = {
        {L"usb-dx1&lun_5#x#", 7, 7},
        {L"usb-dx1", 0x0102, 0x02},
        {L"usb-dx1&lun_2#x#", kNoRegistryLUN, 2},
        // The digits end at a "#" inside the last segment; without one they are none.
        {L"usb-dx1&lun_2#", kNoRegistryLUN, 0},
        {L"usb-dx1&lun3#z#", kNoRegistryLUN, 3},
        {L"usb-dx1&1a#", kNoRegistryLUN, 0x1a},
        {L"usb-dx1", kNoRegistryLUN, 0},
        // eSATA ids carry the number between the first "&" and the next "#".
        {L"esata-dx1&1f#lun_2#", 0, 0x1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toNarrowString(c.esaID));
        // The trace capture is scoped to one row, so the check on the "-1" message sees only this
        // LUN's constructor.
        TraceCapture cap(UTrace::kTraceSimple);
        const auto lun = MakeLUN(c.esaID, c.registryLUN, false);
        EXPECT_EQ(lun->getLUNNumber(), c.expected);
        // The message appears exactly for rows that pass kNoRegistryLUN, including the id
        // "usb-dx1" that yields 0.
        EXPECT_EQ(cap.Contains("ESABlockLUN::ESABlockLUN() - passed in LUN is -1"), c.registryLUN == kNoRegistryLUN);
        // Without a driver there is no session and no serial.
        EXPECT_EQ(lun->getOwnSession(), nullptr);
        EXPECT_EQ(lun->getSerialText(), L"");
        EXPECT_EQ(lun->getLUNID(), L"");
        EXPECT_TRUE(cap.Contains("ESABlockLUN::ESABlockLUN(/dev/sg7)"));
    }
}

// A LUN with a driver opens its own session. The LUN id is the lower-case serial, an underscore,
// and the number zero-padded to three digits: registry LUN 3 gives "_003".
TEST_F(BlockLUNTest, TheLUNIdIsTheLowerCaseSerialAndTheNumber)
{
    SetSerial(0x13);
    const auto lun = MakeLUN(L"usb-" + toWideString(mSerial), 3);
    EXPECT_EQ(lun->getSerialText(), toWideString(mSerial));
    EXPECT_EQ(lun->getLUNID(), LowerSerial() + L"_003");
    EXPECT_NE(lun->getOwnSession(), nullptr);
    EXPECT_TRUE(lun->keepsOwnSession());
    // The common ESA id is the lower-case serial with no LUN suffix. matchesThisEsa accepts the
    // serial as the unit reports it, in its original case.
    EXPECT_EQ(lun->getESAIDCommon(), LowerSerial());
    EXPECT_TRUE(lun->matchesThisEsa(toWideString(mSerial)));
}

// The unit's own mapping page overrides the registry number, which is 9 in every row here. The
// unique LUN id also comes from the unit. Only the first row, LUN 0 of a mapped unit, keeps its
// session; an array's LUN 0 does not.
TEST_F(BlockLUNTest, MappedUnitsTakeTheirNumbersFromTheUnitAndKeepOnlyLUNZerosSession)
{
    struct Case {
        const char* name;
        int product;
        uint8_t unitLUN;
        bool keepsSession;
    };
    const Case cases[] = {
        {"LUN 0 of a mapped unit", 8, 0, true},
        {"another LUN of a mapped unit", 11, 2, false},
        {"an array's LUN 0", 16, 0, false},
        {"an array's other LUN", 28, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetSerial(c.product);
        {
            // The lock is held only inside this block. The LUN made below opens its session and
            // reads the model, so it must not find the model locked.
            auto model = mUnit.Lock();
            // The model is cleared first so that the page holds exactly one LUN row, with this
            // row's number and unique id 0x0203.
            model->mLuns.clear();
            sim::Lun& row = model->AddLun(1ull << 30);
            row.mNumber = c.unitLUN;
            row.mUniqueId = 0x0203;
        }
        const auto lun = MakeLUN(L"iscsi-" + toWideString(mSerial), 9);
        EXPECT_EQ(lun->getLUNNumber(), c.unitLUN);
        EXPECT_EQ(lun->getUniqueLUNID(), 0x0203);
        EXPECT_EQ(lun->keepsOwnSession(), c.keepsSession);
        EXPECT_EQ(lun->getOwnSession() != nullptr, c.keepsSession);
        // Eight wide characters hold "_" plus three digits and the terminator. Unit LUN 4 gives
        // "_004".
        wchar_t suffix[8];
        swprintf(suffix, 8, L"_%03d", c.unitLUN);
        EXPECT_EQ(lun->getLUNID(), LowerSerial() + suffix);
    }
}

// An "esata-" id makes the LUN open an ATA pass-through session instead of a SCSI one. The number
// 42 comes from the identify data and is used as both the LUN number and the unique LUN id.
TEST_F(BlockLUNTest, AnESATAUnitsNumberComesFromItsIdentifyData)
{
    // Identify word 18 holds serial characters 16 and 17.
    SetSerial(0x13, "0" "42" "00");
    const auto lun = MakeLUN(L"esata-dx1&1f#", 0);
    EXPECT_EQ(lun->getOwnSession()->getType(), SCSISession::kATAPassThrough);
    EXPECT_EQ(lun->getLUNNumber(), 42);
    EXPECT_EQ(lun->getUniqueLUNID(), 42);
    // The serial as the session reads it from the identify data.
    EXPECT_FALSE(lun->getSerialText().empty());
    // The id is built from the serial the session read, lower-cased, with "_042", not from
    // mSerial.
    EXPECT_EQ(lun->getLUNID(), Utils::ToLowerWide(lun->getSerialText()) + L"_042");

    // Without identify data the LUN keeps the id's number and no session.
    mUnit.AddFault(sim::Fault::ShortReply(sim::Match::Any(), 20).Times(0));
    TraceCapture cap(UTrace::kTraceError);
    const auto shortLUN = MakeLUN(L"esata-dx1&1f#", 0);
    EXPECT_EQ(shortLUN->getLUNNumber(), 0x1f);
    EXPECT_EQ(shortLUN->getOwnSession(), nullptr);
    EXPECT_FALSE(shortLUN->keepsOwnSession());
}

// The first LUN has a driver and opens the device's session. The second has none, so before
// joining the device it has no id at all.
TEST_F(BlockLUNTest, ALUNWithoutASessionTakesItsIdThroughTheDevice)
{
    SetSerial(0x13);
    FakeDevice device(toWideString(mSerial));
    ESABlockLUN* first = MakeLUN(L"usb-" + toWideString(mSerial), 1).release();
    device.InitializeDevice({first});
    ESABlockLUN* second = MakeLUN(L"usb-" + toWideString(mSerial), 2, false).release();
    EXPECT_EQ(second->getLUNID(), L"");
    device.AddESALUN(second);

    // Looked for from inside a walk of the LUN map, the LUN does not ask the
    // device (whose session lookup takes the same lock) and stays unnamed.
    EXPECT_EQ(device.getESALUN(std::wstring(L"no such id")), nullptr);
    // When asked after the walk, the second LUN gets the serial through the device and is named
    // with its own number, 2. It also uses the first LUN's session.
    EXPECT_EQ(second->getLUNID(), LowerSerial() + L"_002");
    EXPECT_EQ(second->getSession(), first->getOwnSession());
}

// ---------------------------------------------------------------- host volumes

TEST_F(BlockLUNTest, LabelsNameTheVolumesOfTheDiskOnly)
{
    // Only sdb1 and sdb2 belong to disk sdb. The sdc1 volume, the network share, and the
    // empty-labelled sdb3 add neither a label nor to the count.
    mHost.disks.Mount(Volume("sdb1", "Data"));
    mHost.disks.Mount(Volume("sdc1", "Elsewhere"));
    mHost.disks.Mount(NetworkVolume("Share"));
    mHost.disks.Mount(Volume("sdb2", "Backup"));
    mHost.disks.Mount(Volume("sdb3", ""));
    const auto lun = MakeLUN(L"usb-dx1", 1, false);

    EXPECT_EQ(lun->getLUNLabels(false), L"Data, Backup");
    EXPECT_EQ(lun->getMountedVolumeCount(), 2);
    // The first labels call does the one list lookup. The count call after it reuses the list.
    EXPECT_EQ(mManager.mListLookups, 1);
    // The list is looked up again only when the count changes.
    EXPECT_EQ(lun->getLUNLabels(false), L"Data, Backup");
    EXPECT_EQ(mManager.mListLookups, 1);
    // A volume on the whole disk sdb is counted for the disk too. The change in count makes the
    // next labels call look the list up again: two lookups in all.
    mHost.disks.Mount(Volume("sdb", "Whole"));
    EXPECT_EQ(lun->getLUNLabels(false), L"Data, Backup, Whole");
    EXPECT_EQ(mManager.mListLookups, 2);
    EXPECT_EQ(lun->getMountedVolumeCount(), 3);

    // A logical volume built on the disk counts when asked for.
    mHost.disks.AddLogicalVolume("dm-0", {"sdb2"});
    mHost.disks.Mount(Volume("dm-0", "Secret"));
    // A fresh LUN is used here, so it builds its list with the logical volume already present.
    const auto other = MakeLUN(L"usb-dx1", 1, false);
    EXPECT_EQ(other->getLUNLabels(true), L"Data, Backup, Whole, Secret");
    EXPECT_EQ(other->getLogicalVolumeBSDName(), L"dm-0");

    // A disk the host does not know gives no labels and a count of 0, even with logical volumes
    // allowed.
    const auto noDisk = MakeLUN(L"usb-dx1", 1, false, L"sdz");
    EXPECT_EQ(noDisk->getLUNLabels(true), L"");
    EXPECT_EQ(noDisk->getMountedVolumeCount(), 0);
}

TEST_F(BlockLUNTest, UsedCapacityComesFromTheDisksOnlyVolume)
{
    // The mount records sizes of 1000 and 400. The used capacity reported is their difference,
    // 600.
    const int data = mHost.disks.Mount(Volume("sdb1", "Data"), 1000, 400);
    const auto lun = MakeLUN(L"usb-dx1", 1, false);
    EXPECT_EQ(lun->getOSUsedCapacity(), 600u);
    EXPECT_TRUE(lun->isHostCapacityValid());

    // Equal figures keep the last one; so does a failed read, which is not valid.
    mHost.disks.SetSizes(data, 500, 500);
    EXPECT_EQ(lun->getOSUsedCapacity(), 600u);
    EXPECT_TRUE(lun->isHostCapacityValid());
    // A failed read also keeps 600, but then marks the host capacity as not valid.
    mHost.disks.SetSizesError(data, EIO);
    EXPECT_EQ(lun->getOSUsedCapacity(), 600u);
    EXPECT_FALSE(lun->isHostCapacityValid());

    // Two volumes on the disk: no single figure.
    mHost.disks.SetSizesError(data, 0);
    mHost.disks.Mount(Volume("sdb2", "More"), 100, 50);
    // The labels call makes the LUN see the second volume. With two volumes on the disk there is
    // no single figure, so the LUN reports 0 and not valid.
    lun->getLUNLabels(false);
    EXPECT_EQ(lun->getOSUsedCapacity(), 0u);
    EXPECT_FALSE(lun->isHostCapacityValid());

    // No volume at all: nothing read.
    const auto empty = MakeLUN(L"usb-dx1", 1, false, L"sdc");
    EXPECT_EQ(empty->getOSUsedCapacity(), 0u);
    EXPECT_FALSE(empty->isHostCapacityValid());
}

// The host-volume questions a block device's poll asks of one LUN, in its
// order: the used capacity for the unit's sum, the mounted count, the
// labels and the used capacity for the LUN's row.
struct PollAnswers {
    // The used capacity that the unit's sum would add.
    uint64_t total = 0;
    int mounted = 0;
    std::wstring labels;
    // The used capacity read again for the LUN's own row, after the count and labels questions.
    uint64_t used = 0;
};

// The four questions are asked in this order so that a shared mount-table snapshot covers every
// kind of read a poll makes.
PollAnswers AskAsAPollDoes(ESABlockLUN& lun, HostVolumeManager& manager)
{
    PollAnswers answers;
    answers.total = lun.getOSUsedCapacity();
    // The count is asked of the manager, not of the LUN. The snapshot must therefore cover reads
    // made through both.
    answers.mounted = manager.GetFSMountedVolNum(&lun);
    answers.labels = lun.getLUNLabels(true);
    answers.used = lun.getOSUsedCapacity();
    return answers;
}

TEST_F(BlockLUNTest, OnePollReadsTheMountTableOnceAndTheNextSeesNewMounts)
{
    mHost.disks.Mount(Volume("sdb1", "Data"), 1000, 400);
    mHost.disks.Mount(Volume("sdc1", "Elsewhere"));
    const auto lun = MakeLUN(L"usb-dx1", 1, false);

    // Without a snapshot every question reads the table again.
    const PollAnswers unshared = AskAsAPollDoes(*lun, mManager);
    // More than one read shows that the four unshared questions each go back to the table.
    EXPECT_GT(mHost.disks.MountTableReads(), 1);

    // A new LUN is used so that nothing cached by the first one hides table reads.
    const auto fresh = MakeLUN(L"usb-dx1", 1, false);
    int before = mHost.disks.MountTableReads();
    PollAnswers first;
    {
        // The snapshot reads the table lazily. Creating it costs no read, as the next check shows.
        platform::MountTableSnapshot poll;
        // Nothing is read before the first question.
        EXPECT_EQ(mHost.disks.MountTableReads(), before);
        // The nested snapshot adds no read of its own. The whole scope costs exactly one table
        // read.
        platform::MountTableSnapshot nested;
        first = AskAsAPollDoes(*fresh, mManager);
    }
    EXPECT_EQ(mHost.disks.MountTableReads(), before + 1);
    // The answers are the ones the unshared reads gave.
    EXPECT_EQ(first.total, unshared.total);
    EXPECT_EQ(first.mounted, unshared.mounted);
    EXPECT_EQ(first.labels, unshared.labels);
    EXPECT_EQ(first.used, unshared.used);
    EXPECT_EQ(first.labels, L"Data");
    EXPECT_EQ(first.used, 600u);

    // A mount made between two polls is seen by the second.
    mHost.disks.Mount(Volume("sdb2", "Backup"), 100, 50);
    before = mHost.disks.MountTableReads();
    PollAnswers second;
    {
        platform::MountTableSnapshot poll;
        second = AskAsAPollDoes(*fresh, mManager);
    }
    EXPECT_EQ(mHost.disks.MountTableReads(), before + 1);
    EXPECT_EQ(second.mounted, 2);
    EXPECT_EQ(second.labels, L"Data, Backup");
    // Two volumes on sdb now, so the used figure is 0, as in the used-capacity test.
    EXPECT_EQ(second.used, 0u);
}

// Three of these volumes belong to sdb: sdb1 ("Data"), sdb2 ("Backup"), and dm-0 built on sdb2
// ("Crypt"). The other "Data" volumes on sdc1 and the network must never be unmounted.
TEST_F(BlockLUNTest, UnmountingSkipsSameNamedVolumesElsewhereAndNamesTheFirstFailure)
{
    mHost.disks.Mount(Volume("sdc1", "Data", "/media/other-data"));
    mHost.disks.Mount(NetworkVolume("Data"));
    const int data = mHost.disks.Mount(Volume("sdb1", "Data", "/media/data"));
    mHost.disks.Mount(Volume("sdb2", "Backup", "/media/backup"));
    mHost.disks.AddLogicalVolume("dm-0", {"sdb2"});
    mHost.disks.Mount(Volume("dm-0", "Crypt", "/media/crypt"));

    const auto lun = MakeLUN(L"usb-dx1", 1, false);
    // EBUSY on sdb1 makes the first unmount fail.
    mHost.disks.SetUnmountError(data, EBUSY);
    {
        TraceCapture cap(UTrace::kTraceError);
        std::wstring failed;
        EXPECT_FALSE(lun->unmountVolumes(failed));
        EXPECT_EQ(failed, L"Data");
        // The trace names the volume by its label and gives the raw errno value, 16 for EBUSY.
        EXPECT_TRUE(cap.Contains("ESABlockLUN::unmountVolumes - Failed to unmount [Data].  Error [16]"));
        // The record after the failure holds only /media/data. The LUN stopped at the first
        // failure without trying Backup or Crypt.
        EXPECT_THAT(mHost.disks.Unmounted(), ElementsAre("/media/data"));
    }

    mHost.disks.SetUnmountError(data, 0);
    TraceCapture cap(UTrace::kTraceSimple);
    std::wstring failed;
    EXPECT_TRUE(lun->unmountVolumes(failed));
    EXPECT_EQ(failed, L"");
    // On the second run the three volumes of sdb are unmounted in order, the logical volume last.
    // The sdc1 and network "Data" volumes never appear in the record.
    EXPECT_THAT(mHost.disks.Unmounted(), ElementsAre("/media/data", "/media/data", "/media/backup", "/media/crypt"));
    EXPECT_TRUE(cap.Contains("ESABlockLUN::unmountVolumes FSUnmountVolumeSync of [Backup] succeeded"));

    // A volume on the whole disk belongs to it too.
    mHost.disks.AddDisk("sde");
    mHost.disks.Mount(Volume("sde", "Whole", "/media/whole"));
    // A disk with no partition table still has its whole-disk volume offlined.
    EXPECT_TRUE(MakeLUN(L"usb-dx1", 1, false, L"sde")->offlineUnwantedVolumes());
    EXPECT_EQ(mHost.disks.Unmounted().back(), "/media/whole");
}

TEST_F(BlockLUNTest, RescanningRetriesTwoSecondsApart)
{
    mHost.disks.Mount(Volume("sdb1", "Data", "/media/data"));
    const auto lun = MakeLUN(L"usb-dx1", 1, false);
    // Two busy answers, then success.
    mHost.tools.ScriptRescan({EBUSY, EBUSY, 0});
    {
        TraceCapture cap(UTrace::kTraceSimple);
        EXPECT_TRUE(lun->rescanPartitions());
        // Three rescans and 4 seconds of sleep: a 2-second sleep follows each failed rescan. The
        // disk's volume was unmounted before the rescans began.
        EXPECT_EQ(mHost.tools.Calls().size(), 3u);
        EXPECT_EQ(mHost.SleptSeconds(), 4u);
        EXPECT_THAT(mHost.disks.Unmounted(), ElementsAre("/media/data"));
        EXPECT_TRUE(cap.Contains("Failed to find raw disk /dev/sdb, fd=-1, waitSeconds=2.  Unmount and try again."));
        EXPECT_TRUE(cap.Contains("ESABlockLUN::rescanPartitions - Found raw disk /dev/sdb.  Mount the disk."));
    }

    mHost.tools.ClearCalls();
    mHost.sleeps.clear();
    // Twenty failures are scripted, but the loop stops after 15 calls. Each call is followed by 2
    // seconds of sleep, 30 seconds in all. The trace's wait counter reaches 28.
    mHost.tools.ScriptRescan(std::vector<int>(20, EBUSY));
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_FALSE(lun->rescanPartitions());
    EXPECT_EQ(mHost.tools.Calls().size(), 15u);
    EXPECT_EQ(mHost.SleptSeconds(), 30u);
    EXPECT_TRUE(cap.Contains("waitSeconds=28."));
}

TEST_F(BlockLUNTest, WaitingForANewVolume)
{
    // Disk sdb has no mounted volume yet, so the wait can only time out.
    const auto lun = MakeLUN(L"usb-dx1", 1, false);
    {
        TraceCapture cap(UTrace::kTraceSimple);
        EXPECT_FALSE(lun->WaitTillPartitionVisible());
        // With no volume ever appearing, the harness records 611 seconds of sleep and 61 progress
        // trace lines before the abort message.
        EXPECT_EQ(mHost.SleptSeconds(), 10u + 601u);
        EXPECT_EQ(cap.Count("ESABlockLUN::WaitTillPartitionVisible() - "), 61u);
        EXPECT_TRUE(cap.Contains("ESABlockLUN::WaitTillPartitionVisible() - 600 seconds"));
        EXPECT_TRUE(cap.Contains("Waited for 10 minutes already.  Abort."));
    }

    // The volume appears after a few seconds.
    HostDiskServices services = mHost.Services();
    unsigned waits = 0;
    services.sleepMilliseconds = [&](unsigned) {
        if (++waits == 4)
            mHost.disks.Mount(Volume("sdb1", "Fresh"));
    };
    // The LUN keeps using the replaced services. Sleeps made through them no longer reach mHost's
    // record.
    lun->setHostDiskServices(services);
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_TRUE(lun->WaitTillPartitionVisible());
    // Exactly four sleeps: after the volume appears the wait returns without sleeping again.
    EXPECT_EQ(waits, 4u);
    EXPECT_TRUE(cap.Contains("ESABlockLUN::WaitTillPartitionVisible() - LUN label = Fresh"));
}

// ---------------------------------------------------------------- formatting

// A unit with one LUN, its block LUN in a device.
class UnitFormatTest : public BlockLUNTest {
protected:
    // The LUN has driver LUN number 3 and is added to a device. An "Old" volume is mounted on
    // sdb1, so every format first has something to unmount.
    UnitFormatTest()
    {
        SetSerial(0x13);
        mDevice = std::make_unique<FakeDevice>(toWideString(mSerial));
        mDevice->SetContext(&mContext);
        mLUN = MakeLUN(L"usb-" + toWideString(mSerial), 3).release();
        mDevice->InitializeDevice({mLUN});
        mHost.disks.Mount(Volume("sdb1", "Old", "/media/old"));
    }

    // These counts record only operations the unit answered. A faulted operation is not counted.
    unsigned Operations(uint8_t code) { return mUnit.Snapshot().mOperationCounts[code]; }

    std::unique_ptr<FakeDevice> mDevice;
    ESABlockLUN* mLUN = nullptr;
};

TEST_F(UnitFormatTest, TheUnitFormatsFAT32WithTheBareNameAndReportsItsProgress)
{
    TraceCapture cap(UTrace::kTraceSimple);
    // Features 0x120 make the LUN send the newer command and then query the status. The label's
    // "Drive: " prefix is dropped, and "My Disk" is placed in the 544-byte field after a 12-byte
    // head.
    EXPECT_EQ(mLUN->DoPartitionFormatLUN(L"Drive: My Disk", false, 0, 0x120), TWXError(kTWXSuccess));

    std::vector<uint8_t> expected(544, 0);
    const uint8_t head[] = {0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 'M', 'y', ' ', 'D', 'i', 's', 'k'};
    std::copy(std::begin(head), std::end(head), expected.begin());
    EXPECT_EQ(mUnit.Snapshot().mPartitionFormatData, expected);
    EXPECT_EQ(Operations(0x0E), 1u);
    // One status query after one 5-second wait. After that come the unmount of "Old" and a single
    // rescan of sdb.
    EXPECT_EQ(mHost.SleptSeconds(), 5u);
    EXPECT_THAT(mHost.disks.Unmounted(), ElementsAre("/media/old"));
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"rescan", {"sdb"}}));
    EXPECT_TRUE(cap.Contains("ESABlockLUN::DoPartitionFormat: Send fat32 format command."));
    EXPECT_TRUE(cap.Contains("ESABlockLUN::DoPartitionFormat: Format command succeeded."));
    EXPECT_TRUE(cap.Contains("features=0x120, formatCmdStatusQueriable=1, FormatSucceeded=1, doRescanAndWait=1."));
}

TEST_F(UnitFormatTest, OlderUnitsTakeTheOldCommand)
{
    TraceCapture cap(UTrace::kTraceSimple);
    // With features 0 the LUN sends the old command, which uses a 16-byte field and makes no
    // status queries. The rescan still follows.
    EXPECT_EQ(mLUN->DoPartitionFormatLUN(L"X:Name", false, 0, 0), TWXError(kTWXSuccess));
    const std::vector<uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(mUnit.Snapshot().mOldFormatData, expected);
    EXPECT_EQ(Operations(0x0E), 0u);
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"rescan", {"sdb"}}));
    EXPECT_TRUE(cap.Contains("ESABlockLUN::DoPartitionFormat: Send old fat32 format command."));
}

TEST_F(UnitFormatTest, StatusAnswersDecideTheResultAndTheRescan)
{
    // Each row is a unit status, a number of failed queries, and what the format must produce: the
    // result, the total queries, the seconds slept, whether sdb is rescanned, and the trace.
    struct Case {
        const char* name;
        uint32_t status;
        unsigned failedQueries;
        uint32_t result;
        unsigned queries;
        unsigned seconds;
        bool rescanned;
        const char* trace;
    };
    const Case cases[] = {
        {"done", 0, 0, 0, 1, 5, true, "Format command succeeded."},
        {"still formatting for ever", 16, 0, 0, 48, 240, true, "The device needs more time.  Waited for 240 seconds."},
        {"an error", 3, 0, 1, 1, 5, false, "Format command failed, error=3."},
        {"queries that fail", 0, 2, 0, 3, 15, true,
         "Format command status query failed. Trying multiple times just to be sure."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row resets the unit's status, counters and faults, and the host's sleep and call
        // records. Without this, rows would add up.
        mUnit.Lock()->mFormatStatus = c.status;
        mUnit.Lock()->mOperationCounts.clear();
        mUnit.ClearFaults();
        if (c.failedQueries)
            mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x0E)).Times(c.failedQueries));
        mHost.sleeps.clear();
        mHost.tools.ClearCalls();
        TraceCapture cap(UTrace::kTraceSimple);
        EXPECT_EQ(mLUN->DoPartitionFormatLUN(L"Name", false, 0, 0x120), TWXError(c.result));
        // Faulted queries are not counted by Operations, so they are added back to get the number
        // of queries sent.
        EXPECT_EQ(Operations(0x0E) + c.failedQueries, c.queries);
        EXPECT_EQ(mHost.SleptSeconds(), c.seconds);
        EXPECT_EQ(!mHost.tools.Calls().empty(), c.rescanned);
        EXPECT_TRUE(cap.Contains(c.trace));
    }
}

TEST_F(UnitFormatTest, FailuresBeforeAndAfterTheUnitsFormat)
{
    // Volumes that stay mounted: nothing reaches the unit.
    const int busy = mHost.disks.Mount(Volume("sdb2", "Busy", "/media/busy"));
    mHost.disks.SetUnmountError(busy, EBUSY);
    {
        TraceCapture cap(UTrace::kTraceError);
        EXPECT_EQ(mLUN->DoPartitionFormatLUN(L"Name", false, 0, 0x120), TWXError(kTWXBusyVolume));
        EXPECT_TRUE(cap.Contains("ESABlockLUN::DoPartitionFormat: Failed to unmount volume."));
        EXPECT_EQ(Operations(0x10) + Operations(0x0C), 0u);
    }
    // The busy error is cleared so that the following formats get past the unmount step.
    mHost.disks.SetUnmountError(busy, 0);

    // A disk that never comes back.
    mHost.tools.ScriptRescan(std::vector<int>(15, EBUSY));
    EXPECT_EQ(mLUN->DoPartitionFormatLUN(L"Name", false, 0, 0), TWXError(kTWXFailed));

    // A unit that refused the command and cannot report a format has not
    // formatted anything, however well the rescan goes.
    mHost.tools.ClearCalls();
    // The old command is refused, and with features 0 the unit cannot report a format. The rescan
    // still runs, but the result is a failure.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x0C)));
    TraceCapture cap(UTrace::kTraceError);
    EXPECT_EQ(mLUN->DoPartitionFormatLUN(L"Name", false, 0, 0), TWXError(kTWXFailed));
    EXPECT_TRUE(cap.Contains("ESABlockLUN::DoPartitionFormat: fat32 format command failed."));
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"rescan", {"sdb"}}));
}

TEST_F(BlockLUNTest, TheHostsToolsEraseTheDiskUnlessASingleLUNFormatFindsPartitions)
{
    // This LUN has no driver, so it formats with the host's tools.
    const auto lun = MakeLUN(L"usb-dx1", 3, false);
    {
        TraceCapture cap(UTrace::kTraceError);
        // Formatting a single LUN (false) when disk sdb already has partitions throws
        // PartitionsPresent. This happens before any tool runs.
        EXPECT_THROW(lun->DoPartitionFormatLUN(L"Fresh", false, 1, 0), ESABlockLUN::PartitionsPresent);
        EXPECT_TRUE(cap.Contains("ESABlockLUN::partition sdb already has 2 partitions."));
        EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
    }

    // Formatting every LUN does not ask.
    EXPECT_EQ(lun->DoPartitionFormatLUN(L"a\"b$(x)", true, 2, 0), TWXError(kTWXSuccess));
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"partition", {"sdb", "jhfs+"}},
                                                 Call{"mkfs", {"sdb1", "jhfs+", "a\"b$(x)"}}));

    mHost.tools.ClearCalls();
    // A make-file-system run that returns 1 fails the format.
    mHost.tools.ScriptMakeFileSystem({1});
    EXPECT_EQ(lun->DoPartitionFormatLUN(L"Fresh", true, 1, 0), TWXError(kTWXFailed));

    // No LUN number: nothing runs.
    mHost.tools.ClearCalls();
    // With no LUN number, the format fails before any tool is called.
    lun->setLUNNumber(ESABlockLUN::kNoLUNNumber);
    EXPECT_EQ(lun->DoPartitionFormatLUN(L"Fresh", true, 1, 0), TWXError(kTWXFailed));
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
}

// ---------------------------------------------------------------- renaming

TEST_F(BlockLUNTest, RenamingRelabelsTheVolumeAndTellsUnitsThatKeepNames)
{
    // A mapped unit with one LUN, number 0 and unique id 7. Its LUN 0 keeps a session, so the name
    // can be sent to the unit.
    SetSerial(8);
    {
        auto model = mUnit.Lock();
        model->mLuns.clear();
        sim::Lun& row = model->AddLun(1ull << 30);
        row.mNumber = 0;
        row.mUniqueId = 7;
    }
    FakeDevice device(toWideString(mSerial));
    ESABlockLUN* lun = MakeLUN(L"iscsi-" + toWideString(mSerial), 0).release();
    device.InitializeDevice({lun});
    // The name holds a character outside ASCII, so the encodings below can be checked.
    const std::wstring name = L"Ab\u20ac";

    struct Case {
        uint32_t partitionFormat;
        std::vector<uint8_t> field;
    };
    // Format 4 takes the name as big-endian 16-bit characters. The euro sign becomes 0x20 0xAC.
    const Case cases[] = {
        {4, {0x00, 'A', 0x00, 'b', 0x20, 0xAC}},
        // Other formats take 32-bit characters in the host's order.
        {1, {'A', 0, 0, 0, 'b', 0, 0, 0, 0xAC, 0x20, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.partitionFormat);
        // The cached update gives row 7 its partition format. The LUN reads this cached format to
        // decide how to encode the name for the unit.
        TM::ESAUpdate update;
        TM::LUNUpdate row;
        row.mUniqueLUNID = 7;
        row.mPartitionFormat = c.partitionFormat;
        update.mLUNUpdates.push_back(row);
        device.SetCachedUpdate(update);
        mHost.tools.ClearCalls();

        // The host relabels sdb2, giving its vfat type and the name in UTF-8. The unit's name
        // field is padded with zeros to 129 bytes.
        EXPECT_TRUE(lun->renameVolume(name));
        EXPECT_EQ(lun->getLabels(), name);
        EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"relabel", {"sdb2", "vfat", "Ab\xe2\x82\xac"}}));
        std::vector<uint8_t> expected = c.field;
        expected.resize(129, 0);
        EXPECT_EQ(mUnit.Snapshot().FindLun(0)->mNameField, expected);
    }

    // The host's rename fails; the unit still learns the name.
    mHost.tools.ScriptRelabel({1, 1});
    EXPECT_FALSE(lun->renameVolume(L"Other"));
    EXPECT_EQ(lun->getLabels(), L"");
    EXPECT_EQ(mUnit.Snapshot().FindLun(0)->mNameField[0], 'O');
}

// ---------------------------------------------------------------- iSCSI

TEST_F(BlockLUNTest, StaticLoginUsesTheCHAPUserAfterTheLastDot)
{
    ScriptedInitiator initiator{mContext};
    TraceCapture cap(UTrace::kTraceFunction);
    _NetAddress portal;
    // The portal in host order. The login records it in network order.
    portal.mAddress = 0x7F000005;
    portal.mPort = 3261;
    uint32_t session = 0;

    // The last argument overrides the portal's address and forces port 3260. The CHAP user is the
    // part of the target name after the last dot, "lun3".
    EXPECT_EQ(ESABlockLUN::iSCSILogin(mContext.iScsiControl(), L"iqn.2001-04.unit.sim:dx1.lun3", portal, L"s3cret!", 0,
                                      session, 0x0A000001),
              TWXError(kTWXSuccess));
    EXPECT_EQ(session, 500u);
    ASSERT_EQ(initiator.mLogins.size(), 1u);
    EXPECT_EQ(initiator.mLogins[0].address, htonl(0x0A000001));
    EXPECT_EQ(initiator.mLogins[0].port, htons(3260));
    EXPECT_EQ(initiator.mLogins[0].target, "iqn.2001-04.unit.sim:dx1.lun3");
    EXPECT_EQ(initiator.mLogins[0].user, "lun3");
    EXPECT_EQ(initiator.mLogins[0].secret, "s3cret!");
    // After a login, looking up the session by target name returns the id the initiator gave.
    EXPECT_EQ(ESABlockLUN::getSession(mContext.iScsiControl(), L"iqn.2001-04.unit.sim:dx1.lun3"), 500u);

    // All ones: the portal as given; no dot: the whole name; no secret.
    EXPECT_TRUE(ESABlockLUN::iSCSILogin(mContext.iScsiControl(), L"plainname", portal, nullptr, 0, session, 0xFFFFFFFF)
                    .IsSuccess());
    EXPECT_EQ(initiator.mLogins[1].address, htonl(0x7F000005));
    EXPECT_EQ(initiator.mLogins[1].port, htons(3261));
    EXPECT_EQ(initiator.mLogins[1].user, "plainname");
    EXPECT_EQ(initiator.mLogins[1].secret, "");

    // A failed login returns the initiator's error and sets the session to kNoSession.
    initiator.mLoginResult = TWXError(kTWXMountFailed);
    EXPECT_EQ(ESABlockLUN::iSCSILogin(mContext.iScsiControl(), L"t.x", portal, L"s3cret!", 0, session, 1),
              TWXError(kTWXMountFailed));
    EXPECT_EQ(session, ESABlockLUN::kNoSession);
    EXPECT_TRUE(cap.Contains("ESABlockLUN::iSCSILogin - Logging into target t.x"));
    EXPECT_TRUE(cap.Contains("ESABlockLUN::iSCSILogin - Failed to log into target"));
    // The trace names the target but never contains the secret.
    EXPECT_FALSE(cap.Contains("s3cret"));
    EXPECT_EQ(ESABlockLUN::getSession(mContext.iScsiControl(), L"unknown"), ESABlockLUN::kNoSession);
}

TEST_F(BlockLUNTest, LogoutEndsEverySessionOrGivesUpAfterTenPasses)
{
    // Without an initiator there is nothing to log out, and no login.
    uint32_t session = 0;
    // With no initiator, logout succeeds with nothing to do, but login fails.
    EXPECT_EQ(ESABlockLUN::iSCSILogout(mContext.iScsiControl(), L"t.a", true), TWXError(kTWXSuccess));
    EXPECT_EQ(ESABlockLUN::iSCSILogin(mContext.iScsiControl(), L"t.a", _NetAddress(), nullptr, 0, session, 1),
              TWXError(kTWXFailed));

    ScriptedInitiator initiator{mContext};
    // Both sessions of target t.a are logged out, in order.
    initiator.mSessions["t.a"] = {11, 12};
    EXPECT_EQ(ESABlockLUN::iSCSILogout(mContext.iScsiControl(), L"t.a", true), TWXError(kTWXSuccess));
    EXPECT_THAT(initiator.mLogouts, ElementsAre(11u, 12u));
    // A target with no sessions logs out successfully.
    EXPECT_EQ(ESABlockLUN::iSCSILogout(mContext.iScsiControl(), L"t.none", true), TWXError(kTWXSuccess));

    // A session the initiator will not release.
    initiator.mLogouts.clear();
    initiator.mSessions["t.b"] = {21};
    // Session 21 stays after every logout.
    initiator.mStubborn = {21};
    TraceCapture cap(UTrace::kTraceError);
    // Each pass logs the session out and then retries it. After ten passes, 20 logouts, the LUN
    // gives up with kTWXBusyVolume.
    EXPECT_EQ(ESABlockLUN::iSCSILogout(mContext.iScsiControl(), L"t.b", false), TWXError(kTWXBusyVolume));
    // Each pass: the logout, and its retry with the session reported again.
    EXPECT_EQ(initiator.mLogouts.size(), 20u);
    EXPECT_TRUE(cap.Contains("target t.b still has a session after 10 logouts"));

}

}  // namespace
