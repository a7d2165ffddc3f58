// The unit's end of the management link. Request header (47 bytes, numbers
// big-endian): "ZARNMGMT", 3 (SCSI command), 1, 0, 0, direction (1 data-out
// or no data, 2 data-in), 2 zero bytes, data-out length at 15, data-in
// buffer size at 19, 4 zero bytes, sense size at 27, the CDB at 31 (16
// bytes). The reply header carries the magic, the transport status at 10,
// the SCSI status at 11 (2 = check condition), the bytes that follow at 15
// (sense and data) and the sense bytes among them at 27.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/UTrace.h"
#include "sim/SimBytes.h"
#include "sim/SimTransports.h"
#include "sim/SimUnitEngine.h"

namespace sim {

namespace {

const char kMagic[8] = {'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T'};
constexpr uint8_t kCommandSCSI = 3;
constexpr uint8_t kCommandVersion = 1;
constexpr uint8_t kDirectionOut = 1;
constexpr uint8_t kDirectionIn = 2;
constexpr uint8_t kCheckCondition = 2;
constexpr size_t kTransportStatus = 10;
constexpr size_t kSCSIStatus = 11;
constexpr size_t kDirection = 12;
constexpr size_t kOutLength = 15;
constexpr size_t kInLength = 19;
constexpr size_t kSenseLength = 27;
constexpr size_t kCDB = 31;
constexpr size_t kCDBArea = 16;
constexpr size_t kSenseSize = 18;
constexpr int kSendSeconds = 5;

// Fixed-format sense data.
std::vector<uint8_t> SenseBytes(const Sense& sense)
{
    std::vector<uint8_t> bytes(kSenseSize, 0);
    bytes[0] = 0x70;
    bytes[2] = sense.mKey;
    bytes[7] = kSenseSize - 8;
    bytes[12] = sense.mCode;
    bytes[13] = sense.mQualifier;
    return bytes;
}

// The length of a CDB by its operation group.
size_t CDBLength(uint8_t opcode)
{
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 10;
    }
}

}  // namespace

class ManagementLinkServer::AcceptThread : public UThread {
public:
    explicit AcceptThread(ManagementLinkServer& server) : mServer(server) {}
    ~AcceptThread() override { EndThread(1000); }

    unsigned HandleTimeoutEvent() override
    {
        // With a period of 0 the loop never waits on the stop event itself.
        if (IsAborted() || mServer.mStopping.load())
            return kExitThread;
        std::unique_ptr<NetSocket> peer = mServer.mListener.Accept();
        if (IsAborted() || mServer.mStopping.load())
            return kExitThread;
        if (!peer)
            return 50;  // a failed accept (out of descriptors): try again shortly
        mServer.Adopt(std::move(peer));
        return 0;
    }

private:
    ManagementLinkServer& mServer;
};

class ManagementLinkServer::ConnectionThread : public UThread {
public:
    ConnectionThread(ManagementLinkServer& server, std::unique_ptr<NetSocket> socket)
        : mServer(server), mSocket(std::move(socket))
    {
    }
    ~ConnectionThread() override { EndThread(1000); }

    unsigned HandleTimeoutEvent() override
    {
        if (!IsAborted())
            mServer.Serve(*mSocket);
        mSocket->Shutdown();
        return kExitThread;
    }

    void Close() { mSocket->Shutdown(); }

private:
    ManagementLinkServer& mServer;
    std::unique_ptr<NetSocket> mSocket;
};

ManagementLinkServer::ManagementLinkServer(std::shared_ptr<UnitEngine> engine)
    : mEngine(std::move(engine)), mConnectionsLock("sim::ManagementLinkServer")
{
}

ManagementLinkServer::~ManagementLinkServer() { Stop(); }

bool ManagementLinkServer::Start(uint32_t address, uint16_t port)
{
    if (mAcceptThread)
        return false;
    if (!mListener.Listen(address, port, 8))
        return false;
    uint32_t bound = 0;
    if (!mListener.GetBoundAddress(bound, mPort))
        return false;
    mAddress = address;
    mStopping.store(false);
    mDropHandler = mEngine->RegisterDropHandler([this] { DropConnections(); });
    mAcceptThread = std::make_unique<AcceptThread>(*this);
    char name[64];
    std::snprintf(name, sizeof name, "tSimManagementLink-%u", mPort);
    if (!mAcceptThread->Start(0, name)) {
        mAcceptThread.reset();
        return false;
    }
    return true;
}

void ManagementLinkServer::Stop()
{
    if (mStopping.exchange(true))
        return;
    if (mDropHandler) {
        mEngine->UnregisterDropHandler(mDropHandler);
        mDropHandler = 0;
    }
    mListener.Shutdown();
    if (mAcceptThread) {
        mAcceptThread->EndThread(1000);
        mAcceptThread.reset();
    }
    std::vector<std::unique_ptr<ConnectionThread>> connections;
    {
        UThread::Locker lock(mConnectionsLock);
        connections.swap(mConnections);
    }
    for (auto& connection : connections)
        connection->Close();
    for (auto& connection : connections)
        connection->EndThread(1000);
}

std::unique_ptr<NetSocket> ManagementLinkServer::Connect(int seconds) const
{
    auto socket = std::make_unique<NetSocket>();
    if (!socket->Connect(mAddress, mPort, seconds))
        return nullptr;
    // The timed connect leaves the socket non-blocking; the transport waits
    // with its own limits.
    socket->SetBlocking();
    return socket;
}

void ManagementLinkServer::DropConnections()
{
    UThread::Locker lock(mConnectionsLock);
    for (auto& connection : mConnections)
        connection->Close();
}

unsigned ManagementLinkServer::ConnectionsAccepted() const
{
    UThread::Locker lock(mConnectionsLock);
    return mAccepted;
}

void ManagementLinkServer::ReapLocked()
{
    std::erase_if(mConnections, [](const std::unique_ptr<ConnectionThread>& connection) {
        return !connection->IsRunning();
    });
}

void ManagementLinkServer::Adopt(std::unique_ptr<NetSocket> socket)
{
    UThread::Locker lock(mConnectionsLock);
    ReapLocked();
    if (mStopping.load())
        return;
    auto connection = std::make_unique<ConnectionThread>(*this, std::move(socket));
    char name[64];
    std::snprintf(name, sizeof name, "tSimManagementConnection-%u", mAccepted);
    if (connection->Start(0, name)) {
        ++mAccepted;
        mConnections.push_back(std::move(connection));
    }
}

void ManagementLinkServer::Serve(NetSocket& socket)
{
    while (!mStopping.load() && ServeOne(socket)) {
    }
}

bool ManagementLinkServer::ServeOne(NetSocket& socket)
{
    uint8_t header[kHeaderSize];
    int error = 0;
    if (socket.Recv(header, sizeof header, true, 0, &error) != sizeof header)
        return false;  // the host closed the link
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0 || header[8] != kCommandSCSI) {
        mEngine->NoteProtocolError("management link: a request header without the magic or the SCSI command type");
        return false;
    }
    if (header[9] != kCommandVersion)
        mEngine->NoteProtocolError("management link: request header byte 9 is not 1");
    const uint8_t direction = header[kDirection];
    if (direction != kDirectionOut && direction != kDirectionIn) {
        mEngine->NoteProtocolError("management link: unknown direction " + std::to_string(direction));
        return false;
    }
    const bool dataIn = direction == kDirectionIn;
    const uint32_t outLength = Get32(header + kOutLength);
    const uint32_t inLength = Get32(header + kInLength);
    const uint32_t senseLength = Get32(header + kSenseLength);
    if (outLength > kMaxDataOut || (dataIn && outLength)) {
        mEngine->NoteProtocolError("management link: bad data-out length " + std::to_string(outLength));
        return false;
    }
    if (!dataIn && (inLength || senseLength))
        mEngine->NoteProtocolError("management link: a data-out header with data-in or sense lengths");

    std::vector<uint8_t> dataOut(outLength);
    if (outLength && socket.Recv(dataOut.data(), outLength, true, 0, &error) != outLength)
        return false;

    UnitCommand command;
    command.mTransport = Transport::kManagementLink;
    command.mCDB = header + kCDB;
    command.mCDBLength = std::min(kCDBArea, CDBLength(header[kCDB]));
    if (dataIn) {
        command.mDirection = Direction::kIn;
        command.mAllocation = inLength;
    } else {
        command.mDirection = outLength ? Direction::kOut : Direction::kNone;
        command.mDataOut = dataOut.data();
        command.mDataOutLength = outLength;
    }
    const UnitAnswer answer = mEngine->Execute(command);
    if (answer.mOutcome == Outcome::kDropped)
        return false;

    std::vector<uint8_t> sense;
    if (answer.mOutcome == Outcome::kCheckCondition) {
        sense = SenseBytes(answer.mSense);
        // A data-in request says how much sense it takes.
        if (dataIn && sense.size() > senseLength)
            sense.resize(senseLength);
    }
    std::vector<uint8_t> reply(kHeaderSize, 0);
    std::memcpy(reply.data(), kMagic, sizeof kMagic);
    reply[8] = kCommandSCSI;
    reply[9] = kCommandVersion;
    reply[kTransportStatus] = 0;
    reply[kSCSIStatus] = answer.mOutcome == Outcome::kCheckCondition ? kCheckCondition : 0;
    reply[kDirection] = direction;
    const uint32_t data = dataIn ? static_cast<uint32_t>(std::min<size_t>(answer.mData.size(), inLength)) : 0;
    const uint32_t total = static_cast<uint32_t>(sense.size()) + data;
    for (int i = 0; i < 4; ++i) {
        reply[kOutLength + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
        reply[kSenseLength + i] = static_cast<uint8_t>(sense.size() >> (24 - 8 * i));
    }
    for (const auto& [offset, value] : answer.mHeaderEdits)
        if (offset < kHeaderSize)
            reply[offset] = value;
    reply.insert(reply.end(), sense.begin(), sense.end());
    reply.insert(reply.end(), answer.mData.begin(), answer.mData.begin() + data);
    return socket.Send(reply.data(), reply.size(), true, kSendSeconds, &error) == reply.size();
}

}  // namespace sim
