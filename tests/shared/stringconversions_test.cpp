/*
 * Checks the conversions between UTF-8 and wide strings. It covers round trips of text with
 * multi-byte characters, the rule that invalid input gives an empty result and never a partial
 * one, and stopping at the first zero. It also tests the case-insensitive wide compare, LF-to-CRLF
 * conversion and the TWX_CFString bridge, which holds no string when its wide input cannot be
 * converted.
 */
#include <gtest/gtest.h>

#include <string>

#include "shared/StringConversions.h"

namespace {

const std::wstring kGreeting = L"Gr\u00fc\u00dfe\U0001F600";
const std::string kGreetingUTF8 = "Gr\xc3\xbc\xc3\x9f" "e\xf0\x9f\x98\x80";

TEST(TextConversions, RoundTripOfNonASCIIText)
{
    EXPECT_EQ(toWideString(kGreetingUTF8), kGreeting);
    EXPECT_EQ(toNarrowString(kGreeting), kGreetingUTF8);
    EXPECT_EQ(toWideString(toNarrowString(kGreeting)), kGreeting);
    // Six wide characters give 7 because the last character counts as two, and the first five give
    // 5.
    EXPECT_EQ(GetLengthInMultiByteChar(kGreeting.c_str(), 6), 7);
    EXPECT_EQ(GetLengthInMultiByteChar(kGreeting.c_str(), 5), 5);
}

TEST(TextConversions, InvalidUTF8GivesEmpty)
{
    const char* const invalid[] = {
        "\x80",                 // lone continuation byte
        "a\xc0\xaf",            // overlong "/"
        "\xe0\x80\xaf",         // overlong three-byte form
        "\xed\xa0\x80",         // surrogate U+D800
        "\xf4\x90\x80\x80",     // above U+10FFFF
        "\xe2\x82",             // cut off
        "\xff",
    };
    // out starts non-empty, so the test can see that a failed conversion clears the output instead
    // of leaving old or partial text.
    for (const char* text : invalid) {
        std::wstring out = L"stale";
        toWideString(text, out);
        EXPECT_TRUE(out.empty()) << text;
    }
    EXPECT_TRUE(toWideString("").empty());
    EXPECT_TRUE(toWideString(static_cast<const char*>(nullptr)).empty());
}

TEST(TextConversions, StopsAtTheFirstZero)
{
    // The explicit length keeps the zero inside the string, and conversion still stops there.
    std::string withZero("ab\0cd", 5);
    EXPECT_EQ(toWideString(withZero), L"ab");
    std::wstring wideWithZero(L"xy\0z", 4);
    EXPECT_EQ(toNarrowString(wideWithZero), "xy");
}

TEST(TextConversions, WideUnitsThatAreNoScalarValuesGiveEmpty)
{
    // 0x110000 is past the last code point, 0xD800 is a lone surrogate and -1 is out of range.
    // Both the conversion and the length helper must reject each of them.
    const wchar_t bad[][2] = {{static_cast<wchar_t>(0x110000), 0}, {static_cast<wchar_t>(0xD800), 0},
                              {static_cast<wchar_t>(-1), 0}};
    for (const auto& text : bad) {
        std::string out = "stale";
        toNarrowString(text, out);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(GetLengthInMultiByteChar(text, 1), 0);
    }
    EXPECT_TRUE(toNarrowString(static_cast<const wchar_t*>(nullptr)).empty());
}

TEST(TextConversions, TextsThatLeaveASCIIPartWay)
{
    // Each form after a run of ASCII, and the failures there.
    const std::string narrow = "plain ascii, then Gr\xc3\xbc\xc3\x9f" "e\xf0\x9f\x98\x80 and more";
    const std::wstring wide = L"plain ascii, then Gr\u00fc\u00dfe\U0001F600 and more";
    EXPECT_EQ(toWideString(narrow), wide);
    EXPECT_EQ(toNarrowString(wide), narrow);
    // A broken sequence after a run of ASCII still empties the whole result.
    EXPECT_TRUE(toWideString(std::string("plain ascii\xe2\x82")).empty());
    EXPECT_FALSE(IsValidUTF8("plain ascii\xed\xa0\x80"));
    EXPECT_TRUE(IsValidUTF8(narrow));
    std::wstring bad = L"plain ascii ?";
    bad.back() = static_cast<wchar_t>(0xDC00);
    EXPECT_TRUE(toNarrowString(bad).empty());

    std::string out = "stale";
    EXPECT_TRUE(WideToUTF8(wide.c_str(), wide.size(), out));
    EXPECT_EQ(out, narrow);
    // WideToUTF8 stops at a zero inside the given length and also at the length itself, so both
    // calls give "ab".
    EXPECT_TRUE(WideToUTF8(L"ab\0cd", 5, out));
    EXPECT_EQ(out, "ab");
    EXPECT_TRUE(WideToUTF8(L"abcd", 2, out));
    EXPECT_EQ(out, "ab");
    // On failure it returns false and leaves out empty. A null pointer also fails.
    EXPECT_FALSE(WideToUTF8(bad.c_str(), bad.size(), out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(WideToUTF8(nullptr, 0, out));
}

TEST(TextConversions, CaseInsensitiveCompareOrdersAsTheSharesExpect)
{
    struct Case { const wchar_t* a; const wchar_t* b; int expected; };
    // The sign is positive when a sorts before b, null sorts before any non-null string, and two
    // nulls are equal. For example, "ab" against "abc" gives 1.
    const Case cases[] = {
        {L"abc", L"ABC", 0},
        {L"ab", L"abc", 1},
        {L"abcd", L"abc", -1},
        {L"abd", L"abc", -1},
        {L"abc", L"abd", 1},
        {L"\u00c4", L"\u00e4", 1},  // only A to Z fold
        {nullptr, nullptr, 0},
        {nullptr, L"x", 1},
        {L"x", nullptr, -1},
        {L"", L"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_wcsicmp(c.a, c.b), c.expected)
            << (c.a ? toNarrowString(c.a) : "null") << " / " << (c.b ? toNarrowString(c.b) : "null");
    EXPECT_EQ(_wcsicmp(std::wstring(L"Share"), std::wstring(L"sHARE")), 0);
}

TEST(TextConversions, LineFeedsBecomeCRLF)
{
    // Every LF gets a CR in front of it, even one that already follows a CR, so "\r\n" becomes
    // "\r\r\n". Null gives an empty result.
    EXPECT_EQ(ConvertLFsInString(L"a\nb\r\nc"), L"a\r\nb\r\r\nc");
    EXPECT_EQ(ConvertLFsInString(L""), L"");
    EXPECT_EQ(ConvertLFsInString(nullptr), L"");
}

TEST(TextConversions, PlatformStringBridges)
{
    TWX_CFString good(kGreeting);
    // Casting to const std::string* gives the UTF-8 text the bridge holds, or null when it holds
    // none.
    ASSERT_NE(static_cast<const std::string*>(good), nullptr);
    EXPECT_EQ(*static_cast<const std::string*>(good), kGreetingUTF8);
    EXPECT_EQ(good.length(), 7u);
    EXPECT_EQ(toCString(good), kGreeting);

    const wchar_t bad[] = {static_cast<wchar_t>(0xDFFF), 0};
    // A lone surrogate cannot convert, so the bridge holds no string, reports length 0 and
    // converts back to an empty wide string.
    TWX_CFString none(bad);
    EXPECT_EQ(static_cast<const std::string*>(none), nullptr);
    EXPECT_EQ(none.length(), 0u);
    EXPECT_EQ(toCString(none), L"");

    // ConvertString works in both directions, picking the direction by argument type, and gives
    // empty on bad input.
    EXPECT_EQ(ConvertString(kGreeting), kGreetingUTF8);
    EXPECT_EQ(ConvertString(kGreetingUTF8), kGreeting);
    EXPECT_EQ(ConvertString(bad), "");
}

}  // namespace
