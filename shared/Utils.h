#pragma once
// Static helpers of the foundation library. Host and platform queries are
// added beside these.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/i18nUtils.h"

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

    // The service reports itself as running on a Mac, whatever the host.
    static bool IsMac() { return true; }
    static bool IsWindows() { return false; }
    static bool IsLinux() { return false; }
    static bool IsXP() { return false; }
    static bool IsVista() { return false; }
    static bool IsVistaOrLater() { return false; }
    static bool IsW2K3OrLater() { return false; }
    static bool IsServer2008OrLater() { return false; }
    // "Mac OS X", and "64-bit" ("32-bit" when the version text holds "32",
    // "Not sure" after an error line when it cannot be read).
    static void GetOSDetailedInfo(std::string& osName, std::string& wordSize);
    // The name of the user the process runs as; always 0.
    static int GetLoggedInUserName(std::string& name);

    // Whether "/usr/bin/java -version" succeeds, and whether the iSCSI
    // initiator's command-line tool answers "version" (under the root
    // prefix). Worked out at the first call, then remembered for the life of
    // the process, a false answer too.
    static bool IsJavaInstalled();
    static bool IsAttoIScsiInstalled();

    // The host's name (empty after a warning line when it cannot be read),
    // and the IPv4 addresses it resolves to, joined by "; ".
    static std::string GetLocalHostName();
    static std::string GetLocalHostIp();

    // Folders of the process and of the user it runs as (under the root
    // prefix): the executable's folder with a final "/", its resources
    // folder, the user's desktop and application data folders. The last one
    // is made (0700) when missing. Empty after an error line when the user's
    // home folder is unknown.
    static std::string GetAppPath();
    static std::string GetAppResourcesPath();
    static std::string GetDesktopPath();
    static std::string GetAppDataPath();
    static std::string GetLocalAppDataPath();

    // Login items and launching applications have no equivalent here: each
    // traces that and answers as a failure (RemoveStartupItem: true).
    static bool AddItemToStartup(const std::string& match, const std::string& appPath);
    static bool RemoveStartupItem(const std::string& pathPrefix);
    static bool LaunchApp(const std::string& appPath);

    // Languages (i18nUtils.cpp). The 13 interface languages in index order.
    static const std::vector<std::string>& GetSupportedLanguageList();
    // The index of the code (exact match), 0 when it is not supported.
    static int GetLanguageIndexFromCode(const std::string& code);
    // The code at the index, "en" outside 0 to 12.
    static std::string GetLanguageCodeFromIndex(int index);
    // The user's first preferred language ("pt-BR"); empty when there is none.
    static std::string GetLocaleLanguageCore();
    // From the preferred language, not the argument: "zh-Hans" and "zh-CN"
    // give "zh", "zh-TW" and "zh-HK" give "zh-Hant", any other the preferred
    // language itself.
    static std::string GetCorrectedChineseLocaleString(const std::string& code);
    // The supported code of the preferred language ("en", after an
    // information line, when there is none or it is not supported).
    static std::string GetLocaleLanguage();
    // The "Language" of the user's dashboard settings file, else
    // GetLocaleLanguage.
    static std::string GetPreferedUILanguage();
    // The e-mail language of a name or code ("Korean", "ko", "ko-KR").
    static EmailLanguages LanguageFromLocale(const std::string& locale);
    // Where the preferred language comes from; empty: the locale environment
    // (platform::PreferredLanguage).
    static void SetPreferredLanguageSource(std::function<std::string()> source);

    // --- Test hooks. Production code never calls these. ---
    // Forgets the remembered console user, system version and tool answers.
    static void ResetRememberedHostValuesForTests();
    // The host name that GetLocalHostName answers; none: the real one.
    static void SetLocalHostNameForTests(std::optional<std::string> name);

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

// Forms of another platform's safe library calls.
// Opens a file (UTF-8 path and mode); 0, or the error number with *file null.
int _wfopen_s(FILE** file, const wchar_t* path, const wchar_t* mode);
// The local time, or UTC, of a moment; 0, or EINVAL when it cannot be
// expressed (the record is then zeroed).
int localtime_s(struct tm* result, const time_t* time);
int gmtime_s(struct tm* result, const time_t* time);
// The local time zone's offset now, in minutes west of UTC.
long timeZoneOffset();
