// Opening a client's file with the client's own rights: what another user
// may read, write or remove and what only root may, links, folders and
// FIFOs, users that the user database does not know, and that the service's
// own rights are left as they were.
#include "platform/UserFiles.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#include <string>

#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"

namespace {

// An ordinary user that owns nothing here.
constexpr uid_t kOtherUser = 65534;
// Group given to every file MakeFile makes for a user other than root.
constexpr gid_t kOtherGroup = 65534;
// A uid that the user database does not know (checked where it matters).
constexpr uid_t kUnknownUser = 4000000;

// Runs only as root, in a folder that every user may enter, so each refusal comes from the file or
// folder under test.
class UserFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tests chown files to other users and open them with those users' rights, which needs
        // root.
        if (geteuid() != 0)
            GTEST_SKIP() << "taking another user's rights needs root";
        ASSERT_FALSE(mFolder.Path().empty());
        ASSERT_TRUE(OpenFolderToEveryone(mFolder.Path()));
    }

    std::string MakeFile(const std::string& name, uid_t owner, mode_t mode)
    {
        const std::string path = mFolder.File(name);
        WriteFile(path, {'d', 'a', 't', 'a'});
        // Root's files get group 0 and every other owner gets kOtherGroup; EXPECT rather than
        // ASSERT so the path is still returned when a step fails.
        EXPECT_EQ(chown(path.c_str(), owner, owner == 0 ? 0 : kOtherGroup), 0);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    TempFolder mFolder{"userfiles"};
};

TEST_F(UserFilesTest, TheFileOpensOnlyWhenThatUserMayReadIt)
{
    // error is the errno the open must report, with 0 meaning it must succeed.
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
        // ++number gives each case a file of its own, file1 to file5.
        const std::string path = MakeFile("file" + std::to_string(++number), c.owner, c.mode);
        // Starts at -1 so a success can only pass if the call itself wrote 0.
        int error = -1;
        platform::Descriptor file = platform::OpenFileForReadingAsUser(path, c.reader, error);
        EXPECT_EQ(error, c.error);
        if (c.error == 0) {
            ASSERT_GE(file.get(), 0);
            char bytes[8] = {};
            // The buffer has room for 8 bytes, but MakeFile wrote 4, so a full read returns
            // exactly 4.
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
    // A link is refused with ELOOP even for root, so the last part of the path is never followed;
    // a FIFO is refused with EINVAL rather than opened.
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
        // Starts at 0 so each refusal proves the call set its errno.
        int error = 0;
        platform::Descriptor file = platform::OpenFileForReadingAsUser(c.path, c.reader, error);
        EXPECT_LT(file.get(), 0);
        EXPECT_EQ(error, c.error);
    }
}

// What a user may not write is neither created nor emptied, whatever the
// service's own rights; what the user may write is, and a new file is the
// user's own (0600).
TEST_F(UserFilesTest, AFileIsWrittenOnlyWhereThatUserMayWrite)
{
    using platform::UserFileCreation;
    const std::string own = mFolder.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    // A folder owned by the other user, where that user may create and replace files.
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherGroup), 0);
    const std::string rootsFile = MakeFile("roots", 0, 0600);
    const std::string usersFile = MakeFile("users", kOtherUser, 0644);
    // Moved into own so the user's file sits where that user may write.
    ASSERT_EQ(rename(usersFile.c_str(), (own + "/users").c_str()), 0);
    const std::string link = mFolder.File("link");
    ASSERT_EQ(symlink(rootsFile.c_str(), link.c_str()), 0);
    const std::string fifo = own + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chown(fifo.c_str(), kOtherUser, kOtherGroup), 0);
    // If some user does own kUnknownUser, the open is refused for lacking rights in own (EACCES)
    // rather than for an unknown user (EPERM).
    const bool unknownIsUnknown = getpwuid(kUnknownUser) == nullptr;

    struct Case {
        const char* what;
        std::string path;
        uid_t writer;
        UserFileCreation creation;
        int error;
    };
    // The cases run in order, the refusals first: the new file in root's folder stays absent
    // through both refusals, and own/users is replaced only after kNew has refused it with EEXIST.
    const Case cases[] = {
        {"a new file in root's folder", mFolder.File("new"), kOtherUser, UserFileCreation::kNew, EACCES},
        {"a file replaced in root's folder", mFolder.File("new"), kOtherUser, UserFileCreation::kReplace, EACCES},
        {"root's private file", rootsFile, kOtherUser, UserFileCreation::kReplace, EACCES},
        {"a link to root's file", link, kOtherUser, UserFileCreation::kReplace, ELOOP},
        {"a link to root's file, for root", link, 0, UserFileCreation::kReplace, ELOOP},
        {"a link, as a new file", link, 0, UserFileCreation::kNew, EEXIST},
        {"the user's file, as a new file", own + "/users", kOtherUser, UserFileCreation::kNew, EEXIST},
        // Nobody reads the FIFO: the open must not wait for a reader.
        {"a FIFO", fifo, kOtherUser, UserFileCreation::kReplace, ENXIO},
        {"a folder", own, kOtherUser, UserFileCreation::kReplace, EISDIR},
        {"a relative path", "own/new", kOtherUser, UserFileCreation::kNew, EINVAL},
        {"the user who cannot be found", own + "/nobodys", platform::kNoUser, UserFileCreation::kNew, EPERM},
        {"a uid that no user has", own + "/strangers", kUnknownUser, UserFileCreation::kNew,
         unknownIsUnknown ? EPERM : EACCES},
        {"a new file in the user's folder", own + "/new", kOtherUser, UserFileCreation::kNew, 0},
        {"the user's own file replaced", own + "/users", kOtherUser, UserFileCreation::kReplace, 0},
        {"root's new file", mFolder.File("roots-new"), 0, UserFileCreation::kNew, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before{};
        // lstat looks at a link itself, so the snapshot never describes a link's target.
        const bool existed = lstat(c.path.c_str(), &before) == 0;
        int error = -1;
        platform::Descriptor file = platform::OpenFileForWritingAsUser(c.path, c.writer, c.creation, error);
        EXPECT_EQ(error, c.error);
        struct stat after{};
        const bool exists = lstat(c.path.c_str(), &after) == 0;
        // A refusal must leave the path as it was: not created, not removed and not emptied, as
        // size 4 before and after shows.
        if (c.error != 0) {
            EXPECT_LT(file.get(), 0);
            EXPECT_EQ(exists, existed);
            if (exists) {
                EXPECT_EQ(after.st_size, before.st_size);
            }
            continue;
        }
        ASSERT_GE(file.get(), 0);
        // The write comes after the stat, so size 0 there proves the file was made or emptied, and
        // the write shows the descriptor is writable.
        EXPECT_EQ(write(file.get(), "x", 1), 1);
        ASSERT_TRUE(exists);
        EXPECT_EQ(after.st_size, 0) << "made or emptied";
        // A replaced file keeps its owner, while a new file belongs to the writer, not to the
        // service running as root.
        EXPECT_EQ(after.st_uid, existed ? before.st_uid : c.writer);
        if (!existed) {
            EXPECT_EQ(after.st_mode & 07777, 0600u);
        }
    }
    // Root's file still holds its four bytes after both link cases, so no open reached it through
    // the link.
    EXPECT_EQ(ReadFile(rootsFile), std::vector<uint8_t>({'d', 'a', 't', 'a'}));
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
}

TEST_F(UserFilesTest, AFileIsRemovedOnlyWhenThatUserMayRemoveIt)
{
    const std::string own = mFolder.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherGroup), 0);
    const std::string rootsFile = MakeFile("roots", 0, 0644);
    const std::string usersFile = MakeFile("users", kOtherUser, 0644);
    ASSERT_EQ(rename(usersFile.c_str(), (own + "/users").c_str()), 0);

    // The other user cannot remove root's file, and kNoUser is refused with EPERM.
    EXPECT_EQ(platform::RemoveFileAsUser(rootsFile, kOtherUser), EACCES);
    EXPECT_EQ(platform::RemoveFileAsUser(rootsFile, platform::kNoUser), EPERM);
    const std::string folder = own + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherGroup), 0);
    // A folder is refused with EISDIR, and the mode checks show that neither the folder nor root's
    // file was changed.
    EXPECT_EQ(platform::RemoveFileAsUser(folder, kOtherUser), EISDIR);
    EXPECT_EQ(ModeOf(folder), 0755);
    EXPECT_EQ(ModeOf(rootsFile), 0644);
    EXPECT_EQ(platform::RemoveFileAsUser(own + "/users", kOtherUser), 0);
    // ModeOf gives -1 for a path that no longer exists: the user's own file is gone and its folder
    // stays.
    EXPECT_EQ(ModeOf(own + "/users"), -1);
    EXPECT_EQ(ModeOf(own), 0755);
}

// A file that is put in place only when it is complete: until Commit the
// path keeps what it had and the file waits under a hidden name beside it;
// Commit puts the user's new file there, anything else leaves the folder as
// it was.
TEST_F(UserFilesTest, APendingFileTakesThePathsPlaceOnlyWhenCommitted)
{
    const std::string own = mFolder.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherGroup), 0);
    const std::string path = own + "/diags.zip";
    WriteFile(path, {'o', 'l', 'd'});
    ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);

    // Discards first, so the round that commits still starts from the old file.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "discarded");
        platform::PendingUserFile pending;
        int error = -1;
        platform::Descriptor file = pending.Begin(path, kOtherUser, error);
        ASSERT_EQ(error, 0);
        ASSERT_GE(file.get(), 0);
        EXPECT_TRUE(pending.IsPending());
        EXPECT_EQ(write(file.get(), "new", 3), 3);
        // Closed before the checks and before Commit; the hidden file keeps its three bytes.
        file.Close();
        // The old file is still there, and the new one waits hidden beside it.
        EXPECT_EQ(ReadFile(path), std::vector<uint8_t>({'o', 'l', 'd'}));
        const std::vector<std::string> names = NamesInFolder(own);
        ASSERT_EQ(names.size(), 2u);
        // The hidden name is a dot, the target's name and a further dot, followed by more
        // characters.
        const std::string temporary = *names.begin();
        EXPECT_EQ(temporary.rfind(".diags.zip.", 0), 0u) << temporary;
        if (!commit) {
            pending.Discard();
            EXPECT_EQ(NamesInFolder(own), std::vector<std::string>{"diags.zip"});
            EXPECT_EQ(ReadFile(path), std::vector<uint8_t>({'o', 'l', 'd'}));
            continue;
        }
        // After Commit the hidden file has taken the path: one name in the folder, the new bytes,
        // the writer's ownership and mode 0600, not the old file's 0644.
        EXPECT_EQ(pending.Commit(), 0);
        EXPECT_FALSE(pending.IsPending());
        EXPECT_EQ(NamesInFolder(own), std::vector<std::string>{"diags.zip"});
        EXPECT_EQ(ReadFile(path), std::vector<uint8_t>({'n', 'e', 'w'}));
        struct stat made{};
        ASSERT_EQ(lstat(path.c_str(), &made), 0);
        EXPECT_EQ(made.st_uid, kOtherUser);
        EXPECT_EQ(made.st_mode & 07777, 0600u);
    }

    // One that is neither committed nor discarded goes with its object.
    {
        platform::PendingUserFile pending;
        int error = -1;
        ASSERT_GE(pending.Begin(own + "/other.zip", kOtherUser, error).get(), 0);
    }
    EXPECT_EQ(NamesInFolder(own), std::vector<std::string>{"diags.zip"});
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
}

// What the user may not replace is refused before anything is made, and
// stays as it was: the same refusals as a file opened for writing.
TEST_F(UserFilesTest, APendingFileIsBegunOnlyWhereThatUserMayWrite)
{
    const std::string own = mFolder.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherGroup), 0);
    const std::string rootsFile = MakeFile("roots", 0, 0644);
    ASSERT_EQ(rename(rootsFile.c_str(), (own + "/roots").c_str()), 0);
    const std::string link = own + "/link.zip";
    ASSERT_EQ(symlink((own + "/roots").c_str(), link.c_str()), 0);
    const std::string fifo = own + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(mkdir((own + "/folder").c_str(), 0755), 0);
    // Snapshot of the folder, so the end can show that no refusal left a hidden file behind.
    const std::vector<std::string> before = NamesInFolder(own);

    const struct {
        const char* what;
        std::string path;
        uid_t writer;
        int error;
    } cases[] = {
        {"in root's folder", mFolder.File("new.zip"), kOtherUser, EACCES},
        {"over root's file", own + "/roots", kOtherUser, EACCES},
        {"over a link", link, kOtherUser, ELOOP},
        {"over a link, for root", link, 0, ELOOP},
        {"over a FIFO", fifo, kOtherUser, EINVAL},
        {"over a folder", own + "/folder", kOtherUser, EISDIR},
        {"a path that ends in a slash", own + "/", kOtherUser, EISDIR},
        {"a path that ends in ..", own + "/..", kOtherUser, EISDIR},
        {"in a folder that is not there", own + "/missing/new.zip", kOtherUser, ENOENT},
        {"a relative path", "own/new.zip", kOtherUser, EINVAL},
        {"for the user who cannot be found", own + "/new.zip", platform::kNoUser, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::PendingUserFile pending;
        int error = 0;
        EXPECT_LT(pending.Begin(c.path, c.writer, error).get(), 0);
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(pending.IsPending());
        // With nothing begun, Commit returns ENOENT and puts nothing in place.
        EXPECT_EQ(pending.Commit(), ENOENT);
    }
    EXPECT_EQ(NamesInFolder(own), before);
    // Root's folder holds only own: the refusal there left nothing behind.
    EXPECT_EQ(NamesInFolder(mFolder.Path()), std::vector<std::string>{"own"});
    EXPECT_EQ(ReadFile(own + "/roots"), std::vector<uint8_t>({'d', 'a', 't', 'a'}));
}

// Commit acts in the folder where the file was begun and never follows a
// link: a folder moved meanwhile keeps the file, and a link put at the path
// meanwhile is replaced while its target stays as it was.
TEST_F(UserFilesTest, ACommitStaysInTheFolderAndNeverFollowsALink)
{
    const std::string own = mFolder.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherGroup), 0);
    const std::string rootsFile = MakeFile("roots", 0, 0644);

    platform::PendingUserFile pending;
    int error = -1;
    // Begun in own; the folder is then moved and the path becomes a link to root's file.
    platform::Descriptor file = pending.Begin(own + "/diags.zip", kOtherUser, error);
    ASSERT_GE(file.get(), 0);
    file.Close();
    ASSERT_EQ(symlink(rootsFile.c_str(), (own + "/diags.zip").c_str()), 0);
    const std::string moved = mFolder.File("moved");
    ASSERT_EQ(rename(own.c_str(), moved.c_str()), 0);
    // A new folder at the old path, open to everyone, which Commit must not use.
    ASSERT_EQ(mkdir(own.c_str(), 0777), 0);

    // Commit renames within the moved folder and replaces the link itself, leaving one file with
    // mode 0600 there, nothing in the new own, and root's file with its four bytes.
    EXPECT_EQ(pending.Commit(), 0);
    EXPECT_EQ(NamesInFolder(moved), std::vector<std::string>{"diags.zip"});
    EXPECT_EQ(ModeOf(moved + "/diags.zip"), 0600);
    EXPECT_TRUE(NamesInFolder(own).empty());
    EXPECT_EQ(ReadFile(rootsFile), std::vector<uint8_t>({'d', 'a', 't', 'a'}));
}

}  // namespace
