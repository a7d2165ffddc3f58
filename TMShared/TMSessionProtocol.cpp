/*
 * Keeps the 16-byte session header as raw wire bytes, with fixed offsets for the opcode, version,
 * update type and length. The opcode given to the constructor or the setter is also what IsValid
 * expects. A receiver therefore builds the header with the opcode it waits for, calls Recv, and
 * then reads DataLength from it.
 */
#include "TMShared/TMSessionProtocol.h"

#include <cerrno>
#include <cstring>

#include "shared/netsocket.h"
#include "shared/util.h"

TMSessionHeader::TMSessionHeader(uint8_t opcode, uint8_t version) : mExpectedOpcode(opcode)
{
    // Zeroing leaves update type, reserved byte and length all 0.
    std::memset(mWire, 0, sizeof mWire);
    std::memcpy(mWire, kMagic, sizeof kMagic);
    mWire[8] = opcode;
    mWire[9] = version;
}

void TMSessionHeader::Opcode(uint8_t opcode)
{
    mExpectedOpcode = opcode;
    mWire[8] = opcode;
}

// Bytes 12 to 15; for example, 300 goes out as 00 00 01 2C.
void TMSessionHeader::DataLength(uint32_t length) { TransportManagerCommon::htonlx(length, mWire + 12); }

uint32_t TMSessionHeader::DataLength() const { return TransportManagerCommon::ntohlx(mWire + 12); }

bool TMSessionHeader::IsValid() const
{
    return std::memcmp(mWire, kMagic, sizeof kMagic) == 0 &&
           (mExpectedOpcode == kOpcodeAny || mExpectedOpcode == Opcode());
}

uint64_t TMSessionHeader::Send(NetSocket* socket, bool untilAll, int seconds, int* error) const
{
    if (error)
        *error = 0;
    if (!socket)
        return 0;
    return socket->Send(mWire, sizeof mWire, untilAll, seconds, error);
}

uint64_t TMSessionHeader::Recv(NetSocket* socket, bool untilAll, int milliseconds, int* error)
{
    // Without a socket the wire bytes are not touched otherwise, so this keeps a stale length from
    // being read after the call.
    DataLength(0);
    int failure = 0;
    if (!socket) {
        if (error)
            *error = 0;
        return 0;
    }
    // What came is taken whole or not at all: a short read leaves no magic,
    // so the part of a header that came is never taken for a header.
    uint8_t received[kWireSize] = {};
    const uint64_t count = socket->RecvWithTimeoutMilliseconds(received, sizeof received, untilAll, milliseconds, &failure);
    if (count == kWireSize)
        std::memcpy(mWire, received, sizeof mWire);
    else
        std::memset(mWire, 0, sizeof mWire);
    // For a whole header, a socket report of none or EAGAIN is replaced by the validity result.
    // Any other socket error is kept, as it is for a short read.
    if (count == kWireSize && (failure == 0 || failure == EAGAIN))
        failure = IsValid() ? 0 : EBADMSG;
    else if (count < kWireSize && (failure == 0 || failure == EAGAIN))
        failure = EMSGSIZE;
    if (error)
        *error = failure;
    return count;
}
