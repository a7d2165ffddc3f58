#pragma once
// The registry of the vendor driver's services on Linux: every SCSI device
// in sysfs whose INQUIRY vendor is the maker's stands for one service. The
// tree is rebuilt from sysfs at each match, one chain of entries per device,
// in the shapes that the device registry reads:
//
//   IOService:/Linux/scsi_host@H/<bus entries>/IOSCSITargetDevice@C,T/
//       IOSCSILogicalUnitNub@L/com_Quellstone_driver_VendorSpecificType00
//
// with the bus entries by the first of these that the device's sysfs path
// passes through: an iSCSI session ("com_TarnwellLabs_iSCSIInitiatorAdapter/
// iSCSISession@sessionN"), a USB device ("SuperSpeed USB@<port>/
// IOUSBMassStorageClass", its "USB Serial Number" from the device's serial),
// a FireWire node ("IOFireWireDevice@<16-digit GUID>/IOFireWireSBP2Target"),
// a Thunderbolt controller (a path part or the host's driver name holding
// "thunderbolt": "com_movra_SCSI_ThunderBoltController"), an ATA port
// ("esata@ataN"), else "scsi@C". The logical-unit entry carries "IOUnit",
// "IOUnitLUN" and "SCSI Logical Unit Number" (L) and the "INQUIRY Unit Serial
// Number" (from vpd_pg80); the service carries "Product Identification" (the
// model); below it an "IOMedia" entry carries the "BSD Name" of the disk and
// one "IOMedia@N" entry per partition its "Partition ID" and "BSD Name".
// Opening the service opens its SCSI generic node (/dev/sgN).
//
// Handles and entry ids are made from H:C:T:L, so a device keeps them, and
// its path, from one match to the next. Every sysfs path goes through the
// root prefix (platform::RootedPath), and a link that leads out of the root's
// sysfs is not followed.
#include <mutex>
#include <string>
#include <vector>

#include "platform/VendorServiceRegistry.h"

namespace platform {

class SysfsServiceRegistry : public RegistryTree {
public:
    static constexpr const char* kScsiDeviceFolder = "/sys/class/scsi_device";
    static constexpr const char* kScsiHostFolder = "/sys/class/scsi_host";

    // The vendor identification of the maker's units, compared without
    // regard to case and surrounding blanks.
    explicit SysfsServiceRegistry(std::string vendor);

    // Rebuilds the tree from sysfs, then answers its services. A host
    // without SCSI devices has none.
    int GetMatchingServices(std::vector<RegistryEntry>& services) override;

    // Builds the tree of the vendor's SCSI devices into the (empty) tree. 0,
    // or the error number of a sysfs folder that could not be read.
    static int Build(const std::string& vendor, RegistryTree& tree);

private:
    std::string mVendor;
    // One rebuild at a time; readers of the tree are not held up by it.
    std::mutex mRebuildMutex;
};

}  // namespace platform
