/*
 * Converts between UTF-8 bytes and wide text that holds one code point per unit. Every
 * bytes-to-wide path ends in DecodeUTF8 and every wide-to-bytes path ends in EncodeWide. Both copy
 * a leading ASCII run straight across, stop at the first zero, and leave the output empty on
 * invalid input. DecodeUTF8Char is the one place a multi-byte sequence is judged, and it serves
 * both decoding and the silent validity check. The toWideString and toNarrowString forms trace a
 * failure, while IsValidUTF8, WideToUTF8 and ConvertString stay silent; TWX_CFString keeps the
 * encoded bytes together with the UTF-16 length of the same text.
 */
#include "shared/StringConversions.h"

#include <cstring>
#include <cwchar>

#include "shared/UTrace.h"

namespace {

bool IsScalarValue(wchar_t unit)
{
    auto value = static_cast<uint32_t>(unit);
    // Rejects the surrogate range U+D800..U+DFFF and anything past U+10FFFF; the cast to uint32_t
    // turns a negative wchar_t into a large value, so it fails the same test.
    return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut-off or stray continuation bytes. Stops at the first zero byte. The
// output is sized once (never more units than bytes) and written in place,
// ASCII without any further test.
bool DecodeUTF8(const unsigned char* p, size_t size, std::wstring& out)
{
    // The zero byte caps everything after it: DecodeUTF8Char is given end - i as its limit, so a
    // sequence cut off by the zero fails instead of reading past it.
    const void* zero = std::memchr(p, 0, size);
    const size_t end = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - p) : size;
    // One unit per byte is the most the output can need, so writing through first never outgrows
    // the string; the final resize trims it, e.g. the bytes C3 A9 41 become 2 units.
    out.resize(end);
    wchar_t* const first = out.data();
    size_t i = 0;
    while (i < end && p[i] < 0x80) {
        first[i] = static_cast<wchar_t>(p[i]);
        ++i;
    }
    if (i == end)
        return true;
    wchar_t* next = first + i;
    while (i < end) {
        if (p[i] < 0x80) {
            *next++ = static_cast<wchar_t>(p[i++]);
            continue;
        }
        char32_t character;
        const size_t length = DecodeUTF8Char(reinterpret_cast<const char*>(p + i), end - i, character);
        // Any invalid sequence empties the whole output rather than keeping the part decoded so
        // far.
        if (length == 0) {
            out.clear();
            return false;
        }
        *next++ = static_cast<wchar_t>(character);
        i += length;
    }
    out.resize(static_cast<size_t>(next - first));
    return true;
}

// The same check without any output.
bool CheckUTF8(const unsigned char* p, size_t size)
{
    size_t i = 0;
    // Stops at the first zero byte as DecodeUTF8 does, so bytes after an embedded zero are never
    // checked.
    while (i < size && p[i] != 0) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t character;
        const size_t length = DecodeUTF8Char(reinterpret_cast<const char*>(p + i), size - i, character);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

// Units up to the first zero; false when one is not a scalar value. ASCII
// goes straight into a string sized for it; from the first other unit on,
// the rest is measured (and checked) and then written.
bool EncodeWide(const wchar_t* text, size_t size, std::string& out)
{
    const wchar_t* zero = std::wmemchr(text, L'\0', size);
    const size_t count = zero ? static_cast<size_t>(zero - text) : size;
    // Sized for the all-ASCII case; once a larger unit turns up, the loop below counts the exact
    // byte total before anything more is written.
    out.resize(count);
    size_t i = 0;
    while (i < count && static_cast<uint32_t>(text[i]) < 0x80) {
        out[i] = static_cast<char>(text[i]);
        ++i;
    }
    if (i == count)
        return true;
    size_t bytes = i;
    for (size_t k = i; k < count; ++k) {
        const auto value = static_cast<uint32_t>(text[k]);
        // Only units from 0x80 up need the scalar test. A bad unit anywhere empties the output,
        // including the ASCII prefix already copied.
        if (value >= 0x80 && !IsScalarValue(text[k])) {
            out.clear();
            return false;
        }
        // Bytes per unit: below 0x80 one, below 0x800 two, below 0x10000 three, else four; e.g.
        // U+00E9 counts 2 and is written as C3 A9.
        bytes += value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
    }
    out.resize(bytes);
    char* next = out.data() + i;
    for (; i < count; ++i) {
        const auto value = static_cast<uint32_t>(text[i]);
        if (value < 0x80) {
            *next++ = static_cast<char>(value);
        } else if (value < 0x800) {
            *next++ = static_cast<char>(0xC0 | (value >> 6));
            *next++ = static_cast<char>(0x80 | (value & 0x3F));
        } else if (value < 0x10000) {
            *next++ = static_cast<char>(0xE0 | (value >> 12));
            *next++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            *next++ = static_cast<char>(0x80 | (value & 0x3F));
        } else {
            *next++ = static_cast<char>(0xF0 | (value >> 18));
            *next++ = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
            *next++ = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
            *next++ = static_cast<char>(0x80 | (value & 0x3F));
        }
    }
    return true;
}

void WideFromBytes(const char* text, size_t size, std::wstring& out)
{
    out.clear();
    if (!text)
        return;
    // Decoding into a local and swapping only on success keeps out empty on any failure.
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
    // The lead and all its continuation bytes must fit within size; a sequence cut off at the end
    // answers 0.
    if (size <= extra)
        return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const unsigned char c = p[k];
        if ((c & 0xC0) != 0x80)
            return 0;
        // Example: C3 A9 starts with 0x03, then (0x03 << 6) | 0x29 = 0xE9, length 2; C0 80 would
        // give 0, below the minimum 0x80, and fail.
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

// The string's size is passed, but decoding still ends at an embedded zero byte.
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
    return CheckUTF8(reinterpret_cast<const unsigned char*>(text), std::char_traits<char>::length(text));
}

bool IsValidUTF8(const std::string& text)
{
    return CheckUTF8(reinterpret_cast<const unsigned char*>(text.c_str()), text.size());
}

bool WideToUTF8(const wchar_t* text, size_t size, std::string& out)
{
    if (!text) {
        out.clear();
        return false;
    }
    return EncodeWide(text, size, out);
}

void toNarrowString(const wchar_t* text, std::string& out)
{
    out.clear();
    if (!text)
        return;
    // EncodeWide has already cleared out on failure, so only the trace is left to do.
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
        // Each unit above 0xFFFF counts as a UTF-16 surrogate pair; e.g. 'a' followed by U+1F600
        // gives 1 + 2 = 3. Unlike the converters, this reads all count units and counts a zero
        // unit as 1.
        length += static_cast<uint32_t>(text[i]) > 0xFFFF ? 2 : 1;
    }
    return length;
}

namespace {

wchar_t FoldASCII(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// Lengths are compared before any character, so "b" against "AA" gives 1 from the lengths alone;
// at equal lengths, "abc" against "ABD" gives 1 because c folds below d.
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
    // On a null or invalid text the object keeps no string and a length of 0, which the conversion
    // operator reports as null.
    if (!text)
        return;
    std::string utf8;
    size_t n = std::char_traits<wchar_t>::length(text);
    if (!EncodeWide(text, n, utf8))
        return;
    mString = std::move(utf8);
    // EncodeWide has just validated these same n units, so this count is 0 only for an empty text.
    mLength = static_cast<size_t>(GetLengthInMultiByteChar(text, n));
}

std::wstring toCString(const TWX_CFString& text)
{
    const std::string* s = text;
    if (!s)
        return std::wstring();
    std::wstring out;
    // The result of DecodeUTF8 needs no check: on failure it has already cleared out.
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
