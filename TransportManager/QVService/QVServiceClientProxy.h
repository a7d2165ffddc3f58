#pragma once
// What the client listener needs of a client proxy, the service's side of a
// subscribed dashboard connection: whether it is still alive, and its entry
// in the transport manager's listener list. The proxy itself (its queue of
// updates, its thread that pushes them over the connection) lives on its own
// side and is made through the factory the listener is given.
#include <functional>
#include <memory>

class NetSocket;

class QVServiceClientProxy {
public:
    virtual ~QVServiceClientProxy() = default;
    // False once its client is gone (or it has stopped taking updates): the
    // listener deletes it at its next cull.
    virtual bool IsAlive() = 0;
    // Joins the transport manager's listeners (subscriptions only).
    virtual void RegisterForUpdates() = 0;
    // Leaves them; nothing when it never joined. Called before deletion.
    virtual void UnregisterForUpdates() = 0;
};

// Makes the proxy of an accepted connection, which it takes; the proxy
// starts pushing at once. Null when no proxy could be made (the connection
// is then closed).
using QVClientProxyFactory = std::function<std::unique_ptr<QVServiceClientProxy>(std::unique_ptr<NetSocket> client)>;
