// Running a tool without a shell: exit status, arguments as given, a time
// limit that kills the whole process group, and no inherited descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/Paths.h"
#include "platform/ProgramRunner.h"

namespace fs = std::filesystem;
using platform::RunProgram;
using namespace std::chrono_literals;

namespace {

std::string Script(const std::string& name, const std::string& body)
{
    const std::string path = platform::RootedPath("/runner/" + name);
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ProgramRunner, ReportsTheExitStatus)
{
    const auto ok = RunProgram({Script("ok", "exit 0")}, 5s);
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_TRUE(ok.Succeeded());

    const auto three = RunProgram({Script("three", "exit 3")}, 5s);
    EXPECT_TRUE(three.started);
    EXPECT_EQ(three.exitStatus, 3);
    EXPECT_FALSE(three.Succeeded());

    const auto killed = RunProgram({Script("killed", "kill -TERM $$")}, 5s);
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_FALSE(killed.Succeeded());
}

TEST(ProgramRunner, ArgumentsReachTheProgramAsTheyAre)
{
    const std::string out = platform::RootedPath("/runner/arguments.txt");
    const std::string tricky = "it's \"quoted\"; $(touch /tmp/no) `x` * \n next";
    const auto result = RunProgram({Script("args", "printf '%s|%s' \"$1\" \"$#\" > \"$2\""), tricky, out}, 5s);
    ASSERT_TRUE(result.Succeeded());
    EXPECT_EQ(ReadFile(out), tricky + "|2");
}

TEST(ProgramRunner, AProgramThatCannotRunIsReported)
{
    const auto missing = RunProgram({platform::RootedPath("/runner/missing")}, 5s);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, ENOENT);

    const std::string plain = platform::RootedPath("/runner/plain.txt");
    fs::create_directories(fs::path(plain).parent_path());
    std::ofstream(plain) << "not a program";
    const auto notExecutable = RunProgram({plain}, 5s);
    EXPECT_FALSE(notExecutable.started);
    EXPECT_EQ(notExecutable.error, EACCES);

    EXPECT_FALSE(RunProgram({}, 5s).started);
}

TEST(ProgramRunner, TheLimitKillsTheProgramAndWhatItStarted)
{
    const std::string pidFile = platform::RootedPath("/runner/background.pid");
    const std::string path = Script("slow", "sleep 30 &\necho $! > \"$1\"\nsleep 30");
    const auto start = std::chrono::steady_clock::now();
    const auto result = RunProgram({path, pidFile}, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.Succeeded());

    // The background sleep was in the program's group: gone, or a zombie
    // waiting for its new parent.
    const std::string pid = ReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        std::ifstream stat("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
        std::string line;
        ended = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
        if (!ended)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended);
}

TEST(ProgramRunner, TheProgramInheritsNoDescriptors)
{
    const std::string path = platform::RootedPath("/runner/open.txt");
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    const auto result =
        RunProgram({Script("fds", "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && exit 1; exit 0")}, 5s);
    ::close(fd);
    EXPECT_TRUE(result.Succeeded());
}

}  // namespace
