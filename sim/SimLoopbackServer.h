#pragma once
// The listening end that the simulated units on TCP share: a listener on a
// loopback address, an accept thread, and a thread of its own for every
// connection, which hands the connection to the unit until it closes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/UThread.h"
#include "shared/netsocket.h"

namespace sim {

class LoopbackServer {
public:
    // The names of the server's lock and threads: the accept thread's name
    // carries the port, each connection thread's its number.
    struct Names {
        const char* mLock;
        const char* mAcceptThread;
        const char* mConnectionThread;
        // The number that the first connection's thread carries.
        unsigned mFirstConnection;
    };
    // Serves one connection until it closes; index counts the connections
    // accepted, from 1.
    using ServeFunction = std::function<void(NetSocket& socket, unsigned index)>;

    LoopbackServer(const Names& names, ServeFunction serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Listens on the address and port (0: a free one).
    bool Start(uint32_t address, uint16_t port);
    // Closes the listener and every connection, and ends their threads.
    void Stop();
    // True from Stop on: serving loops end.
    bool Stopping() const { return mStopping.load(); }

    uint32_t Address() const { return mAddress; }
    uint16_t Port() const { return mPort; }
    // Closes every open connection; the server goes on accepting.
    void DropConnections();
    unsigned ConnectionsAccepted() const;

private:
    class AcceptThread;
    class ConnectionThread;

    void Adopt(std::unique_ptr<NetSocket> socket);
    void ReapLocked();

    Names mNames;
    ServeFunction mServe;
    NetSocket mListener;
    uint32_t mAddress = 0;
    uint16_t mPort = 0;
    std::atomic<bool> mStopping{false};
    std::unique_ptr<AcceptThread> mAcceptThread;
    mutable UThread::CriticalSection mConnectionsLock;
    std::vector<std::unique_ptr<ConnectionThread>> mConnections;
    unsigned mAccepted = 0;
};

}  // namespace sim
