#pragma once
// Process signal handlers. A handler runs on whichever thread the signal
// interrupts, so it may only do what is safe there (set an atomic flag, wake
// a run loop).
namespace platform {

using SignalHandler = void (*)(int signal);

// Installs the handler for the signal, process-wide. Interrupted system calls
// of other threads resume. A caught signal is reset to its default in
// children that start programs, unlike an ignored one. False when it could
// not be installed.
bool InstallSignalHandler(int signal, SignalHandler handler);

}  // namespace platform
