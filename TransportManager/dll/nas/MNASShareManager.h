#pragma once
// The share manager of NAS units: for every unit that reports status, the
// registry of its shares per console user, the last good configuration of
// the unit and small tables keyed by the unit's serial number. Every member
// is static; instances carry nothing.
//
// Locks: each table has a lock of its own (unnamed), held only to copy or
// change entries (a row's status is worked out in place), never while calling
// into a device or mounting; the one unmount under the registry's lock is the
// application share's when the unit stops sharing it. Where two are nested,
// the registry's lock comes before the disk pack table's.
// The tables and their locks are made once and never destroyed, since the
// threads that use them may still run while the process ends.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/nas/MNASConfiguration.h"
#include "TransportManager/dll/nas/MNASShareMapInfo.h"
#include "TransportManager/dll/nas/MNASShareMapTransaction.h"
#include "shared/UThread.h"

class ESANASDevice;

class MNASShareManager {
public:
    // Fixed texts.
    static constexpr const wchar_t* kGuestUser = L"Everyone";
    static constexpr const wchar_t* kAllUsers = L"AllUsers";
    static constexpr const wchar_t* kWildcard = L"*";
    static constexpr const wchar_t* kAppsShare = L"MovraApps";
    static constexpr const wchar_t* kAppsShareUser = L"*Admin*";
    static constexpr const wchar_t* kFactoryAdmin = L"Admin";
    // The share worker's period and thread name.
    static constexpr unsigned kWorkerPeriodMs = 5000;
    static constexpr const char* kWorkerThreadName = "tMNASShareManager::WorkerThread";

    // The share registry: one row per share and console user of every unit
    // in share management, in the order they were added.
    static std::vector<MNASShareMapInfo>& mShareMap;
    static UThread::CriticalSection& gShareMapCS;
    // The last good configuration of each unit, by serial number.
    static std::map<std::wstring, MNASConfiguration>& mMNASConfig;
    static UThread::CriticalSection& gMNASConfigCS;
    // Each unit's IPv4 address (host order), by serial number: written by
    // the configuration record, read to mount the unit's shares by address.
    static std::map<std::wstring, uint32_t>& gSerialToAddressMap;
    static UThread::CriticalSection& gSerialToAddressMapCS;
    // Each unit's network name, by serial number: the host name its shares
    // are mounted from.
    static std::map<std::wstring, std::wstring>& gSerialToNameMap;
    static UThread::CriticalSection& gSerialToNameMapCS;
    // The queued share work, oldest first: producers append under the lock,
    // only the worker removes.
    static std::vector<MNASShareMapTransaction>& gShareMapTransactionQueue;
    static UThread::CriticalSection& gShareMapTransactionQueueCS;

    // The share worker: runs the queued transactions one at a time.
    class WorkerThread : public UThread {
    public:
        ~WorkerThread() override;
        unsigned HandleTimeoutEvent() override;
    };
    // Made and started once, by the first status document that gets past
    // ManageNASDevice's early exits; lives until the process ends.
    static WorkerThread* mWorkerThread;

    // A copy of the cached configuration of the unit; an empty record (not
    // ok, version 0) and an error line when the unit has none.
    static MNASConfiguration getMNASConfig(const std::wstring& serialNumber);

    // The serial-to-address table, each under its lock: the entry is
    // replaced; the lookup is false when the unit has none.
    static void setMNASAddress(const std::wstring& serialNumber, uint32_t address);
    static bool getMNASAddress(const std::wstring& serialNumber, uint32_t& address);
    // The serial-to-name table, the same way; the name is empty when the
    // unit has none.
    static void setMNASName(const std::wstring& serialNumber, const std::wstring& name);
    static std::wstring getMNASName(const std::wstring& serialNumber);

    // The console user's stored NAS login for the unit (the guest login,
    // with an empty password, when none is stored).
    struct StoredLogin {
        std::wstring user;
        std::wstring password;
    };
    static StoredLogin ReadStoredLogin(const std::wstring& consoleUser, const std::wstring& serialNumber);

    // Appends a transaction to the queue (under the queue's lock); a re-check
    // of mounts (type 10) equal to one still waiting is not queued again.
    static void QueueTransaction(const MNASShareMapTransaction& transaction);

    // The registry and configuration tracking.
    static bool ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out);
    static bool addMNAS(ESANASDevice* device, const std::wstring& name, const MNASConfiguration& config);
    static void AddMovraAppsShare(const std::wstring& consoleUser, const std::wstring& serialNumber,
                                  const std::wstring& nasUser, bool isAdmin, bool appsShared);
    static void EnableMovraAppsShare(const std::wstring& consoleUser, const std::wstring& serialNumber,
                                     const MNASConfiguration& config);
    static bool ProcessConfigChange(const MNASConfiguration& oldConfig, const MNASConfiguration& newConfig);
    static bool CheckForAndRemoveDeletedShares(const MNASConfiguration& oldConfig, const MNASConfiguration& newConfig);
    static bool CheckForAndRemoveDeletedUsers(const MNASConfiguration& oldConfig, const MNASConfiguration& newConfig);
    static bool CheckForAndRemoveDeletedUserAccess(const MNASConfiguration& newConfig);
    static int CheckForAndAddNewShares(const MNASConfiguration& oldConfig, const MNASConfiguration& newConfig);
    static bool addShareInfoToESAUpdate(const MNASConfiguration& config, const std::string& xml, std::wstring& out);
    static void OverrideMNASStatus(const std::string& xml, std::wstring& out);
    // Writes a worked-on copy of a row back over the first registry row of
    // its serial number, console user and share ("*" matches any): mount
    // point, host name, NAS user and the status. False when none matches.
    static bool updateShareInfoStatus(const MNASShareMapInfo& row, uint32_t status);
    static void DoUpdate(const std::wstring& serialNumber);
    static bool authenticateUser(ESANASDevice* device, const std::wstring& user, const std::wstring& password);

    // The share commands and the release of a unit.
    static bool MountShare(ESANASDevice* device, const std::wstring& share, const std::wstring& mountPath,
                           uint32_t& code);
    static bool MountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code);
    static bool UnmountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code);
    static bool MNASUserLogin(ESANASDevice* device, const std::string& login, bool isAdmin);
    static bool MNASUserLogin(const std::wstring& serialNumber, const std::string& login, bool isAdmin);
    static bool MountUserShares(const std::wstring& consoleUser, const std::wstring& serialNumber,
                                const std::wstring& nasUser, const std::wstring& password, bool isAdmin);
    static TWXError MNASUserLogout(ESANASDevice* device);
    static TWXError UnmountAll(const std::wstring& serialNumber);
    static bool ClearAll(ESANASDevice* device);
    static void ReleaseNASDevice(ESANASDevice* device);
    static void Shutdown();
    static void Cleanup();

    // Forgets every unit (rows, configurations, the serial-number tables,
    // disk pack ids, queued transactions) and ends and deletes the worker.
    // The service never does; tests do between cases.
    static void ResetForTests();
};
