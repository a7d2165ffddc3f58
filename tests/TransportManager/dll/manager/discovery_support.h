#pragma once
// Stand-ins for the network discovery tests: a reader of the datagrams that
// arrive on a UDP port of a loopback address, a caller that connects back to
// the agent from an address of its own and sends bytes written out by hand,
// the record bytes themselves (written from the record tables, numbers
// big-endian), and collaborators whose clock, random numbers, host address
// and interfaces are fixed, with recording workers the test can read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TransportManager/dll/manager/NetDiscoveryAgent.h"
#include "shared/netsocket.h"
#include "tests/common/WaitUntil.h"

namespace discoverytest {

using ByteVector = std::vector<uint8_t>;

// Each test takes addresses of its own: the announcement port is fixed.
constexpr uint32_t Address(uint8_t last) { return 0x7F002F00u | last; }  // 127.0.47.x
inline constexpr uint32_t kLoopback = 0x7F000001;
// The limit of a wait for what the agent or a unit is bound to do, in
// milliseconds: a passing test waits only as long as that takes.
inline constexpr int kPatient = static_cast<int>(kPatientWait.count());

// The datagrams that reach a UDP port of an address.
class DatagramReader {
public:
    explicit DatagramReader(uint32_t address, uint16_t port = 5002);
    bool Bound() const { return mBound; }
    // The next datagram within the time; none when nothing came. A short
    // time is for a test that expects nothing.
    std::optional<ByteVector> Next(int milliseconds = kPatient);

private:
    NetUDPSocket mSocket;
    bool mBound = false;
};

// A connection from the local address to the agent on 127.0.0.1.
std::unique_ptr<NetSocket> Call(uint32_t from, uint16_t port);
bool SendAll(NetSocket& socket, const ByteVector& bytes);
// Whether the peer closes the connection within the time.
bool Closed(NetSocket& socket, int milliseconds = kPatient);

ByteVector FromText(const std::string& text);

// The signature and the 286 bytes of a discovery record: the name at 13,
// the flags at 269 and the two address fields at 282 and 288, each given as
// the 4 bytes that travel and a port.
ByteVector DiscoveryCallBack(const std::string& signature, const std::string& name, uint32_t flags,
                             const ByteVector& address1, uint16_t port1, const ByteVector& address2,
                             uint16_t port2);
// The 4 bytes of an address as NAS units and arrays send it (first octet
// first) and as SAN units send it (last octet first).
ByteVector FirstOctetFirst(uint32_t address);
ByteVector LastOctetFirst(uint32_t address);

// The workers' records, as the agent queued them.
using ServerRecords = RecordingDiscoveryWorker<_DiscoveryServerInfo>::Records;
using ZarnRecords = RecordingDiscoveryWorker<_NetServerInfoZarn>::Records;
struct Queued {
    std::shared_ptr<ServerRecords> san = std::make_shared<ServerRecords>();
    std::shared_ptr<ServerRecords> nas = std::make_shared<ServerRecords>();
    std::shared_ptr<ZarnRecords> multiPort = std::make_shared<ZarnRecords>();
};

// What the announcer is given in the tests: the clock 1700000000, random
// numbers 12345 then 678, the host address 192.168.1.20, no initiator name,
// the interfaces given.
NetBroadcastThread::Collaborators Announcer(std::vector<platform::InterfaceAddress> interfaces = {});
// An agent's collaborators with recording workers and the announcer above,
// announcing every 100 ms to an interface where nobody listens.
NetDiscoveryAgent::Collaborators Agent(Queued& queued);

}  // namespace discoverytest
