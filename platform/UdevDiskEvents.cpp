// The host's disk events on Linux: a udev monitor of block devices, whose
// descriptor is a source of the service's run loop.
#include <libudev.h>

#include <cstdlib>
#include <string>

#include "platform/DiskEvents.h"

namespace platform {

namespace {

// libudev answers null for a missing name, property or attribute; this makes it an empty string,
// so each field is set and comparisons need no null check.
std::string Text(const char* text) { return text ? text : std::string(); }

BlockDeviceFacts FactsOf(udev_device* device)
{
    BlockDeviceFacts facts;
    facts.name = Text(udev_device_get_sysname(device));
    facts.partition = Text(udev_device_get_devtype(device)) == "partition";
    // Stays the device's own name unless a parent disk is found below.
    facts.diskName = facts.name;
    if (facts.partition) {
        // strtoul gives 0 for a missing or non-numeric PARTN; "3" gives 3.
        facts.partitionNumber =
            static_cast<unsigned>(std::strtoul(Text(udev_device_get_property_value(device, "PARTN")).c_str(), nullptr, 10));
        if (udev_device* disk = udev_device_get_parent_with_subsystem_devtype(device, "block", "disk"))
            facts.diskName = Text(udev_device_get_sysname(disk));
    }
    facts.fileSystemType = Text(udev_device_get_property_value(device, "ID_FS_TYPE"));
    facts.partitionTable = Text(udev_device_get_property_value(device, "ID_PART_TABLE_TYPE"));
    facts.partitionType = Text(udev_device_get_property_value(device, "ID_PART_ENTRY_TYPE"));
    // The parents belong to the device: they are not released here.
    if (udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(device, "scsi", "scsi_device")) {
        facts.scsiAddress = Text(udev_device_get_sysname(scsi));
        facts.vendor = Text(udev_device_get_sysattr_value(scsi, "vendor"));
        facts.model = Text(udev_device_get_sysattr_value(scsi, "model"));
    }
    return facts;
}

class UdevDiskEventSession : public DiskEventSession {
public:
    UdevDiskEventSession(udev* context, udev_monitor* monitor, std::string unitVendor)
        : mUdev(context), mMonitor(monitor), mUnitVendor(std::move(unitVendor))
    {
    }

    ~UdevDiskEventSession() override
    {
        // The source is detached while the monitor whose descriptor it watches still exists, and
        // the monitor is released before the context it was made from.
        mSource.Detach();
        udev_monitor_unref(mMonitor);
        udev_unref(mUdev);
    }

    void RegisterDiskPeekCallback(DiskCallback callback) override { mPeek = std::move(callback); }
    void RegisterDiskDisappearedCallback(DiskCallback callback) override { mDisappeared = std::move(callback); }
    void UnregisterDiskPeekCallback() override { mPeek = nullptr; }
    void UnregisterDiskDisappearedCallback() override { mDisappeared = nullptr; }

    bool ScheduleWithRunLoop(RunLoop& loop) override
    {
        // Each time the monitor's descriptor is ready, Receive takes exactly one device from it.
        return mSource.Attach(loop, udev_monitor_get_fd(mMonitor), [this] { Receive(); });
    }

    void UnscheduleFromRunLoop(RunLoop& loop) override { mSource.DetachFrom(loop); }

    // The service's claimed-disk map is the record of the claims.
    void Claim(const std::string&) override {}
    void Unclaim(const std::string&) override {}

private:
    void Receive()
    {
        // A null device, when nothing is queued or the receive fails, is ignored.
        udev_device* device = udev_monitor_receive_device(mMonitor);
        if (!device)
            return;
        const std::string action = Text(udev_device_get_action(device));
        // The facts are copied out before the unref, since the parents FactsOf reads belong to the
        // device.
        const BlockDeviceFacts facts = FactsOf(device);
        udev_device_unref(device);
        // Only events for which IsUnrecognisedVolume holds reach a callback; "add" goes to peek,
        // "remove" to disappeared, and any other action is dropped.
        if (!IsUnrecognisedVolume(facts))
            return;
        // A callback may unregister the callbacks: each runs from a copy.
        if (action == "add" && mPeek) {
            DiskCallback peek = mPeek;
            peek(DescribeBlockDevice(facts, mUnitVendor));
        } else if (action == "remove" && mDisappeared) {
            DiskCallback disappeared = mDisappeared;
            disappeared(DescribeBlockDevice(facts, mUnitVendor));
        }
    }

    udev* mUdev;
    udev_monitor* mMonitor;
    std::string mUnitVendor;
    DiskCallback mPeek;
    DiskCallback mDisappeared;
    RunLoopSource mSource;
};

}  // namespace

// Creates a context and a netlink monitor for udev events, filtered to the block subsystem. Any
// failing step releases what was made and answers null; on success the session owns both.
std::unique_ptr<DiskEventSession> MakeDiskEventSession(const std::string& unitVendor)
{
    udev* context = udev_new();
    if (!context)
        return nullptr;
    udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
    if (!monitor || udev_monitor_filter_add_match_subsystem_devtype(monitor, "block", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
        if (monitor)
            udev_monitor_unref(monitor);
        udev_unref(context);
        return nullptr;
    }
    return std::make_unique<UdevDiskEventSession>(context, monitor, unitVendor);
}

}  // namespace platform
