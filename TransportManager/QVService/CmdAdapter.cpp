#include "TransportManager/QVService/CmdAdapter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/TMSessionProtocol.h"
#include "platform/PeerCredentials.h"
#include "shared/UTrace.h"

// A listener attached to the command threads. Its step is set once; the
// rest is guarded by the command threads' lock.
class CmdAdapter::Acceptor {
public:
    explicit Acceptor(AcceptStep step) : mStep(std::move(step)) {}

    const AcceptStep mStep;
    // The threads counted as accepting for it: in its accept, or on their
    // way there.
    size_t mAccepting = 0;
    // The threads inside its step, which reaches the listener.
    size_t mInStep = 0;
    bool mDetached = false;
};

namespace {

using Clock = std::chrono::steady_clock;
using Acceptor = CmdAdapter::Acceptor;
using Turns = CmdAdapter::CCmdThread::Turns;

// The idle command threads: those waiting in an attached listener's accept,
// and, while none is attached, those waiting for a connection handed to
// them. A handed connection is only put here when a waiting thread is there
// for it: each one queued has a waiting thread of its own, which takes it at
// once.
class CommandThreads {
public:
    // What a thread does next: serve the adapter, accept for the listener,
    // or (neither) end.
    struct Turn {
        std::unique_ptr<CmdAdapter> adapter;
        std::shared_ptr<Acceptor> accept;
    };

    // Made once, never deleted: threads that wait here may outlive every
    // static object of the process.
    static CommandThreads& Shared()
    {
        static CommandThreads* const shared = new CommandThreads();
        return *shared;
    }

    // False, with the adapter left to the caller, when no thread waits for it.
    bool Hand(std::unique_ptr<CmdAdapter>& adapter)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mWaiting <= mHanded.size())
                return false;
            mHanded.push_back(std::move(adapter));
        }
        // Outside the lock: the thread woken takes it at once.
        mArrived.notify_one();
        return true;
    }

    // The calling thread's next turn, once its own connection is done or its
    // accept has come back without one.
    Turn Next(Turns& turns)
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (!turns.idle) {
            if (Idle() >= CmdAdapter::kMostWaiting)
                return {};
            turns.idle = true;
            turns.idleSince = Clock::now();
        }
        for (;;) {
            if (turns.acceptFor) {
                Acceptor& acceptor = *turns.acceptFor;
                const bool stopping = UThread::mGlobalStopEventSignaled.load();
                // A spare thread leaves only while another accepts for the
                // listener.
                const bool spare = Clock::now() - turns.idleSince >= kSpareWait &&
                                   Idle() > CmdAdapter::kSpareThreads && acceptor.mAccepting > 1;
                if (!acceptor.mDetached && !stopping && !spare) {
                    ++acceptor.mInStep;
                    Turn turn;
                    turn.accept = turns.acceptFor;
                    return turn;
                }
                StopAccepting(turns);
                if (stopping || spare)
                    return {};
            }
            if (std::shared_ptr<Acceptor> acceptor = LeastServed()) {
                ++acceptor->mAccepting;
                ++mAccepting;
                turns.acceptFor = std::move(acceptor);
                continue;
            }
            ++mWaiting;
            const bool woken =
                mArrived.wait_for(lock, kSpareWait, [&] { return !mHanded.empty() || LeastServed() != nullptr; });
            --mWaiting;
            if (!mHanded.empty()) {
                Turn turn;
                turn.adapter = std::move(mHanded.front());
                mHanded.pop_front();
                turns.idle = false;
                return turn;
            }
            // Each queued connection has a waiting thread of its own: a
            // thread may only leave while none is queued.
            if (!woken && (Idle() >= CmdAdapter::kSpareThreads || UThread::mGlobalStopEventSignaled.load()))
                return {};
        }
    }

    // The thread is out of the listener's step; with a connection accepted,
    // it is no longer idle, and when no thread is left in the accept it
    // starts one before it serves its connection.
    void LeftStep(Turns& turns, const std::shared_ptr<Acceptor>& acceptor, bool accepted)
    {
        bool start = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            --acceptor->mInStep;
            if (acceptor->mDetached && acceptor->mInStep == 0)
                mLeft.notify_all();
            if (!accepted)
                return;
            if (turns.acceptFor)
                StopAccepting(turns);
            turns.idle = false;
            if (!acceptor->mDetached && acceptor->mAccepting == 0 && !UThread::mGlobalStopEventSignaled.load()) {
                ++acceptor->mAccepting;
                ++mAccepting;
                start = true;
            }
        }
        if (start)
            StartAccepting(acceptor);
    }

    std::shared_ptr<Acceptor> Attach(CmdAdapter::AcceptStep step)
    {
        auto acceptor = std::make_shared<Acceptor>(std::move(step));
        {
            std::lock_guard<std::mutex> lock(mLock);
            mAcceptors.push_back(acceptor);
        }
        // The threads that wait for a handed connection go to the accept.
        mArrived.notify_all();
        return acceptor;
    }

    void KeepAccepting(const std::shared_ptr<Acceptor>& acceptor)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (acceptor->mDetached || acceptor->mAccepting != 0 || UThread::mGlobalStopEventSignaled.load())
                return;
            if (mWaiting <= mHanded.size()) {
                ++acceptor->mAccepting;
                ++mAccepting;
            } else {
                // A thread that waits goes to the accept once woken.
                mArrived.notify_all();
                return;
            }
        }
        StartAccepting(acceptor);
    }

    void Detach(const std::shared_ptr<Acceptor>& acceptor, const std::function<void()>& wake)
    {
        {
            std::lock_guard<std::mutex> lock(mLock);
            acceptor->mDetached = true;
            mAcceptors.erase(std::remove(mAcceptors.begin(), mAcceptors.end(), acceptor), mAcceptors.end());
        }
        if (wake)
            wake();
        std::unique_lock<std::mutex> lock(mLock);
        mLeft.wait(lock, [&] { return acceptor->mInStep == 0; });
    }

    size_t Waiting()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mWaiting - mHanded.size() + mAccepting;
    }

private:
    // Every spare thread has had a turn in the accept within this long: the
    // listener's receive time limit is at most this.
    static constexpr std::chrono::milliseconds kSpareWait{CmdAdapter::kSpareWait};

    // Under mLock.
    size_t Idle() const { return mWaiting + mAccepting; }

    // Under mLock: the attached listener with the fewest threads accepting
    // for it, if any.
    std::shared_ptr<Acceptor> LeastServed() const
    {
        std::shared_ptr<Acceptor> least;
        for (const std::shared_ptr<Acceptor>& acceptor : mAcceptors)
            if (!least || acceptor->mAccepting < least->mAccepting)
                least = acceptor;
        return least;
    }

    // Under mLock.
    void StopAccepting(Turns& turns)
    {
        --turns.acceptFor->mAccepting;
        --mAccepting;
        turns.acceptFor.reset();
    }

    // A new thread for the listener's accept, counted already.
    void StartAccepting(const std::shared_ptr<Acceptor>& acceptor)
    {
        // The thread deletes itself once it has waited long enough.
        auto* thread = new CmdAdapter::CCmdThread(acceptor);
        if (thread->Start(0))
            return;
        UTrace::TraceError("CmdAdapter::newCmdAdapter - Could not start the command thread");
        delete thread;
        std::lock_guard<std::mutex> lock(mLock);
        --acceptor->mAccepting;
        --mAccepting;
    }

    std::mutex mLock;
    // Wakes the threads that wait for a handed connection: one came, or a
    // listener was attached.
    std::condition_variable mArrived;
    // Wakes a detaching listener: a thread left its step.
    std::condition_variable mLeft;
    std::deque<std::unique_ptr<CmdAdapter>> mHanded;
    std::vector<std::shared_ptr<Acceptor>> mAcceptors;
    // The threads waiting for a handed connection.
    size_t mWaiting = 0;
    // The threads counted as accepting, for every listener together.
    size_t mAccepting = 0;
};

}  // namespace

TWXError RouteCommandWithoutRouter(const std::string& request, std::string& reply, const CmdAdapter::PeerUid&)
{
    const TMCmd command(request);
    TMCmd answer(static_cast<TMCmd::ECommands>(command));
    const TWXError result(kTWXDeviceNotAvailable);
    answer["Result"].SetNodeValue64(result.Packed());
    UTrace::TraceCritical("CmdAdapter::ProcessTMCmd - No command router: %s is answered as not available",
                          command.GetCmdName().c_str());
    reply = static_cast<std::string>(answer);
    return result;
}

// ---------------------------------------------------------------- adapter

bool CmdAdapter::newCmdAdapter(std::unique_ptr<NetSocket> socket, EConnectionType type, uint32_t expectedLength,
                               Options options)
{
    const unsigned period = options.timing.startPeriod;
    std::unique_ptr<CmdAdapter> adapter(new CmdAdapter(std::move(socket), type, expectedLength, std::move(options)));
    return Dispatch(std::move(adapter), period);
}

bool CmdAdapter::newConnection(std::unique_ptr<NetSocket> socket, ConnectionHandler handler,
                               std::shared_ptr<ClientConnections> connections, ClientConnections::Ticket ticket,
                               Options options)
{
    const unsigned period = options.timing.startPeriod;
    return Dispatch(
        MakeConnection(std::move(socket), std::move(handler), std::move(connections), ticket, std::move(options)),
        period);
}

std::unique_ptr<CmdAdapter> CmdAdapter::MakeConnection(std::unique_ptr<NetSocket> socket, ConnectionHandler handler,
                                                       std::shared_ptr<ClientConnections> connections,
                                                       ClientConnections::Ticket ticket, Options options)
{
    std::unique_ptr<CmdAdapter> adapter(new CmdAdapter(std::move(socket), kConnectionNone, 0, std::move(options)));
    adapter->mHandler = std::move(handler);
    adapter->mConnections = std::move(connections);
    adapter->mTicket = ticket;
    return adapter;
}

std::shared_ptr<CmdAdapter::Acceptor> CmdAdapter::AttachAcceptor(AcceptStep step)
{
    return CommandThreads::Shared().Attach(std::move(step));
}

void CmdAdapter::KeepAccepting(const std::shared_ptr<Acceptor>& acceptor)
{
    CommandThreads::Shared().KeepAccepting(acceptor);
}

void CmdAdapter::DetachAcceptor(const std::shared_ptr<Acceptor>& acceptor, const std::function<void()>& wake)
{
    CommandThreads::Shared().Detach(acceptor, wake);
}

bool CmdAdapter::Dispatch(std::unique_ptr<CmdAdapter> adapter, unsigned startPeriod)
{
    if (CommandThreads::Shared().Hand(adapter))
        return true;
    // The thread deletes itself, and its adapters with it, once it has
    // waited long enough: it is not touched here after a successful start.
    auto* thread = new CCmdThread(std::move(adapter));
    if (!thread->Start(startPeriod)) {
        UTrace::TraceError("CmdAdapter::newCmdAdapter - Could not start the command thread");
        delete thread;
        return false;
    }
    return true;
}

size_t CmdAdapter::WaitingThreads() { return CommandThreads::Shared().Waiting(); }

CmdAdapter::CmdAdapter(std::unique_ptr<NetSocket> socket, EConnectionType type, uint32_t expectedLength,
                       Options options)
    : mSocket(std::move(socket)), mType(type), mExpectedLength(expectedLength), mOptions(std::move(options))
{
    if (!mOptions.routeCommand)
        mOptions.routeCommand = RouteCommandWithoutRouter;
}

CmdAdapter::~CmdAdapter()
{
    UThread::StUnkillable unkillable;
    CloseConnection();
}

void CmdAdapter::CloseConnection()
{
    // The served connections point at the socket until it has left them.
    if (mConnections) {
        mConnections->Release(mTicket);
        mTicket = ClientConnections::kNoTicket;
    }
    if (mSocket) {
        mSocket->Shutdown(SHUT_RDWR);
        mSocket.reset();
    }
}

void CmdAdapter::Serve()
{
    if (mHandler) {
        mType = mHandler(mSocket, mExpectedLength);
        mHandler = nullptr;
        if (mConnections)
            mConnections->LeftListener(mTicket);
        if (!mSocket)
            mType = kConnectionNone;
    }
    if (mType != kConnectionNone)
        RecvAndProcessCommand();
    CloseConnection();
}

void CmdAdapter::RecvAndProcessCommand()
{
    // The body is read up to the length the header announced (bounded by
    // the listener), never beyond, and its text ends at its first NUL.
    std::string body;
    uint64_t total = 0;
    int error = 0;
    bool textEnded = false;
    char buffer[kReadBufferSize];
    while (total < mExpectedLength) {
        std::memset(buffer, 0, sizeof buffer);
        const uint64_t wanted = std::min<uint64_t>(kReadBufferSize - 1, mExpectedLength - total);
        const uint64_t count = mSocket->RecvWithTimeoutMilliseconds(
            buffer, wanted, true, static_cast<int>(mOptions.timing.bodyWait), &error);
        total += count;
        if (!textEnded) {
            const size_t length = strnlen(buffer, count);
            body.append(buffer, length);
            textEnded = length < count;
        }
        if (error != 0 || count == 0)
            break;
    }

    if (total != 0 && error == 0 && mType == kConnectionTMCmd) {
        // All in: the connection is served now, and is no longer one that
        // may be closed to make room for others.
        if (mConnections)
            mConnections->Serving(mTicket);
        ProcessTMCmd(body);
    } else if (error != 0) {
        UTrace::TraceError("CmdAdapter::RecvAndProcessCommand - Receive of the command failed after %llu of %u "
                           "bytes (error %d).  Closing the connection",
                           static_cast<unsigned long long>(total), mExpectedLength, error);
    }
    CloseConnection();
}

void CmdAdapter::ProcessTMCmd(const std::string& text)
{
    std::string reply;
    // A client that waits for its reply still has its end of the connection
    // established whenever the router asks; one that has closed it already
    // is found as nobody.
    const NetSocket* socket = mSocket.get();
    const PeerUid peerUid = [socket]() -> std::optional<uid_t> {
        if (!socket)
            return std::nullopt;
        return platform::LoopbackPeerUid(socket->GetDescriptor());
    };
    mOptions.routeCommand(text, reply, peerUid);
    SendTMCmdResult(reply);
}

void CmdAdapter::SendTMCmdResult(const std::string& reply)
{
    if (!mSocket)
        return;
    TMSessionHeader header(TMSessionHeader::kOpcodeTMCmdReply, TMSessionHeader::kVersion);
    header.DataLength(static_cast<uint32_t>(reply.size() + 1));
    // The header, the reply and its NUL go out in one send: the client is
    // woken once, for the whole reply. A new connection's send buffer
    // always has room for the header, which therefore goes out whole.
    std::string wire;
    wire.reserve(TMSessionHeader::kWireSize + reply.size() + 1);
    wire.append(reinterpret_cast<const char*>(header.WireBytes()), TMSessionHeader::kWireSize);
    wire.append(reply.c_str(), reply.size() + 1);
    int error = 0;
    mSocket->Send(wire.data(), wire.size(), false, mOptions.timing.replySeconds, &error);
}

// ---------------------------------------------------------------- thread

CmdAdapter::CCmdThread::CCmdThread(std::unique_ptr<CmdAdapter> adapter) : mAdapter(std::move(adapter)) {}

CmdAdapter::CCmdThread::CCmdThread(std::shared_ptr<Acceptor> acceptor)
{
    mTurns.acceptFor = std::move(acceptor);
    mTurns.idle = true;
    mTurns.idleSince = Clock::now();
}

CmdAdapter::CCmdThread::~CCmdThread()
{
    UThread::StUnkillable unkillable;
    EndThread(0);
}

bool CmdAdapter::CCmdThread::Start(unsigned milliseconds) { return UThread::Start(milliseconds, kThreadName, false); }

unsigned CmdAdapter::CCmdThread::HandleTimeoutEvent()
{
    CommandThreads& threads = CommandThreads::Shared();
    for (;;) {
        if (mAdapter) {
            mAdapter->Serve();
            // Closed before the thread waits for the next one.
            mAdapter.reset();
        }
        CommandThreads::Turn turn = threads.Next(mTurns);
        if (turn.adapter) {
            mAdapter = std::move(turn.adapter);
            continue;
        }
        if (!turn.accept)
            break;
        const bool accepted = turn.accept->mStep(mAdapter);
        threads.LeftStep(mTurns, turn.accept, accepted);
    }
    return kExitThread;
}

void CmdAdapter::CCmdThread::DeleteInstance() { delete this; }
