#pragma once
// The records of network discovery. The service announces itself with the
// 306-byte _DiscoveryAnnouncement on UDP port 5002; a unit that hears it
// calls the service back over TCP with an 8-byte signature that tells the
// unit's kind, followed by one record: _DiscoveryServerInfo (294 bytes, SAN
// and NAS units) or _NetServerInfoZarn (310 bytes, multi-port arrays). The
// service receives what follows the signature into a zero-filled record
// whose first 8 bytes it writes itself.
//
// Numbers travel big-endian. HToN brings a record into host order in place by
// reversing every multi-byte field (the same routine turns it back). The two
// addresses of a SAN record carry their octets last-first, so after HToN they
// hold the address in network byte order, the form the initiator takes; the
// addresses of the other kinds hold it in host order.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TransportManager/dll/protocol/netprotocol.h"

#pragma pack(push, 1)

struct _DiscoveryServerInfo {
    char signature[8];  // as the service stores it, no terminator
    uint8_t reserved8;  // not interpreted
    uint32_t value9;    // converted, not interpreted
    // The management target's iSCSI name (SAN) or the unit id (NAS);
    // NUL-terminated unless the unit fills the whole field.
    char name[256];
    uint32_t flags;  // kDiscoveryFlagPassOn, kDiscoveryFlagPing
    uint32_t value273;
    uint8_t reserved277;
    uint32_t value278;
    _NetAddress address1;
    _NetAddress address2;

    void HToN();
    // The name, read within its field.
    std::string Name() const;
};

struct _NetServerInfoZarn {
    char signature[8];
    uint8_t reserved8;
    uint32_t value9;
    char name[256];  // the array's serial number
    uint32_t flags;
    uint32_t value273;
    uint8_t addressCount;  // 4: address4 is valid as well
    uint32_t value278;
    _NetAddress address1;  // the management addresses and ports
    _NetAddress address2;
    _NetAddress address3;
    _NetAddress address4;
    uint8_t reserved306[4];  // not converted, not interpreted

    void HToN();
    std::string Name() const;
};

// The announcement; its numbers are kept big-endian, as they travel.
struct _DiscoveryAnnouncement {
    char signature[8]{};  // "TWXNETTM"
    uint8_t address[4]{};
    uint8_t port[2]{};
    uint8_t flags[4]{};
    char serviceID[32]{};       // NUL-padded, at most 30 characters
    char initiatorName[256]{};  // NUL-padded, at most 255 characters

    // Zero-filled with the signature.
    _DiscoveryAnnouncement();
    void SetAddress(uint32_t address);
    void SetPort(uint16_t port);
    void SetFlags(uint32_t value);
    uint32_t GetFlags() const;
    // Cut to leave room for a terminator.
    void SetServiceID(const std::string& id);
    void SetInitiatorName(const std::string& initiator);
};

#pragma pack(pop)

static_assert(sizeof(_DiscoveryServerInfo) == 294);
static_assert(sizeof(_NetServerInfoZarn) == 310);
static_assert(sizeof(_DiscoveryAnnouncement) == 306);
static_assert(offsetof(_DiscoveryServerInfo, name) == 13);
static_assert(offsetof(_DiscoveryServerInfo, flags) == 269);
static_assert(offsetof(_DiscoveryServerInfo, address1) == 282);
static_assert(offsetof(_NetServerInfoZarn, addressCount) == 277);
static_assert(offsetof(_NetServerInfoZarn, address4) == 300);
static_assert(offsetof(_DiscoveryAnnouncement, serviceID) == 18);

// Bits of a record's flags.
inline constexpr uint32_t kDiscoveryFlagPassOn = 0x4;  // a SAN or NAS record is acted on only with it
inline constexpr uint32_t kDiscoveryFlagPing = 0x8;    // the NAS unit is to be pinged

// The announcement's flags: the constant bits the units expect, the bit that
// says an initiator name is given, and the bit of the first cycle and of
// every tenth.
inline constexpr uint32_t kAnnouncementFlags = 0x36;
inline constexpr uint32_t kAnnouncementFlagInitiator = 0x8;
inline constexpr uint32_t kAnnouncementFlagCycle = 0x1;
// The UDP port the units hear announcements on.
inline constexpr uint16_t kAnnouncementPort = 5002;

// What the first 8 bytes of a call-back say.
enum class DiscoveryKind {
    kSAN,           // "TWXDPROP": a _DiscoveryServerInfo follows
    kNAS,           // "TWXNASD" and a NUL, "LOMANASD", "Q720FSID": a _DiscoveryServerInfo follows
    kMultiPort,     // "ZARNMGMT": a _NetServerInfoZarn follows
    kAnnouncement,  // "TWXNETTM": another host's announcement tag; nothing follows
    kUnknown,
};

// The kind of the received bytes and the signature that its record stores
// ("Q720FSID" is stored as "LOMANASD").
DiscoveryKind ClassifyDiscoverySignature(const char (&received)[8], char (&stored)[8]);

// The bytes after the signature.
inline constexpr size_t kDiscoveryServerInfoBody = sizeof(_DiscoveryServerInfo) - 8;
inline constexpr size_t kNetServerInfoZarnBody = sizeof(_NetServerInfoZarn) - 8;
