#pragma once
// One connection of a dashboard client, served on a thread of the command
// threads ("tCCmdThread"). A connection just accepted is first handed to the
// listener on that thread: the listener reads its session header, within its
// own time limit, and either takes the connection (a subscription) or closes
// it, or names the command connection it is. The adapter then reads the
// body, bounded by kMaxCommandLength, hands a command record (opcode 3) to
// the command router and sends the router's reply back with opcode 6; the
// older command form (opcode 2) is read and dropped without an answer. Then
// the connection is closed and the adapter is deleted: nothing of a
// connection outlives it, and several commands run at once, each on its own
// thread. The listener caps how many connections are served at once
// (ClientConnections): the adapter tells it when its command is all in (it is
// no longer idle) and when it has left.
//
// The command threads are shared by the whole process and kept between
// connections, since starting a thread cost as much as serving a command. A
// listener whose connections they serve attaches its accept step to them
// (AttachAcceptor): the idle threads then wait in that accept themselves, the
// system wakes one of them for each client, and the thread that accepted a
// connection serves it, with no hand-over to another thread and its wake-up.
// Before it serves, a thread that was the last one waiting in the accept
// starts a new thread for it, so a slow or silent client holds up no other
// (their number is bounded by the listener's cap). A connection handed in
// (newCmdAdapter, newConnection) goes to a thread that waits for one without
// a listener, or to a new thread when none does, never into a queue behind
// another connection. A thread whose connection is done goes back to the
// accept, or waits for a handed connection when no listener is attached; a
// few (kSpareThreads) wait as long as it takes, those beyond them end once
// they have waited kSpareWait, or at once when kMostWaiting already wait.
// The listener detaches at its end (DetachAcceptor), which returns once no
// thread is inside its accept step any more.
//
// The router may ask who sent the command: the uid of the client's user,
// found from the connection itself while it is open, as the owner of the
// client's established socket (the privileged commands and those that act
// for a host user need it; the others never pay for the look-up).
//
// The adapter belongs to its thread alone, so it has no lock; the command
// threads' lock guards the connections handed over and not yet taken, the
// attached listeners with the counts of threads accepting for each and
// inside each one's accept step, and the counts of idle threads. The router and the time limits are
// given to it, so that tests route through fakes and do not wait long.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TMShared/TWXError.h"
#include "TransportManager/QVService/ClientConnections.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class CmdAdapter {
public:
    enum EConnectionType : int {
        kConnectionTMCommand = 1,  // opcode 2: read and dropped
        kConnectionTMCmd = 2,      // opcode 3: routed and answered
        kConnectionNone = 99,      // nothing is read
    };

    // The body is read in pieces of at most this size less one.
    static constexpr size_t kReadBufferSize = 4096;
    // The longest command body a client may announce; a longer one is refused
    // without being read. The largest records a dashboard sends carry a
    // text for the unit of at most 64 KiB (commands 17 and 51, which refuse
    // more; the host buffer of command 71 stays under 32 KiB), written as
    // XML text, where each escaped character takes up to six bytes: under
    // 400 KiB. Configuration and e-mail records and the firmware command
    // (a path) take a few KiB.
    static constexpr uint32_t kMaxCommandLength = 1024u * 1024u;

    // The uid of the user whose client sent the command; none when it
    // cannot be found. Looked up each time it is called.
    using PeerUid = std::function<std::optional<uid_t>()>;
    // Routes one command record (its XML text) and writes the reply record's
    // XML text, which may stay empty; the result is not looked at here.
    using Router = std::function<TWXError(const std::string& request, std::string& reply, const PeerUid& peerUid)>;

    // Command threads that wait for the next connection as long as it takes.
    static constexpr size_t kSpareThreads = 4;
    // A thread beyond the spare ones ends when nothing came for this long.
    static constexpr unsigned kSpareWait = 1000;
    // A thread whose connection is done ends at once when this many wait.
    static constexpr size_t kMostWaiting = 16;

    struct Timing {
        // From a new command thread's start to its first connection; 0
        // serves it at once. A waiting thread serves it at once in any case.
        unsigned startPeriod = 0;
        // How long each piece of the body may take to arrive.
        unsigned bodyWait = 30000;
        // How long the reply body may take to go out.
        int replySeconds = 30;
    };

    struct Options {
        // Empty: RouteCommandWithoutRouter.
        Router routeCommand;
        Timing timing;
    };

    // The listener's part of a connection just accepted, run on the
    // connection's thread: it reads the session header and hands back the
    // command connection to serve (with the announced body length in the
    // out-parameter), or kConnectionNone when it took the connection or
    // closed it.
    using ConnectionHandler = std::function<EConnectionType(std::unique_ptr<NetSocket>& socket, uint32_t& expectedLength)>;

    // A listener's accept step, run on a command thread that waits for a
    // connection: it waits in the listener's accept, at most a moment, and
    // takes a connection that came in among the listener's connections, as
    // the command connection to serve on the calling thread (null when it
    // was refused). True when a connection came. The step waits a little
    // itself after a failed accept that would fail again at once.
    using AcceptStep = std::function<bool(std::unique_ptr<CmdAdapter>& connection)>;
    // A listener attached to the command threads (opaque).
    class Acceptor;

    // From now on the idle command threads wait in the step.
    static std::shared_ptr<Acceptor> AttachAcceptor(AcceptStep step);
    // Starts a thread for the accept when none accepts for it (nor is on its
    // way); the listener looks every moment.
    static void KeepAccepting(const std::shared_ptr<Acceptor>& acceptor);
    // No thread goes into the step any more; wake (which shuts the listening
    // socket down) ends the waits of those in it. Returns once no thread is
    // inside the step.
    static void DetachAcceptor(const std::shared_ptr<Acceptor>& acceptor, const std::function<void()>& wake);

    // The adapter of a connection just accepted, counted among the served
    // connections under the ticket (see newConnection), to be served on the
    // thread that accepted it.
    static std::unique_ptr<CmdAdapter> MakeConnection(std::unique_ptr<NetSocket> socket, ConnectionHandler handler,
                                                      std::shared_ptr<ClientConnections> connections,
                                                      ClientConnections::Ticket ticket, Options options);

    // Takes the connection and hands it to a command thread without
    // waiting; the adapter then lives on its own. False when no thread waited
    // and none could be started (the connection is closed at once).
    static bool newCmdAdapter(std::unique_ptr<NetSocket> socket, EConnectionType type, uint32_t expectedLength,
                              Options options);
    // The same for a connection just accepted, counted among the served
    // connections under the ticket: its thread runs the handler first, then
    // serves the command connection it named. False when no thread could
    // take it (the connection is then closed and its ticket released).
    static bool newConnection(std::unique_ptr<NetSocket> socket, ConnectionHandler handler,
                              std::shared_ptr<ClientConnections> connections, ClientConnections::Ticket ticket,
                              Options options);

    ~CmdAdapter();
    CmdAdapter(const CmdAdapter&) = delete;
    CmdAdapter& operator=(const CmdAdapter&) = delete;

    // The thread's pass: the listener's handler when the connection is new,
    // then the command connection, if any; the connection is closed and
    // leaves the served connections.
    void Serve();
    // Reads the announced body (up to its first NUL, bounded by the
    // announced length) and, for a command record that arrived whole,
    // routes it and answers; then closes the connection.
    void RecvAndProcessCommand();
    // Routes the text and sends the reply.
    void ProcessTMCmd(const std::string& text);
    // The reply header (opcode 6, the reply's length with its NUL), then the
    // reply and one NUL, in one send. Send errors are not acted on: the
    // connection is closed afterwards in any case.
    void SendTMCmdResult(const std::string& reply);

    // A command thread: its one pass serves the connection it was started
    // with (or accepts first, when it was started for a listener), then every
    // connection it accepts or is handed while it waits; when it has waited
    // long enough it ends and deletes itself.
    class CCmdThread : public UThread {
    public:
        static constexpr const char* kThreadName = "tCCmdThread";

        // What the command threads keep of one thread, under their lock.
        struct Turns {
            // The listener it is counted as accepting for, if any.
            std::shared_ptr<Acceptor> acceptFor;
            // Waiting for a connection, since idleSince.
            bool idle = false;
            std::chrono::steady_clock::time_point idleSince;
        };

        explicit CCmdThread(std::unique_ptr<CmdAdapter> adapter);
        // Counted already as accepting for the listener.
        explicit CCmdThread(std::shared_ptr<Acceptor> acceptor);
        ~CCmdThread() override;

        using UThread::Start;
        bool Start(unsigned milliseconds);
        unsigned HandleTimeoutEvent() override;
        bool ShouldDeleteInstance() override { return true; }
        void DeleteInstance() override;

    private:
        std::unique_ptr<CmdAdapter> mAdapter;
        Turns mTurns;
    };

    // The command threads waiting for a connection now, in an accept or for
    // one handed to them (tests).
    static size_t WaitingThreads();

private:
    // Hands the adapter to a waiting command thread, or starts one for it.
    static bool Dispatch(std::unique_ptr<CmdAdapter> adapter, unsigned startPeriod);

    CmdAdapter(std::unique_ptr<NetSocket> socket, EConnectionType type, uint32_t expectedLength, Options options);
    // Closes the connection, once it has left the served connections.
    void CloseConnection();

    std::unique_ptr<NetSocket> mSocket;
    EConnectionType mType;
    uint32_t mExpectedLength;
    Options mOptions;
    // A new connection's: the listener's handler, and its place among the
    // served connections.
    ConnectionHandler mHandler;
    std::shared_ptr<ClientConnections> mConnections;
    ClientConnections::Ticket mTicket = ClientConnections::kNoTicket;
};

// What a command gets while the service has no command router: a reply
// record for the request's command id whose "Result" holds code 12 (device
// not available) with the default component.
TWXError RouteCommandWithoutRouter(const std::string& request, std::string& reply, const CmdAdapter::PeerUid& peerUid);
