// The share registry and the following of each NAS unit's configuration:
// every status document of a NAS unit comes through ManageNASDevice, which
// registers a unit the first time it is seen, notices changes of its shares,
// users, access rights and name, queues the share work that follows for the
// share worker, and adds the console user's NAS login and the unit's share
// rows to the document that the clients get.
//
// Locks are taken one at a time, only to copy or change entries; no device
// is asked while one is held. Where two are nested the registry's lock comes
// first, and the disk pack table's inside it.
#include <mutex>

#include "TMShared/VendorSettings.h"
#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/manager/PNPManagerInterface.h"
#include "TransportManager/dll/nas/MNASDiskPackIDMap.h"
#include "TransportManager/dll/nas/MNASESAUpdateHelper.h"
#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASShareManagerServices.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

namespace {

using Prefs = MNASSharePreferenceHelper;
using Transaction = MNASShareMapTransaction;

// Guards the making of the worker, which two poll threads may attempt at
// once. Never destroyed, as the tables.
std::mutex& WorkerMakingLock()
{
    // The mutex is heap-held and never freed, so it outlives static destruction; initialising a
    // function-local static is itself thread-safe in C++11.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

using Login = MNASShareManager::StoredLogin;

// Stores the factory administrator login as the console user's login for the
// unit and answers it.
Login StoreFactoryLogin(const std::wstring& consoleUser, const std::wstring& serial)
{
    // The answer is the factory login even when the helper keeps nothing because the console user
    // is not yet in its cache. Callers use this returned login, not a fresh read of the store.
    Login login{MNASShareManager::kFactoryAdmin, GetNASFactoryAdminPassword()};
    Prefs::SetMNASUsernameAndPassword(consoleUser, serial, login.user, login.password);
    return login;
}

// Forgets the console user's login for the unit: the guest's from now on.
Login StoreGuestLogin(const std::wstring& consoleUser, const std::wstring& serial)
{
    // An empty password goes with the guest user. Like StoreFactoryLogin, it returns the login for
    // the caller to use at once.
    Login login{MNASShareManager::kGuestUser, std::wstring()};
    Prefs::SetMNASUsernameAndPassword(consoleUser, serial, login.user, login.password);
    return login;
}

// Units of the two later models keep no application share.
bool HasAppsShare(ESANASDevice* device) { return !device->isTarrow() && !device->isQuindle(); }

// A registry row of one share for the console user's NAS login (no host
// name yet: the worker fills it in when it mounts).
MNASShareMapInfo NewRow(const std::wstring& consoleUser, const std::wstring& serial, const std::wstring& nasUser,
                        const MNASVolume& share, const std::wstring& mountPoint)
{
    // Only identity, mount point, host kind and volume are set here. Status is left for the caller
    // to work out, as MakeRow and AddMovraAppsShare do, and visibility for AddMovraAppsShare.
    MNASShareMapInfo row;
    row.mConsoleUser = consoleUser;
    row.mSerialNumber = serial;
    row.mMNASUsername = nasUser;
    row.mShareName = share.mName;
    row.mMountPoint = mountPoint;
    row.mHostKind = 1;
    row.mVolume = share;
    return row;
}

// The same with its status worked out for that login (the administrator may
// use every share).
MNASShareMapInfo MakeRow(const std::wstring& consoleUser, const std::wstring& serial, const std::wstring& nasUser,
                         const MNASVolume& share, const std::wstring& mountPoint, bool isAdmin)
{
    MNASShareMapInfo row = NewRow(consoleUser, serial, nasUser, share, mountPoint);
    // For an administrator the status is worked out against kWildcard rather than the NAS user, so
    // the share's user list need not name the administrator.
    row.setShareStatusForUserLogin(std::wstring(), isAdmin ? MNASShareManager::kWildcard : nasUser);
    return row;
}

void AppendRow(const MNASShareMapInfo& row, const std::wstring& unitName)
{
    {
        // The row is appended under gShareMapCS without looking for an existing row of the same
        // share. The trace runs after the lock is released.
        UThread::Locker lock(MNASShareManager::gShareMapCS);
        MNASShareManager::mShareMap.push_back(row);
    }
    UTrace::TraceSimple(L"MNASShareManager - Added share %ls of %ls for %ls, mount point [%ls]", row.mShareName.c_str(),
                        unitName.c_str(), row.mMNASUsername.c_str(), row.mMountPoint.c_str());
}

// Example: an old share "Public" is found in a new set listing "PUBLIC", so no deleted-share
// transaction is queued for it and no new row is made.
bool HasShare(const MNASVolumeSet& shares, const MNASVolume& share)
{
    // The set's order ignores letter case: so does this.
    return shares.count(share) != 0;
}

}  // namespace

// ---------------------------------------------------------------- status documents

bool MNASShareManager::ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out)
{
    // Without a device the document goes to the clients unchanged, and PassThrough's result is
    // returned.
    if (!device)
        return NASShareManagerServices::PassThrough(xml, out);
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    const std::wstring esaID = device->getESAID();

    uint32_t status = 0;
    // Share rows are only added for a document that is read and reports the ready status. A failed
    // read or any other status passes the document through, and nothing is registered.
    if (!MNASESAUpdateHelper::getMNASStatus(xml, status) || status != MNASESAUpdateHelper::kMNASStatusReady) {
        UTrace::TraceError(
            L"MNASShareManager::ManageNASDevice - getMNASStatus() failed. Not adding share info for ESA %ls",
            esaID.c_str());
        return NASShareManagerServices::PassThrough(xml, out);
    }
    if (consoleUser.empty()) {
        UTrace::TraceSimple(L"MNASShareManager::ManageNASDevice - console user is null. Not adding share info for ESA %ls",
                            esaID.c_str());
        // With no console user there is no login or mount point to apply. The document passes
        // through, and true is returned whatever the pass-through did.
        OverrideMNASStatus(xml, out);
        return true;
    }
    std::wstring name;
    MNASESAUpdateHelper::getSledName(xml, name);
    if (name.empty()) {
        UTrace::TraceSimple(L"MNASShareManager::ManageNASDevice - sled name is null. Not adding share info for ESA %ls",
                            esaID.c_str());
        // A document without a sled name is passed through the same way and also answers true.
        OverrideMNASStatus(xml, out);
        return true;
    }

    // The device's serial is preferred, and the document's is the fallback. The result keys
    // mMNASConfig, the disk pack table and every transaction below.
    std::wstring serial = device->getSerialNumber();
    if (serial.empty())
        MNASESAUpdateHelper::getESASerialNumber(xml, serial);
    bool known = false;
    MNASConfiguration cached;
    {
        // The cached configuration is copied out under gMNASConfigCS, so the comparisons below run
        // without the lock. The lock is taken again only for each write.
        UThread::Locker lock(gMNASConfigCS);
        const auto found = mMNASConfig.find(serial);
        if (found != mMNASConfig.end()) {
            known = true;
            cached = found->second;
        }
    }

    bool result = false;
    if (!known) {
        UTrace::TraceSimple(L"MNASShareManager::ManageNASDevice - Adding new MNAS - %ls (%ls)", name.c_str(),
                            serial.c_str());
        const MNASConfiguration config(serial, xml, name, device);
        // A configuration that does not parse registers nothing, so the unit's next status
        // document is again treated as a new unit.
        if (!config.isOK()) {
            UTrace::TraceSimple(
                L"MNASShareManager::ManageNASDevice - MNASConfiguration is not OK. Not adding share info for ESA %ls",
                esaID.c_str());
            return NASShareManagerServices::PassThrough(xml, out);
        }
        // The configuration's name replaces the sled name for the rows, traces and name table from
        // here on.
        name = config.getName();
        std::wstring diskPackID;
        MNASESAUpdateHelper::getDiskPackID(xml, diskPackID);
        // Example: for serial Q1 with no disk pack id in the document, Q1 is stored as its own
        // disk pack id, so its preferences key on "<user key>_Q1".
        if (diskPackID.empty()) {
            UTrace::TraceSimple("MNASShareManager::ManageNASDevice - DiskPackID is 0 or null.  Using serial number.");
            diskPackID = serial;
        }
        // The stored logins are keyed by the disk pack id: it goes in first.
        MNASDiskPackIDMap::Set(serial, diskPackID);
        setMNASName(serial, name);
        {
            UThread::Locker lock(gMNASConfigCS);
            // From this write on, a later status document of this unit takes the change-checking
            // branch.
            mMNASConfig[serial] = config;
        }

        Login login;
        uint32_t type = Transaction::kLoginAndMount;
        if (config.getVersion() == MNASESAUpdateHelper::kFactoryConfigVersion) {
            // IsMNASNew must run before the factory login is written, or it would always find
            // something stored. It also loads the console user into the preference cache, so the
            // store that follows is kept. The factory transaction type is chosen only for a unit
            // that had nothing stored.
            const bool isNew = Prefs::IsMNASNew(consoleUser, serial);
            login = StoreFactoryLogin(consoleUser, serial);
            if (isNew)
                type = Transaction::kFactoryLoginAndMount;
        } else {
            login = MNASShareManager::ReadStoredLogin(consoleUser, serial);
            // Any stored non-guest login is checked against the unit. A failure, including an
            // empty user or password, which authenticateUser rejects without asking, is replaced
            // by the guest login.
            if (login.user != kGuestUser && !authenticateUser(device, login.user, login.password)) {
                UTrace::TraceSimple(
                    L"MNASShareManager::ManageNASDevice - Authentication of %ls on %ls failed.  Clearing last login",
                    login.user.c_str(), serial.c_str());
                login = StoreGuestLogin(consoleUser, serial);
            }
        }
        // addMNAS rereads the stored login, so its rows are made for the factory or guest login
        // just stored. The rows exist before the transaction is queued.
        addMNAS(device, name, config);
        result = addShareInfoToESAUpdate(config, xml, out);
        // The call's result is addShareInfoToESAUpdate's; queueing the transaction does not change
        // it.
        QueueTransaction(Transaction(consoleUser, serial, login.user, login.password, kWildcard, type));
    } else {
        UTrace::TraceSimple(L"MNASShareManager::ManageNASDevice - Checking for changes to MNAS %ls (%ls)", name.c_str(),
                            serial.c_str());
        // Only a version that differs from the cached one leads to re-parsing and the
        // configuration-change checks. With equal versions, only the apps-shared flag is compared.
        const int32_t reportedVersion = MNASESAUpdateHelper::getMNASVersion(xml);
        const int32_t cachedVersion = cached.getVersion();

        if (cached.getName() != name) {
            const MNASConfiguration fresh(serial, xml, name, device);
            // Example: the cache says "Lab" and the document says "Office". If the fresh parse
            // also gives "Office", the unit is released and the document passes through. If it
            // still gives "Lab", processing goes on under "Lab".
            if (fresh.getName() != cached.getName()) {
                UTrace::TraceError(L"MNASShareManager::ManageNASDevice - Name change (%ls -> %ls) without a removal.",
                                   cached.getName().c_str(), fresh.getName().c_str());
                ReleaseNASDevice(device);
                return NASShareManagerServices::PassThrough(xml, out);
            }
            name = fresh.getName();
        }

        Login login;
        if (reportedVersion == cachedVersion) {
            const bool appsShared = MNASESAUpdateHelper::isMovraAppsShared(xml);
            if (appsShared != cached.isMovraAppsShared()) {
                {
                    // The flag is written both to the shared entry, if it still exists, and to the
                    // local copy. addShareInfoToESAUpdate below works from the local copy.
                    UThread::Locker lock(gMNASConfigCS);
                    const auto found = mMNASConfig.find(serial);
                    if (found != mMNASConfig.end())
                        found->second.setMovraAppsShared(appsShared);
                }
                cached.setMovraAppsShared(appsShared);
                // Models without an apps share have no apps row to show or hide.
                if (HasAppsShare(device))
                    EnableMovraAppsShare(consoleUser, serial, cached);
            }
            result = addShareInfoToESAUpdate(cached, xml, out);
            login = MNASShareManager::ReadStoredLogin(consoleUser, serial);
        } else {
            login = MNASShareManager::ReadStoredLogin(consoleUser, serial);
            // A stored login that no longer authenticates after a version change gets a
            // kUserRejected transaction, with its password left empty, before the guest login
            // replaces it. An empty stored user skips this check.
            if (!login.user.empty() && login.user != kGuestUser &&
                !authenticateUser(device, login.user, login.password)) {
                QueueTransaction(
                    Transaction(consoleUser, serial, login.user, std::wstring(), kWildcard, Transaction::kUserRejected));
                login = StoreGuestLogin(consoleUser, serial);
            }
            const MNASConfiguration fresh(serial, xml, name, device);
            // If the new document does not parse, the cached configuration stays and no change
            // checks run. The versions then still differ, so the next document tries again.
            if (fresh.isOK()) {
                // A unit back at the factory version gets the factory login stored, even over a
                // rejection just made.
                if (fresh.getVersion() == MNASESAUpdateHelper::kFactoryConfigVersion)
                    login = StoreFactoryLogin(consoleUser, serial);
                {
                    UThread::Locker lock(gMNASConfigCS);
                    // mMNASConfig must hold the fresh configuration before ProcessConfigChange.
                    // CheckForAndRemoveDeletedUserAccess asks getMNASConfig(serial), not its
                    // argument, whether the login is an administrator.
                    mMNASConfig[serial] = fresh;
                }
                ProcessConfigChange(cached, fresh);
                if (HasAppsShare(device))
                    EnableMovraAppsShare(consoleUser, serial, fresh);
                result = addShareInfoToESAUpdate(fresh, xml, out);
            } else {
                result = addShareInfoToESAUpdate(cached, xml, out);
            }
        }
        // Every document of a known unit, changed or not, queues a mount recheck with the current
        // login.
        QueueTransaction(Transaction(consoleUser, serial, login.user, login.password, kWildcard,
                                     Transaction::kRecheckMounts));
    }

    {
        // The worker is made on the first document that gets this far, from either branch. Early
        // returns above never start it. The lock keeps two poll threads from each making one, and
        // ResetForTests takes it out under the same lock.
        std::lock_guard<std::mutex> lock(WorkerMakingLock());
        if (!mWorkerThread) {
            mWorkerThread = new WorkerThread;
            mWorkerThread->Start(kWorkerPeriodMs, kWorkerThreadName);
        }
    }
    return result;
}

void MNASShareManager::OverrideMNASStatus(const std::string& xml, std::wstring& out)
{
    NASShareManagerServices::PassThrough(xml, out);
}

bool MNASShareManager::addShareInfoToESAUpdate(const MNASConfiguration& config, const std::string& xml,
                                               std::wstring& out)
{
    UXMLDocument document;
    // A document that cannot be read gives false, and out is left as it was.
    if (!document.LoadXML(xml)) {
        UTrace::TraceError("MNASShareManager::addShareInfoToESAUpdate -- Failed to load ESA update XML.");
        return false;
    }
    const std::wstring serial = config.getSerialNumber();
    // The login is reread from the store for the current console user, so a login stored earlier
    // in the same ManageNASDevice call is the one reported.
    const Login login = MNASShareManager::ReadStoredLogin(TransportManagerCommon::GetConsoleUser(), serial);
    const bool isAdmin = config.isAdmin(login.user);

    UXMLNode& root = document.mRoot;
    // The guest is reported as an empty user name and never as an administrator, whatever
    // config.isAdmin answered for its name.
    const bool guest = login.user == kGuestUser;
    root["MNASLoggedinUserName"] = guest ? std::wstring() : login.user;
    root["MNASUserIsAdmin"].SetNodeValue(!guest && isAdmin ? "1" : "0");
    UXMLNode shareInfo = root["mShareInfo"];
    {
        UThread::Locker lock(gShareMapCS);
        // Rows are picked by serial alone, so rows of any console user for this unit are added.
        for (const MNASShareMapInfo& row : mShareMap) {
            if (row.isSerialNumber(serial))
                row.addToUpdate(shareInfo, isAdmin);
        }
    }

    std::string text;
    // If the edited document cannot be serialised, the original passes through and the
    // pass-through's result is returned.
    if (!document.GetXML(text)) {
        UTrace::TraceError("MNASShareManager::addShareInfoToESAUpdate -- Failed to get updated XML string.");
        return NASShareManagerServices::PassThrough(xml, out);
    }
    out = toWideString(text);
    return true;
}

// ---------------------------------------------------------------- rows of a unit

bool MNASShareManager::addMNAS(ESANASDevice* device, const std::wstring& name, const MNASConfiguration& config)
{
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    const std::wstring serial = config.getSerialNumber();
    // Rows are made only for the stored login of the current console user. The name argument is
    // used only in the traces.
    const Login login = MNASShareManager::ReadStoredLogin(consoleUser, serial);
    const bool isAdmin = config.isAdmin(login.user);

    MNASVolumeSet shares;
    config.getShares(shares);
    for (const MNASVolume& share : shares) {
        std::wstring mountPoint;
        // GetShareMap's false for an uncached console user also leaves the mount point empty, and
        // the row is added either way.
        Prefs::GetShareMap(consoleUser, serial, login.user, share.mName, mountPoint);
        AppendRow(MakeRow(consoleUser, serial, login.user, share, mountPoint, isAdmin), name);
    }
    // With a null device no apps share row is made. The answer is true in every case.
    if (device && HasAppsShare(device))
        AddMovraAppsShare(consoleUser, serial, login.user, isAdmin, config.isMovraAppsShared());
    return true;
}

void MNASShareManager::AddMovraAppsShare(const std::wstring& consoleUser, const std::wstring& serialNumber,
                                         const std::wstring& nasUser, bool isAdmin, bool appsShared)
{
    // The apps share does not come from the configuration: it is built here, giving access to
    // kAppsShareUser and marked admin-only.
    MNASVolume share(kAppsShare);
    share.appendUser(kAppsShareUser, MNASVolume::kAccess);
    share.setAdminOnly(true);
    std::wstring mountPoint;
    // A hidden apps share keeps an empty mount point even when one is stored.
    if (appsShared)
        Prefs::GetShareMap(consoleUser, serialNumber, nasUser, kAppsShare, mountPoint);

    MNASShareMapInfo row = NewRow(consoleUser, serialNumber, nasUser, share, mountPoint);
    row.mVisible = appsShared;
    // Only an administrator with sharing on gets a worked-out status. Everyone else gets
    // kStatusGuestNoAccess.
    if (appsShared && isAdmin)
        row.setShareStatusForUserLogin(std::wstring(), kWildcard);
    else
        row.mStatus = MNASShareMapInfo::kStatusGuestNoAccess;
    UThread::Locker lock(gShareMapCS);
    mShareMap.push_back(row);
}

void MNASShareManager::EnableMovraAppsShare(const std::wstring& consoleUser, const std::wstring& serialNumber,
                                            const MNASConfiguration& config)
{
    const bool shared = config.isMovraAppsShared();
    UThread::Locker lock(gShareMapCS);
    // Only the first row of this unit, console user and apps share is changed. With no such row
    // nothing happens. A mounted row is unmapped when sharing turns off, while gShareMapCS is
    // held.
    for (MNASShareMapInfo& row : mShareMap) {
        if (!row.isSerialNumber(serialNumber) || !row.isConsoleUser(consoleUser) || row.mShareName != kAppsShare)
            continue;
        if (!shared && row.mStatus == MNASShareMapInfo::kStatusMounted)
            row.UnmapShare();
        row.mVisible = shared;
        return;
    }
}

// ---------------------------------------------------------------- configuration changes

bool MNASShareManager::ProcessConfigChange(const MNASConfiguration& oldConfig, const MNASConfiguration& newConfig)
{
    // A bad old configuration is only traced, and the checks still compare against it. A bad new
    // one stops them and answers false.
    if (!oldConfig.isOK())
        UTrace::TraceSimple(L"MNASShareManager::ProcessConfigChange - Old configuration (%ls) is not OK.",
                            oldConfig.getSerialNumber().c_str());
    if (!newConfig.isOK()) {
        UTrace::TraceError(L"MNASShareManager::ProcessConfigChange - New configuration (%ls) is not OK.",
                           newConfig.getSerialNumber().c_str());
        return false;
    }
    // Deletions are marked before new shares are added. The results of the four checks are not
    // looked at.
    CheckForAndRemoveDeletedShares(oldConfig, newConfig);
    CheckForAndRemoveDeletedUsers(oldConfig, newConfig);
    CheckForAndRemoveDeletedUserAccess(newConfig);
    CheckForAndAddNewShares(oldConfig, newConfig);
    return true;
}

bool MNASShareManager::CheckForAndRemoveDeletedShares(const MNASConfiguration& oldConfig,
                                                      const MNASConfiguration& newConfig)
{
    const std::wstring serial = oldConfig.getSerialNumber();
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    MNASVolumeSet oldShares;
    MNASVolumeSet newShares;
    oldConfig.getShares(oldShares);
    newConfig.getShares(newShares);
    for (const MNASVolume& share : oldShares) {
        if (HasShare(newShares, share))
            continue;
        // For each share missing from the new set, only the first row of this console user is
        // marked. A mounted row becomes deleted-while-mounted, and any other becomes deleted.
        bool marked = false;
        {
            UThread::Locker lock(gShareMapCS);
            for (MNASShareMapInfo& row : mShareMap) {
                if (row.isSerialNumber(serial) && row.isConsoleUser(consoleUser) && row.isShareName(share.mName)) {
                    row.mStatus = row.mStatus == MNASShareMapInfo::kStatusMounted
                                      ? MNASShareMapInfo::kStatusDeletedWhileMounted
                                      : MNASShareMapInfo::kStatusDeleted;
                    marked = true;
                    break;
                }
            }
        }
        if (marked)
            UTrace::TraceSimple(L"MNASShareManager::CheckForAndRemoveDeletedShares() - Deleting share %ls - %ls",
                                serial.c_str(), share.mName.c_str());
        // The transaction is queued even when no row was marked. Both its console user and NAS
        // user are kWildcard.
        QueueTransaction(Transaction(kWildcard, serial, kWildcard, std::wstring(), share.mName,
                                     Transaction::kShareDeleted));
    }
    return true;
}

bool MNASShareManager::CheckForAndRemoveDeletedUsers(const MNASConfiguration& oldConfig,
                                                     const MNASConfiguration& newConfig)
{
    std::set<std::wstring> oldUsers;
    std::set<std::wstring> newUsers;
    // If either user list cannot be read, nothing is queued and false is returned.
    if (!oldConfig.getUsernames(oldUsers)) {
        UTrace::TraceError("MNASShareManager::CheckForAndRemoveDeletedUsers - getUserNames (old) failed.");
        return false;
    }
    if (!newConfig.getUsernames(newUsers)) {
        UTrace::TraceError("MNASShareManager::CheckForAndRemoveDeletedUsers - getUserNames (new) failed.");
        return false;
    }
    for (const std::wstring& user : oldUsers) {
        // Names are compared exactly. Example: "Bob" becoming "bob" queues kUserDeleted for "Bob".
        if (newUsers.count(user) != 0)
            continue;
        UTrace::TraceSimple(L"MNASShareManager::CheckForAndRemoveDeletedUsers - User %ls deleted.", user.c_str());
        QueueTransaction(Transaction(kWildcard, newConfig.getSerialNumber(), user, std::wstring(), kWildcard,
                                     Transaction::kUserDeleted));
    }
    return true;
}

bool MNASShareManager::CheckForAndRemoveDeletedUserAccess(const MNASConfiguration& newConfig)
{
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    const std::wstring serial = newConfig.getSerialNumber();
    const Login login = MNASShareManager::ReadStoredLogin(consoleUser, serial);
    // Administrators lose no access here. This also covers the factory administrator stored by
    // ManageNASDevice.
    if (getMNASConfig(serial).isAdmin(login.user))
        return true;

    MNASVolumeSet shares;
    newConfig.getShares(shares);
    for (const MNASVolume& share : shares) {
        // A share where the login has no access string at all counts as lost access.
        if (!share.getUserAccess(login.user).empty())
            continue;
        // The user's rows of the unit, whatever their share.
        size_t mounted = 0;
        {
            // Deleted rows are skipped. An unmounted row has its status worked out again (once per
            // share that lost access), and a mounted row is only counted.
            UThread::Locker lock(gShareMapCS);
            for (MNASShareMapInfo& row : mShareMap) {
                if (!row.isSerialNumber(serial) || row.mMNASUsername != login.user ||
                    row.mStatus == MNASShareMapInfo::kStatusDeletedWhileMounted ||
                    row.mStatus == MNASShareMapInfo::kStatusDeleted)
                    continue;
                if (row.mStatus == MNASShareMapInfo::kStatusMounted)
                    ++mounted;
                else
                    row.setShareStatusForUserLogin(std::wstring(), login.user);
            }
        }
        // One kUserDeleted transaction is queued per mounted row, naming the outer share. Example:
        // two shares lose access while three rows are mounted, which queues six transactions,
        // three per share.
        for (size_t i = 0; i < mounted; ++i) {
            UTrace::TraceSimple(L"MNASShareManager::CheckForAndRemoveDeletedUserAccess - Removing access to %ls for %ls",
                                login.user.c_str(), share.mName.c_str());
            QueueTransaction(
                Transaction(consoleUser, serial, login.user, login.password, share.mName, Transaction::kUserDeleted));
        }
    }
    return true;
}

int MNASShareManager::CheckForAndAddNewShares(const MNASConfiguration& oldConfig, const MNASConfiguration& newConfig)
{
    const std::wstring serial = newConfig.getSerialNumber();
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    const Login login = MNASShareManager::ReadStoredLogin(consoleUser, serial);
    const bool isAdmin = newConfig.isAdmin(login.user);
    // Rows of an administrator have their status worked out against kWildcard.
    const std::wstring statusUser = isAdmin ? std::wstring(kWildcard) : login.user;
    MNASVolumeSet oldShares;
    MNASVolumeSet newShares;
    oldConfig.getShares(oldShares);
    newConfig.getShares(newShares);

    int added = 0;
    for (const MNASVolume& share : newShares) {
        std::wstring mountPoint;
        Prefs::GetShareMap(consoleUser, serial, login.user, share.mName, mountPoint);
        if (!HasShare(oldShares, share)) {
            // A mount point left by an earlier share of the same name is not
            // this share's.
            if (!mountPoint.empty())
                Prefs::SetShareMap(consoleUser, serial, login.user, share.mName, std::wstring());
            // A new share's row starts with an empty mount point, whatever was stored, and is
            // counted in the result.
            AppendRow(MakeRow(consoleUser, serial, login.user, share, std::wstring(), isAdmin), newConfig.getName());
            ++added;
            continue;
        }
        // Every row of the unit with exactly this share name, of whatever console user, is moved
        // to the current console user and login. It gets the stored mount point, the new volume
        // and a status worked out again.
        UThread::Locker lock(gShareMapCS);
        for (MNASShareMapInfo& row : mShareMap) {
            if (!row.isSerialNumber(serial) || row.mShareName != share.mName)
                continue;
            MNASShareMapInfo copy = row;
            copy.mConsoleUser = consoleUser;
            copy.mMNASUsername = login.user;
            copy.mMountPoint = mountPoint;
            copy.mVolume = share;
            copy.updateShareStatusForUserLogin(std::wstring(), statusUser);
            row = copy;
        }
    }
    // Only the number of new rows is returned, and ProcessConfigChange discards it.
    return added;
}

// ---------------------------------------------------------------- the unit

void MNASShareManager::DoUpdate(const std::wstring& serialNumber)
{
    // The device is looked up by serial in the registry on every request. A missing registry or
    // device is traced, and the push is dropped.
    auto* registry = dynamic_cast<PNPManagerInterface*>(ShareManagerContext().registry());
    auto* device = dynamic_cast<ESANASDevice*>(registry ? registry->getESADevice(serialNumber) : nullptr);
    if (!device) {
        UTrace::TraceError(L"MNASShareManager::DoUpdate() - Device not found for serial# = %ls\n",
                           serialNumber.c_str());
        return;
    }
    device->doOutOfBandESAUpdate();
}

bool MNASShareManager::authenticateUser(ESANASDevice* device, const std::wstring& user, const std::wstring& password)
{
    // An empty user or password fails without asking the device. Only kTWXSuccess counts as
    // success.
    if (!device || user.empty() || password.empty())
        return false;
    return device->authenticateUser(user, password).GetCode() == kTWXSuccess;
}

// ---------------------------------------------------------------- tests

void MNASShareManager::ResetForTests()
{
    UThread::StUnkillable unkillable;
    WorkerThread* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(WorkerMakingLock());
        // The worker is taken out under WorkerMakingLock and stopped and deleted outside it. A
        // ManageNASDevice running meanwhile makes a fresh worker rather than reaching the one
        // being deleted.
        std::swap(worker, mWorkerThread);
    }
    if (worker) {
        worker->EndThread(2000);
        delete worker;
    }
    {
        // Each table is cleared under its own lock, one at a time, after the worker has been
        // stopped. The preference helper's cache of console users is left as it is.
        UThread::Locker lock(gShareMapTransactionQueueCS);
        gShareMapTransactionQueue.clear();
    }
    {
        UThread::Locker lock(gShareMapCS);
        mShareMap.clear();
    }
    {
        UThread::Locker lock(gMNASConfigCS);
        mMNASConfig.clear();
    }
    {
        UThread::Locker lock(gSerialToNameMapCS);
        gSerialToNameMap.clear();
    }
    {
        UThread::Locker lock(gSerialToAddressMapCS);
        gSerialToAddressMap.clear();
    }
    MNASDiskPackIDMap::Clear();
}
