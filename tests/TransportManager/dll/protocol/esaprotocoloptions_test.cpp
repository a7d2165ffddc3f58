// Options (0x30), options 2 (0x31) and the network interfaces page (0x32).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TransportManager/dll/protocol/esaprotocoloptions.h"
#include "page_images.h"

namespace {

using namespace ESAProtocol;

// ================================================================== options

TEST(Options, ParsesTheHandWrittenPage)
{
    // Thirteen bytes: the four-byte header (page 0x7A, subpage 0x30, length 9) and nine body
    // bytes. The checks below tie 0x50 and 0x5A to the 80 and 90 percent thresholds, and the last
    // two bytes to the tenths 5 and 3. Byte 6 carries the flags, and the 01 00 that ends at byte
    // 10 is the big-endian parameter 256.
    const PageImage page{0x7A, 0x30, 0x00, 0x09, 0x50, 0x5A, 0x53, 0x00, 0x00, 0x01, 0x00, 0x05, 0x03};
    ESAOptions options;
    ASSERT_EQ(options.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(options.getYellowAlertThreshold(), 80);
    EXPECT_EQ(options.getYellowAlertThresholdTenths(), 5);
    EXPECT_EQ(options.getRedAlertThreshold(), 90);
    EXPECT_EQ(options.getRedAlertThresholdTenths(), 3);
    EXPECT_TRUE(options.getUseUnprotectedCapacity());
    EXPECT_TRUE(options.getRealtimeDataCheck());
    EXPECT_EQ(options.getBackgroundDataCheckType(), 3);
    EXPECT_EQ(options.getBackgroundDataCheckParameter(), 256u);

    // Generating from the parsed record must reproduce the thirteen input bytes exactly, so parse
    // and generate agree on every field and on the header.
    auto buffer = markedBuffer(13);
    ASSERT_EQ(options.generate(nullptr, buffer.data(), 13).GetCode(), 0u);
    EXPECT_EQ(buffer, page.bytes());
    // With one byte fewer than the thirteen-byte page, both parse and generate answer code 13
    // instead of working on part of it.
    EXPECT_EQ(options.parse(nullptr, page.data(), 12).GetCode(), 13u);
    EXPECT_EQ(options.generate(nullptr, buffer.data(), 12).GetCode(), 13u);
}

// The reader accepts either of two bits for each flag. The writer sets one fixed bit per flag,
// plus the check type in the low nibble.
TEST(Options, ReadsTheFlagByteAndWritesItBackInItsOwnForm)
{
    struct Case {
        uint8_t in;
        bool unprotected, realtime;
        uint8_t type;
        uint8_t out;
    };
    // Reading: 0x80 or 0x40 sets unprotected capacity, 0x20 or 0x10 sets realtime checking, and
    // the low nibble is the type. Writing uses 0x40, 0x10 and the nibble. So 0x7F reads as true,
    // true, 15 and comes back as 0x40|0x10|0x0F = 0x5F, and 0xC3 loses its 0x80 to become 0x43.
    const Case cases[] = {
        {0x80, true, false, 0, 0x40},  {0x20, false, true, 0, 0x10},   {0x0F, false, false, 15, 0x0F},
        {0x7F, true, true, 15, 0x5F},  {0xC3, true, false, 3, 0x43},   {0x00, false, false, 0, 0x00},
    };
    for (const Case& c : cases) {
        // Only byte 6 varies; the rest of the body is zero, so the flags are tested on their own.
        PageImage page{0x7A, 0x30, 0x00, 0x09, 0x00, 0x00, c.in, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        ESAOptions options;
        ASSERT_EQ(options.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
        // The streamed input byte names the failing case.
        EXPECT_EQ(options.getUseUnprotectedCapacity(), c.unprotected) << int(c.in);
        EXPECT_EQ(options.getRealtimeDataCheck(), c.realtime) << int(c.in);
        EXPECT_EQ(options.getBackgroundDataCheckType(), c.type) << int(c.in);
        auto buffer = markedBuffer(13);
        ASSERT_EQ(options.generate(nullptr, buffer.data(), 13).GetCode(), 0u);
        // Only the flag byte is compared here; the first test covers the other bytes.
        EXPECT_EQ(buffer[6], c.out) << int(c.in);
    }
}

TEST(Options, NewObjectAndWrongHeader)
{
    ESAOptions options;
    // A new record generates zero thresholds, zero tenths and a zero parameter, and flag byte
    // 0x53, which by the rule above means unprotected and realtime on with type 3. Bytes 13 to 15
    // of the larger buffer come out zero as well.
    auto buffer = markedBuffer(16);
    ASSERT_EQ(options.generate(nullptr, buffer.data(), 16).GetCode(), 0u);
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x7A, 0x30, 0x00, 0x09, 0x00, 0x00, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    // A wrong header is only traced.
    const PageImage page{0x7A, 0x31, 0x00, 0x09, 0x4B, 0x5F, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00};
    // The subpage byte is 0x31, yet parse still answers 0 and reads the body: 0x4B gives 75, and
    // the 0x07 at byte 10 gives parameter 7.
    ASSERT_EQ(options.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(options.getYellowAlertThreshold(), 75);
    EXPECT_EQ(options.getBackgroundDataCheckParameter(), 7u);
}

// ================================================================ options 2

PageImage options2Page()
{
    // A 512-byte image; header length 0x01FC is 508, the bytes after the header. Bytes 4 to 11
    // hold the feature states big-endian, and bytes 12 and 13 the spin-down delay 30. Two
    // interfaces of 14 bytes follow (address, mask, gateway, then a 16-bit MTU of 1500 or 9000),
    // and everything from byte 42 on stays zero.
    PageImage page(512);
    page.at(0, {0x7A, 0x31, 0x01, 0xFC})
        .at(4, {0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x05})
        .at(12, {0x00, 0x1E})
        .at(14, {0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01, 0x05, 0xDC})
        .at(28, {0x0A, 0x00, 0x00, 0x05, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x23, 0x28});
    return page;
}

TEST(Options2, ParsesEveryField)
{
    const PageImage page = options2Page();
    ESAOptions2 options;
    ASSERT_EQ(options.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(options.getFeatureOnOffStates(), 0x80000005ull);
    EXPECT_EQ(options.getSpinDownDelay(), 30);
    EXPECT_EQ(options.getKAISCSI_IPAddress(), 0xC0A8010Au);
    EXPECT_EQ(options.getKAISCSI_SubnetMask(), 0xFFFFFF00u);
    EXPECT_EQ(options.getKAISCSI_Gateway(), 0xC0A80101u);
    EXPECT_EQ(options.getKAISCSIMTU(), 1500);
    EXPECT_EQ(options.getKAISCSI_IPAddress2(), 0x0A000005u);
    EXPECT_EQ(options.getKAISCSI_SubnetMask2(), 0xFF000000u);
    EXPECT_EQ(options.getKAISCSI_Gateway2(), 0x0A000001u);
    EXPECT_EQ(options.getKAISCSIMTU2(), 9000);
    // A 511-byte buffer, one byte short, gives code 13.
    EXPECT_EQ(options.parse(nullptr, page.data(), 511).GetCode(), 13u);
}

TEST(Options2, ReadModifyWriteKeepsTheOtherFieldsAndZeroesTheTail)
{
    PageImage page = options2Page();
    // Bytes 42 to 511 (470 bytes) are filled with 0xAB, so the comparison shows whether generate
    // carries them over.
    page.fill(42, 470, 0xAB);
    ESAOptions2 options;
    ASSERT_EQ(options.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    options.setSpinDownDelay(60);
    auto buffer = markedBuffer(512);
    ASSERT_EQ(options.generate(nullptr, buffer.data(), 512).GetCode(), 0u);
    // The expected image is the original page with its zero tail and only the delay changed to 60
    // (0x3C). So generate writes the tail as zeros instead of copying the parsed bytes.
    PageImage expected = options2Page();
    expected.at(12, {0x00, 0x3C});
    EXPECT_EQ(buffer, expected.bytes());
    EXPECT_EQ(options.generate(nullptr, buffer.data(), 511).GetCode(), 13u);
}

TEST(Options2, AcceptsAReplyWithTheOptionsHeader)
{
    PageImage page = options2Page();
    // Subpage 0x30 in place of 0x31 is still accepted, and the second interface's MTU is read as
    // usual.
    page.at(1, {0x30});
    ESAOptions2 options;
    ASSERT_EQ(options.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    EXPECT_EQ(options.getKAISCSIMTU2(), 9000);
}

// ======================================================= network interfaces

PageImage networkPage(uint8_t count)
{
    // 328 bytes: an eight-byte header, then four records of 80 bytes. The header length 0x0144
    // (324) counts the bytes after the first four, and byte 7 is the interface count.
    PageImage page(328);
    page.at(0, {0x7A, 0x32, 0x01, 0x44, 0x00, 0x00, 0x00, count});
    for (uint8_t i = 0; i < 4; ++i) {
        // Each record is eight big-endian words (feature support 3, states 1, address 0x0A00000B +
        // i, mask, gateway, two DNS servers, MTU 1500), followed by a 32-byte name at offset 32
        // and sixteen zero bytes.
        const size_t r = 8 + 80 * i;
        page.at(r, {0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, static_cast<uint8_t>(0x0B + i),
                    0xFF, 0xFF, 0xFF, 0x00, 0x0A, 0x00, 0x00, 0x01, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x04, 0x04,
                    0x00, 0x00, 0x05, 0xDC});
        // The last record's name fills all 32 bytes with 'A', so it has no terminating NUL.
        if (i < 3)
            page.text(r + 32, "00:10:86:01:02:0" + std::to_string(i));
        else
            page.fill(r + 32, 32, 'A');
    }
    return page;
}

TEST(NetworkInterfaces, ParsesAllFourRecordsWhateverTheCount)
{
    const PageImage page = networkPage(6);
    ESAModePageK3300NetworkInterfaces network;
    ASSERT_EQ(network.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    // The count byte 6 is kept as read, even though only four records exist.
    EXPECT_EQ(network.getNumOfInterfaces(), 6u);

    TM::K3300NetworkInterfaceInfo records[4];
    uint32_t count = 99;
    // getInterfaces overwrites count (here 99) with the number of records it filled: 4 for a count
    // byte of 6, and 2 for the count of 2 below.
    network.getInterfaces(records, count);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(uint32_t{records[0].mFeatureSupported}, 3u);
    EXPECT_EQ(uint32_t{records[0].mFeatureStates}, 1u);
    EXPECT_EQ(uint32_t{records[2].mIPAddress}, 0x0A00000Du);
    EXPECT_EQ(uint32_t{records[1].mSubnetMask}, 0xFFFFFF00u);
    EXPECT_EQ(uint32_t{records[1].mGateway}, 0x0A000001u);
    EXPECT_EQ(uint32_t{records[1].mDNS1}, 0x08080808u);
    EXPECT_EQ(uint32_t{records[1].mDNS2}, 0x08080404u);
    EXPECT_EQ(uint32_t{records[3].mMTUSize}, 1500u);
    EXPECT_STREQ(records[1].mMACAddress, "00:10:86:01:02:01");
    // A full 32-byte name is copied without a terminator, so it is compared as 32 characters
    // rather than as a C string.
    EXPECT_EQ(std::string(records[3].mMACAddress, 32), std::string(32, 'A'));

    const PageImage two = networkPage(2);
    ASSERT_EQ(network.parse(nullptr, two.data(), two.size()).GetCode(), 0u);
    network.getInterfaces(records, count);
    EXPECT_EQ(count, 2u);
}

// generate writes the words back but zeroes each 32-byte name field at 40 + 80 * i, which is
// offset 32 inside each record that starts at 8 + 80 * i.
TEST(NetworkInterfaces, WritesBackWithoutTheNames)
{
    const PageImage page = networkPage(3);
    ESAModePageK3300NetworkInterfaces network;
    ASSERT_EQ(network.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    auto buffer = markedBuffer(328);
    ASSERT_EQ(network.generate(nullptr, buffer.data(), 328).GetCode(), 0u);
    PageImage expected = networkPage(3);
    for (size_t i = 0; i < 4; ++i)
        expected.fill(40 + 80 * i, 32, 0);
    EXPECT_EQ(buffer, expected.bytes());
    // One byte short of 328 gives code 13.
    EXPECT_EQ(network.generate(nullptr, buffer.data(), 327).GetCode(), 13u);
}

TEST(NetworkInterfaces, SetsTheWordsOfAtMostFourRecords)
{
    const PageImage page = networkPage(4);
    ESAModePageK3300NetworkInterfaces network;
    ASSERT_EQ(network.parse(nullptr, page.data(), page.size()).GetCode(), 0u);

    // Five records, one more than the page holds.
    TM::K3300NetworkInterfaceInfo records[5];
    for (uint32_t i = 0; i < 5; ++i) {
        records[i].mIPAddress = 0x7F000001 + i;
        records[i].mMTUSize = 9000;
        std::strcpy(records[i].mMACAddress, "new name");
    }
    // Asking for five sets nothing: the count stays 4 and the first address is still the parsed
    // 0x0A00000B. The print test checks the trace line for this case.
    network.setInterfaces(records, 5);
    EXPECT_EQ(network.getNumOfInterfaces(), 4u);
    TM::K3300NetworkInterfaceInfo out[4];
    uint32_t count = 0;
    network.getInterfaces(out, count);
    EXPECT_EQ(uint32_t{out[0].mIPAddress}, 0x0A00000Bu);

    // Two records set the count to 2 and replace the words of records 0 and 1. Their names are not
    // replaced; they keep the parsed text instead of "new name".
    network.setInterfaces(records, 2);
    EXPECT_EQ(network.getNumOfInterfaces(), 2u);
    network.getInterfaces(out, count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(uint32_t{out[1].mIPAddress}, 0x7F000002u);
    EXPECT_EQ(uint32_t{out[1].mMTUSize}, 9000u);
    EXPECT_STREQ(out[1].mMACAddress, "00:10:86:01:02:01");

    // setNumOfInterfaces stores any value, here 7, without the four-record limit.
    network.setNumOfInterfaces(7);
    EXPECT_EQ(network.getNumOfInterfaces(), 7u);
}

TEST(NetworkInterfaces, RefusesAWrongHeaderAndAShortPage)
{
    PageImage page = networkPage(1);
    ESAModePageK3300NetworkInterfaces network;
    // A page one byte short gives code 13, and a wrong subpage gives 2. Neither takes the image's
    // count of 1, so the count stays 0.
    EXPECT_EQ(network.parse(nullptr, page.data(), 327).GetCode(), 13u);
    page.at(1, {0x31});
    EXPECT_EQ(network.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    EXPECT_EQ(network.getNumOfInterfaces(), 0u);
}

}  // namespace
