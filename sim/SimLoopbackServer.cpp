/*
 * Runs a TCP listener whose accept thread passes each accepted socket to Adopt, which starts one
 * connection thread per socket. Each connection thread calls the serve function once and shuts its
 * socket afterwards. mConnectionsLock guards the connection list and the accepted count, and all
 * threads check the atomic mStopping flag. Stop works in a fixed order: set the flag, shut the
 * listener to wake Accept, end the accept thread, take the list under the lock, close every
 * socket, then end every thread. Threads that have finished are removed at the next Adopt.
 */
#include "sim/SimLoopbackServer.h"

#include <cstdio>

namespace sim {

class LoopbackServer::AcceptThread : public UThread {
public:
    explicit AcceptThread(LoopbackServer& server) : mServer(server) {}
    ~AcceptThread() override { EndThread(1000); }

    unsigned HandleTimeoutEvent() override
    {
        // With a period of 0 the loop never waits on the stop event itself.
        if (IsAborted() || mServer.mStopping.load())
            return kExitThread;
        // This call blocks until a peer connects, or until Stop shuts the listener.
        std::unique_ptr<NetSocket> peer = mServer.mListener.Accept();
        if (IsAborted() || mServer.mStopping.load())
            return kExitThread;
        if (!peer)
            return 50;  // a failed accept (out of descriptors): try again shortly
        // Adopt takes ownership of the socket, under the connection lock.
        mServer.Adopt(std::move(peer));
        return 0;
    }

private:
    LoopbackServer& mServer;
};

class LoopbackServer::ConnectionThread : public UThread {
public:
    ConnectionThread(LoopbackServer& server, std::unique_ptr<NetSocket> socket, unsigned index)
        : mServer(server), mSocket(std::move(socket)), mIndex(index)
    {
    }
    ~ConnectionThread() override { EndThread(1000); }

    // Runs once per thread. A thread aborted before it served skips the serve but still shuts the
    // socket.
    unsigned HandleTimeoutEvent() override
    {
        if (!IsAborted())
            mServer.mServe(*mSocket, mIndex);
        mSocket->Shutdown();
        return kExitThread;
    }

    // Called from other threads, so that a serve function blocked on this socket returns.
    void Close() { mSocket->Shutdown(); }

private:
    LoopbackServer& mServer;
    std::unique_ptr<NetSocket> mSocket;
    unsigned mIndex;
};

LoopbackServer::LoopbackServer(const Names& names, ServeFunction serve)
    : mNames(names), mServe(std::move(serve)), mConnectionsLock(names.mLock)
{
}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start(uint32_t address, uint16_t port)
{
    if (mAcceptThread)
        return false;
    // The listen backlog is 8.
    if (!mListener.Listen(address, port, 8))
        return false;
    uint32_t bound = 0;
    // Reads back the port actually bound, which matters when port 0 asked for a free one.
    if (!mListener.GetBoundAddress(bound, mPort))
        return false;
    mAddress = address;
    // The flag is cleared here, so a server that was stopped can be started again.
    mStopping.store(false);
    mAcceptThread = std::make_unique<AcceptThread>(*this);
    char name[64];
    // The accept thread's name carries the port; for example, port 4000 gives
    // "tSimManagementLink-4000".
    std::snprintf(name, sizeof name, "%s-%u", mNames.mAcceptThread, mPort);
    if (!mAcceptThread->Start(0, name)) {
        mAcceptThread.reset();
        return false;
    }
    return true;
}

void LoopbackServer::Stop()
{
    // Also run from destructors: its lock wait must not kill the caller.
    UThread::StUnkillable unkillable;
    // The exchange makes a repeated Stop, such as the destructor's call after an explicit Stop,
    // return at once.
    if (mStopping.exchange(true))
        return;
    mListener.Shutdown();
    if (mAcceptThread) {
        mAcceptThread->EndThread(1000);
        mAcceptThread.reset();
    }
    // The list is taken under the lock, but sockets are closed and threads are ended without the
    // lock held. Every socket is closed before any thread is waited for, so the serves can finish
    // side by side.
    std::vector<std::unique_ptr<ConnectionThread>> connections;
    {
        UThread::Locker lock(mConnectionsLock);
        connections.swap(mConnections);
    }
    for (auto& connection : connections)
        connection->Close();
    for (auto& connection : connections)
        connection->EndThread(1000);
}

void LoopbackServer::DropConnections()
{
    UThread::Locker lock(mConnectionsLock);
    for (auto& connection : mConnections)
        connection->Close();
}

unsigned LoopbackServer::ConnectionsAccepted() const
{
    UThread::Locker lock(mConnectionsLock);
    return mAccepted;
}

// Must be called with mConnectionsLock held. Removing a finished thread destroys it.
void LoopbackServer::ReapLocked()
{
    std::erase_if(mConnections, [](const std::unique_ptr<ConnectionThread>& connection) {
        return !connection->IsRunning();
    });
}

void LoopbackServer::Adopt(std::unique_ptr<NetSocket> socket)
{
    UThread::Locker lock(mConnectionsLock);
    ReapLocked();
    // This check runs under the same lock as Stop's swap, so a socket accepted after the swap is
    // dropped here instead of joining a list that no one will close.
    if (mStopping.load())
        return;
    // mAccepted advances only when the thread starts, so indexes stay gap-free from 1. The
    // thread's number is mFirstConnection plus the count before this one; with mFirstConnection 1,
    // the first connection is index 1 and is named "...-1".
    const unsigned index = mAccepted + 1;
    auto connection = std::make_unique<ConnectionThread>(*this, std::move(socket), index);
    char name[64];
    std::snprintf(name, sizeof name, "%s-%u", mNames.mConnectionThread, mNames.mFirstConnection + mAccepted);
    // When Start fails, the connection object and its socket are destroyed at the end of this
    // scope.
    if (connection->Start(0, name)) {
        mAccepted = index;
        mConnections.push_back(std::move(connection));
    }
}

}  // namespace sim
