#pragma once
// The service's side of the simulated network units, written out by hand for
// the tests: the announcement datagram, a call-back listener on 127.0.0.1 and
// timed receives.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/netsocket.h"
#include "tests/common/WaitUntil.h"

namespace simnet {

using ByteVector = std::vector<uint8_t>;

inline constexpr uint32_t kHostAddress = 0x7F000001;  // 127.0.0.1
// The limit of a wait for what a unit is bound to send or do, in
// milliseconds: a passing test waits only as long as the unit takes.
inline constexpr int kPatient = static_cast<int>(kPatientWait.count());

// A call-back listener on 127.0.0.1 (a free port) and the announcer.
class Host {
public:
    Host();
    uint16_t Port() const { return mPort; }

    // The 306-byte announcement, as sent to a manual address: "TWXNETTM",
    // that address, the call-back port, flags 0x37, a service id and an
    // initiator name.
    ByteVector Announcement(uint32_t unitAddress) const;
    // Sends the bytes to UDP port of the address.
    static bool Send(uint32_t address, uint16_t port, const ByteVector& datagram);
    // Sends the announcement to the unit's announcement port.
    bool Announce(uint32_t unitAddress, uint16_t port = 5002) const;
    // Accepts a call-back that has been made and reads it to its end; the
    // caller's address goes to peer. Nothing when none comes.
    ByteVector TakeCallBack(uint32_t* peer = nullptr);

private:
    NetSocket mListener;
    uint16_t mPort = 0;
};

// Up to count bytes within the time: fewer when the peer closes or the time
// passes. A short time is for a test that expects nothing.
ByteVector Receive(NetSocket& socket, size_t count, int milliseconds = kPatient);
// Sends every byte.
bool SendAll(NetSocket& socket, const ByteVector& bytes);
// A socket connected to the address and port, blocking.
std::unique_ptr<NetSocket> Open(uint32_t address, uint16_t port);
// Whether the peer closes the connection within the time; whatever arrives
// before the end of the stream is dropped.
bool Closed(NetSocket& socket, int milliseconds = kPatient);

ByteVector FromText(const std::string& text);
std::string ToText(const ByteVector& bytes);
// The bytes written big-endian.
void Put32(ByteVector& bytes, size_t offset, uint32_t value);
void Put16(ByteVector& bytes, size_t offset, uint16_t value);

}  // namespace simnet
