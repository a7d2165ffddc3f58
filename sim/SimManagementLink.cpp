// The unit's end of the management link. Request header (47 bytes, numbers
// big-endian): "ZARNMGMT", 3 (SCSI command), 1, 0, 0, direction (1 data-out
// or no data, 2 data-in), 2 zero bytes, data-out length at 15, data-in
// buffer size at 19, 4 zero bytes, sense size at 27, the CDB at 31 (16
// bytes). The reply header carries the magic, the transport status at 10,
// the SCSI status at 11 (2 = check condition), the bytes that follow at 15
// (sense and data) and the sense bytes among them at 27.
#include <cerrno>
#include <cstring>

#include "shared/UTrace.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimTransports.h"
#include "sim/detail/SimUnitEngine.h"

namespace sim {

namespace {

// The first 8 bytes of each request and of each reply.
const char kMagic[8] = {'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T'};
constexpr uint8_t kCommandSCSI = 3;
// The expected value of byte 9; any other value is noted but still served.
constexpr uint8_t kCommandVersion = 1;
constexpr uint8_t kDirectionOut = 1;
constexpr uint8_t kDirectionIn = 2;
constexpr uint8_t kCheckCondition = 2;
constexpr size_t kTransportStatus = 10;
constexpr size_t kSCSIStatus = 11;
constexpr size_t kDirection = 12;
// The same offset holds the data-out length in a request and the count of following bytes in a
// reply.
constexpr size_t kOutLength = 15;
constexpr size_t kInLength = 19;
constexpr size_t kSenseLength = 27;
constexpr size_t kCDB = 31;
constexpr size_t kCDBArea = 16;
// The fixed-format sense that SenseBytes builds.
constexpr size_t kSenseSize = 18;
constexpr int kSendSeconds = 5;

// Fixed-format sense data.
std::vector<uint8_t> SenseBytes(const Sense& sense)
{
    // Response code 0x70 (current error, fixed format). The key goes in byte 2, the additional
    // length 10 in byte 7, the ASC in byte 12 and the ASCQ in byte 13.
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
    // The group is the top three bits of the opcode. For example, 0x12 is group 0 and takes 6
    // bytes, 0x88 is group 4 and takes 16, 0xA0 is group 5 and takes 12. Groups 1, 2, 3, 6 and 7
    // all take 10.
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

// Connection threads are numbered from 0, and each connection goes through Serve.
ManagementLinkServer::ManagementLinkServer(std::shared_ptr<UnitEngine> engine, ManagementLogin login)
    : mEngine(std::move(engine)),
      mLogin(std::move(login)),
      mServer(LoopbackServer::Names{"sim::ManagementLinkServer", "tSimManagementLink", "tSimManagementConnection", 0},
              [this](NetSocket& socket, unsigned index) { Serve(socket, index); })
{
}

ManagementLinkServer::~ManagementLinkServer() { Stop(); }

bool ManagementLinkServer::Start(uint32_t address, uint16_t port)
{
    if (!mServer.Start(address, port))
        return false;
    // Registered only once the server runs, so the engine can close the open links. Stop
    // unregisters it before stopping the server.
    mDropHandler = mEngine->RegisterDropHandler([this] { DropConnections(); });
    return true;
}

void ManagementLinkServer::Stop()
{
    if (mDropHandler) {
        mEngine->UnregisterDropHandler(mDropHandler);
        mDropHandler = 0;
    }
    mServer.Stop();
}

std::unique_ptr<NetSocket> ManagementLinkServer::Connect(int seconds) const
{
    auto socket = std::make_unique<NetSocket>();
    if (!socket->Connect(Address(), Port(), seconds))
        return nullptr;
    // The timed connect leaves the socket non-blocking; the transport waits
    // with its own limits.
    socket->SetBlocking();
    return socket;
}

// The login hook is optional. When it fails, the connection ends before any request is read.
void ManagementLinkServer::Serve(NetSocket& socket, unsigned index)
{
    if (mLogin && !mLogin(socket, index))
        return;
    // One request per pass. Any failure, or a stop, ends the connection.
    while (!mServer.Stopping() && ServeOne(socket)) {
    }
}

bool ManagementLinkServer::ServeOne(NetSocket& socket)
{
    uint8_t header[kHeaderSize];
    int error = 0;
    // A short header read means the host closed the link.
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
    // A length over kMaxDataOut is refused before any buffer is sized from it. A data-in request
    // must carry no data-out.
    if (outLength > kMaxDataOut || (dataIn && outLength)) {
        mEngine->NoteProtocolError("management link: bad data-out length " + std::to_string(outLength));
        return false;
    }
    // This case is noted but still served.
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
        // A data-out header with length 0 is a command with no data.
        command.mDirection = outLength ? Direction::kOut : Direction::kNone;
        // dataOut lives until the end of ServeOne, so the pointer stays valid through Execute.
        command.mDataOut = dataOut.data();
        command.mDataOutLength = outLength;
    }
    const UnitAnswer answer = mEngine->Execute(command);
    // A dropped answer sends no reply and ends the connection.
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
    // Only a check condition sets a nonzero SCSI status.
    reply[kSCSIStatus] = answer.mOutcome == Outcome::kCheckCondition ? kCheckCondition : 0;
    reply[kDirection] = direction;
    // For example, a data-in request with inLength 36 whose answer has 96 bytes and a check
    // condition sends 36 data bytes; the field at 15 reads 54 and the field at 27 reads 18.
    const uint32_t data = dataIn ? static_cast<uint32_t>(std::min<size_t>(answer.mData.size(), inLength)) : 0;
    const uint32_t total = static_cast<uint32_t>(sense.size()) + data;
    // Both lengths are written big-endian.
    for (int i = 0; i < 4; ++i) {
        reply[kOutLength + i] = static_cast<uint8_t>(total >> (24 - 8 * i));
        reply[kSenseLength + i] = static_cast<uint8_t>(sense.size() >> (24 - 8 * i));
    }
    // Edits come last, so they can override any header byte, lengths included. Offsets past the
    // header are ignored.
    for (const auto& [offset, value] : answer.mHeaderEdits)
        if (offset < kHeaderSize)
            reply[offset] = value;
    // Sense bytes go before data, as the counts at 15 and 27 describe.
    reply.insert(reply.end(), sense.begin(), sense.end());
    reply.insert(reply.end(), answer.mData.begin(), answer.mData.begin() + data);
    return socket.Send(reply.data(), reply.size(), true, kSendSeconds, &error) == reply.size();
}

}  // namespace sim
