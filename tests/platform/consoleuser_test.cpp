// The console user: the user of seat0's active session as a logind of the
// test's own on a private system bus tells it, nobody when the bus is there
// but cannot answer in time, utmp's record of the active terminal only where
// there is no logind, and only while the record's process is still that
// session's; and the preferred language from the locale environment.
#include <gtest/gtest.h>

#include <grp.h>
#include <paths.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ConsoleUser.h"
#include "platform/Paths.h"
#include "platform/PreferredLanguage.h"
#include "systembus_support.h"
#include "tests/common/BrokenSystemBus.h"
#include "tests/common/TempRoot.h"
#include "tests/common/WaitUntil.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

struct Login {
    short type;
    pid_t pid;
    const char* line;
    const char* user;
    // ut_tv.
    std::chrono::system_clock::time_point loggedIn{};
};

void WriteUtmp(const std::vector<Login>& logins)
{
    const std::string path = platform::RootedPath(_PATH_UTMP);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Login& login : logins) {
        struct utmp record {};
        record.ut_type = login.type;
        record.ut_pid = login.pid;
        std::strncpy(record.ut_line, login.line, sizeof record.ut_line);
        std::strncpy(record.ut_user, login.user, sizeof record.ut_user);
        const auto since = login.loggedIn.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        record.ut_tv.tv_sec = static_cast<int32_t>(seconds.count());
        record.ut_tv.tv_usec =
            static_cast<int32_t>(std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count());
        out.write(reinterpret_cast<const char*>(&record), sizeof record);
    }
}

void WriteActive(const std::string& terminal)
{
    const std::string path = platform::RootedPath(platform::UtmpConsoleUser::kActiveTerminalPath);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << terminal << "\n";
}

// The login processes that still run; every other one has ended.
constexpr pid_t kRunning = 4100;
constexpr pid_t kAlsoRunning = 4200;
constexpr pid_t kEnded = 4300;

bool IsRunning(const platform::UtmpConsoleUser::LoginRecord& record)
{
    return record.pid == kRunning || record.pid == kAlsoRunning;
}

// What a host without logind shows: a live login on the active terminal
// tty2, a remote-desktop session's display record and an ended session's
// record on the same terminal before it.
void WriteHostLogins()
{
    WriteActive("tty2");
    WriteUtmp({{USER_PROCESS, kEnded, "tty2", "gone"},
               {USER_PROCESS, kAlsoRunning, ":10", "remote"},
               {USER_PROCESS, kRunning, "tty2", "alice"}});
}

TEST(UtmpConsoleUser, WithoutLogindTheLiveUserOfTheActiveTerminal)
{
    struct Case {
        const char* name;
        const char* active;
        std::vector<Login> logins;
        const char* expected;
    };
    // A name that fills the whole field has no terminating zero.
    const std::string longName(sizeof(utmp::ut_user), 'n');
    const std::vector<Case> cases = {
        {"on the active terminal", "tty2",
         {{USER_PROCESS, kRunning, "tty3", "bob"},
          {USER_PROCESS, kRunning, "tty2", "alice"},
          {USER_PROCESS, kRunning, ":0", "carol"}},
         "alice"},
        // Remote-desktop and VNC session managers write display records too.
        {"a display record when the terminal has nobody", "tty1",
         {{USER_PROCESS, kRunning, "pts/0", "remote"}, {USER_PROCESS, kRunning, ":0", "carol"}}, ""},
        {"ended sessions do not count", "tty2",
         {{DEAD_PROCESS, kRunning, "tty2", "gone"}, {LOGIN_PROCESS, kRunning, "tty2", "LOGIN"}}, ""},
        {"a record whose process has ended", "tty2", {{USER_PROCESS, kEnded, "tty2", "gone"}}, ""},
        {"a record without a process", "tty2", {{USER_PROCESS, 0, "tty2", "gone"}}, ""},
        {"the live record after an ended one", "tty2",
         {{USER_PROCESS, kEnded, "tty2", "gone"}, {USER_PROCESS, kAlsoRunning, "tty2", "alice"}}, "alice"},
        {"remote sessions do not count", "tty2", {{USER_PROCESS, kRunning, "pts/1", "remote"}}, ""},
        {"no terminal information", "", {{USER_PROCESS, kRunning, "tty1", "dave"}}, ""},
        {"a full-length name", "tty1", {{USER_PROCESS, kRunning, "tty1", longName.c_str()}}, longName.c_str()},
    };
    platform::UtmpConsoleUser console(IsRunning);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteActive(c.active);
        WriteUtmp(c.logins);
        EXPECT_EQ(console.Name(), c.expected);
    }
    fs::remove(platform::RootedPath(_PATH_UTMP));
    EXPECT_EQ(console.Name(), "");
}

// A process of this test's own that runs as the user until it is stopped;
// -1 when it could not be started.
pid_t StartProcessAs(uid_t uid, gid_t gid)
{
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
            pause();
        _exit(1);
    }
    return child;
}

void StopProcess(pid_t child)
{
    if (child <= 0)
        return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The host's own check on live processes: a process that started after the
// record's time took the pid over, and one that runs as another user than
// the record's is not the session either. Root's processes count for any
// user (login and sshd write the records and keep a root process for the
// session).
TEST(UtmpConsoleUser, TheHostsSessionCheck)
{
    // Each look-up overwrites the one before: what is needed is copied.
    const passwd* nobody = getpwnam("nobody");
    const uid_t nobodyUid = nobody ? nobody->pw_uid : 0;
    const gid_t nobodyGid = nobody ? nobody->pw_gid : 0;
    const bool hasDaemon = getpwnam("daemon") != nullptr;
    if (geteuid() != 0 || !nobody || !hasDaemon)
        GTEST_SKIP() << "needs root and the users nobody and daemon";
    const passwd* self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    const std::string root = self->pw_name;

    // A start is counted in clock ticks: the times around it stay well apart.
    const auto beforeStart = std::chrono::system_clock::now();
    std::this_thread::sleep_for(100ms);
    const pid_t session = StartProcessAs(nobodyUid, nobodyGid);
    ASSERT_GT(session, 0);
    std::this_thread::sleep_for(100ms);
    const auto afterStart = std::chrono::system_clock::now();
    const pid_t ended = StartProcessAs(nobodyUid, nobodyGid);
    StopProcess(ended);

    using Record = platform::UtmpConsoleUser::LoginRecord;
    const struct {
        const char* name;
        Record record;
        bool expected;
    } cases[] = {
        {"the session's own process", {session, "nobody", afterStart}, true},
        {"a process that started after the record", {session, "nobody", beforeStart}, false},
        {"a process of another user", {session, "daemon", afterStart}, false},
        {"a user the host does not know", {session, "no-such-user-here", afterStart}, false},
        {"root's process for another user", {getpid(), "nobody", afterStart}, true},
        {"root's own", {getpid(), root, afterStart}, true},
        {"an ended process", {ended, "nobody", afterStart}, false},
        // 0 and -1 would be the caller's process group and every process.
        {"pid 0", {0, root, afterStart}, false},
        {"pid -1", {-1, root, afterStart}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::UtmpConsoleUser::IsSessionProcess(c.record), c.expected);
    }

    // Without logind, utmp's record of the active terminal: a pid that
    // another process took over, or that runs as another user, names nobody.
    TempRoot temporary;
    WriteActive("tty2");
    platform::UtmpConsoleUser console;
    WriteUtmp({{USER_PROCESS, session, "tty2", "nobody", beforeStart}});
    EXPECT_EQ(console.Name(), "");
    WriteUtmp({{USER_PROCESS, session, "tty2", "daemon", afterStart}});
    EXPECT_EQ(console.Name(), "");
    WriteUtmp({{USER_PROCESS, session, "tty2", "nobody", afterStart}});
    EXPECT_EQ(console.Name(), "nobody");
    StopProcess(session);
    EXPECT_EQ(console.Name(), "");
}

// seat0's active session as logind would show it.
struct FakeSession {
    std::string name;
    bool remote = false;
    bool active = true;
    std::string sessionClass = "user";
};

// logind as far as the console-user question goes: seat0 with its active
// session (or none), and that session's properties.
class FakeLogind {
public:
    static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_32";

    explicit FakeLogind(const std::string& socket) : mService(socket)
    {
        sd_bus* bus = mService.Bus();
        mReady = bus &&
                 sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1/seat/seat0",
                                          "org.freedesktop.login1.Seat", kSeatVtable, this) >= 0 &&
                 sd_bus_add_object_vtable(bus, nullptr, kSessionPath, "org.freedesktop.login1.Session",
                                          kSessionVtable, this) >= 0 &&
                 mService.Serve("org.freedesktop.login1");
    }

    bool IsReady() const { return mReady; }

    // The connections that have asked for the active session.
    size_t Askers()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAskers.size();
    }

    void SetActiveSession(const FakeSession* session)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mHasSession = session != nullptr;
        if (session)
            mSession = *session;
    }

private:
    static int GetActiveSession(sd_bus* bus, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                                sd_bus_error*)
    {
        auto* logind = static_cast<FakeLogind*>(self);
        std::lock_guard<std::mutex> lock(logind->mMutex);
        if (sd_bus_message* asked = sd_bus_get_current_message(bus))
            if (const char* sender = sd_bus_message_get_sender(asked))
                logind->mAskers.insert(sender);
        // logind's way of saying that the seat has no active session.
        if (!logind->mHasSession)
            return sd_bus_message_append(reply, "(so)", "", "/");
        return sd_bus_message_append(reply, "(so)", "2", kSessionPath);
    }

    static int GetSessionProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                                  void* self, sd_bus_error*)
    {
        auto* logind = static_cast<FakeLogind*>(self);
        std::lock_guard<std::mutex> lock(logind->mMutex);
        const FakeSession& session = logind->mSession;
        const std::string name = property;
        if (name == "Name")
            return sd_bus_message_append(reply, "s", session.name.c_str());
        if (name == "Class")
            return sd_bus_message_append(reply, "s", session.sessionClass.c_str());
        return sd_bus_message_append(reply, "b", static_cast<int>(name == "Remote" ? session.remote : session.active));
    }

    static const sd_bus_vtable kSeatVtable[];
    static const sd_bus_vtable kSessionVtable[];

    std::mutex mMutex;
    std::set<std::string> mAskers;
    bool mHasSession = false;
    FakeSession mSession;
    bool mReady = false;
    // Last: it stops answering before the rest goes.
    BusService mService;
};

const sd_bus_vtable FakeLogind::kSeatVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", &FakeLogind::GetActiveSession, 0, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable FakeLogind::kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", &FakeLogind::GetSessionProperty, 0, 0),
    SD_BUS_PROPERTY("Class", "s", &FakeLogind::GetSessionProperty, 0, 0),
    SD_BUS_PROPERTY("Remote", "b", &FakeLogind::GetSessionProperty, 0, 0),
    SD_BUS_PROPERTY("Active", "b", &FakeLogind::GetSessionProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

TEST(UtmpConsoleUser, LogindNamesTheUserOfSeat0sActiveLocalSession)
{
    TempRoot root;
    // What utmp says must not matter while logind answers.
    WriteHostLogins();
    PrivateSystemBus bus(root);
    ASSERT_TRUE(bus.IsRunning());
    FakeLogind logind(bus.Socket());
    ASSERT_TRUE(logind.IsReady());

    struct Case {
        const char* name;
        std::optional<FakeSession> session;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a local user's session", FakeSession{"bob"}, "bob"},
        {"nobody on the seat", std::nullopt, ""},
        {"a remote session", FakeSession{"mallory", true}, ""},
        {"a session that is not active", FakeSession{"bob", false, false}, ""},
        {"the display manager's greeter", FakeSession{"greeter", false, true, "greeter"}, ""},
    };
    platform::UtmpConsoleUser console(IsRunning, kPatientWait);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logind.SetActiveSession(c.session ? &*c.session : nullptr);
        EXPECT_EQ(console.Name(), c.expected);
    }
}

TEST(UtmpConsoleUser, UtmpAnswersOnlyWithoutABusOrWithoutLogindOnIt)
{
    TempRoot root;
    WriteHostLogins();
    platform::UtmpConsoleUser console(IsRunning, kPatientWait);
    EXPECT_EQ(console.Name(), "alice");

    // A bus without logind says so at once: waiting out the limit would take
    // 30 s.
    PrivateSystemBus bus(root);
    ASSERT_TRUE(bus.IsRunning());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(console.Name(), "alice");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10000ms);

    // A logind that takes the name but never answers is still there: nobody
    // is at the console, and the question ends at its limit.
    platform::UtmpConsoleUser hurried(IsRunning, 200ms);
    BusService silent(bus.Socket());
    ASSERT_TRUE(silent.Own("org.freedesktop.login1"));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(hurried.Name(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5000ms);
}

// One connection serves every question; when the bus closes it (the bus
// restarted), the next question connects anew.
TEST(UtmpConsoleUser, OneConnectionServesEveryQuestionUntilTheBusClosesIt)
{
    TempRoot root;
    WriteHostLogins();
    platform::UtmpConsoleUser console(IsRunning, kPatientWait);
    const FakeSession bob{"bob"};
    const FakeSession carol{"carol"};
    {
        PrivateSystemBus bus(root);
        ASSERT_TRUE(bus.IsRunning());
        FakeLogind logind(bus.Socket());
        ASSERT_TRUE(logind.IsReady());
        logind.SetActiveSession(&bob);
        for (int question = 0; question < 3; ++question)
            EXPECT_EQ(console.Name(), "bob");
        EXPECT_EQ(logind.Askers(), 1u);
    }
    PrivateSystemBus bus(root);
    ASSERT_TRUE(bus.IsRunning());
    FakeLogind logind(bus.Socket());
    ASSERT_TRUE(logind.IsReady());
    logind.SetActiveSession(&carol);
    EXPECT_EQ(console.Name(), "carol");
}

// A bus that accepts connections and then says nothing (a hung bus daemon),
// or answers what no bus says: nobody is at the console, whatever utmp says,
// within the limit. Questions asked at once from many threads share one
// round of asking rather than each waiting out the limit in turn (eight
// limits, well beyond the bounds here).
TEST(UtmpConsoleUser, ASilentOrGarbledBusNamesNobodyWithinTheLimit)
{
    const auto limit = 1000ms;
    for (BrokenSystemBus::Kind kind : {BrokenSystemBus::Kind::kSilent, BrokenSystemBus::Kind::kGarbage}) {
        const bool silent = kind == BrokenSystemBus::Kind::kSilent;
        SCOPED_TRACE(silent ? "silent" : "garbage");
        TempRoot root;
        WriteHostLogins();
        BrokenSystemBus bus(kind);
        ASSERT_TRUE(bus.IsListening());
        platform::UtmpConsoleUser console(IsRunning, limit);

        auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(console.Name(), "");
        const auto took = std::chrono::steady_clock::now() - asked;
        EXPECT_LT(took, limit + 3000ms);
        if (silent) {
            EXPECT_GE(took, limit);
        }
        EXPECT_EQ(bus.Accepted(), 1u);

        const size_t connections = bus.Accepted();
        std::vector<std::string> names(8, "unanswered");
        std::vector<std::thread> askers;
        asked = std::chrono::steady_clock::now();
        for (std::string& name : names)
            askers.emplace_back([&console, &name] { name = console.Name(); });
        for (std::thread& asker : askers)
            asker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * limit + 2000ms);
        EXPECT_EQ(names, std::vector<std::string>(8, ""));
        if (silent) {
            EXPECT_LE(bus.Accepted() - connections, 2u);
        }
    }
}

TEST(FakeConsoleUser, AnswersTheNameSetLast)
{
    platform::FakeConsoleUser console("alice");
    EXPECT_EQ(console.Name(), "alice");
    console.Set("");
    EXPECT_EQ(console.Name(), "");
}

TEST(PreferredLanguage, FromTheLocaleEnvironment)
{
    struct Case {
        std::map<std::string, std::string> environment;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
        {{{"LANG", "de_DE@euro"}}, "de-DE"},
        {{{"LANG", "fr"}}, "fr"},
        {{{"LANG", "C"}}, ""},
        {{{"LANG", "C.UTF-8"}}, ""},
        {{{"LANG", "POSIX"}}, ""},
        {{}, ""},
        {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "fr_FR.UTF-8"}}, "zh-TW"},
        {{{"LANGUAGE", ":ja"}, {"LANG", "fr_FR.UTF-8"}}, "ja"},
        {{{"LANGUAGE", ""}, {"LC_ALL", "ko_KR.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "ko-KR"},
        {{{"LC_MESSAGES", "it_IT.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, "it-IT"},
        {{{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}}, ""},
    };
    for (const Case& c : cases) {
        const auto lookup = [&](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(platform::PreferredLanguage(lookup), c.expected) << c.expected;
    }
}

}  // namespace
