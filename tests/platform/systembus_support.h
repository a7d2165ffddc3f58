#pragma once
// A system bus of the test's own (dbus-daemon) at the root's system-bus
// socket, and services of the test's own on it: a connection that owns a
// name and answers for the objects added to it on a thread of its own.
#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/ProgramRunner.h"
#include "tests/common/TempRoot.h"

class PrivateSystemBus {
public:
    explicit PrivateSystemBus(const TempRoot& root);

    bool IsRunning() const;
    const std::string& Socket() const { return mSocket; }

private:
    std::string mSocket;
    std::unique_ptr<platform::ChildProcess> mDaemon;
    bool mListening = false;
};

class BusService {
public:
    // Runs on the serving thread between its rounds (to send signals, say).
    using Turn = std::function<void(sd_bus* bus)>;

    // Connects; Bus() is null when it could not.
    explicit BusService(const std::string& socket);
    // Stops serving before the connection closes: declare it after whatever
    // its objects' handlers use.
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    sd_bus* Bus() const { return mBus; }
    // Takes the name once the objects are added, and answers from then on.
    bool Serve(const char* name, Turn turn = nullptr);
    // Takes the name and never answers.
    bool Own(const char* name);

private:
    sd_bus* mBus = nullptr;
    std::thread mThread;
    std::atomic<bool> mStop{false};
};
