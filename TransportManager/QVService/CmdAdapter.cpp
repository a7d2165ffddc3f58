#include "TransportManager/QVService/CmdAdapter.h"

#include <algorithm>
#include <cstring>

#include "TMShared/TMCmd.h"
#include "TMShared/TMSessionProtocol.h"
#include "platform/PeerCredentials.h"
#include "shared/UTrace.h"

namespace {

// The header goes out whole; the time limit is not applied then.
constexpr int kReplyHeaderSeconds = 60;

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
    // The thread deletes itself, and the adapter with it, once its pass is
    // done: it is not touched here after a successful start.
    auto* thread = new CCmdThread(std::move(adapter));
    if (!thread->Start(period)) {
        UTrace::TraceError("CmdAdapter::newCmdAdapter - Could not start the command thread");
        delete thread;
        return false;
    }
    return true;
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
    auto* thread = new CCmdThread(std::move(adapter));
    if (!thread->Start(period)) {
        UTrace::TraceError("CmdAdapter::newCmdAdapter - Could not start the command thread");
        delete thread;
        return false;
    }
    return true;
}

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
    int error = 0;
    header.Send(mSocket.get(), true, kReplyHeaderSeconds, &error);
    // The reply and its NUL.
    mSocket->Send(reply.c_str(), reply.size() + 1, false, mOptions.timing.replySeconds, &error);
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
    if (mAdapter)
        mAdapter->Serve();
    mAdapter.reset();
    return kExitThread;
}

void CmdAdapter::CCmdThread::DeleteInstance() { delete this; }
