// Language tables and the language queries of Utils.
#include "shared/i18nUtils.h"

#include <algorithm>
#include <functional>

#include "platform/PreferredLanguage.h"
#include "shared/SharedFolders.h"
#include "shared/UFileUtils.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/Utils.h"

namespace {

// Holds the optional override for the preferred language and the lock that guards it.
// SetPreferredLanguageSource writes it and GetLocaleLanguageCore reads it.
struct LanguageSource {
    UThread::CriticalSection lock{"Utils::PreferredLanguageSource"};
    std::function<std::string()> source;
};

LanguageSource& Source()
{
    // It is allocated once and never deleted, so a call made while static objects are being
    // destroyed at exit still finds a live lock and function.
    static LanguageSource* source = new LanguageSource;
    return *source;
}

}  // namespace

const std::map<std::string, EmailLanguages>& EmailLanguageMap()
{
    // Built on the first call under C++ static initialisation. Both the English name and the code
    // of each language map to the same value, so LanguageFromLocale can take either form.
    static const std::map<std::string, EmailLanguages> map = {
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
    };
    return map;
}

const std::vector<std::string>& Utils::GetSupportedLanguageList()
{
    static const std::vector<std::string> list(std::begin(kSupportLangs), std::end(kSupportLangs));
    return list;
}

int Utils::GetLanguageIndexFromCode(const std::string& code)
{
    const std::vector<std::string>& list = GetSupportedLanguageList();
    // A linear search. A code that is not listed, such as "pt", gives 0, the index of "en";
    // "zh-Hant" gives 6.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == code)
            return static_cast<int>(i);
    return 0;
}

std::string Utils::GetLanguageCodeFromIndex(int index)
{
    const std::vector<std::string>& list = GetSupportedLanguageList();
    // Any index outside 0 to 12, negatives included, falls back to "en".
    if (index < 0 || static_cast<size_t>(index) >= list.size())
        return "en";
    return list[static_cast<size_t>(index)];
}

void Utils::SetPreferredLanguageSource(std::function<std::string()> source)
{
    LanguageSource& state = Source();
    UThread::Locker lock(state.lock);
    state.source = std::move(source);
}

std::string Utils::GetLocaleLanguageCore()
{
    // The function is copied under the lock and called only after the lock is released. A slow
    // source, or one that itself calls SetPreferredLanguageSource, therefore neither holds nor
    // re-takes the lock.
    std::function<std::string()> source;
    {
        LanguageSource& state = Source();
        UThread::Locker lock(state.lock);
        source = state.source;
    }
    return source ? source() : platform::PreferredLanguage();
}

std::string Utils::GetCorrectedChineseLocaleString(const std::string& /*code*/)
{
    const std::string preferred = GetLocaleLanguageCore();
    if (preferred == "zh-Hans" || preferred == "zh-CN")
        return "zh";
    if (preferred == "zh-TW" || preferred == "zh-HK")
        return "zh-Hant";
    return preferred;
}

std::string Utils::GetLocaleLanguage()
{
    // Only the first two letters are kept: "fr-CA" gives "fr", while "pt-BR" gives "pt", which is
    // not listed and so ends as "en". For "zh" the full preferred string is looked at again, so
    // "zh-TW" becomes "zh-Hant".
    std::string language = GetLocaleLanguageCore().substr(0, 2);
    if (language == "zh")
        language = GetCorrectedChineseLocaleString(language);
    const std::vector<std::string>& list = GetSupportedLanguageList();
    if (language.empty() || std::find(list.begin(), list.end(), language) == list.end()) {
        UTrace::TraceSimple(
            "SUtils::GetLocaleLanguage() - Unable to get the Locale Language or the language we don't support. "
            "Setting default language to English.");
        language = "en";
    }
    SetLastLocaleLanguage(language);
    return language;
}

std::string Utils::GetPreferedUILanguage()
{
    // The language the user chose in the dashboard, when there is a choice.
    const std::string folder = GetLocalAppDataPath();
    const std::string path = folder + kMovraDashboard + "/" + kSettingsFileName;
    // A file that is missing or fails to load, or whose Language element is empty, leaves the
    // choice to the system locale through GetLocaleLanguage.
    if (!folder.empty() && UFileUtils::FileExists(path)) {
        UXMLDocument settings;
        if (settings.Load(path)) {
            const UXMLNode& root = settings.mRoot;
            const std::string language = root["Language"].GetNodeText();
            if (!language.empty())
                return language;
        }
    }
    return GetLocaleLanguage();
}

EmailLanguages Utils::LanguageFromLocale(const std::string& locale)
{
    if (locale.empty())
        return kEmailEnglish;
    const std::map<std::string, EmailLanguages>& map = EmailLanguageMap();
    // An exact key is tried first, so "zh-Hant" gives Traditional Chinese. Otherwise a locale of
    // three or more characters is cut to its first two, so "fr-CA" gives French, and anything
    // still unknown, such as "es", gives English.
    auto found = map.find(locale);
    if (found != map.end())
        return found->second;
    if (locale.size() < 3)
        return kEmailEnglish;
    found = map.find(locale.substr(0, 2));
    return found != map.end() ? found->second : kEmailEnglish;
}
