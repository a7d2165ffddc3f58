#pragma once
// A stand-in for the host's iSCSI initiator: a fresh root with the Java
// runtime and the initiator's tool as small shell scripts written by the
// test. The tool records each call's arguments, one line per call with every
// argument in brackets ("[listTargetsSetup][All][;]..."), keeps what it reads
// from its standard input when its arguments hold "-security -", and answers each
// command from what the test scripted: standard output, standard error and
// exit status, for every call of the command or for its n-th call. "/bin/bash"
// under the root records its arguments, keeps a copy of the script it is
// given (and the script's mode) and runs it with the host's bash.
//
// The fixture also gives the runner short pauses, an empty settings store
// in memory, a trace capture and the system log's lines, and makes the host
// queries forget their answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransportManager/dll/manager/IScsiControl.h"
#include "platform/Preferences.h"
#include "platform/SystemLog.h"
#include "shared/ExternalProgram.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"

namespace initiatortest {

// The words that end the tool's lines, as the tool receives them.
inline const std::string kSuffix1 = "[;][sleep][2][;][echo][QVServiced][;][echo][QVServiced][2>&1]";
inline const std::string kSuffix2 = "[;][echo][QVServiced][;][echo][QVServiced][2>&1]";
inline const std::string kSuffix3 = "[;][sleep][1][;][echo][\"Task][Complete\"][;][echo][\"Task][Complete\"][2>&1]";
inline const std::string kSuffix4 = "[;][sleep][2][;][echo][\"Task][Complete\"][;][echo][\"Task][Complete\"][2>&1]";

// A target of the maker's units, and one that is not.
inline const std::string kTarget = "iqn.2004-08.com.movra:dx0000000400001.lun0";
inline const std::string kOtherTarget = "iqn.2004-08.com.movra:dx0000000400001.lun1";

// 10.0.0.x in network byte order, as logins take it.
uint32_t NetworkAddress(uint8_t last);

// The tool's lines as the fake records them, written out from the command
// table: the set-up line with the three transfer sizes, the listings, and the
// commands on one target at an address (or portal).
std::string AddLine(const std::string& address, const std::string& target, uint32_t first = 1048576,
                    uint32_t burst = 1048576, uint32_t segment = 1048576);
std::string SetupListing();
std::string StatusLine(const std::string& address, const std::string& target);
std::string RemoveLine(const std::string& address, const std::string& target);
std::string LoginLine(const std::string& address, const std::string& target);
std::string LogoutLine(const std::string& address, const std::string& target);
std::string TargetStatusLine(const std::string& target);
std::string AllStatusLine();

struct ToolSetup {
    bool java = true;      // "/usr/bin/java" is there
    int javaStatus = 0;    // and exits with this
    bool tool = true;      // the initiator's tool is there
    bool libexec = true;   // under "/usr/local/libexec" (else "/usr/sbin")
};

class InitiatorTest : public ::testing::Test {
protected:
    InitiatorTest();
    ~InitiatorTest() override;

    // Writes the runtime and the tool.
    void Install(const ToolSetup& setup = ToolSetup());
    // What the tool answers to the command: for every call, or (nth > 0) for
    // that call only.
    void Answer(const std::string& command, const std::string& output, const std::string& errors = "",
                int status = 0, int nth = 0);
    // The command's run ends by a kill signal, after its answer.
    void KillOn(const std::string& command);
    // Forgets the answers and the calls.
    void ClearFake();
    // The tool's calls so far, and those of "/bin/bash".
    std::vector<std::string> Calls() const;
    std::vector<std::string> ShellCalls() const;
    // The last set-up script that bash was given, and its mode (octal text).
    std::string Script() const;
    std::string ScriptMode() const;
    // What the tool last read from its standard input for "-security -".
    std::string Security() const;
    // The tool's path as the host sees it.
    std::string ToolFile() const;
    std::vector<std::string> SystemLog();
    // Every file under the root's "/tmp".
    std::vector<std::string> TemporaryFiles() const;

    // A control with a recording sleep.
    std::unique_ptr<IScsiControl> MakeControl();
    std::vector<unsigned> Sleeps();
    std::vector<std::wstring> DirectAttachedLogouts();
    void SetDirectAttachedAnswer(bool answer) { mDirectAttachedAnswer = answer; }

    TempRoot mRoot;
    std::shared_ptr<platform::MemoryPreferences> mStore;
    TraceCapture mTrace{UTrace::kTraceFunction};

private:
    std::string Fake(const std::string& name) const;

    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    ExternalProgramTiming mSavedTiming;
    platform::SystemLogSink mSavedSink;
    std::mutex mLock;
    std::vector<std::string> mSystemLog;    // under mLock
    std::vector<unsigned> mSleeps;          // under mLock
    std::vector<std::wstring> mLogouts;     // under mLock
    bool mDirectAttachedAnswer = true;
};

}  // namespace initiatortest
