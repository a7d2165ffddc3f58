/*
 * Runs a dbus-daemon of the test's own and connects services to it. PrivateSystemBus writes a
 * config that listens on the root's system-bus socket and allows every user, name and destination.
 * It starts the daemon and counts it as running only once the socket accepts a connection.
 * BusService connects as a bus client, owns a name and serves on a thread. The thread processes
 * every pending message, calls the caller's turn, then waits, until the destructor sets the stop
 * flag and joins it; only then is the connection closed.
 */
#include "systembus_support.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/SystemBus.h"
#include "tests/common/WaitUntil.h"

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// Whether the socket takes a connection. The daemon makes the socket's name
// when it binds, a moment before it listens: until then a connection to it
// is refused.
bool AcceptsConnections(const std::string& socket)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path as long as the array or
    // longer cannot be probed and counts as not accepting.
    if (socket.size() >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    // Success needs the daemon to have called listen, not just bind; a refused or failed connect
    // gives false, and the probe is closed either way.
    const bool connected = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    return connected;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const TempRoot& root) : mSocket(root.Path(platform::kSystemBusSocket))
{
    // The daemon binds the socket's path itself, so its folder under the root must exist first.
    std::filesystem::create_directories(std::filesystem::path(mSocket).parent_path());
    const std::string config = root.Path("/bus.conf");
    // EXTERNAL authentication plus a default policy that allows any user, any name and any
    // destination, so test services can own names and send freely.
    std::ofstream(config) << "<busconfig>\n"
                             "  <listen>unix:path="
                          << mSocket
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    platform::StartError error;
    platform::ChildOptions options;
    options.streams = platform::ChildStreams::kSharedOutput;
    // With --nofork the daemon stays the started child, so the ChildProcess owns its lifetime;
    // --nopidfile and --nosyslog keep it from writing outside the test.
    mDaemon = platform::ChildProcess::Start(
        {kDbusDaemon, "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog"}, options, error);
    // True only when the daemon started and its socket took a connection within kPatientWait; a
    // daemon that never listens leaves IsRunning false.
    mListening = mDaemon && WaitUntil([&] { return AcceptsConnections(mSocket); }, kPatientWait);
}

bool PrivateSystemBus::IsRunning() const { return mListening; }

BusService::BusService(const std::string& socket)
{
    if (sd_bus_new(&mBus) < 0)
        return;
    const std::string address = "unix:path=" + socket;
    // sd_bus_flush_close_unref returns null, so any failure while setting the address, marking it
    // a bus client or starting leaves mBus null, which Bus() and Own report.
    if (sd_bus_set_address(mBus, address.c_str()) < 0 || sd_bus_set_bus_client(mBus, 1) < 0 || sd_bus_start(mBus) < 0)
        mBus = sd_bus_flush_close_unref(mBus);
}

BusService::~BusService()
{
    // The loop checks this flag at the top of each round, so the join waits at most for the round
    // in progress.
    mStop.store(true);
    if (mThread.joinable())
        mThread.join();
    // Closed only after the join, so the serving thread never touches a freed connection.
    if (mBus)
        sd_bus_flush_close_unref(mBus);
}

// A negative result from the request, for example a name another connection holds, means the name
// is not owned.
bool BusService::Own(const char* name) { return mBus && sd_bus_request_name(mBus, name, 0) >= 0; }

// Returns false without starting a thread when the name cannot be owned.
bool BusService::Serve(const char* name, Turn turn)
{
    if (!Own(name))
        return false;
    mThread = std::thread([this, turn = std::move(turn)] {
        while (!mStop.load()) {
            // sd_bus_process returns a positive value while it handled something, so every queued
            // message is answered before the turn runs.
            while (sd_bus_process(mBus, nullptr) > 0) {
            }
            if (turn)
                turn(mBus);
            // The timeout is in microseconds: an idle loop wakes every 20 ms to run the turn and
            // see the stop flag.
            sd_bus_wait(mBus, 20000);
        }
    });
    return true;
}
