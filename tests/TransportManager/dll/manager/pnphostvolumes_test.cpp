// The registry's host-volume answers for block LUNs, from a sysfs tree and a
// mountinfo file that each test writes under its root: the partition count
// of a unit's disk found by its device path, the local volumes mounted from a
// disk and their ids, the logical volume built on a disk, and the neutral
// answers when the host shows nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "platform/SysfsServiceRegistry.h"
#include "pnp_support.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "tests/common/BlockDeviceTree.h"
#include "tests/common/SysfsTree.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"

namespace pnptest {
namespace {

using platform::RegistryValue;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto& Mount = BlockDeviceTree::Mount;

// A block LUN of the disk, without a unit behind it.
class DiskLUN : public ESABlockLUN {
public:
    explicit DiskLUN(const std::wstring& bsdName) : ESABlockLUN(L"/path", L"", bsdName, L"", nullptr) {}
};

PNPManager::Collaborators WithRegistry(std::unique_ptr<platform::VendorServiceRegistry> registry)
{
    PNPManager::Collaborators collaborators;
    collaborators.registry = std::move(registry);
    return collaborators;
}

// Disks whose names begin with one another's, a whole-disk file system, a
// logical volume on a partition, and the mounts of each.
class PNPHostVolumesTest : public ::testing::Test {
protected:
    PNPHostVolumesTest() : mTree(mRoot)
    {
        mTree.Disk("sdb", "8:16");
        mTree.Partition("sdb", "sdb1", "8:17", 1);
        mTree.Partition("sdb", "sdb2", "8:18", 2);
        mTree.Disk("sdba", "65:160");
        mTree.Partition("sdba", "sdba1", "65:161", 1);
        mTree.Disk("sdc", "8:32");
        mTree.Disk("sdd", "8:48");
        mTree.Partition("sdd", "sdd1", "8:49", 1);
        mTree.Logical("dm-0", "254:0", {"sdd1"});
        mTree.Disk("nvme0n1", "259:0");
        mTree.Partition("nvme0n1", "nvme0n1p1", "259:1", 1);
        mTree.Disk("nvme0n10", "259:10");
        mTree.Partition("nvme0n10", "nvme0n10p1", "259:11", 1);
        mTree.MountInfo({
            Mount(21, "0:5", "/proc", "proc", "proc"),
            Mount(41, "8:18", "/media/u/two", "vfat", "/dev/sdb2"),
            Mount(30, "8:17", "/media/u/Part\\040One", "ext4", "/dev/sdb1"),
            Mount(32, "65:161", "/media/u/other", "ext4", "/dev/sdba1"),
            Mount(33, "259:1", "/media/n1", "ext4", "/dev/nvme0n1p1"),
            Mount(34, "259:11", "/media/n10", "ext4", "/dev/nvme0n10p1"),
            Mount(35, "0:50", "/net/share", "nfs4", "server:/export"),
            Mount(36, "0:51", "/mnt/smb", "cifs", "//server/share"),
            Mount(37, "8:32", "/media/whole", "xfs", "/dev/sdc"),
            Mount(38, "254:0", "/media/u/vault\\040box", "ext4", "/dev/mapper/vault"),
        });
    }

    TempRoot mRoot;
    BlockDeviceTree mTree;
    TraceCapture mTrace{UTrace::kTraceFunction};
    PNPManager mManager{WithRegistry(std::make_unique<RegistryTree>())};
};

TEST_F(PNPHostVolumesTest, MountedVolumesOfADiskAreThoseOnItOrItsPartitions)
{
    struct Case {
        const wchar_t* disk;
        int count;
    };
    const Case cases[] = {
        {L"sdb", 2},       // both partitions, not sdba1
        {L"sdba", 1},      //
        {L"sdc", 1},       // a file system on the whole disk
        {L"nvme0n1", 1},   // nvme0n1p1, not nvme0n10p1
        {L"nvme0n10", 1},  //
        {L"sdd", 0},       // only a logical volume sits on it
        {L"sde", 0},       // no such disk
    };
    for (const Case& c : cases) {
        DiskLUN lun(c.disk);
        EXPECT_EQ(mManager.GetFSMountedVolNum(&lun), c.count) << toNarrowString(c.disk);
    }
    EXPECT_TRUE(mTrace.Contains("PNPManager::GetFSMountedVolNum - BSDName = sdb"));
    EXPECT_THAT(mTrace.Messages(), Contains("PNPManager::GetFSMountedvolNum - Returning 2 volumes for sdb."));
    EXPECT_THAT(mTrace.Messages(), Contains("PNPManager::GetFSMountedvolNum - Returning 0 volumes for sde."));

    DiskLUN nameless(L"");
    EXPECT_EQ(mManager.GetFSMountedVolNum(&nameless), 0);
    EXPECT_EQ(mManager.GetFSMountedVolNum(nullptr), 0);
    EXPECT_EQ(mTrace.Count("PNPManager::GetFSMountedvolNum - bsdName is NULL.  Returning 0 volumes."), 2u);
}

TEST_F(PNPHostVolumesTest, VolumeIdsAreTheLocalVolumesInMountOrder)
{
    DiskLUN sdb(L"sdb");
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&sdb, false), ElementsAre(41, 30));
    DiskLUN nvme(L"nvme0n1");
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&nvme, true), ElementsAre(33));
    DiskLUN whole(L"sdc");
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&whole, false), ElementsAre(37));

    // Network mounts never belong to a disk, whatever else is mounted.
    mTree.MountInfo({Mount(35, "0:50", "/net/share", "nfs4", "server:/export"),
                     Mount(36, "0:51", "/mnt/smb", "cifs", "//server/share")});
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&sdb, true), IsEmpty());
    EXPECT_EQ(mManager.GetFSMountedVolNum(&sdb), 0);
    EXPECT_THAT(mTrace.Messages(), Contains("PNPManager::GetFSVolumeRefNum - No volume reference numbers found for sdb"));
}

TEST_F(PNPHostVolumesTest, TheLogicalVolumeOnTheDiskIsStoredAndCountsWithTheFlag)
{
    DiskLUN sdd(L"sdd");
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&sdd, false), IsEmpty());
    EXPECT_EQ(sdd.getLogicalVolumeBSDName(), L"");
    EXPECT_FALSE(mTrace.Contains("matchDiskNamesForEncryptedVolumes()"));

    EXPECT_THAT(mManager.GetFSVolumeRefNum(&sdd, true), ElementsAre(38));
    EXPECT_EQ(sdd.getLogicalVolumeBSDName(), L"dm-0");
    EXPECT_TRUE(mTrace.Contains("matchDiskNamesForEncryptedVolumes()"));
    // Without the flag the stored name stays and its volumes do not count.
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&sdd, false), IsEmpty());
    EXPECT_EQ(sdd.getLogicalVolumeBSDName(), L"dm-0");

    // A disk without a holder stores nothing; a name left from a logical
    // volume that has gone is dropped, so that the next device given that
    // name elsewhere is never taken for this disk's.
    DiskLUN sdb(L"sdb");
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&sdb, true), ElementsAre(41, 30));
    EXPECT_EQ(sdb.getLogicalVolumeBSDName(), L"");
    sdb.setLogicalVolumeBSDName(L"dm-0");
    EXPECT_THAT(mManager.GetFSVolumeRefNum(&sdb, true), ElementsAre(41, 30));
    EXPECT_EQ(sdb.getLogicalVolumeBSDName(), L"");
}

TEST_F(PNPHostVolumesTest, TheLUNsLabelsAndUsedCapacityComeThroughTheInstalledRegistry)
{
    DeviceContext context;
    context.setRegistry(&mManager);
    std::filesystem::create_directories(mRoot.Path("/media/whole"));

    DiskLUN sdb(L"sdb");
    sdb.SetContext(&context);
    EXPECT_EQ(sdb.getLUNLabels(false), L"two, Part One");
    DiskLUN sdd(L"sdd");
    sdd.SetContext(&context);
    // A mount point holding a blank is read back with it.
    EXPECT_EQ(sdd.getLUNLabels(true), L"vault box");
    EXPECT_EQ(sdd.getLogicalVolumeBSDName(), L"dm-0");

    DiskLUN whole(L"sdc");
    whole.SetContext(&context);
    whole.getOSUsedCapacity();
    EXPECT_TRUE(whole.isHostCapacityValid());
    EXPECT_EQ(whole.getMountedVolumeCount(), 1);
}

TEST(PNPHostVolumesEmptyHost, AMissingSysfsOrMountInfoGivesTheNeutralAnswers)
{
    TempRoot root;
    TraceCapture trace(UTrace::kTraceFunction);
    PNPManager manager(WithRegistry(std::make_unique<platform::SysfsServiceRegistry>("MOVRA")));
    DiskLUN lun(L"sdb");
    EXPECT_EQ(manager.GetFSMountedVolNum(&lun), 0);
    EXPECT_THAT(manager.GetFSVolumeRefNum(&lun, true), IsEmpty());
    EXPECT_EQ(lun.getLogicalVolumeBSDName(), L"");
    EXPECT_EQ(manager.getPartitionCount(L"/superspeed usb@2/iousbmassstorageclass", L"sdb"), 0);
    EXPECT_THAT(trace.Messages(), Contains("PNPManager::GetFSMountedvolNum - Returning 0 volumes for sdb."));
    EXPECT_THAT(trace.Messages(), Contains("PNPManager::GetFSVolumeRefNum - No volume reference numbers found for sdb"));
    EXPECT_TRUE(trace.Contains("PNPManager::getPartitionCount - No vendor-driver service has the path"));

    // Mounts whose devices sysfs does not know belong to no disk.
    BlockDeviceTree tree(root);
    tree.MountInfo({Mount(30, "8:17", "/media/data", "ext4", "/dev/sdb1")});
    EXPECT_EQ(manager.GetFSMountedVolNum(&lun), 0);
    EXPECT_THAT(manager.GetFSVolumeRefNum(&lun, false), IsEmpty());
}

// ---------------------------------------------------------------- partition count

TEST(PNPPartitionCount, TheServiceWithTheDevicePathCountsItsDisksPartitions)
{
    TempRoot root;
    TraceCapture trace(UTrace::kTraceFunction);
    SysfsTree sysfs(root);
    SysfsTree::ScsiDevice device =
        SysfsTree::Device("6:0:0:0", "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0", "sdb");
    device.serial = "DX0000000200001";
    device.partitions = {"sdb1", "sdb2"};
    sysfs.AddUSBDevice("/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1", "USBSER01");
    sysfs.AddScsiDevice(device);
    device = SysfsTree::Device("7:0:0:0", "/sys/devices/pci0000:00/0000:00:1f.2/ata3/host7/target7:0:0", "sdc");
    device.partitions = {"sdc1"};
    sysfs.AddScsiDevice(device);

    platform::SysfsServiceRegistry registry("MOVRA");
    std::vector<RegistryEntry> services;
    ASSERT_EQ(registry.GetMatchingServices(services), 0);
    std::map<std::wstring, std::wstring> pathOf;
    for (RegistryEntry service : services) {
        std::wstring path;
        std::wstring bsdName;
        ASSERT_TRUE(PNPManager::getDevicePath(registry, service, path));
        ASSERT_TRUE(GetBSDName(registry, service, bsdName));
        pathOf[bsdName] = Utils::ToLowerWide(path);
    }
    ASSERT_EQ(pathOf.size(), 2u);

    PNPManager manager(WithRegistry(std::make_unique<platform::SysfsServiceRegistry>("MOVRA")));
    EXPECT_EQ(manager.getPartitionCount(pathOf[L"sdb"], L"sdb"), 2);
    EXPECT_EQ(manager.getPartitionCount(pathOf[L"sdc"], L"sdc"), 1);
    EXPECT_TRUE(trace.Contains("PNPManager::GetPartitionCountForMedia"));
    EXPECT_EQ(manager.getPartitionCount(L"/no/such/unit", L"sdb"), 0);
    EXPECT_THAT(trace.Messages(),
                Contains("PNPManager::getPartitionCount - No vendor-driver service has the path /no/such/unit"));

    // The disk gains a partition: the next answer sees it.
    sysfs.WriteFile(device.parent + "/" + device.hctl + "/block/sdc/sdc2/partition", "2\n");
    EXPECT_EQ(manager.getPartitionCount(pathOf[L"sdc"], L"sdc"), 2);
}

TEST(PNPPartitionCount, OnlyNumericPartitionIDsCountAndFailuresGive0)
{
    TraceCapture trace(UTrace::kTraceFunction);
    RegistryTree tree;
    UnitLayout unit;
    unit.bsdName = "disk3";
    const RegistryEntry service = AddUSB3Unit(tree, unit, "USBSER01");
    std::vector<RegistryEntry> below;
    ASSERT_EQ(tree.GetDescendants(service, below), 0);
    const RegistryEntry media = below.back();
    const struct {
        const char* name;
        RegistryValue id;
    } partitions[] = {
        {"IOMedia@1", RegistryValue::Number(1)},
        {"IOMedia@2", RegistryValue::Number(2)},
        {"IOMedia@3", RegistryValue::Text("3")},               // a text is no number
        {"IOMedia@4", RegistryValue::Number(int64_t{1} << 40)}, // beyond 32 bits
    };
    for (const auto& partition : partitions)
        tree.SetProperty(tree.AddEntry(media, partition.name), "Partition ID", partition.id);
    EXPECT_EQ(PNPManager::GetPartitionCountForMedia(tree, service), 2);
    // The service's own entry counts too.
    tree.SetProperty(service, "Partition ID", RegistryValue::Number(0));
    EXPECT_EQ(PNPManager::GetPartitionCountForMedia(tree, service), 3);

    std::wstring path;
    ASSERT_TRUE(PNPManager::getDevicePath(tree, service, path));
    path = Utils::ToLowerWide(path);
    PNPManager manager(WithRegistry(std::make_unique<ForwardingRegistry>(tree)));
    EXPECT_EQ(manager.getPartitionCount(path, L"disk3"), 3);

    // A registry that cannot be asked.
    tree.FailMatching(EIO);
    EXPECT_EQ(manager.getPartitionCount(path, L"disk3"), 0);
    EXPECT_THAT(trace.Messages(), Contains("PNPManager::getPartitionCount - IOServiceGetMatchingServices returned " +
                                           std::to_string(EIO) + " on com_Quellstone_driver_VendorSpecificType00"));
    tree.FailMatching(0);

    // A service that is gone by the time its entries are walked.
    tree.RemoveEntry(service);
    EXPECT_EQ(PNPManager::GetPartitionCountForMedia(tree, service), 0);
    EXPECT_THAT(trace.Messages(), Contains("PNPManager::GetPartitionCountForMedia - IORegistryEntryCreateIterator "
                                           "returned " +
                                           std::to_string(ENOENT)));
}

TEST(PNPPartitionCount, AnEnumerationCountsOnceAndThePollsAskItsIndex)
{
    TraceCapture trace(UTrace::kTraceFunction);
    RegistryTree tree;
    UnitLayout unit;
    unit.bsdName = "disk3";
    const RegistryEntry service = AddUSB3Unit(tree, unit, "USBSER01");
    unit.bsdName = "disk4";
    unit.serial = "DX0000000200002";
    const RegistryEntry other = AddFireWireUnit(tree, unit);
    std::vector<RegistryEntry> below;
    ASSERT_EQ(tree.GetDescendants(service, below), 0);
    tree.SetProperty(tree.AddEntry(below.back(), "IOMedia@1"), "Partition ID", RegistryValue::Number(1));
    std::wstring path;
    std::wstring otherPath;
    ASSERT_TRUE(PNPManager::getDevicePath(tree, service, path));
    ASSERT_TRUE(PNPManager::getDevicePath(tree, other, otherPath));
    path = Utils::ToLowerWide(path);
    otherPath = Utils::ToLowerWide(otherPath);
    ASSERT_NE(path, otherPath);

    PNPManager manager(WithRegistry(std::make_unique<ForwardingRegistry>(tree)));
    // Before any enumeration the registry itself answers.
    EXPECT_EQ(manager.getEnumeratedPartitionCount(path, L"disk3"), 1);
    ASSERT_TRUE(manager.enumESAs());
    // The answers of the enumeration, without asking the registry again.
    tree.FailMatching(EIO);
    EXPECT_EQ(manager.getEnumeratedPartitionCount(path, L"disk3"), 1);
    EXPECT_EQ(manager.getEnumeratedPartitionCount(otherPath, L"disk4"), 0);
    EXPECT_EQ(manager.getEnumeratedPartitionCount(L"/no/such/unit", L"disk3"), 0);
    EXPECT_THAT(trace.Messages(),
                Contains("PNPManager::getPartitionCount - No vendor-driver service has the path /no/such/unit"));

    // An enumeration that cannot ask the registry: every answer is 0, with
    // the reason, until the next one that can.
    EXPECT_FALSE(manager.enumESAs());
    EXPECT_EQ(manager.getEnumeratedPartitionCount(path, L"disk3"), 0);
    EXPECT_THAT(trace.Messages(), Contains("PNPManager::getPartitionCount - IOServiceGetMatchingServices returned " +
                                           std::to_string(EIO) + " on com_Quellstone_driver_VendorSpecificType00"));
    tree.FailMatching(0);

    // A partition gained: the check before a disk is written sees it at
    // once, the polls at the next enumeration; a service gone has no answer
    // from then on.
    tree.SetProperty(tree.AddEntry(below.back(), "IOMedia@2"), "Partition ID", RegistryValue::Number(2));
    tree.RemoveEntry(other);
    EXPECT_EQ(manager.getPartitionCount(path, L"disk3"), 2);
    ASSERT_TRUE(manager.enumESAs());
    EXPECT_EQ(manager.getEnumeratedPartitionCount(path, L"disk3"), 2);
    EXPECT_EQ(manager.getEnumeratedPartitionCount(otherPath, L"disk4"), 0);
}

}  // namespace
}  // namespace pnptest
