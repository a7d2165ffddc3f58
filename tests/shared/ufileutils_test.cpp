/*
 * Checks UFileUtils' path helpers, file operations and private temporary folders, and UTempFolder,
 * on real files under a TempRoot. Path tests are tables run in narrow and wide form, with the same
 * expected answers. File tests build a tree with a symbolic link and check existence, removal and
 * renaming, including a rename across file systems when a second one is present. Temp tests check
 * that the private folder is a 0700 directory under root.Path("/tmp"), that file names are cut to
 * their last component or refused, and that a job folder disappears with its files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"

namespace {

namespace fs = std::filesystem;

void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(UFileUtils, PathWithComponents)
{
    struct Case {
        const char* folder;
        const char* name;
        const char* expected;
    };
    // A slash is added only when the folder lacks one. An empty folder or name leaves the other
    // part unchanged, so two empties give an empty path.
    const Case cases[] = {
        {"/tmp", "MovraDiag_X.log", "/tmp/MovraDiag_X.log"},
        {"/tmp/", "a", "/tmp/a"},
        {"", "a", "a"},
        {"/tmp", "", "/tmp"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UFileUtils::PathWithComponents(std::string(c.folder), std::string(c.name)), c.expected)
            << c.folder << " + " << c.name;
        EXPECT_EQ(UFileUtils::PathWithComponents(toWideString(c.folder), toWideString(c.name)), toWideString(c.expected));
    }
}

TEST(UFileUtils, IsSubfolderLooksForTheFolderAnywhereInThePath)
{
    struct Case {
        const char* path;
        const char* folder;
        bool expected;
    };
    // The folder must match whole path components, but anywhere in the path: /x/a/b is in /a while
    // /ab/c is not. A folder longer than the path, or either side empty, gives false.
    const Case cases[] = {
        {"/a/b", "/a", true},        {"/a", "/a", true},   {"/a/", "/a", true}, {"/x/a/b", "/a", true},
        {"/ab/c", "/a", false},      {"/a", "/a/b", false}, {"", "/a", false},  {"/a", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UFileUtils::IsSubfolder(std::string(c.path), std::string(c.folder)), c.expected)
            << c.path << " in " << c.folder;
        EXPECT_EQ(UFileUtils::IsSubfolder(toWideString(c.path), toWideString(c.folder)), c.expected);
    }
}

TEST(UFileUtils, ExistsRemoveAndRename)
{
    TempRoot root;
    std::string folder = root.Path("/work");
    fs::create_directories(folder + "/deep/er");
    Put(folder + "/deep/er/file", "x");
    Put(root.Path("/keep"), "x");
    ASSERT_EQ(symlink(root.Path("/keep").c_str(), root.Path("/link").c_str()), 0);

    EXPECT_TRUE(UFileUtils::FileExists(folder));
    EXPECT_TRUE(UFileUtils::FileExists(toWideString(folder + "/deep/er/file")));
    EXPECT_FALSE(UFileUtils::FileExists(root.Path("/missing")));
    EXPECT_FALSE(UFileUtils::FileExists(std::string()));

    // Empty and missing paths both give false.
    EXPECT_FALSE(UFileUtils::RemoveFile(std::string()));
    EXPECT_FALSE(UFileUtils::RemoveFile(root.Path("/missing")));
    // RemoveFile removes the link itself and leaves its target in place.
    EXPECT_TRUE(UFileUtils::RemoveFile(root.Path("/link")));
    EXPECT_TRUE(UFileUtils::FileExists(root.Path("/keep"))) << "a link goes, not what it points to";

    // RemoveFolder removes only what the plain remove call can.
    EXPECT_TRUE(UFileUtils::RemoveFolder(folder));
    // RemoveFolder returns true here even though the non-empty folder stays, and it returns true
    // for a missing folder as well.
    EXPECT_TRUE(UFileUtils::FileExists(folder));
    EXPECT_TRUE(UFileUtils::RemoveFolder(root.Path("/missing")));

    // The whole tree moves with the rename; renaming the now-missing source fails.
    EXPECT_TRUE(UFileUtils::RenameFile(folder, root.Path("/moved")));
    EXPECT_FALSE(UFileUtils::FileExists(folder));
    EXPECT_TRUE(UFileUtils::FileExists(root.Path("/moved/deep/er/file")));
    EXPECT_FALSE(UFileUtils::RenameFile(folder, root.Path("/again")));

    // RemoveFile given a wide path removes the moved tree together with the file inside it.
    EXPECT_TRUE(UFileUtils::RemoveFile(toWideString(root.Path("/moved"))));
    EXPECT_FALSE(UFileUtils::FileExists(root.Path("/moved")));
    fs::create_directory(root.Path("/empty"));
    // An empty folder is actually removed.
    EXPECT_TRUE(UFileUtils::RemoveFolder(toWideString(root.Path("/empty"))));
    EXPECT_FALSE(UFileUtils::FileExists(root.Path("/empty")));
}

TEST(UFileUtils, RenameMovesToAnotherFileSystem)
{
    TempRoot root;
    // mkdtemp rewrites the XXXXXX in place, which needs the writable buffer that data() gives.
    std::string other = "/dev/shm/qvrename.XXXXXX";
    struct stat here{}, there{};
    // The test is skipped unless the two folders are on different devices, since a plain rename
    // cannot cross devices.
    if (!mkdtemp(other.data()) || stat(root.Folder().c_str(), &here) != 0 || stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second file system";
    fs::create_directories(root.Path("/pkg/inner"));
    Put(root.Path("/pkg/inner/image.bin"), "image");
    Put(root.Path("/single"), "one");

    EXPECT_TRUE(UFileUtils::RenameFile(root.Path("/single"), other + "/single"));
    EXPECT_TRUE(UFileUtils::RenameFile(root.Path("/pkg"), other + "/pkg"));
    EXPECT_FALSE(UFileUtils::FileExists(root.Path("/single")));
    EXPECT_FALSE(UFileUtils::FileExists(root.Path("/pkg")));
    std::ifstream moved(other + "/pkg/inner/image.bin");
    std::string text;
    moved >> text;
    EXPECT_EQ(text, "image");
    fs::remove_all(other);
}

TEST(UFileUtils, TempFilePathsLieInAPrivateFolderAndKeepOnlyTheLastComponent)
{
    TempRoot root;
    std::string path = UFileUtils::GetTempFilePath(std::string("MovraDiag_DX1234.log"));
    std::string folder = UFileUtils::GetPrivateTempFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(path, folder + "/MovraDiag_DX1234.log");
    // The private folder sits directly under root.Path("/tmp").
    EXPECT_EQ(fs::path(folder).parent_path().string(), root.Path("/tmp"));
    struct stat info{};
    // lstat makes a symbolic link with the folder's name fail the directory check instead of
    // passing through to its target.
    ASSERT_EQ(lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Only the last component is kept, so ../../etc/passwd ends up as passwd inside the private
    // folder.
    EXPECT_EQ(UFileUtils::GetTempFilePath(std::string("../../etc/passwd")), folder + "/passwd");
    EXPECT_EQ(UFileUtils::GetTempFilePath(L"sub/dir/x.txt"), toWideString(folder + "/x.txt"));
    // A last component that is empty, . or .. gives an empty path in both forms, as does a name
    // containing a NUL byte.
    for (const char* refused : {"", ".", "..", "a/..", "a/.", "trailing/"}) {
        EXPECT_EQ(UFileUtils::GetTempFilePath(std::string(refused)), "") << refused;
        EXPECT_EQ(UFileUtils::GetTempFilePath(toWideString(refused)), L"") << refused;
    }
    EXPECT_EQ(UFileUtils::GetTempFilePath(std::string("a\0b", 3)), "");

    // Cleaned away by the system: made anew, never reused by name.
    fs::remove_all(folder);
    // After the folder is removed, the next call creates a new one.
    std::string again = UFileUtils::GetPrivateTempFolder();
    EXPECT_FALSE(again.empty());
    EXPECT_TRUE(UFileUtils::FileExists(again));
    fs::remove_all(again);
    ASSERT_EQ(mkdir(again.c_str(), 0777), 0);
    // chmod follows because the umask can reduce the mode given to mkdir. The call must then
    // return a different path.
    chmod(again.c_str(), 0777);
    EXPECT_NE(UFileUtils::GetPrivateTempFolder(), again) << "a folder others may write is not ours";
}

TEST(UFileUtils, AJobFolderKeepsNamesInsideMakesFilesNewAndGoesWithItsFiles)
{
    TempRoot root;
    std::string path;
    {
        // Two live UTempFolder objects each get their own 0700 folder inside the private folder.
        UTempFolder one;
        UTempFolder two;
        path = one.GetPath();
        ASSERT_FALSE(path.empty());
        EXPECT_NE(two.GetPath(), path) << "jobs at once share no folder";
        EXPECT_EQ(fs::path(path).parent_path().string(), UFileUtils::GetPrivateTempFolder());
        EXPECT_EQ(ModeOf(path), 0700);

        // GetFilePath and CreateFile apply the same last-component rules as GetTempFilePath.
        EXPECT_EQ(one.GetFilePath("../../etc/passwd"), path + "/passwd");
        for (const char* refused : {"", ".", "..", "a/..", "trailing/"}) {
            EXPECT_EQ(one.GetFilePath(refused), "") << refused;
            EXPECT_EQ(one.CreateFile(refused), "") << refused;
        }
        EXPECT_EQ(one.GetFilePath(std::string("a\0b", 3)), "");

        // CreateFile keeps the last component, creates the file with mode 0600 and returns its
        // path.
        const std::string made = one.CreateFile("x/vxLockedDiags.txt");
        EXPECT_EQ(made, path + "/vxLockedDiags.txt");
        EXPECT_EQ(ModeOf(made), 0600);
        // CreateFile returns an empty path instead of opening an existing file or following a
        // link.
        EXPECT_EQ(one.CreateFile("vxLockedDiags.txt"), "") << "never over an existing file";
        ASSERT_EQ(symlink("/etc/hostname", (path + "/link").c_str()), 0);
        EXPECT_EQ(one.CreateFile("link"), "") << "never through a link";
    }
    // Destroying one at the end of the scope removed its folder along with the file and link
    // inside it.
    EXPECT_FALSE(UFileUtils::FileExists(path));
}

}  // namespace
