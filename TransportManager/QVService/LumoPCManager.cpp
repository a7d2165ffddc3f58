#include "TransportManager/QVService/LumoPCManager.h"

#include <algorithm>
#include <cerrno>
#include <map>

#include "TMShared/TMSessionProtocol.h"
#include "TransportManager/QVService/QVSvcUtils.h"
#include "TransportManager/QVService/ServiceCmdRouter.h"
#include "platform/PeerCredentials.h"
#include "shared/UTrace.h"

// ---------------------------------------------------------------- listener thread

LumoPCManager::LumoPCListener::~LumoPCListener()
{
    UThread::StUnkillable unkillable;
    EndThread(0);
}

unsigned LumoPCManager::LumoPCListener::HandleTimeoutEvent()
{
    // The command threads accept: the passes follow one another at once,
    // without going back to the thread's wait, each waiting out acceptWait.
    // A pass that ended otherwise (the listener is being stopped, the
    // listening socket failed) goes back to the thread's wait, where a stop
    // is seen.
    for (;;) {
        EPass pass = kPassEnded;
        if (mManager.WatchPass(pass) != 0) {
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
    if (!mCollaborators.peerUid)
        mCollaborators.peerUid = [](const NetSocket& client) {
            return platform::LoopbackPeerUid(client.GetDescriptor());
        };
    if (!mCollaborators.mayChange)
        mCollaborators.mayChange = &QVSvcUtils::MayChange;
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
    std::vector<ClientProxyPlace> proxies;
    {
        UThread::Locker lock(mLock);
        mListenSocket.reset();
        proxies.swap(mClientProxies);
    }
    mListenPort.store(0);
    while (!proxies.empty()) {
        proxies.back().proxy->UnregisterForUpdates();
        proxies.pop_back();
    }
}

int LumoPCManager::Start()
{
    {
        UThread::Locker lock(mLock);
        mStopping = false;
    }
    {
        std::lock_guard<std::mutex> lock(mPassLock);
        mPassEnding = false;
    }
    mConnections->Open();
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
    std::shared_ptr<CmdAdapter::Acceptor> acceptor;
    {
        // No new socket is made, nor attached, meanwhile.
        UThread::Locker lock(mLock);
        mStopping = true;
        acceptor = std::move(mAcceptor);
    }
    {
        std::lock_guard<std::mutex> lock(mPassLock);
        mPassEnding = true;
    }
    mPassEnd.notify_all();
    // The command threads (or a pass of Listen) wait in the accept: shutting
    // the listening socket down ends those waits. Once no command thread is
    // in the accept step any more, none reaches the socket or the listener
    // again.
    const auto shutDown = [this] {
        UThread::Locker lock(mLock);
        if (mListenSocket)
            mListenSocket->Shutdown(SHUT_RDWR);
    };
    if (acceptor)
        CmdAdapter::DetachAcceptor(acceptor, shutDown);
    else
        shutDown();
    // No connection comes in any more: those still waiting for their header
    // are closed, and a subscription being handed over is in the proxy list
    // (or refused) once this returns, so that none reaches the listener
    // after it has stopped, or after it is gone.
    mConnections->Close();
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
    if (mCollaborators.listening)
        mCollaborators.listening();
    return mListenSocket.get();
}

std::shared_ptr<CmdAdapter::Acceptor> LumoPCManager::AttachedAcceptor(NetSocket& listening)
{
    UThread::Locker lock(mLock);
    if (mStopping)
        return nullptr;
    if (!mAcceptor) {
        // A command thread's accept comes back at least this often, for the
        // spare threads to end in time (and at the process's end).
        const unsigned limit = std::min(mCollaborators.timing.acceptWait, CmdAdapter::kSpareWait);
        listening.SetRecvTimeoutMilliseconds(static_cast<int>(std::max(limit, 1u)));
        // Stop detaches the socket's accept before the socket goes.
        NetSocket* socket = &listening;
        mAcceptor = CmdAdapter::AttachAcceptor(
            [this, socket](std::unique_ptr<CmdAdapter>& connection) { return AcceptConnection(*socket, connection); });
    }
    return mAcceptor;
}

int LumoPCManager::WatchPass(EPass& pass)
{
    pass = kPassEnded;
    bool failed = false;
    NetSocket* listening = ListeningSocket(failed);
    if (failed)
        return -1;
    if (!listening)
        return 0;
    const std::shared_ptr<CmdAdapter::Acceptor> acceptor = AttachedAcceptor(*listening);
    if (!acceptor)
        return 0;
    CmdAdapter::KeepAccepting(acceptor);
    {
        std::unique_lock<std::mutex> lock(mPassLock);
        if (mPassEnd.wait_for(lock, std::chrono::milliseconds(mCollaborators.timing.acceptWait),
                              [&] { return mPassEnding; }))
            return 0;
    }
    pass = kPassNoClient;
    // At least once every acceptWait: a client that has gone releases its
    // proxy within a moment.
    ReapClientProxies();
    return 0;
}

bool LumoPCManager::AcceptConnection(NetSocket& listening, std::unique_ptr<CmdAdapter>& connection)
{
    int error = 0;
    std::unique_ptr<NetSocket> client = listening.AcceptWaiting(nullptr, error);
    if (!client) {
        // Shut down by Stop (EINVAL, EBADF), or no client came. Any other
        // failure (out of descriptors) would come again at once: the
        // thread waits a pass's period first, as the passes of Listen do.
        if (error != ETIMEDOUT && error != EINVAL && error != EBADF)
            UThread::Sleep(mCollaborators.timing.nextPass);
        return false;
    }
    const ClientConnections::Ticket ticket = Admit(*client);
    if (ticket != ClientConnections::kNoTicket)
        connection = CmdAdapter::MakeConnection(std::move(client), Handler(ticket), mConnections, ticket,
                                                mCollaborators.command);
    return true;
}

ClientConnections::Ticket LumoPCManager::Admit(NetSocket& client)
{
    bool madeRoom = false;
    const ClientConnections::Ticket ticket = mConnections->Admit(&client, madeRoom);
    if (madeRoom)
        UTrace::TraceCritical("LumoPCManager::Listen - %zu connections are being served.  The oldest idle one was "
                              "closed.",
                              mConnections->Limit());
    if (ticket == ClientConnections::kNoTicket) {
        UTrace::TraceError("LumoPCManager::Listen - %zu connections are being served.  Disconnecting.",
                           mConnections->Limit());
        client.Shutdown(SHUT_RDWR);
    }
    return ticket;
}

CmdAdapter::ConnectionHandler LumoPCManager::Handler(ClientConnections::Ticket ticket)
{
    // The header is read on the connection's own thread, within its own
    // limit, and the command is served there too.
    return [this, ticket](std::unique_ptr<NetSocket>& socket, uint32_t& expectedLength) {
        return ReadHeaderAndDispatch(socket, ticket, expectedLength);
    };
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

    const ClientConnections::Ticket ticket = Admit(*client);
    if (ticket == ClientConnections::kNoTicket)
        return 0;
    CmdAdapter::newConnection(std::move(client), Handler(ticket), mConnections, ticket, mCollaborators.command);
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
        // the socket; the connection leaves the served connections only
        // once the proxy is in the list or refused, so that the listener's
        // end waits for it.
        if (mConnections->HandingOver(ticket))
            AddClientProxy(std::move(client), header.Opcode() == TMSessionHeader::kOpcodeSubscribe);
        else
            client->Shutdown(SHUT_RDWR);
        mConnections->Release(ticket);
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
    // Asked while the client waits for its first push, its end established.
    // A client whose user cannot be found acts for nobody: it is never
    // privileged, and all such clients share one share.
    const std::optional<uid_t> found = mCollaborators.peerUid(*client);
    const uid_t uid = found.value_or(ServiceCmdRouter::kUnknownPeerUid);

    // A user that holds its share already is refused before its privilege is
    // looked up (the look-up may wait on the system bus, and the connection
    // holds its place meanwhile), unless it was found privileged for one of
    // the places it holds. Dead proxies make room first.
    bool reserved = false;
    {
        UThread::Locker lock(mLock);
        reserved = ReserveHandOver(uid);
    }
    if (!reserved) {
        ReapClientProxies();
        UThread::Locker lock(mLock);
        reserved = ReserveHandOver(uid);
    }
    if (!reserved) {
        TraceRefusal(kNoShareLeft, uid);
        client->Shutdown(SHUT_RDWR);
        return;
    }
    PlaceClientProxy(std::move(client), subscribe, uid, found && mCollaborators.mayChange(*found));
    UThread::Locker lock(mLock);
    const auto handingOver = mHandingOver.find(uid);
    if (handingOver != mHandingOver.end() && --handingOver->second == 0)
        mHandingOver.erase(handingOver);
}

bool LumoPCManager::ReserveHandOver(uid_t uid)
{
    size_t held = 0;
    bool foundPrivileged = false;
    for (const ClientProxyPlace& place : mClientProxies) {
        if (place.uid != uid)
            continue;
        ++held;
        foundPrivileged = foundPrivileged || place.privileged;
    }
    const auto handingOver = mHandingOver.find(uid);
    if (handingOver != mHandingOver.end())
        held += handingOver->second;
    if (held >= mCollaborators.limits.clientProxiesPerUser && !foundPrivileged)
        return false;
    ++mHandingOver[uid];
    return true;
}

void LumoPCManager::PlaceClientProxy(std::unique_ptr<NetSocket> client, bool subscribe, uid_t uid, bool privileged)
{
    // Dead proxies make room before a live one is turned away or closed.
    EPlace place = kPlaceFree;
    {
        UThread::Locker lock(mLock);
        place = PlaceFor(uid, privileged);
    }
    if (place != kPlaceFree) {
        ReapClientProxies();
        UThread::Locker lock(mLock);
        place = PlaceFor(uid, privileged);
    }
    if (place == kNoPlace || place == kNoShareLeft) {
        TraceRefusal(place, uid);
        client->Shutdown(SHUT_RDWR);
        return;
    }

    std::unique_ptr<QVServiceClientProxy> made = mCollaborators.makeClientProxy(std::move(client));
    if (!made) {
        UTrace::TraceError("LumoPCManager::Listen - Could not make a client proxy.  Disconnecting.");
        return;
    }
    QVServiceClientProxy* proxy = made.get();
    std::unique_ptr<QVServiceClientProxy> closed;
    uid_t closedUid = ServiceCmdRouter::kUnknownPeerUid;
    {
        UThread::Locker lock(mLock);
        // Other connections may have taken places meanwhile.
        place = PlaceFor(uid, privileged);
        if (place == kPlaceTaken)
            closed = TakeOldestOfTheMost(closedUid);
        if (place == kPlaceFree || closed) {
            mClientProxies.push_back(ClientProxyPlace{std::move(made), uid, privileged});
            // Registered before the list lock is let go, so that a reap
            // that takes it out never meets it half made.
            UTrace::TraceSimple("LumoPCManager::Listen - New client connection %p", static_cast<void*>(proxy));
            if (subscribe)
                proxy->RegisterForUpdates();
        }
    }
    if (closed) {
        UTrace::TraceCritical("LumoPCManager::Listen - %zu client connections are open.  Closing client proxy = %p, "
                              "the oldest of uid %u.",
                              mCollaborators.limits.clientProxies, static_cast<void*>(closed.get()),
                              static_cast<unsigned>(closedUid));
        closed->UnregisterForUpdates();
        closed.reset();
    }
    if (made) {
        TraceRefusal(place, uid);
        made.reset();
    }
}

LumoPCManager::EPlace LumoPCManager::PlaceFor(uid_t uid, bool privileged) const
{
    const auto held = std::count_if(mClientProxies.begin(), mClientProxies.end(),
                                    [uid](const ClientProxyPlace& place) { return place.uid == uid; });
    if (!privileged && static_cast<size_t>(held) >= mCollaborators.limits.clientProxiesPerUser)
        return kNoShareLeft;
    if (mClientProxies.size() < mCollaborators.limits.clientProxies)
        return kPlaceFree;
    return privileged && !mClientProxies.empty() ? kPlaceTaken : kNoPlace;
}

std::unique_ptr<QVServiceClientProxy> LumoPCManager::TakeOldestOfTheMost(uid_t& uid)
{
    std::map<uid_t, size_t> held;
    size_t most = 0;
    for (const ClientProxyPlace& place : mClientProxies)
        most = std::max(most, ++held[place.uid]);
    // The list is in order of arrival: the first of those uids is the oldest.
    const auto oldest = std::find_if(mClientProxies.begin(), mClientProxies.end(),
                                     [&](const ClientProxyPlace& place) { return held[place.uid] == most; });
    if (oldest == mClientProxies.end())
        return nullptr;
    uid = oldest->uid;
    std::unique_ptr<QVServiceClientProxy> taken = std::move(oldest->proxy);
    mClientProxies.erase(oldest);
    return taken;
}

void LumoPCManager::TraceRefusal(EPlace place, uid_t uid) const
{
    if (place == kNoShareLeft)
        UTrace::TraceError("LumoPCManager::Listen - uid %u holds %zu client connections.  Disconnecting.",
                           static_cast<unsigned>(uid), mCollaborators.limits.clientProxiesPerUser);
    else
        UTrace::TraceError("LumoPCManager::Listen - %zu client connections are open.  Disconnecting.",
                           mCollaborators.limits.clientProxies);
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
            if (!entry->proxy->IsAlive()) {
                dead = std::move(entry->proxy);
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
            if (entry->proxy->IsAlive()) {
                ++entry;
                continue;
            }
            dead.push_back(std::move(entry->proxy));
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
