// Share rows: status for a login, the status document entry, mounting and
// unmounting through a recording fake of the host's share mounts, and the
// folders left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASShareMapInfo.h"
#include "platform/ConsoleUser.h"
#include "platform/ShareMounts.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

const std::wstring kSerial = L"DX0000001A00001";  // product id 0x01A = 26
// This is the default point for kSerial and Media: the volumes folder, the model folder, the
// serial, a "0" level and the share name.
const std::string kMountPoint = "/Volumes/MovraHolt/DX0000001A00001/0/Media";

class ShareMapInfoTest : public ::testing::Test {
protected:
    ShareMapInfoTest()
    {
        // The fakes are installed globally. The previous mount tool and console source are kept so
        // that the destructor can put them back.
        mPreviousMounts = platform::InstallShareMounts(mMounts);
        mPreviousConsole = TransportManagerCommon::SetConsoleUserSource(mConsole);
        MNASShareManager::setMNASName(kSerial, L"holt1");
        MNASShareManager::setMNASAddress(kSerial, 0x7F000002);
        mPreviousSettle = MNASShareMapInfo::UnmountSettleTime();
        // The settle time is a global setting. It is set to zero for these tests and restored in
        // the destructor.
        MNASShareMapInfo::UnmountSettleTime() = std::chrono::milliseconds(0);
        mRow.mConsoleUser = L"alice";
        mRow.mSerialNumber = kSerial;
        mRow.mShareName = L"Media";
        mRow.mMountPoint = L"*";
        mRow.mStatus = MNASShareMapInfo::kStatusMountWanted;
        // bob has access "1" and dave "0", and carol is not listed. AccessTypes shows how each of
        // these maps to an access type.
        mRow.mVolume = MNASVolume(L"Media");
        mRow.mVolume.appendUser(L"bob", L"1");
        mRow.mVolume.appendUser(L"dave", L"0");
    }
    ~ShareMapInfoTest() override
    {
        // The destructor restores in the reverse order of the constructor.
        MNASShareMapInfo::UnmountSettleTime() = mPreviousSettle;
        TransportManagerCommon::SetConsoleUserSource(mPreviousConsole);
        platform::InstallShareMounts(mPreviousMounts);
    }

    bool Exists(const std::string& path) const
    {
        std::error_code error;
        // symlink_status also counts a dangling link. The error_code form gives false for a
        // missing path instead of throwing.
        return fs::exists(fs::symlink_status(mRoot.Path(path), error));
    }
    std::vector<std::string> Hosts()
    {
        std::vector<std::string> hosts;
        // This gives the host of each mount request in the order the requests were made.
        for (const auto& request : mMounts->Requests())
            hosts.push_back(request.host);
        return hosts;
    }

    TempRoot mRoot;
    // Function-level tracing catches the mount command line that the first test checks.
    TraceCapture mTrace{UTrace::kTraceFunction};
    std::shared_ptr<platform::FakeShareMounts> mMounts = std::make_shared<platform::FakeShareMounts>();
    std::shared_ptr<platform::ShareMounts> mPreviousMounts;
    std::shared_ptr<platform::FakeConsoleUser> mConsole = std::make_shared<platform::FakeConsoleUser>("alice");
    std::shared_ptr<platform::ConsoleUser> mPreviousConsole;
    std::chrono::milliseconds mPreviousSettle{0};
    MNASShareMapInfo mRow;
};

// ---------------------------------------------------------------- mounting

TEST_F(ShareMapInfoTest, MountsAtTheDefaultPointWithTheLoginInTheRequestOnly)
{
    // The password contains an apostrophe and an XML entity. The request must carry it decoded as
    // "it's&x".
    const uint32_t result = mRow.MapShareForMUserWithPassword(L"bob", L"it's&amp;x", false);

    EXPECT_EQ(result, 0u);
    EXPECT_EQ(mRow.mStatus, 3u);
    EXPECT_EQ(mRow.mMountPoint, toWideString(kMountPoint));
    EXPECT_EQ(mRow.mHostName, L"holt1");
    EXPECT_EQ(mRow.mMNASUsername, L"bob");
    const auto requests = mMounts->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].protocol, platform::ShareProtocol::kSMB);
    EXPECT_EQ(requests[0].consoleUser, "alice");
    EXPECT_EQ(requests[0].nasUser, "bob");
    EXPECT_EQ(requests[0].password, "it's&x");
    EXPECT_EQ(requests[0].host, "holt1");
    EXPECT_EQ(requests[0].share, "Media");
    EXPECT_EQ(requests[0].mountPoint, kMountPoint);
    // Folders belong to root and are not writable by others.
    struct stat status {};
    ASSERT_EQ(::stat(mRoot.Path("/Volumes/MovraHolt").c_str(), &status), 0);
    // The mask keeps the permission bits together with the setuid, setgid and sticky bits, so any
    // of them being set would fail the check.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_TRUE(mTrace.Contains("MNASShareMapInfo::mountShare - CommandLine = mount.cifs //bob:[password not displayed]@holt1/Media " +
                                kMountPoint));
    for (const std::string& line : mTrace.Lines())
        EXPECT_EQ(line.find("it's"), std::string::npos) << line;
}

TEST_F(ShareMapInfoTest, EarlyAnswersRunNoTool)
{
    struct Case {
        const char* name;
        std::wstring user;
        std::wstring mountPoint;
        std::string mountedAt;      // a share already mounted there
        std::string mountedSource;
        std::string console;
        uint32_t result;
        uint32_t status;
    };
    // None of these cases reaches the tool. An empty mount point gives 0 and status 1. A mount
    // already at the default point gives 0 and status 3. A mount at another point from
    // "holt1.local" gives 12007. With no console user the result is 12050. A named user without
    // access gets 12012 with status 6, and the guest gets 12012 with status 5. An empty user gives
    // 12002.
    const std::vector<Case> cases = {
        {"no mount wanted", L"bob", L"", "", "", "alice", 0, 1},
        {"already at its default point", L"bob", L"*", kMountPoint, "//holt1/Media", "alice", 0, 3},
        {"mounted elsewhere", L"bob", L"*", "/mnt/other", "//holt1.local/Media", "alice", 12007, 2},
        {"nobody at the console", L"bob", L"*", "", "", "", 12050, 1},
        {"named user without access", L"carol", L"*", "", "", "alice", 12012, 6},
        {"guest without access", L"Everyone", L"*", "", "", "alice", 12012, 5},
        {"no user", L"", L"*", "", "", "alice", 12002, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fake, so a mount added for an earlier case does not leak into
        // later ones.
        mMounts = std::make_shared<platform::FakeShareMounts>();
        platform::InstallShareMounts(mMounts);
        if (!c.mountedAt.empty())
            mMounts->AddMounted({c.mountedAt, c.mountedSource, "cifs"});
        mConsole->Set(c.console);
        // Each case works on a copy, so mRow stays as the constructor set it.
        MNASShareMapInfo row = mRow;
        row.mMountPoint = c.mountPoint;
        EXPECT_EQ(row.MapShareForMUserWithPassword(c.user, L"pw", false), c.result);
        EXPECT_EQ(row.mStatus, c.status);
        EXPECT_TRUE(mMounts->Requests().empty());
    }
}

TEST_F(ShareMapInfoTest, AlreadyMountedTakesTheDefaultPoint)
{
    // The share is already mounted at its default point from the unit's name. The row then takes
    // that point and that host.
    mMounts->AddMounted({kMountPoint, "//holt1/Media", "cifs"});
    EXPECT_EQ(mRow.MapShareForMUserWithPassword(L"bob", L"pw", false), 0u);
    EXPECT_EQ(mRow.mMountPoint, toWideString(kMountPoint));
    EXPECT_EQ(mRow.mHostName, L"holt1");
}

TEST_F(ShareMapInfoTest, AllAttemptsFailingGive12250AndRemoveTheEmptyFolders)
{
    mMounts->ScriptMountResults({32, 32, 32, 32});
    EXPECT_EQ(mRow.MapShareForMUserWithPassword(L"bob", L"pw", false), 12250u);
    // The attempts alternate between the host name and the address, twice each.
    EXPECT_THAT(Hosts(), ElementsAre("holt1", "127.0.0.2", "holt1", "127.0.0.2"));
    EXPECT_EQ(mRow.mStatus, 1u);
    EXPECT_EQ(mRow.mMountPoint, L"");
    EXPECT_EQ(mRow.mHostName, L"");
    // The failure removes the folders it made, up to and including the model folder.
    EXPECT_FALSE(Exists("/Volumes/MovraHolt"));
    EXPECT_TRUE(mTrace.Contains("SMB mount failed for holt1/Media.  Trying IP address"));
}

TEST_F(ShareMapInfoTest, AlreadyMountedAnswerStopsTheAttemptsAsAFailure)
{
    // An already-mounted answer on the first attempt stops the tries after one request. It still
    // gives 12250.
    mMounts->ScriptMountResults({MNASShareMapInfo::kAlreadyMounted});
    EXPECT_EQ(mRow.MapShareForMUserWithPassword(L"bob", L"pw", false), 12250u);
    EXPECT_EQ(mMounts->Requests().size(), 1u);
}

TEST_F(ShareMapInfoTest, TimeMachineSharesTryAfpFirstAndFallBackToSmb)
{
    mRow.mVolume.setTimeMachineEnabled(true);
    // The first two answers fail and the third succeeds: two AFP tries, then SMB.
    mMounts->ScriptMountResults({-1, -1, 0});
    EXPECT_EQ(mRow.MapShareForMUserWithPassword(L"Everyone", L"", true), 0u);
    const auto requests = mMounts->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].protocol, platform::ShareProtocol::kAFP);
    EXPECT_EQ(requests[1].protocol, platform::ShareProtocol::kAFP);
    EXPECT_EQ(requests[2].protocol, platform::ShareProtocol::kSMB);
    // The guest is mounted as "guest" with no password part in the command line.
    EXPECT_TRUE(mTrace.Contains("CommandLine = mount.cifs //guest@holt1/Media"));
}

TEST_F(ShareMapInfoTest, SharePathPartsThatLeaveTheirFolderGive12082)
{
    // None of these names may be used as a path part: a parent step, a slash, "." or "..", and a
    // name 256 characters long. All give 12082 before any folder is made.
    for (const std::wstring& share : std::vector<std::wstring>{L"../x", L"a/b", L"..", L".", std::wstring(256, L'x')}) {
        MNASShareMapInfo row = mRow;
        row.mShareName = share;
        EXPECT_EQ(row.MapShareForMUserWithPassword(L"*", L"pw", false), 12082u);
        EXPECT_EQ(row.mStatus, 1u);
    }
    EXPECT_TRUE(mMounts->Requests().empty());
    EXPECT_FALSE(Exists("/x"));
    EXPECT_FALSE(Exists("/Volumes/MovraHolt/DX0000001A00001/x"));
}

TEST_F(ShareMapInfoTest, ModelFolderFollowsTheProductId)
{
    // The model folder is chosen from the serial number alone.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"DX0000001A00001", L"MovraHolt"}, {L"DX0000001B00001", L"Movra"},     {L"DX0000002000001", L"Q730n"},
        {L"DX0000002300001", L"MovraVane"}, {L"DX0000001C00001", L"MovraNX"},
    };
    for (const auto& [serial, folder] : cases) {
        MNASShareMapInfo row;
        row.mSerialNumber = serial;
        EXPECT_EQ(row.getVolumesFolderName(), folder);
    }
}

TEST_F(ShareMapInfoTest, AFailedFolderHandOverGives12019)
{
    // The fake reports EPERM for handing the folder over. The mount then stops at 12019, before
    // any request.
    mMounts->SetGiveResult(EPERM);
    EXPECT_EQ(mRow.MapShareForMUserWithPassword(L"bob", L"pw", false), 12019u);
    EXPECT_TRUE(mMounts->Requests().empty());
}

TEST_F(ShareMapInfoTest, OldSerialFolderBecomesALinkToTheCurrentOne)
{
    // The folder under the old serial already exists. The call replaces it with a link to the
    // current serial's folder, even though this row wants no mount.
    fs::create_directories(mRoot.Path("/Volumes/MovraHolt/0X0000001A00001/0"));
    mRow.mMountPoint.clear();
    mRow.MapShareForMUserWithPassword(L"bob", L"pw", false);
    const std::string old = mRoot.Path("/Volumes/MovraHolt/0X0000001A00001");
    ASSERT_TRUE(fs::is_symlink(old));
    EXPECT_EQ(fs::read_symlink(old), mRoot.Path("/Volumes/MovraHolt/DX0000001A00001"));
}

// ---------------------------------------------------------------- unmounting

TEST_F(ShareMapInfoTest, UnmountingAMountedShareRemovesItsFolders)
{
    ASSERT_EQ(mRow.MapShareForMUserWithPassword(L"bob", L"pw", false), 0u);
    EXPECT_FALSE(mRow.UnmapShare());
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(kMountPoint));
    EXPECT_EQ(mRow.mStatus, 1u);
    EXPECT_EQ(mRow.mMountPoint, L"");
    // Removing the folders stops below /Volumes, so /Volumes itself stays.
    EXPECT_FALSE(Exists("/Volumes/MovraHolt"));
    EXPECT_TRUE(Exists("/Volumes"));
}

TEST_F(ShareMapInfoTest, UnmountingAShareNotMountedClearsTheRowAndKeepsTheFolders)
{
    fs::create_directories(mRoot.Path(kMountPoint));
    mRow.mMountPoint = toWideString(kMountPoint);
    mRow.mStatus = 3;
    // The row says mounted, but the tool's table lists nothing there. The row is cleared without
    // an unmount call, and its folder is kept.
    EXPECT_FALSE(mRow.UnmapShare());
    EXPECT_EQ(mRow.mStatus, 1u);
    EXPECT_EQ(mRow.mMountPoint, L"");
    EXPECT_TRUE(mMounts->Unmounts().empty());
    EXPECT_TRUE(Exists(kMountPoint));
}

TEST_F(ShareMapInfoTest, AFailedUnmountLeavesTheRowMounted)
{
    ASSERT_EQ(mRow.MapShareForMUserWithPassword(L"bob", L"pw", false), 0u);
    mMounts->SetUnmountResult(EBUSY);
    EXPECT_TRUE(mRow.UnmapShare());
    EXPECT_EQ(mRow.mStatus, 3u);
    EXPECT_EQ(mRow.mMountPoint, toWideString(kMountPoint));
    EXPECT_TRUE(Exists(kMountPoint));
    // The trace gives the mount point and the error number from the failed unmount.
    EXPECT_TRUE(mTrace.Contains("MNASShareMapInfo::UnmapShare - umount of [" + kMountPoint + "] failed with vErr[16]"));
}

// ---------------------------------------------------------------- status rules and document

TEST_F(ShareMapInfoTest, StatusForALogin)
{
    struct Case {
        std::wstring user;
        bool allUsers;
        std::wstring mountPoint;
        uint32_t status;
    };
    // Each case sets the status for a login, with an empty console user, on a copy of mRow. For
    // example: an empty user with "*" gives 5. bob gives 2 with "*" and 1 without. carol without
    // access gives 6, but once AllUsers is listed she gives 1. Everyone gives 5 with or without
    // AllUsers.
    const std::vector<Case> cases = {
        {L"", false, L"*", 5},        {L"bob", false, L"*", 2},      {L"bob", false, L"", 1},
        {L"dave", false, L"", 1},     {L"*", false, L"*", 2},        {L"carol", false, L"", 6},
        {L"carol", true, L"", 1},     {L"Everyone", true, L"", 5},   {L"Everyone", false, L"*", 5},
    };
    for (const Case& c : cases) {
        MNASShareMapInfo row = mRow;
        if (c.allUsers)
            row.mVolume.appendUser(L"AllUsers", L"0");
        row.mMountPoint = c.mountPoint;
        row.setShareStatusForUserLogin(L"", c.user);
        EXPECT_EQ(row.mStatus, c.status) << toNarrowString(c.user) << " " << c.allUsers;
    }
    // The update form leaves a wanted mount alone.
    MNASShareMapInfo row = mRow;
    row.mStatus = 3;
    // The update form keeps status 3 while a mount point is set. Once the point is cleared, it
    // sets the status afresh, as the set form would.
    row.updateShareStatusForUserLogin(L"", L"bob");
    EXPECT_EQ(row.mStatus, 3u);
    row.mMountPoint.clear();
    row.updateShareStatusForUserLogin(L"", L"bob");
    EXPECT_EQ(row.mStatus, 1u);
    row.updateShareStatusForUserLogin(L"", L"carol");
    EXPECT_EQ(row.mStatus, 6u);
}

TEST_F(ShareMapInfoTest, AccessTypes)
{
    // bob with "1" gets type 2, dave with "0" gets type 1, and carol, who is not listed, gets type
    // 0. Share names match case-sensitively, and "*" matches any share.
    EXPECT_EQ(mRow.getUserAccess(L"bob"), 2);
    EXPECT_EQ(mRow.getUserAccess(L"dave"), 1);
    EXPECT_EQ(mRow.getUserAccess(L"carol"), 0);
    EXPECT_TRUE(mRow.usernameInList(L"dave"));
    EXPECT_FALSE(mRow.usernameInList(L"carol"));
    EXPECT_TRUE(mRow.isShareName(L"*"));
    EXPECT_TRUE(mRow.isShareName(L"Media"));
    EXPECT_FALSE(mRow.isShareName(L"media"));
}

std::string Listed(const MNASShareMapInfo& row, bool isAdmin, bool& added)
{
    UXMLDocument document;
    EXPECT_TRUE(document.LoadXML("<Shares/>"));
    added = row.addToUpdate(document.mRoot, isAdmin);
    std::string xml;
    document.GetXML(xml);
    // The XML is cut from the Shares element on, so anything the serializer writes before the root
    // does not enter the comparison.
    const size_t start = xml.find("<Shares");
    return start == std::string::npos ? xml : xml.substr(start);
}

TEST_F(ShareMapInfoTest, StatusDocumentEntry)
{
    bool added = false;
    mRow.mMNASUsername = L"dave";
    mRow.mStatus = 3;
    mRow.mMountPoint = toWideString(kMountPoint);
    mRow.mVolume.setTimeMachineEnabled(true);
    // At status 3 the entry reports the mount point as mDriveLetter and mMounted 1. dave's access
    // gives type 1 when the request is not from an administrator.
    EXPECT_EQ(Listed(mRow, false, added),
              "<Shares><Share><mShareName>Media</mShareName><mDriveLetter>" + kMountPoint +
                  "</mDriveLetter><mMounted>1</mMounted><mAccessType>1</mAccessType><mShareState>3</mShareState>"
                  "<TimeMachineEnabled>1</TimeMachineEnabled></Share></Shares>");
    EXPECT_TRUE(added);

    mRow.mStatus = 2;
    mRow.mVolume.setTimeMachineEnabled(false);
    // At status 2 the mount point is left out and mMounted is 0, though the row still holds the
    // point. An administrator request reports access type 2.
    EXPECT_EQ(Listed(mRow, true, added),
              "<Shares><Share><mShareName>Media</mShareName><mDriveLetter></mDriveLetter><mMounted>0</mMounted><mAccessType>2</mAccessType>"
              "<mShareState>2</mShareState><TimeMachineEnabled>0</TimeMachineEnabled></Share></Shares>");

    // Rows at status 98 or 99 are not listed, even for an administrator.
    for (uint32_t status : {98u, 99u}) {
        MNASShareMapInfo row = mRow;
        row.mStatus = status;
        EXPECT_EQ(Listed(row, true, added), "<Shares/>");
        EXPECT_FALSE(added);
    }
    MNASShareMapInfo hidden = mRow;
    hidden.mVisible = false;
    Listed(hidden, true, added);
    EXPECT_FALSE(added);
    MNASShareMapInfo adminOnly = mRow;
    adminOnly.mVolume.setAdminOnly(true);
    Listed(adminOnly, false, added);
    EXPECT_FALSE(added);
    // A hidden row is never listed. An admin-only row is listed only when the request is from an
    // administrator.
    Listed(adminOnly, true, added);
    EXPECT_TRUE(added);
}

}  // namespace
