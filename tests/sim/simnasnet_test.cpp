// The simulated NAS unit's network ends beside its command port: the
// discovery call-back, the notify port and its pushed frames, the command
// records answered from the unit's table and the configuration documents of
// the first-generation ids. Expected bytes are written out here from the
// record and frame layouts, not taken from the unit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "tests/common/WaitUntil.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimNASUnit.h"
#include "sim/SimUnitModel.h"
#include "simnet_support.h"

using namespace simnet;
using sim::Hex;
using sim::NASCommandAnswer;
using sim::NotifyFrame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using std::chrono::milliseconds;

namespace {

// A later unit (product id 26): "DX", five digits, "01A", the unit number.
const std::string kUnitID = "DX0000001A00001";

// Each test takes an address of its own: the announcement port is fixed.
constexpr uint32_t Unit(uint8_t last) { return 0x7F002800u | last; }  // 127.0.40.x

// The status document the unit pushes first on a fresh notify connection in its default state; the
// notify test compares the first recorded frame's payload with it word for word.
const std::string kStatusDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ESATMUpdate><mSerial>DX0000001A00001</mSerial>"
    "<mName>SimNAS</mName><mVersion>2.1.0</mVersion><MNASStatus>6</MNASStatus>"
    "<MNASConfigVersion>1</MNASConfigVersion><mSledName>SimNAS</mSledName>"
    "<mDiskPackID>81985529216486895</mDiskPackID><MNASMovraAppsShared>0</MNASMovraAppsShared>"
    "<MNASFeatureTable>0</MNASFeatureTable><MNASEmailConfigEnabled>0</MNASEmailConfigEnabled></ESATMUpdate>";

// The admin document the unit answers both for the CmdID 30 read with parameter TWXNasAdminConfig
// and for the first-generation id 32.
const std::string kAdminDocument = "<TWXNasAdminConfig><UserName>admin</UserName></TWXNasAdminConfig>";
// The shares document, answered for parameter TWXShareConfig and for first-generation id 25, until
// the test sets another one.
const std::string kSharesDocument =
    "<TWXShareConfig><ConfigVersionBasis>1</ConfigVersionBasis><Shares><Share><ShareName>Public</ShareName>"
    "<ShareState>1</ShareState><TimeMachineEnabled>0</TimeMachineEnabled><ShareUsers><ShareUser>"
    "<ShareUsername>Everyone</ShareUsername><ShareUserAccess>1</ShareUserAccess></ShareUser></ShareUsers>"
    "</Share></Shares><UserList><UserEntry><User><Username>admin</Username></User></UserEntry></UserList>"
    "</TWXShareConfig>";

std::string NetworkDocument(const std::string& dotted)
{
    return "<TWXNasNetworkConfig><NasName>SimNAS</NasName><IPConfig><Interface0><IP>" + dotted +
           "</IP><Subnet>255.0.0.0</Subnet><Gateway>0.0.0.0</Gateway></Interface0></IPConfig></TWXNasNetworkConfig>";
}

// Each test calls StartAt with its own last address byte before using the unit's ports; mHost is
// the host end that announces and takes the call-backs.
class NASUnitNet : public ::testing::Test {
protected:
    void StartAt(uint8_t last)
    {
        mAddress = Unit(last);
        ASSERT_TRUE(mUnit.Start(mAddress));
    }

    // The unit id given here reappears in the call-back record and in the status document's
    // mSerial.
    sim::SimNASUnit mUnit{kUnitID};
    uint32_t mAddress = 0;
    Host mHost;
};

// ---------------------------------------------------------------------------
// Call-back

TEST_F(NASUnitNet, AnnouncementGetsTheDiscoveryRecordFromTheUnitsAddress)
{
    // Discovery listens on the fixed announcement port at this unit's address; the wait covers the
    // call-back arriving on another thread.
    StartAt(1);
    ASSERT_TRUE(mUnit.StartDiscovery());
    ASSERT_TRUE(mHost.Announce(mAddress));
    ASSERT_TRUE(mUnit.Discovery().WaitForCallBacks(1, kPatient));

    uint32_t peer = 0;
    const ByteVector got = mHost.TakeCallBack(&peer);
    EXPECT_EQ(peer, mAddress);

    // The call-back record is 294 bytes, zero wherever the test sets nothing: an 8-byte signature
    // with its NUL, the name field from offset 13, the flags, then two 6-byte endpoints.
    ByteVector expected(294, 0);
    std::memcpy(expected.data(), "TWXNASD\0", 8);
    // Fifteen bytes copy the id without its terminator; the zero that follows comes from the
    // zero-filled record.
    std::memcpy(expected.data() + 13, "DX0000001A00001", 15);
    // The flags field spans offsets 269 to 272 with its last byte least significant, so bit 2
    // alone stands as 0x04 at offset 272.
    expected[272] = 0x04;  // flags: bit 2
    const uint16_t notify = mUnit.NotifyPort();
    const uint16_t command = mUnit.Port();
    // Each endpoint is the four address bytes then the port high byte first: a port of 0x1234
    // would give 0x12, 0x34. The notify endpoint sits at 282 and the command endpoint at 288,
    // ending the record at 294.
    const ByteVector address1{127, 0, 40, 1, static_cast<uint8_t>(notify >> 8), static_cast<uint8_t>(notify)};
    const ByteVector address2{127, 0, 40, 1, static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
    std::copy(address1.begin(), address1.end(), expected.begin() + 282);
    std::copy(address2.begin(), address2.end(), expected.begin() + 288);
    // Comparing hex text makes a mismatch show the differing bytes.
    EXPECT_EQ(Hex(got), Hex(expected));

    const auto heard = mUnit.Discovery().Announcements();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_TRUE(heard[0].IsAnnouncement());
    EXPECT_EQ(heard[0].mSource, kHostAddress);
    EXPECT_EQ(heard[0].Address(), mAddress);
    EXPECT_EQ(heard[0].Port(), mHost.Port());
    // These fields echo what mHost put into its announcement, as decoded by the unit.
    EXPECT_EQ(heard[0].Flags(), 0x37u);
    EXPECT_EQ(heard[0].ServiceID(), "7f000001-12345");
    EXPECT_EQ(heard[0].InitiatorName(), "iqn.2004-01.host.test:tester");
    const auto calls = mUnit.Discovery().CallBacks();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].mAddress, kHostAddress);
    EXPECT_EQ(calls[0].mPort, mHost.Port());
    EXPECT_TRUE(calls[0].mConnected);
    EXPECT_EQ(calls[0].mBytes, got);
}

TEST_F(NASUnitNet, ScriptedSignaturesFlagsAndNames)
{
    // The cases call CallBack directly, so discovery need not be running.
    StartAt(2);
    struct Case {
        const char* what;
        sim::NASCallBack script;
        const char* signature;  // 8 bytes
        ByteVector flags;
        std::string name;  // as it stands in the 256-byte field
    };
    sim::NASCallBack loma;
    loma.mSignature = sim::kLomaSignature;
    loma.mPinged = true;
    sim::NASCallBack q720;
    q720.mSignature = sim::kQ720Signature;
    sim::NASCallBack dropped;
    // Clearing the flags drops bit 2, which the default script sets.
    dropped.mFlags = 0;
    sim::NASCallBack longName;
    // Three hundred characters overflow the 256-byte name field, which spans offsets 13 to 268;
    // the unit keeps 255 so the NUL lands at 268, just before the flags at 269.
    longName.mName = std::string(300, 'n');
    const Case cases[] = {
        {"LOMANASD, to be pinged", loma, "LOMANASD", {0, 0, 0, 0x0C}, kUnitID},
        {"Q720FSID", q720, "Q720FSID", {0, 0, 0, 0x04}, kUnitID},
        {"flags without bit 2", dropped, "TWXNASD\0", {0, 0, 0, 0}, kUnitID},
        {"a name cut to keep its NUL", longName, "TWXNASD\0", {0, 0, 0, 0x04}, std::string(255, 'n')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mUnit.SetCallBack(c.script);
        ASSERT_TRUE(mUnit.CallBack(kHostAddress, mHost.Port()));
        const ByteVector got = mHost.TakeCallBack();
        ASSERT_EQ(got.size(), 294u);
        // The signature is compared as 8 bytes so its trailing NUL counts.
        EXPECT_EQ(ToText(ByteVector(got.begin(), got.begin() + 8)), std::string(c.signature, 8));
        EXPECT_EQ(ToText(ByteVector(got.begin() + 13, got.begin() + 13 + c.name.size())), c.name);
        // The byte after the expected name must be the terminator.
        EXPECT_EQ(got[13 + c.name.size()], 0);
        EXPECT_EQ(ByteVector(got.begin() + 269, got.begin() + 273), c.flags);
    }
}

TEST_F(NASUnitNet, CallBackScriptsAndDatagramsThatAreNotAnnouncements)
{
    // Each announcement is checked before the next is sent, so the order of the four datagrams is
    // fixed.
    StartAt(3);
    ASSERT_TRUE(mUnit.StartDiscovery());

    // Heard in order on one thread: the last answered announcement shows
    // that the ones before it got no call-back.
    sim::CallBackScript silent;
    // A silent script records the announcement but sends no call-back.
    silent.mAnswer = false;
    mUnit.Discovery().SetScript(silent);
    ASSERT_TRUE(mHost.Announce(mAddress));
    // Waiting for the first announcement before resetting the script makes sure the silent script
    // is the one applied to it.
    ASSERT_TRUE(mUnit.Discovery().WaitForAnnouncements(1, kPatient));
    mUnit.Discovery().SetScript(sim::CallBackScript());
    ByteVector wrongTag = mHost.Announcement(mAddress);
    std::memcpy(wrongTag.data(), "TWXNETTN", 8);
    // Port 5002 is the fixed announcement port; a datagram with another tag is heard but not
    // answered.
    ASSERT_TRUE(Host::Send(mAddress, 5002, wrongTag));
    ByteVector shortOne = mHost.Announcement(mAddress);
    // One byte short of a whole announcement, so it too is recorded without a call-back.
    shortOne.pop_back();
    ASSERT_TRUE(Host::Send(mAddress, 5002, shortOne));
    ASSERT_TRUE(mHost.Announce(mAddress));
    ASSERT_TRUE(mUnit.Discovery().WaitForCallBacks(1, kPatient));
    // All four datagrams are recorded, though only the last one was answered.
    EXPECT_EQ(mUnit.Discovery().Announcements().size(), 4u);
    EXPECT_EQ(mUnit.Discovery().CallBacks().size(), 1u);
    EXPECT_EQ(mHost.TakeCallBack().size(), 294u);

    // A call-back cut short: 100 bytes, then the unit closes.
    sim::CallBackScript cut;
    // mSendOnly cuts the call-back to its first 100 bytes before the unit closes, so the host sees
    // the signature but not the whole record.
    cut.mSendOnly = 100;
    mUnit.Discovery().SetScript(cut);
    EXPECT_TRUE(mUnit.CallBack(kHostAddress, mHost.Port()));
    const ByteVector partial = mHost.TakeCallBack();
    EXPECT_EQ(partial.size(), 100u);
    EXPECT_EQ(ToText(ByteVector(partial.begin(), partial.begin() + 8)), std::string("TWXNASD\0", 8));

    // Nobody listening: the call-back is recorded as not connected.
    mUnit.Discovery().SetScript(sim::CallBackScript());
    // Nothing listens on port 1, so the connect fails, CallBack returns false and the record is
    // marked unconnected.
    EXPECT_FALSE(mUnit.CallBack(kHostAddress, 1));
    EXPECT_FALSE(mUnit.Discovery().CallBacks().back().mConnected);
}

// ---------------------------------------------------------------------------
// Notify port

TEST_F(NASUnitNet, NotifyPortPushesTheStatusDocumentAtOnceAndEveryPeriod)
{
    StartAt(4);
    // A period of a minute means only the frame sent on connecting arrives until the test shortens
    // it.
    mUnit.SetNotifyPeriod(60000);
    auto notify = Open(mAddress, mUnit.NotifyPort());
    ASSERT_TRUE(notify);

    // Notify header: the 8-byte tag, byte 8 the frame type (1 for a document), byte 9 always 1 in
    // these frames, and the payload length big-endian in bytes 12 to 15.
    ByteVector header{'T', 'W', 'X', 'N', 'A', 'S', 'D', 0, 1, 1, 0, 0, 0, 0, 0, 0};
    Put32(header, 12, static_cast<uint32_t>(kStatusDocument.size()));
    EXPECT_EQ(Hex(Receive(*notify, 16)), Hex(header));
    EXPECT_EQ(ToText(Receive(*notify, kStatusDocument.size())), kStatusDocument);

    // The document follows the unit's state; a queued frame goes out at once.
    mUnit.SetStatusElement("MNASStatus", "3");
    mUnit.SetStatusElement("MNASFeatureTable", "4");
    // The value is escaped as XML text in the pushed document.
    mUnit.SetStatusElement("mName", "Lab <NAS> & Co");
    // An element the document lacks is appended at its end, after MNASEmailConfigEnabled.
    mUnit.SetStatusElement("MajorVersion", "2");
    // With mSledName removed, MNASConfigVersion runs straight into mDiskPackID in the next
    // document.
    mUnit.RemoveStatusElement("mSledName");
    mUnit.QueueNotify(NotifyFrame::Status());
    const ByteVector next = Receive(*notify, 16);
    ASSERT_EQ(next.size(), 16u);
    const std::string document = ToText(Receive(*notify, sim::Get32(next.data() + 12)));
    EXPECT_THAT(document, HasSubstr("<mName>Lab &lt;NAS&gt; &amp; Co</mName><mVersion>2.1.0</mVersion>"
                                    "<MNASStatus>3</MNASStatus><MNASConfigVersion>1</MNASConfigVersion>"
                                    "<mDiskPackID>"));
    EXPECT_THAT(document, HasSubstr("<MNASFeatureTable>4</MNASFeatureTable>"));
    EXPECT_THAT(document, HasSubstr("<MNASEmailConfigEnabled>0</MNASEmailConfigEnabled><MajorVersion>2</MajorVersion>"
                                    "</ESATMUpdate>"));

    // A short period: frames keep coming, about a period apart.
    mUnit.SetNotifyPeriod(50);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        const ByteVector frame = Receive(*notify, 16);
        ASSERT_EQ(frame.size(), 16u);
        EXPECT_EQ(frame[8], 1);
        EXPECT_EQ(Receive(*notify, sim::Get32(frame.data() + 12)).size(), sim::Get32(frame.data() + 12));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    // What the host sends is kept; the records tell the frames apart.
    ASSERT_TRUE(SendAll(*notify, FromText("hello")));
    // Bytes the host writes on the notify connection are collected, not parsed.
    EXPECT_TRUE(WaitUntil([&] { return mUnit.NotifyReceived() == FromText("hello"); }, kPatientWait));
    const auto sent = mUnit.NotifyFrames();
    // At least five frames: the first on connecting, the queued status frame and the three
    // periodic ones.
    ASSERT_GE(sent.size(), 5u);
    // Connections are numbered from 1, and mWhole marks a frame sent in one piece.
    EXPECT_EQ(sent[0].mConnection, 1u);
    EXPECT_TRUE(sent[0].mWhole);
    EXPECT_EQ(sent[0].Payload(), kStatusDocument);
    EXPECT_EQ(mUnit.NotifyConnectionsAccepted(), 1u);
}

TEST_F(NASUnitNet, QueuedFramesOtherTypesTagsLengthsAndPieces)
{
    StartAt(5);
    mUnit.SetNotifyPeriod(60000);
    // The tag set here appears on the frame sent on connecting; queued frames built with their own
    // tag keep it.
    mUnit.SetNotifyTag(sim::kNetTag);
    auto notify = Open(mAddress, mUnit.NotifyPort());
    ASSERT_TRUE(notify);
    const ByteVector first = Receive(*notify, 16);
    ASSERT_EQ(first.size(), 16u);
    EXPECT_EQ(ToText(ByteVector(first.begin(), first.begin() + 8)), "TWXNETTM");
    Receive(*notify, sim::Get32(first.data() + 12));

    mUnit.QueueNotify(NotifyFrame::NoDocument());
    // A no-document frame has type 2 and a zero length, with no payload.
    EXPECT_EQ(Hex(Receive(*notify, 16)), "54 57 58 4E 41 53 44 00 02 01 00 00 00 00 00 00");

    // Raw frames carry any tag and type; the length field follows the 4-byte payload.
    mUnit.QueueNotify(NotifyFrame::Raw("BADTAG!!", 1, FromText("<a/>")));
    EXPECT_EQ(Hex(Receive(*notify, 20)),
              "42 41 44 54 41 47 21 21 01 01 00 00 00 00 00 04 3C 61 2F 3E");

    // Announce overrides the length field only: the header says 9 while just the 4 bytes of "<b/>"
    // follow, so the test reads exactly 20 bytes.
    mUnit.QueueNotify(NotifyFrame::Document("<b/>").Announce(9));
    EXPECT_EQ(Hex(Receive(*notify, 20)),
              "54 57 58 4E 41 53 44 00 01 01 00 00 00 00 00 09 3C 62 2F 3E");

    mUnit.QueueNotify(NotifyFrame::Raw(sim::kNotifyTag, 7, FromText("xy")));
    EXPECT_EQ(Hex(Receive(*notify, 18)), "54 57 58 4E 41 53 44 00 07 01 00 00 00 00 00 02 78 79");

    // The header alone, then three pieces 150 ms apart.
    mUnit.QueueNotify(NotifyFrame::Document("0123456789ab").Split(3, 150));
    EXPECT_EQ(Hex(Receive(*notify, 16)), "54 57 58 4E 41 53 44 00 01 01 00 00 00 00 00 0C");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ToText(Receive(*notify, 12)), "0123456789ab");
    // Timed from the header's arrival, the 400 ms floor sits under the delays spread across the
    // pieces.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(400));

    // A Close frame ends this connection without stopping the notify listener.
    mUnit.QueueNotify(NotifyFrame::Close());
    EXPECT_TRUE(Closed(*notify));
    // The unit goes on accepting.
    auto again = Open(mAddress, mUnit.NotifyPort());
    ASSERT_TRUE(again);
    EXPECT_EQ(Receive(*again, 16).size(), 16u);
    EXPECT_EQ(mUnit.NotifyConnectionsAccepted(), 2u);
}

TEST_F(NASUnitNet, SilenceStopsThePeriodicFramesUntilResumed)
{
    StartAt(6);
    // A 30 ms period and two frames waited for make sure periodic pushing is running before the
    // silence.
    mUnit.SetNotifyPeriod(30);
    auto notify = Open(mAddress, mUnit.NotifyPort());
    ASSERT_TRUE(notify);
    ASSERT_TRUE(mUnit.WaitForNotifyFrames(2, kPatient));
    // The unit takes the silence in turn with its queue: a frame queued
    // behind it is the first one sent after it.
    const std::string mark = "SILENCED";
    mUnit.QueueNotify(NotifyFrame::Silence());
    // An empty raw frame with the marker as its tag shows where the queue passed the silence.
    mUnit.QueueNotify(NotifyFrame::Raw(mark, 2, {}));
    // Drain whatever was pushed before the silence, up to that frame.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const ByteVector header = Receive(*notify, 16);
            if (header.size() != 16)
                return false;
            if (ToText(ByteVector(header.begin(), header.begin() + 8)) == mark)
                return true;
            Receive(*notify, sim::Get32(header.data() + 12));
            return false;
        },
        kPatientWait));
    // Waiting for the unit to record the marker makes the count taken next include every frame
    // sent up to the silence.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto frames = mUnit.NotifyFrames();
            return !frames.empty() && frames.back().mBytes.size() >= 8 &&
                   ToText(ByteVector(frames.back().mBytes.begin(), frames.back().mBytes.begin() + 8)) == mark;
        },
        kPatientWait));
    const size_t before = mUnit.NotifyFrames().size();
    // Two hundred milliseconds would hold several 30 ms periods, so an empty read shows the
    // periodic frames stopped.
    ByteVector nothing = Receive(*notify, 16, 200);
    EXPECT_THAT(nothing, IsEmpty());
    EXPECT_EQ(mUnit.NotifyFrames().size(), before);

    // Queued frames still go out during the silence.
    mUnit.QueueNotify(NotifyFrame::NoDocument());
    EXPECT_EQ(Receive(*notify, 16).size(), 16u);

    // After ResumeNotify a periodic frame arrives again.
    mUnit.ResumeNotify();
    EXPECT_EQ(Receive(*notify, 16).size(), 16u);
}

TEST_F(NASUnitNet, DroppedNotifyConnectionsCloseAndTheUnitGoesOnAccepting)
{
    StartAt(7);
    // A 20 ms period gives both connections a frame soon after connecting.
    mUnit.SetNotifyPeriod(20);
    auto first = Open(mAddress, mUnit.NotifyPort());
    auto second = Open(mAddress, mUnit.NotifyPort());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Receive(*first, 16).size(), 16u);
    EXPECT_EQ(Receive(*second, 16).size(), 16u);
    mUnit.DropNotifyConnections();
    EXPECT_TRUE(Closed(*first));
    EXPECT_TRUE(Closed(*second));

    auto third = Open(mAddress, mUnit.NotifyPort());
    ASSERT_TRUE(third);
    EXPECT_EQ(Receive(*third, 16).size(), 16u);
    // Notify accepts are counted apart from the command port, which this test never opens.
    EXPECT_EQ(mUnit.NotifyConnectionsAccepted(), 3u);
    EXPECT_EQ(mUnit.ConnectionsAccepted(), 0u);
}

// ---------------------------------------------------------------------------
// Command records

ByteVector TMCmdMessage(const std::string& text)
{
    // Command message: an 8-byte tag, byte 8 the message type 10, byte 9 set to 1, and the payload
    // length big-endian in bytes 12 to 15.
    ByteVector message{'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M', 10, 1, 0, 0, 0, 0, 0, 0};
    // The length counts the trailing NUL: a 5-character text gives 6.
    Put32(message, 12, static_cast<uint32_t>(text.size() + 1));
    message.insert(message.end(), text.begin(), text.end());
    message.push_back(0);
    return message;
}

struct Answer {
    ByteVector mHeader;
    std::string mText;
    // Set when the reply payload ends in a NUL.
    bool mNul = false;
};

// Sends one command and reads one reply; a failed send or a header shorter than 16 bytes returns
// with the fields left empty.
Answer Exchange(NetSocket& socket, const std::string& text)
{
    Answer answer;
    if (!SendAll(socket, TMCmdMessage(text)))
        return answer;
    answer.mHeader = Receive(socket, 16);
    if (answer.mHeader.size() != 16)
        return answer;
    // The payload length comes from bytes 12 to 15 of the reply header.
    const ByteVector payload = Receive(socket, sim::Get32(answer.mHeader.data() + 12));
    answer.mNul = !payload.empty() && payload.back() == 0;
    answer.mText = sim::GetText(payload.data(), payload.size());
    return answer;
}

std::string GetConfig(const std::string& parameter)
{
    // A CmdID 30 read whose single parameter element holds its own name as value, addressed to the
    // unit id in lower case.
    return "<TMCmd><CmdID>30</CmdID><ESAID>dx0000001a00001</ESAID><Params><" + parameter + ">" + parameter + "</" +
           parameter + "></Params></TMCmd>";
}

std::string Answered(const std::string& request, const std::string& resultAndDetails)
{
    // The reply repeats the request with the result inserted before the closing tag:
    // "<TMCmd>X</TMCmd>" with "<R/>" gives "<TMCmd>X<R/></TMCmd>".
    return request.substr(0, request.size() - std::string("</TMCmd>").size()) + resultAndDetails + "</TMCmd>";
}

TEST_F(NASUnitNet, ConfigurationReadsAnswerTheDocumentsInsideTheConfigurationRoot)
{
    StartAt(8);
    auto link = Open(mAddress, mUnit.Port());
    ASSERT_TRUE(link);
    // The network document carries this test's address, 127.0.40.8.
    const std::string network = NetworkDocument("127.0.40.8");
    const struct {
        std::string parameter;
        std::string document;
    } cases[] = {
        {"TWXNasAdminConfig", kAdminDocument},
        {"TWXShareConfig", kSharesDocument},
        {"Network", network},
        {"TWXNasNetworkConfig", network},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter);
        const std::string request = GetConfig(c.parameter);
        // All four reads share one connection, so each reply must be read whole before the next
        // request.
        const Answer answer = Exchange(*link, request);
        ByteVector header{'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M', 10, 1, 0, 0, 0, 0, 0, 0};
        // The expected header uses the received text's length plus its NUL, so the check holds the
        // type and length fields together.
        Put32(header, 12, static_cast<uint32_t>(answer.mText.size() + 1));
        EXPECT_EQ(Hex(answer.mHeader), Hex(header));
        EXPECT_TRUE(answer.mNul);
        // Each document comes wrapped in TWXNASConfig inside ResultDetails, with the same Result
        // value in every row.
        EXPECT_EQ(answer.mText, Answered(request, "<Result>8589934592</Result><ResultDetails><TWXNASConfig>" +
                                                      c.document + "</TWXNASConfig></ResultDetails>"));
    }
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
    // Every request was recorded as a type 10 message, in the order sent.
    EXPECT_EQ(mUnit.Messages(sim::NASMatch::Type(10)).size(), 4u);
    EXPECT_EQ(mUnit.Messages(sim::NASMatch::Type(10))[0].Text(), GetConfig("TWXNasAdminConfig"));
}

TEST_F(NASUnitNet, CommandTableAnswersByCommandIdAndFirstParameter)
{
    StartAt(9);
    auto link = Open(mAddress, mUnit.Port());
    ASSERT_TRUE(link);
    // An empty parameter makes the entry match CmdID 61 whatever parameters the request has.
    mUnit.SetCommandAnswer(61, "", NASCommandAnswer::Text(NASCommandAnswer::Packed(0), "up 5 days"));
    // This entry matches only when the first parameter element is General; as the cases show,
    // Packed(3) reads back as three above Packed(0).
    mUnit.SetCommandAnswer(30, "General",
                           NASCommandAnswer::XML(NASCommandAnswer::Packed(3), "<General><Dim>59</Dim></General>"));
    NASCommandAnswer refused = NASCommandAnswer::Text(NASCommandAnswer::Packed(28), "busy");
    // mStatus goes into header byte 10, not into the XML.
    refused.mStatus = 2;
    mUnit.SetCommandAnswer(23, "", refused);
    // The stored shares document changes what CmdID 30 with TWXShareConfig returns.
    mUnit.SetSharesConfig("<TWXShareConfig><Shares/></TWXShareConfig>");

    const struct {
        const char* what;
        std::string request;
        std::string answer;
        uint8_t status;
    } cases[] = {
        {"any parameters", "<TMCmd><CmdID>61</CmdID><Params><Detail>1</Detail></Params></TMCmd>",
         "<TMCmd><CmdID>61</CmdID><Params><Detail>1</Detail></Params><Result>8589934592</Result>"
         "<ResultDetails>up 5 days</ResultDetails></TMCmd>",
         0},
        {"by the first parameter", "<TMCmd><CmdID>30</CmdID><Params><General>General</General></Params></TMCmd>",
         "<TMCmd><CmdID>30</CmdID><Params><General>General</General></Params><Result>8589934595</Result>"
         "<ResultDetails><General><Dim>59</Dim></General></ResultDetails></TMCmd>",
         0},
        {"a changed document",
         "<TMCmd><CmdID>30</CmdID><Params><TWXShareConfig>TWXShareConfig</TWXShareConfig></Params></TMCmd>",
         "<TMCmd><CmdID>30</CmdID><Params><TWXShareConfig>TWXShareConfig</TWXShareConfig></Params>"
         "<Result>8589934592</Result><ResultDetails><TWXNASConfig><TWXShareConfig><Shares/>"
         "</TWXShareConfig></TWXNASConfig></ResultDetails></TMCmd>",
         0},
        {"the header status", "<TMCmd><CmdID>23</CmdID></TMCmd>",
         "<TMCmd><CmdID>23</CmdID><Result>8589934620</Result><ResultDetails>busy</ResultDetails></TMCmd>", 2},
        {"not in the table: success, no details",
         "<TMCmd><CmdID>82</CmdID><Params><Time>1</Time></Params><Result>7</Result></TMCmd>",
         "<TMCmd><CmdID>82</CmdID><Params><Time>1</Time></Params><Result>8589934592</Result>"
         "<ResultDetails/></TMCmd>",
         0},
        {"not XML", "CmdID 30", "<TMCmd><Result>8589934601</Result><ResultDetails/></TMCmd>", 0},
    };
    // A Result the request brings with it is dropped in the reply, and text that is not XML gets a
    // reply with no CmdID and is logged as a protocol error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = Exchange(*link, c.request);
        ASSERT_EQ(answer.mHeader.size(), 16u);
        // Byte 10 of the reply header carries the status from the table entry, 0 when the entry
        // sets none.
        EXPECT_EQ(answer.mHeader[10], c.status);
        EXPECT_EQ(answer.mText, c.answer);
    }
    EXPECT_THAT(mUnit.ProtocolErrors(), ElementsAre(HasSubstr("not XML")));

    // A fixed reply stands in for the table.
    mUnit.SetTMCmdReply(sim::NASReply::Text(1, "<R/>"));
    const Answer fixed = Exchange(*link, GetConfig("TWXNasAdminConfig"));
    ASSERT_EQ(fixed.mHeader.size(), 16u);
    EXPECT_EQ(fixed.mHeader[10], 1);
    EXPECT_EQ(fixed.mText, "<R/>");
}

TEST_F(NASUnitNet, FirstGenerationConfigurationIdsReadTheSameDocuments)
{
    StartAt(10);
    auto link = Open(mAddress, mUnit.Port());
    ASSERT_TRUE(link);
    auto read = [&](uint8_t id) {
        // First-generation request: message type 3 with a fixed 201-byte body, its length in byte
        // 15.
        ByteVector message{'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M', 3, 1, 0, 0, 0, 0, 0, 201};
        ByteVector body(201, 0);
        // The body holds the configuration id in its first byte and the lower-case unit id in the
        // next 15, the rest zero.
        body[0] = id;
        std::memcpy(body.data() + 1, "dx0000001a00001", 15);
        message.insert(message.end(), body.begin(), body.end());
        EXPECT_TRUE(SendAll(*link, message));
        Answer answer;
        answer.mHeader = Receive(*link, 16);
        if (answer.mHeader.size() == 16) {
            const ByteVector payload = Receive(*link, sim::Get32(answer.mHeader.data() + 12));
            answer.mNul = !payload.empty() && payload.back() == 0;
            answer.mText = sim::GetText(payload.data(), payload.size());
        }
        return answer;
    };
    const struct {
        uint8_t id;
        std::string document;
    } cases[] = {{24, NetworkDocument("127.0.40.10")}, {25, kSharesDocument}, {32, kAdminDocument}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        const Answer answer = read(c.id);
        // The reply keeps type 3, and its length counts the document plus its NUL.
        ByteVector header{'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M', 3, 1, 0, 0, 0, 0, 0, 0};
        Put32(header, 12, static_cast<uint32_t>(c.document.size() + 1));
        EXPECT_EQ(Hex(answer.mHeader), Hex(header));
        EXPECT_TRUE(answer.mNul);
        EXPECT_EQ(answer.mText, c.document);
    }

    // Documents set by the test, and a scripted reply over the document.
    mUnit.SetAdminConfig("<TWXNasAdminConfig><UserName>root</UserName></TWXNasAdminConfig>");
    mUnit.SetNetworkConfig("<TWXNasNetworkConfig><NasName>lab</NasName></TWXNasNetworkConfig>");
    EXPECT_EQ(read(32).mText, "<TWXNasAdminConfig><UserName>root</UserName></TWXNasAdminConfig>");
    EXPECT_EQ(read(24).mText, "<TWXNasNetworkConfig><NasName>lab</NasName></TWXNasNetworkConfig>");
    // The scripted reply for type 3, id 24, takes precedence over the document: status 1 in byte
    // 10 and a zero payload length.
    mUnit.SetReply(3, 24, sim::NASReply::Status(1));
    const Answer refused = read(24);
    ASSERT_EQ(refused.mHeader.size(), 16u);
    EXPECT_EQ(refused.mHeader[10], 1);
    EXPECT_EQ(sim::Get32(refused.mHeader.data() + 12), 0u);
}

}  // namespace
