// The NAS device's dispatcher and its own commands against a simulated NAS
// unit on a loopback address of its own. The adapter under the device is a
// plain forwarding one: it sends each command record to the unit over the
// unit's command session and takes the unit's answer apart, so that what the
// device sends is what the unit receives. The share manager and the stored
// NAS logins are recording stand-ins; the console user is a fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TMShared/TMUtils.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ESANASAdapter.h"
#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "nasdevice_support.h"
#include "packages_support.h"
#include "platform/ConsoleUser.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "shared/UCrypto.h"
#include "shared/util.h"
#include "sim/SimNASUnit.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using nastest::NASManager;
using nastest::RecordingLogins;
using nastest::RecordingShares;
using sim::NASCommandAnswer;
using sim::NotifyFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using std::chrono::milliseconds;

// Each test passes its own low byte, so every test's simulated unit listens on a distinct loopback
// address; `last` must fit in one byte, and the tests here use values from 1 to 60.
constexpr uint32_t Address(uint8_t last) { return 0x7F003500u | last; }  // 127.0.53.x

// A later unit (product id 26), a unit whose serial is too short for a
// credential key (product id 12) and a unit that is no NAS unit (product id
// 8).
const std::string kLaterID = "DX0000001A00001";
// The device reports this unit's serial as "t000000c000", which is eleven characters. A key built
// from nine characters starting at the fourth needs at least twelve, so no credential key can be
// made from it.
const std::string kShortID = "0000000c000";
// With this id, Start returns false, yet the device object still exists for the firmware checks.
const std::string kOtherID = "000000080000abc";

// Tests hand plain codes such as 0, 12 or 14 to the unit. They then compare the dispatch's
// GetCode() with the same plain code, so the packing and unpacking must round-trip.
uint64_t Packed(uint32_t code) { return NASCommandAnswer::Packed(code); }

// What the device handed its adapter.
struct AdapterLog : nastest::AdapterCalls {
    // One installFirmware call as the adapter saw it.
    struct Install {
        std::wstring path;
        // The image is read during the call, so the device may delete its copy afterwards without
        // losing what was checked.
        std::vector<uint8_t> bytes;
        // Whether the device reported isFirmwareInstalling() while inside the call; it stays false
        // when no device is set.
        bool flagSet = false;
    };

    std::vector<Install> installs;
    std::vector<std::wstring> diagnostics;
    // Counts setConfig calls only. Each of them also passes through processCommand, so it appears
    // in Calls() and in the unit's records too.
    size_t setConfigs = 0;
    // Returned by installFirmware unless installThrows is set.
    TWXError installResult{kTWXSuccess};
    // Checked only after the call is logged, so a throwing install still adds to `installs`; the
    // firmware test counts three installs for that reason.
    bool installThrows = false;
    // Set by the fixture's Start to the device under test, so the adapter can read the device's
    // firmware flag from inside the call.
    ESANASDevice* device = nullptr;
};

// Sends each record to the unit and reads its answer: "Result" is the packed
// result; the reply is the first element of "ResultDetails", else its text.
class ForwardingAdapter : public ESANASAdapter {
public:
    // The LUN belongs to the device. The log is shared with the fixture so the test can read
    // everything the device handed this adapter.
    ForwardingAdapter(ESANASLUN* lun, std::shared_ptr<AdapterLog> log) : mLUN(lun), mLog(std::move(log)) {}

    // The call is logged before anything is sent, so a send that fails still shows in Calls(). The
    // answer's details become the reply text. When the caller passes no reply pointer, that text
    // goes to a local string and is dropped, which is why commands that do not want a reply leave
    // the fixture's reply empty.
    TWXError processCommand(TMCmd& cmd, std::string* reply) override
    {
        // The command's text form is the exact record the unit receives, and the tests match
        // substrings of it.
        const std::string record(cmd);
        {
            std::lock_guard<std::mutex> lock(mLog->mutex);
            mLog->calls.push_back({static_cast<TMCmd::ECommands>(cmd), record, reply != nullptr});
        }
        UXMLDocument doc;
        TWXError result;
        // On a failed send, the result filled in by the helper is returned as it is, and the
        // caller's reply is left untouched.
        if (!nastest::SendRecordToUnit(mLUN, record, doc, result))
            return result;
        const UXMLNode details = doc.mRoot["ResultDetails"];
        UXMLNode first;
        // An XML answer such as "<TWXNasAdminConfig>…" yields the first child's markup. A text
        // answer such as "up 3 days" has no child, so the node's text is used instead.
        std::string text = details.GetFirstChild(first) ? first.GetXMLText() : details.GetNodeText();
        std::string scratch;
        (reply ? *reply : scratch) = text;
        return result;
    }
    TWXError installFirmware(const std::wstring& imagePath) override
    {
        {
            std::lock_guard<std::mutex> lock(mLog->mutex);
            // The flag is sampled here, inside the call, to show that the device raises it only
            // for the duration of the install.
            mLog->installs.push_back(
                {imagePath, ReadFile(toNarrowString(imagePath)), mLog->device && mLog->device->isFirmwareInstalling()});
        }
        if (mLog->installThrows)
            throw std::runtime_error("the image went away");
        return mLog->installResult;
    }
    TWXError uploadDiagnosticsFiles(const std::wstring& zipPath) override
    {
        std::lock_guard<std::mutex> lock(mLog->mutex);
        mLog->diagnostics.push_back(zipPath);
        return TWXError(kTWXSuccess);
    }
    TWXError setConfig(TMCmd& cmd, std::string& reply, const ESAProtocol::ESAFirmwareInfo&) override
    {
        {
            std::lock_guard<std::mutex> lock(mLog->mutex);
            ++mLog->setConfigs;
        }
        // The firmware info is ignored. Forwarding through processCommand makes the configuration
        // record reach the unit and puts its answer into `reply`.
        return processCommand(cmd, &reply);
    }
    // Answers success without contacting the unit, so no time record ever appears among the unit's
    // messages.
    TWXError setESATime(uint32_t, uint32_t) override { return TWXError(kTWXSuccess); }
    // Connection state follows the LUN, which changes when the unit closes its stream.
    bool isConnected() const override { return mLUN->isConnected(); }

private:
    ESANASLUN* mLUN;
    std::shared_ptr<AdapterLog> mLog;
};

// The device with its command lock in reach.
class LockableNASDevice : public ESANASDevice {
public:
    // Exposes the protected command lock, so a test can hold it while it calls the share manager's
    // reads directly.
    UThread::CriticalSection& CommandLock() { return mCommandLock; }
};

// Each test builds one unit and one device. It drives the device's dispatcher and then checks
// three things: the records the unit received, what the adapter was handed, and what the recording
// fakes saw.
class NASCommandsTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    // The initialisers rely on declaration order. mStore must exist before SetStore(mStore) runs,
    // and mConsole before SetConsoleUserSource, because the previous values are captured from
    // those calls.
    NASCommandsTest()
        : mStore(std::make_shared<platform::MemoryPreferences>()), mPreviousStore(TMPrefs::SetStore(mStore)),
          mConsole(std::make_shared<platform::FakeConsoleUser>("alice")),
          mPreviousConsole(TransportManagerCommon::SetConsoleUserSource(mConsole))
    {
    }
    // The device goes first, while the context, the manager and the fakes still exist. The
    // manager's pointer is cleared next. The global preference store and console source are
    // restored last, in the reverse order they were swapped in.
    ~NASCommandsTest() override
    {
        mDevice.reset();
        mManager.mDevice = nullptr;
        TransportManagerCommon::SetConsoleUserSource(mPreviousConsole);
        TMPrefs::SetStore(mPreviousStore);
    }

    // A unit that pushes its status once, at each connection, and then only
    // what the test queues.
    sim::SimNASUnit& StartUnit(const std::string& unitID, uint8_t last)
    {
        // A second call replaces the earlier unit and destroys it; tests that call Start twice
        // rely on this.
        mUnit = std::make_unique<sim::SimNASUnit>(unitID);
        EXPECT_TRUE(mUnit->Start(Address(last)));
        // A long push period keeps periodic status frames out of a test's run. After the
        // connection frame, only frames queued with QueueNotify arrive.
        mUnit->SetNotifyPeriod(60000);
        return *mUnit;
    }

    // A device for the unit, its first status read (which opens the command
    // session) and the session up. The device thread never polls by itself.
    bool Start(const std::string& unitID, uint8_t last)
    {
        StartUnit(unitID, last);
        // A repeated Start destroys the previous device before the new one takes its place.
        mDevice = std::make_unique<LockableNASDevice>();
        mDevice->SetContext(&mContext);
        ESADevice::Timing timing;
        timing.pollPeriod = UThread::kInfinite;
        // Records each requested wait and returns at once, reporting success. Tests compare
        // mSleeps with the relogin waits they expect; for example, one rename gives exactly one
        // entry.
        timing.safeSleepMilliseconds = [this](unsigned ms) {
            mSleeps.push_back(ms);
            return true;
        };
        mDevice->SetTiming(timing);
        // The lambda holds its own copy of the shared pointer. A log that a test installed in
        // mAdapter before calling Start is therefore the one this device's adapters write to.
        auto log = mAdapter;
        log->device = mDevice.get();
        // Adapter kind and both strings are ignored: every adapter the device makes forwards to
        // this unit's LUN.
        mDevice->SetAdapterFactory([log](ESANASAdapter::Kind, ESANASLUN* lun, const std::wstring&,
                                         const std::wstring&) {
            return std::unique_ptr<ESANASAdapter>(std::make_unique<ForwardingAdapter>(lun, log));
        });
        // Lets the manager fake attribute removal requests and events to this device.
        mManager.mDevice = mDevice.get();
        // The result is false for a unit that is not a NAS unit, but mDevice is already set by
        // then.
        return nastest::OpenUnit(*mDevice, *mUnit);
    }

    // The reply lands in mReply, which persists across calls, so tests clear it or seed it with a
    // stale value where it matters.
    TWXError Dispatch(TMCmd& cmd) { return mDevice->processCommand(cmd, mReply); }
    TWXError Dispatch(int id, const std::string& params = std::string())
    {
        TMCmd cmd = Command(id, params);
        return Dispatch(cmd);
    }
    TMCmd Command(int id, const std::string& params = std::string())
    {
        // Every command carries the unit's ID as "ESAID", converted to a wide string.
        TMCmd cmd(static_cast<TMCmd::ECommands>(id));
        cmd["ESAID"] = toWideString(mUnit->UnitID());
        if (!params.empty()) {
            UXMLDocument doc;
            // The fragment is wrapped in a "<Params>" root so that several sibling elements parse
            // as one document. For example, "<MountID>…</MountID><Path>…</Path>" yields two
            // children, both copied into the command. Empty params add no "Params" element at all.
            EXPECT_TRUE(doc.LoadXML("<Params>" + params + "</Params>"));
            UXMLNode child;
            for (bool more = doc.mRoot.GetFirstChild(child); more; more = doc.mRoot.GetNextChild(child))
                cmd["Params"].InsertChild(child);
        }
        return cmd;
    }
    // A configuration change: the document as the text of "Params".
    TMCmd ConfigCommand(const std::string& document)
    {
        TMCmd cmd(TMCmd::eCmdSetConfig);
        cmd["ESAID"] = toWideString(mUnit->UnitID());
        // The whole configuration document becomes escaped text rather than child elements. That
        // is why a document that is not valid XML can still be sent, and it is left to the device
        // to parse.
        cmd["Params"].SetNodeText(document.c_str());
        return cmd;
    }

    // The command records that reached the unit.
    std::vector<std::string> Records() const
    {
        std::vector<std::string> records;
        // Only command messages are kept, in arrival order; status and notify traffic is left out.
        for (const sim::NASMessage& message : mUnit->Messages(sim::NASMatch::Type(kNetTMTMCmd)))
            records.push_back(message.Text());
        return records;
    }
    std::vector<int> RecordIds() const
    {
        std::vector<int> ids;
        // Each record is parsed back into a command to read its id, so the list can be compared
        // with command enumerators.
        for (const std::string& record : Records())
            ids.push_back(static_cast<TMCmd::ECommands>(TMCmd(record)));
        return ids;
    }

    TempRoot mRoot;
    std::shared_ptr<platform::MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::shared_ptr<platform::FakeConsoleUser> mConsole;
    std::shared_ptr<platform::ConsoleUser> mPreviousConsole;
    // Trace lines are captured so tests can look for messages, and for the absence of passwords.
    TraceCapture mTrace{UTrace::kTraceSimple};
    // Declared after mContext, so the context exists when the manager is built with it.
    NASManager mManager{mContext};
    std::unique_ptr<sim::SimNASUnit> mUnit;
    // Created up front so Start has a log to hand the adapter. Tests that call Start again assign
    // a fresh log first, so counts start at zero.
    std::shared_ptr<AdapterLog> mAdapter = std::make_shared<AdapterLog>();
    std::unique_ptr<LockableNASDevice> mDevice;
    std::vector<unsigned> mSleeps;
    std::string mReply;
};

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(NASCommandsTest, ADisabledDeviceAnswersOneToEverythingAndSendsNothing)
{
    // Built before the device and alive for the whole test, so any share call the device made
    // would be recorded.
    RecordingShares shares{mContext};
    ASSERT_TRUE(Start(kLaterID, 1));
    mDevice->setDisabled(true);
    // Commands the device handles itself are mixed with ones it forwards or passes to the base.
    // Each is given a forced shutdown, so that shutdown and restart would otherwise not be refused
    // for being unsafe.
    const int ids[] = {TMCmd::eCmdDoPoll,         TMCmd::eCmdGetSysInfo,      TMCmd::eCmdShutdown,
                       TMCmd::eCmdReset,          TMCmd::eCmdMount,           TMCmd::eCmdDeviceLogin,
                       TMCmd::eCmdSetConfig,      TMCmd::eCmdInstallFirmware, TMCmd::eCmdModeSense,
                       TMCmd::eCmdStandby,        TMCmd::eCmdGetFirmwareInfo};
    for (int id : ids) {
        SCOPED_TRACE(id);
        // Every command, whatever its kind, returns code 1 while the device is disabled.
        EXPECT_EQ(Dispatch(id, "<ForceShutdown>1</ForceShutdown>").GetCode(), 1u);
    }
    EXPECT_THAT(mAdapter->Calls(), IsEmpty());
    EXPECT_THAT(Records(), IsEmpty());
    EXPECT_THAT(shares.Calls(), IsEmpty());
    // The poll did not read the stream either.
    EXPECT_EQ(mDevice->getFailedReads(), 0);
    EXPECT_EQ(mDevice->getState(), ESADevice::kStatePolling);
}

TEST_F(NASCommandsTest, ACommandCompletesWhileThePollWaitsForTheNextFrame)
{
    ASSERT_TRUE(Start(kLaterID, 2));
    mUnit->SetCommandAnswer(TMCmd::eCmdGetSysInfo, "", NASCommandAnswer::Text(Packed(0), "up 3 days"));
    // The unit sends nothing more: the poll waits.
    std::future<TWXError> poll = std::async(std::launch::async, [this] {
        TMCmd cmd(TMCmd::eCmdDoPoll);
        std::string reply;
        return mDevice->processCommand(cmd, reply);
    });
    // Still pending after 100 ms, which shows the poll is really waiting.
    EXPECT_EQ(poll.wait_for(milliseconds(100)), std::future_status::timeout);
    // The command completes on the test thread while the poll is still blocked, so a waiting poll
    // does not hold up commands.
    EXPECT_EQ(Dispatch(TMCmd::eCmdGetSysInfo).GetCode(), 0u);
    EXPECT_EQ(mReply, "up 3 days");
    // The command's answer did not end the poll; only a status frame does.
    EXPECT_EQ(poll.wait_for(milliseconds(0)), std::future_status::timeout);
    mUnit->QueueNotify(NotifyFrame::Status());
    // The queued frame lets the poll return, and the manager records exactly one event for it.
    ASSERT_EQ(poll.wait_for(kPatientWait), std::future_status::ready);
    EXPECT_EQ(poll.get().GetCode(), 0u);
    EXPECT_EQ(mManager.Events().size(), 1u);
}

TEST_F(NASCommandsTest, TheUnitsCommandsGoToTheAdapterWithOrWithoutTheReply)
{
    ASSERT_TRUE(Start(kLaterID, 3));
    const struct {
        int id;
        bool reply;
    } cases[] = {
        {TMCmd::eCmdRepair, false},
        {TMCmd::eCmdSetFlashConfig, false},
        {TMCmd::eCmdSendTestEmail, true},
        {TMCmd::eCmdIdentify, false},
        {TMCmd::eCmdGetMovraSyncSummaryLog, true},
        {TMCmd::eCmdGetMovraSyncDetailedLog, true},
        {TMCmd::eCmdSyncNow, false},
        {TMCmd::eCmdStopSync, false},
        {TMCmd::eCmdRunESACommand, false},
        {TMCmd::eCmdGetSysInfo, true},
        {TMCmd::eCmdGetPerformance, true},
        {TMCmd::eCmdGetFanInfo, true},
        {TMCmd::eCmdGetPowerInfo, true},
        {TMCmd::eCmdForceRepair, false},
        {TMCmd::eCmdGetMovraAppsStatus, true},
        {TMCmd::eCmdMovraAppsAction, true},
        {TMCmd::eCmdGetSessionIPAddress, true},
        // Through the base dispatcher to the device's pass-throughs.
        {TMCmd::eCmdSetAdmin, false},
        {TMCmd::eCmdGetAdmin, true},
        {TMCmd::eCmdSetDimming, false},
        {TMCmd::eCmdGetDimming, true},
        {TMCmd::eCmdGetConfig, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A distinct answer for each id, so a reply left over from an earlier case cannot satisfy
        // a later one.
        const std::string answer = "answer of " + std::to_string(c.id);
        mUnit->SetCommandAnswer(c.id, "", NASCommandAnswer::Text(Packed(0), answer));
        mReply.clear();
        // What the commands among them need: the dim level, the file of the
        // detailed log and the command passed through.
        const char* params = c.id == TMCmd::eCmdSetDimming                ? "<Value>20</Value>"
                             : c.id == TMCmd::eCmdGetMovraSyncDetailedLog ? "<DetailedLogPath>sync.log</DetailedLogPath>"
                             : c.id == TMCmd::eCmdRunESACommand           ? "<ESACommand>show</ESACommand>"
                                                                          : "";
        EXPECT_EQ(Dispatch(c.id, params).GetCode(), 0u);
        // The command's own answer reaches the client only where it is one.
        EXPECT_EQ(mReply, c.reply ? answer : "");
        const auto calls = mAdapter->Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().id, c.id);
        EXPECT_EQ(calls.back().wantsReply, c.reply);
        ASSERT_FALSE(Records().empty());
        EXPECT_THAT(Records().back(), HasSubstr("<CmdID>" + std::to_string(c.id) + "</CmdID><ESAID>" + kLaterID));
    }
    // Exactly one record per case, so none of these commands sends anything extra to the unit.
    EXPECT_EQ(Records().size(), std::size(cases));

    // The unit's refusal is the command's result.
    mUnit->SetCommandAnswer(TMCmd::eCmdGetPerformance, "", NASCommandAnswer::Text(Packed(12), ""));
    EXPECT_EQ(Dispatch(TMCmd::eCmdGetPerformance).GetCode(), 12u);
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::processCommand - Passing command 1 to base class"));
}

TEST_F(NASCommandsTest, StandbyModeSenseDiagnosticsAndUnknownCommandsStayOnTheHost)
{
    ASSERT_TRUE(Start(kLaterID, 4));
    // Seeded so the check below shows that standby actively empties the reply.
    mReply = "stale";
    EXPECT_EQ(Dispatch(TMCmd::eCmdStandby).GetCode(), 2u);
    EXPECT_EQ(mReply, "");
    // Mode sense is answered on the host with code 3, the same code the base gives a command it
    // does not support.
    EXPECT_EQ(Dispatch(TMCmd::eCmdModeSense, "<PageCode>58</PageCode><BufferSize>64</BufferSize>").GetCode(), 3u);
    EXPECT_EQ(Dispatch(TMCmd::eCmdGetVersion).GetCode(), 3u);
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::processCommand - Passing command 7 to base class"));
    EXPECT_TRUE(mTrace.Contains("ESADevice::processCommand() - Command 7 not supported"));

    // The path arrives as UTF-8 bytes and reaches the adapter as the wide string with the same
    // character, so the conversion decodes UTF-8.
    EXPECT_EQ(Dispatch(TMCmd::eCmdUploadDiags, "<Path>/tmp/diag\xC3\xA9.zip</Path>").GetCode(), 0u);
    EXPECT_THAT(mAdapter->diagnostics, ElementsAre(L"/tmp/diag\u00e9.zip"));

    // None of these commands reached the adapter's processCommand or the unit.
    EXPECT_THAT(mAdapter->Calls(), IsEmpty());
    EXPECT_THAT(Records(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Shutdown, restart and reset

TEST_F(NASCommandsTest, AShutdownOrRestartWaitsForTheUnitToBeSafeUnlessForced)
{
    const struct {
        int id;
        const char* force;
    } commands[] = {{TMCmd::eCmdShutdown, "ForceShutdown"}, {TMCmd::eCmdRestart, "ForceRestart"}};
    // Incremented for each command, so the second round's unit gets a fresh address.
    uint8_t last = 10;
    for (const auto& c : commands) {
        SCOPED_TRACE(c.id);
        RecordingShares shares{mContext};
        // A fresh log for each round, so the adapter's counts start at zero.
        mAdapter = std::make_shared<AdapterLog>();
        ASSERT_TRUE(Start(kLaterID, last++));
        // Without a "MNASStatus" the unit is taken to be safe; its last
        // status says now that it is busy.
        EXPECT_EQ(mDevice->SafeToShutdown(false).GetCode(), 0u);
        mUnit->SetStatusElement("MNASStatus", "3");
        mUnit->QueueNotify(NotifyFrame::Status());
        // Confirms the device holds a status document after the queued frame.
        EXPECT_NE(mDevice->getESAUpdateXML(), L"");
        EXPECT_EQ(mDevice->SafeToShutdown(true).GetCode(), 0u);

        // Without a force element, and with one set to 0, the command is refused with 28, and
        // nothing is sent or unmounted.
        EXPECT_EQ(Dispatch(c.id).GetCode(), 28u);
        EXPECT_EQ(Dispatch(c.id, std::string("<") + c.force + ">0</" + c.force + ">").GetCode(), 28u);
        EXPECT_THAT(Records(), IsEmpty());
        EXPECT_THAT(shares.Calls(), IsEmpty());
        EXPECT_FALSE(mDevice->isDisabled());

        // Forced, it goes: the shares are unmounted first.
        size_t recordsAtUnmount = 99;
        // Notes how many records had reached the unit when the unmount was asked for. It starts at
        // 99, so an unmount that never happened fails the check against 0.
        shares.mOnCall = [&](const std::string&) { recordsAtUnmount = Records().size(); };
        EXPECT_EQ(Dispatch(c.id, std::string("<") + c.force + ">1</" + c.force + ">").GetCode(), 0u);
        // Zero records at unmount time: the shares are unmounted before the command record leaves.
        EXPECT_EQ(recordsAtUnmount, 0u);
        ASSERT_EQ(shares.Calls().size(), 1u);
        EXPECT_EQ(shares.Calls()[0].what, "UnmountAll");
        // The share manager is given the unit's ID as the serial.
        EXPECT_EQ(shares.Calls()[0].serial, L"DX0000001A00001");
        EXPECT_THAT(RecordIds(), ElementsAre(c.id));
        EXPECT_TRUE(mDevice->isDisabled());
        EXPECT_EQ(mDevice->getState(), ESADevice::kStateShutDown);
        ASSERT_FALSE(mManager.RemovalRequests().empty());
        EXPECT_EQ(mManager.RemovalRequests().back(), mDevice.get());
        // From now on nothing goes through.
        EXPECT_EQ(Dispatch(TMCmd::eCmdGetSysInfo).GetCode(), 1u);
        EXPECT_EQ(Records().size(), 1u);
        // The device is destroyed before the next round's Start builds another.
        mDevice.reset();
    }
}

TEST_F(NASCommandsTest, AFailedShutdownDisablesTheDeviceOnlyWhenTheLinkWentWithIt)
{
    RecordingShares shares{mContext};
    ASSERT_TRUE(Start(kLaterID, 20));
    // The unit refuses; its status stream still stands.
    mUnit->SetCommandAnswer(TMCmd::eCmdShutdown, "", NASCommandAnswer::Text(Packed(1), ""));
    EXPECT_EQ(Dispatch(TMCmd::eCmdShutdown).GetCode(), 1u);
    EXPECT_FALSE(mDevice->isDisabled());
    EXPECT_EQ(mDevice->getState(), ESADevice::kStatePolling);
    EXPECT_THAT(mManager.RemovalRequests(), IsEmpty());

    // The command link breaks as the command goes, and the stream is gone.
    mUnit->QueueNotify(NotifyFrame::Close());
    EXPECT_EQ(mDevice->getESAUpdateXML(), L"");
    ASSERT_FALSE(mDevice->isConnected());
    // The fault closes the command session when the next command record arrives.
    mUnit->AddFault(sim::NASFault::Close(sim::NASMatch::Type(kNetTMTMCmd)));
    EXPECT_EQ(Dispatch(TMCmd::eCmdShutdown).GetCode(), 1u);
    EXPECT_TRUE(mDevice->isDisabled());
    EXPECT_EQ(mDevice->getState(), ESADevice::kStateShutDown);
    EXPECT_THAT(mManager.RemovalRequests(), ElementsAre(mDevice.get()));
    // Each of the two shutdown attempts unmounted the shares, the refused one as well.
    EXPECT_THAT(shares.Names(), ElementsAre("UnmountAll", "UnmountAll"));
}

TEST_F(NASCommandsTest, AResetClearsTheUnitsSettingsAndEveryResetShutsTheStatusStream)
{
    RecordingShares shares{mContext};
    // Refused: the device stays, but its stream is shut; the polls count
    // failed reads until the fifth removes it.
    ASSERT_TRUE(Start(kLaterID, 21));
    // The unit refuses the reset with code 14, which is returned as is.
    mUnit->SetCommandAnswer(TMCmd::eCmdReset, "", NASCommandAnswer::Text(Packed(14), ""));
    EXPECT_EQ(Dispatch(TMCmd::eCmdReset).GetCode(), 14u);
    // The shares are unmounted even though the unit refused the reset.
    EXPECT_THAT(shares.Names(), ElementsAre("UnmountAll"));
    EXPECT_FALSE(mDevice->isDisabled());
    // Each poll answers 0 but adds one failed read, because the stream is shut: 1, 2, 3, 4.
    for (int poll = 1; poll <= 4; ++poll) {
        EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 0u);
        EXPECT_EQ(mDevice->getFailedReads(), poll);
    }
    EXPECT_THAT(mManager.RemovalRequests(), IsEmpty());
    // The fifth failed read makes the device ask the manager to remove it.
    EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 0u);
    EXPECT_THAT(mManager.RemovalRequests(), ElementsAre(mDevice.get()));
    // The unit accepted only its first notify connection, so the device never reopened the stream.
    EXPECT_EQ(mUnit->NotifyConnectionsAccepted(), 1u);

    // Done: the unit's stored share settings go, and so does the device.
    RecordingShares next{mContext};
    // A fresh log and a new device on another address for the accepted reset.
    mAdapter = std::make_shared<AdapterLog>();
    ASSERT_TRUE(Start(kLaterID, 22));
    EXPECT_EQ(Dispatch(TMCmd::eCmdReset).GetCode(), 0u);
    EXPECT_THAT(RecordIds(), ElementsAre(TMCmd::eCmdReset));
    // The accepted reset unmounts for the unit's serial and then clears the stored share settings
    // for this device, in that order.
    const auto calls = next.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "UnmountAll");
    EXPECT_EQ(calls[0].serial, L"DX0000001A00001");
    EXPECT_EQ(calls[1].what, "ClearAll");
    EXPECT_EQ(calls[1].device, mDevice.get());
    EXPECT_TRUE(mDevice->isDisabled());
    EXPECT_EQ(mManager.RemovalRequests().back(), mDevice.get());
}

// ---------------------------------------------------------------------------
// Shares and logins

TEST_F(NASCommandsTest, MountAndUnmountAreTheShareManagersAndFailuresHaveTheirOwnCodes)
{
    ASSERT_TRUE(Start(kLaterID, 30));
    // The share name holds "é" as UTF-8 bytes; the share manager receives it as the wide
    // character.
    const std::string params = "<MountID>Media \xC3\xA9</MountID><Path>/Volumes/Media</Path>";
    {
        RecordingShares shares{mContext};
        EXPECT_EQ(Dispatch(TMCmd::eCmdMount, params).GetCode(), 0u);
        EXPECT_EQ(Dispatch(TMCmd::eCmdUnmount, params).GetCode(), 0u);
        // Both recorders now report failure. The mount comes back as 1 and the unmount as 26.
        shares.mMount = false;
        shares.mUnmount = false;
        EXPECT_EQ(Dispatch(TMCmd::eCmdMount, params).GetCode(), 1u);
        EXPECT_EQ(Dispatch(TMCmd::eCmdUnmount, params).GetCode(), 26u);
        const auto calls = shares.Calls();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].what, "MountShare");
        EXPECT_EQ(calls[0].device, mDevice.get());
        EXPECT_EQ(calls[0].share, L"Media \u00e9");
        EXPECT_EQ(calls[0].mountPoint, L"/Volumes/Media");
        EXPECT_EQ(calls[1].what, "UnmountShare");
        EXPECT_EQ(calls[1].share, L"Media \u00e9");
    }
    // Both failures trace error 1, although the unmount's own result is 26.
    EXPECT_EQ(mTrace.Count("ESANASDevice::Mount() - Failed with error 1"), 1u);
    EXPECT_EQ(mTrace.Count("ESANASDevice::Unmount() - Failed with error 1"), 1u);
    // Without a share manager nothing can be mounted.
    EXPECT_EQ(Dispatch(TMCmd::eCmdMount, params).GetCode(), 1u);
    EXPECT_EQ(Dispatch(TMCmd::eCmdUnmount, params).GetCode(), 26u);
    // Mounting and unmounting never contact the unit.
    EXPECT_THAT(Records(), IsEmpty());
}

TEST_F(NASCommandsTest, TheUnitChecksALoginBeforeTheShareManagerTakesIt)
{
    RecordingShares shares{mContext};
    ASSERT_TRUE(Start(kLaterID, 31));
    // The password holds an escaped ampersand, which the trace must never show.
    const std::string login =
        "<TWXNasMovraLoginLogout><UserName>bob</UserName><Password>p&amp;w</Password></TWXNasMovraLoginLogout>";
    mUnit->SetCommandAnswer(TMCmd::eCmdGetAdminConfig, "",
                            NASCommandAnswer::XML(Packed(0), "<TWXNasAdminConfig><UserName>admin</UserName>"
                                                             "</TWXNasAdminConfig>"));

    // The unit refuses: its error, and the share manager hears nothing.
    mUnit->SetCommandAnswer(TMCmd::eCmdDeviceLogin, "TWXNasMovraLoginLogout",
                            NASCommandAnswer::Text(Packed(6), ""));
    // The unit's code 6 is returned, and the share manager is never called.
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogin, login).GetCode(), 6u);
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::DeviceLogin - Authentication failed"));
    EXPECT_THAT(shares.Calls(), IsEmpty());
    // The login element reaches the unit verbatim inside "Params".
    EXPECT_THAT(Records().back(), HasSubstr("<Params>" + login + "</Params>"));

    // Accepted: the unit's administrator is read again, then the share
    // manager gets the login element.
    mUnit->SetCommandAnswer(TMCmd::eCmdDeviceLogin, "TWXNasMovraLoginLogout", NASCommandAnswer::Text(Packed(0), ""));
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogin, login).GetCode(), 0u);
    // After an accepted login, the share manager is first asked whether the administrator name
    // changed, and then given the login.
    EXPECT_THAT(shares.Names(), ElementsAre("IsAdminNameChanged", "MNASUserLogin"));
    EXPECT_EQ(shares.Calls()[1].login, login);
    EXPECT_FALSE(shares.Calls()[1].adminChanged);
    // The refused login is not followed by an administrator read; only the accepted one is.
    EXPECT_THAT(RecordIds(), ElementsAre(TMCmd::eCmdDeviceLogin, TMCmd::eCmdDeviceLogin, TMCmd::eCmdGetAdminConfig));
    EXPECT_THAT(Records().back(), HasSubstr("<CmdID>80</CmdID><ESAID>DX0000001A00001</ESAID>"));

    // A changed administrator name goes with the login; a share login that
    // fails is 25.
    shares.mCachedAdmin = L"root";
    shares.mLogin = false;
    // A login the share manager rejects gives 25, although the unit accepted it.
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogin, login).GetCode(), 25u);
    EXPECT_TRUE(shares.Calls().back().adminChanged);
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::DeviceLogin - User login failed"));
    // No trace line contains the password, even in its escaped form.
    EXPECT_THAT(mTrace.Lines(), Not(::testing::Contains(HasSubstr("p&amp;w"))));

    // The logout is the share manager's alone.
    const size_t records = Records().size();
    // A logout that fails to unmount also comes back as 25.
    shares.mLogout = TWXError(kTWXLogoutUnMountFailed);
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogout).GetCode(), 25u);
    EXPECT_EQ(shares.Names().back(), "MNASUserLogout");
    // The logout sends nothing to the unit.
    EXPECT_EQ(Records().size(), records);
}

// ---------------------------------------------------------------------------
// Configuration changes

class NASConfigTest : public NASCommandsTest {
protected:
    // The dashboard's encryption of a new administrator password, under the
    // unit's nine serial characters from the fourth on and the fixed bytes.
    static std::string Encrypted(const std::string& password, const std::string& serialPart,
                                 const std::string& fixed = std::string("\x4D\x76\x72\x61\x4E\x41\x53", 7))
    {
        // Nine serial characters and seven fixed bytes give the sixteen-byte key that is checked
        // just below.
        const std::string key = serialPart + fixed;
        EXPECT_EQ(key.size(), 16u);
        std::string encoded;
        EXPECT_TRUE(UCrypto::EncryptAndEncode(password, reinterpret_cast<const unsigned char*>(key.data()),
                                              key.size(), encoded));
        return encoded;
    }

    // "ValidPassword" 1 marks "Password" as an encrypted new password. With 0 and an empty
    // password, the section is a rename only.
    static std::string AdminConfig(const std::string& user, bool validPassword, const std::string& password = "")
    {
        return "<TWXNasAdminConfig><UserName>" + user + "</UserName><ValidPassword>" +
               (validPassword ? "1" : "0") + "</ValidPassword><Password>" + password +
               "</Password></TWXNasAdminConfig>";
    }
    // The configuration document with that section alone.
    static std::string Config(const std::string& section) { return "<TWXNASConfig>" + section + "</TWXNASConfig>"; }

    // The login record that reached the unit last.
    std::string LastLoginRecord()
    {
        // Keeps the last login record seen; the result is empty when no login reached the unit.
        std::string last;
        for (const std::string& record : Records())
            if (static_cast<TMCmd::ECommands>(TMCmd(record)) == TMCmd::eCmdDeviceLogin)
                last = record;
        return last;
    }

    // Members, so both recorders are in the context before Start and stay for the whole test.
    RecordingShares mShares{mContext};
    RecordingLogins mLogins{mContext};
};

TEST_F(NASConfigTest, AnAdministratorRenameLogsTheConsoleUserOutAndInThenTheSharesArePushed)
{
    ASSERT_TRUE(Start(kLaterID, 40));
    // A login stored for the console user and the unit's serial, which the device looks up during
    // a configuration change.
    mLogins.mStored[{L"alice", L"DX0000001A00001"}] = {L"admin", L"old pw"};
    std::vector<size_t> eventsAtLogin;
    // Counts the manager's events at the moment of each share login, to show that the shares are
    // pushed only after it.
    mShares.mOnCall = [&](const std::string& what) {
        if (what == "MNASUserLogin")
            eventsAtLogin.push_back(mManager.Events().size());
    };
    const std::string config =
        "<TWXNASConfig>" + AdminConfig("root", false) + "<TWXShareConfig><Shares/></TWXShareConfig></TWXNASConfig>";
    TMCmd cmd = ConfigCommand(config);
    EXPECT_EQ(Dispatch(cmd).GetCode(), 0u);

    // The change goes through the adapter's setConfig exactly once.
    EXPECT_EQ(mAdapter->setConfigs, 1u);
    EXPECT_THAT(mLogins.mLookups,
                ElementsAre(std::make_pair(std::wstring(L"alice"), std::wstring(L"DX0000001A00001"))));
    // The stored login is renamed from its stored name to the new one, under the unit's serial.
    ASSERT_EQ(mLogins.mRenames.size(), 1u);
    EXPECT_EQ(mLogins.mRenames[0].serial, L"DX0000001A00001");
    EXPECT_EQ(mLogins.mRenames[0].from, L"admin");
    EXPECT_EQ(mLogins.mRenames[0].to, L"root");
    // Logout, then the changed-name query, then login. A single relogin wait falls between them.
    EXPECT_THAT(mShares.Names(), ElementsAre("MNASUserLogout", "IsAdminNameChanged", "MNASUserLogin"));
    EXPECT_THAT(mSleeps, ElementsAre(ESANASDevice::kReloginMilliseconds));
    // The new name with the stored password, to the unit and to the share
    // manager.
    const std::string login = "<TWXNasMovraLoginLogout><UserName>root</UserName><Password>old pw</Password>"
                              "</TWXNasMovraLoginLogout>";
    EXPECT_THAT(LastLoginRecord(), HasSubstr("<ESAID>DX0000001A00001</ESAID><Params>" + login));
    EXPECT_EQ(mShares.Calls()[2].login, login);
    // The shares go out after the follow-up.
    EXPECT_THAT(eventsAtLogin, ElementsAre(0u));
    ASSERT_EQ(mManager.Events().size(), 1u);
    EXPECT_FALSE(mManager.Events()[0].force);
    EXPECT_EQ(mShares.Documents().size(), 2u);
    // The unit receives the change, then the new login, then an administrator read.
    EXPECT_THAT(RecordIds(), ElementsAre(TMCmd::eCmdSetConfig, TMCmd::eCmdDeviceLogin, TMCmd::eCmdGetAdminConfig));
    EXPECT_THAT(mTrace.Lines(), Not(::testing::Contains(HasSubstr("old pw"))));
}

TEST_F(NASConfigTest, ANewPasswordIsDecryptedWithTheUnitsCredentialKey)
{
    ASSERT_TRUE(Start(kLaterID, 41));
    mLogins.mStored[{L"alice", L"DX0000001A00001"}] = {L"admin", L"old pw"};
    // "DX0000001A00001": nine characters from the fourth on.
    const std::string serialPart = "000001A00";
    TMCmd cmd = ConfigCommand(
        "<TWXNASConfig>" + AdminConfig("admin", true, Encrypted("n3w<&>pw", serialPart)) + "</TWXNASConfig>");
    EXPECT_EQ(Dispatch(cmd).GetCode(), 0u);
    // The name is unchanged, so the stored login is not renamed.
    EXPECT_THAT(mLogins.mRenames, IsEmpty());
    EXPECT_THAT(mShares.Names(), ElementsAre("MNASUserLogout", "IsAdminNameChanged", "MNASUserLogin"));
    const std::string login = "<TWXNasMovraLoginLogout><UserName>admin</UserName><Password>n3w&lt;&amp;&gt;pw"
                              "</Password></TWXNasMovraLoginLogout>";
    EXPECT_THAT(LastLoginRecord(), HasSubstr(login));
    EXPECT_EQ(mShares.Calls()[2].login, login);
    // No share section: no push.
    EXPECT_THAT(mManager.Events(), IsEmpty());
    EXPECT_THAT(mTrace.Lines(), Not(::testing::Contains(HasSubstr("n3w"))));

    // The fixed bytes are a setting that the dashboard shares.
    const std::string fixed = "\x01\x02\x03\x04\x05\x06\x07";
    // Seven stored bytes replace the built-in ones when the key is made.
    TMPrefs::SetPrefBinary(TMPrefs::kDefaultPrefix, L"NASCredentialKeyBytes", fixed.data(), fixed.size());
    TMCmd other = ConfigCommand(Config(AdminConfig("admin", true, Encrypted("site key", serialPart, fixed))));
    EXPECT_EQ(Dispatch(other).GetCode(), 0u);
    EXPECT_THAT(LastLoginRecord(), HasSubstr("<Password>site key</Password>"));
    // A stored value that cannot be the key leaves the built-in bytes.
    TMPrefs::SetPrefBinary(TMPrefs::kDefaultPrefix, L"NASCredentialKeyBytes", "\x01\x02", 2);
    TMCmd builtIn = ConfigCommand(Config(AdminConfig("admin", true, Encrypted("built in", serialPart))));
    EXPECT_EQ(Dispatch(builtIn).GetCode(), 0u);
    EXPECT_THAT(LastLoginRecord(), HasSubstr("<Password>built in</Password>"));
    // Each of the three password changes waits 3000 ms once before its relogin.
    EXPECT_THAT(mSleeps, ElementsAre(3000u, 3000u, 3000u));
}

TEST_F(NASConfigTest, ASerialTooShortForTheKeyLeavesTheStoredLoginAlone)
{
    ASSERT_TRUE(Start(kShortID, 42));
    ASSERT_EQ(mDevice->getSerialNumber(), L"t000000c000");
    mLogins.mStored[{L"alice", L"t000000c000"}] = {L"admin", L"old pw"};
    // The password is flagged valid, but with no key it is never decrypted.
    TMCmd cmd = ConfigCommand(Config(AdminConfig("root", true, "c29tZXRoaW5n")));
    EXPECT_EQ(Dispatch(cmd).GetCode(), 0u);
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::updateCredentials - The serial number t000000c000 gives no credential "
                                "key; the stored login is left as it is"));
    // With no key, there is no rename, no share call and no wait, and only the configuration
    // record is sent.
    EXPECT_THAT(mLogins.mRenames, IsEmpty());
    EXPECT_THAT(mShares.Calls(), IsEmpty());
    EXPECT_THAT(mSleeps, IsEmpty());
    EXPECT_THAT(RecordIds(), ElementsAre(TMCmd::eCmdSetConfig));

    // A name change alone needs no key.
    TMCmd rename = ConfigCommand(Config(AdminConfig("root", false)));
    EXPECT_EQ(Dispatch(rename).GetCode(), 0u);
    ASSERT_EQ(mLogins.mRenames.size(), 1u);
    EXPECT_THAT(LastLoginRecord(), HasSubstr("<UserName>root</UserName><Password>old pw</Password>"));
}

TEST_F(NASConfigTest, RefusedChangesAndParamsThatAreNotXMLHaveNoFollowUp)
{
    ASSERT_TRUE(Start(kLaterID, 43));
    mLogins.mStored[{L"alice", L"DX0000001A00001"}] = {L"admin", L"old pw"};
    // The unit's refusal, traced with its answer, passwords masked.
    mUnit->SetCommandAnswer(TMCmd::eCmdSetConfig, "",
                            NASCommandAnswer::XML(Packed(9), "<TWXNasAdminConfig><UserName>root</UserName><Password>"
                                                             "s3cret</Password></TWXNasAdminConfig>"));
    // The unit answers the refused change with code 9 and a document holding a password.
    TMCmd refused = ConfigCommand("<TWXNASConfig>" + AdminConfig("root", false) + "<TWXShareConfig/></TWXNASConfig>");
    EXPECT_EQ(Dispatch(refused).GetCode(), 9u);
    // The refusal is traced with the unit's answer, with the password text replaced.
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::SetConfig - command failure because of <TWXNasAdminConfig><UserName>"
                                "root</UserName><Password>[password not displayed]</Password></TWXNasAdminConfig>"));
    EXPECT_THAT(mTrace.Lines(), Not(::testing::Contains(HasSubstr("s3cret"))));

    // Taken by the unit, but not a document: nothing follows.
    mUnit->SetCommandAnswer(TMCmd::eCmdSetConfig, "", NASCommandAnswer::Text(Packed(0), ""));
    // Truncated markup: the unit takes it, but the device cannot parse it and does nothing
    // further.
    TMCmd text = ConfigCommand("<TWXNASConfig><TWXNasAdminConfig>");
    EXPECT_EQ(Dispatch(text).GetCode(), 0u);
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::SetConfig - Failed to parse the params XML"));

    EXPECT_THAT(mLogins.mRenames, IsEmpty());
    EXPECT_THAT(mShares.Calls(), IsEmpty());
    EXPECT_THAT(mManager.Events(), IsEmpty());
    // Both changes reached the unit, though neither had any follow-up.
    EXPECT_THAT(RecordIds(), ElementsAre(TMCmd::eCmdSetConfig, TMCmd::eCmdSetConfig));

    // Shares alone: pushed, nobody logged out.
    TMCmd shares = ConfigCommand("<TWXNASConfig><TWXShareConfig/></TWXNASConfig>");
    EXPECT_EQ(Dispatch(shares).GetCode(), 0u);
    EXPECT_EQ(mManager.Events().size(), 1u);
    EXPECT_THAT(mShares.Calls(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Firmware

class NASFirmwareTest : public NASCommandsTest {
protected:
    // The shared updates folder for all users. The tests check it is gone after every install.
    NASFirmwareTest() : mUpgrade(TMUtils::GetMovraPathForAllUsers() + "/updates")
    {
        // Creates the folder that holds the client's files under the temporary root, with mode
        // 0700.
        EXPECT_EQ(mkdir(mRoot.Path("/given").c_str(), 0700), 0);
    }

    std::string Given(const std::string& name) const { return mRoot.Path("/given/" + name); }
    bool Exists(const std::string& path) const
    {
        // lstat counts a dangling link as existing, so a leftover link would also fail the checks.
        struct stat info{};
        return lstat(path.c_str(), &info) == 0;
    }

    std::string mUpgrade;
    // A 5000-byte image of repeated 0x5A bytes, compared byte for byte with what the adapter read.
    std::vector<uint8_t> mImage = std::vector<uint8_t>(5000, 0x5A);
};

TEST_F(NASFirmwareTest, AnImageIsInstalledAsItIsWithTheFlagSetOnlyMeanwhile)
{
    ASSERT_TRUE(Start(kLaterID, 50));
    WriteFile(Given("unit.qlf"), mImage);
    EXPECT_FALSE(mDevice->isFirmwareInstalling());
    EXPECT_EQ(Dispatch(TMCmd::eCmdInstallFirmware, "<Path>" + Given("unit.qlf") + "</Path>").GetCode(), 0u);
    // The reply echoes the path the client gave.
    EXPECT_EQ(mReply, Given("unit.qlf"));
    ASSERT_EQ(mAdapter->installs.size(), 1u);
    // The adapter sends the service's own copy of the client's image.
    EXPECT_NE(mAdapter->installs[0].path, toWideString(Given("unit.qlf")));
    EXPECT_THAT(toNarrowString(mAdapter->installs[0].path), ::testing::EndsWith("/unit.qlf"));
    EXPECT_EQ(mAdapter->installs[0].bytes, mImage);
    EXPECT_TRUE(mAdapter->installs[0].flagSet);
    EXPECT_FALSE(mDevice->isFirmwareInstalling());
    // The client's own image is left unchanged.
    EXPECT_EQ(ReadFile(Given("unit.qlf")), mImage);
    EXPECT_FALSE(Exists(mUpgrade));

    // The adapter's failure and an exception are false, and the flag drops.
    mAdapter->installResult = TWXError(kTWXInvalidPointer);
    EXPECT_EQ(Dispatch(TMCmd::eCmdInstallFirmware, "<Path>" + Given("unit.qlf") + "</Path>").GetCode(), 1u);
    mAdapter->installThrows = true;
    std::wstring installed;
    EXPECT_FALSE(mDevice->InstallFirmware(toWideString(Given("unit.qlf")), installed));
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::InstallFirmware - Exception"));
    EXPECT_FALSE(mDevice->isFirmwareInstalling());
    // Three installs: the successful one, the one that failed, and the one that threw.
    EXPECT_EQ(mAdapter->installs.size(), 3u);

    // Neither an image nor a package.
    WriteFile(Given("unit.bin"), mImage);
    // A ".bin" file is neither an image nor a package, so the adapter is never called.
    EXPECT_FALSE(mDevice->InstallFirmware(toWideString(Given("unit.bin")), installed));
    EXPECT_EQ(mAdapter->installs.size(), 3u);
}

TEST_F(NASFirmwareTest, APackageGivesUpTheImageOfTheUnitsPlatformAndLeavesNothingBehind)
{
    ASSERT_TRUE(Start(kLaterID, 51));
    // Product id 26.
    const std::string platform = toNarrowString(ESANASDevice::FirmwarePlatformName(26));
    ASSERT_FALSE(platform.empty());
    const std::vector<uint8_t> other(100, 0x11);
    // The platform's image sits inside a folder of an inner package, which is itself inside the
    // outer zip. Installing therefore requires unpacking at two levels.
    packages::MakePackage(Given("inner.qlz"), {{"readme.txt", other}, {"fw/" + platform + "-2.0.qlf", mImage}});
    packages::MakePackage(Given("outer.zip"), {{"notes.txt", other}, {"inner.qlz", ReadFile(Given("inner.qlz"))}});

    std::wstring installed;
    EXPECT_TRUE(mDevice->InstallFirmware(toWideString(Given("outer.zip")), installed));
    ASSERT_EQ(mAdapter->installs.size(), 1u);
    EXPECT_EQ(mAdapter->installs[0].path, installed);
    EXPECT_EQ(mAdapter->installs[0].bytes, mImage);
    EXPECT_TRUE(mAdapter->installs[0].flagSet);
    const std::string path = toNarrowString(installed);
    // The unpacked image lives in the shared updates folder, and its name has "_" before the
    // platform file name.
    EXPECT_EQ(path.rfind(mUpgrade + "/", 0), 0u);
    EXPECT_NE(path.find("_" + platform + "-2.0.qlf"), std::string::npos);
    // The unpacked files and the emptied folder go; the given ones stay.
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(mUpgrade));
    EXPECT_TRUE(Exists(Given("outer.zip")));

    // A package without the platform's image installs nothing.
    packages::MakePackage(Given("elsewhere.zip"), {{"fw/" + toNarrowString(ESANASDevice::FirmwarePlatformName(27)) +
                                                        ".qlf",
                                                    mImage}});
    EXPECT_FALSE(mDevice->InstallFirmware(toWideString(Given("elsewhere.zip")), installed));
    EXPECT_EQ(mAdapter->installs.size(), 1u);
    EXPECT_FALSE(Exists(mUpgrade));
}

TEST_F(NASFirmwareTest, EveryNASModelHasAPlatformNameAndOtherModelsUnpackNothing)
{
    // Six platforms over the seven NAS product ids.
    std::set<std::wstring> names;
    for (unsigned product : {7u, 9u, 12u, 26u, 27u, 32u, 35u}) {
        const std::wstring name = ESANASDevice::FirmwarePlatformName(product);
        EXPECT_FALSE(name.empty()) << product;
        names.insert(name);
    }
    // Seven NAS ids give six names, because products 9 and 12 share one.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(ESANASDevice::FirmwarePlatformName(9), ESANASDevice::FirmwarePlatformName(12));
    EXPECT_EQ(ESANASDevice::FirmwarePlatformName(8), L"");

    // A device whose unit turned out to be no NAS unit (product id 8).
    EXPECT_FALSE(Start(kOtherID, 52));
    packages::MakePackage(Given("any.zip"), {{"fw.qlf", mImage}});
    std::wstring installed;
    EXPECT_FALSE(mDevice->InstallFirmware(toWideString(Given("any.zip")), installed));
    // Nothing is reported as installed, and the trace names the product id that has no image.
    EXPECT_EQ(installed, L"");
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::InstallFirmware - no firmware image is known for product id 8"));
    EXPECT_FALSE(Exists(mUpgrade));
}

// ---------------------------------------------------------------------------
// The share manager's reads

TEST_F(NASCommandsTest, TheShareManagersReadsAndPasswordChecksGoToTheUnitWithoutTheCommandLock)
{
    ASSERT_TRUE(Start(kLaterID, 60));
    mUnit->SetCommandAnswer(TMCmd::eCmdGetAdminConfig, "",
                            NASCommandAnswer::XML(Packed(0), "<TWXNasAdminConfig><UserName>admin</UserName>"
                                                             "</TWXNasAdminConfig>"));
    // The share read is refused with code 5 and the text "no".
    mUnit->SetCommandAnswer(TMCmd::eCmdGetSharesConfig, "", NASCommandAnswer::Text(Packed(5), "no"));
    mUnit->SetCommandAnswer(TMCmd::eCmdDeviceLogin, "TWXNasMovraLoginLogout", NASCommandAnswer::Text(Packed(6), ""));

    // A command holds the lock the whole time.
    UThread::Locker held(mDevice->CommandLock());
    // Marker values, so a read that leaves its output alone is visible.
    std::string admin = "untouched";
    std::string shares = "untouched";
    std::string network = "untouched";
    EXPECT_EQ(mDevice->getAdminConfig(admin).GetCode(), 0u);
    EXPECT_EQ(admin, "<TWXNasAdminConfig><UserName>admin</UserName></TWXNasAdminConfig>");
    EXPECT_EQ(mDevice->getSharesConfig(shares).GetCode(), 5u);
    // A refused read returns the unit's code and leaves its output untouched.
    EXPECT_EQ(shares, "untouched");
    EXPECT_EQ(mDevice->getNetworkConfig(network).GetCode(), 0u);
    EXPECT_THAT(network, HasSubstr("<TWXNasNetworkConfig><NasName>"));
    // The entities in the password are decoded once, and the record escapes the result again.
    EXPECT_EQ(mDevice->authenticateUser(L"bob", L"a&amp;b&lt;c").GetCode(), 6u);

    const auto records = Records();
    // One record per read, in call order.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_THAT(records[0], HasSubstr("<CmdID>80</CmdID><ESAID>DX0000001A00001</ESAID></TMCmd>"));
    EXPECT_THAT(records[1], HasSubstr("<CmdID>81</CmdID><ESAID>DX0000001A00001</ESAID></TMCmd>"));
    EXPECT_THAT(records[2],
                HasSubstr("<CmdID>30</CmdID><ESAID>DX0000001A00001</ESAID><Params><Network>Network</Network>"));
    // The password's entities are decoded once; the record escapes it again.
    EXPECT_THAT(records[3], HasSubstr("<CmdID>10</CmdID><ESAID>DX0000001A00001</ESAID><Params>"
                                      "<TWXNasMovraLoginLogout><UserName>bob</UserName><Password>a&amp;b&lt;c"
                                      "</Password></TWXNasMovraLoginLogout></Params>"));
    const auto calls = mAdapter->Calls();
    ASSERT_EQ(calls.size(), 4u);
    // The reads want the unit's reply; the password check only wants the result.
    EXPECT_TRUE(calls[0].wantsReply);
    EXPECT_FALSE(calls[3].wantsReply);
}

}  // namespace
