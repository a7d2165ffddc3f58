// SCSI over the management link, against a small scripted unit on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "TransportManager/dll/protocol/netscsi.h"
#include "shared/netsocket.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// The session's limit where no test waits it out, in seconds: a unit on a
// busy machine may answer late.
constexpr int kPatientSeconds =
    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kPatientWait).count());
// The session's limit where a test waits it out.
constexpr int kShortSeconds = 1;

using Bytes = std::vector<uint8_t>;

// Writes value most significant byte first into four bytes from offset, which must already exist;
// 22 at offset 19 gives 00 00 00 16, as in the golden data-in header.
void PutBE32(Bytes& bytes, size_t offset, uint32_t value)
{
    bytes[offset] = static_cast<uint8_t>(value >> 24);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 16);
    bytes[offset + 2] = static_cast<uint8_t>(value >> 8);
    bytes[offset + 3] = static_cast<uint8_t>(value);
}

// Reverse of PutBE32: joins four bytes from offset, most significant first, into one number.
uint32_t GetBE32(const Bytes& bytes, size_t offset)
{
    return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
           (uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

// A reply header: magic, transport status, SCSI status, total bytes that
// follow, sense bytes among them; then the bytes that follow.
Bytes Reply(uint8_t transportStatus, uint8_t scsiStatus, uint32_t sense, const Bytes& data)
{
    // Every header, request or reply, is 47 bytes; fields not set here stay zero.
    Bytes reply(47, 0);
    std::memcpy(reply.data(), "ZARNMGMT", 8);
    reply[8] = 3;
    reply[10] = transportStatus;
    reply[11] = scsiStatus;
    // The count at offset 15 covers sense and data together: 18 sense bytes and 100 data bytes
    // give 118.
    PutBE32(reply, 15, sense + static_cast<uint32_t>(data.size()));
    // The sense count alone at offset 27 is how the session splits the bytes that follow into
    // sense and data.
    PutBE32(reply, 27, sense);
    // Sense bytes run 0x70 to 0x7F and repeat, unlike the 1, 2, 3 of Numbered, so sense landing in
    // a data buffer would show in a comparison.
    for (uint32_t i = 0; i < sense; ++i)
        reply.push_back(static_cast<uint8_t>(0x70 + i % 16));
    reply.insert(reply.end(), data.begin(), data.end());
    return reply;
}

// The unit: reads one request at a time (its header and the data-out bytes
// that the header announces) and answers as its script says.
class ScriptedUnit {
public:
    // kLate answers once the test has seen the session give the request up
    // (ReleaseLate).
    enum Action { kAnswer, kSilent, kLate, kReset, kClose };
    // One scripted turn: what to do with the next request; reply is sent only by kAnswer and
    // kLate.
    struct Step {
        Action action = kAnswer;
        Bytes reply;
    };

    // Port 0 lets the system pick a free port, read back into mPort; the serving thread starts
    // only once the port is known.
    explicit ScriptedUnit(std::vector<Step> script) : mScript(std::move(script))
    {
        EXPECT_TRUE(mListener.Listen(kLoopback, 0, 4));
        uint32_t address = 0;
        mListener.GetBoundAddress(address, mPort);
        mThread = std::thread([this] { Run(); });
    }

    ~ScriptedUnit()
    {
        // Each step releases Run from a wait: the listener from an Accept no test connected to,
        // the peer from a Recv, mLateReleased from a kLate wait; only then can join return.
        mListener.Shutdown();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mPeer)
                mPeer->Shutdown();
            mLateReleased = true;
        }
        mLate.notify_all();
        mThread.join();
    }

    // Run accepts a single connection, so a test connects once per unit.
    std::unique_ptr<NetSocket> Connect()
    {
        auto socket = std::make_unique<NetSocket>();
        EXPECT_TRUE(socket->Connect(kLoopback, mPort, kPatientSeconds));
        return socket;
    }

    // Lets a late answer go out; true once it has been sent.
    bool ReleaseLate()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mLateReleased = true;
        mLate.notify_all();
        // Waits, with the lock released, for Run to set mLateSent after its send; false if
        // kPatientWait passes first.
        return mLate.wait_for(lock, kPatientWait, [this] { return mLateSent; });
    }

    std::vector<Bytes> Requests()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A copy under the lock, since Run appends from its own thread.
        return mRequests;
    }

private:
    void Run()
    {
        // A null result, as when the destructor shut the listener before any connect, ends the
        // thread.
        std::unique_ptr<NetSocket> peer = mListener.Accept();
        if (!peer)
            return;
        NetSocket* link = peer.get();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Handed over under the lock so the destructor can shut it down; link still points at
            // the same object, now owned by mPeer.
            mPeer = std::move(peer);
        }
        for (const Step& step : mScript) {
            Bytes request(47);
            // A short read from a closed or shut link ends the script without recording the
            // request.
            if (link->Recv(request.data(), request.size(), true, 0) != request.size())
                return;
            // Offset 15 of a request is its data-out length; those bytes are read and kept in the
            // recorded request, as the golden data-out request shows with its page.
            uint32_t dataOut = GetBE32(request, 15);
            if (dataOut) {
                request.resize(47 + dataOut);
                if (link->Recv(request.data() + 47, dataOut, true, 0) != dataOut)
                    return;
            }
            {
                std::lock_guard<std::mutex> lock(mMutex);
                // Recorded before acting, so a request the unit never answers still counts in
                // Requests.
                mRequests.push_back(request);
            }
            switch (step.action) {
            case kAnswer:
                link->Send(step.reply.data(), step.reply.size(), true, 1);
                break;
            case kSilent:
                break;
            case kLate: {
                std::unique_lock<std::mutex> lock(mMutex);
                // Bounded by kPatientWait so the thread goes on even if no test calls ReleaseLate.
                mLate.wait_for(lock, kPatientWait, [this] { return mLateReleased; });
                // Sending without the lock keeps Requests and the destructor from being held up
                // meanwhile.
                lock.unlock();
                link->Send(step.reply.data(), step.reply.size(), true, 1);
                lock.lock();
                mLateSent = true;
                mLate.notify_all();
                break;
            }
            case kReset: {
                // Linger on with a zero timeout makes closing the descriptor discard pending data
                // and reset the connection instead of an orderly close.
                linger abort{1, 0};
                setsockopt(link->GetDescriptor(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                // No FIN first: the close alone resets the connection.
                link->Shutdown(SHUT_RD);
                return;
            }
            case kClose:
                // Half-closes the link; PeerClosingIsALostLink expects the session to treat this
                // end of stream like a lost link.
                link->Shutdown(SHUT_WR);
                return;
            }
        }
        // Hold the link open until the test ends.
        char rest;
        // Blocks until the destructor shuts the peer down or the session closes, so a script
        // running out never looks like a closed link.
        link->Recv(&rest, 1, true, 0);
    }

    NetSocket mListener;
    uint16_t mPort = 0;
    std::vector<Step> mScript;
    std::mutex mMutex;
    // The accepted connection, shared with the destructor under mMutex.
    std::unique_ptr<NetSocket> mPeer;
    std::vector<Bytes> mRequests;
    std::condition_variable mLate;
    // Both flags are guarded by mMutex and signalled through mLate: one lets the late reply go,
    // the other reports it sent.
    bool mLateReleased = false;
    bool mLateSent = false;
    std::thread mThread;
};

// Bytes 1, 2, 3 and on, wrapping after 255; Numbered(3) is {1, 2, 3}.
Bytes Numbered(size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
}

TEST(NETSCSISession, GoldenRequestHeaders)
{
    // Each request is answered with an empty success, so only the bytes the session sends are
    // checked.
    ScriptedUnit unit({{ScriptedUnit::kAnswer, Reply(0, 0, 0, {})},
                       {ScriptedUnit::kAnswer, Reply(0, 0, 0, {})},
                       {ScriptedUnit::kAnswer, Reply(0, 0, 0, {})}});
    NETSCSISession session(unit.Connect(), kPatientSeconds);
    EXPECT_EQ(session.getProtocolType(), SCSISession::kManagementLink);
    EXPECT_EQ(session.getDeviceHandle(), 0);

    ModeSenseSCSIRequest sense(false, true, 0, 0x3A, 0x06, 22, 0);
    EXPECT_TRUE(session.execute(sense).IsSuccess());
    const uint8_t page[4] = {0x7A, 0x05, 0x00, 0x02};
    ModeSelectSCSIRequest select(true, false, 0x3A, 0x05, 4, page, 0);
    EXPECT_TRUE(session.execute(select).IsSuccess());
    ESASystemOperationRequest restart(SCSIRequest::kNoData, 0x03, 9, false, true, true, 0, nullptr, 0, 0);
    EXPECT_TRUE(session.execute(restart).IsSuccess());

    // Checked byte for byte: magic, byte 8 = 3, byte 9 = 1, direction at 12, data-out length at
    // 15, data-in length at 19, sense length at 27 and a 16-byte command block from 31.
    const std::vector<Bytes> requests = unit.Requests();
    ASSERT_EQ(requests.size(), 3u);
    const Bytes dataIn = {
        'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T',
        0x03, 0x01, 0x00, 0x00,
        0x02,                    // data-in
        0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,  // data-out length
        0x00, 0x00, 0x00, 0x16,  // data-in length 22
        0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x20,  // sense 32
        0x5A, 0x08, 0x3A, 0x06, 0x00, 0x00, 0x00, 0x00, 0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    // The data-in request asks for 32 sense bytes; the data-out and no-data ones ask for none.
    EXPECT_EQ(requests[0], dataIn);
    const Bytes dataOut = {
        'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T',
        0x03, 0x01, 0x00, 0x00,
        0x01,                    // data-out
        0x00, 0x00,
        0x00, 0x00, 0x00, 0x04,  // data-out length 4
        0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0x55, 0x10, 0x3A, 0x05, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x7A, 0x05, 0x00, 0x02,  // the page
    };
    EXPECT_EQ(requests[1], dataOut);
    const Bytes noData = {
        'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T',
        0x03, 0x01, 0x00, 0x00,
        0x01,                    // no data travels as data-out
        0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,
        0xEA, 0x10, 0x00, 0x03, 0x09, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    };
    // A request with no data carries direction 1 and every length zero.
    EXPECT_EQ(requests[2], noData);
}

TEST(NETSCSISession, DataInReplies)
{
    const Bytes data = Numbered(100);
    // The fourth and fifth replies check that a failed reply leaves the link aligned on the next
    // header.
    ScriptedUnit unit({
        // 18 sense bytes and 100 data bytes for a 64-byte buffer.
        {ScriptedUnit::kAnswer, Reply(0, 0, 18, data)},
        // Fewer than the buffer holds.
        {ScriptedUnit::kAnswer, Reply(0, 0, 0, Numbered(10))},
        // A sense count beyond the total is cut to the total.
        {ScriptedUnit::kAnswer, [] {
             Bytes reply = Reply(0, 0, 0, Numbered(12));
             PutBE32(reply, 27, 500);
             return reply;
         }()},
        // A check condition fails the request; its bytes are read off.
        {ScriptedUnit::kAnswer, Reply(0, 2, 0, Numbered(5))},
        // The link is still in step.
        {ScriptedUnit::kAnswer, Reply(0, 0, 0, Numbered(3))},
    });
    NETSCSISession session(unit.Connect(), kPatientSeconds);

    ESASystemOperationRequest first(SCSIRequest::kDataIn, 0x15, 1, false, true, true, 64, nullptr, 0, 0);
    EXPECT_TRUE(session.execute(first).IsSuccess());
    ASSERT_EQ(first.getDataBufferSize(), 64u);
    // The 18 sense bytes are skipped and only the first 64 of 100 data bytes land; the other 36
    // must be read off, or later replies would be misaligned.
    EXPECT_EQ(Bytes(first.getDataBuffer(), first.getDataBuffer() + 64), Bytes(data.begin(), data.begin() + 64));

    ESASystemOperationRequest second(SCSIRequest::kDataIn, 0x15, 2, false, true, true, 64, nullptr, 0, 0);
    EXPECT_TRUE(session.execute(second).IsSuccess());
    // The buffer size shrinks to the 10 bytes received.
    EXPECT_EQ(second.getDataBufferSize(), 10u);

    ESASystemOperationRequest third(SCSIRequest::kDataIn, 0x15, 3, false, true, true, 64, nullptr, 0, 0);
    EXPECT_TRUE(session.execute(third).IsSuccess());
    // The sense count 500 is cut to the total 12, so all 12 bytes count as sense and no data is
    // left.
    EXPECT_EQ(third.getDataBufferSize(), 0u);

    ESASystemOperationRequest fourth(SCSIRequest::kDataIn, 0x15, 4, false, true, true, 64, nullptr, 0, 0);
    EXPECT_EQ(session.execute(fourth).GetCode(), kTWXFailed);
    // On a check condition the buffer size is 0 even though 5 data bytes came.
    EXPECT_EQ(fourth.getDataBufferSize(), 0u);

    ESASystemOperationRequest fifth(SCSIRequest::kDataIn, 0x15, 5, false, true, true, 64, nullptr, 0, 0);
    EXPECT_TRUE(session.execute(fifth).IsSuccess());
    EXPECT_EQ(fifth.getDataBufferSize(), 3u);
    // Numbered(3) ends with 3, so this is the fifth reply's data and not leftover bytes.
    EXPECT_EQ(fifth.getDataBuffer()[2], 3);
    // Every failure here came from the unit's statuses, not from the link.
    EXPECT_EQ(session.getSocketError(), 0);
}

TEST(NETSCSISession, DataOutRepliesAndCheckCondition)
{
    ScriptedUnit unit({
        {ScriptedUnit::kAnswer, Reply(0, 0, 0, {})},
        // Check condition: the sense data is read off and the request fails.
        {ScriptedUnit::kAnswer, Reply(0, 2, 18, Numbered(4))},
        // A failed transport status.
        {ScriptedUnit::kAnswer, Reply(1, 0, 0, {})},
        {ScriptedUnit::kAnswer, Reply(0, 0, 0, {})},
        // A data-in reply without the magic.
        {ScriptedUnit::kAnswer, [] {
             Bytes reply = Reply(0, 0, 0, {});
             reply[0] = 'X';
             return reply;
         }()},
    });
    NETSCSISession session(unit.Connect(), kPatientSeconds);
    const uint8_t page[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    ModeSelectSCSIRequest ok(true, false, 0x3A, 0x05, 8, page, 0);
    EXPECT_TRUE(session.execute(ok).IsSuccess());
    // A data-out request keeps no data, so the size is 0 after success.
    EXPECT_EQ(ok.getDataBufferSize(), 0u);

    ModeSelectSCSIRequest checked(true, false, 0x3A, 0x05, 8, page, 0);
    EXPECT_EQ(session.execute(checked).GetCode(), kTWXFailed);

    ModeSelectSCSIRequest failed(true, false, 0x3A, 0x05, 8, page, 0);
    EXPECT_EQ(session.execute(failed).GetCode(), kTWXFailed);

    // In step after the drained sense data.
    ModeSelectSCSIRequest again(true, false, 0x3A, 0x05, 8, page, 0);
    // Success shows that the check condition's 22 bytes and the failed-status reply left nothing
    // on the link.
    EXPECT_TRUE(session.execute(again).IsSuccess());

    // Nothing tells where a reply without the magic ends: the link is given
    // up and every later request answers that there is no connection.
    ModeSenseSCSIRequest noMagic(false, true, 0, 0x3A, 0x01, 64, 0);
    EXPECT_EQ(session.execute(noMagic).GetCode(), kTWXNoConnection);
    EXPECT_TRUE(NetSocket::IsFatalError(session.getSocketError()));
    ModeSenseSCSIRequest after(false, true, 0, 0x3A, 0x01, 64, 0);
    EXPECT_EQ(session.execute(after).GetCode(), kTWXNoConnection);
    // Five requests reached the unit; after was never sent.
    EXPECT_EQ(unit.Requests().size(), 5u);
}

TEST(NETSCSISession, LostLinkIsFinal)
{
    ScriptedUnit unit({{ScriptedUnit::kAnswer, Reply(0, 0, 0, Numbered(8))}, {ScriptedUnit::kReset, {}}});
    NETSCSISession session(unit.Connect(), kPatientSeconds);
    ModeSenseSCSIRequest first(false, true, 0, 0x3A, 0x01, 64, 0);
    EXPECT_TRUE(session.execute(first).IsSuccess());

    ModeSenseSCSIRequest reset(false, true, 0, 0x3A, 0x01, 64, 0);
    // Captures critical traces from here on so the logged message can be checked.
    TraceCapture trace(UTrace::kTraceCritical);
    TWXError lost = session.execute(reset);
    char expected[128];
    snprintf(expected, sizeof expected,
             "NETSCSISession::DataIn() - RecvWithTimeout failed with error 0x%x. The device probably diconnected",
             ECONNRESET);
    EXPECT_THAT(trace.Messages(), ::testing::Contains(std::string(expected)));
    EXPECT_EQ(lost.GetCode(), kTWXNoConnection);
    // The failure carries the default component.
    EXPECT_EQ(lost.GetComponent(), TWXError::GetDefaultComponent());
    EXPECT_EQ(session.getSocketError(), ECONNRESET);

    // Every later request answers at once, whatever its direction.
    const uint8_t page[4] = {};
    ModeSelectSCSIRequest select(true, false, 0x3A, 0x05, 4, page, 0);
    EXPECT_EQ(session.execute(select).GetCode(), kTWXNoConnection);
    // Reusing first shows that a request that once succeeded is refused as well.
    EXPECT_EQ(session.execute(first).GetCode(), kTWXNoConnection);
    EXPECT_EQ(session.getSocketError(), ECONNRESET);
    // Only two requests reached the unit; the later ones failed without being sent.
    EXPECT_EQ(unit.Requests().size(), 2u);
}

TEST(NETSCSISession, PeerClosingIsALostLink)
{
    // The unit reads one request and half-closes; the second execute is refused too.
    ScriptedUnit unit(std::vector<ScriptedUnit::Step>{{ScriptedUnit::kClose, {}}});
    NETSCSISession session(unit.Connect(), kPatientSeconds);
    ModeSenseSCSIRequest request(false, true, 0, 0x3A, 0x01, 64, 0);
    EXPECT_EQ(session.execute(request).GetCode(), kTWXNoConnection);
    EXPECT_EQ(session.execute(request).GetCode(), kTWXNoConnection);
}

TEST(NETSCSISession, TimeOutGivesTheLinkUp)
{
    ScriptedUnit unit({{ScriptedUnit::kSilent, {}}, {ScriptedUnit::kAnswer, Reply(0, 0, 0, {})}});
    // kShortSeconds makes the session give up on the silent first step after 1 second.
    NETSCSISession session(unit.Connect(), kShortSeconds);
    const uint8_t page[4] = {};
    ModeSelectSCSIRequest first(true, false, 0x3A, 0x05, 4, page, 0);
    TraceCapture trace(UTrace::kTraceCritical);
    // The request that timed out answers its own failure...
    EXPECT_EQ(session.execute(first).GetCode(), kTWXFailed);
    char expected[128];
    snprintf(expected, sizeof expected,
             "NETSCSISession::DataOut() - RecvWithTimeout failed with error 0x%x. The device probably diconnected",
             ETIMEDOUT);
    EXPECT_THAT(trace.Messages(), ::testing::Contains(std::string(expected)));
    // The time-out stays as the session's socket error, and IsFatalError holds for it.
    EXPECT_TRUE(NetSocket::IsFatalError(session.getSocketError()));

    // ...and the link is given up: nothing more is sent on it.
    ModeSelectSCSIRequest second(true, false, 0x3A, 0x05, 4, page, 0);
    EXPECT_EQ(session.execute(second).GetCode(), kTWXNoConnection);
    // One request reached the unit; its second step is never used.
    EXPECT_EQ(unit.Requests().size(), 1u);
}

TEST(NETSCSISession, LateReplyIsNeverTakenForTheNextAnswer)
{
    const Bytes late = Numbered(8);
    Bytes prompt(8, 0xEE);
    // The first reply goes out only after ReleaseLate; the second step would answer with 0xEE
    // bytes.
    ScriptedUnit unit({{ScriptedUnit::kLate, Reply(0, 0, 0, late)}, {ScriptedUnit::kAnswer, Reply(0, 0, 0, prompt)}});
    NETSCSISession session(unit.Connect(), kShortSeconds);
    ModeSenseSCSIRequest first(false, true, 0, 0x3A, 0x01, 64, 0);
    // Fails after the 1-second limit, before the late reply is released.
    EXPECT_EQ(session.execute(first).GetCode(), kTWXFailed);
    // The answer comes after the session gave it up, before the next request.
    ASSERT_TRUE(unit.ReleaseLate());

    ModeSenseSCSIRequest second(false, true, 0, 0x3A, 0x01, 64, 0);
    TWXError result = session.execute(second);
    Bytes got(second.getDataBuffer(), second.getDataBuffer() + second.getDataBufferSize());
    // Whatever the buffer holds, it is not the late reply's bytes.
    EXPECT_NE(got, late);
    // The link was given up with the time-out, so the late reply is never read at all.
    EXPECT_EQ(result.GetCode(), kTWXNoConnection);
}

TEST(NETSCSISession, ClosedSessionHasNoConnection)
{
    // With an empty script Run accepts and then holds the link open at its final Recv.
    ScriptedUnit unit(std::vector<ScriptedUnit::Step>{});
    NETSCSISession session(unit.Connect(), kPatientSeconds);
    // Once CloseSession has run, execute answers that there is no connection.
    session.CloseSession();
    ModeSenseSCSIRequest request(false, true, 0, 0x3A, 0x01, 64, 0);
    EXPECT_EQ(session.execute(request).GetCode(), kTWXNoConnection);
}

}  // namespace
