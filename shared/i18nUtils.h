#pragma once
// The languages of the service's texts: the interface languages (an index
// into kSupportLangs) and the languages of e-mail alerts (EmailLanguages).
// The two orders differ: German is 2 among the e-mail languages, while index 2
// of the interface languages is French.
#include <cstddef>
#include <map>
#include <string>

// The interface languages; the position is the language's index.
inline constexpr const char* kSupportLangs[] = {
    "en", "ja", "fr", "de", "zh", "ko", "zh-Hant", "cs", "pl", "tr", "ru", "it", "es",
};
inline constexpr size_t kSupportLangsCount = sizeof kSupportLangs / sizeof kSupportLangs[0];
static_assert(kSupportLangsCount == 13);

// The language of an e-mail alert text.
enum EmailLanguages {
    kEmailEnglish = 0,
    kEmailJapanese = 1,
    kEmailGerman = 2,
    kEmailFrench = 3,
    kEmailSimplifiedChinese = 4,
    kEmailKorean = 5,
    kEmailTraditionalChinese = 6,
};

// Names and codes of the e-mail languages ("English" and "en" give
// kEmailEnglish, ...).
const std::map<std::string, EmailLanguages>& EmailLanguageMap();
