// The host's disk tools as they run: each tool under the test root is a
// script that writes down the arguments it was given, so the tests see the
// exact argument vector, a volume name that arrives as one argument whatever
// it holds, and the statuses of tools that fail or are missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/DiskTools.h"
#include "platform/Paths.h"
#include "tests/common/TempRoot.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Each test gets its own TempRoot; the tool paths that run and the device paths passed to them
// resolve under it, so the scripts written here are what runs.
class DiskToolsTest : public ::testing::Test {
protected:
    // A tool that writes its arguments, each ended by a NUL, and exits with
    // the status.
    void Tool(const std::string& path, int status = 0)
    {
        const std::string file = mRoot.Path(path);
        fs::create_directories(fs::path(file).parent_path());
        // Each argument goes out through printf '%s\0', so spaces, quotes and newlines inside one
        // cannot split or merge arguments; the list goes to the script's own path plus .args, and
        // the > truncates it, so the file holds only the latest run.
        std::ofstream(file) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\nexit "
                            << status << "\n";
        ::chmod(file.c_str(), 0755);
    }
    std::vector<std::string> ArgumentsOf(const std::string& path)
    {
        // A tool that never ran leaves no .args file, and the empty read gives an empty list;
        // every argument ends in a NUL, so nothing is left over after the loop.
        std::ifstream in(mRoot.Path(path) + ".args");
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string> arguments;
        std::string argument;
        for (char c : text.str()) {
            if (c == '\0') {
                arguments.push_back(argument);
                argument.clear();
            } else {
                argument += c;
            }
        }
        return arguments;
    }
    std::string Dev(const std::string& name) { return mRoot.Path("/dev/" + name); }

    TempRoot mRoot;
    platform::LinuxDiskTools mTools;
};

TEST_F(DiskToolsTest, PartitioningWritesOneGPTPartitionTypedForTheKind)
{
    Tool("/sbin/sgdisk");
    // sgdisk gets --clear, one partition 1 from the default start to the default end, and a type
    // code per kind: AF00 here, 0700 for exFAT; the command holds the tool's path and its four
    // arguments, hence five.
    const platform::DiskToolRun run = mTools.Partition("sdb", platform::FileSystemKind::kJournaledHFSPlus);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(ArgumentsOf("/sbin/sgdisk"), ElementsAre("--clear", "--new=1:0:0", "--typecode=1:AF00", Dev("sdb")));
    EXPECT_EQ(run.command.front(), mRoot.Path("/sbin/sgdisk"));
    EXPECT_EQ(run.command.size(), 5u);

    mTools.Partition("sdc", platform::FileSystemKind::kExFAT);
    EXPECT_THAT(ArgumentsOf("/sbin/sgdisk"), ElementsAre("--clear", "--new=1:0:0", "--typecode=1:0700", Dev("sdc")));

    // The tool's exit status comes back unchanged as the run's status.
    Tool("/sbin/sgdisk", 4);
    EXPECT_EQ(mTools.Partition("sdb", platform::FileSystemKind::kJournaledHFSPlus).status, 4);
}

TEST_F(DiskToolsTest, TheVolumeNameReachesTheToolAsOneArgument)
{
    Tool("/sbin/mkfs.hfsplus");
    // Quotes, $(...), backticks, a semicolon, a backslash and a leading dash: through a shell the
    // touch would create pwned, so its absence in both places shows no shell took part.
    const std::string name = "a\"b$(touch pwned) c;`id` -x\\ 'q'";
    const platform::DiskToolRun run =
        mTools.MakeFileSystem("sdb1", platform::FileSystemKind::kJournaledHFSPlus, name);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(ArgumentsOf("/sbin/mkfs.hfsplus"), ElementsAre("-J", "-b", "4096", "-v", name, Dev("sdb1")));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(mRoot.Path("/sbin/pwned")));

    Tool("/sbin/mkfs.vfat");
    // A label that reads like an option still lands as the value after -n.
    mTools.MakeFileSystem("sdb1", platform::FileSystemKind::kFAT32, "-n");
    EXPECT_THAT(ArgumentsOf("/sbin/mkfs.vfat"), ElementsAre("-F", "32", "-n", "-n", Dev("sdb1")));
}

TEST_F(DiskToolsTest, AKindOrFileSystemWithoutAToolAnswersTheToolsFailure)
{
    struct Case {
        const char* name;
        platform::DiskToolRun run;
    };
    Tool("/sbin/e2label");
    // The runs happen here, as the array is built; e2label exists, so its unwritten .args shows
    // that the device name with a path part was refused before any tool ran.
    const Case cases[] = {
        {"APFS has no Linux tool", mTools.MakeFileSystem("sdb1", platform::FileSystemKind::kAPFS, "x")},
        {"mkfs.hfsplus is not installed", mTools.MakeFileSystem("sdb1", platform::FileSystemKind::kJournaledHFSPlus, "x")},
        {"HFS+ has no relabel tool", mTools.Relabel("sdb1", "hfsplus", "x")},
        {"an unknown file system", mTools.Relabel("sdb1", "", "x")},
        {"a device that is no plain name", mTools.Relabel("../sdb1", "ext4", "x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run.status, platform::DiskTools::kToolUnavailable);
    }
    EXPECT_THAT(cases[0].run.command, IsEmpty());
    EXPECT_FALSE(fs::exists(mRoot.Path("/sbin/e2label.args")));
}

TEST_F(DiskToolsTest, AFormatFindsEveryMissingToolBeforeItRunsOne)
{
    using platform::FileSystemKind;
    const std::string sgdisk = mRoot.Path("/sbin/sgdisk");
    const std::string hfsplus = mRoot.Path("/sbin/mkfs.hfsplus");
    // Missing tools come as full paths under the root, the partitioning tool before the
    // file-system tool.
    EXPECT_THAT(mTools.MissingFormatTools(FileSystemKind::kJournaledHFSPlus), ElementsAre(sgdisk, hfsplus));
    Tool("/sbin/sgdisk");
    EXPECT_THAT(mTools.MissingFormatTools(FileSystemKind::kJournaledHFSPlus), ElementsAre(hfsplus));
    // A file that cannot be run is no tool.
    std::ofstream(hfsplus) << "#!/bin/sh\n";
    // The file written just above is new and so has no execute bit.
    EXPECT_THAT(mTools.MissingFormatTools(FileSystemKind::kJournaledHFSPlus), ElementsAre(hfsplus));
    Tool("/sbin/mkfs.hfsplus");
    EXPECT_THAT(mTools.MissingFormatTools(FileSystemKind::kJournaledHFSPlus), IsEmpty());
    EXPECT_THAT(mTools.MissingFormatTools(FileSystemKind::kExFAT), ElementsAre(mRoot.Path("/sbin/mkfs.exfat")));
    EXPECT_EQ(mTools.MissingFormatTools(FileSystemKind::kAPFS).size(), 1u);
    // Looking ran nothing.
    EXPECT_FALSE(fs::exists(sgdisk + ".args"));
}

TEST_F(DiskToolsTest, RelabellingPicksTheToolOfTheFileSystem)
{
    struct Case {
        const char* fileSystem;
        const char* tool;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"ext4", "/sbin/e2label", {Dev("sdb2"), "-New Name"}},
        {"ext2", "/sbin/e2label", {Dev("sdb2"), "-New Name"}},
        {"vfat", "/sbin/fatlabel", {"--", Dev("sdb2"), "-New Name"}},
        {"exfat", "/sbin/exfatlabel", {"--", Dev("sdb2"), "-New Name"}},
        {"ntfs", "/sbin/ntfslabel", {"--", Dev("sdb2"), "-New Name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        Tool(c.tool, 3);
        const platform::DiskToolRun run = mTools.Relabel("sdb2", c.fileSystem, "-New Name");
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(ArgumentsOf(c.tool), c.arguments);
    }
}

TEST_F(DiskToolsTest, RescanReportsWhyTheKernelCouldNotReadTheTable)
{
    // Rescan answers an errno: ENOENT while the device does not exist, ENOTTY once it is a regular
    // file that refuses a device request, EINVAL for a name that is no plain device name.
    EXPECT_EQ(mTools.Rescan("sdb"), ENOENT);
    fs::create_directories(mRoot.Path("/dev"));
    std::ofstream(Dev("sdb")) << "not a disk";
    EXPECT_EQ(mTools.Rescan("sdb"), ENOTTY);
    EXPECT_EQ(mTools.Rescan(".."), EINVAL);
}

}  // namespace
