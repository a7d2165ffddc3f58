#pragma once
// Helpers of the tests that run the service executable as a whole process in
// a temporary root: the check that only loopback is reachable, the settings
// that make it trace into the root, and the trace it wrote.
#include <string>

#include "tests/common/TempRoot.h"

namespace processtest {

inline constexpr const char* kAllUsersFolder = "/home/Shared/Movra Dashboard";

// Whether every network interface this process sees is a loopback one: the
// service must reach nothing beyond this host.
bool OnlyLoopbackReachable();
// Traces at the information level into the all-users folder's "Logs".
void WriteDiagsSettings(const TempRoot& root);
// Everything the trace files of the root hold.
std::string TraceText(const TempRoot& root);

}  // namespace processtest
