// Scripted faults of the simulated unit as the service's transports see
// them, and the unit's checks of what the host sends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "TransportManager/dll/protocol/iocscsi.h"
#include "TransportManager/dll/protocol/netscsi.h"
#include "sim_support.h"
#include "tests/common/WaitUntil.h"

using simtest::ByteVector;
using simtest::Hex;
using ::testing::IsEmpty;

namespace {

constexpr uint8_t kStatusPage = 0x09;
constexpr uint8_t kFirmwarePage = 0x08;

class SimFaults : public ::testing::TestWithParam<sim::Transport> {
protected:
    SimFaults() { mLink = std::make_unique<simtest::Link>(mUnit, GetParam()); }

    bool Framed() const { return GetParam() != sim::Transport::kPassThrough; }
    bool Network() const { return GetParam() == sim::Transport::kManagementLink; }

    TWXError ReadStatus(ByteVector& page) { return mLink->ReadPage(kStatusPage, 32, page); }

    sim::SimulatedUnit mUnit;
    std::unique_ptr<simtest::Link> mLink;
};

TEST_P(SimFaults, CheckConditionRefusesTheChosenCommandOnly)
{
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(kStatusPage), sim::Sense{0x02, 0x04, 0x01}));
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x03)));
    EXPECT_EQ(mUnit.PendingFaults(), 2u);

    ByteVector page;
    const TWXError refused = ReadStatus(page);
    EXPECT_EQ(refused.GetCode(), kTWXFailed);
    // A data-out refusal fails on every transport.
    EXPECT_EQ(mLink->Plain(0x03, 1).GetCode(), kTWXFailed);
    EXPECT_EQ(mUnit.PendingFaults(), 0u);

    // Used up: the same commands pass now, and others were never touched.
    EXPECT_TRUE(ReadStatus(page).IsSuccess());
    EXPECT_EQ(page.size(), 16u);
    EXPECT_TRUE(mLink->Plain(0x03, 2).IsSuccess());
    ByteVector firmware;
    EXPECT_TRUE(mLink->ReadPage(kFirmwarePage, 330, firmware).IsSuccess());

    const auto commands = mUnit.Commands();
    ASSERT_EQ(commands.size(), 5u);
    EXPECT_EQ(commands[0].mOutcome, sim::Outcome::kCheckCondition);
    EXPECT_EQ(commands[0].mSense.mKey, 0x02);
    EXPECT_EQ(commands[0].mSense.mCode, 0x04);
    EXPECT_EQ(commands[1].mOutcome, sim::Outcome::kCheckCondition);
    EXPECT_EQ(commands[2].mOutcome, sim::Outcome::kGood);
}

TEST_P(SimFaults, SkipAndTimesChooseWhichMatchesFail)
{
    // The second and third reads fail, the first and fourth pass.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x06)).Skip(1).Times(2));
    std::vector<bool> results;
    for (uint8_t id = 0; id < 4; ++id)
        results.push_back(mLink->Plain(0x06, id).IsSuccess());
    EXPECT_THAT(results, ::testing::ElementsAre(true, false, false, true));
    EXPECT_EQ(mUnit.Snapshot().mOperationCounts.at(0x06), 2u);

    // Always: every later match.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x05)).Always());
    EXPECT_FALSE(mLink->Plain(0x05, 9).IsSuccess());
    EXPECT_FALSE(mLink->Plain(0x05, 10).IsSuccess());
    EXPECT_EQ(mUnit.PendingFaults(), 1u);
    mUnit.ClearFaults();
    EXPECT_TRUE(mLink->Plain(0x05, 11).IsSuccess());
}

TEST_P(SimFaults, ShortReplyCutsTheData)
{
    mUnit.AddFault(sim::Fault::ShortReply(sim::Match::ModeSense(kFirmwarePage), 100));
    ByteVector page;
    ASSERT_TRUE(mLink->ReadPage(kFirmwarePage, 330, page).IsSuccess());
    ASSERT_EQ(page.size(), 100u);
    EXPECT_EQ(Hex(ByteVector(page.begin(), page.begin() + 4)), "7A 08 01 36");
    EXPECT_EQ(mUnit.Commands().back().mReplyBytes, 100u);
    ASSERT_TRUE(mLink->ReadPage(kFirmwarePage, 330, page).IsSuccess());
    EXPECT_EQ(page.size(), 314u);

    // A short reply in a stream moves the stream on by what was delivered.
    mUnit.Lock()->mLegacyDiagnostics.assign(1000, 0x5A);
    mUnit.AddFault(sim::Fault::ShortReply(sim::Match::SystemOperation(0x04), 300));
    ByteVector reply;
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x04, 3, true, false, 32768, {}, &reply).IsSuccess());
    EXPECT_EQ(reply.size(), 300u);
    ASSERT_TRUE(mLink->Operation(SCSIRequest::kDataIn, 0x04, 3, false, false, 32768, {}, &reply).IsSuccess());
    EXPECT_EQ(reply.size(), 700u);
}

TEST_P(SimFaults, DelayHoldsTheAnswer)
{
    mUnit.AddFault(sim::Fault::Delay(sim::Match::ModeSense(kStatusPage), 150));
    ByteVector page;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ReadStatus(page).IsSuccess());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(150));
    // Held for its milliseconds, not for seconds: a bound a busy machine
    // keeps.
    EXPECT_LT(waited, std::chrono::milliseconds(10000));
    EXPECT_EQ(page.size(), 16u);
}

TEST_P(SimFaults, DroppedLinkEndsTheTransport)
{
    mUnit.AddFault(sim::Fault::DropLink(sim::Match::ModeSense(kStatusPage)));
    ByteVector page;
    const TWXError dropped = ReadStatus(page);
    // The management link loses its connection for good; a pass-through or
    // ATA handle goes away.
    const uint32_t later = Network() ? kTWXNoConnection : kTWXDeviceNotAvailable;
    EXPECT_EQ(dropped.GetCode(), Network() ? kTWXNoConnection : kTWXFailed);
    EXPECT_EQ(ReadStatus(page).GetCode(), later);
    EXPECT_EQ(mUnit.Commands().front().mOutcome, sim::Outcome::kDropped);
    // The dropped command was received and recorded; the later one never
    // reached the unit.
    EXPECT_EQ(mUnit.Commands().size(), 1u);

    // A new link to the same unit works.
    simtest::Link again(mUnit, GetParam());
    EXPECT_TRUE(again.ReadPage(kStatusPage, 32, page).IsSuccess());
    EXPECT_EQ(page.size(), 16u);
}

TEST_P(SimFaults, DropAllLinksTakesEveryTransportDown)
{
    simtest::Link other(mUnit, sim::Transport::kPassThrough);
    ByteVector page;
    ASSERT_TRUE(ReadStatus(page).IsSuccess());
    mUnit.DropAllLinks();
    EXPECT_FALSE(ReadStatus(page).IsSuccess());
    EXPECT_EQ(other.ReadPage(kStatusPage, 32, page).GetCode(), kTWXDeviceNotAvailable);
    simtest::Link again(mUnit, GetParam());
    EXPECT_TRUE(again.ReadPage(kStatusPage, 32, page).IsSuccess());
}

TEST_P(SimFaults, ChangedHeaderByteBreaksTheFramedReply)
{
    ByteVector page;
    if (Network()) {
        // The transport status (byte 10): the reply is refused and drained,
        // so the link stays in step.
        mUnit.AddFault(sim::Fault::HeaderByte(sim::Match::ModeSense(kStatusPage), 10, 1));
        EXPECT_EQ(ReadStatus(page).GetCode(), kTWXFailed);
        ASSERT_TRUE(ReadStatus(page).IsSuccess());
        EXPECT_EQ(page.size(), 16u);
    }
    // The magic (byte 0) of the management-link or ATA reply; the
    // pass-through has no header to change.
    mUnit.AddFault(sim::Fault::HeaderByte(sim::Match::ModeSense(kStatusPage), 0, 'Q'));
    EXPECT_EQ(ReadStatus(page).IsSuccess(), !Framed());
    if (!Network()) {
        ASSERT_TRUE(ReadStatus(page).IsSuccess());
        EXPECT_EQ(page.size(), 16u);
    }
}

TEST_P(SimFaults, FaultsCanBeLimitedToOneTransport)
{
    simtest::Link other(mUnit, GetParam() == sim::Transport::kAta ? sim::Transport::kPassThrough
                                                                  : sim::Transport::kAta);
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x03).On(GetParam())).Always());
    EXPECT_TRUE(other.Plain(0x03, 1).IsSuccess());
    EXPECT_FALSE(mLink->Plain(0x03, 2).IsSuccess());
}

INSTANTIATE_TEST_SUITE_P(AllTransports, SimFaults,
                         ::testing::Values(sim::Transport::kPassThrough, sim::Transport::kAta,
                                           sim::Transport::kManagementLink),
                         [](const ::testing::TestParamInfo<sim::Transport>& testInfo) { return simtest::Name(testInfo.param); });

// ---------------------------------------------------------------- what the unit checks

TEST(SimChecks, AtaFramesThatAreNotWholeAreRefused)
{
    sim::SimulatedUnit unit;
    auto channel = unit.MakeAtaChannel();
    ByteVector frame(512, 0);
    const uint8_t header[] = {0xFA, 0xCE, 0xCA, 0xFE, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 10};
    std::memcpy(frame.data(), header, sizeof header);
    const uint8_t cdb[] = {0xEA, 0x10, 0x00, 0x03, 0x01, 0x00, 0x21, 0x00, 0x01, 0x00};
    std::memcpy(frame.data() + 20, cdb, sizeof cdb);

    platform::AtaSectorTransfer transfer;
    transfer.writeArea = frame.data();
    transfer.writeBytes = 512;
    platform::AtaSectorStatus status;
    size_t statusSize = sizeof status;
    ASSERT_EQ(channel->Write(transfer, status, statusSize), 0);
    EXPECT_EQ(status.writeStatus, 0u);
    EXPECT_EQ(status.bytesWritten, 512u);
    EXPECT_EQ(statusSize, 16u);
    EXPECT_EQ(unit.Snapshot().mOperationCounts.at(0x03), 1u);

    frame[0] = 0xFB;
    ASSERT_EQ(channel->Write(transfer, status, statusSize), 0);
    EXPECT_NE(status.writeStatus, 0u);
    frame[0] = 0xFA;
    transfer.writeBytes = 1024;  // a sector more than the frame needs
    frame.resize(1024);
    transfer.writeArea = frame.data();
    ASSERT_EQ(channel->Write(transfer, status, statusSize), 0);
    EXPECT_NE(status.writeStatus, 0u);
    EXPECT_EQ(unit.Snapshot().mOperationCounts.at(0x03), 1u);
    EXPECT_EQ(unit.ProtocolErrors().size(), 2u);
}

TEST(SimChecks, ManagementLinkClosesOnAForeignHeader)
{
    sim::SimulatedUnit unit;
    auto server = unit.StartManagementLink(0x7F000003, 0);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->Address(), 0x7F000003u);
    auto socket = server->Connect();
    ASSERT_TRUE(socket);
    ByteVector junk(47, 0x41);
    ASSERT_EQ(socket->Send(junk.data(), junk.size(), true, 1), junk.size());
    uint8_t byte = 0;
    int error = 0;
    // The unit closes the link: nothing arrives before its end.
    const int patientSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kPatientWait).count());
    EXPECT_EQ(socket->RecvWithTimeout(&byte, 1, true, patientSeconds, &error), 0u);
    EXPECT_THAT(unit.ProtocolErrors(), ::testing::ElementsAre(::testing::HasSubstr("magic")));
    EXPECT_THAT(unit.Commands(), IsEmpty());

    // The server takes new connections after that.
    NETSCSISession session(server->Connect(), 1);
    ModeSenseSCSIRequest request(false, true, 0, 0x3A, 0x06, 6, 0);
    EXPECT_TRUE(session.execute(request).IsSuccess());
    EXPECT_EQ(server->ConnectionsAccepted(), 2u);
}

TEST(SimChecks, DataPhaseLargerThanTheCDBAnnounces)
{
    // Thunderbolt units get a 64-byte minimum buffer: the unit takes the
    // CDB's length of it and answers no more than the CDB asks.
    sim::SimulatedUnit unit;
    IOCSCSISession session(L"/dev/thunderbolt0", unit.MakePassThrough());
    const uint8_t level[2] = {0x00, 0x3B};
    ESASystemOperationRequest set(SCSIRequest::kDataOut, 0x18, 1, false, true, true, 2, level, 0, 64);
    EXPECT_TRUE(session.execute(set).IsSuccess());
    ESASystemOperationRequest get(SCSIRequest::kDataIn, 0x21, 0, false, true, true, 2, nullptr, 0, 64);
    EXPECT_TRUE(session.execute(get).IsSuccess());
    EXPECT_EQ(Hex(ByteVector(get.getDataBuffer(), get.getDataBuffer() + get.getDataBufferSize())), "00 3B");
    EXPECT_EQ(unit.Snapshot().mDimLevel, 59);
    const auto commands = unit.Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0].mDataOut.size(), 64u);
    EXPECT_EQ(commands[1].mAllocation, 64u);
    EXPECT_EQ(commands[1].mReplyBytes, 2u);

    // A data phase shorter than the CDB announces is refused and noted.
    ESASystemOperationRequest shortPhase(SCSIRequest::kDataOut, 0x18, 2, false, true, true, 2, level, 0, 0);
    shortPhase.setDataBufferSize(1);
    EXPECT_FALSE(session.execute(shortPhase).IsSuccess());
    EXPECT_THAT(unit.ProtocolErrors(), ::testing::ElementsAre(::testing::HasSubstr("announces 2")));
}

TEST(SimChecks, ManagementLinkTakesAGivenPort)
{
    sim::SimulatedUnit unit;
    auto first = unit.StartManagementLink(0x7F000004, 0);
    ASSERT_TRUE(first);
    const uint16_t port = first->Port();
    first.reset();
    auto second = unit.StartManagementLink(0x7F000004, port);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Port(), port);
    // The same address and port twice: the second cannot listen.
    EXPECT_EQ(unit.StartManagementLink(0x7F000004, port), nullptr);
}

}  // namespace
