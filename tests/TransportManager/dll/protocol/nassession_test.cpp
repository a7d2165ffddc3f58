// The NAS command link against a simulated NAS unit: login, heartbeat and
// ping, lost links and reconnects, command and TMCmd exchanges, and the
// challenge-response login check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"
#include "nas_support.h"
#include "shared/StringConversions.h"
#include "shared/util.h"

using namespace nastest;
using sim::NASFault;
using sim::NASMatch;
using sim::NASReply;
using std::chrono::milliseconds;

namespace {

constexpr uint8_t kLogin = 7;
constexpr uint8_t kHeartbeat = 8;
constexpr uint8_t kPing = 9;
constexpr uint8_t kTMCmd = 10;
constexpr uint8_t kResponse = 0x84;
// The limit of a wait for what the unit or the session is bound to do.
constexpr unsigned kPatient = static_cast<unsigned>(kPatientWait.count());

}  // namespace

// PackHeader is checked on a header first filled with 0xEE, so any byte the packer leaves
// unwritten would show in the comparison. Tracing the call: type 0x84 lands in byte 8, byte 9 is
// 0x01, and bytes 10 and 11 are zero. The length 0x01020304 goes into bytes 12 to 15 most
// significant byte first, and GetPayloadLength reads it back unchanged. Overwriting the eighth tag
// byte alone is enough to make HasNetTMTag fail.
TEST(NetTMHeader, PackHeaderWritesTheWireHeader)
{
    _NetTMHeader header;
    std::memset(&header, 0xEE, sizeof header);
    EXPECT_TRUE(PackHeader(&header, 0x84, 0x01020304));
    const ByteVector expected{0x54, 0x57, 0x58, 0x4E, 0x45, 0x54, 0x54, 0x4D, 0x84, 0x01, 0x00, 0x00,
                              0x01, 0x02, 0x03, 0x04};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    EXPECT_EQ(ByteVector(bytes, bytes + sizeof header), expected);
    EXPECT_TRUE(HasNetTMTag(header));
    EXPECT_EQ(GetPayloadLength(header), 0x01020304u);
    header.mTag[7] = 'X';
    EXPECT_FALSE(HasNetTMTag(header));
}

using NASLinkTest = NASFixture;

// Connecting sends exactly one login of 236 bytes: the 16-byte header plus the 220-byte payload,
// where 220 = 20 + 200 and is the 0xDC in the last header byte. The session keeps the device
// pointer it was built with, and its id is the wide form of kUnitID.
TEST_F(NASLinkTest, LoginSendsItsBytesAndConnects)
{
    auto session = MakeSession();
    EXPECT_EQ(session->getID(), toWideString(kUnitID));
    EXPECT_EQ(session->getDevice(), &mDevice);
    EXPECT_FALSE(session->isConnected());
    // ConnectToDevice returns only once the login has been answered, so the connected flag is
    // already set, and the busy and connecting flags are already clear, when the next line checks
    // them.
    ASSERT_TRUE(session->ConnectToDevice());
    EXPECT_TRUE(session->isConnected());
    EXPECT_FALSE(session->isConnecting());
    EXPECT_FALSE(session->isBusy());

    // 16-byte header (type 7, length 220), then the id in a 20-byte field
    // and again in a 200-byte field, both NUL-padded.
    ByteVector expected{0x54, 0x57, 0x58, 0x4E, 0x45, 0x54, 0x54, 0x4D, 0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDC};
    const std::string id = "DX0123456789ABC";
    ByteVector shortField(20, 0), longField(200, 0);
    std::copy(id.begin(), id.end(), shortField.begin());
    std::copy(id.begin(), id.end(), longField.begin());
    expected.insert(expected.end(), shortField.begin(), shortField.end());
    expected.insert(expected.end(), longField.begin(), longField.end());

    // Messages returns the unit's records filtered by the matcher; Bytes() is the whole wire
    // message, header included.
    auto logins = mUnit.Messages(NASMatch::Type(kLogin));
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Bytes().size(), 236u);
    EXPECT_EQ(logins[0].Bytes(), expected);

    // A second connect while connected changes nothing.
    EXPECT_TRUE(session->ConnectToDevice());
    // ConnectionsAccepted staying at 1 shows the second call opened no new socket and sent no
    // second login.
    EXPECT_EQ(mUnit.ConnectionsAccepted(), 1u);
}

// A 250-character id is cut to 19 characters plus a NUL in the 20-byte field, and to 199
// characters plus a NUL in the 200-byte field. The payload therefore stays at 220 bytes, whatever
// the id's length.
TEST_F(NASLinkTest, LongIDsAreCutToTheirFields)
{
    const std::string longID(250, 'Q');
    mLUN.mID = toWideString(longID);
    auto session = MakeSession();
    ASSERT_TRUE(session->ConnectToDevice());
    auto logins = mUnit.Messages(NASMatch::Type(kLogin));
    ASSERT_EQ(logins.size(), 1u);
    const ByteVector& payload = logins[0].mPayload;
    ASSERT_EQ(payload.size(), 220u);
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 19), std::string(19, 'Q'));
    EXPECT_EQ(payload[19], 0);
    EXPECT_EQ(std::string(payload.begin() + 20, payload.begin() + 219), std::string(199, 'Q'));
    EXPECT_EQ(payload[219], 0);

    // ESA commands carry 199 characters and a NUL in their id field.
    EXPECT_TRUE(session->formatESA().IsSuccess());
    // ESACommand(22) matches records by their command byte; formatESA is the call that sends
    // command 22 here.
    auto commands = mUnit.Messages(NASMatch::ESACommand(22));
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].UnitID(), std::string(199, 'Q'));
}

// Each case spoils only the reply to the login: its type byte, the status byte at offset 10, the
// first tag byte, a reply cut to 8 bytes, a closed socket, or no reply at all. Every one must
// leave the session unconnected.
TEST_F(NASLinkTest, AnyOtherLoginReplyLeavesTheLinkClosed)
{
    struct Case {
        const char* name;
        NASFault fault;
    };
    const Case cases[] = {
        {"wrong type", NASFault::HeaderByte(NASMatch::Type(kLogin), 8, 0x88)},
        {"status 1", NASFault::HeaderByte(NASMatch::Type(kLogin), 10, 1)},
        {"wrong tag", NASFault::HeaderByte(NASMatch::Type(kLogin), 0, 'X')},
        {"8 bytes", NASFault::ShortReply(NASMatch::Type(kLogin), 8)},
        {"closed", NASFault::Close(NASMatch::Type(kLogin))},
        {"silent", NASFault::NoReply(NASMatch::Type(kLogin))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults and records are cleared for each case, so a fault or login record left from the
        // previous case cannot affect this one.
        mUnit.ClearFaults();
        mUnit.ClearRecords();
        mUnit.AddFault(c.fault);
        // The silent unit's login waits the reply limit out, and no more.
        auto session = MakeSession(false, ShortReplyTiming());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session->ConnectToDevice());
        // The bound is the short reply limit plus kPrompt slack, and the silent case is the one
        // that comes closest to it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(kShortReplyLimit) + kPrompt);
        // The unit records the login as it reads it: the silent one's may be
        // read after the login has given up, and so after the next clear.
        ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kLogin), 1, kPatient));
        EXPECT_FALSE(session->isConnected());
        EXPECT_FALSE(session->isConnecting());
        // Nothing goes out on a link that is not up.
        EXPECT_EQ(session->formatESA().GetCode(), static_cast<uint32_t>(kTWXFailed));
        uint8_t status = 0;
        EXPECT_EQ(session->sendCommand(3, 22, kUnitID, status).GetCode(), static_cast<uint32_t>(kTWXNoConnection));
        // The login is the only record, so neither failed call wrote anything to the unit.
        EXPECT_EQ(mUnit.Messages().size(), 1u);
    }
}

// A session that never connected refuses every entry point and opens no socket. tmStatus is reset
// from 7 to 0 even though the call fails, and syncShareNow reports all bits set rather than a
// named code. The error trace names the method that refused.
TEST_F(NASLinkTest, NothingIsSentWhileNotConnected)
{
    TraceCapture trace(UTrace::kTraceError);
    auto session = MakeSession();
    uint8_t status = 0;
    std::string reply;
    uint32_t tmStatus = 7;
    EXPECT_EQ(session->sendCommand(3, 0, kUnitID, status).GetCode(), static_cast<uint32_t>(kTWXNoConnection));
    EXPECT_EQ(session->sendTMCmd("<TMCmd/>", reply, tmStatus, false).GetCode(),
              static_cast<uint32_t>(kTWXNoConnection));
    EXPECT_EQ(tmStatus, 0u);
    EXPECT_EQ(session->authenticate("<Login/>").GetCode(), static_cast<uint32_t>(kTWXNoConnection));
    EXPECT_EQ(session->identifyESA().GetCode(), static_cast<uint32_t>(kTWXFailed));
    EXPECT_EQ(session->syncShareNow().GetCode(), 0xFFFFFFFFu);
    EXPECT_EQ(session->logout().GetCode(), static_cast<uint32_t>(kTWXFailed));
    EXPECT_EQ(session->uploadDiagnostics(L"").GetCode(), static_cast<uint32_t>(kTWXFailed));
    EXPECT_EQ(mUnit.ConnectionsAccepted(), 0u);
    EXPECT_TRUE(trace.Contains("ESANASSession::sendCommand() - Not connected"));
    EXPECT_TRUE(trace.Contains("ESANASSession::sendTMCmd - Not connected"));
    EXPECT_TRUE(trace.Contains("ESANASSession::authenticate() - Not connected"));
}

// A session made without pings sends heartbeats: header-only messages of type 8 with status 0 and
// length 0, which the unit does not answer. Four of them, with no second login and no ping in
// between, show the link stays up without replies. closeSession drops the link without reporting a
// disconnect to the device.
TEST_F(NASLinkTest, HeartbeatsGoOutEveryPeriodWithoutReplies)
{
    auto session = MakeSession();
    ASSERT_TRUE(session->openSession());
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kHeartbeat), 4, kPatient));
    EXPECT_TRUE(session->isConnected());
    for (const auto& heartbeat : mUnit.Messages(NASMatch::Type(kHeartbeat)))
        EXPECT_EQ(heartbeat.Bytes(), HeaderBytes(kHeartbeat, 0, 0));
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kLogin)), 1u);
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kPing)), 0u);
    EXPECT_TRUE(session->closeSession());
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(mDevice.mDisconnects.load(), 0);
}

// MakeSession(true) switches the keep-alive from heartbeats to pings. Answered pings keep the
// single login's link, and no heartbeat is sent alongside them.
TEST_F(NASLinkTest, PingsAreAnsweredAndTheLinkStays)
{
    auto session = MakeSession(true);
    ASSERT_TRUE(session->openSession());
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kPing), 3, kPatient));
    EXPECT_TRUE(session->isConnected());
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kHeartbeat)), 0u);
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kLogin)), 1u);
    EXPECT_EQ(mUnit.Messages(NASMatch::Type(kPing))[0].Bytes(), HeaderBytes(kPing, 0, 0));
}

TEST_F(NASLinkTest, AnUnansweredPingAndAFailedReconnectDisconnectTheDeviceOnce)
{
    TraceCapture trace(UTrace::kTraceCritical);
    // The unit reads pings but never answers them, so the first ping is the one that finds the
    // link lost.
    mUnit.SetPingAnswered(false);
    // Every login after the first is refused.
    mUnit.AddFault(NASFault::HeaderByte(NASMatch::Type(kLogin), 10, 1).Skip(1).Always());
    ESANASSession::Timing timing = FastTiming();
    timing.mPingWait = 100;
    auto session = MakeSession(true, timing);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(session->openSession());
    // The device's disconnect count is the sign that the session gave up after its failed
    // reconnect.
    ASSERT_TRUE(WaitUntil([&] { return mDevice.mDisconnects.load() > 0; }, kPatientWait));
    // One ping, waited for 7 times 100 ms, then one reconnect.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7 * milliseconds(timing.mPingWait) + kPrompt);
    EXPECT_FALSE(session->isConnected());
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kPing)), 1u);
    // The two logins are the first connect and the one refused reconnect; no further attempt
    // follows.
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kLogin)), 2u);
    // The critical trace names the unit whose reconnect failed and which is being removed.
    EXPECT_TRUE(trace.Contains("recconnect failed for DX0123456789ABC, removing device"));

    // The thread has ended: nothing more goes out and no second disconnect.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(mDevice.mDisconnects.load(), 1);
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kPing)), 1u);
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kLogin)), 2u);
}

TEST_F(NASLinkTest, ALostLinkIsFoundByTheHeartbeatAndReconnected)
{
    TraceCapture trace(UTrace::kTraceSimple);
    auto session = MakeSession();
    ASSERT_TRUE(session->openSession());
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kHeartbeat), 1, kPatient));
    // Only the unit's side is closed; the session learns of it from its next heartbeat.
    mUnit.DropConnections();
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kLogin), 2, kPatient));
    ASSERT_TRUE(WaitUntil([&] { return session->isConnected(); }, kPatientWait));
    EXPECT_TRUE(trace.Contains("command connection lost for DX0123456789ABC, reconnecting"));
    EXPECT_TRUE(trace.Contains("recconnect succeeded for DX0123456789ABC"));
    // A reconnect that succeeds does not report a disconnect to the device.
    EXPECT_EQ(mDevice.mDisconnects.load(), 0);
    // Commands go through on the new connection.
    ASSERT_TRUE(session->identifyESA().IsSuccess());
    // mConnection numbers the unit's accepted connections in order, so 2 is the reconnect's
    // socket.
    EXPECT_EQ(mUnit.Messages(NASMatch::ESACommand(0)).back().mConnection, 2u);
}

TEST_F(NASLinkTest, TheThreadEndsWhenTheDeviceIsNotConnectedOrAbsent)
{
    // The device reports itself as not connected before the session starts.
    mDevice.mConnected = false;
    auto session = MakeSession();
    ASSERT_TRUE(session->openSession());
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kLogin), 1, kPatient));
    // The session still logs in, but over 350 ms no heartbeat follows and no disconnect is
    // reported, so the thread has ended without treating this as a lost link.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kHeartbeat)), 0u);
    EXPECT_EQ(mDevice.mDisconnects.load(), 0);
    session.reset();

    // Without a NAS device under the id the session keeps none.
    mServices.mDevice = nullptr;
    session = MakeSession();
    EXPECT_EQ(session->getDevice(), nullptr);
}

TEST_F(NASLinkTest, ADisabledDeviceIsNotReconnected)
{
    // A disabled device has its lost link noticed, but no reconnect is tried.
    mDevice.mDisabled = true;
    auto session = MakeSession();
    ASSERT_TRUE(session->openSession());
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kHeartbeat), 1, kPatient));
    mUnit.DropConnections();
    ASSERT_TRUE(WaitUntil([&] { return !session->isConnected(); }, kPatientWait));
    // Within 300 ms after the drop, no second login and no disconnect report appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kLogin)), 1u);
    EXPECT_EQ(mDevice.mDisconnects.load(), 0);
}

TEST_F(NASLinkTest, CloseClearsTheConnectedFlagAndRestartLogsInAgain)
{
    auto session = MakeSession();
    ASSERT_TRUE(session->openSession());
    ASSERT_TRUE(WaitUntil([&] { return session->isConnected(); }, kPatientWait));
    EXPECT_TRUE(session->closeSession());
    EXPECT_FALSE(session->isConnected());
    uint8_t status = 0;
    // After closeSession, commands fail with kTWXNoConnection rather than reopening the link.
    EXPECT_EQ(session->sendCommand(3, 0, kUnitID, status).GetCode(), static_cast<uint32_t>(kTWXNoConnection));

    // restartSession logs in on a new connection, and commands work again once it is up.
    EXPECT_TRUE(session->restartSession());
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kLogin), 2, kPatient));
    ASSERT_TRUE(WaitUntil([&] { return session->isConnected(); }, kPatientWait));
    EXPECT_TRUE(session->identifyESA().IsSuccess());
}

TEST_F(NASLinkTest, ASilentUnitCountsAsALostLink)
{
    // Connected returns a session already logged in, here with the short reply limit so that the
    // silent case ends quickly.
    auto session = Connected(ShortReplyTiming());
    mUnit.AddFault(NASFault::NoReply(NASMatch::ESACommand(22)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session->formatESA().GetCode(), static_cast<uint32_t>(kTWXFailed));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The 50 ms margin allows for timer granularity; a command that returned well before the limit
    // would show it never waited for the reply.
    EXPECT_GE(waited, milliseconds(kShortReplyLimit - 50));
    EXPECT_LT(waited, milliseconds(kShortReplyLimit) + kPrompt);
    // A reply that never comes marks the link as lost, just as a closed socket would.
    EXPECT_FALSE(session->isConnected());
    // Counted from once the unit has read the command it left unanswered,
    // which a busy machine may put after the command has given up.
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::ESACommand(22), 1, kPatient));
    // Later commands fail at once and send nothing until a reconnect.
    const size_t before = mUnit.Messages().size();
    EXPECT_EQ(session->formatESA().GetCode(), static_cast<uint32_t>(kTWXFailed));
    EXPECT_EQ(mUnit.Messages().size(), before);
    // An explicit ConnectToDevice restores the link, and the same command then succeeds.
    EXPECT_TRUE(session->ConnectToDevice());
    EXPECT_TRUE(session->formatESA().IsSuccess());
}

TEST_F(NASLinkTest, CommandExchanges)
{
    // ESA commands use header type 3 with a 201-byte payload built by ESABody from the command
    // byte and the id. Sled commands use type 4 with a single command byte. The reply's status
    // byte is copied into status.
    auto session = Connected();
    uint8_t status = 0;
    std::unique_ptr<Buffer> reply;

    // A reply of another type is the command's reply; its payload comes back.
    mUnit.SetReply(3, 41, NASReply::Payload(3, {1, 2, 3}));
    // The reply's type byte is changed to 0x55, and the exchange still succeeds with status 3 and
    // the 3-byte payload.
    mUnit.AddFault(NASFault::HeaderByte(NASMatch::ESACommand(41), 8, 0x55));
    ASSERT_TRUE(session->sendCommand(3, 41, "some-id", status, nullptr, &reply).IsSuccess());
    EXPECT_EQ(status, 3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ByteVector(reply->get(), reply->get() + reply->mSize), (ByteVector{1, 2, 3}));
    auto sent = mUnit.Messages(NASMatch::ESACommand(41));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Bytes(), Concat({HeaderBytes(3, 0, 201), ESABody(41, "some-id")}));

    // An empty payload gives no buffer.
    mUnit.SetReply(4, 99, NASReply::Status(0));
    reply.reset();
    // An empty id is allowed for a sled command, since only the command byte is sent.
    EXPECT_TRUE(session->sendCommand(4, 99, "", status, nullptr, &reply).IsSuccess());
    EXPECT_FALSE(reply);
    EXPECT_EQ(mUnit.Messages(NASMatch::SledCommand(99))[0].Bytes(), Concat({HeaderBytes(4, 0, 1), {99}}));

    // Another message type is refused without sending.
    const size_t before = mUnit.Messages().size();
    status = 0;
    // Type 10 is not a command type: the call fails, sets status to 4, sends nothing and keeps the
    // link up.
    EXPECT_EQ(session->sendCommand(10, 1, "", status).GetCode(), static_cast<uint32_t>(kTWXFailed));
    EXPECT_EQ(status, 4);
    EXPECT_EQ(mUnit.Messages().size(), before);
    EXPECT_TRUE(session->isConnected());

    // sendSledCommand answers whether the exchange went through.
    mUnit.SetReply(4, 17, NASReply::Status(2));
    // sendSledCommand returns true even though the reply status is 2, since the status is handed
    // back separately.
    EXPECT_TRUE(session->sendSledCommand(17, status));
    EXPECT_EQ(status, 2);
}

TEST_F(NASLinkTest, BadRepliesGiveTheLinkUp)
{
    struct Case {
        const char* name;
        NASFault fault;
    };
    // The cases spoil the reply to command 22: a changed fourth tag byte, an announced length of
    // 17 MiB, a 100-byte length with no payload following, 10 of the 16 header bytes, or a closed
    // socket. Each one fails the command and takes the link down.
    const Case cases[] = {
        {"wrong tag", NASFault::HeaderByte(NASMatch::ESACommand(22), 3, 'x')},
        {"17 MiB announced", NASFault::Length(NASMatch::ESACommand(22), 17u * 1024 * 1024)},
        {"payload never comes", NASFault::Length(NASMatch::ESACommand(22), 100)},
        {"half a header", NASFault::ShortReply(NASMatch::ESACommand(22), 10)},
        {"closed", NASFault::Close(NASMatch::ESACommand(22))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mUnit.ClearFaults();
        // A reply that never comes whole is waited for until the limit.
        auto session = Connected(ShortReplyTiming());
        mUnit.AddFault(c.fault);
        EXPECT_EQ(session->formatESA().GetCode(), static_cast<uint32_t>(kTWXFailed));
        EXPECT_FALSE(session->isConnected());
    }
}

// A TMCmd is sent as type 10 with the text and a closing NUL as its payload. Counting it out: the
// 27-character command gives a length of 28. The reply text ends at its first NUL, so the trailing
// 'z' bytes are dropped and the reply becomes "<R/>". The reply's status, 2, is returned.
TEST_F(NASLinkTest, TMCmdSendsTheTextAndItsNul)
{
    auto session = Connected();
    const std::string xml = "<TMCmd><Cmd>5</Cmd></TMCmd>";
    mUnit.SetTMCmdReply(NASReply::Payload(2, {'<', 'R', '/', '>', 0, 'z', 'z'}));
    std::string reply = "old";
    uint32_t status = 0;
    ASSERT_TRUE(session->sendTMCmd(xml, reply, status, false).IsSuccess());
    EXPECT_EQ(reply, "<R/>");
    EXPECT_EQ(status, 2u);
    auto sent = mUnit.Messages(NASMatch::Type(kTMCmd));
    ASSERT_EQ(sent.size(), 1u);
    ByteVector text(xml.begin(), xml.end());
    text.push_back(0);
    EXPECT_EQ(sent[0].Bytes(), Concat({HeaderBytes(kTMCmd, 0, static_cast<uint32_t>(xml.size() + 1)), text}));

    // An empty reply gives an empty text.
    mUnit.SetTMCmdReply(NASReply::Status(0));
    EXPECT_TRUE(session->sendTMCmd(xml, reply, status, false).IsSuccess());
    EXPECT_EQ(reply, "");
    EXPECT_EQ(status, 0u);

    // Without waiting: success at once, status 0, no reply read.
    mUnit.AddFault(NASFault::NoReply(NASMatch::Type(kTMCmd)));
    reply = "kept";
    status = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(session->sendTMCmd(xml, reply, status, true).IsSuccess());
    // A wait for the reply would last the reply limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(reply, "kept");
    // Three TMCmds must reach the unit. WaitFor is used because the unit may read the unanswered
    // one after sendTMCmd has already returned.
    EXPECT_TRUE(mUnit.WaitFor(NASMatch::Type(kTMCmd), 3, kPatient));

    // A reply with a wrong tag fails.
    mUnit.AddFault(NASFault::HeaderByte(NASMatch::Type(kTMCmd), 0, 0));
    // A reply whose first tag byte is zeroed fails the call with kTWXFailed.
    EXPECT_EQ(session->sendTMCmd(xml, reply, status, false).GetCode(), static_cast<uint32_t>(kTWXFailed));
}

// --- The login check --------------------------------------------------------

class NASAuthenticateTest : public NASFixture {
protected:
    // The password and user name in this text are what the tests search the traces and the encoded
    // response for.
    const std::string kLoginXML = "<Login><UserName>admin</UserName><Password>s3cret!</Password></Login>";
};

// For each challenge type, authenticate requests the challenge with sled command 16 and answers
// with one type-0x84 message of status 1. Type 0 answers with the clear text and its NUL. Type 1
// answers with a mark byte of 1, a big-endian length, the Base64 text and a NUL. For example, a
// Base64 text of n characters gives a body of n + 6 bytes and a length field of n + 1, which is
// the body size minus 5. The unit recovers exactly the login text and records no protocol error.
TEST_F(NASAuthenticateTest, BothChallengeTypesCarryTheLogin)
{
    for (uint8_t type : std::initializer_list<uint8_t>{0, 1}) {
        SCOPED_TRACE(static_cast<int>(type));
        // Capturing at function level keeps the most trace lines, so that the password check below
        // has the widest set of lines to search.
        TraceCapture trace(UTrace::kTraceFunction);
        mUnit.ClearRecords();
        sim::NASChallenge challenge;
        challenge.mType = type;
        challenge.mExpected = kLoginXML;
        mUnit.SetChallenge(challenge);
        auto session = Connected();
        EXPECT_TRUE(session->authenticate(kLoginXML).IsSuccess());
        EXPECT_EQ(mUnit.ChallengeAnswers(), std::vector<std::string>{kLoginXML});
        EXPECT_TRUE(mUnit.ProtocolErrors().empty());

        auto requests = mUnit.Messages(NASMatch::SledCommand(16));
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Bytes(), Concat({HeaderBytes(4, 0, 1), {16}}));
        auto responses = mUnit.Messages(NASMatch::Type(kResponse));
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].Status(), 1);
        const ByteVector& body = responses[0].mPayload;
        if (type == 0) {
            ByteVector clear(kLoginXML.begin(), kLoginXML.end());
            clear.push_back(0);
            EXPECT_EQ(body, clear);
        } else {
            // Mark byte, big-endian length of the Base64 text with its NUL,
            // the text and the NUL: the text's length plus 6 bytes.
            ASSERT_GE(body.size(), 6u);
            EXPECT_EQ(body[0], 1);
            EXPECT_EQ(TransportManagerCommon::ntohlx(body.data() + 1), body.size() - 5);
            EXPECT_EQ(body.back(), 0);
            EXPECT_EQ(std::string(body.begin() + 5, body.end() - 1).find("s3cret"), std::string::npos);
        }
        // The login text is never traced.
        for (const std::string& line : trace.Lines()) {
            EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
            EXPECT_EQ(line.find("UserName"), std::string::npos) << line;
        }
    }
}

TEST_F(NASAuthenticateTest, AWrongPasswordIsRefused)
{
    sim::NASChallenge challenge;
    challenge.mExpected = "<Login><Password>other</Password></Login>";
    mUnit.SetChallenge(challenge);
    auto session = Connected();
    // The unit expects a different text, so authenticate maps the refusal to
    // kTWXInvalidUserNameOrPassword, and the link stays up.
    EXPECT_EQ(session->authenticate(kLoginXML).GetCode(), static_cast<uint32_t>(kTWXInvalidUserNameOrPassword));
    EXPECT_TRUE(session->isConnected());
}

TEST_F(NASAuthenticateTest, ShortUnitIDsArePaddedWithZerosForTheKey)
{
    // Ids of 6, 2 and 12 characters are all shorter than the default 15. The session must build
    // the same padded key as the unit for the unit to recover the login.
    for (const std::string id : {"DX0123", "AB", "DX0123456789"}) {
        SCOPED_TRACE(id);
        mLUN.mID = toWideString(id);
        // The unit's own key: its id from the fourth character, zeros after it.
        sim::SimNASUnit unit(id);
        // Each id gets its own unit on a fresh port, and the session is pointed at that port
        // through mLUN.
        ASSERT_TRUE(unit.Start(sim::kDefaultNASAddress, 0));
        sim::NASChallenge challenge;
        challenge.mExpected = kLoginXML;
        unit.SetChallenge(challenge);
        mLUN.mAddress.mPort = unit.Port();
        auto session = MakeSession();
        ASSERT_TRUE(session->ConnectToDevice());
        EXPECT_TRUE(session->authenticate(kLoginXML).IsSuccess());
        EXPECT_EQ(unit.ChallengeAnswers(), std::vector<std::string>{kLoginXML});
        // The session is released before its unit stops.
        session.reset();
        unit.Stop();
    }
}

TEST_F(NASAuthenticateTest, ResultNumbersMapToCodes)
{
    // Result 0 is success; 1, 2, 3 and 5 mean bad credentials; 4 means the device is not
    // available; any other number, such as 7 or 1000, is passed through as the code.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, kTWXSuccess},
        {1, kTWXInvalidUserNameOrPassword},
        {2, kTWXInvalidUserNameOrPassword},
        {3, kTWXInvalidUserNameOrPassword},
        {5, kTWXInvalidUserNameOrPassword},
        {4, kTWXDeviceNotAvailable},
        {7, 7},
        {1000, 1000},
    };
    // A single session serves every case, since no result number takes the link down.
    auto session = Connected();
    for (const auto& [number, code] : cases) {
        SCOPED_TRACE(number);
        sim::NASChallenge challenge;
        challenge.mResult = number;
        mUnit.SetChallenge(challenge);
        EXPECT_EQ(session->authenticate(kLoginXML).GetCode(), code);
        EXPECT_TRUE(session->isConnected());
    }
}

TEST_F(NASAuthenticateTest, AVersion2ChallengeGetsAnEmptyResponse)
{
    sim::NASChallenge challenge;
    // A version 2 challenge is answered by a header-only response with status 1 and length 0.
    // Result 5 is still mapped to bad credentials.
    challenge.mVersion = 2;
    challenge.mResult = 5;
    mUnit.SetChallenge(challenge);
    auto session = Connected();
    EXPECT_EQ(session->authenticate(kLoginXML).GetCode(), static_cast<uint32_t>(kTWXInvalidUserNameOrPassword));
    auto responses = mUnit.Messages(NASMatch::Type(kResponse));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Bytes(), HeaderBytes(kResponse, 1, 0));
}

TEST_F(NASAuthenticateTest, AnUnknownChallengeTypeSendsNothingAndFails)
{
    TraceCapture trace(UTrace::kTraceError);
    sim::NASChallenge challenge;
    // Challenge type 2 is neither of the two known types: nothing is answered, the call fails, and
    // the error trace names the type.
    challenge.mType = 2;
    mUnit.SetChallenge(challenge);
    auto session = Connected();
    EXPECT_EQ(session->authenticate(kLoginXML).GetCode(), static_cast<uint32_t>(kTWXFailed));
    EXPECT_EQ(mUnit.Count(NASMatch::Type(kResponse)), 0u);
    EXPECT_TRUE(trace.Contains("ESANASSession::authenticate unsupported challenge type 2"));
}

TEST_F(NASAuthenticateTest, FailuresOfTheExchange)
{
    struct Case {
        const char* name;
        std::function<void(sim::NASChallenge&)> script;
        std::optional<NASFault> fault;
        uint32_t code;
        bool connected;
        const char* trace;
    };
    // An announced challenge of 131 bytes is a bad response and leaves the link up, while 129
    // bytes is a bad header and takes it down. A zeroed challenge status, offset 10, also takes
    // the link down. Result status 1 and a 2-byte result keep the link. Network failures give
    // kTWXDeviceNotAvailable and drop the link.
    const Case cases[] = {
        {"challenge of 131 bytes", [](sim::NASChallenge& c) { c.mAnnounced = 131; }, std::nullopt, kTWXFailed, true,
         "ESANASSession::authenticate got bad response"},
        {"challenge of 129 bytes", [](sim::NASChallenge& c) { c.mAnnounced = 129; }, std::nullopt, kTWXFailed,
         false, "ESANASSession::authenticate got bad response header"},
        {"no challenge status", [](sim::NASChallenge&) {},
         NASFault::HeaderByte(NASMatch::SledCommand(16), 10, 0), kTWXFailed, false,
         "ESANASSession::authenticate got bad response header"},
        {"result status 1", [](sim::NASChallenge& c) { c.mResultStatus = 1; }, std::nullopt, kTWXFailed, true,
         "ESANASSession::authenticate got bad response"},
        {"result of 2 bytes", [](sim::NASChallenge& c) { c.mResultPayload = ByteVector{0, 0}; }, std::nullopt,
         kTWXFailed, true, "ESANASSession::authenticate got bad auth response length 2"},
        {"result never comes", [](sim::NASChallenge&) {}, NASFault::ShortReply(NASMatch::Type(kResponse), 16),
         kTWXDeviceNotAvailable, false, "ESANASSession::authenticate got network error"},
        {"closed at the challenge", [](sim::NASChallenge&) {}, NASFault::Close(NASMatch::SledCommand(16)),
         kTWXDeviceNotAvailable, false, "ESANASSession::authenticate got network error"},
        {"no result", [](sim::NASChallenge&) {}, NASFault::NoReply(NASMatch::Type(kResponse)),
         kTWXDeviceNotAvailable, false, "ESANASSession::authenticate got network error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace(UTrace::kTraceError);
        mUnit.ClearFaults();
        sim::NASChallenge challenge;
        // Each script edits a default challenge before the unit is given it.
        c.script(challenge);
        mUnit.SetChallenge(challenge);
        if (c.fault)
            mUnit.AddFault(*c.fault);
        // A result that never comes whole is waited for until the limit.
        auto session = Connected(ShortReplyTiming());
        EXPECT_EQ(session->authenticate(kLoginXML).GetCode(), c.code);
        EXPECT_EQ(session->isConnected(), c.connected);
        EXPECT_TRUE(trace.Contains(c.trace));
    }
    // A fresh session is needed because several cases end disconnected; an empty login text is
    // refused with kTWXInvalidArgument.
    auto session = Connected();
    EXPECT_EQ(session->authenticate("").GetCode(), static_cast<uint32_t>(kTWXInvalidArgument));
}

TEST_F(NASAuthenticateTest, LogoutIsSledCommand36)
{
    auto session = Connected();
    // Logout is sled command 36: type 4, status 0, a one-byte payload. The default reply succeeds,
    // while a reply status of 1 makes it kTWXFailed.
    EXPECT_TRUE(session->logout().IsSuccess());
    mUnit.SetReply(4, 36, NASReply::Status(1));
    EXPECT_EQ(session->logout().GetCode(), static_cast<uint32_t>(kTWXFailed));
    auto sent = mUnit.Messages(NASMatch::SledCommand(36));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Bytes(), Concat({HeaderBytes(4, 0, 1), {36}}));
}
