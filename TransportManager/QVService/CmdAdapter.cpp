#include "TransportManager/QVService/CmdAdapter.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "TMShared/TMCmd.h"
#include "TMShared/TMSessionProtocol.h"
#include "platform/PeerCredentials.h"
#include "shared/UTrace.h"

namespace {

// The connections handed to command threads that wait for one. A connection
// is only put here when a waiting thread is there for it: each one queued
// has a waiting thread of its own, which takes it at once.
class CommandThreads {
public:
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

    // The next connection for the calling thread, once its own is done; null
    // when the thread is to end.
    std::unique_ptr<CmdAdapter> Next()
    {
        std::unique_lock<std::mutex> lock(mLock);
        if (mWaiting >= CmdAdapter::kMostWaiting)
            return nullptr;
        ++mWaiting;
        for (;;) {
            const bool arrived = mArrived.wait_for(lock, std::chrono::milliseconds(CmdAdapter::kSpareWait),
                                                   [&] { return !mHanded.empty(); });
            if (arrived) {
                std::unique_ptr<CmdAdapter> next = std::move(mHanded.front());
                mHanded.pop_front();
                --mWaiting;
                return next;
            }
            // Each queued connection has a waiting thread of its own: a
            // thread may only leave while there are more waiting than queued.
            if (mWaiting > CmdAdapter::kSpareThreads || UThread::mGlobalStopEventSignaled.load()) {
                --mWaiting;
                return nullptr;
            }
        }
    }

    size_t Waiting()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mWaiting - mHanded.size();
    }

private:
    std::mutex mLock;
    std::condition_variable mArrived;
    std::deque<std::unique_ptr<CmdAdapter>> mHanded;
    size_t mWaiting = 0;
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
    std::unique_ptr<CmdAdapter> adapter(new CmdAdapter(std::move(socket), kConnectionNone, 0, std::move(options)));
    adapter->mHandler = std::move(handler);
    adapter->mConnections = std::move(connections);
    adapter->mTicket = ticket;
    return Dispatch(std::move(adapter), period);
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

CmdAdapter::CCmdThread::~CCmdThread()
{
    UThread::StUnkillable unkillable;
    EndThread(0);
}

bool CmdAdapter::CCmdThread::Start(unsigned milliseconds) { return UThread::Start(milliseconds, kThreadName, false); }

unsigned CmdAdapter::CCmdThread::HandleTimeoutEvent()
{
    while (mAdapter) {
        mAdapter->Serve();
        // Closed before the thread waits for the next one.
        mAdapter.reset();
        mAdapter = CommandThreads::Shared().Next();
    }
    return kExitThread;
}

void CmdAdapter::CCmdThread::DeleteInstance() { delete this; }
