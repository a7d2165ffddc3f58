/*
 * Builds a fake iSCSI initiator for the tests under a temporary root. Install writes shell scripts
 * for the Java runtime, the initiator tool and bash. Answer and KillOn drop files into the fake
 * directory, and the tool script reads them on each call. Calls, Script, Security and the other
 * readers load what the scripts leave behind. The constructor swaps in an in-memory settings
 * store, fast program timing and a system-log sink, and the destructor restores the saved ones in
 * reverse order. MakeControl wires recording hooks into an IScsiControl, and those hooks share
 * mLock with the log sink.
 */
#include "initiator_support.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "TMShared/tmprefs.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "tests/common/TestFiles.h"

namespace initiatortest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A missing file makes the stream fail, so the loop never runs and the result is empty; a tool
// that was never called has no calls file.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The bytes are kept unchanged, line feeds included, so ScriptMode reads "600\n" rather than
// "600".
std::string ReadText(const std::string& path)
{
    const std::vector<uint8_t> bytes = ReadFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Parent directories are made first because the root starts empty, and mode 0755 lets the host run
// the file as a program.
void WriteScript(const std::string& path, const std::string& body)
{
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the body is on disk before
    // chmod.
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
}

}  // namespace

// Puts 10 in the top byte and last in the bottom byte, then swaps to network order: last = 1 gives
// 0x0A000001, stored as the bytes 0A 00 00 01, which is 10.0.0.1.
uint32_t NetworkAddress(uint8_t last) { return htonl(0x0A000000u | last); }

std::string AddLine(const std::string& address, const std::string& target, uint32_t first, uint32_t burst,
                    uint32_t segment)
{
    // Each word is bracketed the way the fake records it; with the defaults, all three sizes read
    // 1048576.
    return "[addTargets][-session][FirstBurstLength=" + std::to_string(first) +
           ",MaxBurstLength=" + std::to_string(burst) + "][-connection][MaxRecvDataSegmentLength=" +
           std::to_string(segment) + "][-address][" + address + "][" + target + "]" + kSuffix1;
}
std::string SetupListing() { return "[listTargetsSetup][All]" + kSuffix1; }
std::string StatusLine(const std::string& address, const std::string& target)
{
    return "[listTargetsStatus][-address][" + address + "][" + target + "]" + kSuffix1;
}
// Removal and logout end in kSuffix2, which has no sleep words, unlike the add, status and login
// lines.
std::string RemoveLine(const std::string& address, const std::string& target)
{
    return "[removeTargets][-address][" + address + "][" + target + "]" + kSuffix2;
}
std::string LoginLine(const std::string& address, const std::string& target)
{
    return "[loginTargets][-address][" + address + "][" + target + "]" + kSuffix1;
}
std::string LogoutLine(const std::string& address, const std::string& target)
{
    return "[logoutTargets][-address][" + address + "][" + target + "]" + kSuffix2;
}
// These status listings name no address and end in kSuffix3.
std::string TargetStatusLine(const std::string& target) { return "[listTargetsStatus][" + target + "]" + kSuffix3; }
std::string AllStatusLine() { return "[listTargetsStatus][All]" + kSuffix3; }

// mStore is declared before mPreviousStore, so it already exists when SetStore installs it; the
// store it replaces is kept for the destructor.
InitiatorTest::InitiatorTest()
    : mStore(std::make_shared<platform::MemoryPreferences>()), mPreviousStore(TMPrefs::SetStore(mStore))
{
    // Host answers remembered from an earlier test are forgotten, so this test's root decides
    // them.
    Utils::ResetRememberedHostValuesForTests();
    // A tool that ends is seen within 50 ms. Every fake tool ends: half a
    // minute of checks is room for the set-up script's one-second pause
    // before its prompt and for a busy machine, and no test waits it out.
    ExternalProgramTiming fast;
    fast.startPause = 10ms;
    fast.checkPause = 50ms;
    // 600 checks at 50 ms each make the half minute spoken of above.
    fast.outputChecks = 600;
    fast.promptChecks = 600;
    fast.emptyReadPause = 10ms;
    fast.stopGrace = 200ms;
    // The runner's previous timing is kept so the destructor can put it back.
    mSavedTiming = SetExternalProgramTiming(fast);
    // Lines are appended under mLock, the same lock SystemLog takes to copy them.
    mSavedSink = platform::SetSystemLogSink([this](const std::string& line) {
        std::lock_guard<std::mutex> hold(mLock);
        mSystemLog.push_back(line);
    });
    // Fake("") is the fake directory itself; it must exist before the scripts write calls and
    // counts there, and before ClearFake iterates it.
    fs::create_directories(Fake(""));
}

// Restores the sink, the timing and the store in reverse order of set-up, then forgets host
// answers again for the next test.
InitiatorTest::~InitiatorTest()
{
    platform::SetSystemLogSink(mSavedSink);
    SetExternalProgramTiming(mSavedTiming);
    TMPrefs::SetStore(mPreviousStore);
    Utils::ResetRememberedHostValuesForTests();
}

std::string InitiatorTest::Fake(const std::string& name) const { return mRoot.Path("/fake/" + name); }

std::string InitiatorTest::ToolFile() const { return mRoot.Path("/usr/local/libexec/xtendsancli"); }

// The runtime script only exits with the chosen status, so it can stand for a missing or a failing
// Java.
void InitiatorTest::Install(const ToolSetup& setup)
{
    if (setup.java)
        WriteScript(mRoot.Path("/usr/bin/java"), "#!/bin/sh\nexit " + std::to_string(setup.javaStatus) + "\n");
    const std::string fake = Fake("");
    if (setup.tool) {
        // The answer files of a command: <command>.<n>.* for its n-th call
        // when any is there, else <command>.*.
        const std::string tool = "#!/bin/sh\n"
                                 "d='" + fake + "'\n"
                                 "[ \"$1\" = version ] && exit 0\n"
                                 "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$d/calls\"\n"
                                 "case \" $* \" in *' -security - '*) cat > \"$d/security\" ;; esac\n"
                                 "n=$(( $(cat \"$d/$1.count\" 2>/dev/null || echo 0) + 1 ))\n"
                                 "echo $n > \"$d/$1.count\"\n"
                                 "b=\"$d/$1\"\n"
                                 "for e in out err rc; do [ -e \"$d/$1.$n.$e\" ] && b=\"$d/$1.$n\"; done\n"
                                 "[ -e \"$b.out\" ] && cat \"$b.out\"\n"
                                 "[ -e \"$b.err\" ] && cat \"$b.err\" >&2\n"
                                 "[ -e \"$d/$1.kill\" ] && kill -KILL $$\n"
                                 "[ -e \"$b.rc\" ] && exit $(cat \"$b.rc\")\n"
                                 "exit 0\n";
        // The tool exits 0 on "version" without recording it. Any other call is logged, its stdin
        // is saved when "-security -" appears, and <command>.count is bumped. The n-th answer
        // files are used when any exist: if loginTargets.2.err exists, the second call reads
        // loginTargets.2.*, and the third falls back to loginTargets.*. Output and errors are
        // printed before the kill check, so a killed run has already answered but never reaches
        // its rc.
        WriteScript(setup.libexec ? ToolFile() : mRoot.Path("/usr/sbin/xtendsancli"), tool);
    }
    // Fake bash logs its arguments, copies the script and records its octal mode before exec'ing
    // the host's bash. The copy survives even when the caller deletes the temporary script
    // afterwards.
    WriteScript(mRoot.Path("/bin/bash"), "#!/bin/sh\n"
                                         "d='" + fake + "'\n"
                                         "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> \"$d/shell\"\n"
                                         "cp \"$1\" \"$d/script\"\n"
                                         "stat -c %a \"$1\" > \"$d/script.mode\"\n"
                                         "exec /bin/bash \"$@\"\n");
}

void InitiatorTest::Answer(const std::string& command, const std::string& output, const std::string& errors,
                           int status, int nth)
{
    // nth = 0 writes <command>.out/.err/.rc for every call; nth = 3 writes <command>.3.* for the
    // third call only.
    const std::string base = Fake(command + (nth > 0 ? "." + std::to_string(nth) : std::string()));
    std::ofstream(base + ".out") << output;
    std::ofstream(base + ".err") << errors;
    std::ofstream(base + ".rc") << status;
}

// Only the file's presence matters; it is empty.
void InitiatorTest::KillOn(const std::string& command) { std::ofstream(Fake(command + ".kill")); }

// Entries are removed but not the directory. This drops the .count files too, so call numbering
// for Answer's nth starts again at 1.
void InitiatorTest::ClearFake()
{
    for (const auto& entry : fs::directory_iterator(Fake("")))
        fs::remove_all(entry.path());
}

std::vector<std::string> InitiatorTest::Calls() const { return ReadLines(Fake("calls")); }
std::vector<std::string> InitiatorTest::ShellCalls() const { return ReadLines(Fake("shell")); }
std::string InitiatorTest::Script() const { return ReadText(Fake("script")); }
std::string InitiatorTest::ScriptMode() const { return ReadText(Fake("script.mode")); }
std::string InitiatorTest::Security() const { return ReadText(Fake("security")); }

std::vector<std::string> InitiatorTest::SystemLog()
{
    std::lock_guard<std::mutex> hold(mLock);
    return mSystemLog;
}

// The error_code overloads make a missing /tmp give an empty list instead of throwing, and the
// walk stops at the first error; directories are skipped.
std::vector<std::string> InitiatorTest::TemporaryFiles() const
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(mRoot.Path("/tmp"), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_directory())
            files.push_back(it->path().string());
    }
    return files;
}

// Sleeps are recorded, not slept, so tests run fast and can check the delays. Both logout hooks
// log into one vector (an address widened to a wide string) and return mDirectAttachedAnswer. That
// flag is read at call time, so changing it after MakeControl still counts.
std::unique_ptr<IScsiControl> InitiatorTest::MakeControl()
{
    IScsiControl::Collaborators collaborators;
    collaborators.sleep = [this](unsigned milliseconds) {
        std::lock_guard<std::mutex> hold(mLock);
        mSleeps.push_back(milliseconds);
    };
    collaborators.directAttachedLogoutByPath = [this](const std::wstring& path, bool) {
        std::lock_guard<std::mutex> hold(mLock);
        mLogouts.push_back(path);
        return mDirectAttachedAnswer;
    };
    collaborators.directAttachedLogoutByAddress = [this](const std::string& address, bool) {
        std::lock_guard<std::mutex> hold(mLock);
        mLogouts.push_back(toWideString(address));
        return mDirectAttachedAnswer;
    };
    return std::make_unique<IScsiControl>(collaborators);
}

std::vector<unsigned> InitiatorTest::Sleeps()
{
    std::lock_guard<std::mutex> hold(mLock);
    return mSleeps;
}

std::vector<std::wstring> InitiatorTest::DirectAttachedLogouts()
{
    std::lock_guard<std::mutex> hold(mLock);
    return mLogouts;
}

}  // namespace initiatortest
