// The simulated network units as a process of their own (sim/tools): what a
// wrong units file gets, a NAS unit's status pushed at its notify port, a
// changed file taken while it runs, and the two ways it ends (its time, or
// SIGTERM), each with 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/ProgramRunner.h"
#include "shared/netsocket.h"
#include "tests/common/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNASAddress = 0x7F007903;  // 127.0.121.3
// The limit of a wait for what the process is bound to do: a passing test
// waits only as long as the process takes.
constexpr std::chrono::seconds kPatient = 30s;

class SimUnitsProcessTest : public ::testing::Test {
protected:
    void Write(const std::string& text)
    {
        const std::string next = mFile + ".new";
        std::ofstream(next, std::ios::trunc) << text;
        std::filesystem::rename(next, mFile);
    }

    std::unique_ptr<platform::ChildProcess> Start(const std::vector<std::string>& options)
    {
        std::vector<std::string> command{QV_SIMUNITS_EXECUTABLE};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(mFile);
        platform::ChildOptions streams;
        streams.streams = platform::ChildStreams::kPipes;
        platform::StartError error;
        return platform::ChildProcess::Start(command, streams, error);
    }

    // Reads the output until it holds the text or the limit passes.
    bool ReadUntil(platform::ChildProcess& units, const std::string& text, std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (mOutput.find(text) == std::string::npos) {
            if (units.ReadOutput(mOutput, deadline) != platform::ChildProcess::Transfer::kData)
                return mOutput.find(text) != std::string::npos;
        }
        return true;
    }

    TempFolder mFolder{"simunits"};
    std::string mFile = mFolder.File("units.conf");
    std::string mOutput;
};

TEST_F(SimUnitsProcessTest, AWrongUnitsFileOrCommandLineEndsWithTwoAndSaysWhy)
{
    const struct {
        std::string text;
        std::string said;
    } cases[] = {
        {"disk address=127.0.121.2\n", "line 1: a line starts with nas or array"},
        {"nas address=127.0.0.1\n", "line 1: the address must be a loopback address other than 127.0.0.1"},
        {"nas address=10.0.0.1\n", "line 1: the address must be a loopback address other than 127.0.0.1"},
        {"# two on one address\nnas address=127.0.121.2\narray address=127.0.121.2\n",
         "line 3: address 127.0.121.2 is already used"},
        {"array serial=DX0000001300001\n", "line 1: an array's serial is one of product 16 or 28"},
        {"array drives=5\n", "line 1: more drives than bays"},
        {"array bays=3\n", "line 1: bays must be 4 to 12"},
        {"array heartbeat=maybe\n", "line 1: heartbeat is on or off"},
        {"nas shares=Public,,Media\n", "line 1: shares are 1 to 16 names separated by \",\""},
        {"nas bays=4\n", "line 1: unknown key \"bays\" for nas"},
        {"nas name=a name=b\n", "line 1: \"name\" given twice"},
        {"# nothing\n", "the file names no unit"},
    };
    for (const auto& one : cases) {
        Write(one.text);
        std::unique_ptr<platform::ChildProcess> units = Start({});
        ASSERT_TRUE(units);
        std::string said;
        const auto deadline = Clock::now() + kPatient;
        while (units->ReadError(said, deadline) == platform::ChildProcess::Transfer::kData) {
        }
        ASSERT_TRUE(units->WaitForEnd(deadline));
        EXPECT_EQ(units->Result().exitStatus, 2) << one.text;
        EXPECT_NE(said.find(one.said), std::string::npos) << said;
    }
    Write("nas\n");
    for (const char* seconds : {"0", "86401", "ten"}) {
        std::unique_ptr<platform::ChildProcess> units = Start({"--seconds", seconds});
        ASSERT_TRUE(units);
        ASSERT_TRUE(units->WaitForEnd(Clock::now() + kPatient));
        EXPECT_EQ(units->Result().exitStatus, 2) << seconds;
    }
}

// --help (or -h) prints the usage, with every key of the units file, on the
// output stream and ends with 0, whatever follows it.
TEST_F(SimUnitsProcessTest, HelpPrintsTheUsageWithEveryKeyAndEndsWithZero)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
          std::vector<std::string>{"--help", "no-such-file"}}) {
        std::vector<std::string> command{QV_SIMUNITS_EXECUTABLE};
        command.insert(command.end(), arguments.begin(), arguments.end());
        platform::ChildOptions streams;
        streams.streams = platform::ChildStreams::kPipes;
        platform::StartError error;
        std::unique_ptr<platform::ChildProcess> units = platform::ChildProcess::Start(command, streams, error);
        ASSERT_TRUE(units) << "errno " << error.error;
        const auto deadline = Clock::now() + kPatient;
        std::string output;
        while (units->ReadOutput(output, deadline) == platform::ChildProcess::Transfer::kData) {
        }
        std::string said;
        while (units->ReadError(said, deadline) == platform::ChildProcess::Transfer::kData) {
        }
        ASSERT_TRUE(units->WaitForEnd(deadline));
        EXPECT_EQ(units->Result().exitStatus, 0) << arguments.front();
        EXPECT_EQ(said, "") << arguments.front();
        EXPECT_EQ(output.rfind("usage: qvsimunits [--seconds S] <units file>\n", 0), 0u) << output;
        for (const char* named : {"--seconds S", "nas:", "array:", "  address ", "  serial ", "  name ", "  shares ",
                                  "  bays ", "  drives ", "  luns ", "  used ", "  status ", "  heartbeat ",
                                  "4 to 12", "Exit status"})
            EXPECT_NE(output.find(named), std::string::npos) << named << "\n" << output;
    }
}

TEST_F(SimUnitsProcessTest, ANASUnitPushesItsStatusTakesAChangedFileAndEndsOnItsOwnOrAtSIGTERM)
{
    // Its default time, which no step waits out: however slowly a busy
    // machine runs the steps, the process still runs for each of them.
    Write("nas address=127.0.121.3 serial=DX0000001A00007 name=Vault\n");
    std::unique_ptr<platform::ChildProcess> units = Start({});
    ASSERT_TRUE(units);
    ASSERT_TRUE(ReadUntil(*units, "qvsimunits: ready; ending in 600 s", kPatient)) << mOutput;
    const size_t at = mOutput.find("notify port ");
    ASSERT_NE(at, std::string::npos) << mOutput;
    const int notifyPort = std::stoi(mOutput.substr(at + 12));

    // The first frame comes at once: the status document names the unit.
    NetSocket notify;
    ASSERT_TRUE(notify.Connect(kNASAddress, static_cast<uint16_t>(notifyPort), static_cast<int>(kPatient.count())));
    // Its 16-byte header, then as many bytes as the header's last four
    // announce (big-endian).
    const int patient = static_cast<int>(std::chrono::milliseconds(kPatient).count());
    std::string frame(16, '\0');
    int error = 0;
    uint64_t got = notify.RecvWithTimeoutMilliseconds(frame.data(), frame.size(), true, patient, &error);
    if (got == frame.size()) {
        uint32_t length = 0;
        for (size_t i = 12; i < 16; ++i)
            length = (length << 8) | static_cast<uint8_t>(frame[i]);
        frame.resize(16 + std::min<uint32_t>(length, 65536));
        got += notify.RecvWithTimeoutMilliseconds(frame.data() + 16, frame.size() - 16, true, patient, &error);
    }
    ASSERT_GT(got, 16u) << "errno " << error;
    frame.resize(got);
    EXPECT_EQ(frame.substr(0, 8), std::string("TWXNASD\0", 8));
    EXPECT_NE(frame.find("<mSerial>DX0000001A00007</mSerial>"), std::string::npos) << frame;

    // A new name is taken; a file that adds a unit is not.
    Write("nas address=127.0.121.3 serial=DX0000001A00007 name=Attic\n");
    EXPECT_TRUE(ReadUntil(*units, "qvsimunits: nas 127.0.121.3: name Attic", kPatient)) << mOutput;
    Write("nas address=127.0.121.3 serial=DX0000001A00007 name=Attic\narray address=127.0.121.2\n");
    std::string said;
    const auto saidBy = Clock::now() + kPatient;
    while (said.find("is not used") == std::string::npos &&
           units->ReadError(said, saidBy) == platform::ChildProcess::Transfer::kData) {
    }
    EXPECT_NE(said.find("the changed file is not used: units keep their kind, address and serial"),
              std::string::npos)
        << said;

    // SIGTERM ends it, well before its time.
    ASSERT_EQ(kill(units->Id(), SIGTERM), 0);
    ASSERT_TRUE(ReadUntil(*units, "qvsimunits: stopping (signal", kPatient)) << mOutput;
    ASSERT_TRUE(units->WaitForEnd(Clock::now() + kPatient));
    EXPECT_EQ(units->Result().exitStatus, 0);
    EXPECT_EQ(units->Result().signal, 0);

    // So does its time.
    mOutput.clear();
    units = Start({"--seconds", "1"});
    ASSERT_TRUE(units);
    ASSERT_TRUE(ReadUntil(*units, "qvsimunits: ready", kPatient)) << mOutput;
    ASSERT_TRUE(ReadUntil(*units, "qvsimunits: stopping (the time is up)", kPatient)) << mOutput;
    ASSERT_TRUE(units->WaitForEnd(Clock::now() + kPatient));
    EXPECT_EQ(units->Result().exitStatus, 0);
    EXPECT_EQ(units->Result().signal, 0);
}

}  // namespace
