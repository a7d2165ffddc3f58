/*
 * Builds, checks and transfers the fixed management header exchanged over a NetSocket. Outgoing
 * headers are zero-filled, signed and carry the payload length twice in network byte order.
 * Incoming headers are read whole, and their 32-bit fields are converted to host order only after
 * a complete read. The signature can be compared exactly or turned into text for traces.
 */
#include "TransportManager/dll/devices/ESAMgmtHeader.h"

#include <arpa/inet.h>

#include <cstring>

#include "shared/netsocket.h"

namespace {

// Eight bytes with no terminating NUL, so it is compared by length and never treated as a C
// string.
const char kSignature[8] = {'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T'};

}  // namespace

_NetMgmtHeader MakeMgmtHeader(uint8_t opcode, uint32_t payloadLength)
{
    _NetMgmtHeader header;
    // Zero-filling makes every field not set below, and any padding, go out as zeros.
    std::memset(&header, 0, sizeof header);
    std::memcpy(header.mSignature, kSignature, sizeof kSignature);
    header.mOpcode = opcode;
    header.mVersion = kMgmtVersion;
    // Both length fields carry the same value in big-endian order, so a length of 16 is sent as
    // bytes 00 00 00 10.
    header.mLength = htonl(payloadLength);
    header.mRepeatedLength = htonl(payloadLength);
    return header;
}

// Converts in place. A second call on the same header would swap the fields back on a
// little-endian host.
void MgmtHeaderToHost(_NetMgmtHeader& header)
{
    header.mLength = ntohl(header.mLength);
    header.mRepeatedLength = ntohl(header.mRepeatedLength);
    header.mField23 = ntohl(header.mField23);
    header.mField27 = ntohl(header.mField27);
}

bool HasMgmtSignature(const _NetMgmtHeader& header)
{
    return std::memcmp(header.mSignature, kSignature, sizeof kSignature) == 0;
}

std::string MgmtSignatureText(const _NetMgmtHeader& header)
{
    // Text ends at the first NUL, or takes all eight bytes when there is none, so an unterminated
    // signature is not overrun.
    const void* end = std::memchr(header.mSignature, 0, sizeof header.mSignature);
    const size_t length = end ? static_cast<size_t>(static_cast<const char*>(end) - header.mSignature)
                              : sizeof header.mSignature;
    return std::string(header.mSignature, length);
}

bool SendMgmtBytes(NetSocket& socket, const void* bytes, size_t length, int seconds, int& error)
{
    error = 0;
    const uint64_t sent = socket.Send(bytes, length, false, seconds, &error);
    // A short send counts as failure even when no error code was set.
    return error == 0 && sent == length;
}

bool ReceiveMgmtHeader(NetSocket& socket, _NetMgmtHeader& header, int milliseconds, int& error)
{
    error = 0;
    std::memset(&header, 0, sizeof header);
    const uint64_t received = socket.RecvWithTimeoutMilliseconds(&header, sizeof header, true, milliseconds, &error);
    // A partial read returns false and leaves the fields in network order.
    if (error != 0 || received != sizeof header)
        return false;
    MgmtHeaderToHost(header);
    return true;
}
