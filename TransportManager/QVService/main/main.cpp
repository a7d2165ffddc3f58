// The service process. It takes no options; see QVService.h for what it does.
// With QVSERVICE_SIMULATE naming a units file it serves simulated units in
// place of the host's (sim/SimulatedBackend.h); nothing else changes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "TransportManager/QVService/QVService.h"
#include "platform/ProcessMemory.h"
#include "shared/UTrace.h"
#include "sim/SimulatedBackend.h"

int main(int argc, char* argv[])
{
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
