#pragma once
// The language the user prefers for texts, from the locale environment.
#include <functional>
#include <string>

namespace platform {

// Looks a variable up; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The first of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG that
// is set and not empty decides, as gettext reads them. Its codeset and
// modifier are dropped and "_" becomes "-": "pt_BR.UTF-8" gives "pt-BR".
// The C and POSIX locales give the empty text, as does no variable at all.
// lookup: the environment by default.
std::string PreferredLanguage(const EnvironmentLookup& lookup = {});

}  // namespace platform
