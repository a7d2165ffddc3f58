// The service process. It takes no options; see QVService.h for what it does.
#include <cstdio>
#include <cstdlib>

#include "TransportManager/QVService/QVService.h"
#include "shared/UTrace.h"

int main(int argc, char* argv[])
{
    const int status = QVServiceMain(argc, argv, QVServiceDefaultCollaborators());
    // The device layer's threads end at the process-wide stop without being
    // joined: the process ends here, without running the destructors of
    // static objects under threads that may still use them.
    UTrace::FlushTraceFile();
    std::fflush(nullptr);
    std::_Exit(status);
}
