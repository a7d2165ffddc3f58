#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TransportManager/QVService/ESAAlertHistory.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "tests/common/TraceCapture.h"

#include "AlertStatusDocument.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

uint64_t Bit(int number) { return uint64_t(1) << number; }

constexpr time_t kStart = 1000000;

// A history fed by hand-written documents, on a clock the test moves.
class AlertHistoryTest : public ::testing::Test {
protected:
    void Start(const Doc& doc)
    {
        UXMLDocument document;
        ASSERT_TRUE(document.LoadXML(doc.Xml()));
        mHistory = std::make_unique<ESAAlertHistory>(document.mRoot, [this] { return mNow.load(); });
        EXPECT_EQ(mHistory->Update(document.mRoot), 0);
    }

    void Apply(const Doc& doc)
    {
        UXMLDocument document;
        ASSERT_TRUE(document.LoadXML(doc.Xml()));
        EXPECT_EQ(mHistory->Update(document.mRoot), 0);
    }

    // What the mailer would take, tick after tick, until nothing is due.
    std::vector<uint64_t> TakeAll()
    {
        std::vector<uint64_t> taken;
        for (uint64_t bit = mHistory->getStatusBit(); bit != 0; bit = mHistory->getStatusBit())
            taken.push_back(bit);
        return taken;
    }

    uint64_t Pending() const { return mHistory->GetPendingStatus(); }

    std::atomic<time_t> mNow{kStart};
    std::unique_ptr<ESAAlertHistory> mHistory;
};

// --- Severities and bit numbers ---------------------------------------------

TEST(AlertSeverityTest, EachAlertBitHasItsSeverity)
{
    struct Case {
        int bit;
        uint32_t severity;
    };
    const Case cases[] = {
        {1, 0},  {2, 1},  {3, 0},  {4, 0},  {5, 0},  {6, 0},  {9, 1},  {11, 0}, {12, 0},
        {18, 0}, {20, 1}, {21, 1}, {22, 0}, {23, 0}, {25, 1}, {28, 0}, {32, 2}, {33, 2},
        {34, 2}, {35, 2}, {36, 2}, {37, 1}, {38, 1}, {39, 2}, {40, 1}, {41, 1}, {0, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ESAAlertHistory::getSeverityForStatus(Bit(c.bit)), c.severity) << "bit " << c.bit;
    // Bit 6 is in the warning mask too, and critical wins.
    EXPECT_EQ(ESAAlertHistory::getSeverityForStatus(0x40), 0u);
    EXPECT_EQ(ESAAlertHistory::getSeverityForStatus(0), 2u);
}

TEST(AlertSeverityTest, BitNumbers)
{
    EXPECT_EQ(ESAAlertHistory::bitToUnsignedInt(0), -1);
    EXPECT_EQ(ESAAlertHistory::bitToUnsignedInt(Bit(38)), 38);
    EXPECT_EQ(ESAAlertHistory::bitToUnsignedInt(1), 0);
    EXPECT_EQ(ESAAlertHistory::bitToUnsignedInt(0x6), 1);
    EXPECT_EQ(ESAAlertHistory::bitToUnsignedInt(Bit(63)), 63);
}

TEST_F(AlertHistoryTest, OnlyTheAlertBitsOfTheStatusCount)
{
    TraceCapture trace(UTrace::kTraceOff);
    Doc doc;
    doc.status = 0;
    Start(doc);
    EXPECT_EQ(Pending(), 0u);

    // Everything set but the relayout (which holds the thresholds back) and
    // the volume bit (which the volume check owns).
    doc.status = ~(uint64_t(0x200) | Bit(37));
    Apply(doc);
    uint64_t expected = (0x12F41A7Eu & ~0x200u) | (uint64_t(0x340) << 32);
    EXPECT_EQ(Pending(), expected);
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::Update - ESA status change for ID ESA-1 - 0x0 to 0x" +
                               std::to_string(expected)));
    // Lowest first; red and yellow together: yellow counts as mailed.
    std::vector<uint64_t> expectedTaken;
    for (int bit : {1, 3, 4, 5, 6, 11, 12, 18, 20, 21, 22, 23, 25, 28, 38, 40, 41})
        expectedTaken.push_back(Bit(bit));
    EXPECT_EQ(TakeAll(), expectedTaken);
}

// --- Drive bays -----------------------------------------------------------

TEST_F(AlertHistoryTest, FirstDocumentOnlySeedsTheBays)
{
    TraceCapture trace(UTrace::kTraceFunction);
    Doc doc;
    doc.product = 16;
    doc.bays = {{1000, 3, 0, 1, "A"}, {2000, 3, 0, 2, "B"}, Bay{}};
    Start(doc);
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::ESAAlertHistory - ESA = Office.  ID = ESA-1 - Enter"));
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);

    // A larger capacity later: the bay is listed with what the document says.
    doc.bays[2] = {3000, 4, 2, 3, "New drive", "SER3"};
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(33));
    ESAAlertHistory::DriveMap added = mHistory->GetAddedDrives();
    ASSERT_EQ(added.size(), 1u);
    const TM::SlotUpdate2& drive = added.at(2);
    EXPECT_EQ(drive.mSlotNumber, 3);
    EXPECT_EQ(drive.mStatus, 4);
    EXPECT_EQ(drive.mDiskType, 2);
    EXPECT_EQ(drive.mErrorCount, 7);
    EXPECT_EQ(drive.mTemperature, 40);
    EXPECT_EQ(TM::TextOf(drive.mMake), L"New drive");
    EXPECT_EQ(TM::TextOf(drive.mSerial), L"SER3");
    EXPECT_EQ(TM::TextOf(drive.mDiskFwRev), L"FW01");
    EXPECT_EQ(drive.mPhysicalCapacity, 3000u);
    EXPECT_EQ(drive.mManagedCapacity, 1500u);
    EXPECT_THAT(mHistory->GetRemovedDrives(), IsEmpty());

    EXPECT_EQ(mHistory->getStatusBit(), Bit(33));
    EXPECT_EQ(Pending(), 0u);
    // Taken once: the same bays again raise nothing.
    Apply(doc);
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);
}

TEST_F(AlertHistoryTest, RemovedDriveIsListedAsItWasBefore)
{
    Doc doc;
    doc.product = 16;
    doc.bays = {{1000, 3, 1, 1, "Old drive", "S1"}, {2000, 3, 0, 2, "Kept"}};
    Start(doc);
    doc.bays[0] = {0, 0, 255, 1, "", ""};
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(34));
    ESAAlertHistory::DriveMap removed = mHistory->GetRemovedDrives();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(TM::TextOf(removed.at(0).mMake), L"Old drive");
    EXPECT_EQ(TM::TextOf(removed.at(0).mSerial), L"S1");
    EXPECT_EQ(removed.at(0).mPhysicalCapacity, 1000u);
    EXPECT_EQ(removed.at(0).mDiskType, 1);
    EXPECT_THAT(mHistory->GetAddedDrives(), IsEmpty());

    // Gone in one bay and come in another: both, each list replaced.
    doc.bays[0] = {1500, 3, 0, 1, "Back"};
    doc.bays[1] = {0, 0, 255, 2, ""};
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(33) | Bit(34));
    removed = mHistory->GetRemovedDrives();
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(TM::TextOf(removed.at(1).mMake), L"Kept");
    EXPECT_EQ(mHistory->GetAddedDrives().count(0), 1u);
}

TEST_F(AlertHistoryTest, EqualCapacitySwapAndBaysBeyondTwelveRaiseNothing)
{
    Doc doc;
    doc.bays.assign(14, Bay{1000});
    Start(doc);
    doc.bays[4] = {1000, 3, 0, 5, "Other maker", "OTHER"};
    // Positions 12 and 13 are not bays the history keeps.
    doc.bays[12].capacity = 9000;
    doc.bays[13].capacity = 0;
    Apply(doc);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_THAT(mHistory->GetAddedDrives(), IsEmpty());
    EXPECT_THAT(mHistory->GetRemovedDrives(), IsEmpty());
}

TEST_F(AlertHistoryTest, BayTextsAreCutToTheirFields)
{
    const std::string longText(300, 'x');
    for (int product : {2, 16}) {
        SCOPED_TRACE(product);
        Doc doc;
        doc.product = product;
        doc.bays = {Bay{}};
        Start(doc);
        doc.bays[0] = {5000, 3, 0, 1, longText, longText, longText};
        Apply(doc);
        const TM::SlotUpdate2 drive = mHistory->GetAddedDrives().at(0);
        if (product == 16) {
            // The extended record: make, firmware and serial at their widths.
            EXPECT_EQ(TM::TextOf(drive.mMake), std::wstring(43, L'x'));
            EXPECT_EQ(TM::TextOf(drive.mSerial), std::wstring(23, L'x'));
            EXPECT_EQ(TM::TextOf(drive.mESAID), L"");
        } else {
            // The basic record: the bay's id and a shorter make; no disk type.
            EXPECT_EQ(TM::TextOf(drive.mMake), std::wstring(32, L'x'));
            EXPECT_EQ(TM::TextOf(drive.mESAID), std::wstring(199, L'x'));
            EXPECT_EQ(TM::TextOf(drive.mSerial), L"");
            EXPECT_EQ(drive.mDiskType, TM::SlotUpdate2::kNoDrive);
        }
        EXPECT_EQ(drive.mMake[43], L'\0');
        EXPECT_EQ(drive.mPhysicalCapacity, 5000u);
    }
}

// --- The 12-hour rule and re-arming -----------------------------------------

TEST_F(AlertHistoryTest, ConditionStillReportedIsMailedAgainAfterTwelveHours)
{
    Doc doc;
    doc.status = 0x2;
    Start(doc);
    EXPECT_EQ(mHistory->peekStatusBit(), Bit(1));
    EXPECT_EQ(mHistory->getStatusBit(), Bit(1));
    EXPECT_EQ(mHistory->GetLastSent(1), kStart);
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);

    for (time_t later : {60, 3600, 43200}) {
        mNow = kStart + later;
        Apply(doc);
        EXPECT_EQ(mHistory->peekStatusBit(), 0u) << later;
        EXPECT_EQ(Pending(), Bit(1));
    }
    mNow = kStart + 43201;
    Apply(doc);
    EXPECT_EQ(mHistory->peekStatusBit(), Bit(1));
    EXPECT_EQ(mHistory->getStatusBit(), Bit(1));
    EXPECT_EQ(mHistory->GetLastSent(1), kStart + 43201);
}

TEST_F(AlertHistoryTest, QuickRearmBitsAreDueAgainAtOnceWhenTheyComeBack)
{
    // Bit 28 stands for "something else is reported" while the bit is gone.
    const uint64_t other = Bit(28);
    struct Case {
        int bit;
        bool dueAgain;
    };
    const Case cases[] = {{4, true},   {6, true},  {9, true},  {20, true},  {21, true},  {22, true}, {23, true},
                          {25, true},  {1, false}, {3, false}, {5, false},  {11, false}, {12, false},
                          {18, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit);
        mNow = kStart;
        Doc doc;
        doc.status = Bit(c.bit);
        Start(doc);
        EXPECT_THAT(TakeAll(), ElementsAre(Bit(c.bit)));

        mNow = kStart + 60;
        doc.status = other;
        Apply(doc);
        TakeAll();

        mNow = kStart + 120;
        doc.status = Bit(c.bit) | other;
        Apply(doc);
        EXPECT_EQ(mHistory->peekStatusBit(), c.dueAgain ? Bit(c.bit) : 0u);
        EXPECT_EQ(Pending() & Bit(c.bit), Bit(c.bit));
    }
}

TEST_F(AlertHistoryTest, StatusZeroClearsTheThresholdsAndQuickBits)
{
    TraceCapture trace(UTrace::kTraceSimple);
    Doc doc;
    doc.bays = {Bay{1000}};
    // Red, yellow, no disks, bad disk, no redundancy, relayout, power, fans,
    // tier: the relayout holds yellow back.
    doc.status = 0x02F00256 | 0x8;
    Start(doc);
    EXPECT_EQ(Pending(), 0x02F00252u | 0x8u);
    TakeAll();
    for (int bit : {1, 3, 4, 6, 9, 20, 21, 22, 23, 25})
        EXPECT_EQ(mHistory->GetLastSent(bit), kStart) << bit;

    mNow = kStart + 10;
    doc.status = 0;
    Apply(doc);
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::ClearOutdatedStatus() - clear all status"));
    // Only the condition that re-arms by age alone stays, still mailed.
    EXPECT_EQ(Pending(), 0x8u);
    EXPECT_EQ(mHistory->GetLastSent(3), kStart);
    for (int bit : {1, 2, 4, 6, 9, 20, 21, 22, 23, 25})
        EXPECT_EQ(mHistory->GetLastSent(bit), 0) << bit;

    // Red is due at once when it comes back.
    doc.status = 0x2;
    Apply(doc);
    EXPECT_EQ(mHistory->peekStatusBit(), Bit(1));
}

TEST_F(AlertHistoryTest, RedWithYellowOffersOnlyRed)
{
    Doc doc;
    doc.status = 0x6;
    Start(doc);
    EXPECT_EQ(Pending(), 0x6u);
    EXPECT_THAT(TakeAll(), ElementsAre(Bit(1)));
    // Yellow stays quiet while red is reported with it.
    mNow = kStart + 43201;
    Apply(doc);
    EXPECT_THAT(TakeAll(), ElementsAre(Bit(1)));
    // Yellow alone (red gone) follows its own time.
    mNow = kStart + 2 * 43201;
    doc.status = 0x4;
    Apply(doc);
    EXPECT_THAT(TakeAll(), ElementsAre(Bit(2)));
}

TEST_F(AlertHistoryTest, RelayoutHoldsTheThresholdsBack)
{
    Doc doc;
    doc.status = 0x204;
    Start(doc);
    EXPECT_EQ(Pending(), 0x200u);
    mNow = kStart + 5;
    Apply(doc);
    EXPECT_EQ(Pending(), 0x200u);
    // With both thresholds only yellow gives way; red then waits beside it.
    doc.status = 0x206;
    Apply(doc);
    EXPECT_EQ(Pending(), 0x202u);
    EXPECT_THAT(TakeAll(), ElementsAre(Bit(1), Bit(9)));
}

// --- Events -----------------------------------------------------------------

TEST_F(AlertHistoryTest, RedundancyChangesRaiseTheirEvents)
{
    TraceCapture trace(UTrace::kTraceSimple);
    Doc doc;
    doc.features = 0x4000;
    doc.states = 0;
    doc.protectedCapacity = 1000;
    Start(doc);
    EXPECT_EQ(Pending(), 0u);

    doc.states = 1;
    doc.protectedCapacity = 800;
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(35));
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::Update() - SDR to DDR transition for device ESA-1"));
    // Taken, it stays pending until its mail withdraws it.
    EXPECT_EQ(mHistory->getStatusBit(), Bit(35));
    EXPECT_EQ(Pending(), Bit(35));
    mHistory->ClearPendingAlertBit(Bit(35));
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(mHistory->GetLastSent(35), 0);

    // Staying dual raises nothing more.
    Apply(doc);
    EXPECT_EQ(Pending(), 0u);

    doc.states = 0;
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(40));
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::Update() - DDR to SDR transition for device ESA-1"));
}

TEST_F(AlertHistoryTest, RelayoutEndIsAnEvent)
{
    struct Case {
        uint64_t during;
        uint64_t after;
        bool complete;
    };
    const Case cases[] = {
        {0x200, 0, true},          // relayout finished
        {0x200, 0x208, true},      // a degraded state ended it
        {0x200, 0x200, false},     // still running
        {0x208, 0, false},         // it was not a plain relayout
        {0x200 | 0x40, 0x40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.during);
        TraceCapture trace(UTrace::kTraceSimple);
        Doc doc;
        doc.status = c.during;
        Start(doc);
        doc.status = c.after;
        Apply(doc);
        EXPECT_EQ((Pending() & Bit(39)) != 0, c.complete);
        EXPECT_EQ(trace.Contains("ESAAlertHistory::Update() - relayout complete for ESA-1"), c.complete);
    }
}

TEST_F(AlertHistoryTest, TransactionalTierNeedsThreeSolidStateAndThreeOtherDrives)
{
    Doc doc;
    doc.product = 16;
    doc.features = 0x4000 | 0x20000000;
    doc.capacityPT = 500;
    doc.bays = {{100, 3, 2}, {100, 4, 3}, {100, 5, 2}, {100, 8, 0}, {100, 3, 1}, {0, 0, 255}};
    Start(doc);
    EXPECT_EQ(Pending(), 0u);

    doc.states = 1;
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(35) | Bit(41));
    EXPECT_EQ(ESAAlertHistory::getSeverityForStatus(Bit(41)), 1u);

    // A third other drive meets the rule, and the bit is withdrawn.
    doc.bays[5] = {100, 3, 0};
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(33) | Bit(35));
    EXPECT_EQ(mHistory->GetLastSent(41), 0);
}

TEST_F(AlertHistoryTest, TransactionalTierRuleWantsCountedDrivesAndASeenPTCapacity)
{
    struct Case {
        uint64_t capacityPT;
        uint8_t fifthDriveStatus;
        bool raised;
    };
    // No PT capacity seen before the change; a fourth drive in a state that
    // does not count; both as the rule wants.
    const Case cases[] = {{0, 3, false}, {500, 2, true}, {500, 3, false}};
    for (const Case& c : cases) {
        Doc doc;
        doc.product = 16;
        doc.features = 0x4000 | 0x20000000;
        doc.capacityPT = c.capacityPT;
        doc.bays = {{100, 3, 2}, {100, 3, 2}, {100, 3, 2}, {100, 3, 0}, {100, 3, 0}, {100, c.fifthDriveStatus, 0}};
        Start(doc);
        doc.states = 1;
        Apply(doc);
        EXPECT_EQ((Pending() & Bit(41)) != 0, c.raised) << c.capacityPT << " " << int(c.fifthDriveStatus);
    }
}

TEST_F(AlertHistoryTest, TakingClearsTheDriveAndRelayoutEventsAndStampsTheRest)
{
    Doc doc;
    doc.features = 0x4000;
    doc.status = 0x200;
    doc.bays = {{1000}, {0}};
    Start(doc);
    TakeAll();

    // One document: a drive goes, another comes, the relayout ends and the
    // unit turns dual, with the red threshold reported.
    mNow = kStart + 30;
    doc.bays = {{0}, {2000}};
    doc.status = 0x2;
    doc.states = 1;
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(1) | Bit(33) | Bit(34) | Bit(35) | Bit(39));
    EXPECT_THAT(TakeAll(), ElementsAre(Bit(1), Bit(33), Bit(34), Bit(35), Bit(39)));
    EXPECT_EQ(Pending(), Bit(1) | Bit(35));
    EXPECT_EQ(mHistory->GetLastSent(1), kStart + 30);
    EXPECT_EQ(mHistory->GetLastSent(35), kStart + 30);
    for (int bit : {33, 34, 39})
        EXPECT_EQ(mHistory->GetLastSent(bit), 0) << bit;
}

TEST_F(AlertHistoryTest, OverrideMarksMailedAndClearRearms)
{
    Doc doc;
    doc.status = 0x8 | 0x10000000;
    Start(doc);
    mNow = kStart + 7;
    mHistory->OverridePendingAlertBit(Bit(3));
    EXPECT_EQ(mHistory->GetLastSent(3), kStart + 7);
    EXPECT_EQ(Pending(), 0x10000008u);
    EXPECT_EQ(mHistory->peekStatusBit(), Bit(28));

    mHistory->ClearPendingAlertBit(Bit(28));
    EXPECT_EQ(Pending(), 0x8u);
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);
    // Bits without a slot change nothing.
    mHistory->ClearPendingAlertBit(0);
    mHistory->OverridePendingAlertBit(Bit(50));
    EXPECT_EQ(Pending(), 0x8u);
}

// --- Volume usage -----------------------------------------------------------

TEST_F(AlertHistoryTest, VolumeUsageOfTheModelsThatReportIt)
{
    for (int product : {9, 12, 32}) {
        SCOPED_TRACE(product);
        Doc doc;
        doc.product = product;
        doc.volumes = {{0, 50, 100}, {1, 96, 100}};
        Start(doc);
        EXPECT_EQ(Pending(), Bit(36));
        EXPECT_EQ(mHistory->GetOverLimitVolume(), L"Volume2 ");
        EXPECT_EQ(mHistory->getStatusBit(), Bit(36));

        // Both over: the "all volumes" bit replaces the single one.
        doc.volumes[0].used = 96;
        Apply(doc);
        EXPECT_EQ(Pending(), Bit(37));
        EXPECT_EQ(mHistory->GetLastSent(36), 0);
        EXPECT_EQ(mHistory->peekStatusBit(), Bit(37));

        // Below again: both bits and their times go.
        doc.volumes[0].used = doc.volumes[1].used = 10;
        Apply(doc);
        EXPECT_EQ(Pending(), 0u);
    }
}

TEST_F(AlertHistoryTest, VolumeUsageRules)
{
    struct Case {
        int product;
        std::vector<Volume> volumes;
        int lunCount;
        uint64_t pending;
        const wchar_t* label;
    };
    const Case cases[] = {
        // A volume without a size is below the limit.
        {9, {{0, 100, 0}, {1, 96, 100}}, -1, Bit(36), L"Volume2 "},
        // 95.5 % rounds to 96; 95.4 % to 95, which is not over.
        {9, {{4, 955, 1000}}, -1, Bit(37), L"Volume5 "},
        {9, {{4, 954, 1000}}, -1, 0, L""},
        // Rows beyond the count are not looked at.
        {12, {{0, 10, 100}, {1, 99, 100}}, 1, 0, L""},
        // The last volume over the limit names the alert.
        {32, {{0, 99, 100}, {2, 10, 100}, {5, 97, 100}}, -1, Bit(36), L"Volume6 "},
        // Other models are not checked.
        {2, {{0, 99, 100}}, -1, 0, L""},
        {16, {{0, 99, 100}}, -1, 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        Doc doc;
        doc.product = c.product;
        doc.volumes = c.volumes;
        doc.lunCount = c.lunCount;
        Start(doc);
        EXPECT_EQ(Pending(), c.pending);
        EXPECT_EQ(mHistory->GetOverLimitVolume(), c.label);
    }
}

TEST_F(AlertHistoryTest, UnitThatMailsItsOwnAlertsIsNotOffered)
{
    TraceCapture trace(UTrace::kTraceSimple);
    Doc doc;
    doc.status = 0x2;
    doc.unitMails = "1";
    Start(doc);
    EXPECT_FALSE(mHistory->IsEmailEnabled());
    EXPECT_EQ(Pending(), Bit(1));
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);
    // Taken all the same, and nothing is handed out.
    EXPECT_EQ(mHistory->getStatusBit(), 0u);
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::getStatusBit() - Bit = 0x0"));
    EXPECT_EQ(mHistory->GetLastSent(1), kStart);

    // The unit hands the mails back: what it already had is not mailed again.
    doc.unitMails = "0";
    Apply(doc);
    EXPECT_TRUE(mHistory->IsEmailEnabled());
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);
    doc.status = 0x6;
    doc.unitMails.reset();
    Apply(doc);
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);
    doc.status = 0x8;
    Apply(doc);
    EXPECT_EQ(mHistory->getStatusBit(), Bit(3));
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::getStatusBit() - Bit = 0x8"));
}

TEST_F(AlertHistoryTest, UnitAlertsOffFollowsTheExtendedFeatures)
{
    Doc doc;
    doc.extFtr = 0x10;
    Start(doc);
    // Without the feature bit that announces "extFtr" it is not read.
    EXPECT_FALSE(mHistory->AreUnitAlertsOff());
    doc.features = 0x80000000;
    doc.extFtr = 0;
    Apply(doc);
    EXPECT_FALSE(mHistory->AreUnitAlertsOff());
    doc.extFtr = 0x10;
    Apply(doc);
    EXPECT_TRUE(mHistory->AreUnitAlertsOff());
    // Once off, it stays off.
    doc.extFtr = 0;
    Apply(doc);
    EXPECT_TRUE(mHistory->AreUnitAlertsOff());
}

// --- One-shot form, missing status, concurrency ----------------------------

TEST_F(AlertHistoryTest, OneShotHistoryHoldsTheLoginAlertAlone)
{
    TM::ESAUpdate update;
    update.mESAID = L"ESA-9";
    TM::SetText(update.mName, L"Office");
    update.mDoubleDegradedCnt = 2;
    update.mRelayoutCount = 3;
    update.mStatus = 0x2;
    ESAAlertHistory history(update, L"iqn.2011-01.com.example:unit.lun0", [this] { return mNow.load(); });
    EXPECT_TRUE(history.IsOneShot());
    EXPECT_EQ(history.GetName(), L"Office");
    EXPECT_EQ(history.GetESAID(), L"");
    EXPECT_EQ(history.GetTargetName(), L"iqn.2011-01.com.example:unit.lun0");
    EXPECT_EQ(history.GetPendingStatus(), Bit(38));
    EXPECT_EQ(history.peekStatusBit(), Bit(38));
    EXPECT_TRUE(history.GetAddedDrives().empty());

    // Documents change nothing.
    Doc doc;
    doc.status = 0x2;
    doc.bays = {{5000}};
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(doc.Xml()));
    EXPECT_EQ(history.Update(document.mRoot), 0);
    EXPECT_EQ(history.GetPendingStatus(), Bit(38));
    EXPECT_EQ(history.GetName(), L"Office");
    EXPECT_EQ(history.getStatusBit(), Bit(38));
}

TEST_F(AlertHistoryTest, DeviceReportingTheLoginBitGoesOnBeingFollowed)
{
    Doc doc;
    doc.status = Bit(38);
    Start(doc);
    EXPECT_EQ(Pending(), Bit(38));
    EXPECT_THAT(TakeAll(), ElementsAre(Bit(38)));
    doc.status = Bit(38) | 0x2;
    doc.name = "Renamed";
    Apply(doc);
    EXPECT_EQ(Pending(), Bit(38) | Bit(1));
    EXPECT_EQ(mHistory->GetName(), L"Renamed");
    EXPECT_THAT(TakeAll(), ElementsAre(Bit(1)));
}

TEST_F(AlertHistoryTest, DocumentWithoutStatusChangesNothing)
{
    TraceCapture trace(UTrace::kTraceCritical);
    Doc doc;
    doc.status = 0x8;
    doc.bays = {{1000}};
    Start(doc);

    doc.status.reset();
    doc.name = "Renamed";
    doc.bays = {{5000}};
    doc.unitMails = "1";
    Apply(doc);
    EXPECT_TRUE(trace.Contains("ESAAlertHistory::Update - Status node for ESA ESA-1 does not exist"));
    EXPECT_EQ(Pending(), 0x8u);
    EXPECT_EQ(mHistory->GetName(), L"Office");
    EXPECT_TRUE(mHistory->IsEmailEnabled());
    EXPECT_THAT(mHistory->GetAddedDrives(), IsEmpty());
}

TEST_F(AlertHistoryTest, UpdateWithAlertsTakesEveryDueBit)
{
    Doc doc;
    doc.bays = {{0}};
    Start(doc);
    doc.status = 0x2 | 0x200000;
    doc.bays = {{4000}};
    std::vector<std::unique_ptr<ESAAlert>> alerts;
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(doc.Xml()));
    EXPECT_EQ(mHistory->Update(document.mRoot, alerts), 0);
    ASSERT_EQ(alerts.size(), 3u);
    const uint64_t bits[] = {Bit(1), Bit(21), Bit(33)};
    const uint32_t severities[] = {0, 1, 2};
    for (size_t i = 0; i < alerts.size(); ++i) {
        EXPECT_EQ(alerts[i]->mESAID, L"ESA-1");
        EXPECT_EQ(alerts[i]->mStatusBit, bits[i]);
        EXPECT_EQ(alerts[i]->mSeverity, severities[i]);
    }
    ESAAlert copy(*alerts[0]);
    copy = *alerts[2];
    EXPECT_EQ(copy.mStatusBit, Bit(33));
    EXPECT_EQ(mHistory->peekStatusBit(), 0u);
}

TEST_F(AlertHistoryTest, DocumentsAndTakesOnTwoThreadsLoseNothing)
{
    // A stress run: a condition reported on every poll and a drive event on
    // every poll, while the mailer takes bits as fast as it can. The
    // condition is taken exactly once (the clock stands still), and the
    // drive events are all taken in the end.
    Doc doc;
    doc.status = 0x8;
    doc.bays = {{1}};
    Start(doc);

    constexpr int kPolls = 1000;
    std::atomic<bool> done{false};
    std::vector<uint64_t> taken;
    std::thread mailer([&] {
        while (!done.load()) {
            if (uint64_t bit = mHistory->getStatusBit())
                taken.push_back(bit);
        }
    });
    std::vector<std::string> documents;
    for (int poll = 0; poll < kPolls; ++poll) {
        doc.bays[0].capacity = 2 + poll;
        documents.push_back(doc.Xml());
    }
    for (const std::string& text : documents) {
        UXMLDocument document;
        ASSERT_TRUE(document.LoadXML(text));
        mHistory->Update(document.mRoot);
    }
    done = true;
    mailer.join();
    for (uint64_t bit : TakeAll())
        taken.push_back(bit);

    size_t conditions = 0;
    size_t drives = 0;
    for (uint64_t bit : taken) {
        conditions += bit == Bit(3);
        drives += bit == Bit(33);
    }
    EXPECT_EQ(conditions, 1u);
    EXPECT_GE(drives, 1u);
    EXPECT_LE(drives, size_t(kPolls));
    EXPECT_EQ(Pending(), 0x8u);
}

}  // namespace
