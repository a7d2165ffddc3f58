/*
 * Installs process-wide signal handlers through sigaction, with an empty signal mask and
 * interrupted system calls restarted.
 */
#include "platform/Signals.h"

#include <signal.h>

namespace platform {

bool InstallSignalHandler(int signal, SignalHandler handler)
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace platform
