// The discovery announcer: the announcement's bytes, the cycles that carry
// the cycle bit and read the interfaces again, the interface and manual
// sends, and the manual list. The cycles are run by the test itself, one
// call each; the datagrams are read where they arrive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "TransportManager/dll/manager/NetBroadcastThread.h"
#include "discovery_support.h"
#include "shared/util.h"
#include "sim/detail/SimBytes.h"
#include "tests/common/TraceCapture.h"

namespace discoverytest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text, then zeros up to the width.
void AppendPadded(ByteVector& bytes, const std::string& text, size_t width)
{
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.insert(bytes.end(), width - text.size(), 0);
}

uint32_t FlagsOf(const ByteVector& datagram) { return TransportManagerCommon::ntohlx(datagram.data() + 14); }
uint32_t AddressOf(const ByteVector& datagram) { return TransportManagerCommon::ntohlx(datagram.data() + 8); }
uint16_t PortOf(const ByteVector& datagram) { return TransportManagerCommon::ntohsx(datagram.data() + 12); }

NetBroadcastThread::ManualIPEntry Entry(uint32_t address, bool enabled, uint16_t port = 0x2345)
{
    NetBroadcastThread::ManualIPEntry entry;
    entry.enabled = enabled ? 1 : 0;
    entry.address = address;
    entry.port = port;
    return entry;
}

_NetAddress At(uint32_t address)
{
    _NetAddress at;
    at.mAddress = address;
    return at;
}

TEST(NetBroadcastThread, AnInterfaceGetsTheAnnouncementOnItsBroadcastAddress)
{
    TraceCapture trace(UTrace::kTraceSimple);
    DatagramReader reader(0x7F000009);
    ASSERT_TRUE(reader.Bound());

    NetBroadcastThread::Collaborators collaborators =
        Announcer({{0x7F000001, 0xFF000000}, {0x7F000009, 0xFFFFFFFF}});
    uint32_t seed = 0;
    auto random = collaborators.random;
    collaborators.random = [&seed, random](uint32_t given) {
        seed = given;
        return random(given);
    };
    collaborators.initiatorName = [](std::string& name) {
        name = "iqn.2004-01.host.test:tester";
        return true;
    };
    NetBroadcastThread announcer(collaborators);
    announcer.SetCallBackPort(0x1234);
    announcer.SetAutoDiscovery(true);
    ASSERT_TRUE(announcer.Initialize());
    // 127.0.0.1 is left out; the other loopback address is an interface.
    EXPECT_THAT(announcer.GetInterfaceAddresses(), ElementsAre(0x7F000009u));
    EXPECT_TRUE(trace.Contains(
        "NetBroadcastThread::ReEnumerateInterfaces() - adding IP 127.0.0.9 with netmask 255.255.255.255"));
    EXPECT_FALSE(trace.Contains("adding IP 127.0.0.1 "));

    EXPECT_EQ(announcer.HandleTimeoutEvent(), 5000u);
    const std::optional<ByteVector> first = reader.Next();
    ASSERT_TRUE(first);
    ByteVector expected = {'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M',
                           0x7F, 0x00, 0x00, 0x09,   // the interface's address
                           0x12, 0x34,               // the call-back port
                           0x00, 0x00, 0x00, 0x3F};  // 0x36, an initiator name (8), the first cycle (1)
    AppendPadded(expected, "1401a8c0-12345", 32);
    AppendPadded(expected, "iqn.2004-01.host.test:tester", 256);
    ASSERT_EQ(expected.size(), 306u);
    EXPECT_EQ(sim::Hex(*first), sim::Hex(expected));
    EXPECT_EQ(seed, 1700000000u);
    EXPECT_EQ(announcer.GetServiceID(), "1401a8c0-12345");

    // The second cycle: the id stays, the cycle bit goes.
    announcer.HandleTimeoutEvent();
    const std::optional<ByteVector> second = reader.Next();
    ASSERT_TRUE(second);
    expected[17] = 0x3E;
    EXPECT_EQ(sim::Hex(*second), sim::Hex(expected));
    announcer.Finalize();
}

TEST(NetBroadcastThread, CycleBitEveryTenthCycleAndInterfacesReadAgainEveryThirtieth)
{
    DatagramReader manual(Address(1));
    ASSERT_TRUE(manual.Bound());
    int listed = 0;
    NetBroadcastThread::Collaborators collaborators = Announcer();
    collaborators.interfaces = [&listed](std::vector<platform::InterfaceAddress>& list) {
        ++listed;
        list = {{Address(251), 0xFFFFFFFF}};
        return true;
    };
    int generators = 0;
    collaborators.random = [&generators](uint32_t) {
        ++generators;
        auto draws = std::make_shared<int>(0);
        // The host has no address: the second number stands in for it.
        return std::function<int32_t()>([draws] { return (*draws)++ == 0 ? 7 : 0x2a; });
    };
    collaborators.localAddress = [] { return uint32_t{0}; };
    NetBroadcastThread announcer(collaborators);
    announcer.SetCallBackPort(4000);
    announcer.SetAutoDiscovery(true);
    announcer.BroadcastToAddress(Entry(Address(1), true, 4000));
    ASSERT_TRUE(announcer.Initialize());
    EXPECT_EQ(listed, 1);

    std::vector<int> withBit;
    for (int cycle = 1; cycle <= 31; ++cycle) {
        announcer.HandleTimeoutEvent();
        const std::optional<ByteVector> datagram = manual.Next();
        ASSERT_TRUE(datagram) << "cycle " << cycle;
        ASSERT_EQ(datagram->size(), 306u);
        if (FlagsOf(*datagram) & 1)
            withBit.push_back(cycle);
        EXPECT_EQ(FlagsOf(*datagram) & ~1u, 0x36u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(datagram->data()) + 18), "2a-7");
        EXPECT_EQ(listed, cycle < 30 ? 1 : 2) << "cycle " << cycle;
    }
    EXPECT_THAT(withBit, ElementsAre(1, 10, 20, 30));
    EXPECT_EQ(generators, 1);
    announcer.Finalize();

    // With automatic discovery off the interfaces are not read again.
    NetBroadcastThread quiet(collaborators);
    quiet.BroadcastToAddress(Entry(Address(1), true, 4000));
    quiet.Initialize();
    for (int cycle = 1; cycle <= 30; ++cycle)
        quiet.HandleTimeoutEvent();
    EXPECT_EQ(listed, 3);
    quiet.Finalize();
}

TEST(NetBroadcastThread, ManualEntriesAreSentToOneByOneAndInterfacesOnlyWithAutomaticDiscovery)
{
    TraceCapture trace(UTrace::kTraceSimple);
    DatagramReader interface(Address(2));
    DatagramReader first(Address(3));
    DatagramReader second(Address(4));
    DatagramReader registered(Address(5));
    ASSERT_TRUE(interface.Bound() && first.Bound() && second.Bound() && registered.Bound());

    NetBroadcastThread::Collaborators collaborators = Announcer({{Address(2), 0xFFFFFFFF}});
    std::vector<std::wstring> asked;
    collaborators.hasDeviceWithIP = [&asked](const std::wstring& address) {
        asked.push_back(address);
        return address == L"127.0.47.5";
    };
    NetBroadcastThread announcer(collaborators);
    announcer.SetCallBackPort(4000);
    announcer.BroadcastToAddress(Entry(Address(3), true, 4001));
    announcer.BroadcastToAddress(Entry(Address(4), false, 4002));
    announcer.BroadcastToAddress(Entry(Address(5), true, 4003));
    ASSERT_TRUE(announcer.Initialize());

    // Cycle 1, automatic discovery off: the enabled manual entry alone, with
    // its own address and port.
    announcer.HandleTimeoutEvent();
    std::optional<ByteVector> heard = first.Next();
    ASSERT_TRUE(heard);
    EXPECT_EQ(AddressOf(*heard), Address(3));
    EXPECT_EQ(PortOf(*heard), 4001);
    EXPECT_EQ(FlagsOf(*heard), 0x37u);
    EXPECT_THAT(asked, ElementsAre(L"127.0.47.3", L"127.0.47.5"));
    EXPECT_TRUE(trace.Contains("NetBroadcastThread::HandleTimeoutEvent() - Sending manual broacast to 127.0.47.3"));
    EXPECT_FALSE(trace.Contains("Sending manual broacast to 127.0.47.5"));

    // Cycle 2: the second entry enabled, automatic discovery on. Each reader
    // now holds only what cycle 2 sent (no cycle bit): cycle 1 sent nothing
    // to the disabled entry, the interface or the registered device's address.
    announcer.BroadcastToAddress(Entry(Address(4), true, 4999));
    announcer.SetAutoDiscovery(true);
    announcer.HandleTimeoutEvent();
    heard = second.Next();
    ASSERT_TRUE(heard);
    EXPECT_EQ(FlagsOf(*heard), 0x36u);
    EXPECT_EQ(AddressOf(*heard), Address(4));
    EXPECT_EQ(PortOf(*heard), 4002);  // an entry keeps the port it was added with
    heard = interface.Next();
    ASSERT_TRUE(heard);
    EXPECT_EQ(FlagsOf(*heard), 0x36u);
    EXPECT_EQ(AddressOf(*heard), Address(2));
    EXPECT_EQ(PortOf(*heard), 4000);
    heard = first.Next();
    ASSERT_TRUE(heard);
    EXPECT_EQ(FlagsOf(*heard), 0x36u);
    EXPECT_FALSE(registered.Next(100));
    announcer.Finalize();
}

TEST(NetBroadcastThread, ManualListKeepsOneEntryPerAddressAndAnswersAdmissionQuestions)
{
    TraceCapture trace(UTrace::kTraceSimple);
    NetBroadcastThread announcer(Announcer());
    announcer.BroadcastToAddress(Entry(0x0A000001, true, 1));
    announcer.BroadcastToAddress(Entry(0x0A000002, true, 2));
    announcer.BroadcastToAddress(Entry(0x0A000003, true, 3));
    announcer.BroadcastToAddress(Entry(0x0A000002, false, 9));
    announcer.DisableAddress(At(0x0A000003));
    announcer.RemoveAddress(At(0x0A000001));
    announcer.RemoveAddress(At(0x0A0000FF));
    const auto entries = announcer.GetManualEntries();
    ASSERT_EQ(entries.size(), 2u);
    // The entries are packed: their fields are compared as copies.
    EXPECT_EQ(uint32_t(entries[0].address), 0x0A000002u);
    EXPECT_EQ(int(entries[0].enabled), 0);
    EXPECT_EQ(int(entries[0].port), 2);
    EXPECT_EQ(uint32_t(entries[1].address), 0x0A000003u);
    EXPECT_EQ(int(entries[1].enabled), 0);

    announcer.BroadcastToAddress(Entry(0x0A000003, true, 3));
    struct Case {
        uint32_t address;
        bool automatic;
        bool manual;
        bool enabled;
    };
    const Case cases[] = {
        {0x0A000003, false, true, true},    // enabled entry
        {0x0A000002, true, false, false},   // disabled entry, whatever the setting
        {0x0A000009, false, false, false},  // no entry: the setting
        {0x0A000009, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        announcer.SetAutoDiscovery(c.automatic);
        EXPECT_EQ(announcer.IsManualDiscoveryIP(c.address), c.manual);
        EXPECT_EQ(announcer.IsManualDiscoveryIPEnabled(c.address), c.enabled);
    }
    EXPECT_TRUE(trace.Contains("NetBroadcastThread::IsManualDiscoveryIP() - Manual IP 10.0.0.3 found. Enabled: 1"));
    EXPECT_TRUE(trace.Contains("NetBroadcastThread::IsManualDiscoveryIP() - Manual IP 10.0.0.2 found. Enabled: 0"));
    EXPECT_TRUE(trace.Contains("NetBroadcastThread::IsManualDiscoveryIP() - Manual IP 10.0.0.2 not found"));
    EXPECT_TRUE(trace.Contains("NetBroadcastThread::IsManualDiscoveryIP() - Manual IP 10.0.0.9 not found"));
    EXPECT_FALSE(trace.Contains("Manual IP 10.0.0.3 not found"));
}

TEST(NetBroadcastThread, WithoutInterfacesOneDefaultSocketStandsUnderAddressZero)
{
    NetBroadcastThread::Collaborators collaborators = Announcer({{0x7F000001, 0xFF000000}});
    NetBroadcastThread announcer(collaborators);
    announcer.Initialize();
    EXPECT_THAT(announcer.GetInterfaceAddresses(), ElementsAre(0u));
    announcer.Finalize();
    // The map keeps its key with no socket behind it.
    EXPECT_THAT(announcer.GetInterfaceAddresses(), IsEmpty());
}

}  // namespace
}  // namespace discoverytest
