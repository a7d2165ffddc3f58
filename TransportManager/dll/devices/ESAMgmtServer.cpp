/*
 * The management object's behaviour. The constructors settle the serial number and the default
 * clock. Login opens a fresh connection to port 5001 and sends a header followed by the
 * NUL-terminated client id; when the reply passes its checks, the socket becomes a new
 * ESASCSISession. Login and Reconnect park a current session in mDeadSessions instead of
 * destroying it, and those sessions live until the destructor. The client id is built once per
 * object from the host name, a process-wide number drawn under a shared lock and a clock-seeded
 * per-object number. The two static probes use sockets of their own and touch no object state.
 */
#include "TransportManager/dll/devices/ESAMgmtServer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "shared/StringConversions.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/netsocket.h"
#include "shared/util.h"

namespace {

// The host name is read into a buffer of this size.
constexpr size_t kHostNameBuffer = 256;

// The default clock of Collaborators: whole seconds since the system clock's epoch, used only as
// the generator seed in GetClientID.
uint64_t SystemSeconds()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::wstring Dotted(uint32_t address) { return TransportManagerCommon::ConvertIPAddressToStr(address); }

// The number shared by every client id of the process, drawn once; its lock
// also keeps the draws of two objects apart.
struct ProcessNumber {
    UThread::CriticalSection lock{"ESAMgmtServer::ProcessNumber"};
    std::optional<int32_t> value;
};

// A function-local static, so the lock and the value are built at first use and shared by every
// object of the process.
ProcessNumber& SharedProcessNumber()
{
    static ProcessNumber number;
    return number;
}

}  // namespace

ESAMgmtServer::ESAMgmtServer(const _NetAddress& address, const _NetServerInfoZarn* record)
    : ESAMgmtServer(address, record, Collaborators())
{
}

ESAMgmtServer::ESAMgmtServer(const _NetAddress& address, const std::string& serialNumber)
    : ESAMgmtServer(address, serialNumber, Collaborators())
{
}

// A null record gives an empty serial number; the record is read only here, so the pointer need
// not outlive the constructor.
ESAMgmtServer::ESAMgmtServer(const _NetAddress& address, const _NetServerInfoZarn* record,
                             Collaborators collaborators)
    : ESAMgmtServer(address, record ? record->Name() : std::string(), std::move(collaborators))
{
}

ESAMgmtServer::ESAMgmtServer(const _NetAddress& address, const std::string& serialNumber,
                             Collaborators collaborators)
    : mAddress(address.mAddress),
      mPort(address.mPort),
      mSerialNumber(serialNumber),
      mCollaborators(std::move(collaborators))
{
    // An empty clock is replaced here, so GetClientID can call mCollaborators.clock without
    // checking it.
    if (!mCollaborators.clock)
        mCollaborators.clock = SystemSeconds;
}

ESAMgmtServer::~ESAMgmtServer()
{
    // The sessions' destructors wait for their exchanges to end.
    UThread::StUnkillable unkillable;
    mSession.reset();
    mDeadSessions.clear();
}

// ---------------------------------------------------------------------------
// Login

TWXError ESAMgmtServer::Login()
{
    StTraceFunction trace("ESAMgmtServer::Login");
    const MgmtLinkLimits& limits = mCollaborators.login;
    // Every login uses a new socket to port 5001, whatever port the object was given; on any
    // failure below the unique_ptr frees it, and the current session is left as it was.
    auto socket = std::make_unique<NetSocket>();
    if (!socket->Connect(mAddress, kMgmtLoginPort, limits.connectSeconds)) {
        UTrace::TraceError("ESAMgmtServer::Login - Connect failed.");
        return TWXError(kTWXFailed);
    }
    socket->SetBlocking();

    // The header, then the id with its NUL, which both lengths count.
    const std::string clientID = GetClientID();
    // The payload counts the terminating NUL: an id of 24 characters gives 25, so the message is
    // 47 + 25 = 72 bytes, and its last byte is the vector's zero fill, since only the 24
    // characters are copied.
    const uint32_t payload = static_cast<uint32_t>(clientID.size() + 1);
    std::vector<uint8_t> message(kMgmtHeaderSize + payload, 0);
    const _NetMgmtHeader header = MakeMgmtHeader(kMgmtOpLogin, payload);
    std::memcpy(message.data(), &header, sizeof header);
    std::memcpy(message.data() + kMgmtHeaderSize, clientID.data(), clientID.size());
    int error = 0;
    if (!SendMgmtBytes(*socket, message.data(), message.size(), limits.sendSeconds, error)) {
        UTrace::TraceError("ESAMgmtServer::Login - Send failed. Error = %d", error);
        return TWXError(kTWXFailed);
    }

    // A reply shorter than a header is a lost link, not a reply to check.
    _NetMgmtHeader reply;
    // The reply checks run in this order: a missing header gives Failed, then a wrong opcode, a
    // wrong signature or a nonzero status each give InvalidArgument.
    if (!ReceiveMgmtHeader(*socket, reply, limits.receiveMilliseconds, error)) {
        UTrace::TraceError("ESAMgmtServer::Login - Failed to recv the login response. Error = %d", error);
        return TWXError(kTWXFailed);
    }
    if (reply.mOpcode != kMgmtOpLoginReply) {
        UTrace::TraceError("ESAMgmtServer::Login - Invalid opcode returned (%d)", reply.mOpcode);
        return TWXError(kTWXInvalidArgument);
    }
    if (!HasMgmtSignature(reply)) {
        UTrace::TraceError("ESAMgmtServer::Login - Invalid signature %s", MgmtSignatureText(reply).c_str());
        return TWXError(kTWXInvalidArgument);
    }
    if (reply.mStatus != 0) {
        UTrace::TraceError("ESAMgmtServer::Login - Login failed with status %d", reply.mStatus);
        return TWXError(kTWXInvalidArgument);
    }

    // A session still current would be in some thread's hands: it is parked,
    // never dropped.
    if (mSession)
        ParkSession();
    // The session takes ownership of the connected socket and uses sessionSeconds for its own
    // exchanges.
    mSession = std::make_unique<ESASCSISession>(std::move(socket), mCollaborators.sessionSeconds);
    return TWXError(kTWXSuccess);
}

// Requires a non-null mSession; afterwards mSession is null, so a following login loop sees no
// current session.
void ESAMgmtServer::ParkSession()
{
    mSession->closeSession();
    mDeadSessions.push_back(std::move(mSession));
}

TWXError ESAMgmtServer::Reconnect(unsigned attempts)
{
    StTraceFunction trace("ESAMgmtServer::Reconnect");
    if (mSession) {
        UTrace::TraceSimple("ESAMgmtServer::Reconnect close current session %p and save it to session dead pool",
                            static_cast<void*>(mSession.get()));
        ParkSession();
    }
    // The loop ends at the first login that sets mSession, and Login's own result is not looked
    // at. With the defaults and attempts 3, a refusing array costs three waits of 100 ms and three
    // logins. With attempts 0 the session is parked and NoConnection returned without any try.
    for (unsigned attempt = 0; attempt < attempts && !mSession; ++attempt) {
        UThread::Sleep(mCollaborators.reconnectWaitMilliseconds);
        Login();
    }
    return TWXError(mSession ? kTWXSuccess : kTWXNoConnection);
}

// Parked sessions were already closed by ParkSession, so only the current one is closed here; it
// is not parked, and GetSession still returns it.
void ESAMgmtServer::CloseAllSessions()
{
    if (mSession)
        mSession->closeSession();
}

// ---------------------------------------------------------------------------
// Identity

std::string ESAMgmtServer::GetClientID()
{
    // Once built, the id never changes for this object, even when the host name or the clock would
    // now give another.
    if (!mClientID.empty())
        return mClientID;

    std::string host = Utils::GetLocalHostName();
    if (host.empty())
        host = kUnknownHostName;
    // A longer name keeps its first 255 characters.
    if (host.size() >= kHostNameBuffer)
        host.resize(kHostNameBuffer - 1);

    // The generator is seeded with the time in seconds for every id, so ids
    // built within one second carry the same object number.
    unsigned long objectNumber = 0;
    int32_t processNumber = 0;
    {
        ProcessNumber& shared = SharedProcessNumber();
        UThread::Locker lock(shared.lock);
        // The generator is made inside the lock, so both draws come from one seed. Seeded with 1,
        // the first draw is 48271 and the second 182605794. Every draw is below 2147483647, so it
        // fits int32_t without going negative.
        std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(mCollaborators.clock()));
        objectNumber = generator();
        // Only the first object of the process draws a second number; later objects take the
        // stored value, whatever their own seed.
        if (!shared.value)
            shared.value = static_cast<int32_t>(generator());
        processNumber = *shared.value;
    }
    char numbers[48];
    // With host "srv", process number 182605794 and object number 48271, this gives
    // "srv182605794.0000048271": no separator follows the host, and the object number is
    // zero-padded to 10 digits.
    std::snprintf(numbers, sizeof numbers, "%d.%010lu", processNumber, objectNumber);
    mClientID = host + numbers;
    return mClientID;
}

std::wstring ESAMgmtServer::GetSerialNumber() const { return toWideString(mSerialNumber); }

std::wstring ESAMgmtServer::GetIPAddressStr() const { return Dotted(mAddress); }

// ---------------------------------------------------------------------------
// Probes

TWXError ESAMgmtServer::CheckConnection(const _NetAddress& address, int timeoutSeconds)
{
    // Only connects: no message is sent, and the socket is shut down both ways before its
    // destructor runs.
    const std::wstring dotted = Dotted(address.mAddress);
    NetSocket socket;
    if (!socket.Connect(address.mAddress, kMgmtLoginPort, timeoutSeconds)) {
        UTrace::TraceError("ESAMgmtServer::CheckConnection - No SCSI connection for %ls.", dotted.c_str());
        return TWXError(kTWXNoConnection);
    }
    socket.Shutdown(SHUT_RDWR);
    UTrace::TraceSimple("ESAMgmtServer::CheckConnection - SCSI connection found for %ls.", dotted.c_str());
    return TWXError(kTWXSuccess);
}

TWXError ESAMgmtServer::CheckSCSIConnection(const _NetAddress& address, int timeoutSeconds, int sendSeconds,
                                            int receiveMilliseconds)
{
    const std::wstring dotted = Dotted(address.mAddress);
    // Closed on every path by its destructor.
    NetSocket socket;
    if (!socket.Connect(address.mAddress, kMgmtHeartbeatPort, timeoutSeconds)) {
        UTrace::TraceError("ESAMgmtServer::CheckSCSIConnection() - No SCSI connection for %ls.", dotted.c_str());
        return TWXError(kTWXNoConnection);
    }

    // A header-only echo with payload length 0; the reply is read as one header, and nothing after
    // it is read.
    const _NetMgmtHeader echo = MakeMgmtHeader(kMgmtOpEcho, 0);
    int error = 0;
    if (!SendMgmtBytes(socket, &echo, sizeof echo, sendSeconds, error)) {
        UTrace::TraceError("ESAMgmtServer::CheckSCSIConnection() - Send failed, no SCSI connection for %ls.",
                           dotted.c_str());
        return TWXError(kTWXNoConnection);
    }
    _NetMgmtHeader reply;
    if (!ReceiveMgmtHeader(socket, reply, receiveMilliseconds, error)) {
        UTrace::TraceError(
            "ESAMgmtServer::CheckSCSIConnection() - Failed to recv the handshake response from %ls. Error = %d",
            dotted.c_str(), error);
        return TWXError(kTWXNoConnection);
    }
    // Each failure of this probe, whether of connect, send, receive, opcode or signature, is
    // reported as NoConnection, unlike Login's split between Failed and InvalidArgument.
    if (reply.mOpcode != kMgmtOpEcho) {
        UTrace::TraceError("ESAMgmtServer::CheckSCSIConnection() - Invalid opcode returned (%d)  from %ls.",
                           reply.mOpcode, dotted.c_str());
        return TWXError(kTWXNoConnection);
    }
    if (!HasMgmtSignature(reply)) {
        UTrace::TraceError("ESAMgmtServer::CheckSCSIConnection() - Invalid signature %s from %ls.",
                           MgmtSignatureText(reply).c_str(), dotted.c_str());
        return TWXError(kTWXNoConnection);
    }
    // The echo's status is not the array's answer to anything: not looked at.
    UTrace::TraceSimple("ESAMgmtServer::CheckSCSIConnection() - SCSI connection found for %ls.", dotted.c_str());
    return TWXError(kTWXSuccess);
}
