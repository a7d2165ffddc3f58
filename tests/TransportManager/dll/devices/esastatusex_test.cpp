/*
 * Tests for ESAStatusEx::Update and ESAStatusDocument::Finish. Each test builds a unit's poll as
 * an ESAUpdate document (Document), feeds one or more of these to a single ESAStatusEx in order,
 * and reads back the extended status word and the added/removed drive lists from the returned text
 * (Pass). Because the object keeps state between calls, the first document is a baseline and later
 * documents are judged against it. The final tests check that Finish yields the same text as
 * running Update, re-parsing, AddDeviceType and writing again, with one parse and one write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "TMShared/ESAXML.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/devices/ESAStatusEx.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "tests/common/TraceCapture.h"

namespace {

// Multiplier that moves a value into the upper 32 bits of the 64-bit word, so 0x2 * kHigh is bit
// 33.
constexpr uint64_t kHigh = uint64_t(1) << 32;

// Puts the product ID into the serial as three upper-case hex digits; for example, product 28
// gives "DX1234501C00017".
std::wstring SerialOf(int productID)
{
    // Three digits plus the terminator; swprintf truncates to fit this size.
    wchar_t digits[4];
    swprintf(digits, 4, L"%03X", productID);
    return std::wstring(L"DX12345") + digits + L"00017";
}

// One drive bay as the test writes it; the default Bay{} is an empty bay with zero capacity,
// number and status.
struct Bay {
    uint64_t capacity = 0;
    uint8_t number = 0;
    uint8_t status = 0;
    std::wstring make;
    // Only written for extended products, where it goes into the slot's mDiskType.
    uint8_t diskType = 1;
};

// One poll's worth of unit state, written the way the device writes it: as
// the update document of a record.
struct Poll {
    // The default product 2 is not in ExtendedProduct's list, so bays go to mSlots.
    int product = 2;
    uint64_t status = 0;
    std::vector<Bay> bays;
    uint32_t features = 0;
    // Copied into mFirmwareFeatureStates; RedundancyTransitions switches it between 0 and 1.
    uint64_t states = 0;
    uint64_t totalPT = 0;
    std::vector<std::pair<uint64_t, uint64_t>> luns;  // used, size
    int lunCount = -1;                                // -1: as many as rows
    bool withID = true;
};

// Products whose documents use the extended slot array and the extended serialization; 28 and 34
// are used below.
bool ExtendedProduct(int product)
{
    for (int id : {16, 23, 25, 28, 29, 33, 34})
        if (id == product)
            return true;
    return false;
}

// Builds the document text of one poll: it fills an ESAUpdate, serializes it, then reloads the
// text to write the 64-bit status and, when withID is false, to drop mESAID.
std::wstring Document(const Poll& p)
{
    TM::ESAUpdate u;
    u.mESAID = L"ESA-1";
    TM::SetText(u.mName, L"Unit");
    TM::SetText(u.mSerial, SerialOf(p.product));
    u.mFirmwareFeatures = p.features;
    u.mFirmwareFeatureStates = p.states;
    u.mTotalCapacityPT = p.totalPT;
    bool extended = ExtendedProduct(p.product);
    for (size_t i = 0; i < p.bays.size(); ++i) {
        const Bay& bay = p.bays[i];
        if (extended) {
            TM::SlotUpdate2& slot = u.mSlotsExp[i];
            slot.mPhysicalCapacity = bay.capacity;
            // Half the physical capacity is just a filler value; no test reads it.
            slot.mManagedCapacity = bay.capacity / 2;
            slot.mSlotNumber = bay.number;
            slot.mStatus = bay.status;
            slot.mDiskType = bay.diskType;
            TM::SetText(slot.mMake, bay.make);
        } else {
            TM::SlotUpdate& slot = u.mSlots[i];
            slot.mPhysicalCapacity = bay.capacity;
            slot.mSlotNumber = bay.number;
            slot.mStatus = bay.status;
            TM::SetText(slot.mMake, bay.make);
        }
    }
    // Only one of the two slot counts is nonzero, matching the array that was filled.
    u.mSlotCount = extended ? 0 : static_cast<uint16_t>(p.bays.size());
    u.mSlotCountExp = extended ? static_cast<uint16_t>(p.bays.size()) : 0;
    for (const auto& [used, size] : p.luns) {
        TM::LUNUpdate lun;
        lun.mUsedCapacityOS = used;
        lun.mMaximumLUNSize = size;
        u.mLUNUpdates.push_back(lun);
    }
    // A lunCount smaller than the row count declares fewer LUNs than there are rows; "rows beyond
    // the count" relies on this.
    u.mLUNCount = static_cast<uint16_t>(p.lunCount < 0 ? p.luns.size() : p.lunCount);

    ESAXML xml;
    EXPECT_TRUE(xml.SerializeUpdate(u, extended));
    // The record's status is 32 bits; units with a 64-bit status write it
    // straight into the document.
    UXMLDocument document;
    EXPECT_TRUE(document.LoadXML(xml.GetUTF8XML()));
    // Done after serialization so that status values above 32 bits, such as 0x40 * kHigh + 0x10,
    // reach the device object intact.
    document.mRoot["mStatus"].SetNodeValue64(p.status);
    if (!p.withID)
        document.mRoot.DeleteChild(document.mRoot["mESAID"]);
    std::string text;
    document.GetXML(text);
    return toWideString(text);
}

// What one Update call gave: its return code, the raw output text and the fields parsed from it.
struct Result {
    int rc = 0;
    std::wstring out;
    uint64_t statusEx = 0;
    std::string added;    // markup of "mDrivesAdded", empty when absent
    std::string removed;  // markup of "mDrivesRemoved", empty when absent
};

// Runs one Update on the shared object and parses the output; the EXPECT_TRUE fails the test if
// the output is not XML.
Result Pass(ESAStatusEx& status, const Poll& poll)
{
    Result r;
    r.rc = status.Update(Document(poll), r.out);
    UXMLDocument document;
    EXPECT_TRUE(document.LoadXML(r.out));
    const UXMLNode& root = document.mRoot;
    r.statusEx = root["mStatusEx"].GetNodeUINT64();
    if (root.DoesNodeExist("mDrivesAdded"))
        r.added = root["mDrivesAdded"].GetXMLText();
    if (root.DoesNodeExist("mDrivesRemoved"))
        r.removed = root["mDrivesRemoved"].GetXMLText();
    return r;
}

// Builds the expected markup of a drive list; make is inserted verbatim, so callers pass it
// already escaped, as in "Maker &amp; Co".
std::string DriveList(const char* name, std::vector<std::tuple<int, int, std::string>> drives)
{
    std::string xml = std::string("<") + name + ">";
    for (const auto& [number, status, make] : drives)
        xml += "<mDrive><mSlotNumber>" + std::to_string(number) + "</mSlotNumber><mStatus>" +
               std::to_string(status) + "</mStatus><mDiskManufacturer>" + make + "</mDiskManufacturer></mDrive>";
    return xml + "</" + name + ">";
}

TEST(ESAStatusExTest, FirstDocumentCarriesOnlyTheMaskedStatus)
{
    ESAStatusEx status;
    Poll poll;
    // Masked down to 0x810 in the first word; 2064 below is 0x810 written in decimal.
    poll.status = 0x81000811;
    poll.bays = {{1000, 1, 1, L"Maker"}, Bay{}, {2000, 3, 1, L"Maker"}};
    Result r = Pass(status, poll);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.statusEx, 0x810u);
    EXPECT_EQ(r.added, "");
    EXPECT_EQ(r.removed, "");
    // The elements are appended after everything the document held.
    EXPECT_NE(r.out.find(L"<LoggedinUsername/><mStatusEx>2064</mStatusEx></ESATMUpdate>"), std::wstring::npos)
        << toNarrowString(r.out);
    EXPECT_EQ(status.GetStatusEx(), 0x810u);

    // The low half gathers the status bits of every document.
    poll.status = 0x20;
    // 0x810 | 0x20 = 0x830: a later zero status does not clear bits already gathered.
    EXPECT_EQ(Pass(status, poll).statusEx, 0x830u);
    poll.status = 0;
    EXPECT_EQ(Pass(status, poll).statusEx, 0x830u);
}

TEST(ESAStatusExTest, DriveAddedToAnEmptyBayIsListedUntilTheNextAddition)
{
    ESAStatusEx status;
    Poll poll;
    poll.bays = {{1000, 1, 1, L"Maker"}, Bay{}, Bay{}, Bay{}};
    // The first document only records the bays, so the filled bay 1 is not reported as added.
    EXPECT_EQ(Pass(status, poll).statusEx, 0u);

    poll.bays[2] = {5000, 3, 1, L"Maker & Co"};
    Result r = Pass(status, poll);
    // Bay 3 going from empty to filled sets high bit 0x2 and lists that drive.
    EXPECT_EQ(r.statusEx, 0x2 * kHigh);
    EXPECT_EQ(r.added, DriveList("mDrivesAdded", {{3, 1, "Maker &amp; Co"}}));
    EXPECT_EQ(r.removed, "");

    // A document without changes still carries the list and the bit.
    r = Pass(status, poll);
    EXPECT_EQ(r.statusEx, 0x2 * kHigh);
    EXPECT_EQ(r.added, DriveList("mDrivesAdded", {{3, 1, "Maker &amp; Co"}}));

    // Two bays filled in one document replace the list, in bay order.
    poll.bays[3] = {8000, 4, 2, L"Fourth"};
    poll.bays[1] = {7000, 2, 2, L"Second"};
    r = Pass(status, poll);
    // Bay 4 was filled before bay 2, yet the list comes out with bay 2 first, and bay 3 from the
    // earlier list is dropped.
    EXPECT_EQ(r.added, DriveList("mDrivesAdded", {{2, 2, "Second"}, {4, 2, "Fourth"}}));
}

TEST(ESAStatusExTest, DriveRemovedIsListedWithItsLastData)
{
    ESAStatusEx status;
    Poll poll;
    poll.bays = {{1000, 1, 2, L"Old"}, {2000, 2, 1, L"Kept"}};
    Pass(status, poll);
    poll.bays[0] = {0, 1, 0, L""};
    // Emptying bay 1 sets high bit 0x4 and lists the drive with the status 2 and make "Old" it had
    // before.
    Result r = Pass(status, poll);
    EXPECT_EQ(r.statusEx, 0x4 * kHigh);
    EXPECT_EQ(r.removed, DriveList("mDrivesRemoved", {{1, 2, "Old"}}));
    EXPECT_EQ(r.added, "");

    // The drive coming back adds the other bit and list; both stay.
    poll.bays[0] = {1000, 1, 1, L"New"};
    r = Pass(status, poll);
    // 0x2 | 0x4 = 0x6: the new added list does not clear the earlier removal.
    EXPECT_EQ(r.statusEx, 0x6 * kHigh);
    EXPECT_EQ(r.added, DriveList("mDrivesAdded", {{1, 1, "New"}}));
    EXPECT_EQ(r.removed, DriveList("mDrivesRemoved", {{1, 2, "Old"}}));
}

TEST(ESAStatusExTest, ExtendedSlotModelsKeepTheDocumentsIdForTheirBays)
{
    ESAStatusEx status;
    Poll poll;
    // Product 28 is extended, so the bays travel in mSlotsExp with a disk type, and the added list
    // still reports the same number, status and make.
    poll.product = 28;
    poll.bays = {Bay{}, Bay{}};
    Pass(status, poll);
    poll.bays[1] = {4000, 2, 3, L"Maker", 2};
    Result r = Pass(status, poll);
    EXPECT_EQ(r.statusEx, 0x2 * kHigh);
    EXPECT_EQ(r.added, DriveList("mDrivesAdded", {{2, 3, "Maker"}}));
}

// Each case starts with a new object and a new trace capture, feeds its steps in order and checks
// only the last word, plus whether exactly one transition trace was logged.
TEST(ESAStatusExTest, RedundancyTransitions)
{
    struct Step {
        uint32_t features;
        uint64_t states;
        uint64_t status;
        uint64_t totalPT;
    };
    struct Case {
        const char* what;
        int product;
        std::vector<Bay> bays;
        std::vector<Step> steps;
        uint64_t finalWord;
        const char* trace;
    };
    // Six filled bays whose disk types are 2, 3, 2, 1, 0, 1; the five-bay list leaves out the last
    // one.
    const std::vector<Bay> sixOfTwoKinds = {{100, 1, 3, L"", 2}, {100, 2, 3, L"", 3}, {100, 3, 5, L"", 2},
                                            {100, 4, 4, L"", 1}, {100, 5, 8, L"", 0}, {100, 6, 4, L"", 1}};
    const std::vector<Bay> fiveOfTwoKinds(sixOfTwoKinds.begin(), sixOfTwoKinds.end() - 1);
    const char* kToDual = "ESAStatusEx::Update() - SDR to DDR transition for device ESA-1";
    // With feature 0x4000, states going 0 to 1 gives high 0x8 and the SDR-to-DDR trace, while 1 to
    // 0 gives high 0x100 and the DDR-to-SDR trace. The PT cases on product 28 expect the extra
    // high 0x200 only with five bays and a nonzero totalPT in an earlier document.
    const Case cases[] = {
        {"single to dual", 2, {}, {{0x4000, 0, 0, 0}, {0x4000, 1, 0, 0}}, 0x8 * kHigh,
         "ESAStatusEx::Update() - SDR to DDR transition for device ESA-1"},
        {"dual from the first document", 2, {}, {{0x4000, 1, 0, 0}, {0x4000, 1, 0, 0}}, 0, nullptr},
        {"feature turned off", 2, {}, {{0x4000, 1, 0, 0}, {0x4000, 0, 0, 0}}, 0x100 * kHigh,
         "ESAStatusEx::Update() - DDR to SDR transition for device ESA-1"},
        // Both sides are judged on the low half after this document's bits
        // joined it: a degraded bit alone is no transition.
        {"degraded", 2, {}, {{0x4000, 1, 0, 0}, {0x4000, 1, 0x800, 0}}, 0x800, nullptr},
        {"feature bit missing", 2, {}, {{0, 0, 0, 0}, {0, 1, 0, 0}}, 0, nullptr},
        {"PT on both sides", 28, fiveOfTwoKinds, {{0x20004000, 0, 0, 1000}, {0x20004000, 1, 0, 1000}},
         0x208 * kHigh, kToDual},
        {"PT capacity only in the new document", 28, fiveOfTwoKinds,
         {{0x20004000, 0, 0, 0}, {0x20004000, 1, 0, 1000}}, 0x8 * kHigh, kToDual},
        {"PT with three drives of each kind", 28, sixOfTwoKinds,
         {{0x20004000, 0, 0, 1000}, {0x20004000, 1, 0, 1000}}, 0x8 * kHigh, kToDual},
        {"PT seen once stays", 28, fiveOfTwoKinds,
         {{0x20004000, 0, 0, 1000}, {0x20004000, 0, 0, 0}, {0x20004000, 1, 0, 0}}, 0x208 * kHigh, kToDual},
    };
    for (const Case& c : cases) {
        // Created inside the loop so that each case counts only its own traces.
        TraceCapture capture(UTrace::kTraceSimple);
        ESAStatusEx status;
        Result r;
        for (const Step& step : c.steps) {
            Poll poll;
            poll.product = c.product;
            poll.bays = c.bays;
            poll.features = step.features;
            poll.states = step.states;
            poll.status = step.status;
            poll.totalPT = step.totalPT;
            r = Pass(status, poll);
        }
        EXPECT_EQ(r.statusEx, c.finalWord) << c.what;
        if (c.trace) {
            EXPECT_EQ(capture.Count(c.trace), 1u) << c.what;
        } else {
            EXPECT_FALSE(capture.Contains("transition for device")) << c.what;
        }
    }
}

TEST(ESAStatusExTest, RelayoutCompleteWhenADegradedBitJoinsTheRelayoutBit)
{
    // Status 0x200 alone, sent twice, does not count as relayout complete.
    TraceCapture capture(UTrace::kTraceSimple);
    ESAStatusEx status;
    Poll poll;
    poll.status = 0x200;
    EXPECT_EQ(Pass(status, poll).statusEx, 0x200u);
    EXPECT_EQ(Pass(status, poll).statusEx, 0x200u);
    EXPECT_FALSE(capture.Contains("relayout complete"));

    poll.status = 0x40000;
    // Adding low 0x40000 to the gathered 0x200 gives 0x40200, together with high 0x80 and a single
    // "relayout complete" trace.
    EXPECT_EQ(Pass(status, poll).statusEx, 0x80 * kHigh + 0x40200);
    EXPECT_EQ(capture.Count("ESAStatusEx::Update() - relayout complete for ESA-1"), 1u);
    // The watched bits are no longer the relayout bit alone: no repeat.
    Pass(status, poll);
    EXPECT_EQ(capture.Count("relayout complete"), 1u);
}

// Each case first produces a drive-added word (high 0x2), then sends a status with the relayout
// bit 0x200.
TEST(ESAStatusExTest, RelayoutBitClearsTheDriveBitsAndTheEvents)
{
    struct Case {
        uint64_t status;
        uint64_t word;
    };
    // Low bit 0x4 goes first; 0x2 only when 0x4 is not there.
    for (const Case& c : {Case{0x204, 0x200}, Case{0x202, 0x200}, Case{0x206, 0x202}, Case{0x200, 0x2 * kHigh + 0x200},
                          Case{0x4, 0x2 * kHigh + 0x4}}) {
        ESAStatusEx status;
        Poll poll;
        poll.bays = {Bay{}};
        Pass(status, poll);
        poll.bays = {{1000, 1, 1, L"Maker"}};
        EXPECT_EQ(Pass(status, poll).statusEx, 0x2 * kHigh);
        poll.status = c.status;
        EXPECT_EQ(Pass(status, poll).statusEx, c.word) << std::hex << c.status;
    }
}

// On products 9, 12 and 32 the table expects high 0x20 when every counted LUN is above 95 %, high
// 0x10 when only some are, and nothing on products 2 and 28.
TEST(ESAStatusExTest, LunUsageAboveNinetyFivePercentOnItsModels)
{
    struct Case {
        const char* what;
        int product;
        std::vector<std::pair<uint64_t, uint64_t>> luns;
        int lunCount;
        uint64_t high;
    };
    const uint64_t max = UINT64_MAX;
    // Rounding: 955/1000 = 95.5 % counts as over and 954/1000 does not; UINT64_MAX used and size
    // gives 0x20, so the ratio does not overflow.
    const Case cases[] = {
        {"96 % of the only LUN", 9, {{96, 100}}, -1, 0x20},
        {"95 % is not over", 9, {{95, 100}}, -1, 0},
        {"95.5 % rounds up", 12, {{955, 1000}}, -1, 0x20},
        {"95.4 % rounds down", 12, {{954, 1000}}, -1, 0},
        {"one of two over", 32, {{96, 100}, {50, 100}}, -1, 0x10},
        {"the later of two over", 32, {{50, 100}, {99, 100}}, -1, 0x10},
        {"both over", 9, {{96, 100}, {100, 100}}, -1, 0x20},
        {"size 0 is not over", 9, {{96, 0}, {96, 100}}, -1, 0x10},
        {"rows beyond the count", 9, {{50, 100}, {99, 100}}, 1, 0},
        {"no rows", 9, {}, -1, 0},
        {"largest numbers", 9, {{max, max}}, -1, 0x20},
        {"other model", 2, {{100, 100}}, -1, 0},
        {"other model with LUN rows over", 28, {{100, 100}}, -1, 0},
    };
    for (const Case& c : cases) {
        ESAStatusEx status;
        Poll poll;
        poll.product = c.product;
        poll.luns = c.luns;
        poll.lunCount = c.lunCount;
        EXPECT_EQ(Pass(status, poll).statusEx, c.high * kHigh) << c.what;
    }
}

// Once the word holds high bit 0x40, later documents leave it unchanged: the new low 0x20 and the
// drive added in bay 1 are ignored.
TEST(ESAStatusExTest, FreezingBitKeepsTheWord)
{
    ESAStatusEx status;
    Poll poll;
    poll.status = 0x40 * kHigh + 0x10;
    poll.bays = {Bay{}};
    EXPECT_EQ(Pass(status, poll).statusEx, 0x40 * kHigh + 0x10);

    poll.status = 0x20;
    poll.bays = {{1000, 1, 1, L"Maker"}};
    Result r = Pass(status, poll);
    EXPECT_EQ(r.statusEx, 0x40 * kHigh + 0x10);
    EXPECT_EQ(r.added, "");

    // Only the bits 0x360 of the high status half are taken.
    ESAStatusEx other;
    poll.status = 0x1B3 * kHigh;
    // 0x1B3 & 0x360 = 0x120, so only those bits of the status's upper half reach the word.
    EXPECT_EQ(Pass(other, poll).statusEx, 0x120 * kHigh);
}

// Text that does not parse returns -1, replaces out with the input and leaves the word at 0.
TEST(ESAStatusExTest, UnparsableTextComesBackUnchanged)
{
    ESAStatusEx status;
    for (const std::wstring& text : {std::wstring(L"<ESATMUpdate><mStatus>1"), std::wstring(L""),
                                     std::wstring(L"not xml at all")}) {
        std::wstring out = L"previous";
        EXPECT_EQ(status.Update(text, out), -1);
        EXPECT_EQ(out, text);
    }
    EXPECT_EQ(status.GetStatusEx(), 0u);
}

TEST(ESAStatusExTest, DocumentWithoutStatusGetsTheUnchangedWord)
{
    ESAStatusEx status;
    Poll poll;
    poll.status = 0x10;
    poll.bays = {Bay{}};
    Pass(status, poll);
    poll.bays = {{1000, 1, 1, L"Maker"}};
    Pass(status, poll);

    TraceCapture capture(UTrace::kTraceCritical);
    std::wstring out;
    // A document with an ID but no mStatus returns 0. The earlier word and added list are written
    // back into it, and a critical trace is logged.
    EXPECT_EQ(status.Update(L"<ESATMUpdate><mESAID>ESA-1</mESAID></ESATMUpdate>", out), 0);
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(out));
    const UXMLNode& root = document.mRoot;
    EXPECT_EQ(root["mStatusEx"].GetNodeUINT64(), 0x2 * kHigh + 0x10);
    EXPECT_EQ(root["mDrivesAdded"].GetXMLText(), DriveList("mDrivesAdded", {{1, 1, "Maker"}}));
    EXPECT_THAT(capture.Messages(),
                testing::Contains("ESAStatusEx::Update - Status node for ESA ESA-1 does not exist"));
}

// Initialization is traced with the unit's name and ID: the ID-less first document logs an empty
// ID, and the second, with ESA-1, initializes again.
TEST(ESAStatusExTest, DocumentWithoutIdLeavesTheNextOneToInitialize)
{
    TraceCapture capture(UTrace::kTraceFunction);
    ESAStatusEx status;
    Poll poll;
    poll.withID = false;
    poll.bays = {{1000, 1, 1, L"Maker"}};
    Pass(status, poll);
    // Initialized again from this document: the empty bay is its starting
    // point, not a removal.
    poll.withID = true;
    poll.bays = {Bay{}};
    // The filled bay from the first document is not compared, so emptying it sets no removal bit.
    EXPECT_EQ(Pass(status, poll).statusEx, 0u);
    EXPECT_EQ(capture.Count("ESAStatusEx::ESAStatusEx - ESA = Unit.  ID = "), 2u);
    EXPECT_EQ(capture.Count("ESAStatusEx::ESAStatusEx - ESA = Unit.  ID = ESA-1"), 1u);
    EXPECT_TRUE(capture.Contains("ESAStatusEx::Update - ESA ID = ESA-1 - Enter"));
    // A third document is not an initialization.
    Pass(status, poll);
    EXPECT_EQ(capture.Count("ESAStatusEx::ESAStatusEx - ESA ="), 2u);
}

// ---------------------------------------------------------------- the finished document

// What a poll's document used to become on its way to the listeners: the
// extended status folded into a text, that text parsed again to add the type
// and model, and written once more.
std::string ByTheOldRoad(ESAStatusEx& status, const std::wstring& xml)
{
    std::wstring folded;
    status.Update(xml, folded);
    UXMLDocument document;
    if (!document.LoadXML(toNarrowString(folded)))
        return toNarrowString(folded);
    ESAStatusDocument::AddDeviceType(document.mRoot);
    std::string typed;
    document.GetXML(typed);
    return typed;
}

TEST(ESAStatusDocumentTest, TheFinishedDocumentIsTheTextTheListenersAlwaysGot)
{
    // The first text has its own mDeviceType and mStatusEx, escapes and a carriage return; the
    // second has a declaration, whitespace and neither an ID nor a status.
    const std::wstring written[] = {
        // Carriage returns, blank texts, escapes, a unit's own type elements.
        L"<ESATMUpdate><mESAID>ESA-2</mESAID><mSerial>DX0000001A00001</mSerial><mName> </mName>"
        L"<mNote>a&#13;b &amp; &lt;c&gt;</mNote><mDeviceType>2</mDeviceType><mStatusEx>9</mStatusEx>"
        L"<mConnectionType>3</mConnectionType><mEmpty></mEmpty><mStatus>1</mStatus></ESATMUpdate>",
        L"<?xml version=\"1.0\"?>\n<ESATMUpdate>\n  <mSerial>t000000900001</mSerial>\n</ESATMUpdate>\n",
    };
    // Product 34 is extended and 2 is not; each runs three polls through two separate objects, one
    // for Finish and one for the reference path, so both see the same history.
    for (int product : {2, 34}) {
        SCOPED_TRACE(product);
        ESAStatusEx finished;
        ESAStatusEx old;
        Poll poll;
        poll.product = product;
        poll.bays = {{1000, 1, 2, L"Old"}, Bay{}, Bay{}};
        std::vector<Poll> polls{poll};
        // A drive whose make is empty arrives, and one goes.
        poll.bays[1] = {2000, 2, 1, L""};
        polls.push_back(poll);
        poll.bays[0] = Bay{};
        polls.push_back(poll);
        for (const Poll& p : polls) {
            const std::wstring xml = Document(p);
            const std::shared_ptr<const TM::StatusDocument> document = ESAStatusDocument::Finish(xml, finished);
            ASSERT_TRUE(document->IsParsed());
            // The text must match the reference byte for byte, and both objects must end with the
            // same word.
            EXPECT_EQ(document->Text(), ByTheOldRoad(old, xml));
            EXPECT_EQ(finished.GetStatusEx(), old.GetStatusEx());
            // The tree is the one the text was written from.
            UXMLDocument reread;
            ASSERT_TRUE(reread.LoadXML(document->Text()));
            EXPECT_EQ(reread.mRoot.GetXMLText(), document->Root().GetXMLText());
        }
        // The empty make of the drive added in the second poll is expected as a self-closing
        // element.
        EXPECT_THAT(ESAStatusDocument::Finish(Document(poll), finished)->Text(),
                    testing::HasSubstr("<mDiskManufacturer/>"));
    }
    for (const std::wstring& xml : written) {
        ESAStatusEx finished;
        ESAStatusEx old;
        const std::shared_ptr<const TM::StatusDocument> document = ESAStatusDocument::Finish(xml, finished);
        ASSERT_TRUE(document->IsParsed());
        EXPECT_EQ(document->Text(), ByTheOldRoad(old, xml));
    }
}

TEST(ESAStatusDocumentTest, FinishingParsesAndWritesOnceAndPassesAnUnparsableTextOnAsItIs)
{
    ESAStatusEx status;
    Poll poll;
    poll.bays = {{1000, 1, 1, L"Maker"}};
    const std::wstring xml = Document(poll);
    // Counters are read as differences because earlier parses on this thread, including
    // Document's, are already counted.
    const uint64_t parses = UXMLDocument::ParsesOnThisThread();
    const uint64_t writes = UXMLDocument::WritesOnThisThread();
    const std::shared_ptr<const TM::StatusDocument> document = ESAStatusDocument::Finish(xml, status);
    EXPECT_EQ(UXMLDocument::ParsesOnThisThread() - parses, 1u);
    EXPECT_EQ(UXMLDocument::WritesOnThisThread() - writes, 1u);
    // The default product 2 puts "002" into the serial, and the model is expected to be entry 2 of
    // kModelNames.
    EXPECT_EQ(document->Root()["mModel"].GetNodeText(), ProductModels::kModelNames[2]);
    EXPECT_EQ(document->Root()["mStatusEx"].GetNodeText(), "0");

    for (const std::wstring& text : {std::wstring(L"<ESATMUpdate><mStatus>1"), std::wstring(L"not \u00e9 xml")}) {
        const std::shared_ptr<const TM::StatusDocument> refused = ESAStatusDocument::Finish(text, status);
        EXPECT_FALSE(refused->IsParsed());
        EXPECT_FALSE(refused->Root().IsValid());
        // An unparsable text is passed on as toNarrowString of the input, with no valid root.
        EXPECT_EQ(refused->Text(), toNarrowString(text));
    }
}

// Index of the lowest set bit, or -1 for zero: 0x208 * kHigh has bit 3 + 32 = 35 as its lowest.
TEST(ESAStatusExTest, LowestSetBit)
{
    EXPECT_EQ(ESAStatusEx::bitToUnsignedInt(0), -1);
    EXPECT_EQ(ESAStatusEx::bitToUnsignedInt(1), 0);
    EXPECT_EQ(ESAStatusEx::bitToUnsignedInt(0x208 * kHigh), 35);
    EXPECT_EQ(ESAStatusEx::bitToUnsignedInt(uint64_t(1) << 63), 63);
}

}  // namespace
