/*
 * Builds what the management-link tests stand up. StartArray installs an array model in the unit
 * under its lock and then listens, and ReplyHeader builds a zero-filled 47-byte header.
 * ScriptedPeer runs a loopback server whose handler, Serve, reads one header and the payload its
 * length announces, and keeps the first connection's message. Serve then sends the scripted reply
 * and, unless told to close at once, waits for the host to close. Closes are counted under mLock,
 * and the condition variable wakes WaitForHostClose.
 */
#include "mgmtlink_support.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "shared/netsocket.h"
#include "sim/detail/SimBytes.h"

namespace mgmttest {

namespace {

constexpr size_t kHeaderSize = 47;
// A length above kMaxPayload is not read. The message then holds only the header.
constexpr uint32_t kMaxPayload = 4096;
// The peer's waits for what the host is bound to send or do: generous, since
// a loaded machine may take its time; the host closing or the server
// stopping ends them sooner.
constexpr int kPeerWaitMilliseconds = 30000;

}  // namespace

bool StartArray(sim::SimulatedUnit& unit, sim::SimMultiPortArray& array, uint32_t address)
{
    {
        // The lock's scope ends before Start, so the model is in place and unlocked before the
        // array listens.
        auto model = unit.Lock();
        *model = sim::SimMultiPortArray::Model(16, 7, address);
    }
    return array.Start(address);
}

ByteVector ReplyHeader(const char (&signature)[9], uint8_t opcode, uint8_t status)
{
    // Only 8 of the 9 characters are copied, leaving out the text's NUL. Every byte after the
    // status stays zero.
    ByteVector header(kHeaderSize, 0);
    std::memcpy(header.data(), signature, 8);
    header[8] = opcode;
    header[9] = 1;
    header[10] = status;
    return header;
}

ScriptedPeer::ScriptedPeer(ByteVector reply, bool closeAfterReply)
    : mReply(std::move(reply)),
      mCloseAfterReply(closeAfterReply),
      mServer(sim::LoopbackServer::Names{"mgmttest::ScriptedPeer", "tScriptedPeer", "tScriptedPeerConnection", 1},
              [this](NetSocket& socket, unsigned index) { Serve(socket, index); })
{
}

// The server is stopped before any member that Serve touches is destroyed.
ScriptedPeer::~ScriptedPeer() { mServer.Stop(); }

bool ScriptedPeer::Start(uint32_t address, uint16_t port) { return mServer.Start(address, port); }

ByteVector ScriptedPeer::Received() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mReceived;
}

bool ScriptedPeer::WaitForHostClose(int milliseconds) const
{
    std::unique_lock<std::mutex> lock(mLock);
    // The predicate guards against spurious wakeups and is true once any close has been counted.
    return mChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return mHostClosed > 0; });
}

void ScriptedPeer::Serve(NetSocket& socket, unsigned index)
{
    auto hostClosed = [this] {
        {
            std::lock_guard<std::mutex> lock(mLock);
            ++mHostClosed;
        }
        mChanged.notify_all();
    };

    ByteVector message(kHeaderSize);
    int error = 0;
    const uint64_t got =
        socket.RecvWithTimeoutMilliseconds(message.data(), kHeaderSize, true, kPeerWaitMilliseconds, &error);
    if (got != kHeaderSize) {
        // A probe that only connects closes without sending anything.
        if (got == 0 && error == ENOTCONN)
            hostClosed();
        return;
    }
    // The payload length is the 32-bit value at byte 15, the same offset the login header test
    // checks.
    const uint32_t length = sim::Get32(message.data() + 15);
    if (length <= kMaxPayload) {
        message.resize(kHeaderSize + length);
        if (length && socket.RecvWithTimeoutMilliseconds(message.data() + kHeaderSize, length, true,
                                                         kPeerWaitMilliseconds, &error) != length)
            return;
    }
    // Only the connection with index 1 is recorded, which is what Received() returns.
    if (index == 1) {
        std::lock_guard<std::mutex> lock(mLock);
        mReceived = message;
    }
    // An empty reply sends nothing. A short send ends the connection without waiting for the host.
    if (!mReply.empty() && socket.Send(mReply.data(), mReply.size(), false, 2, &error) != mReply.size())
        return;
    if (mCloseAfterReply)
        return;
    uint8_t byte = 0;
    // Only a zero-byte read with ENOTCONN counts as a close. A stray byte or a timeout leaves the
    // count unchanged.
    if (socket.RecvWithTimeoutMilliseconds(&byte, 1, false, kPeerWaitMilliseconds, &error) == 0 && error == ENOTCONN)
        hostClosed();
}

}  // namespace mgmttest
