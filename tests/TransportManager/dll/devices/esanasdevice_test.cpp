// The NAS device against a simulated NAS unit on a loopback address of its
// own: the start, the status stream read one frame per poll, the removal of
// a unit whose stream fails, the dim-level fix-up (which waits for a command
// in progress), the cached readers, the address list, the forced update and
// the wake-up of a blocked read; and the NAS LUN with its command session.
// The unit's adapter is a recording stand-in, so that what the device hands
// it is what the test reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESANASAdapter.h"
#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "device_support.h"
#include "nasdevice_support.h"
#include "shared/StringConversions.h"
#include "sim/SimNASUnit.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using nastest::NASManager;
using nastest::RecordingShares;
using sim::NotifyFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using std::chrono::milliseconds;

// Each test takes addresses of its own: the unit's ports are its own, but
// the status stream is read by whoever connects.
constexpr uint32_t Address(uint8_t last) { return 0x7F003400u | last; }  // 127.0.52.x

// Unit ids: a first-generation unit of product id 7 and one of 9 (their ids
// begin with zeros), and a later unit of product id 26.
const std::string kCorrinID = "000000070000abc";
const std::string kLomaID = "000000090000abc";
// Product id 26 sits in a later form of id that keeps no leading zeros, so the serial the device
// reports is the id unchanged, as the start test expects.
const std::string kLaterID = "DX0000001A00001";

// What the device handed its adapter, and what the adapter answers.
struct AdapterLog : nastest::AdapterCalls {
    // The outcome and reply text the fake adapter gives for one command id; a default Answer means
    // success with an empty reply.
    struct Answer {
        TWXError result{kTWXSuccess};
        std::string reply;
    };

    // Keyed by command id. Ids with no entry succeed and leave the caller's reply untouched.
    std::map<int, Answer> answers;
    // Answers eCmdGetDimming with Failed while the LUN has no session, as the
    // first-generation adapter does.
    bool needsSession = false;
    // Set by the adapter factory in Initialize to the LUN the device built the adapter for, so the
    // session check in processCommand looks at that LUN.
    ESANASLUN* lun = nullptr;
    // Called with each command id as it arrives.
    std::function<void(int)> onCall;
    // How the factory was asked.
    std::vector<ESANASAdapter::Kind> kinds;
    // Each vector gets one entry per factory call, so a device that never reaches the factory
    // leaves all of them empty.
    std::vector<std::wstring> serials;
    std::vector<std::wstring> ids;
    // Each setESATime call adds one (time, offset) pair, stored as the adapter received them.
    std::vector<std::pair<uint32_t, uint32_t>> clockSets;
};

// Records every command the device hands it in the shared log and answers from that log's table.
// Tests can therefore change answers, or read the calls, while the device holds the adapter.
class FakeAdapter : public ESANASAdapter {
public:
    explicit FakeAdapter(std::shared_ptr<AdapterLog> log) : mLog(std::move(log)) {}

    // Runs for every command the device routes to the adapter. It records the id, the command's
    // record text and whether a reply buffer was given, then answers.
    TWXError processCommand(TMCmd& cmd, std::string* reply) override
    {
        // The command converts both to its id (used as a map key) and to its record text (kept for
        // the HasSubstr checks).
        const int id = static_cast<TMCmd::ECommands>(cmd);
        // Runs before the log's mutex is taken, so a hook that blocks, as in the fix-up wait test,
        // leaves Calls() and Ids() readable from the test thread.
        if (mLog->onCall)
            mLog->onCall(id);
        std::lock_guard<std::mutex> lock(mLog->mutex);
        mLog->calls.push_back({id, std::string(cmd), reply != nullptr});
        // The session check applies only to GetDimming and only when needsSession is set. Before
        // the first frame opens a session, this yields the failed first check that the dim-level
        // test expects.
        if (id == TMCmd::eCmdGetDimming && mLog->needsSession && !mLog->lun->getSession())
            return TWXError(kTWXFailed);
        // Unlisted commands succeed with no reply text, so tests set up only the answers they
        // assert on.
        auto found = mLog->answers.find(id);
        if (found == mLog->answers.end())
            return TWXError(kTWXSuccess);
        // A null reply pointer means the device wants no reply text; the recorded wantsReply flag
        // is false for those calls.
        if (reply)
            *reply = found->second.reply;
        return found->second.result;
    }
    // Firmware installs, diagnostics uploads and configuration writes all answer
    // kTWXNotImplemented. No test here expects any of them to reach the adapter.
    TWXError installFirmware(const std::wstring&) override { return TWXError(kTWXNotImplemented); }
    TWXError uploadDiagnosticsFiles(const std::wstring&) override { return TWXError(kTWXNotImplemented); }
    TWXError setConfig(TMCmd&, std::string&, const ESAProtocol::ESAFirmwareInfo&) override
    {
        return TWXError(kTWXNotImplemented);
    }
    // The clock test checks these pairs to see how the device converted its arguments before
    // handing them on.
    TWXError setESATime(uint32_t time, uint32_t offset) override
    {
        std::lock_guard<std::mutex> lock(mLog->mutex);
        mLog->clockSets.emplace_back(time, offset);
        return TWXError(kTWXSuccess);
    }
    // Always false. The start test still expects the device to report connected, so the device's
    // connected state does not come from this answer.
    bool isConnected() const override { return false; }

private:
    std::shared_ptr<AdapterLog> mLog;
};

// Replaces only the first <mSerial> element whose text is exactly `from`. If there is no such
// element, the document comes back unchanged, which is why the caller asserts that the result
// differs.
std::string WithSerial(std::string document, const std::string& from, const std::string& to)
{
    const std::string tag = "<mSerial>" + from + "</mSerial>";
    const size_t at = document.find(tag);
    if (at != std::string::npos)
        document.replace(at, tag.size(), "<mSerial>" + to + "</mSerial>");
    return document;
}

// Each test owns one simulated unit, one device and one manager. Members are destroyed in reverse
// order of declaration: the device first, then the adapter log, manager, unit, trace capture and
// context.
class NASDeviceTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    // Destroys the device while the manager still exists, then clears the manager's raw pointer so
    // that nothing is left pointing at the freed device.
    ~NASDeviceTest() override
    {
        mDevice.reset();
        mManager.mDevice = nullptr;
    }

    // A unit that pushes its status once, at each connection, and then only
    // what the test queues.
    sim::SimNASUnit& StartUnit(const std::string& unitID, uint8_t last)
    {
        // Replaces any earlier unit, so loops that call this once per case get a fresh unit on a
        // fresh address each time.
        mUnit = std::make_unique<sim::SimNASUnit>(unitID);
        EXPECT_TRUE(mUnit->Start(Address(last)));
        // A long notify period, so the only pushes are the one at connection and the frames a test
        // queues. The bad-tag case shortens it so that frames keep coming.
        mUnit->SetNotifyPeriod(60000);
        return *mUnit;
    }

    // Flags 0x4 give a LUN without ping support (see the LUN test). The status stream uses the
    // unit's notify port and commands use its command port.
    ESANASLUN* MakeLUN(uint32_t flags = 0x4)
    {
        const _NetAddress notify{mUnit->Address(), mUnit->NotifyPort()};
        const _NetAddress command{mUnit->Address(), mUnit->Port()};
        return new ESANASLUN(toWideString(mUnit->UnitID()), notify, command, flags);
    }

    // A device for the unit whose own thread polls every period (never by
    // default: the test polls).
    bool Initialize(unsigned period = UThread::kInfinite, ESANASLUN* lun = nullptr)
    {
        // A new device each call. Loops reset the old one first, so the destructor never sees two
        // devices.
        mDevice = std::make_unique<ESANASDevice>();
        mDevice->SetContext(&mContext);
        ESADevice::Timing timing;
        timing.pollPeriod = period;
        mDevice->SetTiming(timing);
        // The factory captures the log that is current now. A test that swaps mAdapter must
        // therefore do it before Initialize for the device to report into the new log.
        auto log = mAdapter;
        // Records the kind, serial, id and LUN the device asked for. It then returns a FakeAdapter
        // sharing that log, so every adapter the device makes writes to the same record.
        mDevice->SetAdapterFactory([log](ESANASAdapter::Kind kind, ESANASLUN* madeFor, const std::wstring& serial,
                                         const std::wstring& id) {
            log->kinds.push_back(kind);
            log->serials.push_back(serial);
            log->ids.push_back(id);
            // Overwritten on each call, so after several factory calls only the last LUN is
            // checked.
            log->lun = madeFor;
            return std::unique_ptr<ESANASAdapter>(std::make_unique<FakeAdapter>(log));
        });
        mManager.mDevice = mDevice.get();
        // The device starts with exactly one LUN. This returns InitializeDevice's result, which is
        // false for an unknown product id or an unreachable stream.
        return mDevice->InitializeDevice({lun ? lun : MakeLUN()});
    }

    // Reads one frame straight from the status stream and returns the document text, or empty. The
    // tests show that this path sends no client events; only a dispatched eCmdDoPoll does.
    std::wstring Poll() { return mDevice->getESAUpdateXML(); }

    TWXError Dispatch(TMCmd& cmd, std::string& reply) { return mDevice->processCommand(cmd, reply); }
    // For commands whose reply text the test does not look at; the reply is built and then
    // dropped.
    TWXError Dispatch(int id)
    {
        TMCmd cmd(static_cast<TMCmd::ECommands>(id));
        std::string reply;
        return Dispatch(cmd, reply);
    }

    // Captures function-level trace lines from construction onward, so checks with Contains and
    // Count see everything this test's device wrote.
    TraceCapture mTrace{UTrace::kTraceFunction};
    std::unique_ptr<sim::SimNASUnit> mUnit;
    // Constructed with the context, and its mDevice is pointed at the current device by
    // Initialize. Events and removal requests are read from it.
    NASManager mManager{mContext};
    // Fresh for each test. Tests that loop make a new one per case so that the counts hold for one
    // case only.
    std::shared_ptr<AdapterLog> mAdapter = std::make_shared<AdapterLog>();
    std::unique_ptr<ESANASDevice> mDevice;
};

// ---------------------------------------------------------------------------
// Start

TEST_F(NASDeviceTest, TheStartTakesTheUnitsIdentityItsStreamAndTheAdapterOfItsProductId)
{
    // One row per product id: a first-generation id whose leading zero becomes t, a later id used
    // as is, and id 8, which the device refuses.
    const struct {
        const char* what;
        std::string unitID;
        uint8_t last;
        bool started;
        std::wstring serial;
        ESANASAdapter::Kind kind;
    } cases[] = {
        {"first generation: a leading zero of the serial becomes t", kCorrinID, 1, true, L"t00000070000abc",
         ESANASAdapter::Kind::kMovraNX},
        {"later unit", kLaterID, 2, true, L"DX0000001A00001", ESANASAdapter::Kind::kMovraSW},
        {"product id 8 is no NAS unit", "000000080000abc", 3, false, L"t00000080000abc", ESANASAdapter::Kind::kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log per case, so kinds holds only this case's factory call, or nothing for the
        // refused id.
        mAdapter = std::make_shared<AdapterLog>();
        StartUnit(c.unitID, c.last);
        ESANASLUN* lun = MakeLUN();
        EXPECT_EQ(Initialize(UThread::kInfinite, lun), c.started);
        EXPECT_EQ(mDevice->getESAID(), toWideString(c.unitID));
        EXPECT_EQ(mDevice->getSerialNumber(), c.serial);
        EXPECT_EQ(mDevice->getNASLUN(), lun);
        // The notify connection is expected even for the refused product id, so the stream is
        // opened before the id is checked and before any adapter is made.
        EXPECT_TRUE(WaitUntil([&] { return mUnit->NotifyConnectionsAccepted() == 1; }, kPatientWait));
        _NetAddress notify;
        mDevice->getNotifyAddress(notify);
        EXPECT_EQ(notify.mAddress, Address(c.last));
        EXPECT_EQ(notify.mPort, mUnit->NotifyPort());
        // A started device polls and has exactly one adapter of the expected kind. A refused one
        // sits in InitFailed with no adapter and no factory call.
        if (c.started) {
            EXPECT_EQ(mDevice->getState(), ESADevice::kStatePolling);
            EXPECT_TRUE(mDevice->isConnected());
            EXPECT_FALSE(mDevice->IsDisabledOrStopped());
            EXPECT_THAT(mAdapter->kinds, ElementsAre(c.kind));
            EXPECT_THAT(mAdapter->serials, ElementsAre(c.serial));
            EXPECT_THAT(mAdapter->ids, ElementsAre(toWideString(c.unitID)));
            EXPECT_EQ(mAdapter->lun, lun);
        } else {
            EXPECT_EQ(mDevice->getState(), ESADevice::kStateInitFailed);
            EXPECT_FALSE(mDevice->isConnected());
            EXPECT_EQ(mDevice->getAdapter(), nullptr);
            EXPECT_THAT(mAdapter->kinds, IsEmpty());
            // The trace names the rejected product id, 8.
            EXPECT_TRUE(mTrace.Contains("ESANASDevice::InitializeDevice - Invalid device (type): 8"));
        }
        mDevice.reset();
    }
    // A NAS device is found by the network, and has its own connection type.
    ESANASDevice plain;
    // A default-constructed device already reports auto-discovery and is not connected, before any
    // initialization.
    EXPECT_TRUE(plain.IsAutoDiscovered());
    EXPECT_FALSE(plain.isConnected());
}

TEST_F(NASDeviceTest, AnUnreachableNotifyAddressFailsTheStart)
{
    // The unit runs but is never reached: the LUN points its notify address elsewhere, and the
    // command address alone does not save the start.
    StartUnit(kLaterID, 4);
    // Nothing listens on port 1 of another address.
    const _NetAddress nowhere{Address(250), 1};
    const _NetAddress command{mUnit->Address(), mUnit->Port()};
    EXPECT_FALSE(Initialize(UThread::kInfinite, new ESANASLUN(L"DX0000001A00001", nowhere, command, 0x4)));
    EXPECT_EQ(mDevice->getState(), ESADevice::kStateInitFailed);
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::ESANASDevic Error connecting. Removing DX0000001A00001."));
    // A failed stream connection ends the start before the adapter factory runs.
    EXPECT_THAT(mAdapter->kinds, IsEmpty());
    EXPECT_FALSE(mDevice->isConnected());
}

// ---------------------------------------------------------------------------
// The status stream

TEST_F(NASDeviceTest, AStatusFrameReachesTheClientsThroughTheShareManagerAndIsCached)
{
    // While this object lives, status documents pass through it first. mAnswer is what it hands
    // back for the clients.
    RecordingShares shares{mContext};
    shares.mAnswer = L"<ESATMUpdate><mSerial>tr0000090000abc</mSerial><Shares>2</Shares></ESATMUpdate>";
    sim::SimNASUnit& unit = StartUnit(kLomaID, 5);
    ASSERT_TRUE(Initialize());
    EXPECT_FALSE(mDevice->isCommandSessionStarted());
    // Nothing is cached before the first frame, so the cache reads empty.
    EXPECT_EQ(mDevice->getCachedESAUpdateXML(), "");
    // No status yet: command 48 has none to answer.
    TMCmd update(TMCmd::eCmdGetUpdate);
    std::string answered;
    // With no status cached, command 48 returns code 1 and leaves the reply empty.
    EXPECT_EQ(Dispatch(update, answered).GetCode(), 1u);
    EXPECT_EQ(answered, "");

    const std::string sent = unit.StatusDocument();
    const std::string fixed = WithSerial(sent, kLomaID, "tr0000090000abc");
    // Checks that the unit's document really contains its raw id as the serial, so the fix-up
    // below is observable.
    ASSERT_NE(sent, fixed);
    // The dispatched poll reads the frame the unit pushed at connection and sends it on to the
    // clients.
    EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 0u);

    // The share manager gets the unit's document with the serial fixed; the
    // clients get what it made of it; the cache keeps the unit's document.
    EXPECT_THAT(shares.Documents(), ElementsAre(fixed));
    const auto events = mManager.Events();
    ASSERT_EQ(events.size(), 1u);
    // The client event is keyed by the unit id as the unit reported it, not by the fixed serial.
    EXPECT_EQ(events[0].esaID, L"000000090000abc");
    EXPECT_THAT(events[0].xml, HasSubstr(L"<Shares>2</Shares>"));
    EXPECT_EQ(mDevice->getCachedESAUpdateXML(), fixed);
    std::string copy;
    mDevice->getCachedESAUpdateXML(copy);
    EXPECT_EQ(copy, fixed);
    // Command 48 answers what the clients got, share rows and all.
    EXPECT_EQ(Dispatch(update, answered).GetCode(), 0u);
    // Command 48 returns the share manager's answer, the same text the clients received, not the
    // cached unit document.
    EXPECT_EQ(toWideString(answered), events[0].xml);
    // The device's own serial keeps the zero.
    EXPECT_EQ(mDevice->getSerialNumber(), L"t00000090000abc");
    EXPECT_EQ(mDevice->getFailedReads(), 0);
    EXPECT_TRUE(mDevice->isConnected());

    // The first frame opens the command session, once in the device's life.
    EXPECT_TRUE(mDevice->isCommandSessionStarted());
    EXPECT_TRUE(mTrace.Contains("ESANASLUN::restartSession - create new ESANASSession"));
    EXPECT_TRUE(unit.WaitFor(sim::NASMatch::Type(kNetTMLogin), 1, kPatientWait.count()));
    unit.QueueNotify(NotifyFrame::Status());
    unit.QueueNotify(NotifyFrame::Status());
    EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 0u);
    EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 0u);
    // One client event per dispatched poll: the first frame plus the two queued ones make three.
    EXPECT_EQ(mManager.Events().size(), 3u);
    // Later polls reuse the command session. The unit sees one command connection and one login,
    // and the session is created only once.
    EXPECT_EQ(unit.ConnectionsAccepted(), 1u);
    EXPECT_EQ(unit.Count(sim::NASMatch::Type(kNetTMLogin)), 1u);
    EXPECT_EQ(mTrace.Count("ESANASLUN::restartSession - create new ESANASSession"), 1u);

    // A unit that is not product id 7 has nothing to fix: the adapter was
    // never asked about dimming.
    EXPECT_TRUE(mDevice->isKindConfigurationFixed());
    // No command reached the adapter at all during these polls.
    EXPECT_THAT(mAdapter->Ids(), IsEmpty());
}

TEST_F(NASDeviceTest, WithoutAShareManagerTheDocumentPassesAsTheUnitSentIt)
{
    sim::SimNASUnit& unit = StartUnit(kLaterID, 6);
    ASSERT_TRUE(Initialize());
    const std::string sent = unit.StatusDocument();
    const std::wstring document = Poll();
    // With no share manager, the poll returns the document byte for byte, only widened, and caches
    // it unchanged.
    EXPECT_EQ(document, toWideString(sent));
    EXPECT_EQ(mDevice->getCachedESAUpdateXML(), sent);
}

TEST_F(NASDeviceTest, ARefusedDocumentSendsNothingButRefreshesTheCacheAndTheCount)
{
    RecordingShares shares{mContext};
    shares.mAccept = false;
    sim::SimNASUnit& unit = StartUnit(kLaterID, 7);
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 0u);
    // Two frames queued: the bad tag fails one read, then the good document follows on the next
    // poll.
    unit.QueueNotify(NotifyFrame::Raw("BADTAG!!", 1, {}));
    unit.QueueNotify(NotifyFrame::Document("<ESATMUpdate><mName>next</mName></ESATMUpdate>"));
    EXPECT_EQ(Poll(), L"");
    // One bad frame gives a failed-read count of 1, and the poll returns empty.
    EXPECT_EQ(mDevice->getFailedReads(), 1);
    EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 0u);
    // The share manager refuses everything here, so dispatched polls reach no client. The next
    // good document is still cached and resets the count to 0.
    EXPECT_THAT(mManager.Events(), IsEmpty());
    EXPECT_EQ(mDevice->getCachedESAUpdateXML(), "<ESATMUpdate><mName>next</mName></ESATMUpdate>");
    EXPECT_EQ(mDevice->getFailedReads(), 0);
    // Both documents went to the share manager: the one pushed at connection and the queued one.
    EXPECT_EQ(shares.Documents().size(), 2u);
    EXPECT_EQ(shares.Documents().back(), "<ESATMUpdate><mName>next</mName></ESATMUpdate>");
}

TEST_F(NASDeviceTest, AnOutOfBandPushSendsTheCachedDocumentThroughTheShareManagerAtOnce)
{
    RecordingShares shares{mContext};
    sim::SimNASUnit& unit = StartUnit(kLaterID, 28);
    ASSERT_TRUE(Initialize());
    // Before the first document there is nothing to push.
    mDevice->doOutOfBandESAUpdate();
    EXPECT_THAT(shares.Documents(), IsEmpty());

    const std::string sent = unit.StatusDocument();
    // The direct poll caches the document but sends no client event, so the push below is the
    // first event.
    EXPECT_NE(Poll(), L"");
    EXPECT_THAT(mManager.Events(), IsEmpty());
    shares.mAnswer = L"<ESATMUpdate><mName>shared</mName></ESATMUpdate>";
    mDevice->doOutOfBandESAUpdate();
    const auto events = mManager.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].esaID, L"DX0000001A00001");
    // An out-of-band push is not a forced update; its event carries force false.
    EXPECT_FALSE(events[0].force);
    EXPECT_THAT(events[0].xml, HasSubstr(L"<mName>shared</mName>"));
    // The cached document went to the share manager twice: once at the poll and once at the push.
    EXPECT_THAT(shares.Documents(), ElementsAre(sent, sent));

    // A document that the share manager turns down is not pushed.
    shares.mAccept = false;
    mDevice->doOutOfBandESAUpdate();
    EXPECT_EQ(mManager.Events().size(), 1u);
    // A refused push still offers the document to the share manager (three documents now), but no
    // event follows.
    EXPECT_EQ(shares.Documents().size(), 3u);
}

TEST_F(NASDeviceTest, FramesWithoutADocumentBadTagsAndEmptyDocuments)
{
    RecordingShares shares{mContext};
    sim::SimNASUnit& unit = StartUnit(kLaterID, 8);
    ASSERT_TRUE(Initialize());
    const std::string document = unit.StatusDocument();
    EXPECT_EQ(Poll(), toWideString(document));

    // Type 2 and unknown types: nothing read, nothing counted, still
    // connected.
    unit.QueueNotify(NotifyFrame::NoDocument());
    // A notify tag with frame type 7, a type the device does not read.
    unit.QueueNotify(NotifyFrame::Raw(sim::kNotifyTag, 7, {}));
    EXPECT_EQ(Poll(), L"");
    EXPECT_EQ(Poll(), L"");
    EXPECT_EQ(mDevice->getFailedReads(), 0);
    EXPECT_TRUE(mDevice->isConnected());

    // The other tag is the unit's too.
    unit.QueueNotify(NotifyFrame::Document("<ESATMUpdate><mName>net</mName></ESATMUpdate>").Tag(sim::kNetTag));
    EXPECT_EQ(Poll(), L"<ESATMUpdate><mName>net</mName></ESATMUpdate>");

    // A bad tag counts and loses the connection; the dump and the tag are
    // traced.
    unit.QueueNotify(NotifyFrame::Raw("BADTAG!!", 1, {}));
    // Unlike the unknown types, a bad tag counts one failed read and clears the connected flag.
    EXPECT_EQ(Poll(), L"");
    EXPECT_EQ(mDevice->getFailedReads(), 1);
    EXPECT_FALSE(mDevice->isConnected());
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::getESAUpdateXML - Device DX0000001A00001 got bad header. "
                                "Received header is "));
    // The header's first bytes are traced as hex, followed by the signature as text.
    EXPECT_TRUE(mTrace.Contains("42 41 44 54 41 47 21 21 01 01 00 00 00 00 00 00"));
    EXPECT_TRUE(mTrace.Contains(", signature is BADTAG!!"));

    // Type 2 after that: the count and the flag stay as they are.
    unit.QueueNotify(NotifyFrame::NoDocument());
    // A frame of type 2 after the failure neither counts a failed read nor restores the connected
    // flag.
    EXPECT_EQ(Poll(), L"");
    EXPECT_EQ(mDevice->getFailedReads(), 1);
    EXPECT_FALSE(mDevice->isConnected());

    // A document of length 0 completes at once: the share manager gets it
    // empty, the cache empties, the count goes back to 0; nothing sets the
    // connected flag again.
    unit.QueueNotify(NotifyFrame::Document(""));
    // An empty document returns empty but, unlike a failed read, is cached and resets the count.
    EXPECT_EQ(Poll(), L"");
    EXPECT_EQ(shares.Documents().back(), "");
    EXPECT_EQ(mDevice->getCachedESAUpdateXML(), "");
    EXPECT_EQ(mDevice->getFailedReads(), 0);
    EXPECT_FALSE(mDevice->isConnected());
}

TEST_F(NASDeviceTest, APayloadInPiecesIsReadWholeAndAnOversizedOneIsABadFrame)
{
    sim::SimNASUnit& unit = StartUnit(kLaterID, 9);
    ASSERT_TRUE(Initialize());
    EXPECT_NE(Poll(), L"");

    const std::string document = "<ESATMUpdate><mName>" + std::string(600, 'p') + "</mName></ESATMUpdate>";
    // The document arrives in several pieces. The read must collect all 600+ bytes before
    // returning, with no trace of an incomplete update.
    unit.QueueNotify(NotifyFrame::Document(document).Split(6, 30));
    EXPECT_EQ(Poll(), toWideString(document));
    EXPECT_EQ(mDevice->getCachedESAUpdateXML(), document);
    EXPECT_FALSE(mTrace.Contains("incomplete update"));

    // Announces 16 × 1024 × 1024 + 1 = 16777217 bytes. The device rejects this as a bad frame: one
    // failed read, the connection lost, and the previous document still cached.
    unit.QueueNotify(NotifyFrame::Document("<a/>").Announce(16u * 1024 * 1024 + 1));
    EXPECT_EQ(Poll(), L"");
    EXPECT_EQ(mDevice->getFailedReads(), 1);
    EXPECT_FALSE(mDevice->isConnected());
    EXPECT_TRUE(mTrace.Contains("ESANASDevice::getESAUpdateXML - Device DX0000001A00001 announced 16777217 bytes"));
    EXPECT_EQ(mDevice->getCachedESAUpdateXML(), document);
}

TEST_F(NASDeviceTest, AFailingStreamCostsOneReadAPollAndTheFifthPollRemovesTheDevice)
{
    // Two ways a stream can fail: the unit closing it, or every frame carrying a bad tag. Both
    // must lead to the same removal.
    const struct {
        const char* what;
        bool badTag;
        const char* failure;
    } cases[] = {
        {"the unit closes the stream", false, "got error 107 receiving header."},
        {"the unit's frames carry a bad tag", true, "got bad header."},
    };
    // Each case needs its own address, so the counter moves on per case.
    uint8_t last = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace(UTrace::kTraceSimple);
        NASManager manager{mContext};
        sim::SimNASUnit& unit = StartUnit(kLaterID, last++);
        if (c.badTag) {
            unit.SetNotifyTag("BADTAG!!");
            unit.SetNotifyPeriod(10);
        }
        // A 20 ms poll period on the device's own thread, so the failures pile up without the test
        // polling.
        ASSERT_TRUE(Initialize(20));
        if (!c.badTag) {
            // Waits for the connection frame to reach the clients, so the close arrives once the
            // stream has been used.
            ASSERT_TRUE(WaitUntil([&] { return manager.Events().size() == 1; }, kPatientWait));
            unit.QueueNotify(NotifyFrame::Close());
        }
        ASSERT_TRUE(WaitUntil([&] { return mDevice->getState() == ESADevice::kStateStopped; }, kPatientWait));
        EXPECT_TRUE(WaitUntil([&] { return mDevice->IsDisabledOrStopped(); }, kPatientWait));
        EXPECT_TRUE(mDevice->isDisabled());
        EXPECT_FALSE(mDevice->isConnected());
        // Exactly one removal request, for this device.
        EXPECT_THAT(manager.RemovalRequests(), ElementsAre(mDevice.get()));
        // The failure is traced four times, and the removal message says four tries.
        EXPECT_EQ(trace.Count(c.failure), 4u);
        const auto removing = trace.MessagesStartingWith("ESANASDevice::getESAUpdateXML - Device DX0000001A00001 not");
        EXPECT_THAT(removing, ElementsAre("ESANASDevice::getESAUpdateXML - Device DX0000001A00001 not "
                                          "responding..., tried 4 times, removing it"));

        // No later poll reads the stream: the dispatcher refuses it.
        EXPECT_EQ(Dispatch(TMCmd::eCmdDoPoll).GetCode(), 1u);
        EXPECT_EQ(Poll(), L"");
        EXPECT_EQ(trace.Count(c.failure), 4u);
        EXPECT_EQ(manager.RemovalRequests().size(), 1u);
        mDevice.reset();
    }
}

// ---------------------------------------------------------------------------
// The dim-level fix-up of product id 7

TEST_F(NASDeviceTest, AFirstGenerationUnitWithoutADimLevelGetsTheDefaultOnce)
{
    // A level of 0 or 65536 leads to a SetDimming after the second check, while 3 is kept. Each
    // case expects the first GetDimming to fail for lack of a session.
    const struct {
        const char* level;
        std::vector<int> calls;
        uint8_t last;
    } cases[] = {
        {"0", {TMCmd::eCmdGetDimming, TMCmd::eCmdGetDimming, TMCmd::eCmdSetDimming}, 20},
        {"65536", {TMCmd::eCmdGetDimming, TMCmd::eCmdGetDimming, TMCmd::eCmdSetDimming}, 26},
        {"3", {TMCmd::eCmdGetDimming, TMCmd::eCmdGetDimming}, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // A unit of its own: queued frames go to whichever connection takes
        // them first.
        sim::SimNASUnit& unit = StartUnit(kCorrinID, c.last);
        // A fresh log whose GetDimming fails until the LUN has a session, answering the case's
        // level after that.
        mAdapter = std::make_shared<AdapterLog>();
        mAdapter->needsSession = true;
        // The answer is stored as reply text, so the device parses the level itself.
        mAdapter->answers[TMCmd::eCmdGetDimming] = {TWXError(kTWXSuccess), c.level};
        ASSERT_TRUE(Initialize());
        // The first poll's check finds no session yet; the frame it reads
        // makes one, and the next poll checks again.
        EXPECT_NE(Poll(), L"");
        EXPECT_FALSE(mDevice->isKindConfigurationFixed());
        unit.QueueNotify(NotifyFrame::Status());
        unit.QueueNotify(NotifyFrame::Status());
        // The second poll's check succeeds, the level is settled, and the fix-up is marked done.
        EXPECT_NE(Poll(), L"");
        EXPECT_TRUE(mDevice->isKindConfigurationFixed());
        // A third poll asks nothing more: the call list stays at two GetDimming calls, plus the
        // SetDimming for the default.
        EXPECT_NE(Poll(), L"");
        EXPECT_EQ(mAdapter->Ids(), c.calls);
        const auto calls = mAdapter->Calls();
        // GetDimming expects a reply; the SetDimming record goes out with no reply buffer and
        // carries the value 59.
        EXPECT_TRUE(calls[0].wantsReply);
        EXPECT_THAT(calls[0].record, HasSubstr("<ESAID>000000070000abc</ESAID>"));
        if (calls.size() == 3) {
            EXPECT_FALSE(calls[2].wantsReply);
            EXPECT_THAT(calls[2].record, HasSubstr("<Params><Value>59</Value></Params>"));
        }
        mDevice.reset();
    }
}

TEST_F(NASDeviceTest, TheFixUpWaitsForACommandInProgress)
{
    StartUnit(kCorrinID, 31);
    // Level 3 needs no set, so only the check itself is expected to reach the adapter.
    mAdapter->answers[TMCmd::eCmdGetDimming] = {TWXError(kTWXSuccess), "3"};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook holds the GetSysInfo call inside the adapter until the test releases it, so the
    // poll below finds a command already in progress.
    mAdapter->onCall = [&entered, released](int id) {
        if (id == TMCmd::eCmdGetSysInfo) {
            entered.set_value();
            released.wait();
        }
    };
    ASSERT_TRUE(Initialize());
    // Runs on its own thread because the hook blocks it inside the adapter.
    auto command = std::async(std::launch::async, [this] { return Dispatch(TMCmd::eCmdGetSysInfo); });
    ASSERT_EQ(entered.get_future().wait_for(kPatientWait), std::future_status::ready);

    // The poll's dim-level check is a command too: it waits for the one
    // that the unit is answering, and so does its read of the firmware facts.
    auto poll = std::async(std::launch::async, [this] { return Poll(); });
    // After 200 ms the poll has not returned, and no other command has reached the adapter.
    EXPECT_EQ(poll.wait_for(milliseconds(200)), std::future_status::timeout);
    EXPECT_THAT(mAdapter->Ids(), IsEmpty());
    release.set_value();
    EXPECT_EQ(command.get().GetCode(), 0u);
    ASSERT_EQ(poll.wait_for(kPatientWait), std::future_status::ready);
    EXPECT_NE(poll.get(), L"");
    // GetDimming runs only after GetSysInfo has finished: the poll's check waited for the command
    // in progress.
    EXPECT_THAT(mAdapter->Ids(), ElementsAre(TMCmd::eCmdGetSysInfo, TMCmd::eCmdGetDimming));
    EXPECT_TRUE(mDevice->isKindConfigurationFixed());
}

// ---------------------------------------------------------------------------
// Cached readers

TEST_F(NASDeviceTest, TheCachedReadersWorkOnTheLastDocumentWithoutWaiting)
{
    sim::SimNASUnit& unit = StartUnit(kLomaID, 21);
    ASSERT_TRUE(Initialize());

    TM::ESAUpdate untouched;
    TM::SetText(untouched.mName, L"as it was");
    // With nothing cached, the filling overload leaves the structure as it was, connection type
    // included.
    mDevice->getCachedESAUpdate(untouched);
    EXPECT_EQ(TM::TextOf(untouched.mName), L"as it was");
    EXPECT_EQ(untouched.mConnectionType, 0);

    // Longer than the structure holds, to show truncation.
    unit.SetStatusElement("mName", std::string(300, 'n'));
    unit.SetStatusElement("mVersion", "3.1.0 build 2016-02-29 beta");
    unit.QueueNotify(NotifyFrame::Status());
    // The first direct poll reads the frame pushed at connection, and the second reads the one
    // just queued.
    EXPECT_NE(Poll(), L"");  // the frame pushed at the connection
    EXPECT_NE(Poll(), L"");

    const TM::ESAUpdate update = mDevice->getCachedESAUpdate();
    // The 300-character name is cut to 254 characters, and the version to its first 19: "3.1.0
    // build 2016-02".
    EXPECT_EQ(TM::TextOf(update.mName), std::wstring(254, L'n'));
    EXPECT_EQ(TM::TextOf(update.mSerial), L"tr0000090000abc");
    EXPECT_EQ(TM::TextOf(update.mVersion), L"3.1.0 build 2016-02");
    // The cached readers mark the structure with the NAS connection type.
    EXPECT_EQ(update.mConnectionType, ESANASDevice::kNASUpdateConnectionType);
    EXPECT_THAT(mDevice->Describe(), HasSubstr(L"tr0000090000abc     3.1.0 build 2016-02"));

    // The firmware facts come from the document too; a unit in test mode
    // is polled every 250 ms.
    unit.SetStatusElement("MajorVersion", "3");
    unit.SetStatusElement("MinorVersion", "1");
    unit.SetStatusElement("BuildNumber", "70001");
    unit.SetStatusElement("mFirmwareFeatures", "2048");
    unit.SetStatusElement("extFtr", "2");
    unit.SetStatusElement("mReleaseDate", "2016-02-29");
    unit.SetStatusElement("mArch", "armv7");
    unit.SetStatusElement("mFirmwareTestState", "1");
    unit.SetStatusElement("mFirmwareTestValue", "4");
    unit.QueueNotify(NotifyFrame::Status());
    EXPECT_NE(Poll(), L"");
    TMCmd cmd(TMCmd::eCmdGetFirmwareInfo);
    std::string reply;
    EXPECT_EQ(Dispatch(cmd, reply).GetCode(), 0u);
    EXPECT_THAT(reply, HasSubstr("<mVersion>3.1.0 build 2016-02-29 beta</mVersion>"));
    // Each firmware element of the document is mapped to its own tag in the reply, and the upgrade
    // version fields are 0.
    EXPECT_THAT(reply, HasSubstr("<MjVer>3</MjVer><MnVer>1</MnVer><BldNo>70001</BldNo><UpMjVer>0</UpMjVer>"
                                 "<UpMnVer>0</UpMnVer><ftr>2048</ftr><extFtr>2</extFtr><BldDt>2016-02-29</BldDt>"
                                 "<ActDmMd>1</ActDmMd><ActSclFct>4</ActSclFct><mArch>armv7</mArch>"));
    // The test-state element switches the device's own thread to the demo-mode timeout.
    EXPECT_EQ(mDevice->GetThreadTimeout(), ESADevice::kThreadTimeoutDemoMode);
}

// ---------------------------------------------------------------------------
// Addresses

TEST_F(NASDeviceTest, TheAddressListIsAskedForOncePerCallUntilTheUnitNamesOne)
{
    // The two ends of a network configuration reply; the cases differ only in what lies between
    // them.
    const std::string network = "<TWXNASConfig><TWXNasNetworkConfig><NasName>lab</NasName><IPConfig>";
    const std::string end = "</IPConfig></TWXNasNetworkConfig></TWXNASConfig>";
    // The first case has an interface with IP and mask in reverse order and one with no IP. Only
    // interfaces that carry an IP give an address.
    const struct {
        const char* what;
        std::string reply;
        TWXError result;
        std::vector<std::wstring> addresses;
    } cases[] = {
        {"one address per interface",
         network + "<Interface0><IP>10.0.0.5</IP><Mask>255.0.0.0</Mask></Interface0><Interface1><Mask>0</Mask>"
                   "<IP>10.0.1.5</IP></Interface1><Interface2><Mask>0</Mask></Interface2>" + end,
         TWXError(kTWXSuccess), {L"10.0.0.5", L"10.0.1.5"}},
        {"the one address", network + "<DHCP>1</DHCP><IP>192.168.1.9</IP>" + end, TWXError(kTWXSuccess),
         {L"192.168.1.9"}},
        {"no address", network + end, TWXError(kTWXSuccess), {}},
        {"not XML", "<TWXNASConfig>", TWXError(kTWXSuccess), {}},
        {"the unit refuses", "", TWXError(kTWXNoConnection), {}},
    };
    StartUnit(kLaterID, 22);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mAdapter = std::make_shared<AdapterLog>();
        mAdapter->answers[TMCmd::eCmdGetConfig] = {c.result, c.reply};
        ASSERT_TRUE(Initialize());
        // Each device is asked twice. A list that named addresses is kept and the second call
        // sends no command, while an empty result asks the unit again.
        for (int call = 0; call < 2; ++call) {
            // Starts non-empty: in every case, failures included, the call replaces the list
            // rather than appending to it.
            std::vector<std::wstring> addresses{L"stale"};
            EXPECT_EQ(mDevice->GetIPAddresses(addresses), c.result);
            EXPECT_EQ(addresses, c.addresses);
        }
        const auto calls = mAdapter->Calls();
        // One GetConfig over two calls once addresses are known, otherwise two.
        ASSERT_EQ(calls.size(), c.addresses.empty() ? 2u : 1u);
        EXPECT_EQ(calls[0].id, TMCmd::eCmdGetConfig);
        EXPECT_TRUE(calls[0].wantsReply);
        // The request is command 30 for this unit with a Network parameter.
        EXPECT_THAT(calls[0].record,
                    HasSubstr("<CmdID>30</CmdID><ESAID>DX0000001A00001</ESAID><Params><Network>Network</Network>"
                              "</Params>"));
        mDevice.reset();
    }
    // Across all cases, two calls trace this error.
    EXPECT_EQ(mTrace.Count("ESANASDevice::GetIPAddresses - Error getting the IP address(s). Error = 5"), 2u);
}

// ---------------------------------------------------------------------------
// Forced updates and the end of a blocked read

TEST_F(NASDeviceTest, AForcedUpdateTellsTheUnitBeforeTheForcedPoll)
{
    sim::SimNASUnit& unit = StartUnit(kLaterID, 23);
    std::vector<size_t> eventsAtCall;
    // Records how many client events existed at each ForceUpdate command. The tests show that the
    // unit is told before the forced document reaches the clients.
    mAdapter->onCall = [&](int id) {
        if (id == TMCmd::eCmdForceUpdate)
            eventsAtCall.push_back(mManager.Events().size());
    };
    ASSERT_TRUE(Initialize());
    // The device's own thread is not polling, so the event that follows must come from the forced
    // update itself.
    EXPECT_EQ(mDevice->ForceUpdate(ESADevice::kForceUpdateAll).GetCode(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return mManager.Events().size() == 1; }, kPatientWait));
    EXPECT_TRUE(mManager.Events()[0].force);

    // The dashboard's command goes the same way.
    unit.QueueNotify(NotifyFrame::Status());
    // A dispatched ForceUpdate gives the unit the same command and also leads to a client event.
    EXPECT_EQ(Dispatch(TMCmd::eCmdForceUpdate).GetCode(), 0u);
    ASSERT_TRUE(WaitUntil([&] { return mManager.Events().size() == 2; }, kPatientWait));

    // At each ForceUpdate the count was 0 and then 1, so each command came before its event.
    EXPECT_THAT(eventsAtCall, ElementsAre(0u, 1u));
    const auto calls = mAdapter->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0].record, HasSubstr("<CmdID>14</CmdID><ESAID>DX0000001A00001</ESAID>"));
}

TEST_F(NASDeviceTest, DisconnectAndTheEndOfPollingWakeAReadBlockedOnTheStream)
{
    const struct {
        const char* what;
        // A pointer to a member function, so one loop can test both ways of waking the read.
        bool (ESANASDevice::*wake)();
    } cases[] = {
        {"disconnect", &ESANASDevice::disconnect},
        {"SignalTerminatePolling", &ESANASDevice::SignalTerminatePolling},
    };
    StartUnit(kLaterID, 24);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Initialize());
        EXPECT_NE(Poll(), L"");
        // The unit sends nothing more: the next read waits.
        std::future<std::wstring> blocked = std::async(std::launch::async, [this] { return Poll(); });
        // No frame is queued, so the read is still blocked after 150 ms.
        EXPECT_EQ(blocked.wait_for(milliseconds(150)), std::future_status::timeout);
        EXPECT_TRUE(((*mDevice).*c.wake)());
        ASSERT_EQ(blocked.wait_for(kPatientWait), std::future_status::ready);
        EXPECT_EQ(blocked.get(), L"");
        // The woken read counts as one failed read and leaves the device disconnected.
        EXPECT_EQ(mDevice->getFailedReads(), 1);
        EXPECT_FALSE(mDevice->isConnected());
        // Every later read fails at once.
        EXPECT_EQ(Poll(), L"");
        EXPECT_EQ(mDevice->getFailedReads(), 2);
        mDevice.reset();
    }
}

TEST_F(NASDeviceTest, TheUnitsClockGoesThroughTheAdapterAndTheEndReleasesTheUnit)
{
    RecordingShares shares{mContext};
    StartUnit(kLaterID, 25);
    ASSERT_TRUE(Initialize());
    // The offset is passed as int16 −300 and reaches the adapter as the unsigned 2^32 − 300 =
    // 4294966996.
    EXPECT_TRUE(mDevice->setESATime(1700000000u, static_cast<int16_t>(-300)));
    EXPECT_THAT(mAdapter->clockSets, ElementsAre(std::make_pair(1700000000u, 4294966996u)));
    // Restart and getProConfig both answer code 2 for this device, and uploadDiagnostics code 1
    // with an internal-error trace.
    EXPECT_EQ(mDevice->restartESA(true).GetCode(), 2u);
    EXPECT_EQ(mDevice->getProConfig(nullptr).GetCode(), 2u);
    EXPECT_EQ(mDevice->uploadDiagnostics(L"/x").GetCode(), 1u);
    EXPECT_TRUE(
        mTrace.Contains("ESANASDevice::uploadDiagnostics - Internal error. Method should not be called."));
    // No frame has been polled, so no session exists.
    EXPECT_EQ(mDevice->getSession(), nullptr);
    ESANASDevice* device = mDevice.get();
    // Destroying the device releases it from the share manager exactly once.
    mDevice.reset();
    EXPECT_THAT(shares.Releases(), ElementsAre(device));
}

// ---------------------------------------------------------------------------
// The NAS LUN

TEST(NASLUN, CarriesTheUnitsIdentityAndAddresses)
{
    const struct {
        uint32_t flags;
        bool ping;
    } cases[] = {{0x4, false}, {0xC, true}, {0x8, true}, {0, false}};
    for (const auto& c : cases) {
        ESANASLUN lun(L"DX0000001A00001", {0x7F000002, 4000}, {0x7F000002, 4001}, c.flags);
        EXPECT_EQ(lun.getPingSupport(), c.ping);
        EXPECT_EQ(lun.getLUNID(), L"DX0000001A00001");
        // Read through the base interface, the LUN gives the same id.
        EXPECT_EQ(static_cast<const ESANASLUNInterface&>(lun).getLUNID(), L"DX0000001A00001");
        _NetAddress notify;
        _NetAddress command;
        lun.getNotifyAddress(notify);
        lun.getCommandAddress(command);
        EXPECT_EQ(notify.mPort, 4000);
        EXPECT_EQ(command.mPort, 4001);
        EXPECT_EQ(command.mAddress, 0x7F000002u);
        // A new LUN has no session and is not connected until restartSession runs.
        EXPECT_EQ(lun.getSession(), nullptr);
        EXPECT_FALSE(lun.isConnected());
    }
}

TEST(NASLUN, MakesItsSessionOnceAndCarriesCommandRecordsThroughIt)
{
    TraceCapture trace(UTrace::kTraceSimple);
    sim::SimNASUnit unit(kLaterID);
    ASSERT_TRUE(unit.Start(Address(30)));
    unit.SetCommandAnswer(61, "", sim::NASCommandAnswer::Text(sim::NASCommandAnswer::Packed(0), "up 5 days"));
    ESANASLUN lun(toWideString(kLaterID), {unit.Address(), unit.NotifyPort()}, {unit.Address(), unit.Port()}, 0x4);

    std::string reply = "untouched";
    uint32_t status = 9;
    // With no session the send fails with code 5, leaves reply untouched and traces that the
    // session is missing.
    EXPECT_EQ(lun.sendTMCmd("<TMCmd><CmdID>61</CmdID></TMCmd>", reply, status, false).GetCode(), 5u);
    EXPECT_EQ(reply, "untouched");
    EXPECT_TRUE(trace.Contains("ESANASLUN::sendTMCmd() - Session is NULL"));

    EXPECT_TRUE(lun.restartSession());
    ESANASSession* session = lun.getSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(lun.getLocalSession(), session);
    // The session takes its ping support from the LUN's flags: 0x4 means none.
    EXPECT_FALSE(session->getPingSupport());
    ASSERT_TRUE(WaitUntil([&] { return lun.isConnected(); }, kPatientWait));
    EXPECT_EQ(lun.sendTMCmd("<TMCmd><CmdID>61</CmdID></TMCmd>", reply, status, false).GetCode(), 0u);
    // The unit's answer comes back whole, with its result and details in the record, and the
    // status is set to 0.
    EXPECT_EQ(reply, "<TMCmd><CmdID>61</CmdID><Result>8589934592</Result><ResultDetails>up 5 days</ResultDetails>"
                     "</TMCmd>");
    EXPECT_EQ(status, 0u);
    // The unit received the record exactly as it was passed to sendTMCmd.
    EXPECT_EQ(unit.Messages(sim::NASMatch::Type(kNetTMTMCmd)).back().Text(), "<TMCmd><CmdID>61</CmdID></TMCmd>");

    // A restart closes and opens the same session.
    EXPECT_TRUE(lun.restartSession());
    // The restart reuses the session object, so the unit accepts a second connection while the
    // creation trace stays at one.
    EXPECT_EQ(lun.getSession(), session);
    EXPECT_TRUE(WaitUntil([&] { return unit.ConnectionsAccepted() == 2 && lun.isConnected(); }, kPatientWait));
    EXPECT_EQ(trace.Count("ESANASLUN::restartSession - create new ESANASSession"), 1u);
}

}  // namespace
