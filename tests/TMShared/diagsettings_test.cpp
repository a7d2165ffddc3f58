// The diagnostics settings file and what it does to the trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "TMShared/TMDiagsSettings.h"
#include "TMShared/UDiagUtils.h"
#include "platform/FakeFolderEvents.h"
#include "shared/UTrace.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A file that cannot be opened yields an empty vector, because the first getline fails at once.
std::vector<std::string> LinesOf(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

// Counts matching lines, not occurrences: a line holding the text twice counts once, and a missing
// file gives 0.
size_t CountIn(const std::string& path, const std::string& text)
{
    size_t count = 0;
    for (const std::string& line : LinesOf(path))
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// A loopback listener standing in for the trace host.
class TraceHost {
public:
    // Binding to port 0 lets the kernel choose a free loopback port. getsockname reads that port
    // back and hands it to UTrace. If any step fails, the trace port is left as it was. The
    // listener never accepts, so connections only complete into the backlog of 4.
    TraceHost()
    {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(mFd, reinterpret_cast<sockaddr*>(&address), size) == 0 && listen(mFd, 4) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            UTrace::SetTracePortForTests(ntohs(address.sin_port));
    }
    // The trace socket is dropped and the port cleared before the listener closes, so the next
    // test starts with no open trace socket.
    ~TraceHost()
    {
        UTrace::ResetTraceSocketForTests();
        UTrace::SetTracePortForTests(0);
        close(mFd);
    }

private:
    int mFd = -1;
};

class DiagsTest : public ::testing::Test {
protected:
    // FakeFolderEvents lets tests inject folder-change notices by hand. mEvents stays usable
    // because the monitor takes ownership of the object and lives as long as the fixture.
    DiagsTest()
    {
        auto events = std::make_unique<platform::FakeFolderEvents>();
        mEvents = events.get();
        mMonitor = std::make_unique<UDirectoryMonitor>(std::move(events), 20);
        mMonitor->Start(UThread::kInfinite, UDirectoryMonitor::kThreadName, true);
    }
    // Drops any trace socket a test opened, so it does not carry over into the next test.
    ~DiagsTest() override { UTrace::ResetTraceSocketForTests(); }

    std::string Product() const { return mRoot.Path("/home/Shared/Movra Dashboard"); }
    std::string SettingsFolder() const { return Product() + "/settings"; }
    std::string SettingsFile() const { return SettingsFolder() + "/DiagsSettings.xml"; }
    std::string LogsPrefix() const { return Product() + "/Logs/TMDiags_"; }

    // The file is written under a temporary name, given its owner and mode, and only then renamed
    // into place. The watched folder therefore never holds a half-written file, and the settings
    // file appears with exactly the owner and mode under test. An ASSERT failure returns from this
    // helper only.
    void WriteSettings(const std::string& body, uid_t owner = 0, mode_t mode = 0644, const char* root = "Diags")
    {
        fs::create_directories(SettingsFolder());
        std::string temporary = SettingsFile() + ".new";
        std::ofstream(temporary) << "<?xml version=\"1.0\"?>\n<" << root << ">" << body << "</" << root << ">\n";
        ASSERT_EQ(chown(temporary.c_str(), owner, 0), 0);
        ASSERT_EQ(chmod(temporary.c_str(), mode), 0);
        ASSERT_EQ(rename(temporary.c_str(), SettingsFile().c_str()), 0);
    }

    // TraceFileSize counts mebibytes: the default 20 becomes 20 << 20 bytes in UTrace. TraceLevel
    // 4 maps to kTraceFunction.
    static std::string Customized(const std::string& folder, int level, int history = 6, int size = 20)
    {
        return "<EnableFileTrace>1</EnableFileTrace><DiagDirectoryMac>" + folder + "</DiagDirectoryMac><TraceLevel>" +
               std::to_string(level) + "</TraceLevel><NumberOfHistoryLogs>" + std::to_string(history) +
               "</NumberOfHistoryLogs><TraceFileSize>" + std::to_string(size) + "</TraceFileSize>";
    }

    // The defaults are error level, the product's Logs prefix, files of 1 << 20 bytes and 30
    // history files.
    void ExpectDefaults()
    {
        EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceError);
        EXPECT_EQ(UTrace::GetTraceFileName(), LogsPrefix());
        EXPECT_EQ(UTrace::GetTraceFileSize(), 1 << 20);
        EXPECT_EQ(UTrace::GetTraceFileNumHistory(), 30u);
    }

    // mRoot is declared first and so destroyed last, keeping the temporary tree until the monitor
    // and the capture are gone.
    TempRoot mRoot;
    // Hands the trace back as it was when the test ends.
    TraceCapture mCapture{UTrace::kTraceError};
    platform::FakeFolderEvents* mEvents = nullptr;
    // mMonitor is declared last and so destroyed first, stopping its thread before the other
    // members it uses go away.
    std::unique_ptr<UDirectoryMonitor> mMonitor;
};

TEST_F(DiagsTest, WithoutASettingsFileTheDefaultDiagnosticsRun)
{
    TMDiagsSettings diags(*mMonitor);
    EXPECT_FALSE(diags.IsCustomized());
    ExpectDefaults();
    EXPECT_EQ(UTrace::GetComponentName(), "TM");
    EXPECT_EQ(diags.GetWatchedFolder(), SettingsFolder());
    EXPECT_TRUE(mEvents->IsWatched(SettingsFolder()));
    // The default Logs folder is created world-writable with the sticky bit, mode 01777.
    EXPECT_EQ(ModeOf(Product() + "/Logs"), 01777);

    std::string file = UTrace::GetCurrentTraceFilePath();
    // The inner regex_replace puts a backslash before each regex metacharacter in the prefix ("$&"
    // reinserts the matched character), so the path is matched literally. Only the date and time
    // suffix is matched as a pattern.
    EXPECT_TRUE(std::regex_match(file, std::regex(std::regex_replace(LogsPrefix(), std::regex(R"([.^$|()\[\]{}*+?\\])"),
                                                                     R"(\$&)") +
                                                  R"(\d{4}-\d\d-\d\d_\d\d-\d\d\.log)")))
        << file;
    std::vector<std::string> lines = LinesOf(file);
    ASSERT_FALSE(lines.empty());
    // MessageOf strips the line's header, so only the message text is compared.
    EXPECT_EQ(TraceCapture::MessageOf(lines.back()), "Version: 3.0.1 [89480]");
    EXPECT_EQ(lines.back().rfind("TM: ", 0), 0u) << "the service's component name heads the lines";
    // Level 1 is kTraceError, so an information-level line must not reach the file.
    EXPECT_EQ(CountIn(file, "default 24/7 diags"), 0u) << "an information line, below level 1";

    // The error line goes to the trace that was open before.
    EXPECT_TRUE(mCapture.Contains("UDiagUtils::LoadCustomizeDiagSettings() - Unable to load settings file: " +
                                  SettingsFile()));
}

TEST_F(DiagsTest, ARootOwnedFileMovesTheTraceAndSetsItsLevelSizeAndHistory)
{
    // Only /var is made here; loading the settings has to create the trace folder itself.
    fs::create_directories(mRoot.Path("/var"));
    WriteSettings(Customized("/var/qvtrace", 4) + "<FullDiagsDirectory>/x</FullDiagsDirectory>");
    TMDiagsSettings diags(*mMonitor);
    EXPECT_TRUE(diags.IsCustomized());
    EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceFunction);
    // DiagDirectoryMac is resolved under the temporary root, while the held settings keep the path
    // exactly as written.
    EXPECT_EQ(UTrace::GetTraceFileName(), mRoot.Path("/var/qvtrace/TMDiags_"));
    EXPECT_EQ(UTrace::GetTraceFileSize(), 20 << 20);
    EXPECT_EQ(UTrace::GetTraceFileNumHistory(), 6u);
    EXPECT_EQ(ModeOf(mRoot.Path("/var/qvtrace")), 01777);

    UDiagUtils::UDiagSettings held = diags.GetSettings();
    EXPECT_TRUE(held.mEnableFileTrace);
    EXPECT_FALSE(held.mEnableSocketTrace);
    EXPECT_EQ(held.mDiagDirectory, "/var/qvtrace");
    // FullDiagsDirectory is read and held, even though nothing here shows it moving the trace.
    EXPECT_EQ(held.mFullDiagsDirectory, "/x");
    EXPECT_EQ(held.mTraceHost, "");

    std::string file = UTrace::GetCurrentTraceFilePath();
    // With no reload yet, a count of at least 2 shows the version line is written more than once
    // while the settings are applied.
    EXPECT_GE(CountIn(file, "Version: 3.0.1 [89480]"), 2u) << "the file's head and the line after the application";

    // Each notice applies the file again; the guards now trace at level 4.
    WriteSettings(Customized("/var/qvtrace", 4, 7, 2));
    mEvents->Inject(SettingsFolder());
    ASSERT_TRUE(WaitUntil([] { return UTrace::GetTraceFileSize() == 2 << 20; }, kPatientWait));
    EXPECT_EQ(UTrace::GetTraceFileNumHistory(), 7u);
    // Exactly one Exit line in the new file shows the reload ran once and traced at the new level
    // 4.
    ASSERT_TRUE(WaitUntil([] {
        return CountIn(UTrace::GetCurrentTraceFilePath(), "TMDiagsSettings::LoadDiagSettings - Exit") == 1;
    }, kPatientWait));
    file = UTrace::GetCurrentTraceFilePath();
    EXPECT_EQ(CountIn(file, "UDiagUtils::EnableDiags - Exit"), 1u);
    std::vector<std::string> lines = LinesOf(file);
    // The search runs from the end to find the last version line.
    auto version = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
        return TraceCapture::MessageOf(line) == "Version: 3.0.1 [89480]";
    });
    ASSERT_NE(version, lines.rend());
    // Subtracting one from a reverse iterator steps forward in the file, so this reads the line
    // just after the last version line.
    EXPECT_THAT(TraceCapture::MessageOf(*(version - 1)), ::testing::EndsWith("UDiagUtils::EnableDiags - Exit"))
        << "the version line closes the application";
}

TEST_F(DiagsTest, TheFileSetsExactlyTheLevelItNames)
{
    fs::create_directories(mRoot.Path("/var"));
    TMDiagsSettings diags(*mMonitor);
    struct Case {
        std::string body;
        UTrace::ETracingLevel level;
        bool customized;
        const char* root = "Diags";
    };
    // 65536 + 4 gives the same level as 4, and 9 gives kTraceFunction. The root element's name is
    // not checked, and EnableFileTrace accepts "Yes".
    const Case cases[] = {
        // File tracing off: the default half sets level 1 again.
        {"<EnableFileTrace>0</EnableFileTrace><TraceLevel>4</TraceLevel>", UTrace::kTraceError, false},
        {"<TraceLevel>4</TraceLevel>", UTrace::kTraceError, false},
        {Customized("/var/t", 65536 + 4), UTrace::kTraceFunction, true},
        {Customized("/var/t", 2), UTrace::kTraceCritical, true},
        {Customized("/var/t", 0), UTrace::kTraceOff, true},
        {Customized("/var/t", 9), UTrace::kTraceFunction, true},
        {Customized("/var/t", 3), UTrace::kTraceSimple, true, "AnyRoot"},
        {"<EnableFileTrace>Yes</EnableFileTrace><DiagDirectoryMac>/var/t</DiagDirectoryMac><TraceLevel>2</TraceLevel>",
         UTrace::kTraceCritical, true},
    };
    // One object is reloaded across all the cases, so each case also checks that a reload fully
    // replaces what the previous case set.
    for (const Case& c : cases) {
        WriteSettings(c.body, 0, 0644, c.root);
        diags.LoadDiagSettings();
        EXPECT_EQ(UTrace::GetTracingLevel(), c.level) << c.body;
        EXPECT_EQ(diags.IsCustomized(), c.customized) << c.body;
        EXPECT_EQ(UTrace::GetTraceFileName(), c.customized ? mRoot.Path("/var/t/TMDiags_") : LogsPrefix()) << c.body;
    }
}

// Another user made "Logs" something else before the start (the product
// folder is open to everybody, and a clean-up may have removed the real
// one): it receives nothing, and the service traces into its own folder,
// which is the path it reports.
TEST_F(DiagsTest, ALogsFolderOthersPlantedIsLeftAloneAndTheServiceTracesInItsOwn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    const std::string logs = Product() + "/Logs";
    const std::string own = mRoot.Path("/var/lib/qvservice/Logs");
    const std::string target = mRoot.Path("/etc");
    struct Case {
        const char* what;
        // Runs after the settings are written and before the service starts, so the planted Logs
        // is in place when TMDiagsSettings is constructed.
        std::function<void()> plant;
        // The third case points a customised trace folder at the same planted path, checking that
        // customisation does not get around the refusal.
        std::string customizedFolder;  // empty: the default diagnostics
    };
    const Case cases[] = {
        {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), logs.c_str()), 0); }, ""},
        {"another user's folder",
         [&] {
             ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
             // mkdir's mode is filtered by the umask; chmod afterwards sets 0777 exactly.
             ASSERT_EQ(chmod(logs.c_str(), 0777), 0);
             ASSERT_EQ(chown(logs.c_str(), 65534, 65534), 0);
         },
         ""},
        {"a link", [&] { ASSERT_EQ(symlink(target.c_str(), logs.c_str()), 0); }, "/home/Shared/Movra Dashboard/Logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.customizedFolder.empty() ? "" : ", customised"));
        // Both trees are wiped so each case starts without the previous case's Logs or the
        // service's own folder.
        fs::remove_all(mRoot.Path("/home"));
        fs::remove_all(mRoot.Path("/var"));
        fs::create_directories(target);
        fs::create_directories(Product());
        // The product folder is made world-writable with the sticky bit, like the one the service
        // creates.
        ASSERT_EQ(chmod(Product().c_str(), 01777), 0);
        if (!c.customizedFolder.empty())
            WriteSettings(Customized(c.customizedFolder, 3));
        c.plant();

        TMDiagsSettings diags(*mMonitor);
        EXPECT_EQ(UTrace::GetTraceFileName(), own + "/TMDiags_");
        const std::string file = UTrace::GetCurrentTraceFilePath();
        EXPECT_EQ(file.rfind(own + "/TMDiags_", 0), 0u) << file;
        // Writing a line and finding it proves the reported file is the one actually receiving the
        // trace.
        UTrace::TraceError("a line after the start");
        EXPECT_EQ(CountIn(file, "a line after the start"), 1u);
        EXPECT_EQ(CountIn(file, "TMUtils::UseSharedFolder - " + logs + " is " + c.what +
                                    ", not a folder of the service's own: it is left alone and " + own + " is used"),
                  1u);
        // The fallback folder is private to the service, mode 0700, unlike the shared 01777 Logs
        // folder.
        EXPECT_EQ(ModeOf(own), 0700);
        EXPECT_TRUE(fs::is_empty(target));
        // lstat examines a link itself rather than its target, so the planted link can be seen to
        // survive unchanged.
        struct stat info{};
        ASSERT_EQ(lstat(logs.c_str(), &info), 0);
        EXPECT_EQ(S_ISLNK(info.st_mode), std::string(c.what) == "a link");
        // A planted folder must keep its empty contents, its owner and its 0777 mode as planted.
        if (S_ISDIR(info.st_mode)) {
            EXPECT_TRUE(fs::is_empty(logs));
            EXPECT_EQ(info.st_uid, 65534u);
            EXPECT_EQ(info.st_mode & 07777, 0777u);
        }
    }
}

// A settings folder of another user is not read, even when its file looks
// like root's: the service's own settings folder is read in its place.
TEST_F(DiagsTest, ASettingsFolderOfAnotherUserIsNotRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    fs::create_directories(mRoot.Path("/var"));
    fs::create_directories(Product());
    ASSERT_EQ(chmod(Product().c_str(), 01777), 0);
    WriteSettings(Customized("/var/planted", 4));
    // Only the folder is handed to another uid; the file inside stays root-owned with mode 0644,
    // so the refusal comes from the folder alone.
    ASSERT_EQ(chown(SettingsFolder().c_str(), 65534, 65534), 0);

    TMDiagsSettings diags(*mMonitor);
    const std::string own = mRoot.Path("/var/lib/qvservice/settings");
    EXPECT_EQ(diags.GetWatchedFolder(), own);
    EXPECT_FALSE(diags.IsCustomized());
    ExpectDefaults();
    // The planted settings name this folder, so its absence shows those settings were never
    // applied.
    EXPECT_FALSE(fs::exists(mRoot.Path("/var/planted")));
    EXPECT_EQ(CountIn(UTrace::GetCurrentTraceFilePath(),
                      "TMUtils::UseSharedFolder - " + SettingsFolder() +
                          " is another user's folder, not a folder of the service's own: it is left alone and " + own +
                          " is used"),
              1u);

    // Root's file in the service's own settings folder applies.
    fs::copy_file(SettingsFile(), own + "/DiagsSettings.xml");
    diags.LoadDiagSettings();
    EXPECT_TRUE(diags.IsCustomized());
    EXPECT_EQ(UTrace::GetTraceFileName(), mRoot.Path("/var/planted/TMDiags_"));
}

TEST_F(DiagsTest, AFileOthersCouldHaveWrittenNeitherMovesTheTraceNorNamesItsHost)
{
    TraceHost host;
    fs::create_directories(mRoot.Path("/var"));
    const std::string body = Customized("/var/elsewhere", 3, 9, 5) +
                             "<EnableSocketTrace>1</EnableSocketTrace><TraceHost>127.0.0.1</TraceHost>";
    struct Case {
        uid_t owner;
        mode_t mode;
    };
    // The three cases are a non-root owner, a group-writable file and a world-writable file. Each
    // still sets the level, history and size, but not the trace folder or the socket host.
    for (const Case& c : {Case{4321, 0644}, Case{0, 0664}, Case{0, 0646}}) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        WriteSettings(body, c.owner, c.mode);
        TMDiagsSettings diags(*mMonitor);
        EXPECT_TRUE(diags.IsCustomized());
        EXPECT_EQ(UTrace::GetTraceFileName(), LogsPrefix());
        EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceSimple);
        EXPECT_EQ(UTrace::GetTraceFileNumHistory(), 9u);
        EXPECT_EQ(UTrace::GetTraceFileSize(), 5 << 20);
        EXPECT_FALSE(UTrace::IsTraceSocketOpen());
        EXPECT_FALSE(fs::exists(mRoot.Path("/var/elsewhere")));
        // GetSettings records that the file's folder and host were not applied.
        EXPECT_FALSE(diags.GetSettings().mTrusted);
    }

    // The same file from root: folder and host apply.
    WriteSettings(body);
    TMDiagsSettings diags(*mMonitor);
    EXPECT_EQ(UTrace::GetTraceFileName(), mRoot.Path("/var/elsewhere/TMDiags_"));
    EXPECT_TRUE(UTrace::IsTraceSocketOpen());
    EXPECT_EQ(UTrace::GetTraceServerAddress(), "127.0.0.1");
}

TEST_F(DiagsTest, AnEmptyTraceFolderMeansNoTraceFile)
{
    WriteSettings(Customized("", 4));
    TMDiagsSettings diags(*mMonitor);
    EXPECT_TRUE(diags.IsCustomized());
    EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceFunction);
    // An empty folder leaves level and size applied but no trace file at all.
    EXPECT_EQ(UTrace::GetTraceFileName(), "");
    EXPECT_EQ(UTrace::GetCurrentTraceFilePath(), "");
    // Joining an empty folder with the prefix would land directly under the root, so nothing must
    // appear there.
    EXPECT_FALSE(fs::exists(mRoot.Path("/TMDiags_")));
}

TEST_F(DiagsTest, AFileThatCannotBeReadGivesTheDefaultsAndTheBuiltInValues)
{
    fs::create_directories(mRoot.Path("/var"));
    TMDiagsSettings diags(*mMonitor);
    // Each round first reaches a customised state, so every breaker must actively undo it.
    auto customize = [&] {
        WriteSettings(Customized("/var/t", 4, 3, 2));
        diags.LoadDiagSettings();
        ASSERT_TRUE(diags.IsCustomized());
    };
    // The breakers are truncated XML, a symlink in place of the file, a file padded to over 2 MiB,
    // and a directory in place of the file.
    const std::function<void()> breakers[] = {
        [&] { std::ofstream(SettingsFile()) << "<Diags><TraceLevel>4</Trace"; },
        [&] {
            // The linked-to file is well formed, so the refusal comes from the link itself.
            std::ofstream(mRoot.Path("/var/real.xml")) << "<Diags>" << Customized("/var/t", 4) << "</Diags>";
            fs::remove(SettingsFile());
            fs::create_symlink(mRoot.Path("/var/real.xml"), SettingsFile());
        },
        [&] { std::ofstream(SettingsFile()) << "<Diags>" << std::string(2 << 20, ' ') << "</Diags>"; },
        [&] {
            fs::remove(SettingsFile());
            fs::create_directory(SettingsFile());
        },
    };
    for (size_t i = 0; i < std::size(breakers); ++i) {
        SCOPED_TRACE(i);
        customize();
        breakers[i]();
        diags.LoadDiagSettings();
        EXPECT_FALSE(diags.IsCustomized());
        ExpectDefaults();
        UDiagUtils::UDiagSettings held = diags.GetSettings();
        EXPECT_FALSE(held.mEnableFileTrace);
        // History 6 and size 20 differ from the 3 and 2 loaded just before, so a failed load
        // resets the held values to built-in ones rather than keeping the last file's.
        EXPECT_EQ(held.mTraceLevel, 4);
        EXPECT_EQ(held.mNumberOfHistoryLogs, 6);
        EXPECT_EQ(held.mTraceFileSize, 20);
        EXPECT_EQ(held.mDiagDirectory, "");
        // remove_all is needed because the last breaker leaves a directory at the settings path.
        fs::remove_all(SettingsFile());
    }
}

TEST_F(DiagsTest, DeletingTheFileBringsTheDefaultsBackAtTheNextNotice)
{
    fs::create_directories(mRoot.Path("/var"));
    WriteSettings(Customized("/var/t", 4));
    TMDiagsSettings diags(*mMonitor);
    ASSERT_TRUE(diags.IsCustomized());
    std::string customizedFile = UTrace::GetCurrentTraceFilePath();

    fs::remove(SettingsFile());
    // Deleting the file changes nothing until a notice arrives; the reload runs on the monitor's
    // thread.
    EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceFunction) << "nothing happens before the notice";
    mEvents->Inject(SettingsFolder());
    // The flag changes under the lock that the whole application holds.
    ASSERT_TRUE(WaitUntil([&] { return !diags.IsCustomized(); }, kPatientWait));
    ExpectDefaults();
    // The reload's own lines land in the customised file, because the trace still points there
    // when the reload starts.
    EXPECT_EQ(CountIn(customizedFile, "TMDiagsSettings::OnDirectoryChanged - Changes happened to " + SettingsFolder() +
                                          ", reloading diags settings"),
              1u);
    EXPECT_EQ(CountIn(customizedFile, "UDiagUtils::LoadCustomizeDiagSettings() - Unable to load settings file: " +
                                          SettingsFile()),
              1u);
}

TEST_F(DiagsTest, ANoticeThatLeftTheFileAsItWasChangesNothing)
{
    // The trace folder is the settings folder itself: every trace line is a
    // change in the watched folder, and must not apply the settings again.
    WriteSettings(Customized(SettingsFolder().substr(mRoot.Path("").size()), 3));
    TMDiagsSettings diags(*mMonitor);
    ASSERT_TRUE(diags.IsCustomized());
    const std::string file = UTrace::GetCurrentTraceFilePath();
    const std::string reload = "reloading diags settings";
    const size_t versions = CountIn(file, "Version: 3.0.1 [89480]");
    for (int i = 0; i < 5; ++i)
        mEvents->Inject(SettingsFolder());
    // Sleeping gives the monitor time to handle all five notices; a reload would add a "reloading"
    // line and a new version line.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(CountIn(file, reload), 0u);
    EXPECT_EQ(CountIn(file, "Version: 3.0.1 [89480]"), versions);

    // Only the level changes, so the wait below succeeds only if the changed file was applied.
    WriteSettings(Customized(SettingsFolder().substr(mRoot.Path("").size()), 4));
    mEvents->Inject(SettingsFolder());
    ASSERT_TRUE(WaitUntil([&] { return UTrace::GetTracingLevel() == UTrace::kTraceFunction; }, kPatientWait));
    EXPECT_EQ(CountIn(file, reload), 1u) << "a changed file is applied again, into the same file of the minute";
}

TEST_F(DiagsTest, TheDestructorLeavesTheFolderWatcher)
{
    {
        TMDiagsSettings diags(*mMonitor);
        EXPECT_TRUE(mEvents->IsWatched(SettingsFolder()));
    }
    // Leaving the scope ran the destructor, which has to remove the folder from the watcher.
    EXPECT_FALSE(mEvents->IsWatched(SettingsFolder()));
    const std::string level = "<EnableFileTrace>1</EnableFileTrace><TraceLevel>4</TraceLevel>";
    // This file is root-owned and would raise the level if anything still listened.
    WriteSettings(level);
    mEvents->Inject(SettingsFolder());
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceError) << "no listener, no reload";
}

TEST_F(DiagsTest, WrittenSettingsReadBack)
{
    TraceCapture capture(UTrace::kTraceError);
    UDiagUtils::UDiagSettings written;
    written.mEnableFileTrace = true;
    written.mEnableSocketTrace = true;
    written.mTraceLevel = 3;
    written.mNumberOfHistoryLogs = 12;
    written.mTraceFileSize = 7;
    written.mDiagDirectory = "/var/diag";
    written.mTraceHost = "127.0.0.1";
    written.mFullDiagsDirectory = "/full";
    // The write must succeed even though it also traces an error-level line, which the capture
    // checks next.
    ASSERT_TRUE(UDiagUtils::WriteDiagSettingsToFile(written));
    EXPECT_TRUE(capture.Contains("UDiagUtils::WriteDiagSettingsToFile NO_IMPL"));

    std::ifstream file(SettingsFile());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The elements are written in a fixed order, so the whole body is matched as one string.
    EXPECT_NE(text.find("<Diags><FullDiagsDirectory>/full</FullDiagsDirectory><DiagDirectoryMac>/var/diag</"
                        "DiagDirectoryMac><EnableFileTrace>1</EnableFileTrace><EnableSocketTrace>1</"
                        "EnableSocketTrace><TraceLevel>3</TraceLevel><NumberOfHistoryLogs>12</"
                        "NumberOfHistoryLogs><TraceFileSize>7</TraceFileSize><TraceHost>127.0.0.1</TraceHost></Diags>"),
              std::string::npos)
        << text;

    UDiagUtils::UDiagSettings read;
    ASSERT_TRUE(UDiagUtils::LoadCustomizeDiagSettings(read));
    EXPECT_TRUE(read.mEnableFileTrace);
    EXPECT_TRUE(read.mEnableSocketTrace);
    EXPECT_EQ(read.mTraceLevel, 3);
    EXPECT_EQ(read.mNumberOfHistoryLogs, 12);
    EXPECT_EQ(read.mTraceFileSize, 7);
    EXPECT_EQ(read.mDiagDirectory, "/var/diag");
    EXPECT_EQ(read.mTraceHost, "127.0.0.1");
    EXPECT_EQ(read.mFullDiagsDirectory, "/full");
    // Settings read back from the file written here are marked trusted.
    EXPECT_TRUE(read.mTrusted);
}

TEST_F(DiagsTest, AnEmptyPatternIsRefusedAndTheDefaultsRun)
{
    UDiagUtils::UDiagSettings settings;
    settings.mEnableFileTrace = true;
    settings.mDiagDirectory = "/var/t";
    settings.mTraceLevel = 3;
    // An empty name pattern is refused even with valid settings.
    EXPECT_FALSE(UDiagUtils::EnableDiags("", settings));
    EXPECT_TRUE(mCapture.Contains("UDiagUtils::EnableCustomizedDiags() the given file name pattern is invalid."));
    // The fallback is the Logs folder with the empty pattern appended, so the name ends in a
    // slash.
    EXPECT_EQ(UTrace::GetTraceFileName(), Product() + "/Logs/");
    EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceError);
}

TEST(DiagsSettingsOnHostEvents, TheSettingsFollowTheFileAsItComesAndGoes)
{
    TempRoot root;
    TraceCapture capture(UTrace::kTraceError);
    const std::string product = root.Path("/home/Shared/Movra Dashboard");
    const std::string settings = product + "/settings";
    fs::create_directories(root.Path("/var"));
    // No fake events are passed, so changes must come from the real file system.
    UDirectoryMonitor monitor(nullptr, 50);
    ASSERT_TRUE(monitor.Start(UThread::kInfinite, UDirectoryMonitor::kThreadName, true));
    {
        // The inner scope destroys diags before the monitor it registered with.
        TMDiagsSettings diags(monitor);
        EXPECT_EQ(UTrace::GetTraceFileName(), product + "/Logs/TMDiags_");

        // The settings folder does not exist yet: it is watched once it appears.
        fs::create_directories(settings);
        std::ofstream(settings + "/DiagsSettings.xml")
            << "<Diags><EnableFileTrace>1</EnableFileTrace><DiagDirectoryMac>/var/live</DiagDirectoryMac>"
               "<TraceLevel>3</TraceLevel><NumberOfHistoryLogs>4</NumberOfHistoryLogs><TraceFileSize>2</TraceFileSize>"
               "</Diags>";
        // chmod fixes the mode at 0644 regardless of the umask; a group- or world-writable file
        // would not move the trace folder.
        chmod((settings + "/DiagsSettings.xml").c_str(), 0644);
        ASSERT_TRUE(WaitUntil([&] { return diags.IsCustomized(); }, kPatientWait));
        EXPECT_EQ(UTrace::GetTraceFileName(), root.Path("/var/live/TMDiags_"));
        EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceSimple);
        EXPECT_EQ(UTrace::GetTraceFileNumHistory(), 4u);

        // Deleting the file without any injected notice has to be seen by the real watcher and
        // restore the defaults.
        fs::remove(settings + "/DiagsSettings.xml");
        ASSERT_TRUE(WaitUntil([&] { return !diags.IsCustomized(); }, kPatientWait));
        EXPECT_EQ(UTrace::GetTraceFileName(), product + "/Logs/TMDiags_");
        EXPECT_EQ(UTrace::GetTracingLevel(), UTrace::kTraceError);
    }
}

}  // namespace
