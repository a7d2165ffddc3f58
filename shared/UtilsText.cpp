// Small text operations shared by the whole service.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

template <typename String>
String TrimBlanks(const String& text)
{
    // Only ' ' counts as a blank; empty or all-blank text gives empty, and "  a b  " gives "a b".
    const size_t first = text.find_first_not_of(' ');
    if (first == String::npos)
        return String();
    const size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

template <typename String, typename Char>
void TokenizeT(const String& text, std::vector<String>& tokens, const Char* separators)
{
    // A null separator set becomes an empty one, so the whole text is one token.
    static const Char kNone[] = {0};
    const Char* set = separators ? separators : kNone;
    size_t position = 0;
    // Runs of separators are skipped, so no empty tokens appear: "a,,b," with "," gives a and b.
    // Tokens are appended; the vector is not cleared first.
    while (position < text.size()) {
        const size_t start = text.find_first_not_of(set, position);
        if (start == String::npos)
            break;
        const size_t end = text.find_first_of(set, start);
        tokens.push_back(text.substr(start, end == String::npos ? String::npos : end - start));
        if (end == String::npos)
            break;
        position = end;
    }
}

// Blank and the ASCII punctuation that a tag name may not hold; "-", ".", ":"
// and "_" are allowed.
constexpr const char kForbiddenInTag[] = "!\"#$%&'()*+,/;<=>?@[\\]^`{|}~ ";
// Keeps the table at 28 punctuation characters plus the blank when it is edited.
static_assert(sizeof kForbiddenInTag - 1 == 29);

}  // namespace

std::string Utils::Trim(const std::string& text) { return TrimBlanks(text); }

std::wstring Utils::Trim(const std::wstring& text) { return TrimBlanks(text); }

std::string Utils::ToLower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::wstring Utils::ToLowerWide(const std::wstring& text)
{
    std::wstring out = text;
    for (wchar_t& c : out)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return out;
}

std::string Utils::ToUpper(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

uint64_t Utils::ToNumber(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

std::string Utils::ToString(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    return text;
}

bool Utils::StripInvalidCharFromXml(std::string& text)
{
    bool replaced = false;
    for (char& c : text) {
        // Compared as unsigned, so bytes 128 and above, such as UTF-8 sequences, are kept.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 && byte != '\t' && byte != '\n' && byte != '\r') {
            c = ' ';
            replaced = true;
        }
    }
    return replaced;
}

bool Utils::MakeStringValidXMLTag(std::string& text)
{
    if (text.empty())
        return false;
    // Only the first character is checked here. "1a b" becomes "_a_b" and returns true because of
    // the blank, while "1ab" becomes "_ab" and returns false.
    if ((text[0] >= '0' && text[0] <= '9') || text[0] == '-' || text[0] == '.')
        text[0] = '_';
    bool replaced = false;
    for (char& c : text) {
        // strchr also finds the terminator when searching for '\0', so embedded null bytes are
        // excluded explicitly.
        if (c != '\0' && std::strchr(kForbiddenInTag, c)) {
            c = '_';
            replaced = true;
        }
    }
    return replaced;
}

namespace TransportManagerCommon {

std::wstring trim_right(const std::wstring& text, const std::wstring& characters)
{
    const size_t last = text.find_last_not_of(characters);
    return last == std::wstring::npos ? std::wstring() : text.substr(0, last + 1);
}

std::wstring trim_left(const std::wstring& text, const std::wstring& characters)
{
    const size_t first = text.find_first_not_of(characters);
    return first == std::wstring::npos ? std::wstring() : text.substr(first);
}

std::wstring trim(const std::wstring& text, const std::wstring& characters)
{
    // Right side first, then left; text made only of the given characters comes back empty.
    return trim_left(trim_right(text, characters), characters);
}

bool SanityCheckStr255(const char* text)
{
    if (!text) {
        UTrace::TraceError("TransportManagerCommon::SanityCheckStr255 String pointer is unexpectedly null");
        return false;
    }
    // Only warns: any non-null text passes, however long.
    if (strnlen(text, 256) >= 256)
        UTrace::TraceError(
            "TransportManagerCommon::SanityCheckStr255 String pointer > 255 characters could be a bad sign...");
    return true;
}

std::wstring CFStringGetSTLString(const TWX_CFString* text, unsigned /*encoding*/)
{
    if (!text)
        return std::wstring();
    return toCString(*text);
}

}  // namespace TransportManagerCommon

void tokenize(const std::wstring& text, std::vector<std::wstring>& tokens, const wchar_t* separators)
{
    TokenizeT(text, tokens, separators);
}

void tokenize(const std::string& text, std::vector<std::string>& tokens, const char* separators)
{
    TokenizeT(text, tokens, separators);
}

std::string QuotedString(const char* text)
{
    std::string out = "'";
    // Shell single-quoting: each ' becomes '\'', so it's gives 'it'\''s', and null gives ''.
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\'')
            out += "'\\''";
        else
            out.push_back(*p);
    }
    out.push_back('\'');
    return out;
}
