#pragma once
// What the service tells the service manager that started it: "READY=1" once
// clients can reach it, "STOPPING=1" when its teardown begins. systemd reads
// these, one datagram each, on the AF_UNIX socket that the environment
// variable NOTIFY_SOCKET names: a path, or an abstract name written with a
// leading '@'. Run by hand, without the variable, nothing is sent.
//
// A send never waits: a manager that does not read its socket cannot hold up
// the service's start or its stop. Calls may come from any thread.
#include <memory>
#include <string>
#include <utility>

namespace platform {

class ServiceNotifier {
public:
    virtual ~ServiceNotifier() = default;
    // Sends one state line ("READY=1"); true when the datagram went.
    virtual bool Notify(const std::string& state) = 0;
};

// The datagram sender to the socket named as NOTIFY_SOCKET names it.
class SocketServiceNotifier : public ServiceNotifier {
public:
    static constexpr const char* kSocketVariable = "NOTIFY_SOCKET";

    // A name that is neither an absolute path nor an abstract name sends
    // nothing (Notify answers false).
    explicit SocketServiceNotifier(std::string socketName) : mSocketName(std::move(socketName)) {}

    bool Notify(const std::string& state) override;

private:
    std::string mSocketName;
};

// The sender to the socket that NOTIFY_SOCKET names as the process
// environment has it now; null when the variable is unset or empty (nobody
// is to be told).
std::unique_ptr<ServiceNotifier> ServiceNotifierFromEnvironment();

}  // namespace platform
