// The host's disks and volumes from mountinfo and a sysfs tree that the test
// builds under its root: volumes and their devices, the disk-partition
// relation, logical volumes, the system-disk rule, sizes, unmount failures
// and media sizes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/HostDisks.h"
#include "tests/common/BlockDeviceTree.h"
#include "tests/common/TempRoot.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A reference to BlockDeviceTree's static Mount, so the tables below can write mountinfo entries
// without the class name.
constexpr auto& Mount = BlockDeviceTree::Mount;

// Every test starts from the same tree: sda and sdb with two partitions each, sdbb with one and
// sdc with none; each test adds its own labels, mounts, logical volumes and swaps on top.
class HostDisksTest : public ::testing::Test {
protected:
    HostDisksTest() : mTree(mRoot)
    {
        mTree.Disk("sda", "8:0");
        mTree.Partition("sda", "sda1", "8:1", 1);
        mTree.Partition("sda", "sda2", "8:2", 2);
        mTree.Disk("sdb", "8:16");
        mTree.Partition("sdb", "sdb1", "8:17", 1);
        mTree.Partition("sdb", "sdb2", "8:18", 2);
        // A disk whose name begins with another disk's name.
        mTree.Disk("sdbb", "65:16");
        mTree.Partition("sdbb", "sdbb1", "65:17", 1);
        mTree.Disk("sdc", "8:32");
    }

    // Members are built in declaration order and mTree is built on mRoot, so mRoot must stay
    // declared first.
    TempRoot mRoot;
    BlockDeviceTree mTree;
    platform::LinuxHostDisks mDisks;
};

TEST_F(HostDisksTest, VolumesComeFromMountInfoWithTheirDevicesAndNames)
{
    mTree.Label("My\\x20Disk", "sdb1");
    mTree.MountInfo({
        Mount(21, "8:2", "/", "ext4", "/dev/sda2"),
        Mount(22, "0:5", "/proc", "proc", "proc"),
        Mount(30, "8:17", "/media/u/My\\040Disk", "ext4", "/dev/sdb1"),
        // The same device again (a bind mount): still one volume.
        Mount(31, "8:17", "/srv/bound", "ext4", "/dev/sdb1"),
        // btrfs reports a private number: the source names the device.
        Mount(32, "0:45", "/media/u/Tab\\011Name", "btrfs", "/dev/sdb2"),
        Mount(33, "0:50", "/net/share", "nfs4", "server:/export"),
        Mount(34, "0:51", "/mnt/smb", "cifs", "//server/share"),
    });

    // Seven mounts give six volumes: the bind mount 31 shares device 8:17 with 30 and is folded
    // into it, the first id staying.
    const std::vector<platform::HostVolume> volumes = mDisks.Volumes();
    ASSERT_EQ(volumes.size(), 6u);
    struct Expected {
        int id;
        const char* mountPoint;
        const char* device;
        const char* name;
        bool network;
    };
    // Mount points come back with the mountinfo octal escapes decoded (\040 a space, \011 a tab).
    // Each name here matches the last part of its mount point, the root's being empty. Only nfs4
    // and cifs count as network, and they and proc have no device.
    const Expected expected[] = {
        {21, "/", "sda2", "", false},
        {22, "/proc", "", "proc", false},
        {30, "/media/u/My Disk", "sdb1", "My Disk", false},
        {32, "/media/u/Tab\tName", "sdb2", "Tab\tName", false},
        {33, "/net/share", "", "share", true},
        {34, "/mnt/smb", "", "smb", true},
    };
    for (size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(expected[i].mountPoint);
        EXPECT_EQ(volumes[i].id, expected[i].id);
        EXPECT_EQ(volumes[i].mountPoint, expected[i].mountPoint);
        EXPECT_EQ(volumes[i].device, expected[i].device);
        EXPECT_EQ(volumes[i].name, expected[i].name);
        EXPECT_EQ(volumes[i].network, expected[i].network);
    }

    // Volume looks a volume up by its mountinfo id; the folded id 31 is no longer one.
    platform::HostVolume found;
    EXPECT_TRUE(mDisks.Volume(32, found));
    EXPECT_EQ(found.fileSystem, "btrfs");
    EXPECT_FALSE(mDisks.Volume(31, found));  // folded into 30
    EXPECT_FALSE(mDisks.Volume(99, found));
}

TEST_F(HostDisksTest, ADeviceIsOnADiskOnlyThroughSysfs)
{
    // A whole disk counts as on itself.
    EXPECT_TRUE(mDisks.IsOnDisk("sdb", "sdb"));
    EXPECT_TRUE(mDisks.IsOnDisk("sdb1", "sdb"));
    EXPECT_TRUE(mDisks.IsOnDisk("sdb2", "sdb"));
    // A name that merely begins with the disk's name is another disk's.
    EXPECT_FALSE(mDisks.IsOnDisk("sdbb1", "sdb"));
    EXPECT_FALSE(mDisks.IsOnDisk("sdbb", "sdb"));
    EXPECT_FALSE(mDisks.IsOnDisk("sda1", "sdb"));
    EXPECT_FALSE(mDisks.IsOnDisk("sdb", "sdb1"));
    // Names that are empty, dots or carry a slash are refused on either side rather than looked up
    // as paths.
    for (const char* bad : {"", ".", "..", "../sdb/sdb1", "sdb/sdb1"}) {
        EXPECT_FALSE(mDisks.IsOnDisk(bad, "sdb")) << bad;
        EXPECT_FALSE(mDisks.IsOnDisk("sdb1", bad)) << bad;
    }
}

TEST_F(HostDisksTest, PartitionsComeWithTheirNumbersAndFileSystems)
{
    // sdb10 makes the order visible: partitions come back by number (1, 2, 10), not by name, which
    // would put sdb10 before sdb2.
    mTree.Partition("sdb", "sdb10", "8:26", 10);
    // The file system comes from udev for sdb1 and from the mount for sdb2; sdb10 has neither and
    // gets an empty one.
    mTree.UdevType("8:17", "vfat");
    mTree.MountInfo({Mount(40, "8:18", "/media/b", "ext4", "/dev/sdb2")});

    const std::vector<platform::HostPartition> partitions = mDisks.Partitions("sdb");
    ASSERT_EQ(partitions.size(), 3u);
    EXPECT_EQ(partitions[0].name, "sdb1");
    EXPECT_EQ(partitions[0].number, 1u);
    EXPECT_EQ(partitions[0].fileSystem, "vfat");  // from udev
    EXPECT_EQ(partitions[1].name, "sdb2");
    EXPECT_EQ(partitions[1].fileSystem, "ext4");  // from the mount
    EXPECT_EQ(partitions[2].name, "sdb10");
    EXPECT_EQ(partitions[2].number, 10u);
    EXPECT_EQ(partitions[2].fileSystem, "");

    EXPECT_THAT(mDisks.Partitions("sdc"), IsEmpty());
    EXPECT_THAT(mDisks.Partitions("nosuch"), IsEmpty());
    // A disk without partitions, an unknown disk and a path-like name all give an empty list.
    EXPECT_THAT(mDisks.Partitions(".."), IsEmpty());
}

TEST_F(HostDisksTest, LogicalVolumesAreFoundThroughHolders)
{
    mTree.Logical("dm-0", "254:0", {"sdb2"});
    // dm-1 is held on dm-0, which holds sdb2, so the search follows holders through layers and sdb
    // gets both.
    mTree.Logical("dm-1", "254:1", {"dm-0"});
    mTree.Logical("dm-2", "254:2", {"sda1"});
    EXPECT_THAT(mDisks.LogicalVolumesOn("sdb"), ElementsAre("dm-0", "dm-1"));
    EXPECT_THAT(mDisks.LogicalVolumesOn("sda"), ElementsAre("dm-2"));
    EXPECT_THAT(mDisks.LogicalVolumesOn("sdc"), IsEmpty());
}

TEST_F(HostDisksTest, ASystemDiskCarriesTheSystemOrActiveSwap)
{
    mTree.Logical("dm-0", "254:0", {"sdb2"});
    mTree.Logical("dm-1", "254:1", {"dm-0"});
    // sdc gets a partition so that the swap case has one to name; the swap line is written as
    // /proc/swaps lists it.
    mTree.Partition("sdc", "sdc2", "8:34", 2);
    struct Case {
        const char* name;
        std::vector<std::string> mounts;
        std::vector<std::string> swaps;
        std::vector<std::string> system;
    };
    // A disk counts when it carries /, /boot, /usr or /var, directly, as a whole disk or through
    // nested logical volumes, or an active swap; /home and /var/lib do not.
    const Case cases[] = {
        {"root on a partition", {Mount(1, "8:2", "/", "ext4", "/dev/sda2")}, {}, {"sda"}},
        {"boot, usr and var", {Mount(1, "8:1", "/boot", "vfat", "/dev/sda1"), Mount(2, "8:32", "/usr", "xfs", "/dev/sdc")},
         {}, {"sda", "sdc"}},
        {"var on nested logical volumes", {Mount(1, "254:1", "/var", "ext4", "/dev/mapper/vg-var")}, {}, {"sdb"}},
        {"a swap partition", {}, {"/dev/sdc2                               partition\t1048572\t\t0\t\t-2"}, {"sdc"}},
        {"other mount points do not count",
         {Mount(1, "8:17", "/home", "ext4", "/dev/sdb1"), Mount(2, "8:18", "/var/lib", "ext4", "/dev/sdb2")},
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites mountinfo and swaps, so nothing carries over from the case before.
        mTree.MountInfo(c.mounts);
        mTree.Swaps(c.swaps);
        // sdbb is checked in every case and is never a system disk, even where sdb is.
        for (const char* disk : {"sda", "sdb", "sdbb", "sdc"}) {
            const bool expected = std::find(c.system.begin(), c.system.end(), disk) != c.system.end();
            EXPECT_EQ(mDisks.IsSystemDisk(disk), expected) << disk;
        }
    }
}

TEST_F(HostDisksTest, SizesAndUnmountFailuresReachTheCaller)
{
    fs::create_directories(mRoot.Path("/media/data"));
    mTree.MountInfo({Mount(30, "8:17", "/media/data", "ext4", "/dev/sdb1"),
                     Mount(31, "8:18", "/media/gone", "ext4", "/dev/sdb2")});
    platform::HostVolume data;
    platform::HostVolume gone;
    ASSERT_TRUE(mDisks.Volume(30, data));
    ASSERT_TRUE(mDisks.Volume(31, gone));

    uint64_t total = 0;
    uint64_t free = 0;
    EXPECT_EQ(mDisks.Sizes(data, total, free), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    // A mount point whose folder does not exist gives its error back instead of sizes.
    EXPECT_EQ(mDisks.Sizes(gone, total, free), ENOENT);

    // The folder under the test root is no mount point: the host says why.
    const int error = mDisks.Unmount(data);
    // Which of the two comes back depends on whether the test may unmount at all.
    EXPECT_TRUE(error == EINVAL || error == EPERM) << error;
    EXPECT_EQ(mDisks.Unmount(gone), ENOENT);
}

TEST_F(HostDisksTest, MediaSizeOfImagesAndMissingDisks)
{
    // Images are plain files under the tree's /dev: 8 × 512 = 4096 bytes is 8 blocks of 512, while
    // 1000 bytes is no whole number of sectors and gives EINVAL.
    mTree.Write("/dev/image", std::string(8 * 512, '\0'));
    mTree.Write("/dev/odd", std::string(1000, '\0'));
    platform::MediaGeometry geometry;
    EXPECT_EQ(mDisks.MediaSize("image", geometry), 0);
    EXPECT_EQ(geometry.path, "/dev/image");
    EXPECT_EQ(geometry.bytes, 4096u);
    EXPECT_EQ(geometry.sectorSize, 512u);
    EXPECT_EQ(geometry.blocks, 8u);
    EXPECT_EQ(mDisks.MediaSize("odd", geometry), EINVAL);
    EXPECT_EQ(mDisks.MediaSize("nosuch", geometry), ENOENT);
    EXPECT_EQ(mDisks.MediaSize("../etc", geometry), EINVAL);
}

TEST(PartitionDeviceName, FollowsTheKernelsNaming)
{
    // A p goes between disk and number when the disk's name ends in a digit, as nvme0n1 and
    // mmcblk0 do; sdb ends in a letter.
    EXPECT_EQ(platform::PartitionDeviceName("sdb", 1), "sdb1");
    EXPECT_EQ(platform::PartitionDeviceName("nvme0n1", 1), "nvme0n1p1");
    EXPECT_EQ(platform::PartitionDeviceName("mmcblk0", 2), "mmcblk0p2");
}

}  // namespace
