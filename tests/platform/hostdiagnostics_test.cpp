// The host's contributions to a diagnostics archive on Linux: the SCSI
// device listing from a sysfs tree the test builds, the system log file, and
// the journal export through a stand-in journalctl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/HostDiagnostics.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void Put(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// An executable script at the host path under the root.
void PutTool(const TempRoot& root, const std::string& hostPath, const std::string& body)
{
    Put(root.Path(hostPath), "#!/bin/sh\n" + body);
    ASSERT_EQ(chmod(root.Path(hostPath).c_str(), 0755), 0);
}

TEST(HostDiagnostics, TheScsiListingHasOneBlockPerDeviceFromSysfs)
{
    TempRoot root;
    platform::LinuxHostDiagnostics host;
    EXPECT_EQ(host.ScsiDevices(), "") << "no sysfs class at all";

    const std::string unit = root.Path("/sys/class/scsi_device/2:0:0:0/device");
    Put(unit + "/vendor", "MOVRA   \n");
    Put(unit + "/model", "SAN 8 Bay       \n");
    Put(unit + "/rev", "0102\n");
    Put(unit + "/type", "0\n");
    Put(unit + "/scsi_level", "7\n");
    Put(unit + "/state", "running\n");
    // The unit serial number page: header (qualifier and type, page 0x80,
    // 16-bit length), then the serial, padded.
    Put(unit + "/vpd_pg80", std::string("\x00\x80\x00\x10", 4) + "DX0000000200001 " + std::string(4, '\0'));
    fs::create_directories(unit + "/block/sdb");
    fs::create_directories(unit + "/scsi_generic/sg2");
    // A device with little to say, and names with control characters.
    const std::string other = root.Path("/sys/class/scsi_device/10:0:0:1/device");
    Put(other + "/vendor", "Odd\x01Name\n");
    Put(other + "/state", "offline");

    EXPECT_EQ(host.ScsiDevices(),
              "10:0:0:1\n"
              "    vendor: Odd?Name\n"
              "    state: offline\n"
              "2:0:0:0\n"
              "    vendor: MOVRA\n"
              "    model: SAN 8 Bay\n"
              "    rev: 0102\n"
              "    type: 0\n"
              "    scsi_level: 7\n"
              "    state: running\n"
              "    serial: DX0000000200001\n"
              "    block: sdb\n"
              "    generic: sg2\n");

    platform::LinuxHostDiagnostics::Limits limits;
    limits.maxDevices = 1;
    EXPECT_EQ(platform::LinuxHostDiagnostics(limits).ScsiDevices().rfind("10:0:0:1\n", 0), 0u);
    EXPECT_EQ(platform::LinuxHostDiagnostics(limits).ScsiDevices().find("2:0:0:0"), std::string::npos);
}

TEST(HostDiagnostics, TheSystemLogFileIsAPlainSyslogUnderTheRoot)
{
    TempRoot root;
    platform::LinuxHostDiagnostics host;
    EXPECT_EQ(host.SystemLogFile(), "");
    Put(root.Path("/elsewhere"), "not a log");
    fs::create_directories(root.Path("/var/log"));
    ASSERT_EQ(symlink(root.Path("/elsewhere").c_str(), root.Path("/var/log/syslog").c_str()), 0);
    EXPECT_EQ(host.SystemLogFile(), "") << "a link is not the log";
    fs::remove(root.Path("/var/log/syslog"));
    Put(root.Path("/var/log/syslog"), "log");
    EXPECT_EQ(host.SystemLogFile(), root.Path("/var/log/syslog"));
}

TEST(HostDiagnostics, TheJournalExportAsksForRecentLinesAndIsBounded)
{
    TempRoot root;
    EXPECT_EQ(platform::LinuxHostDiagnostics().JournalExport(), "") << "no journalctl";

    PutTool(root, "/usr/bin/journalctl", "echo \"$@\" > \"$0.args\"\nprintf 'line one\\nline two\\n'\n");
    EXPECT_EQ(platform::LinuxHostDiagnostics().JournalExport(), "line one\nline two\n");
    const std::vector<uint8_t> args = ReadFile(root.Path("/usr/bin/journalctl.args"));
    EXPECT_EQ(std::string(args.begin(), args.end()), "--no-pager --quiet --output=short-iso --lines=50000\n");

    // Output without end is cut at the bound, long before the time limit; a
    // tool that hangs is stopped at the time limit with what it wrote, long
    // before it would end. The limit leaves the tool time to write its line
    // however busy the machine.
    platform::LinuxHostDiagnostics::Limits limits;
    limits.journalBytes = 1000;
    limits.journalTime = std::chrono::milliseconds(60000);
    PutTool(root, "/usr/bin/journalctl", "exec yes 'a journal line'\n");
    auto start = Clock::now();
    EXPECT_EQ(platform::LinuxHostDiagnostics(limits).JournalExport().size(), 1000u);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

    limits.journalTime = std::chrono::milliseconds(1000);
    PutTool(root, "/usr/bin/journalctl", "echo started\nexec sleep 30\n");
    start = Clock::now();
    EXPECT_EQ(platform::LinuxHostDiagnostics(limits).JournalExport(), "started\n");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
