// The call-back listener of network discovery: simulated NAS units and
// arrays announced to at manual addresses, and callers that send records
// written out by hand, from addresses of their own. What the test reads:
// the records the workers were given, the addresses remembered per unit,
// the trace, what the units heard, and the connections the agent closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "TransportManager/dll/manager/NetDiscoveryAgent.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "discovery_support.h"
#include "pnp_support.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimMultiPortArray.h"
#include "sim/SimNASUnit.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace discoverytest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The agent writes this line each time it throws a call-back away. The count only grows, so a test
// reads it before sending and compares it afterwards.
const char* const kRejected = "NetDiscoveryAgent::HandleTimeoutEvent() - Throwing away discovery...";

// A later NAS unit (product id 26) and the first array model (16).
const std::string kNASUnitID = "DX0000001A00001";
// The tests expect the array built from Model(16, 7, ...) to report this name in its record.
const std::string kArraySerial = "DX0000001000007";

// Turns host-order addresses into network byte order, the form GetDeviceIPs returns. For example,
// 0xC0A80114 becomes the bytes C0 A8 01 14 in memory.
std::vector<uint32_t> Network(std::initializer_list<uint32_t> addresses)
{
    std::vector<uint32_t> network;
    for (uint32_t address : addresses)
        network.push_back(htonl(address));
    return network;
}

// Record fields are packed: they are read as copies.
uint32_t AddressOf(const _NetAddress& field) { return field.mAddress; }
// Ports are compared exactly as the record holds them; neither helper changes byte order.
uint16_t PortOf(const _NetAddress& field) { return field.mPort; }

// Each test builds its agent through Make or by hand. The queues in mQueued stand in for the three
// kinds of worker that admitted records are handed to.
class DiscoveryAgent : public ::testing::Test {
protected:
    // The record's bytes from the caller's address; false when they did not
    // all go out.
    bool CallBack(uint32_t from, const ByteVector& bytes)
    {
        // Call connects to the agent's discovery port from the given source address. When the
        // connect fails it yields null, and nothing is sent.
        std::unique_ptr<NetSocket> caller = Call(from, mAgent->GetDiscoveryPort());
        // Closed waits for the agent to close its end. A true result therefore means the agent has
        // finished with this call, so successive calls are handled in the order they were made.
        return caller && SendAll(*caller, bytes) && Closed(*caller);
    }

    // Waits for the agent to admit (the line naming the unit) or reject a
    // call-back; true when it admitted.
    bool Admitted(const std::string& admittedLine, size_t rejectedBefore)
    {
        // Either outcome ends the wait. A rejection shows as the count rising above
        // rejectedBefore, so the caller must read that count before sending. A timeout fails the
        // expectation but still returns.
        EXPECT_TRUE(WaitUntil(
            [&] { return mTrace.Contains(admittedLine) || mTrace.Count(kRejected) > rejectedBefore; }, kPatientWait));
        // Checked again after the wait, because a rejection can also be what ended it.
        return mTrace.Contains(admittedLine);
    }

    // The announcer's period is the helper's unless given.
    void Make(std::optional<unsigned> announcerPeriod = std::nullopt)
    {
        // Agent wires the collaborators to the fixture's queues. Only the announcer's period is
        // overridden, and only when one is given.
        NetDiscoveryAgent::Collaborators collaborators = Agent(mQueued);
        if (announcerPeriod)
            collaborators.announcer.period = *announcerPeriod;
        // Constructing the agent starts it, so GetDiscoveryPort is usable straight after Make.
        mAgent = std::make_unique<NetDiscoveryAgent>(std::move(collaborators));
    }

    // Declared before mAgent, so the capture is built first and destroyed last. Members are
    // destroyed in reverse order, so trace written while the agent shuts down is still caught, and
    // the queues outlive the agent.
    TraceCapture mTrace{UTrace::kTraceFunction};
    Queued mQueued;
    std::unique_ptr<NetDiscoveryAgent> mAgent;
};

// ---------------------------------------------------------------------------
// Call-backs of the simulated units

TEST_F(DiscoveryAgent, ANASUnitAtAManualAddressIsAnnouncedToAndQueuedAsItCalledBack)
{
    sim::SimNASUnit unit(kNASUnitID);
    ASSERT_TRUE(unit.Start(Address(10)));
    // Without discovery started, the unit would not hear the agent's announcements and would never
    // call back.
    ASSERT_TRUE(unit.StartDiscovery());
    // The first cycle's announcements carry the cycle mark: the address is
    // added before the first cycle, a period after the start, however late a
    // busy machine runs the test.
    Make(1000);
    ASSERT_NE(mAgent->GetDiscoveryPort(), 0);
    // Adding the unit's address as an enabled manual entry makes the announcer send to it. The
    // unit then calls back, and its record is queued.
    ASSERT_TRUE(mAgent->DiscoverDevice("127.0.47.10", true).IsSuccess());
    ASSERT_TRUE(WaitUntil([&] { return !mQueued.nas->Get().empty(); }, kPatientWait));

    // Taken as a copy, so later announcements cannot change what is checked.
    const auto heard = unit.Discovery().Announcements();
    ASSERT_FALSE(heard.empty());
    EXPECT_TRUE(heard[0].IsAnnouncement());
    EXPECT_EQ(heard[0].Address(), Address(10));
    EXPECT_EQ(heard[0].Port(), mAgent->GetDiscoveryPort());
    EXPECT_EQ(heard[0].Flags(), 0x37u);
    EXPECT_EQ(heard[0].ServiceID(), "1401a8c0-12345");
    EXPECT_EQ(heard[0].InitiatorName(), "");

    const _DiscoveryServerInfo record = mQueued.nas->Get().front();
    // The length 8 is needed because the signature ends in a NUL; a plain literal would stop
    // before it.
    EXPECT_EQ(std::string(record.signature, 8), std::string("TWXNASD\0", 8));
    EXPECT_EQ(record.Name(), kNASUnitID);
    EXPECT_EQ(uint32_t(record.flags), 4u);
    EXPECT_EQ(AddressOf(record.address1), Address(10));
    EXPECT_EQ(PortOf(record.address1), unit.NotifyPort());
    EXPECT_EQ(AddressOf(record.address2), Address(10));
    EXPECT_EQ(PortOf(record.address2), unit.Port());
    EXPECT_TRUE(mTrace.Contains("NetDiscoveryAgent::HandleTimeoutEvent() - Got NAS discovery info for " + kNASUnitID));

    // Kept under the lower-cased id less its first character.
    const std::vector<uint32_t> expected = Network({Address(10), Address(10)});
    EXPECT_EQ(mAgent->GetDeviceIPs(kNASUnitID), expected);
    // Both spellings reach the same key as kNASUnitID. "0X0000001A00001" differs only in its first
    // character, and "tx0000001a00001" differs in its first character and in case. Changing the
    // last digit, or passing an empty name, finds nothing.
    EXPECT_EQ(mAgent->GetDeviceIPs("0X0000001A00001"), expected);
    EXPECT_EQ(mAgent->GetDeviceIPs("tx0000001a00001"), expected);
    EXPECT_THAT(mAgent->GetDeviceIPs("DX0000001A00002"), IsEmpty());
    EXPECT_THAT(mAgent->GetDeviceIPs(""), IsEmpty());
}

TEST_F(DiscoveryAgent, AnArraysAddressCountSaysHowManyAddressesAreExaminedAndKept)
{
    sim::SimulatedUnit unit;
    {
        // The lock is held only for as long as the braces keep it, while the model is replaced.
        auto model = unit.Lock();
        *model = sim::SimMultiPortArray::Model(16, 7, Address(20));
    }
    sim::SimMultiPortArray array(unit);
    ASSERT_TRUE(array.Start(Address(20)));
    sim::ArrayCallBack callBack;
    callBack.mAddresses = {Address(21), Address(22), Address(23), Address(24)};
    callBack.mAddressCount = 3;
    array.SetCallBack(callBack);
    Make();
    // Only the fourth address is a manual one: it counts only when valid.
    ASSERT_TRUE(mAgent->DiscoverDevice("127.0.47.24", true).IsSuccess());

    // The call comes from kLoopback, which is neither the array's address nor a manual one.
    ASSERT_TRUE(array.CallBack(kLoopback, mAgent->GetDiscoveryPort()));
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Count(kRejected) == 1; }, kPatientWait));
    // A rejected record reaches no queue.
    EXPECT_THAT(mQueued.multiPort->Get(), IsEmpty());

    // With a count of 4 the manual fourth address is examined, and the record is admitted. All
    // four addresses are remembered, in record order.
    callBack.mAddressCount = 4;
    array.SetCallBack(callBack);
    ASSERT_TRUE(array.CallBack(kLoopback, mAgent->GetDiscoveryPort()));
    ASSERT_TRUE(WaitUntil([&] { return mQueued.multiPort->Get().size() == 1; }, kPatientWait));
    EXPECT_EQ(mAgent->GetDeviceIPs(kArraySerial), Network({Address(21), Address(22), Address(23), Address(24)}));
    const _NetServerInfoZarn four = mQueued.multiPort->Get()[0];
    EXPECT_EQ(std::string(four.signature, 8), "ZARNMGMT");
    EXPECT_EQ(four.Name(), kArraySerial);
    EXPECT_EQ(int(four.addressCount), 4);
    EXPECT_EQ(AddressOf(four.address4), Address(24));
    EXPECT_EQ(PortOf(four.address4), array.ManagementPort());
    EXPECT_TRUE(mTrace.Contains(
        "NetDiscoveryAgent::HandleTimeoutEvent() - Got multi-port discovery info for " + kArraySerial));

    // Automatic discovery admits the three-address record; three are kept.
    mAgent->EnableAutoDiscovery(true);
    callBack.mAddressCount = 3;
    array.SetCallBack(callBack);
    ASSERT_TRUE(array.CallBack(kLoopback, mAgent->GetDiscoveryPort()));
    ASSERT_TRUE(WaitUntil([&] { return mQueued.multiPort->Get().size() == 2; }, kPatientWait));
    EXPECT_EQ(mAgent->GetDeviceIPs(kArraySerial), Network({Address(21), Address(22), Address(23)}));
    // One trace line is written per counted address for each admitted record. IP1 and IP3
    // therefore appear twice, and IP4 only once, from the four-address record.
    EXPECT_EQ(mTrace.MessagesStartingWith("IP1=127.0.47.21").size(), 2u);
    EXPECT_EQ(mTrace.MessagesStartingWith("IP3=127.0.47.23").size(), 2u);
    EXPECT_THAT(mTrace.MessagesStartingWith("IP4="), ElementsAre("IP4=127.0.47.24"));
}

TEST_F(DiscoveryAgent, WhatIsNotARecordIsClosedAndThrownAway)
{
    sim::SimNASUnit unit(kNASUnitID);
    ASSERT_TRUE(unit.Start(Address(12)));
    Make();
    ASSERT_TRUE(mAgent->DiscoverDevice("127.0.47.12", true).IsSuccess());

    // The announcement's own tag: closed at once, no more is read.
    std::unique_ptr<NetSocket> tag = Call(Address(13), mAgent->GetDiscoveryPort());
    ASSERT_TRUE(tag);
    // Only the first eight bytes carry the tag; the rest are zeros.
    ByteVector announcement(306, 0);
    std::memcpy(announcement.data(), "TWXNETTM", 8);
    ASSERT_TRUE(SendAll(*tag, announcement));
    EXPECT_TRUE(Closed(*tag));
    EXPECT_TRUE(mTrace.Contains("NetDiscoveryThread::HandleTimeoutEvent() - got TWXNETTM discovery packet"));

    // An unknown signature is traced with its 8 bytes, not what follows.
    std::unique_ptr<NetSocket> unknown = Call(Address(13), mAgent->GetDiscoveryPort());
    ASSERT_TRUE(unknown);
    // Sixteen bytes are sent, but the trace that follows shows only the first eight.
    ASSERT_TRUE(SendAll(*unknown, FromText("ABCDEFGHIJKLMNOP")));
    EXPECT_TRUE(Closed(*unknown));
    EXPECT_THAT(mTrace.MessagesStartingWith("NetDiscoveryThread::HandleTimeoutEvent() - got unknown"),
                ElementsAre("NetDiscoveryThread::HandleTimeoutEvent() - got unknown discovery packet ABCDEFGH"));
    // Neither call counts as a rejection, because both are traced by their own lines.
    EXPECT_EQ(mTrace.Count(kRejected), 0u);

    // A record cut short after 100 bytes.
    sim::CallBackScript cut;
    // The unit sends the first 100 bytes of its record and then closes. The agent reports a short
    // record as a warning-prefixed rejection.
    cut.mSendOnly = 100;
    unit.Discovery().SetScript(cut);
    ASSERT_TRUE(unit.CallBack(kLoopback, mAgent->GetDiscoveryPort()));
    ASSERT_TRUE(WaitUntil([&] { return mTrace.Count(kRejected) == 1; }, kPatientWait));
    EXPECT_EQ(mTrace.Count(std::string(" Warning - ") + kRejected), 1u);

    // A whole record without the pass-on bit: traced as received, then dropped.
    unit.Discovery().SetScript(sim::CallBackScript());
    sim::NASCallBack noPassOn;
    // The record's flags are 0x8 here, where the first test's record, which was queued, carried 4.
    noPassOn.mFlags = 0x8;
    unit.SetCallBack(noPassOn);
    ASSERT_TRUE(unit.CallBack(kLoopback, mAgent->GetDiscoveryPort()));
    // The wait is on the trace line rather than the queue, because the queue should stay empty.
    ASSERT_TRUE(WaitUntil(
        [&] { return mTrace.Contains("NetDiscoveryAgent::HandleTimeoutEvent() - Got NAS discovery info for "); },
        kPatientWait));
    EXPECT_THAT(mQueued.nas->Get(), IsEmpty());
    EXPECT_THAT(mAgent->GetDeviceIPs(kNASUnitID), IsEmpty());
    // A dropped record is not counted as a rejection; the count stays at the one from the short
    // record.
    EXPECT_EQ(mTrace.Count(kRejected), 1u);
}

// ---------------------------------------------------------------------------
// Records written by hand

TEST_F(DiscoveryAgent, NASRecordsTakeTheCallersAddressAndKeepTheirPorts)
{
    Make();
    ASSERT_TRUE(mAgent->DiscoverDevice("10.1.2.3", true).IsSuccess());
    // Only the first address is manual; the caller's own is not.
    ByteVector nas = DiscoveryCallBack(std::string("TWXNASD\0", 8), "DX0000001A00011", 0x04,
                                       FirstOctetFirst(0x0A010203), 1111, FirstOctetFirst(0x0A040506), 2222);
    // The numbers that are carried unread are converted as well.
    const ByteVector carried{1, 2, 3, 4};
    // Offsets 9, 273 and 278 hold four-byte numbers, and offsets 8 and 277 hold single bytes. The
    // bytes 01 02 03 04 must read back as 0x01020304, while the single bytes 0x5A and 0xA5 pass
    // through unchanged.
    std::copy(carried.begin(), carried.end(), nas.begin() + 9);
    std::copy(carried.begin(), carried.end(), nas.begin() + 273);
    std::copy(carried.begin(), carried.end(), nas.begin() + 278);
    nas[8] = 0x5A;
    nas[277] = 0xA5;
    ASSERT_TRUE(CallBack(Address(11), nas));
    // This record has its own signature but goes to the NAS queue as well. Its signature there
    // becomes LOMANASD.
    const ByteVector q720 = DiscoveryCallBack("Q720FSID", "DX0000002000012", 0x0C, FirstOctetFirst(0x0A010203), 3333,
                                              FirstOctetFirst(0x0A040506), 4444);
    ASSERT_TRUE(CallBack(Address(11), q720));
    // Both records are in the queue in sending order, because CallBack waits for each call to
    // close before the next.
    ASSERT_TRUE(WaitUntil([&] { return mQueued.nas->Get().size() == 2; }, kPatientWait));

    const _DiscoveryServerInfo first = mQueued.nas->Get()[0];
    EXPECT_EQ(AddressOf(first.address1), Address(11));
    EXPECT_EQ(PortOf(first.address1), 1111);
    EXPECT_EQ(AddressOf(first.address2), Address(11));
    EXPECT_EQ(PortOf(first.address2), 2222);
    EXPECT_EQ(uint32_t(first.value9), 0x01020304u);
    EXPECT_EQ(uint32_t(first.value273), 0x01020304u);
    EXPECT_EQ(uint32_t(first.value278), 0x01020304u);
    EXPECT_EQ(int(first.reserved8), 0x5A);
    EXPECT_EQ(int(first.reserved277), 0xA5);
    // Both remembered addresses are the caller's, as in the record.
    EXPECT_EQ(mAgent->GetDeviceIPs("DX0000001A00011"), Network({Address(11), Address(11)}));

    const _DiscoveryServerInfo second = mQueued.nas->Get()[1];
    EXPECT_EQ(std::string(second.signature, 8), "LOMANASD");
    EXPECT_EQ(uint32_t(second.flags), 0x0Cu);
    EXPECT_EQ(PortOf(second.address1), 3333);
    EXPECT_EQ(PortOf(second.address2), 4444);
}

TEST_F(DiscoveryAgent, SANRecordsCarryTheirOctetsLastFirstAndPutTheCallerFirst)
{
    Make();
    ASSERT_TRUE(mAgent->DiscoverDevice("127.0.47.30", true).IsSuccess());
    const std::string target = "iqn.2004-01.com.movra:san.DX0000000400001.management";
    // 192.168.1.20 travels as 20, 1, 168, 192; the second address is the
    // caller's own.
    const ByteVector swapped = DiscoveryCallBack("TWXDPROP", target, 0x04, {20, 1, 168, 192}, 3260,
                                                 LastOctetFirst(Address(30)), 3261);
    ASSERT_TRUE(CallBack(Address(30), swapped));
    ASSERT_TRUE(WaitUntil([&] { return mQueued.san->Get().size() == 1; }, kPatientWait));
    const _DiscoveryServerInfo record = mQueued.san->Get()[0];
    EXPECT_EQ(std::string(record.signature, 8), "TWXDPROP");
    // Network byte order: the octets in memory as they are written.
    uint8_t octets[4];
    std::memcpy(octets, &record.address1, 4);
    EXPECT_EQ(sim::Hex(octets, 4), "7F 00 2F 1E");
    std::memcpy(octets, &record.address2, 4);
    EXPECT_EQ(sim::Hex(octets, 4), "C0 A8 01 14");
    EXPECT_EQ(PortOf(record.address1), 3260);
    EXPECT_EQ(PortOf(record.address2), 3261);
    // The key is the target name's part before its last two dots.
    EXPECT_EQ(mAgent->GetDeviceIPs("DX0000000400001"), Network({Address(30), 0xC0A80114}));
    EXPECT_TRUE(mTrace.Contains("NetDiscoveryThread::HandleTimeoutEvent() - got TWXDPROP discovery packet"));
    EXPECT_TRUE(mTrace.Contains("NetDiscoveryAgent::HandleTimeoutEvent() - Got iSCSI discovery info for " + target));

    // Admitted through its first address, read last octet first; a second
    // address that is not the caller's leaves the order alone.
    ASSERT_TRUE(mAgent->ForgetDevice("127.0.47.30").IsSuccess());
    ASSERT_TRUE(mAgent->DiscoverDevice("192.168.1.20", true).IsSuccess());
    const ByteVector kept = DiscoveryCallBack("TWXDPROP", "iqn.2004-01.com.movra:san.DX0000000400002.management", 0x04,
                                              {20, 1, 168, 192}, 3260, {7, 8, 9, 10}, 3261);
    ASSERT_TRUE(CallBack(Address(30), kept));
    ASSERT_TRUE(WaitUntil([&] { return mQueued.san->Get().size() == 2; }, kPatientWait));
    EXPECT_EQ(mAgent->GetDeviceIPs("DX0000000400002"), Network({0xC0A80114, 0x0A090807}));
}

TEST_F(DiscoveryAgent, AdmissionFollowsTheManualListAndTheAutomaticSetting)
{
    Make();
    struct Case {
        const char* what;
        bool automatic;
        std::vector<std::pair<std::string, bool>> manual;
        bool admitted;
    };
    const Case cases[] = {
        {"automatic off, empty list", false, {}, false},
        {"automatic on, empty list", true, {}, true},
        {"automatic on, second address disabled", true, {{"10.0.0.2", false}}, false},
        {"automatic on, first address disabled", true, {{"10.0.0.1", false}}, true},
        {"automatic off, first address enabled", false, {{"10.0.0.1", true}}, true},
        {"automatic off, second address enabled", false, {{"10.0.0.2", true}}, true},
        {"automatic off, caller enabled", false, {{"127.0.47.40", true}}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mAgent->EnableAutoDiscovery(c.automatic);
        // Every case first forgets all three addresses, so entries never carry over from an
        // earlier case.
        for (const char* address : {"10.0.0.1", "10.0.0.2", "127.0.47.40"})
            ASSERT_TRUE(mAgent->ForgetDevice(address).IsSuccess());
        for (const auto& [address, enabled] : c.manual)
            ASSERT_TRUE(mAgent->DiscoverDevice(address, enabled).IsSuccess());
        // The names run from DX0000002000010 to DX0000002000016. Each admitted-trace line
        // therefore belongs to one case only.
        const std::string name = "DX00000020000" + std::to_string(10 + index++);
        // Read before the call, as Admitted requires.
        const size_t rejected = mTrace.Count(kRejected);
        ASSERT_TRUE(CallBack(Address(40), DiscoveryCallBack("LOMANASD", name, 0x04, FirstOctetFirst(0x0A000001), 1,
                                                            FirstOctetFirst(0x0A000002), 2)));
        EXPECT_EQ(Admitted("NetDiscoveryAgent::HandleTimeoutEvent() - Got NAS discovery info for " + name, rejected),
                  c.admitted);
    }
    // Switching automatic discovery off empties every worker's queue.
    EXPECT_EQ(mQueued.san->Clears(), 4u);
    EXPECT_EQ(mQueued.nas->Clears(), 4u);
    EXPECT_EQ(mQueued.multiPort->Clears(), 4u);
}

// ---------------------------------------------------------------------------
// Slow callers, failed accepts, the operations

TEST_F(DiscoveryAgent, ASilentCallerHoldsTheNextOneForTheSignatureAndRecordTimesAtMost)
{
    NetDiscoveryAgent::Collaborators collaborators = Agent(mQueued);
    // The rest of the signature comes well within its time, however late a
    // busy machine runs the test's steps.
    collaborators.timing.signatureWait = 1000;
    collaborators.timing.recordWait = 300;
    // Copied rather than moved, because the waits are read again when the bound is checked.
    mAgent = std::make_unique<NetDiscoveryAgent>(collaborators);
    // With automatic discovery on, both callers are admitted whatever their addresses.
    mAgent->EnableAutoDiscovery(true);
    const ByteVector record = DiscoveryCallBack(std::string("TWXNASD\0", 8), "DX0000001A00050", 0x04,
                                                FirstOctetFirst(0x0A000001), 1, FirstOctetFirst(0x0A000002), 2);

    // Half a signature at once, the rest within its time, then no record:
    // the caller holds the listener for both times.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<NetSocket> slow = Call(Address(50), mAgent->GetDiscoveryPort());
    ASSERT_TRUE(slow);
    ASSERT_TRUE(SendAll(*slow, ByteVector(record.begin(), record.begin() + 4)));
    // The agent serves one caller at a time, so this whole record waits behind the slow caller.
    std::unique_ptr<NetSocket> next = Call(Address(51), mAgent->GetDiscoveryPort());
    ASSERT_TRUE(next);
    ASSERT_TRUE(SendAll(*next, record));
    std::this_thread::sleep_for(300ms);
    // The signature is now complete but no record follows. The agent waits the record time,
    // rejects the slow caller, and only then reads the next one.
    ASSERT_TRUE(SendAll(*slow, ByteVector(record.begin() + 4, record.begin() + 8)));

    ASSERT_TRUE(WaitUntil([&] { return !mQueued.nas->Get().empty(); }, kPatientWait));
    const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // At least about 300 ms of sleep plus 300 ms of record wait, less some slack for timing.
    EXPECT_GE(held.count(), 550);
    const long bothTimes = collaborators.timing.signatureWait + collaborators.timing.recordWait;
    EXPECT_LT(held.count(), bothTimes + 1000);
    EXPECT_EQ(mTrace.Count(kRejected), 1u);
    EXPECT_TRUE(Closed(*slow));
    // The queued record is the second caller's, with its first address replaced by that caller's
    // 127.0.47.51.
    EXPECT_EQ(AddressOf(mQueued.nas->Get()[0].address1), Address(51));
}

TEST_F(DiscoveryAgent, WithoutAListenerNothingRunsAndFailedAcceptsBackOff)
{
    // The listener's port is taken.
    NetSocket taken;
    // Port 0 lets the system pick a free port. Giving the agent that same port makes its bind
    // fail.
    ASSERT_TRUE(taken.Listen(kLoopback, 0, 1));
    uint32_t address = 0;
    uint16_t port = 0;
    ASSERT_TRUE(taken.GetBoundAddress(address, port));
    NetDiscoveryAgent::Collaborators collaborators = Agent(mQueued);
    collaborators.listenAddress = kLoopback;
    collaborators.listenPort = port;
    NetDiscoveryAgent agent(collaborators);
    EXPECT_TRUE(mTrace.Contains("NetDiscoveryAgent::Restart() - Failed to bind mDiscoverySocket."));
    EXPECT_EQ(agent.GetBroadcastThread(), nullptr);
    EXPECT_FALSE(agent.IsRunning());
    // Without a listener, every device operation answers kTWXNotEnabled, yet the automatic setting
    // is still stored.
    EXPECT_EQ(agent.DiscoverDevice("127.0.47.60", true).GetCode(), kTWXNotEnabled);
    EXPECT_EQ(agent.ForgetDevice("127.0.47.60").GetCode(), kTWXNotEnabled);
    EXPECT_EQ(agent.DisableDevice("127.0.47.60").GetCode(), kTWXNotEnabled);
    agent.EnableAutoDiscovery(true);
    EXPECT_TRUE(agent.IsAutoDiscoveryEnabled());

    // Every accept fails at once: the waits after each.
    std::vector<unsigned> waits;
    // HandleTimeoutEvent is called directly, and each call's returned wait is kept, so waits[i]
    // follows the (i+1)th failed accept.
    for (int accept = 1; accept <= 102; ++accept)
        waits.push_back(agent.HandleTimeoutEvent());
    // The first ten failures wait 10, failures 11 to 100 wait 10000, and from the 101st on the
    // wait is 60000.
    EXPECT_EQ(waits[9], 10u);
    EXPECT_EQ(waits[10], 10000u);
    EXPECT_EQ(waits[99], 10000u);
    EXPECT_EQ(waits[100], 60000u);
    EXPECT_EQ(waits[101], 60000u);
    // Across 102 failures the line is traced only three times, not once per failure.
    EXPECT_EQ(mTrace.Count("NetDiscoverAgent::HandleTimeoutEvent() - didn't get connection"), 3u);
}

TEST_F(DiscoveryAgent, ManualAddressesMustBeAddressesAndCarryTheCallBackPort)
{
    Make();
    for (const char* text : {"abc", "256.1.1.1", "10.0.0", "", "10.0.0.1 ; x"})
        EXPECT_EQ(mAgent->DiscoverDevice(text, true).GetCode(), kTWXDeviceNoConnection) << text;
    NetBroadcastThread* announcer = mAgent->GetBroadcastThread();
    ASSERT_NE(announcer, nullptr);
    EXPECT_THAT(announcer->GetManualEntries(), IsEmpty());

    EXPECT_TRUE(mAgent->DiscoverDevice("10.0.0.7", false).IsSuccess());
    EXPECT_TRUE(mAgent->DiscoverDevice("10.0.0.8", true).IsSuccess());
    EXPECT_TRUE(mAgent->DisableDevice("10.0.0.8").IsSuccess());
    EXPECT_TRUE(mAgent->DiscoverDevice("10.0.0.7", true).IsSuccess());
    const auto entries = announcer->GetManualEntries();
    ASSERT_EQ(entries.size(), 2u);
    // The entry holds the address in host order, and its port is the agent's call-back port.
    EXPECT_EQ(uint32_t(entries[0].address), 0x0A000007u);
    EXPECT_EQ(int(entries[0].enabled), 1);
    EXPECT_EQ(int(entries[0].port), mAgent->GetDiscoveryPort());
    EXPECT_EQ(int(entries[1].enabled), 0);
    EXPECT_TRUE(mTrace.Contains("NetDiscoveryAgent::DisableDevice - IP address 10.0.0.8"));
}

TEST_F(DiscoveryAgent, StartsFiveThreadsAndStopsThemInOrderKeepingTheServiceID)
{
    sim::SimNASUnit unit(kNASUnitID);
    ASSERT_TRUE(unit.Start(Address(70)));
    ASSERT_TRUE(unit.StartDiscovery());
    sim::CallBackScript silent;
    // The unit still hears announcements but never calls back, so no call-back runs during the
    // restart.
    silent.mAnswer = false;
    unit.Discovery().SetScript(silent);

    Make();
    for (const char* name : {"tQ720iDiscovery", "tMNASAutoDiscoveryThread", "tEMPAutoDiscoveryThread",
                             "tDiscoveryBroadcastThread", "tNetDiscoveryAgent"})
        EXPECT_TRUE(mTrace.Contains(std::string("UThread::ThreadProc() - Thread ") + name + " started")) << name;
    ASSERT_TRUE(mAgent->DiscoverDevice("127.0.47.70", true).IsSuccess());
    ASSERT_TRUE(unit.Discovery().WaitForAnnouncements(1, kPatient));

    mAgent->Restart();
    std::vector<std::string> ended;
    for (const std::string& message : mTrace.MessagesStartingWith("UThread::EndThread(")) {
        for (const char* name : {"tNetDiscoveryAgent", "tEMPAutoDiscoveryThread", "tQ720iDiscovery",
                                 "tMNASAutoDiscoveryThread", "tDiscoveryBroadcastThread"}) {
            // A worker's own destructor asks again once it has ended.
            if (message.find(std::string(", ") + name + ") - Enter") != std::string::npos &&
                (ended.empty() || ended.back() != name))
                ended.push_back(name);
        }
    }
    // The listener ends first, then the three workers, and the announcer last.
    EXPECT_THAT(ended, ElementsAre("tNetDiscoveryAgent", "tEMPAutoDiscoveryThread", "tQ720iDiscovery",
                                   "tMNASAutoDiscoveryThread", "tDiscoveryBroadcastThread"));

    // The restarted agent listens anew and announces under the same id; the
    // manual list starts empty.
    ASSERT_TRUE(mAgent->IsRunning());
    // Clearing the records makes the check below see only announcements sent after the restart.
    unit.Discovery().ClearRecords();
    // The manual list was emptied by the restart, so the address is added again.
    ASSERT_TRUE(mAgent->DiscoverDevice("127.0.47.70", true).IsSuccess());
    ASSERT_TRUE(unit.Discovery().WaitForAnnouncements(1, kPatient));
    EXPECT_EQ(unit.Discovery().Announcements()[0].ServiceID(), "1401a8c0-12345");
    EXPECT_EQ(unit.Discovery().Announcements()[0].Port(), mAgent->GetDiscoveryPort());
}

TEST(DiscoveryAgentInRegistry, TheRegistryMakesTheAgentAtItsStartAndGivesItTheAutomaticSetting)
{
    TraceCapture trace(UTrace::kTraceSimple);
    platform::RegistryTree tree;
    Queued queued;
    PNPManager::Collaborators collaborators;
    collaborators.registry = std::make_unique<pnptest::ForwardingRegistry>(tree);
    // Block LUNs and devices are not needed here, so their factories yield null.
    collaborators.makeBlockLUN = [](PNPManager::BlockLUNArguments&) { return std::unique_ptr<ESABlockLUN>(); };
    collaborators.makeDevice = [](int) { return std::unique_ptr<ESADevice>(); };
    int made = 0;
    // The count shows the manager makes exactly one agent during Start.
    collaborators.makeDiscoveryAgent = [&queued, &made](PNPManager&) {
        ++made;
        return std::make_unique<NetDiscoveryAgent>(Agent(queued));
    };
    {
        PNPManager manager(std::move(collaborators));
        // No agent exists before Start.
        EXPECT_EQ(manager.GetDiscoveryAgent(), nullptr);
        ASSERT_TRUE(manager.Start(5000, "tPNPManager", true));
        NetDiscoveryAgent* agent = manager.GetDiscoveryAgent();
        ASSERT_NE(agent, nullptr);
        EXPECT_EQ(made, 1);
        EXPECT_TRUE(agent->IsAutoDiscoveryEnabled());
        // The announcer holds the same automatic setting as the agent.
        EXPECT_TRUE(agent->GetBroadcastThread()->GetAutoDiscovery());
    }
    // Leaving the scope destroys the manager, and with it the agent, whose thread loop ends. The
    // capture is declared first, so it outlives both and still holds that line.
    EXPECT_TRUE(trace.Contains("UThread::ThreadProc(tNetDiscoveryAgent) - Thread loop done"));
}

}  // namespace
}  // namespace discoverytest
