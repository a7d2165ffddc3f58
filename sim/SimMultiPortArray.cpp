// The network ends of a simulated multi-port array (see SimMultiPortArray.h).
#include "sim/SimMultiPortArray.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "shared/UTrace.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimTransports.h"

namespace sim {

namespace {

// The same magic as the management link's.
const char kMagic[8] = {'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T'};
constexpr uint8_t kVersion = 1;
// A login carries opcode 0, and only a reply with opcode 0x80 and status 0 accepts it.
constexpr uint8_t kOpcodeLogin = 0;
constexpr uint8_t kOpcodeLoginReply = 0x80;
constexpr uint8_t kOpcodeEcho = 10;
// The header carries its payload length twice, at 15 and at 19; CheckLogin notes any difference.
constexpr size_t kLength = 15;
constexpr size_t kRepeatedLength = 19;
constexpr int kSendSeconds = 5;
// How long the heartbeat loop listens before it looks at its script again.
constexpr uint32_t kListenSlice = 20;

// The multi-port record: 310 bytes, the first 8 the signature.
constexpr size_t kRecordSize = 310;
// The name field starts at 13 and is 256 bytes wide. The address count is at 277. From 282 come
// four 6-byte slots, each a 4-byte address and a 2-byte port, ending at 306.
constexpr size_t kName = 13;
constexpr size_t kNameWidth = 256;
constexpr size_t kAddressCount = 277;
constexpr size_t kFirstAddress = 282;
constexpr size_t kAddressSlots = 4;

// A header-only message with the magic, the opcode, version 1 and the status.
std::vector<uint8_t> Header(uint8_t opcode, uint8_t status)
{
    Bytes header(SimMultiPortArray::kHeaderSize);
    header.PutBytes(0, reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
    header.Put8(8, opcode);
    header.Put8(9, kVersion);
    header.Put8(10, status);
    return header.Take();
}

}  // namespace

uint32_t ManagementMessage::Length() const { return Get32(mHeader.data() + kLength); }

uint32_t ManagementMessage::RepeatedLength() const { return Get32(mHeader.data() + kRepeatedLength); }

// The client id is the payload read as text up to its first NUL.
std::string ManagementMessage::ClientID() const { return GetText(mPayload.data(), mPayload.size()); }

// One interface with the given address, one LUN, and a serial built from the product id and unit
// number.
UnitModel SimMultiPortArray::Model(int productId, unsigned unitNumber, uint32_t address)
{
    UnitModel model;
    model.mSerial = UnitModel::MakeSerial(productId, unitNumber);
    model.mName = "SimArray";
    // The second extended LUN list and the echo probe of the data ports.
    model.mFirmware.mFeatures = 0x40800000;
    NetworkInterface& port = model.mNetworkInterfaces.mInterfaces[0];
    // Feature-supported, feature states, address, mask, gateway, two name
    // servers, MTU.
    port.mWords = {3, 3, address, 0xFF000000, 0, 0, 0, 1500};
    port.mName = "00:50:43:00:00:01";
    model.mNetworkInterfaces.mCount = 1;
    model.AddLun(2000000000000ull);
    return model;
}

// Heartbeat connection threads are numbered from 1. The discovery responder builds each call-back
// with CallBackMessage.
SimMultiPortArray::SimMultiPortArray(SimulatedUnit& unit)
    : mUnit(unit),
      mHeartbeatServer(LoopbackServer::Names{"sim::SimMultiPortArray", "tSimArrayHeartbeat",
                                             "tSimArrayHeartbeatConnection", 1},
                       [this](NetSocket& socket, unsigned index) { ServeHeartbeat(socket, index); }),
      mDiscovery("tSimArrayDiscovery", [this] { return CallBackMessage(); })
{
}

SimMultiPortArray::~SimMultiPortArray() { Stop(); }

// The management link starts before the heartbeat server; if the heartbeat server fails, the
// management server is released. StartDiscovery uses the address stored here, so it needs Start
// first.
bool SimMultiPortArray::Start(uint32_t address, uint16_t managementPort, uint16_t heartbeatPort)
{
    if (mManagementServer)
        return false;
    mAddress = address;
    mManagementServer = mUnit.StartManagementLink(address, managementPort,
                                                  [this](NetSocket& socket, unsigned index) {
                                                      return Login(socket, index);
                                                  });
    if (!mManagementServer)
        return false;
    if (!mHeartbeatServer.Start(address, heartbeatPort)) {
        mManagementServer.reset();
        return false;
    }
    return true;
}

bool SimMultiPortArray::StartDiscovery(uint16_t port) { return mDiscovery.Start(mAddress, port); }

// Discovery stops first, because its call-backs read the management port from the server released
// below.
void SimMultiPortArray::Stop()
{
    mDiscovery.Stop();
    mHeartbeatServer.Stop();
    mManagementServer.reset();
    mRecorded.notify_all();
}

// 0 when no management server is running.
uint16_t SimMultiPortArray::ManagementPort() const { return mManagementServer ? mManagementServer->Port() : 0; }

unsigned SimMultiPortArray::ManagementConnections() const
{
    return mManagementServer ? mManagementServer->ConnectionsAccepted() : 0;
}

void SimMultiPortArray::DropConnections()
{
    if (mManagementServer)
        mManagementServer->DropConnections();
    mHeartbeatServer.DropConnections();
}

// ---------------------------------------------------------------------------
// Scripts and records

void SimMultiPortArray::SetLoginReply(const ArrayLoginReply& reply)
{
    std::lock_guard<std::mutex> lock(mLock);
    mLoginReply = reply;
}

void SimMultiPortArray::SetHeartbeatLoginReply(const ArrayLoginReply& reply)
{
    std::lock_guard<std::mutex> lock(mLock);
    mHeartbeatLoginReply = reply;
}

void SimMultiPortArray::SetHeartbeatPeriod(uint32_t milliseconds)
{
    std::lock_guard<std::mutex> lock(mLock);
    mHeartbeatPeriod = milliseconds;
}

// mBeatLock is taken before mLock, the same order the heartbeat loop uses. The loop holds
// mBeatLock from its check of this flag until its heartbeat is counted, so once this returns, no
// heartbeat decided earlier can still go out.
void SimMultiPortArray::StopHeartbeats()
{
    std::lock_guard<std::mutex> beat(mBeatLock);
    std::lock_guard<std::mutex> lock(mLock);
    mHeartbeatsStopped = true;
}

void SimMultiPortArray::ResumeHeartbeats()
{
    std::lock_guard<std::mutex> lock(mLock);
    mHeartbeatsStopped = false;
}

void SimMultiPortArray::SetHeartbeatOpcode(uint8_t opcode)
{
    std::lock_guard<std::mutex> lock(mLock);
    mHeartbeatOpcode = opcode;
}

void SimMultiPortArray::SetEchoStatus(uint8_t status)
{
    std::lock_guard<std::mutex> lock(mLock);
    mEchoStatus = status;
}

void SimMultiPortArray::SetCallBack(const ArrayCallBack& callBack)
{
    std::lock_guard<std::mutex> lock(mLock);
    mCallBack = callBack;
}

std::vector<ManagementMessage> SimMultiPortArray::Messages() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mMessages;
}

// Management logins are recorded with the management port and heartbeat-port messages with the
// heartbeat port, so this separates the two.
std::vector<ManagementMessage> SimMultiPortArray::Messages(uint16_t port) const
{
    std::lock_guard<std::mutex> lock(mLock);
    std::vector<ManagementMessage> selected;
    for (const ManagementMessage& message : mMessages)
        if (message.mPort == port)
            selected.push_back(message);
    return selected;
}

bool SimMultiPortArray::WaitForMessages(size_t count, unsigned milliseconds) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return mMessages.size() >= count; });
}

unsigned SimMultiPortArray::HeartbeatsSent() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mHeartbeats;
}

bool SimMultiPortArray::WaitForHeartbeats(unsigned count, unsigned milliseconds) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return mHeartbeats >= count; });
}

std::vector<std::string> SimMultiPortArray::ProtocolErrors() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mProtocolErrors;
}

// The discovery responder's records are cleared along with these.
void SimMultiPortArray::ClearRecords()
{
    std::lock_guard<std::mutex> lock(mLock);
    mMessages.clear();
    mHeartbeats = 0;
    mProtocolErrors.clear();
    mDiscovery.ClearRecords();
}

// The waiters are woken after the lock is released.
void SimMultiPortArray::Record(const ManagementMessage& message)
{
    {
        std::lock_guard<std::mutex> lock(mLock);
        mMessages.push_back(message);
    }
    mRecorded.notify_all();
}

void SimMultiPortArray::NoteProtocolError(const std::string& text)
{
    UTrace::TraceError("SimMultiPortArray - %s", text.c_str());
    std::lock_guard<std::mutex> lock(mLock);
    mProtocolErrors.push_back(text);
}

// ---------------------------------------------------------------------------
// The call-back

bool SimMultiPortArray::CallBack(uint32_t address, uint16_t port) { return mDiscovery.CallBack(mAddress, address, port); }

// The record is built when the call-back goes out, from a copy of the script. With no scripted
// addresses, the unit's own address fills the first slot; more than four are cut to four. Every
// filled slot carries the management port.
std::vector<uint8_t> SimMultiPortArray::CallBackMessage() const
{
    ArrayCallBack script;
    {
        std::lock_guard<std::mutex> lock(mLock);
        script = mCallBack;
    }
    std::vector<uint32_t> addresses = script.mAddresses;
    if (addresses.empty())
        addresses.push_back(mAddress);
    addresses.resize(std::min(addresses.size(), kAddressSlots));

    Bytes record(kRecordSize);
    record.PutBytes(0, reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
    // The name keeps its terminating NUL inside the field.
    record.PutText(kName, kNameWidth - 1, script.mName.value_or(mUnit.Snapshot().mSerial));
    // A scripted count is written as it stands, even when it differs from the number of slots
    // filled; two addresses with a count of 5 still fill only slots 0 and 1.
    record.Put8(kAddressCount, script.mAddressCount.value_or(static_cast<uint8_t>(addresses.size())));
    for (size_t i = 0; i < addresses.size(); ++i) {
        record.Put32(kFirstAddress + 6 * i, addresses[i]);
        record.Put16(kFirstAddress + 6 * i + 4, ManagementPort());
    }
    return record.Take();
}

// ---------------------------------------------------------------------------
// Logins, heartbeats and echoes

void SimMultiPortArray::CheckLogin(const ManagementMessage& message, bool withNul)
{
    // withNul tells the management-port login from the heartbeat-port one, and sets the label used
    // in the notes.
    const char* port = withNul ? "login" : "heartbeat login";
    if (message.Version() != kVersion)
        NoteProtocolError(std::string(port) + " version " + std::to_string(message.Version()));
    if (message.Status() != 0)
        NoteProtocolError(std::string(port) + " status " + std::to_string(message.Status()));
    if (message.Length() != message.RepeatedLength())
        NoteProtocolError(std::string(port) + " with two different lengths");
    // Bytes 11-14 and 23 onward must be zero; bytes 15-22 hold the two lengths. Only the first
    // nonzero byte is noted.
    for (size_t i = 11; i < kHeaderSize; ++i)
        if ((i < kLength || i >= kRepeatedLength + 4) && message.mHeader[i] != 0) {
            NoteProtocolError(std::string(port) + " header byte " + std::to_string(i) + " is not zero");
            break;
        }
    const std::vector<uint8_t>& id = message.mPayload;
    // nul is the payload size when there is no NUL. "abc\0" gives 3, which is size - 1 and passes
    // the management-login test. A payload that is empty, or that starts with NUL, gives 0 and
    // counts as missing the id.
    const size_t nul = static_cast<size_t>(std::find(id.begin(), id.end(), 0) - id.begin());
    if (withNul) {
        if (id.empty() || nul != id.size() - 1)
            NoteProtocolError("a login whose client id does not end with its only NUL");
    } else if (nul != id.size()) {
        NoteProtocolError("a heartbeat login whose client id holds a NUL");
    }
    if (nul == 0)
        NoteProtocolError(std::string(port) + " without a client id");
}

bool SimMultiPortArray::Reply(NetSocket& socket, uint8_t opcode, uint8_t status)
{
    const std::vector<uint8_t> reply = Header(opcode, status);
    int error = 0;
    return socket.Send(reply.data(), reply.size(), true, kSendSeconds, &error) == reply.size();
}

// Serves as the management link's login hook; false ends the connection before any SCSI request. A
// short header read ends the connection without a record. Malformed headers are recorded before
// they are noted.
bool SimMultiPortArray::Login(NetSocket& socket, unsigned index)
{
    ManagementMessage message;
    message.mPort = ManagementPort();
    message.mConnection = index;
    int error = 0;
    if (socket.Recv(message.mHeader.data(), kHeaderSize, true, 0, &error) != kHeaderSize)
        return false;
    if (std::memcmp(message.mHeader.data(), kMagic, sizeof kMagic) != 0 || message.Opcode() != kOpcodeLogin) {
        Record(message);
        NoteProtocolError("a management connection that does not begin with a login");
        return false;
    }
    const uint32_t length = message.Length();
    // The announced length is checked against kMaxClientID before the payload buffer is sized from
    // it.
    if (length > kMaxClientID) {
        Record(message);
        NoteProtocolError("a login announcing " + std::to_string(length) + " bytes");
        return false;
    }
    message.mPayload.resize(length);
    if (length && socket.Recv(message.mPayload.data(), length, true, 0, &error) != length)
        return false;
    Record(message);
    CheckLogin(message, true);

    ArrayLoginReply reply;
    {
        std::lock_guard<std::mutex> lock(mLock);
        reply = mLoginReply;
    }
    // With mAnswer false no reply is sent and the connection ends.
    if (!reply.mAnswer || !Reply(socket, reply.mOpcode, reply.mStatus))
        return false;
    // A refused login ends the connection; an accepted one goes on to SCSI.
    return reply.mOpcode == kOpcodeLoginReply && reply.mStatus == 0;
}

// One loop per heartbeat connection. Each pass handles the whole messages in pending, sends a
// heartbeat when one is due, and otherwise listens for at most one slice. The logged-in state and
// the next due time are kept per connection.
void SimMultiPortArray::ServeHeartbeat(NetSocket& socket, unsigned index)
{
    using Clock = std::chrono::steady_clock;
    const uint16_t port = HeartbeatPort();
    bool loggedIn = false;
    Clock::time_point next;
    std::vector<uint8_t> pending;
    uint8_t buffer[512];
    while (!mHeartbeatServer.Stopping()) {
        // Every whole message received so far.
        while (pending.size() >= kHeaderSize) {
            ManagementMessage message;
            message.mPort = port;
            message.mConnection = index;
            // The header is copied before the payload is known to be complete. An incomplete
            // message stays in pending and is parsed again once more bytes arrive, so it is
            // recorded only once.
            std::copy(pending.begin(), pending.begin() + kHeaderSize, message.mHeader.begin());
            if (std::memcmp(message.mHeader.data(), kMagic, sizeof kMagic) != 0) {
                Record(message);
                NoteProtocolError("a heartbeat-port header without the magic");
                return;
            }
            const uint32_t length = message.Length();
            if (length > kMaxClientID) {
                Record(message);
                NoteProtocolError("a heartbeat-port message announcing " + std::to_string(length) + " bytes");
                return;
            }
            // A partial payload waits for the next receive.
            if (pending.size() < kHeaderSize + length)
                break;
            message.mPayload.assign(pending.begin() + kHeaderSize, pending.begin() + kHeaderSize + length);
            pending.erase(pending.begin(), pending.begin() + kHeaderSize + length);
            Record(message);

            if (message.Opcode() == kOpcodeLogin) {
                CheckLogin(message, false);
                ArrayLoginReply reply;
                uint32_t period = 0;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    reply = mHeartbeatLoginReply;
                    period = mHeartbeatPeriod;
                }
                // A login left unanswered, or a failed send, ends the connection.
                if (!reply.mAnswer || !Reply(socket, reply.mOpcode, reply.mStatus))
                    return;
                if (reply.mOpcode == kOpcodeLoginReply && reply.mStatus == 0) {
                    loggedIn = true;
                    // The first heartbeat is due one period after the accepted login.
                    next = Clock::now() + std::chrono::milliseconds(period);
                }
            } else if (message.Opcode() == kOpcodeEcho) {
                uint8_t status = 0;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    status = mEchoStatus;
                }
                if (!Reply(socket, kOpcodeEcho, status))
                    return;
            } else {
                // An unknown opcode is noted, and the connection goes on.
                NoteProtocolError("opcode " + std::to_string(message.Opcode()) + " on the heartbeat port");
            }
        }

        uint32_t period = 0;
        bool beating = false;
        const auto now = Clock::now();
        {
            std::unique_lock<std::mutex> beat(mBeatLock);
            uint8_t opcode = 0;
            {
                std::lock_guard<std::mutex> lock(mLock);
                period = mHeartbeatPeriod;
                // Heartbeats start only after an accepted login on this connection, so next has
                // always been set before it is compared.
                beating = loggedIn && !mHeartbeatsStopped;
                opcode = mHeartbeatOpcode;
            }
            if (beating && now >= next) {
                // A heartbeat is a header with the scripted opcode and status 0.
                if (!Reply(socket, opcode, 0))
                    return;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    ++mHeartbeats;
                }
                beat.unlock();
                mRecorded.notify_all();
                // The next beat is timed from this pass's clock reading, not from the previous due
                // time, so late beats do not bunch up. continue returns to the top to parse
                // pending before listening.
                next = now + std::chrono::milliseconds(period);
                continue;
            }
        }

        // Listen until the next heartbeat is due, a slice at a time, so that
        // a script change takes effect at once and a closed connection ends
        // the loop.
        uint32_t wait = kListenSlice;
        if (beating) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            // For example, 7 ms left waits 7, an overdue beat waits 1, and 300 ms left waits the
            // slice of 20.
            wait = static_cast<uint32_t>(std::clamp<long long>(left, 1, kListenSlice));
        }
        int error = 0;
        const uint64_t got = socket.RecvWithTimeoutMilliseconds(buffer, sizeof buffer, false, static_cast<int>(wait),
                                                                &error);
        // A timeout with no bytes is not an error; the loop just goes round again.
        if (got)
            pending.insert(pending.end(), buffer, buffer + got);
        else if (error != ETIMEDOUT)
            return;  // the host closed the connection
    }
}

}  // namespace sim
