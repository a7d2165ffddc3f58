// The later NAS adapter against a simulated NAS unit of product id 26 on a
// loopback address of its own: the command records as the unit received
// them, the answers taken apart (or not), the commands shaped here, the
// rewritten configuration changes, the clock record, the folder-sync log and
// the diagnostics archive read back by an independent zip reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/devices/MovraSWAdapter.h"
#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "TransportManager/dll/protocol/netprotocol.h"
#include "shared/Base64.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "nasadapter_support.h"
#include "sim/SimNASUnit.h"
#include "tests/common/DiagnosticsArchives.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

namespace fs = std::filesystem;
using sim::NASCommandAnswer;
using sim::NASMatch;
using sim::NASReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A later unit: product id 26 (0x1A).
const std::string kUnitID = "DX0000001A00001";
// The reply starts as this value, so a test can tell whether the adapter wrote the reply at all.
const std::string kUntouched = "untouched";
// Each byte of the hex value is one part of the dotted form: 0x7F is 127, 0x00 is 0, 0x37 is 55
// and 0x1A is 26. Command 84 tests compare the reply with that dotted text.
constexpr uint32_t kAddress = 0x7F00371A;  // 127.0.55.26

using nasadaptertest::ReadFile;

// Builds the base64 details the simulated unit returns for a diagnostics file, so an archive entry
// can be compared with the original bytes.
std::string Base64Of(const std::string& bytes)
{
    std::string text;
    Base64::Encode(bytes, text, false);
    return text;
}

// Every command goes to ESAID "unit-26". Tests compare the record the unit received byte for byte
// with std::string of a command built the same way.
TMCmd Command(int id, const std::string& params = std::string())
{
    return nasadaptertest::Command(id, "unit-26", params);
}

// Sets Params as node text rather than child markup, so a whole configuration document inside it
// is escaped in the record, as the check for "&lt;ResultDetails&gt;" below relies on.
TMCmd WithParamsText(int id, const std::string& text)
{
    TMCmd cmd(static_cast<TMCmd::ECommands>(id));
    cmd["Params"].SetNodeText(text.c_str());
    cmd["ESAID"].SetNodeText("unit-26");
    return cmd;
}

// Each test gets a fresh simulated unit on its own address, a LUN on it, and an adapter built on
// that LUN. Nothing connects until a test calls Connect, so tests that skip it exercise the
// no-session paths.
class SWAdapterTest : public ::testing::Test {
protected:
    SWAdapterTest()
    {
        // The adapter keeps the LUN pointer it is given, so it is released in the destructor
        // before the members that hold the LUN and the unit.
        mAdapter = std::make_unique<MovraSWAdapter>(mLUN.get(), toWideString(kUnitID), L"unit-26");
        // The second string is what the archive's system.log entry holds in the diagnostics tests
        // ("journal lines\n").
        mHost->Set("", "journal lines\n", "2:0:0:0\n    vendor: MOVRA\n");
    }

    ~SWAdapterTest() override { mAdapter.reset(); }

    // ASSERT_TRUE in a void helper only leaves the helper, so a failed connect is reported but the
    // calling test goes on.
    void Connect() { ASSERT_TRUE(mSide.Connect()); }

    // Whatever the adapter writes lands in mReply, which starts as kUntouched.
    TWXError Run(TMCmd cmd) { return mAdapter->processCommand(cmd, &mReply); }

    // The records the unit received, parsed.
    std::vector<std::string> Records()
    {
        // Only TMCmd messages count, in the order the unit received them. Login and logout traffic
        // goes by other message types and never shows up here.
        std::vector<std::string> texts;
        for (const sim::NASMessage& message : mUnit.Messages(NASMatch::Type(kNetTMTMCmd)))
            texts.push_back(message.Text());
        return texts;
    }
    // Uses EXPECT rather than ASSERT, so with no records or an unparsable one the test goes on
    // with an empty document and its later checks fail on their own.
    std::unique_ptr<UXMLDocument> LastRecord()
    {
        auto document = std::make_unique<UXMLDocument>();
        const auto texts = Records();
        EXPECT_FALSE(texts.empty());
        if (!texts.empty()) {
            EXPECT_TRUE(document->LoadXML(texts.back())) << texts.back();
        }
        return document;
    }

    // mUnit and mLUN are references into mSide, and they are declared after it so they bind to
    // members that are already built.
    nasadaptertest::AdapterUnit mSide{kUnitID, kAddress};
    sim::SimNASUnit& mUnit = mSide.mUnit;
    std::unique_ptr<ESANASLUN>& mLUN = mSide.mLUN;
    // Supplies the host logs that the diagnostics archive adds after the unit's files.
    StandInHostLogs mHost;
    std::unique_ptr<MovraSWAdapter> mAdapter;
    std::string mReply = kUntouched;
};

// ---------------------------------------------------------------- answers taken apart

TEST_F(SWAdapterTest, ForwardedAnswersAreTakenApartIntoReplyAndResult)
{
    Connect();
    TraceCapture trace(UTrace::kTraceSimple);

    // Details holding an element: its markup; the unit's result.
    mUnit.SetCommandAnswer(83, "", NASCommandAnswer::XML(NASCommandAnswer::Packed(12), "<Events><E>disk 2</E></Events>"));
    // Packed(12) is the unit's result. The adapter returns it as its own error code and traces it,
    // while the reply gets the details' markup.
    EXPECT_EQ(Run(Command(83)).GetCode(), 12u);
    EXPECT_EQ(mReply, "<Events><E>disk 2</E></Events>");
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - Returning error 12"));
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    // The record the unit received is the command exactly as it was built, with nothing added or
    // rewritten.
    EXPECT_EQ(records[0], std::string(Command(83)));

    // Details holding text: the text.
    mUnit.SetCommandAnswer(83, "", NASCommandAnswer::Text(NASCommandAnswer::Packed(0), "a < b"));
    // Text details come back as text, so the "<" is neither escaped nor taken for markup.
    EXPECT_EQ(Run(Command(83)).GetCode(), 0u);
    EXPECT_EQ(mReply, "a < b");

    // No "Result": success.
    mUnit.SetTMCmdReply(NASReply::Text(0, "<TMCmd><ResultDetails>fine</ResultDetails></TMCmd>"));
    // Replaces the whole TMCmd answer: a record with ResultDetails but no Result counts as
    // success.
    EXPECT_EQ(Run(Command(83)).GetCode(), 0u);
    EXPECT_EQ(mReply, "fine");

    // Not XML: Failed.
    mReply = kUntouched;
    mUnit.SetTMCmdReply(NASReply::Text(0, "<TMCmd><Result>"));
    // Code 1 is the "Failed" result for an answer that does not parse as XML.
    EXPECT_EQ(Run(Command(83)).GetCode(), 1u);
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - Error loading results."));

    // Nothing: the link's result, the reply as it was.
    mUnit.SetTMCmdReply(NASReply::Payload(0, {}));
    // An empty payload returns the link's own result, here 0, and leaves the reply unwritten.
    EXPECT_EQ(Run(Command(83)).GetCode(), 0u);
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - No results from Movra"));
}

TEST_F(SWAdapterTest, WithoutASessionTheLinksErrorComesBack)
{
    TraceCapture trace(UTrace::kTraceSimple);
    // Code 5 is the no-connection result, as the diagnostics test below also shows. The reply
    // stays untouched.
    EXPECT_EQ(Run(Command(83)).GetCode(), 5u);
    EXPECT_EQ(mReply, kUntouched);
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - No results from Movra"));
    // Logins need the unit's session.
    EXPECT_EQ(Run(Command(10, "<TWXNasMovraLoginLogout/>")).GetCode(), 2u);
    EXPECT_EQ(Run(Command(11)).GetCode(), 2u);
    EXPECT_EQ(mAdapter->installFirmware(L"/nonexistent.qlf").GetCode(), 7u);
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::installFirmware() - No session found"));
    EXPECT_EQ(mAdapter->setESATime(1, 0).GetCode(), 5u);
    EXPECT_EQ(mUnit.ConnectionsAccepted(), 0u);

    // The session's address needs only the LUN.
    EXPECT_EQ(Run(Command(84)).GetCode(), 0u);
    EXPECT_EQ(mReply, "127.0.55.26");
    MovraSWAdapter noLUN(nullptr, L"s", L"id");
    TMCmd address = Command(84);
    EXPECT_EQ(noLUN.processCommand(address, &mReply).GetCode(), 1u);
}

TEST_F(SWAdapterTest, SomeAnswersAreHandedOverWhole)
{
    Connect();
    TraceCapture trace(UTrace::kTraceSimple);
    // Fan and power: the whole answer record and the link's result.
    mUnit.SetCommandAnswer(63, "", NASCommandAnswer::Text(NASCommandAnswer::Packed(1), "fan 1 slow"));
    // For fan and power (63) the reply is the whole answer record, and the code is the link's 0
    // even though the unit packed 1.
    EXPECT_EQ(Run(Command(63)).GetCode(), 0u);
    UXMLDocument whole;
    ASSERT_TRUE(whole.LoadXML(mReply)) << mReply;
    EXPECT_EQ(whole.mRoot["CmdID"].GetNodeText(), "63");
    EXPECT_EQ(whole.mRoot["ResultDetails"].GetNodeText(), "fan 1 slow");
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - No results from Movra"));

    // System information: the unwrapped details and the unit's result.
    mUnit.SetCommandAnswer(61, "", NASCommandAnswer::XML(NASCommandAnswer::Packed(12), "<Sys><Up>5</Up></Sys>"));
    // System information (61) unwraps the details and returns the unit's result, 12.
    EXPECT_EQ(Run(Command(61)).GetCode(), 12u);
    EXPECT_EQ(mReply, "<Sys><Up>5</Up></Sys>");

    // Apps: the raw answer, the link's result.
    mUnit.SetCommandAnswer(77, "", NASCommandAnswer::Text(NASCommandAnswer::Packed(3), "running"));
    // Apps (77) also returns the whole answer record and the link's 0, ignoring the packed 3.
    EXPECT_EQ(Run(Command(77)).GetCode(), 0u);
    UXMLDocument apps;
    ASSERT_TRUE(apps.LoadXML(mReply)) << mReply;
    EXPECT_EQ(apps.mRoot["ResultDetails"].GetNodeText(), "running");

    EXPECT_EQ(Run(Command(84)).GetCode(), 0u);
    EXPECT_EQ(mReply, "127.0.55.26");
}

TEST_F(SWAdapterTest, ThePowerCommandsSucceedOnceTheRecordIsSent)
{
    Connect();
    // Every TMCmd goes unanswered from here on, so any command that waited for its reply would run
    // into the reply limit.
    mUnit.AddFault(sim::NASFault::NoReply(NASMatch::Type(kNetTMTMCmd)).Always());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(Command(21)).GetCode(), 0u);
    EXPECT_EQ(Run(Command(23)).GetCode(), 0u);
    // Waiting for the reply would take the reply limit, 30 s, for each.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The records may arrive at the unit after Run has returned, so this waits for both before
    // reading them.
    ASSERT_TRUE(mUnit.WaitFor(NASMatch::Type(kNetTMTMCmd), 2, kPatientWait.count()));
    EXPECT_EQ(Records()[0], std::string(Command(21)));
    EXPECT_EQ(Records()[1], std::string(Command(23)));
    // The power commands never write a reply.
    EXPECT_EQ(mReply, kUntouched);
}

TEST_F(SWAdapterTest, TheShareManagersDocumentsComeAlone)
{
    Connect();
    // Command 80 goes to the unit as CmdID 30, with a TWXNasAdminConfig element whose text is its
    // own name. The reply is the unit's admin configuration as it came.
    EXPECT_EQ(Run(Command(80)).GetCode(), 0u);
    EXPECT_EQ(mReply, mUnit.AdminConfig());
    auto record = LastRecord();
    EXPECT_EQ(record->mRoot["CmdID"].GetNodeText(), "30");
    EXPECT_EQ(record->mRoot["Params"]["TWXNasAdminConfig"].GetNodeText(), "TWXNasAdminConfig");
    EXPECT_EQ(record->mRoot["ESAID"].GetNodeText(), "unit-26");

    // Command 81 does the same for the share configuration, with a TWXShareConfig element.
    EXPECT_EQ(Run(Command(81)).GetCode(), 0u);
    EXPECT_EQ(mReply, mUnit.SharesConfig());
    record = LastRecord();
    EXPECT_EQ(record->mRoot["Params"]["TWXShareConfig"].GetNodeText(), "TWXShareConfig");

    // Nothing or no XML: the link's result and the answer as it came.
    TraceCapture trace(UTrace::kTraceSimple);
    mUnit.SetTMCmdReply(NASReply::Payload(0, {}));
    EXPECT_EQ(Run(Command(80)).GetCode(), 0u);
    // Unlike the other commands, an empty answer overwrites the reply with "", rather than leaving
    // kUntouched.
    EXPECT_EQ(mReply, "");
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::GetAdminConfig - No results"));
    mUnit.SetTMCmdReply(NASReply::Text(0, "garbage"));
    EXPECT_EQ(Run(Command(81)).GetCode(), 0u);
    // A non-XML answer is handed over as it came, with the link's 0.
    EXPECT_EQ(mReply, "garbage");
}

// ---------------------------------------------------------------- configuration changes

TEST_F(SWAdapterTest, AConfigurationChangeReachesTheUnitWithoutItsDeclaration)
{
    Connect();
    TraceCapture trace(UTrace::kTraceSimple);
    const std::string config = "<TWXNASConfig><TWXNasAdminConfig><UserName>boss</UserName><Password>s3cr3t-pw"
                               "</Password></TWXNasAdminConfig></TWXNASConfig>";
    // The XML declaration in front is stripped, so the Params text the unit receives is exactly
    // config.
    TMCmd cmd = WithParamsText(31, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + config);
    ESAProtocol::ESAFirmwareInfo firmware;
    EXPECT_EQ(mAdapter->setConfig(cmd, mReply, firmware).GetCode(), 0u);
    auto record = LastRecord();
    EXPECT_EQ(record->mRoot["CmdID"].GetNodeText(), "31");
    EXPECT_EQ(record->mRoot["Params"].GetNodeText(), config);
    EXPECT_EQ(record->mRoot["ESAID"].GetNodeText(), "unit-26");

    // The always-written traces of the request and answer hide the password.
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - eCmdSetConfig request after fix lunIPAddr[127.0.55.26]"));
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::processCommand - eCmdSetConfig answer lunIPAddr[127.0.55.26]"));
    EXPECT_TRUE(trace.Contains("[password not displayed]"));
    EXPECT_FALSE(trace.Contains("s3cr3t-pw"));

    // A change without a declaration goes as it came.
    TMCmd plain = WithParamsText(31, config);
    // FixSetConfig is static and returns the record text. With no declaration to remove, it equals
    // the command's own text.
    EXPECT_EQ(MovraSWAdapter::FixSetConfig(plain), std::string(plain));
}

TEST_F(SWAdapterTest, AnEarlierAnswerSentAsTheConfigurationBecomesANewChange)
{
    Connect();
    const std::string earlier = "<ResultDetails><TWXNASConfig><TWXShareConfig><Shares/></TWXShareConfig>"
                                "</TWXNASConfig></ResultDetails>";
    // Params holds an earlier answer still wrapped in ResultDetails. A different ESAID and an
    // extra element show what the rewrite keeps and what it drops.
    TMCmd cmd = WithParamsText(31, earlier);
    cmd["ESAID"].SetNodeText("unit-26-b");
    cmd["Extra"].SetNodeText("dropped");
    // The record holds the details escaped.
    ASSERT_THAT(std::string(cmd), HasSubstr("&lt;ResultDetails&gt;"));

    // The rewritten record keeps CmdID 31 and the command's ESAID, drops Extra, and has Params as
    // the unwrapped TWXNASConfig document.
    EXPECT_EQ(Run(cmd).GetCode(), 0u);
    auto record = LastRecord();
    EXPECT_EQ(record->mRoot["CmdID"].GetNodeText(), "31");
    EXPECT_EQ(record->mRoot["ESAID"].GetNodeText(), "unit-26-b");
    EXPECT_FALSE(record->mRoot.DoesNodeExist("Extra"));
    UXMLDocument params;
    ASSERT_TRUE(params.LoadXML(record->mRoot["Params"].GetNodeText()));
    EXPECT_EQ(params.mRoot.GetTagName(), "TWXNASConfig");
    EXPECT_TRUE(params.mRoot["TWXShareConfig"].DoesNodeExist("Shares"));

    // Details that are not a document leave the record as it is.
    TMCmd broken = WithParamsText(31, "<ResultDetails><TWXNASConfig>");
    // Details that fail to parse give back the original record text unchanged.
    EXPECT_EQ(MovraSWAdapter::FixSetConfig(broken), std::string(broken));
}

// ---------------------------------------------------------------- the clock, logins, firmware

TEST_F(SWAdapterTest, TheClockRecordCarriesTheOffsetAsAnUnsignedNumber)
{
    Connect();
    // Casting -300 to uint32_t gives 4294967296 - 300 = 4294966996, which is the number written in
    // GMTOffset. The record goes out as CmdID 82 with the declaration in front.
    EXPECT_EQ(mAdapter->setESATime(1700000000, static_cast<uint32_t>(-300)).GetCode(), 0u);
    const auto records = Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TMCmd><CmdID>82</CmdID><Params><Time>1700000000</Time>"
                          "<GMTOffset>4294966996</GMTOffset></Params><ESAID>unit-26</ESAID></TMCmd>");
}

TEST_F(SWAdapterTest, LoginAndLogoutUseTheSession)
{
    Connect();
    TraceCapture trace(UTrace::kTraceFunction);
    const std::string& login = nasadaptertest::kLogin;
    // Makes the simulated unit accept the challenge answer for the shared login parameters.
    mSide.AcceptLogin();
    EXPECT_EQ(Run(Command(10, login)).GetCode(), 0u);
    // The unit's only challenge answer is the login parameters themselves.
    EXPECT_THAT(mUnit.ChallengeAnswers(), ElementsAre(login));
    EXPECT_EQ(Run(Command(11)).GetCode(), 0u);
    // Logout goes out as one sled command 36, not as a TMCmd record, which is why Records stays
    // empty.
    EXPECT_EQ(mUnit.Count(NASMatch::SledCommand(36)), 1u);
    EXPECT_THAT(Records(), IsEmpty());
    // Even the function-level trace must not show the login password.
    EXPECT_FALSE(trace.Contains(nasadaptertest::kLoginPassword));
}

// ---------------------------------------------------------------- files

TEST_F(SWAdapterTest, TheFolderSyncLogIsTheUnitsWholeAnswerInANewFile)
{
    Connect();
    TempFolder folder;
    const std::string path = folder.File("sync.log");
    // DetailedLogPath names the file that receives the unit's whole answer record, including its
    // CmdID and Result. The reply stays unwritten.
    TMCmd cmd = Command(38, "<DetailedLogPath>" + path + "</DetailedLogPath>");
    EXPECT_EQ(Run(cmd).GetCode(), 0u);
    EXPECT_EQ(mReply, kUntouched);
    const std::string written = ReadFile(path);
    EXPECT_THAT(written, HasSubstr("<CmdID>38</CmdID>"));
    EXPECT_THAT(written, HasSubstr("<Result>"));

    // A file or link there already: refused, untouched, nothing sent.
    mUnit.ClearRecords();
    // An existing file at the path gives 2 and keeps its content.
    EXPECT_EQ(Run(cmd).GetCode(), 2u);
    EXPECT_EQ(ReadFile(path), written);
    // A dangling link is refused too, and its target is not created through it.
    fs::create_symlink(folder.File("missing"), folder.File("link.log"));
    EXPECT_EQ(Run(Command(38, "<DetailedLogPath>" + folder.File("link.log") + "</DetailedLogPath>")).GetCode(), 2u);
    EXPECT_FALSE(fs::exists(folder.File("missing")));
    EXPECT_THAT(Records(), IsEmpty());
}

class SWDiagnosticsTest : public SWAdapterTest {
protected:
    // Stdout is captured and thrown away, so the upload's console output stays out of the test
    // log.
    TWXError Upload()
    {
        ::testing::internal::CaptureStdout();
        const TWXError result = mAdapter->uploadDiagnosticsFiles(toWideString(mArchive));
        ::testing::internal::GetCapturedStdout();
        return result;
    }
    // The catalog is command 29 with Name=Catalog, and each listed file is wrapped in a File
    // element.
    void Catalog(const std::string& files)
    {
        mUnit.SetCommandAnswer(29, "Name=Catalog",
                               NASCommandAnswer::XML(NASCommandAnswer::Packed(0), "<Catalog>" + files + "</Catalog>"));
    }
    // A file's details are given as text, so a test can hand over invalid base64, and code sets
    // the unit's result for that file.
    void File(const std::string& name, const std::string& details, uint32_t code = 0)
    {
        mUnit.SetCommandAnswer(29, "Name=" + name, NASCommandAnswer::Text(NASCommandAnswer::Packed(code), details));
    }
    // Reads the Name parameter of each record, giving the order in which the adapter asked for
    // files.
    std::vector<std::string> AskedNames()
    {
        std::vector<std::string> names;
        for (const std::string& text : Records()) {
            UXMLDocument record;
            if (record.LoadXML(text))
                names.push_back(record.mRoot["Params"]["Name"].GetNodeText());
        }
        return names;
    }

    TempFolder mFolder;
    // mFolder is declared first, so it exists when this path is built from it.
    std::string mArchive = mFolder.File("diags.zip");
};

TEST_F(SWDiagnosticsTest, TheCatalogsFilesAndTheHostLogsMakeTheArchive)
{
    Connect();
    Catalog("<File>nas.log</File><File>disks/smart.txt</File>");
    File("nas.log", Base64Of("nas started\n"));
    // 70000 bytes checks that a large file comes through whole.
    File("disks/smart.txt", Base64Of(std::string(70000, 's')));

    EXPECT_EQ(Upload().GetCode(), 0u);
    // The catalog is asked for first, then each listed file in catalog order.
    EXPECT_THAT(AskedNames(), ElementsAre("Catalog", "nas.log", "disks/smart.txt"));
    const ZipListing zip = ReadZip(mArchive);
    ASSERT_TRUE(zip.read);
    // Entries are named by their last path component, "disks/smart.txt" becoming "smart.txt", and
    // the two host logs follow the unit's files.
    ASSERT_THAT(zip.Names(), ElementsAre("nas.log", "smart.txt", "system.log", "ioreg.txt"));
    EXPECT_EQ(zip.entries[0].content, "nas started\n");
    EXPECT_EQ(zip.entries[1].content, std::string(70000, 's'));
    EXPECT_EQ(zip.entries[2].content, "journal lines\n");
    // The upload's temporary file is gone once the archive is in place.
    EXPECT_THAT(TempLeftovers(), IsEmpty());
    auto record = LastRecord();
    // The records go to the adapter's ESAID.
    EXPECT_EQ(record->mRoot["ESAID"].GetNodeText(), "unit-26");
}

// A unit that cannot be reached answers 5 (no connection) and leaves
// nothing where the archive was to go, not even its temporary file; once it
// answers, the archive alone is there.
TEST_F(SWDiagnosticsTest, AUnitThatCannotBeReachedLeavesNoFile)
{
    EXPECT_EQ(Upload().GetCode(), 5u);
    EXPECT_THAT(NamesInFolder(mFolder.Path()), IsEmpty());
    EXPECT_THAT(TempLeftovers(), IsEmpty());

    Connect();
    Catalog("<File>nas.log</File>");
    File("nas.log", Base64Of("nas started\n"));
    EXPECT_EQ(Upload().GetCode(), 0u);
    // After a successful upload, the archive is the only name in the folder.
    EXPECT_THAT(NamesInFolder(mFolder.Path()), ElementsAre("diags.zip"));
    EXPECT_THAT(ReadZip(mArchive).Names(), ElementsAre("nas.log", "system.log", "ioreg.txt"));
}

TEST_F(SWDiagnosticsTest, AnEmptyCatalogGivesTheHostLogsOnly)
{
    Connect();
    Catalog("");
    EXPECT_EQ(Upload().GetCode(), 0u);
    const ZipListing zip = ReadZip(mArchive);
    ASSERT_TRUE(zip.read);
    EXPECT_THAT(zip.Names(), ElementsAre("system.log", "ioreg.txt"));

    // An unreadable catalog: the same, with the catalog request's result.
    TraceCapture trace(UTrace::kTraceSimple);
    // The catalog answer is empty text and the whole TMCmd reply is non-XML, so the catalog cannot
    // be read. The archive still holds the host logs, with result 0.
    mUnit.SetCommandAnswer(29, "Name=Catalog", NASCommandAnswer::Text(NASCommandAnswer::Packed(0), ""));
    mUnit.SetTMCmdReply(NASReply::Text(0, "no catalog"));
    EXPECT_EQ(Upload().GetCode(), 0u);
    EXPECT_THAT(ReadZip(mArchive).Names(), ElementsAre("system.log", "ioreg.txt"));
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::uploadMultiFileDiagnostics - Error loading catalog results"));
}

TEST_F(SWDiagnosticsTest, NamesAreCutToTheirLastComponentAndBadFilesAreLeftOut)
{
    Connect();
    TraceCapture trace(UTrace::kTraceSimple);
    // "../x" is cut to "x". ".." is never asked for but is traced as a retrieval error. bad.log
    // fails base64 decoding and is left out. gone.log has code 8 and empty details.
    Catalog("<File>../x</File><File>..</File><File>bad.log</File><File>gone.log</File>");
    File("../x", Base64Of("escaped"));
    File("bad.log", "not*base64!");
    File("gone.log", "", 8);
    // What the unit says of the last file is the archive's result.
    EXPECT_EQ(Upload().GetCode(), 0u);
    EXPECT_THAT(AskedNames(), ElementsAre("Catalog", "../x", "bad.log", "gone.log"));
    const ZipListing zip = ReadZip(mArchive);
    ASSERT_TRUE(zip.read);
    EXPECT_THAT(zip.Names(), ElementsAre("x", "gone.log", "system.log", "ioreg.txt"));
    EXPECT_EQ(zip.entries[0].content, "escaped");
    // Nothing is written outside the archive folder by the "../" name.
    EXPECT_FALSE(fs::exists(mFolder.Path() + "/../x"));
    EXPECT_THAT(TempLeftovers(), IsEmpty());
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::uploadDiagnosticsFile - Error decoding base64 string, for file bad.log"));
    EXPECT_TRUE(trace.Contains("MovraSWAdapter::uploadMultiFileDiagnostics - Error while retrieving .. from device"));
    EXPECT_TRUE(
        trace.Contains("MovraSWAdapter::uploadMultiFileDiagnostics - Error while retrieving bad.log from device"));

    // The link fails on the last file: its error is the result, and the
    // failed command leaves the archive of the one before as it was, with no
    // temporary file beside it.
    mUnit.AddFault(sim::NASFault::Close(NASMatch::Type(kNetTMTMCmd)).Skip(1));
    Catalog("<File>nas.log</File>");
    EXPECT_NE(Upload().GetCode(), 0u);
    EXPECT_THAT(ReadZip(mArchive).Names(), ElementsAre("x", "gone.log", "system.log", "ioreg.txt"));
    EXPECT_THAT(NamesInFolder(mFolder.Path()), ElementsAre("diags.zip"));
    EXPECT_THAT(TempLeftovers(), IsEmpty());
}

TEST(NASAdapterFactory, LaterUnitsGetTheLaterAdapter)
{
    for (int product : {26, 27, 32, 35}) {
        // Construction needs no LUN, so a null one is enough to see which adapter each product id
        // selects.
        auto adapter = MakeESANASAdapter(ESANASAdapter::KindOf(product), nullptr, L"s", L"id");
        EXPECT_NE(dynamic_cast<MovraSWAdapter*>(adapter.get()), nullptr) << product;
    }
}

}  // namespace
