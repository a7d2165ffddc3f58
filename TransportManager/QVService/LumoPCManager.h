#pragma once
// The client listener: dashboard clients on this host connect to TCP port
// 4502 of the loopback address, and every connection begins with a session
// header (TMShared/TMSessionProtocol.h) whose opcode says what it is. A
// subscription (opcode 1) or a device-list client (opcode 8) becomes a client
// proxy, kept in the listener's list until it dies; a command connection
// (opcodes 2 and 3) is handed to a CmdAdapter, which answers it on a thread of
// its own. The accept loop runs on the thread "tLumoPCManager": each pass
// accepts one connection and reads its header, within a time limit; a header
// that does not arrive whole, lacks the magic or announces a body over 16 MiB
// closes the connection without a reply. Dead proxies are culled, one per
// cull, after a new proxy and after an unknown opcode. The process entry
// starts the listener, stops it first at shutdown (the listening socket is
// shut down, so the blocked accept ends) and deletes it later, with its
// proxies.
//
// mLock guards the listening socket's pointer, the stop mark and the proxy
// list, which the accept thread changes while the main thread stops the
// listener or looks at it. The accept, the header read and the proxies' own
// calls run without it.
//
// The address, the port, the proxy factory, the command router and the time
// limits are given at construction, so that tests run listeners of their own.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "TransportManager/QVService/CmdAdapter.h"
#include "TransportManager/QVService/QVServiceClientListener.h"
#include "TransportManager/QVService/QVServiceClientProxy.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class LumoPCManager : public QVServiceClientListener {
public:
    static constexpr const char* kThreadName = "tLumoPCManager";
    static constexpr uint16_t kClientPort = 4502;
    static constexpr int kListenBacklog = 8;

    struct Timing {
        // The accept thread's period: its first pass comes this long after
        // the start.
        unsigned firstPass = 1000;
        // From one pass to the next.
        unsigned nextPass = 1;
        // How long Stop lets the accept thread take to end.
        unsigned stopWait = 1000;
        // How long a client may take over its whole session header.
        unsigned headerWait = 5000;
    };

    struct Collaborators {
        // Host order.
        uint32_t listenAddress = INADDR_LOOPBACK;
        // 0: a port the system picks (GetListenPort tells it).
        uint16_t listenPort = kClientPort;
        // Empty: subscriptions are closed at once.
        QVClientProxyFactory makeClientProxy;
        // The router and time limits of command connections.
        CmdAdapter::Options command;
        Timing timing;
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

    // Starts the accept thread and returns once it runs. 0.
    int Start() override;
    // Shuts the listening socket down, ends the accept thread and deletes
    // it. 0.
    int Stop() override;
    // One pass of the accept loop: makes the listening socket when there is
    // none, accepts one connection and dispatches on its header. 0, or -1
    // when the listening socket could not be set up.
    int Listen();
    // Deletes the last proxy of the list that is not alive, if any.
    void cullClientProxies();

    // The port listened on; 0 while there is no listening socket.
    uint16_t GetListenPort() const { return mListenPort.load(); }
    size_t GetClientProxyCount();
    bool IsRunning() const { return mRunning.load(); }

    // The accept thread: a loop of passes of Listen.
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
    // The listening socket, made when there is none; null while stopping or
    // when it could not be set up.
    NetSocket* ListeningSocket(bool& failed);
    // Listen, telling whether a connection was accepted.
    int ListenPass(bool& accepted);
    // Opcodes 1 and 8.
    void AddClientProxy(std::unique_ptr<NetSocket> client, bool subscribe);

    Collaborators mCollaborators;
    std::unique_ptr<LumoPCListener> mListener;
    std::atomic<bool> mRunning{false};
    std::atomic<uint16_t> mListenPort{0};

    UThread::CriticalSection mLock{"LumoPCManager::mLock"};
    std::unique_ptr<NetSocket> mListenSocket;
    bool mStopping = false;
    std::vector<std::unique_ptr<QVServiceClientProxy>> mClientProxies;
};
