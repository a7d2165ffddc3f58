/*
 * Defines the share manager's static tables and their locks, and the small accessors that read and
 * write them. Each accessor takes only the lock of the one table it touches and holds it just for
 * the lookup, copy or assignment, so none of them nests locks. Lookups hand out copies, so a
 * caller keeps a configuration, address or name even after another thread replaces the entry. The
 * transaction queue is filled here and drained by the worker, whose pointer starts null.
 */
#include "TransportManager/dll/nas/MNASShareManager.h"

#include <algorithm>

#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "shared/UTrace.h"

// Made once and never destroyed (see the header).
std::vector<MNASShareMapInfo>& MNASShareManager::mShareMap = *new std::vector<MNASShareMapInfo>;
UThread::CriticalSection& MNASShareManager::gShareMapCS = *new UThread::CriticalSection;
std::vector<MNASShareMapTransaction>& MNASShareManager::gShareMapTransactionQueue =
    *new std::vector<MNASShareMapTransaction>;
UThread::CriticalSection& MNASShareManager::gShareMapTransactionQueueCS = *new UThread::CriticalSection;
// Stays null until the worker is first made; nothing in this file creates it.
MNASShareManager::WorkerThread* MNASShareManager::mWorkerThread = nullptr;
std::map<std::wstring, MNASConfiguration>& MNASShareManager::mMNASConfig =
    *new std::map<std::wstring, MNASConfiguration>;
UThread::CriticalSection& MNASShareManager::gMNASConfigCS = *new UThread::CriticalSection;
std::map<std::wstring, uint32_t>& MNASShareManager::gSerialToAddressMap = *new std::map<std::wstring, uint32_t>;
UThread::CriticalSection& MNASShareManager::gSerialToAddressMapCS = *new UThread::CriticalSection;
std::map<std::wstring, std::wstring>& MNASShareManager::gSerialToNameMap = *new std::map<std::wstring, std::wstring>;
UThread::CriticalSection& MNASShareManager::gSerialToNameMapCS = *new UThread::CriticalSection;

MNASConfiguration MNASShareManager::getMNASConfig(const std::wstring& serialNumber)
{
    {
        // The lock lives only in this inner block, so the error trace below runs without holding
        // it.
        UThread::Locker lock(gMNASConfigCS);
        const auto found = mMNASConfig.find(serialNumber);
        if (found != mMNASConfig.end())
            return found->second;
    }
    UTrace::TraceError(L"MNASShareManager::getMNASConfig() - MNASConfiguration not found for %ls",
                       serialNumber.c_str());
    // The default record stands for a unit with no cached configuration; the caller gets it after
    // the error line.
    return MNASConfiguration();
}

void MNASShareManager::setMNASAddress(const std::wstring& serialNumber, uint32_t address)
{
    UThread::Locker lock(gSerialToAddressMapCS);
    // operator[] inserts or overwrites, so a unit that reports a new address replaces its old one
    // and the last writer wins.
    gSerialToAddressMap[serialNumber] = address;
}

bool MNASShareManager::getMNASAddress(const std::wstring& serialNumber, uint32_t& address)
{
    UThread::Locker lock(gSerialToAddressMapCS);
    const auto found = gSerialToAddressMap.find(serialNumber);
    // On a miss the out parameter is left untouched, so callers must check the result before using
    // address.
    if (found == gSerialToAddressMap.end())
        return false;
    address = found->second;
    return true;
}

void MNASShareManager::setMNASName(const std::wstring& serialNumber, const std::wstring& name)
{
    UThread::Locker lock(gSerialToNameMapCS);
    gSerialToNameMap[serialNumber] = name;
}

std::wstring MNASShareManager::getMNASName(const std::wstring& serialNumber)
{
    UThread::Locker lock(gSerialToNameMapCS);
    const auto found = gSerialToNameMap.find(serialNumber);
    // An unknown serial yields an empty name, which looks the same as a stored empty name.
    return found == gSerialToNameMap.end() ? std::wstring() : found->second;
}

void MNASShareManager::QueueTransaction(const MNASShareMapTransaction& transaction)
{
    // The duplicate check and the append happen under one lock, so two producers cannot both add
    // the same re-check.
    UThread::Locker lock(gShareMapTransactionQueueCS);
    // Every status document of a unit asks for a re-check of its mounts: while
    // the worker is busy mounting, one waiting re-check is enough, so a unit
    // that pushes its status fast cannot grow the queue.
    if (transaction.mType == MNASShareMapTransaction::kRecheckMounts &&
        std::find(gShareMapTransactionQueue.begin(), gShareMapTransactionQueue.end(), transaction) !=
            gShareMapTransactionQueue.end())
        return;
    // Other transaction types are appended even when an equal one waits, so each request runs
    // once, oldest first.
    gShareMapTransactionQueue.push_back(transaction);
}

bool MNASShareManager::updateShareInfoStatus(const MNASShareMapInfo& row, uint32_t status)
{
    // The registry lock comes before the disk pack table's, so this must not be called while
    // holding that one.
    UThread::Locker lock(gShareMapCS);
    for (auto& entry : mShareMap) {
        // Only the first matching row is written; a later duplicate keeps its old values.
        if (entry.isSerialNumber(row.mSerialNumber) && entry.isConsoleUser(row.mConsoleUser) &&
            entry.isShareName(row.mShareName)) {
            // The identifying fields stay as they are; only the mount result fields and the status
            // are copied in.
            entry.mMountPoint = row.mMountPoint;
            entry.mHostName = row.mHostName;
            entry.mMNASUsername = row.mMNASUsername;
            entry.mStatus = status;
            return true;
        }
    }
    return false;
}

MNASShareManager::StoredLogin MNASShareManager::ReadStoredLogin(const std::wstring& consoleUser,
                                                                const std::wstring& serialNumber)
{
    StoredLogin login;
    // The helper fills user and password by reference; whatever it leaves in them is returned as
    // is.
    MNASSharePreferenceHelper::GetMNASUsernameAndPassword(consoleUser, serialNumber, login.user, login.password);
    return login;
}
