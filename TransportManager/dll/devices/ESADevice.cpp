/*
 * Implements the base device's bookkeeping: the LUNs it owns, its cached update, its published
 * identity and a few unit queries that go through the first block LUN's session. LUNs live as
 * unique_ptrs in a map keyed by lower-cased id. A LUN that is displaced or removed moves to the
 * removed list rather than being deleted, so its pointer stays valid until DeleteAllLUNs runs in
 * the destructor. Where both locks are held, the LUN-map lock is taken before the removed-LUN
 * lock. Model predicates and the product id are all derived from the serial number of the identity
 * last published.
 */
#include "TransportManager/dll/devices/ESADevice.h"

#include <cwchar>
#include <iterator>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TransportManager/dll/protocol/esaprotocollists.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// Disk packs flagged so are not the unit's own.
constexpr uint8_t kForeignDiskPackFlag = 0x40;

}  // namespace

ESADevice::ESADevice() : mESADeviceThread(this) {}

ESADevice::~ESADevice()
{
    UTrace::TraceFunction("ESADevice::~ESADevice() - ESAIDCommon = %s", toNarrowString(mESAID).c_str());
    // The thread would otherwise poll a device whose LUNs are gone.
    mESADeviceThread.EndThread(kTerminateMilliseconds);
    // Runs after the thread has ended. Both the map and the removed list are cleared, which
    // deletes every LUN, so no ESALUN pointer handed out survives this.
    DeleteAllLUNs();
}

// ---------------------------------------------------------------- life cycle

bool ESADevice::InitializeDevice(const std::vector<ESALUN*>& luns)
{
    StTraceFunction trace("ESADevice::InitializeDevice()");
    // Readers that check the state without a lock can see 1 while the first LUN is being taken.
    mState.store(kStateInitializing);
    // Only the first entry is taken; the rest are neither stored nor owned. An empty list leaves
    // mESAID untouched, which fails below unless an id was set before.
    ESALUN* first = luns.empty() ? nullptr : luns.front();
    if (first) {
        // The back pointer is set before the LUN enters the map, so a LUN found there already
        // knows its device.
        first->setDevice(this);
        const std::wstring id = first->getLUNID();
        {
            UThread::Locker lock(mLUNMapLock);
            // StoreLUNLocked expects the LUN-map lock to be held. From here on the device owns the
            // LUN.
            StoreLUNLocked(LUNKey(id), first);
        }
        mESAID = ESALUN::getESAIDCommon(id);
    }
    if (mESAID.empty()) {
        mState.store(kStateInitFailed);
        UTrace::TraceError("ESADevice::InitializeDevice() - failed to set ESA ID");
        return false;
    }
    mState.store(kStateIDSet);
    return true;
}

bool ESADevice::Start(unsigned milliseconds, const std::string& threadName, bool waitForInit)
{
    return mESADeviceThread.Start(milliseconds, threadName, waitForInit);
}

bool ESADevice::Finalize() { return true; }

bool ESADevice::SignalTerminatePolling() { return true; }

bool ESADevice::TerminatePolling() { return mESADeviceThread.EndThread(kTerminateMilliseconds); }

bool ESADevice::ShouldRemoveDevice()
{
    UThread::Locker lock(mLUNMapLock);
    // A device in the middle of a volume change is kept even with no LUNs, since its LUNs are
    // expected back.
    return mLUNMap.empty() && !mVolumeChange.load();
}

bool ESADevice::IsDisabledOrStopped()
{
    const int32_t state = mState.load();
    // The state is loaded once, so both comparisons test the same value. A poll thread that has
    // stopped running also counts.
    return mDisabled.load() || state == kStateShutDown || state == kStateStopped || !mESADeviceThread.IsRunning();
}

void ESADevice::DeleteAllLUNs()
{
    {
        UThread::Locker lock(mLUNMapLock);
        // Clearing destroys the unique_ptrs and so deletes the LUNs. The map lock is released
        // before the removed-LUN lock is taken, so the two are never held together here.
        mLUNMap.clear();
    }
    UThread::Locker lock(mRemovedLUNsLock);
    mRemovedLUNs.clear();
}

void ESADevice::CloseAllSessions()
{
    {
        UThread::Locker lock(mLUNMapLock);
        // Only traced: the LUNs still in the map keep their sessions open, because only removed
        // LUNs are closed below.
        if (!mLUNMap.empty())
            UTrace::TraceError("ESADevice::CloseAllSessions - ESA LUN collection is NOT empty!");
    }
    UThread::Locker lock(mRemovedLUNsLock);
    for (const std::unique_ptr<ESALUN>& lun : mRemovedLUNs)
        lun->Close();
}

// ---------------------------------------------------------------- LUNs

std::wstring ESADevice::LUNKey(const std::wstring& lunID) { return Utils::ToLowerWide(lunID); }

void ESADevice::StoreLUNLocked(const std::wstring& key, ESALUN* lun)
{
    std::unique_ptr<ESALUN> owned;
    {
        // A LUN that comes back after it was removed is owned once, here.
        UThread::Locker lock(mRemovedLUNsLock);
        // The removed list is searched for this exact pointer. If a returning LUN got a second
        // unique_ptr, it would be deleted twice.
        for (auto it = mRemovedLUNs.begin(); it != mRemovedLUNs.end(); ++it) {
            if (it->get() == lun) {
                owned = std::move(*it);
                mRemovedLUNs.erase(it);
                break;
            }
        }
    }
    // The pointer is not in the removed list, so it is new and is adopted here.
    if (!owned)
        owned.reset(lun);

    auto found = mLUNMap.find(key);
    if (found == mLUNMap.end()) {
        mLUNMap.emplace(key, std::move(owned));
        return;
    }
    // The map already owns this pointer, so the second owner is released without deleting, leaving
    // the map as the one owner.
    if (found->second.get() == lun) {
        // Already held: the one owner is the map.
        (void)owned.release();
        return;
    }
    // A different LUN under the key is displaced into the removed list, so pointers to it stay
    // valid. The removed-LUN lock nests inside the LUN-map lock the caller holds.
    UThread::Locker lock(mRemovedLUNsLock);
    mRemovedLUNs.push_back(std::move(found->second));
    found->second = std::move(owned);
}

void ESADevice::AddESALUN(ESALUN* lun)
{
    if (!lun)
        return;
    const std::wstring id = lun->getLUNID();
    UTrace::TraceSimple(L"ESADevice::AddESALUN() - adding esaLUN with esaID %ls", id.c_str());
    lun->setDevice(this);
    const std::wstring key = LUNKey(id);

    ESALUN* old = nullptr;
    {
        UThread::Locker lock(mLUNMapLock);
        auto found = mLUNMap.find(key);
        // Re-adding the pointer the map already holds is not a replacement; StoreLUNLocked handles
        // that case.
        if (found != mLUNMap.end() && found->second.get() != lun)
            old = found->second.get();
    }
    // This runs outside the map lock because SendLunToRemoveList takes that lock itself. If
    // another LUN is stored under the key in between, StoreLUNLocked still moves it to the removed
    // list.
    if (old)
        RemoveESALUN(old, true);
    {
        UThread::Locker lock(mLUNMapLock);
        StoreLUNLocked(key, lun);
    }
    // Clients see the new LUN at once, unless LUNs come and go on purpose.
    if (!mVolumeChange.load())
        ForceUpdate(kForceUpdateAll);
}

void ESADevice::RemoveESALUN(ESALUN* lun, bool force)
{
    if (!lun)
        return;
    UTrace::TraceSimple(L"ESADevice::RemoveESALUN() - remove esaLUN with esaID %ls", lun->getLUNID().c_str());
    SendLunToRemoveList(lun);
    if (force)
        ForceUpdate(kForceUpdateAll);
}

void ESADevice::SendLunToRemoveList(ESALUN* lun)
{
    StTraceFunction trace("ESADevice::SendLunToRemoveList");
    if (!lun)
        return;
    const std::wstring id = lun->getLUNID();
    UThread::Locker lock(mLUNMapLock);
    // The block LUN's login state becomes removed even when the lookup below does not find it in
    // the map.
    if (auto* block = dynamic_cast<ESABlockLUN*>(lun)) {
        mLoginStates.Set(block->getUniqueLUNID(), ESATargetLoginState::kRemoved);
    }
    auto found = mLUNMap.find(LUNKey(id));
    // Only this LUN leaves: a newer LUN held under the same id stays.
    if (found == mLUNMap.end() || found->second.get() != lun) {
        UTrace::TraceError(L"ESADevice::SendLunToRemoveList() - esaLUN with esaID %ls not found", id.c_str());
        return;
    }
    {
        // The map entry is moved out before it is erased, so the LUN is never without an owner.
        UThread::Locker removed(mRemovedLUNsLock);
        mRemovedLUNs.push_back(std::move(found->second));
    }
    mLUNMap.erase(found);
    UTrace::TraceSimple(L"ESADevice::SendLunToRemoveList() - esaLUN with esaID %ls send to removed list", id.c_str());
}

void ESADevice::RemoveAllLUNs(uint32_t keepUniqueLUNID)
{
    StTraceFunction trace("ESADevice::RemoveAllLUNs()");
    UThread::Locker lock(mLUNMapLock);
    // Both locks are held, in the usual order, for the whole sweep, so no LUN can be added or
    // looked up halfway through.
    UThread::Locker removed(mRemovedLUNsLock);
    for (auto it = mLUNMap.begin(); it != mLUNMap.end();) {
        // Non-block LUNs always leave the map.
        auto* block = dynamic_cast<ESABlockLUN*>(it->second.get());
        // The kept LUN stays in the map: nothing else would close or delete it.
        if (block && uint32_t{block->getUniqueLUNID()} == keepUniqueLUNID) {
            ++it;
            continue;
        }
        mRemovedLUNs.push_back(std::move(it->second));
        it = mLUNMap.erase(it);
    }
}

void ESADevice::RefreshESAManagers(std::vector<std::wstring>& registryKeys)
{
    StTraceFunction trace("ESADevice::RefreshESAManagers");
    UTrace::TraceSimple("ESADevice::RefreshESAManagers - updatedList size is %u",
                        static_cast<unsigned>(registryKeys.size()));
    // The stale LUNs are only collected under the lock. RemoveESALUN locks the map again through
    // SendLunToRemoveList, so the removals run after this walk.
    std::vector<ESALUN*> gone;
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            UTrace::TraceSimple(L"ESADevice::RefreshESAManagers - Looking for %ls in updatedList",
                                lun->getDevicePath().c_str());
            bool found = false;
            // The search runs from the end, so only the last equal entry is erased and a key
            // listed twice leaves one copy. For a reverse iterator it, std::next(it).base() is the
            // forward iterator to the same element; the loop breaks straight after the erase.
            for (auto it = registryKeys.rbegin(); it != registryKeys.rend(); ++it) {
                if (*it == lun->getRegistryKey()) {
                    // What stays in the list is what no device knows.
                    registryKeys.erase(std::next(it).base());
                    found = true;
                    break;
                }
            }
            if (!found) {
                UTrace::TraceSimple(L"ESADevice::RefreshESAManagers - %ls not found in updatedList. Removing",
                                    lun->getDevicePath().c_str());
                gone.push_back(lun.get());
            }
        }
    }
    // Each removal is made without forcing, and a single forced update follows if anything was
    // removed.
    for (ESALUN* lun : gone)
        RemoveESALUN(lun, false);
    if (!gone.empty())
        ForceUpdate(kForceUpdateAll);

    bool empty;
    {
        UThread::Locker lock(mLUNMapLock);
        empty = mLUNMap.empty();
    }
    // An empty device is disabled unless a volume change is under way, and a disabled device
    // leaves its poll loop.
    if (empty && !mVolumeChange.load())
        mDisabled.store(true);
}

ESALUN* ESADevice::getESALUN(int position)
{
    if (position < 0)
        return nullptr;
    std::wstring key;
    {
        UThread::Locker lock(mLUNMapLock);
        // Example: with 3 LUNs, positions 0 to 2 are valid and 3 answers null. Map order is the
        // sorted order of the lower-cased ids.
        if (static_cast<size_t>(position) >= mLUNMap.size())
            return nullptr;
        // The key is copied and looked up again under a fresh lock. Keys are already lower-case,
        // so LUNKey leaves them unchanged.
        key = std::next(mLUNMap.begin(), position)->first;
    }
    return getESALUN(key);
}

ESALUN* ESADevice::getESALUN(const wchar_t* id)
{
    if (!id)
        return nullptr;
    return getESALUN(std::wstring(id));
}

ESALUN* ESADevice::getESALUN(const std::wstring& id)
{
    const std::wstring key = LUNKey(id);
    UThread::Locker lock(mLUNMapLock);
    auto found = mLUNMap.find(key);
    if (found != mLUNMap.end())
        return found->second.get();
    ESALUN* match = nullptr;
    for (const auto& [lunKey, lun] : mLUNMap) {
        // The lower-cased text is what gets passed to matchesThisEsa. The scan does not stop at a
        // match.
        if (lun->matchesThisEsa(key))
            match = lun.get();
    }
    return match;
}

ESALUN* ESADevice::getESALUN(uint16_t uniqueLUNID)
{
    UTrace::TraceFunction("ESADevice::getESALUN((uint16_t) %u)", static_cast<unsigned>(uniqueLUNID));
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        auto* block = dynamic_cast<ESABlockLUN*>(lun.get());
        // LUNs that are not block LUNs are never matched by unique id.
        if (block && block->getUniqueLUNID() == uniqueLUNID)
            return block;
    }
    return nullptr;
}

ESALUN* ESADevice::getESALUNFromPath(const std::wstring& registryKey)
{
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        // Unlike the lookups by id, registry keys are compared exactly, case included.
        if (lun->getRegistryKey() == registryKey)
            return lun.get();
    }
    return nullptr;
}

void ESADevice::CollectRegistryKeys(std::unordered_map<std::wstring, bool>& keys)
{
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap)
        keys.emplace(lun->getRegistryKey(), dynamic_cast<ESABlockLUN*>(lun.get()) != nullptr);
}

bool ESADevice::MatchesThisESA(const std::wstring& text)
{
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        if (lun->matchesThisEsa(text))
            return true;
    }
    return false;
}

ESASession* ESADevice::getSession()
{
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        auto* block = dynamic_cast<ESABlockLUN*>(lun.get());
        if (block && block->getOwnSession())
            return block->getOwnSession();
    }
    return nullptr;
}

// The result is null when there is no session at all, since a dynamic_cast of null gives null.
ESASCSISession* ESADevice::getSCSISession() { return dynamic_cast<ESASCSISession*>(getSession()); }

std::wstring ESADevice::getDevicePath()
{
    // Position 0 is the smallest lower-cased id, so the path comes from that LUN.
    ESALUN* lun = getESALUN(0);
    return lun ? lun->getDevicePath() : std::wstring();
}

unsigned ESADevice::getProductID()
{
    return static_cast<unsigned>(ProductIDFromSerialNumber(getIdentity()->mSerialNumber));
}

// ---------------------------------------------------------------- identity

std::shared_ptr<const ESADeviceIdentity> ESADevice::getIdentity() const
{
    std::lock_guard<std::mutex> lock(mIdentityLock);
    // Only the shared_ptr is copied under the lock. The record is const and never changes, so
    // callers read it without any lock.
    return mIdentity;
}

void ESADevice::setIdentity(ESADeviceIdentity identity)
{
    // The record is allocated before the lock is taken, so the lock covers only the swap.
    auto published = std::make_shared<const ESADeviceIdentity>(std::move(identity));
    std::lock_guard<std::mutex> lock(mIdentityLock);
    // After the swap, published holds the old record. It is destroyed after the lock guard, so it
    // is freed outside the lock.
    mIdentity.swap(published);
}

void ESADevice::changeIdentity(const std::function<void(ESADeviceIdentity&)>& change)
{
    std::lock_guard<std::mutex> lock(mIdentityLock);
    // Copy, change and publish all happen under the lock, so two setters running at once cannot
    // lose each other's field. Readers that hold the old pointer keep seeing the old record.
    auto identity = std::make_shared<ESADeviceIdentity>(*mIdentity);
    change(*identity);
    mIdentity = std::move(identity);
}

void ESADevice::setSerialNumber(const std::wstring& serialNumber)
{
    changeIdentity([&](ESADeviceIdentity& identity) { identity.mSerialNumber = serialNumber; });
}

void ESADevice::setConnectionType(int32_t connectionType)
{
    changeIdentity([&](ESADeviceIdentity& identity) { identity.mConnectionType = connectionType; });
}

uint8_t ESADevice::getTotalPartitionCount(bool enumerated)
{
    // The sum wraps in one byte. Example: LUNs with 200 and 100 partitions give 300 mod 256 = 44.
    uint8_t total = 0;
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        if (auto* block = dynamic_cast<ESABlockLUN*>(lun.get()))
            total = static_cast<uint8_t>(total + (enumerated ? block->getEnumeratedPartitionCount()
                                                             : block->getPartitionCount()));
    }
    return total;
}

uint64_t ESADevice::getTotalOSUsedCapacity()
{
    // The flag is set first and cleared at the first LUN whose figure is invalid, so it always
    // describes the most recent call.
    mCapacitiesKnown.store(true);
    uint64_t total = 0;
    UThread::Locker lock(mLUNMapLock);
    for (const auto& [key, lun] : mLUNMap) {
        auto* block = dynamic_cast<ESABlockLUN*>(lun.get());
        if (!block)
            continue;
        const uint64_t used = block->getOSUsedCapacity();
        if (!block->isHostCapacityValid()) {
            // A sum with a hole in it would tell the unit too little.
            mCapacitiesKnown.store(false);
            return 0;
        }
        total += used;
    }
    return total;
}

bool ESADevice::setLUNUsedCapacity()
{
    const bool arrayModel = isK3300i() || isQ730i();
    if (!arrayModel && !isIscsiNembrel())
        return false;

    ESAProtocol::ESASetUsedCapacity page;
    const std::wstring serialNumber = getSerialNumber();
    {
        UThread::Locker lock(mLUNMapLock);
        for (const auto& [key, lun] : mLUNMap) {
            auto* block = dynamic_cast<ESABlockLUN*>(lun.get());
            // LUN 0 of the other units is their management LUN.
            if (!block || (!arrayModel && block->getLUNNumber() == 0))
                continue;
            const uint64_t used = block->getOSUsedCapacity();
            UTrace::TraceSimple(L"ESADevice::setLUNUsedCapacity for device %ls and lun %d, capacity is %llu",
                                serialNumber.c_str(), static_cast<int>(block->getUniqueLUNID()),
                                static_cast<unsigned long long>(used));
            page.addUsedCapacity(block->getLUNNumber(), block->getUniqueLUNID(), used);
        }
    }
    // The session is looked up after the map lock is released, since getSession takes that lock
    // itself.
    ESASCSISession* session = getSCSISession();
    if (!session)
        return false;
    // When no LUN qualified, the answer is true and nothing is sent.
    if (page.getUsedCapacities().empty())
        return true;
    return session->setLUNsUsedCapacity(page).IsSuccess();
}

TWXError ESADevice::UnmountAllVolumes()
{
    StTraceFunction trace("ESADevice::UnmountAllVolumes");
    std::vector<ESALUN*> luns;
    {
        UThread::Locker lock(mLUNMapLock);
        // Only pointers are gathered, so the slow unmounts run without holding the map lock.
        for (const auto& [key, lun] : mLUNMap)
            luns.push_back(lun.get());
    }
    TWXError result(kTWXSuccess);
    for (ESALUN* lun : luns) {
        auto* block = dynamic_cast<ESABlockLUN*>(lun);
        // Only block LUNs whose id contains this device's ESA id are unmounted.
        if (!block || block->getLUNID().find(mESAID) == std::wstring::npos)
            continue;
        std::wstring failedName;
        if (!block->unmountVolumes(failedName)) {
            result = TWXError(kTWXBusyVolume);
            // The first failure stops the loop, so later LUNs are not tried. The login states are
            // cleared either way.
            break;
        }
    }
    mLoginStates.Clear();
    return result;
}

// ---------------------------------------------------------------- cached update

TM::ESAUpdate ESADevice::getCachedESAUpdate()
{
    UThread::Locker lock(mCachedUpdateLock);
    // A copy is returned, so callers never read the record while a poll rewrites it.
    return mCachedUpdate;
}

void ESADevice::getCachedESAUpdate(TM::ESAUpdate& update)
{
    UThread::Locker lock(mCachedUpdateLock);
    update = mCachedUpdate;
}

std::string ESADevice::getCachedESAUpdateXML() { return getLastStatusXML(); }

std::string ESADevice::getLastStatusXML()
{
    // What the clients were pushed, not the record written again: the record
    // alone knows neither the slot form the kind pushes (the basic form
    // lists the model's bays, not the unit's) nor the extended status, and
    // before the first poll it is an empty record.
    UThread::Locker lock(mCachedUpdateLock);
    return mLastStatusText;
}

bool ESADevice::getLUNUpdate(uint16_t uniqueLUNID, TM::LUNUpdate& row)
{
    UThread::Locker lock(mCachedUpdateLock);
    for (const TM::LUNUpdate& candidate : mCachedUpdate.mLUNUpdates) {
        if (candidate.mUniqueLUNID == uniqueLUNID) {
            row = candidate;
            return true;
        }
    }
    return false;
}

TM::LUNUpdate ESADevice::getLUNUpdate(uint16_t uniqueLUNID)
{
    const TM::ESAUpdate update = getCachedESAUpdate();
    for (const TM::LUNUpdate& row : update.mLUNUpdates) {
        if (row.mUniqueLUNID == uniqueLUNID)
            return row;
    }
    // The row of a LUN the unit does not report.
    TM::LUNUpdate absent;
    // This is the fixed default row for a unique id that no cached row carries.
    absent.mPartitionFormat = 32;
    absent.mLoggedInState = ESATargetLoginState::kRemoved;
    return absent;
}

// Takes a pointer to a member of ESAUpdate, so each getter below reads one field under the lock.
template <class Field>
Field ESADevice::CachedField(Field TM::ESAUpdate::*field)
{
    UThread::Locker lock(mCachedUpdateLock);
    return mCachedUpdate.*field;
}

uint64_t ESADevice::getTotalCapacityCache() { return CachedField(&TM::ESAUpdate::mTotalCapacityProtected); }
uint64_t ESADevice::getUsedCapacityCache() { return CachedField(&TM::ESAUpdate::mUsedCapacityProtected); }
uint64_t ESADevice::getOSUsedCapacityCache() { return CachedField(&TM::ESAUpdate::mUsedCapacityOS); }
uint32_t ESADevice::getFirmwareFeaturesCache() { return CachedField(&TM::ESAUpdate::mFirmwareFeatures); }
uint32_t ESADevice::getExtFirmwareFeaturesCache() { return CachedField(&TM::ESAUpdate::mExtFtr); }

std::wstring ESADevice::Describe()
{
    UThread::Locker lock(mCachedUpdateLock);
    return Describe(mCachedUpdate);
}

std::wstring ESADevice::Describe(const TM::ESAUpdate& update)
{
    static const wchar_t* const kConnectionNames[] = {L"Unknown", L"USB", L"Firewire", L"iSCSI", L"eSATA",
                                                      L"Management"};
    constexpr size_t kColumn = 512;
    const int32_t type = update.mConnectionType;
    // The table has 6 names. A type outside 0 to 5, such as 7 or -1, shows as "Unknown".
    const wchar_t* connection = type >= 0 && type < 6 ? kConnectionNames[type] : kConnectionNames[0];

    std::wstring line;
    wchar_t column[kColumn];
    auto add = [&](const wchar_t* format, const std::wstring& value) {
        // swprintf answers a negative count when the text does not fit in 512 characters, and that
        // column is then left out. The widths only pad: a 10-character name is padded to 32.
        if (swprintf(column, kColumn, format, value.c_str()) >= 0)
            line += column;
    };
    add(L"%-32ls  ", TM::TextOf(update.mName));
    add(L"%-18ls  ", TM::TextOf(update.mSerial));
    add(L"%-22ls  ", TM::TextOf(update.mVersion));
    add(L"%-14ls  \n", connection);
    return line;
}

// ---------------------------------------------------------------- unit

bool ESADevice::identifyESA()
{
    ESASession* session = getSession();
    return session && session->identifyESA().IsSuccess();
}

bool ESADevice::identifyESA(uint32_t interval)
{
    ESASession* session = getSession();
    return session && session->identifyESA(interval).IsSuccess();
}

uint64_t ESADevice::getDiskpackID()
{
    StTraceFunction trace("ESADevice::getDiskpackID");
    // 0 means not yet known, so a unit whose packs give no id is asked again on every call.
    if (uint64_t cached = mDiskPackID.load())
        return cached;

    // A unit that is busy (or a device without a SCSI session yet) answers 1;
    // anything else is its last word.
    TM::DiskPackInfo info;
    bool read = false;
    // Only kTWXFailed is retried, with a one-second wait between tries. With 10 tries that is at
    // most 9 seconds of waiting, and the session is looked up afresh on each try.
    for (unsigned attempt = 1; attempt <= kDiskPackTries; ++attempt) {
        ESASCSISession* session = getSCSISession();
        ESAProtocol::ESADiskPackInfo page;
        const TWXError result = session ? session->getDiskPackInfo(page) : TWXError(kTWXFailed);
        if (result.IsSuccess()) {
            page.getDiskPackInfo(info);
            read = true;
            break;
        }
        // Any other error code ends the attempts at once.
        if (result.GetCode() != kTWXFailed)
            break;
        if (attempt < kDiskPackTries)
            mTiming.sleepSeconds(1);
    }
    // The loop is bounded both by the reported count and by the array's capacity. It runs only
    // after a successful read.
    for (unsigned i = 0; read && i < info.mNumEntries && i < TM::DiskPackInfo::kMaxEntries; ++i) {
        const TM::DiskPackEntry& entry = info.mEntries[i];
        // The first entry that is neither foreign nor zero is kept for good.
        if (!(entry.mFlags & kForeignDiskPackFlag) && entry.mDiskPackID != 0) {
            mDiskPackID.store(entry.mDiskPackID);
            break;
        }
    }
    // The answer is 0 when no entry qualified or no read succeeded.
    return mDiskPackID.load();
}

TWXError ESADevice::iSCSILogin(uint16_t, const std::wstring&, bool, std::wstring&) { return TWXError(kTWXFailed); }

TWXError ESADevice::GetIPAddresses(std::vector<std::wstring>&) { return TWXError(kTWXNotImplemented); }

// ---------------------------------------------------------------- models

bool ESADevice::isIscsiMovraSan() { return getProductID() == 4 && getDevicePath().find(L"iscsi") != std::wstring::npos; }
// Each predicate reads the identity again through getProductID and compares the result against
// fixed product ids.
bool ESADevice::isCorrin() { return getProductID() == 7; }
bool ESADevice::isLoma()
{
    const unsigned id = getProductID();
    return id == 9 || id == 12 || id == 32;
}
bool ESADevice::isPelvar() { return getProductID() == 10; }
bool ESADevice::isIscsiNembrel()
{
    const unsigned id = getProductID();
    // Product id 11 also answers isQ720i, so both predicates are true for it.
    return id == 8 || id == 11;
}
bool ESADevice::isQ720i() { return getProductID() == 11; }
bool ESADevice::isQ730i() { return getProductID() == 28; }
bool ESADevice::isK3300i() { return getProductID() == 16; }
bool ESADevice::isTarrow() { return getProductID() == 26; }
bool ESADevice::isDunmore() { return getProductID() == 27; }
bool ESADevice::isHexamoth() { return getProductID() == 23; }
bool ESADevice::isWenlow() { return getProductID() == 34; }
bool ESADevice::isQuindle() { return getProductID() == 35; }

// ---------------------------------------------------------------- timing

uint32_t ESADevice::WallClockPollStamp()
{
    // Whole seconds, so that stamps of one second compare equal.
    return static_cast<uint32_t>(static_cast<uint64_t>(time(nullptr)) * 1000u);
}

// The default for Timing::sleepSeconds. Tests hand in their own through SetTiming.
void ESADevice::SleepSeconds(unsigned seconds) { TWX_Sleep(seconds); }
