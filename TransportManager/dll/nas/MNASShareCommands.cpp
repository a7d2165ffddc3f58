// The share commands that NAS devices run for the dashboard (mount and
// unmount one share, log a NAS user in and out, unmount a unit's shares,
// forget a unit's settings, let a unit go) and the share worker that runs the
// queued transactions.
//
// The commands work on copies of registry rows taken under gShareMapCS and
// write them back with updateShareInfoStatus: no registry lock is held while
// a share is mounted or unmounted. The one nesting is MountUserShares, which
// reads stored mount points (and with them the disk-pack table) while it
// holds the registry lock: the registry lock always comes first.
#include <vector>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "TransportManager/dll/nas/MNASSharePush.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

using Row = MNASShareMapInfo;
using Preferences = MNASSharePreferenceHelper;

using StoredLogin = MNASShareManager::StoredLogin;

// What a command on one share starts from: the console user, the stored
// login and a copy of the first row of the unit (any console user) for the
// share; the names are compared as they stand, so "*" names no share.
struct ShareCommand {
    ShareCommand(ESANASDevice* device, const std::wstring& share)
        : consoleUser(TransportManagerCommon::GetConsoleUser()),
          serialNumber(device->getSerialNumber()),
          login(MNASShareManager::ReadStoredLogin(consoleUser, serialNumber))
    {
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        for (const Row& entry : MNASShareManager::mShareMap) {
            if (entry.mSerialNumber == serialNumber && entry.mShareName == share) {
                row = entry;
                found = true;
                return;
            }
        }
    }

    const std::wstring consoleUser;
    const std::wstring serialNumber;
    const StoredLogin login;
    bool found = false;
    Row row;
};

// Copies of the mounted rows of the unit; of one console user unless the
// console user is null.
std::vector<Row> MountedRows(const std::wstring& serialNumber, const std::wstring* consoleUser)
{
    std::vector<Row> rows;
    UThread::Locker lock(MNASShareManager::gShareMapCS);
    for (const Row& entry : MNASShareManager::mShareMap) {
        if (entry.mSerialNumber == serialNumber && (!consoleUser || entry.mConsoleUser == *consoleUser) &&
            entry.mStatus == Row::kStatusMounted)
            rows.push_back(entry);
    }
    return rows;
}

// A row mounted by a command: the registry, the stored mount point and the
// clients hear of it.
void RecordMount(const Row& row, const std::wstring& consoleUser, const std::wstring& nasUser)
{
    MNASShareManager::updateShareInfoStatus(row, row.mStatus);
    Preferences::SetShareMap(consoleUser, row.mSerialNumber, nasUser, row.mShareName, row.mMountPoint);
    MNASSharePush::Request(row.mSerialNumber);
}

// The text between the start tag of the element and the next "<"; false when
// the tag is missing or nothing ends the text.
bool ElementText(const std::string& xml, const std::string& element, std::string& text)
{
    const std::string tag = "<" + element + ">";
    const size_t start = xml.find(tag);
    if (start == std::string::npos)
        return false;
    const size_t from = start + tag.size();
    const size_t end = xml.find('<', from);
    if (end == std::string::npos)
        return false;
    text = xml.substr(from, end - from);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- mounting one share

bool MNASShareManager::MountShare(ESANASDevice* device, const std::wstring& share, const std::wstring& mountPath,
                                  uint32_t& code)
{
    if (mountPath.empty() || mountPath == kWildcard)
        return MountShare(device, share, code);
    ShareCommand command(device, share);
    code = command.found ? 0 : 1;
    if (!command.found || command.row.mStatus == Row::kStatusMounted)
        return false;
    Row& row = command.row;
    row.mMountPoint = mountPath;
    code = row.MapShareForMUserWithPassword(command.login.user, command.login.password, false);
    if (code != Row::kMapOK)
        return false;
    RecordMount(row, command.consoleUser, command.login.user);
    return true;
}

bool MNASShareManager::MountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code)
{
    ShareCommand command(device, share);
    code = command.found ? 0 : 1;
    if (!command.found)
        return false;
    Row& row = command.row;
    const StoredLogin& login = command.login;
    if (row.mStatus != Row::kStatusAvailable) {
        UTrace::TraceError(L"MNASShareManager::MountShare - Share %ls is not available for mounting.", share.c_str());
        return false;
    }
    bool mounted = false;
    if (!row.mMountPoint.empty()) {
        code = row.MapShareForMUserWithPassword(login.user, login.password, false);
        mounted = code == Row::kMapOK;
    }
    if (!mounted) {
        // The share's own place under the mount root.
        row.mMountPoint = kWildcard;
        code = row.MapShareForMUserWithPassword(login.user, login.password, false);
    }
    if (code != Row::kMapOK)
        return false;
    RecordMount(row, command.consoleUser, login.user);
    return true;
}

bool MNASShareManager::UnmountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code)
{
    ShareCommand command(device, share);
    code = 0;
    Row& row = command.row;
    if (!command.found || row.mStatus != Row::kStatusMounted)
        return false;
    code = row.UnmapShare() ? 1 : 0;
    if (code != 0)
        return false;
    updateShareInfoStatus(row, row.mStatus);
    Preferences::SetShareMap(command.consoleUser, command.serialNumber, command.login.user, share, row.mMountPoint);
    MNASSharePush::Request(command.serialNumber);
    return true;
}

// ---------------------------------------------------------------- logins

bool MNASShareManager::MNASUserLogin(ESANASDevice* device, const std::string& login, bool isAdmin)
{
    return MNASUserLogin(device->getSerialNumber(), login, isAdmin);
}

bool MNASShareManager::MNASUserLogin(const std::wstring& serialNumber, const std::string& login, bool isAdmin)
{
    if (!UnmountAll(serialNumber).IsSuccess())
        return false;
    std::string user;
    std::string password;
    if (!ElementText(login, "UserName", user) || !ElementText(login, "Password", password)) {
        UTrace::TraceError("MNASShareManager::MNASUserLogin - Unable to parse username and password.");
        return false;
    }
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    const std::wstring nasUser = toWideString(user);
    const std::wstring nasPassword = toWideString(password);
    Preferences::SetMNASUsernameAndPassword(consoleUser, serialNumber, nasUser, nasPassword);
    const MNASConfiguration config = getMNASConfig(serialNumber);
    MountUserShares(consoleUser, serialNumber, nasUser, nasPassword, isAdmin || config.isAdmin(nasUser));
    return true;
}

bool MNASShareManager::MountUserShares(const std::wstring& consoleUser, const std::wstring& serialNumber,
                                       const std::wstring& nasUser, const std::wstring& password, bool isAdmin)
{
    {
        UThread::Locker lock(gShareMapCS);
        for (Row& row : mShareMap) {
            if (row.mSerialNumber != serialNumber || row.mConsoleUser != consoleUser)
                continue;
            Preferences::GetShareMap(consoleUser, serialNumber, nasUser, row.mShareName, row.mMountPoint);
            row.setShareStatusForUserLogin(consoleUser, isAdmin ? std::wstring(kWildcard) : nasUser);
        }
    }
    MNASShareMapTransaction transaction(consoleUser, serialNumber, nasUser, password, kWildcard,
                                        MNASShareMapTransaction::kLoginAndMount);
    transaction.mIsAdmin = isAdmin;
    QueueTransaction(transaction);
    return true;
}

TWXError MNASShareManager::MNASUserLogout(ESANASDevice* device)
{
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    const std::wstring serialNumber = device->getSerialNumber();
    bool allUnmounted = true;
    for (Row& row : MountedRows(serialNumber, &consoleUser)) {
        if (row.UnmapShare()) {
            allUnmounted = false;
            continue;
        }
        updateShareInfoStatus(row, Row::kStatusAvailable);
    }
    if (!allUnmounted)
        return TWXError(kTWXLogoutUnMountFailed);
    {
        UThread::Locker lock(gShareMapCS);
        for (Row& row : mShareMap)
            if (row.mSerialNumber == serialNumber && row.mConsoleUser == consoleUser)
                row.mStatus = Row::kStatusGuestNoAccess;
    }
    Preferences::SetMNASUsernameAndPassword(consoleUser, serialNumber, kGuestUser, std::wstring());
    MountUserShares(consoleUser, serialNumber, kGuestUser, std::wstring(), false);
    return TWXError(kTWXSuccess);
}

// ---------------------------------------------------------------- the whole unit

TWXError MNASShareManager::UnmountAll(const std::wstring& serialNumber)
{
    // The rows stay as they are: the re-check of a later status document
    // mounts them again once the unit answers.
    bool allUnmounted = true;
    for (Row& row : MountedRows(serialNumber, nullptr))
        if (row.UnmapShare())
            allUnmounted = false;
    return TWXError(allUnmounted ? kTWXSuccess : kTWXUnmountFailed);
}

bool MNASShareManager::ClearAll(ESANASDevice* device)
{
    const std::wstring serialNumber = device->getSerialNumber();
    (void)UnmountAll(serialNumber);
    const std::wstring diskPackID = getDiskPackID(serialNumber);
    if (!diskPackID.empty())
        Preferences::ClearPreferenceForMovra(diskPackID);
    return true;
}

void MNASShareManager::ReleaseNASDevice(ESANASDevice* device)
{
    UTrace::TraceSimple(L"MNASShareManager::ReleaseNASDevice - ESA %ls", device->getESAID().c_str());
    QueueTransaction(MNASShareMapTransaction(TransportManagerCommon::GetConsoleUser(), device->getSerialNumber(),
                                             std::wstring(), std::wstring(), kWildcard,
                                             MNASShareMapTransaction::kReleased));
}

// ---------------------------------------------------------------- the worker

MNASShareManager::WorkerThread::~WorkerThread()
{
    UThread::StUnkillable unkillable;
    EndThread(2000);
}

unsigned MNASShareManager::WorkerThread::HandleTimeoutEvent()
{
    // Transactions queued while one runs are taken in the same pass.
    while (!IsAborted()) {
        MNASShareMapTransaction transaction;
        {
            UThread::Locker lock(gShareMapTransactionQueueCS);
            if (gShareMapTransactionQueue.empty())
                break;
            transaction = gShareMapTransactionQueue.front();
            gShareMapTransactionQueue.erase(gShareMapTransactionQueue.begin());
        }
        UTrace::TraceSimple("MNASShareManager::WorkerThread::HandleTimeoutEvent - Processing a transaction");
        transaction.execute();
    }
    // The period the worker was started with.
    return GetTimeout();
}

void MNASShareManager::Shutdown()
{
    if (!mWorkerThread)
        return;
    mWorkerThread->EndThread(2000);
    delete mWorkerThread;
    mWorkerThread = nullptr;
}

void MNASShareManager::Cleanup() {}
