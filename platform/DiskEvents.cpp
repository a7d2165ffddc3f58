/*
 * Turns the udev facts of one block device into the description the service's disk code expects,
 * and decides which devices count as unrecognised volumes. DescribeBlockDevice trims the INQUIRY
 * vendor, splits the SCSI address into its four numbers and builds the IOService path from them. A
 * device without a well-formed address gets only a short path under /Linux and no vendor.
 */
#include "platform/DiskEvents.h"

#include <strings.h>

#include "platform/VendorServiceRegistry.h"

namespace platform {

namespace {

constexpr const char* kOtherDiskDriverClass = "IOSCSIPeripheralDeviceType00";

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\n");
    return text.substr(first, last - first + 1);
}

// "H:C:T:L" into its four numbers; false when it is not of that form.
bool SplitScsiAddress(const std::string& address, std::string parts[4])
{
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        // The first three numbers end at a colon, the last at the end of the text, so "1::2:3"
        // fails on the empty number, "1:2:3:" on an empty last part, and "1:2:3:4:5" because its
        // last part "4:5" is not all digits.
        const size_t end = i < 3 ? address.find(':', start) : address.size();
        if (end == std::string::npos || end == start)
            return false;
        parts[i] = address.substr(start, end - start);
        if (parts[i].find_first_not_of("0123456789") != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

bool IsUnrecognisedVolume(const BlockDeviceFacts& facts) { return facts.fileSystemType.empty(); }

DiskDescription DescribeBlockDevice(const BlockDeviceFacts& facts, const std::string& unitVendor)
{
    DiskDescription disk;
    disk.bsdName = facts.name;
    disk.hasContent = true;
    // A partition reports its entry type as Content and a whole disk its table type; either may be
    // empty, yet hasContent is set in every case.
    disk.content = facts.partition ? facts.partitionType : facts.partitionTable;

    const std::string vendor = Trimmed(facts.vendor);
    std::string parts[4];
    if (!SplitScsiAddress(facts.scsiAddress, parts)) {
        disk.registryPath = std::string(VendorServiceRegistry::kPlane) + ":/Linux/" + facts.name + " Media";
        return disk;
    }
    disk.hasVendor = true;
    disk.vendor = vendor;
    const std::string wanted = Trimmed(unitVendor);
    // Equal after trimming and without regard to case, so " Disk " matches "disk"; an empty vendor
    // is never ours, so an empty unitVendor matches no device.
    const bool ours = !vendor.empty() && vendor.size() == wanted.size() &&
                      strncasecmp(vendor.c_str(), wanted.c_str(), vendor.size()) == 0;
    std::string path = std::string(VendorServiceRegistry::kPlane) + ":/Linux/scsi_host@" + parts[0] +
                       "/IOSCSITargetDevice@" + parts[1] + "," + parts[2] + "/IOSCSILogicalUnitNub@" + parts[3] + "/" +
                       (ours ? VendorServiceRegistry::kDriverClassName : kOtherDiskDriverClass) +
                       "/IOBlockStorageServices/IOBlockStorageDriver/" + vendor + " " + Trimmed(facts.model) +
                       " Media";
    if (facts.partition)
        path += "/IOPartitionScheme/" + facts.name + "@" + std::to_string(facts.partitionNumber);
    disk.registryPath = path;
    return disk;
}

}  // namespace platform
