#pragma once
// Every absolute path that the service reads or writes goes through RootedPath,
// so that tests and the demo can move the whole file system view under a
// private folder by setting QVSERVICE_ROOT (empty by default).
#include <string>

namespace platform {

inline constexpr const char* kRootEnvironmentVariable = "QVSERVICE_ROOT";

// The current root prefix without a trailing "/", empty when unset.
std::string RootPrefix();

// An absolute path ("/tmp/x") becomes RootPrefix() + path; a relative path or
// the empty text is returned unchanged.
std::string RootedPath(const std::string& absolutePath);

}  // namespace platform
