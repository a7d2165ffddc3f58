// Opening a client's file with the client's own rights: what another user
// may read, what only root may, links, folders and FIFOs, and that the
// service's own rights are left as they were.
#include "platform/UserFiles.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"

namespace {

// An ordinary user that owns nothing here.
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

class UserFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "taking another user's rights needs root";
        ASSERT_FALSE(mFolder.Path().empty());
        ASSERT_TRUE(OpenFolderToEveryone(mFolder.Path()));
    }

    std::string MakeFile(const std::string& name, uid_t owner, mode_t mode)
    {
        const std::string path = mFolder.File(name);
        WriteFile(path, {'d', 'a', 't', 'a'});
        EXPECT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : kOtherGroup), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    TempFolder mFolder{"userfiles"};
};

TEST_F(UserFilesTest, TheFileOpensOnlyWhenThatUserMayReadIt)
{
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        uid_t reader;
        int error;
    };
    const Case cases[] = {
        {"root's private file, for another user", 0, 0600, kOtherUser, EACCES},
        {"root's private file, for root", 0, 0600, 0, 0},
        {"the user's own private file", kOtherUser, 0600, kOtherUser, 0},
        {"root's file that everyone may read", 0, 0644, kOtherUser, 0},
        {"the user's file without the read right", kOtherUser, 0200, kOtherUser, EACCES},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = MakeFile("file" + std::to_string(++number), c.owner, c.mode);
        int error = -1;
        platform::Descriptor file = platform::OpenFileForReadingAsUser(path, c.reader, error);
        EXPECT_EQ(error, c.error);
        if (c.error == 0) {
            ASSERT_GE(file.get(), 0);
            char bytes[8] = {};
            EXPECT_EQ(read(file.get(), bytes, sizeof bytes), 4);
            EXPECT_EQ(std::string(bytes, 4), "data");
        } else {
            EXPECT_LT(file.get(), 0);
        }
    }
    // The service's own thread keeps root's file-system rights.
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
}

TEST_F(UserFilesTest, LinksFoldersFifosAndRelativePathsAreRefused)
{
    const std::string target = MakeFile("target", kOtherUser, 0644);
    const std::string link = mFolder.File("link");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const std::string folder = mFolder.File("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string fifo = mFolder.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);

    struct Case {
        std::string path;
        uid_t reader;
        int error;
    };
    const Case cases[] = {
        {link, kOtherUser, ELOOP},
        {link, 0, ELOOP},
        {folder, kOtherUser, EISDIR},
        // Opening a FIFO without a writer must not wait.
        {fifo, kOtherUser, EINVAL},
        {"userfiles/target", 0, EINVAL},
        {"", kOtherUser, EINVAL},
        {mFolder.File("missing"), kOtherUser, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " for " + std::to_string(c.reader));
        int error = 0;
        platform::Descriptor file = platform::OpenFileForReadingAsUser(c.path, c.reader, error);
        EXPECT_LT(file.get(), 0);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
