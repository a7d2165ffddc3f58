#pragma once
// A dashboard client for the tests of the client listener: it connects over
// loopback, sends bytes as they are written in the test, and reads what the
// service sends until the service closes the connection. Headers are built
// here byte by byte from the protocol's table, not by the service's own
// header code.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "TransportManager/QVService/CmdAdapter.h"
#include "shared/netsocket.h"
#include "tests/common/WaitUntil.h"

class LumoPCManager;

namespace sessiontest {

inline constexpr uint32_t kLoopback = 0x7F000001;

// "TWXQVSVC", the opcode, version 1, update type 0, reserved 0 and the
// length big-endian.
std::string ClientHeader(uint8_t opcode, uint32_t length);
// The header of opcode 3 with the text and its NUL.
std::string CommandRequest(const std::string& text);

// A client listener on a port of 127.0.0.1 that the system picks, whose
// command connections go to the router; started and listening, or null when
// it did not come up within kPatientWait.
std::unique_ptr<LumoPCManager> StartCommandListener(CmdAdapter::Router router);

// One command connection of a client that runs as another host user: the
// record's text, and whether the client closes its end right after sending
// (without waiting for the reply).
struct ForeignCommand {
    std::string request;
    bool closeAtOnce = false;
};

// Sends the commands to the listener on the loopback port, one connection
// each and in order, from a child process that has taken the uid and gid and
// no other group (the process must run as root). The reply record of each
// command as the client reads it; empty for one closed at once, or when the
// exchange failed. Each reply waits at most kPatientWait.
std::vector<std::string> CommandsAsUser(uint16_t port, uid_t uid, gid_t gid,
                                        const std::vector<ForeignCommand>& commands);

// Subscriptions (opcode 1) of a client that runs as another host user, held
// by a child process that has taken the uid and gid and no other group (the
// process must run as root). The child opens them one after another, each
// once the one before has been answered: pushed to (held) or closed by the
// service, waiting at most kPatientWait for each; or, all at once, opens
// every one before it waits for their answers. It ends, closing them all,
// when this object goes.
class ForeignSubscriptions {
public:
    ForeignSubscriptions(uint16_t port, uid_t uid, gid_t gid, size_t count, bool allAtOnce = false);
    ~ForeignSubscriptions();
    ForeignSubscriptions(const ForeignSubscriptions&) = delete;
    ForeignSubscriptions& operator=(const ForeignSubscriptions&) = delete;

    // One letter per subscription, in the order they were opened: 'H' held,
    // 'C' closed by the service, '?' neither within the limit; empty when
    // the child failed.
    const std::string& Opened() const { return mOpened; }
    // The same, now: a held subscription that the service has closed since
    // is 'C' (what it was pushed meanwhile is read and dropped).
    std::string Now();

private:
    // The child's next answer; empty when it has gone.
    std::string ReadAnswer();

    pid_t mChild = -1;
    // Asks the child for Now; its end tells the child to end.
    int mAsk = -1;
    int mAnswer = -1;
    size_t mCount;
    std::string mOpened;
};

class TestClient {
public:
    // Connects; Connected() tells whether it did.
    TestClient(uint32_t address, uint16_t port);
    bool Connected() const { return mConnected; }
    bool Send(const std::string& bytes);
    // Stops sending; the service sees the end of the stream.
    void CloseSending();
    // Everything until the service closes the connection; false when it did
    // not close within the limit (what came is in the text either way).
    bool ReadUntilClosed(std::string& received, std::chrono::milliseconds limit = kPatientWait);
    // One read of at most the size, waiting at most the limit: the count
    // read, and the socket's error number (ENOTCONN once the service closed,
    // ETIMEDOUT at the limit).
    uint64_t ReadSome(char* buffer, size_t size, std::chrono::milliseconds limit, int& error);
    // Closes the connection both ways, as a client that goes away.
    void Close();

private:
    NetSocket mSocket;
    bool mConnected = false;
};

}  // namespace sessiontest
