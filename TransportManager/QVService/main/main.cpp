// The service process; see QVService.h for what it does. It takes no
// arguments besides --help, -h and --version, which are answered without
// starting anything. With QVSERVICE_SIMULATE naming a units file it serves
// simulated units in place of the host's (sim/SimulatedBackend.h); nothing
// else changes.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "TransportManager/QVService/QVService.h"
#include "platform/ProcessMemory.h"
#include "shared/UTrace.h"
#include "sim/SimulatedBackend.h"

int main(int argc, char* argv[])
{
    // An argument never starts the service: a question is answered, anything
    // else refused.
    if (const std::optional<int> answered = QVServiceAnswerArguments(argc, argv, stdout, stderr))
        return *answered;
    // The service lives as long as the host: what a few large requests took
    // must not stay its size.
    platform::ReturnLargeBlocksToTheSystem();
    std::string error;
    if (sim::InstallSimulatedBackendFromEnvironment(error) != 0) {
        std::fprintf(stderr, "qvservice: %s\n", error.c_str());
        return 2;
    }
    const int status = QVServiceMain(argc, argv, QVServiceDefaultCollaborators());
    // The device layer's threads end at the process-wide stop without being
    // joined: the process ends here, without running the destructors of
    // static objects under threads that may still use them.
    UTrace::FlushTraceFile();
    std::fflush(nullptr);
    std::_Exit(status);
}
