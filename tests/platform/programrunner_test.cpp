// Running a tool without a shell: exit status, arguments as given, a time
// limit that stops the whole process group, no inherited descriptors or signal
// state, and talking to the tool through pipes within a deadline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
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
#include "tests/common/WaitUntil.h"

namespace fs = std::filesystem;
using platform::ChildProcess;
using platform::RunProgram;
using Transfer = ChildProcess::Transfer;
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
    const auto ok = RunProgram({Script("ok", "exit 0")}, kPatientWait);
    EXPECT_TRUE(ok.started);
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_TRUE(ok.Succeeded());

    const auto three = RunProgram({Script("three", "exit 3")}, kPatientWait);
    EXPECT_TRUE(three.started);
    EXPECT_EQ(three.exitStatus, 3);
    EXPECT_FALSE(three.Succeeded());

    const auto killed = RunProgram({Script("killed", "kill -TERM $$")}, kPatientWait);
    EXPECT_EQ(killed.signal, SIGTERM);
    EXPECT_FALSE(killed.Succeeded());
}

TEST(ProgramRunner, ArgumentsReachTheProgramAsTheyAre)
{
    const std::string out = platform::RootedPath("/runner/arguments.txt");
    const std::string tricky = "it's \"quoted\"; $(touch /tmp/no) `x` * \n next";
    const auto result = RunProgram({Script("args", "printf '%s|%s' \"$1\" \"$#\" > \"$2\""), tricky, out}, kPatientWait);
    ASSERT_TRUE(result.Succeeded());
    EXPECT_EQ(ReadFile(out), tricky + "|2");
}

TEST(ProgramRunner, AProgramThatCannotRunIsReported)
{
    const auto missing = RunProgram({platform::RootedPath("/runner/missing")}, kPatientWait);
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error, ENOENT);

    const std::string plain = platform::RootedPath("/runner/plain.txt");
    fs::create_directories(fs::path(plain).parent_path());
    std::ofstream(plain) << "not a program";
    const auto notExecutable = RunProgram({plain}, kPatientWait);
    EXPECT_FALSE(notExecutable.started);
    EXPECT_EQ(notExecutable.error, EACCES);

    EXPECT_FALSE(RunProgram({}, kPatientWait).started);
}

TEST(ProgramRunner, TheLimitKillsTheProgramAndWhatItStarted)
{
    const std::string pidFile = platform::RootedPath("/runner/background.pid");
    const std::string path = Script("slow", "sleep 30 &\necho $! > \"$1\"\nsleep 30");
    // The limit gives the shell time to start its background sleep however
    // busy the machine; a limit that did not stop the program would take 30 s.
    const auto start = std::chrono::steady_clock::now();
    const auto result = RunProgram({path, pidFile}, 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.Succeeded());

    // The background sleep was in the program's group: gone, or a zombie
    // waiting for its new parent.
    const std::string pid = ReadFile(pidFile);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(WaitUntil(
        [&] {
            std::ifstream stat("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
            std::string line;
            return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
        },
        kPatientWait));
}

TEST(ProgramRunner, TheProgramInheritsNoDescriptors)
{
    const std::string path = platform::RootedPath("/runner/open.txt");
    fs::create_directories(fs::path(path).parent_path());
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 3);
    const auto result =
        RunProgram({Script("fds", "[ -e /proc/self/fd/" + std::to_string(fd) + " ] && exit 1; exit 0")}, kPatientWait);
    ::close(fd);
    EXPECT_TRUE(result.Succeeded());
}

TEST(ProgramRunner, TheProgramStartsWithDefaultSignals)
{
    // This thread blocks a signal and the process ignores another; the
    // program must see neither.
    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &previous), 0);

    // Signals 1 to 31; the C library's spawn keeps its two internal
    // real-time signals (32, 33) ignored across the exec.
    const auto result = RunProgram({Script("signals", "grep -q '^SigBlk:[[:space:]]*0*$' /proc/self/status || exit 1\n"
                                                      "ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status)\n"
                                                      "[ $((0x$ign & 0x7fffffff)) -eq 0 ]")},
                                   kPatientWait);
    sigaction(SIGHUP, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(result.Succeeded());
}

ChildProcess::Clock::time_point In(std::chrono::milliseconds wait)
{
    return ChildProcess::Clock::now() + wait;
}

// The grace from TERM to KILL is long unless the test is about the KILL: a
// program that TERM ends is never taken for one that ignores it.
std::unique_ptr<ChildProcess> StartWithPipes(const std::string& path, std::chrono::milliseconds grace = kPatientWait)
{
    platform::StartError error;
    auto child = ChildProcess::Start({path}, {platform::ChildStreams::kPipes, grace}, error);
    EXPECT_TRUE(child) << error.error;
    return child;
}

// Whether the process is gone altogether: not even a zombie left to reap.
bool Gone(pid_t id)
{
    return !fs::exists("/proc/" + std::to_string(id));
}

TEST(ProgramRunner, TalksToTheProgramThroughItsThreeStreams)
{
    auto child = StartWithPipes(Script("echo", "read -r line; printf 'out:%s' \"$line\"; printf 'err' >&2; exit 5"));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WriteInput("hello\n", In(kPatientWait)), Transfer::kData);

    std::string out, err;
    Transfer transfer;
    while ((transfer = child->ReadOutput(out, In(kPatientWait))) == Transfer::kData) {
    }
    EXPECT_EQ(transfer, Transfer::kEnd);
    EXPECT_EQ(out, "out:hello");
    while ((transfer = child->ReadError(err, In(kPatientWait))) == Transfer::kData) {
    }
    EXPECT_EQ(transfer, Transfer::kEnd);
    EXPECT_EQ(err, "err");

    ASSERT_TRUE(child->WaitForEnd(In(kPatientWait)));
    EXPECT_EQ(child->Result().exitStatus, 5);
    EXPECT_FALSE(child->Result().timedOut);
}

TEST(ProgramRunner, EveryTransferEndsAtItsDeadline)
{
    auto child = StartWithPipes(Script("silent", "exec sleep 30"));
    ASSERT_TRUE(child);
    std::string bytes;
    auto start = ChildProcess::Clock::now();
    // The tool is silent for 30 s: a transfer that outstayed its deadline
    // would show clearly.
    EXPECT_EQ(child->ReadOutput(bytes, In(100ms)), Transfer::kTimedOut);
    EXPECT_GE(ChildProcess::Clock::now() - start, 100ms);
    EXPECT_LT(ChildProcess::Clock::now() - start, 10s);
    EXPECT_TRUE(bytes.empty());

    // The tool never reads: a write larger than the pipe waits for room
    // until its deadline.
    start = ChildProcess::Clock::now();
    EXPECT_EQ(child->WriteInput(std::string(1 << 20, 'x'), In(100ms)), Transfer::kTimedOut);
    EXPECT_LT(ChildProcess::Clock::now() - start, 10s);
}

TEST(ProgramRunner, WritingToAProgramThatClosedItsInputFailsQuietly)
{
    auto child = StartWithPipes(Script("closed", "exec 0<&-; printf closed; exec sleep 30"));
    ASSERT_TRUE(child);
    std::string bytes;
    ASSERT_EQ(child->ReadOutput(bytes, In(kPatientWait)), Transfer::kData);
    ASSERT_EQ(bytes, "closed");
    // No SIGPIPE: this test process would not survive one.
    errno = 0;
    EXPECT_EQ(child->WriteInput("answer\n", In(kPatientWait)), Transfer::kFailed);
    EXPECT_EQ(errno, EPIPE);

    child->Stop();
    EXPECT_TRUE(child->Result().timedOut);
    EXPECT_EQ(child->Result().signal, SIGTERM);
    EXPECT_TRUE(Gone(child->Id()));
}

TEST(ProgramRunner, AProgramThatIgnoresTermIsKilledAndReaped)
{
    auto child = StartWithPipes(Script("stubborn", "trap '' TERM; printf ready; exec sleep 30"), 150ms);
    ASSERT_TRUE(child);
    std::string bytes;
    ASSERT_EQ(child->ReadOutput(bytes, In(kPatientWait)), Transfer::kData);  // the trap is set

    const auto start = ChildProcess::Clock::now();
    child->Stop();
    // The grace, then the KILL: waiting for the tool would take 30 s.
    EXPECT_GE(ChildProcess::Clock::now() - start, 150ms);
    EXPECT_LT(ChildProcess::Clock::now() - start, 10s);
    EXPECT_TRUE(child->Result().timedOut);
    EXPECT_EQ(child->Result().signal, SIGKILL);
    EXPECT_TRUE(Gone(child->Id()));
}

TEST(ProgramRunner, AProgramLeftRunningIsStoppedAndReapedWithItsObject)
{
    auto child = StartWithPipes(Script("left", "exec sleep 30"), 100ms);
    ASSERT_TRUE(child);
    const pid_t id = child->Id();
    EXPECT_FALSE(child->HasEnded());
    child.reset();
    EXPECT_TRUE(Gone(id));
}

}  // namespace
