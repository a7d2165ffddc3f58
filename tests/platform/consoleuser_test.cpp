// The console user from utmp and the active terminal, and the preferred
// language from the locale environment.
#include <gtest/gtest.h>

#include <paths.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/ConsoleUser.h"
#include "platform/Paths.h"
#include "platform/PreferredLanguage.h"

namespace fs = std::filesystem;

namespace {

struct Login {
    short type;
    const char* line;
    const char* user;
};

void WriteUtmp(const std::vector<Login>& logins)
{
    const std::string path = platform::RootedPath(_PATH_UTMP);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Login& login : logins) {
        struct utmp record {};
        record.ut_type = login.type;
        std::strncpy(record.ut_line, login.line, sizeof record.ut_line);
        std::strncpy(record.ut_user, login.user, sizeof record.ut_user);
        out.write(reinterpret_cast<const char*>(&record), sizeof record);
    }
}

void WriteActive(const std::string& terminal)
{
    const std::string path = platform::RootedPath(platform::UtmpConsoleUser::kActiveTerminalPath);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << terminal << "\n";
}

TEST(UtmpConsoleUser, TheUserOfTheActiveTerminal)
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
         {{USER_PROCESS, "tty3", "bob"}, {USER_PROCESS, "tty2", "alice"}, {USER_PROCESS, ":0", "carol"}}, "alice"},
        {"a local display when the terminal has nobody", "tty1",
         {{USER_PROCESS, "pts/0", "remote"}, {USER_PROCESS, ":0", "carol"}}, "carol"},
        {"ended sessions do not count", "tty2",
         {{DEAD_PROCESS, "tty2", "gone"}, {LOGIN_PROCESS, "tty2", "LOGIN"}}, ""},
        {"remote sessions do not count", "tty2", {{USER_PROCESS, "pts/1", "remote"}}, ""},
        {"no terminal information", "", {{USER_PROCESS, "tty1", "dave"}}, ""},
        {"a full-length name", "tty1", {{USER_PROCESS, "tty1", longName.c_str()}}, longName.c_str()},
    };
    platform::UtmpConsoleUser console;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteActive(c.active);
        WriteUtmp(c.logins);
        EXPECT_EQ(console.Name(), c.expected);
    }
    fs::remove(platform::RootedPath(_PATH_UTMP));
    EXPECT_EQ(console.Name(), "");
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
