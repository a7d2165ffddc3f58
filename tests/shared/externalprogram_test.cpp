// The external-program runner, seen from the tool's side and the caller's:
// what arguments the tool gets, what it is answered, what output comes back,
// the status, the system log lines, and that no tool outlives its call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/SystemLog.h"
#include "shared/ExternalProgram.h"
#include "tests/common/TempRoot.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The three entries, called the same way: argument vector, prompt, answer,
// and the two output strings where the form has them.
enum class Form { kPrompted, kOutput, kNoPrompt };

const char* Name(Form form)
{
    switch (form) {
    case Form::kPrompted:
        return "QVServiceRunExternalProgram";
    case Form::kOutput:
        return "QVServiceRunExternalProgramWithOutput";
    case Form::kNoPrompt:
        return "QVServiceRunExternalProgramWithOutputNoPrompt";
    }
    return "";
}

class ExternalProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Short pauses, so that a call notices at once that its tool ended;
        // a bound of 30 s on each call, so that a tool that ends is never
        // taken for one that outstays the wait, however busy the machine.
        ExternalProgramTiming fast;
        fast.checkPause = 30ms;
        fast.promptChecks = 1000;
        fast.outputChecks = 1000;
        fast.startPause = 20ms;
        fast.emptyReadPause = 20ms;
        fast.stopGrace = 200ms;
        mSavedTiming = SetExternalProgramTiming(fast);
        mSavedSink = platform::SetSystemLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> hold(mLogLock);
            mLog.push_back(line);
        });
    }
    void TearDown() override
    {
        platform::SetSystemLogSink(mSavedSink);
        SetExternalProgramTiming(mSavedTiming);
    }

    // A shell script at a host path under the test's root; returns the host
    // path, which is what the runner is given.
    std::string Tool(const std::string& name, const std::string& body)
    {
        const std::string path = "/tools/" + name;
        fs::create_directories(mRoot.Path("/tools"));
        std::ofstream(mRoot.Path(path)) << "#!/bin/sh\n" << body << "\n";
        ::chmod(mRoot.Path(path).c_str(), 0755);
        return path;
    }
    // A file for a tool to write, by its path as the tool sees it.
    std::string File(const std::string& name) const { return mRoot.Path("/" + name); }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> Log()
    {
        std::lock_guard<std::mutex> hold(mLogLock);
        return mLog;
    }

    int Run(Form form, const std::string& tool, const std::vector<std::string>& arguments,
            std::wstring* out = nullptr, std::wstring* err = nullptr)
    {
        std::wstring ignoredOut, ignoredErr;
        out = out ? out : &ignoredOut;
        err = err ? err : &ignoredErr;
        switch (form) {
        case Form::kPrompted:
            return QVServiceRunExternalProgramArgv(tool, arguments, "", false, "", "");
        case Form::kOutput:
            return QVServiceRunExternalProgramWithOutputArgv(tool, arguments, "", false, "", *out, *err);
        case Form::kNoPrompt:
            return QVServiceRunExternalProgramWithOutputNoPromptArgv(tool, arguments, "", *out, *err);
        }
        return 0;
    }

    TempRoot mRoot;
    ExternalProgramTiming mSavedTiming;
    platform::SystemLogSink mSavedSink;
    std::mutex mLogLock;
    std::vector<std::string> mLog;
};

TEST_F(ExternalProgram, TheArgumentTextSplitsAtEverySingleBlank)
{
    // One write, so that one read takes all of it.
    const std::string tool = Tool("args", "out=; for a; do out=\"$out[$a]\"; done; printf '%s' \"$out\"");
    const struct {
        const char* text;
        const wchar_t* seen;
    } cases[] = {
        {"a  b", L"[a][][b]"},
        {" lead", L"[][lead]"},
        {"tail ", L"[tail][]"},
        {"", L"[]"},
        {"$(id) 'q' \"x\" *", L"[$(id)]['q'][\"x\"][*]"},
    };
    for (const auto& c : cases) {
        std::wstring out, err;
        EXPECT_EQ(QVServiceRunExternalProgramWithOutput(tool, c.text, "", false, "", out, err), 0) << c.text;
        EXPECT_EQ(out, c.seen) << c.text;
    }

    std::wstring out, err;
    EXPECT_EQ(QVServiceRunExternalProgramWithOutputNoPrompt(tool, "one  two", "", out, err), 0);
    EXPECT_EQ(out, L"[one][][two]");

    // The vector form hands each value over whole, blanks and all.
    out.clear();
    EXPECT_EQ(QVServiceRunExternalProgramWithOutputArgv(tool, {"iqn.x y", "", "; rm"}, "", false, "", out, err), 0);
    EXPECT_EQ(out, L"[iqn.x y][][; rm]");
}

TEST_F(ExternalProgram, ReturnsTheToolsExitStatus)
{
    const struct {
        const char* body;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 9", 9},
        {"sleep 0.1; exit 4", 4},  // ends between two checks
        {"kill -KILL $$", -1},     // no exit status to give
    };
    for (Form form : {Form::kPrompted, Form::kOutput, Form::kNoPrompt})
        for (const auto& c : cases)
            EXPECT_EQ(Run(form, Tool("status", c.body), {}), c.status) << Name(form) << ": " << c.body;
    EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(ExternalProgram, APromptGetsTheAnswerUnlessTheStopTextCameFirst)
{
    // $1: what the tool prints, $2: on which stream, $3: where the answer goes,
    // $4: how many seconds it waits for the answer. The answer must come as
    // one line; without it the tool gives up (4). Where the answer is due,
    // the tool waits long enough for any machine; where none is, briefly.
    const std::string tool = Tool("asks", "if [ \"$2\" = out ]; then printf '%s' \"$1\"; else printf '%s' \"$1\" >&2; fi\n"
                                          "timeout \"$4\" head -n 1 > \"$3\" || exit 4\n"
                                          "exit 0");
    const struct {
        const char* printed;
        const char* stream;
        bool readStandardOutput;
        const char* received;
        int status;
    } cases[] = {
        {"Password:", "err", false, "s3cret\n", 0},
        {"sudo PASSWORD: ", "err", false, "s3cret\n", 0},  // without regard to case
        {"Password:", "out", true, "s3cret\n", 0},
        {"Password:", "out", false, "", 4},  // the other stream is watched
        {"mount error(13)\nPassword:", "err", false, "", 4},
        {"Mount Error: no", "err", false, "", 4},
    };
    for (const auto& c : cases) {
        const std::string answerFile = File("answer.txt");
        fs::remove(answerFile);
        const std::string patience = c.status == 0 ? "30" : "0.3";
        EXPECT_EQ(QVServiceRunExternalProgramArgv(tool, {c.printed, c.stream, answerFile, patience}, "Password:",
                                                  c.readStandardOutput, "s3cret", "mount error"),
                  c.status)
            << c.printed;
        EXPECT_EQ(Read(answerFile), c.received) << c.printed;
    }
    // The blank-split form answers the same way.
    EXPECT_EQ(QVServiceRunExternalProgram(tool, "Password: err " + File("answer.txt") + " 30", "Password:", false,
                                          "s3cret", "mount error"),
              0);
    EXPECT_EQ(Read(File("answer.txt")), "s3cret\n");
    EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(ExternalProgram, WithoutAnAnswerTheToolGetsNoInput)
{
    // Its input is at its end at once; a shared or pipe input would keep
    // head waiting until the tool is stopped, after the call's 30 s.
    const std::string tool = Tool("reads", "head -n 1 > /dev/null; exit 3");
    const auto start = Clock::now();
    EXPECT_EQ(QVServiceRunExternalProgram(tool, "", "Password:", false, "", "mount error"), 3);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(ExternalProgram, TheOutputFormReturnsOnlyWhatFollowsTheAnswer)
{
    // $1: the question printed on the output, $2: how many seconds the tool
    // waits for the answer (long where one is due, briefly where none is).
    const std::string tool = Tool("question", "printf '%s' \"$1\"\n"
                                              "if line=$(timeout \"$2\" head -n 1); then printf 'got %s\\n' \"$line\";"
                                              " else printf 'none\\n'; fi\n"
                                              "printf 'warn\\n' >&2");
    const struct {
        const char* printed;
        bool showPrompt;
        const char* prompt;
        const wchar_t* out;
    } cases[] = {
        {"Enter key:", true, "key:", L"got xyz\n"},
        {"ENTER KEY:", true, "key:", L"got xyz\n"},
        {"Oops! Enter key:", true, "key:", L"none\n"},
        {"Enter key:", false, "key:", L"none\n"},
        {"Enter key:", true, "code:", L"none\n"},
    };
    for (const auto& c : cases) {
        std::wstring out = L"old", err = L"before;";
        const std::string patience = std::wstring(c.out) == L"got xyz\n" ? "30" : "0.3";
        EXPECT_EQ(QVServiceRunExternalProgramWithOutputArgv(tool, {c.printed, patience}, c.prompt, c.showPrompt, "xyz",
                                                            out, err),
                  0)
            << c.printed;
        EXPECT_EQ(out, c.out) << c.printed;
        EXPECT_EQ(err, L"before;warn\n") << c.printed;
    }
    const std::vector<std::string> log = Log();
    EXPECT_THAT(log, Contains("StdOut prompt:  10 bytes.  string = Enter key:"));
    EXPECT_THAT(log, Contains("StdOut prompt:  16 bytes.  string = Oops! Enter key:"));
    EXPECT_EQ(log.size(), 4u);  // every shown case, none of the hidden one

    // With neither prompt nor answer: one read of each stream.
    const std::string plain = Tool("plain", "printf 'out'; printf 'err' >&2; exit 2");
    std::wstring out = L"old", err = L"pre:";
    EXPECT_EQ(QVServiceRunExternalProgramWithOutput(plain, "", "", true, "", out, err), 2);
    EXPECT_EQ(out, L"out");
    EXPECT_EQ(err, L"pre:err");
}

TEST_F(ExternalProgram, TheNoPromptFormReadsUpToTheChunkWithItsMarker)
{
    const struct {
        const char* body;
        const wchar_t* out;
    } cases[] = {
        // What comes a second after the marker's chunk is not read, however
        // late the call gets to read that chunk.
        {"printf 'first\\n'; sleep 0.1; printf 'Task Complete\\n'; sleep 1; printf 'late\\n'; printf 'e' >&2",
         L"first\nTask Complete\n"},
        {"printf 'a\\n'; sleep 0.05; printf 'b\\n'", L"a\nb\n"},              // no marker: to the end
        {"printf 'task complete\\n'; sleep 0.05; printf 'x'", L"task complete\nx"},  // case counts
        // A character cut between two reads stays whole; a byte that is not
        // UTF-8 becomes U+FFFD.
        {"printf '\\303'; sleep 0.1; printf '\\251 \\377 Task Complete'", L"\u00e9 \uFFFD Task Complete"},
    };
    for (const auto& c : cases) {
        std::wstring out = L"", err = L"untouched";
        EXPECT_EQ(QVServiceRunExternalProgramWithOutputNoPrompt(Tool("marker", c.body), "", "Task Complete", out, err),
                  0)
            << c.body;
        EXPECT_EQ(out, c.out) << c.body;
        EXPECT_EQ(err, L"untouched") << c.body;
    }
    EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(ExternalProgram, AToolThatCannotStartGivesMinusOne)
{
    fs::create_directories(mRoot.Path("/tools"));
    std::ofstream(mRoot.Path("/tools/plain.txt")) << "not a program";
    for (const char* tool : {"/tools/missing", "/tools/plain.txt"}) {
        for (Form form : {Form::kPrompted, Form::kOutput, Form::kNoPrompt}) {
            std::wstring out = L"out", err = L"err";
            EXPECT_EQ(Run(form, tool, {}, &out, &err), -1) << Name(form) << " " << tool;
            EXPECT_EQ(err, L"err") << Name(form);
        }
        // The output forms say so in the system log, the prompted one does not.
        EXPECT_THAT(Log(), ElementsAre("Exception invoking task", "Exception invoking task")) << tool;
        std::lock_guard<std::mutex> hold(mLogLock);
        mLog.clear();
    }
    // The prompted form with an answer starts the tool with pipes: the same.
    EXPECT_EQ(QVServiceRunExternalProgram("/tools/missing", "", "Password:", false, "s3cret", ""), -1);
    EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(ExternalProgram, AToolThatOutstaysTheWaitIsStoppedAndReaped)
{
    // The calls' own bounds, short: prompted form 45 checks, 1350 ms; output
    // forms 20 ms and 30 checks, 920 ms.
    ExternalProgramTiming bounded = GetExternalProgramTiming();
    bounded.promptChecks = 45;
    bounded.outputChecks = 30;
    SetExternalProgramTiming(bounded);
    // Silent, and deaf to TERM; it leaves its process id in $1.
    const std::string tool = Tool("stubborn", "trap '' TERM; echo $$ > \"$1\"; exec sleep 60");
    const std::string pidFile = File("tool.pid");
    const struct {
        Form form;
        bool answer;
    } calls[] = {
        {Form::kPrompted, false}, {Form::kPrompted, true}, {Form::kOutput, false}, {Form::kOutput, true},
        {Form::kNoPrompt, false},
    };
    for (const auto& call : calls) {
        fs::remove(pidFile);
        std::wstring out, err;
        const auto start = Clock::now();
        int status = 0;
        if (call.form == Form::kPrompted)
            status =
                QVServiceRunExternalProgramArgv(tool, {pidFile}, "Password:", false, call.answer ? "s3cret" : "", "");
        else if (call.form == Form::kOutput)
            status = QVServiceRunExternalProgramWithOutputArgv(tool, {pidFile}, call.answer ? "Password:" : "", true,
                                                               call.answer ? "s3cret" : "", out, err);
        else
            status = QVServiceRunExternalProgramWithOutputNoPromptArgv(tool, {pidFile}, "Task Complete", out, err);
        const auto took = Clock::now() - start;
        const std::string what = std::string(Name(call.form)) + (call.answer ? " answering" : "");

        EXPECT_EQ(status, -1) << what;
        // The bound of the call (1350 ms or 920 ms) and the grace; a call
        // that waited for the tool, or for TERM to end it, would take 60 s.
        EXPECT_GE(took, call.form == Form::kPrompted ? 1350ms : 920ms) << what;
        EXPECT_LT(took, 10s) << what;
        const std::string pid = Read(pidFile);
        ASSERT_FALSE(pid.empty()) << what;
        // Not even a zombie is left behind.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(std::stoi(pid)))) << what;
        EXPECT_TRUE(out.empty()) << what;
        EXPECT_TRUE(err.empty()) << what;
    }
    // Each stop of an output form reads as a status that could not be had.
    EXPECT_THAT(Log(), ElementsAre("Exception invoking task", "Exception invoking task", "Exception invoking task"));
}

}  // namespace
