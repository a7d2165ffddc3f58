// One NAS unit's configuration record, fetched from a simulated unit through
// a NAS device, and the share manager's cache and serial-to-address table
// that it meets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TransportManager/dll/nas/MNASConfiguration.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "nasunit_support.h"
#include "shared/StringConversions.h"
#include "shared/util.h"
#include "tests/common/TraceCapture.h"

namespace {

using sim::NASCommandAnswer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The wide form of the fixture unit's ID. Records and the serial-to-address table are keyed by it.
const std::wstring kSerial = toWideString(nastest::NASUnitFixture::kUnitID);

// A shares document with deliberate edge cases: two names that differ only in case, a share under
// an Entry element, a state too large for 32 bits, a state with a leading space and trailing text,
// a user with no access value, and a user entry without a User element.
const char* const kSharesConfig =
    "<TWXShareConfig><ConfigVersionBasis>4</ConfigVersionBasis><Shares>"
    "<Share><ShareName>Public</ShareName><ShareState>1</ShareState><TimeMachineEnabled>0</TimeMachineEnabled>"
    "<ShareUsers><ShareUser><ShareUsername>Everyone</ShareUsername><ShareUserAccess>1</ShareUserAccess></ShareUser>"
    "</ShareUsers></Share>"
    "<Share><ShareName>PUBLIC</ShareName><ShareState>2</ShareState><ShareUsers><ShareUser>"
    "<ShareUsername>bob</ShareUsername><ShareUserAccess>1</ShareUserAccess></ShareUser></ShareUsers></Share>"
    "<Entry><ShareName>Backups</ShareName><ShareState>4294967296</ShareState>"
    "<TimeMachineEnabled>2</TimeMachineEnabled><ShareUsers>"
    "<ShareUser><ShareUsername>AllUsers</ShareUsername><ShareUserAccess>-3</ShareUserAccess></ShareUser>"
    "<ShareUser><ShareUsername>bob</ShareUsername><ShareUserAccess>0</ShareUserAccess></ShareUser>"
    "<ShareUser><ShareUsername>carol</ShareUsername></ShareUser>"
    "</ShareUsers></Entry>"
    "<Share><ShareName>Media</ShareName><ShareState> 12x</ShareState></Share>"
    "</Shares><UserList>"
    "<UserEntry><User><Username>bob</Username></User></UserEntry>"
    "<UserEntry><User><Username>alice</Username></User></UserEntry>"
    "<UserEntry><Other/></UserEntry>"
    "</UserList></TWXShareConfig>";

// The administrator document holds a password, which the trace must mask.
const char* const kAdminConfig =
    "<TWXNasAdminConfig><UserName>Admin</UserName><Password>s3cret-pass</Password></TWXNasAdminConfig>";

// The name fragment is placed before the IP section, so tests can pass whole, half or missing
// NasName tags.
std::string NetworkConfig(const std::string& name)
{
    return "<TWXNasNetworkConfig>" + name +
           "<IPConfig><Interface0><IP>127.0.57.9</IP></Interface0></IPConfig></TWXNasNetworkConfig>";
}

// Copies the compared fields of an MNASVolume, so a whole set can be checked with one defaulted
// equality.
struct VolumeView {
    std::wstring name;
    uint32_t state;
    uint32_t flags;
    std::vector<std::wstring> users;
    std::vector<std::wstring> access;

    bool operator==(const VolumeView&) const = default;
};

// Keeps the set's own iteration order, so the expected vector also pins that order.
std::vector<VolumeView> Views(const MNASVolumeSet& set)
{
    std::vector<VolumeView> views;
    for (const MNASVolume& volume : set)
        views.push_back({volume.mName, volume.mState, volume.mFlags, volume.mUserNames, volume.mAccess});
    return views;
}

class MNASConfigurationTest : public ::testing::Test {
protected:
    // The cache and the address table are static members shared by every test. Clearing them on
    // both ends keeps one test's entries out of another.
    MNASConfigurationTest() { ClearTables(); }
    ~MNASConfigurationTest() override { ClearTables(); }

    static void ClearTables()
    {
        {
            // Each table has its own lock, taken one at a time and never nested.
            UThread::Locker lock(MNASShareManager::gMNASConfigCS);
            MNASShareManager::mMNASConfig.clear();
        }
        UThread::Locker lock(MNASShareManager::gSerialToAddressMapCS);
        MNASShareManager::gSerialToAddressMap.clear();
    }

    // The unit at 127.0.57.<last>, serving the given documents.
    void StartUnit(uint8_t last, const std::string& shares = kSharesConfig,
                   const std::string& admin = kAdminConfig,
                   const std::string& network = NetworkConfig("<NasName>Office NAS</NasName>"))
    {
        // A failed start aborts only this helper. The documents are set after the unit is up.
        ASSERT_TRUE(mNAS.Start(last));
        mNAS.Unit().SetSharesConfig(shares);
        mNAS.Unit().SetAdminConfig(admin);
        mNAS.Unit().SetNetworkConfig(network);
    }
    // A configuration read that the unit refuses with the code.
    void Refuse(const char* parameter, uint32_t code)
    {
        // The refusal carries the packed code and empty text, which is how a failed read looks to
        // the device.
        mNAS.Unit().SetCommandAnswer(TMCmd::eCmdGetConfig, parameter,
                                     NASCommandAnswer::Text(NASCommandAnswer::Packed(code), ""));
    }
    // The default status document marks apps as shared. The given name "Given" lets tests tell it
    // apart from the name the network document supplies.
    MNASConfiguration Fetch(const std::string& status = "<ESATMUpdate><MNASMovraAppsShared>1</MNASMovraAppsShared>"
                                                        "</ESATMUpdate>")
    {
        return MNASConfiguration(kSerial, status, L"Given", mNAS.Device());
    }
    static bool AddressOf(const std::wstring& serial, uint32_t& address)
    {
        return MNASShareManager::getMNASAddress(serial, address);
    }

    // Simple-level capture, so both the informational lines and the error lines can be checked.
    TraceCapture mTrace{UTrace::kTraceSimple};
    nastest::NASUnitFixture mNAS;
};

// ---------------------------------------------------------------------------
// Fetching from the unit

TEST_F(MNASConfigurationTest, AllThreeDocumentsMakeAnOkRecordNamedByTheNetworkConfiguration)
{
    // Reads happen in order shares, administrator, network. The name comes from the network
    // document, while the address and notify port come from the device's unit.
    StartUnit(1);
    const MNASConfiguration config = Fetch();
    EXPECT_TRUE(config.isOK());
    EXPECT_EQ(config.getName(), L"Office NAS");
    EXPECT_EQ(config.getSerialNumber(), kSerial);
    EXPECT_TRUE(config.isMovraAppsShared());
    EXPECT_THAT(config.getSharesConfig(), HasSubstr("<ConfigVersionBasis>4</ConfigVersionBasis>"));
    EXPECT_THAT(config.getAdminConfig(), HasSubstr("<UserName>Admin</UserName>"));
    EXPECT_EQ(uint32_t{config.getAddress().mAddress}, mNAS.Unit().Address());
    EXPECT_EQ(uint16_t{config.getAddress().mPort}, mNAS.Unit().NotifyPort());
    EXPECT_THAT(mNAS.ConfigReads(), ElementsAre("TWXShareConfig", "TWXNasAdminConfig", "Network"));
    // The line names the unit as it was given, not as it is now called.
    EXPECT_TRUE(mTrace.Contains("MNASConfiguration::MNASConfiguration - Name = Given, IP = 127.0.57.1"));
}

TEST_F(MNASConfigurationTest, TheAdministratorConfigurationIsTracedWithoutItsPassword)
{
    // The record keeps the full administrator document, but its trace line replaces the password
    // text.
    StartUnit(2);
    const MNASConfiguration config = Fetch();
    ASSERT_TRUE(config.isOK());
    EXPECT_TRUE(mTrace.Contains("MNASConfiguration::getMNASAdminConfig - For Given:"));
    EXPECT_TRUE(mTrace.Contains("<Password>[password not displayed]</Password>"));
    EXPECT_EQ(mTrace.Count("s3cret-pass"), 0u);
    // The record itself keeps the document as the unit sent it.
    EXPECT_THAT(config.getAdminConfig(), HasSubstr("s3cret-pass"));
}

TEST_F(MNASConfigurationTest, AnAdministratorConfigurationThatCannotBeFetchedLeavesTheNetworkUnasked)
{
    // The refused administrator read stops the fetch, so the network is never asked. The name
    // stays as given, and the status document's apps-shared flag is not applied.
    StartUnit(3);
    Refuse("TWXNasAdminConfig", 7);
    const MNASConfiguration config = Fetch();
    EXPECT_FALSE(config.isOK());
    EXPECT_EQ(config.getName(), L"Given");
    EXPECT_FALSE(config.isMovraAppsShared());
    EXPECT_THAT(mNAS.ConfigReads(), ElementsAre("TWXShareConfig", "TWXNasAdminConfig"));
    // What came before the failure stays in the record.
    EXPECT_THAT(config.getSharesConfig(), HasSubstr("ConfigVersionBasis"));
    EXPECT_THAT(config.getAdminConfig(), IsEmpty());
    EXPECT_THAT(mTrace.Messages(),
                Contains("MNASConfiguration::getMNASAdminConfig - Failed to get the admin config. Result = 7"));
    EXPECT_THAT(mTrace.Messages(), Contains("MNASConfiguration::MNASConfiguration - Failed to get the admin config"));
}

// Each case fails one read. Later reads are skipped, the name stays as given even though the unit
// offers Renamed, and apps-shared stays off. A zero code with empty text counts as a failure just
// like a refusal.
TEST_F(MNASConfigurationTest, ARecordIsOkOnlyWhenEveryFetchGaveText)
{
    const struct {
        const char* what;
        const char* refused;  // the read the unit refuses, or none
        const char* empty;    // the read the unit answers with nothing, or none
        std::vector<std::string> reads;
        const char* error;
    } cases[] = {
        {"shares refused", "TWXShareConfig", nullptr, {"TWXShareConfig"}, nullptr},
        {"shares empty", nullptr, "TWXShareConfig", {"TWXShareConfig"}, nullptr},
        {"administrator empty", nullptr, "TWXNasAdminConfig", {"TWXShareConfig", "TWXNasAdminConfig"},
         "MNASConfiguration::MNASConfiguration - Failed to get the admin config"},
        {"network refused", "Network", nullptr, {"TWXShareConfig", "TWXNasAdminConfig", "Network"},
         "MNASConfiguration::MNASConfiguration - Failed to get the network config"},
    };
    // Each case gets its own unit with a last octet of 10 and upward, apart from the units of
    // other tests.
    uint8_t last = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TraceCapture trace(UTrace::kTraceError);
        nastest::NASUnitFixture nas;
        ASSERT_TRUE(nas.Start(last++));
        nas.Unit().SetNetworkConfig(NetworkConfig("<NasName>Renamed</NasName>"));
        if (c.refused)
            nas.Unit().SetCommandAnswer(TMCmd::eCmdGetConfig, c.refused,
                                        NASCommandAnswer::Text(NASCommandAnswer::Packed(5), ""));
        if (c.empty)
            nas.Unit().SetCommandAnswer(TMCmd::eCmdGetConfig, c.empty,
                                        NASCommandAnswer::Text(NASCommandAnswer::Packed(0), ""));
        const MNASConfiguration config(kSerial, "<r><MNASMovraAppsShared>1</MNASMovraAppsShared></r>", L"Given",
                                       nas.Device());
        EXPECT_FALSE(config.isOK());
        EXPECT_EQ(config.getName(), L"Given");
        EXPECT_FALSE(config.isMovraAppsShared());
        EXPECT_EQ(nas.ConfigReads(), c.reads);
        if (c.error) {
            EXPECT_THAT(trace.Messages(), Contains(c.error));
        }
    }
}

TEST_F(MNASConfigurationTest, TheNameStaysWithoutBothNasNameTags)
{
    // A name is taken only when both NasName tags are present around it. An empty, half-tagged or
    // self-closing name keeps the given one, and the record is still OK.
    const char* const networks[] = {"", "<NasName>Half", "<NasName/>", "Half</NasName>"};
    uint8_t last = 20;
    for (const char* network : networks) {
        SCOPED_TRACE(network);
        nastest::NASUnitFixture nas;
        ASSERT_TRUE(nas.Start(last++));
        nas.Unit().SetNetworkConfig(NetworkConfig(network));
        const MNASConfiguration config(kSerial, "<r/>", L"Given", nas.Device());
        EXPECT_TRUE(config.isOK());
        EXPECT_EQ(config.getName(), L"Given");
    }
}

// The serial already has an address and another serial has its own. The first failing read comes
// after the unit's address has replaced the serial's entry, while other entries stay.
TEST_F(MNASConfigurationTest, TheAddressIsStoredForTheSerialEvenWhenEveryFetchFailed)
{
    StartUnit(4);
    MNASShareManager::setMNASAddress(kSerial, 0x0A000001);
    MNASShareManager::setMNASAddress(L"other", 0x0A000002);
    Refuse("TWXShareConfig", 5);
    const MNASConfiguration config = Fetch();
    EXPECT_FALSE(config.isOK());
    uint32_t address = 0;
    ASSERT_TRUE(AddressOf(kSerial, address));
    EXPECT_EQ(address, mNAS.Unit().Address());
    ASSERT_TRUE(AddressOf(L"other", address));
    EXPECT_EQ(address, 0x0A000002u);
    EXPECT_FALSE(AddressOf(L"unknown", address));
    EXPECT_TRUE(mTrace.Contains("MNASConfiguration::MNASConfiguration - Name = Given, IP = 127.0.57.4"));

    // Without a device nothing is fetched and the address is none.
    const MNASConfiguration none(L"nodevice", "<r/>", L"Nobody", nullptr);
    EXPECT_FALSE(none.isOK());
    ASSERT_TRUE(AddressOf(L"nodevice", address));
    EXPECT_EQ(address, 0u);
}

// updateAdminConfig fetches the document again. On failure it clears both the document and the
// name it parsed, rather than keeping the old ones.
TEST_F(MNASConfigurationTest, UpdateAdminConfigReadsTheDocumentAgainAndHoldsNoneAfterAFailure)
{
    StartUnit(5);
    MNASConfiguration config = Fetch();
    ASSERT_EQ(config.getAdminName(), L"Admin");
    mNAS.Unit().SetAdminConfig("<TWXNasAdminConfig><UserName>Chief</UserName></TWXNasAdminConfig>");
    EXPECT_TRUE(config.updateAdminConfig(mNAS.Device()));
    EXPECT_EQ(config.getAdminName(), L"Chief");
    Refuse("TWXNasAdminConfig", 7);
    EXPECT_FALSE(config.updateAdminConfig(mNAS.Device()));
    EXPECT_THAT(config.getAdminConfig(), IsEmpty());
    EXPECT_THAT(config.getAdminName(), IsEmpty());
    EXPECT_THAT(mTrace.Messages(), Contains("MNASConfiguration::getAdminName - Failed to get Admin name"));
}

// ---------------------------------------------------------------------------
// Reading the record

TEST_F(MNASConfigurationTest, SharesComeOncePerNameInSetOrderWithTheirFlagsAndAccess)
{
    // Expected results: of two names equal but for case, the first is kept; an Entry element still
    // counts as a share; the oversized state becomes 0xFFFFFFFF; the padded state reads as 12;
    // TimeMachineEnabled 2 sets the flag; a user with no access value gets "0". The user entry
    // without a User element adds an empty name to the sorted set.
    StartUnit(6);
    const MNASConfiguration config = Fetch();
    MNASVolumeSet shares;
    EXPECT_TRUE(config.getShares(shares));
    const std::vector<VolumeView> expected = {
        {L"Backups", 0xFFFFFFFFu, MNASVolume::kTimeMachineEnabled, {L"AllUsers", L"bob", L"carol"}, {L"1", L"0", L"0"}},
        // The first of the two names that differ only in case.
        {L"Public", 1, 0, {L"Everyone"}, {L"1"}},
        {L"Media", 12, 0, {}, {}},
    };
    EXPECT_EQ(Views(shares), expected);
    EXPECT_EQ(config.getVersion(), 4);

    std::set<std::wstring> users;
    EXPECT_TRUE(config.getUsernames(users));
    EXPECT_THAT(users, ElementsAre(L"", L"alice", L"bob"));
}

// With no version tag the version is 0 and an error line naming the serial is traced. The shares
// document still yields an empty user set.
TEST_F(MNASConfigurationTest, ASharesConfigurationWithoutAVersionIsVersionZeroAndDiffersFromOneWithIt)
{
    StartUnit(7, "<TWXShareConfig><Shares/></TWXShareConfig>");
    const MNASConfiguration unversioned = Fetch();
    EXPECT_EQ(unversioned.getVersion(), 0);
    EXPECT_THAT(mTrace.Messages(),
                Contains("MNASConfiguraton::getVersion - Error.  Can't find ConfigVersionBasis tag for MNAS = " +
                         toNarrowString(kSerial)));
    std::set<std::wstring> users;
    EXPECT_TRUE(unversioned.getUsernames(users));
    EXPECT_THAT(users, IsEmpty());

    mNAS.Unit().SetSharesConfig("<TWXShareConfig><ConfigVersionBasis>0</ConfigVersionBasis></TWXShareConfig>");
    const MNASConfiguration zero = Fetch();
    mNAS.Unit().SetSharesConfig("<TWXShareConfig><ConfigVersionBasis>1</ConfigVersionBasis></TWXShareConfig>");
    const MNASConfiguration one = Fetch();
    // isUpdate compares versions both ways. 0 against 0 is no update, while 0 against 1 is one in
    // either direction.
    EXPECT_FALSE(unversioned.isUpdate(zero));
    EXPECT_TRUE(unversioned.isUpdate(one));
    EXPECT_TRUE(one.isUpdate(unversioned));
}

TEST_F(MNASConfigurationTest, ASharesConfigurationThatIsNotXMLGivesNoSharesNorUsersButItsVersion)
{
    StartUnit(8);
    // Text that is not XML still makes an OK record. Shares come back empty with true, usernames
    // fail, and the version is found in the raw text.
    mNAS.Unit().SetCommandAnswer(
        TMCmd::eCmdGetConfig, "TWXShareConfig",
        NASCommandAnswer::Text(NASCommandAnswer::Packed(0), "<ConfigVersionBasis>5</ConfigVersionBasis><Shares"));
    const MNASConfiguration config = Fetch();
    EXPECT_TRUE(config.isOK());
    MNASVolumeSet shares;
    EXPECT_TRUE(config.getShares(shares));
    EXPECT_THAT(shares, IsEmpty());
    std::set<std::wstring> users;
    EXPECT_FALSE(config.getUsernames(users));
    EXPECT_EQ(config.getVersion(), 5);
}

TEST_F(MNASConfigurationTest, TheAdministratorIsMatchedExactly)
{
    StartUnit(9);
    const MNASConfiguration config = Fetch();
    EXPECT_TRUE(config.isAdmin(L"Admin"));
    EXPECT_THAT(mTrace.Messages(), Contains("MNASConfiguration::getAdminName - Admin name = Admin"));
    // Matching is exact: case, a trailing space, a prefix and the empty name all fail.
    for (const wchar_t* other : {L"admin", L"ADMIN", L"Admin ", L"Adm", L""}) {
        SCOPED_TRACE(toNarrowString(other));
        EXPECT_FALSE(config.isAdmin(other));
    }
}

TEST(MNASConfigurationModels, FirstGenerationModelsAreMovraNX)
{
    TraceCapture trace(UTrace::kTraceError);
    const struct {
        const wchar_t* serial;
        bool nx;
    } cases[] = {
        {L"DX0000000700001", true},  {L"DX0000000900001", true},  {L"DX0000000C00001", true},
        {L"DX0000002000001", true},  {L"DX0000001A00001", false}, {L"DX0000002300001", false},
        {L"DX0000001B00001", false}, {L"", false},
    };
    // Each serial in the table is expected to report first generation or not; the empty serial is
    // expected not to. Construction with no device enters each serial in the address table, so it
    // is cleared afterwards, since this test has no fixture.
    for (const auto& c : cases) {
        SCOPED_TRACE(toNarrowString(c.serial));
        EXPECT_EQ(MNASConfiguration(c.serial, "", L"x", nullptr).isMovraNX(), c.nx);
    }
    UThread::Locker lock(MNASShareManager::gSerialToAddressMapCS);
    MNASShareManager::gSerialToAddressMap.clear();
}

TEST(MNASConfigurationRecord, AnEmptyRecordHasNothing)
{
    TraceCapture trace(UTrace::kTraceError);
    // A default record is not OK and has empty strings, a zero address and port, and version 0.
    // Even the empty name is not its administrator.
    const MNASConfiguration empty;
    EXPECT_FALSE(empty.isOK());
    EXPECT_FALSE(empty.isMovraAppsShared());
    EXPECT_THAT(empty.getName(), IsEmpty());
    EXPECT_THAT(empty.getSerialNumber(), IsEmpty());
    EXPECT_EQ(uint32_t{empty.getAddress().mAddress}, 0u);
    EXPECT_EQ(uint16_t{empty.getAddress().mPort}, 0u);
    EXPECT_EQ(empty.getVersion(), 0);
    EXPECT_THAT(empty.getAdminName(), IsEmpty());
    EXPECT_FALSE(empty.isAdmin(L""));
}

// ---------------------------------------------------------------------------
// The share manager's cache

TEST_F(MNASConfigurationTest, AnUnknownSerialGivesAnEmptyRecordWithAnErrorLine)
{
    // A serial missing from the cache gives a default record and an error line naming the serial.
    const MNASConfiguration config = MNASShareManager::getMNASConfig(L"DX0000009900001");
    EXPECT_FALSE(config.isOK());
    EXPECT_EQ(config.getVersion(), 0);
    EXPECT_THAT(config.getSerialNumber(), IsEmpty());
    EXPECT_THAT(mTrace.Messages(),
                Contains("MNASShareManager::getMNASConfig() - MNASConfiguration not found for DX0000009900001"));
}

TEST_F(MNASConfigurationTest, CopiesFromTheCacheNeverShareStateWithIt)
{
    StartUnit(30);
    {
        UThread::Locker lock(MNASShareManager::gMNASConfigCS);
        // The cache is written under its lock, the same lock ClearTables takes.
        MNASShareManager::mMNASConfig[kSerial] = Fetch();
    }
    MNASConfiguration copy = MNASShareManager::getMNASConfig(kSerial);
    ASSERT_TRUE(copy.isOK());
    EXPECT_EQ(copy.getName(), L"Office NAS");
    EXPECT_EQ(copy.getVersion(), 4);
    EXPECT_EQ(copy.getAdminName(), L"Admin");

    // Changing the copy and failing its administrator update leave the cached record as it was, as
    // the next read shows.
    copy.setMovraAppsShared(false);
    Refuse("TWXNasAdminConfig", 7);
    EXPECT_FALSE(copy.updateAdminConfig(mNAS.Device()));

    const MNASConfiguration again = MNASShareManager::getMNASConfig(kSerial);
    EXPECT_TRUE(again.isMovraAppsShared());
    EXPECT_EQ(again.getAdminName(), L"Admin");
    EXPECT_THAT(mTrace.Messages(), Not(Contains(HasSubstr("MNASConfiguration not found"))));
}

}  // namespace
