// The language tables and the language queries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/Utils.h"
#include "shared/i18nUtils.h"
#include "tests/common/TraceCapture.h"

using ::testing::ElementsAre;

namespace {

// Tests the language tables and queries in Utils: the interface language list and its index/code
// mappings, the e-mail language enum read from names or codes, the locale language derived from a
// preferred-language source, the Chinese correction, and the interface language read from a
// dashboard settings file. Each test sets the preferred language through a replaceable source. The
// fixture's TearDown clears that source and the last-found locale language, so no case sees
// another's choice.
constexpr const char* kFallbackLine =
    "SUtils::GetLocaleLanguage() - Unable to get the Locale Language or the language we don't support. Setting "
    "default language to English.";

class LanguagesTest : public ::testing::Test {
protected:
    // The lambda captures the string by value, so it stays valid after the caller's argument is
    // gone.
    void Prefer(const std::string& language)
    {
        Utils::SetPreferredLanguageSource([language] { return language; });
    }
    // Removes the injected source and resets the remembered locale language, so later tests start
    // from the default lookup.
    void TearDown() override
    {
        Utils::SetPreferredLanguageSource(nullptr);
        Utils::SetLastLocaleLanguage("");
    }
};

TEST_F(LanguagesTest, InterfaceLanguagesInIndexOrder)
{
    EXPECT_THAT(Utils::GetSupportedLanguageList(),
                ElementsAre("en", "ja", "fr", "de", "zh", "ko", "zh-Hant", "cs", "pl", "tr", "ru", "it", "es"));
    struct Case {
        int index;
        const char* code;
    };
    // The out-of-range indices 13, -1 and 1000 all give "en", the first entry of the list.
    for (const Case& c : std::vector<Case>{{0, "en"}, {2, "fr"}, {3, "de"}, {6, "zh-Hant"}, {12, "es"},
                                           {13, "en"}, {-1, "en"}, {1000, "en"}})
        EXPECT_EQ(Utils::GetLanguageCodeFromIndex(c.index), c.code) << c.index;
    // The lookup is exact and case-sensitive: "pt", "EN", "zh-Hans" and the empty code all give
    // index 0, the English one.
    for (const Case& c : std::vector<Case>{{0, "en"}, {2, "fr"}, {3, "de"}, {6, "zh-Hant"}, {12, "es"},
                                           {0, "pt"}, {0, "EN"}, {0, "zh-Hans"}, {0, ""}})
        EXPECT_EQ(Utils::GetLanguageIndexFromCode(c.code), c.index) << c.code;
}

TEST_F(LanguagesTest, EmailLanguagesFromNamesAndCodes)
{
    // The e-mail order differs from the interface order: German is 2 here.
    struct Case {
        const char* locale;
        EmailLanguages expected;
    };
    // Region suffixes after a dash or an underscore still select the base language, and "zh-Hans"
    // selects Simplified Chinese. Unknown names, "pt-BR", a lone "k" and the empty string fall
    // back to English.
    const std::vector<Case> cases = {
        {"", kEmailEnglish},
        {"English", kEmailEnglish},
        {"en", kEmailEnglish},
        {"Japanese", kEmailJapanese},
        {"ja", kEmailJapanese},
        {"German", kEmailGerman},
        {"de", kEmailGerman},
        {"French", kEmailFrench},
        {"fr", kEmailFrench},
        {"Simplified Chinese", kEmailSimplifiedChinese},
        {"zh", kEmailSimplifiedChinese},
        {"Korean", kEmailKorean},
        {"ko", kEmailKorean},
        {"Traditional Chinese", kEmailTraditionalChinese},
        {"zh-Hant", kEmailTraditionalChinese},
        {"ko-KR", kEmailKorean},
        {"fr-CA", kEmailFrench},
        {"zh-Hans", kEmailSimplifiedChinese},
        {"de_DE", kEmailGerman},
        {"pt-BR", kEmailEnglish},
        {"k", kEmailEnglish},
        {"pt", kEmailEnglish},
        {"Klingon", kEmailEnglish},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utils::LanguageFromLocale(c.locale), c.expected) << c.locale;
    // German is 2 in the e-mail order, but index 2 of the interface list is French, so the two
    // numberings cannot stand in for each other.
    EXPECT_EQ(kEmailGerman, 2);
    EXPECT_EQ(Utils::GetLanguageIndexFromCode("fr"), 2);
}

TEST_F(LanguagesTest, LocaleLanguageFromThePreferredLanguage)
{
    struct Case {
        const char* preferred;
        const char* expected;
        bool fallback;
    };
    // "zh-HK" and "zh-TW" map to zh-Hant, while "zh-SG" is unsupported and falls back to English
    // with the fallback trace line.
    const std::vector<Case> cases = {
        {"fr-CA", "fr", false},  {"fr", "fr", false},        {"de-DE", "de", false},
        {"es", "es", false},     {"ko-KR", "ko", false},     {"zh-HK", "zh-Hant", false},
        {"zh-TW", "zh-Hant", false}, {"zh-CN", "zh", false}, {"zh-Hans", "zh", false},
        {"zh-Hant", "zh-Hant", false}, {"zh-SG", "en", true}, {"pt-BR", "en", true},
        {"", "en", true},        {"x", "en", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferred);
        Prefer(c.preferred);
        // The capture is made per case, so the fallback line is counted only for this iteration.
        TraceCapture cap(UTrace::kTraceSimple);
        // The core query returns the preferred string unchanged. The mapping to a supported code
        // happens only in GetLocaleLanguage.
        EXPECT_EQ(Utils::GetLocaleLanguageCore(), c.preferred);
        EXPECT_EQ(Utils::GetLocaleLanguage(), c.expected);
        EXPECT_EQ(cap.Count(kFallbackLine), c.fallback ? 1u : 0u);
        // The trace's environment lines report what was found last.
        EXPECT_EQ(Utils::GetLastLocaleLanguage(), c.expected);
    }
}

TEST_F(LanguagesTest, CorrectedChineseComesFromThePreferredLanguage)
{
    // The argument does not decide the result. "zh-TW" gives zh-Hant whatever is passed, and
    // "fr-CA" comes back as it stands.
    Prefer("zh-TW");
    EXPECT_EQ(Utils::GetCorrectedChineseLocaleString("zh"), "zh-Hant");
    EXPECT_EQ(Utils::GetCorrectedChineseLocaleString("anything"), "zh-Hant");
    Prefer("zh-Hans");
    EXPECT_EQ(Utils::GetCorrectedChineseLocaleString("zh"), "zh");
    Prefer("fr-CA");
    EXPECT_EQ(Utils::GetCorrectedChineseLocaleString("zh"), "fr-CA");
}

TEST_F(LanguagesTest, TheDashboardSettingsChooseTheInterfaceLanguage)
{
    Prefer("fr-CA");
    const std::string appData = Utils::GetAppDataPath();
    ASSERT_FALSE(appData.empty());
    // Strips the suffix to get the home folder. For example, "/h/Library/Application Support"
    // becomes "/h", which is made here and removed at the end.
    const std::string home = appData.substr(0, appData.size() - std::string("/Library/Application Support").size());
    std::filesystem::create_directories(home);
    const std::string folder = appData + "/Movra Dashboard";
    struct Case {
        const char* name;
        const char* content;  // null: no file
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"no file", nullptr, "fr"},
        {"a chosen language", "<?xml version=\"1.0\"?><Settings><Language>ja</Language></Settings>", "ja"},
        {"no choice", "<Settings><Language></Language><Other>x</Other></Settings>", "fr"},
        {"no language element", "<Settings/>", "fr"},
        {"not a document", "<Settings><Language>ja", "fr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is cleared before each case, so an earlier settings file cannot leak into the
        // next case.
        std::filesystem::remove_all(folder);
        if (c.content) {
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/settings.xml") << c.content;
        }
        EXPECT_EQ(Utils::GetPreferedUILanguage(), c.expected);
    }
    std::filesystem::remove_all(home);
}

}  // namespace
