// Hardware information pages (0x33 to 0x3A) and the kernel interface page (0x82).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TransportManager/dll/protocol/esaprotocolhardware.h"
#include "page_images.h"

namespace {

using namespace ESAProtocol;

// Page 0x33 is 24 bytes with a length field of 0x14 (20). Read big-endian, the word at byte 8 (00
// 01 51 80) is 86400, the word at 12 is 45 and the word at 16 is 7, which are the values the
// getters below expect.
PageImage systemInfoPage()
{
    return PageImage{0x7A, 0x33, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x51, 0x80,
                     0x00, 0x00, 0x00, 0x2D, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00};
}

// Page 0x34 is 32 bytes with length 0x1C (28). Byte 7 carries the form and byte 27 the tier value,
// while the words at 8, 12, 16 and 20 give 1000, 200, 100 and 1. A later test shows that form 1
// leaves the tier unread and form 2 reads it.
PageImage performancePage(uint8_t form, uint8_t tier)
{
    return PageImage{0x7A, 0x34, 0x00, 0x1C, 0x00, 0x00, 0x00, form, 0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0xC8,
                     0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, tier, 0x00, 0x00, 0x00, 0x00};
}

// Page 0x36 in 45 bytes holds 16-bit health words 1 and 2 at bytes 9 and 11 and a NUL-ended serial
// at 13. A second 16-byte serial at 29 is filled with 'P' and has no terminator.
PageImage powerPage()
{
    PageImage page(45);
    page.at(0, {0x7A, 0x36, 0x00, 0x29}).at(9, {0x00, 0x01, 0x00, 0x02}).text(13, "PSU-A-0001").fill(29, 16, 'P');
    return page;
}

// Page 0x37 in 46 bytes. Bytes 4 and 5 form the value that decides whether the flags are read, the
// serial takes 16 bytes from byte 8 and health is 1 at byte 24. Four big-endian 32-bit levels
// (3000, 4000, 5000, 6000) start at 26, and four flag bytes 01 00 01 FE sit at 42.
PageImage fanPage(uint8_t form4, uint8_t form5)
{
    PageImage page(46);
    page.at(0, {0x7A, 0x37, 0x00, 0x2A, form4, form5})
        .text(8, "FAN-0001")
        .at(24, {0x00, 0x01})
        .at(26, {0x00, 0x00, 0x0B, 0xB8, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x00, 0x13, 0x88, 0x00, 0x00, 0x17, 0x70})
        .at(42, {0x01, 0x00, 0x01, 0xFE});
    return page;
}

// Page 0x38 in 85 bytes holds the card count at byte 8 and four 16-byte serials (two cards, then
// two batteries) from 9 to 72. Health words 1 and 2 sit at 73, and four 16-bit port speeds 6, 12,
// 0 and 3 sit at 77.
PageImage controllerPage(uint8_t cards)
{
    PageImage page(85);
    page.at(0, {0x7A, 0x38, 0x00, 0x51}).at(8, {cards});
    page.text(9, "CARD-0").text(25, "CARD-1").text(41, "BATT-0").text(57, "BATT-1");
    page.at(73, {0x00, 0x01, 0x00, 0x02}).at(77, {0x00, 0x06, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x03});
    return page;
}

// Pages 0x39 and 0x3A share this 45-byte layout: the unit count at byte 8, two 16-byte serials at
// 9 and 25, and health words 1 and 4 at 41.
PageImage unitPage(uint8_t subpage, uint8_t units, const char* serial0, const char* serial1)
{
    PageImage page(45);
    page.at(0, {0x7A, subpage, 0x00, 0x29}).at(8, {units});
    page.text(9, serial0).text(25, serial1).at(41, {0x00, 0x01, 0x00, 0x04});
    return page;
}

TEST(HardwarePages, ParseTheHandWrittenPages)
{
    ESASystemInfo system;
    const PageImage systemPage = systemInfoPage();
    ASSERT_EQ(system.parse(nullptr, systemPage.data(), systemPage.size()).GetCode(), 0u);
    EXPECT_EQ(system.getUpTime(), 86400u);
    EXPECT_EQ(system.getTemperature(), 45u);
    EXPECT_EQ(system.getThirdWord(), 7u);

    ESASystemPerformance performance;
    const PageImage performanceImage = performancePage(2, 7);
    ASSERT_EQ(performance.parse(nullptr, performanceImage.data(), performanceImage.size()).GetCode(), 0u);
    EXPECT_EQ(performance.getIops(), 1000u);
    EXPECT_EQ(performance.getReadThroughput(), 200u);
    EXPECT_EQ(performance.getWriteThroughput(), 100u);
    EXPECT_EQ(performance.getFourthWord(), 1u);
    EXPECT_EQ(performance.getTierIops(), 7u);

    ESAPowerSupply power;
    // Before any parse each supply already reports health 4, so the checks after parsing show the
    // page's 1 and 2 replacing it.
    EXPECT_EQ(power.getHealth(0), 4);
    EXPECT_EQ(power.getHealth(1), 4);
    const PageImage powerImage = powerPage();
    ASSERT_EQ(power.parse(nullptr, powerImage.data(), powerImage.size()).GetCode(), 0u);
    EXPECT_EQ(power.getHealth(0), 1);
    EXPECT_EQ(power.getHealth(1), 2);
    EXPECT_STREQ(power.getSerial(0), "PSU-A-0001");
    // The 16-byte field has no terminator, yet the getter yields exactly 16 characters, so nothing
    // past the field ends up in the serial.
    EXPECT_EQ(std::string(power.getSerial(1)), std::string(16, 'P'));

    ESAFanInfo fan;
    const PageImage fanImage = fanPage(0x01, 0x2A);
    ASSERT_EQ(fan.parse(nullptr, fanImage.data(), fanImage.size()).GetCode(), 0u);
    EXPECT_STREQ(fan.getSerial(), "FAN-0001");
    EXPECT_EQ(fan.getHealth(), 1);
    EXPECT_EQ(fan.getRPMLevel(0), 3000u);
    EXPECT_EQ(fan.getRPMLevel(3), 6000u);
    // Flag bytes 01, 00, 01 and FE map to true, false, true and false; FE is nonzero but still
    // reads as false.
    EXPECT_TRUE(fan.getRPMHealth(0));
    EXPECT_FALSE(fan.getRPMHealth(1));
    EXPECT_TRUE(fan.getRPMHealth(2));
    EXPECT_FALSE(fan.getRPMHealth(3));

    ESAControllerCard controller;
    const PageImage controllerImage = controllerPage(2);
    ASSERT_EQ(controller.parse(nullptr, controllerImage.data(), controllerImage.size()).GetCode(), 0u);
    EXPECT_EQ(controller.getNumberOfCards(), 2);
    EXPECT_STREQ(controller.getSerial(1), "CARD-1");
    EXPECT_STREQ(controller.getBatterySerial(0), "BATT-0");
    EXPECT_EQ(controller.getHealth(1), 2);
    EXPECT_EQ(controller.getPortSpeed(0), 6);
    EXPECT_EQ(controller.getPortSpeed(1), 12);
    // Speeds are 16-bit: bytes 00 06 00 0C 00 00 00 03 give 6, 12, 0 and 3, so index 3 is 3.
    EXPECT_EQ(controller.getPortSpeed(3), 3);

    ESAExpanderInfo expander;
    const PageImage expanderImage = unitPage(0x39, 2, "EXP-0", "EXP-1");
    ASSERT_EQ(expander.parse(nullptr, expanderImage.data(), expanderImage.size()).GetCode(), 0u);
    EXPECT_EQ(expander.getNumberOfUnits(), 2);
    EXPECT_STREQ(expander.getSerial(1), "EXP-1");
    // Health for the second unit comes from the word 00 04 at byte 43.
    EXPECT_EQ(expander.getHealth(1), 4);

    ESABatteryInfo battery;
    // A single unit with an empty second serial still parses.
    const PageImage batteryImage = unitPage(0x3A, 1, "BAT-0", "");
    ASSERT_EQ(battery.parse(nullptr, batteryImage.data(), batteryImage.size()).GetCode(), 0u);
    EXPECT_STREQ(battery.getSerial(0), "BAT-0");
    EXPECT_EQ(battery.getHealth(0), 1);
}

TEST(HardwarePages, ShareTheirFrame)
{
    struct Case {
        std::unique_ptr<ESAModePageData> page;
        PageImage image;
        uint16_t calculated, maximum;
    };
    Case cases[] = {
        {std::make_unique<ESASystemInfo>(), systemInfoPage(), 24, 20},
        {std::make_unique<ESASystemPerformance>(), performancePage(2, 7), 32, 28},
        {std::make_unique<ESAPowerSupply>(), powerPage(), 45, 45},
        {std::make_unique<ESAFanInfo>(), fanPage(0x01, 0x2A), 46, 46},
        {std::make_unique<ESAControllerCard>(), controllerPage(1), 85, 85},
        {std::make_unique<ESAExpanderInfo>(), unitPage(0x39, 1, "E", ""), 45, 45},
        {std::make_unique<ESABatteryInfo>(), unitPage(0x3A, 1, "B", ""), 45, 45},
    };
    for (Case& c : cases) {
        const int subpage = c.page->getSubPageType();
        // Byte 1 of every image equals the sub page type its object reports, so each image matches
        // its object.
        EXPECT_EQ(c.image[1], subpage);
        EXPECT_EQ(c.page->calculateModePageSize(nullptr), c.calculated) << subpage;
        EXPECT_EQ(c.page->getMaximumModePageSize(nullptr), c.maximum) << subpage;
        // The read allocates maximum + 16, which holds the whole page.
        EXPECT_GE(c.page->getMaximumModePageSize(nullptr) + 16, c.calculated) << subpage;
        // One byte fewer than the calculated size fails with 13 for every page.
        EXPECT_EQ(c.page->parse(nullptr, c.image.data(), c.calculated - 1).GetCode(), 13u) << subpage;
        EXPECT_EQ(c.page->parse(nullptr, c.image.data(), c.image.size()).GetCode(), 0u) << subpage;
        PageImage wrong = c.image;
        // Byte 0 becomes 0x3A instead of 0x7A, so the header check fails with 2.
        wrong.at(0, {0x3A});
        EXPECT_EQ(c.page->parse(nullptr, wrong.data(), wrong.size()).GetCode(), 2u) << subpage;
        // None of these pages can be written: generate returns 3 and the buffer still equals a
        // fresh marked buffer, so no byte was touched.
        auto buffer = markedBuffer(c.calculated);
        EXPECT_EQ(c.page->generate(nullptr, buffer.data(), c.calculated).GetCode(), 3u) << subpage;
        EXPECT_EQ(buffer, markedBuffer(c.calculated)) << subpage;
    }
}

TEST(HardwarePages, OptionalPartsKeepTheirEarlierValues)
{
    ESASystemPerformance performance;
    const PageImage form2 = performancePage(2, 7);
    ASSERT_EQ(performance.parse(nullptr, form2.data(), form2.size()).GetCode(), 0u);
    // Form 1 with tier 99 is accepted, but the tier stays 7 from the form-2 parse, since only form
    // 2 reads it.
    const PageImage form1 = performancePage(1, 99);
    ASSERT_EQ(performance.parse(nullptr, form1.data(), form1.size()).GetCode(), 0u);
    EXPECT_EQ(performance.getTierIops(), 7u);

    ESAFanInfo fan;
    const PageImage withFlags = fanPage(0x01, 0x2A);
    ASSERT_EQ(fan.parse(nullptr, withFlags.data(), withFlags.size()).GetCode(), 0u);
    // 00 2A is 0x2A00 read low byte first: too old for the flags.
    PageImage older = fanPage(0x00, 0x2A);
    // The flags change to 00 01 00 01; with the older value they must not be taken.
    older.at(42, {0x00, 0x01, 0x00, 0x01});
    ASSERT_EQ(fan.parse(nullptr, older.data(), older.size()).GetCode(), 0u);
    // These are still the first page's flags: 01 gave true and 00 gave false.
    EXPECT_TRUE(fan.getRPMHealth(0));
    EXPECT_FALSE(fan.getRPMHealth(1));
    PageImage newer = fanPage(0x02, 0x2A);
    // 0x2A02 is new enough, so the same 00 01 00 01 flags now land: index 0 is false and index 1
    // is true.
    newer.at(42, {0x00, 0x01, 0x00, 0x01});
    ASSERT_EQ(fan.parse(nullptr, newer.data(), newer.size()).GetCode(), 0u);
    EXPECT_FALSE(fan.getRPMHealth(0));
    EXPECT_TRUE(fan.getRPMHealth(1));

    ESAExpanderInfo expander;
    const PageImage two = unitPage(0x39, 2, "EXP-0", "EXP-1");
    ASSERT_EQ(expander.parse(nullptr, two.data(), two.size()).GetCode(), 0u);
    PageImage one = unitPage(0x39, 1, "NEW-0", "NEW-1");
    // With a count of one only entry 0 is replaced. Entry 1 keeps EXP-1 and health 4 from the
    // two-unit page, even though NEW-1 is on this page.
    one.at(41, {0x00, 0x09, 0x00, 0x09});
    ASSERT_EQ(expander.parse(nullptr, one.data(), one.size()).GetCode(), 0u);
    EXPECT_STREQ(expander.getSerial(0), "NEW-0");
    EXPECT_EQ(expander.getHealth(0), 9);
    EXPECT_STREQ(expander.getSerial(1), "EXP-1");
    EXPECT_EQ(expander.getHealth(1), 4);
}

TEST(HardwarePages, UnitCountsAboveTwoFail)
{
    ESAControllerCard controller;
    const PageImage three = controllerPage(3);
    // A count of 3 fails with 2 and stores no serial, leaving the empty default.
    EXPECT_EQ(controller.parse(nullptr, three.data(), three.size()).GetCode(), 2u);
    EXPECT_STREQ(controller.getSerial(0), "");
    // With one card both entries are taken all the same.
    const PageImage one = controllerPage(1);
    ASSERT_EQ(controller.parse(nullptr, one.data(), one.size()).GetCode(), 0u);
    // Unlike the expander page, a count of 1 still brings in CARD-1 and health 2 for the second
    // card.
    EXPECT_STREQ(controller.getSerial(1), "CARD-1");
    EXPECT_EQ(controller.getHealth(1), 2);

    ESAExpanderInfo expander;
    const PageImage expanders = unitPage(0x39, 3, "A", "B");
    EXPECT_EQ(expander.parse(nullptr, expanders.data(), expanders.size()).GetCode(), 2u);
    EXPECT_STREQ(expander.getSerial(0), "");
    ESABatteryInfo battery;
    // A count of 255 fails the same way and leaves the unit count at 0.
    const PageImage batteries = unitPage(0x3A, 255, "A", "B");
    EXPECT_EQ(battery.parse(nullptr, batteries.data(), batteries.size()).GetCode(), 2u);
    EXPECT_EQ(battery.getNumberOfUnits(), 0);
}

// ========================================================= kernel interfaces

PageImage kernelPage(uint8_t count)
{
    // Page 0x82 in 331 bytes with length 0x0147 (327). The count sits at byte 6 and two 16-bit
    // numbers, 1 and 2, sit at bytes 7 and 9. 32 entries of 10 bytes follow from byte 11, the last
    // ending at byte 331.
    PageImage page(331);
    page.at(0, {0x7A, 0x82, 0x01, 0x47, 0x00, 0x00, count, 0x00, 0x01, 0x00, 0x02});
    // Entry k starts with type k + 1 as a 16-bit value and ends in 01 k, which the tests read back
    // as value 0x100 + k. For example, entry 31 gives type 32 and value 0x11F.
    for (uint8_t k = 0; k < 32; ++k)
        page.at(11 + 10 * k, {0x00, static_cast<uint8_t>(k + 1), 0, 0, 0, 0, 0, 0, 0x01, k});
    return page;
}

TEST(KernelInterfaceInfo, ConvertsTheEntriesTheCountNames)
{
    const PageImage page = kernelPage(2);
    ESAGetKernelInterfaceInfo info;
    ASSERT_EQ(info.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    // With a count of 2 only entries 0 and 1 are converted; entry 2 reports type 0 although the
    // page holds type 3 there.
    EXPECT_EQ(info.getParameterCount(), 2);
    EXPECT_EQ(info.getUsableParameterCount(), 2u);
    EXPECT_EQ(info.getFirstNumber(), 1);
    EXPECT_EQ(info.getSecondNumber(), 2);
    EXPECT_EQ(info.getParameterType(0), 1);
    EXPECT_EQ(info.getParameterValue(0), 0x100u);
    EXPECT_EQ(info.getParameterType(1), 2);
    EXPECT_EQ(info.getParameterValue(1), 0x101u);
    EXPECT_EQ(info.getParameterType(2), 0);
}

TEST(KernelInterfaceInfo, ACountAbove32ConvertsThirtyTwo)
{
    const PageImage page = kernelPage(40);
    ESAGetKernelInterfaceInfo info;
    ASSERT_EQ(info.parse(nullptr, page.data(), page.size()).GetCode(), 0u);
    // The raw count 40 is kept as given, but only 32 entries are converted, so indexes 32 to 39
    // read as zero.
    EXPECT_EQ(info.getParameterCount(), 40);
    EXPECT_EQ(info.getUsableParameterCount(), 32u);
    EXPECT_EQ(info.getParameterType(31), 32);
    EXPECT_EQ(info.getParameterValue(31), 0x11Fu);
    EXPECT_EQ(info.getParameterType(32), 0);
    EXPECT_EQ(info.getParameterValue(39), 0u);
}

TEST(KernelInterfaceInfo, RefusesShortAndWrongPagesAndCannotBeWritten)
{
    PageImage page = kernelPage(1);
    ESAGetKernelInterfaceInfo info;
    // 330 bytes is one short of the 331 the page needs, so the parse fails with 13.
    EXPECT_EQ(info.parse(nullptr, page.data(), 330).GetCode(), 13u);
    page.at(1, {0x80});
    // Sub page 0x80 instead of 0x82 fails with 2 and leaves the count at 0.
    EXPECT_EQ(info.parse(nullptr, page.data(), page.size()).GetCode(), 2u);
    EXPECT_EQ(info.getParameterCount(), 0);
    auto buffer = markedBuffer(331);
    // Unlike the hardware pages, generate here returns 2 rather than 3.
    EXPECT_EQ(info.generate(nullptr, buffer.data(), 331).GetCode(), 2u);
    EXPECT_EQ(info.calculateModePageSize(nullptr), 331);
}

}  // namespace
