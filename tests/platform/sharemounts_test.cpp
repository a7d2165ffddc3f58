// The Linux share mounts: the mount tool's argument vector and credentials
// file, seen by a recording stand-in for the tool placed under the root
// prefix, and the shares read from mountinfo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ShareMounts.h"
#include "tests/common/TempRoot.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string CurrentUser()
{
    const struct passwd* entry = ::getpwuid(::getuid());
    return entry ? entry->pw_name : "";
}

class LinuxShareMountsTest : public ::testing::Test {
protected:
    LinuxShareMountsTest()
    {
        fs::create_directories(mRoot.Path("/sbin"));
        fs::create_directories(mRoot.Path("/tmp"));
        fs::create_directories(mRoot.Path("/mnt/share"));
        // Records its arguments, the credentials file's text and mode, and
        // the file's path (so the test can see it is gone afterwards).
        const std::string record = mRoot.Path("/record");
        std::ofstream tool(mRoot.Path("/sbin/mount.cifs"));
        tool << "#!/bin/sh\n"
                "printf '%s\\n' \"$@\" > '" << record << ".args'\n"
                "file=$(printf '%s' \"$4\" | sed -e 's/^credentials=//' -e 's/,uid=.*//')\n"
                "printf '%s' \"$file\" > '" << record << ".path'\n"
                "cat \"$file\" > '" << record << ".credentials'\n"
                "stat -c %a \"$file\" > '" << record << ".mode'\n"
                "exit ${MOUNT_EXIT:-0}\n";
        tool.close();
        ::chmod(mRoot.Path("/sbin/mount.cifs").c_str(), 0755);
    }

    platform::ShareMountRequest Request()
    {
        platform::ShareMountRequest request;
        request.consoleUser = CurrentUser();
        request.nasUser = "bob";
        request.password = "it's & \"x\"";
        request.host = "holt1";
        request.share = "Media";
        request.mountPoint = "/mnt/share";
        return request;
    }

    TempRoot mRoot;
    platform::LinuxShareMounts mMounts;
};

TEST_F(LinuxShareMountsTest, ToolGetsTheShareAndUserIdsAndThePasswordOnlyInAPrivateFile)
{
    ASSERT_EQ(mMounts.Mount(Request()), 0);
    const std::string args = ReadFile(mRoot.Path("/record.args"));
    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const std::string path = ReadFile(mRoot.Path("/record.path"));
    EXPECT_EQ(args, "//holt1/Media\n" + mRoot.Path("/mnt/share") + "\n-o\ncredentials=" + path + ",uid=" +
                        std::to_string(entry->pw_uid) + ",gid=" + std::to_string(entry->pw_gid) + "\n");
    EXPECT_EQ(args.find("it's"), std::string::npos);
    EXPECT_EQ(path.rfind(mRoot.Path("/tmp/qvshare."), 0), 0u) << path;
    EXPECT_EQ(ReadFile(mRoot.Path("/record.credentials")), "username=bob\npassword=it's & \"x\"\n");
    EXPECT_EQ(ReadFile(mRoot.Path("/record.mode")), "600\n");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(mRoot.Path("/tmp")));
}

TEST_F(LinuxShareMountsTest, GuestLogsInAsGuestAndToolFailuresComeBack)
{
    auto request = Request();
    request.nasUser = "Everyone";
    request.password.clear();
    setenv("MOUNT_EXIT", "32", 1);
    EXPECT_EQ(mMounts.Mount(request), 32);
    unsetenv("MOUNT_EXIT");
    EXPECT_EQ(ReadFile(mRoot.Path("/record.credentials")), "username=guest\npassword=\n");
    EXPECT_TRUE(fs::is_empty(mRoot.Path("/tmp")));
}

TEST_F(LinuxShareMountsTest, RequestsThatCannotBePassedOnRunNoTool)
{
    auto lineBreakUser = Request();
    lineBreakUser.nasUser = "bob\nuid=0";
    auto lineBreakPassword = Request();
    lineBreakPassword.password = "pw\ndomain=x";
    auto afp = Request();
    afp.protocol = platform::ShareProtocol::kAFP;
    auto unknownUser = Request();
    unknownUser.consoleUser = "no-such-user-qv";
    for (const auto& request : {lineBreakUser, lineBreakPassword, afp, unknownUser})
        EXPECT_EQ(mMounts.Mount(request), platform::ShareMounts::kMountNotPossible);
    EXPECT_FALSE(fs::exists(mRoot.Path("/record.args")));
}

TEST_F(LinuxShareMountsTest, MountedSharesComeFromMountinfoWithoutTheRootPrefix)
{
    fs::create_directories(mRoot.Path("/proc/self"));
    std::ofstream(mRoot.Path("/proc/self/mountinfo"))
        << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
        << "90 22 0:50 / " << mRoot.Path("/Volumes/My\\040Share") << " rw - cifs //holt1/My\\040Share rw\n";
    const auto shares = mMounts.Mounted();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(shares[0].mountPoint, "/Volumes/My Share");
    EXPECT_EQ(shares[0].source, "//holt1/My Share");
    EXPECT_EQ(shares[0].fileSystem, "cifs");
}

TEST_F(LinuxShareMountsTest, UnmountOfAFolderNotMountedFailsAndHandOverFollowsNoLink)
{
    EXPECT_NE(mMounts.Unmount("/mnt/share"), 0);
    fs::create_symlink(mRoot.Path("/mnt/share"), mRoot.Path("/mnt/link"));
    EXPECT_NE(mMounts.GiveToUser("/mnt/link", CurrentUser()), 0);
    EXPECT_EQ(mMounts.GiveToUser("/mnt/share", CurrentUser()), 0);
}

}  // namespace
