// The share commands of a NAS device carried out by the share manager: the
// dashboard's commands go to a NAS device in front of a simulated NAS unit,
// the device reaches the share manager through the installed services, and
// mounting goes to the recording fake mount tool with "alice" at the console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TransportManager/dll/nas/MNASConfiguration.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASShareManagerServices.h"
#include "nasunit_support.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"
#include "shareworld_support.h"
#include "tests/TransportManager/dll/devices/nasdevice_support.h"

namespace {

using nastest::ShareWorld;
using Row = MNASShareMapInfo;
using Transaction = MNASShareMapTransaction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Every Dispatch addresses this serial, and Start fails unless the device reports it.
const std::wstring kSerial = ShareWorld::kSerial;

// The fake mount tool records narrow strings, so expected mount points are narrowed before they
// are compared.
std::string Narrow(const std::wstring& text) { return toNarrowString(text); }

std::string AdminConfig(const std::string& name)
{
    // This is the admin configuration the simulated unit serves. The name in it is what
    // IsAdminNameChanged compares with the cached configuration.
    return "<TWXNasAdminConfig><UserName>" + name + "</UserName><Password>adm1n-secret</Password></TWXNasAdminConfig>";
}

std::string Login(const std::string& user, const std::string& password)
{
    // The password goes in exactly as given, so a test can send it XML-encoded, as with "p&amp;w".
    return "<TWXNasMovraLoginLogout><UserName>" + user + "</UserName><Password>" + password +
           "</Password></TWXNasMovraLoginLogout>";
}

class ShareCommandsTest : public ::testing::Test, public ShareWorld {
protected:
    // The destructor body runs before mNAS and mServices are destroyed, so the services are
    // withdrawn while the unit's device context still exists.
    ~ShareCommandsTest() override { WithdrawShareManagerServices(); }

    // The unit at 127.0.57.<last> under the world's serial number, with the
    // share manager installed for its device.
    void Start(uint8_t last)
    {
        // An ASSERT in this void helper leaves only the helper. Callers therefore wrap Start in
        // ASSERT_NO_FATAL_FAILURE so that the test stops too.
        ASSERT_TRUE(mNAS.Start(last, Narrow(kSerial)));
        ASSERT_EQ(mNAS.Device()->getSerialNumber(), kSerial);
        // "Admin" is set before anything is cached, so CacheConfiguration stores it as the
        // administrator name. A later test expects that name back from the cache.
        mNAS.Unit().SetAdminConfig(AdminConfig("Admin"));
        InstallShareManagerServices(mNAS.Context());
    }
    // The unit's configuration as the share manager caches it.
    void CacheConfiguration()
    {
        // The configuration is built from the unit's current status document, with "Holt" as the
        // name passed in. It must be valid before it goes into the cache.
        MNASConfiguration config(kSerial, mNAS.Unit().StatusDocument(), L"Holt", mNAS.Device());
        ASSERT_TRUE(config.isOK());
        // The share manager's static cache is written under gMNASConfigCS, the lock that
        // mMNASConfig is accessed under here.
        UThread::Locker lock(MNASShareManager::gMNASConfigCS);
        MNASShareManager::mMNASConfig[kSerial] = config;
    }

    // Dispatch builds a command the way the dashboard does: ESAID is set to kSerial and each
    // parameter element is copied under Params. Only the result code is returned, and the reply
    // text is dropped. For example, Mount("Media", "*") adds a MountID child and a Path child.
    uint32_t Dispatch(int id, const std::string& params = std::string())
    {
        TMCmd cmd(static_cast<TMCmd::ECommands>(id));
        cmd["ESAID"] = kSerial;
        if (!params.empty()) {
            UXMLDocument doc;
            // The parameters are sibling elements and a document needs one root. The <Params>
            // wrapper supplies it, and only its children are copied.
            EXPECT_TRUE(doc.LoadXML("<Params>" + params + "</Params>"));
            UXMLNode child;
            // GetNextChild returns false after the last child, which ends the loop. With no
            // children, GetFirstChild ends it at once.
            for (bool more = doc.mRoot.GetFirstChild(child); more; more = doc.mRoot.GetNextChild(child))
                cmd["Params"].InsertChild(child);
        }
        std::string reply;
        return mNAS.Device()->processCommand(cmd, reply).GetCode();
    }
    static std::string Mount(const std::string& share, const std::string& path)
    {
        return "<MountID>" + share + "</MountID><Path>" + path + "</Path>";
    }

    // This holds the simulated unit with its device and context. mServices is the object that
    // tests call directly to reach the share manager.
    nastest::NASUnitFixture mNAS;
    MNASShareManagerServices mServices;
};

// ---------------------------------------------------------------- installing

TEST_F(ShareCommandsTest, TheServiceInstallsTheShareManagerAndTheStoredLoginsAndWithdrawsThem)
{
    // A fresh context starts with neither service. Install fills both, and withdraw empties both.
    DeviceContext context;
    ASSERT_EQ(context.shares(), nullptr);
    ASSERT_EQ(context.storedLogins(), nullptr);
    InstallShareManagerServices(context);
    EXPECT_NE(context.shares(), nullptr);
    ASSERT_NE(context.storedLogins(), nullptr);
    StoreLogin(L"bob", L"pw");
    std::wstring user, password;
    // The stored logins answer the console user's question with the login that StoreLogin wrote.
    context.storedLogins()->GetMNASUsernameAndPassword(L"alice", kSerial, user, password);
    EXPECT_EQ(user, L"bob");
    WithdrawShareManagerServices();
    EXPECT_EQ(context.shares(), nullptr);
    EXPECT_EQ(context.storedLogins(), nullptr);

    // Logins the service installed itself stay as they are.
    {
        // A logins service already registered in the context is kept by the install and left by
        // the withdraw. The block ends its life only after the withdraw.
        nastest::RecordingLogins logins{context};
        InstallShareManagerServices(context);
        EXPECT_EQ(context.storedLogins(), &logins);
        WithdrawShareManagerServices();
        EXPECT_EQ(context.storedLogins(), &logins);
    }
}

// ---------------------------------------------------------------- mount and unmount

TEST_F(ShareCommandsTest, TheDashboardMountsAndUnmountsAShareAndTheClientsHearAtOnce)
{
    // Each test starts its unit at its own last octet, from 201 to 210.
    ASSERT_NO_FATAL_FAILURE(Start(201));
    StoreLogin(L"bob", L"pw");
    Add(MakeRow(L"Media", Row::kStatusAvailable));

    // With "*" the share goes to its default point. The request carries the stored login and the
    // unit's host name, not its address. The mount point is stored under that login, and one push
    // goes out for the serial.
    EXPECT_EQ(Dispatch(TMCmd::eCmdMount, Mount("Media", "*")), 0u);
    const auto requests = mMounts->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nasUser, "bob");
    EXPECT_EQ(requests[0].password, "pw");
    EXPECT_EQ(requests[0].host, "holt1");
    EXPECT_THAT(MountTable(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    EXPECT_EQ(RowOf(L"Media").mStatus, Row::kStatusMounted);
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), Narrow(DefaultMountPoint(L"Media")));
    EXPECT_THAT(Pushes(), ElementsAre(kSerial));

    // Mounted already: refused.
    EXPECT_EQ(Dispatch(TMCmd::eCmdMount, Mount("Media", "")), 1u);
    EXPECT_TRUE(Traced("ESANASDevice::Mount() - Failed with error 1"));

    // Unmounting sets the row back to available and stores an empty mount point for the login. It
    // also sends a second push.
    EXPECT_EQ(Dispatch(TMCmd::eCmdUnmount, Mount("Media", "")), 0u);
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    EXPECT_THAT(MountTable(), IsEmpty());
    EXPECT_EQ(RowOf(L"Media").mStatus, Row::kStatusAvailable);
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), "");
    EXPECT_THAT(Pushes(), ElementsAre(kSerial, kSerial));

    // Not mounted: nothing to unmount.
    EXPECT_EQ(Dispatch(TMCmd::eCmdUnmount, Mount("Media", "")), 26u);
    EXPECT_EQ(mMounts->Unmounts().size(), 1u);
}

TEST_F(ShareCommandsTest, MountShareAnswersWithTheCodeOfWhatStoodInTheWay)
{
    ASSERT_NO_FATAL_FAILURE(Start(202));
    StoreLogin(L"bob", L"pw");
    Add(MakeRow(L"Wanted", Row::kStatusMountWanted, L"*"));
    Add(MakeRow(L"Guest", Row::kStatusGuestNoAccess));
    Add(MakeRow(L"Named", Row::kStatusUserNoAccess));
    AddMounted(MakeRow(L"Mounted", Row::kStatusMounted));
    // Each case checks the code written and whether the default-form refusal was traced. An
    // unknown share gives 1 without a trace. A share in any other state gives 0, and its refusal
    // is traced only when the path is "*" or "".
    const struct {
        const char* share;
        const char* path;
        uint32_t code;
        bool notAvailable;  // the default form's refusal is traced
    } cases[] = {
        {"Nope", "*", 1, false},    {"Nope", "/Users/alice/N", 1, false}, {"Mounted", "/Users/alice/M", 0, false},
        {"Mounted", "*", 0, true},  {"Wanted", "*", 0, true},            {"Guest", "", 0, true},
        {"Named", "*", 0, true},
    };
    ESANASDevice* device = mNAS.Device();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.share) + " at '" + c.path + "'");
        const std::string refusal =
            std::string("MNASShareManager::MountShare - Share ") + c.share + " is not available for mounting.";
        // The capture keeps lines from earlier cases, so each case compares the count before and
        // after its own call.
        const size_t refusalsBefore = mTrace.Count(refusal);
        // The code starts at 77, which shows that every call writes it.
        uint32_t code = 77;
        EXPECT_FALSE(mServices.MountShare(device, toWideString(c.share), toWideString(c.path), code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(mTrace.Count(refusal), refusalsBefore + (c.notAvailable ? 1 : 0));
    }
    // No case reaches the mount tool or notifies the clients.
    EXPECT_THAT(mMounts->Requests(), IsEmpty());
    EXPECT_THAT(Pushes(), IsEmpty());

    // A chosen path mounts a share whose mount was only wanted.
    uint32_t code = 77;
    // A mount that was only wanted goes ahead when a path is chosen, and it pushes once.
    EXPECT_TRUE(mServices.MountShare(device, L"Wanted", L"/Users/alice/W", code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(RowOf(L"Wanted").mStatus, Row::kStatusMounted);
    EXPECT_THAT(Pushes(), ElementsAre(kSerial));
}

TEST_F(ShareCommandsTest, AMountThatFailsLeavesTheRowAndAsksForNoPush)
{
    ASSERT_NO_FATAL_FAILURE(Start(203));
    StoreLogin(L"bob", L"pw");
    Add(MakeRow(L"Media", Row::kStatusAvailable));
    // Four scripted failures: MountShare makes four attempts and then gives kMapFailed.
    mMounts->ScriptMountResults({5, 5, 5, 5});
    uint32_t code = 0;
    EXPECT_FALSE(mServices.MountShare(mNAS.Device(), L"Media", L"", code));
    EXPECT_EQ(code, Row::kMapFailed);
    EXPECT_EQ(mMounts->Requests().size(), 4u);
    EXPECT_EQ(RowOf(L"Media").mStatus, Row::kStatusAvailable);
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), "<none>");
    EXPECT_THAT(Pushes(), IsEmpty());

    // A share that will not unmount stays mounted.
    AddMounted(MakeRow(L"Photos", Row::kStatusMounted));
    // An EBUSY unmount fails with code 1, keeps the row mounted and sends no push.
    mMounts->FailUnmountOf(Narrow(DefaultMountPoint(L"Photos")), EBUSY);
    EXPECT_FALSE(mServices.UnmountShare(mNAS.Device(), L"Photos", code));
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(RowOf(L"Photos").mStatus, Row::kStatusMounted);
    EXPECT_THAT(Pushes(), IsEmpty());
}

// ---------------------------------------------------------------- login and logout

TEST_F(ShareCommandsTest, ALoginUnmountsTheUnitStoresTheLoginAndMountsWhatTheUserWants)
{
    ASSERT_NO_FATAL_FAILURE(Start(204));
    ASSERT_NO_FATAL_FAILURE(CacheConfiguration());
    StoreLogin(L"carol", L"old");
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    Add(MakeRow(L"Photos", Row::kStatusAvailable));
    // Docs is open only to carol, while bob has a stored "*" point for Media. Those two settings
    // decide the statuses bob's login gives.
    Add(MakeRow(L"Docs", Row::kStatusAvailable, L"", {{L"carol", L"1"}}));
    StoreMountPoint(L"bob", L"Media", L"*");

    // The password is XML-encoded in the login text. It is stored and queued in that encoded form,
    // and decoded only for the mount request.
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogin, Login("bob", "p&amp;w")), 0u);
    // What was mounted went first; the row stays until the login's mounts.
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    EXPECT_EQ(StoredLogin(), std::make_pair(std::wstring(L"bob"), std::wstring(L"p&amp;w")));
    // The statuses are set for bob straight away. The mounts themselves wait for the queued
    // transaction.
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 2u), Pair(L"Photos", 1u), Pair(L"Docs", 6u)));
    ASSERT_EQ(Queue().size(), 1u);
    const Transaction queued = Queue()[0];
    EXPECT_EQ(queued, Transaction(L"alice", kSerial, L"bob", L"p&amp;w", L"*", Transaction::kLoginAndMount));

    // The worker mounts only Media, the share with a stored point for bob, using the decoded
    // password.
    RunQueue();
    const auto requests = mMounts->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].share, "Media");
    EXPECT_EQ(requests[0].password, "p&w");
    EXPECT_EQ(RowOf(L"Media").mStatus, Row::kStatusMounted);
    EXPECT_THAT(Pushes(), ElementsAre(kSerial));
    // Neither the encoded nor the decoded password may appear in any trace line.
    EXPECT_TRUE(NeverTraced("p&amp;w"));
    EXPECT_TRUE(NeverTraced("p&w"));
}

TEST_F(ShareCommandsTest, AnAdministratorRenamedOnTheUnitMakesTheLoginCountAsAdministrator)
{
    ASSERT_NO_FATAL_FAILURE(Start(205));
    ASSERT_NO_FATAL_FAILURE(CacheConfiguration());
    Add(MakeRow(L"Docs", Row::kStatusAvailable, L"", {{L"carol", L"1"}}));
    mNAS.Unit().SetAdminConfig(AdminConfig("root"));

    // The unit now names "root" while the cache still holds "Admin", so the name counts as
    // changed.
    EXPECT_TRUE(mServices.IsAdminNameChanged(mNAS.Device()));
    // The cache itself is not changed by the look.
    EXPECT_EQ(MNASShareManager::getMNASConfig(kSerial).getAdminName(), L"Admin");

    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogin, Login("bob", "pw")), 0u);
    ASSERT_EQ(Queue().size(), 1u);
    // The queued login is marked as administrator. Docs, open only to carol, stays available to
    // bob instead of getting the no-access status of the earlier login test.
    EXPECT_TRUE(Queue()[0].mIsAdmin);
    EXPECT_EQ(RowOf(L"Docs").mStatus, Row::kStatusAvailable);

    mNAS.Unit().SetAdminConfig(AdminConfig("Admin"));
    EXPECT_FALSE(mServices.IsAdminNameChanged(mNAS.Device()));
}

TEST_F(ShareCommandsTest, ALoginTextWithoutAPasswordFailsAfterTheUnitWasUnmounted)
{
    ASSERT_NO_FATAL_FAILURE(Start(206));
    StoreLogin(L"carol", L"old");
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    // The login text has no Password element, so the login fails with 25. The unmount has already
    // run, the stored login stays carol's and nothing is queued.
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogin,
                       "<TWXNasMovraLoginLogout><UserName>bob</UserName></TWXNasMovraLoginLogout>"),
              25u);
    EXPECT_TRUE(Traced("MNASShareManager::MNASUserLogin - Unable to parse username and password."));
    EXPECT_TRUE(Traced("ESANASDevice::DeviceLogin - User login failed"));
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    EXPECT_EQ(StoredLogin().first, L"carol");
    EXPECT_THAT(Queue(), IsEmpty());

    // A share that will not unmount fails the login before the text is read.
    AddMounted(MakeRow(L"Photos", Row::kStatusMounted));
    mMounts->FailUnmountOf(Narrow(DefaultMountPoint(L"Photos")), EBUSY);
    // A share that stays mounted fails the login, and the stored login is still carol's.
    EXPECT_FALSE(MNASShareManager::MNASUserLogin(kSerial, Login("bob", "pw"), false));
    EXPECT_EQ(StoredLogin().first, L"carol");
}

TEST_F(ShareCommandsTest, ALogoutKeepsTheLoginUntilEveryShareIsUnmountedThenTheGuestMounts)
{
    ASSERT_NO_FATAL_FAILURE(Start(207));
    StoreLogin(L"bob", L"pw");
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    // Photos is open to bob and to Everyone. After the logout, this access decides the guest's
    // status for Photos.
    AddMounted(MakeRow(L"Photos", Row::kStatusMounted, L"", {{L"bob", L"1"}, {L"Everyone", L"1"}}));
    Add(MakeRow(L"Docs", Row::kStatusAvailable));
    // Another console user's share of the unit is none of this logout's.
    Row carols = MakeRow(L"Media", Row::kStatusMounted, L"/Volumes/MovraHolt/DX0000001A00001/9/Media");
    carols.mConsoleUser = L"carol";
    Add(carols);
    mMounts->FailUnmountOf(Narrow(DefaultMountPoint(L"Photos")), EBUSY);

    // Photos will not let go, so the logout gives 25 after trying both of bob's mounts in row
    // order. Photos stays mounted, the login stays bob's and no guest login is queued.
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogout), 25u);
    EXPECT_THAT(mMounts->Unmounts(),
                ElementsAre(Narrow(DefaultMountPoint(L"Media")), Narrow(DefaultMountPoint(L"Photos"))));
    EXPECT_THAT(Statuses(),
                ElementsAre(Pair(L"Media", 1u), Pair(L"Photos", 3u), Pair(L"Docs", 1u), Pair(L"Media", 3u)));
    EXPECT_EQ(StoredLogin().first, L"bob");
    EXPECT_THAT(Queue(), IsEmpty());

    // The share lets go now.
    auto freeMounts = std::make_shared<nastest::ScriptedShareMounts>();
    freeMounts->AddMounted({Narrow(DefaultMountPoint(L"Photos")), "//holt1/Photos", "cifs"});
    platform::InstallShareMounts(freeMounts);
    mMounts = freeMounts;
    EXPECT_EQ(Dispatch(TMCmd::eCmdDeviceLogout), 0u);
    // Media is already down, so only Photos reaches the unmount tool.
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Photos"))));
    // The guest's statuses: Photos is open to everyone.
    EXPECT_THAT(Statuses(),
                ElementsAre(Pair(L"Media", 5u), Pair(L"Photos", 1u), Pair(L"Docs", 5u), Pair(L"Media", 3u)));
    // The guest login is Everyone with an empty password. It is queued to mount with "*".
    EXPECT_EQ(StoredLogin(), std::make_pair(std::wstring(L"Everyone"), std::wstring()));
    EXPECT_THAT(Queue(), ElementsAre(Transaction(L"alice", kSerial, L"Everyone", L"", L"*",
                                                 Transaction::kLoginAndMount)));
}

// ---------------------------------------------------------------- the whole unit

TEST_F(ShareCommandsTest, UnmountAllUnmountsEveryConsoleUsersSharesAndKeepsTheRows)
{
    ASSERT_NO_FATAL_FAILURE(Start(208));
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    Row carols = MakeRow(L"Media", Row::kStatusMounted, L"/Volumes/MovraHolt/DX0000001A00001/9/Media");
    carols.mConsoleUser = L"carol";
    // Carol's share is put in the tool's table at her own point, so that the tool has a mount
    // there to take down.
    mMounts->AddMounted({Narrow(carols.mMountPoint), "//holt1/Media", "cifs"});
    Add(carols);
    AddMounted(MakeRow(L"Photos", Row::kStatusMounted));
    mMounts->FailUnmountOf(Narrow(DefaultMountPoint(L"Photos")), EBUSY);

    // The busy Photos makes the code 11. All three shares are still tried, and only Photos stays
    // in the mount table.
    EXPECT_EQ(mServices.UnmountAll(kSerial).GetCode(), 11u);
    EXPECT_EQ(mMounts->Unmounts().size(), 3u);
    EXPECT_THAT(MountTable(), ElementsAre(Narrow(DefaultMountPoint(L"Photos"))));
    // The re-check of a later status document mounts them again.
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 3u), Pair(L"Media", 3u), Pair(L"Photos", 3u)));
    // The rows are kept with their mount points, so that a later status document can mount them
    // again.
    EXPECT_EQ(RowOf(L"Media").mMountPoint, DefaultMountPoint(L"Media"));

    auto freeMounts = std::make_shared<nastest::ScriptedShareMounts>();
    platform::InstallShareMounts(freeMounts);
    mMounts = freeMounts;
    // With a tool that refuses nothing, the same call gives 0.
    EXPECT_EQ(mServices.UnmountAll(kSerial).GetCode(), 0u);
}

TEST_F(ShareCommandsTest, AResetUnmountsTheUnitAndForgetsEverySettingOfItsDiskPack)
{
    ASSERT_NO_FATAL_FAILURE(Start(209));
    AddUnit(ShareWorld::kOtherSerial, ShareWorld::kOtherDiskPack, L"holt2");
    StoreLogin(L"bob", L"pw");
    StoreMountPoint(L"bob", L"Media", L"*");
    StoreLogin(L"dave", L"pw", ShareWorld::kOtherSerial);
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    const auto keys = SettingKeys();
    // The stored settings for this unit give exactly two keys with "_DP1_": bob's login and bob's
    // mount point.
    ASSERT_EQ(std::count_if(keys.begin(), keys.end(),
                            [](const std::string& key) { return key.find("_DP1_") != std::string::npos; }),
              2);

    EXPECT_EQ(Dispatch(TMCmd::eCmdReset), 0u);
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    for (const std::string& key : SettingKeys())
        EXPECT_EQ(key.find("DP1"), std::string::npos) << key;
    // The other unit's settings survive the reset.
    EXPECT_EQ(StoredLogin(ShareWorld::kOtherSerial).first, L"dave");
}

TEST_F(ShareCommandsTest, ADeviceThatEndsReleasesItsUnitThroughTheWorker)
{
    ASSERT_NO_FATAL_FAILURE(Start(210));
    AddUnit(ShareWorld::kOtherSerial, ShareWorld::kOtherDiskPack, L"holt2");
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    Add(MakeRow(L"Media", Row::kStatusAvailable, L"", {{L"bob", L"1"}}, ShareWorld::kOtherSerial));

    // Ending the device only queues a released transaction with an empty login. The unit's row
    // stays until the worker runs.
    mNAS.Device()->TerminatePolling();
    EXPECT_TRUE(Traced("MNASShareManager::ReleaseNASDevice - ESA " + Narrow(mNAS.Device()->getESAID())));
    EXPECT_THAT(Queue(), ElementsAre(Transaction(L"alice", kSerial, L"", L"", L"*", Transaction::kReleased)));
    // Nothing is let go before the worker runs it.
    EXPECT_EQ(Statuses().size(), 1u);

    RunQueue();
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    EXPECT_THAT(Statuses(), IsEmpty());
    // After the worker runs, only this unit's rows are gone and the other unit keeps its row. The
    // unit's name is cleared as well.
    EXPECT_EQ(Statuses(ShareWorld::kOtherSerial).size(), 1u);
    EXPECT_EQ(MNASShareManager::getMNASName(kSerial), L"");
}

}  // namespace
