// Running one queued share transaction on the share worker. Each type finds
// its rows again in a copy of the registry taken under gShareMapCS (the
// registry may have changed since the transaction was queued), mounts and
// unmounts the copies with no lock held, and writes each changed copy back
// with updateShareInfoStatus. The rows are matched with the wildcard tests:
// "*" in the transaction matches every console user, NAS user or share.
#include "TransportManager/dll/nas/MNASShareMapTransaction.h"

#include <vector>

#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "TransportManager/dll/nas/MNASSharePush.h"
#include "shared/UTrace.h"
#include "shared/util.h"

namespace {

using Row = MNASShareMapInfo;
using Transaction = MNASShareMapTransaction;
using Preferences = MNASSharePreferenceHelper;

std::vector<Row> CopyRegistry()
{
    UThread::Locker lock(MNASShareManager::gShareMapCS);
    return MNASShareManager::mShareMap;
}

// The row belongs to the transaction's unit, share and console user.
bool OfUnitShareAndUser(const Row& row, const Transaction& transaction)
{
    return row.isSerialNumber(transaction.mSerialNumber) && row.isShareName(transaction.mShareName) &&
           row.isConsoleUser(transaction.mConsoleUser);
}

// The NAS user of the stored login; the password goes to password.
std::wstring StoredUser(const Transaction& transaction, std::wstring& password)
{
    std::wstring user;
    Preferences::GetMNASUsernameAndPassword(transaction.mConsoleUser, transaction.mSerialNumber, user, password);
    return user;
}

// A share deleted on the unit: its rows go, a row that was mounted is
// unmounted first, and so does each deleted row's stored mount point.
void ShareDeleted(const Transaction& transaction)
{
    for (Row& row : CopyRegistry()) {
        if (!row.isSerialNumber(transaction.mSerialNumber) || !row.isConsoleUser(transaction.mConsoleUser) ||
            !row.isShareName(transaction.mShareName))
            continue;
        // A row of the share that another console user still has mounted is
        // as gone as the one marked: its mount would outlive every row.
        if (row.mStatus == Row::kStatusDeletedWhileMounted || row.mStatus == Row::kStatusMounted)
            row.UnmapShare();
        MNASShareManager::updateShareInfoStatus(row, Row::kStatusDeleted);
    }
    UThread::Locker lock(MNASShareManager::gShareMapCS);
    std::vector<Row>& registry = MNASShareManager::mShareMap;
    for (size_t index = registry.size(); index-- > 0;) {
        const Row& row = registry[index];
        if (row.mStatus != Row::kStatusDeleted)
            continue;
        // Rows of any unit may be waiting here: each is keyed by its own unit.
        Preferences::RemoveShareMap(row.mConsoleUser, row.mSerialNumber, row.mMNASUsername, row.mShareName);
        registry.erase(registry.begin() + static_cast<std::ptrdiff_t>(index));
    }
}

// A NAS user deleted on the unit, or one that lost access to a share: its
// mounted shares are unmounted and the rows get the guest's status. Unless
// keepMountPoint, the share is not mounted again for that user either.
void UserDeleted(const Transaction& transaction, bool keepMountPoint)
{
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    std::vector<Row> rows;
    {
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        for (const Row& row : MNASShareManager::mShareMap)
            if (OfUnitShareAndUser(row, transaction) && row.isMNASUsername(transaction.mMNASUsername) &&
                row.mStatus == Row::kStatusMounted)
                rows.push_back(row);
    }
    for (Row& row : rows) {
        if (row.UnmapShare())
            UTrace::TraceError("MNASShareMapTransaction::execute (UserDeleted) - UnmapShare failed with error %d", 1);
        row.setShareStatusForUserLogin(consoleUser, MNASShareManager::kGuestUser);
        MNASShareManager::updateShareInfoStatus(row, row.mStatus);
        if (!keepMountPoint) {
            row.mMountPoint.clear();
            Preferences::SetShareMap(consoleUser, transaction.mSerialNumber, transaction.mMNASUsername, row.mShareName,
                                     row.mMountPoint);
        }
    }
}

void UnmountUnit(const Transaction& transaction)
{
    for (Row& row : CopyRegistry()) {
        if (!row.isSerialNumber(transaction.mSerialNumber))
            continue;
        row.UnmapShare();
        row.mMountPoint.clear();
        MNASShareManager::updateShareInfoStatus(row, Row::kStatusAvailable);
    }
}

// Mounts the rows that want a mount, as long as the stored login is the one
// the transaction was queued for; factory is the first login of a console
// user to a unit with factory settings, which mounts every share it can.
void LoginAndMount(const Transaction& transaction, bool factory)
{
    std::wstring password;
    if (StoredUser(transaction, password) != transaction.mMNASUsername) {
        UTrace::TraceSimple(L"MNASShareMapTransaction::execute - Logged in user changed for %ls",
                            transaction.mSerialNumber.c_str());
        return;
    }
    for (Row& row : CopyRegistry()) {
        if (!OfUnitShareAndUser(row, transaction) || row.mStatus == Row::kStatusMounted)
            continue;
        if (StoredUser(transaction, password) != transaction.mMNASUsername) {
            UTrace::TraceSimple(L"MNASShareMapTransaction::execute - Logged in user changed during login for %ls",
                                transaction.mSerialNumber.c_str());
            break;
        }
        if (factory && row.mMountPoint.empty()) {
            row.mStatus = Row::kStatusMountWanted;
            row.mMountPoint = MNASShareManager::kWildcard;
        }
        if (row.mStatus != Row::kStatusMountWanted)
            continue;
        if (row.MapShareForMUserWithPassword(transaction.mMNASUsername, password, transaction.mIsAdmin) != Row::kMapOK)
            // A mount that failed once its folders were prepared leaves no
            // mount point: the share is not tried again at the next login.
            Preferences::SetShareMap(transaction.mConsoleUser, transaction.mSerialNumber, transaction.mMNASUsername,
                                     row.mShareName, row.mMountPoint);
        MNASShareManager::updateShareInfoStatus(row, row.mStatus);
    }
    MNASSharePush::Request(transaction.mSerialNumber);
}

void UnmountMatching(const Transaction& transaction)
{
    for (Row& row : CopyRegistry()) {
        if (!OfUnitShareAndUser(row, transaction) || !row.isMNASUsername(transaction.mMNASUsername))
            continue;
        row.UnmapShare();
        MNASShareManager::updateShareInfoStatus(row, row.mStatus);
    }
    MNASSharePush::Request(transaction.mSerialNumber);
}

// The unit leaves share management: the next status document registers it
// anew. Each table's lock is released before the next one is taken.
void Released(const Transaction& transaction)
{
    const std::wstring& serialNumber = transaction.mSerialNumber;
    (void)MNASShareManager::UnmountAll(serialNumber);
    {
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        std::vector<Row>& registry = MNASShareManager::mShareMap;
        for (size_t index = registry.size(); index-- > 0;)
            if (registry[index].mSerialNumber == serialNumber)
                registry.erase(registry.begin() + static_cast<std::ptrdiff_t>(index));
    }
    {
        UThread::Locker lock(MNASShareManager::gSerialToNameMapCS);
        MNASShareManager::gSerialToNameMap.erase(serialNumber);
    }
    MNASDiskPackIDMap::Erase(serialNumber);
    {
        UThread::Locker lock(MNASShareManager::gMNASConfigCS);
        MNASShareManager::mMNASConfig.erase(serialNumber);
    }
}

// Mounts again the rows that count as mounted but whose mount has gone; a
// mount that fails changes nothing, so the next status document tries again.
void RecheckMounts(const Transaction& transaction)
{
    std::wstring password;
    StoredUser(transaction, password);
    for (Row& row : CopyRegistry()) {
        if (!OfUnitShareAndUser(row, transaction) || row.mStatus != Row::kStatusMounted ||
            MNASShareMapInfo::isMounted(row.mMountPoint))
            continue;
        if (row.MapShareForMUserWithPassword(transaction.mMNASUsername, password, false) != Row::kMapOK)
            continue;
        Preferences::SetShareMap(transaction.mConsoleUser, transaction.mSerialNumber, transaction.mMNASUsername,
                                 row.mShareName, row.mMountPoint);
        MNASShareManager::updateShareInfoStatus(row, row.mStatus);
    }
}

}  // namespace

void MNASShareMapTransaction::execute()
{
    UTrace::TraceSimple("MNASShareMapTransaction::execute() - TransactionType = %d", static_cast<int>(mType));
    switch (mType) {
    case kShareDeleted:
        ShareDeleted(*this);
        break;
    case kUserDeleted:
        UserDeleted(*this, false);
        break;
    case kUserRejected:
        UserDeleted(*this, true);
        break;
    case kUnmountUnit:
        UnmountUnit(*this);
        break;
    case kLoginAndMount:
        LoginAndMount(*this, false);
        break;
    case kFactoryLoginAndMount:
        LoginAndMount(*this, true);
        break;
    case kUnmountMatching:
        UnmountMatching(*this);
        break;
    case kReleased:
        Released(*this);
        RecheckMounts(*this);
        break;
    case kRecheckMounts:
        RecheckMounts(*this);
        break;
    default:
        UTrace::TraceError("MNASShareManager::WorkerThread::execute - Invalid transaction code %d",
                           static_cast<int>(mType));
        break;
    }
}
