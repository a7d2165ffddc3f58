#pragma once
// Conversions between narrow UTF-8 text and wide text (32-bit units, one code
// point each). Invalid input never throws: the result is empty.
#include <cstddef>
#include <optional>
#include <string>

void toWideString(const char* text, std::wstring& out);
void toWideString(const std::string& text, std::wstring& out);
std::wstring toWideString(const char* text);
std::wstring toWideString(const std::string& text);

// Whether the text, up to its first zero byte, is strict UTF-8. Traces nothing.
bool IsValidUTF8(const char* text);
bool IsValidUTF8(const std::string& text);

// The UTF-8 form of a wide text, up to its first zero and at most size units:
// false, with out empty, when the text is null or a unit is not a Unicode
// scalar value. Traces nothing.
bool WideToUTF8(const wchar_t* text, size_t size, std::string& out);

// The one strictly encoded UTF-8 character at the start of text, of which
// size bytes may be read: its length in bytes, or 0 when the bytes there are
// not one (cut off, overlong, a surrogate, above U+10FFFF).
size_t DecodeUTF8Char(const char* text, size_t size, char32_t& character);
// Appends the UTF-8 form of a Unicode scalar value.
void AppendUTF8(char32_t character, std::string& out);

void toNarrowString(const wchar_t* text, std::string& out);
void toNarrowString(const std::wstring& text, std::string& out);
std::string toNarrowString(const wchar_t* text);
std::string toNarrowString(const std::wstring& text);

// Length in UTF-16 units of the first count units of the text; 0 when they
// are not all Unicode scalar values.
int GetLengthInMultiByteChar(const wchar_t* text, size_t count);

// Case-insensitive comparison, A to Z only. The lengths decide first (the
// shorter text gives 1), then the first differing folded unit (a smaller unit
// of a gives 1). Null texts: both null 0, a null 1, b null -1.
int _wcsicmp(const wchar_t* a, const wchar_t* b);
int _wcsicmp(const std::wstring& a, const std::wstring& b);

// Every "\n" becomes "\r\n", also one that already follows a "\r".
std::wstring ConvertLFsInString(const wchar_t* text);

// The platform string object. Here it is the validated UTF-8 form of a wide
// text; it holds nothing when the text is not valid Unicode.
class TWX_CFString {
public:
    explicit TWX_CFString(const std::wstring& text);
    explicit TWX_CFString(const wchar_t* text);
    TWX_CFString(const TWX_CFString&) = delete;
    TWX_CFString& operator=(const TWX_CFString&) = delete;

    // The UTF-8 text, or null when the conversion failed.
    operator const std::string*() const { return mString ? &*mString : nullptr; }
    // Length in UTF-16 units, 0 when there is no string.
    size_t length() const { return mLength; }

private:
    std::optional<std::string> mString;
    size_t mLength = 0;
};

// The wide form of a platform string; empty for none.
std::wstring toCString(const TWX_CFString& text);
// A copy of a wide text as the platform's text object (UTF-8 here).
std::string ConvertString(const wchar_t* text);
std::string ConvertString(const std::wstring& text);
// The wide form of a platform text object.
std::wstring ConvertString(const std::string& text);
