#include "platform/NumericLocale.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>

namespace platform {

std::string DecimalSeparator(const EnvironmentLookup& lookup)
{
    std::string name;
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = lookup ? lookup(variable) : std::getenv(variable);
        if (value && *value) {
            name = value;
            break;
        }
    }
    if (name.empty())
        return ".";
    // A locale object of its own: the process-wide locale stays untouched,
    // and other threads may format numbers meanwhile.
    locale_t locale = newlocale(LC_NUMERIC_MASK, name.c_str(), static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return ".";
    const char* separator = nl_langinfo_l(RADIXCHAR, locale);
    std::string result = separator && *separator ? separator : ".";
    freelocale(locale);
    return result;
}

}  // namespace platform
