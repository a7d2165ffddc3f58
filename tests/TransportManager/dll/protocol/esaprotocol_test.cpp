// The page frame, the protocol version and the identity pages.
#include <gtest/gtest.h>

#include <string>

#include "TransportManager/dll/protocol/esaprotocol.h"
#include "page_images.h"

namespace {

using namespace ESAProtocol;

// ------------------------------------------------------------------ version

TEST(ProtocolVersionPage, ParsesTheHandWrittenPage)
{
    // Bytes 4 and 5 carry major 0 and minor 0x0B = 11. Byte 1 (0x06) comes back as the sub-page
    // type, and both size queries give the six bytes of the page.
    const PageImage page{0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B};
    ESAProtocolVersion version;
    // A null first argument is accepted, and code 0 is what a successful parse returns.
    EXPECT_EQ(version.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(version.getMajorVersion(), 0);
    EXPECT_EQ(version.getMinorVersion(), 11);
    EXPECT_TRUE(version.isAtLeast(0, 11));
    EXPECT_EQ(version.getSubPageType(), 0x06);
    EXPECT_EQ(version.calculateModePageSize(nullptr), 6);
    EXPECT_EQ(version.getMaximumModePageSize(nullptr), 6);
}

TEST(ProtocolVersionPage, RefusesAShortBufferAndAWrongHeader)
{
    // Starting at 3.4 lets the last two checks show that the old values survive every failed
    // parse.
    ESAProtocolVersion version(3, 4);
    const PageImage wrongSubpage{0x7A, 0x05, 0x00, 0x02, 0x01, 0x02};
    // Only the header differs from a valid page: byte 1 0x05 instead of 0x06 fails with code 2, as
    // does byte 0 0x3A on the next page.
    EXPECT_EQ(version.parse(nullptr, wrongSubpage.data(), wrongSubpage.size()).GetCode(), 2u);
    const PageImage wrongPage{0x3A, 0x06, 0x00, 0x02, 0x01, 0x02};
    EXPECT_EQ(version.parse(nullptr, wrongPage.data(), wrongPage.size()).GetCode(), 2u);
    const PageImage shortPage{0x7A, 0x06, 0x00, 0x02, 0x01};
    // Five bytes, one fewer than the page needs, fail with code 13. A null buffer with a plausible
    // length fails the same way instead of being read.
    EXPECT_EQ(version.parse(nullptr, shortPage.data(), shortPage.size()).GetCode(), 13u);
    EXPECT_EQ(version.parse(nullptr, nullptr, 6).GetCode(), 13u);
    // Nothing stored by a failed parse.
    EXPECT_EQ(version.getMajorVersion(), 3);
    EXPECT_EQ(version.getMinorVersion(), 4);
}

TEST(ProtocolVersionPage, GeneratesItsBytesAndZeroesTheRest)
{
    ESAProtocolVersion version(1, 0);
    // markedBuffer fills the buffer with a marker so the test can see which bytes generate
    // touches. Here the three bytes after the six-byte page are overwritten with zero.
    auto buffer = markedBuffer(9);
    ASSERT_EQ(version.generate(nullptr, buffer.data(), 9).GetCode(), 0u);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x7A, 0x06, 0x00, 0x02, 0x01, 0x00, 0, 0, 0}));

    auto tooSmall = markedBuffer(5);
    // A five-byte buffer is refused with 13 and left exactly as marked, so the size is checked
    // before anything is written.
    EXPECT_EQ(version.generate(nullptr, tooSmall.data(), 5).GetCode(), 13u);
    EXPECT_EQ(tooSmall, markedBuffer(5));
}

TEST(ProtocolVersionPage, ComparesVersions)
{
    // Each row gives a version and whether it should meet 0.10 and 0.11.
    struct Case {
        uint8_t major, minor;
        bool atLeast010, atLeast011;
    };
    // The rows trace the comparison. 0.9 fails 0.10 since 9 < 10, and 0.10 meets 0.10 but not
    // 0.11. 1.0 and 2.5 meet both because a greater major wins whatever the minor.
    const Case cases[] = {
        {0, 0, false, false}, {0, 9, false, false}, {0, 10, true, false},
        {0, 11, true, true},  {1, 0, true, true},   {2, 5, true, true},
    };
    for (const Case& c : cases) {
        ESAProtocolVersion version(c.major, c.minor);
        EXPECT_EQ(version.isAtLeast(0, 10), c.atLeast010) << int(c.major) << "." << int(c.minor);
        // The static form takes a page pointer and must agree with the member form for the same
        // version.
        EXPECT_EQ(ESAProtocolVersion::isAtLeast(&version, 0, 11), c.atLeast011) << int(c.major) << "." << int(c.minor);
    }
    // With no page, the static check fails at 0.10 but still passes at 0.0.
    EXPECT_FALSE(ESAProtocolVersion::isAtLeast(nullptr, 0, 10));
    EXPECT_TRUE(ESAProtocolVersion::isAtLeast(nullptr, 0, 0));
}

TEST(ModePageData, FormFlagsStartClear)
{
    // A default-constructed version page stands in for a mode page here, to show that both form
    // flags start false and are turned on by their setters.
    ESAProtocolVersion page;
    EXPECT_FALSE(page.getExtendedForm());
    EXPECT_FALSE(page.getSecondExtendedForm());
    page.setExtendedForm(true);
    page.setSecondExtendedForm(true);
    EXPECT_TRUE(page.getExtendedForm());
    EXPECT_TRUE(page.getSecondExtendedForm());
}

// ------------------------------------------------------------------ INQUIRY

TEST(DeviceInquiry, TakesTheIdentificationFields)
{
    // 56 bytes covers all four text fields: vendor at 8 (8 bytes), product at 16 (16 bytes),
    // revision at 32 (4 bytes) and the vendor-specific part at 36 (20 bytes).
    PageImage page(56);
    page.at(0, {0x00, 0x00, 0x05, 0x02, 0x33})
        .text(8, "MOVRA   ")
        .text(16, "Quindle 4-Bay   ")
        .text(32, "1.23")
        .text(36, "ABCDEFGHIJKLMNOPQRST");
    ESADeviceInquiry inquiry;
    ASSERT_EQ(inquiry.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    // Trailing spaces are kept, so the fields come back as stored, not trimmed.
    EXPECT_STREQ(inquiry.getVendorIdentification(), "MOVRA   ");
    EXPECT_STREQ(inquiry.getProductIdentification(), "Quindle 4-Bay   ");
    EXPECT_STREQ(inquiry.getProductRevisionLevel(), "1.23");
    EXPECT_STREQ(inquiry.getVendorSpecific(), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(inquiry.getSubPageType(), 0x12);
    // The sub-page type 0x12 and the 192-byte size do not depend on the 56 bytes parsed.
    EXPECT_EQ(inquiry.calculateModePageSize(nullptr), 192);
}

TEST(DeviceInquiry, ShortDataLeavesTheVendorPartAndTooShortFails)
{
    // 36 bytes ends right after the revision field, so there is no vendor-specific text.
    PageImage page(36);
    page.text(8, "MOVRA").text(16, "Q").text(32, "9.99");
    ESADeviceInquiry inquiry;
    ASSERT_EQ(inquiry.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_STREQ(inquiry.getVendorIdentification(), "MOVRA");
    // A page that stops at byte 36 leaves the vendor-specific text empty instead of failing. One
    // byte fewer (35) fails with 13.
    EXPECT_STREQ(inquiry.getVendorSpecific(), "");
    EXPECT_EQ(inquiry.parse(nullptr, page.data(), 35).GetCode(), 13u);
    uint8_t buffer[192];
    // The inquiry page cannot be generated: generate answers with code 4 even given the page's
    // full 192 bytes.
    EXPECT_EQ(inquiry.generate(nullptr, buffer, sizeof buffer).GetCode(), 4u);
}

// ------------------------------------------------------------------- serial

TEST(DeviceSerial, ReadsEachForm)
{
    struct Case {
        const char* name;
        PageImage page;
        const char* serial;
    };
    // A wide serial stores each character as a byte followed by 0x00, from byte 4 on.
    PageImage wide(28);
    wide.at(4, {0x41, 0x00, 0x42, 0x00, 0x43, 0x00});
    PageImage wideFull(28);
    for (int i = 0; i < 12; ++i)
        wideFull.at(4 + 2 * i, {static_cast<uint8_t>('a' + i), 0x00});
    // Thirty wide characters on a 64-byte page come back as 25, so a wide serial is capped below
    // what the page holds.
    PageImage wideLong(64);
    for (int i = 0; i < 30; ++i)
        wideLong.at(4 + 2 * i, {'Z', 0x00});
    // A lone 'D' followed by a zero byte is read as a wide serial, not as the start of the new
    // form.
    PageImage wideD(28);
    wideD.at(4, {'D', 0x00});

    // New-form rows start with 'D'. They are cut to 15 characters, and the second letter is forced
    // to 'X' (DQ... becomes DX...). Old-form text is cut at 12, so 24 bytes of wide text from byte
    // 4 give 12 characters.
    const Case cases[] = {
        {"new form", PageImage(28).text(4, "DQ1234567890123XYZ"), "DX1234567890123"},
        {"new form, right letter", PageImage(28).text(4, "DX0000000000042"), "DX0000000000042"},
        {"old form", PageImage(28).text(4, "ABC"), "ABC"},
        {"old form cut at 12", PageImage(28).text(4, "ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKL"},
        {"old form, nothing", PageImage(28), ""},
        {"wide", wide, "ABC"},
        {"wide, whole 28-byte page", wideFull, "abcdefghijkl"},
        {"wide, long page", wideLong, "ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
        {"prefix letter alone is wide", wideD, "D"},
    };
    for (const Case& c : cases) {
        ESADeviceSerial serial;
        // Seeding an old value shows that every parse replaces it, even with an empty serial.
        serial.setSerialNumber("previous");
        EXPECT_EQ(serial.parse(nullptr, c.page.data(), c.page.size()).GetCode(), 0u) << c.name;
        EXPECT_STREQ(serial.getSerialNumber(), c.serial) << c.name;
    }
}

TEST(DeviceSerial, NeedsTwentyFourBytesAndCannotBeGenerated)
{
    // 23 bytes is one short of the 24 the parse requires, even though the text itself fits.
    const PageImage page = PageImage(23).text(4, "ABC");
    ESADeviceSerial serial;
    EXPECT_EQ(serial.parse(nullptr, page.data(), page.size()).GetCode(), 13u);
    EXPECT_EQ(serial.getSubPageType(), 0x80);
    EXPECT_EQ(serial.getMaximumModePageSize(nullptr), 28);
    uint8_t buffer[28];
    EXPECT_EQ(serial.generate(nullptr, buffer, sizeof buffer).GetCode(), 4u);
    // The setter cuts the 31 characters down to kMaxSerialLength.
    serial.setSerialNumber("0123456789012345678901234567890");
    EXPECT_EQ(std::string(serial.getSerialNumber()).size(), ESADeviceSerial::kMaxSerialLength);
}

// ------------------------------------------------------------------ toLower

TEST(ToLower, FoldsOnlyAsciiCapitals)
{
    // '@' and '[' sit just before 'A' and just after 'Z', so they test both range edges. The
    // accented, dotted and Cyrillic capitals show that letters outside ASCII are left alone.
    const std::pair<wchar_t, wchar_t> cases[] = {
        {L'A', L'a'},       {L'Z', L'z'},       {L'a', L'a'},       {L'@', L'@'},      {L'[', L'['},
        {L'0', L'0'},       {L'\u00C0', L'\u00C0'}, {L'\u00C4', L'\u00C4'}, {L'\u0130', L'\u0130'}, {L'\u0410', L'\u0410'},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(toLower(in), out) << static_cast<unsigned>(in);
}

}  // namespace
