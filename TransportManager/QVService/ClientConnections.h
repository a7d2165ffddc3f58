#pragma once
// The connections of dashboard clients that the client listener serves at
// one time, from the accept until the connection is answered and closed (a
// subscription leaves once it has become a client proxy). Each holds a
// thread and a descriptor, and any local user can open connections and then
// send nothing, or trickle a header or a body: so their number is capped.
// When the cap is reached, a new connection takes the place of the one that
// has waited longest for its client: the oldest connection that is still
// idle (its header or its body not all in) is closed, without a reply. A
// connection whose command is being routed or answered is never closed to
// make room; when every one is busy, the new connection waits a little for a
// place and is closed when none comes free. The connections that came
// meanwhile (a flood, queued behind the one that waited) are then closed at
// once, without a wait of their own, until a place has come free or the
// little wait has passed once more: a refused connection is closed within a
// moment of its coming, however many came before it. A connection closed to
// make room is gone a moment later, when its thread has woken: meanwhile it
// no longer counts, but no more than the cap of them are waited for at once,
// so the threads serving connections are at most twice the cap (a few more
// wait, idle, for the next connections: CmdAdapter).
//
// A connection begins with the listener: its thread reads the header and the
// listener dispatches on it (which may make a client proxy in the listener's
// list). A subscription stays with the listener while it is handed over to
// its proxy, until the proxy is in the list or refused. The listener's end
// (its Stop, or its deletion) closes every idle connection and then waits
// until no connection is still with the listener, so that no connection
// reaches a listener that is gone; connections that have gone on to their
// command need nothing of the listener and end on their own.
//
// mLock guards the entries and the last refusal: the threads that accept
// admit, each connection's thread moves its own entry on and releases it,
// the listener's end closes.
// A connection's socket belongs to its thread, and the entry only points at
// it: the thread releases its entry before the socket is deleted, the entry
// forgets the socket before it is handed to a client proxy (the connection
// is no longer idle then), and an idle one is closed (shut down) under the
// lock, so the shutdown never meets a socket that is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

class NetSocket;

class ClientConnections {
public:
    using Ticket = uint64_t;
    static constexpr Ticket kNoTicket = 0;

    // At most limit connections at once; a new one waits up to admitWait
    // for a place.
    ClientConnections(size_t limit, std::chrono::milliseconds admitWait);
    ClientConnections(const ClientConnections&) = delete;
    ClientConnections& operator=(const ClientConnections&) = delete;

    // Takes in a connection just accepted: idle, with the listener. When the
    // cap is reached, closes the oldest idle connection (madeRoom tells), or
    // waits for a place when none is idle, unless a connection was refused
    // less than admitWait ago and no place has come free since. kNoTicket
    // when none came free in time or the listener has ended: the caller
    // closes the connection.
    Ticket Admit(NetSocket* socket, bool& madeRoom);
    // The listener is done with the connection, which now waits for its
    // command's body.
    void LeftListener(Ticket ticket);
    // The connection, a subscription, is being handed over to a client
    // proxy, which takes its socket: it is never closed from here any more,
    // and it stays with the listener until it is released. False, with
    // nothing changed, when it was closed meanwhile (to make room, or by the
    // listener's end): the caller closes it without a proxy.
    bool HandingOver(Ticket ticket);
    // The command is all in and being served: the connection is no longer
    // idle and is never closed to make room.
    void Serving(Ticket ticket);
    // The connection is gone from the table; its socket may go. Nothing for
    // a ticket that is not there.
    void Release(Ticket ticket);

    // The listener's end: closes every idle connection, takes none in any
    // more, and returns once no connection is with the listener (none is
    // being handed over either).
    void Close();
    // Takes connections in again after Close (the listener started again).
    void Open();

    // The connections served, not counting those closed to make room.
    size_t Count();
    size_t Limit() const { return mLimit; }

private:
    enum EPhase { kWithListener, kHandingOver, kReadingBody, kServing };
    struct Entry {
        // Null once handed over.
        NetSocket* socket;
        EPhase phase;
        bool closed;
    };

    // Whether the connection waits for its client, and so may be closed.
    static bool IsIdle(const Entry& entry)
    {
        return !entry.closed && (entry.phase == kWithListener || entry.phase == kReadingBody);
    }
    // Under mLock.
    void CloseIdle(Entry& entry);

    using Clock = std::chrono::steady_clock;

    const size_t mLimit;
    const std::chrono::milliseconds mAdmitWait;

    std::mutex mLock;
    // Wakes the threads that accept, waiting for a place, and the listener's end
    // waiting for the connections that are with it.
    std::condition_variable mChanged;
    // By ticket, which grows with each admission: the first is the oldest.
    std::map<Ticket, Entry> mEntries;
    // The entries that are not closed.
    size_t mOpen = 0;
    Ticket mLastTicket = kNoTicket;
    bool mClosed = false;
    // When a connection was last refused for want of a place; none once a
    // place has come free since.
    std::optional<Clock::time_point> mRefused;
};
