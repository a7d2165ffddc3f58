// What the host's disk events say about a block device: whether its volume
// is unrecognised, and its media path and properties.
#include <gtest/gtest.h>

#include <string>

#include "platform/DiskEvents.h"

namespace {

// A whole SCSI disk at address 6:0:1:2 whose vendor and model carry trailing padding, with neither
// file system nor partition table; each test changes single facts from here.
platform::BlockDeviceFacts UnitDisk()
{
    platform::BlockDeviceFacts facts;
    facts.name = "sdb";
    facts.diskName = "sdb";
    facts.scsiAddress = "6:0:1:2";
    facts.vendor = "MOVRA   ";
    facts.model = "Desk Duo        ";
    return facts;
}

TEST(DiskEventsTest, AVolumeIsUnrecognisedWithoutAFileSystemSignature)
{
    platform::BlockDeviceFacts facts = UnitDisk();
    // Only a file system type makes a volume recognised; a partition table alone does not.
    EXPECT_TRUE(platform::IsUnrecognisedVolume(facts));
    facts.partitionTable = "gpt";
    EXPECT_TRUE(platform::IsUnrecognisedVolume(facts));
    facts.fileSystemType = "ext4";
    EXPECT_FALSE(platform::IsUnrecognisedVolume(facts));
}

TEST(DiskEventsTest, AUnitsDiskAndPartitionGetTheMediaPathsOfTheVendorDriver)
{
    // The vendor " movra " differs from "MOVRA   " in case and outer spaces yet still selects the
    // vendor driver; 6:0:1:2 becomes scsi_host@6, IOSCSITargetDevice@0,1 and
    // IOSCSILogicalUnitNub@2, and the padding is trimmed in "MOVRA Desk Duo Media".
    platform::DiskDescription disk = platform::DescribeBlockDevice(UnitDisk(), " movra ");
    EXPECT_EQ(disk.bsdName, "sdb");
    EXPECT_EQ(disk.pathError, 0);
    EXPECT_EQ(disk.registryPath,
              "IOService:/Linux/scsi_host@6/IOSCSITargetDevice@0,1/IOSCSILogicalUnitNub@2/"
              "com_Quellstone_driver_VendorSpecificType00/IOBlockStorageServices/IOBlockStorageDriver/"
              "MOVRA Desk Duo Media");
    EXPECT_TRUE(disk.hasContent);
    // A whole disk with no partition table still has content, an empty one.
    EXPECT_EQ(disk.content, "");
    EXPECT_TRUE(disk.hasVendor);
    EXPECT_EQ(disk.vendor, "MOVRA");

    platform::BlockDeviceFacts facts = UnitDisk();
    facts.name = "sdb3";
    facts.partition = true;
    facts.partitionNumber = 3;
    facts.partitionTable = "gpt";
    facts.partitionType = "0fc63daf-8483-4772-8e79-3d69d8477de4";
    platform::DiskDescription partition = platform::DescribeBlockDevice(facts, "MOVRA");
    // A partition's path extends its disk's with the scheme and name@number, and its content is
    // the partition type rather than the table.
    EXPECT_EQ(partition.registryPath, disk.registryPath + "/IOPartitionScheme/sdb3@3");
    EXPECT_EQ(partition.content, "0fc63daf-8483-4772-8e79-3d69d8477de4");
}

TEST(DiskEventsTest, OtherDisksGetTheHostsDriverOrNoSCSIPathAtAll)
{
    platform::BlockDeviceFacts other = UnitDisk();
    other.vendor = "ATA     ";
    other.model = "Some SSD";
    other.partitionTable = "dos";
    // Vendor ATA is not the one named, so the path takes the generic peripheral driver, and the
    // whole disk's content is its table, "dos".
    platform::DiskDescription disk = platform::DescribeBlockDevice(other, "MOVRA");
    EXPECT_EQ(disk.registryPath,
              "IOService:/Linux/scsi_host@6/IOSCSITargetDevice@0,1/IOSCSILogicalUnitNub@2/"
              "IOSCSIPeripheralDeviceType00/IOBlockStorageServices/IOBlockStorageDriver/ATA Some SSD Media");
    EXPECT_EQ(disk.content, "dos");

    platform::BlockDeviceFacts nvme;
    nvme.name = "nvme0n1";
    nvme.diskName = "nvme0n1";
    platform::DiskDescription plain = platform::DescribeBlockDevice(nvme, "MOVRA");
    EXPECT_EQ(plain.registryPath, "IOService:/Linux/nvme0n1 Media");
    EXPECT_FALSE(plain.hasVendor);

    // A SCSI address that is not one gives no SCSI path either.
    nvme.scsiAddress = "6:0:x:2";
    EXPECT_EQ(platform::DescribeBlockDevice(nvme, "MOVRA").registryPath, "IOService:/Linux/nvme0n1 Media");
}

}  // namespace
