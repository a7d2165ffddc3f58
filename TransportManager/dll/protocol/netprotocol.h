#pragma once
// The framing of the NAS command link: every message in either direction
// starts with a 16-byte header (tag "TWXNETTM", message type, version 1,
// status, a reserved byte and the big-endian length of what follows).
#include <cstdint>

#pragma pack(push, 1)
// An IPv4 address and a port, both in host byte order.
struct _NetAddress {
    uint32_t mAddress = 0;
    uint16_t mPort = 0;
};

// The header as it travels: mLength is big-endian, as on the wire.
struct _NetTMHeader {
    char mTag[8];
    uint8_t mType;
    uint8_t mVersion;
    uint8_t mStatus;
    uint8_t mReserved;
    uint32_t mLength;
};
#pragma pack(pop)

static_assert(sizeof(_NetAddress) == 6);
static_assert(sizeof(_NetTMHeader) == 16);

// The eight tag characters, without a terminating NUL.
inline constexpr char kNetTMTag[8] = {'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M'};
inline constexpr uint8_t kNetTMVersion = 1;

// Message types of the command link.
enum NetTMMessageType : uint8_t {
    kNetTMESACommand = 3,
    kNetTMSledCommand = 4,
    kNetTMLogin = 7,
    kNetTMHeartbeat = 8,
    kNetTMPing = 9,
    kNetTMTMCmd = 10,
    kNetTMChallengeResponse = 0x84,
    kNetTMLoginReply = 0x87,
    kNetTMPingReply = 0x89,
};

// Fills a header: the tag, the type, version 1, status 0, reserved 0 and the
// length. Always true.
bool PackHeader(_NetTMHeader* header, uint8_t type, uint32_t length);
// Whether the header carries the whole tag.
bool HasNetTMTag(const _NetTMHeader& header);
// The payload length of a header as read from the wire, in host order.
uint32_t GetPayloadLength(const _NetTMHeader& header);
