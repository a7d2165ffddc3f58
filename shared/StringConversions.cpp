#include "shared/StringConversions.h"

#include <cstring>

#include "shared/UTrace.h"

namespace {

bool IsScalarValue(wchar_t unit)
{
    auto value = static_cast<uint32_t>(unit);
    return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut-off or stray continuation bytes. Stops at the first zero byte.
bool DecodeUTF8(const unsigned char* p, size_t size, std::wstring& out)
{
    out.clear();
    size_t i = 0;
    while (i < size && p[i] != 0) {
        char32_t character;
        const size_t length = DecodeUTF8Char(reinterpret_cast<const char*>(p + i), size - i, character);
        if (length == 0)
            return false;
        out.push_back(static_cast<wchar_t>(character));
        i += length;
    }
    return true;
}

// Units up to the first zero; false when one is not a scalar value.
bool EncodeWide(const wchar_t* text, size_t size, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < size && text[i] != 0; ++i) {
        if (!IsScalarValue(text[i])) {
            out.clear();
            return false;
        }
        AppendUTF8(static_cast<char32_t>(text[i]), out);
    }
    return true;
}

void WideFromBytes(const char* text, size_t size, std::wstring& out)
{
    out.clear();
    if (!text)
        return;
    std::wstring decoded;
    if (!DecodeUTF8(reinterpret_cast<const unsigned char*>(text), size, decoded)) {
        // The input as far as its first zero byte, as the caller handed it.
        std::string shown(text, strnlen(text, size));
        UTrace::TraceError("toWideString(%s) - CFStringCreateWithBytes() failed", shown.c_str());
        return;
    }
    out.swap(decoded);
}

}  // namespace

size_t DecodeUTF8Char(const char* text, size_t size, char32_t& character)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    if (size == 0)
        return 0;
    const unsigned char lead = p[0];
    uint32_t cp;
    size_t extra;
    uint32_t minimum;
    if (lead < 0x80) {
        character = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        cp = lead & 0x1F;
        extra = 1;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        cp = lead & 0x0F;
        extra = 2;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        cp = lead & 0x07;
        extra = 3;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (size <= extra)
        return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned char c = p[k];
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    character = cp;
    return extra + 1;
}

void AppendUTF8(char32_t character, std::string& out)
{
    const uint32_t cp = character;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}


void toWideString(const char* text, std::wstring& out)
{
    out.clear();
    if (!text)
        return;
    WideFromBytes(text, std::char_traits<char>::length(text), out);
}

void toWideString(const std::string& text, std::wstring& out) { WideFromBytes(text.c_str(), text.size(), out); }

std::wstring toWideString(const char* text)
{
    std::wstring out;
    toWideString(text, out);
    return out;
}

std::wstring toWideString(const std::string& text)
{
    std::wstring out;
    toWideString(text, out);
    return out;
}

bool IsValidUTF8(const char* text)
{
    if (!text)
        return false;
    std::wstring ignored;
    return DecodeUTF8(reinterpret_cast<const unsigned char*>(text), std::char_traits<char>::length(text), ignored);
}

bool IsValidUTF8(const std::string& text)
{
    std::wstring ignored;
    return DecodeUTF8(reinterpret_cast<const unsigned char*>(text.c_str()), text.size(), ignored);
}

void toNarrowString(const wchar_t* text, std::string& out)
{
    out.clear();
    if (!text)
        return;
    if (!EncodeWide(text, std::char_traits<wchar_t>::length(text), out))
        UTrace::TraceError("toNarrowString(%%s) - failed");
}

void toNarrowString(const std::wstring& text, std::string& out)
{
    out.clear();
    if (!EncodeWide(text.c_str(), text.size(), out))
        UTrace::TraceError("toNarrowString(%%s) - failed");
}

std::string toNarrowString(const wchar_t* text)
{
    std::string out;
    toNarrowString(text, out);
    return out;
}

std::string toNarrowString(const std::wstring& text)
{
    std::string out;
    toNarrowString(text, out);
    return out;
}

int GetLengthInMultiByteChar(const wchar_t* text, size_t count)
{
    if (!text)
        return 0;
    int length = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!IsScalarValue(text[i]))
            return 0;
        length += static_cast<uint32_t>(text[i]) > 0xFFFF ? 2 : 1;
    }
    return length;
}

namespace {

wchar_t FoldASCII(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

int CompareFolded(const wchar_t* a, size_t lengthA, const wchar_t* b, size_t lengthB)
{
    if (lengthA < lengthB)
        return 1;
    if (lengthA > lengthB)
        return -1;
    for (size_t i = 0; i < lengthA; ++i) {
        wchar_t fa = FoldASCII(a[i]);
        wchar_t fb = FoldASCII(b[i]);
        if (fa != fb)
            return fa < fb ? 1 : -1;
    }
    return 0;
}

}  // namespace

int _wcsicmp(const wchar_t* a, const wchar_t* b)
{
    if (!a)
        return b ? 1 : 0;
    if (!b)
        return -1;
    return CompareFolded(a, std::char_traits<wchar_t>::length(a), b, std::char_traits<wchar_t>::length(b));
}

int _wcsicmp(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()); }

std::wstring ConvertLFsInString(const wchar_t* text)
{
    std::wstring out;
    if (!text)
        return out;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p == L'\n')
            out += L"\r\n";
        else
            out.push_back(*p);
    }
    return out;
}

TWX_CFString::TWX_CFString(const std::wstring& text) : TWX_CFString(text.c_str()) {}

TWX_CFString::TWX_CFString(const wchar_t* text)
{
    if (!text)
        return;
    std::string utf8;
    size_t n = std::char_traits<wchar_t>::length(text);
    if (!EncodeWide(text, n, utf8))
        return;
    mString = std::move(utf8);
    mLength = static_cast<size_t>(GetLengthInMultiByteChar(text, n));
}

std::wstring toCString(const TWX_CFString& text)
{
    const std::string* s = text;
    if (!s)
        return std::wstring();
    std::wstring out;
    DecodeUTF8(reinterpret_cast<const unsigned char*>(s->c_str()), s->size(), out);
    return out;
}

std::string ConvertString(const wchar_t* text)
{
    std::string out;
    if (text && !EncodeWide(text, std::char_traits<wchar_t>::length(text), out))
        out.clear();
    return out;
}

std::string ConvertString(const std::wstring& text) { return ConvertString(text.c_str()); }

std::wstring ConvertString(const std::string& text)
{
    std::wstring out;
    if (!DecodeUTF8(reinterpret_cast<const unsigned char*>(text.c_str()), text.size(), out))
        out.clear();
    return out;
}
