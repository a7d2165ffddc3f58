// The block device's dispatcher and the unit operations behind it, against a
// simulated unit: what the unit receives for each command (and what it never
// receives), what the client gets back, the device's own state afterwards,
// the initiator's logouts, the firmware files left behind and the trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "TMShared/TMUtils.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ClientFiles.h"
#include "blockdevice_support.h"
#include "blocklun_support.h"
#include "packages_support.h"
#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace blockdevicetest;
using blocklun::ScriptedInitiator;
using devicetest::FakeBlockLUN;
using devicetest::RecordingInitiator;
using devicetest::RecordingPNPManager;
using packages::MakePackage;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sentinel reply: mReply starts as this and is reset to it before cases, so a test that still
// finds it knows the command never wrote a reply at all, as opposed to writing an empty one.
constexpr const char* kUntouched = "untouched";
// Starting a device at this path makes it an iSCSI-connected unit; tests contrast it with kUSBPath
// for logouts, addresses and discovery.
constexpr const wchar_t* kISCSIPath = L"iodevicetree:/iscsi/lun0";
// Product ids: the two-port iSCSI arrays, the SAN family, a model with a
// firmware member text.
constexpr int kNembrelProduct = 8;
// Put into the unit's serial by StartModel; a unit of this model is logged out and restarted a
// second time when its logout fails, and it never counts as auto-discovered.
constexpr int kSanProduct = 4;
// A model whose FirmwareMemberText is non-empty (asserted in the nested-package test), so packages
// can be searched for its image.
constexpr int kFirmwareProduct = 2;

// Copies each character as one byte with no terminator, e.g. "notes" gives five bytes; used for
// package members.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A firmware file: a 64-byte header (its length, format 2, the image length
// at byte 44), then the image.
std::vector<uint8_t> FirmwareFile(size_t imageLength)
{
    // Total size is header plus image, e.g. FirmwareFile(3000) gives 3064 bytes, and tests expect
    // the unit to receive bytes 64 to 3063 only, i.e. the header stripped.
    std::vector<uint8_t> file(64 + imageLength);
    // The i*7 pattern, truncated to a byte, makes the bytes non-uniform, so a shifted, truncated
    // or header-included send fails the byte comparison.
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 7);
    // Writes big-endian, most significant byte first: 64 becomes 00 00 00 40.
    auto put32 = [&](size_t at, uint32_t value) {
        file[at] = static_cast<uint8_t>(value >> 24);
        file[at + 1] = static_cast<uint8_t>(value >> 16);
        file[at + 2] = static_cast<uint8_t>(value >> 8);
        file[at + 3] = static_cast<uint8_t>(value);
    };
    // The fields are written after the fill, so they overwrite the pattern only at bytes 0-7 and
    // 44-47; the rest of the header keeps it.
    put32(0, 64);
    put32(4, 2);
    // For 3000 this stores 00 00 0B B8 at bytes 44-47.
    put32(44, static_cast<uint32_t>(imageLength));
    return file;
}

// Uses lstat, so a symlink counts by itself (even dangling) and any entry type counts; tests use
// it to prove files and the upgrade folder were removed.
bool Exists(const std::string& path)
{
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
}

// Extends the block-device fixture with timing hooks that let a test act inside the device's
// waits, plus helpers to start a given model, run a command through the dispatcher, add fake LUNs
// and build unsafe rows.
class DispatchTest : public BlockDeviceTest {
protected:
    // The fixture's clock with hooks that run inside the waits.
    ESADevice::Timing HookedTiming()
    {
        // Each hook wraps the fixture's own function and calls it first, so the fixture's
        // recording of the wait is already done when the hook runs; the single-initiator test
        // counts mSafeSleeps inside its hook and relies on this.
        ESADevice::Timing timing = Timing();
        auto sleep = timing.sleepSeconds;
        // mOnSleep is read at call time, not captured, so a test may set or clear the hook after
        // the device has started.
        timing.sleepSeconds = [this, sleep](unsigned seconds) {
            sleep(seconds);
            if (mOnSleep)
                mOnSleep(seconds);
        };
        auto safeSleep = timing.safeSleepMilliseconds;
        timing.safeSleepMilliseconds = [this, safeSleep](unsigned milliseconds) {
            // The original result is passed back unchanged after the hook, so a process-wide stop
            // still ends the device's loop; a hook cannot alter it.
            const bool going = safeSleep(milliseconds);
            if (mOnSafeSleep)
                mOnSafeSleep(milliseconds);
            return going;
        };
        return timing;
    }

    // With withSession false the device has no session, and the session checks answer 7 or 1
    // before touching the unit.
    TestBlockDevice& StartHooked(const std::wstring& path = kUSBPath, bool withSession = true)
    {
        TestBlockDevice& device = Start(path, withSession);
        device.SetTiming(HookedTiming());
        return device;
    }

    // The serial encodes productID, which is how the device learns its model; it is set before
    // Start so the device reads it at creation.
    TestBlockDevice& StartModel(int productID, const std::wstring& path)
    {
        mUnit.Lock()->mSerial = sim::UnitModel::MakeSerial(productID, 2);
        return StartHooked(path);
    }

    // The system operations the unit received, in order.
    std::vector<int> SystemOperations()
    {
        // Keeps only system operations, in order and with repeats, e.g. a forced shutdown of a
        // unit that supports it gives {0x17, 0x0D}.
        std::vector<int> operations;
        for (const sim::RecordedCommand& command : mUnit.Commands()) {
            if (command.IsSystemOperation())
                operations.push_back(command.Operation());
        }
        return operations;
    }

    TWXError Run(TestBlockDevice& device, TMCmd::ECommands id, const std::string& params = std::string())
    {
        // Goes through processCommand, the same entry point a client uses, so the dispatcher's
        // disabled check, tracing and routing all apply; the reply lands in mReply.
        TMCmd cmd = Command(id, params);
        return device.processCommand(cmd, mReply);
    }

    // A block LUN of this unit with its number and unique id, whose host
    // volumes the test decides.
    FakeBlockLUN* AddFakeLUN(TestBlockDevice& device, uint8_t number, uint16_t uniqueLUNID)
    {
        // "_%03u" pads to three digits, e.g. number 1 gives "_001" appended to the ESA id; eight
        // wide characters fit any uint8_t value plus the terminator.
        wchar_t suffix[8];
        swprintf(suffix, 8, L"_%03u", static_cast<unsigned>(number));
        // The LUN logs into mLog, whose unmounted list the logout test checks against this LUN's
        // id.
        auto* lun = new FakeBlockLUN(device.getESAID() + suffix, uniqueLUNID, number, &mLog);
        device.AddESALUN(lun);
        return lun;
    }

    // Rows that make a two-port array unsafe to shut down.
    static TM::ESAUpdate HostLoggedIn()
    {
        // LUN 1 (unique id 5) with one initiator logged in; with this cached update a two-port
        // array answers 14 to an unforced shutdown or restart.
        TM::LUNUpdate row = Row(1, 5);
        row.mInitiatorCount = 1;
        row.mLoggedInState = 1;
        return Rows({row});
    }

    // Called after each plain sleep the device makes; null means no hook.
    std::function<void(unsigned)> mOnSleep;
    // Called after each safe sleep, with the lock state as the device left it during the wait.
    std::function<void(unsigned)> mOnSafeSleep;
    // Starts as the sentinel so a test can tell "no reply written" from an empty one.
    std::string mReply = kUntouched;
};

// ---------------------------------------------------------------- the dispatcher

TEST_F(DispatchTest, ADisabledDeviceAnswers1AndRunsNothing)
{
    // Disabling happens before any command, so every answer below comes from the disabled check
    // alone.
    TestBlockDevice& device = StartHooked();
    device.setDisabled(true);
    TraceCapture cap(UTrace::kTraceFunction);
    // Mixes block commands, a poll and a base-dispatcher command: each one, wherever it would be
    // routed, answers 1.
    for (TMCmd::ECommands id : {TMCmd::eCmdToggleNightMode, TMCmd::eCmdForceSingleInitiator, TMCmd::eCmdStandby,
                                TMCmd::eCmdDoPoll, TMCmd::eCmdGetVersion}) {
        EXPECT_EQ(Run(device, id).GetCode(), 1u) << id;
    }
    // No reply written, nothing sent, no safe sleep taken.
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
    EXPECT_THAT(mSafeSleeps, IsEmpty());
    // The function trace never shows processCommand, so the disabled check comes before its traced
    // body.
    EXPECT_FALSE(cap.Contains("processCommand"));
}

TEST_F(DispatchTest, BlockCommandsRunHereAndTheRestGoToTheBaseDispatcher)
{
    TestBlockDevice& device = StartHooked();
    // Each case gives the code, the system operations the unit must receive and the reply the
    // client must get.
    struct Case {
        TMCmd::ECommands id;
        const char* params;
        uint32_t code;
        std::vector<int> operations;
        const char* reply;
    };
    // An unknown command id answers 3 and sends nothing; base commands keep the sentinel reply.
    const Case cases[] = {
        // The unit's next id (its LUN 0 took 1).
        {TMCmd::eCmdGetNextUniqueLUNID, "", 0, {0x20}, "2"},
        // The bay has its drive already: answer word 1.
        {TMCmd::eCmdInsertDrive, "<SlotID>1</SlotID>", 0, {}, "1"},
        {TMCmd::eCmdToggleNightMode, "", 0, {0x08}, kUntouched},
        // The base's commands, and an id nobody knows.
        {TMCmd::eCmdIdentify, "", 0, {0x06}, kUntouched},
        {TMCmd::eCmdGetMovraSyncSettings, "", 3, {}, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Commands and reply are cleared per case, so each expectation belongs to one command
        // only.
        mUnit.ClearCommands();
        mReply = kUntouched;
        TraceCapture cap(UTrace::kTraceSimple);
        EXPECT_EQ(Run(device, c.id, c.params).GetCode(), c.code);
        EXPECT_EQ(SystemOperations(), c.operations);
        EXPECT_EQ(mReply, c.reply);
        // Every id is traced by the block dispatcher with its number, including those passed on to
        // the base and the unknown one.
        EXPECT_TRUE(cap.Contains("ESABlockDevice::processCommand() - cmdID = " + std::to_string(c.id)));
    }

    // The hardware documents come from the base's readers.
    mReply.clear();
    // The base's readers write an XML document into the reply.
    EXPECT_EQ(Run(device, TMCmd::eCmdGetSysInfo).GetCode(), 0u);
    EXPECT_NE(mReply.find("<?xml"), std::string::npos);
}

// ---------------------------------------------------------------- single initiator

TEST_F(DispatchTest, ForceSingleInitiatorWaitsForItsRowWithoutTheCommandLock)
{
    mUnit.Lock()->mFirmware.mFeatures = kLUNPage2Features;
    mManager.mListenerCount = 1;
    TestBlockDevice& device = StartHooked();
    const std::string force = "<UniqueLUNID>77</UniqueLUNID><Value>true</Value>";

    // Every wait leaves the lock free, and a poll runs in it.
    std::vector<bool> lockFree;
    int polls = 0;
    // Records whether the lock is free at each wait and runs a poll only when it is, so a held
    // lock shows up as false entries instead of a hang.
    mOnSafeSleep = [&](unsigned) {
        lockFree.push_back(device.CommandLockFree());
        if (lockFree.back()) {
            Run(device, TMCmd::eCmdDoPoll);
            ++polls;
        }
    };
    {
        TraceCapture cap(UTrace::kTraceError);
        // LUN 77 never appears, so after 120 looks the command answers 8, and every wait left the
        // lock free and carried one poll.
        EXPECT_EQ(Run(device, TMCmd::eCmdForceSingleInitiator, force).GetCode(), 8u);
        // 120 looks, a second of virtual time between two.
        EXPECT_EQ(mSafeSleeps, std::vector<unsigned>(119, 1000));
        EXPECT_THAT(lockFree, Each(true));
        EXPECT_EQ(polls, 119);
        EXPECT_TRUE(cap.Contains("ESABlockDevice::processCommand(eCmdForceSingleInitiator) - LUN with ID 77 not found"));
        // No mode-select page 0x0B write goes out for a LUN that was not found.
        EXPECT_THAT(mUnit.Commands(sim::Match::ModeSelect(0x0B)), IsEmpty());
    }

    // A LUN made meanwhile shows up with the next poll, and its rule goes out.
    mSafeSleeps.clear();
    uint16_t made = 0;
    mOnSafeSleep = [&](unsigned) {
        // After the third wait the unit gains a LUN (unique id 2, the unit's next); the poll in
        // the same hook shows its row, the fourth look finds it and the command stops with three
        // waits recorded.
        if (mSafeSleeps.size() == 3)
            made = mUnit.Lock()->AddLun(1000000000000ull).mUniqueId;
        Run(device, TMCmd::eCmdDoPoll);
    };
    EXPECT_EQ(Run(device, TMCmd::eCmdForceSingleInitiator,
                  "<UniqueLUNID>2</UniqueLUNID><Value>true</Value>")
                  .GetCode(),
              0u);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(mSafeSleeps.size(), 3u);
    // Exactly one page 0x0B write sets the rule, and the simulated unit records single-initiator 1
    // for that LUN.
    const auto writes = mUnit.Commands(sim::Match::ModeSelect(0x0B));
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(mUnit.Snapshot().FindLunByUniqueId(2)->mSingleInitiator, 1);
    // "Value" false lifts the rule.
    EXPECT_EQ(Run(device, TMCmd::eCmdForceSingleInitiator, "<UniqueLUNID>2</UniqueLUNID>").GetCode(), 0u);
    EXPECT_EQ(mUnit.Snapshot().FindLunByUniqueId(2)->mSingleInitiator, 0);

    // The process-wide stop ends the looking at the first wait.
    mOnSafeSleep = nullptr;
    mSafeSleeps.clear();
    mStopped = true;
    EXPECT_EQ(Run(device, TMCmd::eCmdForceSingleInitiator, force).GetCode(), 8u);
    EXPECT_EQ(mSafeSleeps.size(), 1u);
}

TEST_F(DispatchTest, ForceSingleInitiatorWithoutASessionAnswers7AtOnce)
{
    TestBlockDevice& device = StartHooked(kUSBPath, false);
    TraceCapture cap(UTrace::kTraceError);
    // With no session the command answers 7 before any wait.
    EXPECT_EQ(Run(device, TMCmd::eCmdForceSingleInitiator, "<UniqueLUNID>1</UniqueLUNID>").GetCode(), 7u);
    EXPECT_THAT(mSafeSleeps, IsEmpty());
    EXPECT_TRUE(cap.Contains("ESABlockDevice::processCommand(eCmdForceSingleInitiator) - Session is NULL"));
}

// ---------------------------------------------------------------- standby and shutdown

TEST_F(DispatchTest, AStandDownUnmountsSendsWhatTheUnitTakesAndDisablesTheDevice)
{
    // features goes into the cached update; only 0x8000 together with a shutdown command makes the
    // unit receive 0x17 ahead of 0x0D. Standby with 0x8000 still sends only 0x0D.
    struct Case {
        const char* name;
        TMCmd::ECommands id;
        const char* params;
        uint32_t features;
        std::vector<int> operations;
        const char* trace;
    };
    const Case cases[] = {
        {"standby", TMCmd::eCmdStandby, "", 0x8000, {0x0D}, "ESA does not support shutdown. Device will go into standby"},
        {"shutdown", TMCmd::eCmdShutdown, "<ForceShutdown>true</ForceShutdown>", 0x8000, {0x17, 0x0D},
         "ESATransportManager::standDownESA() - ESA supports shutdown. Sending shutdown command"},
        {"shutdown of a unit that cannot", TMCmd::eCmdShutdown, "", 0, {0x0D},
         "ESA does not support shutdown. Device will go into standby"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh device per case, because each stand-down leaves the previous one disabled.
        TestBlockDevice& device = StartHooked();
        device.SetCachedUpdate(Rows({}, c.features));
        // A mounted volume that the stand-down must unmount; afterwards the host no longer knows
        // it.
        const int volume = mHost.disks.Mount(blocklun::Volume("sdb1", "Media", "/media/m"));
        mReply = kUntouched;
        TraceCapture cap(UTrace::kTraceSimple);
        EXPECT_EQ(Run(device, c.id, c.params).GetCode(), 0u);
        // A successful stand-down writes an empty reply, not the sentinel.
        EXPECT_EQ(mReply, "");
        EXPECT_EQ(SystemOperations(), c.operations);
        platform::HostVolume gone;
        EXPECT_FALSE(mHost.disks.Volume(volume, gone));
        EXPECT_TRUE(cap.Contains(c.trace));
        EXPECT_TRUE(device.isDisabled());
        // The poll thread ends at its next tick; commands answer 1 now.
        EXPECT_EQ(Run(device, TMCmd::eCmdToggleNightMode).GetCode(), 1u);
    }
}

TEST_F(DispatchTest, AVolumeThatStaysMountedStopsTheStandDownWithItsName)
{
    TestBlockDevice& device = StartHooked();
    // The volume refuses to unmount with error 16.
    mHost.disks.SetUnmountError(mHost.disks.Mount(blocklun::Volume("sdb1", "Media", "/media/m")), 16);
    for (TMCmd::ECommands id : {TMCmd::eCmdStandby, TMCmd::eCmdShutdown}) {
        mReply = kUntouched;
        // Both commands, even forced, answer the unmount error 16 and name the volume's label in
        // the reply.
        EXPECT_EQ(Run(device, id, "<ForceShutdown>true</ForceShutdown>").GetCode(), 16u);
        EXPECT_EQ(mReply, "Media");
    }
    // Nothing reaches the unit and the device stays enabled.
    EXPECT_THAT(SystemOperations(), IsEmpty());
    EXPECT_FALSE(device.isDisabled());
}

TEST_F(DispatchTest, AShutdownThatIsNotSafeIsRefusedUnlessForced)
{
    TestBlockDevice& device = StartModel(kNembrelProduct, kISCSIPath);
    device.SetCachedUpdate(HostLoggedIn());
    // No ForceShutdown and an explicit false both refuse with 14, send nothing and keep the device
    // enabled.
    for (const char* params : {"", "<ForceShutdown>false</ForceShutdown>"}) {
        EXPECT_EQ(Run(device, TMCmd::eCmdShutdown, params).GetCode(), 14u);
        EXPECT_EQ(mReply, kUntouched);
        EXPECT_THAT(mUnit.Commands(), IsEmpty());
        EXPECT_FALSE(device.isDisabled());
    }
    // Forced, the array logs its LUNs out (LUN 0 stays) and goes to standby.
    ScriptedInitiator initiator{mContext};
    AddFakeLUN(device, 1, 5);
    // LUN 0 has target t1 and LUN 1 has t5, so only t5's session 705 is logged out; these rows
    // carry no 0x8000 feature, so only 0x0D follows.
    device.SetCachedUpdate(Rows({Row(0, 1, L"t1"), Row(1, 5, L"t5")}));
    initiator.mSessions["t5"] = {705};
    initiator.mSessions["t1"] = {701};
    EXPECT_EQ(Run(device, TMCmd::eCmdShutdown, "<ForceShutdown>true</ForceShutdown>").GetCode(), 0u);
    EXPECT_THAT(initiator.mLogouts, ElementsAre(705u));
    EXPECT_EQ(SystemOperations(), std::vector<int>{0x0D});
    EXPECT_TRUE(device.isDisabled());
}

// ---------------------------------------------------------------- restart

TEST_F(DispatchTest, RestartChecksSafetyAndTheSessionThenUnmountsAndRestarts)
{
    {
        TestBlockDevice& device = StartModel(kNembrelProduct, kISCSIPath);
        device.SetCachedUpdate(HostLoggedIn());
        TraceCapture cap(UTrace::kTraceError);
        // Unsafe and unforced: 14 with nothing sent; forced, the same rows let the restart send
        // 0x03.
        EXPECT_EQ(device.restartESA(false).GetCode(), 14u);
        EXPECT_TRUE(cap.Contains("ESABlockDevice::restartESA() - It in not safe to shutdown this device"));
        EXPECT_THAT(mUnit.Commands(), IsEmpty());
        EXPECT_EQ(device.restartESA(true).GetCode(), 0u);
        EXPECT_EQ(SystemOperations(), std::vector<int>{0x03});
    }
    {
        // Back to the default model, so this device is no two-port array and the safety rows do
        // not apply.
        mUnit.Lock()->mSerial = sim::UnitModel().mSerial;
        TestBlockDevice& device = StartHooked();
        const int volume = mHost.disks.Mount(blocklun::Volume("sdb1", "Media", "/media/m"));
        mHost.disks.SetUnmountError(volume, 16);
        // A volume that will not unmount answers 16 before anything is sent; clearing the error
        // lets the restart through.
        EXPECT_EQ(device.restartESA(false).GetCode(), 16u);
        EXPECT_THAT(mUnit.Commands(), IsEmpty());
        mHost.disks.SetUnmountError(volume, 0);
        EXPECT_EQ(device.restartESA(false).GetCode(), 0u);
        EXPECT_EQ(SystemOperations(), std::vector<int>{0x03});
        // A one-shot check condition on 0x03 makes the restart answer non-zero.
        mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x03)));
        EXPECT_NE(device.restartESA(false).GetCode(), 0u);
    }
    {
        TestBlockDevice& device = StartHooked(kUSBPath, false);
        TraceCapture cap(UTrace::kTraceError);
        // No session: 1, with its error trace.
        EXPECT_EQ(device.restartESA(true).GetCode(), 1u);
        EXPECT_TRUE(cap.Contains("ESABlockDevice::restartESA() - No session found"));
    }
}

TEST_F(DispatchTest, ASanUnitIsRestartedAgainWhenItsLogoutFails)
{
    // logoutWorks is the initiator's answer; unitRefuses makes every 0x03 fail.
    struct Case {
        bool logoutWorks;
        bool unitRefuses;
        std::vector<int> operations;
        uint32_t code;
    };
    // The first restart's own answer does not count: the unit drops its
    // link as it goes.
    const Case cases[] = {
        {true, false, {0x03}, 0},
        {true, true, {0x03}, 0},
        {false, false, {0x03, 0x03}, 0},
        {false, true, {0x03, 0x03}, 1},
    };
    // Traced by case: a failed logout adds a second 0x03, and only that second one's failure turns
    // into code 1; a refused first restart alone still answers 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.logoutWorks << c.unitRefuses);
        TestBlockDevice& device = StartModel(kSanProduct, kISCSIPath);
        RecordingInitiator initiator{mContext};
        initiator.mAnswer = c.logoutWorks;
        if (c.unitRefuses)
            mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x03)).Always());
        EXPECT_EQ(device.restartESA(false).GetCode(), c.code);
        EXPECT_EQ(SystemOperations(), c.operations);
        // Each case logs out at least once, and the first logout's flag is set.
        ASSERT_FALSE(initiator.mLogouts.empty());
        EXPECT_TRUE(initiator.mLogouts[0].flag);
        // The Always fault is dropped so it does not carry into the next case.
        mUnit.ClearFaults();
    }
}

// ---------------------------------------------------------------- reset

TEST_F(DispatchTest, ResetLogsTheArrayOutErasesItAndHasTheDeviceRemoved)
{
    TestBlockDevice& device = StartModel(kNembrelProduct, kISCSIPath);
    AddFakeLUN(device, 1, 11);
    device.SetCachedUpdate(Rows({Row(0, 1, L"t1"), Row(1, 11, L"t11")}));
    // The device's own session map gets entries for unique ids 11 and 1, matching the initiator's
    // scripted sessions.
    device.AddSession(11, 611);
    device.AddSession(1, 601);
    ScriptedInitiator initiator{mContext};
    initiator.mSessions["t11"] = {611};
    initiator.mSessions["t1"] = {601};
    {
        RecordingPNPManager registry{mContext};
        // A one-shot check condition on 0x02 makes the reset answer 1 with no removal request.
        mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x02)));
        EXPECT_EQ(Run(device, TMCmd::eCmdReset).GetCode(), 1u);
        EXPECT_THAT(registry.mRemovals, IsEmpty());
        // The logouts went first all the same, forgetting the login.
        EXPECT_THAT(initiator.mLogouts, ElementsAre(611u));
        EXPECT_EQ(device.SessionMap().count(11), 0u);
        EXPECT_EQ(device.SessionMap().count(1), 1u);
    }
    mUnit.ClearFaults();
    mUnit.ClearCommands();
    // Saving with only LUN 0's session left stores one login under the serial's key.
    device.iSCSISaveLoggedinStates();
    std::map<std::wstring, std::wstring> saved;
    TMPrefs::GetPrefValuesForKey(ESADevice::kSavedLoginsPrefix + device.getSerialNumber(), saved);
    EXPECT_EQ(saved.size(), 1u);
    RecordingPNPManager registry{mContext};
    // A working reset sends 0x02, empties the session map, erases the saved logins and asks the
    // PnP manager once to remove this device, with flag true.
    EXPECT_EQ(Run(device, TMCmd::eCmdReset).GetCode(), 0u);
    EXPECT_EQ(SystemOperations(), std::vector<int>{0x02});
    EXPECT_THAT(device.SessionMap(), IsEmpty());
    saved.clear();
    TMPrefs::GetPrefValuesForKey(ESADevice::kSavedLoginsPrefix + device.getSerialNumber(), saved);
    EXPECT_THAT(saved, IsEmpty());
    ASSERT_EQ(registry.mRemovals.size(), 1u);
    EXPECT_EQ(registry.mRemovals[0].first, &device);
    EXPECT_TRUE(registry.mRemovals[0].second);
}

// ---------------------------------------------------------------- iSCSI logouts

TEST_F(DispatchTest, ALogoutEndsTheTargetsSessionsAndForgettingErasesTheLoginWhateverHappened)
{
    TestBlockDevice& device = StartHooked(kISCSIPath);
    FakeBlockLUN* lun = AddFakeLUN(device, 1, 5);
    device.SetCachedUpdate(Rows({Row(0, 1, L"t1"), Row(1, 5, L"t5")}));
    ScriptedInitiator initiator{mContext};

    // before is the state set for unique id 5; after is what the logout must leave: kOnHost and
    // kLoggedIn become kLoggedOut, kRemoved stays.
    struct Case {
        ESATargetLoginState::ESALoginState before;
        ESATargetLoginState::ESALoginState after;
    };
    const Case cases[] = {
        {ESATargetLoginState::kOnHost, ESATargetLoginState::kLoggedOut},
        {ESATargetLoginState::kLoggedIn, ESATargetLoginState::kLoggedOut},
        {ESATargetLoginState::kRemoved, ESATargetLoginState::kRemoved},
    };
    for (const Case& c : cases) {
        initiator.mSessions["t5"] = {705};
        initiator.mLogouts.clear();
        mLog.unmounted.clear();
        device.SetLoginState(5, c.before);
        device.AddSession(5, 705);
        // With forget false the logout ends session 705, unmounts the LUN, answers 0 and keeps
        // entry 5 in the session map.
        EXPECT_EQ(device.iSCSILogout(5, false).GetCode(), 0u);
        EXPECT_THAT(initiator.mLogouts, ElementsAre(705u));
        EXPECT_THAT(mLog.unmounted, ElementsAre(lun->getLUNID()));
        EXPECT_EQ(device.LoginStates()[5], c.after);
        EXPECT_EQ(device.SessionMap().count(5), 1u);
    }

    // A session that will not go: 16, the state stays, the login is forgotten.
    device.AddSession(5, 706);
    device.iSCSISaveLoggedinStates();
    const std::wstring key = ESADevice::kSavedLoginsPrefix + device.getSerialNumber();
    std::map<std::wstring, std::wstring> saved;
    TMPrefs::GetPrefValuesForKey(key, saved);
    EXPECT_EQ(saved.count(L"5"), 1u);
    device.SetLoginState(5, ESATargetLoginState::kLoggedIn);
    initiator.mSessions["t5"] = {706};
    // Session 706 will not log out: the call answers 16 and the state stays kLoggedIn, yet with
    // forget true the map entry and the saved login are erased anyway.
    initiator.mStubborn = {706};
    EXPECT_EQ(device.iSCSILogout(5, true).GetCode(), 16u);
    EXPECT_EQ(device.LoginStates()[5], ESATargetLoginState::kLoggedIn);
    EXPECT_EQ(device.SessionMap().count(5), 0u);
    saved.clear();
    TMPrefs::GetPrefValuesForKey(key, saved);
    EXPECT_EQ(saved.count(L"5"), 0u);
}

TEST_F(DispatchTest, AUSBUnitsLogoutSucceedsWithoutTheInitiator)
{
    TestBlockDevice& device = StartHooked(kUSBPath);
    device.SetCachedUpdate(Rows({Row(1, 5, L"t5")}));
    ScriptedInitiator initiator{mContext};
    initiator.mSessions["t5"] = {705};
    TraceCapture cap(UTrace::kTraceSimple);
    // On USB the call answers 0 without asking the initiator, even though a session is scripted.
    EXPECT_EQ(device.iSCSILogout(5, true).GetCode(), 0u);
    EXPECT_THAT(initiator.mLogouts, IsEmpty());
    EXPECT_TRUE(cap.Contains("ESABlockDevice::iSCSILogout() - called on a USB connection, returning true"));
}

TEST_F(DispatchTest, LoggingOutEveryLUNGoesBackwardsLeavesLUN0AndStopsAtTheFirstError)
{
    TestBlockDevice& device = StartHooked(kISCSIPath);
    AddFakeLUN(device, 1, 11);
    AddFakeLUN(device, 2, 12);
    device.SetCachedUpdate(Rows({Row(0, 1, L"t1"), Row(1, 11, L"t11"), Row(2, 12, L"t12")}));
    ScriptedInitiator initiator{mContext};
    initiator.mSessions = {{"t1", {601}}, {"t11", {611}}, {"t12", {612}}};
    // Logs out from the highest LUN down, 612 then 611, and never LUN 0's 601.
    EXPECT_EQ(device.AsCommand([&] { return device.iSCSILogoutAll(false); }).GetCode(), 0u);
    EXPECT_THAT(initiator.mLogouts, ElementsAre(612u, 611u));

    initiator.mLogouts.clear();
    initiator.mSessions = {{"t1", {601}}, {"t11", {621}}, {"t12", {622}}};
    // LUN 2's session refuses, so the call answers 16 after trying only 622, and LUN 1's session
    // 621 is never touched.
    initiator.mStubborn = {622};
    EXPECT_EQ(device.AsCommand([&] { return device.iSCSILogoutAll(true); }).GetCode(), 16u);
    EXPECT_THAT(initiator.mLogouts, Each(622u));
    EXPECT_EQ(initiator.mSessions["t11"], std::vector<uint32_t>{621});
}

// ---------------------------------------------------------------- firmware

class FirmwareTest : public DispatchTest {
protected:
    FirmwareTest()
    {
        // The all-users folder the upgrade folder goes in.
        mDashboard = TMUtils::GetMovraPathForAllUsers();
        mUpgrade = mDashboard + "/updates";
    }

    // Paths of the client-supplied files, under the test's temporary root.
    std::string Given(const std::string& name) const { return mRoot.Path("/given/" + name); }

    // Nests the image in packages, innermost first, each holding the one
    // before (or the image) after an unrelated member.
    void NestedPackage(const std::vector<std::string>& names, const std::vector<uint8_t>& image,
                       const std::string& imageName)
    {
        // Each package holds readme.txt and the previous level under its name, e.g. {"inner.qlz",
        // "outer.zip"} gives outer.zip holding inner.qlz, which holds the image under imageName.
        std::vector<uint8_t> content = image;
        std::string inner = imageName;
        for (const std::string& name : names) {
            MakePackage(Given(name), {{"readme.txt", Bytes("notes")}, {inner, content}});
            // The package just written is read back, so the next level embeds its real bytes.
            content = ReadFile(Given(name));
            inner = name;
        }
    }

    TempRoot mRoot;
    std::string mDashboard;
    std::string mUpgrade;
    // 3064 bytes: the 64-byte header plus a 3000-byte image.
    std::vector<uint8_t> mImage = FirmwareFile(3000);
};

TEST_F(FirmwareTest, AnImageFileIsSentAsItIsAndKept)
{
    // Only the test's user may enter the folder; the service reads it as itself here.
    ASSERT_EQ(mkdir(mRoot.Path("/given").c_str(), 0700), 0);
    WriteFile(Given("unit.qlf"), mImage);
    TestBlockDevice& device = StartModel(kFirmwareProduct, kUSBPath);
    TMCmd install = Command(TMCmd::eCmdInstallFirmware, "<Path>" + Given("unit.qlf") + "</Path>");
    EXPECT_EQ(device.processCommand(install, mReply).GetCode(), 0u);
    // The reply names the given path, the unit received the image without its header, the file is
    // unchanged and no upgrade folder was made.
    EXPECT_EQ(mReply, Given("unit.qlf"));
    const sim::UnitModel unit = mUnit.Snapshot();
    EXPECT_EQ(unit.mFirmwareInstalls, 1u);
    EXPECT_EQ(unit.mFirmwareDownload.mImage, std::vector<uint8_t>(mImage.begin() + 64, mImage.end()));
    EXPECT_EQ(ReadFile(Given("unit.qlf")), mImage);
    EXPECT_FALSE(Exists(mUpgrade));

    // A path that names neither an image nor a package never reaches the unit.
    mUnit.ClearCommands();
    WriteFile(Given("unit.bin"), mImage);
    std::wstring installed;
    // Only the .bin extension differs from the accepted file, and installed stays empty.
    EXPECT_FALSE(device.InstallFirmware(toWideString(Given("unit.bin")), installed));
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
    EXPECT_EQ(installed, L"");
}

// The client's file is read as the client's user, before the command lock,
// into a copy of the service's own: a FIFO (nobody writes it), a folder, a
// link or a file that user may not read answers 1 at once, even while
// another command holds the lock, and the unit is never asked. A file the
// user may read installs, and the answer names the client's own path.
TEST_F(FirmwareTest, TheClientsFileIsReadAsTheClientBeforeTheLockAndOnlyWhenRegular)
{
    // ClientFiles::Scope switches to uid 65534, which only root may do.
    if (geteuid() != 0)
        GTEST_SKIP() << "taking another user's rights needs root";
    ASSERT_EQ(mkdir(mRoot.Path("/given").c_str(), 0755), 0);
    // Other users can reach the folder, so only each file's own type and mode decide.
    ASSERT_TRUE(OpenFolderToEveryone(mRoot.Path("/given")));
    WriteFile(Given("unit.qlf"), mImage);
    // 0644 is readable by uid 65534; 0600 is not.
    ASSERT_EQ(chmod(Given("unit.qlf").c_str(), 0644), 0);
    WriteFile(Given("secret.qlf"), mImage);
    ASSERT_EQ(chmod(Given("secret.qlf").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(Given("pipe.qlf").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(Given("folder.qlf").c_str(), 0755), 0);
    // A symlink to the readable file, refused all the same; missing.qlf is never created.
    ASSERT_EQ(symlink(Given("unit.qlf").c_str(), Given("link.qlf").c_str()), 0);
    TestBlockDevice& device = StartModel(kFirmwareProduct, kUSBPath);
    mUnit.ClearCommands();

    // The test thread holds the command lock, so a request that checked its file after taking the
    // lock would block.
    device.CommandLock().Lock();
    for (const char* name : {"pipe.qlf", "secret.qlf", "folder.qlf", "link.qlf", "missing.qlf"}) {
        SCOPED_TRACE(name);
        auto refused = std::async(std::launch::async, [&] {
            // The scope is made on the worker thread, so that thread's file access runs as uid
            // 65534.
            const ClientFiles::Scope client([] { return uid_t{65534}; });
            TMCmd install = Command(TMCmd::eCmdInstallFirmware, "<Path>" + Given(name) + "</Path>");
            std::string reply;
            return device.processCommand(install, reply).GetCode();
        });
        // A request still waiting after kPatientWait means it waited for the lock; the test
        // releases the lock, lets it finish and stops rather than hang.
        if (refused.wait_for(kPatientWait) != std::future_status::ready) {
            ADD_FAILURE() << "the command waited for the lock";
            device.CommandLock().Unlock();
            refused.wait();
            return;
        }
        EXPECT_EQ(refused.get(), 1u);
    }
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
    device.CommandLock().Unlock();
    // No refused file caused an install.
    EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, 0u);

    // Now on the test thread with the lock free, the readable file installs as the same user and
    // the reply names the client's own path.
    const ClientFiles::Scope client([] { return uid_t{65534}; });
    TMCmd install = Command(TMCmd::eCmdInstallFirmware, "<Path>" + Given("unit.qlf") + "</Path>");
    EXPECT_EQ(device.processCommand(install, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, Given("unit.qlf"));
    EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, 1u);
    EXPECT_EQ(mUnit.Snapshot().mFirmwareDownload.mImage, std::vector<uint8_t>(mImage.begin() + 64, mImage.end()));
    EXPECT_EQ(ReadFile(Given("unit.qlf")), mImage);
}

TEST_F(FirmwareTest, ANestedPackageIsUnpackedTwiceAndEveryUnpackedFileGoes)
{
    ASSERT_EQ(mkdir(mRoot.Path("/given").c_str(), 0700), 0);
    // The image must be named after this model's member text, which must be non-empty for a
    // package to be searched.
    const std::string member = toNarrowString(ESABlockDevice::FirmwareMemberText(kFirmwareProduct));
    ASSERT_FALSE(member.empty());
    // The image sits under Images/ in inner.qlz, which sits in outer.zip, so both packages must be
    // unpacked.
    NestedPackage({"inner.qlz", "outer.zip"}, mImage, "Images/" + member + "-3.1.qlf");
    TestBlockDevice& device = StartModel(kFirmwareProduct, kUSBPath);
    // A file the upgrade folder held already keeps it.
    ASSERT_EQ(mkdir(mUpgrade.c_str(), 0700), 0);
    WriteFile(mUpgrade + "/other", Bytes("x"));

    std::wstring installed;
    EXPECT_TRUE(device.InstallFirmware(toWideString(Given("outer.zip")), installed));
    EXPECT_EQ(mUnit.Snapshot().mFirmwareDownload.mImage, std::vector<uint8_t>(mImage.begin() + 64, mImage.end()));
    // The image came out of the inner package, into the upgrade folder.
    const std::string path = toNarrowString(installed);
    EXPECT_EQ(path.rfind(mUpgrade + "/", 0), 0u);
    // The installed path is in the upgrade folder and carries a "_"-joined prefix ahead of the
    // image's own name.
    EXPECT_NE(path.find("_" + member + "-3.1.qlf"), std::string::npos);
    // The extracted image, the unpacked inner package and any other unpacked file are removed
    // after the install, leaving only "other"; the given packages stay.
    EXPECT_FALSE(Exists(path));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(mUpgrade))
        left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ElementsAre("other"));
    EXPECT_TRUE(Exists(Given("outer.zip")));
    EXPECT_TRUE(Exists(Given("inner.qlz")));

    // Emptied, the folder goes too.
    ASSERT_TRUE(UFileUtils::RemoveFile(mUpgrade + "/other"));
    // With the folder emptied beforehand, the second install removes the folder too; the unit
    // counts two installs.
    EXPECT_TRUE(device.InstallFirmware(toWideString(Given("outer.zip")), installed));
    EXPECT_FALSE(Exists(mUpgrade));
    EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, 2u);
}

TEST_F(FirmwareTest, PackagesWithoutTheUnitsImageInstallNothingAndLeaveNothing)
{
    ASSERT_EQ(mkdir(mRoot.Path("/given").c_str(), 0700), 0);
    const std::string member = toNarrowString(ESABlockDevice::FirmwareMemberText(kFirmwareProduct));
    // This package's image is named for another model, so nothing in it matches.
    MakePackage(Given("unrelated.zip"), {{"readme.txt", Bytes("a")}, {"other-model.qlf", mImage}});
    // A nested package that is no firmware package ends the search.
    NestedPackage({"inner.zip", "outer.qlz"}, mImage, member + ".qlf");
    // Deeper than eight packages is refused.
    std::vector<std::string> deep;
    // Nine packages, level8.qlz outermost and level0.qlz holding the image.
    for (int level = 0; level < 9; ++level)
        deep.push_back("level" + std::to_string(level) + ".qlz");
    NestedPackage(deep, mImage, member + ".qlf");
    // Shallow enough is taken.
    std::vector<std::string> eight(deep.begin(), deep.begin() + 8);
    eight.back() = "top8.qlz";
    NestedPackage(eight, mImage, member + ".qlf");

    struct Case {
        int product;
        const char* package;
        bool installs;
    };
    const Case cases[] = {
        {kFirmwareProduct, "unrelated.zip", false},
        {kFirmwareProduct, "outer.qlz", false},
        {kFirmwareProduct, "level8.qlz", false},
        {kFirmwareProduct, "top8.qlz", true},
        // A model without a member text unpacks nothing.
        {0x13, "top8.qlz", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.package);
        TestBlockDevice& device = StartModel(c.product, kUSBPath);
        std::wstring installed;
        EXPECT_EQ(device.InstallFirmware(toWideString(Given(c.package)), installed), c.installs);
        EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, c.installs ? 1u : 0u);
        // Installed or not, no upgrade folder is left.
        EXPECT_FALSE(Exists(mUpgrade));
        // The same simulated unit serves every case, so its install count is reset.
        mUnit.Lock()->mFirmwareInstalls = 0;
    }
}

// ---------------------------------------------------------------- resize and format

class ResizeTest : public DispatchTest {
protected:
    ResizeTest()
    {
        // Disks for the LUNs that come back after a resize.
        mHost.disks.AddDisk("sdc");
        mHost.disks.AddDisk("sdd");
        // The unit's LUNs are 2 TB now: 2^32 in the page's units.
        auto unit = mUnit.Lock();
        unit->mMaxLunSize = 1ull << 32;
    }

    // LunLabels is a comma list, one label per new LUN; FormatType and UniqueLUNID are sent as
    // written.
    TWXError Format(TestBlockDevice& device, unsigned size, unsigned count, const std::string& labels = "A,B")
    {
        return Run(device, TMCmd::eCmdFormatDevice,
                   "<LunSize>" + std::to_string(size) + "</LunSize><LunNum>" + std::to_string(count) +
                       "</LunNum><LunLabels>" + labels + "</LunLabels><FormatType>4</FormatType>"
                       "<UniqueLUNID>999</UniqueLUNID>");
    }
};

TEST_F(ResizeTest, TheCurrentLayoutIsFormattedWithoutAResize)
{
    TestBlockDevice& device = StartHooked();
    TraceCapture cap(UTrace::kTraceSimple);
    // Size 2 with count 1 resizes nothing: no system operation, no sleep, and sdb1 is formatted as
    // Media.
    EXPECT_EQ(Format(device, 2, 1, "Media").GetCode(), 0u);
    EXPECT_THAT(SystemOperations(), IsEmpty());
    EXPECT_EQ(FormattedNames(), std::vector<std::string>{"sdb1=Media"});
    EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: NOT RESIZING LUN SIZE"));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: FORMATTING TO :\tHFS"));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: OLD LUN SIZE: 2 TB, OLD NUMBER OF LUNS: 8"));
    EXPECT_THAT(mSleeps, IsEmpty());
}

TEST_F(ResizeTest, AChangedCountResizesAndWaitsForTheNewLUNsUnderTheCommandLock)
{
    TestBlockDevice& device = StartHooked();
    std::vector<bool> lockFree;
    // Each wait runs with the command lock held, the volume change flagged and LUN 0 already
    // removed.
    mOnSleep = [&](unsigned) {
        lockFree.push_back(device.CommandLockFree());
        EXPECT_TRUE(device.isVolumeChangeInProgress());
        // The old LUN went at once; the unit's new ones come back during the
        // second wait.
        EXPECT_EQ(device.getESALUN(0), nullptr);
        // The two new LUNs appear during the second wait, so the search ends after two 10-second
        // sleeps.
        if (mSleeps.size() == 2) {
            device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun1", 1, L"sdc"));
            device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun2", 2, L"sdd"));
        }
    };
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_EQ(Format(device, 2, 2).GetCode(), 0u);
    const auto resizes = mUnit.Commands(sim::Match::SystemOperation(0x0F));
    ASSERT_EQ(resizes.size(), 1u);
    // The resize carries the count 2 as four big-endian bytes.
    EXPECT_THAT(resizes[0].mDataOut, ElementsAre(0x00, 0x00, 0x00, 0x02));
    EXPECT_EQ(mSleeps, (std::vector<unsigned>{10, 10}));
    EXPECT_THAT(lockFree, Each(false));
    EXPECT_EQ(FormattedNames(), (std::vector<std::string>{"sdc1=A", "sdd1=B"}));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: RESIZING LUN SIZE. EXPECT MOVRA RESTART"));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: NEW LUN SIZE: 2 TB, NEW NUMBER OF LUNS: 2"));
    // Afterwards the change flag is cleared, the found count reset, and sdc1 and sdd1 are labelled
    // A and B.
    EXPECT_FALSE(device.isVolumeChangeInProgress());
    EXPECT_EQ(device.getResizeFoundCount(), 0u);
}

TEST_F(ResizeTest, LUNsThatDoNotComeBackInTimeFailTheFormat)
{
    TestBlockDevice& device = StartHooked();
    TraceCapture cap(UTrace::kTraceError);
    // A new size alone is a resize too.
    EXPECT_EQ(Format(device, 3, 1).GetCode(), 1u);
    // No LUN ever returns: eighteen 10-second waits, then 1 with the error trace and nothing
    // formatted.
    EXPECT_EQ(mSleeps, std::vector<unsigned>(18, 10));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: Not all new resized Luns were found in time on "
                             "esa " +
                             toNarrowString(device.getESAID()) + ". Returning failure"));
    EXPECT_FALSE(device.isVolumeChangeInProgress());
    EXPECT_THAT(FormattedNames(), IsEmpty());
}

TEST_F(ResizeTest, ARefusedResizeOrAMountedVolumeStopsBeforeAnyWait)
{
    {
        TestBlockDevice& device = StartHooked();
        // The unit refuses the resize: 1, and the LUNs stay since nothing changed on the unit.
        mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x0F)));
        TraceCapture cap(UTrace::kTraceError);
        EXPECT_EQ(Format(device, 2, 3).GetCode(), 1u);
        EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: Calling ResizeLuns on the ESA: " +
                                 toNarrowString(device.getESAID()) + ", failed. Returning failure"));
        // The LUNs stay: nothing changed on the unit.
        EXPECT_NE(device.getESALUN(0), nullptr);
        EXPECT_FALSE(device.isVolumeChangeInProgress());
        mUnit.ClearFaults();
    }
    {
        TestBlockDevice& device = StartHooked();
        // A volume that will not unmount answers 16 before any system operation.
        mHost.disks.SetUnmountError(mHost.disks.Mount(blocklun::Volume("sdb1", "Media", "/media/m")), 16);
        TraceCapture cap(UTrace::kTraceError);
        EXPECT_EQ(Format(device, 2, 3).GetCode(), 16u);
        EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat: Failed to unmount volume."));
        EXPECT_TRUE(cap.Contains("ESABlockDevice::ResizePartitionFormat() - unmount failed"));
        EXPECT_THAT(SystemOperations(), IsEmpty());
    }
    // Neither failure reached a wait or a format.
    EXPECT_THAT(mSleeps, IsEmpty());
    EXPECT_THAT(FormattedNames(), IsEmpty());
}

// ---------------------------------------------------------------- small operations

TEST_F(DispatchTest, NightModeSendsTheValueUnswapped)
{
    TestBlockDevice& device = StartHooked();
    EXPECT_EQ(device.ToggleNightMode().GetCode(), 0u);
    const auto sent = mUnit.Commands(sim::Match::SystemOperation(0x08));
    ASSERT_EQ(sent.size(), 1u);
    // EA 10, data-out, operation 8, first and last, two bytes.
    EXPECT_THAT(std::vector<uint8_t>(sent[0].mCDB.begin(), sent[0].mCDB.begin() + 4), ElementsAre(0xEA, 0x10, 0x00, 0x08));
    EXPECT_THAT(std::vector<uint8_t>(sent[0].mCDB.begin() + 5, sent[0].mCDB.end()),
                ElementsAre(0x00, 0x21, 0x00, 0x02, 0x00));
    // The value reaches the unit as 0x80 then 0x00, in the order the device sends it.
    EXPECT_THAT(sent[0].mDataOut, ElementsAre(0x80, 0x00));

    TestBlockDevice& bare = StartHooked(kUSBPath, false);
    TraceCapture cap(UTrace::kTraceError);
    // Without a session night mode answers 7, standby answers 1 and ExecCmd is false.
    EXPECT_EQ(bare.ToggleNightMode().GetCode(), 7u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::ToggleNightMode() - Session is NULL"));
    EXPECT_EQ(bare.standBy().GetCode(), 1u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::standBy() - No session found"));
    EXPECT_FALSE(bare.ExecCmd(0x0D, TM::kCDBTransferNoData, 0, nullptr));
}

TEST_F(DispatchTest, ExecCmdGoesThroughTheUnitsOwnLUN)
{
    TestBlockDevice& device = StartHooked();
    uint8_t status[4] = {};
    mUnit.Lock()->mFormatStatus = 0x01020304;
    // The unit's value 0x01020304 arrives most significant byte first, so the buffer reads 1, 2,
    // 3, 4.
    EXPECT_TRUE(device.ExecCmd(0x0E, TM::kCDBTransferDataIn, sizeof status, status));
    EXPECT_THAT(status, ElementsAre(1, 2, 3, 4));
    EXPECT_TRUE(device.ExecCmd(0x0D, TM::kCDBTransferNoData, 0, nullptr));
    EXPECT_EQ(SystemOperations(), (std::vector<int>{0x0E, 0x0D}));
    // A check condition turns ExecCmd false.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x0D)));
    EXPECT_FALSE(device.ExecCmd(0x0D, TM::kCDBTransferNoData, 0, nullptr));
    std::string reply;
    TMCmd logs = Command(TMCmd::eCmdGetEventLogs);
    // This device answers 3 to the event-log request.
    EXPECT_EQ(device.GetEventLogs(logs, reply).GetCode(), 3u);
}

TEST_F(DispatchTest, TheAddressesAreAskedOfTheUnitOnce)
{
    // Port 1's first field is its address: 0x0A000005 reads as 10.0.0.5.
    mUnit.Lock()->mOptions2.mPort1 = {0x0A000005, 0xFFFFFF00, 0x0A000001, 9000};
    TestBlockDevice& device = StartHooked(kISCSIPath);
    std::vector<std::wstring> addresses;
    EXPECT_EQ(device.GetIPAddresses(addresses).GetCode(), 0u);
    EXPECT_THAT(addresses, ElementsAre(L"10.0.0.5"));
    EXPECT_FALSE(mUnit.Commands().empty());

    mUnit.ClearCommands();
    // The unit's address changes, yet the second call returns the first answer and sends nothing.
    mUnit.Lock()->mOptions2.mPort1.mAddress = 0x0A000006;
    addresses.clear();
    EXPECT_EQ(device.GetIPAddresses(addresses).GetCode(), 0u);
    EXPECT_THAT(addresses, ElementsAre(L"10.0.0.5"));
    EXPECT_THAT(mUnit.Commands(), IsEmpty());

    // The arrays name both ports, the second one first.
    {
        auto unit = mUnit.Lock();
        unit->mOptions2.mPort2 = {0xC0A80105, 0xFFFF0000, 0xC0A80101, 1500};
    }
    TestBlockDevice& array = StartModel(kNembrelProduct, kISCSIPath);
    EXPECT_EQ(array.GetIPAddresses(addresses).GetCode(), 0u);
    EXPECT_THAT(addresses, ElementsAre(L"192.168.1.5", L"10.0.0.6"));

    TestBlockDevice& disabled = StartHooked(kISCSIPath);
    disabled.setDisabled(true);
    TraceCapture cap(UTrace::kTraceError);
    // A disabled device answers 1, leaves the list empty and traces the error code.
    EXPECT_EQ(disabled.GetIPAddresses(addresses).GetCode(), 1u);
    EXPECT_THAT(addresses, IsEmpty());
    EXPECT_TRUE(cap.Contains("ESABlockDevice::GetIPAddresses() - Error getting the IP address(s). Error = 0x1"));
}

TEST_F(DispatchTest, OnlyNetworkUnitsOutsideTheSanFamilyCountAsDiscovered)
{
    struct Case {
        int product;
        const wchar_t* path;
        bool discovered;
    };
    // USB never counts; over iSCSI a model counts unless it is of the SAN family.
    const Case cases[] = {
        {0x13, kUSBPath, false},
        {0x13, kISCSIPath, true},
        {kNembrelProduct, kISCSIPath, true},
        {kSanProduct, kISCSIPath, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        EXPECT_EQ(StartModel(c.product, c.path).IsAutoDiscovered(), c.discovered);
    }
}

}  // namespace
