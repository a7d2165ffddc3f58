/*
 * Picks the message locale from the environment in gettext's order and turns it into a language
 * tag, reading through lookup or, when none is given, getenv.
 */
#include "platform/PreferredLanguage.h"

#include <cstdlib>

namespace platform {

std::string PreferredLanguage(const EnvironmentLookup& lookup)
{
    auto get = [&](const char* name) -> std::string {
        const char* value = lookup ? lookup(name) : std::getenv(name);
        return value ? value : "";
    };
    std::string locale;
    std::string language = get("LANGUAGE");
    // LANGUAGE is a list of preferences: the first entry that names one.
    size_t start = 0;
    // Empty entries are skipped. With LANGUAGE ":fr:de" the first pass yields "" and moves start
    // to 1, the second yields "fr", and the loop stops there.
    while (locale.empty() && start < language.size()) {
        const size_t end = language.find(':', start);
        locale = language.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? language.size() : end + 1;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!locale.empty())
            break;
        locale = get(name);
    }
    // Cutting at the first '.' or '@' drops the codeset and modifier, so "sr_RS@latin" gives
    // "sr_RS". A text with neither stays whole, because find_first_of returns npos.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX")
        return std::string();
    for (char& c : locale)
        if (c == '_')
            c = '-';
    return locale;
}

}  // namespace platform
