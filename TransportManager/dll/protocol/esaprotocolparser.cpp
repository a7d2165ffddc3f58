/*
 * Maps a subpage byte to a new, empty record, checks a buffer's page code and hands the bytes to
 * that record's own parse, keeping the record it made. The tester generates a record under version
 * 1.0 into a buffer of the record's own size, parses that buffer back through a fresh parser and
 * prints the parsed copy, so a matching print shows that generate and parse agree. The batch test
 * builds one sample per record and pauses for input after each.
 */
#include "TransportManager/dll/protocol/esaprotocolparser.h"

#include <iostream>
#include <vector>

#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "TransportManager/dll/protocol/esaprotocollists.h"
#include "TransportManager/dll/protocol/esaprotocoloptions.h"
#include "TransportManager/dll/protocol/esaprotocolhardware.h"
#include "shared/UTrace.h"

namespace ESAProtocol {

std::unique_ptr<ESAModePageData> ESAModePageParser::createPage(uint8_t subpage)
{
    // Only these subpage numbers have a record here; any other, 0x32 included, yields null, which
    // parse turns into an invalid-argument error.
    switch (subpage) {
    case 0x01: return std::make_unique<ESAConfigurationInfo>();
    case 0x02: return std::make_unique<ESACapacityInfo>();
    case 0x03: return std::make_unique<ESASlotInfo>();
    case 0x04: return std::make_unique<ESALUNInfo>();
    case 0x05: return std::make_unique<ESASystemSettings>();
    case 0x06: return std::make_unique<ESAProtocolVersion>();
    case 0x08: return std::make_unique<ESAFirmwareInfo>();
    case 0x10: return std::make_unique<ESASnapshotInfo>();
    case 0x30: return std::make_unique<ESAOptions>();
    case 0x31: return std::make_unique<ESAOptions2>();
    case 0x33: return std::make_unique<ESASystemInfo>();
    case 0x34: return std::make_unique<ESASystemPerformance>();
    case 0x35: return std::make_unique<ESASlotInfo2>();
    case 0x36: return std::make_unique<ESAPowerSupply>();
    case 0x37: return std::make_unique<ESAFanInfo>();
    case 0x38: return std::make_unique<ESAControllerCard>();
    case 0x39: return std::make_unique<ESAExpanderInfo>();
    case 0x3A: return std::make_unique<ESABatteryInfo>();
    case 0x80: return std::make_unique<ESAEventMessages>();
    default: return nullptr;
    }
}

TWXError ESAModePageParser::parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length)
{
    // Bytes 0 and 1 are read below, so fewer than two bytes are refused before any state changes.
    if (!data || length <= 1)
        return kTWXBufferTooSmall;
    // Dropped before the checks, so a wrong page code or an unknown subpage leaves
    // getESAModePageData returning null rather than the previous record.
    mPage.reset();
    // The page-control and subpage-format bits are not looked at here.
    if ((data[0] & 0x3F) != kESAModePageCode)
        return kTWXInvalidArgument;
    mPage = createPage(data[1]);
    if (!mPage)
        return kTWXInvalidArgument;
    // The whole buffer, header included, goes to the record, and the record's result is returned
    // unchanged.
    return mPage->parse(version, data, length);
}

// ================================================================== tester

int ESAModePageDataTester::test(ESAModePageData* page)
{
    if (!page)
        return 0;
    UTrace::TraceSimple("Testing Mode Page: 0x%02x \n", page->getSubPageType());
    // The same version object sizes, generates and parses, so the round trip does not depend on
    // any version a unit reported.
    ESAProtocolVersion version(1, 0);
    UTrace::TraceSimple("* generating mode page:\n");
    // Zero-filled and exactly as long as the record says its page is, so generate gets no spare
    // room.
    std::vector<uint8_t> buffer(page->calculateModePageSize(&version));
    if (!page->generate(&version, buffer.data(), static_cast<uint32_t>(buffer.size())).IsSuccess()) {
        UTrace::TraceSimple("!!! Error generating the mode page\n");
        return 0;
    }
    UTrace::TraceSimple("* parsing the mode page: 0x%02x \n", page->getSubPageType());
    // A separate parser builds a new record from the bytes; the page passed in is left as it was,
    // and what is printed is the reparsed copy.
    ESAModePageParser parser;
    if (!parser.parse(&version, buffer.data(), static_cast<uint32_t>(buffer.size())).IsSuccess()) {
        UTrace::TraceSimple("!!! Error parsing the mode page\n");
        return 0;
    }
    parser.getESAModePageData()->print();
    return 1;
}

int ESAModePageDataTester::test(std::istream& input)
{
    std::vector<std::unique_ptr<ESAModePageData>> pages;

    pages.push_back(std::make_unique<ESAProtocolVersion>(0, 11));

    auto settings = std::make_unique<ESASystemSettings>();
    settings->setCurrentTime(1300000000);
    settings->setGMTOffset(-300);
    settings->setDeviceName(L"Sample Unit");
    pages.push_back(std::move(settings));

    auto configuration = std::make_unique<ESAConfigurationInfo>();
    configuration->setMaxSlotCount(8);
    configuration->setMaxLUNCount(16);
    configuration->setMaxLUNSize(16000000000000ull);
    pages.push_back(std::move(configuration));

    auto capacity = std::make_unique<ESACapacityInfo>();
    capacity->setFreeCapacityProtected(1000000000000ull);
    capacity->setUsedCapacityProtected(500000000000ull);
    capacity->setTotalCapacityProtected(1500000000000ull);
    pages.push_back(std::move(capacity));

    auto slots = std::make_unique<ESASlotInfo>();
    for (int i = 0; i < 4; ++i)
        slots->createSlot();
    pages.push_back(std::move(slots));

    auto luns = std::make_unique<ESALUNInfo>();
    ESALUNInfoStruct* lun = luns->createLUN();
    lun->setLUNID(0);
    lun->setTotalCapacity(2000000000000ull);
    lun->setUsedCapacity(500000000000ull);
    pages.push_back(std::move(luns));

    auto firmware = std::make_unique<ESAFirmwareInfo>();
    firmware->setMajorVersion(1);
    firmware->setMinorVersion(160);
    firmware->setBuildNumber(4242);
    firmware->setReleaseDate(L"Mar 14 2011");
    pages.push_back(std::move(firmware));

    auto options = std::make_unique<ESAOptions>();
    options->setYellowAlertThreshold(80, 0);
    // 90 and 5 stand for a red threshold of 90.5 percent.
    options->setRedAlertThreshold(90, 5);
    pages.push_back(std::move(options));

    auto snapshots = std::make_unique<ESASnapshotInfo>();
    ESASnapshotInfoStruct* snapshot = snapshots->createSnapshot();
    snapshot->setLUNID(1);
    snapshot->setSnapshotID(2);
    snapshot->setSnapshotDate(1300000000);
    snapshot->setSnapshotSize(1024);
    pages.push_back(std::move(snapshots));

    pages.push_back(std::make_unique<ESAEventMessages>());

    const std::string rule(60, '#');
    int passed = 0;
    for (const auto& page : pages) {
        UTrace::TraceSimple("%s\n", rule.c_str());
        if (test(page.get()))
            ++passed;
        UTrace::TraceSimple("%s\n", rule.c_str());
        // One character is read after each page, so an interactive run moves on a page at a time.
        input.get();
    }
    // One passing page is enough for 1; failed pages show only in the trace.
    return passed > 0 ? 1 : 0;
}

int ESAModePageDataTester::test() { return test(std::cin); }

}  // namespace ESAProtocol
