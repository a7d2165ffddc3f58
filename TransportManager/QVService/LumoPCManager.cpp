#include "TransportManager/QVService/LumoPCManager.h"

#include <cerrno>

#include "TMShared/TMSessionProtocol.h"
#include "shared/UTrace.h"

// ---------------------------------------------------------------- accept thread

LumoPCManager::LumoPCListener::~LumoPCListener()
{
    UThread::StUnkillable unkillable;
    EndThread(0);
}

unsigned LumoPCManager::LumoPCListener::HandleTimeoutEvent()
{
    // Every command comes on a connection of its own: the passes follow one
    // another at once, without going back to the thread's wait, while the
    // accept accepts or waits out its limit. A pass that ended otherwise (the
    // listener is being stopped, the accept or the listening socket failed)
    // goes back to the thread's wait, where a stop is seen.
    for (;;) {
        EPass pass = kPassEnded;
        if (mManager.ListenPass(pass) != 0) {
            UTrace::TraceError(
                "LumoPCManager::LumoPCListener::HandleTimeoutEvent - The manager return a Listen error.");
            break;
        }
        if (pass == kPassEnded || IsAborted() || UThread::mGlobalStopEventSignaled.load())
            break;
    }
    return mManager.mCollaborators.timing.nextPass;
}

// ---------------------------------------------------------------- manager

LumoPCManager::LumoPCManager() : LumoPCManager(Collaborators()) {}

LumoPCManager::LumoPCManager(Collaborators collaborators)
    : mCollaborators(std::move(collaborators)),
      mConnections(std::make_shared<ClientConnections>(
          mCollaborators.limits.connections, std::chrono::milliseconds(mCollaborators.timing.admitWait)))
{
}

LumoPCManager::~LumoPCManager()
{
    UThread::StUnkillable unkillable;
    if (mRunning.load() || mListener)
        Stop();
    // Connections still waiting for their header are closed, and none is
    // with the listener any more once this returns; those serving a command
    // end on their own.
    mConnections->Close();
    std::vector<std::unique_ptr<QVServiceClientProxy>> proxies;
    {
        UThread::Locker lock(mLock);
        mListenSocket.reset();
        proxies.swap(mClientProxies);
    }
    mListenPort.store(0);
    while (!proxies.empty()) {
        proxies.back()->UnregisterForUpdates();
        proxies.pop_back();
    }
}

int LumoPCManager::Start()
{
    {
        UThread::Locker lock(mLock);
        mStopping = false;
    }
    if (!mListener) {
        mListener = std::make_unique<LumoPCListener>(*this);
        if (!mListener->Start(mCollaborators.timing.firstPass, kThreadName, true))
            UTrace::TraceError("LumoPCManager::Start - Could not start the accept thread");
    }
    mRunning.store(true);
    return 0;
}

int LumoPCManager::Stop()
{
    UThread::StUnkillable unkillable;
    {
        // The accept thread waits in the accept: shutting the listening
        // socket down ends that wait, and no new socket is made meanwhile.
        UThread::Locker lock(mLock);
        mStopping = true;
        if (mListenSocket)
            mListenSocket->Shutdown(SHUT_RDWR);
    }
    if (mListener) {
        mListener->EndThread(mCollaborators.timing.stopWait);
        mListener.reset();
    }
    {
        UThread::Locker lock(mLock);
        mListenSocket.reset();
    }
    mListenPort.store(0);
    mRunning.store(false);
    return 0;
}

NetSocket* LumoPCManager::ListeningSocket(bool& failed)
{
    failed = false;
    UThread::Locker lock(mLock);
    if (mStopping)
        return nullptr;
    if (mListenSocket)
        return mListenSocket.get();

    const uint16_t port = mCollaborators.listenPort;
    UTrace::TraceSimple("LumoPCManager::Listen - Creating new client connection socket on port %u", port);
    auto socket = std::make_unique<NetSocket>();
    if (!socket->Listen(mCollaborators.listenAddress, port, kListenBacklog)) {
        UTrace::TraceError("LumoPCManager::Listen - Failed");
        failed = true;
        return nullptr;
    }
    uint32_t boundAddress = 0;
    uint16_t boundPort = 0;
    socket->GetBoundAddress(boundAddress, boundPort);
    mListenPort.store(boundPort);
    mListenSocket = std::move(socket);
    return mListenSocket.get();
}

int LumoPCManager::Listen()
{
    EPass pass = kPassEnded;
    return ListenPass(pass);
}

int LumoPCManager::ListenPass(EPass& pass)
{
    pass = kPassEnded;
    bool failed = false;
    NetSocket* listening = ListeningSocket(failed);
    if (failed)
        return -1;
    if (!listening)
        return 0;

    // Only Stop, on another thread, shuts the socket down; it deletes it
    // only once this thread has ended.
    int error = 0;
    std::unique_ptr<NetSocket> client =
        listening->Accept(nullptr, static_cast<int>(mCollaborators.timing.acceptWait), error);
    if (client || error == ETIMEDOUT) {
        pass = client ? kPassAccepted : kPassNoClient;
        // Each pass, and at least once every acceptWait: a client that has
        // gone releases its proxy within a moment.
        ReapClientProxies();
    }
    if (!client)
        return 0;

    bool madeRoom = false;
    const ClientConnections::Ticket ticket = mConnections->Admit(client.get(), madeRoom);
    if (madeRoom)
        UTrace::TraceCritical("LumoPCManager::Listen - %zu connections are being served.  The oldest idle one was "
                              "closed.",
                              mConnections->Limit());
    if (ticket == ClientConnections::kNoTicket) {
        UTrace::TraceError("LumoPCManager::Listen - %zu connections are being served.  Disconnecting.",
                           mConnections->Limit());
        client->Shutdown(SHUT_RDWR);
        return 0;
    }
    // The header is read on the connection's own thread, within its own
    // limit, and the command is served there too.
    CmdAdapter::ConnectionHandler handler = [this, ticket](std::unique_ptr<NetSocket>& socket,
                                                           uint32_t& expectedLength) {
        return ReadHeaderAndDispatch(socket, ticket, expectedLength);
    };
    CmdAdapter::newConnection(std::move(client), std::move(handler), mConnections, ticket, mCollaborators.command);
    return 0;
}

CmdAdapter::EConnectionType LumoPCManager::ReadHeaderAndDispatch(std::unique_ptr<NetSocket>& client,
                                                                 ClientConnections::Ticket ticket,
                                                                 uint32_t& expectedLength)
{
    expectedLength = 0;
    TMSessionHeader header(TMSessionHeader::kOpcodeAny, TMSessionHeader::kVersion);
    int error = 0;
    const uint64_t received =
        header.Recv(client.get(), true, static_cast<int>(mCollaborators.timing.headerWait), &error);
    if (error != 0 || received == 0) {
        UTrace::TraceError("LumoPCManager::Listen - Receive of TMSessionHeader failed.  Deleting socket");
        client->Shutdown(SHUT_RDWR);
        return CmdAdapter::kConnectionNone;
    }

    switch (header.Opcode()) {
    case TMSessionHeader::kOpcodeSubscribe:
    case TMSessionHeader::kOpcodeDeviceListClient:
        // The body length is not used, and no body is read. The proxy takes
        // the socket, which leaves the served connections first.
        mConnections->Release(ticket);
        AddClientProxy(std::move(client), header.Opcode() == TMSessionHeader::kOpcodeSubscribe);
        return CmdAdapter::kConnectionNone;
    case TMSessionHeader::kOpcodeTMCommand:
    case TMSessionHeader::kOpcodeTMCmd: {
        const bool tmCmd = header.Opcode() == TMSessionHeader::kOpcodeTMCmd;
        // Refused before a byte of it is read: nothing of it is held.
        if (header.DataLength() > CmdAdapter::kMaxCommandLength) {
            UTrace::TraceError("LumoPCManager::Listen - Body length %u is over the limit of %u.  Disconnecting.",
                               header.DataLength(), CmdAdapter::kMaxCommandLength);
            client->Shutdown(SHUT_RDWR);
            return CmdAdapter::kConnectionNone;
        }
        UTrace::TraceSimple("%s", tmCmd ? "LumoPCManager::Listen - TMCmd command connection."
                                        : "LumoPCManager::Listen - TMCommand command connection.");
        expectedLength = header.DataLength();
        return tmCmd ? CmdAdapter::kConnectionTMCmd : CmdAdapter::kConnectionTMCommand;
    }
    default:
        UTrace::TraceError("LumoPCManager::Listen - Invalid session header code.  Disconnecting.");
        client->Shutdown(SHUT_RDWR);
        return CmdAdapter::kConnectionNone;
    }
}

void LumoPCManager::AddClientProxy(std::unique_ptr<NetSocket> client, bool subscribe)
{
    if (!mCollaborators.makeClientProxy) {
        UTrace::TraceError("LumoPCManager::Listen - No client proxies can be made.  Disconnecting.");
        client->Shutdown(SHUT_RDWR);
        return;
    }
    // Dead proxies make room before a live one is turned away.
    if (GetClientProxyCount() >= mCollaborators.limits.clientProxies)
        ReapClientProxies();
    if (GetClientProxyCount() >= mCollaborators.limits.clientProxies) {
        UTrace::TraceError("LumoPCManager::Listen - %zu client connections are open.  Disconnecting.",
                           mCollaborators.limits.clientProxies);
        client->Shutdown(SHUT_RDWR);
        return;
    }
    std::unique_ptr<QVServiceClientProxy> made = mCollaborators.makeClientProxy(std::move(client));
    if (!made) {
        UTrace::TraceError("LumoPCManager::Listen - Could not make a client proxy.  Disconnecting.");
        return;
    }
    QVServiceClientProxy* proxy = made.get();
    {
        UThread::Locker lock(mLock);
        // Another connection may have taken the last place meanwhile.
        if (mClientProxies.size() < mCollaborators.limits.clientProxies) {
            mClientProxies.push_back(std::move(made));
            // Registered before the list lock is let go, so that a reap
            // that takes it out never meets it half made.
            UTrace::TraceSimple("LumoPCManager::Listen - New client connection %p", static_cast<void*>(proxy));
            if (subscribe)
                proxy->RegisterForUpdates();
            return;
        }
    }
    UTrace::TraceError("LumoPCManager::Listen - %zu client connections are open.  Disconnecting.",
                       mCollaborators.limits.clientProxies);
    made.reset();
}

void LumoPCManager::RemoveClientProxy(std::unique_ptr<QVServiceClientProxy> proxy)
{
    UTrace::TraceSimple("LumoPCManager::cullClientProxies - Removing client proxy = %p", static_cast<void*>(proxy.get()));
    proxy->UnregisterForUpdates();
    proxy.reset();
}

void LumoPCManager::cullClientProxies()
{
    std::unique_ptr<QVServiceClientProxy> dead;
    {
        UThread::Locker lock(mLock);
        for (auto entry = mClientProxies.rbegin(); entry != mClientProxies.rend(); ++entry) {
            if (!(*entry)->IsAlive()) {
                dead = std::move(*entry);
                mClientProxies.erase(std::next(entry).base());
                break;
            }
        }
    }
    if (dead)
        RemoveClientProxy(std::move(dead));
}

void LumoPCManager::ReapClientProxies()
{
    std::vector<std::unique_ptr<QVServiceClientProxy>> dead;
    {
        UThread::Locker lock(mLock);
        for (auto entry = mClientProxies.begin(); entry != mClientProxies.end();) {
            if ((*entry)->IsAlive()) {
                ++entry;
                continue;
            }
            dead.push_back(std::move(*entry));
            entry = mClientProxies.erase(entry);
        }
    }
    for (std::unique_ptr<QVServiceClientProxy>& proxy : dead)
        RemoveClientProxy(std::move(proxy));
}

size_t LumoPCManager::GetClientProxyCount()
{
    UThread::Locker lock(mLock);
    return mClientProxies.size();
}
