// Configuration (0x01), capacity (0x02, both forms), system settings (0x05),
// firmware (0x08) and status (0x09) pages, from images written by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "TransportManager/dll/protocol/esaprotocolparser.h"
#include "page_images.h"
#include "tests/common/TraceCapture.h"

namespace {

using namespace ESAProtocol;
using testing::Contains;

// The image padded with zeros to the size a session read hands over
// (maximum + 16).
PageImage asRead(const PageImage& page, size_t size)
{
    // Each byte of the page is copied to the same offset; the bytes after it keep the zeros the
    // new image starts with.
    PageImage read(size);
    for (size_t i = 0; i < page.size(); ++i)
        read.at(i, {page[i]});
    return read;
}

// ============================================================ configuration

PageImage configurationPage()
{
    // Page 0x01 is 28 bytes with length 0x18 (24). The maximum LUN size bytes 00 00 0E 8D 4A 51 00
    // 00 read big-endian as 16000000000000.
    return PageImage{0x7A, 0x01, 0x00, 0x18,
                     0x08,                                            // maximum slot count
                     0xFF,                                            // not used
                     0x10,                                            // maximum LUN count
                     0x00, 0x00, 0x0E, 0x8D, 0x4A, 0x51, 0x00, 0x00,  // maximum LUN size
                     0xFF,                                            // not used
                     0x00, 0x00, 0x00, 0x01,                          // demo mode
                     0x00, 0x00, 0x00, 0x04,                          // scale factor
                     0x00, 0x00, 0x00, 0x01};                         // read-only mode
}

TEST(ConfigurationInfo, ParsesTheHandWrittenPageAndWritesItBack)
{
    ESAConfigurationInfo config;
    // Before any parse the scale factor is already 1, not 0.
    EXPECT_EQ(config.getScaleFactor(), 1u);
    const PageImage page = configurationPage();
    ASSERT_EQ(page.size(), 28u);
    // The parse gets a 44-byte read (28 + 16) with zero padding, and only the first 28 bytes
    // matter.
    ASSERT_EQ(config.parse(nullptr, asRead(page, 44).data(), 44).GetCode(), 0u);
    EXPECT_EQ(config.getMaxSlotCount(), 8);
    EXPECT_EQ(config.getMaxLUNCount(), 16);
    EXPECT_EQ(config.getMaxLUNSize(), 16000000000000ull);
    EXPECT_EQ(config.getDemoMode(), 1u);
    EXPECT_EQ(config.getScaleFactor(), 4u);
    EXPECT_EQ(config.getReadOnlyMode(), 1u);
    EXPECT_EQ(config.getSubPageType(), 0x01);
    EXPECT_EQ(config.calculateModePageSize(nullptr), 28);
    EXPECT_EQ(config.getMaximumModePageSize(nullptr), 28);

    // The unused bytes come back as zeros, and so does the rest of the
    // capacity.
    auto buffer = markedBuffer(32);
    // A 32-byte buffer takes the 28-byte page, and its last four bytes are compared against zeros
    // in the expected image.
    ASSERT_EQ(config.generate(nullptr, buffer.data(), 32).GetCode(), 0u);
    PageImage expected = asRead(page, 32);
    expected.at(5, {0x00}).at(15, {0x00});
    EXPECT_EQ(buffer, expected.bytes());
}

TEST(ConfigurationInfo, ShortBufferAndWrongHeaderStoreNothing)
{
    TraceCapture cap(UTrace::kTraceError);
    ESAConfigurationInfo config;
    PageImage page = configurationPage();
    // 27 bytes or a null buffer fail with 13 before anything is stored.
    EXPECT_EQ(config.parse(nullptr, page.data(), 27).GetCode(), 13u);
    EXPECT_EQ(config.parse(nullptr, nullptr, 28).GetCode(), 13u);
    // Sub page 2 on the page-1 object fails with 2. Slot count stays 0 and scale factor stays 1,
    // so no field was stored.
    page.at(1, {0x02});
    EXPECT_EQ(config.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    EXPECT_EQ(config.getMaxSlotCount(), 0);
    EXPECT_EQ(config.getScaleFactor(), 1u);
    EXPECT_TRUE(cap.Contains("ESAConfigurationInfo::parse wrong page code 122 (122 expected) or sub page code 2  (1 "
                             "expected) received."));
    auto buffer = markedBuffer(27);
    // A buffer that is too small fails with 13 and stays as marked.
    EXPECT_EQ(config.generate(nullptr, buffer.data(), 27).GetCode(), 13u);
    EXPECT_EQ(buffer, markedBuffer(27));
}

// ================================================================= capacity

PageImage capacityPage(size_t size)
{
    // The length byte is size - 4: 32 for the 36-byte short form and 60 for the 64-byte form. The
    // first four big-endian values are 1e12, 5e11, 1.5e12 and 0x0102030405060708.
    PageImage page(size);
    page.at(0, {0x7A, 0x02, 0x00, static_cast<uint8_t>(size - 4)})
        .at(4, {0x00, 0x00, 0x00, 0xE8, 0xD4, 0xA5, 0x10, 0x00})    // free, protected
        .at(12, {0x00, 0x00, 0x00, 0x74, 0x6A, 0x52, 0x88, 0x00})   // used, protected
        .at(20, {0x00, 0x00, 0x01, 0x5D, 0x3E, 0xF7, 0x98, 0x00})   // total, protected
        .at(28, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});  // total, unprotected
    // The PT values 1000, 10 and all ones exist only from 60 bytes on, and four more bytes follow
    // for the 64-byte page.
    if (size >= 60) {
        page.at(36, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xE8})   // free PT
            .at(44, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A})   // used PT
            .at(52, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // total PT
    }
    if (size >= 64)
        page.at(60, {0xAA, 0xBB, 0xCC, 0xDD});
    return page;
}

TEST(CapacityInfo, ParsesTheShortFormAndWritesItBack)
{
    const PageImage page = capacityPage(36);
    ESACapacityInfo capacity;
    // A 52-byte session read (36 + 16) parses the 36-byte page.
    ASSERT_EQ(capacity.parse(nullptr, asRead(page, 52).data(), 52).GetCode(), 0u);
    EXPECT_EQ(capacity.getFreeCapacityProtected(), 1000000000000ull);
    EXPECT_EQ(capacity.getUsedCapacityProtected(), 500000000000ull);
    EXPECT_EQ(capacity.getTotalCapacityProtected(), 1500000000000ull);
    EXPECT_EQ(capacity.getTotalCapacityUnprotected(), 0x0102030405060708ull);
    EXPECT_EQ(capacity.getMaximumModePageSize(nullptr), 36);

    auto buffer = markedBuffer(36);
    ASSERT_EQ(capacity.generate(nullptr, buffer.data(), 36).GetCode(), 0u);
    // Generate reproduces the 36 bytes exactly, including the header and length byte 0x20.
    EXPECT_EQ(buffer, page.bytes());
    // 35 bytes is one short in both directions, so each call fails with 13.
    EXPECT_EQ(capacity.generate(nullptr, buffer.data(), 35).GetCode(), 13u);
    EXPECT_EQ(capacity.parse(nullptr, page.data(), 35).GetCode(), 13u);
}

TEST(CapacityInfo, ParsesThePTFormWhichCannotBeGenerated)
{
    const PageImage page = capacityPage(64);
    ESACapacityInfoPT capacity;
    EXPECT_EQ(capacity.getSubPageType(), 0x02);
    EXPECT_EQ(capacity.calculateModePageSize(nullptr), 64);
    EXPECT_EQ(capacity.getMaximumModePageSize(nullptr), 64);
    ASSERT_EQ(capacity.parse(nullptr, asRead(page, 80).data(), 80).GetCode(), 0u);
    EXPECT_EQ(capacity.getFreeCapacityProtected(), 1000000000000ull);
    EXPECT_EQ(capacity.getTotalCapacityUnprotected(), 0x0102030405060708ull);
    EXPECT_EQ(capacity.getFreeCapacityPT(), 1000u);
    EXPECT_EQ(capacity.getUsedCapacityPT(), 10u);
    EXPECT_EQ(capacity.getTotalCapacityPT(), UINT64_MAX);

    // The four unused bytes at the end are not needed.
    ESACapacityInfoPT shorter;
    // 60 bytes covers the three PT values and is enough; 59 cuts into the total and fails with 13.
    EXPECT_EQ(shorter.parse(nullptr, page.data(), 60).GetCode(), 0u);
    EXPECT_EQ(shorter.getTotalCapacityPT(), UINT64_MAX);
    EXPECT_EQ(shorter.parse(nullptr, page.data(), 59).GetCode(), 13u);

    auto buffer = markedBuffer(64);
    // The PT form cannot be written: generate returns 3 and the buffer is untouched.
    EXPECT_EQ(capacity.generate(nullptr, buffer.data(), 64).GetCode(), 3u);
    EXPECT_EQ(buffer, markedBuffer(64));

    // The short form reads the first four values of the long page.
    ESACapacityInfo four;
    // The short form accepts the 64-byte page too, reading only its first values.
    ASSERT_EQ(four.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(four.getUsedCapacityProtected(), 500000000000ull);

    TraceCapture cap(UTrace::kTraceError);
    PageImage wrong = page;
    // Sub page 0x01 fails with 2, and the protected free capacity stays 0.
    wrong.at(1, {0x01});
    ESACapacityInfoPT untouched;
    EXPECT_EQ(untouched.parse(nullptr, wrong.data(), wrong.size()).GetCode(), 2u);
    EXPECT_EQ(untouched.getFreeCapacityProtected(), 0u);
    EXPECT_TRUE(cap.Contains("ESACapacityInfoPT::parse wrong page code"));
}

// ========================================================== system settings

PageImage settingsPage(const std::string& name)
{
    PageImage page(42);
    // The 32-byte name field runs from byte 10 to the last byte at 41. The time and offset are
    // big-endian even though the length is not.
    page.at(0, {0x7A, 0x05, 0x26, 0x00})     // page length 38, little-endian
        .at(4, {0x4D, 0x7C, 0x6D, 0x00})     // 1300000000
        .at(8, {0xFE, 0xD4})                 // -300 minutes
        .text(10, name);
    return page;
}

TEST(SystemSettings, ParsesTheHandWrittenPageAndWritesItBack)
{
    const PageImage page = settingsPage("Studio Unit");
    ESASystemSettings settings;
    // 58 bytes is the session read for this 42-byte page.
    ASSERT_EQ(settings.parse(nullptr, asRead(page, 58).data(), 58).GetCode(), 0u);
    EXPECT_EQ(settings.getCurrentTime(), 1300000000u);
    EXPECT_EQ(settings.getGMTOffset(), -300);
    EXPECT_EQ(settings.getDeviceName(), L"Studio Unit");

    auto buffer = markedBuffer(42);
    ASSERT_EQ(settings.generate(nullptr, buffer.data(), 42).GetCode(), 0u);
    // Writing back gives the same 42 bytes, including the length bytes 26 00.
    EXPECT_EQ(buffer, page.bytes());
    // 41 bytes is one short, so both generate and parse fail with 13.
    EXPECT_EQ(settings.generate(nullptr, buffer.data(), 41).GetCode(), 13u);
    EXPECT_EQ(settings.parse(nullptr, page.data(), 41).GetCode(), 13u);
}

TEST(SystemSettings, GeneratedPageBeginsWithTheLittleEndianLength)
{
    ESASystemSettings settings;
    settings.setCurrentTime(0x01020304);
    settings.setGMTOffset(60);
    settings.setDeviceName(L"A");
    auto buffer = markedBuffer(50);
    // The whole 50-byte buffer is checked. The length stays 26 00 whatever the buffer size, time
    // 0x01020304 goes out big-endian, 60 becomes 00 3C, and every byte after 'A' is zero.
    ASSERT_EQ(settings.generate(nullptr, buffer.data(), 50).GetCode(), 0u);
    PageImage expected(50);
    expected.at(0, {0x7A, 0x05, 0x26, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x3C, 'A'});
    EXPECT_EQ(buffer, expected.bytes());
}

TEST(SystemSettings, NamesThatFillTheFieldOrDoNotFitIt)
{
    // All 32 bytes used: no terminator on the page.
    const std::string full = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    ESASystemSettings settings;
    ASSERT_EQ(settings.parse(nullptr, settingsPage(full).data(), 42).GetCode(), 0u);
    // The full 32-byte name is read without running past byte 41.
    EXPECT_EQ(settings.getDeviceName(), L"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");

    // A name is kept to 32 characters; on the page a character that would
    // not fit whole is left out rather than cut in half.
    settings.setDeviceName(std::wstring(40, L'x'));
    // Of the 40 characters set, 32 are kept.
    EXPECT_EQ(settings.getDeviceName(), std::wstring(32, L'x'));
    // The 31 'a' take 31 bytes and the é needs two more in UTF-8, 33 in all, so the é is dropped
    // and byte 41 becomes NUL.
    settings.setDeviceName(std::wstring(31, L'a') + L"\u00E9");
    auto buffer = markedBuffer(42);
    ASSERT_EQ(settings.generate(nullptr, buffer.data(), 42).GetCode(), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()) + 10, 32), std::string(31, 'a') + '\0');
    ESASystemSettings back;
    ASSERT_EQ(back.parse(nullptr, buffer.data(), 42).GetCode(), 0u);
    // Reading the page back gives only the 31 'a', so the dropped character does not return.
    EXPECT_EQ(back.getDeviceName(), std::wstring(31, L'a'));

    // UTF-8 names come through as they are.
    ASSERT_EQ(settings.parse(nullptr, settingsPage("Caf\xC3\xA9").data(), 42).GetCode(), 0u);
    // The bytes C3 A9 decode to the single character U+00E9.
    EXPECT_EQ(settings.getDeviceName(), L"Caf\u00E9");
}

TEST(SystemSettings, EmptyNameFailsWithTimeAndOffsetKept)
{
    ESASystemSettings settings;
    ASSERT_EQ(settings.parse(nullptr, settingsPage("Before").data(), 42).GetCode(), 0u);

    TraceCapture cap(UTrace::kTraceError);
    PageImage page = settingsPage("");
    // Time becomes 0x2A (42) and the offset 00 78 (120), while the name stays empty.
    page.at(4, {0x00, 0x00, 0x00, 0x2A}).at(8, {0x00, 0x78});
    // An empty name fails with 1, but time and offset are already stored by then; the name keeps
    // its earlier value.
    EXPECT_EQ(settings.parse(nullptr, page.data(), page.size()).GetCode(), 1u);
    EXPECT_EQ(settings.getCurrentTime(), 42u);
    EXPECT_EQ(settings.getGMTOffset(), 120);
    EXPECT_EQ(settings.getDeviceName(), L"Before");
    EXPECT_THAT(cap.Messages(),
                Contains("ESASystemSettings::parse failed to parse the device name, retrieved name is "));

    // A wrong header stores nothing.
    PageImage wrong = settingsPage("After");
    wrong.at(0, {0x3A});
    // Byte 0 of 0x3A instead of 0x7A fails with 2 before any field is stored, so the time stays
    // 42.
    EXPECT_EQ(settings.parse(nullptr, wrong.data(), wrong.size()).GetCode(), 2u);
    EXPECT_EQ(settings.getCurrentTime(), 42u);
    EXPECT_EQ(settings.getDeviceName(), L"Before");
}

// =================================================================== status

TEST(StatusInfo, ReadsEachFormFromHandWrittenPages)
{
    struct Case {
        const char* what;
        bool extended;
        bool second;
        PageImage page;
        uint32_t readLength;
        uint16_t size;
        uint32_t diskPack, doubleDegraded, generation;
    };
    // page16 holds status 0x208 at 4, relayout count 3 at 8 and disk pack status 1 at 12, with
    // length 0x0C (12).
    const PageImage page16{0x7A, 0x09, 0x00, 0x0C, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00,
                           0x00, 0x03, 0x00, 0x00, 0x00, 0x01};
    PageImage page20 = asRead(page16, 20);
    // page20 sets length 0x10 (16) and a double-degraded count of 2 at byte 16.
    page20.at(3, {0x10}).at(16, {0x00, 0x00, 0x00, 0x02});
    PageImage page24 = asRead(page20, 24);
    // page24 sets length 0x14 (20) and generation 00 01 E2 40 (123456) at byte 20.
    page24.at(3, {0x14}).at(20, {0x00, 0x01, 0xE2, 0x40});
    // Sizes follow the flags: neither flag gives 16, the first alone 20, and the second with or
    // without the first 24. Only the first flag makes the extra words be read, and with it the
    // generation word is taken whenever its four bytes are present.
    const Case cases[] = {
        {"16 bytes", false, false, page16, 16, 16, 1, 0, 0},
        {"16 bytes, session read", false, false, asRead(page16, 40), 40, 16, 1, 0, 0},
        {"20 bytes, exactly", true, false, page20, 20, 20, 1, 2, 0},
        // The session hands over maximum + 16 bytes: the word at 20 is read.
        {"20 bytes, session read", true, false, asRead(page24, 36), 36, 20, 1, 2, 123456},
        {"24 bytes, both flags", true, true, page24, 24, 24, 1, 2, 123456},
        {"24 bytes, second flag alone", false, true, page24, 24, 24, 1, 0, 0},
    };
    for (const Case& c : cases) {
        ESAStatusInfo status;
        status.setExtendedForm(c.extended);
        status.setSecondExtendedForm(c.second);
        // calculateModePageSize and getMaximumModePageSize agree for every flag setting.
        EXPECT_EQ(status.calculateModePageSize(nullptr), c.size) << c.what;
        EXPECT_EQ(status.getMaximumModePageSize(nullptr), c.size) << c.what;
        ASSERT_EQ(status.parse(nullptr, c.page.data(), c.readLength).GetCode(), 0u) << c.what;
        EXPECT_EQ(status.getStatus(), 0x208u) << c.what;
        EXPECT_EQ(status.getRelayoutCount(), 3u) << c.what;
        EXPECT_EQ(status.getDiskPackStatus(), c.diskPack) << c.what;
        EXPECT_EQ(status.getDoubleDegradedCount(), c.doubleDegraded) << c.what;
        EXPECT_EQ(status.getLatestUELGenNumber(), c.generation) << c.what;
        // One byte under the form's size fails with 13 in each case.
        EXPECT_EQ(status.parse(nullptr, c.page.data(), c.size - 1).GetCode(), 13u) << c.what;
    }
}

TEST(StatusInfo, ExtendedFormReadsNothingPastAShortPage)
{
    // Each page sits in a heap block of exactly its length, so a read past it
    // is caught by the address checker; the generation word needs all four
    // of its bytes.
    const uint8_t full[24] = {0x7A, 0x09, 0x00, 0x14, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x03,
                              0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0xE2, 0x40};
    // Lengths 20 to 23 leave the generation word incomplete, so it stays 0; only 24 supplies all
    // four bytes and yields 123456.
    for (uint32_t length = 20; length <= 24; ++length) {
        std::unique_ptr<uint8_t[]> page(new uint8_t[length]);
        std::memcpy(page.get(), full, length);
        ESAStatusInfo status;
        status.setExtendedForm(true);
        ASSERT_EQ(status.parse(nullptr, page.get(), length).GetCode(), 0u) << length;
        EXPECT_EQ(status.getDoubleDegradedCount(), 2u) << length;
        EXPECT_EQ(status.getLatestUELGenNumber(), length == 24 ? 123456u : 0u) << length;
    }
}

TEST(StatusInfo, WrongHeaderFailsAfterTheWordsAreStored)
{
    TraceCapture cap(UTrace::kTraceError);
    const PageImage page{0x7A, 0x08, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00,
                         0x00, 0x06, 0x00, 0x00, 0x00, 0x07};
    ESAStatusInfo status;
    // Sub page 8 fails with 2, yet the three words 5, 6 and 7 are already stored, unlike the other
    // info pages, where a wrong header leaves every field alone.
    EXPECT_EQ(status.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    EXPECT_EQ(status.getStatus(), 5u);
    EXPECT_EQ(status.getRelayoutCount(), 6u);
    EXPECT_EQ(status.getDiskPackStatus(), 7u);
    EXPECT_TRUE(cap.Contains("ESAStatusInfo::parse wrong page code 122 (122 expected) or sub page code 8  (9 "
                             "expected) received."));
}

TEST(StatusInfo, GeneratesTheThreeFirstWordsOnly)
{
    ESAStatusInfo status;
    status.setExtendedForm(true);
    status.setSecondExtendedForm(true);
    PageImage page24(24);
    page24.at(0, {0x7A, 0x09, 0x00, 0x14, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
                  0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0xE2, 0x40});
    ASSERT_EQ(status.parse(nullptr, page24.data(), 24).GetCode(), 0u);
    auto buffer = markedBuffer(24);
    // Both flags are set and the parse read 2 and 123456, yet generate writes the 24-byte header
    // and zeros from byte 16 on.
    ASSERT_EQ(status.generate(nullptr, buffer.data(), 24).GetCode(), 0u);
    PageImage expected(24);
    expected.at(0, {0x7A, 0x09, 0x00, 0x14, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(buffer, expected.bytes());
    // 23 bytes is short of the 24 this form needs, so generate fails with 13.
    EXPECT_EQ(status.generate(nullptr, buffer.data(), 23).GetCode(), 13u);

    ESAStatusInfo basic;
    basic.setStatus(0x80000001);
    basic.setRelayoutCount(2);
    basic.setDiskPackStatus(1);
    auto small = markedBuffer(16);
    // With no flags the page is 16 bytes with length 0x0C, and status 0x80000001 goes out
    // big-endian as 80 00 00 01.
    ASSERT_EQ(basic.generate(nullptr, small.data(), 16).GetCode(), 0u);
    EXPECT_EQ(small, (std::vector<uint8_t>{0x7A, 0x09, 0x00, 0x0C, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                                           0x00, 0x00, 0x00, 0x01}));
}

// ================================================================= firmware

PageImage firmwarePage(uint32_t features = 0x80000801, uint32_t extFeatures = 0x102)
{
    // Page 0x08 in 314 bytes with length 0x0136 (310). The release date starts at 10, the
    // architecture at 42 and the product version at 58, the feature words follow from 186, and
    // 0xEE fills the rest from 210.
    PageImage page(314);
    page.at(0, {0x7A, 0x08, 0x01, 0x36})
        .at(4, {0x01, 0xA0, 0x10, 0x92, 0x02, 0x05})  // 1.160, build 4242, upgrade 2.5
        .text(10, "Mar 14 2011")
        .text(42, "ppc440")
        .text(58, "4.2.0 GA")
        .at(186, {static_cast<uint8_t>(features >> 24), static_cast<uint8_t>(features >> 16),
                  static_cast<uint8_t>(features >> 8), static_cast<uint8_t>(features)})
        .at(190, {0x00, 0x00, 0x00, 0x01})  // test state
        .at(194, {0x00, 0x00, 0x00, 0x04})  // test value
        .at(198, {0xFF, 0xFF, 0xFF, 0xFF})  // not used
        .at(202, {static_cast<uint8_t>(extFeatures >> 24), static_cast<uint8_t>(extFeatures >> 16),
                  static_cast<uint8_t>(extFeatures >> 8), static_cast<uint8_t>(extFeatures)})
        .at(206, {0x00, 0x01, 0x86, 0xA0})  // build 100000
        .fill(210, 104, 0xEE);
    return page;
}

TEST(FirmwareInfo, FieldsGatedByProtocolVersionAndFeatureBits)
{
    struct Case {
        const char* what;
        uint8_t major, minor;
        uint32_t features, extFeatures;
        uint32_t code;
        uint32_t table, testState, testValue, extTable, build;
    };
    // Version 0.0 stores the identity fields but fails with 1. 0.1 to 0.9 skip the feature table,
    // 0.10 adds the feature table alone, and 0.11 and 1.0 add the rest. At 0.11, features without
    // 0x80000000 skip the extended table and 32-bit build, features without 0x800 or 0x1 leave
    // test state and value at 0 and 1, and an extended table without 0x100 keeps the 16-bit build
    // 4242.
    const Case cases[] = {
        {"0.0", 0, 0, 0x80000801, 0x102, 1, 0, 0, 1, 0, 4242},
        {"0.1", 0, 1, 0x80000801, 0x102, 0, 0, 0, 1, 0, 4242},
        {"0.9", 0, 9, 0x80000801, 0x102, 0, 0, 0, 1, 0, 4242},
        {"0.10", 0, 10, 0xFFFFFFFF, 0x102, 0, 0xFFFFFFFF, 0, 1, 0, 4242},
        {"0.11", 0, 11, 0x80000801, 0x102, 0, 0x80000801, 1, 4, 0x102, 100000},
        {"1.0", 1, 0, 0x80000801, 0x102, 0, 0x80000801, 1, 4, 0x102, 100000},
        {"0.11 without the extended table", 0, 11, 0x00000801, 0x102, 0, 0x801, 1, 4, 0, 4242},
        {"0.11 without demo mode", 0, 11, 0x80000000, 0x102, 0, 0x80000000, 0, 1, 0x102, 100000},
        {"0.11 with a 16-bit build", 0, 11, 0x80000801, 0x002, 0, 0x80000801, 1, 4, 0x2, 4242},
    };
    for (const Case& c : cases) {
        const ESAProtocolVersion version(c.major, c.minor);
        // asRead pads the 314-byte page to 330 bytes, as a session read would.
        const PageImage page = asRead(firmwarePage(c.features, c.extFeatures), 330);
        ESAFirmwareInfo firmware;
        EXPECT_EQ(firmware.parse(&version, page.data(), page.size()).GetCode(), c.code) << c.what;
        // The identity fields are stored whatever the version.
        EXPECT_EQ(firmware.getMajorVersion(), 1) << c.what;
        EXPECT_EQ(firmware.getMinorVersion(), 160) << c.what;
        EXPECT_EQ(firmware.getUpgradeMajorVersion(), 2) << c.what;
        EXPECT_EQ(firmware.getUpgradeMinorVersion(), 5) << c.what;
        EXPECT_EQ(firmware.getReleaseDate(), L"Mar 14 2011") << c.what;
        EXPECT_EQ(firmware.getArchitecture(), L"ppc440") << c.what;
        EXPECT_STREQ(firmware.getProductVersion(), "4.2.0 GA") << c.what;
        EXPECT_EQ(firmware.getFeatureTable(), c.table) << c.what;
        EXPECT_EQ(firmware.getFirmwareTestState(), c.testState) << c.what;
        EXPECT_EQ(firmware.getFirmwareTestValue(), c.testValue) << c.what;
        EXPECT_EQ(firmware.getExtFeatureTable(), c.extTable) << c.what;
        EXPECT_EQ(firmware.getBuildNumber(), c.build) << c.what;
    }
    // No version at all counts as 0.0.
    ESAFirmwareInfo firmware;
    // A null version pointer behaves like 0.0 and fails with 1.
    EXPECT_EQ(firmware.parse(nullptr, firmwarePage().data(), 314).GetCode(), 1u);
}

TEST(FirmwareInfo, FieldsNotReadKeepTheirEarlierValues)
{
    const ESAProtocolVersion v011(0, 11);
    const ESAProtocolVersion v010(0, 10);
    const ESAProtocolVersion v000(0, 0);
    ESAFirmwareInfo firmware;
    ASSERT_EQ(firmware.parse(&v011, firmwarePage().data(), 314).GetCode(), 0u);

    // On a 0.10 parse, features 0x2 and extended 0 replace only the feature table and the 16-bit
    // build. Test state 1, value 4 and extended 0x102 stay from the 0.11 parse, and the build
    // drops from 100000 back to 4242.
    PageImage other = firmwarePage(0x00000002, 0);
    ASSERT_EQ(firmware.parse(&v010, other.data(), 314).GetCode(), 0u);
    EXPECT_EQ(firmware.getFeatureTable(), 0x2u);
    EXPECT_EQ(firmware.getFirmwareTestState(), 1u);
    EXPECT_EQ(firmware.getFirmwareTestValue(), 4u);
    EXPECT_EQ(firmware.getExtFeatureTable(), 0x102u);
    EXPECT_EQ(firmware.getBuildNumber(), 4242u);

    // Major version 3 at byte 4: the 0.0 parse fails with 1 yet stores it, while the feature table
    // keeps 0x2.
    other.at(4, {0x03});
    EXPECT_EQ(firmware.parse(&v000, other.data(), 314).GetCode(), 1u);
    EXPECT_EQ(firmware.getMajorVersion(), 3);
    EXPECT_EQ(firmware.getFeatureTable(), 0x2u);

    // Short buffer and wrong header store nothing.
    TraceCapture cap(UTrace::kTraceError);
    PageImage wrong = firmwarePage();
    // Major 9 and sub page 9 on one page: the 313-byte parse fails with 13 and the full one with
    // 2, and major stays 3 after both.
    wrong.at(4, {0x09}).at(1, {0x09});
    EXPECT_EQ(firmware.parse(&v011, wrong.data(), 313).GetCode(), 13u);
    EXPECT_EQ(firmware.parse(&v011, wrong.data(), 314).GetCode(), 2u);
    EXPECT_EQ(firmware.getMajorVersion(), 3);
    EXPECT_TRUE(cap.Contains("ESAFirmwareInfo::parse wrong page code 122 (122 expected) or sub page code 9  (8 "
                             "expected) received."));
}

TEST(FirmwareInfo, VersionTextDemoSupportAndSummary)
{
    const ESAProtocolVersion v011(0, 11);
    PageImage page = firmwarePage();
    ESAFirmwareInfo firmware;
    ASSERT_EQ(firmware.parse(&v011, page.data(), page.size()).GetCode(), 0u);
    // The text is the product version followed by major.minor.build in brackets, using the 32-bit
    // build.
    EXPECT_EQ(firmware.getVersion(), L"4.2.0 GA [1.160.100000]");

    TM::FirmwareInfo info;
    firmware.getActiveFirmwareInfo(info);
    EXPECT_EQ(info.mMjVer, 1);
    EXPECT_EQ(info.mMnVer, 160);
    EXPECT_EQ(info.mBldNo, 100000u);
    EXPECT_EQ(info.mUpMjVer, 2);
    EXPECT_EQ(info.mUpMnVer, 5);
    EXPECT_EQ(info.mFtr, 0x80000801u);
    EXPECT_EQ(TM::TextOf(info.mBldDt), L"Mar 14 2011");
    // The demo mode and scale factor fields carry the page's test state 1 and test value 4.
    EXPECT_EQ(info.mActDmMd, 1u);
    EXPECT_EQ(info.mActSclFct, 4u);
    EXPECT_EQ(info.mExtFtr, 0x102u);
    EXPECT_EQ(TM::TextOf(info.mArch), L"ppc440");
    EXPECT_STREQ(info.mVersion, "4.2.0 GA");

    // A product version area without a NUL is cut after its 256 bytes.
    page.fill(58, 256, 'v');
    ASSERT_EQ(firmware.parse(&v011, page.data(), page.size()).GetCode(), 0u);
    // The 256 'v' bytes run to the page end at 313, over the feature words, yet the parse still
    // succeeds and the stored text is exactly 256 characters.
    EXPECT_EQ(std::strlen(firmware.getProductVersion()), 256u);
    firmware.getActiveFirmwareInfo(info);
    EXPECT_EQ(std::string(info.mVersion), std::string(256, 'v'));

    struct Demo {
        uint8_t major, minor;
        uint32_t features;
        int support;
    };
    // Without bit 0x800, versions 1.152 to 1.159 give 2, 1.160 and 2.0 give 3, and 1.151 and 0.200
    // give 0. With 0x800 the result is 3 whatever the version, even 0.5.
    for (const Demo& d : {Demo{1, 152, 0, 2}, Demo{1, 159, 0, 2}, Demo{1, 160, 0, 3}, Demo{1, 151, 0, 0},
                          Demo{2, 0, 0, 3}, Demo{0, 200, 0, 0}, Demo{0, 5, 0x800, 3}, Demo{1, 152, 0x800, 3}}) {
        ESAFirmwareInfo f;
        f.setMajorVersion(d.major);
        f.setMinorVersion(d.minor);
        f.setFeatureTable(d.features);
        EXPECT_EQ(f.getDemoModeSupport(), d.support) << int(d.major) << "." << int(d.minor);
    }
}

TEST(FirmwareInfo, GeneratesTheIdentityFieldsOnly)
{
    const ESAProtocolVersion v011(0, 11);
    ESAFirmwareInfo firmware;
    ASSERT_EQ(firmware.parse(&v011, firmwarePage().data(), 314).GetCode(), 0u);
    auto buffer = markedBuffer(314);
    // Only the header, major, minor, the low 16 bits of build 100000 (0x186A0 gives 86 A0) and the
    // release date are written. The upgrade version, architecture, product version and feature
    // words come back as zeros.
    ASSERT_EQ(firmware.generate(&v011, buffer.data(), 314).GetCode(), 0u);
    PageImage expected(314);
    expected.at(0, {0x7A, 0x08, 0x01, 0x36, 0x01, 0xA0, 0x86, 0xA0}).text(10, "Mar 14 2011");
    EXPECT_EQ(buffer, expected.bytes());
    EXPECT_EQ(firmware.generate(&v011, buffer.data(), 313).GetCode(), 13u);
    // Generate needs the full 314 bytes, which is also the maximum page size at 0.11.
    EXPECT_EQ(firmware.getMaximumModePageSize(&v011), 314);
}

// ==================================================== factory and printing

TEST(InfoPages, FactoryMakesEachPageFromItsImage)
{
    const ESAProtocolVersion v011(0, 11);
    ESAModePageParser parser;
    // The parser picks the object from the page's sub page code and hands it back through
    // getESAModePageData.
    ASSERT_EQ(parser.parse(&v011, configurationPage().data(), 28).GetCode(), 0u);
    ASSERT_NE(dynamic_cast<ESAConfigurationInfo*>(parser.getESAModePageData()), nullptr);
    EXPECT_EQ(dynamic_cast<ESAConfigurationInfo*>(parser.getESAModePageData())->getMaxLUNCount(), 16);

    ASSERT_EQ(parser.parse(&v011, capacityPage(36).data(), 36).GetCode(), 0u);
    ASSERT_NE(dynamic_cast<ESACapacityInfo*>(parser.getESAModePageData()), nullptr);

    ASSERT_EQ(parser.parse(&v011, settingsPage("Unit").data(), 42).GetCode(), 0u);
    auto* settings = dynamic_cast<ESASystemSettings*>(parser.getESAModePageData());
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->getDeviceName(), L"Unit");

    ASSERT_EQ(parser.parse(&v011, firmwarePage().data(), 314).GetCode(), 0u);
    auto* firmware = dynamic_cast<ESAFirmwareInfo*>(parser.getESAModePageData());
    ASSERT_NE(firmware, nullptr);
    EXPECT_EQ(firmware->getBuildNumber(), 100000u);

    // The status page is read through the session only.
    const PageImage status{0x7A, 0x09, 0x00, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A status page is refused with 2 and leaves no page object, even though its header and size
    // are valid.
    EXPECT_EQ(parser.parse(&v011, status.data(), status.size()).GetCode(), 2u);
    EXPECT_EQ(parser.getESAModePageData(), nullptr);

    // The tester gives 1 for the named settings page and 0 for the PT capacity page, which the
    // earlier tests show cannot be generated.
    ESAModePageDataTester tester;
    ESASystemSettings named;
    named.setDeviceName(L"Round trip");
    EXPECT_EQ(tester.test(&named), 1);
    ESACapacityInfoPT pt;
    EXPECT_EQ(tester.test(&pt), 0);
}

std::string padded(unsigned long long value)
{
    char text[32];
    // Right-aligns the number in 20 columns, the width of UINT64_MAX, so the largest value gets no
    // padding.
    std::snprintf(text, sizeof text, "%20llu", value);
    return text;
}

TEST(InfoPages, PrintWritesTheLabelsOfEachPage)
{
    TraceCapture cap(UTrace::kTraceSimple);
    const ESAProtocolVersion v011(0, 11);

    ESAConfigurationInfo config;
    ASSERT_EQ(config.parse(&v011, configurationPage().data(), 28).GetCode(), 0u);
    config.print();

    ESACapacityInfoPT capacity;
    ASSERT_EQ(capacity.parse(&v011, capacityPage(64).data(), 64).GetCode(), 0u);
    capacity.print();

    ESASystemSettings settings;
    ASSERT_EQ(settings.parse(&v011, settingsPage("Studio Unit").data(), 42).GetCode(), 0u);
    settings.print();

    ESAStatusInfo status;
    // Status 0x208 prints as 520 then 208, and disk pack 26 as 26 then 1a: decimal followed by
    // hex.
    status.setStatus(0x208);
    status.setDiskPackStatus(26);
    status.print();

    ESAFirmwareInfo firmware;
    ASSERT_EQ(firmware.parse(&v011, firmwarePage().data(), 314).GetCode(), 0u);
    firmware.print();

    // The PT page prints its three PT lines before the four protected and unprotected lines.
    const std::vector<std::string> expected = {
        "Maximum Slot Count: 8",
        "Maximum LUN Count: 16",
        "Maximum LUN Size: 16000000000000",
        "DemoMode 1",
        "ScaleFactor 4",
        "readonlyMode 1",
        "Free CapacityPT:    " + padded(1000),
        "Used CapacityPT:    " + padded(10),
        "Total CapacityPT:   " + padded(UINT64_MAX),
        "Free Capacity (Protected):    " + padded(1000000000000ull),
        "Used Capacity (Protected):    " + padded(500000000000ull),
        "Total Capacity (Protected):   " + padded(1500000000000ull),
        "Total Capacity (Unprotected): " + padded(0x0102030405060708ull),
        "Current Time: 1300000000",
        "GMTOffset: -300",
        "ESA Name: Studio Unit",
        "ESA Status: 520 208",
        "ESA Disk Pack Status: 26 1a",
        "Product Version: 4.2.0 GA",
        "Major Version: 1",
        "Minor Version: 160",
        "Build Number: 100000",
        "Installation Date: Mar 14 2011",
        "Architecture: ppc440",
    };
    // In this order, each on a line of its own.
    std::vector<std::string> messages = cap.Messages();
    // next only moves forward, so each expected text must appear after the line that matched the
    // one before it.
    size_t next = 0;
    for (const std::string& text : expected) {
        bool found = false;
        for (; next < messages.size() && !found; ++next)
            found = messages[next].rfind(text, 0) == 0;
        EXPECT_TRUE(found) << "missing or out of order: " << text;
    }
}

}  // namespace
