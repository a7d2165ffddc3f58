// The page factory and the round-trip tester.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "TransportManager/dll/protocol/esaprotocol.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TransportManager/dll/protocol/esaprotocolparser.h"
#include "page_images.h"

namespace {

using namespace ESAProtocol;

// ------------------------------------------------------------------ factory

TEST(ModePageParser, KeepsTheVersionPageWhoseOwnParseFails)
{
    // Only the page code and subpage: the factory creates the version record from subpage 0x06 and
    // keeps it even though that record's own parse answers 13.
    const PageImage page{0x3A, 0x06};
    ESAModePageParser parser;
    EXPECT_EQ(parser.getESAModePageData(), nullptr);
    EXPECT_EQ(parser.parse(nullptr, page.data(), page.size()).GetCode(), 13u);
    ASSERT_NE(parser.getESAModePageData(), nullptr);
    EXPECT_NE(dynamic_cast<ESAProtocolVersion*>(parser.getESAModePageData()), nullptr);
}

TEST(ModePageParser, AcceptsPageControlBitsButThePageItselfDoesNot)
{
    // 0xFA differs from 0x7A only in its top bit. The factory still picks the version record, but
    // the record's parse refuses the first byte with code 2.
    const PageImage page{0xFA, 0x06, 0x00, 0x02, 0x01, 0x00};
    ESAModePageParser parser;
    EXPECT_EQ(parser.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    EXPECT_NE(dynamic_cast<ESAProtocolVersion*>(parser.getESAModePageData()), nullptr);
}

TEST(ModePageParser, ParsesAKnownPage)
{
    // A complete version page: the minor version 11 comes from the final 0x0B.
    const PageImage page{0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B};
    ESAModePageParser parser;
    ASSERT_EQ(parser.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    auto* version = dynamic_cast<ESAProtocolVersion*>(parser.getESAModePageData());
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->getMinorVersion(), 11);
}

TEST(ModePageParser, RefusesUnknownSubpagesAndOtherPages)
{
    const PageImage good{0x7A, 0x06, 0x00, 0x02, 0x00, 0x0B};
    struct Case {
        const char* name;
        PageImage page;
        uint32_t code;
        bool keepsEarlier;
    };
    // Each case first parses a good page, so an earlier record exists. An unknown subpage or page
    // code gives 2 and drops that record; a one-byte image gives 13 and leaves it.
    const Case cases[] = {
        {"subpage 7", PageImage{0x7A, 0x07, 0x00, 0x00}, 2, false},
        {"subpage 0x32", PageImage{0x7A, 0x32, 0x00, 0x00}, 2, false},
        {"other page", PageImage{0x7B, 0x06, 0x00, 0x02, 0x00, 0x0B}, 2, false},
        {"one byte", PageImage{0x7A}, 13, true},
    };
    for (const Case& c : cases) {
        ESAModePageParser parser;
        ASSERT_EQ(parser.parse(nullptr, good.data(), good.size()).GetCode(), 0u);
        EXPECT_EQ(parser.parse(nullptr, c.page.data(), c.page.size()).GetCode(), c.code) << c.name;
        EXPECT_EQ(parser.getESAModePageData() != nullptr, c.keepsEarlier) << c.name;
    }
}

TEST(ModePageParser, MakesTheRecordOfEachKnownSubpage)
{
    // Each listed subpage yields a record that reports the same subpage.
    const uint8_t known[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x10, 0x30, 0x31,
                             0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x80};
    for (uint8_t subpage : known) {
        auto page = ESAModePageParser::createPage(subpage);
        ASSERT_NE(page, nullptr) << int(subpage);
        EXPECT_EQ(page->getSubPageType(), subpage);
    }
    // Pages the service reads through the session only, or never.
    for (int subpage = 0; subpage < 256; ++subpage) {
        // This set is the exact complement of the known list over 0 to 255, so every subpage value
        // is checked by one of the two loops. 0x32 has a record class, but the factory makes none
        // for it.
        const bool listed = subpage == 0x00 || subpage == 0x07 || (subpage >= 0x09 && subpage <= 0x0F) ||
                            (subpage >= 0x11 && subpage <= 0x2F) || subpage == 0x32 ||
                            (subpage >= 0x3B && subpage <= 0x7F) || subpage >= 0x81;
        if (listed) {
            EXPECT_EQ(ESAModePageParser::createPage(static_cast<uint8_t>(subpage)), nullptr) << subpage;
        }
    }
}

// ------------------------------------------------------------------- tester

TEST(ModePageDataTester, RoundTripsAPage)
{
    // A version record survives generate, the factory and parse, so test answers 1.
    ESAModePageDataTester tester;
    ESAProtocolVersion version(2, 3);
    EXPECT_EQ(tester.test(&version), 1);

    // Generation not supported.
    ESADeviceInquiry inquiry;
    EXPECT_EQ(tester.test(&inquiry), 0);
    // Generated, but its image carries no page header for the factory.
    ESASetSingleInitiator single;
    EXPECT_EQ(tester.test(&single), 0);
    // A null record gives 0.
    EXPECT_EQ(tester.test(nullptr), 0);
}

TEST(ModePageDataTester, RunsTheSamplesAndWaitsAfterEach)
{
    std::istringstream input("abcdefghijkl");
    ESAModePageDataTester tester;
    // The stream supplies one character per sample page; ten samples consume ten of the twelve
    // characters.
    EXPECT_EQ(tester.test(input), 1);
    // One character per sample page: version, system settings, configuration,
    // capacity, slots, LUNs, firmware, options, snapshots, event messages.
    std::string rest;
    input >> rest;
    EXPECT_EQ(rest, "kl");
}

}  // namespace
