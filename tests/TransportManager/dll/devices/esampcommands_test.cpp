// The array device's dispatcher and commands against the simulated array:
// the bytes of the LUN operations, deletes with and without host LUNs, the
// format's login and checks, CHAP secrets, the administrator account, the dim
// level kept on the host, the single-initiator wait outside the command lock
// and the initiator list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "arraydevice_support.h"
#include "shared/StringConversions.h"
#include "sim/SimScript.h"
#include "tests/common/WaitUntil.h"

namespace arraytest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Page whose reads are counted to show that each waiting round of a format polls the array again.
constexpr uint8_t kSystemSettingsPage = 0x05;
// Operation codes matched against the simulator's recorded system operations, to pull out the data
// each create or delete sent.
constexpr uint8_t kCreateLUNOperation = 0x12;
constexpr uint8_t kDeleteLUNOperation = 0x13;
// Target of the LUN with unique id 1 in these tests. The fake initiator's sessions, failing
// logouts and recorded logins are keyed on it.
const std::string kTarget1 = "iqn.2001-04.unit.sim:lun1";

// Counts the enumeration passes asked for.
class CountingPNPManager : public PortalPNPManager {
public:
    using PortalPNPManager::PortalPNPManager;
    // Only counts the request and runs no enumeration. A test can then tell how many waiting
    // rounds asked for one.
    void enumESAsAsync() override { ++mEnumerations; }
    int mEnumerations = 0;
};

// Both members are built from mContext, so they share the device's context for the whole test.
class ArrayCommands : public ArrayDeviceTest {
protected:
    // Builds a command addressed to this array's serial and puts each param as a named child of
    // Params. It then runs the command through the device dispatcher. The reply goes to a
    // throwaway string when the caller passes none.
    TWXError Command(TMCmd::ECommands id, const std::map<std::string, std::string>& params = {},
                     std::string* reply = nullptr)
    {
        TMCmd cmd(id);
        cmd["ESAID"] = mSerial;
        for (const auto& [name, value] : params)
            cmd["Params"][name.c_str()].SetNodeText(value.c_str());
        std::string scratch;
        return mDevice->processCommand(cmd, reply ? *reply : scratch);
    }

    // The data of each system operation of the code that reached the array.
    std::vector<std::vector<uint8_t>> OperationData(uint8_t operation)
    {
        std::vector<std::vector<uint8_t>> data;
        // Recorded commands keep their order, so the result holds one data block per matching
        // operation, in the order sent.
        for (const sim::RecordedCommand& command : mUnit.Commands(sim::Match::SystemOperation(operation)))
            data.push_back(command.mDataOut);
        return data;
    }

    // The data of each page written with the subpage.
    std::vector<std::vector<uint8_t>> PageWrites(uint8_t subpage)
    {
        std::vector<std::vector<uint8_t>> data;
        for (const sim::RecordedCommand& command : mUnit.Commands(sim::Match::ModeSelect(subpage)))
            data.push_back(command.mDataOut);
        return data;
    }

    FakeInitiator mInitiator{mContext};
    CountingPNPManager mPNP{mContext};
};

// ---------------------------------------------------------------- LUNs

TEST_F(ArrayCommands, CreatingALUNSendsTheSizeAndTheNewUniqueIDBigEndian)
{
    // 0x0123 is 291 in decimal, which is the reply. The twelve data bytes are the size
    // 1099511627776 (2^40) as eight big-endian bytes, 00 00 01 00 00 00 00 00, then the new id as
    // four, 00 00 01 23.
    Start(70, [](sim::UnitModel& model) { model.mNextUniqueLunId = 0x0123; });
    std::string reply;
    ASSERT_EQ(Command(TMCmd::eCmdCreateLUN, {{"Size", "1099511627776"}}, &reply).GetCode(), kTWXSuccess);
    EXPECT_EQ(reply, "291");
    EXPECT_THAT(OperationData(kCreateLUNOperation),
                ElementsAre(ElementsAreArray({0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x23})));
}

TEST_F(ArrayCommands, WithoutASessionTheLUNAndAdministratorCommandsAnswerInvalidArgument)
{
    // A device with a null session. Each group below shows the code its handler answers in that
    // state, and the trace names the handler that found no session.
    mDevice = std::make_unique<TestArrayDevice>(nullptr, QuickDevice());
    for (TMCmd::ECommands id : {TMCmd::eCmdCreateLUN, TMCmd::eCmdGetNextUniqueLUNID, TMCmd::eCmdSetAdmin,
                                TMCmd::eCmdGetAdmin, TMCmd::eCmdDeviceLogin})
        EXPECT_EQ(Command(id).GetCode(), kTWXInvalidArgument) << id;
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::GetNextUniqueLUNID - No session found"));
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::processCmdSetiSCSIAdmin - No session found"));
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::processCmdGetiSCSIAdmin - No session found"));
    // Every number these commands read is supplied, so the session is the one thing absent.
    const std::map<std::string, std::string> numbers = {{"Value", "1"}, {"SlotID", "1"}, {"UniqueLUNID", "1"},
                                                        {"mLUN", "1"}};
    for (TMCmd::ECommands id : {TMCmd::eCmdSetDimming, TMCmd::eCmdInsertDrive, TMCmd::eCmdRemoveDrive,
                                TMCmd::eCmdDeleteLUN, TMCmd::eCmdGetLunInitatorExtraInfo})
        EXPECT_EQ(Command(id, numbers).GetCode(), kTWXFailed) << id;
    // The same missing session gives different codes by handler. The run command answers
    // device-not-available and the single-initiator command answers invalid-pointer.
    EXPECT_EQ(Command(TMCmd::eCmdRunESACommand, {{"ESACommand", "x"}}).GetCode(), kTWXDeviceNotAvailable);
    EXPECT_EQ(Command(TMCmd::eCmdForceSingleInitiator, numbers).GetCode(), kTWXInvalidPointer);
}

TEST_F(ArrayCommands, DeletingALUNThatIsNotOnTheHostSendsTheDeleteAtOnce)
{
    Start(71);
    Poll();
    EXPECT_EQ(Command(TMCmd::eCmdDeleteLUN, {{"UniqueLUNID", "2"}}).GetCode(), kTWXSuccess);
    // The unique id 2 leads the data as 00 02. There are no sleeps and no logouts, because no host
    // LUN matches, so nothing is waited on before the delete.
    EXPECT_THAT(OperationData(kDeleteLUNOperation), ElementsAre(ElementsAre(0x00, 0x02, 0x01, 0x00)));
    EXPECT_THAT(mSleeps, IsEmpty());
    EXPECT_THAT(mInitiator.mLogouts, IsEmpty());
    // A LUN the array does not have either is not deleted.
    EXPECT_EQ(Command(TMCmd::eCmdDeleteLUN, {{"UniqueLUNID", "44"}}).GetCode(), kTWXFailed);
    // Still one: the refused delete for id 44 never reached the array.
    EXPECT_EQ(OperationData(kDeleteLUNOperation).size(), 1u);
}

TEST_F(ArrayCommands, AHostLUNWhoseLogoutsKeepFailingIsDeletedAfterSixAttempts)
{
    Start(72);
    Poll();
    // A host LUN named after the array serial. With a session open to its target and every logout
    // set to fail, the delete retries before giving up on the unmount.
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(mSerial + L"_a", 1, 0, &mLUNLog));
    mInitiator.mSessions = {{kTarget1, 5}};
    mInitiator.mFailingLogouts = {kTarget1};
    EXPECT_EQ(Command(TMCmd::eCmdDeleteLUN, {{"UniqueLUNID", "1"}}).GetCode(), kTWXSuccess);
    // Six waits of 2000 ms, one per logout attempt. After them the trace notes the failure and the
    // delete is sent anyway.
    EXPECT_THAT(mSleeps, ElementsAre(2000, 2000, 2000, 2000, 2000, 2000));
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::DeleteUniqueLUN - Unmounting failed.  Deleting LUN 1."));
    EXPECT_THAT(OperationData(kDeleteLUNOperation), ElementsAre(ElementsAre(0x00, 0x01, 0x00, 0x00)));
}

TEST_F(ArrayCommands, AHostLUNIsDeletedAfterTheFirstLogoutThatWorks)
{
    Start(73);
    Poll();
    mDevice->AddESALUN(new devicetest::FakeBlockLUN(mSerial + L"_a", 1, 0, &mLUNLog));
    mInitiator.mSessions = {{kTarget1, 5}};
    EXPECT_EQ(Command(TMCmd::eCmdDeleteLUN, {{"UniqueLUNID", "1"}}).GetCode(), kTWXSuccess);
    // One wait and one logout. The first logout works, so the retry loop stops there and the
    // delete follows.
    EXPECT_THAT(mSleeps, ElementsAre(2000));
    EXPECT_THAT(mInitiator.mLogouts, ElementsAre(kTarget1));
    EXPECT_EQ(OperationData(kDeleteLUNOperation).size(), 1u);
}

TEST_F(ArrayCommands, RenamingAnUnknownLUNAnswersFailed)
{
    Start(74);
    EXPECT_EQ(Command(TMCmd::eCmdRenameLUN, {{"UniqueLUNID", "9"}, {"Name", "Media"}}).GetCode(), kTWXFailed);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::RenameVolume() - ESALUN with UniqueID 9 not found"));
}

// ---------------------------------------------------------------- formatting

TEST_F(ArrayCommands, FormattingALUNWithAPartitionLogsInFirstAndOutAgain)
{
    Start(75);
    Poll();
    // The LUN the host sees once logged in already holds a partition.
    auto* lun = new devicetest::FakeBlockLUN(mSerial + L"_a", 1, 0, &mLUNLog);
    // One partition makes the pre-format check refuse with volume-not-empty. The format has still
    // logged in to see the LUN, and it logs out again.
    lun->mPartitions = 1;
    mDevice->AddESALUN(lun);
    EXPECT_EQ(Command(TMCmd::eCmdFormatLUN, {{"UniqueLUNID", "1"}, {"Name", "New"}, {"FormatType", "1"}}).GetCode(),
              kTWXVolumeIsNotEmpty);
    ASSERT_EQ(mInitiator.mLogins.size(), 1u);
    EXPECT_EQ(mInitiator.mLogins.front().target, kTarget1);
    EXPECT_EQ(mInitiator.mLogins.front().secret, "");
    EXPECT_THAT(mInitiator.mLogouts, ElementsAre(kTarget1));
    // The session the format opened is gone after its logout, so no session is left behind.
    EXPECT_TRUE(mDevice->SessionMap().empty());
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::FormatLUN - Unique LUN ID is 1"));
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::PreFormatSanityCheck - Failed.  Partition count != 0"));
}

TEST_F(ArrayCommands, ALUNThatNeverAppearsAnswersVolumeNotFoundAfterTwentyFourRounds)
{
    Start(76);
    Poll();
    // Logged in already: no login of its own, so no logout either.
    mDevice->AddSession(1, 5, L"");
    // Reads so far. The later check shows each of the 24 rounds read the page at least once more.
    const size_t polls = Reads(kSystemSettingsPage);
    EXPECT_EQ(Command(TMCmd::eCmdFormatLUN, {{"UniqueLUNID", "1"}}).GetCode(), kTWXVolumeNotFound);
    // 24 rounds of 5000 ms, each asking the PNP manager for an enumeration, before the format
    // gives up. 24 × 5 s is two minutes of waiting.
    EXPECT_EQ(mSleeps, std::vector<unsigned>(24, 5000));
    EXPECT_EQ(mPNP.mEnumerations, 24);
    EXPECT_GE(Reads(kSystemSettingsPage), polls + 24);
    EXPECT_THAT(mInitiator.mLogins, IsEmpty());
    EXPECT_THAT(mInitiator.mLogouts, IsEmpty());
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::PreFormatSanityCheck - LUN with ID = 1 not found."));
}

TEST_F(ArrayCommands, AFormatWhoseLoginsAllFailAnswersTheLoginsError)
{
    Start(77);
    Poll();
    // Six failing logins are queued. The format tries six times and answers the logins' own error,
    // not a generic failure.
    mInitiator.mLoginResults = std::vector<TWXErrors>(6, kTWXInvalidUserNameOrPassword);
    EXPECT_EQ(Command(TMCmd::eCmdFormatLUN, {{"UniqueLUNID", "1"}}).GetCode(), kTWXInvalidUserNameOrPassword);
    EXPECT_EQ(mInitiator.mLogins.size(), 6u);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::FormatLUN - Failed to log into the target"));
}

// ---------------------------------------------------------------- CHAP and administrator

TEST_F(ArrayCommands, ACHAPSecretIsWrittenCutToSixteenCharacters)
{
    Start(78);
    Poll();
    // Subpage the CHAP writes go to. The count at the end shows three writes reached the array and
    // the unknown LUN sent none.
    const uint8_t chap = ESAProtocol::ESASetCHAP::kSubPage;
    // Reads the secret back from the simulator, so each case checks what the array actually
    // stored.
    auto secret = [this] { return mUnit.Snapshot().FindLun(1)->mChapSecret; };
    EXPECT_EQ(Command(TMCmd::eCmdSetCHAP, {{"UniqueLUNID", "2"}, {"Password", "abcdefghijklmnop"}}).GetCode(),
              kTWXSuccess);
    EXPECT_EQ(secret(), "abcdefghijklmnop");
    EXPECT_EQ(Command(TMCmd::eCmdSetCHAP, {{"UniqueLUNID", "2"}, {"Password", "ABCDEFGHIJKLMNOPQRST"}}).GetCode(),
              kTWXSuccess);
    // Twenty characters are cut to the first sixteen.
    EXPECT_EQ(secret(), "ABCDEFGHIJKLMNOP");
    // A character of two bytes at the cut is left out whole.
    EXPECT_EQ(Command(TMCmd::eCmdSetCHAP, {{"UniqueLUNID", "2"}, {"Password", "abcdefghijklmno\xC3\xA9"}}).GetCode(),
              kTWXSuccess);
    // Fifteen ASCII bytes plus é as C3 A9 make seventeen bytes. A cut at sixteen would split é, so
    // it is dropped whole and fifteen bytes remain.
    EXPECT_EQ(secret(), "abcdefghijklmno");

    EXPECT_EQ(Command(TMCmd::eCmdSetCHAP, {{"UniqueLUNID", "9"}, {"Password", "x"}}).GetCode(), kTWXInvalidArgument);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::SetCHAP - LUN with uniqueID 9 not found"));
    EXPECT_EQ(PageWrites(chap).size(), 3u);
    // The secret must not appear in the trace.
    EXPECT_FALSE(mTrace.Contains("abcdefghijklmnop"));
}

TEST_F(ArrayCommands, TheAdministratorIsSetCheckedAndReadWithoutItsPassword)
{
    Start(79);
    EXPECT_EQ(Command(TMCmd::eCmdSetAdmin, {{"Username", "root"}, {"Password", "pa55word-x"}}).GetCode(),
              kTWXSuccess);
    EXPECT_EQ(mUnit.Snapshot().mAdminUser, "root");
    EXPECT_EQ(mUnit.Snapshot().mAdminPassword, "pa55word-x");
    std::string reply;
    ASSERT_EQ(Command(TMCmd::eCmdGetAdmin, {}, &reply).GetCode(), kTWXSuccess);
    // The reply carries the user name only. The password stored on the array is left out.
    EXPECT_THAT(reply, HasSubstr("<Params><Admin><Username>root</Username></Admin></Params>"));
    EXPECT_THAT(reply, Not(HasSubstr("pa55word")));

    EXPECT_EQ(Command(TMCmd::eCmdDeviceLogin, {{"Username", "root"}, {"Password", "pa55word-x"}}).GetCode(),
              kTWXSuccess);
    // A right login is checked once on the array. A wrong one answers an error and traces the
    // failure. Neither password reaches the trace.
    EXPECT_EQ(mUnit.Snapshot().mLoginChecks, 1u);
    EXPECT_NE(Command(TMCmd::eCmdDeviceLogin, {{"Username", "root"}, {"Password", "wrong"}}).GetCode(), kTWXSuccess);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::DeviceLogin - Login failed"));
    EXPECT_EQ(Command(TMCmd::eCmdDeviceLogout).GetCode(), kTWXSuccess);
    EXPECT_FALSE(mTrace.Contains("pa55word"));
}

// ---------------------------------------------------------------- dim level

TEST_F(ArrayCommands, WithoutTheFeatureTheDimLevelIsKeptOnTheHost)
{
    Start(80);
    // Pre-set so the test sees the handler empty the reply while the host holds no level yet.
    std::string reply = "x";
    ASSERT_EQ(Command(TMCmd::eCmdGetDimming, {}, &reply).GetCode(), kTWXSuccess);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(Command(TMCmd::eCmdSetDimming, {{"Value", "40"}}).GetCode(), kTWXSuccess);
    EXPECT_EQ(mUnit.Snapshot().mDimLevel, 40);
    // Without the feature, the level is both sent to the array and stored in the host preferences
    // under DimmingLevel.
    EXPECT_EQ(TMPrefs::GetPref(TMPrefs::kDefaultPrefix, L"DimmingLevel"), L"40");
    // Answered from the host even while the array is gone.
    mUnit.DropAllLinks();
    // With every link dropped and the array stopped, the 40 read back comes from the stored
    // preference.
    mArray.Stop();
    ASSERT_EQ(Command(TMCmd::eCmdGetDimming, {}, &reply).GetCode(), kTWXSuccess);
    EXPECT_EQ(reply, "40");
}

TEST_F(ArrayCommands, WithTheFeatureTheDimLevelIsTheArrays)
{
    Start(81, [](sim::UnitModel& model) {
        // The feature bit the test name refers to. With it, the level is read from and written to
        // the array, and no preference key is stored.
        model.mFirmware.mFeatures |= 0x80000;
        model.mDimLevel = 33;
    });
    std::string reply;
    ASSERT_EQ(Command(TMCmd::eCmdGetDimming, {}, &reply).GetCode(), kTWXSuccess);
    EXPECT_EQ(reply, "33");
    EXPECT_EQ(Command(TMCmd::eCmdSetDimming, {{"Value", "12"}}).GetCode(), kTWXSuccess);
    EXPECT_EQ(mUnit.Snapshot().mDimLevel, 12);
    EXPECT_THAT(StoredKeys(), IsEmpty());
}

// ---------------------------------------------------------------- the dispatcher

TEST_F(ArrayCommands, TheSingleInitiatorWaitLetsPollsRunAndWritesOnceTheRowArrives)
{
    Start(82);
    // No poll yet: the row comes with a poll on another thread during the
    // second wait, which could not run if the wait held the command lock.
    mOnSleep = [this](size_t sleep) {
        // Acts at the second sleep only, so the first look at the array has already missed the
        // row.
        if (sleep != 2)
            return;
        // The poll that brings the row runs on its own thread, not the sleeping command thread.
        // wait_for bounds the wait, so a held command lock fails the check instead of hanging the
        // test.
        auto poll = std::async(std::launch::async, [this] {
            TMCmd cmd(TMCmd::eCmdDoPoll);
            std::string reply;
            mDevice->processCommand(cmd, reply);
        });
        EXPECT_EQ(poll.wait_for(kPatientWait), std::future_status::ready);
    };
    EXPECT_EQ(Command(TMCmd::eCmdForceSingleInitiator, {{"UniqueLUNID", "2"}, {"Value", "1"}}).GetCode(),
              kTWXSuccess);
    // Two sleeps. The row is missing at the first look, the poll during the second wait adds it,
    // and the next look finds it and writes the setting.
    EXPECT_EQ(mSleeps.size(), 2u);
    EXPECT_EQ(mUnit.Snapshot().FindLun(1)->mSingleInitiator, 1);
}

TEST_F(ArrayCommands, TheSingleInitiatorOfAnUnknownLUNAnswersItemNotFoundAfter120Looks)
{
    Start(83);
    Poll();
    EXPECT_EQ(Command(TMCmd::eCmdForceSingleInitiator, {{"UniqueLUNID", "77"}, {"Value", "1"}}).GetCode(),
              kTWXItemNotFound);
    // 119 sleeps for 120 looks: the loop sleeps between looks, not after the last one.
    EXPECT_EQ(mSleeps.size(), 119u);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::processCommand(eCmdForceSingleInitiator) - LUN with ID 77 not found"));
}

TEST_F(ArrayCommands, TheInitiatorListNamesEachHostAndAddress)
{
    Start(84, [](sim::UnitModel& model) {
        // The reply prints addresses in decimal: 0x0A000002 is 167772162 and 0xC0A80105 is
        // 3232235781.
        model.mLuns.front().mInitiators = {{"host-one", 0x0A000002}, {"host-two", 0xC0A80105}};
    });
    std::string reply;
    ASSERT_EQ(Command(TMCmd::eCmdGetLunInitatorExtraInfo, {{"mLUN", "0"}}, &reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<ExtraInitatorInfo><Initator0><mHostName>host-one</mHostName><mHostIP>167772162"
                                 "</mHostIP></Initator0><Initator1><mHostName>host-two</mHostName><mHostIP>"
                                 "3232235781</mHostIP></Initator1></ExtraInitatorInfo>"));
}

TEST_F(ArrayCommands, StandbyIsNotSupportedAndTheOtherIdsReachTheBase)
{
    Start(85);
    // This device refuses standby itself. The ids after it are handled further down and still
    // succeed once the array has been polled.
    EXPECT_EQ(Command(TMCmd::eCmdStandby).GetCode(), kTWXNotSupported);
    std::string reply;
    Poll();
    EXPECT_EQ(Command(TMCmd::eCmdIsSCSIConnAvailable, {}, &reply).GetCode(), kTWXSuccess);
    EXPECT_EQ(Command(TMCmd::eCmdRunESACommand, {{"ESACommand", "status"}}, &reply).GetCode(), kTWXSuccess);
    EXPECT_EQ(reply, "OK");
    EXPECT_EQ(Command(TMCmd::eCmdInsertDrive, {{"SlotID", "1"}}, &reply).GetCode(), kTWXSuccess);
}

TEST_F(ArrayCommands, ADeviceThatAsksToBeRemovedAnswersFailedToEverything)
{
    Start(86);
    Poll();
    mDevice->setDisabled(true);
    // Cleared so the empty list below shows no command reached the array after the device was
    // disabled, the poll included.
    mUnit.ClearCommands();
    for (TMCmd::ECommands id : {TMCmd::eCmdCreateLUN, TMCmd::eCmdSetCHAP, TMCmd::eCmdGetAdmin, TMCmd::eCmdDoPoll,
                                TMCmd::eCmdForceSingleInitiator, TMCmd::eCmdGetDimming})
        EXPECT_EQ(Command(id).GetCode(), kTWXFailed) << id;
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
}

}  // namespace
}  // namespace arraytest
