/*
 * Exercises TWFile's open modes on real files in a per-test temporary folder. Each test prepares
 * bytes with plain streams, opens a TWFile, and checks the return code together with GetLastError,
 * GetFileSize and IsOpen. Codes are 0 on success or an errno value, except that a second Open on
 * an open file gives 1. The expected order is Open, then Read or Write, then Close. Some tests
 * break that order on purpose: writing a file opened for reading, reading after Close, and opening
 * twice.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "shared/StringConversions.h"
#include "shared/TWFile.h"
#include "tests/common/TempRoot.h"

namespace {

// Reads in binary so each comparison sees the exact bytes, with no newline translation.
std::string Contents(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before the
// next line opens the same file.
void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class TWFileTest : public ::testing::Test {
protected:
    // Path("") gives the folder with a trailing slash, which the wide-path test relies on.
    std::string Path(const char* name) { return mRoot.Folder() + "/" + name; }
    TempRoot mRoot;
};

TEST_F(TWFileTest, ReadModeRecordsTheSizeAndReadsToTheEnd)
{
    Put(Path("image.bin"), "0123456789");
    TWFile file;
    // A TWFile that was never opened reports size 0.
    EXPECT_EQ(file.GetFileSize(), 0);
    ASSERT_EQ(file.Open(Path("image.bin"), TWFile::eRead), 0);
    EXPECT_EQ(file.GetFileSize(), 10);

    char buffer[8];
    // Starting at 99 proves that each Read overwrote the count.
    uint32_t got = 99;
    // Of 10 bytes, the first read fills all 8 and the second gets the last 2. The third returns 0
    // with 0 bytes, so end of file is not an error.
    EXPECT_EQ(file.Read(buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, got), "01234567");
    EXPECT_EQ(file.Read(buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, got), "89");
    EXPECT_EQ(file.Read(buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 0u) << "end of file";

    uint32_t written = 99;
    // Writing to a file opened with eRead returns EBADF, sets written to 0 and keeps EBADF as the
    // last error until Close resets it to 0.
    EXPECT_EQ(file.Write("x", 1, &written), EBADF) << "not open for writing";
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(file.GetLastError(), EBADF);
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(file.GetLastError(), 0);
    EXPECT_FALSE(file.IsOpen());
    // After Close, Read also clears the count instead of leaving the previous 2.
    EXPECT_EQ(file.Read(buffer, sizeof buffer, &got), EBADF);
    EXPECT_EQ(got, 0u);
}

TEST_F(TWFileTest, AMissingFileGivesItsSystemErrorAndNoSize)
{
    TWFile file;
    // The errno from the failed open is both returned and kept, while the size stays 0. An empty
    // path fails the same way.
    EXPECT_EQ(file.Open(Path("missing"), TWFile::eRead), ENOENT);
    EXPECT_EQ(file.GetLastError(), ENOENT);
    EXPECT_EQ(file.GetFileSize(), 0);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Open(std::string(), TWFile::eRead), ENOENT);
}

TEST_F(TWFileTest, OpeningAnOpenFileGivesOneAndChangesNothing)
{
    Put(Path("a"), "abc");
    TWFile file;
    ASSERT_EQ(file.Open(Path("a"), TWFile::eRead), 0);
    // The second Open does not close the first: size and read position are kept, and the eWrite
    // target is not created.
    EXPECT_EQ(file.Open(Path("missing"), TWFile::eWrite), 1);
    EXPECT_EQ(file.GetLastError(), 1);
    EXPECT_EQ(file.GetFileSize(), 3);
    char buffer[4];
    uint32_t got = 0;
    EXPECT_EQ(file.Read(buffer, sizeof buffer, &got), 0);
    EXPECT_EQ(std::string(buffer, got), "abc");
    EXPECT_EQ(access(Path("missing").c_str(), F_OK), -1) << "nothing created";
}

TEST_F(TWFileTest, WriteModeCreatesOrEmptiesTheFile)
{
    TWFile file;
    // eWrite creates a file that does not exist yet.
    ASSERT_EQ(file.Open(Path("new.log"), TWFile::eWrite), 0);
    uint32_t written = 0;
    EXPECT_EQ(file.Write("hello", 5, &written), 0);
    EXPECT_EQ(written, 5u);
    file.Close();
    EXPECT_EQ(Contents(Path("new.log")), "hello");

    // A whole-file write leaves no bytes of the old contents behind.
    Put(Path("old"), "0123456789");
    ASSERT_EQ(file.Open(Path("old"), TWFile::eWrite), 0);
    EXPECT_EQ(file.Write("abcd", 4, &written), 0);
    file.Close();
    EXPECT_EQ(Contents(Path("old")), "abcd");
}

TEST_F(TWFileTest, AppendAndCreateNewModes)
{
    Put(Path("log"), "one\n");
    TWFile file;
    uint32_t written = 0;
    // eAppend puts the new bytes after the existing 4.
    ASSERT_EQ(file.Open(Path("log"), TWFile::eAppend), 0);
    EXPECT_EQ(file.Write("two\n", 4, &written), 0);
    file.Close();
    EXPECT_EQ(Contents(Path("log")), "one\ntwo\n");

    // eCreateNew fails with EEXIST on an existing file and leaves its contents untouched, but
    // creates a missing file.
    EXPECT_EQ(file.Open(Path("log"), TWFile::eCreateNew), EEXIST);
    EXPECT_EQ(Contents(Path("log")), "one\ntwo\n");
    ASSERT_EQ(file.Open(Path("fresh"), TWFile::eCreateNew), 0);
    EXPECT_EQ(file.Write("x", 1, &written), 0);
    file.Close();
    EXPECT_EQ(Contents(Path("fresh")), "x");
}

TEST_F(TWFileTest, WriteModesNeverFollowALink)
{
    Put(Path("target"), "keep");
    ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
    // Any nonzero code passes for each mode, so which errno a mode gives is not pinned down.
    for (TWFile::eOpenMode mode : {TWFile::eWrite, TWFile::eAppend, TWFile::eCreateNew}) {
        TWFile file;
        EXPECT_NE(file.Open(Path("link"), mode), 0) << mode;
        EXPECT_FALSE(file.IsOpen());
    }
    EXPECT_EQ(Contents(Path("target")), "keep");
}

TEST_F(TWFileTest, WidePathsAreUtf8)
{
    TWFile file;
    // The narrow check below finds the file under the same characters, which shows the wide name
    // was stored as UTF-8.
    std::wstring path = toWideString(Path("")) + L"Überblick-日本.txt";
    ASSERT_EQ(file.Open(path, TWFile::eWrite), 0);
    uint32_t written = 0;
    file.Write("w", 1, &written);
    file.Close();
    EXPECT_EQ(Contents(Path("Überblick-日本.txt")), "w");
}

}  // namespace
