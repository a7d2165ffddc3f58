// List pages: slots, LUNs, snapshots, event messages and disk packs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "TransportManager/dll/protocol/esaprotocollists.h"
#include "page_images.h"

namespace {

using namespace ESAProtocol;

// ==================================================================== slots

// Two slot records as a unit sends them.
PageImage twoSlots()
{
    // Five header bytes plus two 72-byte records: 5 + 2 * 72 = 149.
    PageImage page(149);
    // Bytes 2 and 3 hold a big-endian page length of 0x0090 = 144, and byte 4 holds the record
    // count of 2. In each record the slot ID is at offset 2, the total and managed capacities are
    // big-endian 8-byte values at 3 and 11, the status is at 19, a 32-byte manufacturer is at 20
    // and a 16-byte model is at 52.
    page.at(0, {0x7A, 0x03, 0x00, 0x90, 0x02});
    // Record 0 at 5.
    page.at(7, {0x01})
        .at(8, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34})
        .at(16, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00})
        .at(24, {0x02})
        .text(25, "WDC WD20EARS-00MVWB0")
        .text(57, "WD20EARS")
        .at(73, {0xFF, 0xFF, 0xFF, 0xFF});
    // Record 1 at 77: both texts fill their fields.
    page.at(79, {0x02})
        .at(80, {0x00, 0x00, 0x00, 0xE8, 0xD4, 0xA5, 0x10, 0x00})
        .at(96, {0x05})
        .text(97, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345")
        .text(129, "0123456789abcdef");
    // Record 1 runs from 77 to 149, which is exactly the buffer size, so no spare bytes follow the
    // last record.
    return page;
}

TEST(SlotInfo, ParsesItsRecords)
{
    const PageImage page = twoSlots();
    ESASlotInfo slots;
    // The first argument is nullptr throughout these tests; a GetCode() of 0 is a successful
    // parse.
    ASSERT_EQ(slots.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    ASSERT_EQ(slots.getSlotCount(), 2u);

    const ESASlotInfoStruct* first = slots.getSlot(0);
    EXPECT_EQ(first->getSlotID(), 1);
    // The eight bytes at offset 8 are read big-endian, so 00 00 00 00 00 00 12 34 gives 0x1234.
    EXPECT_EQ(first->getTotalCapacity(), 0x1234u);
    EXPECT_EQ(first->getManagedCapacity(), 4096u);
    EXPECT_EQ(first->getSlotStatus(), 2);
    EXPECT_STREQ(first->getDiskManufacturer(), "WDC WD20EARS-00MVWB0");
    EXPECT_STREQ(first->getDiskModel(), "WD20EARS");

    const ESASlotInfoStruct* second = slots.getSlot(1);
    EXPECT_EQ(second->getSlotID(), 2);
    // 0x000000E8D4A51000 read big-endian is 1,000,000,000,000.
    EXPECT_EQ(second->getTotalCapacity(), 1000000000000ull);
    EXPECT_EQ(second->getSlotStatus(), 5);
    // The 32 characters fill the field with no terminator in the page, yet they come back whole
    // and end cleanly, so the record keeps room for a terminator beyond the field.
    EXPECT_STREQ(second->getDiskManufacturer(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_STREQ(second->getDiskModel(), "0123456789abcdef");
    EXPECT_EQ(ESASlotInfoStruct::getString(second->getDiskManufacturer(), 33), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // With a bound of 4 only "0123" comes back; with 33, the text stops at its own end.
    EXPECT_EQ(ESASlotInfoStruct::getString(second->getDiskModel(), 4), "0123");

    // An index at or past the record count gives nullptr.
    EXPECT_EQ(slots.getSlot(2), nullptr);
    // The computed size follows the records held: 5 header bytes plus 72 per record.
    EXPECT_EQ(slots.calculateModePageSize(nullptr), 5 + 2 * 72);
    // The maximum is reported as 864 while the page actually held is 149 bytes.
    EXPECT_EQ(slots.getMaximumModePageSize(nullptr), 864);
}

// Parse stops at whichever comes first of page length plus 5, the header's record count and the
// buffer's end; only a record cut off by the buffer is an error.
TEST(SlotInfo, StopsAtThePageLengthTheCountAndTheBuffer)
{
    // Each case gives a header count, a big-endian page length, the buffer size, and the expected
    // result code and number of records kept.
    struct Case {
        const char* name;
        uint8_t count;
        uint8_t lengthHigh, lengthLow;
        uint32_t bufferLength;
        uint32_t code;
        unsigned records;
    };
    // 0x0121 = 289 allows four records, but a count of 1 stops after one. 0x0120 = 288 gives a
    // limit of 293 = 5 + 4 * 72, just enough for four. A 117-byte buffer cuts the second record
    // (77 to 149), giving 13 with the first kept. A count of 200 in a 221-byte buffer stops
    // cleanly after three whole records.
    const Case cases[] = {
        // The limit is page length + 5 = 77: a second record would start there.
        {"count 4, page length 72", 4, 0x00, 72, 5 + 4 * 72, 0, 1},
        {"count 1 of a long page", 1, 0x01, 0x21, 5 + 4 * 72, 0, 1},
        {"count 0", 0, 0x01, 0x21, 5 + 4 * 72, 0, 0},
        {"count 4, page length 288", 4, 0x01, 0x20, 5 + 4 * 72, 0, 4},
        {"record cut short by the buffer", 4, 0x01, 0x20, 5 + 72 + 40, 13, 1},
        {"count beyond the buffer", 200, 0xFF, 0xFF, 5 + 3 * 72, 0, 3},
    };
    for (const Case& c : cases) {
        PageImage page(c.bufferLength);
        page.at(0, {0x7A, 0x03, c.lengthHigh, c.lengthLow, c.count});
        // Each record that starts inside the buffer gets slot ID i + 1 at offset 2, so the IDs
        // read back show which records were kept and in what order.
        for (unsigned i = 0; 5 + 72 * i + 2 < c.bufferLength; ++i)
            page.at(5 + 72 * i + 2, {static_cast<uint8_t>(i + 1)});
        ESASlotInfo slots;
        EXPECT_EQ(slots.parse(nullptr, page.data(), page.size()).GetCode(), c.code) << c.name;
        // ASSERT, so the ID loop below never asks for a record past those kept.
        ASSERT_EQ(slots.getSlotCount(), c.records) << c.name;
        for (unsigned i = 0; i < c.records; ++i)
            EXPECT_EQ(slots.getSlot(i)->getSlotID(), i + 1) << c.name;
    }
}

TEST(SlotInfo, ClearsOnEveryParseAndRefusesABadHeader)
{
    const PageImage good = twoSlots();
    ESASlotInfo slots;
    ASSERT_EQ(slots.parse(nullptr, good.data(), good.size()).GetCode(), 0u);

    PageImage wrong = twoSlots();
    // Byte 1 set to 0x35, the value ESASlotInfo2 pages carry, is refused with code 2.
    wrong.at(1, {0x35});
    EXPECT_EQ(slots.parse(nullptr, wrong.data(), wrong.size()).GetCode(), 2u);
    // The refused parse leaves nothing from the successful parse before it, so parse empties the
    // list before it checks the page.
    EXPECT_EQ(slots.getSlotCount(), 0u);

    ASSERT_EQ(slots.parse(nullptr, good.data(), good.size()).GetCode(), 0u);
    // Four bytes cannot hold the five-byte header, so the result is code 13, and again the two
    // earlier records are gone.
    EXPECT_EQ(slots.parse(nullptr, good.data(), 4).GetCode(), 13u);
    EXPECT_EQ(slots.getSlotCount(), 0u);
}

TEST(SlotInfo, GeneratesTheFrameOnly)
{
    ESASlotInfo slots;
    for (int i = 0; i < 3; ++i)
        slots.createSlot();
    // Three blank slots: 5 + 3 * 72 = 221.
    ASSERT_EQ(slots.calculateModePageSize(nullptr), 221);
    auto buffer = markedBuffer(221);
    ASSERT_EQ(slots.generate(nullptr, buffer.data(), 221).GetCode(), 0u);
    PageImage expected(221);
    // The length bytes hold 0x00D9 = 217, the 221-byte size less 4, and byte 4 holds the count 3.
    expected.at(0, {0x7A, 0x03, 0x00, 0xD9, 0x03});
    // The buffer equals an image with only the header set, so the slots' fields are not written
    // out.
    EXPECT_EQ(buffer, expected.bytes());

    auto tooSmall = markedBuffer(4);
    EXPECT_EQ(slots.generate(nullptr, tooSmall.data(), 4).GetCode(), 13u);
    // A buffer too small for the header comes back exactly as it went in: generate fails with 13
    // before writing.
    EXPECT_EQ(tooSmall, markedBuffer(4));
}

// Subpage 0x35 with two records; the page length is 0 as units send it.
PageImage twoSlots2(uint8_t count = 2, uint8_t stride = 108)
{
    // Twelve header bytes plus two 108-byte records. Byte 8 is the record count and byte 9 is the
    // stride between records; both are parameters so tests can vary them.
    PageImage page(12 + 2 * 108);
    page.at(0, {0x7A, 0x35, 0x00, 0x00}).at(8, {count, stride});
    // Record 0 holds the slot ID 3, status 1, a 16-bit error count of 7, a 32-bit disk state
    // 0x00000102 = 258, type 2, temperature 0x2D = 45, life 0x62 = 98 and spare 9. Then come 44
    // bytes of manufacturer, 12 of firmware, 24 of serial and two big-endian 8-byte capacities.
    page.at(12, {0x03, 0x01, 0x00, 0x07, 0x00, 0x00, 0x01, 0x02, 0x02, 0x2D, 0x62, 0x09})
        .fill(24, 44, 'M')
        .text(68, "80.00A80")
        .fill(80, 24, 'S')
        .at(104, {0x00, 0x00, 0x00, 0xE8, 0xD4, 0xA5, 0x10, 0x00})
        .at(112, {0x00, 0x00, 0x00, 0x74, 0x6A, 0x52, 0x88, 0x00});
    // Record 1 starts at 120 = 12 + 108 and uses the same offsets: manufacturer at +12, firmware
    // at +56 and serial at +68.
    page.at(120, {0x04, 0x02}).text(132, "ST3000DM001-9YN166").text(176, "CC4B").text(188, "Z1F0ABCD");
    return page;
}

TEST(SlotInfo2, ParsesItsRecords)
{
    const PageImage page = twoSlots2();
    ESASlotInfo2 slots;
    // The page length bytes are 0 yet the parse succeeds, so this page type does not bound its
    // records by them.
    ASSERT_EQ(slots.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    ASSERT_EQ(slots.getSlotCount(), 2u);
    const ESASlotInfoStruct2* first = slots.getSlot(0);
    EXPECT_EQ(first->getSlotID(), 3);
    EXPECT_EQ(first->getSlotStatus(), 1);
    EXPECT_EQ(first->getErrorCount(), 7);
    EXPECT_EQ(first->getDiskState(), 258u);
    EXPECT_EQ(first->getDiskType(), 2);
    EXPECT_EQ(first->getTemperature(), 45);
    EXPECT_EQ(first->getLifeRemaining(), 98);
    EXPECT_EQ(first->getSpare2(), 9);
    // The last byte of each text field is not part of the text.
    EXPECT_EQ(std::string(first->getDiskManufacturer()), std::string(43, 'M'));
    EXPECT_STREQ(first->getDiskFirmwareRevision(), "80.00A80");
    // The 24-byte serial field likewise yields 23 characters.
    EXPECT_EQ(std::string(first->getDiskSerialNumber()), std::string(23, 'S'));
    EXPECT_EQ(first->getTotalCapacity(), 1000000000000ull);
    // 0x000000746A528800 is 500,000,000,000.
    EXPECT_EQ(first->getManagedCapacity(), 500000000000ull);

    const ESASlotInfoStruct2* second = slots.getSlot(1);
    EXPECT_EQ(second->getSlotID(), 4);
    EXPECT_STREQ(second->getDiskManufacturer(), "ST3000DM001-9YN166");
    EXPECT_STREQ(second->getDiskFirmwareRevision(), "CC4B");
    EXPECT_STREQ(second->getDiskSerialNumber(), "Z1F0ABCD");
    // 12 header bytes plus 108 per record: 228.
    EXPECT_EQ(slots.calculateModePageSize(nullptr), 12 + 2 * 108);
    // 1308 = 12 + 12 * 108.
    EXPECT_EQ(slots.getMaximumModePageSize(nullptr), 1308);
}

// Records are located by count and stride, and only the buffer length limits them.
TEST(SlotInfo2, FollowsTheStrideAndTheCount)
{
    // Each case builds the image with its own count and stride but parses only the first length
    // bytes of it.
    struct Case {
        const char* name;
        uint8_t count, stride;
        uint32_t length;
        uint32_t code;
        std::vector<uint8_t> ids;
    };
    // With stride 0 each record is read at offset 12, so the first ID repeats count times. A count
    // of 9 stops cleanly at the buffer end after two records. Length 170 cuts the record at 120,
    // which needs bytes up to 228, giving 13. Eleven bytes miss the 12-byte header.
    const Case cases[] = {
        {"stride 0 repeats the first record", 3, 0, 12 + 2 * 108, 0, {3, 3, 3}},
        {"count 1", 1, 108, 12 + 2 * 108, 0, {3}},
        {"count beyond the buffer", 9, 108, 12 + 2 * 108, 0, {3, 4}},
        {"record cut short", 2, 108, 12 + 108 + 50, 13, {3}},
        {"short page", 2, 108, 11, 13, {}},
    };
    for (const Case& c : cases) {
        const PageImage page = twoSlots2(c.count, c.stride);
        ESASlotInfo2 slots;
        EXPECT_EQ(slots.parse(nullptr, page.data(), c.length).GetCode(), c.code) << c.name;
        ASSERT_EQ(slots.getSlotCount(), c.ids.size()) << c.name;
        for (size_t i = 0; i < c.ids.size(); ++i)
            EXPECT_EQ(slots.getSlot(static_cast<unsigned>(i))->getSlotID(), c.ids[i]) << c.name;
    }
    PageImage wrong = twoSlots2();
    // Byte 1 set to 0x03, the value ESASlotInfo pages carry, is refused with code 2 and leaves no
    // records.
    wrong.at(1, {0x03});
    ESASlotInfo2 slots;
    EXPECT_EQ(slots.parse(nullptr, wrong.data(), wrong.size()).GetCode(), 2u);
    EXPECT_EQ(slots.getSlotCount(), 0u);
}

TEST(SlotInfo2, GeneratesTheFrameOnly)
{
    ESASlotInfo2 slots;
    slots.createSlot();
    slots.createSlot();
    // Two blank slots need 12 + 2 * 108 = 228 bytes.
    auto buffer = markedBuffer(228);
    ASSERT_EQ(slots.generate(nullptr, buffer.data(), 228).GetCode(), 0u);
    PageImage expected(228);
    // Only header bytes come out: subpage 0x35, length bytes 0x00D9, count 2 at byte 8, and a
    // stride byte of 0 rather than 108.
    expected.at(0, {0x7A, 0x35, 0x00, 0xD9}).at(8, {0x02, 0x00});
    EXPECT_EQ(buffer, expected.bytes());
    // Eleven bytes cannot hold the twelve-byte header.
    EXPECT_EQ(slots.generate(nullptr, buffer.data(), 11).GetCode(), 13u);
}

TEST(SlotInfo, CopiesAreDeepAndIndependent)
{
    const PageImage page = twoSlots();
    ESASlotInfo source;
    ASSERT_EQ(source.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    // Two blank slots after the two parsed ones make four records.
    source.createSlot();
    source.createSlot();
    // The extended-form flag is set to show which copy path carries it.
    source.setExtendedForm(true);

    ESASlotInfo assigned;
    assigned = source;
    ASSERT_EQ(assigned.getSlotCount(), 4u);
    // Assignment carries the extended-form flag over.
    EXPECT_TRUE(assigned.getExtendedForm());
    // The addresses differ, so each slot record is duplicated rather than shared.
    EXPECT_NE(assigned.getSlot(0), source.getSlot(0));
    EXPECT_STREQ(assigned.getSlot(1)->getDiskModel(), "0123456789abcdef");

    ESASlotInfo copied(source);
    EXPECT_EQ(copied.getSlotCount(), 4u);
    // The copy constructor does not carry the flag: the copy starts with it false.
    EXPECT_FALSE(copied.getExtendedForm());

    // The source changes; the copies do not.
    source.clear();
    EXPECT_EQ(assigned.getSlotCount(), 4u);
    EXPECT_EQ(assigned.getSlot(0)->getSlotID(), 1);
    EXPECT_EQ(copied.getSlot(1)->getSlotID(), 2);

    // Assigning replaces what the target held; self-assignment changes nothing.
    assigned = source;
    EXPECT_EQ(assigned.getSlotCount(), 0u);
    // *&copied names the same object, so this assigns it to itself; its four records survive.
    copied = *&copied;
    EXPECT_EQ(copied.getSlotCount(), 4u);

    // ESASlotInfo2 assignment is deep in the same way: clearing the source leaves both of the
    // copy's records.
    ESASlotInfo2 slots2;
    const PageImage page2 = twoSlots2();
    ASSERT_EQ(slots2.parse(nullptr, page2.data(), page2.size()).GetCode(), 0u);
    ESASlotInfo2 slots2Copy;
    slots2Copy = slots2;
    slots2.clear();
    ASSERT_EQ(slots2Copy.getSlotCount(), 2u);
    EXPECT_EQ(slots2Copy.getSlot(1)->getSlotID(), 4);
}

// ===================================================================== LUNs

PageImage twoLUNs()
{
    // Five header bytes (page length 0x27 = 39, count 2), then 19-byte records. Each record holds
    // two bytes 0x00 0x11, the LUN ID, and big-endian 8-byte total and used capacities;
    // 0xE8D4A51000 = 1,000,000,000,000 and 0x3B9ACA00 = 1,000,000,000.
    PageImage page{0x7A, 0x04, 0x00, 0x27, 0x02,
                   // LUN 0
                   0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0xE8, 0xD4, 0xA5, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3B,
                   0x9A, 0xCA, 0x00,
                   // LUN 1
                   0x00, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00};
    return page;
}

TEST(LUNInfo, ParsesAndGeneratesTheSameBytes)
{
    const PageImage page = twoLUNs();
    ESALUNInfo luns;
    ASSERT_EQ(luns.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    ASSERT_EQ(luns.getLUNCount(), 2u);
    EXPECT_EQ(luns.getLUN(0)->getLUNID(), 0);
    EXPECT_EQ(luns.getLUN(0)->getTotalCapacity(), 1000000000000ull);
    EXPECT_EQ(luns.getLUN(0)->getUsedCapacity(), 1000000000ull);
    EXPECT_EQ(luns.getLUN(1)->getLUNID(), 1);
    EXPECT_EQ(luns.getLUN(1)->getTotalCapacity(), 4096u);

    ESALUNInfo built;
    ESALUNInfoStruct* lun = built.createLUN();
    lun->setLUNID(0);
    lun->setTotalCapacity(1000000000000ull);
    lun->setUsedCapacity(1000000000ull);
    lun = built.createLUN();
    lun->setLUNID(1);
    lun->setTotalCapacity(4096);
    // 5 + 2 * 19 = 43.
    ASSERT_EQ(built.calculateModePageSize(nullptr), 43);
    auto buffer = markedBuffer(43);
    ASSERT_EQ(built.generate(nullptr, buffer.data(), 43).GetCode(), 0u);
    // Generate reproduces the parsed bytes exactly, including page length 39 and each record's
    // 0x00 0x11 prefix, which no setter touched.
    EXPECT_EQ(buffer, page.bytes());

    // A record that does not fit stops the generate.
    EXPECT_EQ(built.generate(nullptr, buffer.data(), 30).GetCode(), 13u);
    // The four-byte buffer fails earlier still, on the five-byte header.
    EXPECT_EQ(built.generate(nullptr, buffer.data(), 4).GetCode(), 13u);
    // 157 = 5 + 8 * 19, while two LUNs are held.
    EXPECT_EQ(built.getMaximumModePageSize(nullptr), 157);
}

TEST(LUNInfo, StopsAtThePageLength)
{
    PageImage page = twoLUNs();
    // Page length 20: the limit 24 lets only the record at 5 in.
    page.at(2, {0x00, 0x14});
    ESALUNInfo luns;
    ASSERT_EQ(luns.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(luns.getLUNCount(), 1u);
    // With the page length at 20, a 30-byte buffer is enough because the record at 24 is never
    // tried.
    EXPECT_EQ(luns.parse(nullptr, page.data(), 30).GetCode(), 0u);
    page.at(2, {0x00, 0x27});
    // Page length 39 makes the parse try the record at 24, which needs bytes up to 43; a 30-byte
    // buffer gives 13 and keeps the first LUN.
    EXPECT_EQ(luns.parse(nullptr, page.data(), 30).GetCode(), 13u);
    EXPECT_EQ(luns.getLUNCount(), 1u);
    // Byte 1 set to 0x07 is refused with code 2, and the list is emptied.
    page.at(1, {0x07});
    EXPECT_EQ(luns.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    EXPECT_EQ(luns.getLUNCount(), 0u);
}

PageImage oneLUN2(uint8_t subpage)
{
    // A five-byte header (page length 20, count 1) and one 19-byte record. The record holds ID 5
    // at byte 7, total capacity 0x10000 at 8, then scheme, partition count and format, unique ID
    // 0x0102, next ID 9, and flags 0x21 in the last byte.
    return PageImage{0x7A, subpage, 0x00, 0x14, 0x01, 0x00, 0x11, 0x05, 0x00, 0x00, 0x00, 0x00,
                     0x00, 0x01, 0x00, 0x00, 0x02, 0x03, 0x04, 0x01, 0x02, 0x00, 0x09, 0x21};
}

TEST(LUNInfo2, TakesOnlyARepliedSubpage4)
{
    // The constructor argument is the maximum LUN count; it sets the maximum size 5 + 19 * 8 =
    // 157.
    ESALUNInfo2 luns(8);
    // The object reports subpage 0x07, yet parse refuses a page carrying 0x07 and accepts only
    // 0x04.
    EXPECT_EQ(luns.getSubPageType(), 0x07);
    EXPECT_EQ(luns.getMaximumModePageSize(nullptr), 5 + 19 * 8);

    const PageImage refused = oneLUN2(0x07);
    EXPECT_EQ(luns.parse(nullptr, refused.data(), refused.size()).GetCode(), 2u);
    EXPECT_EQ(luns.getLUNCount(), 0u);

    const PageImage page = oneLUN2(0x04);
    ASSERT_EQ(luns.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    ASSERT_EQ(luns.getLUNCount(), 1u);
    const ESALUNInfo2Struct* lun = luns.getLUN(0);
    EXPECT_EQ(lun->getLUNID(), 5);
    EXPECT_EQ(lun->getTotalCapacity(), 0x10000u);
    EXPECT_EQ(lun->getPartitionScheme(), 2);
    EXPECT_EQ(lun->getPartitionCount(), 3);
    EXPECT_EQ(lun->getFormatType(), 4);
    EXPECT_EQ(lun->getUniqueLUNID(), 0x0102);
    EXPECT_EQ(lun->getNextAvailableID(), 9);
    EXPECT_EQ(lun->getFlags(), 0x21);
}

TEST(LUNInfo2, GeneratesSubpage4WithoutTheFlags)
{
    ESALUNInfo2 luns(1);
    const PageImage page = oneLUN2(0x04);
    ASSERT_EQ(luns.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    auto buffer = markedBuffer(24);
    ASSERT_EQ(luns.generate(nullptr, buffer.data(), 24).GetCode(), 0u);
    PageImage expected = oneLUN2(0x04);
    // The generated page matches the input except the flags byte, which is written as 0.
    expected.at(23, {0x00});
    EXPECT_EQ(buffer, expected.bytes());

    // Room for the maximum count is required.
    ESALUNInfo2 wide(4);
    // With a maximum of four LUNs, generate needs 5 + 4 * 19 = 81 bytes even though no LUN is
    // held, so 24 bytes fail with 13.
    EXPECT_EQ(wide.generate(nullptr, buffer.data(), 24).GetCode(), 13u);
}

TEST(LUNInfo, CopiesAreDeep)
{
    const PageImage page = twoLUNs();
    ESALUNInfo luns;
    ASSERT_EQ(luns.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    luns.setExtendedForm(true);
    ESALUNInfo copy(luns);
    ESALUNInfo assigned;
    assigned = luns;
    luns.clear();
    EXPECT_EQ(copy.getLUNCount(), 2u);
    // For ESALUNInfo neither the copy constructor nor assignment carries the extended-form flag.
    EXPECT_FALSE(copy.getExtendedForm());
    EXPECT_EQ(assigned.getLUNCount(), 2u);
    EXPECT_FALSE(assigned.getExtendedForm());
    EXPECT_EQ(assigned.getLUN(1)->getTotalCapacity(), 4096u);

    ESALUNInfo2 source(8);
    const PageImage page2 = oneLUN2(0x04);
    ASSERT_EQ(source.parse(nullptr, page2.data(), page2.size()).GetCode(), 0u);
    ESALUNInfo2 copy2(source);
    ESALUNInfo2 assigned2(1);
    assigned2 = source;
    source.clear();
    EXPECT_EQ(copy2.getMaximumLUNCount(), 8);
    // The assigned object was built with a maximum of 1 and takes the source's 8.
    EXPECT_EQ(assigned2.getMaximumLUNCount(), 8);
    ASSERT_EQ(assigned2.getLUNCount(), 1u);
    // The flags byte parsed from the page survives the copy, although generate does not write it.
    EXPECT_EQ(assigned2.getLUN(0)->getFlags(), 0x21);
    EXPECT_EQ(copy2.getLUN(0)->getUniqueLUNID(), 0x0102);
}

// ================================================================ snapshots

PageImage twoSnapshots()
{
    // Four header bytes with a byte count of 0x0020 = 32, then 16-byte records. Each record holds
    // two zero bytes, the LUN ID, the snapshot ID, a 32-bit date and a 64-bit size, all
    // big-endian; 0x5F5E1000 = 1,600,000,000 and 0x100000 = 1,048,576.
    return PageImage{0x7A, 0x10, 0x00, 0x20,
                     // snapshot 1 of LUN 2
                     0x00, 0x00, 0x02, 0x01, 0x5F, 0x5E, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                     // snapshot 4 of LUN 3
                     0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
}

// Records are bounded by the byte count in bytes 2 and 3 and by the buffer; there is no record
// count.
TEST(SnapshotInfo, ParsesByTheByteCount)
{
    const PageImage page = twoSnapshots();
    ESASnapshotInfo snapshots;
    ASSERT_EQ(snapshots.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    ASSERT_EQ(snapshots.getSnapshotCount(), 2u);
    EXPECT_EQ(snapshots.getSnapshot(0)->getLUNID(), 2);
    EXPECT_EQ(snapshots.getSnapshot(0)->getSnapshotID(), 1);
    EXPECT_EQ(snapshots.getSnapshot(0)->getSnapshotDate(), 1600000000u);
    EXPECT_EQ(snapshots.getSnapshot(0)->getSnapshotSize(), 1048576u);
    EXPECT_EQ(snapshots.getSnapshot(1)->getSnapshotID(), 4);
    EXPECT_EQ(snapshots.getSnapshot(1)->getSnapshotSize(), 1u);

    // Each case rewrites the byte count and parses only the first length bytes.
    struct Case {
        const char* name;
        uint8_t countHigh, countLow;
        uint32_t length;
        uint32_t code;
        unsigned records;
    };
    // A byte count of 17 reaches one byte into the second record and still yields it whole. 0xFFF0
    // is bounded by the 36-byte buffer without error. Thirty bytes cut the second record (20 to
    // 36), giving 13. Three bytes miss the four-byte header.
    const Case cases[] = {
        {"byte count 0", 0x00, 0x00, 36, 0, 0},
        {"byte count 16", 0x00, 0x10, 36, 0, 1},
        {"byte count 17", 0x00, 0x11, 36, 0, 2},
        {"byte count beyond the buffer", 0xFF, 0xF0, 36, 0, 2},
        {"record cut short", 0x00, 0x20, 30, 13, 1},
        {"short page", 0x00, 0x20, 3, 13, 0},
    };
    for (const Case& c : cases) {
        PageImage edited = twoSnapshots();
        edited.at(2, {c.countHigh, c.countLow});
        // The same object is reused, so each expected count also shows that a parse drops what the
        // previous one kept.
        EXPECT_EQ(snapshots.parse(nullptr, edited.data(), c.length).GetCode(), c.code) << c.name;
        EXPECT_EQ(snapshots.getSnapshotCount(), c.records) << c.name;
    }

    // No header check.
    PageImage headless = twoSnapshots();
    headless.at(0, {0x00, 0x00});
    // Zeroed bytes 0 and 1 still parse to two records.
    EXPECT_EQ(snapshots.parse(nullptr, headless.data(), headless.size()).GetCode(), 0u);
    EXPECT_EQ(snapshots.getSnapshotCount(), 2u);
}

TEST(SnapshotInfo, GeneratesItsRecords)
{
    ESASnapshotInfo snapshots;
    ESASnapshotInfoStruct* snapshot = snapshots.createSnapshot();
    snapshot->setLUNID(2);
    snapshot->setSnapshotID(1);
    snapshot->setSnapshotDate(1600000000);
    snapshot->setSnapshotSize(1048576);
    snapshot = snapshots.createSnapshot();
    snapshot->setLUNID(3);
    snapshot->setSnapshotID(4);
    snapshot->setSnapshotDate(1);
    snapshot->setSnapshotSize(1);
    // 4 + 2 * 16 = 36.
    ASSERT_EQ(snapshots.calculateModePageSize(nullptr), 36);
    auto buffer = markedBuffer(36);
    ASSERT_EQ(snapshots.generate(nullptr, buffer.data(), 36).GetCode(), 0u);
    // The output matches twoSnapshots byte for byte, including the header bytes 0x7A 0x10 and the
    // byte count 32.
    EXPECT_EQ(buffer, twoSnapshots().bytes());
    // Thirty bytes hold the first record but not the second.
    EXPECT_EQ(snapshots.generate(nullptr, buffer.data(), 30).GetCode(), 13u);
}

// =========================================================== event messages

TEST(EventMessages, KeepsOnlyStateChanges)
{
    // A four-byte header (page length 16), then RESID 5 in bytes 4 and 5. Each message starts with
    // a size byte counting the bytes after it, then a type byte and a big-endian four-byte
    // timestamp; a type-1 message adds the changed page code.
    const PageImage page{0x7A, 0x80, 0x00, 0x10, 0x00, 0x05,
                         // a message of type 2
                         0x06, 0x02, 0x00, 0x00, 0x00, 0x01, 0x09,
                         // a state change
                         0x06, 0x01, 0x00, 0x00, 0x00, 0x02, 0x2A};
    ESAEventMessages messages;
    ASSERT_EQ(messages.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(messages.getRESID(), 5);
    // The type-2 message is skipped, so only the state change is counted.
    ASSERT_EQ(messages.getMessageCount(), 1u);
    auto* change = dynamic_cast<ESAStateChange*>(messages.getMessage(0));
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->getTimestamp(), 2u);
    EXPECT_EQ(change->getChangedPageCode(), 0x2A);
    EXPECT_EQ(change->getMessageType(), 1);
    // The structure size includes its own size byte: 6 + 1 = 7.
    EXPECT_EQ(change->calculateMessageStructureSize(), 7);
}

TEST(EventMessages, RefusesMessagesThatDoNotFit)
{
    struct Case {
        const char* name;
        PageImage page;
        uint32_t code;
        unsigned messages;
    };
    // Size 6 at offset 6 needs bytes up to 13, but that buffer holds 12. A state change with size
    // 4 is refused, as is a zero-size type-1 message. A lone size byte of 0 at the end ends the
    // walk with code 0. Page length 9 sets the limit at 13, exactly where the bad second message
    // begins, so it is never read. Five bytes miss the six-byte header.
    const Case cases[] = {
        // A size byte of 255 would never move the walk on.
        {"size byte 255", PageImage{0x7A, 0x80, 0x00, 0x10, 0x00, 0x00, 0xFF, 0x01, 0, 0, 0, 0, 0, 0}, 1, 0},
        {"state change after one of size 255",
         PageImage{0x7A, 0x80, 0x00, 0x10, 0x00, 0x00, 0x06, 0x01, 0, 0, 0, 3, 4, 0xFF, 0x01, 0, 0, 0, 0, 0}, 1, 1},
        {"message past the buffer", PageImage{0x7A, 0x80, 0x00, 0x10, 0x00, 0x00, 0x06, 0x01, 0, 0, 0, 3}, 1, 0},
        {"state change too short", PageImage{0x7A, 0x80, 0x00, 0x10, 0x00, 0x00, 0x04, 0x01, 0, 0, 0, 3}, 1, 0},
        {"empty message of type 1 next", PageImage{0x7A, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}, 1, 0},
        {"size 0 at the end", PageImage{0x7A, 0x80, 0x00, 0x10, 0x00, 0x00, 0x00}, 0, 0},
        {"page length ends the walk",
         PageImage{0x7A, 0x80, 0x00, 0x09, 0x00, 0x00, 0x06, 0x01, 0, 0, 0, 3, 4, 0xFF, 0x01, 0, 0}, 0, 1},
        {"short page", PageImage{0x7A, 0x80, 0x00, 0x10, 0x00}, 13, 0},
    };
    for (const Case& c : cases) {
        ESAEventMessages messages;
        EXPECT_EQ(messages.parse(nullptr, c.page.data(), c.page.size()).GetCode(), c.code) << c.name;
        // A failing message leaves earlier ones in place: the second case returns 1 with one
        // message kept.
        EXPECT_EQ(messages.getMessageCount(), c.messages) << c.name;
    }
}

TEST(EventMessages, GeneratesItsMessages)
{
    ESAEventMessages messages;
    messages.setRESID(0x0102);
    auto change = std::make_unique<ESAStateChange>();
    change->setTimestamp(0x01020304);
    change->setChangedPageCode(0x03);
    messages.addMessage(std::move(change));
    // Six header bytes plus one 7-byte state change: 13.
    ASSERT_EQ(messages.calculateModePageSize(nullptr), 13);
    auto buffer = markedBuffer(13);
    ASSERT_EQ(messages.generate(nullptr, buffer.data(), 13).GetCode(), 0u);
    // Page length 0x09 = 13 - 4, RESID 0x0102, size 6, type 1, the timestamp big-endian, then page
    // code 3.
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x7A, 0x80, 0x00, 0x09, 0x01, 0x02, 0x06, 0x01, 0x01, 0x02, 0x03,
                                            0x04, 0x03}));
    // Twelve bytes cannot hold the whole message.
    EXPECT_EQ(messages.generate(nullptr, buffer.data(), 12).GetCode(), 13u);

    ESAEventMessages empty;
    auto six = markedBuffer(6);
    ASSERT_EQ(empty.generate(nullptr, six.data(), 6).GetCode(), 0u);
    // With no messages the page is just the six header bytes, with page length 2.
    EXPECT_EQ(six, (std::vector<uint8_t>{0x7A, 0x80, 0x00, 0x02, 0x00, 0x00}));
}

// =============================================================== disk packs

PageImage diskPacks(uint8_t count)
{
    // 689 = 5 + 12 * 57: the image holds twelve 57-byte entries. The page length 0x02AD = 685 is
    // 689 - 4, and the entry count goes in byte 4.
    PageImage page(689);
    // In each entry: a big-endian 16-bit number, then one byte whose low four bits are the slot
    // and high four bits the flags (0x13 gives slot 3, flags 0x10). Then an 8-byte pack ID, a
    // 32-bit generation (0x2A = 42), a 32-byte name at +15 and an 8-byte capacity at +47.
    page.at(0, {0x7A, 0x11, 0x02, 0xAD, count});
    // Entry 0 at 5.
    page.at(5, {0x00, 0x01, 0x13, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0x00, 0x00, 0x2A})
        .text(20, "Pack A")
        .at(52, {0x00, 0x00, 0x00, 0xE8, 0xD4, 0xA5, 0x10, 0x00});
    // Entry 1 at 62: a name that fills its field.
    page.at(62, {0x00, 0x02, 0xA5, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x00, 0x01, 0x00})
        .fill(77, 32, 'N')
        .at(109, {0, 0, 0, 0, 0, 0, 0x10, 0x00});
    // Entries 2 to 11 only carry their slot byte.
    for (unsigned i = 2; i < 12; ++i)
        page.at(5 + 57 * i + 2, {static_cast<uint8_t>(i)});
    // Entry 1's pack ID ends in 0xFF and its generation bytes read 0x00000100 = 256; its 32 'N'
    // bytes come back as 31 characters.
    return page;
}

TEST(DiskPackInfo, FillsTheClientRecord)
{
    const PageImage page = diskPacks(2);
    ESADiskPackInfo packs;
    // Before any parse each entry reads slot 255.
    EXPECT_EQ(packs.getEntry(0)->mSlotID, 255);
    ASSERT_EQ(packs.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(packs.getNumberOfEntries(), 2);
    EXPECT_EQ(packs.getEntry(0)->mNumber, 1);
    EXPECT_EQ(packs.getEntry(1)->mSlotID, 5);
    EXPECT_EQ(packs.getEntry(1)->mFlags, 0xA0);
    // Entry 2 keeps slot 255 although its slot byte in the page is 2, so only entries within the
    // count are filled.
    EXPECT_EQ(packs.getEntry(2)->mSlotID, 255);
    // There are twelve entries, indexes 0 to 11; index 12 gives nullptr.
    EXPECT_EQ(packs.getEntry(12), nullptr);

    std::unique_ptr<TM::DiskPackInfo> info = packs.getDiskPackInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->mNumEntries, 2);
    const TM::DiskPackEntry& first = info->mEntries[0];
    EXPECT_EQ(first.mSlotID, 3);
    EXPECT_EQ(first.mFlags, 0x10);
    EXPECT_EQ(uint64_t{first.mDiskPackID}, 0x0123456789ABCDEFull);
    EXPECT_EQ(uint32_t{first.mGenerationNumber}, 42u);
    EXPECT_STREQ(first.mName, "Pack A");
    EXPECT_EQ(uint64_t{first.mTotalCapacity}, 1000000000000ull);
    const TM::DiskPackEntry& second = info->mEntries[1];
    EXPECT_EQ(second.mSlotID, 5);
    EXPECT_EQ(second.mFlags, 0xA0);
    EXPECT_EQ(uint64_t{second.mDiskPackID}, 0xFFu);
    EXPECT_EQ(uint32_t{second.mGenerationNumber}, 256u);
    EXPECT_EQ(std::string(second.mName), std::string(31, 'N'));
    EXPECT_EQ(uint64_t{second.mTotalCapacity}, 4096u);

    const TM::DiskPackEntry cleared{};
    // In the client record, entries past the count are all zero bytes, unlike the slot 255 the
    // page object reports.
    for (unsigned i = 2; i < 12; ++i)
        EXPECT_EQ(std::memcmp(&info->mEntries[i], &cleared, sizeof cleared), 0) << i;
}

TEST(DiskPackInfo, KeepsTwelveEntriesOfALargerCount)
{
    const PageImage page = diskPacks(20);
    ESADiskPackInfo packs;
    ASSERT_EQ(packs.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    // A header count of 20 is held to twelve entries, the last one read from the page.
    EXPECT_EQ(packs.getNumberOfEntries(), 12);
    EXPECT_EQ(packs.getEntry(11)->mSlotID, 11);
    TM::DiskPackInfo info;
    // This overload fills a record the caller owns instead of returning a new one.
    packs.getDiskPackInfo(info);
    EXPECT_EQ(info.mNumEntries, 12);
    EXPECT_EQ(info.mEntries[11].mSlotID, 11);
}

TEST(DiskPackInfo, RefusesShortAndWrongPagesAndWritesNothing)
{
    PageImage page = diskPacks(2);
    ESADiskPackInfo packs;
    // One byte short of 689 fails with 13, although the two counted entries would fit in far fewer
    // bytes.
    EXPECT_EQ(packs.parse(nullptr, page.data(), 688).GetCode(), 13u);
    page.at(1, {0x10});
    EXPECT_EQ(packs.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    // After the refused page no entries are counted.
    EXPECT_EQ(packs.getNumberOfEntries(), 0);
    // The size stays 689 with no entries held.
    EXPECT_EQ(packs.calculateModePageSize(nullptr), 689);
    auto buffer = markedBuffer(689);
    EXPECT_EQ(packs.generate(nullptr, buffer.data(), 689).GetCode(), 0u);
    // Generate reports success but leaves every byte of the buffer as it was.
    EXPECT_EQ(buffer, markedBuffer(689));
}

}  // namespace
