#pragma once
// The client listener: dashboard clients on this host connect to TCP port
// 4502 of the loopback address, and every connection begins with a session
// header (TMShared/TMSessionProtocol.h) whose opcode says what it is. A
// subscription (opcode 1) or a device-list client (opcode 8) becomes a client
// proxy, kept in the listener's list until it dies; a command connection
// (opcodes 2 and 3) is served by a CmdAdapter on the connection's thread.
//
// The connections are accepted by the command threads themselves (CmdAdapter:
// the listener attaches its accept step to them), each of which serves the
// connection it accepted: it takes it in among the served connections, reads
// the header within its own time limit and dispatches on it, so that no
// connection waits for another thread to wake. A thread that accepted while
// no other waited in the accept starts one before it serves, so that a slow
// or silent client holds up no other. A header that does not arrive whole,
// lacks the magic or announces a command body over CmdAdapter's limit closes
// the connection without a reply. The connections served at once are capped
// (ClientConnections: when full, the oldest idle one is closed to make room),
// and so are the client proxies, which are shared by the host's users: the
// user of a subscription is the owner of the client's end of the connection,
// and an ordinary user holds at most its share of them, while root, the user
// at the console and the administrators' group (the privileged clients of
// the command router) are never shut out. A subscription beyond the cap, or
// beyond its user's share, is closed; one of a privileged client takes the
// place of the oldest subscription of the user that holds the most. Whether
// a client is privileged may take a question to logind over the system bus,
// which may be slow to answer: a user that holds its share already (its
// subscriptions being handed over count too) is refused before that question
// is asked, unless one of its places was taken as a privileged client. A
// subscription stays among the served connections until its proxy is in the
// list (or refused), so that the listener's end waits for it.
// The thread "tLumoPCManager" makes the listening socket and attaches it,
// sees every acceptWait that a command thread accepts, and deletes the dead
// proxies, so that a client that has gone releases its connection and its
// proxy within a moment, whether or not others connect. Listen, called
// directly, still does one pass of the older loop: it accepts one connection
// itself and hands it to a command thread. The process entry starts the
// listener, stops it first at shutdown (the listening socket is shut down,
// so the waiting accepts end, the connections still waiting for their
// header are closed, and Stop returns once no command thread is in the
// accept step and no connection is being handed to the listener any more)
// and deletes it later, with its proxies.
//
// mLock guards the listening socket's pointer, the attached accept step, the
// stop mark, the proxy list and the hand-overs counted by uid, which the
// thread "tLumoPCManager" and the command threads change while the main
// thread stops the listener or looks at it. The accepts, the header reads and the proxies' own calls run
// without it; the command threads reach only the listening socket (kept
// until Stop has detached them), the served connections (ClientConnections,
// with a lock of its own), the proxy list and the fixed collaborators.
// mPassLock guards the end of the waits of the thread "tLumoPCManager".
//
// The address, the port, the proxy factory, the command router, the time
// limits and the caps are given at construction, so that tests run listeners
// of their own.
#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "TransportManager/QVService/ClientConnections.h"
#include "TransportManager/QVService/CmdAdapter.h"
#include "TransportManager/QVService/QVServiceClientListener.h"
#include "TransportManager/QVService/QVServiceClientProxy.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class LumoPCManager : public QVServiceClientListener {
public:
    static constexpr const char* kThreadName = "tLumoPCManager";
    static constexpr uint16_t kClientPort = 4502;
    // Connections wait here while the command threads take the ones before
    // them.
    static constexpr int kListenBacklog = 64;

    struct Timing {
        // The thread "tLumoPCManager"'s period: its first pass comes this
        // long after the start.
        unsigned firstPass = 1000;
        // From one pass to the next.
        unsigned nextPass = 1;
        // How long Stop lets the thread "tLumoPCManager" take to end.
        unsigned stopWait = 1000;
        // How long a client may take over its whole session header.
        unsigned headerWait = 5000;
        // How often the thread "tLumoPCManager" looks for dead client
        // proxies and for a command thread in the accept; a command thread's
        // accept comes back at least this often (and every
        // CmdAdapter::kSpareWait), for the spare threads to end.
        unsigned acceptWait = 500;
        // How long a new connection may wait for a place among the served
        // connections when they are at their cap; for this long after one
        // was refused, and until a place comes free, the next ones are
        // refused at once.
        unsigned admitWait = 500;
    };

    struct Limits {
        // Connections served at once, from the accept until the command has
        // been answered (each holds a thread, a descriptor and its body):
        // dashboards send their commands one at a time, each on a
        // connection of its own, so a few dashboards and support tools
        // together stay far below it.
        size_t connections = 64;
        // Client proxies at once (each holds a thread, a descriptor and its
        // queue): one per dashboard that is open, and a subscription lasts
        // as long as the dashboard.
        size_t clientProxies = 32;
        // Client proxies of one ordinary user at once: a dashboard holds one
        // or two, and a user may have two open (a second session, one
        // reopened before the old one's end was seen). The privileged
        // clients have no share of their own: the cap bounds them.
        size_t clientProxiesPerUser = 4;
    };

    struct Collaborators {
        // Host order.
        uint32_t listenAddress = INADDR_LOOPBACK;
        // 0: a port the system picks (GetListenPort tells it).
        uint16_t listenPort = kClientPort;
        // Empty: subscriptions are closed at once.
        QVClientProxyFactory makeClientProxy;
        // The uid of the user whose client is at the other end of the
        // connection; none when it cannot be found (the client acts for
        // nobody). Empty: platform::LoopbackPeerUid.
        std::function<std::optional<uid_t>(const NetSocket& client)> peerUid;
        // Whether the client of that uid is privileged. Empty: the command
        // router's rule, QVSvcUtils::MayChange.
        std::function<bool(uid_t uid)> mayChange;
        // The router and time limits of command connections.
        CmdAdapter::Options command;
        Timing timing;
        Limits limits;
        // Optional: called on the thread "tLumoPCManager" each time the
        // listening socket has been made, once clients can connect. It runs
        // under mLock, so it must not call the listener.
        std::function<void()> listening;
    };

    // 127.0.0.1:4502, no proxy factory, no router.
    LumoPCManager();
    explicit LumoPCManager(Collaborators collaborators);
    // Stops when still running, closes the listening socket, then takes every
    // proxy out of the listener list and deletes it, from the last to the
    // first.
    ~LumoPCManager() override;
    LumoPCManager(const LumoPCManager&) = delete;
    LumoPCManager& operator=(const LumoPCManager&) = delete;

    // Starts the thread "tLumoPCManager" and returns once it runs. 0.
    int Start() override;
    // Shuts the listening socket down, waits until no command thread is in
    // its accept step any more, closes the connections still waiting for
    // their header and waits until no subscription is being handed over
    // (its proxy is in the list or refused), ends the thread "tLumoPCManager"
    // and deletes it. 0.
    int Stop() override;
    // One pass of the accept loop: makes the listening socket when there is
    // none, accepts one connection (waiting at most acceptWait) and hands it
    // to its thread, then deletes the dead client proxies. 0, or -1 when the
    // listening socket could not be set up.
    int Listen();
    // Deletes the last proxy of the list that is not alive, if any.
    void cullClientProxies();
    // Deletes every proxy of the list that is not alive.
    void ReapClientProxies();

    // The port listened on; 0 while there is no listening socket.
    uint16_t GetListenPort() const { return mListenPort.load(); }
    size_t GetClientProxyCount();
    // The connections being served now.
    size_t GetConnectionCount() { return mConnections->Count(); }
    bool IsRunning() const { return mRunning.load(); }

    // The thread "tLumoPCManager": a loop of passes that keep the command
    // threads accepting.
    class LumoPCListener : public UThread {
    public:
        explicit LumoPCListener(LumoPCManager& manager) : mManager(manager) {}
        ~LumoPCListener() override;
        unsigned HandleTimeoutEvent() override;
        bool Initialize() override { return true; }

    private:
        LumoPCManager& mManager;
    };

private:
    // What a pass of the accept loop did.
    enum EPass { kPassAccepted, kPassNoClient, kPassEnded };

    // The listening socket, made when there is none; null while stopping or
    // when it could not be set up.
    NetSocket* ListeningSocket(bool& failed);
    // Listen, telling what the pass did.
    int ListenPass(EPass& pass);
    // The pass of the thread "tLumoPCManager": makes the listening socket
    // when there is none and attaches its accept to the command threads,
    // starts a command thread for the accept when none is there, waits
    // acceptWait (Stop ends the wait at once) and deletes the dead client
    // proxies. 0, or -1 when the listening socket could not be set up.
    int WatchPass(EPass& pass);
    // The accept step attached to the command threads; made when there is
    // none, null while stopping.
    std::shared_ptr<CmdAdapter::Acceptor> AttachedAcceptor(NetSocket& listening);
    // On a command thread: waits in the accept, at most its time limit, and
    // takes a connection that came in among the served connections; the
    // command connection to serve goes to connection. True when one came.
    bool AcceptConnection(NetSocket& listening, std::unique_ptr<CmdAdapter>& connection);
    // A connection just accepted, among the served connections: its ticket,
    // or kNoTicket with the connection closed.
    ClientConnections::Ticket Admit(NetSocket& client);
    // A new connection's part on its own thread: ReadHeaderAndDispatch.
    CmdAdapter::ConnectionHandler Handler(ClientConnections::Ticket ticket);
    // On the connection's thread: reads the session header and dispatches
    // on it (CmdAdapter::ConnectionHandler).
    CmdAdapter::EConnectionType ReadHeaderAndDispatch(std::unique_ptr<NetSocket>& client,
                                                      ClientConnections::Ticket ticket, uint32_t& expectedLength);
    // Opcodes 1 and 8.
    void AddClientProxy(std::unique_ptr<NetSocket> client, bool subscribe);
    // Under mLock: counts one more subscription of the uid being handed
    // over; false, with nothing counted, when the uid holds its share
    // already (its places and its hand-overs) and none of its places was
    // taken as a privileged client.
    bool ReserveHandOver(uid_t uid);
    // The proxy of a subscription whose uid and privilege are known, placed
    // in the list or refused.
    void PlaceClientProxy(std::unique_ptr<NetSocket> client, bool subscribe, uid_t uid, bool privileged);
    // Takes the proxy out of the listener list and deletes it.
    static void RemoveClientProxy(std::unique_ptr<QVServiceClientProxy> proxy);

    // A client proxy in the list, with the uid of its client's user
    // (ServiceCmdRouter::kUnknownPeerUid when it was not found) and whether
    // that user was privileged when the place was taken.
    struct ClientProxyPlace {
        std::unique_ptr<QVServiceClientProxy> proxy;
        uid_t uid;
        bool privileged;
    };
    // Whether a new proxy of the uid has a place in the list.
    enum EPlace { kPlaceFree, kPlaceTaken, kNoPlace, kNoShareLeft };
    // Under mLock: kPlaceFree when the list has room; kPlaceTaken when it is
    // full and the client is privileged (the place of the oldest proxy of
    // the uid that holds the most is taken); kNoPlace when it is full;
    // kNoShareLeft when the ordinary user already holds its share.
    EPlace PlaceFor(uid_t uid, bool privileged) const;
    // Under mLock: takes out of the list the oldest proxy of the uid that
    // holds the most places (of several that hold as many, the one whose
    // oldest came first), and tells its uid.
    std::unique_ptr<QVServiceClientProxy> TakeOldestOfTheMost(uid_t& uid);
    // The trace of a subscription that has no place (kNoPlace,
    // kNoShareLeft): it is closed.
    void TraceRefusal(EPlace place, uid_t uid) const;

    Collaborators mCollaborators;
    // Shared with the connections' threads, which may outlive the listener.
    std::shared_ptr<ClientConnections> mConnections;
    std::unique_ptr<LumoPCListener> mListener;
    std::atomic<bool> mRunning{false};
    std::atomic<uint16_t> mListenPort{0};

    UThread::CriticalSection mLock{"LumoPCManager::mLock"};
    std::unique_ptr<NetSocket> mListenSocket;
    std::shared_ptr<CmdAdapter::Acceptor> mAcceptor;
    bool mStopping = false;
    // In order of arrival.
    std::vector<ClientProxyPlace> mClientProxies;
    // The subscriptions of each uid being handed over to their proxies.
    std::map<uid_t, size_t> mHandingOver;

    std::mutex mPassLock;
    std::condition_variable mPassEnd;
    // Set by Stop: the pass's wait ends.
    bool mPassEnding = false;
};
