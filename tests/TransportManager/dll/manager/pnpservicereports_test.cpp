// What the registry reports about all its devices: the daily update check
// against an update index served by an FTP peer on loopback (the notice the
// listeners get, its status bits, the day between checks, the firmware read
// that waits for a command in progress), the status document of every
// device (through the whole transport manager with a simulated NAS unit as
// well) and the table of devices in the trace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "TMShared/TMCmd.h"
#include "TMShared/TMUtils.h"
#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "registrysettings_support.h"
#include "shared/StringConversions.h"
#include "sim/SimNASUnit.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TransferPeers.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The service's own update for the Mac, a firmware update for K3 units at
// 1.2.3, or both.
const std::string kServiceOffer = "<Series1><mac><v3.0.1__89480_><Version>3.1.0</Version></v3.0.1__89480_></mac>"
                                  "<win><v3.0.1__89480_/></win></Series1>";
const std::string kFirmwareOffer = "<Series2><k3><v1.2.3><Version>1.3.0</Version></v1.2.3></k3></Series2>";
const std::string kFirmware = "<FirmwareInfo><mVersion>1.2.3</mVersion><mArch>K3</mArch></FirmwareInfo>";

std::string Index(const std::string& offers) { return "<?xml version=\"1.0\"?>\n<index>" + offers + "</index>\n"; }

class UpdateCheckTest : public RegistrySettingsTest {
protected:
    UpdateCheckTest()
    {
        TMUtils::GetMovraPathForAllUsers();
        TMUtils::GetDeviceUpgradePathForAllUsers();
        Serve(Index(kServiceOffer));
        mPeer = std::make_unique<PeerProcess>(PeerProcess::FtpPeer(),
                                              std::vector<std::string>{"--root", mServed.Path(), "--lifetime", "30"});
        UseHost(mPeer->HostAndPort());
    }

    void Serve(const std::string& index)
    {
        WriteFile(mServed.File("index.xml"), std::vector<uint8_t>(index.begin(), index.end()));
    }
    static void UseHost(const std::string& host) { TMPrefs::SetPref(kRemoteUpdateInfo_HostPref, toWideString(host)); }

    // The "SoftwareUpdates" notices so far: their status, in order; -1 for a
    // document that is not one.
    std::vector<long> Statuses()
    {
        std::vector<long> statuses;
        for (const auto& [id, xml] : mServices.Notices()) {
            EXPECT_EQ(id, L"SoftwareUpdates");
            UXMLDocument document;
            const bool read = document.LoadXML(xml) && document.mRoot.GetTagName() == "SoftwareUpdates" &&
                              document.mRoot.GetChildCount() == 1;
            const UXMLNode& root = document.mRoot;
            statuses.push_back(read ? root["mStatus"].GetNodeLong() : -1);
        }
        return statuses;
    }

    // A check as the next day's tick makes it.
    bool NextDaysCheck()
    {
        mNow = mNow + 86400;
        return mManager->CheckForFirmwareAndDashboardUpdates();
    }

    TempFolder mServed{"served"};
    std::unique_ptr<PeerProcess> mPeer;
};

// ---------------------------------------------------------------- update check

TEST_F(UpdateCheckTest, TheFirstCheckComesWithTheFirstDrainThenOneADay)
{
    ASSERT_NE(mPeer->Port(), 0);
    // Long enough that the test looks before the first drain on a busy
    // machine, short enough that the sleeps below span ticks.
    mDeadPoolPeriod = 400;
    StartRegistry();
    EXPECT_THAT(Statuses(), IsEmpty()) << "not before the first drain";
    ASSERT_TRUE(WaitUntil([&] { return Statuses().size() == 1; }, kPatientWait));
    EXPECT_THAT(Statuses(), ElementsAre(1));

    // Ticks within the day do nothing; the day's end checks again, and so
    // does a clock set back behind the last check.
    std::this_thread::sleep_for(800ms);
    mNow = kT + 86399;
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(Statuses().size(), 1u);
    mNow = kT + 86400;
    ASSERT_TRUE(WaitUntil([&] { return Statuses().size() == 2; }, kPatientWait));
    mNow = kT + 86400 - 1;
    ASSERT_TRUE(WaitUntil([&] { return Statuses().size() == 3; }, kPatientWait));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(Statuses().size(), 3u);
}

TEST_F(UpdateCheckTest, TheStatusSaysWhetherTheServiceOrADevicesFirmwareHasAnUpdate)
{
    ASSERT_NE(mPeer->Port(), 0);
    // The first device's firmware cannot be read; the walk goes on.
    Register(L"ax0000000200001");
    Register(L"bx0000000200002")->mFirmwareXML = kFirmware;

    const struct {
        std::string offers;
        long status;
    } cases[] = {
        {"", 0},
        {kServiceOffer, 1},
        {kFirmwareOffer, 2},
        {kServiceOffer + kFirmwareOffer, 3},
        // Another architecture's or version's offers are not ours.
        {"<Series1><win><v3.0.1__89480_/></win><mac><v3.0.2__89500_/></mac></Series1>"
         "<Series2><k4><v1.2.3/></k4><k3><v1.2.4/></k3></Series2>",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offers);
        Serve(Index(c.offers));
        const size_t before = Statuses().size();
        EXPECT_TRUE(NextDaysCheck());
        ASSERT_EQ(Statuses().size(), before + 1);
        EXPECT_EQ(Statuses().back(), c.status);
    }
    EXPECT_TRUE(mTrace.Contains("UpdateManager::GetFirmwareDetails() - Failed to parse the XML file"));
}

// A running command or poll (which holds the device's command lock) may be
// changing the firmware facts: the check's read waits for it.
using FirmwareReadTest = RegistrySettingsTest;

TEST_F(FirmwareReadTest, TheChecksFirmwareReadWaitsForTheCommandInProgress)
{
    NetDevice* device = Register(L"bx0000000200002");
    device->mFirmwareXML = kFirmware;
    device->CommandLock().Lock();
    auto read = std::async(std::launch::async, [device] {
        UXMLNode details;
        return PNPManager::GetFirmwareDetails(device, details) ? details["mVersion"].GetNodeText() : std::string();
    });
    EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
    device->CommandLock().Unlock();
    EXPECT_EQ(read.get(), "1.2.3");
}

TEST_F(UpdateCheckTest, AFailedCheckFiresNothingAndWaitsADayToo)
{
    ASSERT_NE(mPeer->Port(), 0);
    // Nobody listens there.
    UseHost("127.0.0.1:1");
    EXPECT_FALSE(mManager->CheckForFirmwareAndDashboardUpdates());
    UseHost(mPeer->HostAndPort());
    mNow = kT + 86399;
    EXPECT_TRUE(mManager->CheckForFirmwareAndDashboardUpdates());
    EXPECT_THAT(Statuses(), IsEmpty());
    mNow = kT + 86400;
    EXPECT_TRUE(mManager->CheckForFirmwareAndDashboardUpdates());
    EXPECT_THAT(Statuses(), ElementsAre(1));

    // An index that is no document fails the same way.
    Serve("not an index");
    EXPECT_FALSE(NextDaysCheck());
    EXPECT_THAT(Statuses(), ElementsAre(1));
}

// ---------------------------------------------------------------- all devices

// Adds a device type to every document it is given.
class TaggingServices : public ESATransportManagerServices {
public:
    explicit TaggingServices(DeviceContext& context) : mContext(context), mPrevious(context.setTransportManager(this))
    {
    }
    ~TaggingServices() override { mContext.setTransportManager(mPrevious); }
    void fireESASpecificEvent(const std::wstring&, const std::wstring&) override {}
    bool addDeviceType(const std::wstring& xml, std::string& out) override
    {
        out = toNarrowString(xml);
        const size_t end = out.rfind("</");
        if (end == std::string::npos)
            return false;
        out.insert(end, "<mDeviceType>7</mDeviceType>");
        return true;
    }

private:
    DeviceContext& mContext;
    ESATransportManagerServices* mPrevious;
};

TEST_F(RegistrySettingsTest, TheAllDevicesDocumentHoldsTheTypedStatusOfEveryDeviceThatHasOne)
{
    std::string xml = "untouched";
    EXPECT_EQ(mManager->GetAllDevicesStatusXML(xml), kTWXSuccess);
    EXPECT_EQ(xml, "untouched") << "no devices";

    TaggingServices services{mContext};
    Register(L"ax0000000200001")->mCachedXML = "<ESATMUpdate><mESAID>ax0000000200001</mESAID></ESATMUpdate>";
    Register(L"bx0000000200002");
    Register(L"cx0000000200003")->mCachedXML = "<ESATMUpdate><mESAID>cx</mESAID>";
    Register(L"dx0000000200004")->mCachedXML = "<ESATMUpdate><mName>A &amp; B</mName></ESATMUpdate>";

    EXPECT_EQ(mManager->GetAllDevicesStatusXML(xml), kTWXSuccess);
    EXPECT_EQ(xml, "<ESAAllDeviceStatus>"
                   "<ESATMUpdate><mESAID>ax0000000200001</mESAID><mDeviceType>7</mDeviceType></ESATMUpdate>"
                   "<ESATMUpdate><mName>A &amp; B</mName><mDeviceType>7</mDeviceType></ESATMUpdate>"
                   "</ESAAllDeviceStatus>");
    EXPECT_EQ(mTrace.Count("PNPManager::GetAllDevicesStatusXML - Failed to load XML doc"), 2u);
}

// Passes a NAS unit's documents on with a mark of its own.
class MarkingShareManager : public NASShareManagerServices {
public:
    explicit MarkingShareManager(DeviceContext& context) : mContext(context), mPrevious(context.setShares(this)) {}
    ~MarkingShareManager() override { mContext.setShares(mPrevious); }
    bool ManageNASDevice(ESANASDevice*, const std::string& xml, std::wstring& out) override
    {
        std::string marked = xml;
        const size_t end = marked.rfind("</");
        if (end == std::string::npos)
            return false;
        marked.insert(end, "<ShareRows>managed</ShareRows>");
        out = toWideString(marked);
        return true;
    }
    void ReleaseNASDevice(ESANASDevice*) override {}
    // The unit's commands play no part here.
    TWXError UnmountAll(const std::wstring&) override { return TWXError(); }
    bool ClearAll(ESANASDevice*) override { return true; }
    bool MountShare(ESANASDevice*, const std::wstring&, const std::wstring&, uint32_t& code) override
    {
        code = 0;
        return true;
    }
    bool UnmountShare(ESANASDevice*, const std::wstring&, uint32_t& code) override
    {
        code = 0;
        return true;
    }
    bool MNASUserLogin(ESANASDevice*, const std::string&, bool) override { return true; }
    TWXError MNASUserLogout(ESANASDevice*) override { return TWXError(); }
    bool IsAdminNameChanged(ESANASDevice*) override { return false; }

private:
    DeviceContext& mContext;
    NASShareManagerServices* mPrevious;
};

TEST(AllDevicesStatus, ANASUnitAndADeviceWithoutStatusGiveOneTypedChild)
{
    TraceCapture trace(UTrace::kTraceSimple);
    sim::SimNASUnit unit("DX0000001A00001");
    ASSERT_TRUE(unit.Start(0x7F00303C));  // 127.0.48.60
    unit.SetNotifyPeriod(60000);
    auto log = std::make_shared<Log>();

    RegistryTree tree;
    ESATransportManager manager(ServiceCollaborators(tree, 50));
    MarkingShareManager shares{manager.deviceContext()};
    auto* registry = dynamic_cast<PNPManager*>(manager.getPNPManager());
    ASSERT_NE(registry, nullptr);
    const _NetAddress notify{unit.Address(), unit.NotifyPort()};
    const _NetAddress command{unit.Address(), unit.Port()};
    ASSERT_EQ(registry->AddESALUN(new ESANASLUN(L"DX0000001A00001", notify, command, 0x4), PNPManager::kNASDevice),
              kTWXSuccess);
    ESADevice* nas = manager.getESADevice(L"DX0000001A00001");
    ASSERT_NE(nas, nullptr);
    // Until the unit's first status has been pushed, it has none to report.
    ASSERT_TRUE(WaitUntil([&] { return !nas->getLastStatusXML().empty(); }, kPatientWait));
    auto* silent = new NetDevice(log, L"ax0000000200001");
    registry->AddESAMPDevice(silent, silent->getESAID());

    std::string xml;
    EXPECT_EQ(registry->GetAllDevicesStatusXML(xml), kTWXSuccess);
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(xml)) << xml;
    EXPECT_EQ(xml.rfind("<?xml", 0), std::string::npos) << "no declaration";
    const UXMLNode& all = document.mRoot;
    EXPECT_EQ(all.GetTagName(), "ESAAllDeviceStatus");
    ASSERT_EQ(all.GetChildCount(), 1);
    const UXMLNode child = all[0];
    EXPECT_EQ(child["mSerial"].GetNodeText(), "DX0000001A00001");
    EXPECT_EQ(child["ShareRows"].GetNodeText(), "managed");
    EXPECT_TRUE(child.DoesNodeExist("mDeviceType"));
    EXPECT_TRUE(child.DoesNodeExist("mModel"));
    EXPECT_EQ(trace.Count("PNPManager::GetAllDevicesStatusXML - Failed to load XML doc"), 1u);

    // The entry is the document the unit was last pushed with, as 48
    // answers it: its extended status with it.
    EXPECT_TRUE(child.DoesNodeExist("mStatusEx")) << xml;
    TMCmd get(TMCmd::eCmdGetUpdate);
    get["ESAID"] = std::wstring(L"DX0000001A00001");
    std::string answered;
    ASSERT_EQ(nas->processCommand(get, answered).GetCode(), 0u);
    UXMLDocument pushed;
    ASSERT_TRUE(pushed.LoadXML(answered)) << answered;
    EXPECT_EQ(child.GetXMLText(), pushed.mRoot.GetXMLText());
}

// ---------------------------------------------------------------- device table

TEST_F(RegistrySettingsTest, TheDeviceTableListsEveryDeviceUnderItsColumns)
{
    const auto describe = [this](const std::wstring& id, const std::wstring& name, const std::wstring& version,
                                 int32_t connection) {
        TM::ESAUpdate update;
        TM::SetText(update.mName, name);
        TM::SetText(update.mSerial, id);
        TM::SetText(update.mVersion, version);
        update.mConnectionType = connection;
        Register(id)->SetCachedUpdate(update);
    };
    describe(L"DX0000000200001", L"Office", L"1.2.3", 1);
    describe(L"DX0000000400002", L"Rack", L"2.0", 5);

    mManager->PrintDevices();
    EXPECT_TRUE(mTrace.Contains("PNPManager::PrintDevices() - Found 2 devices"));
    const std::vector<std::string> lines = mTrace.Lines();
    const auto find = [&](const std::string& text) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    };
    // Columns of 32, 18, 22 and 14 characters, two blanks apart.
    const auto row = [](std::string name, std::string serial, std::string version, const std::string& connection) {
        name.resize(32, ' ');
        serial.resize(18, ' ');
        version.resize(22, ' ');
        return name + "  " + serial + "  " + version + "  " + connection;
    };
    const int count = find("2 devices detected");
    const int header = find(row("Name", "Serial #", "Version", "ConnectionType"));
    const int rule = find(row(std::string(32, '_'), std::string(18, '_'), std::string(22, '_'), std::string(14, '_')));
    const int office = find(row("Office", "DX0000000200001", "1.2.3", "USB"));
    const int rack = find(row("Rack", "DX0000000400002", "2.0", "Management"));
    ASSERT_GE(count, 0);
    EXPECT_EQ(header, count + 1);
    EXPECT_EQ(rule, count + 2);
    EXPECT_EQ(office, count + 3);
    EXPECT_EQ(rack, count + 4);
}

}  // namespace
}  // namespace pnptest
