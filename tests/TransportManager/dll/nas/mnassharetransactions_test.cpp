// The queued share work: what each transaction type does to the registry,
// the mount table and the stored mount points, the worker that runs the
// queue, and the queue that keeps one waiting re-check per login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TransportManager/dll/nas/MNASConfiguration.h"
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "shared/StringConversions.h"
#include "shareworld_support.h"
#include "tests/common/WaitUntil.h"

namespace {

using nastest::ShareWorld;
using Row = MNASShareMapInfo;
using Transaction = MNASShareMapTransaction;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using std::chrono::milliseconds;

// The unit that ShareWorld registers for every test; kOther is a second unit that only tests
// calling AddUnit register, used to show what stays with the other unit.
const std::wstring kSerial = ShareWorld::kSerial;
const std::wstring kOther = ShareWorld::kOtherSerial;

// Narrows wide mount points and share names so they compare with the fake mount tool's narrow
// strings.
std::string Narrow(const std::wstring& text) { return toNarrowString(text); }

// Each test builds a fresh ShareWorld, whose constructor clears the manager's static tables and
// installs the fakes, and whose destructor puts the previous ones back.
class ShareTransactionsTest : public ::testing::Test, public ShareWorld {
protected:
    // Goes through the manager's own queueing, so the rule that keeps one waiting re-check per
    // login applies to what the tests queue.
    static void Enqueue(const Transaction& transaction) { MNASShareManager::QueueTransaction(transaction); }
    // A row at status 3 that the mount table no longer lists.
    void AddGone(const std::wstring& share, const std::wstring& mountPoint)
    {
        // Unlike AddMounted, nothing is added to the fake mount table, so the row claims a mount
        // that a re-check will not find; the host name is filled in as AddMounted would.
        Row row = MakeRow(share, Row::kStatusMounted, mountPoint);
        row.mHostName = kHost;
        Add(row);
    }
};

// Ends the held mounts before the worker that waits in one is ended.
struct ReleaseMounts {
    // Must be declared after the worker: locals end in reverse order, so Release runs first and a
    // worker parked in Mount can return before its thread is ended or joined.
    nastest::ScriptedShareMounts& mounts;
    ~ReleaseMounts() { mounts.Release(); }
};

// ---------------------------------------------------------------- the queue and the worker

TEST_F(ShareTransactionsTest, TheWorkerRunsTheQueueInOrderAtTheStartPeriod)
{
    StoreLogin(L"bob", L"pw");
    StoreMountPoint(L"bob", L"Media", L"*");
    // Media wants a mount at the stored "*" request; the login mounts it (traced type 5) and the
    // matching unmount then takes it down (type 6).
    Add(MakeRow(L"Media", Row::kStatusMountWanted, L"*"));
    Enqueue(Transaction(L"alice", kSerial, L"bob", L"pw", L"*", Transaction::kLoginAndMount));
    Enqueue(Transaction(L"alice", kSerial, L"bob", L"", L"Media", Transaction::kUnmountMatching));

    MNASShareManager::WorkerThread worker;
    // The worker takes queued transactions on its own thread at period 20.
    ASSERT_TRUE(worker.Start(20, MNASShareManager::kWorkerThreadName));
    // Both conditions are needed: a transaction leaves the queue before it runs, so an empty queue
    // alone can come before the unmount has happened.
    ASSERT_TRUE(WaitUntil([&] { return mMounts->Unmounts().size() == 1 && Queue().empty(); }, kPatientWait));
    // Ended before the checks so nothing more is traced or changed under them.
    worker.EndThread(kPatientWait.count());

    EXPECT_THAT(MountRequests(), ElementsAre("Media as bob"));
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    EXPECT_THAT(mTrace.MessagesStartingWith("MNASShareMapTransaction::execute() - TransactionType"),
                ElementsAre("MNASShareMapTransaction::execute() - TransactionType = 5",
                            "MNASShareMapTransaction::execute() - TransactionType = 6"));
    EXPECT_EQ(mTrace.Count("MNASShareManager::WorkerThread::HandleTimeoutEvent - Processing a transaction"), 2u);
    // The worker keeps the period it was started with.
    EXPECT_EQ(worker.GetTimeout(), 20u);
    // Mounted by the login and unmounted again, Media is back at available, not at wanting a
    // mount.
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", Row::kStatusAvailable)));
}

TEST_F(ShareTransactionsTest, StatusPushedWhileTheWorkerIsMountingLeavesOneRecheckWaiting)
{
    StoreLogin(L"bob", L"pw");
    AddGone(L"Media", L"/Volumes/gone/Media");
    // Every mount from here on blocks inside the fake tool until Release.
    mMounts->Hold();
    MNASShareManager::WorkerThread worker;
    ReleaseMounts release{*mMounts};
    const Transaction recheck(L"alice", kSerial, L"bob", L"pw", L"*", Transaction::kRecheckMounts);
    Enqueue(recheck);
    ASSERT_TRUE(worker.Start(10, MNASShareManager::kWorkerThreadName));
    // Returns once the worker is parked in the mount, which means the first re-check has already
    // been taken off the queue.
    ASSERT_TRUE(mMounts->WaitForHeldMount(kPatientWait.count()));

    // The one being run is no longer waiting: the first of these waits.
    for (int frame = 0; frame < 100; ++frame)
        Enqueue(recheck);
    // Other work is queued as it comes, a re-check for another login too.
    const Transaction login(L"alice", kSerial, L"bob", L"pw", L"*", Transaction::kLoginAndMount);
    // carol's re-check counts as a different login, so it is kept beside bob's.
    const Transaction otherRecheck(L"alice", kSerial, L"carol", L"pw2", L"*", Transaction::kRecheckMounts);
    Enqueue(login);
    Enqueue(login);
    Enqueue(otherRecheck);
    // One of the hundred re-checks remains; the two identical logins are not collapsed.
    EXPECT_THAT(Queue(), ElementsAre(recheck, login, login, otherRecheck));

    mMounts->Release();
    // Draining the queue runs the waiting re-check, both logins and carol's re-check once the held
    // mount returns.
    ASSERT_TRUE(WaitUntil([&] { return Queue().empty(); }, kPatientWait));
    worker.EndThread(kPatientWait.count());
    // The share came back once; the later re-checks found it mounted.
    EXPECT_THAT(MountRequests(), ElementsAre("Media as bob"));
    // The remount uses the default point under alice's number, not the gone one.
    EXPECT_EQ(RowOf(L"Media").mMountPoint, DefaultMountPoint(L"Media"));
}

TEST_F(ShareTransactionsTest, TypesOutsideTheTableAreTracedAsInvalidAndChangeNothing)
{
    StoreLogin(L"bob", L"pw");
    Add(MakeRow(L"Media", Row::kStatusMountWanted, L"*"));
    AddMounted(MakeRow(L"Photos", Row::kStatusMounted));
    AddGone(L"Music", L"/Volumes/gone/Music");
    // Snapshot of the three rows, so the loop can be shown to change no status.
    const auto before = Statuses();
    for (uint32_t type : {0u, 3u, 11u}) {
        // Run directly, not queued, so the invalid code is reached without the worker; the trace
        // carries the number.
        Transaction(L"alice", kSerial, L"bob", L"pw", L"*", type).execute();
        EXPECT_TRUE(Traced("MNASShareManager::WorkerThread::execute - Invalid transaction code " + std::to_string(type)));
    }
    EXPECT_EQ(Statuses(), before);
    // None of the three codes reaches the mount tool or pushes the unit's shares.
    EXPECT_THAT(mMounts->Requests(), IsEmpty());
    EXPECT_THAT(mMounts->Unmounts(), IsEmpty());
    EXPECT_THAT(Pushes(), IsEmpty());
}

// ---------------------------------------------------------------- log in and mount

TEST_F(ShareTransactionsTest, ALoginMountsTheRowsThatWantAMountAndStoresWhatAFailureLeft)
{
    StoreLogin(L"bob", L"s3cr3t-pw");
    // Only Media, Docs and Music have a stored request; Photos does not want a mount and Video is
    // mounted already.
    for (const wchar_t* share : {L"Media", L"Docs", L"Music"})
        StoreMountPoint(L"bob", share, L"*");
    Add(MakeRow(L"Media", Row::kStatusMountWanted, L"*"));
    Add(MakeRow(L"Photos", Row::kStatusAvailable));
    // Docs lists only carol, so bob has no access to it: it gets no mount request and ends at
    // status 6.
    Add(MakeRow(L"Docs", Row::kStatusMountWanted, L"*", {{L"carol", L"1"}}));
    Add(MakeRow(L"Music", Row::kStatusMountWanted, L"*"));
    AddMounted(MakeRow(L"Video", Row::kStatusMounted));
    // Media mounts; every way of mounting Music fails.
    mMounts->ScriptMountResults({0, 5, 5, 5, 5});

    // Run in place; the stored login matches the transaction's bob, so the mounts go ahead.
    Transaction(L"alice", kSerial, L"bob", L"s3cr3t-pw", L"*", Transaction::kLoginAndMount).execute();

    // Results are used in request order: 0 for Media, then four failures for Music, which is asked
    // for four times before it is given up.
    EXPECT_THAT(MountRequests(), ElementsAre("Media as bob", "Music as bob", "Music as bob", "Music as bob",
                                             "Music as bob"));
    // The transaction's password is what reaches the mount tool.
    EXPECT_EQ(mMounts->Requests()[0].password, "s3cr3t-pw");
    // Music falls back to available (1) rather than staying at wanting a mount (2); Photos and
    // Video are untouched.
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 3u), Pair(L"Photos", 1u), Pair(L"Docs", 6u),
                                        Pair(L"Music", 1u), Pair(L"Video", 3u)));
    EXPECT_EQ(RowOf(L"Media").mMountPoint, DefaultMountPoint(L"Media"));
    // A mount leaves the stored request as it was; a refusal keeps it; a
    // mount that failed after its folders were made clears it.
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), "*");
    EXPECT_EQ(StoredMountPoint(L"bob", L"Docs"), "*");
    EXPECT_EQ(StoredMountPoint(L"bob", L"Music"), "");
    EXPECT_EQ(RowOf(L"Music").mMountPoint, L"");
    // One push for the unit after the pass, not one per share.
    EXPECT_THAT(Pushes(), ElementsAre(kSerial));
    // The password appears in no trace message.
    EXPECT_TRUE(NeverTraced("s3cr3t"));
}

TEST_F(ShareTransactionsTest, AFactoryLoginMountsEveryShareWithoutAMountPoint)
{
    // An ordinary login against a factory login, each on a fresh map with one Public row that has
    // no mount point and grants AllUsers.
    const struct {
        uint32_t type;
        std::vector<std::string> requests;
        uint32_t status;
    } cases[] = {
        {Transaction::kLoginAndMount, {}, Row::kStatusAvailable},
        {Transaction::kFactoryLoginAndMount, {"Public as Admin"}, Row::kStatusMounted},
    };
    StoreLogin(L"Admin", L"factory");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        {
            // Cleared per case so the second case does not see the Public row the first one left.
            UThread::Locker lock(MNASShareManager::gShareMapCS);
            MNASShareManager::mShareMap.clear();
        }
        Add(MakeRow(L"Public", Row::kStatusAvailable, L"", {{L"AllUsers", L"1"}}));
        // A fresh fake tool per case keeps the first case's requests out of the second; the
        // ShareWorld destructor still restores the tool it found at construction.
        mMounts = std::make_shared<nastest::ScriptedShareMounts>();
        platform::InstallShareMounts(mMounts);
        Transaction(L"alice", kSerial, L"Admin", L"factory", L"*", c.type).execute();
        EXPECT_EQ(MountRequests(), c.requests);
        // The ordinary login asks for nothing, since the row has no mount point, and Public stays
        // available; the factory login mounts it as Admin.
        EXPECT_EQ(RowOf(L"Public").mStatus, c.status);
    }
}

TEST_F(ShareTransactionsTest, ALoginChangedBeforeTheMountsMountsNothingAndPushesNothing)
{
    // The stored login is carol while the transaction names bob, so the transaction stops before
    // any mount.
    StoreLogin(L"carol", L"pw");
    Add(MakeRow(L"Media", Row::kStatusMountWanted, L"*"));
    Transaction(L"alice", kSerial, L"bob", L"pw", L"*", Transaction::kLoginAndMount).execute();
    EXPECT_TRUE(Traced("MNASShareMapTransaction::execute - Logged in user changed for DX0000001A00001"));
    EXPECT_THAT(mMounts->Requests(), IsEmpty());
    EXPECT_THAT(Pushes(), IsEmpty());
    // The row keeps wanting a mount, for a later login to take up.
    EXPECT_EQ(RowOf(L"Media").mStatus, Row::kStatusMountWanted);
}

TEST_F(ShareTransactionsTest, ALoginChangedDuringTheMountsStopsThemAndStillPushes)
{
    StoreLogin(L"bob", L"pw");
    Add(MakeRow(L"Media", Row::kStatusMountWanted, L"*"));
    Add(MakeRow(L"Music", Row::kStatusMountWanted, L"*"));
    // Held so the login can be caught inside its first mount.
    mMounts->Hold();
    Enqueue(Transaction(L"alice", kSerial, L"bob", L"pw", L"*", Transaction::kLoginAndMount));
    // RunQueue handles the queue once on that thread and returns, so join waits for the whole
    // transaction.
    std::jthread worker([this] { RunQueue(); });
    ReleaseMounts release{*mMounts};
    // The worker is now blocked mounting Media, the first row that wants a mount.
    ASSERT_TRUE(mMounts->WaitForHeldMount(kPatientWait.count()));
    // Changing the stored login while the mount is held is what the transaction must notice before
    // the next share.
    StoreLogin(L"carol", L"pw2");
    mMounts->Release();
    worker.join();

    EXPECT_TRUE(Traced("MNASShareMapTransaction::execute - Logged in user changed during login for DX0000001A00001"));
    EXPECT_THAT(MountRequests(), ElementsAre("Media as bob"));
    // Media, already under way, ends mounted; Music is never asked for and keeps wanting a mount.
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 3u), Pair(L"Music", 2u)));
    // The push still happens, once for the unit.
    EXPECT_THAT(Pushes(), ElementsAre(kSerial));
}

// ---------------------------------------------------------------- re-check and release

TEST_F(ShareTransactionsTest, ARecheckMountsAgainWhatHasGoneAndWritesBackOnlyOnSuccess)
{
    StoreLogin(L"bob", L"pw");
    // Media claims a mount at a point the mount table no longer lists; Photos is really mounted
    // and Docs is only available.
    AddGone(L"Media", L"/Volumes/gone/Media");
    AddMounted(MakeRow(L"Photos", Row::kStatusMounted));
    Add(MakeRow(L"Docs", Row::kStatusAvailable));
    Transaction recheck(L"alice", kSerial, L"bob", L"pw", L"*", Transaction::kRecheckMounts);

    // Every way of mounting fails: nothing changes, and the next one tries again.
    mMounts->ScriptMountResults({5, 5, 5, 5});
    // All four ways of mounting Media fail, as the request count shows.
    recheck.execute();
    EXPECT_EQ(mMounts->Requests().size(), 4u);
    // A failed re-check writes nothing back: the status, the gone point and the absent stored key
    // all stay.
    EXPECT_EQ(RowOf(L"Media").mStatus, Row::kStatusMounted);
    EXPECT_EQ(RowOf(L"Media").mMountPoint, L"/Volumes/gone/Media");
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), "<none>");

    // With no more scripted results, the next request succeeds.
    recheck.execute();
    const auto requests = mMounts->Requests();
    ASSERT_EQ(requests.size(), 5u);
    // Only Media is mounted again; Photos is in the mount table and Docs wants no mount.
    EXPECT_EQ(requests[4].share, "Media");
    EXPECT_EQ(requests[4].password, "pw");
    EXPECT_EQ(RowOf(L"Media").mMountPoint, DefaultMountPoint(L"Media"));
    // On success the new point is written back both to the row and to the store for bob's Media.
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), Narrow(DefaultMountPoint(L"Media")));
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 3u), Pair(L"Photos", 3u), Pair(L"Docs", 1u)));
    // The gone point is not unmounted; it was never in the mount table.
    EXPECT_THAT(mMounts->Unmounts(), IsEmpty());
}

TEST_F(ShareTransactionsTest, AReleaseForgetsTheUnitAndItsRecheckFindsNothing)
{
    // A second unit with a Media row of its own, so the release can be shown to touch only
    // kSerial.
    AddUnit(kOther, kOtherDiskPack, L"holt2");
    StoreLogin(L"bob", L"pw");
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    Add(MakeRow(L"Photos", Row::kStatusAvailable));
    // Same share name and user as the first unit's Media, but on kOther.
    Add(MakeRow(L"Media", Row::kStatusAvailable, L"", {{L"bob", L"1"}}, kOther));
    AddGone(L"Music", L"/Volumes/gone/Music");
    {
        // Both units get a configuration entry; only kSerial's is to be dropped.
        UThread::Locker lock(MNASShareManager::gMNASConfigCS);
        MNASShareManager::mMNASConfig[kSerial] = MNASConfiguration();
        MNASShareManager::mMNASConfig[kOther] = MNASConfiguration();
    }
    // A release carries no NAS user or password.
    Enqueue(Transaction(L"alice", kSerial, L"", L"", L"*", Transaction::kReleased));
    // RunQueue handles the queue once on this thread, with no worker thread started.
    RunQueue();

    // Only the Media that the mount table lists is unmounted; Music's gone point is not, and
    // nothing is mounted.
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    EXPECT_THAT(mMounts->Requests(), IsEmpty());
    // Every row of the released unit is gone, while the other unit's row keeps its status.
    EXPECT_THAT(Statuses(kSerial), IsEmpty());
    EXPECT_THAT(Statuses(kOther), ElementsAre(Pair(L"Media", 1u)));
    // The unit's name, disk pack and configuration entry are forgotten; the other unit's are kept.
    EXPECT_EQ(MNASShareManager::getMNASName(kSerial), L"");
    EXPECT_EQ(MNASShareManager::getMNASName(kOther), L"holt2");
    EXPECT_EQ(getDiskPackID(kSerial), L"");
    EXPECT_EQ(getDiskPackID(kOther), kOtherDiskPack);
    UThread::Locker lock(MNASShareManager::gMNASConfigCS);
    EXPECT_EQ(MNASShareManager::mMNASConfig.count(kSerial), 0u);
    EXPECT_EQ(MNASShareManager::mMNASConfig.count(kOther), 1u);
}

// ---------------------------------------------------------------- deleted shares and users

TEST_F(ShareTransactionsTest, ADeletedShareIsUnmountedAndEachDeletedRowLosesItsOwnMountPoint)
{
    // kOther's disk pack gives the Old row's stored key a unit of its own.
    AddUnit(kOther, kOtherDiskPack, L"holt2");
    // Deleted while alice had it mounted; carol has it mounted as well.
    Row media = MakeRow(L"Media", Row::kStatusDeletedWhileMounted, DefaultMountPoint(L"Media"));
    mMounts->AddMounted({Narrow(media.mMountPoint), "//holt1/Media", "cifs"});
    Add(media);
    // carol's copy of the same share: same unit and share, another console user and another number
    // in its point.
    Row carols = MakeRow(L"Media", Row::kStatusMounted, L"/Volumes/MovraHolt/DX0000001A00001/7/Media");
    carols.mConsoleUser = L"carol";
    mMounts->AddMounted({Narrow(carols.mMountPoint), "//holt1/Media", "cifs"});
    Add(carols);
    Add(MakeRow(L"Photos", Row::kStatusAvailable));
    // A share of the other unit deleted earlier, whose own transaction has
    // not run yet.
    Add(MakeRow(L"Old", Row::kStatusDeleted, L"", {{L"bob", L"1"}}, kOther));
    // The same user and share name get a stored request on each unit; the keys differ by disk
    // pack.
    StoreMountPoint(L"bob", L"Media", L"*");
    StoreMountPoint(L"bob", L"Old", L"*", kOther);
    StoreMountPoint(L"bob", L"Old", L"keep");

    // Any console user and any NAS user; the share named is Media on kSerial.
    Transaction(L"*", kSerial, L"*", L"", L"Media", Transaction::kShareDeleted).execute();

    // Both mounted copies are unmounted in row order, whoever they belong to.
    EXPECT_THAT(mMounts->Unmounts(),
                ElementsAre(Narrow(media.mMountPoint), "/Volumes/MovraHolt/DX0000001A00001/7/Media"));
    EXPECT_THAT(MountTable(), IsEmpty());
    // Every Media row of the unit is dropped and only Photos remains; the other unit's
    // already-deleted Old row is dropped too.
    EXPECT_THAT(Statuses(kSerial), ElementsAre(Pair(L"Photos", 1u)));
    EXPECT_THAT(Statuses(kOther), IsEmpty());
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), "");
    // Old's own row cleared the request stored under kOther's disk pack.
    EXPECT_EQ(StoredMountPoint(L"bob", L"Old", kOther), "");
    // The other unit's row took nothing of this unit's settings.
    EXPECT_EQ(StoredMountPoint(L"bob", L"Old"), "keep");
}

class UserLosesSharesTest : public ShareTransactionsTest {
protected:
    // bob's Media and Photos are mounted (Photos will not unmount, and the
    // guest may use it); carol's Docs is mounted too.
    void Run(uint32_t type)
    {
        // Mounted at alice's default points, so each can be found in the mount table.
        AddMounted(MakeRow(L"Media", Row::kStatusMounted));
        AddMounted(MakeRow(L"Photos", Row::kStatusMounted, L"", {{L"bob", L"1"}, {L"Everyone", L"1"}}));
        Row docs = MakeRow(L"Docs", Row::kStatusMounted, L"", {{L"carol", L"1"}});
        docs.mMNASUsername = L"carol";
        AddMounted(docs);
        // Unmounting Photos fails with EBUSY, so one of bob's two shares stays mounted.
        mMounts->FailUnmountOf(Narrow(DefaultMountPoint(L"Photos")), EBUSY);
        StoreMountPoint(L"bob", L"Media", L"*");
        StoreMountPoint(L"bob", L"Photos", L"*");
        StoreMountPoint(L"carol", L"Docs", L"*");

        // Any console user, NAS user bob, any share; the type decides only what happens to bob's
        // stored requests, as the two tests show.
        Transaction(L"*", kSerial, L"bob", L"", L"*", type).execute();

        EXPECT_THAT(mMounts->Unmounts(),
                    ElementsAre(Narrow(DefaultMountPoint(L"Media")), Narrow(DefaultMountPoint(L"Photos"))));
        // The shared path traces under the UserDeleted name for both types, once, for Photos.
        EXPECT_EQ(mTrace.Count("MNASShareMapTransaction::execute (UserDeleted) - UnmapShare failed with error 1"), 1u);
        // The guest's statuses: Media for nobody, Photos still mounted and
        // wanted by the guest; carol's Docs untouched.
        EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 5u), Pair(L"Photos", 2u), Pair(L"Docs", 3u)));
        // carol's stored request is not touched by bob's loss.
        EXPECT_EQ(StoredMountPoint(L"carol", L"Docs"), "*");
    }
};

TEST_F(UserLosesSharesTest, ADeletedUsersSharesAreNotMountedAgain)
{
    Run(Transaction::kUserDeleted);
    // Cleared, so no later login mounts bob's shares again.
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), "");
    EXPECT_EQ(StoredMountPoint(L"bob", L"Photos"), "");
}

TEST_F(UserLosesSharesTest, ARejectedLoginKeepsTheStoredMountPoints)
{
    Run(Transaction::kUserRejected);
    // A rejection leaves the requests in place for a login that succeeds later.
    EXPECT_EQ(StoredMountPoint(L"bob", L"Media"), "*");
    EXPECT_EQ(StoredMountPoint(L"bob", L"Photos"), "*");
}

// ---------------------------------------------------------------- unmounting

TEST_F(ShareTransactionsTest, UnmountingMatchingRowsPushesAndUnmountingTheUnitClearsEveryRow)
{
    AddMounted(MakeRow(L"Media", Row::kStatusMounted));
    // Photos belongs to carol's NAS user, so an unmount matching bob leaves it mounted.
    Row photos = MakeRow(L"Photos", Row::kStatusMounted);
    photos.mMNASUsername = L"carol";
    AddMounted(photos);
    Add(MakeRow(L"Docs", Row::kStatusMountWanted, L"*"));

    // Matches on NAS user bob and share Media.
    Transaction(L"alice", kSerial, L"bob", L"", L"Media", Transaction::kUnmountMatching).execute();
    EXPECT_THAT(mMounts->Unmounts(), ElementsAre(Narrow(DefaultMountPoint(L"Media"))));
    // Media goes back to available; Docs, which was not mounted, keeps wanting a mount.
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 1u), Pair(L"Photos", 3u), Pair(L"Docs", 2u)));
    // One push for the unit after the change.
    EXPECT_THAT(Pushes(), ElementsAre(kSerial));

    // The unit unmount needs no user or share and ignores whose rows they are.
    Transaction(L"alice", kSerial, L"", L"", L"*", Transaction::kUnmountUnit).execute();
    EXPECT_THAT(MountTable(), IsEmpty());
    // Every row, Docs included though it only wanted a mount, ends available with no mount point.
    EXPECT_THAT(Statuses(), ElementsAre(Pair(L"Media", 1u), Pair(L"Photos", 1u), Pair(L"Docs", 1u)));
    for (const Row& row : Rows())
        EXPECT_EQ(row.mMountPoint, L"") << Narrow(row.mShareName);
}

}  // namespace
