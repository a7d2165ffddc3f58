/*
 * Checks the shared helpers one area at a time: big-endian byte readers and writers, the growable
 * Buffer, IPv4 text parsing and printing, hex memory dumps, tick timing and sleeps, the atomic
 * counters, and product IDs read from serial numbers together with the model predicates that take
 * those IDs. No test shares state with another. The table-driven tests run each case through every
 * overload, so all the overloads are held to the same answers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "shared/ProductModels.h"
#include "shared/Utils.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

namespace {

using namespace TransportManagerCommon;

TEST(ByteOrder, ReadersAndWriters)
{
    // The readers take the first byte as the most significant, so 0x01 0x02 reads as 0x0102; the
    // test also expects a little-endian host.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_FALSE(isBigEndian());
    EXPECT_EQ(ntohsx(bytes), 0x0102);
    EXPECT_EQ(ntohlx(bytes), 0x01020304u);
    EXPECT_EQ(ntohll(bytes), 0x0102030405060708ull);

    uint64_t raw;
    // memcpy gives the bytes as the host holds them, so on a little-endian host ntohll must swap
    // them to reach 0x0102030405060708, and htonll must swap them back.
    std::memcpy(&raw, bytes, 8);
    EXPECT_EQ(ntohll(raw), 0x0102030405060708ull);
    EXPECT_EQ(htonll(ntohll(raw)), raw);

    uint8_t out[4] = {};
    htonsx(0xA1B2, out);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[1], 0xB2);
    htonlx(0xDEADBEEF, out);
    EXPECT_EQ(ntohlx(out), 0xDEADBEEFu);
}

TEST(Buffers, AllocateCopyAndAppend)
{
    Buffer empty;
    EXPECT_EQ(empty.get(), nullptr);
    EXPECT_EQ(empty.mSize, 0u);

    // A sized buffer keeps its size and truncates: four bytes hold "abc" and the terminator.
    Buffer four(4);
    ASSERT_NE(four.strcpyIn("abcdef"), nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(four.get()), "abc");
    EXPECT_EQ(four.mSize, 4u);

    // An unsized buffer grows to the string plus terminator, so "abcdef" takes 7 bytes.
    Buffer grown;
    ASSERT_NE(grown.strcpyIn("abcdef"), nullptr);
    EXPECT_EQ(grown.mSize, 7u);
    EXPECT_STREQ(reinterpret_cast<char*>(grown.get()), "abcdef");

    Buffer shortText(6);
    shortText.strcpyIn("ab");
    // Bytes past the copied text are zeroed up to the buffer's size.
    EXPECT_EQ(std::memcmp(shortText.get(), "ab\0\0\0\0", 6), 0);

    // Appends of zero length or from null change nothing; "xy" then goes after the terminator,
    // giving "abcdef\0xy" in 9 bytes, and the 4-byte buffer makes 13.
    grown.append("xy", 0);
    grown.append(nullptr, 3);
    EXPECT_EQ(grown.mSize, 7u);
    grown.append("xy", 2);
    EXPECT_EQ(grown.mSize, 9u);
    EXPECT_EQ(std::memcmp(grown.get(), "abcdef\0xy", 9), 0);
    grown.append(four);
    EXPECT_EQ(grown.mSize, 13u);

    // allocate replaces the contents, and a size of 0 leaves a null pointer and size 0.
    EXPECT_EQ(grown.allocate(0), nullptr);
    EXPECT_EQ(grown.mSize, 0u);
    EXPECT_NE(grown.allocate(16), nullptr);
    EXPECT_EQ(grown.mSize, 16u);
}

TEST(IPv4Text, AcceptanceRules)
{
    struct Case { const char* text; bool ok; uint32_t address; };
    const Case cases[] = {
        {"192.168.0.1", true, 0xC0A80001},
        {"256.1.1.1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4 ", false, 0},
        {"a.b.c.d", false, 0},
        {"1..2.3", true, 0x01000203},
        {"1.2.3.4.5", true, 0x01020304},
        {"1.2.3.4.", true, 0x01020304},
        {"001.002.003.004", true, 0x01020304},
        {"0.0.0.0", true, 0},
        {"1.2.3.256", false, 0},
    };
    for (const Case& c : cases) {
        // The marker value shows that a refused text leaves the address unchanged.
        uint32_t address = 0x5A5A5A5A;
        EXPECT_EQ(ConvertStrToIPAddress(c.text, address), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(address, c.address) << c.text;
        else
            EXPECT_EQ(address, 0x5A5A5A5Au) << c.text << " must leave the address untouched";
    }
    // Unlike the table's refusals, the empty string resets the address to 0.
    uint32_t address = 7;
    EXPECT_FALSE(ConvertStrToIPAddress("", address));
    EXPECT_EQ(address, 0u);
    EXPECT_TRUE(ConvertStrToIPAddress(std::wstring(L"10.0.0.12"), address));
    EXPECT_EQ(address, 0x0A00000Cu);

    EXPECT_EQ(ConvertIPAddressToStr(0), L"0.0.0.0");
    EXPECT_EQ(ConvertIPAddressToStr(0xC0A80001), L"192.168.0.1");
}

TEST(MemDump, RowsOf64)
{
    EXPECT_EQ(Utils::MemDump(nullptr, 5), "");
    unsigned char one = 0xAB;
    EXPECT_EQ(Utils::MemDump(&one, 0), "\n");
    EXPECT_EQ(Utils::MemDump(&one, 1), "\n64 bytes Per Row\nab\n");

    // 65 bytes fill one row of 64 space-separated lowercase hex values and spill the last byte,
    // 0x40, onto a second row.
    unsigned char bytes[65];
    for (int i = 0; i < 65; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    std::string expected = "\n64 bytes Per Row\n00";
    for (int i = 1; i < 64; ++i) {
        char piece[8];
        std::snprintf(piece, sizeof piece, " %02x", i);
        expected += piece;
    }
    expected += "\n40\n";
    EXPECT_EQ(Utils::MemDump(bytes, 65), expected);
}

TEST(Timing, TickCounterAndSleeps)
{
    TickCounter counter;
    counter.start();
    EXPECT_EQ(TWX_MSleep(20), 0);
    // lapTime counts from start or the last lap, so the laps of 20 and 10 ms add up to an elapsed
    // time of at least 30.
    uint32_t lap = counter.lapTime();
    EXPECT_GE(lap, 20u);
    EXPECT_LT(lap, 2000u);
    Utils::Sleep(10);
    EXPECT_GE(counter.lapTime(), 10u);
    EXPECT_GE(counter.elapsedTime(), 30u);

    auto start = std::chrono::steady_clock::now();
    TWX_Sleep(0x80000000u);  // taken as negative: returns at once
    TWX_Sleep(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
}

TEST(Atomics, CompareAndSwapIncrementDecrement)
{
    volatile int value = 3;
    EXPECT_FALSE(Utils::AtomicCompareAndSwap(2, 9, &value));
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(Utils::AtomicCompareAndSwap(3, 9, &value));
    EXPECT_EQ(value, 9);
    EXPECT_EQ(Utils::AtomicIncrement(&value), 10);
    EXPECT_EQ(Utils::AtomicDecrement(&value), 9);

    // Four threads add 10000 each without a lock; a total of exactly 40000 shows no increment was
    // lost.
    volatile int shared = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                Utils::AtomicIncrement(&shared);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(shared, 40000);
}

std::string UnitSerial(const char* model)
{
    // 15 characters: the prefix, five more, the three model digits, five more.
    return std::string(kUnitSerialPrefix) + "12345" + model + "67890";
}

TEST(ProductIDs, FromSerialNumbers)
{
    ASSERT_EQ(UnitSerial("017").size(), 15u);
    struct Case { std::string serial; int pid; };
    // The three model characters behave as a base-16 read that skips leading blanks, takes a sign
    // and stops at the first non-hex character: "017" gives 23, "01G" gives 1, "G01" gives 0,
    // "FFF" gives 4095.
    const Case cases[] = {
        {UnitSerial("017"), 23},
        {UnitSerial("01G"), 1},
        {UnitSerial("G01"), 0},
        {UnitSerial("FFF"), 4095},
        {UnitSerial(" 1a"), 26},
        {"dx12345" "01b" "67890", 27},        // either case of the prefix letter
        {UnitSerial("017") + "X", 0},          // 16 characters
        {"0123456" "9" "000", 9},              // rule 2
        {"0123456" "G" "000", 0},
        {"0123456", 0},                        // shorter than 8
        {"", 0},
        {"t123456" "2" "3456789", 2},                // a rewritten leading "0" reads by rule 2
        {"T000000" "c", 12},
        {"X000000" "9", 0},
    };
    // The std::string, C string and wide overloads must give the same ID for each serial.
    for (const Case& c : cases) {
        EXPECT_EQ(ProductIDFromSerialNumber(c.serial), c.pid) << c.serial;
        EXPECT_EQ(ProductIDFromSerialNumber(c.serial.c_str()), c.pid) << c.serial;
        EXPECT_EQ(ProductIDFromSerialNumber(std::wstring(c.serial.begin(), c.serial.end())), c.pid) << c.serial;
    }
    // A null C string yields 0.
    EXPECT_EQ(ProductIDFromSerialNumber(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(ProductIDFromSerialNumber(UnitSerial("-01")), -1);
}

TEST(ProductIDs, ModelTable)
{
    using namespace ProductModels;
    EXPECT_TRUE(isIscsiMovraSan(4));
    EXPECT_TRUE(isCorrin(7));
    EXPECT_TRUE(isIscsiNembrel(8) && isIscsiNembrel(11) && !isIscsiNembrel(12));
    EXPECT_TRUE(isLoma(9) && isLoma(12) && isLoma(32) && !isLoma(11));
    EXPECT_TRUE(isPelvar(10));
    EXPECT_TRUE(isQ720i(11) && !isQ720i(8));
    EXPECT_TRUE(isK3300i(16));
    EXPECT_TRUE(isHexamoth(23));
    EXPECT_TRUE(isTarrow(26));
    EXPECT_TRUE(isDunmore(27));
    EXPECT_TRUE(isQ730i(28));
    EXPECT_TRUE(isWenlow(34));
    EXPECT_TRUE(isQuindle(35));
    // ID 0, which an unreadable serial yields, matches none of these predicates.
    EXPECT_FALSE(isCorrin(0) || isLoma(0) || isQuindle(0));
}

}  // namespace
