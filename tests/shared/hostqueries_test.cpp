// The host queries: console user, system version, installed tools, host name
// and addresses, folders, drive letters and the library shims.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/ConsoleUser.h"
#include "platform/Paths.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "shared/util.h"
#include "tests/common/TraceCapture.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Writes the file under the test root rather than the real path, creating missing parent folders
// and replacing any older content; the mode is set after writing, so 0755 makes the tool scripts
// below runnable.
void WriteFile(const std::string& absolute, const std::string& content, mode_t mode = 0644)
{
    // The code under test reads these rooted paths: writing the rooted /etc/os-release changes
    // what the version queries return below.
    const std::string path = platform::RootedPath(absolute);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

// Keeps only the console-user lines, so other traces made during a test do not disturb the exact
// list compared against.
std::vector<std::string> ConsoleLines(const TraceCapture& cap)
{
    return cap.MessagesStartingWith("::GetConsoleUser");
}

class HostQueriesTest : public ::testing::Test {
protected:
    // The tool checks and getMACOSVersion remember their first answer for the process, so each
    // test starts from a clean slate.
    void SetUp() override { Utils::ResetRememberedHostValuesForTests(); }
    // Undoes everything a test may change: the console source goes back to the default, the
    // host-name override and remembered answers are cleared, and the rooted /usr and /etc are
    // removed so no test sees another's files.
    void TearDown() override
    {
        TransportManagerCommon::SetConsoleUserSource(nullptr);
        Utils::ResetRememberedHostValuesForTests();
        Utils::SetLocalHostNameForTests(std::nullopt);
        fs::remove_all(platform::RootedPath("/usr"));
        fs::remove_all(platform::RootedPath("/etc"));
    }
};

// A line is traced only when the user differs from the last one seen, and the last one starts as
// "": two equal reads give one line. The narrow UTF-8 name comes back widened, and the change to
// nobody is traced too.
TEST_F(HostQueriesTest, ConsoleUserChangesAreTracedOnce)
{
    auto console = std::make_shared<platform::FakeConsoleUser>("alice");
    TransportManagerCommon::SetConsoleUserSource(console);
    TraceCapture cap(UTrace::kTraceSimple);

    EXPECT_EQ(TransportManagerCommon::GetConsoleUser(), L"alice");
    EXPECT_EQ(TransportManagerCommon::GetConsoleUser(), L"alice");
    console->Set("b\xc3\xb6rje");
    EXPECT_EQ(TransportManagerCommon::GetConsoleUser(), L"b\u00f6rje");
    console->Set("");
    EXPECT_EQ(TransportManagerCommon::GetConsoleUser(), L"");
    EXPECT_EQ(TransportManagerCommon::GetConsoleUser(), L"");
    EXPECT_THAT(ConsoleLines(cap), ElementsAre("::GetConsoleUser - User changed from \"\" to \"alice\"",
                                               "::GetConsoleUser - User changed from \"alice\" to \"b\xc3\xb6rje\"",
                                               "::GetConsoleUser - User changed from \"b\xc3\xb6rje\" to \"\""));
}

// Nobody at the console equals the starting "", so nothing counts as a change and no line is
// traced.
TEST_F(HostQueriesTest, NobodyAtTheConsoleIsQuietFromTheStart)
{
    TransportManagerCommon::SetConsoleUserSource(std::make_shared<platform::FakeConsoleUser>());
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_EQ(TransportManagerCommon::GetConsoleUser(), L"");
    EXPECT_THAT(ConsoleLines(cap), IsEmpty());
}

TEST_F(HostQueriesTest, TheDefaultConsoleSourceReadsUtmp)
{
    // No utmp under the test root: nobody is at the console.
    EXPECT_EQ(TransportManagerCommon::GetConsoleUser(), L"");
}

// The version is the VERSION_ID value, with its quotes removed, behind the "Mac - " prefix; the
// name is always "Mac OS X", and the test expects "64-bit" for version 12.
TEST_F(HostQueriesTest, SystemVersion)
{
    WriteFile("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    EXPECT_EQ(Utils::GetOSVersionString(), "Mac - 12");
    EXPECT_EQ(TransportManagerCommon::getMACOSVersion(), "12");
    std::string name, size;
    Utils::GetOSDetailedInfo(name, size);
    EXPECT_EQ(name, "Mac OS X");
    EXPECT_EQ(size, "64-bit");

    // The version text is read anew; getMACOSVersion keeps what it read.
    WriteFile("/etc/os-release", "VERSION_ID=10.32\n");
    // GetOSVersionString and GetOSDetailedInfo both read the file again (the size turns to
    // "32-bit" for 10.32), while getMACOSVersion still answers 12.
    EXPECT_EQ(Utils::GetOSVersionString(), "Mac - 10.32");
    EXPECT_EQ(TransportManagerCommon::getMACOSVersion(), "12");
    Utils::GetOSDetailedInfo(name, size);
    EXPECT_EQ(size, "32-bit");
}

// Without the file, no answer is remembered: each query traces its failure and tries again on its
// next call.
TEST_F(HostQueriesTest, AnUnreadableSystemVersionIsTracedAndTriedAgain)
{
    TraceCapture cap(UTrace::kTraceError);
    const char* kNoFile =
        "getMACOSVersion() - failed to create a dictionary from /System/Library/CoreServices/SystemVersion.plist";
    // Counted first because lines made before this test already contain the message; the three
    // calls that follow must add exactly two.
    const size_t before = cap.Count(kNoFile);  // the head of the trace file asks too
    EXPECT_EQ(Utils::GetOSVersionString(), "Mac - ");
    EXPECT_EQ(TransportManagerCommon::getMACOSVersion(), "");
    std::string name, size;
    Utils::GetOSDetailedInfo(name, size);
    EXPECT_EQ(name, "Mac OS X");
    EXPECT_EQ(size, "Not sure");
    EXPECT_EQ(cap.Count(kNoFile), before + 2);
    EXPECT_TRUE(cap.Contains("Utils::GetOSDetailedInfo() - failed to create a dictionary from "
                             "/System/Library/CoreServices/SystemVersion.plist"));

    // A file without VERSION_ID is traced as a missing ProductVersion; the empty answer is again
    // not remembered.
    WriteFile("/etc/os-release", "NAME=x\n");
    EXPECT_EQ(TransportManagerCommon::getMACOSVersion(), "");
    Utils::GetOSDetailedInfo(name, size);
    EXPECT_EQ(size, "Not sure");
    EXPECT_TRUE(cap.Contains("getMACOSVersion() - dictionary does not have the ProductVersion value in it"));
    EXPECT_TRUE(
        cap.Contains("Utils::GetOSDetailedInfo() - dictionary does not have the ProductVersion value in it"));

    // A version readable at last is returned, so the earlier failures left nothing cached.
    WriteFile("/etc/os-release", "VERSION_ID=13\n");
    EXPECT_EQ(TransportManagerCommon::getMACOSVersion(), "13");
}

TEST_F(HostQueriesTest, PlatformTests)
{
    EXPECT_TRUE(Utils::IsMac());
    EXPECT_FALSE(Utils::IsWindows() || Utils::IsLinux() || Utils::IsXP() || Utils::IsVista() ||
                 Utils::IsVistaOrLater() || Utils::IsW2K3OrLater() || Utils::IsServer2008OrLater());
}

// Whether the tool was there is decided once per process, and a negative answer sticks as well.
TEST_F(HostQueriesTest, AMissingInitiatorToolStaysMissingForTheProcess)
{
    EXPECT_FALSE(Utils::IsAttoIScsiInstalled());
    // Installed afterwards: the first answer holds.
    WriteFile("/usr/local/libexec/xtendsancli", "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 1\n", 0755);
    EXPECT_FALSE(Utils::IsAttoIScsiInstalled());
    // A new process would find it.
    Utils::ResetRememberedHostValuesForTests();
    EXPECT_TRUE(Utils::IsAttoIScsiInstalled());
}

// Checks the two paths in order: the first that exists decides by its exit status alone, and the
// second is tried only when the first is absent.
TEST_F(HostQueriesTest, TheFirstInitiatorToolThatExistsDecides)
{
    struct Case {
        const char* name;
        const char* first;   // script body of the first path, null: absent
        const char* second;  // the same for the second path
        bool expected;
    };
    // The scripts that check "$1" succeed only when called with the argument version, so passing
    // cases also prove the tool is asked that way.
    const std::vector<Case> cases = {
        {"first answers", "exit 0", nullptr, true},
        {"second answers", nullptr, "[ \"$1\" = version ] && exit 0\nexit 1", true},
        {"first fails, second not asked", "exit 1", "exit 0", false},
        {"second fails", nullptr, "exit 2", false},
        {"neither", nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(platform::RootedPath("/usr"));
        if (c.first)
            WriteFile("/usr/local/libexec/xtendsancli", std::string("#!/bin/sh\n") + c.first + "\n", 0755);
        if (c.second)
            WriteFile("/usr/sbin/xtendsancli", std::string("#!/bin/sh\n") + c.second + "\n", 0755);
        // Without the reset the first case's answer would be remembered for every later case.
        Utils::ResetRememberedHostValuesForTests();
        EXPECT_EQ(Utils::IsAttoIScsiInstalled(), c.expected);
    }
}

TEST_F(HostQueriesTest, JavaIsAskedForItsVersionOnce)
{
    const std::string count = platform::RootedPath("/usr/bin/java.runs");
    // Each run appends a line to java.runs, and success needs -version as the only argument; the
    // line count shows how often the tool ran.
    WriteFile("/usr/bin/java",
              "#!/bin/sh\necho run >> '" + count + "'\n[ \"$1\" = -version ] && [ $# -eq 1 ] && exit 0\nexit 1\n",
              0755);
    EXPECT_TRUE(Utils::IsJavaInstalled());
    EXPECT_TRUE(Utils::IsJavaInstalled());
    std::ifstream runs(count);
    std::string line;
    int lines = 0;
    while (std::getline(runs, line))
        ++lines;
    // Two queries, one run: the answer is remembered after the first.
    EXPECT_EQ(lines, 1);

    // A failing tool and a missing one both answer false once the remembered value is cleared.
    Utils::ResetRememberedHostValuesForTests();
    WriteFile("/usr/bin/java", "#!/bin/sh\nexit 1\n", 0755);
    EXPECT_FALSE(Utils::IsJavaInstalled());
    Utils::ResetRememberedHostValuesForTests();
    fs::remove(platform::RootedPath("/usr/bin/java"));
    EXPECT_FALSE(Utils::IsJavaInstalled());
}

TEST_F(HostQueriesTest, HostNameAndAddresses)
{
    char name[1025] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    // With no override, the name is the one gethostname gives.
    EXPECT_EQ(Utils::GetLocalHostName(), name);

    Utils::SetLocalHostNameForTests("127.0.0.5");
    EXPECT_EQ(Utils::GetLocalHostName(), "127.0.0.5");
    // A name that is already an address comes back as itself.
    EXPECT_EQ(Utils::GetLocalHostIp(), "127.0.0.5");
    Utils::SetLocalHostNameForTests("localhost");
    const std::string local = Utils::GetLocalHostIp();
    EXPECT_NE(local.find("127.0.0.1"), std::string::npos) << local;
    // A resolved name can list several addresses joined by "; ", but the same address appears only
    // once.
    EXPECT_EQ(local.find("127.0.0.1; 127.0.0.1"), std::string::npos) << local;  // one entry per address
    Utils::SetLocalHostNameForTests("");
    // An empty name gives an empty address list rather than the host's own addresses.
    EXPECT_EQ(Utils::GetLocalHostIp(), "");
}

TEST_F(HostQueriesTest, FoldersOfTheProcessAndTheUser)
{
    const std::string app = Utils::GetAppPath();
    ASSERT_FALSE(app.empty());
    EXPECT_EQ(app.back(), '/');
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // The app path is the folder of the running executable, with a trailing slash, and the
    // resources folder is the same path.
    EXPECT_EQ(std::string(self).rfind(app, 0), 0u);
    EXPECT_EQ(Utils::GetAppResourcesPath(), app);

    // The user's folders sit under the root prefix.
    const std::string appData = Utils::GetAppDataPath();
    ASSERT_FALSE(appData.empty());
    EXPECT_EQ(appData.rfind(platform::RootPrefix(), 0), 0u);
    EXPECT_THAT(appData, ::testing::EndsWith("/Library/Application Support"));
    // Strips the known suffix to get the home folder the other user folders are built from.
    const std::string home = appData.substr(0, appData.size() - std::string("/Library/Application Support").size());
    EXPECT_EQ(Utils::GetDesktopPath(), home + "/Desktop");
    // GetAppDataPath only names the folder; creating it is left to GetLocalAppDataPath.
    EXPECT_FALSE(fs::exists(appData));

    fs::create_directories(home);
    // Once home exists, GetLocalAppDataPath creates the folder, owner-only with mode 0700, and
    // returns the same path.
    EXPECT_EQ(Utils::GetLocalAppDataPath(), appData);
    struct stat status {};
    ASSERT_EQ(::stat(appData.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    fs::remove_all(home);

    std::string user;
    EXPECT_EQ(Utils::GetLoggedInUserName(user), 0);
    EXPECT_FALSE(user.empty());
}

TEST_F(HostQueriesTest, LoginItemsAndLaunchingAreThinForms)
{
    TraceCapture cap(UTrace::kTraceSimple);
    // Startup items and launching are minimal here: adding and launching report false, removing
    // reports true, and each call leaves a trace with its name.
    EXPECT_FALSE(Utils::AddItemToStartup("Dashboard", "/Applications/Dashboard.app"));
    EXPECT_TRUE(Utils::RemoveStartupItem("/Applications/"));
    EXPECT_FALSE(Utils::LaunchApp("/Applications/Dashboard.app"));
    EXPECT_TRUE(cap.Contains("Utils::AddItemToStartup"));
    EXPECT_TRUE(cap.Contains("Utils::RemoveStartupItem"));
    EXPECT_TRUE(cap.Contains("Utils::LaunchApp"));
}

TEST_F(HostQueriesTest, DriveLettersAndVolumeNames)
{
    TraceCapture cap(UTrace::kTraceFunction);
    // No volume has a drive letter here, and no free letter is offered; the query still traces its
    // entry, exit and result line.
    EXPECT_EQ(TransportManagerCommon::GetDriveLetter(L"/Volumes/Unit"), L"");
    EXPECT_EQ(TransportManagerCommon::GetNextAvailableDriverLetter(), L"");
    EXPECT_TRUE(cap.Contains("TransportManagerCommon::GetNextAvailableDriverLetter() - Enter"));
    EXPECT_TRUE(cap.Contains("TransportManagerCommon::GetNextAvailableDriverLetter() - Exit"));
    EXPECT_TRUE(cap.Contains("Utils::TransportManagerCommon() - Available drive letter is "));

    // Trims ASCII white space at both ends only: a name of nothing else becomes empty, and a
    // no-break space is kept.
    EXPECT_EQ(TransportManagerCommon::GetVolumeName(L" \t\n\v\f\rMy Unit \r\n"), L"My Unit");
    EXPECT_EQ(TransportManagerCommon::GetVolumeName(L" \t "), L"");
    EXPECT_EQ(TransportManagerCommon::GetVolumeName(L"\u00a0x"), L"\u00a0x");
}

TEST_F(HostQueriesTest, TimeShims)
{
    const time_t moment = 86400 * 365 + 3661;  // 1971-01-01 01:01:01 UTC
    struct tm utc {};
    EXPECT_EQ(gmtime_s(&utc, &moment), 0);
    EXPECT_EQ(utc.tm_year, 71);
    EXPECT_EQ(utc.tm_yday, 0);
    EXPECT_EQ(utc.tm_hour, 1);
    EXPECT_EQ(utc.tm_min, 1);
    EXPECT_EQ(utc.tm_sec, 1);

    // A zone three hours west of UTC, without daylight saving.
    const char* saved = std::getenv("TZ");
    const std::string savedTZ = saved ? saved : "";
    ::setenv("TZ", "XXX3", 1);
    ::tzset();
    struct tm local {};
    // Three hours west, 01:01:01 on the first day of 1971 is 22:01:01 on the last day of 1970,
    // hence year 70 and hour 22.
    EXPECT_EQ(localtime_s(&local, &moment), 0);
    EXPECT_EQ(local.tm_year, 70);
    EXPECT_EQ(local.tm_hour, 22);
    // The offset is in minutes, positive west of UTC: XXX3 gives 180 and XXX-2 (two hours east)
    // gives -120.
    EXPECT_EQ(timeZoneOffset(), 180);
    ::setenv("TZ", "XXX-2", 1);
    ::tzset();
    EXPECT_EQ(timeZoneOffset(), -120);
    // Restores the previous TZ, or its absence, so later tests see the usual local time.
    if (saved)
        ::setenv("TZ", savedTZ.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    // Two to the 62nd seconds lies far beyond any year a tm can hold, so the conversion fails with
    // EINVAL and the test expects the tm cleared.
    const time_t huge = static_cast<time_t>(1) << 62;
    EXPECT_EQ(gmtime_s(&utc, &huge), EINVAL);
    EXPECT_EQ(utc.tm_year, 0);
}

TEST_F(HostQueriesTest, WideFileOpen)
{
    // Starts from a non-null value so the test shows that a failed open sets the handle to null.
    FILE* file = reinterpret_cast<FILE*>(1);
    const std::wstring missing = toWideString(platform::RootedPath("/missing/\u00e9.txt"));
    EXPECT_EQ(_wfopen_s(&file, missing.c_str(), L"r"), ENOENT);
    EXPECT_EQ(file, nullptr);

    // The non-ASCII name must survive the round trip through the wide string to be created under
    // that exact narrow path.
    const std::string path = platform::RootedPath("/caf\xc3\xa9.txt");
    EXPECT_EQ(_wfopen_s(&file, toWideString(path).c_str(), L"w"), 0);
    ASSERT_NE(file, nullptr);
    std::fputs("x", file);
    std::fclose(file);
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
