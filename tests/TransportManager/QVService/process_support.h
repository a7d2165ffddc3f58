#pragma once
// Helpers of the tests that run the service executable as a whole process in
// a temporary root: the check that only loopback is reachable, the settings
// that make it trace into the root, the trace it wrote, the command-line
// client's runs and a subscribed client that reads every push.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/netsocket.h"

#include "tests/common/TempRoot.h"

namespace processtest {

inline constexpr const char* kAllUsersFolder = "/home/Shared/Movra Dashboard";

// Whether every network interface this process sees is a loopback one: the
// service must reach nothing beyond this host.
bool OnlyLoopbackReachable();
// Traces at the level (3, information, unless told) into the all-users
// folder's "Logs".
void WriteDiagsSettings(const TempRoot& root, int level = 3);
// Everything the trace files of the root hold.
std::string TraceText(const TempRoot& root);

// One run of the command-line client (tools/qvclient).
struct ClientRun {
    int exitStatus = -1;
    std::string output;
    std::string error;  // what it wrote to its error stream
};
// Runs the client with the arguments and waits for its end (at most 60 s);
// a launcher (a program and its arguments) runs the client in its turn.
ClientRun RunClient(const std::vector<std::string>& arguments, const std::vector<std::string>& launcher = {});
// The reply record that the client printed.
std::string ReplyOf(const ClientRun& run);

// One push as a subscribed client reads it: its update type and document.
struct Push {
    uint8_t updateType = 0;
    std::string document;
};

// A client subscribed on 127.0.0.1:4502. Every push it reads must be whole
// and well formed (a test failure otherwise).
class PushReader {
public:
    // Connects and subscribes, trying again until the limit.
    bool Subscribe(std::chrono::milliseconds limit);
    // Waits at most the limit for the next push (0: takes one that is there
    // already): true with it; false when none came or the subscription
    // ended (Ended tells which). A push that has begun to come is read
    // whole.
    bool Next(Push& push, std::chrono::milliseconds limit);
    bool Ended() const { return mEnded; }

private:
    NetSocket mSocket;
    bool mEnded = false;
};

}  // namespace processtest
