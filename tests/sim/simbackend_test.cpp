// Simulated units in place of the host's: the units file, the registry built
// from it (services, their properties, their pass-throughs) and what a
// changed file does to units that stay, go and come.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ServiceRegistryBackend.h"
#include "sim/SimTransports.h"
#include "sim/SimulatedBackend.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TraceCapture.h"

namespace {

using platform::RegistryEntry;
using platform::RegistrySearch;
using platform::RegistryValue;

// Writes beside the target and renames over it, so the registry, when it rereads the file, finds
// either the old text or the new, never a half-written one.
void Write(const std::string& path, const std::string& text)
{
    const std::string next = path + ".new";
    std::ofstream(next, std::ios::trunc) << text;
    std::filesystem::rename(next, path);
}

// Looks in the entry and its children first, then in its parents; a number comes back as decimal
// text, and a property neither search reports comes back as "(none)".
std::string Property(platform::VendorServiceRegistry& registry, RegistryEntry entry, const char* name)
{
    RegistryValue value;
    if (registry.SearchProperty(entry, name, RegistrySearch::kEntryAndChildren, value) ||
        registry.SearchProperty(entry, name, RegistrySearch::kEntryAndParents, value))
        return value.isNumber ? std::to_string(value.number) : value.text;
    return "(none)";
}

// The unit's INQUIRY vendor, over the service's pass-through; empty when the
// command failed.
std::string InquiryVendor(platform::ScsiPassThrough& passThrough)
{
    // A six-byte INQUIRY asking for 96 bytes.
    uint8_t cdb[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t data[96] = {};
    platform::ScsiCommand command;
    command.cdb = cdb;
    command.cdbLength = sizeof cdb;
    command.direction = platform::ScsiDataDirection::kIn;
    command.buffer = data;
    command.bufferSize = sizeof data;
    // Fewer than 16 bytes cannot hold the vendor field, which sits at bytes 8 to 15.
    if (passThrough.Execute(command) != 0 || command.transferred < 16)
        return std::string();
    std::string vendor(reinterpret_cast<const char*>(data + 8), 8);
    // Trailing spaces are cut; a field of eight spaces gives npos, and npos + 1 wraps to 0, so the
    // result is empty.
    return vendor.substr(0, vendor.find_last_not_of(' ') + 1);
}

// A subpage of mode page 0x3A over the service's pass-through; empty when the
// command failed.
std::vector<uint8_t> ModePage(platform::ScsiPassThrough& passThrough, uint8_t subpage)
{
    std::vector<uint8_t> data(1400);
    // MODE SENSE(10) with DBD set; the allocation length is the buffer's 1400 bytes, big-endian in
    // bytes 7 and 8, here 0x05 and 0x78.
    uint8_t cdb[10] = {0x5A, 0x08, 0x3A, subpage, 0, 0, 0, static_cast<uint8_t>(data.size() >> 8),
                       static_cast<uint8_t>(data.size()), 0};
    platform::ScsiCommand command;
    command.cdb = cdb;
    command.cdbLength = sizeof cdb;
    command.direction = platform::ScsiDataDirection::kIn;
    command.buffer = data.data();
    command.bufferSize = static_cast<uint32_t>(data.size());
    if (passThrough.Execute(command) != 0)
        return {};
    // The page keeps only the bytes that arrived.
    data.resize(command.transferred);
    return data;
}

// Reads a big-endian 32-bit value at the offset, for example 00 00 05 DC gives 1500; there is no
// bounds check, so callers check the page is long enough first.
uint32_t Word(const std::vector<uint8_t>& page, size_t at)
{
    return static_cast<uint32_t>(page[at]) << 24 | static_cast<uint32_t>(page[at + 1]) << 16 |
           static_cast<uint32_t>(page[at + 2]) << 8 | page[at + 3];
}

TEST(SimUnitsFile, LinesGiveUnitsWithTheirDefaults)
{
    std::vector<sim::SimUnitEntry> units;
    std::string error;
    ASSERT_TRUE(sim::ParseUnitsFile("# the demo's units\n"
                                    "\n"
                                    "serial=DX0000000200007 bays=8 drives=7 luns=2 used=90 status=0x10 name=Studio\n"
                                    "  product=0x13   # all defaults\n"
                                    "product=5 bays=5 drives=0 luns=0\n",
                                    units, error))
        << error;
    // Comment lines, blank lines, leading spaces and trailing comments make no units, so five
    // lines give three.
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].serial, "DX0000000200007");
    // This line gives no product, so it comes from the serial.
    EXPECT_EQ(units[0].productId, 2);
    EXPECT_EQ(units[0].bays, 8u);
    EXPECT_EQ(units[0].drives, 7u);
    EXPECT_EQ(units[0].luns, 2u);
    EXPECT_EQ(units[0].usedPercent, 90u);
    EXPECT_EQ(units[0].status, 0x10u);
    EXPECT_EQ(units[0].name, "Studio");
    // Made from the product id and the unit's place in the file.
    EXPECT_EQ(units[1].serial, "DX0000001300002");
    // Unset keys take their defaults: four bays and four drives, one LUN, 25 percent used and the
    // name SimUnit.
    EXPECT_EQ(units[1].bays, 4u);
    EXPECT_EQ(units[1].drives, 4u);
    EXPECT_EQ(units[1].luns, 1u);
    EXPECT_EQ(units[1].usedPercent, 25u);
    EXPECT_EQ(units[1].name, "SimUnit");
    EXPECT_EQ(units[2].serial, "DX0000000500003");
    EXPECT_EQ(units[2].drives, 0u);
    EXPECT_EQ(units[2].luns, 0u);
}

TEST(SimUnitsFile, BadLinesAreNamed)
{
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"bays=0\n", "line 1: bays must be 4 to 12"},
        {"bays=3\n", "line 1: bays must be 4 to 12"},
        {"bays=13\n", "line 1: bays must be 4 to 12"},
        {"bays=4 drives=5\n", "line 1: more drives than bays"},
        {"luns=9\n", "line 1: luns must be 0 to 8"},
        {"used=101\n", "line 1: used must be a percentage, 0 to 100"},
        {"used=-1\n", "line 1: used must be a percentage, 0 to 100"},
        {"product=0x1000\n", "line 1: the product id must be a number up to 0xFFF"},
        {"serial=DX0000000200007 product=3\n", "line 1: the product id is not the serial's"},
        {"serial=DX00000002000070\n", "line 1: the serial must be 1 to 15 letters and digits"},
        {"serial=../etc\n", "line 1: the serial must be 1 to 15 letters and digits"},
        {"name=a<b\n", "line 1: the name must be 1 to 63 letters, digits, '-', '_' or '.'"},
        {"bays\n", "line 1: \"bays\" is not key=value"},
        {"bays=2 bays=3\n", "line 1: \"bays\" given twice"},
        {"\n#\nfans=2\n", "line 3: unknown key \"fans\""},
        {"product=2\nserial=DX0000000200001\n", "line 2: serial DX0000000200001 is already used"},
    };
    // Each text is one bad file; the error names the bad line, counting blank and comment lines,
    // as the third-line fans case shows. In the last case product 2 in first place makes
    // DX0000000200001, so the second line's explicit serial is already taken.
    for (const auto& one : cases) {
        std::vector<sim::SimUnitEntry> units;
        std::string error;
        EXPECT_FALSE(sim::ParseUnitsFile(one.text, units, error)) << one.text;
        EXPECT_EQ(error, one.error) << one.text;
    }
}

class SimulatedRegistryTest : public ::testing::Test {
protected:
    // Finds a service by its INQUIRY Unit Serial Number property, or gives kNoRegistryEntry.
    RegistryEntry ServiceOf(const std::string& serial)
    {
        std::vector<RegistryEntry> services;
        EXPECT_EQ(mRegistry.GetMatchingServices(services), 0);
        for (RegistryEntry service : services)
            if (Property(mRegistry, service, "INQUIRY Unit Serial Number") == serial)
                return service;
        return platform::kNoRegistryEntry;
    }
    // A match is also when the registry takes in a rewritten units file, so tests call this for
    // that alone.
    size_t ServiceCount()
    {
        std::vector<RegistryEntry> services;
        EXPECT_EQ(mRegistry.GetMatchingServices(services), 0);
        return services.size();
    }

    // Captures simple trace lines so tests can look for the registry's messages.
    TraceCapture mTrace{UTrace::kTraceSimple};
    TempFolder mFolder;
    std::string mFile = mFolder.File("units.conf");
    // Members start in declared order, so the folder exists before mFile is named in it and the
    // registry is built on that path; MOVRA is the vendor the simulated units give in INQUIRY.
    sim::SimulatedRegistry mRegistry{mFile, "MOVRA"};
};

TEST_F(SimulatedRegistryTest, EachUnitIsAServiceThatOpensToItsOwnUnit)
{
    Write(mFile, "serial=DX0000001300001 name=Alpha\nserial=DX0000001300002 bays=5\n");
    ASSERT_EQ(ServiceCount(), 2u);
    const RegistryEntry alpha = ServiceOf("DX0000001300001");
    const RegistryEntry beta = ServiceOf("DX0000001300002");
    ASSERT_NE(alpha, platform::kNoRegistryEntry);
    ASSERT_NE(beta, platform::kNoRegistryEntry);

    // Paths of their own, and disk names no host has.
    std::string alphaPath;
    std::string betaPath;
    ASSERT_EQ(mRegistry.GetPath(alpha, alphaPath), 0);
    ASSERT_EQ(mRegistry.GetPath(beta, betaPath), 0);
    // The host and target numbers follow each unit's place in the file, 0 for the first and 1 for
    // the second.
    EXPECT_EQ(alphaPath, "IOService:/Linux/scsi_host@0/scsi@0/IOSCSITargetDevice@0,0/IOSCSILogicalUnitNub@0/"
                         "com_Quellstone_driver_VendorSpecificType00");
    EXPECT_EQ(betaPath, "IOService:/Linux/scsi_host@1/scsi@1/IOSCSITargetDevice@1,0/IOSCSILogicalUnitNub@0/"
                        "com_Quellstone_driver_VendorSpecificType00");
    EXPECT_EQ(Property(mRegistry, alpha, "BSD Name"), "qvsim0");
    EXPECT_EQ(Property(mRegistry, beta, "BSD Name"), "qvsim1");
    EXPECT_EQ(Property(mRegistry, alpha, "SCSI Logical Unit Number"), "0");

    // Opening gives the unit's pass-through, answering with the vendor the
    // service looks for.
    platform::ServiceConnection connection;
    ASSERT_EQ(mRegistry.Open(beta, connection), 0);
    ASSERT_TRUE(connection.passThrough);
    EXPECT_EQ(InquiryVendor(*connection.passThrough), "MOVRA");
    ASSERT_NE(mRegistry.Unit("DX0000001300002"), nullptr);
    // Only the unit that was opened and sent the INQUIRY has recorded commands.
    EXPECT_FALSE(mRegistry.Unit("DX0000001300002")->Commands().empty());
    EXPECT_TRUE(mRegistry.Unit("DX0000001300001")->Commands().empty());

    const sim::UnitModel model = mRegistry.Unit("DX0000001300002")->Snapshot();
    EXPECT_EQ(model.mBays.size(), 5u);
    // The default 25 percent used traced: 25 percent of 5,000,000,000,000 is 1,250,000,000,000,
    // and the rest, 3,750,000,000,000, is free.
    EXPECT_EQ(model.mCapacity.mTotalProtected, 5000000000000ull);
    EXPECT_EQ(model.mCapacity.mUsedProtected, 1250000000000ull);
    EXPECT_EQ(model.mCapacity.mFreeProtected, 3750000000000ull);
    EXPECT_EQ(model.mCapacity.mTotalUnprotected, 10000000000000ull);
    ASSERT_EQ(model.mLuns.size(), 1u);
    EXPECT_EQ(model.mLuns[0].mTotalCapacity, 5000000000000ull);
    EXPECT_EQ(mRegistry.Unit("DX0000001300001")->Snapshot().mName, "Alpha");
    // The record of commands is dropped at every match.
    ServiceCount();
    EXPECT_TRUE(mRegistry.Unit("DX0000001300002")->Commands().empty());
}

TEST_F(SimulatedRegistryTest, AChangedFileChangesUnitsThatStayAndPlugsOthersInAndOut)
{
    Write(mFile, "serial=DX0000001300001\nserial=DX0000001300002\n");
    ASSERT_EQ(ServiceCount(), 2u);
    const RegistryEntry alpha = ServiceOf("DX0000001300001");
    platform::ServiceConnection gone;
    ASSERT_EQ(mRegistry.Open(ServiceOf("DX0000001300002"), gone), 0);
    // Bay 3's drive serial is kept to check later that the same drive comes back when the bay is
    // filled again.
    const std::string drive = mRegistry.Unit("DX0000001300001")->Snapshot().mBays[3].mDrive.mSerial;

    Write(mFile, "serial=DX0000001300001 drives=3 luns=3 used=95 status=4 name=Filled\n"
                 "serial=DX0000001300003\n");
    // Still two: unit 2 left and unit 3 came.
    EXPECT_EQ(ServiceCount(), 2u);
    // The unit that stays keeps its service and takes its new state.
    EXPECT_EQ(ServiceOf("DX0000001300001"), alpha);
    sim::UnitModel model = mRegistry.Unit("DX0000001300001")->Snapshot();
    ASSERT_EQ(model.mBays.size(), 4u);
    EXPECT_TRUE(model.mBays[2].mHasDrive);
    // With drives=3, bay 2 keeps its drive and bay 3 loses its own.
    EXPECT_FALSE(model.mBays[3].mHasDrive);
    EXPECT_EQ(model.mCapacity.mUsedProtected, 3800000000000ull);
    EXPECT_EQ(model.mLuns.size(), 3u);
    EXPECT_EQ(model.mStatus, 4u);
    EXPECT_EQ(model.mName, "Filled");
    // The unit that went is unplugged: its open pass-through lost its link.
    EXPECT_EQ(mRegistry.Unit("DX0000001300002"), nullptr);
    // The pass-through opened before the change now fails its INQUIRY, which InquiryVendor turns
    // into an empty string.
    EXPECT_EQ(InquiryVendor(*gone.passThrough), "");
    EXPECT_NE(ServiceOf("DX0000001300003"), platform::kNoRegistryEntry);
    // Serials come back in the file's order.
    EXPECT_EQ(mRegistry.Serials(), (std::vector<std::string>{"DX0000001300001", "DX0000001300003"}));

    // The drive put back is the drive that was pulled.
    Write(mFile, "serial=DX0000001300001\nserial=DX0000001300003\n");
    ServiceCount();
    model = mRegistry.Unit("DX0000001300001")->Snapshot();
    EXPECT_TRUE(model.mBays[3].mHasDrive);
    EXPECT_EQ(model.mBays[3].mDrive.mSerial, drive);

    // A bad file changes nothing, and the trace says why.
    Write(mFile, "serial=DX0000001300001 drives=9\n");
    EXPECT_EQ(ServiceCount(), 2u);
    EXPECT_TRUE(mTrace.Contains("line 1: more drives than bays")) << mTrace.Lines().size();
    EXPECT_TRUE(mRegistry.Unit("DX0000001300001")->Snapshot().mBays[3].mHasDrive);
}

// A host shows the bays of the basic slot page as many as the model has; a
// unit with other bays says in its firmware page (the extended feature table
// at 186, bit 0x80000000, and in it, at 202, bit 0x2) that it lists them on
// the extended slot page.
TEST_F(SimulatedRegistryTest, AUnitWhoseBaysAreNotItsModelsListsThemOnTheExtendedSlotPage)
{
    // Each case gives one unit; extended is whether its bays differ from its model's own, and bays
    // is what the slot pages must report.
    const struct {
        const char* serial;
        const char* line;
        bool extended;
        uint8_t bays;
    } cases[] = {
        {"DX0000001300001", "serial=DX0000001300001", false, 4},
        {"DX0000001300002", "serial=DX0000001300002 bays=8 drives=5", true, 8},
        {"DX0000001300003", "serial=DX0000001300003 bays=12", true, 12},
        // A five-bay model: five bays are its own, four are not.
        {"DX0000000500004", "serial=DX0000000500004 bays=5", false, 5},
        {"DX0000000500005", "serial=DX0000000500005 bays=4", true, 4},
    };
    std::string file;
    for (const auto& one : cases)
        file += std::string(one.line) + "\n";
    Write(mFile, file);
    for (const auto& one : cases) {
        platform::ServiceConnection connection;
        ASSERT_EQ(mRegistry.Open(ServiceOf(one.serial), connection), 0) << one.line;
        const std::vector<uint8_t> firmware = ModePage(*connection.passThrough, 0x08);
        ASSERT_GE(firmware.size(), 206u) << one.line;
        // The unit counts as listing on the extended page only when both bits are set.
        EXPECT_EQ((Word(firmware, 186) & 0x80000000u) && (Word(firmware, 202) & 0x2u), one.extended) << one.line;
        const std::vector<uint8_t> slots = ModePage(*connection.passThrough, 0x03);
        ASSERT_GE(slots.size(), 5u) << one.line;
        // The basic slot page gives the bay count at byte 4.
        EXPECT_EQ(slots[4], one.bays) << one.line;
        if (one.extended) {
            // The extended slot page, subpage 0x35, gives it at byte 8.
            const std::vector<uint8_t> slots2 = ModePage(*connection.passThrough, 0x35);
            ASSERT_GE(slots2.size(), 12u) << one.line;
            EXPECT_EQ(slots2[8], one.bays) << one.line;
        }
    }
}

// A unit keeps its bays: a line that changes them brings another unit of the
// new size to the host, and the one there goes away.
TEST_F(SimulatedRegistryTest, AUnitWhoseBaysChangeIsAnotherUnit)
{
    // The four-bay unit is opened, and its path kept, before the line changes its bays.
    Write(mFile, "serial=DX0000001300001 name=Alpha\n");
    const RegistryEntry four = ServiceOf("DX0000001300001");
    platform::ServiceConnection was;
    ASSERT_EQ(mRegistry.Open(four, was), 0);
    ASSERT_EQ(InquiryVendor(*was.passThrough), "MOVRA");
    std::string wasPath;
    ASSERT_EQ(mRegistry.GetPath(four, wasPath), 0);

    Write(mFile, "serial=DX0000001300001 bays=8 name=Alpha\n");
    const RegistryEntry eight = ServiceOf("DX0000001300001");
    ASSERT_NE(eight, platform::kNoRegistryEntry);
    std::string isPath;
    ASSERT_EQ(mRegistry.GetPath(eight, isPath), 0);
    // The eight-bay unit is a new service with a path of its own, and the old pass-through lost
    // its unit.
    EXPECT_NE(isPath, wasPath);
    EXPECT_EQ(InquiryVendor(*was.passThrough), "");
    EXPECT_TRUE(mTrace.Contains("SimulatedRegistry - Unit DX0000001300001 is unplugged"));

    platform::ServiceConnection is;
    ASSERT_EQ(mRegistry.Open(eight, is), 0);
    const std::vector<uint8_t> firmware = ModePage(*is.passThrough, 0x08);
    ASSERT_GE(firmware.size(), 206u);
    // The new unit has eight bays on a four-bay model, so its firmware page sets both extended
    // bits.
    EXPECT_TRUE((Word(firmware, 186) & 0x80000000u) && (Word(firmware, 202) & 0x2u));
    EXPECT_EQ(mRegistry.Unit("DX0000001300001")->Snapshot().mBays.size(), 8u);
    // The name carries over from the line even though the unit is new.
    EXPECT_EQ(mRegistry.Unit("DX0000001300001")->Snapshot().mName, "Alpha");
}

TEST(SimulatedBackend, TheEnvironmentSelectsTheSimulatedRegistry)
{
    TempFolder folder;
    const std::string file = folder.File("units.conf");
    Write(file, "serial=DX0000001300001\n");
    std::string error;
    // With the variable unset, installing succeeds but leaves the host's own registry in place.
    unsetenv(sim::kSimulateVariable);
    EXPECT_EQ(sim::InstallSimulatedBackendFromEnvironment(error), 0);
    EXPECT_EQ(dynamic_cast<sim::SimulatedRegistry*>(platform::MakeServiceRegistry("MOVRA").get()), nullptr);

    // A path to a file that does not exist fails with an error naming the units file, and installs
    // nothing.
    setenv(sim::kSimulateVariable, folder.File("missing.conf").c_str(), 1);
    EXPECT_NE(sim::InstallSimulatedBackendFromEnvironment(error), 0);
    EXPECT_NE(error.find("cannot read the units file"), std::string::npos) << error;
    EXPECT_EQ(dynamic_cast<sim::SimulatedRegistry*>(platform::MakeServiceRegistry("MOVRA").get()), nullptr);

    // A readable file installs the maker, so MakeServiceRegistry now builds a simulated registry
    // holding the file's one unit.
    setenv(sim::kSimulateVariable, file.c_str(), 1);
    EXPECT_EQ(sim::InstallSimulatedBackendFromEnvironment(error), 0) << error;
    std::unique_ptr<platform::VendorServiceRegistry> registry = platform::MakeServiceRegistry("MOVRA");
    auto* simulated = dynamic_cast<sim::SimulatedRegistry*>(registry.get());
    ASSERT_NE(simulated, nullptr);
    std::vector<RegistryEntry> services;
    EXPECT_EQ(simulated->GetMatchingServices(services), 0);
    EXPECT_EQ(services.size(), 1u);

    // Both are undone so the simulated maker does not reach other tests in the same process.
    unsetenv(sim::kSimulateVariable);
    platform::InstallServiceRegistryMaker(nullptr);
}

}  // namespace
