/*
 * Fakes the surroundings of the share manager for its tests. ScriptedShareMounts adds to the fake
 * mount tool a gate that parks mounts until released, and unmount failures tied to chosen mount
 * points. ShareWorld's constructor clears the manager's static tables, swaps in its own preference
 * store, console user source, mount tool, zero settle time and push observer, saving what it
 * replaced, and registers the test unit; the destructor restores them and clears the tables again.
 * The remaining helpers add rows, read back rows, statuses, the queue and stored preferences, and
 * run the queue once on the calling thread.
 */
#include "shareworld_support.h"

#include <cerrno>
#include <chrono>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "TransportManager/dll/nas/MNASSharePush.h"
#include "shared/StringConversions.h"
#include "shared/util.h"

namespace nastest {

using Helper = MNASSharePreferenceHelper;

// ---------------------------------------------------------------- the mount tool

int ScriptedShareMounts::Mount(const platform::ShareMountRequest& request)
{
    {
        // The waiting count and the notify let WaitForHeldMount see a mount parked here; the lock
        // is dropped before the real mount, so holding blocks only the entry.
        std::unique_lock<std::mutex> lock(mHoldLock);
        ++mWaiting;
        mHoldChanged.notify_all();
        mHoldChanged.wait(lock, [this] { return !mHolding; });
        --mWaiting;
    }
    return FakeShareMounts::Mount(request);
}

int ScriptedShareMounts::Unmount(const std::string& mountPoint)
{
    // Held throughout, so that no other unmount meets the failing result.
    std::lock_guard<std::mutex> lock(mFailLock);
    for (const auto& failing : mFailing)
        if (failing.first == mountPoint) {
            // The failing result is set for this one call and put back to success at once.
            FakeShareMounts::SetUnmountResult(failing.second);
            const int result = FakeShareMounts::Unmount(mountPoint);
            FakeShareMounts::SetUnmountResult(0);
            return result;
        }
    // Points not named get the base tool's usual result.
    return FakeShareMounts::Unmount(mountPoint);
}

void ScriptedShareMounts::Hold()
{
    std::lock_guard<std::mutex> lock(mHoldLock);
    // Only mounts that reach the gate while this is set are parked.
    mHolding = true;
}

void ScriptedShareMounts::Release()
{
    std::lock_guard<std::mutex> lock(mHoldLock);
    mHolding = false;
    // Wakes every parked mount.
    mHoldChanged.notify_all();
}

bool ScriptedShareMounts::WaitForHeldMount(unsigned milliseconds)
{
    std::unique_lock<std::mutex> lock(mHoldLock);
    // True as soon as one mount is parked; false if none arrives within the time.
    return mHoldChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return mWaiting > 0; });
}

void ScriptedShareMounts::FailUnmountOf(const std::string& mountPoint, int error)
{
    std::lock_guard<std::mutex> lock(mFailLock);
    // When a point is named more than once, its first entry is the one used.
    mFailing.emplace_back(mountPoint, error);
}

// ---------------------------------------------------------------- the world

ShareWorld::ShareWorld()
{
    // Cleared before anything else, so tables left by an earlier test cannot leak into this one.
    ClearTables();
    // Each replaced global is kept so the destructor can put it back.
    mPreviousStore = TMPrefs::SetStore(mStore);
    mPreviousConsole = TransportManagerCommon::SetConsoleUserSource(mConsole);
    mPreviousMounts = platform::InstallShareMounts(mMounts);
    mPreviousSettle = MNASShareMapInfo::UnmountSettleTime();
    // Zero, so unmounts in the tests do not wait to settle.
    MNASShareMapInfo::UnmountSettleTime() = std::chrono::milliseconds(0);
    // Pushes can come from a worker thread, hence the lock around the list.
    MNASSharePush::SetObserver([this](const std::wstring& serial) {
        std::lock_guard<std::mutex> lock(mPushLock);
        mPushes.push_back(serial);
    });
    // alice gets her number.
    Helper::LoadQVServiceUserPreferences();
    // The test unit, kSerial, with its disk pack and host name.
    AddUnit(kSerial, kDiskPack, kHost);
}

ShareWorld::~ShareWorld()
{
    UThread::StUnkillable unkillable;
    // A mount still parked at the gate is let go before the tool is swapped back.
    mMounts->Release();
    MNASSharePush::SetObserver(nullptr);
    MNASShareMapInfo::UnmountSettleTime() = mPreviousSettle;
    platform::InstallShareMounts(mPreviousMounts);
    TransportManagerCommon::SetConsoleUserSource(mPreviousConsole);
    TMPrefs::SetStore(mPreviousStore);
    // Cleared last, so the next test starts from empty tables.
    ClearTables();
}

// Each static table is cleared under its own lock, one at a time.
void ShareWorld::ClearTables()
{
    {
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        MNASShareManager::mShareMap.clear();
    }
    {
        UThread::Locker lock(MNASShareManager::gShareMapTransactionQueueCS);
        MNASShareManager::gShareMapTransactionQueue.clear();
    }
    {
        UThread::Locker lock(MNASShareManager::gMNASConfigCS);
        MNASShareManager::mMNASConfig.clear();
    }
    {
        UThread::Locker lock(MNASShareManager::gSerialToNameMapCS);
        MNASShareManager::gSerialToNameMap.clear();
    }
    {
        UThread::Locker lock(MNASShareManager::gSerialToAddressMapCS);
        MNASShareManager::gSerialToAddressMap.clear();
    }
    MNASDiskPackIDMap::Clear();
    Helper::ForgetCachedUsers();
}

void ShareWorld::AddUnit(const std::wstring& serial, const std::wstring& diskPack, const std::wstring& host)
{
    MNASDiskPackIDMap::Set(serial, diskPack);
    MNASShareManager::setMNASName(serial, host);
    // Every unit gets the same address.
    MNASShareManager::setMNASAddress(serial, 0x7F000002);
}

MNASShareMapInfo ShareWorld::MakeRow(const std::wstring& share, uint32_t status, const std::wstring& mountPoint,
                                 std::vector<std::pair<std::wstring, std::wstring>> users, const std::wstring& serial,
                                 const std::wstring& consoleUser)
{
    MNASShareMapInfo row;
    row.mConsoleUser = consoleUser;
    row.mSerialNumber = serial;
    row.mShareName = share;
    // Rows default to NAS user bob; callers change it where a test needs another.
    row.mMNASUsername = L"bob";
    row.mMountPoint = mountPoint;
    row.mStatus = status;
    // The volume is named after the share and gets the entries in order.
    row.mVolume = MNASVolume(share);
    for (const auto& user : users)
        row.mVolume.appendUser(user.first, user.second);
    return row;
}

void ShareWorld::Add(const MNASShareMapInfo& row)
{
    UThread::Locker lock(MNASShareManager::gShareMapCS);
    MNASShareManager::mShareMap.push_back(row);
}

void ShareWorld::AddMounted(MNASShareMapInfo row)
{
    row.mStatus = MNASShareMapInfo::kStatusMounted;
    // Forced to mounted at alice's default point, with the host taken from the unit's registered
    // name.
    row.mMountPoint = DefaultMountPoint(row.mShareName, row.mSerialNumber);
    row.mHostName = MNASShareManager::getMNASName(row.mSerialNumber);
    // The matching mount-table entry, so unmounts and re-checks find the share mounted.
    mMounts->AddMounted({toNarrowString(row.mMountPoint), "//" + toNarrowString(row.mHostName) + "/" +
                                                              toNarrowString(row.mShareName),
                         "cifs"});
    Add(row);
}

std::vector<MNASShareMapInfo> ShareWorld::Rows()
{
    UThread::Locker lock(MNASShareManager::gShareMapCS);
    // A copy taken under the lock, so callers read it without holding it.
    return MNASShareManager::mShareMap;
}

MNASShareMapInfo ShareWorld::RowOf(const std::wstring& share, const std::wstring& serial)
{
    for (const MNASShareMapInfo& row : Rows())
        if (row.mShareName == share && row.mSerialNumber == serial)
            return row;
    // With no match, status 0 and every other field at its default, so an empty mount point is
    // also what a missing row shows.
    MNASShareMapInfo none;
    none.mStatus = 0;
    return none;
}

std::vector<std::pair<std::wstring, uint32_t>> ShareWorld::Statuses(const std::wstring& serial)
{
    std::vector<std::pair<std::wstring, uint32_t>> statuses;
    // In row order, filtered by unit.
    for (const MNASShareMapInfo& row : Rows())
        if (row.mSerialNumber == serial)
            statuses.emplace_back(row.mShareName, row.mStatus);
    return statuses;
}

std::vector<MNASShareMapTransaction> ShareWorld::Queue()
{
    UThread::Locker lock(MNASShareManager::gShareMapTransactionQueueCS);
    return MNASShareManager::gShareMapTransactionQueue;
}

void ShareWorld::RunQueue()
{
    MNASShareManager::WorkerThread worker;
    // One handling of the queue on the calling thread, without starting the worker's thread.
    worker.HandleTimeoutEvent();
}

void ShareWorld::StoreLogin(const std::wstring& user, const std::wstring& password, const std::wstring& serial)
{
    // Stored under console user alice.
    Helper::SetMNASUsernameAndPassword(L"alice", serial, user, password);
}

std::pair<std::wstring, std::wstring> ShareWorld::StoredLogin(const std::wstring& serial)
{
    std::wstring user, password;
    Helper::GetMNASUsernameAndPassword(L"alice", serial, user, password);
    return {user, password};
}

void ShareWorld::StoreMountPoint(const std::wstring& nasUser, const std::wstring& share,
                                 const std::wstring& mountPoint, const std::wstring& serial)
{
    Helper::SetShareMap(L"alice", serial, nasUser, share, mountPoint);
}

std::string ShareWorld::StoredMountPoint(const std::wstring& nasUser, const std::wstring& share,
                                         const std::wstring& serial)
{
    // The key joins alice's service-user number, the unit's disk pack ID, the NAS user and the
    // share, so the same user and share on two units keep separate values.
    const std::string key = "Software_Movra_TM_QVSvcUser" + toNarrowString(Helper::GetQVServiceUserID(L"alice")) +
                            "_" + toNarrowString(getDiskPackID(serial)) + "_" + toNarrowString(nasUser) + "_" +
                            toNarrowString(share);
    const auto value = mStore->Get(key);
    return value ? value->bytes : "<none>";
}

std::wstring ShareWorld::DefaultMountPoint(const std::wstring& share, const std::wstring& serial)
{
    // The point a successful mount gets: unit serial, alice's service-user number, then the share
    // name.
    return L"/Volumes/MovraHolt/" + serial + L"/" + Helper::GetQVServiceUserID(L"alice") + L"/" + share;
}

std::vector<std::string> ShareWorld::MountTable()
{
    std::vector<std::string> points;
    for (const platform::MountedShare& share : mMounts->Mounted())
        points.push_back(share.mountPoint);
    return points;
}

std::vector<std::string> ShareWorld::MountRequests()
{
    std::vector<std::string> points;
    for (const platform::ShareMountRequest& request : mMounts->Requests())
        points.push_back(request.share + " as " + request.nasUser);
    return points;
}

std::vector<std::wstring> ShareWorld::Pushes()
{
    // A copy under the lock, since pushes arrive from other threads.
    std::lock_guard<std::mutex> lock(mPushLock);
    return mPushes;
}

}  // namespace nastest
