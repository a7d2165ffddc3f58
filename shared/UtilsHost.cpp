#include <fstream>
#include <string>

#include "platform/Paths.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

struct LanguageState {
    UThread::CriticalSection lock{"Utils::LastLocaleLanguage"};
    std::string language;
};

LanguageState& Language()
{
    static LanguageState* state = new LanguageState;
    return *state;
}

// The value of a KEY=value line, without the quotes that os-release allows.
std::string Unquote(std::string value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::string Utils::GetOSVersionString()
{
    const std::string prefix = "Mac - ";
    std::ifstream file(platform::RootedPath("/etc/os-release"));
    if (!file) {
        UTrace::TraceError(
            "getMACOSVersion() - failed to create a dictionary from /System/Library/CoreServices/SystemVersion.plist");
        return prefix;
    }
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("VERSION_ID=", 0) == 0)
            return prefix + Unquote(line.substr(11));
    }
    UTrace::TraceError("getMACOSVersion() - dictionary does not have the ProductVersion value in it");
    return prefix;
}

std::string Utils::GetLastLocaleLanguage()
{
    LanguageState& state = Language();
    UThread::Locker lock(state.lock);
    return state.language;
}

void Utils::SetLastLocaleLanguage(const std::string& language)
{
    LanguageState& state = Language();
    UThread::Locker lock(state.lock);
    state.language = language;
}
