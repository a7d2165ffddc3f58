// The management link of multi-port arrays: the login on port 5001 and the
// session over it, the client id, reconnecting with parked sessions, and the
// probes of ports 5001 and 5003. The peers are the simulated array and, for
// replies an array would not send, a scripted peer; header bytes are written
// out here from the header table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include "TransportManager/dll/devices/ESAMgmtServer.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "mgmtlink_support.h"
#include "shared/Utils.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimMultiPortArray.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace mgmttest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The first array model (product id 16), unit 7.
const std::string kSerial = "DX0000001000007";

// The login header of an id of the length, as written from the table:
// "ZARNMGMT", opcode 0, version 1, status 0, four reserved zeros, the length
// at 15 and again at 19, zeros at 23, 27 and in the command area.
std::string LoginHeader(uint8_t length)
{
    char lengthByte[3];
    std::snprintf(lengthByte, sizeof lengthByte, "%02X", length);
    const std::string len = std::string("00 00 00 ") + lengthByte;
    return "5A 41 52 4E 4D 47 4D 54 00 01 00 00 00 00 00 " + len + " " + len +
           " 00 00 00 00 00 00 00 00"
           " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
}

_NetServerInfoZarn Record(const std::string& name)
{
    _NetServerInfoZarn record{};
    std::memcpy(record.signature, "ZARNMGMT", 8);
    std::memcpy(record.name, name.data(), name.size());
    return record;
}

// The tests' limits: no peer here stays silent, so none is waited out, and
// a peer that answers does so within them even on a loaded machine. The
// reconnect waits its usual 100 ms.
ESAMgmtServer::Collaborators Quick()
{
    ESAMgmtServer::Collaborators collaborators;
    collaborators.login = MgmtLinkLimits{10, 10, 30000};
    collaborators.sessionSeconds = 30;
    return collaborators;
}

class MgmtServer : public ::testing::Test {
protected:
    MgmtServer() { Utils::SetLocalHostNameForTests(std::string("testhost")); }
    ~MgmtServer() override { Utils::SetLocalHostNameForTests(std::nullopt); }

    void StartArray(uint8_t last)
    {
        mAddress = Address(last);
        ASSERT_TRUE(mgmttest::StartArray(mUnit, mArray, mAddress));
    }

    std::unique_ptr<ESAMgmtServer> Server(uint32_t address, ESAMgmtServer::Collaborators collaborators = Quick())
    {
        const _NetServerInfoZarn record = Record(kSerial);
        // The port the record carries is not the login's.
        return std::make_unique<ESAMgmtServer>(_NetAddress{address, 1234}, &record, std::move(collaborators));
    }

    static bool ReadsFirmwarePage(ESASCSISession& session)
    {
        ESAProtocol::ESAFirmwareInfo page;
        return session.getFirmwareInfo(page).IsSuccess() && page.getFeatureTable() == 0x40800000;
    }

    TraceCapture mTrace{UTrace::kTraceFunction};
    sim::SimulatedUnit mUnit;
    sim::SimMultiPortArray mArray{mUnit};
    uint32_t mAddress = 0;
};

// ---------------------------------------------------------------------------
// Login

TEST_F(MgmtServer, LoginSendsTheIdWithItsNulToPort5001AndTheSessionReadsAPage)
{
    StartArray(1);
    auto server = Server(mAddress);
    EXPECT_EQ(server->GetSerialNumber(), L"DX0000001000007");
    EXPECT_EQ(server->GetIPAddressStr(), L"127.0.48.1");
    EXPECT_EQ(server->GetSession(), nullptr);

    ASSERT_EQ(server->Login().GetCode(), 0u);
    ASSERT_NE(server->GetSession(), nullptr);
    EXPECT_TRUE(ReadsFirmwarePage(*server->GetSession()));

    const std::string id = server->GetClientID();
    const auto logins = mArray.Messages(5001);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(sim::Hex(logins[0].mHeader.data(), 47), LoginHeader(static_cast<uint8_t>(id.size() + 1)));
    ByteVector payload(id.begin(), id.end());
    payload.push_back(0);
    EXPECT_EQ(sim::Hex(logins[0].mPayload), sim::Hex(payload));
    EXPECT_THAT(mArray.ProtocolErrors(), IsEmpty());
}

TEST_F(MgmtServer, RefusedAndMalformedRepliesAnswerTwoAndLostLinksOne)
{
    struct Case {
        const char* name;
        uint8_t last;
        // A scripted peer answers with these bytes; empty: the simulated
        // array with its scripted reply (or nobody listening).
        ByteVector peerReply;
        bool closeAfterReply;
        std::optional<sim::ArrayLoginReply> arrayReply;
        unsigned expected;
        std::string trace;
    };
    const ByteVector accepted = ReplyHeader("ZARNMGMT", 0x80, 0);
    const ByteVector tenBytes(accepted.begin(), accepted.begin() + 10);
    const std::vector<Case> cases = {
        {"status 3", 2, {}, false, sim::ArrayLoginReply{0x80, 3, true}, 2,
         "ESAMgmtServer::Login - Login failed with status 3"},
        {"opcode 0x81", 3, {}, false, sim::ArrayLoginReply{0x81, 0, true}, 2,
         "ESAMgmtServer::Login - Invalid opcode returned (129)"},
        {"signature", 4, ReplyHeader("ZARNMGMX", 0x80, 0), false, std::nullopt, 2,
         "ESAMgmtServer::Login - Invalid signature ZARNMGMX"},
        {"ten bytes and a close", 5, tenBytes, true, std::nullopt, 1, ""},
        {"closed without answer", 6, {}, false, sim::ArrayLoginReply{0x80, 0, false}, 1, ""},
        {"no listener", 7, {}, false, std::nullopt, 1, "ESAMgmtServer::Login - Connect failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t address = Address(c.last);
        ScriptedPeer peer(c.peerReply, c.closeAfterReply);
        sim::SimulatedUnit unit;
        sim::SimMultiPortArray array(unit);
        if (!c.peerReply.empty()) {
            ASSERT_TRUE(peer.Start(address, 5001));
        } else if (c.arrayReply) {
            array.SetLoginReply(*c.arrayReply);
            ASSERT_TRUE(array.Start(address));
        }

        auto server = Server(address);
        EXPECT_EQ(server->Login().GetCode(), c.expected);
        EXPECT_EQ(server->GetSession(), nullptr);
        if (!c.trace.empty()) {
            EXPECT_TRUE(mTrace.Contains(c.trace));
        }
        // The peer that waits sees the host let go of the connection.
        if (!c.peerReply.empty() && !c.closeAfterReply) {
            EXPECT_TRUE(peer.WaitForHostClose(kPatientWait.count()));
        }
        if (!c.peerReply.empty()) {
            const ByteVector sent = peer.Received();
            ASSERT_GE(sent.size(), 47u);
            EXPECT_EQ(sent[8], 0);  // a login
        }
    }
}

TEST_F(MgmtServer, LoginGoesToPort5001WhateverPortTheAddressCarries)
{
    ScriptedPeer elsewhere(ReplyHeader("ZARNMGMT", 0x80, 0), false);
    ASSERT_TRUE(elsewhere.Start(Address(8), 1234));
    auto server = Server(Address(8));
    EXPECT_EQ(server->GetPort(), 1234);
    EXPECT_EQ(server->Login().GetCode(), 1u);
    EXPECT_TRUE(mTrace.Contains("ESAMgmtServer::Login - Connect failed."));
    EXPECT_EQ(elsewhere.Connections(), 0u);
}

// ---------------------------------------------------------------------------
// Client id

TEST_F(MgmtServer, ClientIdIsHostProcessNumberAndObjectNumberBuiltOnce)
{
    std::atomic<uint64_t> seconds{1};
    ESAMgmtServer::Collaborators collaborators = Quick();
    collaborators.clock = [&] { return seconds.load(); };

    ESAMgmtServer first(_NetAddress{Address(9), 5001}, kSerial, collaborators);
    const std::string id = first.GetClientID();
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(id, parts, std::regex(R"(testhost(-?[0-9]+)\.([0-9]{10,}))"))) << id;
    // The object number is padded to ten digits.
    EXPECT_EQ(parts[2].str().size(), 10u);
    EXPECT_THAT(parts[2].str(), StartsWith("00000"));
    const std::string processNumber = parts[1];

    seconds = 2;
    EXPECT_EQ(first.GetClientID(), id);  // built once

    // Another object of the process, another second: the same host and
    // process number, another object number.
    ESAMgmtServer second(_NetAddress{Address(9), 5001}, std::string(), collaborators);
    const std::string other = second.GetClientID();
    ASSERT_TRUE(std::regex_match(other, parts, std::regex(R"(testhost(-?[0-9]+)\.([0-9]{10,}))"))) << other;
    EXPECT_EQ(parts[1].str(), processNumber);
    EXPECT_NE(other, id);

    // Within the same second the generator starts from the same seed.
    ESAMgmtServer third(_NetAddress{Address(9), 5001}, std::string(), collaborators);
    EXPECT_EQ(third.GetClientID(), other);

    // A host name that cannot be read.
    Utils::SetLocalHostNameForTests(std::string());
    ESAMgmtServer nameless(_NetAddress{Address(9), 5001}, std::string(), collaborators);
    EXPECT_EQ(nameless.GetClientID(), "inserthostnamehere" + other.substr(std::strlen("testhost")));
}

// ---------------------------------------------------------------------------
// Reconnect and the parked sessions

TEST_F(MgmtServer, ReconnectToAnArrayThatWentAwayTriesThreeTimesAndKeepsTheParkedSession)
{
    StartArray(10);
    auto server = Server(mAddress);
    ASSERT_EQ(server->Login().GetCode(), 0u);
    ESASCSISession* held = server->GetSession();

    // A thread that still holds the old session goes on using it through
    // the reconnect.
    std::atomic<bool> done{false};
    std::atomic<unsigned> reads{0};
    std::thread user([&] {
        while (!done.load()) {
            ESAProtocol::ESAFirmwareInfo page;
            held->getFirmwareInfo(page);
            ++reads;
            std::this_thread::sleep_for(5ms);
        }
    });

    mArray.Stop();
    const auto start = Clock::now();
    EXPECT_EQ(server->Reconnect(3).GetCode(), 5u);
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(WaitUntil([&] { return reads.load() > 2; }, kPatientWait));
    done = true;
    user.join();

    EXPECT_GE(elapsed, 300ms);
    EXPECT_EQ(mTrace.Count("ESAMgmtServer::Login - Connect failed."), 3u);
    EXPECT_TRUE(mTrace.Contains("ESAMgmtServer::Reconnect close current session"));
    EXPECT_EQ(server->GetSession(), nullptr);
    EXPECT_EQ(server->GetDeadSessionCount(), 1u);
    ESAProtocol::ESAFirmwareInfo page;
    EXPECT_EQ(held->getFirmwareInfo(page).GetCode(), 5u);

    // Nothing to try: no wait, no login. A link whose reconnect wait is a
    // minute shows that no wait is made.
    EXPECT_EQ(server->Reconnect(0).GetCode(), 5u);
    ESAMgmtServer::Collaborators patient = Quick();
    patient.reconnectWaitMilliseconds = 60000;
    auto slow = Server(mAddress, patient);
    const auto again = Clock::now();
    EXPECT_EQ(slow->Reconnect(0).GetCode(), 5u);
    EXPECT_LT(Clock::now() - again, 10s);
    EXPECT_EQ(mTrace.Count("ESAMgmtServer::Login - Connect failed."), 3u);
}

TEST_F(MgmtServer, ReconnectAfterADroppedLinkLogsInAgainAndStopsTrying)
{
    StartArray(11);
    auto server = Server(mAddress);
    ASSERT_EQ(server->Login().GetCode(), 0u);
    ESASCSISession* old = server->GetSession();

    mArray.DropConnections();
    EXPECT_EQ(server->Reconnect(3).GetCode(), 0u);
    ASSERT_NE(server->GetSession(), nullptr);
    EXPECT_NE(server->GetSession(), old);
    EXPECT_TRUE(ReadsFirmwarePage(*server->GetSession()));
    ESAProtocol::ESAFirmwareInfo page;
    EXPECT_FALSE(old->getFirmwareInfo(page).IsSuccess());
    EXPECT_EQ(mArray.Messages(5001).size(), 2u);  // one login more, not three
    EXPECT_EQ(server->GetDeadSessionCount(), 1u);
    // Both logins carry the same id.
    EXPECT_EQ(mArray.Messages(5001)[0].ClientID(), mArray.Messages(5001)[1].ClientID());
}

TEST_F(MgmtServer, CloseAllSessionsClosesTheLinkAndKeepsTheSessionCurrent)
{
    StartArray(12);
    auto server = Server(mAddress);
    server->CloseAllSessions();  // nothing to close yet
    ASSERT_EQ(server->Login().GetCode(), 0u);
    ESASCSISession* session = server->GetSession();
    server->CloseAllSessions();
    EXPECT_EQ(server->GetSession(), session);
    ESAProtocol::ESAFirmwareInfo page;
    EXPECT_FALSE(session->getFirmwareInfo(page).IsSuccess());
    EXPECT_EQ(server->GetDeadSessionCount(), 0u);
}

// ---------------------------------------------------------------------------
// Probes

TEST_F(MgmtServer, CheckConnectionAnswersWhetherPort5001Accepts)
{
    ScriptedPeer listener({}, false);
    ASSERT_TRUE(listener.Start(Address(13), 5001));
    EXPECT_EQ(ESAMgmtServer::CheckConnection(_NetAddress{Address(13), 80}, 1).GetCode(), 0u);
    EXPECT_TRUE(mTrace.Contains("ESAMgmtServer::CheckConnection - SCSI connection found for 127.0.48.13."));
    // The probe closes its connection at once.
    EXPECT_TRUE(listener.WaitForHostClose(kPatientWait.count()));

    EXPECT_EQ(ESAMgmtServer::CheckConnection(_NetAddress{Address(14), 5001}, 1).GetCode(), 5u);
    EXPECT_TRUE(mTrace.Contains("ESAMgmtServer::CheckConnection - No SCSI connection for 127.0.48.14."));
}

TEST_F(MgmtServer, EchoProbeSendsAnEchoAndCountsAnyStatusOfAnEchoReply)
{
    StartArray(15);
    mArray.SetEchoStatus(7);
    EXPECT_EQ(ESAMgmtServer::CheckSCSIConnection(_NetAddress{mAddress, 0}, 1).GetCode(), 0u);
    EXPECT_TRUE(mTrace.Contains("ESAMgmtServer::CheckSCSIConnection() - SCSI connection found for 127.0.48.15."));
    const auto echoes = mArray.Messages(5003);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(sim::Hex(echoes[0].mHeader.data(), 47),
              "5A 41 52 4E 4D 47 4D 54 0A 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
              " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_TRUE(echoes[0].mPayload.empty());
}

TEST_F(MgmtServer, EchoProbeFailuresAnswerFiveAndCloseTheSocket)
{
    struct Case {
        const char* name;
        uint8_t last;
        ByteVector reply;  // empty: nobody listens
        bool closeAfterReply;
        std::string trace;
    };
    const ByteVector heartbeat = ReplyHeader("ZARNMGMT", 8, 0);
    const std::vector<Case> cases = {
        {"heartbeat opcode", 16, heartbeat, false,
         "ESAMgmtServer::CheckSCSIConnection() - Invalid opcode returned (8)  from 127.0.48.16."},
        {"signature", 17, ReplyHeader("ZARNMGMX", 10, 0), false,
         "ESAMgmtServer::CheckSCSIConnection() - Invalid signature ZARNMGMX from 127.0.48.17."},
        {"short reply", 18, ByteVector(heartbeat.begin(), heartbeat.begin() + 20), true,
         "ESAMgmtServer::CheckSCSIConnection() - Failed to recv the handshake response from 127.0.48.18. Error = "},
        {"no listener", 19, {}, false, "ESAMgmtServer::CheckSCSIConnection() - No SCSI connection for 127.0.48.19."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(c.reply, c.closeAfterReply);
        if (!c.reply.empty()) {
            ASSERT_TRUE(peer.Start(Address(c.last), 5003));
        }
        EXPECT_EQ(ESAMgmtServer::CheckSCSIConnection(_NetAddress{Address(c.last), 0}, 1, 1, 30000).GetCode(), 5u);
        EXPECT_TRUE(mTrace.Contains(c.trace));
        if (!c.reply.empty() && !c.closeAfterReply) {
            EXPECT_TRUE(peer.WaitForHostClose(kPatientWait.count()));
        }
    }
}

}  // namespace
}  // namespace mgmttest
