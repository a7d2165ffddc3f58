// The texts the registry reads from, or forms for, a vendor-driver service:
// registry path, device path, BSD name, LUN number, serial and connection id,
// for each bus's shape of service, and from the Linux registry's shapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "TransportManager/dll/manager/PNPManager.h"
#include "platform/SysfsServiceRegistry.h"
#include "pnp_support.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "tests/common/SysfsTree.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"

namespace pnptest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using platform::RegistryValue;

// Checks the texts the PNP manager reads from, or builds for, a vendor-driver service entry:
// registry path, device path, BSD name, LUN, serial and connection id. TextsOf gathers all of them
// in one call so each case compares one record. A table builds one fresh registry tree per bus
// shape, and separate tests isolate serial rewriting, the LUN search up the parents, the BSD name
// fallback and the fallback when the path read fails. The last test runs the same readers over the
// sysfs-backed registry. kClass names the service entry, so it ends every expected registry and
// device path.
const std::string kClass = "com_Quellstone_driver_VendorSpecificType00";

// One service's texts; pathStatus is the error number GetIORegistryEntryPath returned, 0 when it
// succeeded.
struct Texts {
    std::string registryPath;
    uint16_t pathStatus = 0;
    std::string devicePath;
    std::string bsdName;
    uint16_t lun = 0;
    std::string serial;
    std::string connectionID;
};

// Calls each PNPManager reader once on the same registry and service. Taking the
// VendorServiceRegistry base lets both the in-memory RegistryTree and the sysfs registry pass
// through it.
Texts TextsOf(platform::VendorServiceRegistry& registry, RegistryEntry service)
{
    Texts texts;
    texts.pathStatus = PNPManager::GetIORegistryEntryPath(registry, service, texts.registryPath);
    std::wstring wide;
    // A reader that returns false yields "<failed>", which keeps a failed read apart from a read
    // that gave an empty text; the wide buffer is shared by both readers.
    texts.devicePath = PNPManager::getDevicePath(registry, service, wide) ? toNarrowString(wide) : "<failed>";
    texts.bsdName = GetBSDName(registry, service, wide) ? toNarrowString(wide) : "<failed>";
    texts.lun = PNPManager::getLUNFromIORegistry(registry, service);
    texts.serial = toNarrowString(PNPManager::getDeviceSerialNumber(registry, service));
    texts.connectionID = toNarrowString(PNPManager::buildESAID(registry, service));
    return texts;
}

// One bus shape: name labels the failing case, build adds the units to a fresh tree and returns
// the service entry. The BSD name and serial are the same for every shape and are checked in the
// loop, not stored here.
struct ShapeCase {
    const char* name;
    std::function<RegistryEntry(RegistryTree&)> build;
    std::string registryPath;
    std::string devicePath;
    uint16_t lun;
    std::string connectionID;
};

// Sets only the LUN, unit number and product; the loop expects the same BSD name and serial for
// every case, so those come from the builders' defaults.
UnitLayout Unit(int lun, int unit = 0, const std::string& product = "Movra Disk")
{
    UnitLayout layout;
    layout.lun = lun;
    layout.unit = unit;
    layout.product = product;
    return layout;
}

TEST(PNPRegistryTexts, EachBusShapeGivesItsTexts)
{
    // Prefix shared by the PCI-attached shapes; the iSCSI and Thunderbolt rows give their own
    // paths.
    const std::string pci = "IOService:/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/";
    // Worked numbers from the rows: the initiator unit's LUN 31 shows in its connection id as 1f;
    // the FireWire unit number 0x1a ends the device path as #1a and the id as &1a, after the 14
    // characters that follow the first @; the iSCSI connection's unit 0xb appears as /b/ just
    // after the connection name.
    const ShapeCase cases[] = {
        {"USB 3: the part from SuperSpeed USB on; the USB serial and the location after the last @",
         [](RegistryTree& t) { return AddUSB3Unit(t, Unit(2), "USB0001"); },
         pci + "XHC1@14/SuperSpeed USB@14100000/IOUSBMassStorageClass/IOSCSITargetDevice@0/IOSCSILogicalUnitNub@2/" +
             kClass,
         "/SuperSpeed USB@14100000/IOUSBMassStorageClass/IOSCSITargetDevice@0/IOSCSILogicalUnitNub@2/" + kClass, 2,
         kClass + "#USB0001&2#"},
        {"USB 2 of a product-10 serial: the path after its third /, and esata- in front",
         [](RegistryTree& t) { return AddUSB2Unit(t, Unit(0), "DX0000000A00007"); },
         pci + "EHC1@1D,7/AppleUSBEHCI/Movra@fa100000/IOUSBMassStorageClass/IOSCSILogicalUnitNub@0/" + kClass,
         "AppleACPIPCI/EHC1@1D,7/AppleUSBEHCI/Movra@fa100000/IOUSBMassStorageClass/IOSCSILogicalUnitNub@0/" + kClass,
         0, "esata-" + kClass + "#DX0000000A00007&0#"},
        {"USB unit reporting Mov: the model's default serial and its logical unit number",
         [](RegistryTree& t) { return AddUSB3Unit(t, Unit(5), "Mov"); },
         pci + "XHC1@14/SuperSpeed USB@14100000/IOUSBMassStorageClass/IOSCSITargetDevice@0/IOSCSILogicalUnitNub@5/" +
             kClass,
         "/SuperSpeed USB@14100000/IOUSBMassStorageClass/IOSCSITargetDevice@0/IOSCSILogicalUnitNub@5/" + kClass, 5,
         kClass + "#DX0000001700001&5#"},
        {"FireWire: the part from FireWire on with # and IOUnit in hex; 14 characters after the first @",
         [](RegistryTree& t) { return AddFireWireUnit(t, Unit(0, 0x1a)); },
         pci + "PXS1@1C/AppleFWOHCI/IOFireWireController/IOFireWireDevice@d04b0c00012345/IOFireWireUnit/"
               "IOFireWireSBP2Target/IOSCSILogicalUnitNub@0/" +
             kClass,
         "FireWireController/IOFireWireDevice@d04b0c00012345/IOFireWireUnit/IOFireWireSBP2Target/"
         "IOSCSILogicalUnitNub@0/" +
             kClass + "#1a",
         0, kClass + "#d04b0c00012345&1a#"},
        {"iSCSI initiator adapter: the part from the adapter on; no serial, the LUN in hex",
         [](RegistryTree& t) { return AddInitiatorUnit(t, Unit(31)); },
         "IOService:/IOResources/com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@0/"
         "IOSCSILogicalUnitNub@31/" +
             kClass,
         "com_TarnwellLabs_iSCSIInitiatorAdapter/IOSCSIParallelInterfaceDevice@0/IOSCSILogicalUnitNub@31/" + kClass,
         31, kClass + "#&1f#"},
        {"iSCSI connection: the connection, IOUnit in hex, then the rest",
         [](RegistryTree& t) { return AddConnectionUnit(t, Unit(3, 0xb)); },
         "IOService:/IOResources/ATTOiSCSIConnection/target@2/IOSCSILogicalUnitNub@3/" + kClass,
         "ATTOiSCSIConnection/b/target@2/IOSCSILogicalUnitNub@3/" + kClass, 3, kClass + "#&3#"},
        {"eSATA: the path after its third /; the marker in the product makes an esata- id with IOUnit",
         [](RegistryTree& t) { return AddEsataUnit(t, Unit(0, 1, "Movra XSAT 2")); },
         pci + "SATA@1F,2/MovraeSATAPort@2/IOSCSILogicalUnitNub@0/" + kClass,
         "AppleACPIPCI/SATA@1F,2/MovraeSATAPort@2/IOSCSILogicalUnitNub@0/" + kClass, 0,
         "esata-" + kClass + "#&1#"},
        {"no form applies: an empty connection id",
         [](RegistryTree& t) { return AddEsataUnit(t, Unit(0, 1, "Movra Disk")); },
         pci + "SATA@1F,2/MovraeSATAPort@2/IOSCSILogicalUnitNub@0/" + kClass,
         "AppleACPIPCI/SATA@1F,2/MovraeSATAPort@2/IOSCSILogicalUnitNub@0/" + kClass, 0, ""},
        {"Thunderbolt model: known by its tag and entry id; the device path is that path",
         [](RegistryTree& t) {
             // These shapes form their paths from the entry id, so the id is set before the
             // service is returned; 0xabc123 appears upper-case after 0X in the expected text.
             const RegistryEntry service = AddThunderboltUnit(t, Unit(0, 0, "Movra Bolt Quad 8"));
             t.SetEntryID(service, 0xabc123);
             return service;
         },
         "com_movra_SCSI_ThunderBoltControllerBQ0XABC123", "com_movra_SCSI_ThunderBoltControllerBQ0XABC123", 0, ""},
        {"Thunderbolt, other product: com_Movra and the product",
         [](RegistryTree& t) {
             // A product without the model's tag gives a fixed prefix, the product name, then 0X
             // and the id in hex, here 42.
             const RegistryEntry service = AddThunderboltUnit(t, Unit(0, 0, "Movra Thing"));
             t.SetEntryID(service, 0x42);
             return service;
         },
         "com_MovraMovra Thing0X42", "com_MovraMovra Thing0X42", 0, ""},
    };
    // A fresh tree for each case keeps one shape's entries out of another's parent and child
    // searches.
    for (const ShapeCase& shape : cases) {
        SCOPED_TRACE(shape.name);
        RegistryTree tree;
        const RegistryEntry service = shape.build(tree);
        const Texts texts = TextsOf(tree, service);
        // The status is 0 even for the Thunderbolt rows, whose paths are built rather than read.
        EXPECT_EQ(texts.pathStatus, 0);
        EXPECT_EQ(texts.registryPath, shape.registryPath);
        EXPECT_EQ(texts.devicePath, shape.devicePath);
        EXPECT_EQ(texts.bsdName, "disk3");
        EXPECT_EQ(texts.lun, shape.lun);
        // Every builder's default serial; the rewrites it might undergo are checked in
        // SerialRewrites.
        EXPECT_EQ(texts.serial, "DX0000000200001");
        EXPECT_EQ(texts.connectionID, shape.connectionID);
    }
}

// The rewrite depends on the length read: of these inputs only the 12- and 15-character ones
// change. A 15-character serial whose second character is not 0 stays as read, and an empty serial
// stays empty.
TEST(PNPRegistryTexts, SerialRewrites)
{
    const struct {
        std::string read;
        std::string serial;
    } cases[] = {
        {"012345678901", "T12345678901"},        // short form: a leading 0 is T
        {"112345678901", "112345678901"},        // short form without it
        {"0123456789012", "0123456789012"},      // 13 characters: as read
        {"D00000002000011", "DR0000002000011"},  // long form: a second 0 is R
        {"000000000000000", "0R0000000000000"},  // long form: only the second
        {"DX0000000200001", "DX0000000200001"},
        {"", ""},
    };
    for (const auto& c : cases) {
        RegistryTree tree;
        UnitLayout unit;
        unit.serial = c.read;
        // Only the unit's serial field is under test; "U1" is passed as the USB serial.
        const RegistryEntry service = AddUSB3Unit(tree, unit, "U1");
        // Streaming the input names the row that failed.
        EXPECT_EQ(toNarrowString(PNPManager::getDeviceSerialNumber(tree, service)), c.serial) << c.read;
    }
}

TEST(PNPRegistryTexts, TheLUNNumberIsLookedForUpToThreeEntriesUp)
{
    // Captures function-level traces, so the conversion and parent-lookup failures can be counted.
    TraceCapture trace(UTrace::kTraceFunction);
    // a - b - c - d - service, with "IOUnitLUN" placed on one of them.
    struct Chain {
        RegistryTree tree;
        RegistryEntry a = tree.AddEntry(platform::kNoRegistryEntry, "a");
        RegistryEntry b = tree.AddEntry(a, "b");
        RegistryEntry c = tree.AddEntry(b, "c");
        RegistryEntry d = tree.AddEntry(c, "d");
        RegistryEntry service = tree.AddEntry(d, "service");
    };
    const struct {
        const char* where;
        // Pointer to the Chain member that gets the property in this case.
        RegistryEntry Chain::*entry;
        uint16_t lun;
    } cases[] = {
        {"parent", &Chain::d, 4},
        {"grandparent", &Chain::c, 5},
        {"third entry up", &Chain::b, 6},
        {"fourth entry up: too far", &Chain::a, PNPManager::kNoLUNNumber},
    };
    for (const auto& c : cases) {
        Chain chain;
        // A row expecting 0xFFFF (no LUN) still stores the real number 9, so a value exists on the
        // entry that the search must not reach.
        chain.tree.SetProperty(chain.*(c.entry), "IOUnitLUN", RegistryValue::Number(c.lun == 0xFFFF ? 9 : c.lun));
        EXPECT_EQ(PNPManager::getLUNFromIORegistry(chain.tree, chain.service), c.lun) << c.where;
    }

    // Below an entry counts too.
    Chain beside;
    // A child of the parent, beside the service: the search also looks below each entry it climbs
    // to.
    const RegistryEntry below = beside.tree.AddEntry(beside.d, "below");
    beside.tree.SetProperty(below, "IOUnitLUN", RegistryValue::Number(7));
    EXPECT_EQ(PNPManager::getLUNFromIORegistry(beside.tree, beside.service), 7);

    // A value that is not a number is passed over for the next entry up.
    Chain chain;
    // A text value fails conversion at the parent (level 0 in the trace), and the search goes on
    // to the grandparent's number 8.
    chain.tree.SetProperty(chain.d, "IOUnitLUN", RegistryValue::Text("3"));
    chain.tree.SetProperty(chain.c, "IOUnitLUN", RegistryValue::Number(8));
    EXPECT_EQ(PNPManager::getLUNFromIORegistry(chain.tree, chain.service), 8);
    EXPECT_TRUE(trace.Contains("PNPManager::getLUNFromIORegistry() - Failed to convert IOUnitLUN value (level = 0"));

    // A service at the top has no entries above it.
    RegistryTree top;
    const RegistryEntry alone = top.AddEntry(platform::kNoRegistryEntry, "service");
    // The parent lookup fails when nothing is above the service, and the search ends with
    // kNoLUNNumber.
    EXPECT_EQ(PNPManager::getLUNFromIORegistry(top, alone), PNPManager::kNoLUNNumber);
    // The count covers the whole capture; three failed parent lookups are traced in all.
    EXPECT_EQ(trace.Count("PNPManager::getLUNFromIORegistry() - Failed to get the parent node (level = "), 3u);
}

TEST(PNPRegistryTexts, TheBSDNameComesFromBelowTheServiceElseFromItsParent)
{
    TraceCapture trace(UTrace::kTraceFunction);
    RegistryTree tree;
    UnitLayout unit;
    // An empty BSD name makes the lookup under the service fail, which forces the fallback to the
    // parent.
    unit.bsdName = "";
    const RegistryEntry service = AddUSB3Unit(tree, unit, "U1");
    std::wstring name;
    EXPECT_FALSE(GetBSDName(tree, service, name));
    EXPECT_TRUE(trace.Contains("GetBSDName() - Failed to get the name, trying the parent"));

    // A disk beside the service, below its parent.
    RegistryEntry parent = platform::kNoRegistryEntry;
    // GetParent returns 0 on success and writes the parent into its out argument.
    ASSERT_EQ(tree.GetParent(service, parent), 0);
    // The fallback searches below the parent, so a disk beside the service is found.
    const RegistryEntry beside = tree.AddEntry(parent, "IOMedia");
    tree.SetProperty(beside, "BSD Name", RegistryValue::Text("disk9"));
    EXPECT_TRUE(GetBSDName(tree, service, name));
    EXPECT_EQ(name, L"disk9");
    EXPECT_TRUE(trace.Contains("GetBSDName() - BSD name is disk9"));

    // A root entry has no parent, so the fallback itself fails and leaves its own trace.
    const RegistryEntry top = tree.AddEntry(platform::kNoRegistryEntry, "lonely");
    EXPECT_FALSE(GetBSDName(tree, top, name));
    EXPECT_TRUE(trace.Contains("GetBSDName() - Failed to get parent entry"));
}

TEST(PNPRegistryTexts, AFailedPathReadGivesTheSyntheticPathUnlessTheEntryIDFailsToo)
{
    TraceCapture trace(UTrace::kTraceFunction);
    RegistryTree tree;
    const RegistryEntry service = AddUSB3Unit(tree, Unit(1), "USB9");
    // The id gives the built path used when the path read fails: the product, 0X, then 10.
    tree.SetEntryID(service, 0x10);
    // The path read fails with EIO and leaves the partial text in the out argument.
    tree.FailPath(service, EIO, "IOService:/partial");

    // With only the path read failing, the status is 0, and the built path serves as both registry
    // and device path and starts the connection id.
    Texts texts = TextsOf(tree, service);
    EXPECT_EQ(texts.pathStatus, 0);
    EXPECT_EQ(texts.registryPath, "com_MovraMovra Disk0X10");
    EXPECT_EQ(texts.devicePath, "com_MovraMovra Disk0X10");
    EXPECT_EQ(texts.connectionID, "com_MovraMovra Disk0X10#USB9&#");

    // Now the id fails too, so nothing can be built: the EIO status and the partial text come
    // back, the device path read fails, and the connection id is empty.
    tree.FailEntryID(service, EBADF);
    texts = TextsOf(tree, service);
    EXPECT_EQ(texts.pathStatus, EIO);
    EXPECT_EQ(texts.registryPath, "IOService:/partial");
    EXPECT_EQ(texts.devicePath, "<failed>");
    EXPECT_EQ(texts.connectionID, "");
    EXPECT_TRUE(trace.Contains("PNPManager::GetIORegistryEntryPath - Error getting Registry Entry ID"));
    // The 5 in these traces is the EIO value set above.
    EXPECT_TRUE(trace.Contains("PNPManager::getDevicePath - Error from IORegistryEntryGetPath 5"));
    EXPECT_TRUE(trace.Contains("PNPManager::buildESAID - Error from IORegistryEntryGetPath 5"));

    // A path too long for the registry's buffer is a failed read.
    RegistryTree deep;
    RegistryEntry at = platform::kNoRegistryEntry;
    // Sixty nested "Entry@n" names make a path longer than the registry's buffer.
    for (int i = 0; i < 60; ++i)
        at = deep.AddEntry(at, "Entry@" + std::to_string(i));
    // The failing id rules out the built path, so the length error reaches the caller.
    deep.FailEntryID(at, EBADF);
    std::string path;
    EXPECT_EQ(PNPManager::GetIORegistryEntryPath(deep, at, path), ENAMETOOLONG);
    // The returned text is cut to one byte short of the buffer size.
    EXPECT_EQ(path.size(), PNPManager::kRegistryPathBytes - 1);
}

// ---------------------------------------------------------------- the Linux registry's shapes

TEST(PNPRegistryTexts, TheLinuxShapesCarryTheBusWordsOfTheDeviceCode)
{
    // The sysfs tree is written under a temporary root.
    TempRoot root;
    SysfsTree sysfs(root);
    const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1";
    // The USB serial given here becomes the first field of that disk's connection id.
    sysfs.AddUSBDevice(usb, "USBSER01");
    // The last field of 6:0:0:2 is the LUN, which gives lun 2 and the &2 in the id.
    SysfsTree::ScsiDevice device = SysfsTree::Device("6:0:0:2", usb + "/2-1:1.0/host6/target6:0:0", "sdb");
    device.serial = "DX0000000200001";
    sysfs.AddScsiDevice(device);
    const std::string fw = "/sys/devices/pci0000:00/0000:03:00.0/fw1";
    // The id uses the 14 characters after the 0x of this guid: 00d04b0c000123.
    sysfs.WriteFile(fw + "/guid", "0x00d04b0c00012345\n");
    sysfs.AddScsiDevice(SysfsTree::Device("7:0:0:0", fw + "/fw1.0/host7/target7:0:0", "sdc"));
    // A session folder on the host's path marks the disk below it as iSCSI; its LUN 1 from 8:0:0:1
    // gives &1.
    sysfs.MakeFolder("/sys/devices/platform/host8/session3/iscsi_session/session3");
    sysfs.AddScsiDevice(SysfsTree::Device("8:0:0:1", "/sys/devices/platform/host8/session3/target8:0:0", "sdd"));
    device = SysfsTree::Device("9:0:0:0", "/sys/devices/pci0000:00/0000:05:00.0/host9/target9:0:0", "sde");
    device.model = "Movra Bolt Duo";
    // The Thunderbolt shape is recognised through the host driver together with the model.
    device.hostDriver = "movra_thunderbolt";
    sysfs.AddScsiDevice(device);
    device = SysfsTree::Device("2:0:0:0", "/sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0", "sda");
    // The ata path and this model give the esata- form of the id, with LUN 0.
    device.model = "Movra XSAT";
    sysfs.AddScsiDevice(device);

    platform::SysfsServiceRegistry registry("MOVRA");
    std::vector<RegistryEntry> services;
    ASSERT_EQ(registry.GetMatchingServices(services), 0);
    // One service for each of the five SCSI devices added.
    ASSERT_EQ(services.size(), 5u);
    // Keyed by BSD name, so the test does not depend on the order the registry lists services in.
    std::map<std::string, Texts> byDisk;
    for (RegistryEntry service : services) {
        const Texts texts = TextsOf(registry, service);
        byDisk[texts.bsdName] = texts;
    }

    // Bus words are compared in lower case, so the casing of the device path does not matter.
    const auto lower = [](const std::string& text) { return toNarrowString(Utils::ToLowerWide(toWideString(text))); };
    EXPECT_THAT(lower(byDisk["sdb"].devicePath), HasSubstr("/iousb"));
    EXPECT_EQ(byDisk["sdb"].connectionID, kClass + "#USBSER01&2#");
    EXPECT_EQ(byDisk["sdb"].lun, 2);
    EXPECT_EQ(byDisk["sdb"].serial, "DX0000000200001");
    EXPECT_THAT(lower(byDisk["sdc"].devicePath), HasSubstr("firewire"));
    EXPECT_EQ(byDisk["sdc"].connectionID, kClass + "#00d04b0c000123&0#");
    EXPECT_THAT(lower(byDisk["sdd"].devicePath), HasSubstr("iscsi"));
    EXPECT_EQ(byDisk["sdd"].connectionID, kClass + "#&1#");
    EXPECT_THAT(lower(byDisk["sde"].devicePath), HasSubstr("thunderbolt"));
    EXPECT_THAT(byDisk["sde"].registryPath, HasSubstr("com_movra_SCSI_ThunderBoltControllerBD0X"));
    EXPECT_THAT(lower(byDisk["sda"].devicePath), HasSubstr("esata"));
    EXPECT_EQ(byDisk["sda"].connectionID, "esata-" + kClass + "#&0#");
}

}  // namespace
}  // namespace pnptest
