/*
 * Runs the platform file layer against the real kernel: reads and writes that retry under signals,
 * whole-file reads with a size limit, exclusive creation, atomic replacement, folder and mode
 * helpers that refuse links, and opening own folders inside folders other users can write. The
 * helpers at the top read, write, count entries and take permission bits with plain library calls,
 * so every result is checked apart from the code under test. Interrupter installs a do-nothing
 * SIGUSR1 handler without SA_RESTART, and Pester fires that signal at one thread until a flag is
 * set, which makes blocking calls in that thread return EINTR. Tests that change the umask, the
 * file-size limit or a signal disposition set the old value back at their end.
 */
#include "platform/FileIO.h"
#include "platform/OwnFolders.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/common/TempFolder.h"

namespace {

using platform::Descriptor;
using platform::PathKind;

// Opens in binary with truncation, so afterwards the file holds exactly these bytes and no tail of
// an older, longer content.
void Write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Copies the whole stream buffer into a string, so a file that cannot be opened reads back as an
// empty string and not as an error.
std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps only the permission, setuid, setgid and sticky bits (mask 07777) and drops the file type.
// lstat is the default, so a link reports its own mode and not its target's. A failed call is
// recorded as a test failure, and the zeroed struct then gives 0.
mode_t ModeOf(const std::string& path, bool followLink = false)
{
    struct stat status {};
    EXPECT_EQ((followLink ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)), 0) << path;
    return status.st_mode & 07777;
}

// Counts direct entries only, since directory_iterator skips "." and "..". The tests use it to
// show that no temporary file was left behind.
size_t EntriesIn(const std::string& folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// A signal that interrupts blocking calls (no SA_RESTART) and does nothing
// else, installed for the life of the object.
class Interrupter {
public:
    // sa_flags of 0 leaves out SA_RESTART, so a read or write blocked in the signalled thread
    // returns EINTR instead of being restarted. The captureless lambda converts to the plain
    // function pointer that sa_handler needs.
    Interrupter()
    {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &mOld);
    }
    // Puts back the saved action, so later tests see SIGUSR1 as it was before.
    ~Interrupter() { ::sigaction(SIGUSR1, &mOld, nullptr); }
    // Signals the thread over and over until done is set.
    static void Pester(pthread_t thread, const std::atomic<bool>& done)
    {
        // The 200 microsecond pause sends many signals during each blocking wait and still leaves
        // the target thread time to run between them.
        while (!done) {
            ::pthread_kill(thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

private:
    // Action that was in place before construction; the destructor puts it back.
    struct sigaction mOld {};
};

// Both ends are made close-on-exec and owned by Descriptor objects. A failed pipe2 is recorded as
// a test failure.
struct Pipe {
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read = Descriptor(ends[0]);
        write = Descriptor(ends[1]);
    }
    Descriptor read;
    Descriptor write;
};

TEST(FileIOTest, WriteAllDeliversEveryByteThroughInterruptionsAndShortWrites)
{
    // A small pipe, a slow reader and a writer signalled all the time: the
    // kernel hands back interrupted and partial writes, and WriteAll must go
    // on from the right byte after each.
    Interrupter interrupter;
    Pipe pipe;
    ::fcntl(pipe.write.get(), F_SETPIPE_SZ, 4096);
    // One mebibyte of a pattern in which each byte depends on its position, so a skipped, repeated
    // or reordered chunk changes the received string. For i = 300 the value is 300*7 + 300/251 =
    // 2101, which as a char keeps 2101 mod 256 = 53.
    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 + i / 251);

    std::atomic<bool> done{false};
    // Set by the writer to its own id; the pester needs it to aim the signal.
    std::atomic<pthread_t> writerThread{};
    // Lets the main thread wait until writerThread holds a real id, so the pester never signals a
    // default-constructed one.
    std::atomic<bool> started{false};
    // Written only by the writer thread and read only after join, which orders the two accesses.
    int result = -1;
    std::thread writer([&] {
        writerThread = ::pthread_self();
        started = true;
        result = platform::WriteAll(pipe.write.get(), sent.data(), sent.size());
        // Closing the write end gives the reader end-of-file, and that ends the reading loop
        // below.
        pipe.write.Close();
        done = true;
    });
    while (!started)
        std::this_thread::yield();
    std::thread pester([&] { Interrupter::Pester(writerThread, done); });

    std::string received;
    char chunk[1000];
    // Small reads against a 4096-byte pipe keep the pipe full, so the writer blocks repeatedly,
    // and the signals land while it waits. The kernel then returns interrupted and partial writes.
    for (;;) {
        const ssize_t got = platform::ReadSome(pipe.read.get(), chunk, sizeof chunk);
        ASSERT_GE(got, 0) << errno;
        if (got == 0)
            break;
        received.append(chunk, static_cast<size_t>(got));
    }
    // The pester is joined first; it ends only after the writer has set done.
    pester.join();
    writer.join();
    EXPECT_EQ(result, 0);
    // The strings are compared as a bool, so a mismatch prints only the two sizes instead of a
    // mebibyte of data.
    EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes, or out of order";
}

TEST(FileIOTest, ReadSomeWaitsOnThroughInterruptions)
{
    Interrupter interrupter;
    Pipe pipe;
    std::atomic<bool> done{false};
    ssize_t got = -2;
    char byte = 0;
    std::thread reader([&] {
        got = platform::ReadSome(pipe.read.get(), &byte, 1);
        done = true;
    });
    // The pester signals the reader thread through its native handle while it blocks on the empty
    // pipe.
    std::thread pester([&] { Interrupter::Pester(reader.native_handle(), done); });
    // After 50 ms of signals the read must still be waiting; a ReadSome that returned on EINTR
    // would already have set done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "the read ended on an interruption";
    // The single byte releases the reader, and the done it then sets stops the pester.
    ASSERT_EQ(platform::WriteAll(pipe.write.get(), "x"), 0);
    pester.join();
    reader.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(byte, 'x');
}

TEST(FileIOTest, WriteAllGivesTheErrorOfTheWrite)
{
    TempFolder folder;
    Write(folder.File("file"), "x");
    Descriptor readOnly(::open(folder.File("file").c_str(), O_RDONLY | O_CLOEXEC));
    // A write to a descriptor opened read-only fails with EBADF, and WriteAll must return that
    // code and also leave it in errno.
    EXPECT_EQ(platform::WriteAll(readOnly.get(), "text"), EBADF);
    EXPECT_EQ(errno, EBADF);
}

TEST(FileIOTest, ReadAllStopsBeyondTheLimit)
{
    // A pipe has no size to check first: the limit holds while reading.
    Pipe pipe;
    ASSERT_EQ(platform::WriteAll(pipe.write.get(), std::string(101, 'a')), 0);
    pipe.write.Close();
    std::string bytes;
    // 101 bytes against a limit of 100 is refused with EFBIG.
    EXPECT_EQ(platform::ReadAll(pipe.read.get(), bytes, 100), EFBIG);

    Pipe exact;
    ASSERT_EQ(platform::WriteAll(exact.write.get(), std::string(100, 'b')), 0);
    exact.write.Close();
    // Exactly the limit is accepted: 100 bytes with a limit of 100 gives 0 and every byte. Only
    // content beyond the limit fails.
    EXPECT_EQ(platform::ReadAll(exact.read.get(), bytes, 100), 0);
    EXPECT_EQ(bytes, std::string(100, 'b'));
}

TEST(FileIOTest, ReadRegularFileReadsOnlyARegularFileWithinTheLimit)
{
    TempFolder folder;
    // 64 bytes sits at the limit used below, and 65 is one byte over it.
    Write(folder.File("exact"), std::string(64, 'e'));
    Write(folder.File("large"), std::string(65, 'l'));
    ::symlink(folder.File("exact").c_str(), folder.File("link").c_str());
    ::mkfifo(folder.File("fifo").c_str(), 0600);
    ::mkdir(folder.File("folder").c_str(), 0700);

    // Each name paired with the error ReadRegularFile must return. The link points at the valid
    // 64-byte file yet gets ELOOP, so links are not followed. A fifo and a folder both give
    // EINVAL.
    struct Case {
        const char* name;
        int error;
    } const cases[] = {
        {"exact", 0},  {"large", EFBIG}, {"link", ELOOP}, {"fifo", EINVAL}, {"folder", EINVAL}, {"missing", ENOENT},
    };
    for (const Case& c : cases) {
        // Starting from non-empty content shows that a failed read clears the output instead of
        // leaving the old text.
        std::string bytes = "old";
        EXPECT_EQ(platform::ReadRegularFile(folder.File(c.name), 64, bytes), c.error) << c.name;
        if (c.error == 0)
            EXPECT_EQ(bytes, std::string(64, 'e'));
        else
            EXPECT_EQ(bytes, "") << c.name;
    }

    // With the optional stat pointer, the facts describe the file that was read: mode 0640 as set
    // just before, the effective user as owner, and size 64.
    struct stat facts {};
    std::string bytes;
    ::chmod(folder.File("exact").c_str(), 0640);
    ASSERT_EQ(platform::ReadRegularFile(folder.File("exact"), 64, bytes, &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0640u);
    EXPECT_EQ(facts.st_uid, ::geteuid());
    EXPECT_EQ(facts.st_size, 64);
}

TEST(FileIOTest, CreateNewFileNeverOpensWhatIsThere)
{
    TempFolder folder;
    // umask returns the old mask so it can be restored at the end. 0640 & ~022 is still 0640, so
    // the checks below see the requested mode unchanged.
    const mode_t mask = ::umask(022);
    int error = -1;
    {
        // The inner scope closes the descriptor before the mode and content are read back.
        Descriptor file = platform::CreateNewFile(folder.File("new"), 0640, error);
        ASSERT_GE(file.get(), 0) << error;
        EXPECT_EQ(error, 0);
        EXPECT_EQ(platform::WriteAll(file.get(), "made"), 0);
        // Checks through F_GETFD that the new descriptor is close-on-exec.
        EXPECT_EQ(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    EXPECT_EQ(ModeOf(folder.File("new")), 0640u);
    EXPECT_EQ(Read(folder.File("new")), "made");

    // An existing file is left as it is.
    EXPECT_LT(platform::CreateNewFile(folder.File("new"), 0600, error).get(), 0);
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(Read(folder.File("new")), "made");

    // A link, even one to nothing, is never followed to make its target.
    ::symlink(folder.File("target").c_str(), folder.File("dangling").c_str());
    // The dangling link counts as an existing name and gives EEXIST, and the target it names is
    // still absent afterwards.
    EXPECT_LT(platform::CreateNewFile(folder.File("dangling"), 0600, error).get(), 0);
    EXPECT_EQ(error, EEXIST);
    EXPECT_FALSE(std::filesystem::exists(folder.File("target")));

    // The mask applies to the mode.
    ::umask(077);
    // With mask 077, 0644 & ~077 = 0600, so the requested mode passes through the umask here.
    Descriptor masked = platform::CreateNewFile(folder.File("masked"), 0644, error);
    EXPECT_GE(masked.get(), 0);
    EXPECT_EQ(ModeOf(folder.File("masked")), 0600u);
    ::umask(mask);
}

TEST(FileIOTest, ReplaceFileSwapsTheWholeFileWithTheExactMode)
{
    TempFolder folder;
    // Mask 077 would cut 0644 down to 0600 if it were applied, so reading back 0644 shows that
    // ReplaceFile sets the exact mode whatever the umask.
    const mode_t mask = ::umask(077);
    // The old content is longer than the new one, so a rewrite in place would leave a tail that
    // the read-back would show.
    Write(folder.File("file"), "old and longer content");
    ::chmod(folder.File("file").c_str(), 0600);
    EXPECT_EQ(platform::ReplaceFile(folder.File("file"), "new", 0644), 0);
    EXPECT_EQ(Read(folder.File("file")), "new");
    EXPECT_EQ(ModeOf(folder.File("file")), 0644u);

    // Made when missing; a link at the name is replaced, its target untouched.
    EXPECT_EQ(platform::ReplaceFile(folder.File("fresh"), "", 0600), 0);
    EXPECT_EQ(Read(folder.File("fresh")), "");
    Write(folder.File("target"), "target");
    ::symlink(folder.File("target").c_str(), folder.File("link").c_str());
    EXPECT_EQ(platform::ReplaceFile(folder.File("link"), "replaced", 0600), 0);
    EXPECT_EQ(Read(folder.File("target")), "target");
    EXPECT_EQ(Read(folder.File("link")), "replaced");
    // The name now holds a regular file of its own. With file, fresh, target and link, the folder
    // has exactly four entries.
    EXPECT_FALSE(std::filesystem::is_symlink(folder.File("link")));
    // No temporary is left behind.
    EXPECT_EQ(EntriesIn(folder.Path()), 4u);
    ::umask(mask);
}

TEST(FileIOTest, AFailedReplaceLeavesTheOldFile)
{
    TempFolder folder;
    Write(folder.File("file"), "old");
    // A write the file-size limit refuses: EFBIG half-way through the content.
    struct rlimit old {};
    // The current soft and hard limits are saved so both can be put back.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, crossing the limit makes the write fail with EFBIG instead of ending
    // the process. The old handler is restored after the call.
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // A soft limit of 4096 bytes lets the start of the 10000-byte content through and refuses the
    // rest, so the failure comes partway through the write.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int error = platform::ReplaceFile(folder.File("file"), std::string(10000, 'n'), 0644);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(Read(folder.File("file")), "old");
    // Only the original file remains, so the partly written temporary was removed.
    EXPECT_EQ(EntriesIn(folder.Path()), 1u);

    // A folder that does not exist: nothing made anywhere.
    EXPECT_EQ(platform::ReplaceFile(folder.File("none/file"), "x", 0644), ENOENT);
}

TEST(FileIOTest, FoldersAndModesNeverGoThroughALink)
{
    TempFolder folder;
    const std::string sub = folder.File("sub");
    ASSERT_EQ(platform::MakeFolder(sub, 0700), 0);
    EXPECT_EQ(platform::MakeFolder(sub, 0700), EEXIST);
    Write(folder.File("file"), "x");
    ::symlink(sub.c_str(), folder.File("folderlink").c_str());
    ::symlink(folder.File("file").c_str(), folder.File("filelink").c_str());
    ::mkfifo(folder.File("fifo").c_str(), 0600);

    // follow decides whether LookAt reports a link itself or what it points to. kind is reset to
    // kOther before each call, so for the missing name the check shows that nothing else was
    // stored.
    struct Case {
        const char* name;
        bool follow;
        int error;
        PathKind kind;
    } const cases[] = {
        {"sub", false, 0, PathKind::kFolder},       {"file", false, 0, PathKind::kFile},
        {"folderlink", false, 0, PathKind::kLink},  {"folderlink", true, 0, PathKind::kFolder},
        {"fifo", false, 0, PathKind::kOther},       {"missing", false, ENOENT, PathKind::kOther},
    };
    for (const Case& c : cases) {
        PathKind kind = PathKind::kOther;
        EXPECT_EQ(platform::LookAt(folder.File(c.name), kind, c.follow), c.error) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name << (c.follow ? " followed" : "");
    }

    // 01777 includes the sticky bit, which SetFolderMode must keep.
    EXPECT_EQ(platform::SetFolderMode(sub, 01777), 0);
    EXPECT_EQ(ModeOf(sub), 01777u);
    // Through a link, or on a regular file, the call fails with some nonzero code, and the real
    // folder keeps 01777.
    EXPECT_NE(platform::SetFolderMode(folder.File("folderlink"), 0700), 0);
    EXPECT_NE(platform::SetFolderMode(folder.File("file"), 0700), 0);
    EXPECT_EQ(ModeOf(sub), 01777u);

    ::chmod(folder.File("file").c_str(), 0600);
    EXPECT_EQ(platform::SetRegularFileMode(folder.File("file"), 0644), 0);
    EXPECT_EQ(ModeOf(folder.File("file")), 0644u);
    // A link is refused with EINVAL even when it points to a regular file, and so is a fifo. A
    // missing name gives ENOENT.
    EXPECT_EQ(platform::SetRegularFileMode(folder.File("filelink"), 0666), EINVAL);
    EXPECT_EQ(platform::SetRegularFileMode(folder.File("fifo"), 0666), EINVAL);
    EXPECT_EQ(platform::SetRegularFileMode(folder.File("missing"), 0666), ENOENT);
    EXPECT_EQ(ModeOf(folder.File("file")), 0644u);

    // On a link to a folder RemoveFolder gives ENOTDIR, and the folder behind the link stays.
    EXPECT_EQ(platform::RemoveFolder(folder.File("folderlink")), ENOTDIR);
    EXPECT_TRUE(std::filesystem::is_directory(sub));
    EXPECT_EQ(platform::RemoveFolder(sub), 0);
    EXPECT_FALSE(std::filesystem::exists(sub));
}

// A folder that other users may write: a name in it is taken only when it is
// a real folder of this user (or root), and what is checked is what the
// descriptor holds. Names in folders only root may write are followed as the
// system resolves them.
TEST(FileIOTest, OwnFoldersAreReachedWithoutLinksOrOtherUsersFolders)
{
    // Giving a folder to another user with chown needs root, so the test is skipped otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    TempFolder folder;
    const std::string shared = folder.File("shared");
    const std::string safe = folder.File("safe");
    const std::string target = folder.File("target");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The sticky, world-writable mode makes shared a folder other users may write, so every name
    // inside it gets the ownership and link checks.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir(safe.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((shared + "/real").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((shared + "/foreign").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((shared + "/foreign/mine").c_str(), 0700), 0);
    // foreign goes to a uid and gid other than root's, so foreign and anything under it must be
    // refused.
    ASSERT_EQ(::chown((shared + "/foreign").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(target.c_str(), (shared + "/link").c_str()), 0);
    // safe is 0755 and made by root, so the link via inside it is followed the way the system
    // resolves it.
    ASSERT_EQ(::symlink(target.c_str(), (safe + "/via").c_str()), 0);
    ASSERT_EQ(::mkdir((target + "/sub").c_str(), 0700), 0);
    Write(shared + "/file", "x");

    // refused is the path OpenOwnFolder names as the one it would not take. It is empty on success
    // and when the name is only missing. Extra slashes and a trailing "." still reach the real
    // folder.
    struct Case {
        std::string path;
        int error;
        std::string refused;
    } const cases[] = {
        {shared + "/real", 0, ""},
        {shared + "//real/.", 0, ""},
        {safe + "/via", 0, ""},
        {safe + "/via/sub", 0, ""},
        {shared + "/link", ELOOP, shared + "/link"},
        {shared + "/link/sub", ELOOP, shared + "/link"},
        {shared + "/foreign", EPERM, shared + "/foreign"},
        {shared + "/foreign/mine", EPERM, shared + "/foreign"},
        {shared + "/file", ENOTDIR, shared + "/file"},
        {shared + "/missing", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Descriptor opened;
        std::string refused;
        EXPECT_EQ(platform::OpenOwnFolder(c.path, opened, &refused), c.error);
        EXPECT_EQ(refused, c.refused);
        // A descriptor is open exactly when the call succeeded.
        EXPECT_EQ(opened.get() >= 0, c.error == 0);
    }

    // Made when missing, the descriptor is the very folder made.
    Descriptor made;
    bool wasMade = false;
    // wasMade tells whether this call created the folder. The second call with the same name finds
    // the folder and reports false.
    ASSERT_EQ(platform::MakeOwnFolder(shared + "/new", 0700, made, wasMade), 0);
    EXPECT_TRUE(wasMade);
    EXPECT_EQ(ModeOf(shared + "/new"), 0700u);
    // Creating a file through openat on the returned descriptor shows that it refers to the folder
    // at that path.
    Descriptor probe(::openat(made.get(), "probe", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_GE(probe.get(), 0);
    EXPECT_TRUE(std::filesystem::exists(shared + "/new/probe"));
    ASSERT_EQ(platform::MakeOwnFolder(shared + "/new", 0700, made, wasMade), 0);
    EXPECT_FALSE(wasMade);

    // Nothing is made through a link, nor in another user's folder.
    EXPECT_EQ(platform::MakeOwnFolder(shared + "/link/made", 0700, made, wasMade), ELOOP);
    EXPECT_EQ(platform::MakeOwnFolder(shared + "/foreign/made", 0700, made, wasMade), EPERM);
    // made held an open folder from the earlier call, yet after a refusal it is -1.
    EXPECT_EQ(made.get(), -1);
    // target still holds only sub, so nothing was created through the link.
    EXPECT_EQ(EntriesIn(target), 1u);
    EXPECT_FALSE(std::filesystem::exists(shared + "/foreign/made"));
}

}  // namespace
