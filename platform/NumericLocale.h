#pragma once
// How the user's locale writes numbers.
#include <string>

#include "platform/PreferredLanguage.h"

namespace platform {

// The decimal separator of the numeric locale: the first of LC_ALL,
// LC_NUMERIC and LANG that is set and not empty names it, as the C library
// reads them. "." when none is set, for the C and POSIX locales, and for a
// locale the system does not have installed.
// lookup: the environment by default.
std::string DecimalSeparator(const EnvironmentLookup& lookup = {});

}  // namespace platform
