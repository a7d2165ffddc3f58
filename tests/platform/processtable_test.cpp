// The host's process table: processes counted by command name (in a folder
// laid out as /proc, and in the host's own /proc whatever the root prefix),
// and the kernel's word size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/ProcessTable.h"
#include "tests/common/TempRoot.h"

namespace {

void AddProcess(const TempRoot& root, const std::string& folder, const char* comm)
{
    std::filesystem::create_directories(root.Path("/proc/" + folder));
    if (comm)
        std::ofstream(root.Path("/proc/" + folder + "/comm")) << comm << "\n";
}

TEST(LinuxProcessTableTest, CountsCommandNamesWithoutRegardToCaseUpToTheLimit)
{
    TempRoot root;
    AddProcess(root, "1", "systemd");
    AddProcess(root, "40", "QVService");
    AddProcess(root, "41", "qvservice");
    AddProcess(root, "42", "qvservice2");
    AddProcess(root, "43", nullptr);              // ended while we looked
    AddProcess(root, "self", "qvservice");        // not a process folder
    AddProcess(root, "44", "averyveryverylo");    // a long name, as the kernel keeps it

    platform::LinuxProcessTable table(root.Path("/proc"));
    EXPECT_EQ(table.CountProcessesNamed("qvservice", 10), 2);
    EXPECT_EQ(table.CountProcessesNamed("QVSERVICE", 10), 2);
    EXPECT_EQ(table.CountProcessesNamed("qvservice", 1), 1);
    EXPECT_EQ(table.CountProcessesNamed("qvserv", 10), 0);
    EXPECT_EQ(table.CountProcessesNamed("averyveryverylongname", 10), 1);
}

TEST(LinuxProcessTableTest, ATableThatCannotBeReadGivesMinusOne)
{
    TempRoot root;
    EXPECT_EQ(platform::LinuxProcessTable(root.Path("/proc")).CountProcessesNamed("qvservice", 2), -1);
    EXPECT_EQ(platform::LinuxProcessTable(root.Path("/proc")).OtherProcessNamed("qvservice"), 0);
}

// The other process of a name is any but the one the table's "self" names.
TEST(LinuxProcessTableTest, TheOtherProcessOfANameIsNotThisOne)
{
    TempRoot root;
    AddProcess(root, "7", "systemd");
    AddProcess(root, "8", "qvservice");
    std::filesystem::create_directory_symlink("8", root.Path("/proc/self"));
    platform::LinuxProcessTable table(root.Path("/proc"));
    EXPECT_EQ(table.OtherProcessNamed("qvservice"), 0);
    AddProcess(root, "9123", "QVService");
    EXPECT_EQ(table.OtherProcessNamed("qvservice"), 9123);
    EXPECT_EQ(table.OtherProcessNamed("systemd"), 7);
    EXPECT_EQ(table.OtherProcessNamed("qvserv"), 0);
}

// The kernel's processes are the host's: a root prefix without a /proc of its
// own changes nothing, and this very process is found.
TEST(LinuxProcessTableTest, TheHostsTableIsReadWhateverTheRootPrefix)
{
    std::ifstream comm("/proc/self/comm");
    std::string ownName;
    ASSERT_TRUE(std::getline(comm, ownName));
    TempRoot root;
    EXPECT_GE(platform::LinuxProcessTable().CountProcessesNamed(ownName, 2), 1);
}

TEST(LinuxProcessTableTest, TheKernelWordSizeComesFromTheMachineName)
{
    const std::pair<const char*, int> machines[] = {
        {"x86_64", 64}, {"aarch64", 64}, {"ppc64le", 64}, {"s390x", 64}, {"riscv64", 64},
        {"i686", 32},   {"armv7l", 32},  {"s390", 32},    {"", 0},
    };
    for (const auto& [machine, bits] : machines)
        EXPECT_EQ(platform::LinuxProcessTable::WordBitsOfMachine(machine), bits) << machine;
    // This host and this build agree.
    EXPECT_EQ(platform::LinuxProcessTable().KernelWordBits(), static_cast<int>(sizeof(void*) * 8));
}

}  // namespace
