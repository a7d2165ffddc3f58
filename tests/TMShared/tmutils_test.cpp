#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TMShared/TMUtils.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

namespace {

TEST(TMUtils, TheProductFolderIsMadeInTheAllUsersFolderAndOpenedToEverybody)
{
    TempRoot root;
    std::string shared = root.Path("/home/Shared");
    std::string product = shared + "/Movra Dashboard";
    EXPECT_EQ(TMUtils::GetAllUsersSharedPath(), shared);
    EXPECT_EQ(ModeOf(shared), 0700);

    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), product);
    EXPECT_EQ(ModeOf(product), 01777) << "sticky: nobody removes another's files";
    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), product);
}

TEST(TMUtils, AFolderThatWasAlreadyThereKeepsItsPermissions)
{
    TempRoot root;
    std::string product = root.Path("/home/Shared/Movra Dashboard");
    std::filesystem::create_directories(product);
    chmod(product.c_str(), 0750);
    mkdir((product + "/updates").c_str(), 0700);
    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), product);
    EXPECT_EQ(TMUtils::GetDeviceUpgradePathForAllUsers(), product + "/updates");
    EXPECT_EQ(ModeOf(product), 0750);
    EXPECT_EQ(ModeOf(product + "/updates"), 0700);
}

TEST(TMUtils, TheUpdatesFolderIsMadeOnlyInsideAnExistingProductFolder)
{
    TempRoot root;
    std::string product = root.Path("/home/Shared/Movra Dashboard");
    EXPECT_EQ(TMUtils::GetDeviceUpgradePathForAllUsers(), product + "/updates");
    EXPECT_EQ(ModeOf(product), -1) << "the product folder is not made here";
    EXPECT_EQ(ModeOf(product + "/updates"), -1);

    TMUtils::GetMovraPathForAllUsers();
    EXPECT_EQ(TMUtils::GetDeviceUpgradePathForAllUsers(), product + "/updates");
    EXPECT_EQ(ModeOf(product + "/updates"), 01777);
}

TEST(TMUtils, WithoutAUsersFolderThePathsLandInTheRootOfTheView)
{
    TempRoot root;
    TraceCapture capture(UTrace::kTraceError);
    std::ofstream(root.Path("/home")) << "not a folder";
    EXPECT_EQ(TMUtils::GetAllUsersSharedPath(), root.Folder());
    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), root.Path("/Movra Dashboard"));
    EXPECT_TRUE(capture.Contains("Utils::GetAllUsersSharedPath() - (FSFindFolder) Failed to get the application data "
                                 "folder path (error 20).  Defaulting to /"));
}

TEST(TMUtils, SetFileAccessToEveryone)
{
    TempRoot root;
    std::string file = root.Path("/index.xml");
    std::ofstream(file) << "x";
    chmod(file.c_str(), 0600);
    EXPECT_EQ(TMUtils::SetFileAccessToEveryone(file), 0);
    EXPECT_EQ(ModeOf(file), 0666);

    std::string target = root.Path("/secret");
    std::ofstream(target) << "x";
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), root.Path("/link").c_str()), 0);
    EXPECT_EQ(TMUtils::SetFileAccessToEveryone(root.Path("/link")), -1);
    EXPECT_EQ(ModeOf(target), 0600) << "a link is never followed";
    EXPECT_EQ(TMUtils::SetFileAccessToEveryone(root.Path("/missing")), -1);
}

}  // namespace
