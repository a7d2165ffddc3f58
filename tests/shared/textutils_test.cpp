/*
 * Checks the small text helpers in TransportManagerCommon and Utils: tokenizing, trimming,
 * ASCII-only case changes, number parsing, cleanup of XML text and tag names, shell quoting and
 * the TWX_CFString reader. Most tests are tables of input and expected output. Tokenize runs its
 * narrow and wide forms on the same cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

using namespace TransportManagerCommon;

TEST(TextHelpers, Tokenize)
{
    // A run of separators counts as one, separators at the start or end give no empty tokens, and
    // an empty separator set leaves the text whole.
    struct Case {
        const char* text;
        const char* separators;
        std::vector<std::string> tokens;
    } const cases[] = {
        {"", ",", {}},
        {",,, ,", ", ", {}},
        {"a b", " ,", {"a", "b"}},
        {"a,,b,", ",", {"a", "b"}},
        {",a", ",", {"a"}},
        {"one", ",", {"one"}},
        {"x\r\ny\n\nz", "\r\n", {"x", "y", "z"}},
        {"a b", "", {"a b"}},
    };
    for (const Case& c : cases) {
        // Filled beforehand so the test shows that tokenize appends to the vector and does not
        // replace it.
        std::vector<std::string> tokens = {"kept"};
        tokenize(c.text, tokens, c.separators);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(tokens, expected) << c.text;

        std::vector<std::wstring> wide;
        // The wide form starts from an empty vector and must give the same tokens.
        tokenize(toWideString(c.text), wide, toWideString(c.separators).c_str());
        ASSERT_EQ(wide.size(), c.tokens.size()) << c.text;
        for (size_t i = 0; i < wide.size(); ++i)
            EXPECT_EQ(wide[i], toWideString(c.tokens[i]));
    }
    std::vector<std::wstring> wide;
    tokenize(L"iqn.a false\tfalse", wide, L" \t");
    EXPECT_EQ(wide, (std::vector<std::wstring>{L"iqn.a", L"false", L"false"}));
    // A null separator set is accepted; the test checks only that "a" is appended after the three
    // earlier tokens.
    tokenize(L"a", wide, nullptr);
    EXPECT_EQ(wide.back(), L"a");
}

TEST(TextHelpers, Trims)
{
    // trim strips any of the given characters from both ends, and trim_left and trim_right strip
    // only one end. An empty set leaves the text unchanged.
    EXPECT_EQ(trim(L"  x  ", L" "), L"x");
    EXPECT_EQ(trim(L"    ", L" "), L"");
    EXPECT_EQ(trim(L"", L" "), L"");
    EXPECT_EQ(trim_left(L" \tx \t", L" \t"), L"x \t");
    EXPECT_EQ(trim_right(L" \tx \t", L" \t"), L" \tx");
    EXPECT_EQ(trim(L"--a-b--", L"-"), L"a-b");
    EXPECT_EQ(trim(L"abc", L""), L"abc");

    // Utils::Trim strips only spaces, so a leading tab or a lone newline stays.
    EXPECT_EQ(Utils::Trim(std::string("\tx ")), "\tx");
    EXPECT_EQ(Utils::Trim(std::string("  a b  ")), "a b");
    EXPECT_EQ(Utils::Trim(std::string("   ")), "");
    EXPECT_EQ(Utils::Trim(std::string("\n")), "\n");
    EXPECT_EQ(Utils::Trim(std::wstring(L" \u00e9 ")), L"\u00e9");
}

TEST(TextHelpers, CaseConversionIsASCIIOnly)
{
    // Only A to Z change. Bytes above 0x7F stay, as do '@' and '[' next to A and Z, '`' and '{'
    // next to a and z, and wide characters outside ASCII.
    EXPECT_EQ(Utils::ToLower("MiXeD 09-Z"), "mixed 09-z");
    EXPECT_EQ(Utils::ToLower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89");
    EXPECT_EQ(Utils::ToLower(std::string("\x80\xff@[", 4)), std::string("\x80\xff@[", 4));
    EXPECT_EQ(Utils::ToUpper("abc xyz`{"), "ABC XYZ`{");
    EXPECT_EQ(Utils::ToLowerWide(L"AB\u00c9\u0130Z"), L"ab\u00c9\u0130z");
}

TEST(TextHelpers, Numbers)
{
    // Leading spaces are skipped and reading stops at the first non-digit. No digits give 0, and a
    // value too large for 64 bits saturates at 18446744073709551615.
    EXPECT_EQ(Utils::ToNumber("12abc"), 12u);
    EXPECT_EQ(Utils::ToNumber("abc"), 0u);
    EXPECT_EQ(Utils::ToNumber("  42"), 42u);
    EXPECT_EQ(Utils::ToNumber("18446744073709551615"), 18446744073709551615ull);
    EXPECT_EQ(Utils::ToNumber("99999999999999999999"), 18446744073709551615ull);
    EXPECT_EQ(Utils::ToString(0), "0");
    EXPECT_EQ(Utils::ToString(18446744073709551615ull), "18446744073709551615");
}

TEST(TextHelpers, SanityCheckStr255)
{
    // Only a null pointer fails; a 300-character string still passes, and the trace test shows it
    // only logs a message.
    EXPECT_FALSE(SanityCheckStr255(nullptr));
    EXPECT_TRUE(SanityCheckStr255(""));
    EXPECT_TRUE(SanityCheckStr255(std::string(300, 'a').c_str()));
}

TEST(TextHelpers, StripInvalidCharFromXml)
{
    // Tab, LF and CR are allowed. Other control bytes and the zero byte each become a space, while
    // 0x7F and UTF-8 bytes stay. The return value says whether anything was replaced.
    std::string text = "a\tb\nc\rd";
    EXPECT_FALSE(Utils::StripInvalidCharFromXml(text));
    EXPECT_EQ(text, "a\tb\nc\rd");
    text = std::string("x\x01y\x1fz\0w\x7f\xc3\xa9", 10);
    EXPECT_TRUE(Utils::StripInvalidCharFromXml(text));
    EXPECT_EQ(text, std::string("x y z w\x7f\xc3\xa9", 10));
}

TEST(TextHelpers, MakeStringValidXMLTag)
{
    // Characters other than letters, digits, ':', '-', '_', '.' and non-ASCII bytes become '_'. A
    // leading digit, '-' or '.' also becomes '_', but fixing a leading '-' or '.' alone returns
    // false.
    struct Case {
        const char* in;
        const char* out;
        bool replaced;
    } const cases[] = {
        {"", "", false},
        {"1.2 beta", "_.2_beta", true},
        {"-x", "_x", false},
        {".x", "_x", false},
        {"tag.1", "tag.1", false},
        {"a:b-c_d.e", "a:b-c_d.e", false},
        {"!\"#$%&'()*+,/;<=>?@[\\]^`{|}~ ", "_____________________________", true},
        {"v2.0(beta)", "v2.0_beta_", true},
        {"caf\xc3\xa9", "caf\xc3\xa9", false},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(Utils::MakeStringValidXMLTag(text), c.replaced) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(TextHelpers, QuotedString)
{
    // The text is wrapped in single quotes and each quote inside becomes '\''. Null and empty give
    // '', and shell characters such as $ and backticks stay literal inside the quotes.
    EXPECT_EQ(QuotedString("it's"), "'it'\\''s'");
    EXPECT_EQ(QuotedString(""), "''");
    EXPECT_EQ(QuotedString(nullptr), "''");
    EXPECT_EQ(QuotedString("a b;$(rm -rf /)`x`"), "'a b;$(rm -rf /)`x`'");
    EXPECT_EQ(QuotedString("''"), "''\\'''\\'''");
}

TEST(TextHelpers, CFStringGetSTLString)
{
    TWX_CFString text(L"gr\u00fc\u00dfe\U0001F600");
    // CFStringGetSTLString returns the wide text. It gives empty for a null pointer and for a
    // bridge whose text could not be converted.
    EXPECT_EQ(CFStringGetSTLString(&text, 0), L"gr\u00fc\u00dfe\U0001F600");
    EXPECT_EQ(CFStringGetSTLString(nullptr, 0), L"");
    const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xDC00), 0};
    TWX_CFString none(bad);
    EXPECT_EQ(CFStringGetSTLString(&none, 0), L"");
}

}  // namespace
