#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "shared/Base64.h"

namespace {

std::string Encoded(const std::string& input, bool lineBreaks)
{
    std::string out;
    EXPECT_EQ(Base64::Encode(input, out, lineBreaks), Base64::kSuccess);
    return out;
}

TEST(Base64, RFC4648Vectors)
{
    struct Case {
        const char* plain;
        const char* text;
    } const cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encoded(c.plain, false), c.text) << c.plain;
        std::string back;
        EXPECT_EQ(Base64::Decode(std::string(c.text), back), Base64::kSuccess) << c.text;
        EXPECT_EQ(back, c.plain);
    }
    // Every byte value survives a round trip and uses "+" and "/".
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    const std::string text = Encoded(all, false);
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    std::string back;
    EXPECT_EQ(Base64::Decode(text, back), Base64::kSuccess);
    EXPECT_EQ(back, all);
    EXPECT_EQ(Encoded(std::string("\xfb\xff", 2), false), "+/8=");
}

TEST(Base64, LineBreaksEvery72Characters)
{
    EXPECT_EQ(Encoded("", true), "\n");
    EXPECT_EQ(Encoded("foo", true), "Zm9v\n");
    const std::string line = Encoded(std::string(54, 'a'), true);
    EXPECT_EQ(line.size(), 73u);
    EXPECT_EQ(line.find('\n'), 72u);
    const std::string two = Encoded(std::string(57, 'a'), true);
    EXPECT_EQ(two, std::string(line.substr(0, 72)) + "\n" + "YWFh\n");
    const std::string three = Encoded(std::string(108, 'a'), true);
    EXPECT_EQ(three.size(), 146u);
    EXPECT_EQ(three[72], '\n');
    EXPECT_EQ(three[145], '\n');
    // The decoder reads its own output back.
    std::string back;
    EXPECT_EQ(Base64::Decode(two, back), Base64::kSuccess);
    EXPECT_EQ(back, std::string(57, 'a'));
}

TEST(Base64, EncodeCapacity)
{
    const unsigned char in[] = {'f', 'o', 'o'};
    char out[8];
    // Exactly the text fits: success, no room for the NUL.
    std::memset(out, '#', sizeof out);
    size_t size = 4;
    EXPECT_EQ(Base64::Encode(in, 3, out, size, false), Base64::kSuccess);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(out[4], '#');
    // With room the NUL follows.
    size = sizeof out;
    EXPECT_EQ(Base64::Encode(in, 3, out, size, false), Base64::kSuccess);
    EXPECT_STREQ(out, "Zm9v");
    // The final line feed must fit too.
    size = 4;
    EXPECT_EQ(Base64::Encode(in, 3, out, size, true), Base64::kNoRoom);
    EXPECT_EQ(size, 0u);
    size = 3;
    EXPECT_EQ(Base64::Encode(in, 3, out, size, false), Base64::kNoRoom);
    EXPECT_EQ(size, 0u);
}

TEST(Base64, DecodeSkipsBlanksBetweenGroupsAndStopsAtNul)
{
    std::string out;
    EXPECT_EQ(Base64::Decode(std::string("Zm9v\r\nYmFy"), out), Base64::kSuccess);
    EXPECT_EQ(out, "foobar");
    EXPECT_EQ(Base64::Decode(std::string(" \tZm9v \n"), out), Base64::kSuccess);
    EXPECT_EQ(out, "foo");
    EXPECT_EQ(Base64::Decode(std::string("Zm9v\0YmFy", 9), out), Base64::kSuccess);
    EXPECT_EQ(out, "foo");
    // Only the bits that a pad leaves are looked up.
    EXPECT_EQ(Base64::Decode(std::string("Zg=x"), out), Base64::kSuccess);
    EXPECT_EQ(out, "f");
}

TEST(Base64, DecodeFailures)
{
    const char* const malformed[] = {
        "Zg",        // two characters without pads
        "Zm9",       // a group cut short
        "Zm9vY",     // a second group cut short
        "Z\0==",     // NUL as second character
        "Zm*v",      // outside the alphabet
        "=m9v",      // a pad where bits are needed
        "Zm 9v",     // blanks only between groups
    };
    for (const char* text : malformed) {
        std::string input(text, text[1] == '\0' ? 4 : std::strlen(text));
        unsigned char out[16];
        size_t size = sizeof out;
        EXPECT_EQ(Base64::Decode(input.data(), input.size(), out, size), Base64::kMalformed) << text;
        EXPECT_EQ(size, 0u);
        if (std::strncmp(text, "Zm9v", 4) != 0) {
            EXPECT_EQ(out[0], 0) << text;
        }
    }

    // One byte too small.
    unsigned char out[6];
    size_t size = 5;
    EXPECT_EQ(Base64::Decode("Zm9vYmFy", 8, out, size), Base64::kNoRoom);
    EXPECT_EQ(size, 0u);
    size = 6;
    EXPECT_EQ(Base64::Decode("Zm9vYmFy", 8, out, size), Base64::kSuccess);
    EXPECT_EQ(size, 6u);
}

TEST(Base64, DecodeNeverReadsPastTheLength)
{
    // The text lives at the very end of its own heap block, so a read past
    // the length is caught by the address sanitizer.
    const std::string text = "Zm9vYmFy";
    for (size_t length = 0; length <= text.size(); ++length) {
        std::vector<char> exact(text.begin(), text.begin() + static_cast<long>(length));
        unsigned char out[8];
        size_t size = sizeof out;
        const int result = Base64::Decode(exact.data(), exact.size(), out, size);
        EXPECT_EQ(result, length % 4 == 0 ? Base64::kSuccess : Base64::kMalformed) << length;
        if (result == Base64::kSuccess) {
            EXPECT_EQ(size, length / 4 * 3);
        }
    }
    // A length inside the text ends it there.
    unsigned char out[8];
    size_t size = sizeof out;
    EXPECT_EQ(Base64::Decode("Zm9vYmFy", 4, out, size), Base64::kSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), "foo");
}

}  // namespace
