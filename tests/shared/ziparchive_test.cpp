// The diagnostics archive writer and the host's logs that go into archives,
// read back by an independent zip reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "shared/HostLogs.h"
#include "shared/StringConversions.h"
#include "shared/ZipArchive.h"
#include "tests/common/DiagnosticsArchives.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The date minizip writes for an entry without one (all fields 0).
const std::array<int, 6> kNoDate{1980, 1, 0, 0, 0, 0};

// Stores the text's bytes unchanged at the path, so archive entries can be compared with the same
// string.
void Put(const std::string& path, const std::string& text)
{
    WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::wstring Wide(const std::string& text) { return toWideString(text); }

// Sets the file's modification time to the local calendar time.
void SetLocalTime(const std::string& path, int year, int month, int day, int hour, int minute, int second)
{
    struct tm local {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies on that date, so the stored wall-clock
    // time is the one requested.
    local.tm_isdst = -1;
    // The first element sets the access time and the second the modification time; both get the
    // same instant.
    const struct timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ZipArchive, EntriesAreDeflatedNamedByTheLastComponentAndDatedInLocalTime)
{
    TempFolder folder;
    fs::create_directories(folder.File("a/b"));
    Put(folder.File("a/b/unit.log"), "first unit file\n");
    SetLocalTime(folder.File("a/b/unit.log"), 2021, 3, 4, 5, 6, 8);
    // Numbered lines repeat most of their words, so 300000 bytes deflate to far less than half;
    // the size check below relies on this.
    std::string large;
    for (int i = 0; large.size() < 300000; ++i)
        large += "line " + std::to_string(i) + " of a long log\n";
    Put(folder.File("big.log"), large);
    // Shares the last component with a/b/unit.log, so the archive must keep two entries with the
    // same name.
    Put(folder.File("unit.log"), "same name, other folder");
    const std::string archivePath = folder.File("diags.zip");
    // The archive later holds only the five entries added below, which shows an existing file at
    // the path is replaced rather than appended to.
    Put(archivePath, "an older file at the path is replaced");

    ::testing::internal::CaptureStdout();
    {
        ZipArchive archive;
        ASSERT_EQ(archive.CreateZipFile(Wide(archivePath)), 0);
        EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("a/b/unit.log"))), 0);
        EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("big.log"))), 0);
        EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("unit.log"))), 0);
        // A missing file still answers 0 and leaves an empty, undated entry behind.
        EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("missing.txt"))), 0);
        // The second argument replaces the entry name that would otherwise come from the path's
        // last component.
        EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("big.log")), "renamed.log"), 0);
        EXPECT_EQ(archive.CloseZipFile(), 0);
    }
    // Only CreateZipFile prints; the adds and the close print nothing when they succeed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "creating " + archivePath + "\n");

    const ZipListing zip = ReadZip(archivePath);
    ASSERT_TRUE(zip.read);
    EXPECT_THAT(zip.Names(), ElementsAre("unit.log", "big.log", "unit.log", "missing.txt", "renamed.log"));
    for (const ZipEntry& entry : zip.entries) {
        // Method 8 is deflate in the zip format, even for the empty entry.
        EXPECT_EQ(entry.method, 8) << entry.name;
        EXPECT_FALSE(entry.hasExtra) << entry.name;
        EXPECT_FALSE(entry.hasComment) << entry.name;
    }
    EXPECT_EQ(zip.entries[0].content, "first unit file\n");
    // Zip times count seconds in steps of two, so the test uses an even second: 8 is stored as 4
    // and read back as 8.
    EXPECT_EQ(zip.entries[0].dateTime, (std::array<int, 6>{2021, 3, 4, 5, 6, 8}));
    EXPECT_EQ(zip.entries[1].content, large);
    EXPECT_LT(fs::file_size(archivePath), large.size() / 2) << "deflated";
    EXPECT_EQ(zip.entries[2].content, "same name, other folder");
    EXPECT_EQ(zip.entries[3].content, "");
    EXPECT_EQ(zip.entries[3].dateTime, kNoDate);
    EXPECT_EQ(zip.entries[4].content, large);
}

TEST(ZipArchive, WithoutAnOpenArchiveNothingIsWritten)
{
    TempFolder folder;
    Put(folder.File("unit.log"), "x");
    const std::string archivePath = folder.File("diags.zip");

    ::testing::internal::CaptureStdout();
    ZipArchive archive;
    // -104 is the answer for an add with no open archive, and such an add creates no file.
    EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("unit.log"))), -104) << "before CreateZipFile";
    EXPECT_FALSE(fs::exists(archivePath));
    ASSERT_EQ(archive.CreateZipFile(Wide(archivePath)), 0);
    EXPECT_EQ(archive.CloseZipFile(), 0);
    EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("unit.log"))), -104) << "after CloseZipFile";
    // GetPath returns the path given to the last CreateZipFile.
    EXPECT_EQ(archive.GetPath(), Wide(archivePath));

    // An archive that cannot be made: the path is remembered, adds answer
    // -104 and the close reports the library's error.
    const std::string nowhere = folder.File("no/such/folder/diags.zip");
    // The parent folders do not exist, so the open fails with -1.
    EXPECT_EQ(archive.CreateZipFile(Wide(nowhere)), -1);
    EXPECT_EQ(archive.GetPath(), Wide(nowhere));
    EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("unit.log"))), -104);
    // Closing after a failed create returns a nonzero library error instead of 0.
    EXPECT_NE(archive.CloseZipFile(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "creating " + archivePath + "\nerror opening " + nowhere +
                                                            "\nerror in closing " + nowhere + "\n");

    // The first archive was closed with no entries and still reads back as a valid empty zip.
    const ZipListing zip = ReadZip(archivePath);
    ASSERT_TRUE(zip.read);
    EXPECT_THAT(zip.entries, IsEmpty());
}

TEST(ZipArchive, TheDestructorClosesAnOpenArchive)
{
    TempFolder folder;
    Put(folder.File("unit.log"), "kept");
    ::testing::internal::CaptureStdout();
    {
        ZipArchive archive;
        // CloseZipFile is never called here, so the destructor has to finish the archive;
        // otherwise ReadZip could not read it.
        ASSERT_EQ(archive.CreateZipFile(Wide(folder.File("diags.zip"))), 0);
        ASSERT_EQ(archive.AddFileToZip(Wide(folder.File("unit.log"))), 0);
    }
    ::testing::internal::GetCapturedStdout();
    const ZipListing zip = ReadZip(folder.File("diags.zip"));
    ASSERT_TRUE(zip.read);
    ASSERT_EQ(zip.entries.size(), 1u);
    EXPECT_EQ(zip.entries[0].content, "kept");
}

// Links and special files planted where the archive or a log goes: the
// archive never writes through a link, and a log never brings another
// file's bytes (nor blocks on a pipe).
TEST(ZipArchive, LinksAndSpecialFilesAreNeverFollowed)
{
    TempFolder folder;
    Put(folder.File("secret"), "root only");
    // The archive path is a link to another file, and creating the archive there must fail.
    ASSERT_EQ(symlink(folder.File("secret").c_str(), folder.File("diags.zip").c_str()), 0);
    ASSERT_EQ(symlink(folder.File("secret").c_str(), folder.File("iscsid.log").c_str()), 0);
    ASSERT_EQ(mkfifo(folder.File("pipe.log").c_str(), 0600), 0);

    ::testing::internal::CaptureStdout();
    ZipArchive archive;
    EXPECT_EQ(archive.CreateZipFile(Wide(folder.File("diags.zip"))), -1);
    // 9 is the length of "root only", so the target was neither truncated nor overwritten.
    EXPECT_EQ(ReadFile(folder.File("secret")).size(), 9u) << "the link's target is untouched";

    ASSERT_EQ(archive.CreateZipFile(Wide(folder.File("real.zip"))), 0);
    // The linked log is still listed under its own name, but its content stays empty.
    EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("iscsid.log"))), 0);
    // Reading the FIFO would wait forever with no writer, so this test finishes only if the pipe's
    // content is never read.
    EXPECT_EQ(archive.AddFileToZip(Wide(folder.File("pipe.log"))), 0);
    EXPECT_EQ(archive.CloseZipFile(), 0);
    ::testing::internal::GetCapturedStdout();

    const ZipListing zip = ReadZip(folder.File("real.zip"));
    ASSERT_TRUE(zip.read);
    ASSERT_THAT(zip.Names(), ElementsAre("iscsid.log", "pipe.log"));
    EXPECT_EQ(zip.entries[0].content, "");
    EXPECT_EQ(zip.entries[1].content, "");
}

// ---------------------------------------------------------------- host logs

class HostLogsTest : public ::testing::Test {
protected:
    // The initiator and CLI logs are looked up under the temp root's /tmp, which must exist before
    // a test writes there.
    HostLogsTest() { fs::create_directories(mRoot.Path("/tmp")); }

    // The host's logs alone in a new archive, read back.
    ZipListing Collect(bool withSystemLog)
    {
        ::testing::internal::CaptureStdout();
        {
            ZipArchive archive;
            archive.CreateZipFile(Wide(mFolder.File("diags.zip")));
            TransportManagerCommon::AddSystemLogsToArchive(archive, withSystemLog);
            archive.CloseZipFile();
        }
        ::testing::internal::GetCapturedStdout();
        return ReadZip(mFolder.File("diags.zip"));
    }

    TempRoot mRoot;
    TempFolder mFolder{"archives"};
    // Supplies the host's system log path, journal text and device listing that
    // AddSystemLogsToArchive reads.
    StandInHostLogs mHost;
};

TEST_F(HostLogsTest, TheSystemLogInitiatorLogsAndDeviceListGoInInOrder)
{
    Put(mFolder.File("syslog"), "Jan  1 host kernel: sd 2:0:0:0\n");
    Put(mRoot.Path("/tmp/xtendsancli.log"), "cli log");
    Put(mRoot.Path("/tmp/iscsid.log"), "initiator log");
    // A system log file exists, so its text becomes system.log and the journal text is never
    // exported.
    mHost->Set(mFolder.File("syslog"), "journal, not used", "2:0:0:0\n    vendor: MOVRA\n");

    const ZipListing zip = Collect(true);
    ASSERT_TRUE(zip.read);
    // The order is fixed: system log, initiator log, CLI log, then the device listing.
    ASSERT_THAT(zip.Names(), ElementsAre("system.log", "iscsid.log", "xtendsancli.log", "ioreg.txt"));
    EXPECT_EQ(zip.entries[0].content, "Jan  1 host kernel: sd 2:0:0:0\n");
    EXPECT_EQ(zip.entries[1].content, "initiator log");
    EXPECT_EQ(zip.entries[2].content, "cli log");
    EXPECT_EQ(zip.entries[3].content, "2:0:0:0\n    vendor: MOVRA\n");
    EXPECT_EQ(mHost->JournalExports(), 0);
    // Any files made on the way must be removed once the archive is written.
    EXPECT_THAT(TempLeftovers(), IsEmpty());
}

TEST_F(HostLogsTest, WithoutALogFileTheJournalIsTheSystemLogAndAlwaysHasItsEntry)
{
    // With no log file path, the journal text takes the place of system.log.
    mHost->Set("", "2024-01-01T00:00:00 host kernel: hello\n", "");
    ZipListing zip = Collect(true);
    ASSERT_TRUE(zip.read);
    ASSERT_THAT(zip.Names(), ElementsAre("system.log"));
    EXPECT_EQ(zip.entries[0].content, "2024-01-01T00:00:00 host kernel: hello\n");

    // Even an empty journal produces a system.log entry, empty in this case.
    mHost->Set("", "", "");
    zip = Collect(true);
    ASSERT_THAT(zip.Names(), ElementsAre("system.log"));
    EXPECT_EQ(zip.entries[0].content, "");
    EXPECT_THAT(TempLeftovers(), IsEmpty());
}

TEST_F(HostLogsTest, WithoutTheFlagOnlyWhatExistsIsAdded)
{
    mHost->Set(mFolder.File("syslog"), "journal", "");
    // Without the flag, system.log is left out, an empty device listing adds no ioreg.txt, and no
    // /tmp logs exist here.
    EXPECT_THAT(Collect(false).entries, IsEmpty());

    mHost->Set(mFolder.File("syslog"), "journal", "2:0:0:0\n");
    EXPECT_THAT(Collect(false).Names(), ElementsAre("ioreg.txt"));
    // With the flag off, the journal is never exported.
    EXPECT_EQ(mHost->JournalExports(), 0);
}

TEST_F(HostLogsTest, AnInitiatorLogPlantedAsALinkBringsNothingElse)
{
    Put(mFolder.File("secret"), "root only");
    // The initiator log is a link to another file, which must not end up in the archive.
    ASSERT_EQ(symlink(mFolder.File("secret").c_str(), mRoot.Path("/tmp/iscsid.log").c_str()), 0);
    const ZipListing zip = Collect(false);
    ASSERT_THAT(zip.Names(), ElementsAre("iscsid.log"));
    // The entry keeps its name but none of the linked file's bytes.
    EXPECT_EQ(zip.entries[0].content, "");
}

}  // namespace
