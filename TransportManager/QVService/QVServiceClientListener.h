#pragma once
// What the service shell needs of the client listener (the accept loop on
// the loopback port for dashboard clients): started once the alert manager
// runs, stopped first at shutdown, then, after a pause in which its
// connections finish, deleted with its client proxies.
class QVServiceClientListener {
public:
    virtual ~QVServiceClientListener() = default;
    // Returns once the listener's thread runs. 0 on success.
    virtual int Start() = 0;
    // Ends the listener's accepting and its thread. 0 on success.
    virtual int Stop() = 0;
};
