/*
 * Checks that DecimalSeparator takes its locale from an environment the test supplies instead of
 * the process's own: a point when nothing usable is named, C or POSIX is named or the locale
 * cannot be loaded, and the locale's separator otherwise, with LC_ALL before LC_NUMERIC before
 * LANG.
 */
#include <gtest/gtest.h>

#include <locale.h>

#include <map>
#include <string>

#include "platform/NumericLocale.h"

namespace {

// A locale environment of the test's own.
platform::EnvironmentLookup Environment(std::map<std::string, std::string> variables)
{
    // The map is moved into the lookup, so the returned c_str pointers live as long as it does; a
    // missing name gives null, as getenv does.
    return [variables = std::move(variables)](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second.c_str();
    };
}

bool IsInstalled(const char* name)
{
    // newlocale gives a null locale when the name is not installed; a loaded one is freed at once.
    locale_t locale = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return false;
    freelocale(locale);
    return true;
}

TEST(NumericLocale, WithoutAUsableLocaleTheSeparatorIsAPoint)
{
    EXPECT_EQ(platform::DecimalSeparator(Environment({})), ".");
    EXPECT_EQ(platform::DecimalSeparator(Environment({{"LANG", "C"}})), ".");
    EXPECT_EQ(platform::DecimalSeparator(Environment({{"LANG", "POSIX"}})), ".");
    EXPECT_EQ(platform::DecimalSeparator(Environment({{"LANG", "xx_NOWHERE.UTF-8"}})), ".");
    // An empty LC_ALL counts as unset, so LANG decides.
    EXPECT_EQ(platform::DecimalSeparator(Environment({{"LC_ALL", ""}, {"LANG", "C.UTF-8"}})), ".");
}

TEST(NumericLocale, TheNumericLocaleDecides)
{
    // German writes a comma; whether the host has that locale installed
    // decides which answer is right.
    const char* german = "de_DE.UTF-8";
    const std::string expected = IsInstalled(german) ? "," : ".";
    EXPECT_EQ(platform::DecimalSeparator(Environment({{"LC_NUMERIC", german}, {"LANG", "C"}})), expected);
    EXPECT_EQ(platform::DecimalSeparator(Environment({{"LANG", german}})), expected);
    // LC_ALL wins over the others.
    EXPECT_EQ(platform::DecimalSeparator(Environment({{"LC_ALL", "C"}, {"LC_NUMERIC", german}})), ".");
}

}  // namespace
