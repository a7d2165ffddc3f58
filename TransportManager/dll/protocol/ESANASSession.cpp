// The NAS command link: connection and login, the heartbeat thread, command,
// sled command and TMCmd exchanges, and the challenge-response login check.
// The NAS operations built on these exchanges are in ESANASOperations.cpp.
#include "TransportManager/dll/protocol/ESANASSession.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "TransportManager/dll/protocol/SessionPeers.h"
#include "shared/StringConversions.h"
#include "shared/UCrypto.h"
#include "shared/UTrace.h"
#include "shared/util.h"

// A socket that would block reports EAGAIN; on Linux EWOULDBLOCK is the same value.
static_assert(EAGAIN == EWOULDBLOCK);

using TransportManagerCommon::htonlx;
using TransportManagerCommon::ntohlx;

namespace {

// The name given to the heartbeat thread when it starts.
constexpr const char kThreadName[] = "tESANASSession";
// The login payload holds two id fields: a short one of 20 bytes at its start and a long one of
// 200 bytes right after. Each copy of the id is cut to leave its field's last byte zero.
constexpr uint32_t kLoginShortID = 20;   // 19 characters and a NUL
constexpr uint32_t kLoginLongID = 200;   // 199 characters and a NUL
// Status of the authenticate answer that carries a challenge.
constexpr uint8_t kStatusChallenge = 8;
// Status placed on the header of the challenge response.
constexpr uint8_t kStatusChallengeResponse = 1;
// The 16-byte key is made of 9 id characters starting at index 3, then 7 challenge bytes starting
// at index 2 (9 + 7 = 16).
constexpr size_t kKeySize = 16;
constexpr size_t kKeyIDStart = 3;
constexpr size_t kKeyIDCharacters = 9;
constexpr size_t kKeyChallengeStart = 2;
constexpr size_t kKeyChallengeBytes = 7;
// The first byte of a type-1 response body: the challenge type it answers.
constexpr uint8_t kEncryptedResponseMark = 1;

// Gives null when there are no services or the id is empty. mDevice then stays null, and the first
// heartbeat tick ends the thread.
ESANASDeviceInterface* LookUpDevice(SessionPeers* services, const std::wstring& id)
{
    if (!services || id.empty())
        return nullptr;
    return services->getESANASDevice(id);
}

}  // namespace

// ---------------------------------------------------------------------------
// The heartbeat thread

ESANASSession::NASHeartbeatThread::~NASHeartbeatThread() { EndThread(2000); }

// Runs at each period; it returns either the next timeout or kExitThread.
unsigned ESANASSession::NASHeartbeatThread::HandleTimeoutEvent() { return mSession->DoTimeoutEvent(); }

// A failed first connect does not stop the thread. Initialize always returns true, and the
// reconnect in DoTimeoutEvent takes over at the next tick.
bool ESANASSession::NASHeartbeatThread::Initialize()
{
    if (!mSession->ConnectToDevice())
        UTrace::TraceSimple(
            "ESANASSession::NASHeartbeatThread::Initialize - Failed to connect to the device, but starting the "
            "heartbeat thread anyway");
    return true;
}

bool ESANASSession::NASHeartbeatThread::Finalize()
{
    StTraceFunction trace("ESANASSession::Finalize");
    return true;
}

// ---------------------------------------------------------------------------
// Construction and the session slots

ESANASSession::ESANASSession(ESANASLUNInterface* lun, const _NetAddress& commandAddress, bool pingSupport,
                             SessionPeers* peers)
    : ESANASSession(lun, commandAddress, pingSupport, Timing(), peers)
{
}

// mID stays empty when lun is null. The device is looked up once, here, and not looked up again.
ESANASSession::ESANASSession(ESANASLUNInterface* lun, const _NetAddress& commandAddress, bool pingSupport,
                             const Timing& timing, SessionPeers* peers)
    : mThread(std::make_unique<NASHeartbeatThread>(this)),
      mCommandAddress(commandAddress),
      mLock(nullptr),
      mPingSupport(pingSupport),
      mTiming(timing),
      mPeers(peers)
{
    if (lun)
        mID = lun->getLUNID();
    mDevice = LookUpDevice(mPeers, mID);
}

ESANASSession::~ESANASSession()
{
    closeSession();
    mThread.reset();
}

// Only starts the thread; the connection is made on the thread in Initialize, so true does not
// mean the session is connected.
bool ESANASSession::openSession() { return mThread->Start(mTiming.mPeriod, kThreadName, false); }

// Always returns true.
bool ESANASSession::closeSession()
{
    // No lock: shutting the socket is how a blocked exchange is released.
    mSocket.Shutdown(SHUT_RDWR);
    mThread->EndThread(mTiming.mEndThreadWait);
    // A closed session is not connected: a later open logs in afresh.
    mConnected.store(false);
    return true;
}

// Since closeSession always succeeds, this amounts to a close followed by openSession.
bool ESANASSession::restartSession()
{
    if (!closeSession())
        return false;
    return openSession();
}

// ---------------------------------------------------------------------------
// Socket calls of one exchange

int ESANASSession::SendSeconds() const
{
    // The socket counts sends in whole seconds.
    return static_cast<int>(std::max(1u, (mTiming.mReplyLimit + 999) / 1000));
}

// error is reset first. A zero length succeeds without touching the socket. A short send with no
// error code, or with EAGAIN, is reported as ETIMEDOUT, so callers see a single time-out code.
bool ESANASSession::SendAll(const void* data, uint64_t length, int& error)
{
    error = 0;
    if (length == 0)
        return true;
    const uint64_t sent = mSocket.Send(data, length, false, SendSeconds(), &error);
    if (sent == length)
        return true;
    if (error == 0 || error == EAGAIN || error == EWOULDBLOCK)
        error = ETIMEDOUT;
    return false;
}

// All parts go out in one send and the result is the number of parts wholly sent. For example,
// with parts of 10, 5 and 8 bytes and 12 bytes sent, part 0 is complete and 2 bytes are left over
// for part 1, so the result is 1. An empty message counts as wholly sent.
size_t ESANASSession::SendParts(std::initializer_list<Part> parts, int& error)
{
    std::vector<uint8_t> message;
    for (const Part& part : parts)
        if (part.mLength)
            message.insert(message.end(), static_cast<const uint8_t*>(part.mData),
                           static_cast<const uint8_t*>(part.mData) + part.mLength);
    error = 0;
    uint64_t sent = message.empty() ? 0 : mSocket.Send(message.data(), message.size(), false, SendSeconds(), &error);
    // The joined copy is zeroed once it is sent, since it can hold the encrypted login answer.
    std::fill(message.begin(), message.end(), 0);
    if (sent == message.size())
        return parts.size();
    if (error == 0 || error == EAGAIN || error == EWOULDBLOCK)
        error = ETIMEDOUT;
    size_t index = 0;
    for (const Part& part : parts) {
        if (sent < part.mLength || (part.mLength == 0 && sent == 0))
            return index;
        sent -= part.mLength;
        ++index;
    }
    return index;
}

// Waits for the whole length within mReplyLimit milliseconds. Errors other than a time-out leave
// the link to the caller.
bool ESANASSession::ReceiveAll(void* buffer, uint64_t length, int& error)
{
    error = 0;
    if (length == 0)
        return true;
    const uint64_t received =
        mSocket.RecvWithTimeoutMilliseconds(buffer, length, true, static_cast<int>(mTiming.mReplyLimit), &error);
    if (received == length)
        return true;
    if (error == 0 || error == EAGAIN || error == EWOULDBLOCK)
        error = ETIMEDOUT;
    if (error == ETIMEDOUT) {
        // The unit kept its answer for the whole limit: whatever it sends
        // later would be taken for the answer to the next request.
        UTrace::TraceCritical(L"ESANASSession - no reply from %ls within %u ms; giving the link up", mID.c_str(),
                              mTiming.mReplyLimit);
        GiveUpLink();
    }
    return false;
}

// The header is zeroed first, so a partial read never leaves old bytes behind. A missing tag or an
// oversized announcement gives up the link, because what follows cannot be found again.
bool ESANASSession::ReceiveHeader(_NetTMHeader& header, int& error)
{
    std::memset(&header, 0, sizeof header);
    if (!ReceiveAll(&header, sizeof header, error))
        return false;
    if (!HasNetTMTag(header)) {
        UTrace::TraceCritical(L"ESANASSession - reply without the link tag from %ls; giving the link up",
                              mID.c_str());
        GiveUpLink();
        return false;
    }
    if (GetPayloadLength(header) > kMaxPayload) {
        UTrace::TraceCritical(L"ESANASSession - reply from %ls announces %u bytes; giving the link up",
                              mID.c_str(), GetPayloadLength(header));
        GiveUpLink();
        return false;
    }
    return true;
}

// payload is reset first, so on failure the caller never holds a stale reply. A zero length gives
// no buffer and returns true, and the buffer is zeroed before it is read into.
bool ESANASSession::ReceivePayload(const _NetTMHeader& header, std::unique_ptr<Buffer>& payload, int& error)
{
    payload.reset();
    const uint32_t length = GetPayloadLength(header);
    if (length == 0)
        return true;
    auto buffer = std::make_unique<Buffer>();
    if (!buffer->allocate(length))
        return false;
    std::memset(buffer->get(), 0, length);
    if (!ReceiveAll(buffer->get(), length, error))
        return false;
    payload = std::move(buffer);
    return true;
}

// Reads the unwanted bytes in pieces of up to 4096 and stops at the first failure.
bool ESANASSession::Discard(uint64_t length, int& error)
{
    uint8_t scratch[4096];
    while (length > 0) {
        const uint64_t piece = std::min<uint64_t>(length, sizeof scratch);
        if (!ReceiveAll(scratch, piece, error))
            return false;
        length -= piece;
    }
    return true;
}

// Marks the session disconnected and shuts the socket, which releases any blocked exchange. The
// next heartbeat tick then reconnects unless the device is disabled or stopped.
void ESANASSession::GiveUpLink()
{
    mConnected.store(false);
    mSocket.Shutdown(SHUT_RDWR);
}

// Counts ETIMEDOUT as a loss of the link, along with the socket errors listed.
bool ESANASSession::IsLinkLoss(int error)
{
    return error == EINTR || error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

// ---------------------------------------------------------------------------
// Connection, login, heartbeat and ping

bool ESANASSession::ConnectToDevice()
{
    // An already connected session returns at once without taking the lock. mConnecting lets
    // sendCommand, sendTMCmd and authenticate go through during the login, and stops the heartbeat
    // tick from reconnecting in parallel.
    if (mConnected.load()) {
        UTrace::TraceSimple("ESANASSession::ConnectToDevice() - already connected");
        return true;
    }
    ExchangeLock lock(*this);
    mConnecting.store(true);

    // Every failure after the connect clears mConnecting and shuts the socket.
    auto fail = [&](const char* text) {
        UTrace::TraceError("%s", text);
        mConnecting.store(false);
        mSocket.Shutdown(SHUT_RDWR);
        return false;
    };

    // A failed connect clears mConnecting but does not shut the socket.
    if (!mSocket.Connect(mCommandAddress.mAddress, mCommandAddress.mPort, mTiming.mConnectSeconds)) {
        UTrace::TraceError("ESANASSession::Login failed to connect to (0x%x : %d)\n", mCommandAddress.mAddress,
                           mCommandAddress.mPort);
        mConnecting.store(false);
        return false;
    }

    // The login is zero-filled: the header, then kLoginPayloadSize bytes holding the two id
    // fields.
    uint8_t login[sizeof(_NetTMHeader) + kLoginPayloadSize] = {};
    PackHeader(reinterpret_cast<_NetTMHeader*>(login), kNetTMLogin, kLoginPayloadSize);
    const std::string id = toNarrowString(mID);
    std::memcpy(login + sizeof(_NetTMHeader), id.data(), std::min<size_t>(id.size(), kLoginShortID - 1));
    std::memcpy(login + sizeof(_NetTMHeader) + kLoginShortID, id.data(),
                std::min<size_t>(id.size(), kLoginLongID - 1));
    int error = 0;
    if (!SendAll(login, sizeof login, error))
        return fail("ESANASSession::Login failed to send login\n");

    _NetTMHeader reply{};
    // The answer is read directly rather than through ReceiveAll, so a time-out here does not call
    // GiveUpLink; fail shuts the socket instead.
    const uint64_t received = mSocket.RecvWithTimeoutMilliseconds(&reply, sizeof reply, false,
                                                                  static_cast<int>(mTiming.mReplyLimit), &error);
    if (received != sizeof reply)
        return fail("ESANASSession::Login failed to receive login response\n");
    // The answer must carry the tag, be of the login-reply type and have status 0.
    if (!HasNetTMTag(reply) || reply.mType != kNetTMLoginReply || reply.mStatus != 0)
        return fail("ESANASSession::Login got bad login response\n");

    mConnected.store(true);
    mConnecting.store(false);
    return true;
}

unsigned ESANASSession::DoTimeoutEvent()
{
    if (!mDevice || !mDevice->isConnected())
        return UThread::kExitThread;
    if (mPingSupport)
        pingDevice();
    else
        sendHeartbeat();
    // A session being closed must not reconnect (nor let go of the device)
    // behind its owner's back.
    if (UThread::mGlobalStopEventSignaled.load() || mThread->IsAborted())
        return UThread::kExitThread;
    // A reconnect is tried only when the session is disconnected, no login is in progress, and the
    // device is neither disabled nor stopped.
    if (!mConnected.load() && !mConnecting.load() && !mDevice->IsDisabledOrStopped()) {
        UTrace::TraceSimple(L"ESANASSession::HandleTimeoutEvent() - command connection lost for %ls, reconnecting",
                            mID.c_str());
        // The old socket is shut before a new connect is made.
        mSocket.Shutdown(SHUT_RDWR);
        if (ConnectToDevice()) {
            UTrace::TraceSimple(L"ESANASSession::HandleTimeoutEvent() - recconnect succeeded for %ls", mID.c_str());
        } else {
            UTrace::TraceCritical(L"ESANASSession::HandleTimeoutEvent() - recconnect failed for %ls, removing device",
                                  mID.c_str());
            // A failed reconnect disconnects the device and ends the thread.
            mDevice->disconnect();
            return UThread::kExitThread;
        }
    }
    return mThread->GetTimeout();
}

// Sends a header only and reads no answer. A failed send marks the session disconnected, and a
// fatal error is traced as well.
bool ESANASSession::sendHeartbeat()
{
    int error = 0;
    bool sent = false;
    {
        ExchangeLock lock(*this);
        _NetTMHeader header{};
        PackHeader(&header, kNetTMHeartbeat, 0);
        sent = SendAll(&header, sizeof header, error);
        if (!sent)
            mConnected.store(false);
    }
    if (NetSocket::IsFatalError(error)) {
        UTrace::TraceError(L"ESANASSession::sendHeartbeat: device %ls got network error %d", mID.c_str(), error);
        mConnected.store(false);
        return false;
    }
    return sent;
}

// The lock is held from the send through every wait, so no other exchange can take the ping's
// answer.
bool ESANASSession::pingDevice()
{
    ExchangeLock lock(*this);
    _NetTMHeader header{};
    PackHeader(&header, kNetTMPing, 0);
    int error = 0;
    if (!SendAll(&header, sizeof header, error)) {
        UTrace::TraceError("ESANASSession::pingDevice() - Error sending ping (error = %d)", error);
        mConnected.store(false);
        return false;
    }

    _NetTMHeader reply{};
    uint64_t received = 0;
    // At least one attempt is made even when mPingAttempts is 0. For example, 3 attempts of wait W
    // wait up to 3W in all when nothing arrives.
    for (unsigned attempt = 0; attempt < std::max(1u, mTiming.mPingAttempts); ++attempt) {
        received = mSocket.RecvWithTimeoutMilliseconds(&reply, sizeof reply, true,
                                                       static_cast<int>(mTiming.mPingWait), &error);
        // Only a wait that passed with nothing at all is waited again.
        if (received != 0 || (error != EAGAIN && error != ETIMEDOUT))
            break;
    }
    bool good = false;
    // A partial header counts as a failed ping, just as a missing tag or a wrong type does.
    if (received != sizeof reply)
        UTrace::TraceError("ESANASSession::pingDevice() - Only %d bytes were read", static_cast<int>(received));
    else if (!HasNetTMTag(reply))
        UTrace::TraceError("ESANASSession::pingDevice() - header signature doesn't match");
    else if (reply.mType != kNetTMPingReply)
        UTrace::TraceError("ESANASSession::pingDevice() - invalid op-code");
    else
        good = true;
    if (!good) {
        mConnected.store(false);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Command, sled command and TMCmd exchanges

TWXError ESANASSession::sendCommand(uint8_t type, uint8_t code, const std::string& id, uint8_t& status,
                                    const Buffer* data, std::unique_ptr<Buffer>* reply)
{
    // Allowed while a login is in progress as well as once connected.
    if (!mConnected.load() && !mConnecting.load()) {
        UTrace::TraceError("ESANASSession::sendCommand() - Not connected");
        return TWXError(kTWXNoConnection);
    }
    // Any other type is refused with status 4 and nothing is sent.
    if (type != kNetTMESACommand && type != kNetTMSledCommand) {
        status = 4;
        return TWXError(kTWXFailed);
    }

    // The ESA body is the code followed by the id, cut so that the body's last byte stays zero.
    // The sled body is the code alone.
    std::vector<uint8_t> body(type == kNetTMESACommand ? kESABodySize : 1, 0);
    body[0] = code;
    if (type == kNetTMESACommand)
        std::memcpy(body.data() + 1, id.data(), std::min<size_t>(id.size(), kESABodySize - 2));
    // A data buffer whose get() is null counts as no data.
    const uint32_t dataLength = data && data->get() ? data->mSize : 0;

    _NetTMHeader header{};
    PackHeader(&header, type, static_cast<uint32_t>(body.size()) + dataLength);

    int error = 0;
    bool done = false;
    _NetTMHeader answer{};
    std::unique_ptr<Buffer> payload;
    {
        ExchangeLock lock(*this);
        // The exchange counts only when all three parts went out; each later step runs only if the
        // one before it succeeded.
        done = SendParts({{&header, sizeof header}, {body.data(), body.size()},
                          {dataLength ? data->get() : nullptr, dataLength}},
                         error) == 3 &&
               ReceiveHeader(answer, error) && ReceivePayload(answer, payload, error);
    }
    // On failure status keeps its value, and mConnected is cleared only for link-loss errors.
    if (!done) {
        if (IsLinkLoss(error)) {
            UTrace::TraceError("ESANASSession::sendESACommand got network error %d\n", error);
            mConnected.store(false);
        }
        return TWXError(kTWXFailed);
    }
    // Success here means only that the exchange completed; the caller judges the status.
    status = answer.mStatus;
    if (reply)
        *reply = std::move(payload);
    return TWXError(kTWXSuccess);
}

// true means only that the exchange completed; the caller must still check status.
bool ESANASSession::sendSledCommand(uint8_t code, uint8_t& status, const Buffer* data,
                                    std::unique_ptr<Buffer>* reply)
{
    return sendCommand(kNetTMSledCommand, code, std::string(), status, data, reply).IsSuccess();
}

// The XML goes out with its NUL. status is zeroed first, and it is left at zero on every early
// return.
TWXError ESANASSession::sendTMCmd(const std::string& xml, std::string& reply, uint32_t& status, bool noWait)
{
    status = 0;
    if (!mConnected.load() && !mConnecting.load()) {
        UTrace::TraceError("ESANASSession::sendTMCmd - Not connected");
        return TWXError(kTWXNoConnection);
    }
    const uint32_t length = static_cast<uint32_t>(xml.size()) + 1;
    _NetTMHeader header{};
    PackHeader(&header, kNetTMTMCmd, length);

    int error = 0;
    bool done = false;
    _NetTMHeader answer{};
    std::unique_ptr<Buffer> payload;
    {
        ExchangeLock lock(*this);
        done = SendParts({{&header, sizeof header}, {xml.c_str(), length}}, error) == 2;
        // With noWait the call returns right after the send, and reply is left as it was.
        if (done && noWait)
            return TWXError(kTWXSuccess);
        done = done && ReceiveHeader(answer, error) && ReceivePayload(answer, payload, error);
    }
    if (!done) {
        if (IsLinkLoss(error)) {
            UTrace::TraceError("ESANASSession::sendTMCmd got network error %d", error);
            mConnected.store(false);
        }
        return TWXError(kTWXFailed);
    }
    // reply takes the text up to the first NUL; no payload clears it.
    if (payload) {
        const char* text = reinterpret_cast<const char*>(payload->get());
        reply.assign(text, strnlen(text, payload->mSize));
    } else {
        reply.clear();
    }
    status = answer.mStatus;
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------------------
// The login check

TWXError ESANASSession::authenticate(const std::string& login)
{
    // An empty login is refused before any exchange.
    if (login.empty())
        return TWXError(kTWXInvalidArgument);
    if (!mConnected.load() && !mConnecting.load()) {
        UTrace::TraceError("ESANASSession::authenticate() - Not connected");
        return TWXError(kTWXNoConnection);
    }

    int error = 0;
    const char* failure = nullptr;
    uint32_t result = 0;
    {
        ExchangeLock lock(*this);
        auto run = [&]() -> const char* {
            _NetTMHeader header{};
            // The sled authenticate command is a single byte of body.
            PackHeader(&header, kNetTMSledCommand, 1);
            const uint8_t sled = kSledAuthenticate;
            switch (SendParts({{&header, sizeof header}, {&sled, 1}}, error)) {
            case 0:
                return "ESANASSession::authenticate cannot send header\n";
            case 1:
                return "ESANASSession::authenticate cannot send Sled command\n";
            default:
                break;
            }

            _NetTMHeader answer{};
            if (!ReceiveAll(&answer, sizeof answer, error))
                return "ESANASSession::authenticate cannot receive response header\n";
            // The announced length must lie between kChallengeSize and kMaxChallengeSize,
            // inclusive.
            const uint32_t announced = GetPayloadLength(answer);
            if (!HasNetTMTag(answer) || answer.mStatus != kStatusChallenge || announced < kChallengeSize ||
                announced > kMaxChallengeSize) {
                // What follows such an answer cannot be found again.
                GiveUpLink();
                return "ESANASSession::authenticate got bad response header\n";
            }
            uint8_t challenge[kChallengeSize] = {};
            if (!ReceiveAll(challenge, sizeof challenge, error))
                return "ESANASSession::authenticate cannot receive challenge\n";
            if (announced > sizeof challenge) {
                // Only a challenge of exactly this size is taken; the rest is
                // read off so that the link stays in step.
                Discard(announced - sizeof challenge, error);
                return "ESANASSession::authenticate got bad response\n";
            }

            std::vector<uint8_t> body;
            // The first challenge byte is the version and the second is the type. Type 0 is
            // answered with the login as it is, followed by a NUL.
            const uint8_t version = challenge[0];
            const uint8_t type = challenge[1];
            if (version >= 2) {
                UTrace::TraceError("ESANASSession::authenticate unsupported challenge version %d\n", version);
            } else if (type == 0) {
                body.assign(login.begin(), login.end());
                body.push_back(0);
            } else if (type == 1) {
                // The key is made for this challenge and kept nowhere: nine
                // characters of the unit's id from its fourth on (zeros where
                // the id is shorter), then challenge bytes 2 to 8.
                uint8_t key[kKeySize] = {};
                const std::string id = toNarrowString(mID);
                for (size_t i = 0; i < kKeyIDCharacters && kKeyIDStart + i < id.size(); ++i)
                    key[i] = static_cast<uint8_t>(id[kKeyIDStart + i]);
                std::memcpy(key + kKeyIDCharacters, challenge + kKeyChallengeStart, kKeyChallengeBytes);
                std::string encoded;
                const bool encrypted = UCrypto::EncryptAndEncode(login, key, sizeof key, encoded);
                std::memset(key, 0, sizeof key);
                if (!encrypted)
                    return "ESANASSession::authenticate cannot send challenge response\n";
                // The body is the mark byte, a 4-byte length in network order that counts the NUL,
                // the encoded text, and the NUL. For example, 24 encoded characters give a 30-byte
                // body with 25 in its length field.
                body.resize(1 + 4 + encoded.size() + 1, 0);
                body[0] = kEncryptedResponseMark;
                htonlx(static_cast<uint32_t>(encoded.size() + 1), body.data() + 1);
                std::memcpy(body.data() + 5, encoded.data(), encoded.size());
            } else {
                // Nothing that the unit could check would go out.
                UTrace::TraceError("ESANASSession::authenticate unsupported challenge type %d\n", type);
                // An empty text means the failure is already traced, so it is not traced a second
                // time below.
                return "";
            }

            _NetTMHeader response{};
            PackHeader(&response, kNetTMChallengeResponse, static_cast<uint32_t>(body.size()));
            response.mStatus = kStatusChallengeResponse;
            const size_t sent = SendParts({{&response, sizeof response}, {body.data(), body.size()}}, error);
            // The body is zeroed once it is sent, since it holds the login or its encrypted form.
            std::fill(body.begin(), body.end(), 0);
            if (sent == 0)
                return "ESANASSession::authenticate cannot send header for challenge response\n";
            if (sent == 1)
                return "ESANASSession::authenticate cannot send challenge response\n";

            _NetTMHeader outcome{};
            if (!ReceiveHeader(outcome, error))
                return "ESANASSession::authenticate cannot receive auth response header\n";
            std::unique_ptr<Buffer> payload;
            if (!ReceivePayload(outcome, payload, error))
                return "ESANASSession::authenticate cannot receive auth response\n";
            // A reply shorter than 4 bytes fails with its own trace, which is why an empty text is
            // returned.
            if (GetPayloadLength(outcome) < 4) {
                UTrace::TraceError("ESANASSession::authenticate got bad auth response length %d\n",
                                   static_cast<int>(GetPayloadLength(outcome)));
                return "";
            }
            if (outcome.mStatus != 0)
                return "ESANASSession::authenticate got bad response\n";
            // The outcome code is the first 4 payload bytes, in network order.
            result = ntohlx(payload->get());
            return nullptr;
        };
        failure = run();
    }

    // A network error or a time-out overrides any other failure: the session is marked
    // disconnected and the device is reported as not available.
    if (NetSocket::IsFatalError(error) || error == ETIMEDOUT) {
        mConnected.store(false);
        UTrace::TraceError("ESANASSession::authenticate got network error %d\n", error);
        return TWXError(kTWXDeviceNotAvailable);
    }
    if (failure) {
        if (*failure)
            UTrace::TraceError("%s", failure);
        return TWXError(kTWXFailed);
    }
    // 0 is success; 1, 2, 3 and 5 mean a bad user name or password; 4 means the device is not
    // available. Any other code is passed through as a TWXError.
    switch (result) {
    case 0:
        return TWXError(kTWXSuccess);
    case 1:
    case 2:
    case 3:
    case 5:
        return TWXError(kTWXInvalidUserNameOrPassword);
    case 4:
        return TWXError(kTWXDeviceNotAvailable);
    default:
        return TWXError(result);
    }
}

TWXError ESANASSession::logout()
{
    // Preset so that a failed exchange, which leaves status as it was, never reads as success.
    uint8_t status = 255;
    if (sendSledCommand(kSledLogout, status) && status == 0)
        return TWXError(kTWXSuccess);
    return TWXError(kTWXFailed);
}
