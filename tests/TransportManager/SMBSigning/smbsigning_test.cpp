// The SMB client signing setting: what "/etc/nsmb.conf" holds afterwards, and
// whether it was rewritten at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "TransportManager/SMBSigning/SMBSigning.h"
#include "tests/common/TempRoot.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary root with an empty "/etc" folder, and the helpers read and
// write "/etc/nsmb.conf" under it as raw bytes.
class SMBSigningTest : public ::testing::Test {
protected:
    SMBSigningTest() { fs::create_directories(mRoot.Path("/etc")); }

    void Write(const std::string& text)
    {
        std::ofstream(mRoot.Path("/etc/nsmb.conf"), std::ios::binary) << text;
    }
    std::optional<std::string> Read() const
    {
        std::ifstream in(mRoot.Path("/etc/nsmb.conf"), std::ios::binary);
        // An absent file gives nullopt, so a test can tell "not written" apart from "written
        // empty".
        if (!in)
            return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Returns 0 when the file cannot be stat'ed; a test compares the inode before and after the
    // call to see whether the file was replaced by another.
    ino_t Inode() const
    {
        struct stat status {};
        return ::stat(mRoot.Path("/etc/nsmb.conf").c_str(), &status) == 0 ? status.st_ino : 0;
    }

    TempRoot mRoot;
};

TEST_F(SMBSigningTest, MissingOrEmptyFileGetsTheDefault)
{
    // The first call runs with no file at all, the second with an empty one, and both must give
    // the same two-line default.
    SMBSigning().disableSigning();
    EXPECT_EQ(Read(), "[default]\nsigning_required=no\n");
    Write("");
    SMBSigning().disableSigning();
    EXPECT_EQ(Read(), "[default]\nsigning_required=no\n");
}

TEST_F(SMBSigningTest, SettingIsChangedInPlace)
{
    // In these cases the key matches in any case, keeps its own spelling and the spaces before
    // "=", and gets "no" as its value. A missing key goes just below "[default]", and a header is
    // added when there is none. The first key found is the one changed, even in a section other
    // than "[default]".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[default]\nsigning_required=YES\n", "[default]\nsigning_required=no\n"},
        {"[default]\nSigning_Required=Yes\nx=1\n", "[default]\nSigning_Required=no\nx=1\n"},
        {"[default]\nsigning_required = yes \n", "[default]\nsigning_required =no\n"},
        {"[default]\nsigning_required=", "[default]\nsigning_required=no"},
        {"[default]\nsigning_required=\nport445=both\n", "[default]\nsigning_required=no\nport445=both\n"},
        {"[default]\nport445=both\n", "[default]\nsigning_required=no\nport445=both\n"},
        {"port445=both\n", "[default]\nsigning_required=no\nport445=both\n"},
        {"[server1]\nsigning_required=yes\n[default]\n", "[server1]\nsigning_required=no\n[default]\n"},
        // A key whose "=" is on a later line counts as absent.
        {"[default]\nsigning_required\nport445=both\n", "[default]\nsigning_required=no\nsigning_required\nport445=both\n"},
    };
    for (const auto& [before, after] : cases) {
        Write(before);
        SMBSigning().disableSigning();
        EXPECT_EQ(Read(), after) << before;
    }
}

TEST_F(SMBSigningTest, FileAlreadySayingNoOrNotTextIsLeftAlone)
{
    // A value that is already "no" in any case, or a file holding non-text bytes, leaves both the
    // text and the inode unchanged.
    for (const std::string& text : {std::string("[default]\nSigning_Required=no\n"), std::string("[default]\nsigning_required=NO"),
                                    std::string("[default]\nsigning_required=yes\n\xff\xfe\n")}) {
        Write(text);
        const ino_t before = Inode();
        SMBSigning().disableSigning();
        EXPECT_EQ(Read(), text);
        EXPECT_EQ(Inode(), before) << "rewritten: " << text;
    }
}

TEST_F(SMBSigningTest, MissingFolderIsMadeForTheFile)
{
    fs::remove_all(mRoot.Path("/etc"));
    // With a 0077 umask, a folder made from the process's default mode would come out 0700, so the
    // expected 0755 shows its mode is set outright; the umask is restored before any check can end
    // the test.
    const mode_t mask = ::umask(0077);
    SMBSigning().disableSigning();
    ::umask(mask);
    EXPECT_EQ(Read(), "[default]\nsigning_required=no\n");
    struct stat folder {};
    ASSERT_EQ(::lstat(mRoot.Path("/etc").c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(folder.st_uid, ::geteuid());
}

TEST_F(SMBSigningTest, SomethingElseAtTheFolderNameIsLeftAloneAndNotFollowed)
{
    fs::remove_all(mRoot.Path("/etc"));
    const std::string elsewhere = mRoot.Path("/elsewhere");
    // A link to where nothing is yet: following it would make a folder
    // there.
    fs::create_symlink(elsewhere, mRoot.Path("/etc"));
    // Neither the link nor the folder it points to may be created.
    SMBSigning().disableSigning();
    EXPECT_TRUE(fs::is_symlink(mRoot.Path("/etc")));
    EXPECT_FALSE(fs::exists(elsewhere));

    fs::remove(mRoot.Path("/etc"));
    std::ofstream(mRoot.Path("/etc")) << "not a folder";
    // A plain file sitting at the folder's name is kept, and nothing is written beneath it.
    SMBSigning().disableSigning();
    EXPECT_TRUE(fs::is_regular_file(mRoot.Path("/etc")));
    EXPECT_FALSE(Read().has_value());
}

}  // namespace
