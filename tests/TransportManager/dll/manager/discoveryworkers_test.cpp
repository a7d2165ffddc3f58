// The discovery workers: the SAN and multi-port queues (one entry per unit,
// its record replaced until its login thread takes it, dropped while it
// runs), the NAS queue (one record per caller), the models each worker acts
// on, and the roads from a simulated array's and NAS unit's call-back to a
// registered device whose status reaches a listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/manager/DiscoveryWorkerFactory.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/EMPAutoDiscoveryThread.h"
#include "TransportManager/dll/manager/IScsiAutoDiscoveryThread.h"
#include "TransportManager/dll/manager/MNASAutoDiscoveryThread.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TMShared/tmprefs.h"
#include "platform/Preferences.h"
#include "discovery_support.h"
#include "manager_support.h"
#include "pnp_support.h"
#include "shared/StringConversions.h"
#include "sim/SimMultiPortArray.h"
#include "sim/SimNASUnit.h"
#include "tests/common/StubDevice.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr uint32_t Address(uint8_t last) { return 0x7F006200u | last; }  // 127.0.98.x
// Login limits no test waits out: a unit on a busy machine may answer late.
constexpr MgmtLinkLimits kPatientLogin{30, 30, static_cast<int>(kPatientWait.count())};

// Builds a bare record of either record type: only the name, the first address and the content tag
// are set, and the caller picks the byte order of the address (htonl where a unit's own bytes are
// imitated).
template <class Record>
std::unique_ptr<Record> MakeRecord(const std::string& name, uint32_t address = 0, uint32_t content = 0)
{
    auto record = std::make_unique<Record>();
    // The copy is cut at the size of the name field, so a name as long as the field or longer
    // fills it whole and the field holds no terminator.
    std::memcpy(record->name, name.data(), std::min(name.size(), sizeof record->name));
    record->address1.mAddress = address;
    // value9 carries a number the test chooses, so the logins can tell which of two records with
    // the same name reached them.
    record->value9 = content;
    return record;
}

// A login that holds its thread until released and notes the content
// (value9) of each record it got.
class HeldLogins {
public:
    // Notes the record's content, then blocks the worker's login thread until Release; once
    // released, every later Login returns at once.
    void Login(uint32_t content)
    {
        std::unique_lock<std::mutex> lock(mLock);
        mSeen.push_back(content);
        mChanged.notify_all();
        // The predicate makes a Release that came before this wait, or a spurious wakeup, behave
        // correctly: the thread sleeps only while mReleased is false.
        mChanged.wait(lock, [this] { return mReleased; });
    }
    // One-way: nothing sets mReleased back, so a test releases once, at the point where it wants
    // every held login to end.
    void Release()
    {
        std::lock_guard<std::mutex> lock(mLock);
        mReleased = true;
        mChanged.notify_all();
    }
    // A copy taken under the lock, so a test can poll it with WaitUntil while login threads
    // append.
    std::vector<uint32_t> Seen()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mSeen;
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<uint32_t> mSeen;
    bool mReleased = false;
};

// ---------------------------------------------------------------------------
// SAN worker

TEST(SANDiscoveryWorker, ARecordReplacesTheQueuedOneAndIsDroppedWhileItsLoginRuns)
{
    // Captures trace messages for the rest of the test, so Count and Contains can check what the
    // worker logged.
    TraceCapture trace(UTrace::kTraceSimple);
    HeldLogins logins;
    IScsiAutoDiscoveryThread worker(
        [&logins](const _DiscoveryServerInfo& record) { logins.Login(record.value9); });
    const std::string name = "iqn.2004-01.com.example:q720i.dx0000001100002.mgmt";

    // The first record of a name queues a new entry and returns true.
    EXPECT_TRUE(worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>(name, 1, 1)));
    // The same name while the entry still waits: the record replaces the queued one and false
    // comes back, so the count stays 1 and "Adding info" is traced once.
    EXPECT_FALSE(worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>(name, 2, 2)));
    EXPECT_EQ(worker.QueuedCount(), 1u);
    EXPECT_EQ(trace.Count("IScsiAutoDiscoveryThread::AddDiscoveryInfo() - Adding info for " + name), 1u);

    // Starts a login for the waiting entry; the login blocks in HeldLogins, so the entry counts as
    // running until Release.
    worker.HandleTimeoutEvent();
    ASSERT_TRUE(WaitUntil([&] { return logins.Seen().size() == 1; }, kPatientWait));
    // Content 2 shows that the replacing record, not the first one, reached the login.
    EXPECT_THAT(logins.Seen(), ElementsAre(2u));

    // A name differs in any of its bytes; one beyond the text counts too.
    auto longer = MakeRecord<_DiscoveryServerInfo>(name, 3, 3);
    // The last byte of the name field, beyond the text and its terminator, makes this name differ
    // from the running one.
    longer->name[255] = 'x';
    // Same name as the running entry: the record is dropped and false returned.
    EXPECT_FALSE(worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>(name, 3, 3)));
    // A different name queues beside the running entry, so QueuedCount counts both, 2.
    EXPECT_TRUE(worker.AddDiscoveryInfo(std::move(longer)));
    EXPECT_EQ(worker.QueuedCount(), 2u);

    logins.Release();
    // After Release the running entry goes and the longer name's entry stays waiting: 1 left.
    ASSERT_TRUE(WaitUntil([&] { return worker.RunningLogins() == 0 && worker.QueuedCount() == 1; }, kPatientWait));
    worker.HandleTimeoutEvent();
    // The second tick logs into the longer name; with it done the queue is empty, and Seen holds 2
    // then 3.
    ASSERT_TRUE(WaitUntil([&] { return worker.RunningLogins() == 0 && worker.QueuedCount() == 0; }, kPatientWait));
    EXPECT_THAT(logins.Seen(), ElementsAre(2u, 3u));
    // Only the running entry's record is kept from changes: the same name
    // queues anew once the login is done.
    EXPECT_TRUE(worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>(name, 4, 4)));
}

// The worker is made by the agent through makeSANWorker, so turning discovery off goes the agent's
// way into the worker.
TEST(SANDiscoveryWorker, TurningAutomaticDiscoveryOffDropsTheQueueAndLetsTheRunningLoginEnd)
{
    TraceCapture trace(UTrace::kTraceSimple);
    discoverytest::Queued queued;
    NetDiscoveryAgent::Collaborators collaborators = discoverytest::Agent(queued);
    // A short period, so the worker's own ticks start the login soon after the record is queued.
    collaborators.timing.workerPeriod = 20;
    HeldLogins logins;
    // The factory keeps a pointer to the worker it made, so the test can drive the worker the
    // agent owns; atomic because the test thread reads what the factory wrote.
    std::atomic<IScsiAutoDiscoveryThread*> worker{nullptr};
    collaborators.makeSANWorker = [&]() -> std::unique_ptr<DiscoveryServerWorker> {
        auto made = std::make_unique<IScsiAutoDiscoveryThread>(
            [&logins](const _DiscoveryServerInfo& record) { logins.Login(record.value9); });
        worker = made.get();
        return made;
    };
    NetDiscoveryAgent agent(std::move(collaborators));
    ASSERT_NE(worker.load(), nullptr);
    // Turned on first so that the later false is a change.
    agent.EnableAutoDiscovery(true);

    worker.load()->AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("iqn.a.unit.one", 1, 1));
    ASSERT_TRUE(WaitUntil([&] { return logins.Seen().size() == 1; }, kPatientWait));
    // The worker's thread is told to end while the login runs: the next one
    // waits in the queue.
    worker.load()->EndThread(static_cast<unsigned>(kPatientWait.count()));
    worker.load()->AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("iqn.a.unit.two", 2, 2));
    // The running login's entry plus the newly queued one.
    EXPECT_EQ(worker.load()->QueuedCount(), 2u);

    agent.EnableAutoDiscovery(false);
    // Turning discovery off drops only what waits; the held login stays running until released.
    EXPECT_EQ(worker.load()->QueuedCount(), 0u);
    EXPECT_EQ(worker.load()->RunningLogins(), 1u);
    logins.Release();
    ASSERT_TRUE(WaitUntil([&] { return worker.load()->RunningLogins() == 0; }, kPatientWait));
    // Only content 1 was seen: the second unit's record was dropped before any tick reached it.
    EXPECT_THAT(logins.Seen(), ElementsAre(1u));
    // The running entry went with its thread (AddressSanitizer sees a leak
    // or a second delete).
}

// The agent admits call-backs only from addresses it was told about; this test checks that a
// record queued while its address was admitted is thrown away at the tick once the address no
// longer admits it.
TEST(SANDiscoveryWorker, ARecordWhoseAddressNoLongerAdmitsTheUnitIsThrownAwayBeforeItsLogin)
{
    TraceCapture trace(UTrace::kTraceSimple);
    discoverytest::Queued queued;
    NetDiscoveryAgent::Collaborators collaborators = discoverytest::Agent(queued);
    // So long that the worker never ticks on its own during the test; tick() below drives it.
    collaborators.timing.workerPeriod = 600000;  // the test ticks
    std::mutex lock;
    std::vector<std::string> loggedIn;
    std::atomic<IScsiAutoDiscoveryThread*> worker{nullptr};
    collaborators.makeSANWorker = [&]() -> std::unique_ptr<DiscoveryServerWorker> {
        auto made = std::make_unique<IScsiAutoDiscoveryThread>([&](const _DiscoveryServerInfo& record) {
            std::lock_guard<std::mutex> guard(lock);
            loggedIn.push_back(record.Name());
        });
        worker = made.get();
        return made;
    };
    NetDiscoveryAgent agent(std::move(collaborators));
    ASSERT_NE(worker.load(), nullptr);
    // One tick, then a wait until its logins have ended, so the next check sees their result.
    const auto tick = [&] {
        worker.load()->HandleTimeoutEvent();
        EXPECT_TRUE(WaitUntil([&] { return worker.load()->RunningLogins() == 0; }, kPatientWait));
    };
    // A copy under the lock, since the login threads append to loggedIn.
    const auto loggedInNow = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return loggedIn;
    };
    // A SAN unit sends its addresses last octet first.
    const auto callBack = [&](uint8_t last, const std::string& name) {
        // Connects from the unit's own address, so the agent sees the caller as 127.0.98.<last>
        // and admits it by the address it was told about.
        std::unique_ptr<NetSocket> caller = discoverytest::Call(Address(last), agent.GetDiscoveryPort());
        ASSERT_TRUE(caller);
        // The same address is given twice with port 3260, in the byte order a SAN unit uses.
        ASSERT_TRUE(discoverytest::SendAll(
            *caller, discoverytest::DiscoveryCallBack("TWXDPROP", name, kDiscoveryFlagPassOn,
                                                      discoverytest::LastOctetFirst(Address(last)), 3260,
                                                      discoverytest::LastOctetFirst(Address(last)), 3260)));
    };
    const std::string one = "iqn.2004-01.com.example:q720i.dx0000001100081.mgmt";
    const std::string two = "iqn.2004-01.com.example:q720i.dx0000001100082.mgmt";
    // The prefix the worker traces for a record dropped at the tick; each expected message adds
    // the name and the reason.
    const std::string kThrownAway = "IScsiAutoDiscoveryThread::HandleTimeoutEvent() - Throwing away info for ";

    // Both addresses must be admitted before their call-backs, or the agent would not queue them.
    ASSERT_TRUE(agent.DiscoverDevice("127.0.98.81", true).IsSuccess());
    ASSERT_TRUE(agent.DiscoverDevice("127.0.98.82", true).IsSuccess());
    callBack(81, one);
    callBack(82, two);
    // Each call-back queues one entry, since the names differ.
    ASSERT_TRUE(WaitUntil([&] { return worker.load()->QueuedCount() == 2; }, kPatientWait));

    // Disabling an address drops what it admitted, and only that.
    ASSERT_TRUE(agent.DisableDevice("127.0.98.81").IsSuccess());
    EXPECT_EQ(worker.load()->QueuedCount(), 1u);
    EXPECT_TRUE(
        trace.Contains("NetDiscoveryAgent::DropQueuedDiscoveries() - Throwing away 1 queued discoveries from 127.0.98.81"));
    // A call-back admitted just before the change and queued after it is
    // asked about again at the tick.
    worker.load()->AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>(one, htonl(Address(81))),
                                    {Address(81), Address(81)});
    // At this tick the .81 record is thrown away and only the .82 unit is logged into.
    tick();
    EXPECT_THAT(loggedInNow(), ElementsAre(two));
    EXPECT_EQ(trace.Count(kThrownAway + one + ", its address is not admitted"), 1u);

    // The same for a forgotten address, and for a unit that automatic
    // discovery let in before it was turned off.
    callBack(82, two);
    ASSERT_TRUE(WaitUntil([&] { return worker.load()->QueuedCount() == 1; }, kPatientWait));
    ASSERT_TRUE(agent.ForgetDevice("127.0.98.82").IsSuccess());
    EXPECT_EQ(worker.load()->QueuedCount(), 0u);
    // Toggling on then off makes the address count as one let in by automatic discovery that is
    // now off; the record slipped in after must still be thrown away.
    agent.EnableAutoDiscovery(true);
    agent.EnableAutoDiscovery(false);
    worker.load()->AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>(two, htonl(Address(82))),
                                    {Address(82), Address(82)});
    tick();
    EXPECT_THAT(loggedInNow(), ElementsAre(two));
    EXPECT_EQ(trace.Count(kThrownAway + two + ", its address is not admitted"), 1u);
    // Still admitted: logged into.
    agent.EnableAutoDiscovery(true);
    // With automatic discovery on, .82 is admitted again, so the same record leads to a second
    // login.
    worker.load()->AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>(two, htonl(Address(82))),
                                    {Address(82), Address(82)});
    tick();
    EXPECT_THAT(loggedInNow(), ElementsAre(two, two));
}

// Both logins start at one tick and block; the release comes 100 ms later from another thread, so
// reset() returns only after the worker waited for both.
TEST(SANDiscoveryWorker, DeletingTheWorkerWaitsForItsRunningLogins)
{
    HeldLogins logins;
    auto worker = std::make_unique<IScsiAutoDiscoveryThread>(
        [&logins](const _DiscoveryServerInfo& record) { logins.Login(record.value9); });
    worker->AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("iqn.a.unit.one", 1, 7));
    worker->AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("iqn.a.unit.two", 1, 8));
    worker->HandleTimeoutEvent();
    // Two seen logins show that the worker runs one login per entry side by side.
    ASSERT_TRUE(WaitUntil([&] { return logins.Seen().size() == 2; }, kPatientWait));
    std::thread release([&logins] {
        std::this_thread::sleep_for(100ms);
        logins.Release();
    });
    // Destroys the worker while both logins still block.
    worker.reset();
    release.join();
    EXPECT_EQ(logins.Seen().size(), 2u);
}

// ---------------------------------------------------------------------------
// Multi-port worker

struct ArrayRegistry {
    // Guards looked and added, which the worker's login threads write.
    std::mutex lock;
    std::vector<std::wstring> looked;
    std::vector<std::wstring> added;
    // What findDevice answers for any id; null means the array is not registered.
    ESADevice* existing = nullptr;

    EMPAutoDiscoveryThread::Collaborators Collaborators()
    {
        EMPAutoDiscoveryThread::Collaborators collaborators;
        // Records each id asked about, so a test can check the lookup by serial number.
        collaborators.findDevice = [this](const std::wstring& id) {
            std::lock_guard<std::mutex> guard(lock);
            looked.push_back(id);
            return existing;
        };
        // Takes the device and deletes it: the test keeps only the id, and nothing stays
        // registered.
        collaborators.addDevice = [this](ESADevice* device, const std::wstring& id) {
            std::lock_guard<std::mutex> guard(lock);
            added.push_back(id);
            delete device;
        };
        // Patient login limits, so a slow simulated array is not given up on early.
        collaborators.link.login = kPatientLogin;
        return collaborators;
    }
    std::vector<std::wstring> Looked()
    {
        std::lock_guard<std::mutex> guard(lock);
        return looked;
    }
};

// A simulated array of the model and unit number, serving at the address.
struct SimArray {
    // Members are built in their declaration order: the serial reads the unit's snapshot, the
    // array runs the unit, and started holds whether it serves at the address; reordering the
    // fields would break these.
    SimArray(int productId, unsigned unitNumber, uint32_t address)
        : unit(sim::SimMultiPortArray::Model(productId, unitNumber, address)),
          serial(unit.Snapshot().mSerial),
          array(unit),
          started(array.Start(address))
    {
    }
    // Quick heartbeats, and a call-back naming the addresses after each
    // announcement.
    bool CallsBack(const std::vector<uint32_t>& addresses)
    {
        // Heartbeats every 100 ms, so call-backs come soon after the array is asked.
        array.SetHeartbeatPeriod(100);
        sim::ArrayCallBack callBack;
        callBack.mAddresses = addresses;
        // The count the call-back carries; a list longer than 255 would be cut by the cast.
        callBack.mAddressCount = static_cast<uint8_t>(addresses.size());
        array.SetCallBack(callBack);
        // True when the array began answering announcements with the call-back.
        return array.StartDiscovery();
    }

    sim::SimulatedUnit unit;
    const std::string serial;
    sim::SimMultiPortArray array;
    const bool started;
};

// Builds a multi-port record whose count and addresses are set apart, so a test can give a count
// that differs from the list (0 with three addresses, say).
std::unique_ptr<_NetServerInfoZarn> ArrayRecord(const std::string& serial, uint8_t count,
                                               std::vector<uint32_t> addresses)
{
    auto record = MakeRecord<_NetServerInfoZarn>(serial);
    record->addressCount = count;
    // At most four address fields: a list longer than four would write past this array.
    _NetAddress* fields[] = {&record->address1, &record->address2, &record->address3, &record->address4};
    for (size_t i = 0; i < addresses.size(); ++i)
        *fields[i] = _NetAddress{addresses[i], 5001};
    return record;
}

// Checks which records the multi-port worker logs into and in what order of addresses; a record it
// refuses leaves the queue at the tick without a login thread or a lookup.
TEST(MultiPortDiscoveryWorker, OnlyArrayModelsNotYetRegisteredAreLoggedIntoFromTheLastAddressOn)
{
    TraceCapture trace(UTrace::kTraceSimple);
    ArrayRegistry registry;
    EMPAutoDiscoveryThread worker(registry.Collaborators());
    const std::vector<uint32_t> nobody = {Address(1), Address(2), Address(3), Address(4)};
    // The trace for a record of a model the worker does not handle.
    const char* const kWrongModel = "EMPAutoDiscoveryThread::HandleTimeoutEvent() - Not a K3300i and Q730i";

    // Product id 11: removed at once, no login thread.
    EXPECT_TRUE(worker.AddDiscoveryInfo(ArrayRecord("DX0000000B00001", 4, nobody)));
    EXPECT_TRUE(trace.Contains("NetDiscoveryThread::ProcessZarnInfo() - Adding info for DX0000000B00001"));
    worker.HandleTimeoutEvent();
    EXPECT_EQ(worker.QueuedCount(), 0u);
    EXPECT_EQ(worker.RunningLogins(), 0u);
    EXPECT_EQ(trace.Count(kWrongModel), 1u);
    // No lookup either: the refusal comes before the registry is asked.
    EXPECT_TRUE(registry.Looked().empty());

    // A record's address count and the addresses the worker tries, in order.
    struct Case {
        uint8_t count;
        std::vector<std::string> tried;
    };
    // Count 4 tries addresses 4 down to 1; count 3 tries 3 down to 1; count 0 tries as count 3
    // does.
    const Case cases[] = {
        {4, {"4...", "3...", "2...", "1..."}},
        {3, {"3...", "2...", "1..."}},
        {0, {"3...", "2...", "1..."}},
    };
    const std::string kTrying = "EMPAutoDiscoveryThread::ProcessLogin - Trying address ";
    for (const Case& c : cases) {
        // Trace lines from earlier rounds are skipped, so each case compares only its own
        // attempts.
        const size_t before = trace.MessagesStartingWith(kTrying).size();
        // Nobody answers at any address: nothing is registered and the
        // entry goes, so the next call-back queues the array again.
        EXPECT_TRUE(worker.AddDiscoveryInfo(ArrayRecord("DX0000001000007", c.count, nobody)));
        worker.HandleTimeoutEvent();
        ASSERT_TRUE(WaitUntil([&] { return worker.QueuedCount() == 0 && worker.RunningLogins() == 0; }, kPatientWait));
        std::vector<std::string> tried;
        const std::vector<std::string> messages = trace.MessagesStartingWith(kTrying);
        for (size_t i = before; i < messages.size(); ++i)
            tried.push_back(messages[i].substr(kTrying.size()));
        // Cast so the count prints as a number, not as a character.
        EXPECT_EQ(tried, c.tried) << int(c.count);
        EXPECT_TRUE(trace.Contains("EMPAutoDiscoveryThread::ProcessLogin - Device with ID DX0000001000007 not found "
                                   "in the collection.  Adding it."));
    }
    // No address answered in any case, so addDevice was never called.
    EXPECT_TRUE(registry.added.empty());

    // Already registered under its serial number: left alone.
    testsupport::StubDevice present;
    // findDevice now answers a device, so the worker must stop before any login.
    registry.existing = &present;
    const size_t triedBefore = trace.Count(kTrying);
    EXPECT_TRUE(worker.AddDiscoveryInfo(ArrayRecord("DX0000001000007", 4, nobody)));
    worker.HandleTimeoutEvent();
    ASSERT_TRUE(WaitUntil([&] { return worker.QueuedCount() == 0 && worker.RunningLogins() == 0; }, kPatientWait));
    EXPECT_EQ(registry.Looked().back(), L"DX0000001000007");
    // No new "Trying" lines: no address was tried for a registered array.
    EXPECT_EQ(trace.Count(kTrying), triedBefore);
    EXPECT_TRUE(registry.added.empty());
    // Still one refusal: the registered array is of a handled model.
    EXPECT_EQ(trace.Count(kWrongModel), 1u);
}

// The array accepts the management login but refuses the device's heartbeat login, so registration
// fails after the worker connected.
TEST(MultiPortDiscoveryWorker, AnArrayWhoseHeartbeatRefusesTheLoginIsNotRegistered)
{
    TraceCapture trace(UTrace::kTraceSimple);
    SimArray simArray(16, 7, Address(10));
    ASSERT_TRUE(simArray.started);
    const std::string& serial = simArray.serial;
    sim::SimMultiPortArray& array = simArray.array;
    // The reply the array gives to a heartbeat login; the test only needs it refused.
    array.SetHeartbeatLoginReply(sim::ArrayLoginReply{0x80, 1, true});

    ArrayRegistry registry;
    EMPAutoDiscoveryThread::Collaborators collaborators = registry.Collaborators();
    // Devices with patient heartbeat logins, so the refusal, not a timeout, ends the attempt.
    collaborators.makeDevice = [](const _NetServerInfoZarn& record) {
        ESAMPDevice::Collaborators quick;
        quick.heartbeat.login = kPatientLogin;
        return std::make_unique<ESAMPDevice>(&record, quick);
    };
    EMPAutoDiscoveryThread worker(std::move(collaborators));
    EXPECT_TRUE(worker.AddDiscoveryInfo(ArrayRecord(serial, 3, {Address(10), Address(11), Address(12)})));
    worker.HandleTimeoutEvent();
    ASSERT_TRUE(WaitUntil([&] { return worker.QueuedCount() == 0 && worker.RunningLogins() == 0; }, kPatientWait));
    // At least one management connection shows that the worker did log in before the device
    // failed.
    EXPECT_GE(array.ManagementConnections(), 1u);
    EXPECT_TRUE(trace.Contains("EMPAutoDiscoveryThread::ProcessLogin - Trying address 1..."));
    EXPECT_TRUE(registry.added.empty());
    // The entry is gone, so the same array queues anew.
    EXPECT_TRUE(worker.AddDiscoveryInfo(ArrayRecord(serial, 3, {Address(10), Address(11), Address(12)})));
}

// Admission is asked twice: at the tick, and again before the device is made; the second answer is
// no.
TEST(MultiPortDiscoveryWorker, AnArrayWhoseAddressIsDisabledDuringItsLoginIsNotRegistered)
{
    TraceCapture trace(UTrace::kTraceSimple);
    SimArray simArray(28, 9, Address(14));
    ASSERT_TRUE(simArray.started);
    const std::string& serial = simArray.serial;

    ArrayRegistry registry;
    std::atomic<int> made{0};
    EMPAutoDiscoveryThread::Collaborators collaborators = registry.Collaborators();
    // Counts devices made: none may be made once admission is withdrawn.
    collaborators.makeDevice = [&made](const _NetServerInfoZarn& record) {
        ++made;
        return std::make_unique<ESAMPDevice>(&record);
    };
    EMPAutoDiscoveryThread worker(std::move(collaborators));
    // Admitted at the tick; the address is disabled while the login runs.
    std::atomic<int> asked{0};
    // The admission check gets the addresses the record was queued with.
    worker.SetAdmission([&asked](const std::vector<uint32_t>& admittedBy) {
        EXPECT_THAT(admittedBy, ElementsAre(Address(14), Address(15), Address(16)));
        // True on the first ask only: admitted at the tick, refused during the login.
        return ++asked == 1;
    });
    EXPECT_TRUE(worker.AddDiscoveryInfo(ArrayRecord(serial, 3, {Address(14), Address(15), Address(16)}),
                                        {Address(14), Address(15), Address(16)}));
    worker.HandleTimeoutEvent();
    ASSERT_TRUE(WaitUntil([&] { return worker.QueuedCount() == 0 && worker.RunningLogins() == 0; }, kPatientWait));
    EXPECT_GE(simArray.array.ManagementConnections(), 1u);
    // Exactly two asks, the tick and the check inside the login.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(made.load(), 0);
    EXPECT_TRUE(registry.added.empty());
    EXPECT_TRUE(trace.Contains("EMPAutoDiscoveryThread::ProcessLogin - Throwing away info for " + serial +
                               ", its address is not admitted"));
}

// ---------------------------------------------------------------------------
// NAS worker

struct NASRegistry {
    // What addLUN received, one element per call, in call order.
    std::vector<std::wstring> lunIDs;
    std::vector<int> kinds;
    std::vector<std::pair<_NetAddress, _NetAddress>> addresses;
    std::vector<bool> pings;
    // What findDevice answers for any id; null means the unit is not registered.
    ESADevice* existing = nullptr;
    // What addLUN returns, so a test can make adding fail.
    TWXError answer{kTWXSuccess};

    MNASAutoDiscoveryThread::Collaborators Collaborators()
    {
        MNASAutoDiscoveryThread::Collaborators collaborators;
        collaborators.findDevice = [this](const std::wstring&) { return existing; };
        // Takes ownership of the LUN and records its id, addresses and ping support when it is a
        // NAS LUN; a LUN of another type fails the test.
        collaborators.addLUN = [this](ESALUN* lun, int kind) {
            std::unique_ptr<ESALUN> owned(lun);
            auto* nas = dynamic_cast<ESANASLUN*>(lun);
            EXPECT_NE(nas, nullptr);
            if (nas) {
                lunIDs.push_back(nas->getLUNID());
                _NetAddress notify;
                _NetAddress command;
                nas->getNotifyAddress(notify);
                nas->getCommandAddress(command);
                addresses.emplace_back(notify, command);
                pings.push_back(nas->getPingSupport());
            }
            kinds.push_back(kind);
            return answer;
        };
        return collaborators;
    }
};

// The NAS worker keeps one record per calling address, whatever the name; the tick turns each
// handled record into a LUN unless a NAS device of that id is already present.
TEST(NASDiscoveryWorker, OneRecordPerCallerBecomesALUNOfANASModelNotYetPresent)
{
    TraceCapture trace(UTrace::kTraceSimple);
    NASRegistry registry;
    MNASAutoDiscoveryThread worker(registry.Collaborators());

    auto first = MakeRecord<_DiscoveryServerInfo>("DX0000001A00001", Address(20));
    auto second = MakeRecord<_DiscoveryServerInfo>("DX0000001A00002", Address(20));
    // The second record differs in ports and flags, so the LUN shows which record was kept.
    second->address1.mPort = 7000;
    second->address2 = _NetAddress{Address(20), 7001};
    second->flags = kDiscoveryFlagPassOn | kDiscoveryFlagPing;
    EXPECT_TRUE(worker.AddDiscoveryInfo(std::move(first)));
    // Same caller, Address(20), and a different name: the second record replaces the first and
    // false comes back.
    EXPECT_FALSE(worker.AddDiscoveryInfo(std::move(second)));
    EXPECT_EQ(worker.QueuedCount(), 1u);
    EXPECT_TRUE(trace.Contains("MNASAutoDiscoveryThread::AddDiscoveryInfo() - Adding UnitID DX0000001A00001"));
    // Another caller queues a record of its own; product id 8 is no NAS.
    EXPECT_TRUE(worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("DX0000000800001", Address(21))));

    // Handled within this call: the checks below follow with no wait.
    worker.HandleTimeoutEvent();
    EXPECT_EQ(worker.QueuedCount(), 0u);
    // Only the kept record became a LUN, its id the name in lower case.
    ASSERT_THAT(registry.lunIDs, ElementsAre(L"dx0000001a00002"));
    EXPECT_THAT(registry.kinds, ElementsAre(1));
    EXPECT_EQ(uint32_t(registry.addresses[0].first.mAddress), Address(20));
    EXPECT_EQ(uint16_t(registry.addresses[0].first.mPort), 7000);
    EXPECT_EQ(uint16_t(registry.addresses[0].second.mPort), 7001);
    // kDiscoveryFlagPing on the kept record turned on the LUN's ping support.
    EXPECT_THAT(registry.pings, ElementsAre(true));
    EXPECT_TRUE(trace.Contains("MNASAutoDiscoveryThread::HandleTimeoutEvent() - Adding device with ID dx0000001a00002"));
    // The record from Address(21) is of a model the worker ignores; the trace names it.
    EXPECT_TRUE(trace.Contains(
        "MNASAutoDiscoveryThread::HandleTimeoutEvent - Ignoring NAS product with ID 8 (dx0000000800001)"));

    // Present as a NAS device: no new LUN. Present as another kind: a LUN.
    ESANASDevice nasDevice;
    // findDevice answers a NAS device, so no LUN is added.
    registry.existing = &nasDevice;
    worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("DX0000001A00002", Address(20)));
    worker.HandleTimeoutEvent();
    EXPECT_EQ(registry.lunIDs.size(), 1u);
    testsupport::StubDevice other;
    // A device of another type counts as not present: a LUN is added, and addLUN's error is
    // traced.
    registry.existing = &other;
    registry.answer = TWXError(1);
    worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("DX0000001A00002", Address(20)));
    worker.HandleTimeoutEvent();
    EXPECT_EQ(registry.lunIDs.size(), 2u);
    EXPECT_TRUE(trace.Contains(
        "MNASAutoDiscoveryThread::HandleTimeoutEvent() - Failed to add the LUN for device dx0000001a00002"));

    // Turning discovery off drops what waits.
    worker.AddDiscoveryInfo(MakeRecord<_DiscoveryServerInfo>("DX0000001A00003", Address(22)));
    // Drops the queued record, so the next tick adds nothing.
    worker.ClearDiscoveries();
    worker.HandleTimeoutEvent();
    EXPECT_EQ(registry.lunIDs.size(), 2u);
}

// ---------------------------------------------------------------------------
// From the call-back to the registry

class DiscoveryRoad : public ::testing::Test {
protected:
    // Builds a transport manager whose registry makes an agent with the real workers, wraps their
    // factories to note what they made, and starts the registry's thread.
    void Make(DiscoveryWorkerOptions options)
    {
        mManager = std::make_unique<ESATransportManager>(pnptest::ServiceCollaborators(
            mTree, 50, [this, options](PNPManager::Collaborators& pnp) {
                // The registry makes its agent through this factory, so the agent's workers see
                // the registry.
                pnp.makeDiscoveryAgent = [this, options](PNPManager& registry) {
                    NetDiscoveryAgent::Collaborators agent = discoverytest::Agent(mQueued);
                    // Set before Make; a fixture that ticks itself sets a long period first.
                    agent.timing.workerPeriod = mWorkerPeriod;
                    InstallDiscoveryWorkers(registry, agent, options);
                    // The workers made, for a test that ticks them itself.
                    agent.makeNASWorker = [this, make = agent.makeNASWorker] {
                        std::unique_ptr<DiscoveryServerWorker> worker = make();
                        // The wrapper notes the worker and hands on the same one; the agent owns
                        // it.
                        mNASWorker = dynamic_cast<MNASAutoDiscoveryThread*>(worker.get());
                        return worker;
                    };
                    agent.makeMultiPortWorker = [this, make = agent.makeMultiPortWorker] {
                        std::unique_ptr<NetServerZarnWorker> worker = make();
                        mArrayWorker = dynamic_cast<EMPAutoDiscoveryThread*>(worker.get());
                        return worker;
                    };
                    return std::make_unique<NetDiscoveryAgent>(std::move(agent));
                };
            }));
        mManager->addListener(&mListener);
        mRegistry = dynamic_cast<PNPManager*>(mManager->getPNPManager());
        ASSERT_NE(mRegistry, nullptr);
        // The registry makes its agent as its thread starts.
        ASSERT_TRUE(mRegistry->Start(5000, PNPManager::kThreadName, true));
        ASSERT_NE(mRegistry->GetDiscoveryAgent(), nullptr);
        // Off, so only addresses a test names are admitted.
        mRegistry->GetDiscoveryAgent()->EnableAutoDiscovery(false);
    }
    // The listener is removed before the manager goes, so no event reaches it while the fixture's
    // members are destroyed.
    void TearDown() override
    {
        if (mManager)
            mManager->removeListener(&mListener);
        mManager.reset();
    }
    // Arrays whose devices beat and poll quickly; no limit of their links is
    // waited out.
    static DiscoveryWorkerOptions QuickArrays()
    {
        DiscoveryWorkerOptions options;
        options.link.login = kPatientLogin;
        options.makeArrayDevice = [](const _NetServerInfoZarn& record) {
            ESAMPDevice::Collaborators quick;
            quick.heartbeat.login = kPatientLogin;
            quick.heartbeat.heartbeatMilliseconds = static_cast<int>(kPatientWait.count());
            quick.heartbeatPeriod = 100;
            auto device = std::make_unique<ESAMPDevice>(&record, quick);
            ESADevice::Timing timing;
            timing.pollPeriod = 50;
            device->SetTiming(timing);
            return device;
        };
        return options;
    }
    // Whether a document the listener got holds the text (or the other one).
    bool Reported(const std::string& text, const std::string& orText = std::string())
    {
        return WaitUntil(
            [&] {
                for (const std::string& document : mListener.Documents())
                    if (document.find(text) != std::string::npos ||
                        (!orText.empty() && document.find(orText) != std::string::npos))
                        return true;
                return false;
            },
            kPatientWait);
    }

    // Declared first so it is built before, and destroyed after, every member that traces.
    TraceCapture mTrace{UTrace::kTraceSimple};
    platform::RegistryTree mTree;
    discoverytest::Queued mQueued;
    // Ticking period of the workers in milliseconds; read by Make.
    unsigned mWorkerPeriod = 50;
    std::atomic<MNASAutoDiscoveryThread*> mNASWorker{nullptr};
    std::atomic<EMPAutoDiscoveryThread*> mArrayWorker{nullptr};
    // Built before the listener that writes into it.
    std::shared_ptr<managertest::EventLog> mEvents = std::make_shared<managertest::EventLog>();
    managertest::RecordingListener mListener{"client", mEvents};
    // Declared after the listener, so on destruction the manager goes first.
    std::unique_ptr<ESATransportManager> mManager;
    PNPManager* mRegistry = nullptr;
};

// The array serves only at Address(40), the first of four addresses in its call-back; the worker
// tries them from the fourth down, and only the first answers.
TEST_F(DiscoveryRoad, AnArrayThatCallsBackIsLoggedIntoAtItsFirstWorkingAddressAndRegistered)
{
    SimArray simArray(28, 3, Address(40));
    ASSERT_TRUE(simArray.started);
    // The array calls back with all four addresses; only the first serves.
    ASSERT_TRUE(simArray.CallsBack({Address(40), Address(41), Address(42), Address(43)}));
    const std::string& serial = simArray.serial;

    Make(QuickArrays());
    // Admits the array's address; its next call-back reaches the multi-port worker.
    ASSERT_TRUE(mRegistry->GetDiscoveryAgent()->DiscoverDevice("127.0.98.40", true).IsSuccess());

    const std::wstring id = toWideString(serial);
    ASSERT_TRUE(WaitUntil([&] { return mManager->getESADevice(id) != nullptr; }, kPatientWait));
    auto* device = dynamic_cast<ESAMPDevice*>(mManager->getESADevice(id));
    ASSERT_NE(device, nullptr);
    // The management server is at Address(40), the first address, after three failed tries.
    EXPECT_EQ(uint32_t(device->getMgmtServer()->GetIPAddress()), Address(40));
    EXPECT_TRUE(Reported("<mSerial>" + serial + "</mSerial>"));
    std::vector<std::string> tried;
    for (const std::string& message : mTrace.MessagesStartingWith("EMPAutoDiscoveryThread::ProcessLogin - Trying"))
        tried.push_back(message);
    ASSERT_GE(tried.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(tried.begin(), tried.begin() + 4),
                ElementsAre("EMPAutoDiscoveryThread::ProcessLogin - Trying address 4...",
                            "EMPAutoDiscoveryThread::ProcessLogin - Trying address 3...",
                            "EMPAutoDiscoveryThread::ProcessLogin - Trying address 2...",
                            "EMPAutoDiscoveryThread::ProcessLogin - Trying address 1..."));
}

// The NAS unit's call-back goes from the agent through the NAS worker to a registered device, and
// its status reaches the listener.
TEST_F(DiscoveryRoad, ANASUnitThatCallsBackBecomesANASDeviceThatReportsItsStatus)
{
    sim::SimNASUnit unit("DX0000001A00001");
    ASSERT_TRUE(unit.Start(Address(50)));
    ASSERT_TRUE(unit.StartDiscovery());
    Make({});
    ASSERT_TRUE(mRegistry->GetDiscoveryAgent()->DiscoverDevice("127.0.98.50", true).IsSuccess());

    // The device id is the unit's name in lower case.
    ASSERT_TRUE(WaitUntil([&] { return mManager->getESADevice(L"dx0000001a00001") != nullptr; }, kPatientWait));
    auto* device = dynamic_cast<ESANASDevice*>(mManager->getESADevice(L"dx0000001a00001"));
    ASSERT_NE(device, nullptr);
    // Either case of the serial, since the status document may carry it either way.
    EXPECT_TRUE(Reported("A00001</mSerial>", "a00001</mSerial>"));
    EXPECT_TRUE(mTrace.Contains("MNASAutoDiscoveryThread::HandleTimeoutEvent() - Adding device with ID dx0000001a00001"));
    // Later call-backs of the unit find its device.
    const size_t added = mTrace.Count("MNASAutoDiscoveryThread::HandleTimeoutEvent() - Adding device with ID");
    // Three more call-backs, and 200 ms for ticks every 50 ms, without a second "Adding device":
    // the present device is found.
    ASSERT_TRUE(unit.Discovery().WaitForCallBacks(3, static_cast<unsigned>(kPatientWait.count())));
    UThread::Sleep(200);
    EXPECT_EQ(mTrace.Count("MNASAutoDiscoveryThread::HandleTimeoutEvent() - Adding device with ID"), added);
}


// ---------------------------------------------------------------------------
// A unit taken away with its manual address

// Units found at a manual address that is then disabled, found again and
// forgotten, each time while their next call-back waits in the worker's
// queue (a registered unit is still announced to). The workers tick only
// when the test ticks them; the settings live in memory.
class ManualAddressRoad : public DiscoveryRoad {
protected:
    // One unit as the test drives it.
    struct Unit {
        // Wide text, as the registry's manual-address calls take it.
        std::wstring address;  // its manual address
        std::string id;        // its device's id
        std::function<void(bool)> answer;  // whether it answers announcements
        std::function<size_t()> queued;    // its worker's queue
        // One tick of its worker; a login it started has ended.
        std::function<void()> tick;
        // A call-back admitted just before the change and queued after it.
        std::function<void()> slip;
        std::string thrownAway;  // the worker's trace when that call-back goes
    };

    // The workers never tick on their own; tick() drives them, and Make reads this period.
    ManualAddressRoad() { mWorkerPeriod = 600000; }
    // Restores the preferences store swapped in by mPreviousStore's initialiser.
    ~ManualAddressRoad() override { TMPrefs::SetStore(mPreviousStore); }

    size_t Lines(const std::string& start)
    {
        // Counts the listener's event lines that start with the given text.
        size_t count = 0;
        for (const std::string& line : mEvents->Lines())
            count += line.rfind(start, 0) == 0 ? 1 : 0;
        return count;
    }
    // The manual list, one "tag ESAID=... Enabled=..." text per address.
    std::vector<std::string> ManualList()
    {
        // Reads the manual list the registry answers with and renders each entry as "tag ESAID=...
        // Enabled=...".
        TMCmd reply(TMCmd::eCmdGetManualDiscoveryIPList);
        EXPECT_EQ(mRegistry->GetManualDiscoveryIPList(reply), kTWXSuccess);
        const TMCmd& answer = reply;
        const UXMLNode details = answer["ResultDetails"];
        std::vector<std::string> entries;
        for (int i = 0; i < details.GetChildCount(); ++i) {
            const UXMLNode entry = details[i];
            entries.push_back(entry.GetTagName() + " ESAID=" + entry["ESAID"].GetNodeText() +
                              " Enabled=" + entry["Enabled"].GetNodeText());
        }
        return entries;
    }

    // Takes the address, lets the unit register through its worker and
    // waits until its next call-back waits; then the unit falls silent.
    void Found(const Unit& unit)
    {
        // Updates seen before, so the wait below needs one newer update.
        const size_t updates = Lines("client: ESAUpdated(" + unit.id);
        unit.answer(true);
        ASSERT_EQ(mRegistry->AddManualIPDiscovery(unit.address, true), kTWXSuccess);
        // The call-back after adding the address queues exactly one entry.
        ASSERT_TRUE(WaitUntil([&] { return unit.queued() == 1; }, kPatientWait));
        unit.tick();
        ASSERT_TRUE(WaitUntil([&] { return Lines("client: ESAUpdated(" + unit.id) > updates; }, kPatientWait));
        // The unit, now registered, is still announced to, so its next call-back waits again.
        ASSERT_TRUE(WaitUntil([&] { return unit.queued() == 1; }, kPatientWait));
        unit.answer(false);
        // A call-back already on its way joins the waiting one.
        UThread::Sleep(200);
        ASSERT_EQ(unit.queued(), 1u);
    }
    // After the address was disabled or forgotten (the times-th change):
    // the unit is gone with its removal pushed, and stays away, unpushed,
    // through several ticks.
    void KeptAway(const Unit& unit, size_t times, size_t removalsBefore)
    {
        // After the change the device is gone, the waiting entry was dropped by the agent and a
        // removal reached the listener; a record slipped in then is thrown away at the tick and
        // brings no update.
        const std::wstring id = toWideString(unit.id);
        EXPECT_EQ(mManager->getESADevice(id), nullptr);
        EXPECT_EQ(unit.queued(), 0u);
        // Drops are counted over both changes, so the first change expects 1 and the second 2.
        EXPECT_EQ(mTrace.Count("NetDiscoveryAgent::DropQueuedDiscoveries() - Throwing away 1 queued discoveries "
                               "from " +
                               toNarrowString(unit.address)),
                  times);
        ASSERT_TRUE(WaitUntil([&] { return Lines("client: ESARemoved(" + unit.id) > removalsBefore; }, kPatientWait));
        const size_t updates = Lines("client: ESAUpdated(" + unit.id);
        unit.slip();
        // Several ticks, so a record that came back would show as a device or an update.
        for (int tick = 0; tick < 3; ++tick)
            unit.tick();
        UThread::Sleep(300);
        EXPECT_EQ(mManager->getESADevice(id), nullptr);
        EXPECT_EQ(unit.queued(), 0u);
        // One thrown-away record per change: the slip's, so the count matches times.
        EXPECT_EQ(mTrace.Count(unit.thrownAway), times);
        EXPECT_EQ(Lines("client: ESAUpdated(" + unit.id), updates);
    }
    void DisabledThenForgotten(const Unit& unit)
    {
        // The tag the registry gives the address's entry in the manual list.
        const std::string tag = "IP" + toNarrowString(unit.address);
        const std::string removed = "client: ESARemoved(" + unit.id;
        ASSERT_NO_FATAL_FAILURE(Found(unit));
        EXPECT_THAT(ManualList(), ElementsAre(tag + " ESAID=" + unit.id + " Enabled=1"));

        size_t removals = Lines(removed);
        // Disabling keeps the entry in the list with an empty ESAID and Enabled=0.
        ASSERT_EQ(mRegistry->AddManualIPDiscovery(unit.address, false), kTWXSuccess);
        ASSERT_NO_FATAL_FAILURE(KeptAway(unit, 1, removals));
        EXPECT_THAT(ManualList(), ElementsAre(tag + " ESAID= Enabled=0"));

        // Found again at the disabled address, then forgotten, which removes the entry from the
        // list.
        ASSERT_NO_FATAL_FAILURE(Found(unit));
        removals = Lines(removed);
        ASSERT_EQ(mRegistry->RemoveManualIPDiscovery(unit.address), kTWXSuccess);
        ASSERT_NO_FATAL_FAILURE(KeptAway(unit, 2, removals));
        EXPECT_THAT(ManualList(), ::testing::IsEmpty());
    }

    // Swaps in a store kept in memory when the fixture is built, and keeps the previous one for
    // the destructor.
    std::shared_ptr<platform::PreferencesStore> mPreviousStore =
        TMPrefs::SetStore(std::make_shared<platform::MemoryPreferences>());
};

TEST_F(ManualAddressRoad, ANASUnitWhoseAddressIsDisabledOrForgottenDoesNotComeBackFromItsQueue)
{
    sim::SimNASUnit nas("DX0000001A00061");
    ASSERT_TRUE(nas.Start(Address(60)));
    ASSERT_TRUE(nas.StartDiscovery());
    // The manual address is taken where a unit answers.
    NetSocket iscsi;
    // Something must answer at the unit's address on 3260 for the manual address to be taken.
    ASSERT_TRUE(iscsi.Listen(Address(60), 3260, 4));
    Make({});

    Unit unit;
    unit.address = L"127.0.98.60";
    unit.id = "dx0000001a00061";
    // Turns the unit's answers to announcements on or off through its call-back script.
    unit.answer = [&nas](bool on) {
        sim::CallBackScript script;
        script.mAnswer = on;
        nas.Discovery().SetScript(script);
    };
    unit.queued = [this] { return mNASWorker.load()->QueuedCount(); };
    unit.tick = [this] { mNASWorker.load()->HandleTimeoutEvent(); };
    // A record as the unit sends it, with its notify and command ports, queued as admitted by
    // Address(60).
    unit.slip = [this, &nas] {
        auto record = MakeRecord<_DiscoveryServerInfo>("DX0000001A00061", Address(60));
        record->address1.mPort = nas.NotifyPort();
        record->address2 = _NetAddress{Address(60), nas.Port()};
        record->flags = kDiscoveryFlagPassOn;
        mNASWorker.load()->AddDiscoveryInfo(std::move(record), {Address(60), Address(60)});
    };
    unit.thrownAway = "MNASAutoDiscoveryThread::HandleTimeoutEvent() - Throwing away info for DX0000001A00061, its "
                      "address is not admitted";
    DisabledThenForgotten(unit);
}

TEST_F(ManualAddressRoad, AnArrayWhoseAddressIsDisabledOrForgottenDoesNotComeBackFromItsQueue)
{
    // The array serves at Address(70) and calls back with three addresses; its manual address is
    // the first.
    SimArray simArray(28, 11, Address(70));
    ASSERT_TRUE(simArray.started);
    const std::vector<uint32_t> addresses = {Address(70), Address(71), Address(72)};
    ASSERT_TRUE(simArray.CallsBack(addresses));
    const std::string serial = simArray.serial;
    sim::SimMultiPortArray& array = simArray.array;
    Make(QuickArrays());

    Unit unit;
    unit.address = L"127.0.98.70";
    unit.id = serial;
    unit.answer = [&array](bool on) {
        sim::CallBackScript script;
        script.mAnswer = on;
        array.Discovery().SetScript(script);
    };
    unit.queued = [this] { return mArrayWorker.load()->QueuedCount(); };
    // The tick waits for the login it started, since the multi-port worker logs in on threads of
    // its own.
    unit.tick = [this] {
        mArrayWorker.load()->HandleTimeoutEvent();
        EXPECT_TRUE(WaitUntil([&] { return mArrayWorker.load()->RunningLogins() == 0; }, kPatientWait));
    };
    // Queued with the three addresses as those that admitted it.
    unit.slip = [this, serial, addresses] {
        mArrayWorker.load()->AddDiscoveryInfo(ArrayRecord(serial, 3, addresses), addresses);
    };
    unit.thrownAway = "EMPAutoDiscoveryThread::HandleTimeoutEvent() - Throwing away info for " + serial +
                      ", its address is not admitted";
    DisabledThenForgotten(unit);
}

}  // namespace
