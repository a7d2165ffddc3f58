#pragma once
// Runs a program and waits for it, without a shell: the path is used as it
// is (no search), the arguments go over as they are. Standard input, output
// and error are /dev/null and no other descriptor is inherited. The program
// runs in a process group of its own; when it has not ended within the limit
// the whole group is killed. The child is always reaped.
#include <chrono>
#include <string>
#include <vector>

namespace platform {

struct ProgramResult {
    bool started = false;   // the program was executed
    bool timedOut = false;  // killed at the limit
    int exitStatus = -1;    // its exit status when it ended by itself
    int signal = 0;         // the signal that ended it, else 0
    int error = 0;          // why it did not start (errno)

    bool Succeeded() const { return started && !timedOut && signal == 0 && exitStatus == 0; }
};

// argument[0] is the program's path.
ProgramResult RunProgram(const std::vector<std::string>& arguments, std::chrono::milliseconds limit);

}  // namespace platform
