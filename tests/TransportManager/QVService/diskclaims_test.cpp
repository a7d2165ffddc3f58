// Which disks the service claims: the claim table matched against a disk's
// media path, the fallback on its properties when the path cannot be read,
// and the paths the host's disk events give for the maker's units.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "TransportManager/QVService/QVDiskClaims.h"

namespace {

// Registry path up to and including the unit driver's block storage driver; tests append a medium
// name to form a whole-disk path.
constexpr const char* kUnitDriver =
    "IOService:/Linux/scsi_host@2/IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@0/"
    "com_Quellstone_driver_VendorSpecificType00/IOBlockStorageServices/IOBlockStorageDriver/";

// Only the name and path are set; every other property keeps its default.
platform::DiskDescription ByPath(const std::string& path)
{
    platform::DiskDescription disk;
    disk.bsdName = "sdb";
    disk.registryPath = path;
    return disk;
}

// A disk whose path could not be read (nonzero pathError), so only the content and vendor
// properties can decide.
platform::DiskDescription ByProperties(bool hasContent, const std::string& content, bool hasVendor,
                                       const std::string& vendor)
{
    platform::DiskDescription disk;
    disk.bsdName = "sdb";
    disk.pathError = 12;
    disk.hasContent = hasContent;
    disk.content = content;
    disk.hasVendor = hasVendor;
    disk.vendor = vendor;
    return disk;
}

TEST(DiskClaimTableTest, HoldsOneRowPerMediumWithTheWholeDiskAndTheBelowFragments)
{
    const auto& table = DiskClaimTable();
    // There are 21 rows. Each row pairs the whole-disk path suffix with the fragment that starts
    // below that medium: the medium name followed by "/IO".
    ASSERT_EQ(table.size(), 21u);
    EXPECT_EQ(table.front().first,
              "/com_Quellstone_driver_VendorSpecificType00/IOBlockStorageServices/IOBlockStorageDriver/MOVRA Desk Media");
    EXPECT_EQ(table.front().second, "/MOVRA Desk Media/IO");
    EXPECT_EQ(table.back().second, "/MOVRADATA USB Mass Storage Media/IO");
}

struct PathCase {
    const char* what;
    std::string path;
    bool claimed;
};

TEST(ShouldClaimDiskTest, MatchesTheWholeDiskMediaOfUnitsByPath)
{
    const std::string longTail(600, 'x');
    const PathCase cases[] = {
        {"whole disk of a unit", std::string(kUnitDriver) + "MOVRA Desk Media", true},
        {"last row, former vendor word", std::string(kUnitDriver) + "MOVRADATA USB Mass Storage Media", true},
        {"a partition below it", std::string(kUnitDriver) + "MOVRA Desk Media/IOPartitionScheme/sdb1@1", false},
        {"a medium that is not a unit's",
         std::string(kUnitDriver) + "MOVRA Deskette Media", false},
        {"a unit's medium under the host's own disk driver",
         "IOService:/Linux/scsi_host@2/IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@0/IOSCSIPeripheralDeviceType00/"
         "IOBlockStorageServices/IOBlockStorageDriver/MOVRA Desk Media",
         false},
        {"empty path", "", false},
    };
    // Each case prints its label when it fails.
    for (const PathCase& c : cases)
        EXPECT_EQ(ShouldClaimDisk(ByPath(c.path)), c.claimed) << c.what;
}

TEST(ShouldClaimDiskTest, APathThatDoesNotFitTheBufferFallsBackOnTheProperties)
{
    // 511 bytes and its NUL fit; 512 do not.
    std::string fits = std::string(kUnitDriver) + "MOVRA Desk Media";
    // Pads inside the path after "Linux/", so the matched suffix stays intact, until the path is
    // kDiskPathBytes - 1 bytes, leaving room for the NUL.
    fits.insert(fits.find("/Linux/") + 1, std::string(kDiskPathBytes - 1 - fits.size(), 'a'));
    ASSERT_EQ(fits.size(), kDiskPathBytes - 1);
    EXPECT_TRUE(ShouldClaimDisk(ByPath(fits)));
    std::string tooLong = fits;
    tooLong.insert(tooLong.find("/Linux/") + 1, "a");
    // One more byte no longer fits the buffer, and with no fallback properties set the disk is not
    // claimed.
    EXPECT_FALSE(ShouldClaimDisk(ByPath(tooLong)));

    platform::DiskDescription fallback = ByPath(tooLong);
    fallback.hasContent = true;
    fallback.hasVendor = true;
    fallback.vendor = "MOVRA";
    // The same over-long path with empty content and the vendor word is claimed through the
    // property fallback.
    EXPECT_TRUE(ShouldClaimDisk(fallback));
}

struct PropertyCase {
    const char* what;
    platform::DiskDescription disk;
    bool claimed;
};

TEST(ShouldClaimDiskTest, WithoutAPathAnEmptyContentAndTheMakersVendorWordClaim)
{
    const PropertyCase cases[] = {
        {"empty content, MOVRA", ByProperties(true, "", true, "MOVRA"), true},
        {"empty content, Movra", ByProperties(true, "", true, "Movra"), true},
        {"lower case vendor", ByProperties(true, "", true, "movra"), false},
        {"vendor with a blank", ByProperties(true, "", true, "MOVRA "), false},
        {"missing content counts as not empty", ByProperties(false, "", true, "MOVRA"), false},
        {"a partition map", ByProperties(true, "gpt", true, "MOVRA"), false},
        {"no vendor found", ByProperties(true, "", false, ""), false},
        {"another vendor", ByProperties(true, "", true, "ACME"), false},
    };
    for (const PropertyCase& c : cases)
        EXPECT_EQ(ShouldClaimDisk(c.disk), c.claimed) << c.what;
}

TEST(ShouldClaimDiskTest, TheHostsDescriptionsOfAUnitsDiskAndPartitionMatchTheTable)
{
    platform::BlockDeviceFacts disk;
    disk.name = "sdb";
    disk.diskName = "sdb";
    disk.scsiAddress = "2:0:0:0";
    disk.vendor = "MOVRA   ";
    disk.model = "Desk            ";
    // Host facts for a SCSI disk, with vendor and model blank-padded as devices report them, turn
    // into a description that the table claims when the vendor setting matches.
    EXPECT_TRUE(ShouldClaimDisk(platform::DescribeBlockDevice(disk, "MOVRA")));

    platform::BlockDeviceFacts partition = disk;
    partition.name = "sdb1";
    partition.partition = true;
    partition.partitionNumber = 1;
    // The partition's description is not the whole-disk medium, so it is refused.
    EXPECT_FALSE(ShouldClaimDisk(platform::DescribeBlockDevice(partition, "MOVRA")));

    // The same words from a device whose vendor is not the units' setting.
    EXPECT_FALSE(ShouldClaimDisk(platform::DescribeBlockDevice(disk, "ACME")));
    platform::BlockDeviceFacts other = disk;
    other.model = "Floppy";
    // A model with no row in the table is refused even with the right vendor.
    EXPECT_FALSE(ShouldClaimDisk(platform::DescribeBlockDevice(other, "MOVRA")));
}

}  // namespace
