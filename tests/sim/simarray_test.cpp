// The simulated multi-port array's network ends: its discovery call-back,
// the login on the management port and the SCSI protocol after it, and the
// heartbeat port with its login, heartbeats and echoes. Expected bytes are
// written out here from the header and record layouts, not taken from the
// array.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "tests/common/WaitUntil.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimMultiPortArray.h"
#include "simnet_support.h"

using namespace simnet;
using sim::Hex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::milliseconds;

namespace {

// Each test takes an address of its own: the ports are fixed.
constexpr uint32_t Array(uint8_t last) { return 0x7F002900u | last; }  // 127.0.41.x

// The first array model (product id 16, hexadecimal 010), unit 7.
const std::string kSerial = "DX0000001000007";
const std::string kClientID = "testhost-17.0000004242";

ByteVector Header(uint8_t opcode, uint32_t length)
{
    ByteVector header(47, 0);
    std::memcpy(header.data(), "ZARNMGMT", 8);
    header[8] = opcode;
    header[9] = 1;
    Put32(header, 15, length);
    Put32(header, 19, length);
    return header;
}

// The login on the management port: the id and its NUL, counted in both
// lengths.
ByteVector Login(const std::string& id)
{
    ByteVector message = Header(0, static_cast<uint32_t>(id.size() + 1));
    message.insert(message.end(), id.begin(), id.end());
    message.push_back(0);
    return message;
}

// The heartbeat login: the id without NUL.
ByteVector HeartbeatLogin(const std::string& id)
{
    ByteVector message = Header(0, static_cast<uint32_t>(id.size()));
    message.insert(message.end(), id.begin(), id.end());
    return message;
}

std::string Reply(uint8_t opcode, uint8_t status)
{
    ByteVector reply(47, 0);
    std::memcpy(reply.data(), "ZARNMGMT", 8);
    reply[8] = opcode;
    reply[9] = 1;
    reply[10] = status;
    return Hex(reply);
}

class ArrayNet : public ::testing::Test {
protected:
    void StartAt(uint8_t last)
    {
        mAddress = Array(last);
        {
            auto model = mUnit.Lock();
            *model = sim::SimMultiPortArray::Model(16, 7, mAddress);
        }
        ASSERT_TRUE(mArray.Start(mAddress));
    }

    std::unique_ptr<NetSocket> LoggedIn()
    {
        auto link = Open(mAddress, 5001);
        if (!link || !SendAll(*link, Login(kClientID)) || Hex(Receive(*link, 47)) != Reply(0x80, 0))
            return nullptr;
        return link;
    }

    sim::SimulatedUnit mUnit;
    sim::SimMultiPortArray mArray{mUnit};
    uint32_t mAddress = 0;
    Host mHost;
};

// ---------------------------------------------------------------------------
// Call-back

TEST_F(ArrayNet, AnnouncementGetsTheMultiPortRecordFromTheArraysAddress)
{
    StartAt(1);
    ASSERT_TRUE(mArray.StartDiscovery());
    ASSERT_TRUE(mHost.Announce(mAddress));
    ASSERT_TRUE(mArray.Discovery().WaitForCallBacks(1, kPatient));
    uint32_t peer = 0;
    const ByteVector got = mHost.TakeCallBack(&peer);
    EXPECT_EQ(peer, mAddress);

    ByteVector expected(310, 0);
    std::memcpy(expected.data(), "ZARNMGMT", 8);
    std::memcpy(expected.data() + 13, "DX0000001000007", 15);
    expected[277] = 1;  // one address
    const ByteVector address1{127, 0, 41, 1, 0x13, 0x89};  // port 5001
    std::copy(address1.begin(), address1.end(), expected.begin() + 282);
    EXPECT_EQ(Hex(got), Hex(expected));
    ASSERT_EQ(mArray.Discovery().Announcements().size(), 1u);
    EXPECT_EQ(mArray.Discovery().Announcements()[0].Port(), mHost.Port());
}

TEST_F(ArrayNet, ScriptedAddressesAndCount)
{
    StartAt(2);
    sim::ArrayCallBack four;
    four.mAddresses = {mAddress, 0x0A000002, 0x0A000102, 0xC0A80114};
    mArray.SetCallBack(four);
    ASSERT_TRUE(mArray.CallBack(kHostAddress, mHost.Port()));
    ByteVector got = mHost.TakeCallBack();
    ASSERT_EQ(got.size(), 310u);
    EXPECT_EQ(got[277], 4);
    EXPECT_EQ(Hex(ByteVector(got.begin() + 282, got.begin() + 310)),
              "7F 00 29 02 13 89 0A 00 00 02 13 89 0A 00 01 02 13 89 C0 A8 01 14 13 89 00 00 00 00");

    sim::ArrayCallBack counted = four;
    counted.mAddressCount = 3;
    counted.mName = "other";
    mArray.SetCallBack(counted);
    ASSERT_TRUE(mArray.CallBack(kHostAddress, mHost.Port()));
    got = mHost.TakeCallBack();
    ASSERT_EQ(got.size(), 310u);
    EXPECT_EQ(got[277], 3);
    EXPECT_EQ(ToText(ByteVector(got.begin() + 13, got.begin() + 19)), std::string("other\0", 6));
}

// ---------------------------------------------------------------------------
// Management port

TEST_F(ArrayNet, LoginThenTheUnitsSCSIProtocolOnTheSameLink)
{
    StartAt(3);
    {
        auto model = mUnit.Lock();
        model->mNetworkInterfaces.mCount = 4;
        for (uint32_t i = 1; i < 4; ++i) {
            model->mNetworkInterfaces.mInterfaces[i].mWords = {1, 1, 0x0A000000u + i, 0xFFFFFF00u, 0x0A0000FEu,
                                                               0x08080808u, 0, 9000};
            model->mNetworkInterfaces.mInterfaces[i].mName = "00:50:43:00:00:0" + std::to_string(i + 1);
        }
    }
    auto link = Open(mAddress, 5001);
    ASSERT_TRUE(link);
    ASSERT_TRUE(SendAll(*link, Login(kClientID)));
    EXPECT_EQ(Hex(Receive(*link, 47)), Reply(0x80, 0));

    // MODE SENSE(10) of the network-interface page, data-in, behind a
    // request header: SCSI command 3, direction 2 at 12, buffer size at 19,
    // sense size at 27, the CDB at 31.
    ByteVector request(47, 0);
    std::memcpy(request.data(), "ZARNMGMT", 8);
    request[8] = 3;
    request[9] = 1;
    request[12] = 2;
    Put32(request, 19, 344);
    Put32(request, 27, 18);
    const ByteVector cdb{0x5A, 0x08, 0x3A, 0x32, 0, 0, 0, 0x01, 0x58, 0};
    std::copy(cdb.begin(), cdb.end(), request.begin() + 31);
    ASSERT_TRUE(SendAll(*link, request));
    const ByteVector reply = Receive(*link, 47);
    ASSERT_EQ(reply.size(), 47u);
    EXPECT_EQ(reply[11], 0);                       // good SCSI status
    ASSERT_EQ(sim::Get32(reply.data() + 15), 328u);  // the page follows
    const ByteVector page = Receive(*link, 328);
    ASSERT_EQ(page.size(), 328u);
    EXPECT_EQ(Hex(ByteVector(page.begin(), page.begin() + 8)), "7A 32 01 44 00 00 00 04");
    // Four records of eight words and a 32-byte name, 80 bytes apart.
    EXPECT_EQ(Hex(ByteVector(page.begin() + 8, page.begin() + 40)),
              "00 00 00 03 00 00 00 03 7F 00 29 03 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 05 DC");
    EXPECT_EQ(sim::GetText(page.data() + 40, 32), "00:50:43:00:00:01");
    EXPECT_EQ(Hex(ByteVector(page.begin() + 248, page.begin() + 280)),
              "00 00 00 01 00 00 00 01 0A 00 00 03 FF FF FF 00 0A 00 00 FE 08 08 08 08 00 00 00 00 00 00 23 28");
    EXPECT_EQ(sim::GetText(page.data() + 280, 32), "00:50:43:00:00:04");

    // The service's own session reads the same link: interfaces, and a
    // target name in each LUN row.
    ESASCSISession session(std::move(link), 2);
    ESAProtocol::ESAModePageK3300NetworkInterfaces interfaces;
    ASSERT_TRUE(session.getK3300NetworkInfo(interfaces).IsSuccess());
    TM::K3300NetworkInterfaceInfo records[4];
    uint32_t count = 0;
    interfaces.getInterfaces(records, count);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(records[0].mIPAddress, mAddress);
    EXPECT_EQ(records[0].mFeatureSupported & 3, 3u);
    EXPECT_EQ(records[3].mMTUSize, 9000u);
    std::vector<TM::LUNInfoEx2> luns;
    ASSERT_TRUE(session.getLUNsInfoEx2(luns).IsSuccess());
    ASSERT_EQ(luns.size(), 2u);
    EXPECT_EQ(luns[0].mLUNInfo.getTargetName(), "iqn.2001-04.unit.sim:lun1");
    EXPECT_EQ(luns[1].mLUNInfo.getTargetName(), "iqn.2001-04.unit.sim:lun2");

    const auto logins = mArray.Messages(5001);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Opcode(), 0);
    EXPECT_EQ(logins[0].Length(), kClientID.size() + 1);
    EXPECT_EQ(logins[0].ClientID(), kClientID);
    EXPECT_THAT(mArray.ProtocolErrors(), IsEmpty());
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSense(0x32)).size(), 2u);
}

TEST_F(ArrayNet, RefusedLoginsMisframedLoginsAndRequestsBeforeLogin)
{
    StartAt(4);
    // A scripted refusal: the answer, then the array closes.
    mArray.SetLoginReply(sim::ArrayLoginReply{0x80, 3, true});
    auto refused = Open(mAddress, 5001);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(SendAll(*refused, Login(kClientID)));
    EXPECT_EQ(Hex(Receive(*refused, 47)), Reply(0x80, 3));
    EXPECT_TRUE(Closed(*refused));

    // No answer at all.
    mArray.SetLoginReply(sim::ArrayLoginReply{0x80, 0, false});
    auto silent = Open(mAddress, 5001);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(SendAll(*silent, Login(kClientID)));
    EXPECT_TRUE(Closed(*silent));

    // The heartbeat form on the management port is answered but noted.
    mArray.SetLoginReply(sim::ArrayLoginReply());
    auto misframed = Open(mAddress, 5001);
    ASSERT_TRUE(misframed);
    ASSERT_TRUE(SendAll(*misframed, HeartbeatLogin(kClientID)));
    EXPECT_EQ(Hex(Receive(*misframed, 47)), Reply(0x80, 0));
    EXPECT_THAT(mArray.ProtocolErrors(), ElementsAre(HasSubstr("does not end with its only NUL")));

    // A SCSI request before any login closes the connection unserved.
    auto early = Open(mAddress, 5001);
    ASSERT_TRUE(early);
    ByteVector request = Header(3, 0);
    request[12] = 1;
    ASSERT_TRUE(SendAll(*early, request));
    EXPECT_TRUE(Closed(*early));
    EXPECT_THAT(mArray.ProtocolErrors(), ElementsAre(HasSubstr("NUL"), HasSubstr("does not begin with a login")));
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
    EXPECT_EQ(mArray.ManagementConnections(), 4u);
}

// ---------------------------------------------------------------------------
// Heartbeat port

TEST_F(ArrayNet, HeartbeatLoginThenAHeartbeatEveryPeriodUntilStopped)
{
    StartAt(5);
    mArray.SetHeartbeatPeriod(40);
    auto beat = Open(mAddress, 5003);
    ASSERT_TRUE(beat);
    ASSERT_TRUE(SendAll(*beat, HeartbeatLogin(kClientID)));
    EXPECT_EQ(Hex(Receive(*beat, 47)), Reply(0x80, 0));

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Hex(Receive(*beat, 47)), Reply(8, 0));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));

    mArray.StopHeartbeats();
    // Whatever was on its way before the stop, then nothing.
    ASSERT_TRUE(WaitUntil([&] { return Receive(*beat, 47, 150).empty(); }, kPatientWait));
    const unsigned sent = mArray.HeartbeatsSent();
    EXPECT_THAT(Receive(*beat, 47, 200), IsEmpty());
    EXPECT_EQ(mArray.HeartbeatsSent(), sent);

    // An echo is answered even while the heartbeats are stopped.
    mArray.SetEchoStatus(5);
    ASSERT_TRUE(SendAll(*beat, Header(10, 0)));
    EXPECT_EQ(Hex(Receive(*beat, 47)), Reply(10, 5));

    mArray.SetHeartbeatOpcode(9);
    mArray.ResumeHeartbeats();
    EXPECT_EQ(Hex(Receive(*beat, 47)), Reply(9, 0));

    const auto received = mArray.Messages(5003);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].Length(), kClientID.size());
    EXPECT_EQ(received[0].RepeatedLength(), kClientID.size());
    EXPECT_EQ(received[0].ClientID(), kClientID);
    EXPECT_EQ(received[1].Opcode(), 10);
    EXPECT_THAT(mArray.ProtocolErrors(), IsEmpty());
}

TEST_F(ArrayNet, EchoProbeWithoutLoginAndScriptedHeartbeatLogins)
{
    StartAt(6);
    mArray.SetHeartbeatPeriod(20);
    // The probe: an echo on a fresh connection gets its echo, no heartbeats.
    auto probe = Open(mAddress, 5003);
    ASSERT_TRUE(probe);
    ASSERT_TRUE(SendAll(*probe, Header(10, 0)));
    EXPECT_EQ(Hex(Receive(*probe, 47)), Reply(10, 0));
    EXPECT_THAT(Receive(*probe, 47, 150), IsEmpty());
    EXPECT_EQ(mArray.HeartbeatsSent(), 0u);

    // A refused heartbeat login: no heartbeats on that connection.
    mArray.SetHeartbeatLoginReply(sim::ArrayLoginReply{0x80, 2, true});
    auto refused = Open(mAddress, 5003);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(SendAll(*refused, HeartbeatLogin(kClientID)));
    EXPECT_EQ(Hex(Receive(*refused, 47)), Reply(0x80, 2));
    EXPECT_THAT(Receive(*refused, 47, 150), IsEmpty());

    // Unanswered: the array closes.
    mArray.SetHeartbeatLoginReply(sim::ArrayLoginReply{0x80, 0, false});
    auto silent = Open(mAddress, 5003);
    ASSERT_TRUE(silent);
    ASSERT_TRUE(SendAll(*silent, HeartbeatLogin(kClientID)));
    EXPECT_TRUE(Closed(*silent));

    // The management-port form (with its NUL) is noted; a foreign header
    // closes the connection.
    mArray.SetHeartbeatLoginReply(sim::ArrayLoginReply());
    auto misframed = Open(mAddress, 5003);
    ASSERT_TRUE(misframed);
    ASSERT_TRUE(SendAll(*misframed, Login(kClientID)));
    EXPECT_EQ(Hex(Receive(*misframed, 47)), Reply(0x80, 0));
    ByteVector foreign(47, 0x41);
    ASSERT_TRUE(SendAll(*misframed, foreign));
    EXPECT_TRUE(Closed(*misframed));
    EXPECT_THAT(mArray.ProtocolErrors(), ElementsAre(HasSubstr("holds a NUL"), HasSubstr("without the magic")));

    // Dropped links close; the array goes on accepting.
    auto beat = Open(mAddress, 5003);
    ASSERT_TRUE(beat);
    ASSERT_TRUE(SendAll(*beat, HeartbeatLogin(kClientID)));
    EXPECT_EQ(Hex(Receive(*beat, 47)), Reply(0x80, 0));
    ASSERT_TRUE(mArray.WaitForHeartbeats(1, kPatient));
    auto link = LoggedIn();
    ASSERT_TRUE(link);
    mArray.DropConnections();
    EXPECT_TRUE(Closed(*beat));
    EXPECT_TRUE(Closed(*link));
    EXPECT_TRUE(LoggedIn());
}

}  // namespace
