#pragma once
// Disk events: the disks that appear and disappear on the host, told to the
// service on its run loop, limited to disks whose volume the host does not
// recognise (no file-system signature on the device: a raw disk, a disk that
// holds only a partition map, or an unformatted partition). The service
// claims the whole disks of its units among them, so that no other part of
// the host takes them over, and asks for a new enumeration of its units when
// such a disk goes.
//
// Each disk is described as the service's disk code expects: its kernel name
// ("BSD name"), the path of its media object in the IOService plane, the
// media object's "Content" (its partition-map type; empty for a disk without
// one) and the "Vendor Identification" of the unit it belongs to. On Linux a
// udev monitor of block devices gives the events, and the path is formed from
// the device's SCSI address and its INQUIRY words:
//
//   IOService:/Linux/scsi_host@H/IOSCSITargetDevice@C,T/IOSCSILogicalUnitNub@L/
//       <driver>/IOBlockStorageServices/IOBlockStorageDriver/<vendor> <model> Media
//
// where <driver> is the vendor driver's class for the units of the maker's
// vendor and "IOSCSIPeripheralDeviceType00" for others; a partition's path
// goes on below its disk's with "/IOPartitionScheme/<name>@<number>". A block
// device that is not a SCSI disk gets "IOService:/Linux/<name> Media".
//
// Linux has no claim primitive: a claim is only recorded by the service.
#include <functional>
#include <memory>
#include <string>

#include "platform/RunLoop.h"

namespace platform {

struct DiskDescription {
    std::string bsdName;
    // 0 when registryPath is the media object's path; else an error number.
    int pathError = 0;
    std::string registryPath;
    // The media object's "Content" property, when it has one.
    bool hasContent = false;
    std::string content;
    // "Vendor Identification", found at most three entries above the media
    // object; blanks around it removed.
    bool hasVendor = false;
    std::string vendor;
};

class DiskEventSession {
public:
    using DiskCallback = std::function<void(const DiskDescription& disk)>;

    virtual ~DiskEventSession() = default;

    // The callback for a disk that appears, before other clients of the
    // host's disks see it; and the one for a disk that disappears. One of
    // each; registering again replaces it.
    virtual void RegisterDiskPeekCallback(DiskCallback callback) = 0;
    virtual void RegisterDiskDisappearedCallback(DiskCallback callback) = 0;
    virtual void UnregisterDiskPeekCallback() = 0;
    virtual void UnregisterDiskDisappearedCallback() = 0;
    // Events reach the callbacks on the run loop once the session is
    // scheduled on it. False when it could not be.
    virtual bool ScheduleWithRunLoop(RunLoop& loop) = 0;
    virtual void UnscheduleFromRunLoop(RunLoop& loop) = 0;
    // Claims the disk for the service, and gives it back.
    virtual void Claim(const std::string& bsdName) = 0;
    virtual void Unclaim(const std::string& bsdName) = 0;
};

// What the udev database and sysfs say about one block device.
struct BlockDeviceFacts {
    std::string name;             // kernel name ("sdb", "sdb1")
    bool partition = false;       // a partition rather than a whole disk
    unsigned partitionNumber = 0;
    std::string diskName;         // a partition's disk; the disk itself otherwise
    std::string fileSystemType;   // ID_FS_TYPE; empty: no file-system signature
    std::string partitionTable;   // ID_PART_TABLE_TYPE of a disk
    std::string partitionType;    // ID_PART_ENTRY_TYPE of a partition
    // The SCSI device below it ("H:C:T:L") with its INQUIRY words, when it
    // is a SCSI disk.
    std::string scsiAddress;
    std::string vendor;
    std::string model;
};

// Whether the device counts as a disk whose volume the host does not
// recognise.
bool IsUnrecognisedVolume(const BlockDeviceFacts& facts);
// The description of the device (see above); unitVendor is the maker's
// vendor word, compared without regard to case and blanks around it.
DiskDescription DescribeBlockDevice(const BlockDeviceFacts& facts, const std::string& unitVendor);

// The host's disk events (a udev monitor), for the units of the vendor; null
// when no monitor can be made.
std::unique_ptr<DiskEventSession> MakeDiskEventSession(const std::string& unitVendor);

}  // namespace platform
