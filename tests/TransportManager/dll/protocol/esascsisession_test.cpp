// The device session over SCSI against the simulated unit: the version read
// that starts it, transaction ids, every page read and write, the system
// operations with their payloads, the unit serial and the caller-built
// commands, over each transport where it matters.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "session_support.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"
#include "tests/common/TraceCapture.h"

using namespace ESAProtocol;
using sessiontest::ByteVector;
using sessiontest::Hex;
using sessiontest::SimSession;
using ::testing::IsEmpty;

namespace {

// Each test gets a fresh simulated unit and runs once for each transport given by the parameter.
class SessionOverTransport : public ::testing::TestWithParam<sim::Transport> {
protected:
    sim::SimulatedUnit mUnit;
};

// The suite runs over pass-through, ATA and the management link, and each instance is named by its
// transport.
INSTANTIATE_TEST_SUITE_P(Transports, SessionOverTransport,
                         ::testing::Values(sim::Transport::kPassThrough, sim::Transport::kAta,
                                           sim::Transport::kManagementLink),
                         [](const auto& testInfo) { return sessiontest::Name(testInfo.param); });

TEST_P(SessionOverTransport, TheVersionReadStartsTheSessionAndARefusalGivesVersionZero)
{
    {
        // Building the session sends its first command at once: MODE SENSE(10) with the DBD bit,
        // page 0x3A, subpage 0x06 and allocation length 6, over the transport under test.
        SimSession session(mUnit, GetParam());
        const auto commands = mUnit.Commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(Hex(commands.front().mCDB), "5A 08 3A 06 00 00 00 00 06 00");
        EXPECT_EQ(commands.front().mTransport, GetParam());
        EXPECT_EQ(session->getESAProtocolVersion().getMajorVersion(), 0);
        EXPECT_EQ(session->getESAProtocolVersion().getMinorVersion(), 11);
        // Under version 0.11 the firmware read succeeds.
        ESAFirmwareInfo firmware;
        EXPECT_TRUE(session->getFirmwareInfo(firmware).IsSuccess());
    }
    // With the version page refused, the session still opens and records version 0.0.
    mUnit.Lock()->mAnswersProtocolVersion = false;
    SimSession session(mUnit, GetParam());
    EXPECT_EQ(session->getESAProtocolVersion().getMajorVersion(), 0);
    EXPECT_EQ(session->getESAProtocolVersion().getMinorVersion(), 0);
    // Pages then follow the rules of version 0.0: the firmware page answers 1
    // after its identity fields.
    ESAFirmwareInfo firmware;
    // Under version 0.0 the firmware read returns code 1, yet the low 16 bits of the build number
    // are still filled.
    EXPECT_EQ(session->getFirmwareInfo(firmware).GetCode(), 1u);
    EXPECT_EQ(firmware.getBuildNumber() & 0xFFFF, 1234u);
}

TEST_P(SessionOverTransport, PagesReadAndWriteThroughTheRecords)
{
    {
        // Model setup sits in its own block, so the scope of the Lock() handle ends before the
        // session is built.
        auto model = mUnit.Lock();
        model->mCapacityForm = 64;
        model->mCapacity.mTotalPT = 777;
        model->mSystemInfo.mUpTime = 4242;
        model->mKernelInterface.mCount = 2;
        model->mDiskPacks.push_back(sim::DiskPack{1, 2, 0x10, 0xABCDEF, 7, "Pack", 1000});
        model->mAdminUser = "operator";
        model->mLuns[0].mPartitionFormat = 1;
    }
    SimSession session(mUnit, GetParam());
    // A snapshot taken after the session starts gives the values the reads are compared with, and
    // the baseline for the writes below.
    const sim::UnitModel before = mUnit.Snapshot();

    ESAConfigurationInfo configuration;
    ASSERT_TRUE(session->getConfigurationInfo(configuration).IsSuccess());
    EXPECT_EQ(configuration.getMaxLUNCount(), before.mMaxLuns);
    ESACapacityInfo capacity;
    ASSERT_TRUE(session->getCapacityInfo(capacity).IsSuccess());
    EXPECT_EQ(capacity.getTotalCapacityProtected(), before.mCapacity.mTotalProtected);
    ESACapacityInfoPT capacityPT;
    ASSERT_TRUE(session->getCapacityInfoPT(capacityPT).IsSuccess());
    EXPECT_EQ(capacityPT.getTotalCapacityPT(), 777u);
    ESASlotInfo slots;
    ASSERT_TRUE(session->getSlotInfo(slots).IsSuccess());
    // Both slot page forms report as many slots as the simulated unit has bays.
    EXPECT_EQ(slots.getSlotCount(), before.mBays.size());
    ESASlotInfo2 slots2;
    ASSERT_TRUE(session->getSlotInfo2(slots2).IsSuccess());
    EXPECT_EQ(slots2.getSlotCount(), before.mBays.size());
    ESALUNInfo luns;
    ASSERT_TRUE(session->getLUNInfo(luns).IsSuccess());
    EXPECT_EQ(luns.getLUNCount(), 1u);
    // The LUN list is sized by the maximum LUN count just read from the configuration page.
    ESALUNInfo2 luns2(configuration.getMaxLUNCount());
    ASSERT_TRUE(session->getLUNInfo2(luns2).IsSuccess());
    EXPECT_EQ(luns2.getLUNCount(), 1u);
    ESASystemSettings settings;
    ASSERT_TRUE(session->getSystemSettings(settings).IsSuccess());
    EXPECT_EQ(settings.getDeviceName(), L"SimUnit");
    ESAProtocolVersion version;
    ASSERT_TRUE(session->getProtocolVersion(version).IsSuccess());
    EXPECT_EQ(version.getMinorVersion(), 11);
    ESAFirmwareInfo firmware;
    ASSERT_TRUE(session->getFirmwareInfo(firmware).IsSuccess());
    EXPECT_EQ(firmware.getBuildNumber(), 1234u);
    ESADiskPackInfo packs;
    ASSERT_TRUE(session->getDiskPackInfo(packs).IsSuccess());
    EXPECT_EQ(packs.getNumberOfEntries(), 1);
    ESALUNMappingInfo mapping;
    ASSERT_TRUE(session->getLUNMappingInfo(mapping).IsSuccess());
    EXPECT_EQ(mapping.getUniqueLUNID(), before.mLuns[0].mUniqueId);
    ESAOptions options;
    ASSERT_TRUE(session->getOptions(options).IsSuccess());
    EXPECT_EQ(options.getYellowAlertThreshold(), 85);
    ESAOptions2 options2;
    ASSERT_TRUE(session->getOptions2(options2).IsSuccess());
    ESAModePageK3300NetworkInterfaces network;
    ASSERT_TRUE(session->getK3300NetworkInfo(network).IsSuccess());
    ESASystemInfo system;
    ASSERT_TRUE(session->getSystemInfo(system).IsSuccess());
    EXPECT_EQ(system.getUpTime(), 4242u);
    ESASystemPerformance performance;
    EXPECT_TRUE(session->getSystemPerformance(performance).IsSuccess());
    ESAPowerSupply power;
    EXPECT_TRUE(session->getPowerSupply(power).IsSuccess());
    ESAFanInfo fan;
    EXPECT_TRUE(session->getFanInfo(fan).IsSuccess());
    ESAControllerCard cards;
    EXPECT_TRUE(session->getControllerCard(cards).IsSuccess());
    ESAExpanderInfo expanders;
    EXPECT_TRUE(session->getExpanderInfo(expanders).IsSuccess());
    ESABatteryInfo batteries;
    EXPECT_TRUE(session->getBatteryInfo(batteries).IsSuccess());
    ESAGetKernelInterfaceInfo kernel;
    ASSERT_TRUE(session->getKernelInterfaceInfo(kernel).IsSuccess());
    EXPECT_EQ(kernel.getParameterCount(), 2);

    // Each write below changes a field that the after snapshot checks. Reads and writes share the
    // one session.
    settings.setDeviceName(L"Renamed");
    ASSERT_TRUE(session->setSystemSettings(settings).IsSuccess());
    // 70 percent and 5 tenths arrive in the model as two separate fields.
    options.setYellowAlertThreshold(70, 5);
    ASSERT_TRUE(session->setOptions(options).IsSuccess());
    options2.setSpinDownDelay(30);
    ASSERT_TRUE(session->setOptions2(options2).IsSuccess());
    network.setNumOfInterfaces(0);
    ASSERT_TRUE(session->setK3300NetworkInfo(network).IsSuccess());
    ESAiSCSIAdmin admin;
    admin.setUserName("root2");
    admin.setPassword("pw");
    ASSERT_TRUE(session->setiSCSIAdminInfo(admin).IsSuccess());
    // Reading the admin page back into the same record succeeds after the write.
    ASSERT_TRUE(session->getiSCSIAdminInfo(admin).IsSuccess());
    ESASetCHAP chap;
    chap.setLUN(0);
    chap.setCHAPSecret("chapsecret12");
    ASSERT_TRUE(session->setCHAP(chap).IsSuccess());
    ESASetSingleInitiator single;
    single.setLUN(0);
    single.setEnforceSingleInitiator(1);
    ASSERT_TRUE(session->setSingleInitiator(single).IsSuccess());
    ESASetUsedCapacity used;
    // The used capacity is keyed by the LUN's unique id from the snapshot as well as its index 0.
    used.addUsedCapacity(0, before.mLuns[0].mUniqueId, 5000);
    ASSERT_TRUE(session->setLUNsUsedCapacity(used).IsSuccess());
    ESASetLUNName name;
    name.setLUN(0);
    // The wide name, with its non-ASCII letter, is encoded directly into the record's fixed name
    // field of kNameField bytes.
    TM::LUNInfoEx::encodeLUNName(L"Média", 1, name.getName(), ESASetLUNName::kNameField);
    ASSERT_TRUE(session->setLUNName(name).IsSuccess());

    const sim::UnitModel after = mUnit.Snapshot();
    EXPECT_EQ(after.mName, "Renamed");
    EXPECT_EQ(after.mOptions.mYellowPercent, 70);
    EXPECT_EQ(after.mOptions.mYellowTenths, 5);
    EXPECT_EQ(after.mOptions2.mSpinDownDelay, 30);
    EXPECT_EQ(after.mAdminUser, "root2");
    EXPECT_EQ(after.mLuns[0].mChapSecret, "chapsecret12");
    EXPECT_EQ(after.mLuns[0].mSingleInitiator, 1);
    EXPECT_EQ(after.mLuns[0].mHostUsedCapacity, 5000u);
    EXPECT_EQ(after.mLuns[0].mName, L"Média");

    // The name comes back through the extended list as it was written.
    std::vector<TM::LUNInfoEx> list;
    ASSERT_TRUE(session->getLUNsInfoEx(list, false).IsSuccess());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].getLUNName(), L"Média");
    // The simulator logged no protocol errors for any of the commands above.
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST(ESASCSISession, PageCommandsCarryThePageAndItsSizes)
{
    sim::SimulatedUnit unit;
    SimSession session(unit, sim::Transport::kPassThrough);
    unit.ClearCommands();
    ESASlotInfo slots;
    ASSERT_TRUE(session->getSlotInfo(slots).IsSuccess());
    ESASystemSettings settings;
    ASSERT_TRUE(session->getSystemSettings(settings).IsSuccess());
    ASSERT_TRUE(session->setSystemSettings(settings).IsSuccess());
    const auto commands = unit.Commands();
    // After ClearCommands, each get and each set is exactly one command.
    ASSERT_EQ(commands.size(), 3u);
    // The slot page's maximum (864) + 16 = 0x370; the settings page 42 + 16.
    EXPECT_EQ(Hex(commands[0].mCDB), "5A 08 3A 03 00 00 00 03 70 00");
    EXPECT_EQ(Hex(commands[1].mCDB), "5A 08 3A 05 00 00 00 00 3A 00");
    // MODE SELECT(10): SP set, the page's 42 bytes, which begin with its header.
    EXPECT_EQ(Hex(commands[2].mCDB), "55 01 3A 05 00 00 00 00 2A 00");
    ASSERT_EQ(commands[2].mDataOut.size(), 42u);
    EXPECT_EQ(Hex(commands[2].mDataOut.data(), 4), "7A 05 26 00");
}

TEST(ESASCSISession, StatusFoldsTheDiskPackStateIntoTheStatusBits)
{
    struct Case {
        uint32_t diskPack;
        uint32_t expected;
    };
    // With base status 0x1, disk pack states 2, 3, 4 and 8 each OR in their own bit (0x1000,
    // 0x10000000, 0x800, 0x40000). States 5 to 7 share 0x20, and 0 and 9 add nothing.
    const Case cases[] = {{0, 0x1}, {2, 0x1001}, {3, 0x10000001}, {4, 0x801}, {5, 0x21},
                          {6, 0x21}, {7, 0x21},  {8, 0x40001},    {9, 0x1}};
    sim::SimulatedUnit unit;
    SimSession session(unit, sim::Transport::kPassThrough);
    for (const Case& c : cases) {
        {
            auto model = unit.Lock();
            model->mStatus = 0x1;
            model->mDiskPackStatus = c.diskPack;
            model->mRelayoutCount = 3;
        }
        // A fresh capture per case, so each case must trace its own summary line with the raw disk
        // pack state.
        TraceCapture trace(UTrace::kTraceSimple);
        ESAStatusInfo status;
        ASSERT_TRUE(session->getStatusInfo(status, false, false).IsSuccess());
        EXPECT_EQ(status.getStatus(), c.expected) << "disk pack " << c.diskPack;
        EXPECT_TRUE(trace.Contains("ESASCSISession::getStatusInfo status is 0x1, diskpackStatus is " +
                                   std::to_string(c.diskPack) + ", relayoutCnt is 3, doubledegraded count is 0"));
    }
    // The form flags go to the record before the read.
    ESAStatusInfo status;
    // With both flags on and the unit answering form 24, the record comes back in the second
    // extended form.
    unit.Lock()->mStatusForm = 24;
    ASSERT_TRUE(session->getStatusInfo(status, true, true).IsSuccess());
    EXPECT_TRUE(status.getSecondExtendedForm());
}

TEST(ESASCSISession, TransactionIdsAreConsecutiveAndWrapAfter255)
{
    sim::SimulatedUnit unit;
    SimSession link(unit, sim::Transport::kManagementLink);
    // The management link starts its counter at 0.
    ASSERT_TRUE(link->formatESA().IsSuccess());
    // Its first operation therefore carries id 1.
    EXPECT_EQ(sessiontest::Operations(unit, 0x02).back().TransactionId(), 1);
    // Draws ids until 254 is handed out, so the next two operations take 255 and then wrap to 0.
    while (link->GetNextTransactionID() != 254) {
    }
    ASSERT_TRUE(link->identifyESA().IsSuccess());
    ASSERT_TRUE(link->identifyESA().IsSuccess());
    const auto identifies = sessiontest::Operations(unit, 0x06);
    ASSERT_EQ(identifies.size(), 2u);
    EXPECT_EQ(identifies[0].TransactionId(), 255);
    EXPECT_EQ(identifies[1].TransactionId(), 0);

    // Two sessions count apart; the pass-through one starts anywhere.
    SimSession direct(unit, sim::Transport::kPassThrough);
    unit.ClearCommands();
    // The link's restart gets 1, continuing after its 0. The two direct restarts differ by one
    // modulo 256, even with the link's command between them.
    ASSERT_TRUE(direct->restartESA().IsSuccess());
    ASSERT_TRUE(link->restartESA().IsSuccess());
    ASSERT_TRUE(direct->restartESA().IsSuccess());
    const auto restarts = sessiontest::Operations(unit, 0x03);
    ASSERT_EQ(restarts.size(), 3u);
    EXPECT_EQ(restarts[1].TransactionId(), 1);
    EXPECT_EQ(static_cast<uint8_t>(restarts[2].TransactionId() - restarts[0].TransactionId()), 1);
}

// One system operation to check: how to call it, the operation byte it must carry, and its data
// phase in hex.
struct OperationCase {
    const char* name;
    std::function<TWXError(ESASCSISession&)> call;
    uint8_t operation;
    const char* payload;  // the data phase
};

TEST_P(SessionOverTransport, SystemOperationsCarryTheirPayloadsInTheUnitsOrder)
{
    ESAPartitionFormatInfo format;
    format.fill(2, "Vol");
    const uint8_t flash[] = {'a', 'b', 'c'};
    // Values reach the wire in different byte orders. The identify interval and resize size go
    // big-endian, the LED mask and demo mode least significant byte first, and the used capacity
    // as already converted by htonll and htonl. Calls without data send one zero byte, and the
    // host buffer includes its NUL.
    const OperationCase cases[] = {
        {"format", [](ESASCSISession& s) { return s.formatESA(); }, 0x02, "00"},
        {"restart", [](ESASCSISession& s) { return s.restartESA(); }, 0x03, "00"},
        {"crash", [](ESASCSISession& s) { return s.crashESA(); }, 0x05, "00"},
        {"identify", [](ESASCSISession& s) { return s.identifyESA(); }, 0x06, "00"},
        {"identify interval", [](ESASCSISession& s) { return s.identifyESA(0x0A0B0C0D); }, 0x06, "0A 0B 0C 0D"},
        {"capacity LEDs", [](ESASCSISession& s) { return s.setCapacityLEDs(0x0380); }, 0x08, "80 03"},
        {"flash config", [&](ESASCSISession& s) { return s.setFlashConfig(3, flash); }, 0x09, "61 62 63"},
        {"demo mode", [](ESASCSISession& s) { return s.setDemoMode(0x01020304); }, 0x09, "04 03 02 01"},
        {"used capacity",
         [](ESASCSISession& s) { return s.setUsedCapacity(TransportManagerCommon::htonll(0x0102030405060708ull), htonl(3)); },
         0x0B, "01 02 03 04 05 06 07 08 00 00 00 03"},
        {"standby", [](ESASCSISession& s) { return s.execCmd(0x0D, TM::kCDBTransferNoData, 0, nullptr); }, 0x0D, "00"},
        {"resize", [](ESASCSISession& s) { return s.resizeLUNS(0x00112233); }, 0x0F, "00 11 22 33"},
        {"host buffer", [](ESASCSISession& s) { return s.writeHostBuffer("hi"); }, 0x16, "68 69 00"},
        {"power off", [](ESASCSISession& s) { return s.powerOffESA(); }, 0x17, "00"},
        {"dim level", [](ESASCSISession& s) { return s.setDimLevel(0x013B); }, 0x18, "01 3B"},
        {"revert", [](ESASCSISession& s) { return s.revertFirmware(); }, 0x80, "00"},
    };
    // One session serves all cases in turn.
    SimSession session(mUnit, GetParam());
    for (const OperationCase& c : cases) {
        // Cleared per case, so exactly one command is expected.
        mUnit.ClearCommands();
        TraceCapture trace(UTrace::kTraceSimple);
        ASSERT_TRUE(c.call(*session).IsSuccess()) << c.name;
        const auto commands = mUnit.Commands();
        ASSERT_EQ(commands.size(), 1u) << c.name;
        const sim::RecordedCommand& command = commands[0];
        ASSERT_TRUE(command.IsSystemOperation()) << c.name;
        EXPECT_EQ(command.Operation(), c.operation) << c.name;
        // Byte 2 is 0x00 for these data-out operations; the value getters below use 0x80.
        EXPECT_EQ(command.Byte(2), 0x00) << c.name;
        EXPECT_EQ(command.Byte(6), 0x21) << c.name;  // first and last
        EXPECT_EQ(Hex(command.mDataOut), c.payload) << c.name;
        // The CDB's transfer length matches the bytes actually sent.
        EXPECT_EQ(command.TransferLength(), command.mDataOut.size()) << c.name;
        if (c.operation == 0x0D) {
            EXPECT_TRUE(trace.Contains("ESASCSISession::sendSystemOperation - Sending ESA_SYSOPID_STANDBY_ESA"));
        }
    }
    // The partition-and-format payload: LUN, 1 and 0 big-endian, the name.
    mUnit.ClearCommands();
    ASSERT_TRUE(session->partitionFormatESA(format).IsSuccess());
    const auto formats = sessiontest::Operations(mUnit, 0x10);
    ASSERT_EQ(formats.size(), 1u);
    ASSERT_EQ(formats[0].mDataOut.size(), 544u);
    // LUN 2, then 1 and 0 as 32-bit words, then the name Vol with its NUL. The rest of the 544
    // bytes is not compared.
    EXPECT_EQ(Hex(formats[0].mDataOut.data(), 16), "00 00 00 02 00 00 00 01 00 00 00 00 56 6F 6C 00");
    // Byte 4 is left out of the comparison. Bytes 7 and 8, 02 20, give the length 544.
    EXPECT_EQ(Hex(formats[0].mCDB.data(), 4) + " " + Hex(formats[0].mCDB.data() + 5, 5), "EA 10 00 10 00 21 02 20 00");

    // The unit's model shows each payload decoded back to the value passed in, whatever its byte
    // order on the wire.
    const sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mIdentifyInterval, 0x0A0B0C0Du);
    EXPECT_EQ(model.mDemoMode, 0x01020304u);
    EXPECT_EQ(model.mHostUsedCapacity, 0x0102030405060708ull);
    EXPECT_EQ(model.mHostPartitionCount, 3u);
    EXPECT_EQ(model.mResizeSize, 0x00112233u);
    EXPECT_EQ(model.mHostBuffer, "hi");
    EXPECT_EQ(model.mDimLevel, 0x013B);

    // No capacity, nothing sent.
    mUnit.ClearCommands();
    // A capacity of zero returns success without sending anything.
    EXPECT_TRUE(session->setUsedCapacity(0, htonl(3)).IsSuccess());
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SessionOverTransport, ValueGettersReadBigEndianWithIdByteZero)
{
    {
        auto model = mUnit.Lock();
        model->mDimLevel = 0x0123;
        model->mNextUniqueLunId = 0x0456;
        model->mDemoMode = 2;
        model->mScaleFactor = 10;
    }
    SimSession session(mUnit, GetParam());
    uint16_t level = 0;
    uint16_t id = 0;
    ASSERT_TRUE(session->getDimLevel(level).IsSuccess());
    ASSERT_TRUE(session->getNextUniqueLUNID(id).IsSuccess());
    EXPECT_EQ(level, 0x0123);
    EXPECT_EQ(id, 0x0456);
    for (uint8_t operation : std::initializer_list<uint8_t>{0x20, 0x21}) {
        const auto commands = sessiontest::Operations(mUnit, operation);
        ASSERT_EQ(commands.size(), 1u);
        // Both getters use byte 2 0x80, byte 4 zero and a two-byte transfer, and their replies are
        // read big-endian.
        EXPECT_EQ(Hex(commands[0].mCDB), std::string("EA 10 80 ") + (operation == 0x20 ? "20" : "21") +
                                              " 00 00 21 00 02 00");
    }
    uint32_t demo = 0;
    uint32_t scale = 0;
    // Demo mode and scale factor come back together from one call.
    ASSERT_TRUE(session->getDemoMode(demo, scale).IsSuccess());
    EXPECT_EQ(demo, 2u);
    EXPECT_EQ(scale, 10u);
}

TEST(ESASCSISession, GetterFailuresAreTracedAndAnEmptyReplyFails)
{
    sim::SimulatedUnit unit;
    SimSession session(unit, sim::Transport::kPassThrough);
    TraceCapture trace(UTrace::kTraceError);
    // A check condition on operation 0x20 fails the read with code 1 and leaves id at its old 7.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x20)));
    uint16_t id = 7;
    EXPECT_EQ(session->getNextUniqueLUNID(id).GetCode(), 1u);
    EXPECT_EQ(id, 7);
    EXPECT_TRUE(trace.Contains("ESASCSISession::processCommand() - Failed to get next unique LUN ID"));
    // A reply of zero bytes also counts as failure, and level keeps its 9.
    unit.AddFault(sim::Fault::ShortReply(sim::Match::SystemOperation(0x21), 0));
    uint16_t level = 9;
    EXPECT_EQ(session->getDimLevel(level).GetCode(), 1u);
    EXPECT_EQ(level, 9);
    EXPECT_TRUE(trace.Contains("ESASCSISession::processCommand() - Failed to get dim level"));
}

TEST(ESASCSISession, HostBufferReadStopsAtTheFirstNul)
{
    sim::SimulatedUnit unit;
    unit.Lock()->mHostBuffer = std::string("ab\0cd", 5);
    SimSession session(unit, sim::Transport::kPassThrough);
    TraceCapture trace(UTrace::kTraceSimple);
    std::string text;
    // The unit's five bytes hold a NUL after "ab", and the text stops there.
    ASSERT_TRUE(session->readHostBuffer(text).IsSuccess());
    EXPECT_EQ(text, "ab");
    const auto reads = sessiontest::Operations(unit, 0x15);
    ASSERT_EQ(reads.size(), 1u);
    // The read asks for 32768 bytes.
    EXPECT_EQ(reads[0].TransferLength(), 32768);
    EXPECT_TRUE(trace.Contains("ESASCSISession::readHostBuffer calling sendSystemOperation"));
    EXPECT_TRUE(trace.Contains("ESASCSISession::readHostBuffer result[0]"));

    // On a failed read, text is cleared rather than left stale.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x15)));
    text = "stale";
    EXPECT_FALSE(session->readHostBuffer(text).IsSuccess());
    EXPECT_EQ(text, "");
}

TEST(ESASCSISession, InsertRemoveDriveAsksWithTheVendorModeSenseAndGivesTheAnswerWord)
{
    sim::SimulatedUnit unit;
    SimSession session(unit, sim::Transport::kPassThrough);
    unit.ClearCommands();
    uint32_t answer = 99;
    // Removal from bay 2: an answer word of 0 means the bay changed; a second removal gives 1.
    ASSERT_TRUE(session->insertRemoveDrive(false, 2, answer));
    EXPECT_EQ(answer, 0u);  // the bay changed
    ASSERT_TRUE(session->insertRemoveDrive(false, 2, answer));
    EXPECT_EQ(answer, 1u);  // it already was empty
    ASSERT_TRUE(session->insertRemoveDrive(true, 2, answer));
    EXPECT_EQ(answer, 0u);
    const auto commands = unit.Commands();
    ASSERT_EQ(commands.size(), 3u);
    // Removal asks with subpage 0xE2 and insertion with 0xE1, with the bay in byte 4 and an
    // eight-byte allocation.
    EXPECT_EQ(Hex(commands[0].mCDB), "5A 08 3A E2 02 00 00 00 08 00");
    EXPECT_EQ(Hex(commands[2].mCDB), "5A 08 3A E1 02 00 00 00 08 00");
    // Bay 40 makes the call return false.
    EXPECT_FALSE(session->insertRemoveDrive(true, 40, answer));
}

TEST(ESASCSISession, CommandPassThroughReadsTheReplyUnderOneId)
{
    sim::SimulatedUnit unit;
    const std::string longReply(5000, 'x');
    {
        auto model = unit.Lock();
        model->mCommandReplies["show all"] = longReply;
        model->mCommandReplies["exact"] = std::string(2048, 'y');
    }
    SimSession session(unit, sim::Transport::kManagementLink);
    const std::string command = "show all";
    Buffer reply;
    // The command goes out first. The reply is then read in 2048-byte chunks under the same
    // transaction id until a short chunk arrives, so 5000 bytes take reads of 2048, 2048 and 904.
    ASSERT_TRUE(session->runEsaCommand(static_cast<uint16_t>(command.size()),
                                       reinterpret_cast<const uint8_t*>(command.data()), reply)
                    .IsSuccess());
    // The chunks are joined into one buffer equal to the 5000 bytes set up.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.get()), reply.mSize), longReply);
    auto commands = sessiontest::Operations(unit, 0x0A);
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].Byte(6), 0x20);  // the command: first bit only
    EXPECT_EQ(commands[0].mDirection, sim::Direction::kOut);
    // The first read also carries 0x20; later reads carry 0x00.
    EXPECT_EQ(commands[1].Byte(6), 0x20);
    EXPECT_EQ(commands[2].Byte(6), 0x00);
    for (const auto& c : commands)
        EXPECT_EQ(c.TransactionId(), commands[0].TransactionId());
    EXPECT_EQ(commands[3].mReplyBytes, 5000u - 2 * 2048);

    // A reply of exactly one chunk needs one more read, which comes back empty.
    unit.ClearCommands();
    Buffer exact;
    // A five-byte command whose 2048-byte reply fills one chunk exactly, so a third command, an
    // empty read, ends it.
    ASSERT_TRUE(session->runEsaCommand(5, reinterpret_cast<const uint8_t*>("exact"), exact).IsSuccess());
    EXPECT_EQ(exact.mSize, 2048u);
    EXPECT_EQ(sessiontest::Operations(unit, 0x0A).size(), 3u);

    // A refused command reads nothing.
    unit.ClearCommands();
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x0A)));
    Buffer none;
    // Only the refused command is sent, and the reply stays empty.
    EXPECT_FALSE(session->runEsaCommand(5, reinterpret_cast<const uint8_t*>("other"), none).IsSuccess());
    EXPECT_EQ(sessiontest::Operations(unit, 0x0A).size(), 1u);
    EXPECT_EQ(none.mSize, 0u);
}

TEST_P(SessionOverTransport, CallerBuiltCommandsAndExecCmd)
{
    SimSession session(mUnit, GetParam());
    // Create a LUN of 1000 bytes with unique id 0x0042.
    uint8_t create[12] = {};
    TransportManagerCommon::htonsx(0x0042, create + 10);
    create[7] = 0xE8;
    create[6] = 0x03;
    // The caller builds the CDB for operation 0x12 and passes it, with the payload, to sendCDB.
    ESASystemOperationCDB createCDB(SCSIRequest::kDataOut, 0x12, 5, false, true, true, sizeof create);
    uint32_t length = sizeof create;
    ASSERT_TRUE(session->sendCDB(createCDB.getCDB(), createCDB.getCDBLength(), TM::kCDBTransferDataOut, create, length)
                    .IsSuccess());
    const sim::UnitModel model = mUnit.Snapshot();
    ASSERT_EQ(model.mLuns.size(), 2u);
    EXPECT_EQ(model.mLuns[1].mUniqueId, 0x42);
    // The unit added a second LUN with that id and capacity.
    EXPECT_EQ(model.mLuns[1].mTotalCapacity, 1000u);

    // A data-in command gives back what came and how much.
    mUnit.Lock()->mDimLevel = 0x0A0B;
    ESASystemOperationCDB dimCDB(SCSIRequest::kDataIn, 0x21, 0, false, true, true, 2);
    uint8_t reply[16] = {};
    length = 2;
    // For data in, length goes in as the buffer size to use and comes back as the number of bytes
    // received.
    ASSERT_TRUE(session->sendCDB(dimCDB.getCDB(), dimCDB.getCDBLength(), TM::kCDBTransferDataIn, reply, length)
                    .IsSuccess());
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(Hex(reply, 2), "0A 0B");

    // execCmd: an unknown direction sends nothing; length 0 is the plain form.
    mUnit.ClearCommands();
    uint8_t payload[4] = {0, 0, 0, 1};
    // Transfer type 3 is none of the known ones, so the result is code 1 and nothing is sent.
    EXPECT_EQ(session->execCmd(0x0F, static_cast<TM::CDBTransferType>(3), 4, payload).GetCode(), 1u);
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
    ASSERT_TRUE(session->execCmd(0x0F, TM::kCDBTransferDataOut, 4, payload).IsSuccess());
    // Restart with DataIn and length 0 is sent in the plain form, with the single zero data byte.
    ASSERT_TRUE(session->execCmd(0x03, TM::kCDBTransferDataIn, 0, nullptr).IsSuccess());
    // The DataOut resize carried 00 00 00 01, read as 1.
    EXPECT_EQ(mUnit.Snapshot().mResizeSize, 1u);
    EXPECT_EQ(Hex(sessiontest::Operations(mUnit, 0x03).at(0).mDataOut), "00");
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SessionOverTransport, UnitSerial)
{
    // MakeSerial builds the unit's serial, and the snapshot reads it back for comparison.
    mUnit.Lock()->mSerial = sim::UnitModel::MakeSerial(0x13, 7);
    const std::string serial = mUnit.Snapshot().mSerial;
    SimSession session(mUnit, GetParam());
    ESADeviceSerial record;
    ASSERT_TRUE(session->getDeviceSerial(record).IsSuccess());
    // On ATA the serial is asked for with a plain INQUIRY and comes back as 12 characters. Other
    // transports use VPD page 0x80 with allocation 0x1C (28) and get the whole serial.
    if (GetParam() == sim::Transport::kAta) {
        // Words 10 to 15 of the IDENTIFY data, each word's bytes swapped back.
        EXPECT_EQ(std::string(record.getSerialNumber()), serial.substr(0, 12));
        EXPECT_EQ(Hex(mUnit.Commands(sim::Match::Inquiry()).at(0).mCDB), "12 00 00 00 00 00");
    } else {
        EXPECT_EQ(std::string(record.getSerialNumber()), serial);
        EXPECT_EQ(Hex(mUnit.Commands(sim::Match::VpdPage(0x80)).at(0).mCDB), "12 01 80 00 1C 00");
    }
}

TEST(ESASCSISession, ESATAUnitsWithAModelMarkerGiveTheLongSerial)
{
    // Each marker in kAtaIdentifyModelMarkers makes the ATA path return all 20 characters instead
    // of 12.
    for (const char* marker : kAtaIdentifyModelMarkers) {
        sim::SimulatedUnit unit;
        {
            auto model = unit.Lock();
            model->mIdentifyForm = sim::IdentifyForm::kMarked;
            model->mIdentifyMarker = marker;
            model->mSerial = "SERIAL-OF-20-CHARS!!";
        }
        SimSession session(unit, sim::Transport::kAta);
        ESADeviceSerial record;
        ASSERT_TRUE(session->getDeviceSerial(record).IsSuccess());
        EXPECT_EQ(std::string(record.getSerialNumber()), "SERIAL-OF-20-CHARS!!") << marker;
    }

    // Too little IDENTIFY data, and none at all.
    sim::SimulatedUnit unit;
    SimSession session(unit, sim::Transport::kAta);
    TraceCapture trace(UTrace::kTraceError);
    ESADeviceSerial record;
    // 30 bytes of IDENTIFY data are too few: the result is code 1, with the count traced.
    unit.AddFault(sim::Fault::ShortReply(sim::Match::Inquiry(), 30));
    EXPECT_EQ(session->getDeviceSerial(record).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::getDeviceSerial - Short return from getATAIdentify. Returned: 30"));
    // With no bytes at all, both the identify failure and the serial failure are traced.
    unit.AddFault(sim::Fault::ShortReply(sim::Match::Inquiry(), 0));
    EXPECT_EQ(session->getDeviceSerial(record).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::getATAIdentify - Didn't receive back any bytes"));
    EXPECT_TRUE(trace.Contains("ESASCSISession::getDeviceSerial - getATAIdentify failed"));
}

TEST(ESASCSISession, ThunderboltPathsGiveEveryRequestA64ByteMinimum)
{
    sim::SimulatedUnit unit;
    {
        // A path with a lowercase thunderbolt marks the session and raises the minimum request to
        // 64 bytes.
        SimSession session(unit, sim::Transport::kPassThrough, L"/dev/thunderbolt/sg4");
        EXPECT_TRUE(session->isThunderbolt());
        EXPECT_EQ(session->GetMinSCSIRequestSize(), 64u);
        unit.ClearCommands();
        ASSERT_TRUE(session->formatESA().IsSuccess());
        const auto format = sessiontest::Operations(unit, 0x02).at(0);
        // The CDB still states one byte while 64 bytes go out, the payload padded to the minimum.
        EXPECT_EQ(format.TransferLength(), 1);
        EXPECT_EQ(format.mDataOut.size(), 64u);
    }
    // The match is case-sensitive.
    SimSession session(unit, sim::Transport::kPassThrough, L"/dev/Thunderbolt/sg4");
    EXPECT_FALSE(session->isThunderbolt());
    unit.ClearCommands();
    ASSERT_TRUE(session->formatESA().IsSuccess());
    // Without the mark, the one-byte payload is sent as it is.
    EXPECT_EQ(sessiontest::Operations(unit, 0x02).at(0).mDataOut.size(), 1u);
}

TEST(ESASCSISession, ModeSenseCopiesWhatCame)
{
    sim::SimulatedUnit unit;
    SimSession session(unit, sim::Transport::kPassThrough);
    uint8_t bytes[32] = {};
    // length works in both directions: the buffer's 32 bytes going in, the 6 bytes of the version
    // page coming back.
    uint16_t length = sizeof bytes;
    ASSERT_TRUE(session->modeSense(0x3A, 0x06, length, bytes).IsSuccess());
    EXPECT_EQ(length, 6);
    EXPECT_EQ(Hex(bytes, 6), "7A 06 00 02 00 0B");
}

}  // namespace
