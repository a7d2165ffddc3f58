#pragma once
// The page factory, which makes the record of whatever subpage a buffer holds,
// and the round-trip self-test of the records. The device session does not use
// either: it constructs the record it wants.
#include <cstdint>
#include <istream>
#include <memory>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/protocol/esaprotocol.h"

namespace ESAProtocol {

class ESAModePageParser {
public:
    ESAModePageParser() = default;
    virtual ~ESAModePageParser() = default;
    ESAModePageParser(const ESAModePageParser&) = delete;
    ESAModePageParser& operator=(const ESAModePageParser&) = delete;

    // Makes the record named by byte 1 and lets it parse the bytes. 13 for a
    // length of 1 or less (the earlier record stays), 2 when byte 0 is not page
    // 0x3A or the subpage is unknown (no record). The record stays with the
    // parser even when its own parse fails.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length);
    // The record of the last parse, owned by the parser; none before.
    ESAModePageData* getESAModePageData() const { return mPage.get(); }

    // A new, empty record of the subpage; none for a subpage the factory does
    // not know.
    static std::unique_ptr<ESAModePageData> createPage(uint8_t subpage);

private:
    std::unique_ptr<ESAModePageData> mPage;
};

class ESAModePageDataTester {
public:
    // Generates the page and parses it back through the factory: 1 when both
    // succeed, else 0.
    int test(ESAModePageData* page);
    // Runs the round trip on a sample of every record that can be generated,
    // waiting for one character of the input after each; 1 when at least one
    // passed.
    int test(std::istream& input);
    int test();
};

}  // namespace ESAProtocol
