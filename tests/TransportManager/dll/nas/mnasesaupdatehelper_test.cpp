// The readers of single values in NAS status and configuration documents:
// the tag scan, the defaults of missing values and the lenient decimals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "TransportManager/dll/nas/MNASESAUpdateHelper.h"
#include "tests/common/TraceCapture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Wraps the given elements in an ESATMUpdate root so that each status reader gets a whole
// document. Status("") gives a root that holds no values at all.
std::string Status(const std::string& elements) { return "<ESATMUpdate>" + elements + "</ESATMUpdate>"; }

TEST(TagScan, TakesTheRawTextOfTheFirstPlainElementWhereverItStands)
{
    // Each case gives a document, a tag and the exact text expected back. An empty expected value
    // covers both a missing element and an empty one, because the scan gives the same empty text
    // for both.
    const struct {
        const char* xml;
        const char* tag;
        const char* value;
    } cases[] = {
        {"<r><mName>Alpha</mName></r>", "mName", "Alpha"},
        // The first occurrence, even inside another element.
        {"<r><x><mName>Inner</mName></x><mName>Outer</mName></r>", "mName", "Inner"},
        // Not parsed: markup inside the value comes back as it stands, and
        // entities stay undecoded.
        {"<r><mName>A&amp;B<b/></mName></r>", "mName", "A&amp;B<b/>"},
        // Attributes or a self-closing element are not the element.
        {"<r><mName id=\"1\">Alpha</mName></r>", "mName", ""},
        {"<r><mName/></r>", "mName", ""},
        // A closing tag before the opening one is not taken.
        {"<r></mName><mName>Late</mName></r>", "mName", "Late"},
        {"<r><mName>Open", "mName", ""},
        {"<r><mName></mName></r>", "mName", ""},
        {"", "mName", ""},
        // Only the exact name: a longer name that starts the same is another.
        {"<r><mNameX>1</mNameX><mName>2</mName></r>", "mName", "2"},
    };
    // The cases in one loop share a single test, so SCOPED_TRACE puts the document into every
    // failure message. That shows which of the ten cases failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(getESAUpdateValue(c.xml, c.tag), c.value);
    }
}

TEST(TagScan, DecimalsTakeBlanksAndASignAndHoldAtTheEndsOfTheirRange)
{
    // Both readers get the same text. The parse skips blanks, tabs, newlines and a plus sign, then
    // reads digits up to the first non-digit: "12abc" gives 12, "1 2" gives 1 and "0x10" gives 0.
    // Overflow holds at the end of the range. For example, "2147483648" is one past the int32
    // maximum, so the signed reader stops at that maximum while the unsigned reader takes the
    // value whole. A negative number gives 0 unsigned.
    const struct {
        const char* text;
        int32_t signedValue;
        uint32_t unsignedValue;
    } cases[] = {
        {"42", 42, 42},
        {"  +7", 7, 7},
        {"\t\n 3", 3, 3},
        {"12abc", 12, 12},
        {"1 2", 1, 1},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-5", -5, 0},
        {"0x10", 0, 0},
        {"2147483648", std::numeric_limits<int32_t>::max(), 2147483648u},
        {"-2147483649", std::numeric_limits<int32_t>::min(), 0},
        {"4294967296", std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()},
        {"99999999999999999999999", std::numeric_limits<int32_t>::max(), std::numeric_limits<uint32_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NASDecimalToInt32(c.text), c.signedValue);
        EXPECT_EQ(NASDecimalToUInt32(c.text), c.unsignedValue);
    }
}

TEST(StatusReaders, MissingValuesGiveTheirDefaults)
{
    // One document lacks the elements and the other has them empty, and both must give the same
    // defaults. Neither form carries MNASStatus or MNASMovraAppsShared, so for those two only
    // absence is tested here.
    const std::string empty = Status("<mSerial></mSerial><mSledName></mSledName><MNASConfigVersion></MNASConfigVersion>");
    for (const std::string& xml : {Status(""), empty}) {
        SCOPED_TRACE(xml);
        EXPECT_EQ(MNASESAUpdateHelper::getMNASVersion(xml), 10);
        std::wstring serial = L"old";
        // The text readers return false but still overwrite their output with the default: twelve
        // zeros for the serial and "MovraNX" for the name.
        EXPECT_FALSE(MNASESAUpdateHelper::getESASerialNumber(xml, serial));
        EXPECT_EQ(serial, L"000000000000");
        std::wstring name = L"old";
        EXPECT_FALSE(MNASESAUpdateHelper::getSledName(xml, name));
        EXPECT_EQ(name, L"MovraNX");
        uint32_t status = 99;
        // getMNASStatus is unlike the text readers: on a miss it leaves its output as it was, so
        // the 99 survives.
        EXPECT_FALSE(MNASESAUpdateHelper::getMNASStatus(xml, status));
        EXPECT_EQ(status, 99u);
        EXPECT_FALSE(MNASESAUpdateHelper::isMovraAppsShared(xml));
    }
}

TEST(StatusReaders, PresentValuesAreRead)
{
    // The config version has a leading blank, and the lenient decimal still reads it as 12. The
    // disk pack ID comes back as text, so its long digit string is not converted and stays exact.
    const std::string xml = Status(
        "<mSerial>DX0000001A00001</mSerial><mSledName>Office NAS</mSledName><MNASConfigVersion> 12"
        "</MNASConfigVersion><MNASStatus>3</MNASStatus><mDiskPackID>81985529216486895</mDiskPackID>"
        "<MNASMovraAppsShared>1</MNASMovraAppsShared>");
    EXPECT_EQ(MNASESAUpdateHelper::getMNASVersion(xml), 12);
    // One string is reused across three readers, so each successful read must overwrite what the
    // one before left.
    std::wstring text;
    EXPECT_TRUE(MNASESAUpdateHelper::getESASerialNumber(xml, text));
    EXPECT_EQ(text, L"DX0000001A00001");
    EXPECT_TRUE(MNASESAUpdateHelper::getSledName(xml, text));
    EXPECT_EQ(text, L"Office NAS");
    EXPECT_TRUE(MNASESAUpdateHelper::getDiskPackID(xml, text));
    EXPECT_EQ(text, L"81985529216486895");
    uint32_t status = 0;
    EXPECT_TRUE(MNASESAUpdateHelper::getMNASStatus(xml, status));
    EXPECT_EQ(status, 3u);
    EXPECT_TRUE(MNASESAUpdateHelper::isMovraAppsShared(xml));
}

TEST(StatusReaders, TheStatusIsReadFromADocumentThatIsNotWellFormed)
{
    uint32_t status = 0;
    // The element is found in a document with stray markup and no closing root, because only its
    // own tags are scanned.
    EXPECT_TRUE(MNASESAUpdateHelper::getMNASStatus("<ESATMUpdate><mName>a<b</mName><MNASStatus>6</MNASStatus><x", status));
    EXPECT_EQ(status, 6u);
    // Written with an attribute or self-closing, it is not there.
    status = 0;
    EXPECT_FALSE(MNASESAUpdateHelper::getMNASStatus(Status("<MNASStatus v=\"1\">6</MNASStatus>"), status));
    EXPECT_FALSE(MNASESAUpdateHelper::getMNASStatus(Status("<MNASStatus/>"), status));
    EXPECT_EQ(status, 0u);
}

TEST(StatusReaders, ADiskPackIDOfZeroOrNoneIsMissingWithAnErrorLine)
{
    // The three forms are "0", empty and absent. Each must clear the output and give exactly one
    // error line with the class prefix.
    for (const char* elements : {"<mDiskPackID>0</mDiskPackID>", "<mDiskPackID></mDiskPackID>", ""}) {
        SCOPED_TRACE(elements);
        // The capture is made inside the loop, so each form's trace lines are counted on their
        // own.
        TraceCapture trace(UTrace::kTraceError);
        std::wstring id = L"stale";
        EXPECT_FALSE(MNASESAUpdateHelper::getDiskPackID(Status(elements), id));
        EXPECT_THAT(id, IsEmpty());
        EXPECT_THAT(trace.MessagesStartingWith("MNASESAUpdateHelper::"),
                    ElementsAre("MNASESAUpdateHelper::getDiskPackID - Failed to get diskpack ID from ESA Update"));
    }
    // Only the exact text "0" counts as none.
    std::wstring id;
    // The check compares text, not a number: "00" reads as zero but is kept as a valid ID.
    EXPECT_TRUE(MNASESAUpdateHelper::getDiskPackID(Status("<mDiskPackID>00</mDiskPackID>"), id));
    EXPECT_EQ(id, L"00");
}

TEST(StatusReaders, TheApplicationShareIsOnOnlyForExactlyOne)
{
    const struct {
        const char* value;
        bool shared;
    } cases[] = {{"1", true}, {"01", false}, {" 1", false}, {"2", false}, {"0", false}, {"true", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(MNASESAUpdateHelper::isMovraAppsShared(
                      Status(std::string("<MNASMovraAppsShared>") + c.value + "</MNASMovraAppsShared>")),
                  c.shared);
    }
}

}  // namespace
