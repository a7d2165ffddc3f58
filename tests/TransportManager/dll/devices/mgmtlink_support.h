#pragma once
// Stand-ins for the management-link tests: a peer on a port of a loopback
// address that takes one header (and the payload its length announces),
// answers with bytes the test writes by hand, and tells whether the host
// closed the connection afterwards; and a fixed address per test.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimLoopbackServer.h"
#include "sim/SimMultiPortArray.h"

namespace mgmttest {

using ByteVector = std::vector<uint8_t>;

// Each test takes an address of its own: the array's ports are fixed.
constexpr uint32_t Address(uint8_t last) { return 0x7F003000u | last; }  // 127.0.48.x

// The simulated array of the first model (product id 16), unit 7, on the
// address; false when it could not listen.
bool StartArray(sim::SimulatedUnit& unit, sim::SimMultiPortArray& array, uint32_t address);

// The 47 bytes of a header as an array sends it: the signature text (8
// bytes), the opcode, version 1 and the status; all else zero.
ByteVector ReplyHeader(const char (&signature)[9], uint8_t opcode, uint8_t status);

class ScriptedPeer {
public:
    // Answers each connection's first message with the bytes; with
    // closeAfterReply the peer closes at once, else it waits for the host
    // to close.
    ScriptedPeer(ByteVector reply, bool closeAfterReply);
    ~ScriptedPeer();

    bool Start(uint32_t address, uint16_t port);
    // What the host sent on the first connection: its header and payload.
    ByteVector Received() const;
    unsigned Connections() const { return mServer.ConnectionsAccepted(); }
    // Whether the host closed a connection within the time.
    bool WaitForHostClose(int milliseconds) const;

private:
    void Serve(NetSocket& socket, unsigned index);

    ByteVector mReply;
    bool mCloseAfterReply;
    mutable std::mutex mLock;
    mutable std::condition_variable mChanged;
    ByteVector mReceived;
    unsigned mHostClosed = 0;
    sim::LoopbackServer mServer;
};

}  // namespace mgmttest
