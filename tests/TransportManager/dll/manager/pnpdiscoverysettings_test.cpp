// The registry's discovery settings and what it remembers for iSCSI logins:
// the automatic-discovery switch and the units it takes away when switched
// off, manual addresses checked against listeners on loopback addresses of
// their own, the list of manual addresses with the units discovery found
// there, target portals across a restart, and the port settings of SAN
// units. What the test reads: the settings written, the registry's devices,
// what the discovery agent was told and announced, and the trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <thread>

#include "TransportManager/dll/manager/IScsiMgmtLoginThread.h"
#include "TransportManager/dll/manager/NetDiscoveryAgent.h"
#include "registrysettings_support.h"
#include "shared/StringConversions.h"
#include "shared/netsocket.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Each test takes loopback addresses of its own: the ports are fixed.
constexpr uint32_t Address(uint8_t last) { return 0x7F003000u | last; }  // 127.0.48.x
// The wide dotted text of the address that Address(last) gives, in the form the registry's
// manual-address calls take.
std::wstring Dotted(uint8_t last) { return L"127.0.48." + std::to_wstring(last); }

const std::string kAutoDiscoveryKey = "Software_Movra_TM_EnableAutoDiscovery";
std::string ManualKey(const std::string& address) { return "Software_Movra_TM__ManualDiscoveryIPs" + address; }

// Writes straight into the manual-address section, bypassing the registry, as though the address
// had been stored earlier.
void StoreManual(const std::wstring& address, const std::wstring& value)
{
    TMPrefs::SetPref(PNPManager::kManualIPSection, address, value);
}

// The announcer's entry for the address (host order): its enabled bit, or -1
// when it has none.
int ManualEntry(NetBroadcastThread* announcer, uint32_t address)
{
    // Only bit 0 of enabled is answered, so 1 is enabled and 0 is disabled. The first entry with
    // the address decides.
    for (const NetBroadcastThread::ManualIPEntry& entry : announcer->GetManualEntries())
        if (entry.address == address)
            return entry.enabled & 1;
    return -1;
}

// The child of an element that is only read.
UXMLNode Child(const UXMLNode& node, const char* name) { return node[name]; }

class DiscoverySettingsTest : public RegistrySettingsTest {
protected:
    // One trace line enters each removal pass over the automatically found units, so the count is
    // the number of passes.
    size_t Passes() { return mTrace.Count("PNPManager::RemoveAutoDiscoveredDevices() - Enter"); }
    bool Registered(const std::wstring& esaID)
    {
        const std::vector<std::wstring> ids = IDs();
        return std::find(ids.begin(), ids.end(), esaID) != ids.end();
    }
};

// ---------------------------------------------------------------- automatic discovery

TEST_F(DiscoverySettingsTest, AutomaticDiscoveryIsOnUnlessTheSettingIsExactlyZero)
{
    // With nothing stored, the switch reads on.
    EXPECT_TRUE(mManager->IsAutoDiscoveryEnabled()) << "nothing stored";
    const struct {
        std::wstring value;
        bool on;
    } cases[] = {{L"1", true}, {L"0", false}, {L"", true}, {L"00", true}, {L" 0", true}, {L"no", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(toNarrowString(c.value));
        TMPrefs::SetPref(PNPManager::kAutoDiscoverySection, PNPManager::kAutoDiscoveryName, c.value);
        EXPECT_EQ(mManager->IsAutoDiscoveryEnabled(), c.on);
    }

    // The agent takes the stored switch at the registry's start.
    mWithAgent = true;
    // StartRegistry builds a fresh registry, so the agent takes the switch as it is stored at that
    // moment. The second start therefore sees "0".
    StartRegistry();
    EXPECT_TRUE(mManager->GetDiscoveryAgent()->IsAutoDiscoveryEnabled());
    TMPrefs::SetPref(PNPManager::kAutoDiscoverySection, PNPManager::kAutoDiscoveryName, L"0");
    StartRegistry();
    EXPECT_FALSE(mManager->GetDiscoveryAgent()->IsAutoDiscoveryEnabled());

    // Switching on writes "1" and tells the agent, but starts no removal pass.
    EXPECT_EQ(mManager->EnableAutoDiscovery(true), kTWXSuccess);
    EXPECT_EQ(Stored(kAutoDiscoveryKey), "1");
    EXPECT_TRUE(mManager->GetDiscoveryAgent()->IsAutoDiscoveryEnabled());
    EXPECT_EQ(Passes(), 0u) << "switching on takes nothing away";
}

TEST_F(DiscoverySettingsTest, SwitchingOffRemovesTheFoundUnitsWithoutAnEnabledManualAddressTwice)
{
    mWithAgent = true;
    StartRegistry();
    // Address 1 is stored enabled and address 2 disabled. Address 3 is never stored.
    StoreManual(Dotted(1), L"1");
    StoreManual(Dotted(2), L"0");
    // Found at an enabled manual address, at a disabled one, at one that is
    // not stored, not found by discovery at all, and host-attached.
    DiscoveredNAS("DX0000001A00481", Address(1));
    DiscoveredNAS("DX0000001A00482", Address(2));
    DiscoveredNAS("DX0000001A00483", Address(3));
    // Four units are marked as found automatically, the fourth with no discovered address. The
    // host-attached unit registered next is not marked.
    for (const wchar_t* id : {L"tx0000001a00481", L"tx0000001a00482", L"tx0000001a00483", L"tx0000001a00484"})
        Register(id)->mAutoDiscovered = true;
    Register(L"dx0000000200001");

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(mManager->EnableAutoDiscovery(false), kTWXSuccess);
    // The call blocks for about kPause before answering. The 10 ms slack allows for timer
    // granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kPause - 10))
        << "the caller waits before the units are taken away";
    EXPECT_EQ(Stored(kAutoDiscoveryKey), "0");
    EXPECT_FALSE(mManager->GetDiscoveryAgent()->IsAutoDiscoveryEnabled());

    // Removal runs off the caller's thread, so the test waits for the first pass to begin.
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= 1; }, kPatientWait));
    // A unit that registers while the second pass waits goes with it.
    Register(L"tx0000001a00485")->mAutoDiscovered = true;
    ASSERT_TRUE(WaitUntil([&] { return Passes() == 2 && !Registered(L"tx0000001a00485"); }, kPatientWait));
    ASSERT_TRUE(WaitUntil([&] { return mServices.Removals().size() == 4; }, kPatientWait));
    // Only the host-attached unit and the one found at the enabled manual address remain. The
    // other four are reported removed, in no fixed order since two passes share the work.
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200001", L"tx0000001a00481"));
    EXPECT_THAT(mServices.Removals(), UnorderedElementsAre(L"tx0000001a00482", L"tx0000001a00483",
                                                           L"tx0000001a00484", L"tx0000001a00485"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::RemoveAutoDiscoveredDevices() - Removing device with IP tx0000001a00482"));
    // A third pass would have come a pause after the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(kPause + 200));
    EXPECT_EQ(Passes(), 2u);
}

// ---------------------------------------------------------------- manual addresses

TEST_F(DiscoverySettingsTest, AManualAddressIsKeptOnlyWhenAUnitAnswersOnItsManagementOrISCSIPort)
{
    mWithAgent = true;
    StartRegistry();
    NetBroadcastThread* announcer = mManager->GetDiscoveryAgent()->GetBroadcastThread();
    ASSERT_NE(announcer, nullptr);

    // Each address listens on the ports named: 5001 alone, 3260 alone, both, or none. Only the
    // address with none fails, with kTWXDeviceNoConnection.
    const struct {
        uint8_t last;
        std::vector<uint16_t> listening;
        TWXError result;
    } cases[] = {
        {10, {5001}, TWXError(kTWXSuccess)},
        {11, {3260}, TWXError(kTWXSuccess)},
        {12, {5001, 3260}, TWXError(kTWXSuccess)},
        {13, {}, TWXError(kTWXDeviceNoConnection)},
    };
    for (const auto& c : cases) {
        const std::string address = toNarrowString(Dotted(c.last));
        SCOPED_TRACE(address);
        // The listeners live only for one case and close when the iteration ends.
        std::vector<std::unique_ptr<NetSocket>> listeners;
        for (uint16_t port : c.listening) {
            listeners.push_back(std::make_unique<NetSocket>());
            ASSERT_TRUE(listeners.back()->Listen(Address(c.last), port, 4));
        }
        EXPECT_EQ(mManager->AddManualIPDiscovery(Dotted(c.last), true), c.result);
        const bool kept = c.result.IsSuccess();
        // A refused address writes nothing, so Stored answers "(none)" and the announcer has no
        // entry (-1).
        EXPECT_EQ(Stored(ManualKey(address)), kept ? "1" : "(none)");
        EXPECT_EQ(ManualEntry(announcer, Address(c.last)), kept ? 1 : -1);
    }

    // Texts that are no address are refused before anything is tried.
    const int writes = mStore->mWrites.load();
    // The rejected texts include letters, an octet above 255, trailing letters, too few parts, a
    // leading space and the all-zero address.
    for (const wchar_t* text : {L"abc", L"256.1.1.1", L"", L"127.0.48.10x", L"1.2.3", L" 127.0.48.10", L"0.0.0.0"}) {
        SCOPED_TRACE(toNarrowString(text));
        EXPECT_EQ(mManager->AddManualIPDiscovery(text, true), TWXError(kTWXDeviceNoConnection));
        EXPECT_EQ(mManager->AddManualIPDiscovery(text, false), TWXError(kTWXDeviceNoConnection));
    }
    EXPECT_EQ(mStore->mWrites.load(), writes);
    // Seven texts, each tried enabled and disabled, give 14 trace lines.
    EXPECT_EQ(mTrace.Count("PNPManager::AddManualIPDiscovery - The address is not an IPv4 address"), 14u);
    // Only the three addresses kept in the cases above remain.
    EXPECT_EQ(announcer->GetManualEntries().size(), 3u);
}

TEST_F(DiscoverySettingsTest, AUnitAtAnAddedAddressIsAnnouncedToAndDisablingRemovesItsDeviceAtOnce)
{
    mWithAgent = true;
    StartRegistry();
    NetDiscoveryAgent* agent = mManager->GetDiscoveryAgent();
    NetSocket iscsi;
    ASSERT_TRUE(iscsi.Listen(0x7F000004, 3260, 4));
    discoverytest::DatagramReader heard(0x7F000004);
    ASSERT_TRUE(heard.Bound());

    EXPECT_EQ(mManager->AddManualIPDiscovery(L"127.0.0.4", true), kTWXSuccess);
    EXPECT_EQ(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.4"), "1");
    const auto announcement = heard.Next();
    ASSERT_TRUE(announcement.has_value());
    // The announcement is at least 14 bytes: the 8 characters "TWXNETTM", 4 address bytes in
    // network order, then the agent's discovery port, high byte first.
    ASSERT_GE(announcement->size(), 14u);
    EXPECT_EQ(std::string(announcement->begin(), announcement->begin() + 8), "TWXNETTM");
    EXPECT_THAT(std::vector<uint8_t>(announcement->begin() + 8, announcement->begin() + 12), ElementsAre(127, 0, 0, 4));
    const uint16_t port = agent->GetDiscoveryPort();
    EXPECT_THAT(std::vector<uint8_t>(announcement->begin() + 12, announcement->begin() + 14),
                ElementsAre(port >> 8, port & 0xFF));

    // The unit's device, after one that cannot tell its addresses.
    Register(L"ax0000000200001")->mReportsAddresses = false;
    NetDevice* unit = Register(L"tx0000001a00401");
    unit->mAddresses = {L"10.0.0.1", L"127.0.0.4"};
    Register(L"zx0000001a00402")->mAddresses = {L"127.0.0.4"};

    EXPECT_EQ(mManager->GetDeviceWithIP(L"127.0.0.4"), unit);
    EXPECT_EQ(mManager->GetDeviceWithIP(L"127.0.0.40"), nullptr);
    EXPECT_TRUE(mTrace.Contains("PNPManager::GetDeviceWithIP() - Found device with ID tx0000001a00401"));
    EXPECT_TRUE(mTrace.Contains(
        "PNPManager::GetDeviceWithIP() - Failed to get the IP address for device ax0000000200001"));

    // Disabling takes the first device with the address away before it
    // answers, on the caller's thread.
    EXPECT_EQ(mManager->AddManualIPDiscovery(L"127.0.0.4", false), kTWXSuccess);
    EXPECT_EQ(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.4"), "0");
    EXPECT_THAT(IDs(), ElementsAre(L"ax0000000200001", L"zx0000001a00402"));
    EXPECT_THAT(mServices.Removals(), ElementsAre(L"tx0000001a00401"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::RemoveDeviceWithIP() - Removing device with ID tx0000001a00401"));
    NetBroadcastThread* announcer = agent->GetBroadcastThread();
    // Disabling keeps the announcer's entry but clears its enabled bit, giving 0 rather than -1.
    EXPECT_EQ(ManualEntry(announcer, 0x7F000004), 0);

    // Removing forgets the address and takes the next device with it away.
    // A device that cannot tell its addresses does not make it fail.
    EXPECT_EQ(mManager->RemoveManualIPDiscovery(L"127.0.0.4"), kTWXSuccess);
    EXPECT_EQ(Stored("Software_Movra_TM__ManualDiscoveryIPs127.0.0.4"), "(none)");
    EXPECT_EQ(ManualEntry(announcer, 0x7F000004), -1);
    EXPECT_THAT(IDs(), ElementsAre(L"ax0000000200001"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::RemoveManualIPDiscovery - IP address 127.0.0.4 - Enter"));
    // Removing an address that is no longer stored still answers success.
    EXPECT_EQ(mManager->RemoveManualIPDiscovery(L"127.0.0.4"), kTWXSuccess);
}

TEST_F(DiscoverySettingsTest, StoredEnabledAddressesAreAnnouncedToFromTheStart)
{
    // At start, only the enabled stored addresses reach the announcer. The disabled one gets no
    // entry at all.
    StoreManual(Dotted(30), L"1");
    StoreManual(Dotted(31), L"0");
    StoreManual(Dotted(32), L"1");
    mWithAgent = true;
    StartRegistry();
    NetBroadcastThread* announcer = mManager->GetDiscoveryAgent()->GetBroadcastThread();
    EXPECT_EQ(ManualEntry(announcer, Address(30)), 1);
    EXPECT_EQ(ManualEntry(announcer, Address(31)), -1);
    EXPECT_EQ(ManualEntry(announcer, Address(32)), 1);
    EXPECT_TRUE(mTrace.Contains("PNPManager::DiscoverManualPDevices() - Enter"));
}

TEST_F(DiscoverySettingsTest, TheManualListNamesTheUnitDiscoveryFoundAtEachAddress)
{
    mWithAgent = true;
    StartRegistry();
    StoreManual(Dotted(20), L"1");
    StoreManual(Dotted(21), L"0");
    DiscoveredNAS("DX0000001A00420", Address(20));
    // Discovery knows nothing of the first device; the second is the unit.
    Register(L"ax0000000200001");
    Register(L"tx0000001a00420");

    // The reply gets one child per stored address, tagged "IP" plus the dotted address (here .20
    // before .21), each with ESAID and Enabled children.
    TMCmd reply(TMCmd::eCmdGetManualDiscoveryIPList);
    EXPECT_EQ(mManager->GetManualDiscoveryIPList(reply), kTWXSuccess);
    const TMCmd& answer = reply;
    const UXMLNode details = answer["ResultDetails"];
    ASSERT_EQ(details.GetChildCount(), 2);
    const UXMLNode found = details[0];
    EXPECT_EQ(found.GetTagName(), "IP127.0.48.20");
    EXPECT_EQ(found.GetChildCount(), 2);
    EXPECT_EQ(Child(found, "ESAID").GetNodeText(), "tx0000001a00420");
    EXPECT_EQ(Child(found, "Enabled").GetNodeText(), "1");
    // An address with no registered unit still lists an ESAID element, with empty text.
    const UXMLNode unknown = details[1];
    EXPECT_EQ(unknown.GetTagName(), "IP127.0.48.21");
    EXPECT_TRUE(Child(unknown, "ESAID").IsValid());
    EXPECT_EQ(Child(unknown, "ESAID").GetNodeText(), "");
    EXPECT_EQ(Child(unknown, "Enabled").GetNodeText(), "0");
    EXPECT_TRUE(
        mTrace.Contains("PNPManager::GetManualDiscoveryIPList() - Adding IP address 127.0.48.21 to the list"));

    // A second answer into the same record replaces its entries' values.
    StoreManual(Dotted(21), L"1");
    EXPECT_EQ(mManager->GetManualDiscoveryIPList(reply), kTWXSuccess);
    EXPECT_EQ(answer["ResultDetails"].GetChildCount(), 2);
    EXPECT_EQ(Child(answer["ResultDetails"][1], "Enabled").GetNodeText(), "1");
}

// ---------------------------------------------------------------- target portals

TEST_F(DiscoverySettingsTest, AManagementTargetsPortalServesTheUnitsTargetsAndOutlivesARestart)
{
    const std::wstring management = L"iqn.2004-01.com.movra:san.DX0000000400002.management";
    // The portal is stored under the target name with ".management" dropped, as the stored key
    // below shows.
    mManager->addTargetPortal(management, _NetAddress{0x0A000105, 3260});
    mManager->addTargetPortal(L"iqn.2004-01.com.movra:plain", _NetAddress{0x0A000106, 3261});

    // A target finds a portal when it is a stored name followed by "." and a suffix, or is the
    // management name itself. The bare name or another serial finds nothing and leaves the portal
    // zeroed.
    const struct {
        std::wstring target;
        bool found;
        uint32_t address;
        uint16_t port;
    } lookups[] = {
        {L"iqn.2004-01.com.movra:san.DX0000000400002.3", true, 0x0A000105, 3260},
        {L"iqn.2004-01.com.movra:san.DX0000000400002.management", true, 0x0A000105, 3260},
        {L"iqn.2004-01.com.movra:san.DX0000000400002", false, 0, 0},
        {L"iqn.2004-01.com.movra:plain.7", true, 0x0A000106, 3261},
        {L"iqn.2004-01.com.movra:san.DX0000000400003.3", false, 0, 0},
    };
    const auto check = [&] {
        for (const auto& c : lookups) {
            SCOPED_TRACE(toNarrowString(c.target));
            _NetAddress portal{};
            EXPECT_EQ(mManager->getTargetPortal(c.target, portal), c.found);
            EXPECT_EQ(portal.mAddress, c.address);
            EXPECT_EQ(portal.mPort, c.port);
        }
    };
    check();
    EXPECT_EQ(Stored("Software_Movra_TM_Portalsiqn.2004-01.com.movra:san.DX0000000400002"), "10.0.1.5:3260");
    EXPECT_EQ(Stored("Software_Movra_TM_Portalsiqn.2004-01.com.movra:plain"), "10.0.1.6:3261");
    // The management target id comes back with the serial in lower case. An unknown or empty
    // serial answers empty text.
    EXPECT_EQ(mManager->getManagementLUNTargetID(L"DX0000000400002"),
              L"iqn.2004-01.com.movra:san.dx0000000400002.management");
    EXPECT_EQ(mManager->getManagementLUNTargetID(L"DX0000000400009"), L"");
    EXPECT_EQ(mManager->getManagementLUNTargetID(L""), L"");

    // A value without a port reads as port 0.
    TMPrefs::SetPref(PNPManager::kPortalSection, L"iqn.2004-01.com.movra:noport", L"10.0.1.7");
    // The rebuilt registry reads the portals back from the settings, so check() holds again.
    StartRegistry();
    check();
    _NetAddress portal{};
    EXPECT_TRUE(mManager->getTargetPortal(L"iqn.2004-01.com.movra:noport.1", portal));
    EXPECT_EQ(portal.mAddress, 0x0A000107u);
    EXPECT_EQ(portal.mPort, 0);
}

TEST_F(DiscoverySettingsTest, TheManagementLoginRecordsItsPortalWithTheRegistry)
{
    // The record of a SAN unit holds its address in network byte order.
    IScsiMgmtLoginThread::DefaultCollaborators(mManager.get())
        .addTargetPortal(L"iqn.2004-01.com.movra:san.DX0000000400002.management", _NetAddress{htonl(0xC0A80114), 3260});

    _NetAddress portal{};
    ASSERT_TRUE(mManager->getTargetPortal(L"iqn.2004-01.com.movra:san.DX0000000400002.1", portal));
    EXPECT_EQ(portal.mAddress, 0xC0A80114u);
    EXPECT_EQ(Stored("Software_Movra_TM_Portalsiqn.2004-01.com.movra:san.DX0000000400002"), "192.168.1.20:3260");
}

// ---------------------------------------------------------------- port settings

TEST_F(DiscoverySettingsTest, PortSettingsReadBackExactlyAndAnUnchangedRecordWritesNothing)
{
    const std::wstring id = L"DX0000000400002";
    // The numeric form is in host order. It stores address/mask/MTU as one text record and sets
    // one session address.
    mManager->setIPAddressAndSubnetMask(id, 0xC0A80A02, 0xFFFFFF00, 9000);
    EXPECT_EQ(mManager->getIPAddress(id), L"192.168.10.2");
    EXPECT_EQ(mManager->getSubnetMask(id), L"255.255.255.0");
    EXPECT_EQ(mManager->getMTU(id), L"9000");
    uint32_t address = 0;
    uint32_t mask = 0;
    uint16_t mtu = 0;
    EXPECT_TRUE(mManager->getIPAddressAndSubnetMask(id, address, mask, mtu));
    EXPECT_EQ(address, 0xC0A80A02u);
    EXPECT_EQ(mask, 0xFFFFFF00u);
    EXPECT_EQ(mtu, 9000);
    EXPECT_EQ(Stored("Software_Movra_TM_ISCSIAddr:DX0000000400002"), "192.168.10.2/255.255.255.0/9000");
    EXPECT_THAT(SessionAddresses(), ElementsAre(std::make_pair(id, std::string("192.168.10.2"))));

    // Setting the same values again, as text or as numbers, writes nothing and sets no new session
    // address.
    const int writes = mStore->mWrites.load();
    mManager->setIPAddressAndSubnetMask(id, L"192.168.10.2", L"255.255.255.0", L"9000");
    mManager->setIPAddressAndSubnetMask(id, 0xC0A80A02, 0xFFFFFF00, 9000);
    EXPECT_EQ(mStore->mWrites.load(), writes);
    EXPECT_EQ(SessionAddresses().size(), 1u);

    mManager->setDefaultIPAddressAndSubnetMask(id);
    EXPECT_EQ(Stored("Software_Movra_TM_ISCSIAddr:DX0000000400002"), "169.254.1.0/255.255.0.0/1500");
    EXPECT_EQ(SessionAddresses().back(), std::make_pair(id, std::string("169.254.1.0")));

    // After a restart the stored record answers; nothing stored answers
    // nothing, with MTU 0.
    StartRegistry();
    EXPECT_TRUE(mManager->getIPAddressAndSubnetMask(id, address, mask, mtu));
    EXPECT_EQ(address, 0xA9FE0100u);
    EXPECT_EQ(mask, 0xFFFF0000u);
    EXPECT_EQ(mtu, 1500);
    EXPECT_FALSE(mManager->getIPAddressAndSubnetMask(L"DX0000000400009", address, mask, mtu));
    EXPECT_EQ(mtu, 0);
    EXPECT_EQ(mManager->getIPAddress(L"DX0000000400009"), L"");

    // A record whose address does not read gives its MTU only.
    TMPrefs::SetIScsiInfo(L"DX0000000400008", L"unset", L"255.0.0.0", L"1400");
    address = mask = 7;
    EXPECT_FALSE(mManager->getIPAddressAndSubnetMask(L"DX0000000400008", address, mask, mtu));
    EXPECT_EQ(mtu, 1400);
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(mask, 7u);
}

}  // namespace
}  // namespace pnptest
