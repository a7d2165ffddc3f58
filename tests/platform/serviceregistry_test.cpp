// The registry of vendor-driver services: the tree held in memory, and the
// Linux registry that builds one from sysfs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/SysfsServiceRegistry.h"
#include "platform/VendorServiceRegistry.h"
#include "tests/common/SysfsTree.h"
#include "tests/common/TempRoot.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Text(VendorServiceRegistry& registry, RegistryEntry entry, const std::string& name,
                 RegistrySearch scope = RegistrySearch::kEntry)
{
    RegistryValue value;
    if (!registry.SearchProperty(entry, name, scope, value))
        return "<none>";
    return value.isNumber ? "#" + std::to_string(value.number) : value.text;
}

// Folds a failure's code into the text so that expectations can compare plain strings.
std::string PathOf(VendorServiceRegistry& registry, RegistryEntry entry)
{
    std::string path;
    const int result = registry.GetPath(entry, path);
    return result == 0 ? path : "<error " + std::to_string(result) + ">";
}

// ---------------------------------------------------------------- the tree

// top - a - b - service (matched) - media
//         \ c (matched)
struct SmallTree {
    // Members initialise in declaration order, so the tree comes first and each parent exists
    // before its children are added.
    RegistryTree tree;
    RegistryEntry top = tree.AddEntry(kNoRegistryEntry, "Top");
    RegistryEntry a = tree.AddEntry(top, "a@1");
    RegistryEntry b = tree.AddEntry(a, "b");
    RegistryEntry service = tree.AddEntry(b, "svc");
    RegistryEntry media = tree.AddEntry(service, "media");
    RegistryEntry c = tree.AddEntry(a, "c");

    // Only service and c are matched, and the properties are placed so that each search scope
    // finds a different answer.
    SmallTree()
    {
        tree.SetMatched(service);
        tree.SetMatched(c);
        tree.SetProperty(a, "Name", RegistryValue::Text("on a"));
        tree.SetProperty(b, "Unit", RegistryValue::Number(7));
        tree.SetProperty(media, "Name", RegistryValue::Text("on media"));
        tree.SetProperty(c, "Name", RegistryValue::Text("on c"));
    }
};

TEST(RegistryTree, PathsParentsAndMatchedServicesInRegistryOrder)
{
    SmallTree t;
    // The unit address after "@" is part of the entry's name and is kept in the path.
    EXPECT_EQ(PathOf(t.tree, t.service), "IOService:/Top/a@1/b/svc");
    EXPECT_EQ(PathOf(t.tree, t.top), "IOService:/Top");

    RegistryEntry parent = kNoRegistryEntry;
    EXPECT_EQ(t.tree.GetParent(t.service, parent), 0);
    EXPECT_EQ(parent, t.b);
    // top has no parent: ENOENT, with parent left as it was.
    EXPECT_EQ(t.tree.GetParent(t.top, parent), ENOENT);

    std::vector<RegistryEntry> services;
    EXPECT_EQ(t.tree.GetMatchingServices(services), 0);
    // service comes before c although it was added earlier and sits deeper: b's branch is walked
    // before c.
    EXPECT_THAT(services, ElementsAre(t.service, t.c));

    std::vector<RegistryEntry> below;
    EXPECT_EQ(t.tree.GetDescendants(t.a, below), 0);
    // Depth first, without a itself: b, then everything below b, then c.
    EXPECT_THAT(below, ElementsAre(t.b, t.service, t.media, t.c));

    t.tree.FailMatching(EIO);
    EXPECT_EQ(t.tree.GetMatchingServices(services), EIO);
    // A failing match also empties the vector it was given.
    EXPECT_THAT(services, IsEmpty());
}

TEST(RegistryTree, PropertySearchesByScope)
{
    SmallTree t;
    // The entry alone.
    EXPECT_EQ(Text(t.tree, t.service, "Name"), "<none>");
    // Children, depth first: the media below the service.
    EXPECT_EQ(Text(t.tree, t.service, "Name", RegistrySearch::kEntryAndChildren), "on media");
    // The entry itself is looked at before its children, so a's own Name wins.
    EXPECT_EQ(Text(t.tree, t.a, "Name", RegistrySearch::kEntryAndChildren), "on a");
    // b has no Name, nor does service below it, so the search reaches media.
    EXPECT_EQ(Text(t.tree, t.b, "Name", RegistrySearch::kEntryAndChildren), "on media");
    // Parents: the nearest one that has it.
    EXPECT_EQ(Text(t.tree, t.service, "Unit", RegistrySearch::kEntryAndParents), "#7");
    // Neither service nor b has a Name; a is the nearest parent that does.
    EXPECT_EQ(Text(t.tree, t.service, "Name", RegistrySearch::kEntryAndParents), "on a");
    EXPECT_EQ(Text(t.tree, t.service, "Missing", RegistrySearch::kEntryAndParents), "<none>");

    // A number converts to 32 bits when it fits; a text never does.
    int32_t number = 0;
    EXPECT_TRUE(RegistryValue::Number(-5).ToInt32(number));
    EXPECT_EQ(number, -5);
    // 2^40 is beyond the 32-bit range, so the conversion refuses.
    EXPECT_FALSE(RegistryValue::Number(int64_t(1) << 40).ToInt32(number));
    EXPECT_FALSE(RegistryValue::Text("7").ToInt32(number));
}

TEST(RegistryTree, EntryIDsFailuresOpeningAndRemoval)
{
    SmallTree t;
    uint64_t id = 0;
    EXPECT_EQ(t.tree.GetEntryID(t.service, id), 0);
    // Until one is set, an entry's id is its own handle value.
    EXPECT_EQ(id, t.service);
    t.tree.SetEntryID(t.service, 0x1234);
    EXPECT_EQ(t.tree.GetEntryID(t.service, id), 0);
    EXPECT_EQ(id, 0x1234u);
    t.tree.FailEntryID(t.service, EIO);
    EXPECT_EQ(t.tree.GetEntryID(t.service, id), EIO);

    std::string path;
    t.tree.FailPath(t.service, EINVAL, "IOService:/Top/a");
    EXPECT_EQ(t.tree.GetPath(t.service, path), EINVAL);
    // A failing path lookup still hands back the partial path it was given.
    EXPECT_EQ(path, "IOService:/Top/a");

    ServiceConnection connection;
    // With no opener set for the entry, opening gives ENODEV.
    EXPECT_EQ(t.tree.Open(t.service, connection), ENODEV);
    int opened = 0;
    // The first call makes opened 1 and fails with EACCES; the second makes it 2 and succeeds.
    t.tree.SetOpener(t.service, [&opened](ServiceConnection&) { return ++opened == 1 ? EACCES : 0; });
    EXPECT_EQ(t.tree.Open(t.service, connection), EACCES);
    EXPECT_EQ(t.tree.Open(t.service, connection), 0);
    // The opener sets nothing on the connection, so its handle stays 0.
    EXPECT_EQ(connection.Handle(), 0u);

    // Gone with what is below it: every call on it fails, and handles are
    // never given out again.
    t.tree.RemoveEntry(t.b);
    // media went with b, its grandparent.
    EXPECT_EQ(PathOf(t.tree, t.media), "<error " + std::to_string(ENOENT) + ">");
    EXPECT_EQ(t.tree.Open(t.service, connection), ENOENT);
    std::vector<RegistryEntry> services;
    t.tree.GetMatchingServices(services);
    // The removed service no longer matches; c, outside b's branch, still does.
    EXPECT_THAT(services, ElementsAre(t.c));
    const RegistryEntry again = t.tree.AddEntry(t.a, "new");
    // The new entry must not reuse a removed handle, or stale handles would reach it.
    EXPECT_NE(again, t.b);
    EXPECT_NE(again, t.service);
    // A removed entry cannot take children.
    EXPECT_EQ(t.tree.AddEntry(t.service, "orphan"), kNoRegistryEntry);
}

// ---------------------------------------------------------------- sysfs

class SysfsRegistryTest : public ::testing::Test {
protected:
    // The only service, with its path.
    RegistryEntry OnlyService(SysfsServiceRegistry& registry)
    {
        std::vector<RegistryEntry> services;
        EXPECT_EQ(registry.GetMatchingServices(services), 0);
        EXPECT_EQ(services.size(), 1u);
        // Returns kNoRegistryEntry when nothing matched, so later calls fail instead of indexing
        // an empty vector.
        return services.empty() ? kNoRegistryEntry : services.front();
    }

    TempRoot mRoot;
    // Built on mRoot, which must therefore be declared first.
    SysfsTree mSysfs{mRoot};
};

TEST_F(SysfsRegistryTest, AUSBUnitBecomesAServiceChainWithItsSerialDiskAndPartitions)
{
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1";
    mSysfs.AddUSBDevice(usb, "USBSER01");
    SysfsTree::ScsiDevice disk = SysfsTree::Device("6:0:0:2", usb + "/2-1:1.0/host6/target6:0:0", "sdb");
    // The trailing space in the serial is trimmed before the property is set.
    disk.serial = "DX0000000200001 ";
    disk.partitions = {"sdb1", "sdb2"};
    disk.generic = "sg2";
    mSysfs.AddScsiDevice(disk);
    // The vendor is given in lower case here, yet the device matches.
    SysfsServiceRegistry registry("movra");
    const RegistryEntry service = OnlyService(registry);

    // The SCSI address 6:0:0:2 gives scsi_host@6, the target's 0,0 and the logical unit's 2; the
    // USB device's own name 2-1 appears in between.
    EXPECT_EQ(PathOf(registry, service),
              "IOService:/Linux/scsi_host@6/SuperSpeed USB@2-1/IOUSBMassStorageClass/IOSCSITargetDevice@0,0/"
              "IOSCSILogicalUnitNub@2/com_Quellstone_driver_VendorSpecificType00");
    EXPECT_EQ(Text(registry, service, "USB Serial Number", RegistrySearch::kEntryAndParents), "USBSER01");
    EXPECT_EQ(Text(registry, service, "INQUIRY Unit Serial Number", RegistrySearch::kEntryAndParents),
              "DX0000000200001");
    EXPECT_EQ(Text(registry, service, "Product Identification"), "Movra Disk");
    EXPECT_EQ(Text(registry, service, "BSD Name", RegistrySearch::kEntryAndChildren), "sdb");
    RegistryEntry unit = kNoRegistryEntry;
    // The service's parent is the logical unit, which carries the unit number under three names.
    ASSERT_EQ(registry.GetParent(service, unit), 0);
    for (const char* name : {"IOUnit", "IOUnitLUN", "SCSI Logical Unit Number"})
        EXPECT_EQ(Text(registry, unit, name), "#2") << name;

    std::vector<RegistryEntry> below;
    ASSERT_EQ(registry.GetDescendants(service, below), 0);
    std::vector<std::string> partitions;
    for (RegistryEntry entry : below)
        partitions.push_back(Text(registry, entry, "BSD Name") + "=" + Text(registry, entry, "Partition ID"));
    // The disk comes first, with no partition id, then each partition with its number.
    EXPECT_THAT(partitions, ElementsAre("sdb=<none>", "sdb1=#1", "sdb2=#2"));

    // Opening opens the device's SCSI generic node under the root.
    mSysfs.WriteFile("/dev/sg2", "");
    ServiceConnection connection;
    ASSERT_EQ(registry.Open(service, connection), 0);
    ASSERT_NE(connection.passThrough, nullptr);
    EXPECT_GE(connection.passThrough->Handle(), 0);
    // A SCSI device gets a pass-through; the ATA channel stays empty.
    EXPECT_EQ(connection.ataChannel, nullptr);

    // The next match keeps the device's handle, entry id and path.
    uint64_t id = 0;
    ASSERT_EQ(registry.GetEntryID(service, id), 0);
    EXPECT_EQ(OnlyService(registry), service);
    uint64_t again = 0;
    ASSERT_EQ(registry.GetEntryID(service, again), 0);
    // Matching again keeps the same entry, and its id does not change.
    EXPECT_EQ(again, id);
}

TEST_F(SysfsRegistryTest, EachBusGivesItsShape)
{
    // FireWire: the node's GUID.
    const std::string fw = "/sys/devices/pci0000:00/0000:03:00.0/fw1";
    // The GUID appears in the path without its 0x prefix.
    mSysfs.WriteFile(fw + "/guid", "0x00d04b0c00012345\n");
    mSysfs.AddScsiDevice(SysfsTree::Device("7:0:0:0", fw + "/fw1.0/host7/target7:0:0", "sdc"));
    // iSCSI: a session of the initiator.
    const std::string session = "/sys/devices/platform/host8/session3";
    mSysfs.MakeFolder(session + "/iscsi_session/session3");
    mSysfs.AddScsiDevice(SysfsTree::Device("8:0:0:1", session + "/target8:0:0", "sdd"));
    // Thunderbolt: by the host's driver.
    SysfsTree::ScsiDevice bolt =
        SysfsTree::Device("9:0:1:0", "/sys/devices/pci0000:00/0000:05:00.0/host9/target9:0:1", "sde");
    bolt.hostDriver = "movra_thunderbolt";
    mSysfs.AddScsiDevice(bolt);
    // An ATA port.
    mSysfs.AddScsiDevice(SysfsTree::Device("2:0:0:0", "/sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0", "sda"));
    // Anything else.
    mSysfs.AddScsiDevice(SysfsTree::Device("10:1:0:0", "/sys/devices/virtual/host10/target10:1:0", "sdf"));

    SysfsServiceRegistry registry("MOVRA");
    std::vector<RegistryEntry> services;
    // The expected order is text order, where "10" sorts before "2", not the order the devices
    // were added.
    ASSERT_EQ(registry.GetMatchingServices(services), 0);
    std::vector<std::string> paths;
    for (RegistryEntry service : services)
        paths.push_back(PathOf(registry, service));
    // Every bus ends in the same driver leaf below the logical unit.
    const std::string tail = "/com_Quellstone_driver_VendorSpecificType00";
    EXPECT_THAT(paths,
                ElementsAre("IOService:/Linux/scsi_host@10/scsi@1/IOSCSITargetDevice@1,0/IOSCSILogicalUnitNub@0" + tail,
                            "IOService:/Linux/scsi_host@2/esata@ata3/IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@0" +
                                tail,
                            "IOService:/Linux/scsi_host@7/IOFireWireDevice@00d04b0c00012345/IOFireWireSBP2Target/"
                            "IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@0" +
                                tail,
                            "IOService:/Linux/scsi_host@8/com_TarnwellLabs_iSCSIInitiatorAdapter/"
                            "iSCSISession@session3/IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@1" +
                                tail,
                            "IOService:/Linux/scsi_host@9/com_movra_SCSI_ThunderBoltController/"
                            "IOSCSITargetDevice@0,1/IOSCSILogicalUnitNub@0" +
                                tail));
}

TEST_F(SysfsRegistryTest, OnlyTheMakersDevicesInsideTheRootCount)
{
    const std::string host = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0";
    SysfsTree::ScsiDevice other = SysfsTree::Device("0:0:0:0", host, "sda");
    // Padded to the width of the vendor field, as sysfs shows it; it is some other vendor, so it
    // is left out.
    other.vendor = "ATA     ";
    mSysfs.AddScsiDevice(other);
    SysfsTree::ScsiDevice ours = SysfsTree::Device("0:0:0:1", host, "sdb");
    // Case and surrounding spaces are ignored when the vendor is compared.
    ours.vendor = " movra  ";
    mSysfs.AddScsiDevice(ours);
    // Not a device name, and a link that leads out of the root's sysfs.
    mSysfs.MakeFolder("/sys/class/scsi_device/not-a-device");
    TempFolder outside("outside");
    std::filesystem::create_directories(outside.Path() + "/0:0:0:2");
    std::ofstream(outside.Path() + "/0:0:0:2/vendor") << "MOVRA\n";
    std::filesystem::create_directories(mSysfs.Path("/sys/class/scsi_device/0:0:0:2"));
    // This device reports the right vendor, but its link leads outside the root's sysfs, so it
    // must not count.
    std::filesystem::create_directory_symlink(outside.Path() + "/0:0:0:2",
                                              mSysfs.Path("/sys/class/scsi_device/0:0:0:2/device"));

    SysfsServiceRegistry registry("MOVRA");
    const RegistryEntry service = OnlyService(registry);
    EXPECT_EQ(Text(registry, service, "BSD Name", RegistrySearch::kEntryAndChildren), "sdb");

    // No vendor to look for: nothing is the maker's.
    SysfsServiceRegistry none("");
    std::vector<RegistryEntry> services;
    EXPECT_EQ(none.GetMatchingServices(services), 0);
    EXPECT_THAT(services, IsEmpty());
}

TEST(SysfsRegistry, AHostWithoutSCSIDevicesHasNoServices)
{
    TempRoot root;
    SysfsServiceRegistry registry("MOVRA");
    // Filled in advance to show that the call clears the vector rather than appending to it.
    std::vector<RegistryEntry> services = {42};
    EXPECT_EQ(registry.GetMatchingServices(services), 0);
    EXPECT_THAT(services, IsEmpty());
}

TEST_F(SysfsRegistryTest, ADeviceThatGoesAwayTakesItsEntriesWithIt)
{
    const std::string host = "/sys/devices/virtual/host3/target3:0:0";
    SysfsTree::ScsiDevice disk = SysfsTree::Device("3:0:0:0", host, "sdg");
    disk.generic = "sg5";
    mSysfs.AddScsiDevice(disk);
    SysfsServiceRegistry registry("MOVRA");
    const RegistryEntry service = OnlyService(registry);
    // Removing the device's class folder is what makes the next match drop it.
    std::filesystem::remove_all(mSysfs.Path("/sys/class/scsi_device/3:0:0:0"));
    std::vector<RegistryEntry> services;
    EXPECT_EQ(registry.GetMatchingServices(services), 0);
    EXPECT_THAT(services, IsEmpty());
    // The old handle outlives its entry: path lookups on it now fail with ENOENT.
    EXPECT_EQ(PathOf(registry, service), "<error " + std::to_string(ENOENT) + ">");
    // Its handle is stale now.
    ServiceConnection connection;
    EXPECT_EQ(registry.Open(service, connection), ENOENT);
}

}  // namespace
}  // namespace platform
