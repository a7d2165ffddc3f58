// The first-generation NAS adapter against a simulated NAS unit of product
// id 7 on a loopback address of its own: the request of each command as the
// unit received it (code and data bytes written out here), the reply and
// result it makes of the answer, the answers without a session, the
// configuration document and configuration changes, the folder-sync log file
// and the diagnostics archive read back by an independent zip reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/MovraNXAdapter.h"
#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "nasadapter_support.h"
#include "sim/SimNASUnit.h"
#include "tests/common/DiagnosticsArchives.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

namespace {

namespace fs = std::filesystem;
using sim::NASMatch;
using sim::NASReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ByteVector = std::vector<uint8_t>;

// The message type under which the adapter's ESA commands reach the unit; Requests, Codes and
// every SetReply here filter or script by it.
constexpr uint8_t kESAType = 3;
// A first-generation unit: product id 7 (character 7 of a serial that starts
// with "0").
const std::string kUnitID = "000000070000abc";
// The same id in wide form, as the adapter takes it; the unit must see it back as kUnitID in each
// request's UnitID.
const std::wstring kSerial = L"000000070000abc";
// A marker put in mReply before a run: if mReply still equals it afterwards, the adapter wrote no
// reply.
const std::string kUntouched = "untouched";

// Copies the characters only, with no terminating zero.
ByteVector Bytes(const std::string& text) { return ByteVector(text.begin(), text.end()); }
// Text commands carry their text followed by one zero byte, so "ab" becomes 'a', 'b', 0.
ByteVector TextAndNul(const std::string& text)
{
    ByteVector bytes = Bytes(text);
    bytes.push_back(0);
    return bytes;
}

using nasadaptertest::ReadFile;

// Uses the same "unit-7" name that the fixture gives the adapter.
TMCmd Command(int id, const std::string& params = std::string())
{
    return nasadaptertest::Command(id, "unit-7", params);
}

// A record whose "Params" holds the text (a document carried as text).
TMCmd WithParamsText(int id, const std::string& text)
{
    TMCmd cmd(static_cast<TMCmd::ECommands>(id));
    // The whole text goes in as node text. Set relies on this to hand setConfig text that is not a
    // document, such as "<TWXNASConfig>".
    cmd["Params"].SetNodeText(text.c_str());
    return cmd;
}

// Each test gets its own in-memory preferences store and an adapter over the LUN of a simulated
// unit. Nothing is connected until a test calls Connect.
class NXAdapterTest : public ::testing::Test {
protected:
    // mStore is declared before mPreviousStore, so it exists by the time SetStore installs it.
    // SetStore returns the store it replaces, and the destructor puts that store back.
    NXAdapterTest()
        : mStore(std::make_shared<platform::MemoryPreferences>()), mPreviousStore(TMPrefs::SetStore(mStore))
    {
        // mSide is declared first, so its LUN exists here. Only the LUN's raw pointer goes to the
        // adapter, and mSide outlives mAdapter.
        mAdapter = std::make_unique<MovraNXAdapter>(mLUN.get(), kSerial, L"unit-7");
    }

    ~NXAdapterTest() override
    {
        // The adapter is destroyed while the test store is still installed. Only then is the
        // previous store restored.
        mAdapter.reset();
        TMPrefs::SetStore(mPreviousStore);
    }

    // An ASSERT in a helper returns only from the helper, so a failed connect is reported but the
    // calling test keeps running.
    void Connect() { ASSERT_TRUE(mSide.Connect()); }

    // The reply lands in mReply, which tests compare with kUntouched.
    TWXError Run(TMCmd cmd) { return mAdapter->processCommand(cmd, &mReply); }

    // The ESA commands that the unit received, in order.
    std::vector<sim::NASMessage> Requests() { return mUnit.Messages(NASMatch::Type(kESAType)); }
    // The command code of each ESA request, in the order the unit received them.
    std::vector<int> Codes()
    {
        std::vector<int> codes;
        for (const sim::NASMessage& message : Requests())
            codes.push_back(message.Code());
        return codes;
    }

    // mUnit and mLUN below are references into this member, so it must be declared before them.
    nasadaptertest::AdapterUnit mSide{kUnitID, 0x7F003707};  // 127.0.55.7
    sim::SimNASUnit& mUnit = mSide.mUnit;
    std::unique_ptr<ESANASLUN>& mLUN = mSide.mLUN;
    std::shared_ptr<platform::MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::unique_ptr<MovraNXAdapter> mAdapter;
    // Starts as the marker so a test that never runs a command still sees "no reply written".
    std::string mReply = kUntouched;
};

// ---------------------------------------------------------------- the command table

struct Row {
    const char* name;
    int id;
    std::string params;
    // The command code the unit must receive for this id.
    uint8_t code;
    ByteVector data;    // what follows the command body, as the unit must read it
    ByteVector answer;  // the unit's answer payload on success
    std::string reply;  // the reply on success; kUntouched: none written
};

// Worked rows. "<Value>70</Value>" goes out as the 16-bit big-endian value 00 46. "abc" goes out
// as a 16-bit length 00 03 and then the bytes. "ls" gets a 32-bit length 00 00 00 02. The answer
// "out", 0, 'x' replies "out", cut at the zero. The dim answer 00 2A replies "42".
std::vector<Row> Rows()
{
    // The alert document is sent whole, followed by a zero byte. Its answer 07 00 00 00 is read as
    // the number 7.
    const std::string email = "<TWXNasEmailAlertConfig><To>ops@example.com</To></TWXNasEmailAlertConfig>";
    return {
        {"set dimming", 8, "<Value>70</Value>", 38, {0x00, 0x46}, {}, kUntouched},
        {"get dimming", 9, "", 39, {}, {0x00, 0x2A}, "42"},
        {"repair", 16, "", 44, {}, {}, kUntouched},
        {"flash config", 17, "abc", 46, {0x00, 0x03, 'a', 'b', 'c'}, {}, kUntouched},
        // Without the text feature in the unit's status the answer is a
        // number in the unit's own byte order.
        {"test e-mail", 18, email, 47, TextAndNul(email), {0x07, 0x00, 0x00, 0x00}, "7"},
        {"shutdown", 23, "", 34, {}, {}, kUntouched},
        {"reset formats", 24, "", 22, {}, {}, kUntouched},
        {"identify", 26, "", 0, {}, {}, kUntouched},
        {"sync summary", 37, "", 50, {}, TextAndNul("3 folders in sync"), "3 folders in sync"},
        {"sync now", 40, "", 52, {}, {}, kUntouched},
        {"stop sync", 41, "", 53, {}, {}, kUntouched},
        {"run command", 51, "<ESACommand>ls</ESACommand>", 43, {0x00, 0x00, 0x00, 0x02, 'l', 's'},
         {'o', 'u', 't', 0x00, 'x'}, "out"},
        {"force repair", 73, "", 54, {}, {}, kUntouched},
        {"apps status", 77, "", 57, {}, TextAndNul("running"), "running"},
        {"apps action", 78, "<Action>start</Action>", 58, TextAndNul("<Params><Action>start</Action></Params>"),
         TextAndNul("started"), "started"},
        {"admin config", 80, "", 32, {}, TextAndNul("<TWXNasAdminConfig><UserName>admin</UserName></TWXNasAdminConfig>"),
         "<TWXNasAdminConfig><UserName>admin</UserName></TWXNasAdminConfig>"},
        {"shares config", 81, "", 25, {}, TextAndNul("<TWXShareConfig/>"), "<TWXShareConfig/>"},
    };
}

TEST_F(NXAdapterTest, EachCommandSendsItsRequestAndWritesItsReplyOnlyOnSuccess)
{
    Connect();
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.name);
        // Drops the previous row's requests so that exactly this row's single request is
        // inspected.
        mUnit.ClearRecords();
        // The answer scripted for this code; rows with an empty answer reply with status 0 only.
        mUnit.SetReply(kESAType, row.code, NASReply::Payload(0, row.answer));
        mReply = kUntouched;
        EXPECT_EQ(Run(Command(row.id, row.params)).GetCode(), 0u);
        EXPECT_EQ(mReply, row.reply);
        const auto requests = Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Code(), row.code);
        EXPECT_EQ(requests[0].UnitID(), kUnitID);
        // Data is what follows the command body, so an empty data vector means the request carried
        // nothing after it.
        EXPECT_EQ(requests[0].Data(), row.data);

        // The unit refuses: its error comes back and no reply is written.
        mUnit.SetReply(kESAType, row.code, NASReply::Status(1));
        mReply = kUntouched;
        // The unit's status 1 here, and status 2 in the next test, both come back as 1, so the
        // code reports failure rather than echoing the unit's status.
        EXPECT_EQ(Run(Command(row.id, row.params)).GetCode(), 1u);
        EXPECT_EQ(mReply, kUntouched);
    }
}

TEST_F(NXAdapterTest, FailuresAreTracedInTheAdaptersManner)
{
    Connect();
    TraceCapture trace(UTrace::kTraceSimple);
    for (uint8_t code : std::initializer_list<uint8_t>{44, 46, 54, 50, 57})
        mUnit.SetReply(kESAType, code, NASReply::Status(2));
    // The ids pair in order with the codes scripted above: 16 is sent as 44, 17 as 46, 73 as 54,
    // 37 as 50 and 77 as 57.
    for (int id : {16, 17, 73, 37, 77})
        EXPECT_EQ(Run(Command(id)).GetCode(), 1u) << id;
    // The trace texts are matched exactly as the adapter writes them, spacing and punctuation
    // included, so rewording any of them in the adapter breaks these checks.
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::Repair() - Failed with error 1"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::SetFlashConfig - Failed with error 1"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::ForceRepair - Failed with error 1"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::GetMovraSyncSummaryLog -failed with error 1"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::GetMovraAppsStatus -failed with error 1"));

    // A result of 5 from the unit still means the command ran: the run answers 0 and the 5 is only
    // traced.
    mUnit.SetReply(kESAType, 47, NASReply::Payload(0, {0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Run(Command(18, "<TWXNasEmailAlertConfig/>")).GetCode(), 0u);
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::SendTestEmail - Completed with result 5"));
}

TEST_F(NXAdapterTest, ARestartPutsTheUnitInStandbyOnlyAfterTheRestartRequestSucceeded)
{
    Connect();
    EXPECT_EQ(Run(Command(21)).GetCode(), 0u);
    // A restart (21) is sent as 35, then a standby request as 4.
    EXPECT_THAT(Codes(), ElementsAre(35, 4));

    mUnit.ClearRecords();
    // With the restart refused, the standby request is never sent.
    mUnit.SetReply(kESAType, 35, NASReply::Status(1));
    EXPECT_EQ(Run(Command(21)).GetCode(), 1u);
    EXPECT_THAT(Codes(), ElementsAre(35));

    // The standby's own failure is the command's.
    mUnit.ClearRecords();
    // Scripted replies stay in place between runs, so 35 must be set back to success before
    // testing a refused 4.
    mUnit.SetReply(kESAType, 35, NASReply::Status(0));
    mUnit.SetReply(kESAType, 4, NASReply::Status(1));
    EXPECT_EQ(Run(Command(21)).GetCode(), 1u);
    EXPECT_THAT(Codes(), ElementsAre(35, 4));
}

TEST_F(NXAdapterTest, WithoutASessionNothingIsSentAndEachCommandAnswersItsOwnResult)
{
    TraceCapture trace(UTrace::kTraceSimple);
    // Without a session most commands answer 7 and send nothing. 51 answers 12, 9 and 26 answer 1,
    // 10 and 79 answer 2. The last row is answered by the adapter itself: ids 0, 1, 7 and 61 are
    // unhandled (3), 31 belongs to setConfig (2) and 58 answers 1.
    const std::vector<std::pair<int, uint32_t>> answers = {
        {8, 7},  {9, 1},  {10, 2}, {16, 7}, {17, 7}, {18, 7}, {21, 7}, {23, 7}, {24, 7}, {26, 1}, {37, 7},
        {38, 7}, {40, 7}, {41, 7}, {51, 12}, {73, 7}, {77, 7}, {78, 7}, {79, 2}, {80, 7}, {81, 7},
        // Answered without the unit.
        {0, 3},  {1, 3},  {31, 2}, {58, 1}, {7, 3},  {61, 3},
    };
    for (const auto& [id, code] : answers) {
        mReply = kUntouched;
        EXPECT_EQ(Run(Command(id)).GetCode(), code) << id;
        // No answer writes a reply, whatever its code.
        EXPECT_EQ(mReply, kUntouched) << id;
    }
    EXPECT_EQ(mAdapter->installFirmware(L"/nonexistent/image.qlf").GetCode(), 7u);
    EXPECT_EQ(mAdapter->setESATime(1000, 60).GetCode(), 7u);
    EXPECT_FALSE(mAdapter->isConnected());
    // Nothing even tried to connect to the unit.
    EXPECT_EQ(mUnit.ConnectionsAccepted(), 0u);

    EXPECT_TRUE(trace.Contains("MovraNXAdapter::Repair - session is NULL"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::runEsaCommand - No session found"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::installFirmware() - No session found"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::processCommand - Unhandled command ID 7"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::processCommand - Unhandled command ID 61"));
}

TEST_F(NXAdapterTest, ANullReplyGoesToAScratchString)
{
    Connect();
    mUnit.SetReply(kESAType, 39, NASReply::Payload(0, {0x00, 0x09}));
    TMCmd get = Command(9);
    // With no reply pointer the command is still sent and succeeds; only the reply has nowhere to
    // go.
    EXPECT_EQ(mAdapter->processCommand(get, nullptr).GetCode(), 0u);
    EXPECT_THAT(Codes(), ElementsAre(39));
}

TEST_F(NXAdapterTest, TextsTooLongForTheirSixteenBitLengthAreRefusedUnsent)
{
    Connect();
    // 65535 is the largest value the 16-bit length can hold; one character more must be refused.
    const std::string longest(65535, 'x');
    const std::string tooLong(65536, 'x');
    // Refused with 2 before anything reaches the unit, as the empty Requests below shows.
    EXPECT_EQ(Run(Command(17, tooLong)).GetCode(), 2u);
    // The run command's length field is 32 bits, yet its text is capped at the same 65535.
    EXPECT_EQ(Run(Command(51, "<ESACommand>" + tooLong + "</ESACommand>")).GetCode(), 2u);
    EXPECT_THAT(Requests(), IsEmpty());

    EXPECT_EQ(Run(Command(17, longest)).GetCode(), 0u);
    EXPECT_EQ(Run(Command(51, "<ESACommand>" + longest + "</ESACommand>")).GetCode(), 0u);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Data().size(), 2u + 65535u);
    // The 16-bit length of 65535 goes out as FF FF.
    EXPECT_EQ(requests[0].Data()[0], 0xFF);
    EXPECT_EQ(requests[0].Data()[1], 0xFF);
    // A 4-byte length and then the 65535 characters; the element tags themselves are not sent.
    EXPECT_EQ(requests[1].Data().size(), 4u + 65535u);
}

TEST_F(NXAdapterTest, TheLoginElementGoesToTheUnitAndIntoNoTrace)
{
    Connect();
    TraceCapture trace(UTrace::kTraceFunction);
    const std::string& login = nasadaptertest::kLogin;
    // Scripts the unit to accept the known login; the wrong password below is then refused.
    mSide.AcceptLogin();

    EXPECT_EQ(Run(Command(10, login)).GetCode(), 0u);
    EXPECT_EQ(Run(Command(79, login)).GetCode(), 0u);
    // Both login commands hand the unit the login element unchanged, as its challenge answer.
    EXPECT_THAT(mUnit.ChallengeAnswers(), ElementsAre(login, login));
    // A password the unit rejects answers 6, and no reply is written.
    EXPECT_EQ(Run(Command(10, "<TWXNasMovraLoginLogout><UserName>alice</UserName><Password>wrong</Password>"
                              "</TWXNasMovraLoginLogout>"))
                  .GetCode(),
              6u);
    // Checked at the function trace level, where the most is traced, so neither the accepted nor
    // the rejected password may appear anywhere in it.
    EXPECT_FALSE(trace.Contains(nasadaptertest::kLoginPassword));
    EXPECT_EQ(mReply, kUntouched);
}

TEST_F(NXAdapterTest, TheClockAndTheFirmwareGoThroughTheSession)
{
    Connect();
    // -300 minutes in 32 bits, cut to the 16 bits of the request.
    EXPECT_EQ(mAdapter->setESATime(0x5F5E1000, static_cast<uint32_t>(-300)).GetCode(), 0u);
    // The clock is sent as sled command 17, outside the ESA-type requests.
    const auto clock = mUnit.Messages(NASMatch::SledCommand(17));
    ASSERT_EQ(clock.size(), 1u);
    // The time goes out in four big-endian bytes. -300 is FFFFFED4 in 32 bits, and only its low
    // half FE D4 is kept.
    EXPECT_EQ(clock[0].Data(), (ByteVector{0x5F, 0x5E, 0x10, 0x00, 0xFE, 0xD4}));

    TraceCapture trace(UTrace::kTraceSimple);
    // An image that cannot be read fails even with a session.
    EXPECT_NE(mAdapter->installFirmware(L"/nonexistent/image.qlf").GetCode(), 0u);
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::installFirmware - failed"));
}

// ---------------------------------------------------------------- the configuration document

// The 39-byte pro configuration record as the unit sends and takes it:
// leading byte, feature states (64 bits) and spin-down delay (16 bits),
// big-endian, then the iSCSI port fields (zero here).
ByteVector ProConfigBytes()
{
    // Byte 0 leads. Bytes 1 to 8 hold the feature states 0x0000000100000002, which is 4294967298,
    // and bytes 9 to 10 hold the spin-down delay 0x001E, which is 30.
    ByteVector bytes(39, 0);
    const uint8_t head[] = {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x1E};
    std::copy(std::begin(head), std::end(head), bytes.begin());
    return bytes;
}

std::vector<std::string> ChildNames(const UXMLNode& node)
{
    std::vector<std::string> names;
    UXMLNode child;
    // Lists only the direct children, in document order, as GetFirstChild and GetNextChild walk
    // them.
    for (bool more = node.GetFirstChild(child); more; more = node.GetNextChild(child))
        names.push_back(child.GetTagName());
    return names;
}

TEST_F(NXAdapterTest, AnEmptyParamsGivesTheBareConfigurationDocument)
{
    Connect();
    // Id 30 without Params needs nothing from the unit.
    EXPECT_EQ(Run(Command(30)).GetCode(), 0u);
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(mReply)) << mReply;
    EXPECT_EQ(document.mRoot.GetTagName(), "TWXNASConfig");
    EXPECT_FALSE(document.mRoot.HasChildNodes());
    EXPECT_THAT(Requests(), IsEmpty());
}

TEST_F(NXAdapterTest, TheSectionsAskedForComeInTheirFixedOrder)
{
    Connect();
    // The general section is read from two answers: the pro configuration (41) and the dim level
    // (39).
    mUnit.SetReply(kESAType, 41, NASReply::Payload(0, ProConfigBytes()));
    mUnit.SetReply(kESAType, 39, NASReply::Payload(0, {0x00, 0x05}));
    mUnit.SetReply(kESAType, 33, NASReply::Text(0, "<TWXNasMovraAppsConfig><App>media</App></TWXNasMovraAppsConfig>"));
    mUnit.SetReply(kESAType, 26, NASReply::Text(0, "<TWXNasEmailAlertConfig/>"));
    mUnit.SetReply(kESAType, 48, NASReply::Text(0, "<MovraSync><Pairs/></MovraSync>"));

    // Asked for in the reverse order, each by one of its names.
    EXPECT_EQ(Run(Command(30, "<MovraSync/><TWXNasEmailAlertConfig/><TWXNasMovraAppsConfig/><TWXShareConfig/>"
                              "<TWXNasAdminConfig/><Network/><General/>"))
                  .GetCode(),
              0u);
    // General reads 41 then 39, followed by network 24, admin 32, shares 25, apps 33, e-mail 26
    // and sync 48. The order in the request does not matter.
    EXPECT_THAT(Codes(), ElementsAre(41, 39, 24, 32, 25, 33, 26, 48));
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(mReply)) << mReply;
    EXPECT_THAT(ChildNames(document.mRoot),
                ElementsAre("General", "TWXNasNetworkConfig", "TWXNasAdminConfig", "TWXShareConfig",
                            "TWXNasMovraAppsConfig", "TWXNasEmailAlertConfig", "MovraSync"));
    const UXMLNode general = document.mRoot["General"];
    EXPECT_THAT(ChildNames(general), ElementsAre("FeatureStates", "SpindownDelay", "Dim"));
    // The features and the delay are decoded from ProConfigBytes, and Dim 5 comes from the answer
    // 00 05.
    EXPECT_EQ(general["FeatureStates"].GetNodeText(), "4294967298");
    EXPECT_EQ(general["SpindownDelay"].GetNodeText(), "30");
    EXPECT_EQ(general["Dim"].GetNodeText(), "5");
    EXPECT_EQ(document.mRoot["TWXNasMovraAppsConfig"]["App"].GetNodeText(), "media");
    // No admin answer was scripted, so the unit's own admin configuration must appear here whole.
    EXPECT_EQ(document.mRoot["TWXNasAdminConfig"].GetXMLText(), mUnit.AdminConfig());
}

TEST_F(NXAdapterTest, TheFirstFailingSectionEndsTheDocumentWithItsError)
{
    Connect();
    TraceCapture trace(UTrace::kTraceSimple);
    mUnit.SetReply(kESAType, 24, NASReply::Status(1));
    // The network section fails first, so the admin section after it is never asked for.
    EXPECT_EQ(Run(Command(30, "<Network/><Admin/>")).GetCode(), 1u);
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_THAT(Codes(), ElementsAre(24));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::InsertConfig - Config = 24 - getConfigData() failed with error 1"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::GetConfig - Network - Failed to get and insert the config info"));

    // A section that does not parse.
    mUnit.ClearRecords();
    mUnit.SetReply(kESAType, 25, NASReply::Text(0, "<TWXShareConfig><Shares>"));
    // A section answer that does not parse ends the document with 9, and the sync section after it
    // is not asked for.
    EXPECT_EQ(Run(Command(30, "<TWXShareConfig/><MovraSync/>")).GetCode(), 9u);
    EXPECT_THAT(Codes(), ElementsAre(25));
    EXPECT_TRUE(
        trace.Contains("MovraNXAdapter::InsertConfig() - Config = 25 - Failed to parse the return settings XML"));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::GetConfig - Shares - Failed to get and insert the config info"));

    // The general part, then its dim level.
    mUnit.ClearRecords();
    mUnit.SetReply(kESAType, 41, NASReply::Status(1));
    // A refused pro configuration ends the document before its dim level is read.
    EXPECT_EQ(Run(Command(30, "<General/><Admin/>")).GetCode(), 1u);
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::GetConfig - General - Failed to get the config"));
    mUnit.SetReply(kESAType, 41, NASReply::Payload(0, ProConfigBytes()));
    mUnit.SetReply(kESAType, 39, NASReply::Status(1));
    mUnit.ClearRecords();
    EXPECT_EQ(Run(Command(30, "<General/><Admin/>")).GetCode(), 1u);
    // The pro configuration was read, but its refused dim level still fails the whole document and
    // stops it before the admin section.
    EXPECT_THAT(Codes(), ElementsAre(41, 39));
    EXPECT_EQ(mReply, kUntouched);
}

// ---------------------------------------------------------------- configuration changes

class NXSetConfigTest : public NXAdapterTest {
protected:
    // Calls setConfig directly with firmware whose feature table is the given bits, so a test can
    // choose whether the firmware keeps the dim level itself.
    TWXError Set(const std::string& text, uint32_t features = 0)
    {
        ESAProtocol::ESAFirmwareInfo firmware;
        firmware.setFeatureTable(features);
        TMCmd cmd = WithParamsText(31, text);
        return mAdapter->setConfig(cmd, mReply, firmware);
    }
    // Reads the dim level that setConfig keeps in the test's preference store.
    std::wstring StoredDim() { return TMPrefs::GetPref(TMPrefs::kDefaultPrefix, L"DimmingLevel"); }
};

TEST_F(NXSetConfigTest, TheGeneralPartSetsTheProConfigurationAndTheDimLevel)
{
    Connect();
    // Without "Dim" the level is set to 0.
    EXPECT_EQ(Set("<Root><TWXNASConfig><General><FeatureStates>4294967298</FeatureStates>"
                  "<SpindownDelay>30</SpindownDelay></General></TWXNASConfig></Root>")
                  .GetCode(),
              0u);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Code(), 42);
    // The pro configuration is written in the same 39-byte layout it is read in, so the features
    // and delay round-trip to ProConfigBytes.
    EXPECT_EQ(requests[0].Data(), ProConfigBytes());
    EXPECT_EQ(requests[1].Code(), 38);
    EXPECT_EQ(requests[1].Data(), (ByteVector{0x00, 0x00}));
    // No reply is written even when the change succeeds.
    EXPECT_EQ(StoredDim(), L"0");
    EXPECT_EQ(mReply, kUntouched);

    // 2147483647 leaves the level alone.
    mUnit.ClearRecords();
    // Only the pro configuration (42) is sent; no 38 is sent.
    EXPECT_EQ(Set("<Root><TWXNASConfig><General><Dim>2147483647</Dim></General></TWXNASConfig></Root>").GetCode(), 0u);
    EXPECT_THAT(Codes(), ElementsAre(42));
    EXPECT_EQ(StoredDim(), L"0");

    // Firmware that keeps the level itself: nothing is stored.
    mUnit.ClearRecords();
    EXPECT_EQ(Set("<Root><TWXNASConfig><General><Dim>70</Dim></General></TWXNASConfig></Root>", 0x80000).GetCode(),
              0u);
    requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The level is still sent, as 00 46 for 70; only the stored "0" is left unchanged.
    EXPECT_EQ(requests[1].Data(), (ByteVector{0x00, 0x46}));
    EXPECT_EQ(StoredDim(), L"0");

    // The dim level's result is the change's; a refused level is not stored.
    mUnit.ClearRecords();
    mUnit.SetReply(kESAType, 38, NASReply::Status(1));
    EXPECT_EQ(Set("<Root><TWXNASConfig><General><Dim>20</Dim></General></TWXNASConfig></Root>").GetCode(), 1u);
    EXPECT_EQ(StoredDim(), L"0");
    mUnit.SetReply(kESAType, 38, NASReply::Status(0));
    mUnit.SetReply(kESAType, 42, NASReply::Status(1));
    // The pro configuration is refused but the level is accepted: the dim level's result replaces
    // the other, so the change answers 0 and 20 is stored.
    EXPECT_EQ(Set("<Root><TWXNASConfig><General><Dim>20</Dim></General></TWXNASConfig></Root>").GetCode(), 0u);
    EXPECT_EQ(StoredDim(), L"20");
    // Without "Dim" changes, the pro configuration's result stands.
    EXPECT_EQ(Set("<Root><TWXNASConfig><General><Dim>2147483647</Dim></General></TWXNASConfig></Root>").GetCode(),
              1u);
}

TEST_F(NXSetConfigTest, FolderSyncAndOtherDocumentsGoToTheirConfigurationIDs)
{
    Connect();
    const std::string sync = "<MovraSync><Pair><Share>Public</Share></Pair></MovraSync>";
    mUnit.SetReply(kESAType, 49, NASReply::Payload(0, {0x01, 'o', 'k', 0x00}));
    EXPECT_EQ(Set(sync).GetCode(), 0u);
    // The reply is the answer up to its zero byte, leading 01 included.
    EXPECT_EQ(mReply, "\x01ok");
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Code(), 49);
    EXPECT_EQ(requests[0].Data(), TextAndNul(sync));

    const std::string config = "<TWXNASConfig><TWXNasAdminConfig><UserName>boss</UserName></TWXNasAdminConfig>"
                               "</TWXNASConfig>";
    mReply = kUntouched;
    mUnit.ClearRecords();
    // The answer 01 counts as success.
    mUnit.SetReply(kESAType, 23, NASReply::Payload(0, {0x01}));
    EXPECT_EQ(Set(config).GetCode(), 0u);
    requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Code(), 23);
    EXPECT_EQ(requests[0].Data(), TextAndNul(config));
    // Unlike the sync case, a configuration change writes no reply.
    EXPECT_EQ(mReply, kUntouched);

    // An answer that does not begin with 1 is a refusal.
    mUnit.SetReply(kESAType, 23, NASReply::Payload(0, {0x00}));
    EXPECT_EQ(Set(config).GetCode(), 1u);
    mUnit.SetReply(kESAType, 49, NASReply::Status(1));
    EXPECT_EQ(Set(sync).GetCode(), 1u);

    // Text that is not a document reaches nothing.
    mUnit.ClearRecords();
    // Text that does not parse answers 9 before any request is made.
    EXPECT_EQ(Set("<TWXNASConfig>").GetCode(), 9u);
    EXPECT_THAT(Requests(), IsEmpty());
    // eCmdSetConfig is for setConfig only.
    TMCmd cmd = WithParamsText(31, config);
    // Id 31 through processCommand answers 2 and sends nothing, as setConfig needs its firmware
    // argument.
    EXPECT_EQ(mAdapter->processCommand(cmd, &mReply).GetCode(), 2u);
    EXPECT_THAT(Requests(), IsEmpty());
}

TEST_F(NXSetConfigTest, WithoutASessionTheProConfigurationFailsAndTheWritesAnswerSeven)
{
    TraceCapture trace(UTrace::kTraceSimple);
    // With Dim at 2147483647 only the pro configuration is attempted, and it fails with 1 without
    // a session.
    EXPECT_EQ(Set("<Root><TWXNASConfig><General><Dim>2147483647</Dim></General></TWXNASConfig></Root>").GetCode(),
              1u);
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::setProConfig - session is NULL"));
    // An empty General sets the level to 0, and that write answers 7 without a session; as the dim
    // result is the change's, the change answers 7.
    EXPECT_EQ(Set("<Root><TWXNASConfig><General/></TWXNASConfig></Root>").GetCode(), 7u);
    EXPECT_EQ(Set("<MovraSync/>").GetCode(), 7u);
    EXPECT_EQ(Set("<TWXNASConfig/>").GetCode(), 7u);
    // The store starts empty and nothing was stored.
    EXPECT_EQ(StoredDim(), L"");
}

// ---------------------------------------------------------------- files

TEST_F(NXAdapterTest, TheFolderSyncLogIsWrittenOnlyAsANewFile)
{
    Connect();
    TempFolder folder;
    sim::NASStream stream;
    stream.mChunks = {Bytes("pair 1 ok\n"), Bytes("pair 2 ok\n")};
    // The log (38) is read from the unit's stream 51, chunk by chunk, and written in order.
    mUnit.SetStream(51, stream);

    const std::string path = folder.File("sync.log");
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + path + "</DetailedLogPath>")).GetCode(), 0u);
    EXPECT_EQ(ReadFile(path), "pair 1 ok\npair 2 ok\n");
    EXPECT_EQ(mReply, kUntouched);

    // A file or a link there already: refused, untouched, nothing asked.
    mUnit.ClearRecords();
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + path + "</DetailedLogPath>")).GetCode(), 2u);
    EXPECT_EQ(ReadFile(path), "pair 1 ok\npair 2 ok\n");
    const std::string target = folder.File("precious");
    std::ofstream(target) << "keep me";
    fs::create_symlink(target, folder.File("link.log"));
    // A link to an existing file is refused and its target keeps its content.
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + folder.File("link.log") + "</DetailedLogPath>")).GetCode(), 2u);
    EXPECT_EQ(ReadFile(target), "keep me");
    // A link to nothing is refused as well, and its target is not created.
    fs::create_symlink(folder.File("missing"), folder.File("dangling.log"));
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + folder.File("dangling.log") + "</DetailedLogPath>")).GetCode(),
              2u);
    EXPECT_FALSE(fs::exists(folder.File("missing")));
    // No path at all also answers 2.
    EXPECT_EQ(Run(Command(38)).GetCode(), 2u);
    EXPECT_THAT(Requests(), IsEmpty());

    // A log that does not come whole leaves no file.
    stream.mEndStatus = 3;
    mUnit.SetStream(51, stream);
    // The stream ends with status 3, so the run answers 1 and the partly written file is removed.
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + folder.File("broken.log") + "</DetailedLogPath>")).GetCode(),
              1u);
    EXPECT_FALSE(fs::exists(folder.File("broken.log")));
}

// A client of another user, as the router names it: the log (38) and the
// archive (29) are written only where that user may write, as that user's
// own files; elsewhere, and for a client whose user cannot be found, nothing
// is made or emptied and the unit is not asked.
TEST_F(NXAdapterTest, AnotherUsersClientWritesTheLogAndTheArchiveOnlyWhereThatUserMay)
{
    // Changing to another user's rights needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "taking another user's rights needs root";
    // A uid other than root's, used as the other user.
    constexpr uid_t kOtherUser = 65534;
    Connect();
    sim::NASStream stream;
    stream.mChunks = {Bytes("pair 1 ok\n")};
    mUnit.SetStream(51, stream);
    mUnit.SetStream(9, stream);
    TempFolder folder;
    // Lets the other user reach "own" through the temporary folder.
    ASSERT_TRUE(OpenFolderToEveryone(folder.Path()));
    const std::string own = folder.File("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherUser), 0);
    const std::string secret = folder.File("secret");
    std::ofstream(secret) << "root only";
    // A file only root may read; the link below points at it from the other user's folder.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    fs::create_symlink(secret, own + "/link.zip");
    // The upload prints to stdout, so the output is captured and dropped.
    auto upload = [&](const std::string& path) {
        ::testing::internal::CaptureStdout();
        const TWXError result = mAdapter->uploadDiagnosticsFiles(toWideString(path));
        ::testing::internal::GetCapturedStdout();
        return result.GetCode();
    };
    // lstat reports a link's own owner rather than its target's, and -1 when nothing is at the
    // path.
    auto ownerOf = [](const std::string& path) {
        struct stat info{};
        return lstat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_uid) : -1L;
    };

    {
        // A client whose user cannot be found is refused even inside the user's own folder.
        ClientFiles::Scope client([] { return platform::kNoUser; });
        EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + own + "/nobodys.log</DetailedLogPath>")).GetCode(), 1u);
        EXPECT_EQ(upload(own + "/nobodys.zip"), 1u);
        EXPECT_EQ(ownerOf(own + "/nobodys.log"), -1);
        EXPECT_EQ(ownerOf(own + "/nobodys.zip"), -1);
    }

    ClientFiles::Scope client([] { return kOtherUser; });
    // Writing the log outside the user's own folder fails, and nothing is made there.
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + folder.File("sync.log") + "</DetailedLogPath>")).GetCode(), 1u);
    EXPECT_EQ(upload(folder.File("diags.zip")), 1u);
    EXPECT_EQ(upload(secret), 1u);
    // A link in the user's folder to root's file is refused, and the file is left as it was.
    EXPECT_EQ(upload(own + "/link.zip"), 1u);
    EXPECT_EQ(ownerOf(folder.File("sync.log")), -1);
    EXPECT_EQ(ownerOf(folder.File("diags.zip")), -1);
    EXPECT_EQ(ReadFile(secret), "root only");
    EXPECT_THAT(Requests(), IsEmpty());

    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + own + "/sync.log</DetailedLogPath>")).GetCode(), 0u);
    EXPECT_EQ(ReadFile(own + "/sync.log"), "pair 1 ok\n");
    EXPECT_EQ(ownerOf(own + "/sync.log"), kOtherUser);
    // The log is created as the other user's file, readable and writable by that user alone.
    EXPECT_EQ(ModeOf(own + "/sync.log"), 0600);
    EXPECT_EQ(upload(own + "/diags.zip"), 0u);
    EXPECT_TRUE(ReadZip(own + "/diags.zip").read);
    EXPECT_EQ(ownerOf(own + "/diags.zip"), kOtherUser);

    // A log that does not come whole is removed again, as that user.
    stream.mEndStatus = 3;
    mUnit.SetStream(51, stream);
    // The broken log is removed as that user, so nothing remains at the path.
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + own + "/broken.log</DetailedLogPath>")).GetCode(), 1u);
    EXPECT_EQ(ownerOf(own + "/broken.log"), -1);
}

class NXDiagnosticsTest : public NXAdapterTest {
protected:
    TWXError Upload()
    {
        ::testing::internal::CaptureStdout();
        // The archive path is held as narrow text in mArchive and widened here.
        const TWXError result = mAdapter->uploadDiagnosticsFiles(toWideString(mArchive));
        ::testing::internal::GetCapturedStdout();
        return result;
    }

    TempFolder mFolder;
    // mFolder is declared first, so the path is built inside it.
    std::string mArchive = mFolder.File("diags.zip");
    // The name the unit's log takes, both in the archive and as the temporary file.
    const std::string mLogName = "MovraDiag_" + kUnitID + ".log";
};

TEST_F(NXDiagnosticsTest, TheUnitsLogGoesIntoTheArchiveAndIsDeleted)
{
    Connect();
    TraceCapture trace(UTrace::kTraceSimple);
    sim::NASStream stream;
    stream.mChunks = {Bytes("boot ok\n"), Bytes("disk 1 ok\n")};
    // Stream 9 carries the unit's diagnostics log, in two chunks here.
    mUnit.SetStream(9, stream);

    EXPECT_EQ(Upload().GetCode(), 0u);
    // The archive alone, in place of its temporary file.
    EXPECT_THAT(NamesInFolder(mFolder.Path()), ElementsAre("diags.zip"));
    const ZipListing zip = ReadZip(mArchive);
    ASSERT_TRUE(zip.read);
    EXPECT_THAT(zip.Names(), ElementsAre(mLogName));
    // The entry holds the chunks joined in order.
    EXPECT_EQ(zip.entries[0].content, "boot ok\ndisk 1 ok\n");
    // The unit's log must not remain among the temporary files.
    EXPECT_THAT(TempLeftovers(), Not(::testing::Contains(mLogName)));
    EXPECT_THAT(Codes(), ElementsAre(9));
    EXPECT_TRUE(trace.Contains("MovraNXAdapter::uploadDiagnosticsFiles() - Uploading legacy (monolithic) diag file."));
}

// A command that fails answers its error and leaves nothing where the
// archive was to go: an older file there stays as it was, and neither the
// archive's temporary file nor the unit's log is left behind.
TEST_F(NXDiagnosticsTest, AFailedTransferLeavesNoFileAndAnswersItsError)
{
    TraceCapture trace(UTrace::kTraceSimple);
    sim::NASStream halfLog;
    halfLog.mChunks = {Bytes("half a log")};
    halfLog.mEndStatus = 2;
    sim::NASStream cutLog;
    cutLog.mChunks = {Bytes("half a log")};
    cutLog.mCloseAfterChunks = true;
    // Built with no LUN at all, which gives the no-session case.
    MovraNXAdapter noSession(nullptr, kSerial, L"unit-7");
    const struct {
        const char* what;
        const sim::NASStream* stream;  // null: no session
        uint32_t code;
    } cases[] = {
        {"the unit ends the log with an error", &halfLog, 1},
        {"the link drops in the middle of the log", &cutLog, 1},
        {"no session", nullptr, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs first with nothing at the path, then with an older archive that must
        // survive.
        for (const bool older : {false, true}) {
            if (older)
                WriteFile(mArchive, Bytes("an older archive"));
            TWXError result;
            if (c.stream) {
                ASSERT_TRUE(mSide.Connect());
                mUnit.SetStream(9, *c.stream);
                result = Upload();
            } else {
                ::testing::internal::CaptureStdout();
                result = noSession.uploadDiagnosticsFiles(toWideString(mArchive));
                ::testing::internal::GetCapturedStdout();
            }
            EXPECT_EQ(result.GetCode(), c.code);
            if (older) {
                EXPECT_THAT(NamesInFolder(mFolder.Path()), ElementsAre("diags.zip"));
                EXPECT_EQ(ReadFile(mArchive), "an older archive");
                // Removed so that the next case's pass without an older archive starts from an
                // empty folder.
                fs::remove(mArchive);
            } else {
                EXPECT_THAT(NamesInFolder(mFolder.Path()), IsEmpty());
            }
            EXPECT_THAT(TempLeftovers(), Not(::testing::Contains(mLogName)));
        }
    }
    // Both traces are matched exactly as the adapter writes them.
    EXPECT_TRUE(trace.Contains("MovraNXAdapater::uploadLegacyDiagnosticsFile - upload diags failed."));
    EXPECT_TRUE(trace.Contains("MovraNXAdapater::uploadDiagnostics - No session found"));
}

// ---------------------------------------------------------------- the factory

TEST(NASAdapterFactory, FirstGenerationUnitsGetTheFirstGenerationAdapter)
{
    for (int product : {7, 9, 12}) {
        // A null LUN is enough to build the adapter; the test checks only its kind.
        auto adapter = MakeESANASAdapter(ESANASAdapter::KindOf(product), nullptr, L"s", L"id");
        EXPECT_NE(dynamic_cast<MovraNXAdapter*>(adapter.get()), nullptr) << product;
    }
    // kNone builds no adapter at all.
    EXPECT_EQ(MakeESANASAdapter(ESANASAdapter::Kind::kNone, nullptr, L"s", L"id"), nullptr);
}

}  // namespace
