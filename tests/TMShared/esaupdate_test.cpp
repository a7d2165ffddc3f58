/*
 * Tests how TM::ESAUpdate decides equality, how its row types (LUNUpdate, SlotUpdate, SlotUpdate2)
 * copy, and how the text helpers SetText, TextOf, TextLength and FixedText store and read
 * characters. Row and Record build a fixed baseline record. The table tests change one field on a
 * fresh copy of that baseline, then check whether == and != see the change. Record leaves the slot
 * counts at zero, because the slot tests show that a nonzero slot count makes two separate records
 * unequal, and the field tables could not work then. The copy tests check that copies are deep and
 * that some texts lose their last place when copied.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "TMShared/ESAUpdate.h"

namespace {

// Builds a LUN row whose texts and id depend on lun, so Row(0) and Row(1) differ (Row(1) gets
// mUniqueLUNID 101 and the name "Volume 1"). The row has two host names and two host addresses, so
// the host-list test can drop an entry from each list.
TM::LUNUpdate Row(uint8_t lun)
{
    TM::LUNUpdate row;
    row.mLUN = lun;
    // The sum is an int, so the cast is needed; for any uint8_t lun the result is at most 355,
    // which fits in 16 bits.
    row.mUniqueLUNID = static_cast<uint16_t>(100 + lun);
    row.mTargetName = L"iqn.2004-01.com.example:lun" + std::to_wstring(lun);
    row.mLUNName = L"Volume " + std::to_wstring(lun);
    row.mMaximumLUNSize = 1000000;
    row.mHostName = {L"host-a", L"host-b"};
    row.mHostIP = {0x0A000001, 0x0A000002};
    row.mFlags = 1;
    row.mPartitionCount = 1;
    row.mPartitionType = 2;
    row.mPartitionFormat = 3;
    row.mShareState = 4;
    row.mNextAvailableID = 5;
    row.mUsedCapacityOS = 600;
    row.mInitiatorCount = 2;
    row.mLoggedInState = 1;
    // The flag starts true so that the row table's case, which sets it to false, is a real change.
    row.mExtraInitatorInfo = true;
    return row;
}

// A record without slot rows, so that equal fields give equal records.
TM::ESAUpdate Record()
{
    TM::ESAUpdate u;
    TM::SetText(u.mESAUpdateSignature, L"ESAINFO");
    u.mESAUpdateVersion = 1;
    u.mESAUpdateSize = 29172;
    u.mESAID = L"ESA-1";
    // The changed case for this field alters only the last digit, and that still counts as no
    // difference, because the serial is not compared.
    TM::SetText(u.mSerial, L"DX1234500900001");
    TM::SetText(u.mName, L"Unit");
    TM::SetText(u.mVersion, L"1.0");
    TM::SetText(u.mReleaseDate, L"today");
    TM::SetText(u.mArch, L"arm");
    TM::SetText(u.mMovraName, L"Short");
    // The count matches the two rows, so a third row pushed by the field table lies beyond the
    // count, where the walk does not look.
    u.mLUNCount = 2;
    u.mLUNUpdates = {Row(0), Row(1)};
    return u;
}

// One case of the field table: field labels a failure, change edits a fresh Record in place, and
// compared says whether != must report the edit.
struct FieldCase {
    const char* field;
    std::function<void(TM::ESAUpdate&)> change;
    bool compared;
};

// Each entry holds a value that differs from Record's, for example mDiskPackStatus = 0, since the
// default is 1. The false entries cover the fields that the operators skip.
TEST(ESAUpdateTest, ChangeTestComparesExactlyItsFields)
{
    const FieldCase cases[] = {
        {"mESAID", [](TM::ESAUpdate& u) { u.mESAID = L"ESA-2"; }, true},
        {"mStatus", [](TM::ESAUpdate& u) { u.mStatus = 1; }, true},
        {"mUsedCapacityProtected", [](TM::ESAUpdate& u) { u.mUsedCapacityProtected = 1; }, true},
        {"mFreeCapacityProtected", [](TM::ESAUpdate& u) { u.mFreeCapacityProtected = 1; }, true},
        {"mTotalCapacityProtected", [](TM::ESAUpdate& u) { u.mTotalCapacityProtected = 1; }, true},
        {"mTotalCapacityPT", [](TM::ESAUpdate& u) { u.mTotalCapacityPT = 1; }, true},
        {"mUsedCapacityPT", [](TM::ESAUpdate& u) { u.mUsedCapacityPT = 1; }, true},
        {"mTotalCapacityUnprotected", [](TM::ESAUpdate& u) { u.mTotalCapacityUnprotected = 1; }, true},
        {"mRelayoutCount", [](TM::ESAUpdate& u) { u.mRelayoutCount = 1; }, true},
        {"mDoubleDegradedCnt", [](TM::ESAUpdate& u) { u.mDoubleDegradedCnt = 1; }, true},
        {"mESAUpdateVersion", [](TM::ESAUpdate& u) { u.mESAUpdateVersion = 2; }, true},
        {"mName", [](TM::ESAUpdate& u) { TM::SetText(u.mName, L"Other"); }, true},
        {"mVersion", [](TM::ESAUpdate& u) { TM::SetText(u.mVersion, L"1.1"); }, true},
        {"mReleaseDate", [](TM::ESAUpdate& u) { TM::SetText(u.mReleaseDate, L"later"); }, true},
        {"mFirmwareTestFeatures", [](TM::ESAUpdate& u) { u.mFirmwareTestFeatures = 2; }, true},
        {"mFirmwareTestState", [](TM::ESAUpdate& u) { u.mFirmwareTestState = 1; }, true},
        {"mFirmwareTestValue", [](TM::ESAUpdate& u) { u.mFirmwareTestValue = 1; }, true},
        {"extFtr", [](TM::ESAUpdate& u) { u.mExtFtr = 2; }, true},
        {"mYellowThreshold", [](TM::ESAUpdate& u) { u.mYellowThreshold = 1; }, true},
        {"mRedThreshold", [](TM::ESAUpdate& u) { u.mRedThreshold = 1; }, true},
        {"mRealTimeIntegrityChecking", [](TM::ESAUpdate& u) { u.mRealTimeIntegrityChecking = 1; }, true},
        {"mLUNCount", [](TM::ESAUpdate& u) { u.mLUNCount = 1; }, true},
        {"mMovraName", [](TM::ESAUpdate& u) { TM::SetText(u.mMovraName, L"Shorter"); }, true},
        {"mConnectionType", [](TM::ESAUpdate& u) { u.mConnectionType = 4; }, true},
        {"mFirmwareFeatureStates", [](TM::ESAUpdate& u) { u.mFirmwareFeatureStates = 1; }, true},
        {"mDiskPackStatus", [](TM::ESAUpdate& u) { u.mDiskPackStatus = 0; }, true},
        {"mDiskPackID", [](TM::ESAUpdate& u) { u.mDiskPackID = 1; }, true},
        {"LoggedinUsername", [](TM::ESAUpdate& u) { u.mLoggedinUsername = L"admin"; }, true},
        {"LUN row", [](TM::ESAUpdate& u) { u.mLUNUpdates[1].mLUNName = L"Renamed"; }, true},

        {"mESAUpdateSignature", [](TM::ESAUpdate& u) { TM::SetText(u.mESAUpdateSignature, L"OTHER"); }, false},
        {"mESAUpdateSize", [](TM::ESAUpdate& u) { u.mESAUpdateSize = 1; }, false},
        {"mSerial", [](TM::ESAUpdate& u) { TM::SetText(u.mSerial, L"DX1234500900002"); }, false},
        {"mArch", [](TM::ESAUpdate& u) { TM::SetText(u.mArch, L"x86"); }, false},
        {"product version", [](TM::ESAUpdate& u) { u.mProductVersion[0] = 'v'; }, false},
        {"mFirmwareFeatures", [](TM::ESAUpdate& u) { u.mFirmwareFeatures = 0x4000; }, false},
        {"mLatestUELGenNumber", [](TM::ESAUpdate& u) { u.mLatestUELGenNumber = 9; }, false},
        {"mUsedCapacityOS", [](TM::ESAUpdate& u) { u.mUsedCapacityOS = 9; }, false},
        {"mUseUnprotectedCapacity", [](TM::ESAUpdate& u) { u.mUseUnprotectedCapacity = 1; }, false},
        {"mStoredFirmwareTestState", [](TM::ESAUpdate& u) { u.mStoredFirmwareTestState = 1; }, false},
        {"mStoredFirmwareTestValue", [](TM::ESAUpdate& u) { u.mStoredFirmwareTestValue = 1; }, false},
        {"mMaxLUNs", [](TM::ESAUpdate& u) { u.mMaxLUNs = 64; }, false},
        {"mSledName", [](TM::ESAUpdate& u) { TM::SetText(u.mSledName, L"sled"); }, false},
        {"mSledVersion", [](TM::ESAUpdate& u) { TM::SetText(u.mSledVersion, L"2"); }, false},
        {"mSledStatus", [](TM::ESAUpdate& u) { u.mSledStatus = 1; }, false},
        {"mSledSerial", [](TM::ESAUpdate& u) { u.mSledSerial[0] = 'S'; }, false},
        // Rows beyond the LUN count are not looked at.
        {"row beyond the count", [](TM::ESAUpdate& u) { u.mLUNUpdates.push_back(Row(2)); }, false},
    };
    const TM::ESAUpdate base = Record();
    // Two separately built records must be equal first; otherwise every case would see a
    // difference, and the false entries would fail for the wrong reason.
    ASSERT_TRUE(base == Record());
    for (const FieldCase& c : cases) {
        // Each case starts from a new record, so earlier edits never carry over.
        TM::ESAUpdate changed = Record();
        c.change(changed);
        // Both argument orders are checked, so a one-sided comparison of these fields would show
        // up.
        EXPECT_EQ(base != changed, c.compared) << c.field;
        EXPECT_EQ(changed != base, c.compared) << c.field;
    }
}

// A nonzero slot count makes a record unequal even to an exact copy of itself. It stays equal to
// itself when both sides are the same object.
TEST(ESAUpdateTest, RecordsWithSlotRowsNeverCompareEqual)
{
    TM::ESAUpdate basic = Record();
    basic.mSlotCount = 1;
    // The right side is a temporary copy, a separate object with the same contents.
    EXPECT_FALSE(basic == TM::ESAUpdate(basic));
    EXPECT_TRUE(basic == basic);

    TM::ESAUpdate extended = Record();
    // The extended count has the same effect as the basic one.
    extended.mSlotCountExp = 3;
    EXPECT_FALSE(extended == TM::ESAUpdate(extended));

    // Without slot rows the slot data itself is not looked at.
    TM::ESAUpdate a = Record();
    TM::ESAUpdate b = Record();
    // The slot data is changed while both counts stay zero, and the records still compare equal.
    b.mSlots[0].mStatus = 9;
    b.mSlotsExp[0].mStatus = 9;
    EXPECT_TRUE(a == b);
}

TEST(ESAUpdateTest, LUNWalkStaysWithinBothLists)
{
    // A count above both lists: the rows there are compared, then the walk
    // ends.
    TM::ESAUpdate a = Record();
    // The count of 5 is above the two rows in each list. The copy is equal, and a change in row 1
    // is still found, so the walk compares the rows both lists have and then stops.
    a.mLUNCount = 5;
    TM::ESAUpdate b = a;
    EXPECT_TRUE(a == b);
    b.mLUNUpdates[1].mFlags = 7;
    EXPECT_FALSE(a == b);

    // A row that only one record has is a difference, in either direction.
    TM::ESAUpdate shorter = a;
    // With one row against two, the missing second row is a difference whichever record is on the
    // left.
    shorter.mLUNUpdates.pop_back();
    EXPECT_FALSE(a == shorter);
    EXPECT_FALSE(shorter == a);

    TM::ESAUpdate empty = a;
    empty.mLUNUpdates.clear();
    // An empty list against a full one differs. Two empty lists are equal even though the count
    // still says 5.
    EXPECT_FALSE(empty == a);
    TM::ESAUpdate alsoEmpty = empty;
    EXPECT_TRUE(empty == alsoEmpty);
}

// One case of the row table, compared with LUNUpdate's own != rather than through a record.
struct RowCase {
    const char* field;
    std::function<void(TM::LUNUpdate&)> change;
    bool compared;
};

TEST(ESAUpdateTest, LUNRowChangeTest)
{
    // mTargetName is the only row field whose change goes unseen. Each host list is checked with
    // an edit at one position.
    const RowCase cases[] = {
        {"mLUNName", [](TM::LUNUpdate& r) { r.mLUNName = L"x"; }, true},
        {"mLUN", [](TM::LUNUpdate& r) { r.mLUN = 9; }, true},
        {"mUniqueLUNID", [](TM::LUNUpdate& r) { r.mUniqueLUNID = 9; }, true},
        {"mMaximumLUNSize", [](TM::LUNUpdate& r) { r.mMaximumLUNSize = 9; }, true},
        {"mFlags", [](TM::LUNUpdate& r) { r.mFlags = 9; }, true},
        {"mPartitionCount", [](TM::LUNUpdate& r) { r.mPartitionCount = 9; }, true},
        {"mPartitionType", [](TM::LUNUpdate& r) { r.mPartitionType = 9; }, true},
        {"mPartitionFormat", [](TM::LUNUpdate& r) { r.mPartitionFormat = 32; }, true},
        {"mNextAvailableID", [](TM::LUNUpdate& r) { r.mNextAvailableID = 9; }, true},
        {"mShareState", [](TM::LUNUpdate& r) { r.mShareState = 9; }, true},
        {"mUsedCapacityOS", [](TM::LUNUpdate& r) { r.mUsedCapacityOS = 9; }, true},
        {"mInitiatorCount", [](TM::LUNUpdate& r) { r.mInitiatorCount = 9; }, true},
        {"mLoggedInState", [](TM::LUNUpdate& r) { r.mLoggedInState = -1; }, true},
        {"ExtraInitatorInfo", [](TM::LUNUpdate& r) { r.mExtraInitatorInfo = false; }, true},
        {"mHostIP entry", [](TM::LUNUpdate& r) { r.mHostIP[1] = 9; }, true},
        {"mHostName entry", [](TM::LUNUpdate& r) { r.mHostName[0] = L"host-z"; }, true},
        {"mTargetName", [](TM::LUNUpdate& r) { r.mTargetName = L"iqn.other"; }, false},
    };
    // Each case edits a fresh Row(0) and compares it with an unchanged one.
    const TM::LUNUpdate base = Row(0);
    for (const RowCase& c : cases) {
        TM::LUNUpdate changed = Row(0);
        c.change(changed);
        EXPECT_EQ(base != changed, c.compared) << c.field;
    }

    // The host lists are walked over this row's entries: a position the other
    // row lacks differs, extra entries in the other row are not looked at.
    TM::LUNUpdate fewer = Row(0);
    // fewer keeps one host name and one address. Walked from fewer's side, its single position
    // matches base, so the result is equal. Walked from base's side, position 1 is missing in
    // fewer, so the result is unequal.
    fewer.mHostIP.pop_back();
    fewer.mHostName.pop_back();
    EXPECT_TRUE(fewer == base);
    EXPECT_FALSE(base == fewer);
}

TEST(ESAUpdateTest, DefaultRecordAndCopies)
{
    TM::ESAUpdate u;
    // A default record starts with mDiskPackStatus 1 and mDiskType 255 in every extended slot. The
    // basic slot capacity, the slot count and the LUN list start at zero or empty.
    EXPECT_EQ(u.mDiskPackStatus, 1u);
    for (const TM::SlotUpdate2& slot : u.mSlotsExp)
        EXPECT_EQ(slot.mDiskType, 255);
    EXPECT_EQ(u.mSlots[0].mPhysicalCapacity, 0u);
    EXPECT_EQ(u.mSlotCount, 0);
    EXPECT_TRUE(u.mLUNUpdates.empty());

    // A copy is deep: changing it leaves the original as it was.
    TM::ESAUpdate original = Record();
    // The copy is changed in a nested host-name vector and in a slot text; the original keeps
    // "host-a" and an empty mMake.
    TM::ESAUpdate copy = original;
    copy.mLUNUpdates[0].mHostName[0] = L"changed";
    TM::SetText(copy.mSlots[0].mMake, L"Q");
    EXPECT_EQ(original.mLUNUpdates[0].mHostName[0], L"host-a");
    EXPECT_EQ(original.mSlots[0].mMake[0], L'\0');

    // Slot copies end every basic text, and the extended row's id, with a
    // zero even when the source filled the array.
    TM::SlotUpdate full;
    // 33 Ms go into mMake and 17 Xs into mModel. After copy assignment the copy reads 32 and 16,
    // one place fewer.
    full.mMake.Assign(std::wstring(33, L'M'));
    full.mModel.Assign(std::wstring(17, L'X'));
    TM::SlotUpdate slot;
    slot = full;
    EXPECT_EQ(TM::TextOf(slot.mMake), std::wstring(32, L'M'));
    EXPECT_EQ(TM::TextOf(slot.mModel), std::wstring(16, L'X'));

    TM::SlotUpdate2 full2;
    // The extended row's 200-character id comes over as 199 characters, while its numeric fields
    // copy unchanged.
    full2.mESAID.Assign(std::wstring(200, L'E'));
    full2.mSpare = 7;
    full2.mManagedCapacity = 5;
    TM::SlotUpdate2 slot2;
    slot2 = full2;
    EXPECT_EQ(TM::TextOf(slot2.mESAID), std::wstring(199, L'E'));
    EXPECT_EQ(slot2.mSpare, 7);
    EXPECT_EQ(slot2.mManagedCapacity, 5u);
}

TEST(ESAUpdateTest, SetTextCutsToTheArrayAndTheLimit)
{
    // Five places hold at most four characters plus the zero, so "abcdefgh" reads as "abcd". A
    // limit of 2 keeps "ab", and the last place stays zero.
    wchar_t text[5];
    TM::SetText(text, L"abcdefgh");
    EXPECT_EQ(TM::TextOf(text), L"abcd");
    TM::SetText(text, L"abcdefgh", 2);
    EXPECT_EQ(TM::TextOf(text), L"ab");
    EXPECT_EQ(text[4], L'\0');
    // The zero inside the source ends the text, so only "a" is stored.
    TM::SetText(text, std::wstring(L"a\0b", 3));
    EXPECT_EQ(TM::TextOf(text), L"a");
}

// A text field reads exactly as the zero-terminated array of its capacity
// that it replaces: each case fills an array and a field the same way and
// compares what a reader sees, place by place.
TEST(ESAUpdateTest, FixedTextReadsAsItsArray)
{
    // With a width of 6, the usual limit is kWidth - 1 = 5, which leaves room for the zero.
    constexpr size_t kWidth = 6;
    struct Case {
        const char* what;
        std::wstring text;
        size_t maxChars;
        std::wstring seen;
    };
    // Examples: six characters with limit 5 read "abcde"; a limit of 50 is capped by the width to
    // the same five; a leading zero gives an empty text.
    const Case cases[] = {
        {"empty", L"", kWidth - 1, L""},
        {"short", L"ab", kWidth - 1, L"ab"},
        {"one short of the array", L"abcde", kWidth - 1, L"abcde"},
        {"the array's length", L"abcdef", kWidth - 1, L"abcde"},
        {"longer", L"abcdefghij", kWidth - 1, L"abcde"},
        {"limit below the array", L"abcdef", 2, L"ab"},
        {"limit above the array", L"abcdefgh", 50, L"abcde"},
        {"limit zero", L"abc", 0, L""},
        {"embedded zero", std::wstring(L"ab\0cd", 5), kWidth - 1, L"ab"},
        {"leading zero", std::wstring(L"\0abc", 4), kWidth - 1, L""},
        {"beyond the BMP", L"\U0001F600x", kWidth - 1, L"\U0001F600x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wchar_t array[kWidth];
        // The plain array filled by SetText is the reference that the field must match.
        TM::SetText(array, c.text, c.maxChars);
        TM::FixedText<kWidth> field;
        // A longer text first: the new one replaces it whole.
        field.Assign(L"zzzzzz");
        TM::SetText(field, c.text, c.maxChars);
        EXPECT_EQ(TM::TextOf(field), c.seen);
        EXPECT_EQ(TM::TextOf(field), TM::TextOf(array));
        EXPECT_EQ(TM::TextLength(field), TM::TextLength(array));
        // All six places are compared, including those after the terminating zero.
        for (size_t i = 0; i < kWidth; ++i)
            EXPECT_EQ(field[i], array[i]) << i;
    }

    // Written whole, a text may fill the array with no zero after it; the
    // reader stops at the array's end, or at a zero within it.
    TM::FixedText<kWidth> full;
    // Assign keeps six of the eight characters with no zero after them. TextOf stops at the end of
    // the field and reads "abcdef".
    full.Assign(L"abcdefgh");
    EXPECT_EQ(TM::TextOf(full), L"abcdef");
    // The zero at index 3 ends the text. The places after it read as zero, so the "ef" is not
    // kept.
    full.Assign(std::wstring(L"abc\0ef", 6));
    EXPECT_EQ(TM::TextOf(full), L"abc");
    EXPECT_EQ(full[4], L'\0');
    // CutAt(1) shortens the text to "a". CutAt(5) lies past the current length and changes
    // nothing.
    full.CutAt(1);
    EXPECT_EQ(TM::TextOf(full), L"a");
    full.CutAt(5);
    EXPECT_EQ(TM::TextOf(full), L"a");

    // Equal fields hold equal texts.
    TM::FixedText<kWidth> other;
    TM::SetText(other, L"a");
    // Equality compares texts: both fields hold "a".
    EXPECT_TRUE(full == other);
    TM::SetText(other, L"ab");
    EXPECT_TRUE(full != other);

    // Copies are deep, also where the new text has the old one's length;
    // a text may be set from a part of itself.
    TM::FixedText<kWidth> copy(other);
    TM::SetText(other, L"cd");
    EXPECT_EQ(TM::TextOf(copy), L"ab");
    EXPECT_EQ(TM::TextOf(other), L"cd");
    copy = other;
    EXPECT_EQ(TM::TextOf(copy), L"cd");
    // Assign takes a view of its own contents: "cd".substr(1) gives "d". A whole self-view leaves
    // "d" as it is.
    other.Assign(other.View().substr(1));
    EXPECT_EQ(TM::TextOf(other), L"d");
    other.Assign(other.View());
    EXPECT_EQ(TM::TextOf(other), L"d");
    const TM::FixedText<kWidth> moved(std::move(copy));
    EXPECT_EQ(TM::TextOf(moved), L"cd");
}

// Copies of the rows cut the last place of the basic row's texts and of the
// extended row's id, and copy the extended row's other texts whole.
TEST(ESAUpdateTest, RowCopiesCutTheLastPlaceOfSomeTexts)
{
    // The copy constructor of the basic row cuts the last place of each text: 200 becomes 199, 33
    // becomes 32 and 17 becomes 16.
    TM::SlotUpdate basic;
    basic.mESAID.Assign(std::wstring(200, L'E'));
    basic.mMake.Assign(std::wstring(33, L'M'));
    basic.mModel.Assign(std::wstring(17, L'X'));
    const TM::SlotUpdate basicCopy(basic);
    EXPECT_EQ(TM::TextOf(basicCopy.mESAID), std::wstring(199, L'E'));
    EXPECT_EQ(TM::TextOf(basicCopy.mMake), std::wstring(32, L'M'));
    EXPECT_EQ(TM::TextOf(basicCopy.mModel), std::wstring(16, L'X'));

    // For the extended row only mESAID is cut (200 becomes 199). mMake, mDiskFwRev and mSerial
    // keep all 44, 12 and 24 characters.
    TM::SlotUpdate2 extended;
    extended.mESAID.Assign(std::wstring(200, L'E'));
    extended.mMake.Assign(std::wstring(44, L'M'));
    extended.mDiskFwRev.Assign(std::wstring(12, L'F'));
    extended.mSerial.Assign(std::wstring(24, L'S'));
    TM::SlotUpdate2 extendedCopy;
    extendedCopy = extended;
    EXPECT_EQ(TM::TextOf(extendedCopy.mESAID), std::wstring(199, L'E'));
    EXPECT_EQ(TM::TextOf(extendedCopy.mMake), std::wstring(44, L'M'));
    EXPECT_EQ(TM::TextOf(extendedCopy.mDiskFwRev), std::wstring(12, L'F'));
    EXPECT_EQ(TM::TextOf(extendedCopy.mSerial), std::wstring(24, L'S'));

    // Texts shorter than their fields come over as they are.
    TM::SetText(extended.mESAID, L"ESA-1");
    TM::SetText(extended.mMake, L"");
    extendedCopy = extended;
    EXPECT_EQ(TM::TextOf(extendedCopy.mESAID), L"ESA-1");
    EXPECT_EQ(TM::TextOf(extendedCopy.mMake), L"");
}

}  // namespace
