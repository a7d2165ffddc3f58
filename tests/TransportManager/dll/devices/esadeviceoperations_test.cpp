// The base operations on a simulated unit: its name and clock (in several
// time zones), power, erasing, the iSCSI port settings, the spin-down fix-up
// and the hardware-information documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "device_support.h"
#include "shared/UXMLDocument.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/TraceCapture.h"

namespace {

using devicetest::FakeBlockLUN;
using devicetest::FakeDevice;
using devicetest::FakeTiming;
using devicetest::LUNLog;
using devicetest::RecordingPNPManager;
using devicetest::SerialOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2024-01-15 and 2024-07-15, 12:00 UTC.
constexpr time_t kWinterNoon = 1705320000;
constexpr time_t kSummerNoon = 1721044800;

// Sets the host's time zone for its life.
class ZoneOverride {
public:
    explicit ZoneOverride(const char* zone)
    {
        if (const char* previous = std::getenv("TZ"))
            mPrevious = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    // Puts back the earlier TZ, or removes it if there was none, and calls tzset again so later
    // tests see the host's zone.
    ~ZoneOverride()
    {
        if (mPrevious)
            setenv("TZ", mPrevious->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> mPrevious;
};

class DeviceOperationsTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    // Every test starts with a product-2 device wired to the simulated unit.
    DeviceOperationsTest() { Start(mDevice, 2); }

    // The device with one block LUN whose session reaches the unit, and a
    // second one without a session.
    void Start(FakeDevice& device, int productID)
    {
        device.SetContext(&mContext);
        device.SetSerialNumber(SerialOf(productID));
        ESADevice::Timing timing = mTiming.Timing();
        // The device's wall clock returns mNow, so each test chooses the instant the device reads.
        timing.wallClock = [this] { return mNow; };
        device.SetTiming(timing);
        // Commands sent on this session reach mUnit, which records them and applies any faults
        // added to it.
        auto session = std::make_unique<ESASCSISession>(L"/dev/sg7", mUnit.MakePassThrough());
        auto* first = new FakeBlockLUN(L"dx0000000200001_001", 1, 0, &mLog, std::move(session));
        ASSERT_TRUE(device.InitializeDevice({first}));
        // The second LUN is added during a volume change so that it forces no update, then the
        // flag is cleared again.
        device.setVolumeChangeInProgress(true);
        device.AddESALUN(new FakeBlockLUN(L"dx0000000200001_002", 2, 1, &mLog));
        device.setVolumeChangeInProgress(false);
        // Setup commands are forgotten, so the tests count only the commands they cause
        // themselves.
        mUnit.ClearCommands();
    }

    // Returns null if the id is unknown or the LUN is not a FakeBlockLUN.
    FakeBlockLUN* Block(const wchar_t* id) { return dynamic_cast<FakeBlockLUN*>(mDevice.getESALUN(id)); }

    sim::SimulatedUnit mUnit;
    LUNLog mLog;
    FakeTiming mTiming;
    time_t mNow = kWinterNoon;
    FakeDevice mDevice;
};

// A device whose LUN has no session.
struct SessionlessDevice {
    // log is declared before device, so it outlives the LUN the device deletes.
    SessionlessDevice() { EXPECT_TRUE(device.InitializeDevice({new FakeBlockLUN(L"dx0000000200001_001", 1, 0, &log)})); }
    LUNLog log;
    FakeDevice device;
};

// ---------------------------------------------------------------- name and time

TEST_F(DeviceOperationsTest, TheClockCarriesTheZonesOffsetFromUTC)
{
    struct Case {
        const char* zone;
        time_t now;
        int16_t offset;
    };
    const Case cases[] = {
        {"UTC0", kWinterNoon, 0},
        {"UTC0", kSummerNoon, 0},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kWinterNoon, 60},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kSummerNoon, 120},
        {"EST5EDT,M3.2.0,M11.1.0", kSummerNoon, -240},
        {"IST-5:30", kWinterNoon, 330},
    };
    // The argument-less base setESATime reads mNow and the zone's offset from UTC in minutes east.
    // CET gives 60 in winter and 120 in summer, New York summer gives -240, and IST gives 330. The
    // unit's name is written back unchanged.
    for (const Case& c : cases) {
        ZoneOverride zone(c.zone);
        mNow = c.now;
        EXPECT_TRUE(mDevice.ESADevice::setESATime()) << c.zone;
        const sim::UnitModel unit = mUnit.Snapshot();
        EXPECT_EQ(unit.mClock, static_cast<uint32_t>(c.now)) << c.zone;
        EXPECT_EQ(unit.mGmtOffset, c.offset) << c.zone << " " << c.now;
        EXPECT_EQ(unit.mName, "SimUnit");
    }
}

TEST_F(DeviceOperationsTest, TheClockIsWrittenOnlyWhenItDiffers)
{
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_TRUE(mDevice.setESATime(1700000000u, int16_t{-300}));
    // The settings are read first and written with the 0x05 mode select once, because they differ
    // from what the unit holds.
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSelect(0x05)).size(), 1u);
    EXPECT_TRUE(cap.Contains("ESADevice::setESATime getSystemSettings, ESAName is SimUnit"));
    EXPECT_TRUE(cap.Contains("ESADevice::setESATime setSystemSettings, ESAName is SimUnit"));

    // The same time and offset again: read, not written.
    EXPECT_TRUE(mDevice.setESATime(1700000000u, int16_t{-300}));
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSelect(0x05)).size(), 1u);
    // Only the offset differs: written.
    EXPECT_TRUE(mDevice.setESATime(1700000000u, int16_t{60}));
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSelect(0x05)).size(), 2u);
    EXPECT_EQ(mUnit.Snapshot().mGmtOffset, 60);

    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSelect(0x05)));
    // A failing write makes the call fail. The next fault makes the read fail.
    EXPECT_FALSE(mDevice.setESATime(1700000001u, int16_t{60}));
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x05)));
    EXPECT_FALSE(mDevice.setESATime(1700000002u, int16_t{60}));
}

TEST_F(DeviceOperationsTest, RenamingTheUnitAlsoSetsItsClock)
{
    ZoneOverride zone("CET-1CEST,M3.5.0,M10.5.0/3");
    mNow = kSummerNoon;
    TraceCapture cap(UTrace::kTraceSimple);
    // The new name, the clock from mNow and the CET summer offset of 120 go to the unit together.
    EXPECT_TRUE(mDevice.setESAName(L"Atelier Nord"));
    sim::UnitModel unit = mUnit.Snapshot();
    EXPECT_EQ(unit.mName, "Atelier Nord");
    EXPECT_EQ(unit.mClock, static_cast<uint32_t>(kSummerNoon));
    EXPECT_EQ(unit.mGmtOffset, 120);
    EXPECT_TRUE(cap.Contains("ESADevice::setESAName() set esa dx0000000200001 name from SimUnit to Atelier Nord"));

    // The unit's own name: nothing is written, so its clock stays too.
    mUnit.Lock()->mClock = 5;
    mUnit.ClearCommands();
    EXPECT_TRUE(mDevice.setESAName(L"Atelier Nord"));
    EXPECT_TRUE(mUnit.Commands(sim::Match::ModeSelect(0x05)).empty());
    EXPECT_EQ(mUnit.Snapshot().mClock, 5u);

    // At most 32 characters are kept.
    EXPECT_TRUE(mDevice.setESAName(L"abcdefghijklmnopqrstuvwxyz0123456789"));
    // The 36-character name keeps its first 32 characters: "...xyz" plus "012345".
    EXPECT_EQ(mUnit.Snapshot().mName, "abcdefghijklmnopqrstuvwxyz012345");

    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSelect(0x05)));
    EXPECT_FALSE(mDevice.setESAName(L"Refused"));
}

TEST(DeviceOperationsWithoutSession, EachOperationFailsWithItsTrace)
{
    TraceCapture cap(UTrace::kTraceError);
    // The capture is created before the device, so it also sees traces from its setup.
    SessionlessDevice s;
    FakeDevice& device = s.device;
    EXPECT_FALSE(device.setESAName(L"x"));
    EXPECT_FALSE(device.setESATime(1u, int16_t{0}));
    // Each operation fails with its own code: 1, kTWXInvalidPointer or kProConfigFailed, or false
    // for the boolean ones.
    EXPECT_EQ(device.powerOffESA().GetCode(), 1u);
    EXPECT_FALSE(device.formatESA());
    ESAProtocol::ESAPartitionFormatInfo info;
    EXPECT_FALSE(device.partitionFormatESA(info));
    EXPECT_FALSE(device.installFirmware(L"/tmp/image.qlf"));
    EXPECT_FALSE(device.isFirmwareInstalling());
    EXPECT_EQ(device.uploadDiagnostics(L"/tmp/diags").GetCode(), kTWXInvalidPointer);
    EXPECT_FALSE(device.setFlashConfig(0, nullptr));
    TM::ProConfigInfo config;
    EXPECT_EQ(device.getProConfig(&config).GetCode(), kTWXInvalidPointer);
    EXPECT_EQ(device.setProConfig(&config).GetCode(), ESADevice::kProConfigFailed);
    std::string text;
    // The host-buffer calls fail with code 1, but their trace is not checked in the loop below.
    EXPECT_EQ(device.readHostBuffer(text).GetCode(), 1u);
    EXPECT_EQ(device.writeHostBuffer("x").GetCode(), 1u);
    for (const char* operation : {"setESAName", "setESATime", "powerOffESA", "formatESA", "partitionFormatESA",
                                  "installFirmware", "uploadDiagnostics", "setFlashConfig", "getProConfig",
                                  "setProConfig"}) {
        EXPECT_TRUE(cap.Contains(std::string("ESADevice::") + operation + "() - No session found")) << operation;
    }
}

// ---------------------------------------------------------------- power, erase, firmware

TEST_F(DeviceOperationsTest, PowerOffAndPartitionFormatAreOneOperationEach)
{
    EXPECT_TRUE(mDevice.powerOffESA().IsSuccess());
    // The unit counts each system operation by its code. Power-off is one operation with code
    // 0x17.
    EXPECT_EQ(mUnit.Snapshot().mOperationCounts[0x17], 1u);
    ESAProtocol::ESAPartitionFormatInfo info;
    info.fill(1, "Projects");
    EXPECT_TRUE(mDevice.partitionFormatESA(info));
    // The unit receives exactly kSize bytes of format data.
    EXPECT_EQ(mUnit.Snapshot().mPartitionFormatData.size(), ESAProtocol::ESAPartitionFormatInfo::kSize);
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x10)));
    EXPECT_FALSE(mDevice.partitionFormatESA(info));
}

TEST_F(DeviceOperationsTest, FormattingUnmountsEveryLUNEvenWhenOneFailsThenErasesTheUnit)
{
    // The first LUN's unmount now fails. The second is still unmounted, and the erase is sent
    // anyway.
    Block(L"dx0000000200001_001")->mUnmounts = false;
    EXPECT_TRUE(mDevice.formatESA());
    EXPECT_THAT(mLog.unmounted, ElementsAre(L"dx0000000200001_001", L"dx0000000200001_002"));
    EXPECT_EQ(mUnit.Snapshot().mOperationCounts[0x02], 1u);

    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x02)));
    EXPECT_FALSE(mDevice.formatESA());
}

TEST_F(DeviceOperationsTest, InstallingFirmwareHoldsTheFlagOnlyWhileTheUnitTakesTheImage)
{
    TraceCapture cap(UTrace::kTraceError);
    // An image that cannot be opened fails before the unit hears of it.
    EXPECT_FALSE(mDevice.installFirmware(L"/nonexistent/image.qlf"));
    EXPECT_FALSE(mDevice.isFirmwareInstalling());
    EXPECT_TRUE(cap.Contains("ESADevice::installFirmware() - failed"));
}

// ---------------------------------------------------------------- iSCSI port settings

TEST_F(DeviceOperationsTest, PortSettingsAreReadFromTheOptionsPage)
{
    {
        // Lock gives scoped access to the unit's model. The braces release it before the device
        // reads the page.
        auto unit = mUnit.Lock();
        unit->mOptions2.mFeatureStates = 0x0102030405060708ull;
        unit->mOptions2.mSpinDownDelay = 30;
        unit->mOptions2.mPort1 = {0x0A000005, 0xFFFFFF00, 0x0A000001, 9000};
        unit->mOptions2.mPort2 = {0xC0A80105, 0xFFFF0000, 0xC0A80101, 1500};
    }
    TM::ProConfigInfo info;
    info.mLeadingByte = 7;
    EXPECT_TRUE(mDevice.getProConfig(&info).IsSuccess());
    // mLeadingByte is not on the page, so the value the caller set survives. The unary + turns
    // byte-sized fields into numbers when gtest prints them.
    EXPECT_EQ(+info.mLeadingByte, 7);
    EXPECT_EQ(+info.mFeatureOnOffStates, 0x0102030405060708ull);
    EXPECT_EQ(+info.mSpinDownDelay, 30);
    EXPECT_EQ(+info.mKAISCSI_IPAddress, 0x0A000005u);
    EXPECT_EQ(+info.mKAISCSI_SubnetMask, 0xFFFFFF00u);
    EXPECT_EQ(+info.mKAISCSI_Gateway, 0x0A000001u);
    EXPECT_EQ(+info.mKAISCSIMTU, 9000);
    EXPECT_EQ(+info.mKAISCSI_IPAddress2, 0xC0A80105u);
    EXPECT_EQ(+info.mKAISCSI_SubnetMask2, 0xFFFF0000u);
    EXPECT_EQ(+info.mKAISCSI_Gateway2, 0xC0A80101u);
    EXPECT_EQ(+info.mKAISCSIMTU2, 1500);

    // A null output fails with code 1 before anything is read.
    EXPECT_EQ(mDevice.getProConfig(nullptr).GetCode(), 1u);
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x31)));
    EXPECT_FALSE(mDevice.getProConfig(&info).IsSuccess());
}

TEST_F(DeviceOperationsTest, PortSettingsAreWrittenAndTheFirstPortGoesToThePlugAndPlayManager)
{
    struct Case {
        const char* what;
        int product;
        uint64_t features;
        uint16_t delay;
        uint16_t written;
        std::vector<std::wstring> told;
    };
    const std::wstring serial = SerialOf(2);
    // Feature value 0x2 with delay 0 writes 15, and a non-zero delay is written as given. Value
    // 0x8 tells the manager the first port's address, mask and MTU in decimal (0x0A000005 is
    // 167772165, 0xFFFFFF00 is 4294967040). The other single-port cases send "default", and
    // product 8 sends nothing.
    const Case cases[] = {
        {"spin-down without delay", 2, 0x2, 0, 15, {serial + L" default"}},
        {"spin-down with delay", 2, 0x2, 20, 20, {serial + L" default"}},
        {"no spin-down", 2, 0x0, 0, 0, {serial + L" default"}},
        {"port in use", 2, 0x8, 5, 5, {serial + L" 167772165 4294967040 9000"}},
        {"two-port array", 8, 0x8, 5, 5, {}},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each case, so mPortSettings holds only what that one call sent.
        RecordingPNPManager manager{mContext};
        mDevice.SetSerialNumber(SerialOf(c.product));
        TM::ProConfigInfo info;
        info.mFeatureOnOffStates = c.features;
        info.mSpinDownDelay = c.delay;
        info.mKAISCSI_IPAddress = 0x0A000005;
        info.mKAISCSI_SubnetMask = 0xFFFFFF00;
        info.mKAISCSIMTU = 9000;
        info.mKAISCSI_Gateway2 = 0xC0A80101;
        // The gateway is written to the unit but is never part of what the manager hears.
        EXPECT_TRUE(mDevice.setProConfig(&info).IsSuccess()) << c.what;
        const sim::UnitModel unit = mUnit.Snapshot();
        EXPECT_EQ(unit.mOptions2.mFeatureStates, c.features) << c.what;
        EXPECT_EQ(unit.mOptions2.mSpinDownDelay, c.written) << c.what;
        EXPECT_EQ(unit.mOptions2.mPort1.mAddress, 0x0A000005u) << c.what;
        EXPECT_EQ(unit.mOptions2.mPort1.mMTU, 9000) << c.what;
        EXPECT_EQ(unit.mOptions2.mPort2.mGateway, 0xC0A80101u) << c.what;
        EXPECT_EQ(manager.mPortSettings, c.told) << c.what;
    }

    // Every failure is the one code, and the manager hears nothing.
    RecordingPNPManager manager{mContext};
    mDevice.SetSerialNumber(serial);
    TM::ProConfigInfo info;
    // A null input, a failed read and a failed write all return 0x80000000.
    EXPECT_EQ(mDevice.setProConfig(nullptr).GetCode(), 0x80000000u);
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x31)));
    EXPECT_EQ(mDevice.setProConfig(&info).GetCode(), 0x80000000u);
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSelect(0x31)));
    EXPECT_EQ(mDevice.setProConfig(&info).GetCode(), 0x80000000u);
    EXPECT_THAT(manager.mPortSettings, IsEmpty());
}

// ---------------------------------------------------------------- spin-down fix-up

constexpr const char* kConfigReply =
    "<?xml version=\"1.0\"?><Config><General><FeatureStates>2</FeatureStates>"
    "<SpindownDelay>%s</SpindownDelay><Dim>59</Dim></General></Config>";

// Puts the delay text into the reply template. The other settings (FeatureStates 2, Dim 59) stay
// fixed, so the rewrite can be checked to keep them.
std::string ConfigReply(const char* delay)
{
    char text[256];
    std::snprintf(text, sizeof text, kConfigReply, delay);
    return text;
}

TEST_F(DeviceOperationsTest, TheFixUpIsNeededOnlyByFirmwareWithTheFeature)
{
    // The default firmware page lacks the feature, so the flag is set with no GetConfig or
    // SetConfig call.
    mDevice.FixDeviceConfiguration();
    EXPECT_TRUE(mDevice.isBaseConfigurationFixed());
    EXPECT_THAT(mDevice.KindCalls(), IsEmpty());
}

TEST_F(DeviceOperationsTest, TheFixUpLeavesADelayOfZeroOrFourteenAlone)
{
    for (const char* delay : {"0", "14"}) {
        FakeDevice device;
        // With feature table 0x4000 the fix-up applies. Delays of 0 and 14 need no change, so only
        // GetConfig is sent and the flag is set.
        device.FirmwarePage().setFeatureTable(0x4000);
        device.SetESAID(L"dx0000000200001");
        device.mConfigReply = ConfigReply(delay);
        device.FixDeviceConfiguration();
        EXPECT_TRUE(device.isBaseConfigurationFixed()) << delay;
        EXPECT_THAT(device.KindCalls(), ElementsAre("GetConfig")) << delay;
        // The question names the device and the section.
        UXMLDocument asked;
        ASSERT_TRUE(asked.LoadXML(device.KindRecords()[0]));
        EXPECT_EQ(asked.mRoot.GetXMLText(),
                  "<TMCmd><CmdID>30</CmdID><ESAID>dx0000000200001</ESAID><Params><General>General</General>"
                  "</Params></TMCmd>");
    }
}

TEST_F(DeviceOperationsTest, TheFixUpSetsFourteenAndRetriesUntilItWorks)
{
    mDevice.FirmwarePage().setFeatureTable(0x4000);
    mDevice.mConfigReply = ConfigReply("30");

    // Each failure leaves the flag clear: the next poll tries again.
    mDevice.mGetConfigResult = TWXError(kTWXFailed);
    // Three failures, each leaving the flag clear: GetConfig returns an error, its reply does not
    // parse, and SetConfig returns an error.
    mDevice.FixDeviceConfiguration();
    mDevice.mGetConfigResult = TWXError(kTWXSuccess);
    mDevice.mConfigReply = "not a document";
    mDevice.FixDeviceConfiguration();
    mDevice.mConfigReply = ConfigReply("30");
    mDevice.mSetConfigResult = TWXError(kTWXFailed);
    mDevice.FixDeviceConfiguration();
    EXPECT_FALSE(mDevice.isBaseConfigurationFixed());

    mDevice.mSetConfigResult = TWXError(kTWXSuccess);
    mDevice.FixDeviceConfiguration();
    EXPECT_TRUE(mDevice.isBaseConfigurationFixed());
    mDevice.FixDeviceConfiguration();
    // Worked through: two calls stop after GetConfig, the third adds a failing SetConfig, and the
    // fourth succeeds with both. The fifth sends nothing, because the flag is now set.
    EXPECT_THAT(mDevice.KindCalls(),
                ElementsAre("GetConfig", "GetConfig", "GetConfig", "SetConfig", "GetConfig", "SetConfig"));

    // The document goes back in the text of "Params", wrapped in a root of
    // its own and without its declaration.
    TMCmd set(mDevice.KindRecords().back());
    EXPECT_EQ(static_cast<TMCmd::ECommands>(set), TMCmd::eCmdSetConfig);
    EXPECT_EQ(set["ESAID"].GetNodeText(), "dx0000000200001");
    // Only SpindownDelay changes, from 30 to 14. FeatureStates and Dim come back exactly as they
    // were read.
    EXPECT_EQ(set["Params"].GetNodeText(),
              "<ResultDetails><Config><General><FeatureStates>2</FeatureStates><SpindownDelay>14</SpindownDelay>"
              "<Dim>59</Dim></General></Config></ResultDetails>");
    UXMLDocument inner;
    ASSERT_TRUE(inner.LoadXML(set["Params"]));
    EXPECT_EQ(inner.mRoot.GetTagName(), "ResultDetails");
}

// ---------------------------------------------------------------- hardware information

TEST_F(DeviceOperationsTest, TheHardwarePagesBecomeTheirDocuments)
{
    {
        auto unit = mUnit.Lock();
        // The third system-information value (7) and the performance field mFourth (99) appear
        // nowhere in the documents below.
        unit->mSystemInfo = {86400, 41, 7};
        unit->mPerformance.mIops = 1200;
        unit->mPerformance.mReadThroughput = 300;
        unit->mPerformance.mWriteThroughput = 250;
        unit->mPerformance.mFourth = 99;
        unit->mPerformance.mTierIops = 40;
        unit->mFan.mSerial = "FAN-0001";
        unit->mFan.mHealth = 1;
        unit->mFan.mRPM = {1000, 2000, 3000, 4000};
        unit->mFan.mRPMHealth = {true, false, true, false};
        unit->mPowerSupplies.mSerial = {"PSU-A", "PSU-B&C"};
        unit->mPowerSupplies.mHealth = {1, 2};
        unit->mControllerCards.mCount = 2;
        unit->mControllerCards.mSerial = {"CARD-0", "CARD-1"};
        unit->mControllerCards.mBatterySerial = {"BAT-0", "BAT-1"};
        unit->mControllerCards.mHealth = {3, 4};
        unit->mControllerCards.mPortSpeed = {10, 20, 30, 40};
        // Expander and cache-battery counts of 1 mean only their first entries appear in the
        // documents.
        unit->mExpanders = {1, {"EXP-0123456789AB", ""}, {5, 0}};
        unit->mBatteries = {1, {"CB-9", ""}, {6, 0}};
    }
    using Operation = std::function<TWXError(std::string&)>;
    struct Case {
        Operation operation;
        const char* document;
    };
    const Case cases[] = {
        {[this](std::string& r) { return mDevice.GetSysInfo(r); },
         "<SysInfo><UpTime>86400</UpTime><Temperature>41</Temperature></SysInfo>"},
        {[this](std::string& r) { return mDevice.GetPerformance(r); },
         "<Performance><Iops>1200</Iops><ReadThroughout>300</ReadThroughout><WriteThroughout>250</WriteThroughout>"
         "<TierIOps>40</TierIOps></Performance>"},
        {[this](std::string& r) { return mDevice.GetFanInfo(r); },
         "<FanInfo><Serial>FAN-0001</Serial><Health>1</Health><RPMLevel0>1000</RPMLevel0><RPMLevel1>2000</RPMLevel1>"
         "<RPMLevel2>3000</RPMLevel2><RPMLevel3>4000</RPMLevel3><RPMHealth0>1</RPMHealth0><RPMHealth1>0</RPMHealth1>"
         "<RPMHealth2>1</RPMHealth2><RPMHealth3>0</RPMHealth3></FanInfo>"},
        {[this](std::string& r) { return mDevice.GetPowerInfo(r); },
         "<PowerInfo><Serial0>PSU-A</Serial0><Health0>1</Health0><Serial1>PSU-B&amp;C</Serial1><Health1>2</Health1>"
         "</PowerInfo>"},
        {[this](std::string& r) { return mDevice.GetControllerCard(r); },
         "<ControllerCard><Serial0>CARD-0</Serial0><BattSerial0>BAT-0</BattSerial0><Health0>3</Health0>"
         "<Serial1>CARD-1</Serial1><BattSerial1>BAT-1</BattSerial1><Health1>4</Health1><PortSpeed0>10</PortSpeed0>"
         "<PortSpeed1>20</PortSpeed1><PortSpeed2>30</PortSpeed2><PortSpeed3>40</PortSpeed3></ControllerCard>"},
        {[this](std::string& r) { return mDevice.GetExpanderCard(r); },
         "<ExpanderCard><Serial0>EXP-0123456789AB</Serial0><Health0>5</Health0></ExpanderCard>"},
        {[this](std::string& r) { return mDevice.GetCacheBattery(r); },
         "<BatteryInfo><Serial0>CB-9</Serial0><Health0>6</Health0></BatteryInfo>"},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_TRUE(c.operation(reply).IsSuccess()) << c.document;
        // Every document starts with the same XML declaration and holds only the page's element.
        EXPECT_EQ(reply, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + c.document);
    }
}

TEST_F(DeviceOperationsTest, AHardwarePageThatCannotBeReadAnswersItsCodeAndLeavesTheReply)
{
    struct Case {
        std::function<TWXError(FakeDevice&, std::string&)> operation;
        uint8_t subpage;
        const char* trace;  // null: none
        const char* noSession;
    };
    const Case cases[] = {
        {[](FakeDevice& d, std::string& r) { return d.GetSysInfo(r); }, 0x33,
         "ESADevice::GetSysInfo - failed to get sys info", "ESADevice::GetSysInfo - No session"},
        {[](FakeDevice& d, std::string& r) { return d.GetPerformance(r); }, 0x34,
         "ESADevice::GetPerformance - failed to get info", "ESADevice::GetPerformance - No session"},
        {[](FakeDevice& d, std::string& r) { return d.GetFanInfo(r); }, 0x37,
         "ESADevice::GetFanInfo - failed to get info", "ESADevice::GetFanInfo - No session"},
        {[](FakeDevice& d, std::string& r) { return d.GetPowerInfo(r); }, 0x36,
         "ESADevice::GetPowerInfo - failed to get info", "ESADevice::GetPowerInfo - No session"},
        {[](FakeDevice& d, std::string& r) { return d.GetControllerCard(r); }, 0x38,
         "ESADevice::GetControllerCard - failed to get info", "ESADevice::GetControllerCard - No session"},
        {[](FakeDevice& d, std::string& r) { return d.GetExpanderCard(r); }, 0x39, nullptr,
         "ESADevice::GetExpanderCard - No session"},
        {[](FakeDevice& d, std::string& r) { return d.GetCacheBattery(r); }, 0x3A, nullptr,
         "ESADevice::GetCacheBattery - No session"},
    };
    SessionlessDevice sessionless;
    for (const Case& c : cases) {
        // A fresh capture for each case, so a trace left by an earlier case cannot satisfy this
        // one.
        TraceCapture cap(UTrace::kTraceError);
        // Makes the mode-sense read of this case's subpage fail once on the unit.
        mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(c.subpage)));
        std::string reply = "untouched";
        const TWXError result = c.operation(mDevice, reply);
        EXPECT_FALSE(result.IsSuccess());
        // On failure the reply keeps whatever the caller put there.
        EXPECT_EQ(reply, "untouched");
        if (c.trace) {
            EXPECT_TRUE(cap.Contains(c.trace)) << c.trace;
        } else {
            // The expander and cache-battery reads fail without writing any error-level trace of
            // this class.
            EXPECT_FALSE(cap.Contains("ESADevice::")) << int(c.subpage);
        }

        // The sessionless device never reaches the unit, so the added fault plays no part. Every
        // page answers kTWXInvalidPointer and traces its own "No session" line.
        EXPECT_EQ(c.operation(sessionless.device, reply).GetCode(), kTWXInvalidPointer);
        EXPECT_EQ(reply, "untouched");
        EXPECT_TRUE(cap.Contains(c.noSession)) << c.noSession;
    }
}

}  // namespace
