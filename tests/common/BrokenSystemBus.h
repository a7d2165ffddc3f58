#pragma once
// Test helper: a system bus that is there and does not work, at the root's
// system-bus socket: it accepts every connection and then either says
// nothing at all (a bus daemon hung behind its socket) or answers whatever
// comes with bytes that no bus sends. It serves on a thread of its own until
// it ends, and closes its end of a connection once the client has closed
// its own.
#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "platform/Descriptor.h"

class BrokenSystemBus {
public:
    enum class Kind { kSilent, kGarbage };

    // Listens at platform::RootedPath(platform::kSystemBusSocket) of the root
    // that holds now.
    explicit BrokenSystemBus(Kind kind);
    ~BrokenSystemBus();
    BrokenSystemBus(const BrokenSystemBus&) = delete;
    BrokenSystemBus& operator=(const BrokenSystemBus&) = delete;

    bool IsListening() const { return mListening.get() >= 0; }
    // The connections accepted so far.
    size_t Accepted() const { return mAccepted.load(); }

private:
    void Serve();

    const Kind mKind;
    std::string mSocket;
    platform::Descriptor mListening;
    platform::Descriptor mStop;
    std::atomic<size_t> mAccepted{0};
    std::thread mThread;
};
