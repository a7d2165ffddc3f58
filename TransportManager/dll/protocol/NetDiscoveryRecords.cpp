/*
 * Converts discovery records between wire and host byte order in place, fills in the announcement
 * the service sends, and identifies the kind of a call-back from its first 8 bytes. Swapping bytes
 * is its own inverse, so the same HToN serves both directions. The signature table maps each
 * accepted received signature to the kind and to the signature the record then stores.
 */
#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"

#include <algorithm>
#include <cstring>

#include "shared/util.h"

namespace {

// Example: 0x1234 becomes 0x3412.
uint16_t Reverse16(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

uint32_t Reverse32(uint32_t value) { return __builtin_bswap32(value); }

// Packed fields are read and written by value: no reference to one is taken.
void Reverse(_NetAddress& address)
{
    address.mAddress = Reverse32(address.mAddress);
    address.mPort = Reverse16(address.mPort);
}

// The 32-bit numbers that both records have in the same places.
template <class Record>
void ReverseNumbers(Record& record)
{
    record.value9 = Reverse32(record.value9);
    record.flags = Reverse32(record.flags);
    record.value273 = Reverse32(record.value273);
    record.value278 = Reverse32(record.value278);
}

// Stops at the first NUL or at 256 bytes, so a name that fills the whole field is still read
// within bounds.
std::string ReadName(const char (&name)[256]) { return std::string(name, strnlen(name, sizeof name)); }

struct Signature {
    char received[8];
    DiscoveryKind kind;
    char stored[8];
};

// Searched in order and the first match wins; a received signature can map to a different stored
// one.
const Signature kSignatures[] = {
    {{'T', 'W', 'X', 'D', 'P', 'R', 'O', 'P'}, DiscoveryKind::kSAN, {'T', 'W', 'X', 'D', 'P', 'R', 'O', 'P'}},
    {{'T', 'W', 'X', 'N', 'A', 'S', 'D', '\0'}, DiscoveryKind::kNAS, {'T', 'W', 'X', 'N', 'A', 'S', 'D', '\0'}},
    {{'L', 'O', 'M', 'A', 'N', 'A', 'S', 'D'}, DiscoveryKind::kNAS, {'L', 'O', 'M', 'A', 'N', 'A', 'S', 'D'}},
    {{'Q', '7', '2', '0', 'F', 'S', 'I', 'D'}, DiscoveryKind::kNAS, {'L', 'O', 'M', 'A', 'N', 'A', 'S', 'D'}},
    {{'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T'}, DiscoveryKind::kMultiPort, {'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T'}},
    {{'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M'}, DiscoveryKind::kAnnouncement, {'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M'}},
};

}  // namespace

// The wire is big-endian and this host little-endian: every field is
// reversed, which also turns a record back.
void _DiscoveryServerInfo::HToN()
{
    ReverseNumbers(*this);
    Reverse(address1);
    Reverse(address2);
}

std::string _DiscoveryServerInfo::Name() const { return ReadName(name); }

void _NetServerInfoZarn::HToN()
{
    ReverseNumbers(*this);
    Reverse(address1);
    Reverse(address2);
    Reverse(address3);
    Reverse(address4);
}

std::string _NetServerInfoZarn::Name() const { return ReadName(name); }

_DiscoveryAnnouncement::_DiscoveryAnnouncement()
{
    std::memcpy(signature, kNetTMTag, sizeof signature);
}

void _DiscoveryAnnouncement::SetAddress(uint32_t value) { TransportManagerCommon::htonlx(value, address); }

void _DiscoveryAnnouncement::SetPort(uint16_t value) { TransportManagerCommon::htonsx(value, port); }

void _DiscoveryAnnouncement::SetFlags(uint32_t value) { TransportManagerCommon::htonlx(value, flags); }

uint32_t _DiscoveryAnnouncement::GetFlags() const { return TransportManagerCommon::ntohlx(flags); }

void _DiscoveryAnnouncement::SetServiceID(const std::string& id)
{
    std::memset(serviceID, 0, sizeof serviceID);
    // Copies at most 30 bytes, so the field always keeps at least two trailing NULs.
    std::memcpy(serviceID, id.data(), std::min(id.size(), sizeof serviceID - 2));
}

void _DiscoveryAnnouncement::SetInitiatorName(const std::string& initiator)
{
    std::memset(initiatorName, 0, sizeof initiatorName);
    // strnlen stops at an embedded NUL: "abc" followed by a NUL and "def" stores only "abc". At
    // most 255 bytes are copied, leaving a terminator.
    const size_t length = std::min(strnlen(initiator.c_str(), initiator.size()), sizeof initiatorName - 1);
    std::memcpy(initiatorName, initiator.data(), length);
}

DiscoveryKind ClassifyDiscoverySignature(const char (&received)[8], char (&stored)[8])
{
    for (const Signature& signature : kSignatures) {
        if (std::memcmp(received, signature.received, sizeof signature.received) == 0) {
            std::memcpy(stored, signature.stored, sizeof stored);
            return signature.kind;
        }
    }
    // An unknown signature leaves the stored signature all zeros.
    std::memset(stored, 0, sizeof stored);
    return DiscoveryKind::kUnknown;
}
