#include "platform/Paths.h"

#include <cstdlib>

namespace platform {

std::string RootPrefix()
{
    const char* root = std::getenv(kRootEnvironmentVariable);
    std::string prefix = root ? root : "";
    // Trailing slashes are trimmed, so "/tmp/r//" gives "/tmp/r" and RootedPath("/etc") gives
    // "/tmp/r/etc"; a prefix of "/" alone becomes empty.
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix;
}

std::string RootedPath(const std::string& absolutePath)
{
    if (absolutePath.empty() || absolutePath.front() != '/')
        return absolutePath;
    return RootPrefix() + absolutePath;
}

}  // namespace platform
