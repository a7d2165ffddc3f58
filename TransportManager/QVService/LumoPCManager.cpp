#include "TransportManager/QVService/LumoPCManager.h"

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
    // Every command comes on a connection of its own: a pass that accepted a
    // connection is followed at once by the next one, without going back to
    // the thread's wait. A pass that accepted nothing (the listener is being
    // stopped, the accept or the listening socket failed) goes back to the
    // thread's wait, where a stop is seen.
    for (;;) {
        bool accepted = false;
        if (mManager.ListenPass(accepted) != 0) {
            UTrace::TraceError(
                "LumoPCManager::LumoPCListener::HandleTimeoutEvent - The manager return a Listen error.");
            break;
        }
        if (!accepted || IsAborted() || UThread::mGlobalStopEventSignaled.load())
            break;
    }
    return mManager.mCollaborators.timing.nextPass;
}

// ---------------------------------------------------------------- manager

LumoPCManager::LumoPCManager() : LumoPCManager(Collaborators()) {}

LumoPCManager::LumoPCManager(Collaborators collaborators) : mCollaborators(std::move(collaborators)) {}

LumoPCManager::~LumoPCManager()
{
    UThread::StUnkillable unkillable;
    if (mRunning.load() || mListener)
        Stop();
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
    bool accepted = false;
    return ListenPass(accepted);
}

int LumoPCManager::ListenPass(bool& accepted)
{
    accepted = false;
    bool failed = false;
    NetSocket* listening = ListeningSocket(failed);
    if (failed)
        return -1;
    if (!listening)
        return 0;

    // Only Stop, on another thread, shuts the socket down; it deletes it
    // only once this thread has ended.
    std::unique_ptr<NetSocket> client = listening->Accept();
    if (!client)
        return 0;
    accepted = true;

    TMSessionHeader header(TMSessionHeader::kOpcodeAny, TMSessionHeader::kVersion);
    int error = 0;
    const uint64_t received =
        header.Recv(client.get(), true, static_cast<int>(mCollaborators.timing.headerWait), &error);
    if (error != 0 || received == 0) {
        UTrace::TraceError("LumoPCManager::Listen - Receive of TMSessionHeader failed.  Deleting socket");
        client->Shutdown(SHUT_RDWR);
        return 0;
    }

    switch (header.Opcode()) {
    case TMSessionHeader::kOpcodeSubscribe:
    case TMSessionHeader::kOpcodeDeviceListClient:
        // The body length is not used, and no body is read.
        AddClientProxy(std::move(client), header.Opcode() == TMSessionHeader::kOpcodeSubscribe);
        cullClientProxies();
        break;
    case TMSessionHeader::kOpcodeTMCommand:
    case TMSessionHeader::kOpcodeTMCmd: {
        const bool tmCmd = header.Opcode() == TMSessionHeader::kOpcodeTMCmd;
        if (header.DataLength() > TMSessionHeader::kMaxDataLength) {
            UTrace::TraceError("LumoPCManager::Listen - Body length %u is over the limit of %u.  Disconnecting.",
                               header.DataLength(), TMSessionHeader::kMaxDataLength);
            client->Shutdown(SHUT_RDWR);
            break;
        }
        UTrace::TraceSimple("%s", tmCmd ? "LumoPCManager::Listen - TMCmd command connection."
                                        : "LumoPCManager::Listen - TMCommand command connection.");
        CmdAdapter::newCmdAdapter(std::move(client),
                                  tmCmd ? CmdAdapter::kConnectionTMCmd : CmdAdapter::kConnectionTMCommand,
                                  header.DataLength(), mCollaborators.command);
        break;
    }
    default:
        UTrace::TraceError("LumoPCManager::Listen - Invalid session header code.  Disconnecting.");
        client->Shutdown(SHUT_RDWR);
        client.reset();
        cullClientProxies();
        break;
    }
    return 0;
}

void LumoPCManager::AddClientProxy(std::unique_ptr<NetSocket> client, bool subscribe)
{
    if (!mCollaborators.makeClientProxy) {
        UTrace::TraceError("LumoPCManager::Listen - No client proxies can be made.  Disconnecting.");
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
        mClientProxies.push_back(std::move(made));
    }
    UTrace::TraceSimple("LumoPCManager::Listen - New client connection %p", static_cast<void*>(proxy));
    if (subscribe)
        proxy->RegisterForUpdates();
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
    if (!dead)
        return;
    UTrace::TraceSimple("LumoPCManager::cullClientProxies - Removing client proxy = %p", static_cast<void*>(dead.get()));
    dead->UnregisterForUpdates();
    dead.reset();
}

size_t LumoPCManager::GetClientProxyCount()
{
    UThread::Locker lock(mLock);
    return mClientProxies.size();
}
