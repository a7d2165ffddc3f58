#pragma once
// The 47-byte header of the management link of multi-port arrays, as the
// login, heartbeat and echo messages use it: "ZARNMGMT" without terminator,
// the opcode, version 1, a status, four reserved bytes, the payload length
// twice, two 32-bit fields and a 16-byte command area; numbers big-endian on
// the wire. The SCSI exchanges that follow a login frame their own headers
// (NETSCSISession).
//
// A received header has its four 32-bit fields brought to host order; none
// of them is ever used to decide how much to read: the messages that the
// service receives on this link are the header alone.
#include <cstddef>
#include <cstdint>
#include <string>

class NetSocket;

#pragma pack(push, 1)
struct _NetMgmtHeader {
    char mSignature[8];
    uint8_t mOpcode;
    uint8_t mVersion;
    uint8_t mStatus;
    uint8_t mReserved[4];
    uint32_t mLength;          // payload length
    uint32_t mRepeatedLength;  // the same again
    uint32_t mField23;         // sent as 0, not interpreted
    uint32_t mField27;         // sent as 0, not interpreted
    uint8_t mCommand[16];
};
#pragma pack(pop)

static_assert(sizeof(_NetMgmtHeader) == 47);
static_assert(offsetof(_NetMgmtHeader, mLength) == 15);
static_assert(offsetof(_NetMgmtHeader, mField27) == 27);
static_assert(offsetof(_NetMgmtHeader, mCommand) == 31);

inline constexpr size_t kMgmtHeaderSize = sizeof(_NetMgmtHeader);
inline constexpr uint8_t kMgmtVersion = 1;
// The array's ports: the login and its SCSI link, the heartbeat and echo.
inline constexpr uint16_t kMgmtLoginPort = 5001;
inline constexpr uint16_t kMgmtHeartbeatPort = 5003;

enum MgmtOpcode : uint8_t {
    kMgmtOpLogin = 0,
    kMgmtOpHeartbeat = 8,
    kMgmtOpEcho = 10,
    kMgmtOpLoginReply = 0x80,
};

// The time limits of the exchanges of one message on the link.
struct MgmtLinkLimits {
    int connectSeconds;
    int sendSeconds;
    int receiveMilliseconds;
};

// A zero-filled header with the signature, the opcode, version 1 and both
// length fields set to the length (big-endian).
_NetMgmtHeader MakeMgmtHeader(uint8_t opcode, uint32_t payloadLength);
// Brings the four 32-bit fields of a received header to host order.
void MgmtHeaderToHost(_NetMgmtHeader& header);
bool HasMgmtSignature(const _NetMgmtHeader& header);
// The signature as text, for traces: up to its first NUL, at most 8
// characters.
std::string MgmtSignatureText(const _NetMgmtHeader& header);

// Sends the bytes within the limit; true when all went out without an error.
// The socket's error goes to the out-parameter.
bool SendMgmtBytes(NetSocket& socket, const void* bytes, size_t length, int seconds, int& error);
// Receives one whole header within the limit and brings it to host order;
// true only when all 47 bytes came without an error.
bool ReceiveMgmtHeader(NetSocket& socket, _NetMgmtHeader& header, int milliseconds, int& error);
