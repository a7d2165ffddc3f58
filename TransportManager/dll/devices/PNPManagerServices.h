#pragma once
// What devices and LUNs ask of the plug-and-play manager: the part of the
// transport manager that enumerates units, keeps the device registry,
// remembers each unit's iSCSI port settings and target portals, and knows the
// host's volumes. The manager lives above the device library, so it
// implements this interface, and the transport manager, which owns it, puts
// it into the service's device context (DeviceContext) and takes it away
// again before deleting it. Until then, after that, and in tests that give
// none, the context answers null and callers skip the call (a device then
// behaves as if the manager were absent).
#include <cstdint>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/netprotocol.h"

class ESABlockLUN;
class ESADevice;

class PNPManagerServices {
public:
    virtual ~PNPManagerServices() = default;

    // True while the manager's enumeration thread is being ended; block
    // devices then give up their polls at once.
    virtual bool IsExiting() = 0;

    // Removes the device once: stops its polling, takes it out of the registry
    // (erasing its entry with the flag), drops its LUNs, tells the listeners,
    // closes its sessions and parks it until it can be deleted. While a
    // volume change runs on the device only its LUNs are dropped and the
    // answer is false.
    virtual bool RemoveESADevice(ESADevice* device, bool erase) = 0;

    // The unit's remembered iSCSI port settings (host order). The MTU is
    // always set (0 when none is remembered); address and mask only when both
    // are valid, and then the answer is true.
    virtual bool getIPAddressAndSubnetMask(const std::wstring& serial, uint32_t& address, uint32_t& mask,
                                           uint16_t& mtu) = 0;
    // Remembers and stores the unit's port settings when they changed.
    virtual void setIPAddressAndSubnetMask(const std::wstring& serial, uint32_t address, uint32_t mask,
                                           uint16_t mtu) = 0;
    // The same with the link-local defaults (169.254.1.0, 255.255.0.0, 1500).
    virtual void setDefaultIPAddressAndSubnetMask(const std::wstring& serial) = 0;

    // Remembers the portal (host order) at which the target was logged into;
    // a management target's portal serves the unit's other targets.
    virtual void addTargetPortal(const std::wstring& targetName, const _NetAddress& portal) = 0;
    // The portal remembered for the target (the name without its last
    // ".part"); true when one is known.
    virtual bool getTargetPortal(const std::wstring& targetName, _NetAddress& portal) = 0;
    // The stored target name that holds the serial (any case) with
    // ".management" appended; empty when none is stored.
    virtual std::wstring getManagementLUNTargetID(const std::wstring& serial) = 0;

    // The host's volumes of a block LUN's disk (its BSD name is the disk's
    // kernel name). HostVolumeQueries answers each of these from the host's
    // disks; the manager's implementation hands them on.
    //
    // The number of local host volumes mounted from the LUN's disk or its
    // partitions; 0 when the LUN has no disk name.
    virtual int GetFSMountedVolNum(ESABlockLUN* lun) = 0;
    // The references (platform::HostVolume ids) of the local host volumes on
    // the LUN's disk. With the flag, the first logical volume built on the
    // disk is stored in the LUN (setLogicalVolumeBSDName) and its volumes
    // count too.
    virtual std::vector<int> GetFSVolumeRefNum(ESABlockLUN* lun, bool alsoLogicalVolumes) = 0;
    // The partition count of the LUN's disk, named by its BSD name; the
    // device path is the LUN's. 0 when none is known.
    virtual uint8_t getPartitionCount(const std::wstring& devicePath, const std::wstring& bsdName) = 0;
    // The same count as the manager's last pass over the host's units found
    // it, for the polls, which need no newer figure; by default the count
    // itself. Checks before a disk is written ask getPartitionCount.
    virtual uint8_t getEnumeratedPartitionCount(const std::wstring& devicePath, const std::wstring& bsdName)
    {
        return getPartitionCount(devicePath, bsdName);
    }

    // Asks for an enumeration pass at once (the array's format waits for its
    // new host LUN); a manager without a pass of its own does nothing.
    virtual void enumESAsAsync() {}
};
