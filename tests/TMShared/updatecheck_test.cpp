// The update-index check: the index fetched by anonymous FTP from a python
// peer into the updates folder, and versions looked up in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/FTPClient.h"
#include "TMShared/TMUtils.h"
#include "TMShared/tmprefs.h"
#include "platform/Preferences.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/TransferPeers.h"

using ::testing::ElementsAre;

namespace {

// Raw bytes of a text, in the form that WriteFile takes and ReadFile returns.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Serialises a document so a test can check that a lookup left it unchanged. A failed GetXML fails
// the test.
std::string XMLOf(const UXMLDocument& document)
{
    std::string xml;
    EXPECT_TRUE(document.GetXML(xml));
    return xml;
}

// --- Looking a version up ---

TEST(CheckUpdateForVersion, VersionsAndArchitecturesAreLookedUpAsTags)
{
    struct Case {
        std::string version;
        std::string architecture;
        std::string architectureTag;
        std::string versionTag;
    };
    // Worked example: "3.0.1 [89480]" becomes the tag v3.0.1__89480_. A "v" is prefixed, the blank
    // and both brackets turn into "_", and ".", "-", ":" and "_" stay as they are. The
    // architecture is only lowercased for its tag.
    std::vector<Case> cases = {
        {"3.0.1 [89480]", "mac", "mac", "v3.0.1__89480_"},
        {"", "mac", "mac", "v"},
        {"2.1-beta:3_x", "MAC", "mac", "v2.1-beta:3_x"},
        {"1.0", "ArmV7", "armv7", "v1.0"},
    };
    // Each of the 28 characters, and the blank, becomes "_".
    for (char c : std::string("\"'\\`!#$%&()*+,/;<=>?@[]^{|}~ "))
        cases.push_back({std::string("1") + c + "2", "mac", "mac", "v1_2"});
    // That is four fixed cases, plus the 28 characters and the blank from the loop.
    ASSERT_EQ(cases.size(), 4u + 29u);

    for (const Case& c : cases) {
        SCOPED_TRACE("version \"" + c.version + "\", architecture " + c.architecture);
        UXMLDocument index;
        ASSERT_TRUE(index.LoadXML("<index><Series1><" + c.architectureTag + "><" + c.versionTag + ">found</" +
                                  c.versionTag + "></" + c.architectureTag + "></Series1></index>"));
        const std::string before = XMLOf(index);

        UXMLNode found = TMUtils::CheckUpdateForVersion(index.mRoot, c.version, c.architecture);

        EXPECT_EQ(found.GetTagName(), c.versionTag);
        EXPECT_EQ(found.GetNodeText(), "found");
        // Appending a "9" to either the version or the architecture must miss, so both names are
        // matched whole and not as a prefix.
        EXPECT_FALSE(TMUtils::CheckUpdateForVersion(index.mRoot, c.version + "9", c.architecture).IsValid());
        EXPECT_FALSE(TMUtils::CheckUpdateForVersion(index.mRoot, c.version, c.architecture + "9").IsValid());
        EXPECT_EQ(XMLOf(index), before) << "a lookup adds nothing to the index";
    }
}

// Series1 to Series5 are searched in order. Version 2.0 on mac exists in both Series2 and Series4,
// and Series2's node comes back. Series6 and Series0 are never searched, and an empty or absent
// architecture finds nothing.
TEST(CheckUpdateForVersion, TheFirstOfSeriesOneToFiveThatHasTheVersionWins)
{
    UXMLDocument index;
    ASSERT_TRUE(index.LoadXML("<index>"
                              "<Series1><mac><v1.0>one</v1.0></mac></Series1>"
                              "<Series2><mac><v2.0>two</v2.0></mac><win><v2.0>two-win</v2.0></win></Series2>"
                              "<Series4><mac><v2.0>four</v2.0><v4.0>four</v4.0></mac></Series4>"
                              "<Series5><x86><v5.0>five</v5.0></x86></Series5>"
                              "<Series6><mac><v6.0>six</v6.0></mac></Series6>"
                              "<Series0><mac><v0.0>zero</v0.0></mac></Series0>"
                              "</index>"));
    const std::string before = XMLOf(index);
    struct Case {
        const char* version;
        const char* architecture;
        const char* found;  // empty: an empty node
    };
    for (const Case& c : {Case{"2.0", "mac", "two"}, Case{"2.0", "WIN", "two-win"}, Case{"4.0", "mac", "four"},
                          Case{"5.0", "X86", "five"}, Case{"6.0", "mac", ""}, Case{"0.0", "mac", ""},
                          Case{"3.0", "mac", ""}, Case{"1.0", "win", ""}, Case{"1.0", "", ""}}) {
        SCOPED_TRACE(std::string(c.version) + " " + c.architecture);
        UXMLNode found = TMUtils::CheckUpdateForVersion(index.mRoot, c.version, c.architecture);
        EXPECT_EQ(found.IsValid(), *c.found != '\0');
        EXPECT_EQ(found.GetNodeText(), c.found);
    }
    EXPECT_EQ(XMLOf(index), before);

    UXMLDocument noSeries;
    ASSERT_TRUE(noSeries.LoadXML("<index><mac><v2.0/></mac></index>"));
    // An index without any Series element, and a default-constructed node, both yield an invalid
    // node.
    EXPECT_FALSE(TMUtils::CheckUpdateForVersion(noSeries.mRoot, "2.0", "mac").IsValid());
    EXPECT_FALSE(TMUtils::CheckUpdateForVersion(UXMLNode(), "2.0", "mac").IsValid());
}

// --- Fetching the index ---

constexpr const char kIndex[] = "<?xml version=\"1.0\"?>\n"
                                "<index>\n"
                                "  <Series2><mac><v3.0.1__89480_><Version>3.1.0</Version></v3.0.1__89480_></mac>"
                                "</Series2>\n"
                                "</index>\n";

// SetUp swaps in an in-memory preference store, which TearDown restores. It then makes the product
// and updates folders, serves kIndex from a temporary folder through an FTP peer process, and
// points the update-host setting at that peer.
class UpdateIndexTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mPreviousStore = TMPrefs::SetStore(std::make_shared<platform::MemoryPreferences>());
        mProduct = TMUtils::GetMovraPathForAllUsers();
        // Called only for its side effect of making the updates folder that mIndexPath points
        // into.
        TMUtils::GetDeviceUpgradePathForAllUsers();
        mServed = std::make_unique<TempFolder>("served");
        WriteFile(mServed->File("index.xml"), Bytes(kIndex));
        mPeer = std::make_unique<PeerProcess>(PeerProcess::FtpPeer(),
                                              std::vector<std::string>{"--root", mServed->Path(), "--lifetime", "120"});
        ASSERT_NE(mPeer->Port(), 0);
        UseHost(mPeer->HostAndPort());
        mIndexPath = mProduct + "/updates/index.xml";
    }

    void TearDown() override { TMPrefs::SetStore(mPreviousStore); }

    static void UseHost(const std::string& host)
    {
        // The setting is stored as a wide string. The host is widened byte by byte, which suits
        // the plain host-and-port text used here.
        TMPrefs::SetPref(kRemoteUpdateInfo_HostPref, std::wstring(host.begin(), host.end()));
    }

    std::string Base() const { return "ftp://" + mPeer->HostAndPort() + "/"; }

    // mRoot is constructed before SetUp runs and destroyed after TearDown, so every folder getter
    // sees the temporary root.
    TempRoot mRoot;
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::string mProduct;
    std::unique_ptr<TempFolder> mServed;
    std::unique_ptr<PeerProcess> mPeer;
    std::string mIndexPath;
};

TEST_F(UpdateIndexTest, TheHostIsASettingWithTheMakersServerAsDefault)
{
    EXPECT_EQ(TMUtils::GetRemoteUpdateInfoBaseURI(), Base());
    TMPrefs::RemovePrefValue(kRemoteUpdateInfo_HostPref);
    EXPECT_EQ(TMUtils::GetRemoteUpdateInfoBaseURI(), "ftp://ftp.movra.com/");
    EXPECT_EQ(kRemoteUpdateInfo_BaseURI, "ftp://ftp.movra.com/");
    UseHost("  ");
    EXPECT_EQ(TMUtils::GetRemoteUpdateInfoBaseURI(), "ftp://ftp.movra.com/");
}

// The found node is used after the node it was found from has gone out of scope. It and its
// parents must still read correctly. The file must stay in the updates folder with 0644 as the
// folder's only entry.
TEST_F(UpdateIndexTest, TheIndexLandsInTheUpdatesFolderAndOutlivesTheCall)
{
    UXMLNode version;
    {
        UXMLNode index;
        EXPECT_EQ(TMUtils::GetUpdatesFromServer(index), 0);
        EXPECT_EQ(index.GetTagName(), "index");
        version = TMUtils::CheckUpdateForVersion(index, "3.0.1 [89480]", "mac");
    }
    // Only the found node is held now; AddressSanitizer watches the reads.
    EXPECT_EQ(version.GetTagName(), "v3.0.1__89480_");
    EXPECT_EQ(static_cast<const UXMLNode&>(version)["Version"].GetNodeText(), "3.1.0");
    EXPECT_EQ(version.GetParent().GetParent().GetTagName(), "Series2");

    EXPECT_EQ(ReadFile(mIndexPath), Bytes(kIndex));
    EXPECT_EQ(ModeOf(mIndexPath), 0644) << "a file the service parses is not writable by others";
    EXPECT_THAT(FolderEntries(mProduct + "/updates"), ElementsAre("index.xml"));
}

// A link at the index path points to a 0600 file elsewhere. The download must replace the link
// with a regular file, while the link's target keeps both its content and its mode.
TEST_F(UpdateIndexTest, ALinkAtTheIndexPathIsReplacedNeverFollowed)
{
    TempFolder elsewhere("elsewhere");
    const std::string victim = elsewhere.File("victim");
    WriteFile(victim, Bytes("must stay"));
    chmod(victim.c_str(), 0600);
    ASSERT_EQ(symlink(victim.c_str(), mIndexPath.c_str()), 0);

    UXMLNode index;
    EXPECT_EQ(TMUtils::GetUpdatesFromServer(index), 0);

    EXPECT_FALSE(std::filesystem::is_symlink(mIndexPath));
    EXPECT_EQ(ReadFile(mIndexPath), Bytes(kIndex));
    EXPECT_EQ(ReadFile(victim), Bytes("must stay"));
    EXPECT_EQ(ModeOf(victim), 0600);
}

TEST_F(UpdateIndexTest, GetFileJoinsTheBaseAndThePathWithOneSlash)
{
    std::filesystem::create_directory(mServed->Path() + "/sub");
    WriteFile(mServed->File("sub/notes.txt"), Bytes("notes"));
    const std::string base = Base();
    const std::string bare = base.substr(0, base.size() - 1);
    struct Case {
        std::string base;
        std::string remote;
    };
    // The three spellings must all fetch the same file: a base with a slash and a path starting
    // with one, a base without the slash, and a path without its leading slash.
    for (const Case& c : {Case{base, "/sub/notes.txt"}, Case{bare, "/sub/notes.txt"}, Case{base, "sub/notes.txt"}}) {
        SCOPED_TRACE(c.base + " + " + c.remote);
        // The local copy is removed first so each case proves its own download.
        const std::string local = mRoot.Path("/notes.txt");
        std::filesystem::remove(local);
        EXPECT_TRUE(FTPClient(c.base, "anonymous", "").GetFile(c.remote, local));
        EXPECT_EQ(ReadFile(local), Bytes("notes"));
    }

    // The URL asked for shows in the failure's trace.
    TraceCapture trace(UTrace::kTraceError);
    // A missing remote file makes GetFile fail and trace the joined URL, and no local file is left
    // behind.
    EXPECT_FALSE(FTPClient(base, "anonymous", "").GetFile("/missing.xml", mRoot.Path("/missing.xml")));
    EXPECT_TRUE(trace.Contains("CFtpProcess::FtpGetFile for " + base + "missing.xml failed because"));
    EXPECT_TRUE(trace.Contains("FTPClient::GetFile failed"));
    EXPECT_FALSE(std::filesystem::exists(mRoot.Path("/missing.xml")));
}

TEST_F(UpdateIndexTest, AUserNameThatIsNotTextIsRefusedBeforeAnyTransfer)
{
    TraceCapture trace(UTrace::kTraceError);
    const std::string local = mRoot.Path("/index.xml");

    // A user name that is not valid text is refused before any FTP process starts. No CFtpProcess
    // trace appears and no local file is made.
    EXPECT_FALSE(FTPClient(Base(), "anon\xff\xfe", "").GetFile("/index.xml", local));

    EXPECT_EQ(trace.Count("FTPClient::GetFile failed, invaid user"), 1u);
    EXPECT_FALSE(trace.Contains("CFtpProcess::"));
    EXPECT_FALSE(std::filesystem::exists(local));
}

TEST_F(UpdateIndexTest, AFailedCheckNeverReadsAnEarlierIndex)
{
    // Each case first writes a stale index that contains the version, so any answer read from it
    // would show up.
    const std::string stale = "<index><Series1><mac><v3.0.1__89480_/></mac></Series1></index>";
    const std::string download = "TMUtils::GetUpdatesFromServer() - Failed to download file " + mIndexPath;
    const std::string parse = "TMUtils::GetUpdatesFromServer() - Failed to parse the XML file " + mIndexPath;
    // One byte more than a download may bring.
    const std::string tooLarge = "<index>" + std::string((16u << 20) + 1 - 15, 'x') + "</index>";

    struct Case {
        const char* what;
        const std::string* served;  // null: nothing served
        bool unreachable;
        int result;
        const std::string* trace;
    };
    const std::string notXML = "index: none today\n";
    const std::string empty;
    // A download failure returns 30, parses nothing, and leaves the stale file untouched. A parse
    // failure returns 9 after the new file has already replaced the index on disk.
    for (const Case& c : {Case{"server not reachable", &notXML, true, 30, &download},
                          Case{"no index on the server", nullptr, false, 30, &download},
                          Case{"over 16 MiB", &tooLarge, false, 30, &download},
                          Case{"not XML", &notXML, false, 9, &parse}, Case{"empty", &empty, false, 9, &parse}}) {
        SCOPED_TRACE(c.what);
        WriteFile(mIndexPath, Bytes(stale));
        std::filesystem::remove(mServed->File("index.xml"));
        if (c.served)
            WriteFile(mServed->File("index.xml"), Bytes(*c.served));
        // Nothing listens on port 1 of this namespace's loopback.
        UseHost(c.unreachable ? "127.0.0.1:1" : mPeer->HostAndPort());
        // The out node starts on a sentinel document so the test can see whether a failed call
        // assigns it.
        UXMLDocument sentinel;
        ASSERT_TRUE(sentinel.LoadXML("<sentinel/>"));
        UXMLNode index = sentinel.mRoot;
        TraceCapture trace(UTrace::kTraceError);

        EXPECT_EQ(TMUtils::GetUpdatesFromServer(index), c.result);

        EXPECT_EQ(index.GetTagName(), "sentinel") << "the out node stays as it was";
        EXPECT_TRUE(trace.Contains(*c.trace));
        if (c.result == 30) {
            EXPECT_FALSE(trace.Contains(parse));
            EXPECT_FALSE(trace.Contains("UXMLDocument::Load()")) << "nothing is parsed";
            EXPECT_EQ(ReadFile(mIndexPath), Bytes(stale));
        } else {
            EXPECT_EQ(ReadFile(mIndexPath), Bytes(*c.served)) << "the new file replaced the earlier index";
        }
        EXPECT_THAT(FolderEntries(mProduct + "/updates"), ElementsAre("index.xml")) << "no temporary file is left";
    }
}

}  // namespace
