/*
 * Tests ESAXML, which writes a TM::ESAUpdate as an XML document held as wide text and hands it out
 * as UTF-8, as a wide string or buffer with lengths, or taken out whole. FilledRecord sets nearly
 * every field, and kGoldenBasic is its expected basic-form document. The tests compare the output
 * byte for byte, cut out the slot block with SlotPart, and parse the output with UXMLDocument in
 * CountBlocks to count the numbered child blocks. They cover the basic form, where the bay count
 * follows the product id in the serial, and the extended form, which follows the record's own
 * count. They also cover escaping and dropping of characters, the LUN block, and the buffer and
 * piece-builder calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "TMShared/ESAXML.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"

namespace {

// A 15-character serial whose product id (hex digits 7 to 9) is productID.
std::wstring SerialOf(int productID)
{
    wchar_t digits[4];
    swprintf(digits, 4, L"%03X", productID);
    return std::wstring(L"DX12345") + digits + L"00017";
}

TM::ESAUpdate FilledRecord()
{
    // Every value here appears in kGoldenBasic, so any change to it must change the golden text
    // too.
    TM::ESAUpdate u;
    TM::SetText(u.mESAUpdateSignature, L"ESAINFO");
    u.mESAUpdateVersion = 1;
    u.mESAUpdateSize = 29172;
    u.mESAID = L"ESA-0017";
    TM::SetText(u.mSerial, SerialOf(2));
    // The name holds <, &, > and quotes. The golden text shows that only < and & are escaped.
    TM::SetText(u.mName, L"Studio <A> & \"B\"");
    TM::SetText(u.mVersion, L"3.2.1");
    TM::SetText(u.mReleaseDate, L"Jan 5 2012");
    // The golden document has no element for mProductVersion, so this text must not appear in the
    // output.
    std::snprintf(u.mProductVersion, sizeof u.mProductVersion, "never written");
    TM::SetText(u.mArch, L"armv5");
    // Numbers are written in decimal: 0x20004001 = 536870912 + 16384 + 1 = 536887297.
    u.mFirmwareFeatures = 0x20004001;
    u.mFirmwareTestFeatures = 2;
    u.mFirmwareTestState = 0;
    u.mFirmwareTestValue = 7;
    u.mExtFtr = 2;
    // All bits set is written as the unsigned value 4294967295.
    u.mStatus = 0xFFFFFFFF;
    u.mRelayoutCount = 3;
    u.mDoubleDegradedCnt = 1;
    u.mLatestUELGenNumber = 123456;
    u.mTotalCapacityProtected = 4000000000000ULL;
    u.mUsedCapacityProtected = 1500000000000ULL;
    u.mFreeCapacityProtected = 2500000000000ULL;
    u.mTotalCapacityUnprotected = 0;
    // The largest 64-bit value is written in full as 18446744073709551615.
    u.mUsedCapacityOS = 18446744073709551615ULL;
    u.mTotalCapacityPT = 1000;
    u.mUsedCapacityPT = 10;
    u.mYellowThreshold = 80;
    u.mRedThreshold = 95;
    u.mUseUnprotectedCapacity = 1;
    u.mRealTimeIntegrityChecking = 0;
    u.mStoredFirmwareTestState = 4;
    u.mStoredFirmwareTestValue = 5;
    u.mDiskPackID = 0x0123456789ABCDEFULL;
    TM::SetText(u.mMovraName, L"Studio");
    u.mConnectionType = 1;

    // The record fills two basic slots. In the basic form they become n0 and n1 under mSlotsExp,
    // followed by empty bays up to the model's four.
    u.mSlotCount = 2;
    u.mSlots[0].mSlotNumber = 1;
    u.mSlots[0].mStatus = 3;
    TM::SetText(u.mSlots[0].mESAID, L"ESA-0017");
    TM::SetText(u.mSlots[0].mMake, L"Maker");
    TM::SetText(u.mSlots[0].mModel, L"Model X");
    u.mSlots[0].mPhysicalCapacity = 2000398934016ULL;
    u.mSlots[1].mSlotNumber = 2;
    // The second slot sets only its number and id; its other fields come out as 0 or empty text.
    TM::SetText(u.mSlots[1].mESAID, L"ESA-0017");

    u.mFirmwareFeatureStates = 1;
    u.mLUNCount = 1;
    u.mMaxLUNs = 16;
    TM::LUNUpdate lun;
    lun.mLUN = 0;
    lun.mUniqueLUNID = 513;
    lun.mTargetName = L"iqn.2004-01.com.example:unit.lun0";
    // The tab is written as is, without escaping.
    lun.mLUNName = L"Media\tVol";
    lun.mMaximumLUNSize = 1999844147200ULL;
    lun.mHostName = {L"host-a", L"host-b"};
    // Two names but one address: the golden text gives host-b the address 0.
    lun.mHostIP = {3232235777u};
    lun.mFlags = 1;
    lun.mPartitionCount = 2;
    lun.mPartitionType = 3;
    lun.mPartitionFormat = 32;
    lun.mShareState = 0;
    lun.mNextAvailableID = 2;
    lun.mUsedCapacityOS = 1000;
    lun.mInitiatorCount = 2;
    // The signed state is written with its sign, as -1.
    lun.mLoggedInState = -1;
    lun.mExtraInitatorInfo = true;
    u.mLUNUpdates.push_back(lun);

    // These bytes appear unchanged in mSledSerial in the golden text.
    std::snprintf(u.mSledSerial, sizeof u.mSledSerial, "S\xC3\xA9-9");
    u.mLoggedinUsername = L"admin";
    return u;
}

// Written by hand from the element tables: declaration, order, "n0"...
// numbering, decimal numbers, "&" and "<" escaped and nothing else. The model
// (product id 2) has 4 bays, of which the record fills two.
const char kGoldenBasic[] = R"(<?xml version="1.0" encoding="utf-8"?>
<ESATMUpdate>
<mESAUpdateSignature>ESAINFO</mESAUpdateSignature>
<mESAUpdateVersion>1</mESAUpdateVersion>
<mESAUpdateSize>29172</mESAUpdateSize>
<mESAID>ESA-0017</mESAID>
<mSerial>DX1234500200017</mSerial>
<mName>Studio &lt;A> &amp; "B"</mName>
<mVersion>3.2.1</mVersion>
<mReleaseDate>Jan 5 2012</mReleaseDate>
<mArch>armv5</mArch>
<mFirmwareFeatures>536887297</mFirmwareFeatures>
<extFtr>2</extFtr>
<mFirmwareTestFeatures>2</mFirmwareTestFeatures>
<mFirmwareTestState>0</mFirmwareTestState>
<mFirmwareTestValue>7</mFirmwareTestValue>
<mStatus>4294967295</mStatus>
<mRelayoutCount>3</mRelayoutCount>
<mDoubleDegradedCnt>1</mDoubleDegradedCnt>
<mLatestUELGenNumber>123456</mLatestUELGenNumber>
<mTotalCapacityProtected>4000000000000</mTotalCapacityProtected>
<mUsedCapacityProtected>1500000000000</mUsedCapacityProtected>
<mFreeCapacityProtected>2500000000000</mFreeCapacityProtected>
<mTotalCapacityUnprotected>0</mTotalCapacityUnprotected>
<mUsedCapacityOS>18446744073709551615</mUsedCapacityOS>
<mTotalCapacityPT>1000</mTotalCapacityPT>
<mUsedCapacityPT>10</mUsedCapacityPT>
<mYellowThreshold>80</mYellowThreshold>
<mRedThreshold>95</mRedThreshold>
<mUseUnprotectedCapacity>1</mUseUnprotectedCapacity>
<mRealTimeIntegrityChecking>0</mRealTimeIntegrityChecking>
<mStoredFirmwareTestState>4</mStoredFirmwareTestState>
<mStoredFirmwareTestValue>5</mStoredFirmwareTestValue>
<mDiskPackID>81985529216486895</mDiskPackID>
<mMovraName>Studio</mMovraName>
<mConnectionType>1</mConnectionType>
<mSlotCountExp>4</mSlotCountExp>
<mSlotsExp>
<n0>
<mSlotNumber>1</mSlotNumber>
<mStatus>3</mStatus>
<mESAID>ESA-0017</mESAID>
<mMake>Maker</mMake>
<mModel>Model X</mModel>
<mPhysicalCapacity>2000398934016</mPhysicalCapacity>
</n0>
<n1>
<mSlotNumber>2</mSlotNumber>
<mStatus>0</mStatus>
<mESAID>ESA-0017</mESAID>
<mMake></mMake>
<mModel></mModel>
<mPhysicalCapacity>0</mPhysicalCapacity>
</n1>
<n2>
<mSlotNumber>0</mSlotNumber>
<mStatus>0</mStatus>
<mESAID></mESAID>
<mMake></mMake>
<mModel></mModel>
<mPhysicalCapacity>0</mPhysicalCapacity>
</n2>
<n3>
<mSlotNumber>0</mSlotNumber>
<mStatus>0</mStatus>
<mESAID></mESAID>
<mMake></mMake>
<mModel></mModel>
<mPhysicalCapacity>0</mPhysicalCapacity>
</n3>
</mSlotsExp>
<mLUNUpdates>
<n0>
<mLUN>0</mLUN>
<mUniqueLUNID>513</mUniqueLUNID>
<mTargetName>iqn.2004-01.com.example:unit.lun0</mTargetName>
<mLUNName>Media	Vol</mLUNName>
<mMaximumLUNSize>1999844147200</mMaximumLUNSize>
<mInitiatorNames>
<n0>
<mHostName>host-a</mHostName>
<mHostIP>3232235777</mHostIP>
</n0>
<n1>
<mHostName>host-b</mHostName>
<mHostIP>0</mHostIP>
</n1>
</mInitiatorNames>
<ExtraInitatorInfo>1</ExtraInitatorInfo>
<mUsedCapacityOS>1000</mUsedCapacityOS>
<mFlags>1</mFlags>
<mPartitionCount>2</mPartitionCount>
<mPartitionType>3</mPartitionType>
<mPartitionFormat>32</mPartitionFormat>
<mShareState>0</mShareState>
<mNextAvailableID>2</mNextAvailableID>
<mInitiatorCount>2</mInitiatorCount>
<mLoggedInState>-1</mLoggedInState>
</n0>
</mLUNUpdates>
<mFirmwareFeatureStates>1</mFirmwareFeatureStates>
<mLUNCount>1</mLUNCount>
<mMaxLUNs>16</mMaxLUNs>
<mSledName></mSledName>
<mSledVersion></mSledVersion>
<mSledStatus>0</mSledStatus>
<mSledSerial>S)"
                            "\xC3\xA9"
                            R"(-9</mSledSerial>
<mDiskPackStatus>1</mDiskPackStatus>
<LoggedinUsername>admin</LoggedinUsername>
</ESATMUpdate>
)";

// The text between "<mSlotCountExp>" and the end of the "mSlotsExp" block.
std::string SlotPart(const std::string& xml)
{
    // end + 13 moves past "</mSlotsExp>" and its line feed (12 + 1 characters). Either marker
    // missing gives an empty string.
    size_t begin = xml.find("<mSlotCountExp>");
    size_t end = xml.find("</mSlotsExp>\n");
    if (begin == std::string::npos || end == std::string::npos)
        return std::string();
    return xml.substr(begin, end + 13 - begin);
}

std::string Serialize(const TM::ESAUpdate& update, bool extended)
{
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT. A failed
    // build is recorded, and whatever text exists is still returned.
    ESAXML xml;
    EXPECT_TRUE(xml.SerializeUpdate(update, extended));
    return xml.GetUTF8XML();
}

TEST(ESAXMLTest, FilledRecordMatchesTheGoldenDocumentByteForByte)
{
    ESAXML xml;
    ASSERT_TRUE(xml.SerializeUpdate(FilledRecord(), false));
    EXPECT_EQ(xml.GetUTF8XML(), kGoldenBasic);

    std::wstring wide;
    uint32_t bufferLength = 0;
    uint32_t dataLength = 0;
    // dataLength counts characters. bufferLength is in bytes and counts the terminating zero at
    // four bytes a character: (size + 1) * 4.
    xml.GetXMLBuffer(wide, bufferLength, dataLength);
    EXPECT_EQ(wide, toWideString(kGoldenBasic));
    EXPECT_EQ(dataLength, wide.size());
    EXPECT_EQ(bufferLength, (wide.size() + 1) * 4);
    const wchar_t* block = xml.GetXMLBuffer(bufferLength, dataLength);
    ASSERT_NE(block, nullptr);
    // The pointer form ends its data with a zero at block[dataLength].
    EXPECT_EQ(block[dataLength], L'\0');

    // Taken out whole, it leaves nothing behind.
    ESAXML taken;
    ASSERT_TRUE(taken.SerializeUpdate(FilledRecord(), false));
    // TakeXML moves the text out. Afterwards the buffer is null, the data length is 0 and the
    // UTF-8 text is empty.
    EXPECT_EQ(taken.TakeXML(), toWideString(kGoldenBasic));
    EXPECT_EQ(taken.GetXMLBuffer(bufferLength, dataLength), nullptr);
    EXPECT_EQ(dataLength, 0u);
    EXPECT_EQ(taken.GetUTF8XML(), "");

    // The document parses, and a second build starts from scratch.
    UXMLDocument parsed;
    ASSERT_TRUE(parsed.LoadXML(xml.GetUTF8XML()));
    // Reading the escaped name back gives the original characters.
    EXPECT_EQ(parsed.mRoot["mName"].GetNodeText(), "Studio <A> & \"B\"");
    // A second SerializeUpdate on the same object yields the golden text again, not the text
    // appended to the old one.
    ASSERT_TRUE(xml.SerializeUpdate(FilledRecord(), false));
    EXPECT_EQ(xml.GetUTF8XML(), kGoldenBasic);
}

TEST(ESAXMLTest, ExtendedFormWritesTheRecordsRowsInItsOrder)
{
    TM::ESAUpdate u = FilledRecord();
    // Only row 0 is filled. Row 1 keeps its defaults, including mDiskType 255.
    u.mSlotCountExp = 2;
    TM::SlotUpdate2& slot = u.mSlotsExp[0];
    TM::SetText(slot.mESAID, L"ESA-0017");
    slot.mSlotNumber = 1;
    slot.mStatus = 3;
    slot.mErrorCount = 513;
    slot.mDiskState = 70000;
    slot.mDiskType = 2;
    slot.mTemperature = 41;
    slot.mSSDLifeRemaining = 97;
    TM::SetText(slot.mMake, L"Maker & Co");
    TM::SetText(slot.mDiskFwRev, L"FW01");
    TM::SetText(slot.mSerial, L"WD-123");
    slot.mPhysicalCapacity = 4000787030016ULL;
    slot.mManagedCapacity = 4000000000000ULL;

    // The extended rows use their own element order: mESAID first, mManagedCapacity before
    // mPhysicalCapacity, and SSDLifeRemaining last.
    const char expected[] = R"(<mSlotCountExp>2</mSlotCountExp>
<mSlotsExp>
<n0>
<mESAID>ESA-0017</mESAID>
<mSlotNumber>1</mSlotNumber>
<mStatus>3</mStatus>
<mErrorCount>513</mErrorCount>
<mDiskState>70000</mDiskState>
<mDiskType>2</mDiskType>
<mTemperature>41</mTemperature>
<mMake>Maker &amp; Co</mMake>
<mDiskFwRev>FW01</mDiskFwRev>
<mSerial>WD-123</mSerial>
<mManagedCapacity>4000000000000</mManagedCapacity>
<mPhysicalCapacity>4000787030016</mPhysicalCapacity>
<SSDLifeRemaining>97</SSDLifeRemaining>
</n0>
<n1>
<mESAID></mESAID>
<mSlotNumber>0</mSlotNumber>
<mStatus>0</mStatus>
<mErrorCount>0</mErrorCount>
<mDiskState>0</mDiskState>
<mDiskType>255</mDiskType>
<mTemperature>0</mTemperature>
<mMake></mMake>
<mDiskFwRev></mDiskFwRev>
<mSerial></mSerial>
<mManagedCapacity>0</mManagedCapacity>
<mPhysicalCapacity>0</mPhysicalCapacity>
<SSDLifeRemaining>0</SSDLifeRemaining>
</n1>
</mSlotsExp>
)";
    std::string xml = Serialize(u, true);
    EXPECT_EQ(SlotPart(xml), expected);
    // Everything around the slot part is the same as in the basic form.
    std::string basic = Serialize(u, false);
    // The parts before and after the slot block must match the basic form exactly.
    EXPECT_EQ(xml.substr(0, xml.find("<mSlotCountExp>")), basic.substr(0, basic.find("<mSlotCountExp>")));
    EXPECT_EQ(xml.substr(xml.find("</mSlotsExp>")), basic.substr(basic.find("</mSlotsExp>")));
}

// Parses the document and collects the children of block under the root. It checks that they are
// named n0, n1, … in order and returns how many there are.
int CountBlocks(const std::string& xml, const char* block)
{
    UXMLDocument document;
    EXPECT_TRUE(document.LoadXML(xml));
    std::vector<UXMLNode> children;
    const UXMLNode& root = document.mRoot;
    root[block].GetChildren(children);
    int index = 0;
    for (const UXMLNode& child : children)
        EXPECT_EQ(child.GetTagName(), "n" + std::to_string(index++));
    return static_cast<int>(children.size());
}

TEST(ESAXMLTest, ExtendedFormWritesAtMostTwelveBaysAndTheRecordsCount)
{
    struct Case {
        uint16_t count;
        int blocks;
    };
    // The count is written as the record gives it, but at most 12 blocks are written: 13 and 65535
    // both give 12.
    for (const Case& c : {Case{0, 0}, Case{5, 5}, Case{12, 12}, Case{13, 12}, Case{65535, 12}}) {
        TM::ESAUpdate u = FilledRecord();
        u.mSlotCountExp = c.count;
        std::string xml = Serialize(u, true);
        EXPECT_NE(xml.find("<mSlotCountExp>" + std::to_string(c.count) + "</mSlotCountExp>"), std::string::npos)
            << c.count;
        EXPECT_EQ(CountBlocks(xml, "mSlotsExp"), c.blocks) << c.count;
    }
}

TEST(ESAXMLTest, BasicFormListsTheModelsBaysWhateverTheRecordFilled)
{
    struct Case {
        int productID;
        int bays;
    };
    // Models 4, 8, 9, 11, 12, 27, 28, 32 and 34 have 8 bays; 5, 7, 10, 23, 26, 33 and 35 have 5;
    // 16 has 12; all others, up to 0xFFF, have 4.
    const Case cases[] = {
        {4, 8},  {8, 8},  {9, 8},  {11, 8}, {12, 8}, {27, 8}, {28, 8}, {32, 8}, {34, 8},  {5, 5},
        {7, 5},  {10, 5}, {23, 5}, {26, 5}, {33, 5}, {35, 5}, {16, 12}, {0, 4}, {1, 4},  {2, 4},
        {6, 4},  {25, 4}, {36, 4}, {0xFFF, 4},
    };
    for (const Case& c : cases) {
        TM::ESAUpdate u = FilledRecord();
        TM::SetText(u.mSerial, SerialOf(c.productID));
        // A basic count of 12 is ignored; only the product id sets the number of bays.
        u.mSlotCount = 12;  // the record's own count does not decide
        std::string xml = Serialize(u, false);
        EXPECT_NE(xml.find("<mSlotCountExp>" + std::to_string(c.bays) + "</mSlotCountExp>"), std::string::npos)
            << c.productID;
        EXPECT_EQ(CountBlocks(xml, "mSlotsExp"), c.bays) << c.productID;
    }
    // A serial without a product id counts as an unknown model.
    TM::ESAUpdate u = FilledRecord();
    TM::SetText(u.mSerial, L"");
    // An empty serial gives the default of four bays.
    EXPECT_EQ(CountBlocks(Serialize(u, false), "mSlotsExp"), 4);
}

TEST(ESAXMLTest, EightBayModelWithFiveFilledRowsWritesThreeEmptyBays)
{
    TM::ESAUpdate u = FilledRecord();
    TM::SetText(u.mSerial, SerialOf(8));
    // Five filled rows on an eight-bay model: n0 to n4 carry the rows and n5 to n7 come out empty.
    u.mSlotCount = 5;
    for (int i = 0; i < 5; ++i) {
        u.mSlots[i].mSlotNumber = static_cast<uint8_t>(i + 1);
        u.mSlots[i].mStatus = 1;
        TM::SetText(u.mSlots[i].mMake, L"Maker");
        u.mSlots[i].mPhysicalCapacity = 1000;
    }
    std::string xml = Serialize(u, false);
    EXPECT_EQ(CountBlocks(xml, "mSlotsExp"), 8);
    for (int i = 5; i < 8; ++i) {
        std::string empty = "<n" + std::to_string(i) +
                            ">\n<mSlotNumber>0</mSlotNumber>\n<mStatus>0</mStatus>\n<mESAID></mESAID>\n"
                            "<mMake></mMake>\n<mModel></mModel>\n<mPhysicalCapacity>0</mPhysicalCapacity>\n</n" +
                            std::to_string(i) + ">\n";
        EXPECT_NE(SlotPart(xml).find(empty), std::string::npos) << i;
    }
    // Row index 4 carries the fifth slot, whose number is 5.
    EXPECT_NE(xml.find("<n4>\n<mSlotNumber>5</mSlotNumber>\n<mStatus>1</mStatus>"), std::string::npos);
}

TEST(ESAXMLTest, ValuesAreEscapedForAmpersandLessThanAndCarriageReturnOnly)
{
    struct Case {
        std::wstring value;
        std::string written;
    };
    // & is escaped even when it already starts an escape, and \r becomes &#13;. Control characters
    // below 0x20, except tab and line feed, are dropped, as are surrogates, U+FFFE, U+FFFF and
    // values above U+10FFFF; 0x7F is kept. Non-ASCII characters are encoded as UTF-8. Only the >
    // of "]]>" is escaped. In the third "]]" case the dropped 0x01 brings "]]>" together, and that
    // is still escaped, so dropping happens before the check. A zero ends the value.
    const Case cases[] = {
        {L"&lt;", "&amp;lt;"},
        {L"a<b", "a&lt;b"},
        {L"a>b \"q\" 'x'", "a>b \"q\" 'x'"},
        {L"tab\there\r\nend", "tab\there&#13;\nend"},
        // Characters that XML 1.0 does not allow are dropped.
        {std::wstring(L"a") + wchar_t(0x01) + L"b" + wchar_t(0x1F) + wchar_t(0x7F) + L"c", "ab\x7F" "c"},
        {std::wstring(L"x") + wchar_t(0xD800) + wchar_t(0xFFFE) + wchar_t(0xFFFF) + wchar_t(0x110000) + L"y", "xy"},
        {std::wstring(L"\u00E9") + wchar_t(0x1F600), "\xC3\xA9\xF0\x9F\x98\x80"},
        // A "]]>" would end no section and is refused by XML parsers.
        {L"a]]>b ]>", "a]]&gt;b ]>"},
        {L"]]]>]]>>", "]]]&gt;]]&gt;>"},
        {std::wstring(L"]]") + wchar_t(0x01) + L">]&]>", "]]&gt;]&amp;]>"},
        {std::wstring(L"cut\0here", 8), "cut"},
    };
    for (const Case& c : cases) {
        // Each case is checked both on EscapeValue alone and inside a full document, which must
        // still parse.
        EXPECT_EQ(toNarrowString(ESAXML::EscapeValue(c.value)), c.written);

        TM::ESAUpdate u = FilledRecord();
        TM::SetText(u.mName, c.value);
        std::string document = Serialize(u, false);
        EXPECT_NE(document.find("<mName>" + c.written + "</mName>\n"), std::string::npos) << c.written;
        UXMLDocument parsed;
        EXPECT_TRUE(parsed.LoadXML(document)) << c.written;
    }

    // A carriage return reads back as itself, not as a line feed.
    TM::ESAUpdate u = FilledRecord();
    // Parsers turn a literal carriage return into a line feed, but &#13; brings back the carriage
    // return itself.
    TM::SetText(u.mName, L"a\rb\r\nc\r");
    UXMLDocument parsed;
    ASSERT_TRUE(parsed.LoadXML(Serialize(u, false)));
    EXPECT_EQ(parsed.mRoot["mName"].GetNodeText(), "a\rb\r\nc\r");
}

TEST(ESAXMLTest, LUNBlockForEmptyListsAndMoreAddressesThanNames)
{
    TM::ESAUpdate u = FilledRecord();
    u.mLUNUpdates.clear();
    // An empty LUN list writes its open and close tags on adjacent lines.
    EXPECT_NE(Serialize(u, false).find("</mSlotsExp>\n<mLUNUpdates>\n</mLUNUpdates>\n<mFirmwareFeatureStates>"),
              std::string::npos);

    // The rows are written whatever the LUN count says; addresses beyond the
    // names are not written.
    u = FilledRecord();
    // Both rows are written although the count is 0. Of the three addresses, only the first,
    // paired with the single name, is written.
    u.mLUNCount = 0;
    u.mLUNUpdates[0].mHostName = {L"only"};
    u.mLUNUpdates[0].mHostIP = {1, 2, 3};
    // A default row writes zeros, empty texts, an empty mInitiatorNames block and
    // ExtraInitatorInfo 0.
    TM::LUNUpdate second;
    second.mLUN = 1;
    u.mLUNUpdates.push_back(second);
    std::string xml = Serialize(u, false);
    EXPECT_NE(xml.find("<mInitiatorNames>\n<n0>\n<mHostName>only</mHostName>\n<mHostIP>1</mHostIP>\n</n0>\n"
                       "</mInitiatorNames>\n"),
              std::string::npos);
    EXPECT_EQ(xml.find("<mHostIP>2</mHostIP>"), std::string::npos);
    EXPECT_EQ(CountBlocks(xml, "mLUNUpdates"), 2);
    EXPECT_NE(xml.find("<n1>\n<mLUN>1</mLUN>\n<mUniqueLUNID>0</mUniqueLUNID>\n<mTargetName></mTargetName>\n"
                       "<mLUNName></mLUNName>\n<mMaximumLUNSize>0</mMaximumLUNSize>\n<mInitiatorNames>\n"
                       "</mInitiatorNames>\n<ExtraInitatorInfo>0</ExtraInitatorInfo>\n"),
              std::string::npos);
}

TEST(ESAXMLTest, DefaultRecordWritesItsInitialValues)
{
    TM::ESAUpdate u;
    // One extended row is enough to show the default mDiskType 255. The other checks cover the
    // default record's initial values and that LoggedinUsername is the last element before the
    // root closes.
    u.mSlotCountExp = 1;
    std::string xml = Serialize(u, true);
    EXPECT_NE(xml.find("<mDiskPackStatus>1</mDiskPackStatus>"), std::string::npos);
    EXPECT_NE(xml.find("<mDiskType>255</mDiskType>"), std::string::npos);
    EXPECT_NE(xml.find("<mESAUpdateSignature></mESAUpdateSignature>"), std::string::npos);
    EXPECT_NE(xml.find("<LoggedinUsername></LoggedinUsername>\n</ESATMUpdate>\n"), std::string::npos);
}

TEST(ESAXMLTest, TextsThatFillTheirArraysAreReadWithinThem)
{
    TM::ESAUpdate u;
    // Sixteen 9s with no zero after them are written in full.
    u.mSerial.Assign(std::wstring(16, L'9'));
    // Every byte of mSledSerial is 'Z', with no zero. The output has 33 of them, so reading stops
    // at the array's end.
    for (char& c : u.mSledSerial)
        c = 'Z';
    std::string xml = Serialize(u, false);
    EXPECT_NE(xml.find("<mSerial>" + std::string(16, '9') + "</mSerial>"), std::string::npos);
    EXPECT_NE(xml.find("<mSledSerial>" + std::string(33, 'Z') + "</mSledSerial>"), std::string::npos);
}

TEST(ESAXMLTest, PieceBuildersAndTags)
{
    EXPECT_EQ(ESAXML::GetOpenTag(L"mName"), L"<mName>");
    EXPECT_EQ(ESAXML::GetCloseTag(L"mName"), L"</mName>");
    // The numeric overloads make the tags "n" plus the index.
    EXPECT_EQ(ESAXML::GetOpenTag(7), L"<n7>");
    EXPECT_EQ(ESAXML::GetCloseTag(7), L"</n7>");

    ESAXML xml;
    uint32_t bufferLength = 1;
    uint32_t dataLength = 1;
    // An object with nothing built yet has no buffer and gives empty UTF-8 text.
    EXPECT_EQ(xml.GetXMLBuffer(bufferLength, dataLength), nullptr);
    EXPECT_EQ(xml.GetUTF8XML(), "");

    // Each builder adds its line's length in characters.
    EXPECT_TRUE(xml.AddNumber(L"a", static_cast<uint8_t>(200)));
    EXPECT_EQ(xml.GetDataLength(), std::wstring(L"<a>200</a>\n").size());
    EXPECT_TRUE(xml.AddNumber(L"b", static_cast<int32_t>(-5)));
    // Each width is written up to its full range, including the negative int32_t.
    EXPECT_TRUE(xml.AddNumber(L"c", static_cast<uint64_t>(18446744073709551615ULL)));
    EXPECT_TRUE(xml.AddNumber(L"d", static_cast<uint16_t>(65535)));
    EXPECT_TRUE(xml.AddNumber(L"e", static_cast<uint32_t>(4294967295u)));
    EXPECT_TRUE(xml.AddOpenTag(3u));
    EXPECT_TRUE(xml.AddEndTags());
    // The total equals the five number lines plus "<n3>\n", so AddEndTags added no characters
    // here.
    EXPECT_EQ(xml.GetDataLength(), std::wstring(L"<a>200</a>\n<b>-5</b>\n<c>18446744073709551615</c>\n"
                                                L"<d>65535</d>\n<e>4294967295</e>\n<n3>\n")
                                       .size());
}

}  // namespace
