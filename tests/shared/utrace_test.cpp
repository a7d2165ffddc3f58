#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/Paths.h"
#include "shared/Utils.h"
#include "shared/UTrace.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A local time that the tests move by hand.
std::atomic<int> gMinute{47};

void FakeLocalTime(struct tm& out)
{
    out = {};
    out.tm_year = 2026 - 1900;
    out.tm_mon = 11;  // December
    out.tm_mday = 13;
    out.tm_hour = 0;
    out.tm_min = gMinute.load();
    out.tm_sec = 14;
}

class UTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gMinute = 47;
        UTrace::SetLocalTimeForTests(&FakeLocalTime);
    }
    void TearDown() override
    {
        UTrace::SetLocalTimeForTests(nullptr);
        UTrace::SetTracePortForTests(0);
        UTrace::ResetTraceSocketForTests();
        std::error_code ignored;
        fs::remove(platform::RootedPath("/etc/os-release"), ignored);
    }

    static std::string Slurp(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    static void WriteOSRelease(const std::string& text)
    {
        fs::create_directories(platform::RootedPath("/etc"));
        std::ofstream(platform::RootedPath("/etc/os-release")) << text;
    }
};

TEST_F(UTraceTest, LineFormatAndFileName)
{
    TraceCapture cap(UTrace::kTraceFunction, "TM");
    EXPECT_EQ(UTrace::GetCurrentTraceFilePath(), cap.Folder() + "/TMDiags_2026-12-13_00-47.log");
    EXPECT_EQ(UTrace::GetTraceFileName(), cap.Prefix());
    UTrace::TraceError("disk %d lost", 3);

    std::vector<std::string> lines = cap.Lines();
    ASSERT_FALSE(lines.empty());
    char expectedHead[64];
    std::snprintf(expectedHead, sizeof expectedHead, "TM: %p 12\\13 00:47:14 Error - ",
                  reinterpret_cast<void*>(pthread_self()));
    EXPECT_EQ(lines.back(), std::string(expectedHead) + "disk 3 lost");

    // Each file opens with the host, version and language lines.
    EXPECT_TRUE(cap.Contains(" Information - Host OS: Mac - "));
    EXPECT_THAT(cap.Messages(), Contains("Version: 3.0.1 [89480]"));
    EXPECT_THAT(cap.Messages(), Contains("Language: "));

    // Without a component the line starts at the thread id.
    UTrace::SetComponentName(nullptr);
    UTrace::TraceError("no component");
    std::string last = cap.Lines().back();
    EXPECT_EQ(last.rfind("0x", 0), 0u) << last;
    EXPECT_TRUE(std::regex_match(last, std::regex(R"(0x[0-9a-f]+ 12\\13 00:47:14 Error - no component)"))) << last;
}

TEST_F(UTraceTest, LevelGates)
{
    struct Case {
        UTrace::ETracingLevel level;
        bool error, warning, information, function;
    };
    const Case cases[] = {
        {UTrace::kTraceOff, false, false, false, false},
        {UTrace::kTraceError, true, false, false, false},
        {UTrace::kTraceCritical, true, true, false, false},
        {UTrace::kTraceSimple, true, true, true, false},
        {UTrace::kTraceFunction, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TraceCapture cap(c.level);
        UTrace::TraceError("e-line");
        UTrace::TraceCritical("w-line");
        UTrace::TraceSimple("i-line");
        UTrace::TraceAlways("a-line");
        UTrace::TraceError(L"we-line");
        UTrace::TraceCritical(L"ww-line");
        UTrace::TraceSimple(L"wi-line");
        UTrace::TraceAlways(L"wa-line");
        { StTraceFunction f("Scope::Fn()"); }

        EXPECT_EQ(cap.Contains(" Error - e-line"), c.error);
        EXPECT_EQ(cap.Contains(" Error - we-line"), c.error);
        EXPECT_EQ(cap.Contains(" Warning - w-line"), c.warning);
        EXPECT_EQ(cap.Contains(" Warning - ww-line"), c.warning);
        EXPECT_EQ(cap.Contains(" Information - i-line"), c.information);
        EXPECT_EQ(cap.Contains(" Information - wi-line"), c.information);
        EXPECT_TRUE(cap.Contains(" Information - a-line"));
        EXPECT_TRUE(cap.Contains(" Information - wa-line"));
        EXPECT_EQ(cap.Contains(" Function - Scope::Fn() - Enter"), c.function);
        EXPECT_EQ(cap.Contains(" Function - Scope::Fn() - Exit"), c.function);
        EXPECT_EQ(UTrace::ShouldTrace(UTrace::kTraceCritical), c.level >= UTrace::kTraceCritical);
    }
}

TEST_F(UTraceTest, WithoutAFileLinesAreDropped)
{
    TraceCapture cap(UTrace::kTraceFunction);
    UTrace::FileState mine = UTrace::ExchangeFileStateForTests({});
    UTrace::TraceAlways("dropped");
    UTrace::ExchangeFileStateForTests(mine);
    UTrace::TraceAlways("kept");
    EXPECT_FALSE(cap.Contains("dropped"));
    EXPECT_TRUE(cap.Contains("kept"));
}

TEST_F(UTraceTest, LongAndWideMessagesAreWrittenWhole)
{
    TraceCapture cap(UTrace::kTraceSimple);
    for (size_t length : {size_t{2047}, size_t{2048}, size_t{2049}, size_t{5000}}) {
        SCOPED_TRACE(length);
        std::string narrow(length, 'n');
        narrow.back() = 'N';
        std::wstring wide(length, L'w');
        wide.back() = L'W';
        UTrace::TraceSimple("[%s]", narrow.c_str());
        UTrace::TraceSimple(L"[%ls]", wide.c_str());
        EXPECT_THAT(cap.Messages(), Contains("[" + narrow + "]"));
        EXPECT_THAT(cap.Messages(), Contains("[" + std::string(length - 1, 'w') + "W]"));
    }

    // Wide text beyond ASCII arrives as UTF-8, line feed included.
    UTrace::TraceSimple(L"Gr\u00fc\u00dfe %ls \u65e5\u672c %d", L"\u00e9t\u00e9", 7);
    std::string file = Slurp(cap.Files().back());
    EXPECT_THAT(file, HasSubstr(" Information - Gr\xc3\xbc\xc3\x9f" "e \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac 7\n"));

    // Text that no buffer size can render does not grow the buffer for ever:
    // the words of the format are written.
    UTrace::TraceSimple(L"unrenderable %s!", "\xff\xfe");
    EXPECT_THAT(cap.Messages(), Contains("unrenderable %s!"));
}

TEST_F(UTraceTest, FunctionGuardWritesItsTextUnchanged)
{
    TraceCapture cap(UTrace::kTraceFunction);
    {
        StTraceFunction guard("Widget::Load(%s)", "100%d %s");
        UTrace::TraceSimple("inside");
    }
    {
        StTraceFunction guard(L"Widget::Wide(%ls)", L"50% \u00e9");
    }
    EXPECT_THAT(cap.Messages(), Contains("Widget::Load(100%d %s) - Enter"));
    EXPECT_THAT(cap.Messages(), Contains("Widget::Load(100%d %s) - Exit"));
    EXPECT_THAT(cap.Messages(), Contains("Widget::Wide(50% \xc3\xa9) - Enter"));
    EXPECT_THAT(cap.Messages(), Contains("Widget::Wide(50% \xc3\xa9) - Exit"));

    // Made below level 4, it stored nothing: destroyed at level 4 it writes
    // the exit line with an empty text.
    UTrace::SetTracingLevel(UTrace::kTraceSimple);
    {
        StTraceFunction guard("Quiet::Fn()");
        UTrace::SetTracingLevel(UTrace::kTraceFunction);
    }
    EXPECT_FALSE(cap.Contains("Quiet::Fn()"));
    EXPECT_THAT(cap.Messages(), Contains(" - Exit"));
}

TEST_F(UTraceTest, LinesFromManyThreadsNeverMix)
{
    TraceCapture cap(UTrace::kTraceSimple);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i)
                UTrace::TraceSimple("T%d %s", t, body.c_str());
        });
    for (auto& thread : threads)
        thread.join();
    size_t seen = 0;
    for (const std::string& message : cap.Messages()) {
        if (message.size() < 2 || message[0] != 'T')
            continue;
        ++seen;
        int t = message[1] - '0';
        EXPECT_EQ(message, "T" + std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(seen, 800u);
}

TEST_F(UTraceTest, EveryLineIsCheckedAndNoFileGrowsBeyondTheSize)
{
    TraceCapture cap(UTrace::kTraceSimple);
    UTrace::SetTraceFileSize(1);
    const uint64_t limit = 1048576;
    auto sizeOf = [](const std::string& path) { return static_cast<uint64_t>(fs::file_size(path)); };
    const std::string first = cap.Folder() + "/TMDiags_2026-12-13_00-47.log";
    const std::string chunk(5000, 'x');
    // About 1 MB in lines of about 5 KB: not yet beyond.
    for (int i = 0; i < 200; ++i)
        UTrace::TraceSimple("%s", chunk.c_str());
    EXPECT_EQ(cap.Files(), std::vector<std::string>{first});

    // The line that would take the file beyond the size opens the file of
    // its minute, which begins with the host and version lines.
    gMinute = 48;
    for (int i = 0; i < 10; ++i)
        UTrace::TraceSimple("%s", chunk.c_str());
    UTrace::TraceSimple("a line of the second file");
    const std::string second = cap.Folder() + "/TMDiags_2026-12-13_00-48.log";
    ASSERT_EQ(cap.Files(), (std::vector<std::string>{first, second}));
    EXPECT_LE(sizeOf(first), limit);
    EXPECT_GT(sizeOf(first), limit - 5100);
    std::string text = Slurp(second);
    // The host version cannot be read here (its error line is not written
    // while the file is being changed, and nothing waits for ever).
    EXPECT_EQ(text.rfind("Host OS: Mac - \nVersion: 3.0.1 [89480]\n", 0), 0u) << text.substr(0, 200);
    EXPECT_THAT(text, HasSubstr(" Information - a line of the second file\n"));
    EXPECT_EQ(UTrace::GetCurrentTraceFilePath(), first) << "rotation keeps the path SetTraceFile opened";

    // A flood within one minute fills numbered files of that minute, none
    // beyond the size, and loses no line.
    for (int i = 0; i < 700; ++i)
        UTrace::TraceSimple("%s", chunk.c_str());
    const std::vector<std::string> files = cap.Files();
    EXPECT_EQ(files, (std::vector<std::string>{first, second, cap.Folder() + "/TMDiags_2026-12-13_00-48_001.log",
                                               cap.Folder() + "/TMDiags_2026-12-13_00-48_002.log",
                                               cap.Folder() + "/TMDiags_2026-12-13_00-48_003.log"}));
    for (const std::string& path : files)
        EXPECT_LE(sizeOf(path), limit) << path << "\n" << Slurp(path).substr(0, 300);
    EXPECT_EQ(cap.Count(chunk), 910u);

    // A wide line rotates too, and gets no head.
    gMinute = 50;
    while (cap.Files().size() == files.size())
        UTrace::TraceSimple(L"%s", chunk.c_str());
    std::string wide = Slurp(cap.Files().back());
    EXPECT_EQ(cap.Files().back(), cap.Folder() + "/TMDiags_2026-12-13_00-50.log");
    EXPECT_EQ(wide.find("Host OS"), std::string::npos);
    EXPECT_THAT(wide, HasSubstr(" Information - " + chunk + "\n"));

    // A single line larger than the size goes whole into a file of its own.
    const std::string huge(limit + 10, 'h');
    UTrace::TraceSimple("%s", huge.c_str());
    UTrace::TraceSimple("after the huge line");
    EXPECT_EQ(cap.Count(huge), 1u);
    EXPECT_NE(Slurp(cap.Files().back()).find("after the huge line"), std::string::npos) << cap.Files().back();
}

TEST_F(UTraceTest, PruningKeepsTheHistoryCountAndTheOpenFile)
{
    TraceCapture cap(UTrace::kTraceSimple);
    UTrace::SetTraceFileSize(1);
    const std::string chunk(5000, 'y');
    // About 1.1 MB in the new minute: the file being written fills and the
    // rest goes to a file of that minute.
    auto rotate = [&](int minute) {
        gMinute = minute;
        for (int i = 0; i < 220; ++i)
            UTrace::TraceSimple("%s", chunk.c_str());
        UTrace::TraceSimple("rotated at %d", minute);
    };

    // No count yet: nothing is deleted.
    rotate(48);
    rotate(49);
    EXPECT_EQ(cap.Files().size(), 3u);

    // A count of 0 is refused and changes nothing.
    UTrace::SetTraceFileNumHistory(0);
    EXPECT_TRUE(cap.Contains(
        " Error - UTrace::SetTraceFileNumHistory numofHistorylog is 0, default value will be used"));
    EXPECT_EQ(UTrace::GetTraceFileNumHistory(), 0u);
    EXPECT_EQ(cap.Files().size(), 3u);

    // Setting a count prunes at once, oldest first, and every rotation keeps it.
    UTrace::SetTraceFileNumHistory(2);
    EXPECT_EQ(cap.Files(), (std::vector<std::string>{cap.Folder() + "/TMDiags_2026-12-13_00-48.log",
                                                     cap.Folder() + "/TMDiags_2026-12-13_00-49.log"}));
    rotate(50);
    rotate(51);
    EXPECT_EQ(cap.Files(), (std::vector<std::string>{cap.Folder() + "/TMDiags_2026-12-13_00-50.log",
                                                     cap.Folder() + "/TMDiags_2026-12-13_00-51.log"}));

    // The open file is never deleted, even when other names sort after it.
    std::ofstream(cap.Folder() + "/TMDiags_2099-01-01_00-00.log") << "from a clock that ran ahead\n";
    UTrace::SetTraceFileNumHistory(1);
    EXPECT_EQ(cap.Files(), (std::vector<std::string>{cap.Folder() + "/TMDiags_2026-12-13_00-51.log",
                                                     cap.Folder() + "/TMDiags_2099-01-01_00-00.log"}));
    UTrace::TraceSimple("still writing");
    EXPECT_THAT(Slurp(cap.Folder() + "/TMDiags_2026-12-13_00-51.log"), HasSubstr("still writing"));
}

TEST_F(UTraceTest, FileListsOfAFolder)
{
    TraceCapture cap(UTrace::kTraceSimple);
    const std::string folder = cap.Folder() + "/list";
    fs::create_directories(folder);
    for (const char* name : {"b_TMDiags_1.log", "TMDiags_2.log", "a.txt", "TMDiags_0.log"})
        std::ofstream(folder + "/" + name) << "";
    EXPECT_THAT(UTrace::GetFileListInFolder(folder, "TMDiags_"),
                ElementsAre(folder + "/TMDiags_0.log", folder + "/TMDiags_2.log", folder + "/b_TMDiags_1.log"));
    EXPECT_TRUE(UTrace::GetFileListInFolder(folder + "/missing", "TMDiags_").empty());
    EXPECT_THAT(UTrace::GetFileListUnderLogFolder(), ElementsAre(cap.Folder() + "/TMDiags_2026-12-13_00-47.log"));
}

TEST_F(UTraceTest, TraceFilesAreOnlyRegularFilesReachedWithoutLinks)
{
    TraceCapture cap(UTrace::kTraceSimple);
    const std::string target = cap.Folder() + "/target.txt";
    std::ofstream(target) << "precious\n";

    gMinute = 50;
    const std::string linked = cap.Folder() + "/TMDiags_2026-12-13_00-50.log";
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    UTrace::SetTraceFile(cap.Prefix().c_str());
    UTrace::TraceAlways("must not reach the target");
    EXPECT_EQ(Slurp(target), "precious\n");

    gMinute = 51;
    const std::string folder = cap.Folder() + "/TMDiags_2026-12-13_00-51.log";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    UTrace::SetTraceFile(cap.Prefix().c_str());
    UTrace::TraceAlways("no file");

    const std::string fifo = cap.Folder() + "/TMDiags_2026-12-13_00-52.log";
    gMinute = 52;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    UTrace::SetTraceFile(cap.Prefix().c_str());  // must not block
    UTrace::TraceAlways("no file either");

    // A regular file of the same minute is continued, never wiped.
    gMinute = 53;
    UTrace::SetTraceFile(cap.Prefix().c_str());
    UTrace::TraceAlways("first");
    UTrace::SetTraceFile(cap.Prefix().c_str());
    UTrace::TraceAlways("second");
    std::string text = Slurp(cap.Folder() + "/TMDiags_2026-12-13_00-53.log");
    EXPECT_THAT(text, HasSubstr("first"));
    EXPECT_THAT(text, HasSubstr("second"));
    EXPECT_LT(text.find("first"), text.find("second"));
}

// Makes each file, empty, as another user in a child process; true when all
// were made.
bool PlantFilesAs(uid_t uid, gid_t gid, const std::vector<std::string>& paths)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        for (const std::string& path : paths) {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd < 0)
                _exit(3);
            close(fd);
        }
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Makes the folder one that every user may add files to, as the trace
// folder is (sticky, 1777).
bool OpenToEveryUser(const std::string& folder)
{
    return OpenFolderToEveryone(folder) && chmod(folder.c_str(), 01777) == 0;
}

// The first of the files planted by PlantFilesAs (as uid 65534) that is no
// longer there as it was made, empty and of that user; empty when none is.
std::string FirstTouched(const std::vector<std::string>& planted)
{
    for (const std::string& path : planted) {
        struct stat info{};
        if (lstat(path.c_str(), &info) != 0 || info.st_size != 0 || info.st_uid != 65534u)
            return path;
    }
    return std::string();
}

// The trace folder is open to every user: names planted there by another
// user, or a hard link that root's own file is reached through, never
// receive a line, and pruning neither deletes them nor lets them push the
// service's files out.
TEST_F(UTraceTest, NamesTakenByOthersArePassedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting files as another user needs root";
    TraceCapture cap(UTrace::kTraceSimple);
    ASSERT_TRUE(OpenToEveryUser(cap.Folder()));
    const std::string dir = cap.Folder() + "/TMDiags_";
    auto name = [&](int minute, const char* number = "") {
        return dir + "2026-12-13_00-" + std::to_string(minute) + number + ".log";
    };

    // Another user takes the names of the coming minutes, two numbered ones
    // too, and names that sort before and after every real trace.
    std::vector<std::string> planted = {dir + "0000.log", dir + "9999.log", name(51, "_001")};
    for (int minute = 50; minute < 60; ++minute)
        planted.push_back(name(minute));
    ASSERT_TRUE(PlantFilesAs(65534, 65534, planted));

    // Root's own file elsewhere, reached by a hard link under a trace name.
    TempFolder elsewhere("rootfile");
    const std::string rootFile = elsewhere.File("crontab");
    std::ofstream(rootFile) << "precious\n";
    ASSERT_EQ(link(rootFile.c_str(), name(49).c_str()), 0);

    struct Case {
        int minute;
        std::string expected;
    };
    const Case cases[] = {{49, name(49, "_001")}, {50, name(50, "_001")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minute);
        gMinute = c.minute;
        UTrace::SetTraceFile(cap.Prefix().c_str());
        UTrace::TraceAlways("line of minute %d", c.minute);
        EXPECT_EQ(UTrace::GetCurrentTraceFilePath(), c.expected);
        EXPECT_THAT(Slurp(c.expected), HasSubstr("line of minute " + std::to_string(c.minute)));
    }

    // A rotation passes over the taken names of its minute too.
    UTrace::SetTraceFileSize(1);
    gMinute = 51;
    const std::string chunk(5000, 'r');
    for (int i = 0; i < 220; ++i)
        UTrace::TraceSimple("%s", chunk.c_str());
    UTrace::TraceSimple("after the rotation");
    EXPECT_THAT(Slurp(name(51, "_002")), HasSubstr("after the rotation"));

    // Pruning counts the service's four files only and keeps the newest two.
    UTrace::SetTraceFileNumHistory(2);
    std::vector<std::string> expected = planted;
    expected.insert(expected.end(), {name(49), name(50, "_001"), name(51, "_002")});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cap.Files(), expected);

    EXPECT_EQ(Slurp(rootFile), "precious\n");
    EXPECT_EQ(FirstTouched(planted), "");
}

// The names of a minute are easy to foresee: another user who takes all of
// them, for the coming minutes, before the start or while the service runs,
// does not stop the trace. Such a minute gets a name with a random part.
TEST_F(UTraceTest, UsedUpNamesGiveANameNoOneCanForesee)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "planting files as another user needs root";
    TraceCapture cap(UTrace::kTraceSimple);
    ASSERT_TRUE(OpenToEveryUser(cap.Folder()));
    const std::string dir = cap.Folder() + "/TMDiags_2026-12-13_00-";
    // Every foreseeable name of the minutes, as another user's empty files.
    auto plantMinutes = [&](int first, int count) {
        std::vector<std::string> paths;
        for (int minute = first; minute < first + count; ++minute) {
            paths.push_back(dir + std::to_string(minute) + ".log");
            for (int number = 1; number <= 999; ++number) {
                char suffix[8];
                std::snprintf(suffix, sizeof suffix, "_%03d", number);
                paths.push_back(dir + std::to_string(minute) + suffix + ".log");
            }
        }
        EXPECT_TRUE(PlantFilesAs(65534, 65534, paths));
        return paths;
    };
    // The file of the minute that holds the text.
    auto fileWith = [&](const std::string& text) {
        for (const std::string& path : cap.Files())
            if (Slurp(path).find(text) != std::string::npos)
                return path;
        return std::string();
    };
    auto randomName = [&](int minute) { return std::regex(dir + std::to_string(minute) + "_[A-Za-z0-9]{8}\\.log"); };

    std::vector<std::string> planted = plantMinutes(50, 3);
    gMinute = 50;
    UTrace::SetTraceFile(cap.Prefix().c_str());
    UTrace::TraceAlways("a line at the start");
    const std::string first = UTrace::GetCurrentTraceFilePath();
    EXPECT_TRUE(std::regex_match(first, randomName(50))) << first;
    EXPECT_EQ(fileWith("a line at the start"), first);

    // A rotation into a minute whose names are all taken.
    UTrace::SetTraceFileSize(1);
    const std::string chunk(5000, 'u');
    gMinute = 51;
    for (int i = 0; i < 220; ++i)
        UTrace::TraceSimple("%s", chunk.c_str());
    UTrace::TraceSimple("after the first rotation");
    const std::string second = fileWith("after the first rotation");
    EXPECT_TRUE(std::regex_match(second, randomName(51))) << second;

    // The same again, the names taken while the service runs.
    const std::vector<std::string> more = plantMinutes(53, 3);
    planted.insert(planted.end(), more.begin(), more.end());
    gMinute = 53;
    for (int i = 0; i < 220; ++i)
        UTrace::TraceSimple("%s", chunk.c_str());
    UTrace::TraceSimple("after the second rotation");
    const std::string third = fileWith("after the second rotation");
    EXPECT_TRUE(std::regex_match(third, randomName(53))) << third;
    EXPECT_EQ(cap.Count(chunk), 440u) << "no line lost";
    EXPECT_EQ(FirstTouched(planted), "");
}

// Pruning keeps the newest of the service's files by the time they were
// written, also when a name freed by pruning was used again.
TEST_F(UTraceTest, PruningGoesByTimeWhenNamesAreUsedAgain)
{
    TraceCapture cap(UTrace::kTraceSimple);
    UTrace::SetTraceFileSize(1);
    UTrace::SetTraceFileNumHistory(2);
    const std::string chunk(5000, 'p');
    // Lines until a file is opened (and the history pruned).
    auto rotate = [&] {
        const std::vector<std::string> before = cap.Files();
        for (int i = 0; i < 400 && cap.Files() == before; ++i)
            UTrace::TraceSimple("%s", chunk.c_str());
    };
    auto name = [&](const char* number) { return cap.Folder() + "/TMDiags_2026-12-13_00-47" + number + ".log"; };

    // Within one minute a rotation goes on from the last number, never back
    // to the first name that pruning freed.
    rotate();
    rotate();
    rotate();
    EXPECT_EQ(cap.Files(), (std::vector<std::string>{name("_002"), name("_003")}));

    // The settings applied again within the minute take the freed first name.
    UTrace::SetTraceFile(cap.Prefix().c_str());
    UTrace::TraceSimple("in the name used again");
    // The earlier files were written well before.
    const struct timespec earlier[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const char* number : {"_002", "_003"})
        ASSERT_EQ(utimensat(AT_FDCWD, name(number).c_str(), earlier, 0), 0);
    rotate();
    UTrace::TraceSimple("in the newest file");
    EXPECT_EQ(cap.Files(), (std::vector<std::string>{name(""), name("_001")}));
    EXPECT_THAT(Slurp(name("")), HasSubstr("in the name used again"));
    EXPECT_THAT(Slurp(name("_001")), HasSubstr("in the newest file"));
}

// A trace file that could not be opened, at the start or at a rotation, is
// tried again: tracing goes on once it can, and the path reported is the
// file written.
TEST_F(UTraceTest, AFileThatCouldNotBeOpenedIsTriedAgain)
{
    TraceCapture cap(UTrace::kTraceSimple);
    const std::string folder = cap.Folder() + "/later";
    const std::string prefix = folder + "/TMDiags_";
    gMinute = 50;
    UTrace::SetTraceFile(prefix.c_str());
    EXPECT_EQ(UTrace::GetCurrentTraceFilePath(), "") << "no file could be opened";

    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    gMinute = 51;
    UTrace::TraceSimple("once the folder is there");
    const std::string first = prefix + "2026-12-13_00-51.log";
    EXPECT_EQ(UTrace::GetCurrentTraceFilePath(), first);
    EXPECT_THAT(Slurp(first), HasSubstr(" Information - once the folder is there\n"));

    // A clean-up removes the folder with the files: the rotation finds no
    // place for a new file.
    UTrace::SetTraceFileSize(1);
    fs::remove_all(folder);
    gMinute = 52;
    const std::string chunk(5000, 'c');
    for (int i = 0; i < 220; ++i)
        UTrace::TraceSimple("%s", chunk.c_str());
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    gMinute = 53;
    UTrace::TraceSimple("after the clean-up");
    const std::string second = prefix + "2026-12-13_00-53.log";
    EXPECT_EQ(UTrace::GetCurrentTraceFilePath(), second);
    const std::string text = Slurp(second);
    EXPECT_EQ(text.rfind("Host OS: Mac - ", 0), 0u) << text.substr(0, 200);
    EXPECT_THAT(text, HasSubstr(" Information - after the clean-up\n"));
}

TEST_F(UTraceTest, ReportEnvironment)
{
    WriteOSRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    Utils::SetLastLocaleLanguage("fr");
    {
        TraceCapture cap(UTrace::kTraceError);
        EXPECT_THAT(cap.Messages(), ElementsAre("Host OS: Mac - 12", "Version: 3.0.1 [89480]", "Language: fr"));
    }
    Utils::SetLastLocaleLanguage("");
    EXPECT_EQ(Utils::GetOSVersionString(), "Mac - 12");

    WriteOSRelease("NAME=Nothing\n");
    {
        TraceCapture cap(UTrace::kTraceError);
        EXPECT_EQ(Utils::GetOSVersionString(), "Mac - ");
        EXPECT_TRUE(cap.Contains(" Error - getMACOSVersion() - dictionary does not have the ProductVersion value in it"));
    }
    fs::remove(platform::RootedPath("/etc/os-release"));
    {
        TraceCapture cap(UTrace::kTraceError);
        EXPECT_THAT(cap.Messages(), Contains("Host OS: Mac - "));
        EXPECT_TRUE(cap.Contains(" Error - getMACOSVersion() - failed to create a dictionary from "
                                 "/System/Library/CoreServices/SystemVersion.plist"));
    }
}

// A listener on an ephemeral loopback port.
class Listener {
public:
    Listener()
    {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mFd, 4);
        socklen_t size = sizeof address;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &size);
        mPort = ntohs(address.sin_port);
    }
    ~Listener() { close(mFd); }
    unsigned short Port() const { return mPort; }
    // A connection accepted within the time, or -1.
    int Accept(int timeoutMs)
    {
        pollfd waiter{mFd, POLLIN, 0};
        if (poll(&waiter, 1, timeoutMs) != 1)
            return -1;
        return accept(mFd, nullptr, nullptr);
    }

private:
    int mFd = -1;
    unsigned short mPort = 0;
};

TEST_F(UTraceTest, TraceToSocketConnectsAndSendsNothing)
{
    TraceCapture cap(UTrace::kTraceFunction);
    EXPECT_EQ(UTrace::kTracePort, 5555);

    // Nobody listens: the connection is closed again and a later call tries anew.
    unsigned short freePort;
    {
        Listener gone;
        freePort = gone.Port();
    }
    UTrace::SetTracePortForTests(freePort);
    UTrace::TraceToSocket("127.0.0.1");
    EXPECT_FALSE(UTrace::IsTraceSocketOpen());
    EXPECT_EQ(UTrace::GetTraceServerAddress(), "127.0.0.1");

    Listener listener;
    UTrace::SetTracePortForTests(listener.Port());
    UTrace::TraceToSocket("127.0.0.1");
    EXPECT_TRUE(UTrace::IsTraceSocketOpen());
    int peer = listener.Accept(30000);
    ASSERT_GE(peer, 0);

    UTrace::TraceAlways("this goes to the file only");
    { StTraceFunction guard("Also::NotSent()"); }
    // Once connected, later calls do nothing.
    UTrace::TraceToSocket("127.0.0.1");
    EXPECT_EQ(listener.Accept(100), -1);

    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(cap.Contains("this goes to the file only"));
    close(peer);
}

}  // namespace
