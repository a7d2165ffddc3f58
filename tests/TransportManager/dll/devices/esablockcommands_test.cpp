// The block device's command handlers against a simulated unit: what each
// reads from "Params", what the unit receives, what it answers and writes
// into the reply, what it leaves in the settings store and the trace.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "blockdevice_support.h"
#include "blocklun_support.h"
#include "shared/StringConversions.h"
#include "shared/util.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/TraceCapture.h"

namespace {

using namespace blockdevicetest;
using blocklun::ScriptedInitiator;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Put in mReply before a handler runs, so a test can tell whether the handler wrote a reply at
// all.
constexpr const char* kUntouched = "untouched";
// A device path in the iodevicetree form, passed to Start for the iSCSI units.
constexpr const wchar_t* kISCSIPath = L"iodevicetree:/iscsi/lun0";
// The product id of the two-port iSCSI arrays.
constexpr int kNembrelProduct = 8;

// A record whose "Params" text is a whole document, as clients send the
// configuration.
TMCmd Document(TMCmd::ECommands id, const std::string& document)
{
    // The whole document is stored as the text of the Params node.
    TMCmd cmd(id);
    cmd["Params"].SetNodeText(document.c_str());
    return cmd;
}

class BlockCommandsTest : public BlockDeviceTest {
protected:
    // The array's serial (product 8, second argument 2) must be set on the unit before Start, so
    // the device reads it. Each loop case resets mSerial so the next Start is a plain unit.
    TestBlockDevice& StartNembrel()
    {
        mUnit.Lock()->mSerial = sim::UnitModel::MakeSerial(kNembrelProduct, 2);
        return Start(kISCSIPath);
    }

    // Only commands the unit recorded as system operations with this code.
    std::vector<sim::RecordedCommand> Operations(uint8_t operation)
    {
        return mUnit.Commands(sim::Match::SystemOperation(operation));
    }

    // Reset to kUntouched before each call whose reply a test checks.
    std::string mReply = kUntouched;
};

// ---------------------------------------------------------------- LUN creation

TEST_F(BlockCommandsTest, CreateLUNSendsItsRecordAndSpendsTheCounterEvenWhenRefused)
{
    {
        auto unit = mUnit.Lock();
        unit->mFirmware.mFeatures = kLUNPage2Features;
        // 0x0107 is 263, the id the first create is expected to name.
        unit->mNextUniqueLunId = 0x0107;
    }
    mManager.mListenerCount = 1;
    TestBlockDevice& device = Start();
    // The poll raises the counter to the unit's next free id.
    device.Sweep();
    // The sweep's poll alone moves the counter; no create has run yet.
    EXPECT_EQ(device.LUNIDCounter(), 0x0107);
    mUnit.ClearCommands();

    // Flags are cut to 8 bits: 261 is 5.
    TMCmd create = Command(TMCmd::eCmdCreateLUN, "<Flags>261</Flags><Size>1108152157446</Size>");
    // The size 1108152157446 is 0x010203040506. The expected data out below holds those six bytes,
    // then flags 261 cut to 5, then the id 0x0107.
    EXPECT_EQ(device.CreateLUN(create, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "263");
    auto creates = Operations(0x12);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_THAT(creates[0].mCDB, ElementsAre(0xEA, 0x10, 0x00, 0x12, 0x00, 0x00, 0x21, 0x00, 0x0C, 0x00));
    EXPECT_THAT(creates[0].mDataOut,
                ElementsAre(0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x05, 0x00, 0x01, 0x07));
    EXPECT_NE(mUnit.Snapshot().FindLunByUniqueId(0x0107), nullptr);

    // A refusal still spends the id, and the reply still names it.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x12)));
    mReply = kUntouched;
    // Result 1 comes from the injected check condition on operation 0x12. The reply is 264
    // (0x0108) and the counter has moved on to 0x0109.
    EXPECT_EQ(device.CreateLUN(create, mReply).GetCode(), 1u);
    EXPECT_EQ(mReply, "264");
    EXPECT_EQ(device.LUNIDCounter(), 0x0109);

    // Without a size the unit is asked for 0 bytes.
    mUnit.ClearCommands();
    TMCmd bare = Command(TMCmd::eCmdCreateLUN);
    EXPECT_EQ(device.CreateLUN(bare, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "265");
    creates = Operations(0x12);
    ASSERT_EQ(creates.size(), 1u);
    // The size bytes are all zero, and the last two bytes are the next id 0x0109, which the reply
    // shows as 265.
    EXPECT_THAT(creates[0].mDataOut, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x09));
}

TEST_F(BlockCommandsTest, UnitsThatAssignIdsNameTheNewLUN)
{
    struct Case {
        const char* name;
        bool nembrel;
        uint32_t extFeatures;
    };
    const Case cases[] = {
        {"the two-port arrays", true, 0},
        {"extended feature 0x200", false, 0x200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto unit = mUnit.Lock();
            // The high feature bit is set for both cases. The extended features decide the second
            // case on their own, while the first relies on the array's serial.
            unit->mFirmware.mFeatures = kPlainFeatures | 0x80000000;
            unit->mFirmware.mExtFeatures = c.extFeatures;
            unit->mNextUniqueLunId = 0x0203;
            // The LUN the previous case made goes.
            unit->mLuns.resize(1);
        }
        TestBlockDevice& device = c.nembrel ? StartNembrel() : Start();
        TMCmd create = Command(TMCmd::eCmdCreateLUN, "<Size>512</Size>");
        mReply = kUntouched;
        EXPECT_EQ(device.CreateLUN(create, mReply).GetCode(), 0u);
        // 515 is 0x0203, the unit's id from operation 0x20. The data out ends with it, after the
        // size 512 as 0x02 0x00.
        EXPECT_EQ(mReply, "515");
        EXPECT_EQ(Operations(0x20).size(), 1u);
        const auto creates = Operations(0x12);
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_THAT(creates[0].mDataOut, ElementsAre(0, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0x02, 0x03));
        // The device's own counter is not used.
        EXPECT_EQ(device.LUNIDCounter(), 0);

        // Without the unit's id nothing is made.
        mUnit.ClearCommands();
        mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x20)));
        mReply = kUntouched;
        // With operation 0x20 failing, the create (operation 0x12) is never sent and the reply
        // keeps its sentinel.
        EXPECT_NE(device.CreateLUN(create, mReply).GetCode(), 0u);
        EXPECT_EQ(mReply, kUntouched);
        EXPECT_THAT(Operations(0x12), IsEmpty());
        mUnit.ClearFaults();
        mUnit.Lock()->mSerial = sim::UnitModel().mSerial;
    }
}

// ---------------------------------------------------------------- configuration

TEST_F(BlockCommandsTest, GetConfigAnswersTheSectionsAsked)
{
    {
        auto unit = mUnit.Lock();
        unit->mOptions2.mFeatureStates = 0x2;
        unit->mOptions2.mSpinDownDelay = 14;
        unit->mOptions2.mPort1 = {0x0A000005, 0xFFFFFF00, 0x0A000001, 9000};
        unit->mOptions2.mPort2 = {0x0A000105, 0xFFFF0000, 0x0A000101, 1500};
    }
    // 167772165 is 0x0A000005 and 4294967040 is 0xFFFFFF00: the port fields appear in decimal.
    const std::string port1 = "<IP>167772165</IP><Subnet>4294967040</Subnet><Gateway>167772161</Gateway>"
                              "<MTUSize>9000</MTUSize>";
    const std::string port2 = "<IP>167772421</IP><Subnet>4294901760</Subnet><Gateway>167772417</Gateway>"
                              "<MTUSize>1500</MTUSize>";
    struct Case {
        const char* name;
        bool nembrel;
        const char* params;
        const char* document;  // empty: result 1 and no document
    };
    const std::string general = "<General><FeatureStates>2</FeatureStates><SpindownDelay>14</SpindownDelay>"
                                "<Dim>0</Dim></General>";
    const std::string plainNetwork =
        "<Network><FeatureStates>2</FeatureStates><Interface0>" + port1 + "</Interface0></Network>";
    // The arrays' first interface is the record's second port.
    const std::string nembrelNetwork = "<Network><FeatureStates>10</FeatureStates><Interface0>" + port2 +
                                       "</Interface0><Interface1>" + port1 + "</Interface1></Network>";
    const std::string both = "<Config>" + general + plainNetwork + "</Config>";
    const std::string nembrel = "<Config>" + nembrelNetwork + "</Config>";
    // A params text naming neither General nor Network must fail with code 1 and read nothing from
    // page 0x31.
    const Case cases[] = {
        {"neither section", false, "<Other>1</Other>", ""},
        {"both sections", false, "<General>General</General><Network>Network</Network>", both.c_str()},
        {"the arrays' ports", true, "<Network>Network</Network>", nembrel.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlockDevice& device = c.nembrel ? StartNembrel() : Start();
        TMCmd get = Command(TMCmd::eCmdGetConfig, c.params);
        mReply = kUntouched;
        const TWXError result = device.GetConfig(get, mReply);
        // An empty document marks the case that must fail.
        if (*c.document == '\0') {
            EXPECT_EQ(result.GetCode(), 1u);
            EXPECT_EQ(mReply, kUntouched);
            EXPECT_THAT(mUnit.Commands(sim::Match::ModeSense(0x31)), IsEmpty());
        } else {
            EXPECT_EQ(result.GetCode(), 0u);
            EXPECT_EQ(mReply, std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + c.document);
        }
        mUnit.Lock()->mSerial = sim::UnitModel().mSerial;
    }

    // A record that cannot be read is the answer; the reply stays.
    TestBlockDevice& device = Start();
    // With the page read failing, the handler answers an error, leaves the reply alone and traces
    // the failure.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x31)));
    TMCmd get = Command(TMCmd::eCmdGetConfig, "<General>General</General>");
    mReply = kUntouched;
    TraceCapture cap(UTrace::kTraceError);
    EXPECT_NE(device.GetConfig(get, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::GetConfig() - Failed to get the config"));
}

TEST_F(BlockCommandsTest, ThePollsFixUpSetsTheSpinDownDelayThroughTheConfiguration)
{
    {
        auto unit = mUnit.Lock();
        unit->mFirmware.mFeatures = 0x4000;
        unit->mOptions2.mFeatureStates = 0x2;
        unit->mOptions2.mSpinDownDelay = 30;
        unit->mOptions2.mPort1 = {0x0A000005, 0xFFFFFF00, 0x0A000001, 9000};
    }
    mManager.mListenerCount = 1;
    // Only the poll in Sweep runs here; the write of delay 14 is expected to come from the fix-up
    // alone, through one mode select of page 0x31.
    TestBlockDevice& device = Start();
    device.Sweep();
    EXPECT_TRUE(device.isBaseConfigurationFixed());
    // Every field other than the delay must equal what was read before the fix-up.
    const sim::Options2 written = mUnit.Snapshot().mOptions2;
    EXPECT_EQ(written.mSpinDownDelay, 14);
    // Everything else goes back as it was read.
    EXPECT_EQ(written.mFeatureStates, 0x2u);
    EXPECT_EQ(written.mPort1.mAddress, 0x0A000005u);
    EXPECT_EQ(written.mPort1.mMTU, 9000);
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSelect(0x31)).size(), 1u);
}

TEST_F(BlockCommandsTest, SetConfigWithOnlyAnAdminSectionReadsNoRecordAndTracesNoPassword)
{
    TestBlockDevice& device = Start();
    TMCmd set = Document(TMCmd::eCmdSetConfig, "<Root><Config><Admin><Username>boss</Username>"
                                               "<Password>Sup3rSecret</Password></Admin></Config></Root>");
    // The trace level is wide enough to show the handlers' function traces, so the password check
    // below covers them too.
    TraceCapture cap(UTrace::kTraceFunction);
    EXPECT_EQ(device.SetConfig(set, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_EQ(mUnit.Snapshot().mAdminUser, "boss");
    EXPECT_EQ(mUnit.Snapshot().mAdminPassword, "Sup3rSecret");
    // An admin-only document reaches the unit without any read or write of page 0x31.
    EXPECT_THAT(mUnit.Commands(sim::Match::ModeSense(0x31)), IsEmpty());
    EXPECT_THAT(mUnit.Commands(sim::Match::ModeSelect(0x31)), IsEmpty());
    EXPECT_FALSE(cap.Contains("Sup3rSecret"));
}

TEST_F(BlockCommandsTest, SetConfigWritesThePortsOfItsInterfaces)
{
    const std::string interface0 = "<Interface0><IP>1</IP><Subnet>2</Subnet><Gateway>3</Gateway>"
                                   "<MTUSize>4000</MTUSize></Interface0>";
    const std::string interface1 = "<Interface1><IP>5</IP><Subnet>6</Subnet><Gateway>7</Gateway>"
                                   "<MTUSize>70000</MTUSize></Interface1>";
    struct Case {
        const char* name;
        bool nembrel;
        std::string network;
        sim::IscsiPort port1;
        sim::IscsiPort port2;
    };
    const Case cases[] = {
        // Both ports take interface 0's values.
        {"one interface", false, interface0, {1, 2, 3, 4000}, {1, 2, 3, 4000}},
        {"interface 1 is ignored", false, interface0 + interface1, {1, 2, 3, 4000}, {1, 2, 3, 4000}},
        // The arrays' first port is interface 1; the MTU is cut to 16 bits.
        {"the arrays", true, interface0 + interface1, {5, 6, 7, 70000 & 0xFFFF}, {1, 2, 3, 4000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestBlockDevice& device = c.nembrel ? StartNembrel() : Start();
        TMCmd set = Document(TMCmd::eCmdSetConfig,
                             "<ResultDetails><Config><General><FeatureStates>2</FeatureStates>"
                             "<SpindownDelay>20</SpindownDelay></General><Network><FeatureStates>8</FeatureStates>" +
                                 c.network + "</Network></Config></ResultDetails>");
        // The general states 2 are replaced by the network states 8, while the delay 20 from
        // General is kept.
        EXPECT_EQ(device.SetConfig(set, mReply).GetCode(), 0u);
        const sim::Options2 written = mUnit.Snapshot().mOptions2;
        // The network's states replace the general ones.
        EXPECT_EQ(written.mFeatureStates, 8u);
        EXPECT_EQ(written.mSpinDownDelay, 20);
        // Both ports are compared field by field against the case's expected values.
        for (const auto& [port, expected] : {std::pair{written.mPort1, c.port1}, std::pair{written.mPort2, c.port2}}) {
            EXPECT_EQ(port.mAddress, expected.mAddress);
            EXPECT_EQ(port.mSubnetMask, expected.mSubnetMask);
            EXPECT_EQ(port.mGateway, expected.mGateway);
            EXPECT_EQ(port.mMTU, expected.mMTU);
        }
        EXPECT_EQ(mUnit.Commands(sim::Match::ModeSelect(0x31)).size(), 1u);
        mUnit.Lock()->mSerial = sim::UnitModel().mSerial;
    }
}

TEST_F(BlockCommandsTest, SetConfigRefusesABadDocumentAndWritesNothingWithoutTheRecord)
{
    TestBlockDevice& device = Start();
    TraceCapture cap(UTrace::kTraceError);
    TMCmd bad = Document(TMCmd::eCmdSetConfig, "<Root><Config>");
    // A document that does not parse answers 9 and traces the parse failure.
    EXPECT_EQ(device.SetConfig(bad, mReply).GetCode(), 9u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::SetConfig() - Failed to parse the params XML"));

    // With page 0x31 unreadable, nothing is written, not even the Admin section, so the user stays
    // "admin".
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x31)));
    TMCmd set = Document(TMCmd::eCmdSetConfig, "<Root><Config><General><SpindownDelay>20</SpindownDelay></General>"
                                               "<Admin><Username>boss</Username></Admin></Config></Root>");
    EXPECT_NE(device.SetConfig(set, mReply).GetCode(), 0u);
    EXPECT_TRUE(cap.Contains(
        "ESABlockDevice::SetConfig() - Failed to get existing config data. Not setting new values"));
    EXPECT_THAT(mUnit.Commands(sim::Match::ModeSelect(0x31)), IsEmpty());
    EXPECT_EQ(mUnit.Snapshot().mAdminUser, "admin");

    // A document without sections changes nothing and succeeds.
    TMCmd empty = Document(TMCmd::eCmdSetConfig, "<Root><Config/></Root>");
    // An empty Config succeeds and does not write a reply.
    EXPECT_EQ(device.SetConfig(empty, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, kUntouched);
}

// ---------------------------------------------------------------- dim level

TEST_F(BlockCommandsTest, TheDimLevelOfUnitsWithoutTheFeatureIsKeptInTheSettings)
{
    TestBlockDevice& device = Start();
    TMCmd get = Command(TMCmd::eCmdGetDimming);
    EXPECT_EQ(device.GetDimming(get, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "0");
    // Without the feature, GetDimming answers from the settings and sends no operation 0x21.
    EXPECT_THAT(Operations(0x21), IsEmpty());

    TMCmd set = Command(TMCmd::eCmdSetDimming, "<Value>70</Value>");
    EXPECT_EQ(device.SetDimming(set).GetCode(), 0u);
    // The unit still gets the level, and it is also saved under "DimmingLevel".
    EXPECT_EQ(mUnit.Snapshot().mDimLevel, 70);
    EXPECT_EQ(TMPrefs::GetPref(TMPrefs::kDefaultPrefix, L"DimmingLevel"), L"70");
    EXPECT_EQ(device.GetDimming(get, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "70");

    // A level the unit refuses is not kept.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x18)));
    TMCmd refused = Command(TMCmd::eCmdSetDimming, "<Value>20</Value>");
    EXPECT_NE(device.SetDimming(refused).GetCode(), 0u);
    // The refused level 20 is not saved; the saved value stays at 70.
    EXPECT_EQ(TMPrefs::GetPref(TMPrefs::kDefaultPrefix, L"DimmingLevel"), L"70");
}

TEST_F(BlockCommandsTest, UnitsWithTheFeatureKeepTheirOwnDimLevel)
{
    // With this feature bit set, the level lives on the unit and is not saved in the settings.
    mUnit.Lock()->mFirmware.mFeatures = 0x80000;
    TestBlockDevice& device = Start();
    TMCmd set = Command(TMCmd::eCmdSetDimming, "<Value>40</Value>");
    EXPECT_EQ(device.SetDimming(set).GetCode(), 0u);
    EXPECT_EQ(mUnit.Snapshot().mDimLevel, 40);
    EXPECT_EQ(TMPrefs::GetPref(TMPrefs::kDefaultPrefix, L"DimmingLevel"), L"");

    TMCmd get = Command(TMCmd::eCmdGetDimming);
    EXPECT_EQ(device.GetDimming(get, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "40");
    // A failed read still answers a level.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x21)));
    EXPECT_NE(device.GetDimming(get, mReply).GetCode(), 0u);
    // The failed read answers an error code but writes "0" into the reply.
    EXPECT_EQ(mReply, "0");

    // The configuration carries it to the unit.
    TMCmd config = Document(TMCmd::eCmdSetConfig, "<Root><Config><General><Dim>12</Dim></General></Config></Root>");
    // The Dim value in General reaches the unit as its dim level, 12.
    EXPECT_EQ(device.SetConfig(config, mReply).GetCode(), 0u);
    EXPECT_EQ(mUnit.Snapshot().mDimLevel, 12);
}

// ---------------------------------------------------------------- CHAP

TEST_F(BlockCommandsTest, SetCHAPFindsTheLUNByItsRow)
{
    mUnit.Lock()->mFirmware.mFeatures = kLUNPage2Features;
    mManager.mListenerCount = 1;
    TestBlockDevice& device = Start();
    device.Sweep();
    mUnit.ClearCommands();

    TraceCapture cap(UTrace::kTraceFunction);
    TMCmd unknown = Command(TMCmd::eCmdSetCHAP, "<UniqueLUNID>9</UniqueLUNID><Password>abc</Password>");
    // An unknown id answers 2 and sends no mode select of page 0x0A.
    EXPECT_EQ(device.SetCHAP(unknown).GetCode(), 2u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::SetCHAP() - LUN with uniqueID 9 not found"));
    EXPECT_THAT(mUnit.Commands(sim::Match::ModeSelect(0x0A)), IsEmpty());

    // The unit keeps 16 characters.
    TMCmd known = Command(TMCmd::eCmdSetCHAP, "<UniqueLUNID>1</UniqueLUNID><Password>abcdefghijklmnopqrstu</Password>");
    EXPECT_EQ(device.SetCHAP(known).GetCode(), 0u);
    // The 21-character password is cut to its first 16 characters.
    EXPECT_EQ(mUnit.Snapshot().mLuns.front().mChapSecret, "abcdefghijklmnop");
    // Even the cut secret must not appear in the trace.
    EXPECT_FALSE(cap.Contains("abcdefghijklmnop"));
}

// ---------------------------------------------------------------- logins

TEST_F(BlockCommandsTest, ALoginOfAnIdWithoutATargetAnswers20After15Looks)
{
    TestBlockDevice& device = Start(kISCSIPath);
    ScriptedInitiator initiator{mContext};
    TraceCapture cap(UTrace::kTraceFunction);
    TMCmd mount = Command(TMCmd::eCmdMount, "<MountID>77</MountID><Password>hunter2</Password><Path>/x</Path>");
    EXPECT_EQ(device.Mount(mount).GetCode(), 20u);
    // Fourteen seconds of virtual time between fifteen looks.
    EXPECT_EQ(mSafeSleeps, std::vector<unsigned>(14, 1000));
    // The traced attempt numbers run up to 14, one line per look.
    EXPECT_EQ(cap.Count("ESABlockDevice::iSCSILogin() - Looking for target name. Attempt"), 15u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::iSCSILogin() - Looking for target name. Attempt 14"));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::iSCSILogin() - Target name not found"));
    // The password is masked in the trace.
    EXPECT_TRUE(cap.Contains("ESABlockDevice::iSCSILogin(77, *****)"));
    EXPECT_FALSE(cap.Contains("hunter2"));
    EXPECT_THAT(initiator.mLogins, IsEmpty());

    // The process-wide stop ends the looking at once.
    mSafeSleeps.clear();
    // With the stop set, only one safe sleep happens before the answer 20.
    mStopped = true;
    EXPECT_EQ(device.Mount(mount).GetCode(), 20u);
    EXPECT_EQ(mSafeSleeps.size(), 1u);
}

TEST_F(BlockCommandsTest, AUSBUnitsLoginSucceedsWithoutTheInitiator)
{
    TestBlockDevice& device = Start(kUSBPath);
    ScriptedInitiator initiator{mContext};
    TMCmd mount = Command(TMCmd::eCmdMount, "<MountID>77</MountID><Password>hunter2</Password>");
    // The USB path succeeds without the initiator, any sleep or a session entry.
    EXPECT_EQ(device.Mount(mount).GetCode(), 0u);
    EXPECT_THAT(initiator.mLogins, IsEmpty());
    EXPECT_THAT(mSafeSleeps, IsEmpty());
    EXPECT_THAT(device.SessionMap(), IsEmpty());
}

TEST_F(BlockCommandsTest, ALoginAtTheTargetsPortalIsRecordedAndSaved)
{
    TestBlockDevice& device = Start(kISCSIPath);
    device.SetCachedUpdate(Rows({Row(1, 5, L"iqn.2001-04.unit.sim:lun5"), Row(2, 6, L"iqn.2009-01.other.sim:lun6")}));
    // The portal is filed under the leading part of the target name; the user sent below is the
    // rest of that name, "sim:lun5".
    mVolumes.mPortals[L"iqn.2001-04.unit"] = _NetAddress{0x0A000005, 3260};
    ScriptedInitiator initiator{mContext};

    TMCmd mount = Command(TMCmd::eCmdMount, "<MountID>5</MountID><Password>hunter2</Password>");
    EXPECT_EQ(device.Mount(mount).GetCode(), 0u);
    ASSERT_EQ(initiator.mLogins.size(), 1u);
    const ScriptedInitiator::Login& login = initiator.mLogins[0];
    // The initiator gets the address and port in network byte order.
    EXPECT_EQ(login.address, htonl(0x0A000005));
    EXPECT_EQ(login.port, htons(3260));
    EXPECT_EQ(login.target, "iqn.2001-04.unit.sim:lun5");
    EXPECT_EQ(login.user, "sim:lun5");
    EXPECT_EQ(login.secret, "hunter2");
    EXPECT_EQ(device.LoginStates()[5], ESATargetLoginState::kLoggedIn);
    const auto sessions = device.SessionMap();
    ASSERT_EQ(sessions.count(5), 1u);
    // The first successful login gets session id 500 and keeps the secret.
    EXPECT_EQ(sessions.at(5).mSessionID, 500u);
    EXPECT_EQ(sessions.at(5).mSecret, L"hunter2");
    std::map<std::wstring, std::wstring> saved;
    // The saved logins are filed under the prefix plus the serial, one value per unique LUN id.
    TMPrefs::GetPrefValuesForKey(ESADevice::kSavedLoginsPrefix + device.getSerialNumber(), saved);
    EXPECT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.count(L"5"), 1u);
    EXPECT_THAT(mSafeSleeps, IsEmpty());

    // No portal known for the target.
    TraceCapture cap(UTrace::kTraceError);
    TMCmd other = Command(TMCmd::eCmdMount, "<MountID>6</MountID>");
    // Row 6's target has no portal yet, so the answer is 1 and the failure is traced.
    EXPECT_EQ(device.Mount(other).GetCode(), 1u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::iSCSILogin - Target portal not found"));

    // The initiator's refusal is the answer, and nothing is recorded.
    mVolumes.mPortals[L"iqn.2009-01.other"] = _NetAddress{0x0A000006, 3260};
    initiator.mLoginResult = TWXError(kTWXMountFailed);
    // The initiator's kTWXMountFailed comes back as code 10, and no session or login state is left
    // for id 6.
    EXPECT_EQ(device.Mount(other).GetCode(), 10u);
    EXPECT_EQ(device.SessionMap().count(6), 0u);
    EXPECT_EQ(device.LoginStates().count(6), 0u);
}

TEST_F(BlockCommandsTest, ShutdownIsUnsafeOnlyWhileHostsAreLoggedIntoAnArraysLUN)
{
    auto row = [](uint8_t initiators, int32_t loggedIn) {
        TM::LUNUpdate r = Row(1, 5);
        r.mInitiatorCount = initiators;
        r.mLoggedInState = loggedIn;
        return r;
    };
    struct Case {
        bool nembrel;
        std::vector<TM::LUNUpdate> rows;
        bool safe;
    };
    // Only an array with a row that has both initiators and a logged-in state is unsafe. Rows with
    // one of the two, no rows, or a non-array unit are safe.
    const Case cases[] = {
        {true, {}, true},
        {true, {row(0, 1), row(2, 0)}, true},
        {true, {row(0, 0), row(1, 1)}, false},
        {false, {row(1, 1)}, true},
    };
    for (const Case& c : cases) {
        TestBlockDevice& device = c.nembrel ? StartNembrel() : Start();
        device.SetCachedUpdate(Rows(c.rows));
        EXPECT_EQ(device.IsSafeToShutdown(), c.safe);
        mUnit.Lock()->mSerial = sim::UnitModel().mSerial;
    }
}

// ---------------------------------------------------------------- formatting

TEST_F(BlockCommandsTest, VolumeLabelsNameTheLUNsInTurn)
{
    mHost.disks.AddDisk("sdc");
    mHost.disks.AddDisk("sdd");
    struct Case {
        const wchar_t* labels;
        std::vector<std::string> names;
        uint32_t result;
    };
    // Labels go in LUN order; leading blanks, tabs and returns are dropped but trailing ones kept
    // ("B "); a LUN without a label gets "Movra".
    const Case cases[] = {
        {L"A, B", {"sdb1=A", "sdc1=B", "sdd1=Movra"}, 0},
        {L" A,\t B ,\rC", {"sdb1=A", "sdc1=B ", "sdd1=C"}, 0},
        {L"", {"sdb1=Movra", "sdc1=Movra", "sdd1=Movra"}, 0},
        // An empty last label cannot be cut out: nothing is formatted.
        {L"A, B,", {}, 1},
        {L"A, B, ", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toNarrowString(c.labels));
        TestBlockDevice& device = Start();
        device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun1", 1, L"sdc"));
        device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun2", 2, L"sdd"));
        mHost.tools.ClearCalls();
        // AsCommand runs the format as a command; a format error gives 1 and formats no LUN at
        // all.
        EXPECT_EQ(device
                      .AsCommand([&] {
                          return device.DoPartitionFormat(c.labels, true, 4, ESABlockDevice::kAnyLUN,
                                                          ESABlockDevice::kAnyLUN);
                      })
                      .GetCode(),
                  c.result);
        EXPECT_EQ(FormattedNames(), c.names);
    }
}

TEST_F(BlockCommandsTest, AFailedLUNDoesNotStopTheOthersButIsTheAnswer)
{
    mHost.disks.AddDisk("sdc");
    mHost.disks.AddDisk("sdd");
    TestBlockDevice& device = Start();
    device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun1", 1, L"sdc"));
    ESABlockLUN* third = MakeLUN(L"iodevicetree:/pci/usb@14/lun2", 2, L"sdd");
    device.AddESALUN(third);
    mHost.tools.ClearCalls();
    // Only the second LUN's file system fails (5): all three LUNs are still formatted, and the
    // answer is 1.
    mHost.tools.ScriptMakeFileSystem({0, 5, 0});
    EXPECT_EQ(device.DoPartitionFormat(L"A,B,C", true, 4, ESABlockDevice::kAnyLUN, ESABlockDevice::kAnyLUN).GetCode(),
              1u);
    EXPECT_EQ(FormattedNames(), (std::vector<std::string>{"sdb1=A", "sdc1=B", "sdd1=C"}));

    // The LUN to leave alone keeps its data; without doAllLUNs only the
    // given LUN number is formatted.
    third->setUniqueLUNID(30);
    mHost.tools.ClearCalls();
    EXPECT_EQ(device.DoPartitionFormat(L"A,B", true, 4, ESABlockDevice::kAnyLUN, 30).GetCode(), 0u);
    EXPECT_EQ(FormattedNames(), (std::vector<std::string>{"sdb1=A", "sdc1=B"}));
    mHost.tools.ClearCalls();
    // With doAllLUNs false and LUN number 2, only sdd1 is formatted.
    EXPECT_EQ(device.DoPartitionFormat(L"Only", false, 4, 2, ESABlockDevice::kAnyLUN).GetCode(), 0u);
    EXPECT_EQ(FormattedNames(), (std::vector<std::string>{"sdd1=Only"}));

    // Without a LUN number and with partitions on the unit's disks (sdb1),
    // only a format of every LUN goes on.
    mHost.tools.ClearCalls();
    EXPECT_EQ(device.DoPartitionFormat(L"A", false, 4, ESABlockDevice::kAnyLUN, ESABlockDevice::kAnyLUN).GetCode(),
              1u);
    // The unit's own disk holds a partition, so no host tool runs.
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
}

TEST_F(BlockCommandsTest, FormatLUNChecksTheLUNBeforeFormattingIt)
{
    // A disk with a partition is never formatted by this command.
    TestBlockDevice& device = Start();
    TraceCapture cap(UTrace::kTraceCritical);
    TMCmd format = Command(TMCmd::eCmdFormatLUN, "<UniqueLUNID>0</UniqueLUNID><Name>Media</Name>"
                                                 "<FormatType>4</FormatType>");
    // The default disk already has a partition, so the answer is 19 and nothing is formatted.
    EXPECT_EQ(device.FormatLUN(format).GetCode(), 19u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::PreFormatSanityCheck - Failed.  Partition count != 0"));
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());

    // A small id is a position for the check and a unique id for the
    // format: 2 unless a LUN has that unique id.
    mHost.disks.AddDisk("sdc");
    TestBlockDevice& empty = Start(kUSBPath, true, L"sdc");
    // Id 0 passes the check as a position, but no LUN has unique id 0 yet, so the answer is 2.
    EXPECT_EQ(empty.FormatLUN(format).GetCode(), 2u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::FormatLUN() - Failed to get the LUN or invalid LUN cast"));
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
    // Once the first LUN has unique id 0, the same command formats sdc1 as "Media".
    dynamic_cast<ESABlockLUN*>(empty.getESALUN(0))->setUniqueLUNID(0);
    EXPECT_EQ(empty.FormatLUN(format).GetCode(), 0u);
    EXPECT_EQ(FormattedNames(), (std::vector<std::string>{"sdc1=Media"}));
}

TEST_F(BlockCommandsTest, FormatLUNWaitsForALUNThatHasNotAppeared)
{
    TestBlockDevice& device = Start();
    TraceCapture cap(UTrace::kTraceError);
    TMCmd format = Command(TMCmd::eCmdFormatLUN, "<UniqueLUNID>1234</UniqueLUNID>");
    // The LUN never appears, so after 120 one-second waits the answer is 27.
    EXPECT_EQ(device.FormatLUN(format).GetCode(), 27u);
    // 120 rounds of a second and a poll, in virtual time.
    EXPECT_EQ(mSleeps, std::vector<unsigned>(120, 1));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::PreFormatSanityCheck - LUN with ID = 1234 not found."));
}

TEST_F(BlockCommandsTest, AnArraysLUNThatCannotBeLoggedInIsNotFormatted)
{
    TestBlockDevice& device = StartNembrel();
    ScriptedInitiator initiator{mContext};
    TraceCapture cap(UTrace::kTraceError);
    TMCmd format = Command(TMCmd::eCmdFormatLUN, "<UniqueLUNID>1234</UniqueLUNID>");
    EXPECT_EQ(device.FormatLUN(format).GetCode(), 10u);
    // Six rounds, each a 2-second wait and a failed login of 14 safe sleeps: 6 * 14 = 84 safe
    // sleeps in all.
    EXPECT_EQ(mSleeps, std::vector<unsigned>(6, 2));
    EXPECT_EQ(mSafeSleeps.size(), 6u * 14u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::FormatLUN() - Failed to log into the target"));
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
}

// ---------------------------------------------------------------- the other handlers

TEST_F(BlockCommandsTest, TheAdministratorAccountHandlers)
{
    TestBlockDevice& device = Start();
    TMCmd get = Command(TMCmd::eCmdGetAdmin);
    EXPECT_EQ(device.GetAdmin(get, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Params><Admin><Username>admin</Username></Admin></Params>");

    TMCmd set = Command(TMCmd::eCmdSetAdmin, "<Username>boss</Username><Password>Sup3rSecret</Password>");
    mReply = kUntouched;
    EXPECT_EQ(device.SetAdmin(set).GetCode(), 0u);
    EXPECT_EQ(mUnit.Snapshot().mAdminUser, "boss");

    TraceCapture cap(UTrace::kTraceError);
    TMCmd login = Command(TMCmd::eCmdDeviceLogin, "<Username>boss</Username><Password>Sup3rSecret</Password>");
    EXPECT_EQ(device.DeviceLogin(login).GetCode(), 0u);
    TMCmd wrong = Command(TMCmd::eCmdDeviceLogin, "<Username>boss</Username><Password>guess</Password>");
    EXPECT_NE(device.DeviceLogin(wrong).GetCode(), 0u);
    EXPECT_EQ(cap.Count("ESABlockDevice::DeviceLogin() - Login failed"), 1u);
    // Both logins reached the unit, the right one and the wrong one.
    EXPECT_EQ(mUnit.Snapshot().mLoginChecks, 2u);
    EXPECT_EQ(device.DeviceLogout().GetCode(), 0u);
}

TEST_F(BlockCommandsTest, KernelInterfacesDrivesAndTheRoutedPassThrough)
{
    {
        auto unit = mUnit.Lock();
        unit->mKernelInterface.mCount = 5;
        unit->mBays[2].mHasDrive = false;
        unit->mCommandReplies["status"] = "ready";
    }
    TestBlockDevice& device = Start();
    TMCmd kernel = Command(TMCmd::eCmdGetKernelInterfaceInfo);
    EXPECT_EQ(device.GetKernelInterfaceInfo(kernel, mReply).GetCode(), 0u);
    // The reply carries the unit's interface count, 5, as Length.
    EXPECT_EQ(mReply, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Info><Length>5</Length><Params/></Info>");
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x82)));
    mReply = kUntouched;
    // A failed read of page 0x82 answers an error and does not touch the reply.
    EXPECT_NE(device.GetKernelInterfaceInfo(kernel, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, kUntouched);

    // The answer word: 0 when the bay changed, 1 when it already was so.
    TMCmd insert = Command(TMCmd::eCmdInsertDrive, "<SlotID>2</SlotID>");
    EXPECT_EQ(device.insertDrive(insert, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "0");
    EXPECT_TRUE(mUnit.Snapshot().mBays[2].mHasDrive);
    EXPECT_EQ(device.insertDrive(insert, mReply).GetCode(), 0u);
    // Inserting into a bay that already holds a drive answers 1 and changes nothing.
    EXPECT_EQ(mReply, "1");
    EXPECT_EQ(device.removeDrive(insert, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "0");
    EXPECT_FALSE(mUnit.Snapshot().mBays[2].mHasDrive);
    TMCmd missing = Command(TMCmd::eCmdRemoveDrive, "<SlotID>9</SlotID>");
    mReply = kUntouched;
    // Slot 9 has no bay, so the answer is 1 and the reply is not written.
    EXPECT_EQ(device.removeDrive(missing, mReply).GetCode(), 1u);
    EXPECT_EQ(mReply, kUntouched);

    // Commands 51 and 58 reach the unit through the kind's halves.
    TMCmd run = Command(TMCmd::eCmdRunESACommand, "<ESACommand>status</ESACommand>");
    EXPECT_EQ(device.processCommand(run, mReply).GetCode(), 0u);
    EXPECT_EQ(mReply, "ready");
    EXPECT_THAT(mUnit.Snapshot().mCommands, ElementsAre("status"));
    TMCmd sense = Command(TMCmd::eCmdModeSense, "<PageCode>58</PageCode><SubpageCode>130</SubpageCode>"
                                                "<BufferSize>16</BufferSize>");
    EXPECT_EQ(device.processCommand(sense, mReply).GetCode(), 0u);
    EXPECT_FALSE(mReply.empty());
    // Subpage 130 is 0x82, so three reads in all: the two kernel-interface reads (one of them
    // failed) and this pass-through.
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSense(0x82)).size(), 3u);
}

TEST_F(BlockCommandsTest, LUNsTheHostDoesNotSeeAreNeitherRenamedNorDeleted)
{
    TestBlockDevice& device = Start();
    TraceCapture cap(UTrace::kTraceError);
    TMCmd rename = Command(TMCmd::eCmdRenameLUN, "<UniqueLUNID>44</UniqueLUNID><Name>New</Name>");
    EXPECT_EQ(device.RenameVolume(rename).GetCode(), 1u);
    EXPECT_TRUE(cap.Contains("ESABlockDevice::RenameVolume() - ESALUN with UniqueID 44 not found"));
    TMCmd remove = Command(TMCmd::eCmdDeleteLUN, "<UniqueLUNID>44</UniqueLUNID>");
    EXPECT_EQ(device.DeleteLUN(remove).GetCode(), 1u);
    EXPECT_THAT(Operations(0x13), IsEmpty());
    EXPECT_THAT(mHost.tools.Calls(), IsEmpty());
}

TEST_F(BlockCommandsTest, WithoutASessionEachHandlerAnswersItsCode)
{
    // The device is started without a SCSI session, so every handler below finds none.
    TestBlockDevice& device = Start(kUSBPath, false);
    // The dim level is the unit's to answer.
    device.FirmwarePage().setFeatureTable(0x80000);
    device.SetCachedUpdate(Rows({Row(0, 1)}));
    TraceCapture cap(UTrace::kTraceError);
    TMCmd cmd = Command(TMCmd::eCmdSetCHAP, "<UniqueLUNID>1</UniqueLUNID><SlotID>1</SlotID>");
    Buffer answer;
    uint16_t length = 16;
    uint8_t buffer[16] = {};
    struct Case {
        const char* name;
        TWXError result;
        uint32_t code;
    };
    // The calls run in this order while the array is built; all of them share mReply, which must
    // still hold the sentinel afterwards.
    const Case cases[] = {
        {"SetAdmin", device.SetAdmin(cmd), 2},
        {"GetAdmin", device.GetAdmin(cmd, mReply), 2},
        {"DeviceLogin", device.DeviceLogin(cmd), 2},
        {"GetNextUniqueLUNID", device.GetNextUniqueLUNID(cmd, mReply), 2},
        {"SetCHAP", device.SetCHAP(cmd), 2},
        {"SetDimming", device.SetDimming(cmd), 1},
        {"GetDimming", device.GetDimming(cmd, mReply), 1},
        {"GetKernelInterfaceInfo", device.GetKernelInterfaceInfo(cmd, mReply), 1},
        {"insertDrive", device.insertDrive(cmd, mReply), 1},
        {"runEsaCommand", device.runEsaCommand(1, buffer, answer), 12},
        {"modeSense", device.modeSense(0x3A, 0x82, length, buffer), 12},
    };
    // Session handlers answer 2, settings-based and unit-read handlers 1, and the raw
    // pass-throughs 12.
    for (const Case& c : cases)
        EXPECT_EQ(c.result.GetCode(), c.code) << c.name;
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_THAT(cap.Messages(), testing::IsSupersetOf({"ESABlockDevice::GetNextUniqueLUNID() - No session found",
                                                       "ESABlockDevice::SetCHAP() - No session found",
                                                       "ESABlockDevice::runEsaCommand() - No session found",
                                                       "ESABlockDevice::modeSense() - No session found"}));
}

}  // namespace
