#pragma once
// Static helpers of the foundation library. Host and platform queries are
// added beside these.
#include <cstdint>
#include <string>

class Utils {
public:
    // Hex dump for the trace: 64 bytes a row, lower-case; "" for null data.
    static std::string MemDump(const void* data, unsigned length);

    static void Sleep(unsigned milliseconds);

    static bool AtomicCompareAndSwap(int oldValue, int newValue, volatile int* target);
    static int AtomicIncrement(volatile int* target);
    static int AtomicDecrement(volatile int* target);

    // Host queries (UtilsHost.cpp).
    // "Mac - " followed by the host's version (VERSION_ID of /etc/os-release);
    // "Mac - " alone, after an error line, when it cannot be read. Read anew
    // at every call.
    static std::string GetOSVersionString();
    // The language text that the locale query found last; empty until it
    // has run.
    static std::string GetLastLocaleLanguage();
    static void SetLastLocaleLanguage(const std::string& language);

    // Text helpers. Case conversion touches the ASCII letters only.
    // Without leading and trailing blanks (" " only; tabs and line breaks stay).
    static std::string Trim(const std::string& text);
    static std::wstring Trim(const std::wstring& text);
    static std::string ToLower(const std::string& text);
    static std::wstring ToLowerWide(const std::wstring& text);
    static std::string ToUpper(const std::string& text);
    // The decimal number at the start of the text, as strtoull reads base 10.
    static uint64_t ToNumber(const std::string& text);
    static std::string ToString(uint64_t value);
    // Every byte below 32 except tab, line feed and carriage return becomes a
    // blank; true when one was replaced.
    static bool StripInvalidCharFromXml(std::string& text);
    // A leading digit, "-" or "." becomes "_" (that alone does not count), and
    // every blank and punctuation character other than "-", ".", ":" and "_"
    // becomes "_"; true when one of those was replaced.
    static bool MakeStringValidXMLTag(std::string& text);
};
