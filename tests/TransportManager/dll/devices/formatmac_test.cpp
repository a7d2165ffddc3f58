// Erasing and renaming a disk with the host's tools: the guard for the
// system disk, the medium check, unmounting first, the steps in order and
// stopping at the first that fails, a missing tool found before the disk is
// changed, and the partitions a rename tries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/FormatMac.h"
#include "blocklun_support.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"

namespace {

using Call = platform::FakeDiskTools::Call;
using blocklun::FakeHost;
using blocklun::Volume;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets a fresh fixture: a fake host with four disks. sdb has partitions 1 and 2, sdc has
// partition 1, nvme0n1 has none, and sda is the system disk. Tool calls and unmounts are recorded
// on mHost for the checks.
class FormatMacTest : public ::testing::Test {
protected:
    FormatMacTest()
    {
        mHost.disks.AddDisk("sdb", {{"sdb1", 1, "ext4"}, {"sdb2", 2, "vfat"}});
        mHost.disks.AddDisk("sdc", {{"sdc1", 1, "ext4"}});
        // nvme0n1 starts with no partitions. The format test expects its new first partition to be
        // named nvme0n1p1, with a 'p' between the disk name and the number.
        mHost.disks.AddDisk("nvme0n1");
        mHost.disks.AddDisk("sda", {{"sda1", 1, "ext4"}});
        // Marking sda as the system disk makes both Format and Rename answer -1 on it, before any
        // tool runs.
        mHost.disks.SetSystemDisk("sda");
    }

    // The fixture passes its host's services and leaves the fourth argument null. fixedSize and
    // skip default to false, so the size check runs unless a test asks otherwise.
    int Format(const char* disk, const char* name, bool fixedSize = false, bool skip = false)
    {
        return FormatMacDiskWithDefaults(disk, name, fixedSize, nullptr, skip, mHost.Services());
    }
    int Rename(const char* disk, const char* name) { return RenameMacDiskWithDefaults(disk, name, mHost.Services()); }

    FakeHost mHost;
};

TEST_F(FormatMacTest, ErasesTheDiskAfterUnmountingItsVolumes)
{
    TraceCapture cap(UTrace::kTraceSimple);
    mHost.disks.Mount(Volume("sdb1", "Old", "/media/old"));
    mHost.disks.Mount(Volume("sdc1", "Other", "/media/other"));
    // dm-0 is built on sdb2, so its mount counts as one of sdb's volumes. /media/other lives on
    // sdc and must stay mounted.
    mHost.disks.AddLogicalVolume("dm-0", {"sdb2"});
    mHost.disks.Mount(Volume("dm-0", "Crypt", "/media/crypt"));

    EXPECT_EQ(Format("sdb", "New Volume"), 0);
    // Only sdb's volumes are unmounted, in the order they were mounted. Both are unmounted before
    // either tool call.
    EXPECT_THAT(mHost.disks.Unmounted(), ElementsAre("/media/old", "/media/crypt"));
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"partition", {"sdb", "jhfs+"}},
                                                 Call{"mkfs", {"sdb1", "jhfs+", "New Volume"}}));
    // The traced geometry must agree with itself: 2097152 blocks × 512 bytes = 1073741824 bytes.
    EXPECT_TRUE(cap.Contains("/dev/sdb: mediasize=1073741824 B(ytes); sectorsize=512; blocks=2097152"));
    // One command line is traced per step, the partitioning and then the file system.
    EXPECT_EQ(cap.Count("FormatMacDiskWithDefaults() - command line is \""), 2u);

    // Either form makes the file system: a disk left without one is no
    // format.
    mHost.tools.ClearCalls();
    // The last argument set to true still yields both calls. The partition name is built with the
    // 'p' form for this disk.
    EXPECT_EQ(Format("nvme0n1", "Fast", false, true), 0);
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"partition", {"nvme0n1", "jhfs+"}},
                                                 Call{"mkfs", {"nvme0n1p1", "jhfs+", "Fast"}}));
}

TEST_F(FormatMacTest, TheStepsStopAtTheFirstFailureAndAnswerItsStatus)
{
    // The first partitioning call answers 4. The format returns that status and never reaches
    // mkfs.
    mHost.tools.ScriptPartition({4});
    EXPECT_EQ(Format("sdb", "Data"), 4);
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"partition", {"sdb", "jhfs+"}}));

    // A failing last step fails the format, whatever came before.
    mHost.tools.ClearCalls();
    // Partitioning succeeds, so both calls run, and the format still answers mkfs's
    // kToolUnavailable.
    mHost.tools.ScriptMakeFileSystem({platform::DiskTools::kToolUnavailable});
    EXPECT_EQ(Format("sdb", "Data"), platform::DiskTools::kToolUnavailable);
    EXPECT_EQ(mHost.tools.Calls().size(), 2u);
}

TEST_F(FormatMacTest, AMissingToolLeavesTheDiskAsItWas)
{
    mHost.disks.Mount(Volume("sdb1", "Old", "/media/old"));
    // The missing file-system tool is found before anything else. sdb1 stays mounted and no tool
    // is called.
    mHost.tools.SetMissingFormatTools({"/sbin/mkfs.hfsplus"});
    TraceCapture cap(UTrace::kTraceError);
    EXPECT_EQ(Format("sdb", "New"), platform::DiskTools::kToolUnavailable);
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
    EXPECT_THAT(mHost.disks.Unmounted(), IsEmpty());
    EXPECT_TRUE(cap.Contains("FormatMacDiskWithDefaults() - /sbin/mkfs.hfsplus cannot be run; the disk sdb is left as it was"));
}

// With the host's own tools: the partitioning tool is there, the file-system
// tool is not, and the partitioning tool never runs.
TEST_F(FormatMacTest, WithTheHostsToolsAMissingFileSystemToolKeepsThePartitionTable)
{
    // The stub script touches a file beside itself when run. The absence of the .ran file at the
    // end proves partitioning never started.
    TempRoot root;
    const std::string sgdisk = root.Path("/sbin/sgdisk");
    std::filesystem::create_directories(root.Path("/sbin"));
    std::ofstream(sgdisk) << "#!/bin/sh\ntouch \"$0.ran\"\n";
    ::chmod(sgdisk.c_str(), 0755);
    // Only the tools are the host's own; the disks are still the fake ones. fixedSize is true, so
    // the size check plays no part.
    platform::LinuxDiskTools tools;
    HostDiskServices services = mHost.Services();
    services.tools = &tools;

    EXPECT_EQ(FormatMacDiskWithDefaults("sdb", "New", true, nullptr, false, services),
              platform::DiskTools::kToolUnavailable);
    EXPECT_FALSE(std::filesystem::exists(sgdisk + ".ran"));
}

TEST_F(FormatMacTest, RefusesBeforeAnythingRuns)
{
    // Each case must answer -1, trace its message and leave the tool log empty.
    struct Case {
        const char* name;
        const char* disk;
        std::string volume;
        bool fixedSize;
        const char* trace;
    };
    platform::MediaGeometry tiny;
    tiny.blocks = 5;
    mHost.disks.AddDisk("sdd");
    // sdd's size query succeeds but reports 5 blocks, which is too small. sde's query fails with
    // EACCES, traced as errno 13. sdz was never added and traces errno 2.
    mHost.disks.SetMediaSize("sdd", 0, tiny);
    mHost.disks.AddDisk("sde");
    mHost.disks.SetMediaSize("sde", EACCES, tiny);
    // Mount returns a handle. Making its unmount fail with EBUSY gives the errno 16 case on sdc.
    const int stays = mHost.disks.Mount(Volume("sdc1", "Busy"));
    mHost.disks.SetUnmountError(stays, EBUSY);

    const Case cases[] = {
        {"the system disk", "sda", "X", false, "FormatMacDiskWithDefaults() - Failed format request on sda"},
        {"the system disk even without the size check", "sda", "X", true,
         "FormatMacDiskWithDefaults() - Failed format request on sda"},
        {"no disk name", "", "X", false, "FormatMacDiskWithDefaults() - Failed format request on "},
        {"a path for a name", "../sdb", "X", false, "Failed format request on ../sdb"},
        {"5 blocks", "sdd", "X", false, "Failed to open disk sdd for size check.  errno = 19"},
        {"an unreadable medium", "sde", "X", false, "Failed to open disk sde for size check.  errno = 13"},
        {"a missing disk", "sdz", "X", false, "Failed to open disk sdz for size check.  errno = 2"},
        {"a volume that stays mounted", "sdc", "X", false, "Failed to unmount /media/sdc1 from sdc.  errno = 16"},
        {"a name the tools cannot take", "sdb", std::string(kMaxVolumeNameBytes + 1, 'n'), false,
         "The volume name is longer than 255 bytes"},
    };
    // The tool log is never cleared in this loop. A call from any earlier case would also fail
    // every later case's empty check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture cap(UTrace::kTraceError);
        EXPECT_EQ(Format(c.disk, c.volume.c_str(), c.fixedSize), -1);
        EXPECT_TRUE(cap.Contains(c.trace));
        EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
    }
    EXPECT_EQ(Format(nullptr, "X"), -1);

    // The fixed-size flag skips only the size check.
    EXPECT_EQ(Format("sdd", "X", true), 0);
    EXPECT_EQ(mHost.tools.Calls().size(), 2u);
}

// Rename walks partitions 4, 3, 2 and 1 in that order and stops at the first relabel that answers
// 0.
TEST_F(FormatMacTest, RenamingTriesPartitionsFourToOne)
{
    mHost.disks.AddDisk("sdf", {{"sdf1", 1, "ext4"}, {"sdf2", 2, "vfat"}, {"sdf3", 3, "exfat"}, {"sdf4", 4, "hfsplus"}});
    // sdf4's relabel answers kToolUnavailable and sdf3's answers 0, so exactly two calls are made.
    // The name with a quote and $(x) reaches the tool as one unchanged argument.
    mHost.tools.ScriptRelabel({platform::DiskTools::kToolUnavailable, 0});
    EXPECT_EQ(Rename("sdf", "a\"b$(x)"), 0);
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"relabel", {"sdf4", "hfsplus", "a\"b$(x)"}},
                                                 Call{"relabel", {"sdf3", "exfat", "a\"b$(x)"}}));

    // Partitions the disk does not have are skipped; all failing gives the
    // last status.
    mHost.tools.ClearCalls();
    // sdb has no partitions 4 or 3. sdb2 answers 7 and sdb1 answers 5, so the rename returns 5,
    // the last status.
    mHost.tools.ScriptRelabel({7, 5});
    EXPECT_EQ(Rename("sdb", "Name"), 5);
    EXPECT_THAT(mHost.tools.Calls(), ElementsAre(Call{"relabel", {"sdb2", "vfat", "Name"}},
                                                 Call{"relabel", {"sdb1", "ext4", "Name"}}));

    mHost.tools.ClearCalls();
    mHost.disks.AddDisk("sdg", {{"sdg3", 3, "ext4"}});
    // sdg3 is the only partition and answers 6. The attempts on partitions 2 and 1 come after it,
    // so 6 is not what comes back.
    mHost.tools.ScriptRelabel({6});
    EXPECT_EQ(Rename("sdg", "Name"), 1);  // partition 1 is missing: the last attempt

    mHost.tools.ClearCalls();
    // The system disk and an overlong name are both refused before any relabel runs.
    EXPECT_EQ(Rename("sda", "Name"), -1);
    EXPECT_EQ(Rename("sdb", std::string(kMaxVolumeNameBytes + 1, 'n').c_str()), -1);
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
}

}  // namespace
