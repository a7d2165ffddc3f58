#pragma once
// The session header of the loopback client protocol. Every connection of a
// dashboard client begins with it, and every reply and push of the service
// carries one; its opcode says what the connection is or what follows.
//
// On the wire, 16 bytes without padding: the magic "TWXQVSVC" (no
// terminator), the opcode, the version (1 in every header the service
// sends), the update type of a push (0 elsewhere), a reserved 0 and the
// body length, unsigned 32-bit big-endian, counting the body's terminating
// NUL. A header belongs to one thread at a time.
#include <cstddef>
#include <cstdint>

class NetSocket;

class TMSessionHeader {
public:
    static constexpr size_t kWireSize = 16;
    static constexpr char kMagic[8] = {'T', 'W', 'X', 'Q', 'V', 'S', 'V', 'C'};
    static constexpr uint8_t kVersion = 1;
    // The most body bytes a peer may announce; a longer body is refused.
    static constexpr uint32_t kMaxDataLength = 16u * 1024u * 1024u;

    enum EOpcode : uint8_t {
        // As the expected opcode of a received header: any.
        kOpcodeAny = 0,
        // Client to service: the connection becomes a client proxy that is
        // registered for updates.
        kOpcodeSubscribe = 1,
        // Client to service: the older command form; the body is read and
        // dropped, nothing is answered.
        kOpcodeTMCommand = 2,
        // Client to service: the body is one command record; one reply follows.
        kOpcodeTMCmd = 3,
        // Service to client: the reply to a command record.
        kOpcodeTMCmdReply = 6,
        // Service to client: a push to a client proxy.
        kOpcodePush = 7,
        // Client to service: a client proxy that gets only the device lists.
        kOpcodeDeviceListClient = 8,
    };

    // Byte 10 of a push.
    enum EUpdateType : uint8_t {
        kUpdateNone = 0,
        kUpdateStatus = 1,    // a status or removal document
        kUpdatePriority = 3,  // a forced status or a device-independent notice
        kUpdateDeviceList = 4,
    };

    // The magic, the opcode, the version, update type 0, reserved 0, length
    // 0; the opcode is also the one a received header must carry.
    explicit TMSessionHeader(uint8_t opcode = kOpcodeAny, uint8_t version = kVersion);

    // Sets both the wire byte and the expected opcode.
    void Opcode(uint8_t opcode);
    uint8_t Opcode() const { return mWire[8]; }
    uint8_t Version() const { return mWire[9]; }
    void UpdateType(uint8_t type) { mWire[10] = type; }
    uint8_t UpdateType() const { return mWire[10]; }
    // Host order in and out; big-endian on the wire.
    void DataLength(uint32_t length);
    uint32_t DataLength() const;

    // The magic is there and the opcode is the expected one (any when the
    // expected opcode is 0).
    bool IsValid() const;
    const uint8_t* WireBytes() const { return mWire; }

    // Sends the 16 bytes (NetSocket::Send); the count sent, 0 without a
    // socket.
    uint64_t Send(NetSocket* socket, bool untilAll, int seconds, int* error = nullptr) const;
    // Clears the length and reads the 16 bytes, waiting at most the
    // milliseconds (with untilAll, for all of them); the count read, 0
    // without a socket. A header that is not whole when the read ends is not
    // taken (the header is left all zeros, not valid) and leaves EMSGSIZE
    // unless the read reported an error of its own (ETIMEDOUT at the limit,
    // ENOTCONN when the peer closed); a whole one that is not valid leaves
    // EBADMSG. A whole, valid header clears an EAGAIN report.
    uint64_t Recv(NetSocket* socket, bool untilAll, int milliseconds, int* error = nullptr);

private:
    uint8_t mExpectedOpcode;
    uint8_t mWire[kWireSize];
};
static_assert(sizeof TMSessionHeader::kMagic == 8);
