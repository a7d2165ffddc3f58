// The extended LUN lists (system operations 0x81, 0x83, 0x84) against the
// simulated unit, the extended LUN record's wire form, and the conversion of
// pages and lists into the update record that clients receive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "session_support.h"
#include "shared/util.h"
#include "tests/common/TraceCapture.h"

using namespace ESAProtocol;
using sessiontest::ByteVector;
using sessiontest::Hex;
using sessiontest::Operations;
using sessiontest::SimSession;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// System operation ids, matched against the recorded CDBs to pick out each list's requests.
constexpr uint8_t kLUNInfoEx = 0x81;
constexpr uint8_t kLUNInfoEx2 = 0x83;
constexpr uint8_t kLUNInitiators = 0x84;

uint32_t Address(const char* text)
{
    uint32_t address = 0;
    // A text that does not parse fails the test here, so a mistyped address cannot pass silently.
    EXPECT_TRUE(TransportManagerCommon::ConvertStrToIPAddress(text, address));
    return address;
}

// The CDB without its transaction id (byte 4).
std::string CDBWithoutId(const sim::RecordedCommand& command)
{
    // Joins CDB bytes 0 to 3 and 5 to 9 with a space. Byte 4 carries the transaction id, which
    // changes from request to request and is checked on its own.
    return Hex(command.mCDB.data(), 4) + " " + Hex(command.mCDB.data() + 5, 5);
}

// ------------------------------------------------------------------ the record

// One record written by hand from the wire table: LUN 3, unique id 0x1234,
// target "iqn.t", a name, 2 initiators, flags 0x04, sizes 2^40 and 2^20,
// partition format as given.
ByteVector RecordBytes(uint32_t format, const ByteVector& name)
{
    // 285 bytes at these offsets: LUN at 0, unique id at 1 to 4, target name from 5, LUN name from
    // 134 over 129 bytes, initiator count at 263, flags at 264, two 8-byte sizes from 265, and
    // partition format at 281 to 284, all most significant byte first.
    ByteVector bytes(285, 0);
    bytes[0] = 0x03;
    const uint8_t unique[] = {0x00, 0x00, 0x12, 0x34};
    std::memcpy(&bytes[1], unique, 4);
    std::memcpy(&bytes[5], "iqn.t", 5);
    // The name is cut to the 129-byte field, so a longer test vector cannot overwrite the
    // initiator count at 263.
    std::memcpy(&bytes[134], name.data(), std::min<size_t>(name.size(), 129));
    bytes[263] = 2;
    bytes[264] = 0x04;
    // The first eight bytes read 0x0000010000000000, which is 2^40. The second eight read
    // 0x100000, which is 2^20.
    const uint8_t sizes[] = {0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0};
    std::memcpy(&bytes[265], sizes, sizeof sizes);
    bytes[281] = static_cast<uint8_t>(format >> 24);
    // Only the top and bottom bytes of the format word are written, which is enough for the
    // one-byte formats used here.
    bytes[284] = static_cast<uint8_t>(format);
    return bytes;
}

TM::LUNInfoEx Record(const ByteVector& bytes)
{
    TM::LUNInfoEx record;
    // The raw bytes are copied as the wire has them, and HToN then swaps them in place. A byte
    // swap is its own inverse, so the same call turns wire order into host order.
    std::memcpy(&record, bytes.data(), TM::LUNInfoEx::kSize);
    record.HToN();
    return record;
}

TEST(LUNInfoEx, TheWireRecordReadsItsFieldsAndItsName)
{
    // Format 4: big-endian units; "AB" and U+0141.
    TM::LUNInfoEx big = Record(RecordBytes(4, {0x00, 'A', 0x00, 'B', 0x01, 0x41, 0x00, 0x00, 0x00, 'Z'}));
    // The unary plus gives a plain numeric value from each field, so EXPECT_EQ compares and prints
    // a number rather than a character or a reference to a packed field.
    EXPECT_EQ(+big.mLUN, 3);
    EXPECT_EQ(+big.mUniqueLUNID, 0x1234u);
    EXPECT_EQ(big.getTargetName(), "iqn.t");
    EXPECT_EQ(+big.mInitiatorCount, 2);
    EXPECT_EQ(+big.mFlags, 0x04);
    EXPECT_EQ(+big.mMaximumLUNSize, 1ull << 40);
    EXPECT_EQ(+big.mUsedCapacityOS, 1ull << 20);
    EXPECT_EQ(+big.mPartitionFormat, 4u);
    // The name ends at the 00 00 unit, so the 'Z' after it is not read.
    EXPECT_EQ(big.getLUNName(), L"AB\u0141");

    // Other formats: little-endian units.
    TM::LUNInfoEx little = Record(RecordBytes(1, {'A', 0x00, 'B', 0x00, 0x41, 0x01}));
    EXPECT_EQ(little.getLUNName(), L"AB\u0141");

    // A name that fills the field stops after 64 units: the field's last byte
    // and the initiator count behind it are no part of it.
    TM::LUNInfoEx full = Record(RecordBytes(1, ByteVector(129, 'x')));
    // Each unit is two 'x' bytes, 0x78 0x78, read as 0x7878.
    EXPECT_EQ(full.getLUNName(), std::wstring(64, static_cast<wchar_t>(0x7878)));

    // What the host writes into a name field reads back the same.
    for (uint32_t format : {1u, 4u}) {
        TM::LUNInfoEx written;
        written.mPartitionFormat = format;
        // The encoder is run for both orders, and the decoder must give the same text back. A
        // 70-character name keeps 64 units, and byte 128, the field's last, is left zero.
        TM::LUNInfoEx::encodeLUNName(L"Média \u0141", format, written.mLUNName, sizeof written.mLUNName);
        EXPECT_EQ(written.getLUNName(), L"Média \u0141");
        TM::LUNInfoEx::encodeLUNName(std::wstring(70, L'n'), format, written.mLUNName, sizeof written.mLUNName);
        EXPECT_EQ(written.getLUNName(), std::wstring(64, L'n'));
        EXPECT_EQ(written.mLUNName[128], 0);
    }
    const uint8_t expected[] = {0x00, 'O', 0x00, 'K'};
    // Format 4 writes each unit high byte first, so "OK" becomes 00 'O' 00 'K'.
    TM::LUNInfoEx::encodeLUNName(L"OK", 4, big.mLUNName, sizeof big.mLUNName);
    EXPECT_EQ(std::memcmp(big.mLUNName, expected, 4), 0);
}

TEST(LUNInfoEx, CompactRecordsTurnToNetworkOrder)
{
    TM::LUNInfo4 info;
    info.mLUN = 1;
    info.mUniqueLUNID = 0x0203;
    info.mTotalCapacity = 0x0405060708090A0Bull;
    info.mPartitionScheme = 0x0C;
    info.mFormatType = 0x0D;
    info.mValue = 0x0E;
    info.mNextAvailableID = 0x0F10;
    // After HToN the dumped bytes show each field high byte first, at the offsets the wire form
    // expects.
    info.HToN();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    EXPECT_EQ(Hex(bytes, 3), "01 02 03");
    EXPECT_EQ(Hex(bytes + 260, 24), "04 05 06 07 08 09 0A 0B 00 00 00 00 00 0C 00 00 00 0D 00 00 00 0E 0F 10");

    TM::LUNInfo lun;
    lun.mTotalCapacity = 1;
    lun.mUsedCapacity = 2;
    lun.mFreeCapacity = 3;
    lun.HToN();
    // The three capacities sit back to back from offset 205, eight bytes each.
    EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(&lun) + 205, 24),
              "00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 03");
}

// ------------------------------------------------------------------ lists

class Lists : public ::testing::TestWithParam<sim::Transport> {
protected:
    Lists()
    {
        // The unit starts with one LUN, and these seven make eight, with capacities that differ
        // per LUN.
        auto model = mUnit.Lock();
        for (int i = 1; i < 8; ++i)
            model->AddLun(1000000ull * i);
    }
    sim::SimulatedUnit mUnit;
};

// Every list test runs once per transport, named after it.
INSTANTIATE_TEST_SUITE_P(Transports, Lists,
                         ::testing::Values(sim::Transport::kPassThrough, sim::Transport::kAta,
                                           sim::Transport::kManagementLink),
                         [](const auto& testInfo) { return sessiontest::Name(testInfo.param); });

TEST_P(Lists, TheExtendedListComesOverSeveralReplies)
{
    // The unit sends three LUNs per reply. Passing true leaves out the unit's first LUN, so the
    // seven LUNs fetched, model LUNs 1 to 7, come as 3, 3 and 1.
    mUnit.Lock()->mLunsPerReply = 3;
    const sim::UnitModel model = mUnit.Snapshot();
    SimSession session(mUnit, GetParam());
    std::vector<TM::LUNInfoEx> luns;
    ASSERT_TRUE(session->getLUNsInfoEx(luns, true).IsSuccess());
    ASSERT_EQ(luns.size(), 7u);
    for (size_t i = 0; i < luns.size(); ++i) {
        const sim::Lun& lun = model.mLuns[i + 1];
        EXPECT_EQ(+luns[i].mLUN, lun.mNumber);
        EXPECT_EQ(+luns[i].mUniqueLUNID, lun.mUniqueId);
        EXPECT_EQ(luns[i].getTargetName(), lun.mTargetName);
        EXPECT_EQ(luns[i].getLUNName(), lun.mName);
        EXPECT_EQ(+luns[i].mMaximumLUNSize, lun.mTotalCapacity);
        EXPECT_EQ(+luns[i].mPartitionFormat, lun.mPartitionFormat);
    }
    const auto requests = Operations(mUnit, kLUNInfoEx);
    ASSERT_EQ(requests.size(), 3u);
    // Each request's transaction id is the number of the next LUN to fetch: 1, then 1 + 3 = 4,
    // then 7.
    EXPECT_EQ(requests[0].TransactionId(), 1);
    EXPECT_EQ(requests[1].TransactionId(), 4);
    EXPECT_EQ(requests[2].TransactionId(), 7);
    const bool link = GetParam() == sim::Transport::kManagementLink;
    // The CDB differs by transport in one byte only. The rest of the request is the same.
    EXPECT_EQ(CDBWithoutId(requests[0]), link ? "EA 10 80 81 00 21 7C 00 00" : "EA 10 80 81 00 21 04 00 00");
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST(ExtendedLUNList, RepliesThatDoNotFitOrDoNotEnd)
{
    sim::SimulatedUnit unit;
    {
        auto model = unit.Lock();
        model->AddLun(1);
        model->AddLun(2);
    }
    SimSession session(unit, sim::Transport::kPassThrough);
    TraceCapture trace(UTrace::kTraceError);

    // Four records cannot fit 1024 bytes (3 + 4 x 285 = 1143).
    unit.Lock()->mLunListAnnouncedCount = 4;
    std::vector<TM::LUNInfoEx> luns;
    EXPECT_EQ(session->getLUNsInfoEx(luns, false).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::getLUNsInfoEx() - Exceeded buffer length.  data might be currupt"));
    EXPECT_THAT(luns, IsEmpty());

    // More records announced than sent: the missing ones are not made up.
    {
        auto model = unit.Lock();
        // Two records are announced but one is sent per reply. The mismatch fails the call, and
        // nothing is returned.
        model->mLunListAnnouncedCount = 2;
        model->mLunsPerReply = 1;
    }
    EXPECT_EQ(session->getLUNsInfoEx(luns, false).GetCode(), 1u);
    EXPECT_THAT(luns, IsEmpty());

    // Replies that never carry the last bit: an empty one ends the list.
    {
        auto model = unit.Lock();
        model->mLunListAnnouncedCount.reset();
        model->mLunsPerReply = 0;
        model->mLunListNeverLast = true;
    }
    // Clearing the recorded commands makes the count below cover only this call.
    unit.ClearCommands();
    // The first reply brings all three LUNs but never marks the list as ended. The second, empty
    // reply ends the walk, which makes two requests.
    ASSERT_TRUE(session->getLUNsInfoEx(luns, false).IsSuccess());
    EXPECT_EQ(luns.size(), 3u);
    EXPECT_EQ(Operations(unit, kLUNInfoEx).size(), 2u);

    // A request that fails keeps what was read and answers success.
    luns.clear();
    unit.Lock()->mLunsPerReply = 1;
    // The fault lets the first request through and fails the second. With one LUN per reply, the
    // LUN already read is kept and the call still succeeds.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kLUNInfoEx)).Skip(1));
    ASSERT_TRUE(session->getLUNsInfoEx(luns, false).IsSuccess());
    EXPECT_EQ(luns.size(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::sendSystemOperation() - Failed to get LUNs info"));
}

TEST_P(Lists, TheSecondListCarriesInitiatorNamesAndAddresses)
{
    {
        auto model = mUnit.Lock();
        // Only LUN 0 gets flags 0x04, and only its record reports extra initiator information.
        model->mLuns[0].mFlags = 0x04;
        model->mLuns[0].mInitiators = {{"iqn.host-a", Address("10.0.0.5")}, {"iqn.host-b", Address("10.0.0.6")}};
        for (int k = 0; k < 6; ++k)
            model->mLuns[2].mInitiators.push_back({"init" + std::to_string(k), Address("192.168.1.1") + k});
        model->mLunsPerReply = 3;
    }
    SimSession session(mUnit, GetParam());
    std::vector<TM::LUNInfoEx2> luns;
    // The second list includes the first LUN, so all eight come back.
    ASSERT_TRUE(session->getLUNsInfoEx2(luns).IsSuccess());
    ASSERT_EQ(luns.size(), 8u);
    // The record after two initiators starts 285 + 2 x 224 + 2 x 4 bytes on.
    EXPECT_EQ(+luns[0].mLUNInfo.mLUN, 0);
    EXPECT_EQ(+luns[1].mLUNInfo.mLUN, 1);
    EXPECT_EQ(luns[1].mLUNInfo.getLUNName(), L"Volume 1");
    EXPECT_THAT(luns[0].mInitiatorNames, ElementsAre(L"iqn.host-a", L"iqn.host-b"));
    EXPECT_THAT(luns[0].mInitiatorAddresses, ElementsAre(Address("10.0.0.5"), Address("10.0.0.6")));
    EXPECT_TRUE(luns[0].mExtraInitiatorInfo);
    EXPECT_FALSE(luns[1].mExtraInitiatorInfo);
    // At most four names are kept; every address is.
    EXPECT_THAT(luns[2].mInitiatorNames, ElementsAre(L"init0", L"init1", L"init2", L"init3"));
    EXPECT_EQ(luns[2].mInitiatorAddresses.size(), 6u);
    EXPECT_EQ(luns[2].mInitiatorAddresses[5], Address("192.168.1.6"));
    const auto requests = Operations(mUnit, kLUNInfoEx2);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(CDBWithoutId(requests[0]), "EA 10 80 83 00 21 7C 00 01");
    // The first reply covered LUNs 0 to 2, so the second request asks from LUN 3.
    EXPECT_EQ(requests[1].TransactionId(), 3);

    // The plain form has no addresses and no extra-information flag.
    mUnit.Lock()->mLunList2Extended = false;
    luns.clear();
    ASSERT_TRUE(session->getLUNsInfoEx2(luns).IsSuccess());
    ASSERT_EQ(luns.size(), 8u);
    EXPECT_THAT(luns[0].mInitiatorNames, ElementsAre(L"iqn.host-a", L"iqn.host-b"));
    EXPECT_THAT(luns[0].mInitiatorAddresses, IsEmpty());
    EXPECT_FALSE(luns[0].mExtraInitiatorInfo);
    EXPECT_EQ(+luns[1].mLUNInfo.mLUN, 1);
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST(ExtendedLUNList, SecondListRepliesThatDoNotFit)
{
    sim::SimulatedUnit unit;
    // 3 + 112 × 285 = 31923 bytes will not fit the reply buffer. The call fails with code 1 and
    // traces the sizes and a dump of the first 320 bytes.
    unit.Lock()->mLunListAnnouncedCount = 112;
    SimSession session(unit, sim::Transport::kManagementLink);
    TraceCapture trace(UTrace::kTraceError);
    std::vector<TM::LUNInfoEx2> luns;
    EXPECT_EQ(session->getLUNsInfoEx2(luns).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::getLUNsInfoEx2() - Exceeded buffer length: "
                               "sizeof(LUNInfoExResponseHeader) is 3, sizeof(LUNInfoEx) is 285, lun count is 112, "
                               "data might be corrupt"));
    EXPECT_TRUE(trace.Contains("ESASCSISession::getLUNsInfoEx2() - Hex Dump of first 320 byte of received Mode Page "
                               "ESA_SYSOPID_GET_LUNINFO_EX2: "));

    // 111 records fit the buffer, but the unit sent one: the walk stops at
    // the bytes that came, keeping the record read before.
    unit.Lock()->mLunListAnnouncedCount = 111;
    EXPECT_EQ(session->getLUNsInfoEx2(luns).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("ESASCSISession::getLUNsInfoEx2() - Exceeded buffer length.  data might be currupt"));
    EXPECT_EQ(luns.size(), 1u);
}

TEST(LUNInitiators, OneLUNsInitiatorsWithTheirAddresses)
{
    sim::SimulatedUnit unit;
    unit.Lock()->mLuns[0].mInitiators = {{"iqn.a", Address("10.1.2.3")}, {"iqn.b", Address("10.1.2.4")}};
    SimSession session(unit, sim::Transport::kManagementLink);
    TM::LunExtraInitiatorInfo info;
    ASSERT_TRUE(session->getLunInitiatorExtraInfo(0, info).IsSuccess());
    ASSERT_EQ(info.mInitiators.size(), 2u);
    EXPECT_EQ(info.mInitiators[0].mName, "iqn.a");
    EXPECT_EQ(info.mInitiators[0].mIPAddress, Address("10.1.2.3"));
    EXPECT_EQ(info.mInitiators[1].mName, "iqn.b");
    EXPECT_EQ(info.mInitiators[1].mIPAddress, Address("10.1.2.4"));
    // Byte 4 of this CDB is the transaction id, which carries the LUN asked for, here 0 and below
    // 9.
    EXPECT_EQ(Hex(Operations(unit, kLUNInitiators).at(0).mCDB), "EA 10 80 84 00 00 21 7C 00 00");

    // A LUN the unit does not know: nothing added, success.
    info.mInitiators.clear();
    ASSERT_TRUE(session->getLunInitiatorExtraInfo(9, info).IsSuccess());
    EXPECT_THAT(info.mInitiators, IsEmpty());
    EXPECT_EQ(Operations(unit, kLUNInitiators).at(1).TransactionId(), 9);

    TraceCapture trace(UTrace::kTraceError);
    // A check condition is traced but still answers success, with no initiators added.
    unit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kLUNInitiators)));
    ASSERT_TRUE(session->getLunInitiatorExtraInfo(0, info).IsSuccess());
    EXPECT_THAT(info.mInitiators, IsEmpty());
    EXPECT_TRUE(trace.Contains("ESASCSISession::getLunInitiatorExtraInfo() - Failed to get LUN Initiator info"));

    // A reply cut short of its announced names and addresses.
    unit.AddFault(sim::Fault::ShortReply(sim::Match::SystemOperation(kLUNInitiators), 300));
    EXPECT_EQ(session->getLunInitiatorExtraInfo(0, info).GetCode(), 1u);
    EXPECT_THAT(info.mInitiators, IsEmpty());
    EXPECT_TRUE(trace.Contains(
        "ESASCSISession::getLunInitiatorExtraInfo() - Exceeded buffer length.  data might be currupt"));
}

// ------------------------------------------------------------------ the update record

// Every page and list that a poll reads, through one session.
struct Pages {
    ESAStatusInfo status;
    ESASystemSettings settings;
    ESAFirmwareInfo firmware;
    ESAOptions options;
    ESAOptions2 options2;
    ESACapacityInfoPT capacity;
    ESASlotInfo slots;
    ESASlotInfo2 slots2;
    ESALUNInfo luns;
    ESALUNInfo2 luns2{16};
    std::vector<TM::LUNInfoEx> lunsEx;
    std::vector<TM::LUNInfoEx2> lunsEx2;

    // An ASSERT failing here returns only from Read, not from the test. The test itself is marked
    // failed, and the caller goes on with whatever pages were filled.
    void Read(ESASCSISession& session)
    {
        ASSERT_TRUE(session.getStatusInfo(status, false, false).IsSuccess());
        ASSERT_TRUE(session.getSystemSettings(settings).IsSuccess());
        ASSERT_TRUE(session.getFirmwareInfo(firmware).IsSuccess());
        ASSERT_TRUE(session.getOptions(options).IsSuccess());
        ASSERT_TRUE(session.getOptions2(options2).IsSuccess());
        ASSERT_TRUE(session.getCapacityInfoPT(capacity).IsSuccess());
        ASSERT_TRUE(session.getSlotInfo(slots).IsSuccess());
        ASSERT_TRUE(session.getSlotInfo2(slots2).IsSuccess());
        ASSERT_TRUE(session.getLUNInfo(luns).IsSuccess());
        ASSERT_TRUE(session.getLUNInfo2(luns2).IsSuccess());
        ASSERT_TRUE(session.getLUNsInfoEx(lunsEx, false).IsSuccess());
        ASSERT_TRUE(session.getLUNsInfoEx2(lunsEx2).IsSuccess());
    }

    // Copies every page into one source record. The two flags choose which LUN list feeds the
    // rows, and hostUsed is the host's used-capacity figure. The update is built in place, and
    // next may be raised.
    void Construct(TM::ESAUpdate& update, uint16_t& next, bool extended, bool second, uint64_t hostUsed) const
    {
        ESAUpdateSources sources(16);
        sources.mSerial = L"DX000000130000007";
        sources.mESAID = L"ESA-7";
        sources.mStatus = status;
        sources.mSettings = settings;
        sources.mFirmware = firmware;
        sources.mOptions = options;
        sources.mOptions2 = options2;
        sources.mCapacity = capacity;
        sources.mSlots = slots;
        sources.mSlots2 = slots2;
        sources.mLUNs = luns;
        sources.mLUNs2 = luns2;
        sources.mLUNsEx = lunsEx;
        sources.mLUNsEx2 = lunsEx2;
        sources.mUseExtendedList = extended;
        sources.mUseSecondList = second;
        sources.mHostUsedCapacity = hostUsed;
        ESASCSISession::constructHSESAUpdate(update, next, sources);
    }
};

class UpdateRecord : public ::testing::Test {
protected:
    UpdateRecord()
    {
        auto model = mUnit.Lock();
        model->mSerial = sim::UnitModel::MakeSerial(0x13, 7);
        model->mName = "Unit A";
        model->mStatus = 0x1;
        model->mDiskPackStatus = 6;
        model->mRelayoutCount = 2;
        model->mCapacityForm = 64;
        model->mCapacity.mTotalPT = 900;
        model->mCapacity.mUsedPT = 300;
        model->mOptions.mYellowPercent = 85;
        model->mOptions.mYellowTenths = 5;
        model->mOptions.mRedPercent = 95;
        model->mOptions.mRedTenths = 0;
        model->mOptions.mRealtimeDataCheck = false;
        model->mOptions2.mFeatureStates = 0x1234;
        model->mFirmware.mFeatures = 0x80004000;
        model->mFirmware.mExtFeatures = 0x2;
        model->mBays[1].mDrive.mIdentity = "  Hitachi HDS723020BLA642";
        model->mBays[2].mDrive.mIdentity = "WDC WD20EARS-00MVWB0";
        model->mBays[2].mDrive.mDiskType = 1;
        // A LUN of format 32 is read from the unit but gets no row in the update.
        sim::Lun& second = model->AddLun(5000);
        second.mPartitionFormat = 32;  // not reported
        sim::Lun& third = model->AddLun(7000);
        third.mPartitionFormat = 4;
        third.mName = L"Big";
        // A single initiator, which only the second list carries into the update.
        third.mInitiators = {{"iqn.h", 0x0A000005}};
    }
    sim::SimulatedUnit mUnit;
};

TEST_F(UpdateRecord, PagesReadFromTheUnitFillTheRecord)
{
    SimSession session(mUnit, sim::Transport::kPassThrough);
    Pages pages;
    pages.Read(*session);
    const sim::UnitModel model = mUnit.Snapshot();

    TM::ESAUpdate update;
    // These two fields are set before the build, to show that it leaves them alone.
    update.mConnectionType = 6;
    update.mDiskPackID = 77;
    uint16_t next = 0;
    // Ten times the protected total, so the cap on the host's figure can be seen.
    pages.Construct(update, next, true, false, 10 * model.mCapacity.mTotalProtected);

    EXPECT_EQ(TM::TextOf(update.mESAUpdateSignature), L"ESAINFO");
    EXPECT_EQ(update.mESAUpdateVersion, 1u);
    EXPECT_EQ(update.mESAUpdateSize, 29172);
    EXPECT_EQ(update.mESAID, L"ESA-7");
    EXPECT_EQ(TM::TextOf(update.mSerial), L"DX0000001300000");  // 15 kept
    EXPECT_EQ(TM::TextOf(update.mName), L"Unit A");
    EXPECT_EQ(TM::TextOf(update.mMovraName), L"Unit A");
    // The unit's status bit 0x1 is kept, and 0x20 is added, giving 0x21.
    EXPECT_EQ(update.mStatus, 0x21u);  // disk-pack state 6 folded in
    EXPECT_EQ(update.mRelayoutCount, 2u);
    EXPECT_EQ(update.mDiskPackStatus, 6u);

    EXPECT_EQ(TM::TextOf(update.mVersion), L"1.160 [1.160.1234]");
    EXPECT_EQ(TM::TextOf(update.mReleaseDate), L"2012-05-01");
    EXPECT_STREQ(update.mProductVersion, "1.160");
    EXPECT_EQ(TM::TextOf(update.mArch), L"armv5te");
    EXPECT_EQ(update.mFirmwareFeatures, 0x80004000u);
    EXPECT_EQ(update.mExtFtr, 0x2u);
    EXPECT_EQ(update.mFirmwareTestFeatures, 3);

    // Each threshold is the percent times 100 plus the tenths value as given: 85 and 5 give 8505,
    // and 95 and 0 give 9500.
    EXPECT_EQ(update.mYellowThreshold, 8505);
    EXPECT_EQ(update.mRedThreshold, 9500);
    EXPECT_EQ(update.mUseUnprotectedCapacity, 1);
    EXPECT_EQ(update.mRealTimeIntegrityChecking, 0);

    EXPECT_EQ(update.mTotalCapacityProtected, model.mCapacity.mTotalProtected);
    EXPECT_EQ(update.mUsedCapacityProtected, model.mCapacity.mUsedProtected);
    EXPECT_EQ(update.mFreeCapacityProtected, model.mCapacity.mFreeProtected);
    EXPECT_EQ(update.mTotalCapacityUnprotected, model.mCapacity.mTotalUnprotected);
    EXPECT_EQ(update.mTotalCapacityPT, 900u);
    EXPECT_EQ(update.mUsedCapacityPT, 300u);
    // The host's figure never exceeds the protected total.
    EXPECT_EQ(+update.mUsedCapacityOS, model.mCapacity.mTotalProtected);

    ASSERT_EQ(update.mSlotCount, 4);
    EXPECT_EQ(update.mSlots[1].mSlotNumber, 1);
    EXPECT_EQ(TM::TextOf(update.mSlots[0].mMake), L"WDC");
    EXPECT_EQ(TM::TextOf(update.mSlots[0].mModel), L"WD20EARS-00MVWB0");
    EXPECT_EQ(TM::TextOf(update.mSlots[0].mESAID), L"ESA-7");
    EXPECT_EQ(update.mSlots[0].mPhysicalCapacity, model.mBays[0].mDrive.mTotalCapacity);
    ASSERT_EQ(update.mSlotCountExp, 4);
    // The expanded rows carry a normalised make: the vendor word is padded to nine columns before
    // the model, and bay 1's leading spaces are gone. Bay 2, of disk type 1, keeps its identity as
    // read.
    EXPECT_EQ(TM::TextOf(update.mSlotsExp[0].mMake), L"WDC      WD20EARS-00MVWB0");
    EXPECT_EQ(TM::TextOf(update.mSlotsExp[1].mMake), L"Hitachi  HDS723020BLA642");
    EXPECT_EQ(TM::TextOf(update.mSlotsExp[2].mMake), L"WDC WD20EARS-00MVWB0");  // disk type 1
    EXPECT_EQ(TM::TextOf(update.mSlotsExp[0].mSerial), L"WD-WCAZA0000001");
    EXPECT_EQ(TM::TextOf(update.mSlotsExp[0].mDiskFwRev), L"80.00A80");
    EXPECT_EQ(update.mSlotsExp[0].mTemperature, 35);
    EXPECT_EQ(update.mSlotsExp[0].mSSDLifeRemaining, 100);
    EXPECT_EQ(update.mSlotsExp[0].mManagedCapacity, model.mBays[0].mDrive.mManagedCapacity);

    // The extended list: the LUN of format 32 gets no row.
    EXPECT_EQ(update.mMaxLUNs, 255u);
    ASSERT_EQ(update.mLUNCount, 2);
    ASSERT_EQ(update.mLUNUpdates.size(), 2u);
    // Format 1 maps to no partition type, reported as all ones.
    const TM::LUNUpdate& first = update.mLUNUpdates[0];
    EXPECT_EQ(+first.mLUN, 0);
    EXPECT_EQ(+first.mUniqueLUNID, model.mLuns[0].mUniqueId);
    EXPECT_EQ(first.mTargetName, L"iqn.2001-04.unit.sim:lun1");
    EXPECT_EQ(first.mLUNName, L"Volume 0");
    EXPECT_EQ(+first.mPartitionCount, 1);
    EXPECT_EQ(first.mPartitionType, 0xFFFFFFFFu);
    EXPECT_EQ(+first.mPartitionFormat, 1u);
    EXPECT_EQ(first.mLoggedInState, 2);
    EXPECT_EQ(+first.mMaximumLUNSize, model.mLuns[0].mTotalCapacity);
    EXPECT_EQ(+update.mLUNUpdates[1].mLUN, 2);
    EXPECT_EQ(update.mLUNUpdates[1].mLUNName, L"Big");
    EXPECT_EQ(+update.mLUNUpdates[1].mInitiatorCount, 1);
    EXPECT_THAT(update.mLUNUpdates[1].mHostName, IsEmpty());
    EXPECT_EQ(update.mFirmwareFeatureStates, 0x1234u);

    // What the device sets stays.
    EXPECT_EQ(update.mConnectionType, 6);
    EXPECT_EQ(update.mDiskPackID, 77u);

    // The second list brings the initiators.
    TM::ESAUpdate second;
    // The same next counter is passed on, and a host figure of 5 is below the total, so it stays
    // as given.
    pages.Construct(second, next, false, true, 5);
    ASSERT_EQ(second.mLUNCount, 2);
    EXPECT_THAT(second.mLUNUpdates[1].mHostName, ElementsAre(L"iqn.h"));
    EXPECT_THAT(second.mLUNUpdates[1].mHostIP, ElementsAre(0x0A000005u));
    EXPECT_EQ(+second.mUsedCapacityOS, 5u);
}

TEST_F(UpdateRecord, TheLUNSourceFollowsTheFlagsAndTheFeatures)
{
    SimSession session(mUnit, sim::Transport::kPassThrough);
    Pages pages;
    pages.Read(*session);

    // Both flags: the first list gives the count and the rows, even when the
    // second one is empty.
    pages.lunsEx2.clear();
    TM::ESAUpdate both;
    uint16_t next = 0;
    pages.Construct(both, next, true, true, 0);
    EXPECT_EQ(both.mLUNCount, 2);

    // No list: the short LUN page, every LUN as format 64.
    pages.firmware.setFeatureTable(0);
    TM::ESAUpdate shortList;
    pages.Construct(shortList, next, false, false, 0);
    EXPECT_EQ(shortList.mMaxLUNs, 8u);
    ASSERT_EQ(shortList.mLUNCount, 3);
    EXPECT_EQ(+shortList.mLUNUpdates[0].mPartitionFormat, 64u);
    EXPECT_EQ(shortList.mLUNUpdates[0].mPartitionType, 0xFFFFFFFFu);
    EXPECT_EQ(+shortList.mLUNUpdates[1].mUniqueLUNID, 1);  // the LUN id

    // Feature 0x400: the second LUN page; format 32 is left out, the next
    // available id rises, and 0x4000 allows 16 rows instead of 8.
    ESALUNInfo2 many(32);
    for (int i = 0; i < 20; ++i) {
        ESALUNInfo2Struct* lun = many.createLUN();
        lun->setLUNID(static_cast<uint8_t>(i));
        lun->setFormatType(i == 3 ? 32 : 2);
        lun->setNextAvailableID(static_cast<uint16_t>(100 + i));
        lun->setUniqueLUNID(i == 5 ? 0 : static_cast<uint16_t>(500 + i));
    }
    pages.luns2 = many;
    for (uint32_t features : {0x400u, 0x4400u}) {
        pages.firmware.setFeatureTable(features);
        TM::ESAUpdate update;
        // Starting next at 50 shows that it rises to the value of the last LUN considered: with a
        // cap of 8 that is LUN 7, giving 107, and with 16 it is 115.
        next = 50;
        pages.Construct(update, next, false, false, 0);
        const unsigned max = features & 0x4000 ? 16 : 8;
        EXPECT_EQ(update.mMaxLUNs, max);
        EXPECT_EQ(update.mLUNCount, max - 1);
        EXPECT_EQ(next, 100 + max - 1);
        // With LUN 3 left out, row 4 holds LUN 5, whose unique id of 0 is replaced by its LUN
        // number.
        EXPECT_EQ(+update.mLUNUpdates[4].mUniqueLUNID, 5);  // 0 becomes the LUN number
        EXPECT_EQ(+update.mLUNUpdates[0].mUniqueLUNID, 500);
    }
}

// Fourteen slot records on both slot pages give twelve rows each. With no LUN pages there are no
// LUN rows.
TEST(UpdateRecordSlots, FourteenSlotRecordsGiveTwelveRows)
{
    ESASlotInfo slots;
    ESASlotInfo2 slots2;
    for (int i = 0; i < 14; ++i) {
        slots.createSlot();
        slots2.createSlot();
    }
    TM::ESAUpdate update;
    uint16_t next = 0;
    ESAUpdateSources sources(8);
    sources.mSerial = L"S";
    sources.mESAID = L"E";
    sources.mSlots = slots;
    sources.mSlots2 = slots2;
    ESASCSISession::constructHSESAUpdate(update, next, sources);
    EXPECT_EQ(update.mSlotCount, 12);
    EXPECT_EQ(update.mSlotCountExp, 12);
    EXPECT_EQ(update.mLUNCount, 0);
}

TEST(UpdateRecordSlots, DiskMakesAreNormalisedByVendor)
{
    struct Case {
        const char* make;
        const char* serial;
        uint8_t type;
        const char* expected;
    };
    // As the rows show, a known vendor word, whether given or found from the model or from the
    // serial's start, is padded to nine columns before the model, and leading spaces are dropped.
    // Disk types 1 and 3, unknown makes and an empty make come back unchanged.
    const Case cases[] = {
        {"WDC WD20EARS-00MVWB0", "", 0, "WDC      WD20EARS-00MVWB0"},
        {"ST3000DM001-9YN166", "", 0, "SEAGATE  ST3000DM001-9YN166"},
        {"SAMSUNG HD204UI", "", 2, "SAMSUNG  HD204UI"},
        {"  Hitachi HDS723020BLA642", "", 4, "Hitachi  HDS723020BLA642"},
        {"HITACHI HTS545050", "", 0, "HITACHI  HTS545050"},
        {"HDT722516DLA380", "", 0, "HITACHI  HDT722516DLA380"},
        {"OCZ-VERTEX3", "", 0, "OCZ      OCZ-VERTEX3"},
        {"D2CSTK251M11", "\tOCZ-0001", 0, "OCZ      D2CSTK251M11"},
        {"D2CSTK251M11", "XYZ", 0, "D2CSTK251M11"},
        {"Crucial CT512M550SSD1", "", 0, "Crucial  CT512M550SSD1"},
        {"SMART XR SATA", "", 0, "SMART    XR SATA"},
        {"WDC WD5000AAKS SATA", "", 0, "WDC      WD5000AAKS "},
        {"SanDisk SDSSDP064G", "", 0, "SanDisk  SDSSDP064G"},
        {"HGST HUS724040ALA640", "", 0, "HGST     HUS724040ALA640"},
        {"MAXTOR STM3250310AS", "", 0, "MAXTOR   STM3250310AS"},
        {"  Unknown Maker", "", 0, "  Unknown Maker"},
        {"WDC WD20EARS-00MVWB0", "", 1, "WDC WD20EARS-00MVWB0"},
        {"ST3000DM001", "", 3, "ST3000DM001"},
        {"", "", 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ESASCSISession::normalizeDiskMake(c.make, c.serial, c.type), c.expected) << c.make;
}

TEST(CompactLUNRecords, FromTheLUNPages)
{
    ESALUNInfoStruct lun;
    lun.setLUNID(3);
    lun.setTotalCapacity(1000);
    lun.setUsedCapacity(400);
    TM::LUNInfo info;
    // The LUN number becomes decimal text, and the id is written as UTF-8, so é becomes C3 A9.
    ESASCSISession::constructHSLUNInfo(info, lun, L"ESA-\u00e9");
    EXPECT_STREQ(info.mLUN, "3");
    EXPECT_STREQ(info.mESAID, "ESA-\xc3\xa9");
    // Free capacity is total minus used: 1000 - 400 = 600. When used exceeds total, as in 1400
    // against 1000, it is 0 rather than a wrapped value.
    EXPECT_EQ(+info.mFreeCapacity, 600u);
    lun.setUsedCapacity(1400);
    ESASCSISession::constructHSLUNInfo(info, lun, L"E");
    EXPECT_EQ(+info.mFreeCapacity, 0u);

    ESALUNInfo2Struct lun2;
    lun2.setLUNID(12);
    lun2.setTotalCapacity(9);
    lun2.setPartitionCount(2);
    lun2.setPartitionScheme(3);
    lun2.setFormatType(4);
    lun2.setNextAvailableID(77);
    TM::LUNInfo2 info2;
    // LUNInfo2 and LUNInfo3 each keep a different set of the page's fields, checked one by one
    // below.
    ESASCSISession::constructHSLUNInfo2(info2, lun2, L"E2");
    EXPECT_STREQ(info2.mLUN, "12");
    EXPECT_STREQ(info2.mESAID, "E2");
    EXPECT_EQ(+info2.mPartitionCount, 2);
    EXPECT_EQ(+info2.mFormatType, 4u);
    TM::LUNInfo3 info3;
    ESASCSISession::constructHSLUNInfo3(info3, lun2);
    EXPECT_STREQ(info3.mLUN, "12");
    EXPECT_EQ(+info3.mPartitionScheme, 3u);
    TM::LUNInfo4 info4;
    ESASCSISession::constructHSLUNInfo4(info4, lun2);
    EXPECT_EQ(+info4.mUniqueLUNID, 12);  // no unique id: the LUN number
    EXPECT_EQ(+info4.mNextAvailableID, 77);
    EXPECT_EQ(+info4.mTotalCapacity, 9u);
}

}  // namespace
