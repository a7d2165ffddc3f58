/*
 * Keeps the map of plug-and-play storage devices keyed by ESA id, and runs a manager thread that
 * periodically, or on request, enumerates the vendor driver's registry services, builds block LUNs
 * from them and attaches each to its device or creates a new device. Devices that no longer report
 * their LUNs are removed after each pass, and automatically discovered units can be dropped in two
 * passes on request. Start runs the manager thread, whose Initialize loads the saved portals,
 * creates the network discovery agent, rediscovers the manual addresses and starts the zombie
 * thread; it then starts the dead-pool thread. mDevices is guarded by mDevicesLock and the
 * partition index by mServiceIndexLock. The destructor stops the threads in a fixed order before
 * deleting the remaining devices.
 */
#include "TransportManager/dll/manager/PNPManager.h"

#include <algorithm>

#include "TMShared/VendorSettings.h"
#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/manager/DiscoveryWorkerFactory.h"
#include "TransportManager/dll/manager/KAiSCSIManager.h"
#include "TransportManager/dll/manager/NetDiscoveryAgent.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "platform/ServiceRegistryBackend.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// How long the destructor waits for the thread.
constexpr unsigned kEndMilliseconds = 60000;

// The first character swapped: "0" becomes "t", anything else "0".
std::wstring SwapFirst(std::wstring id)
{
    // Example: "0abc" becomes "tabc" and "tabc" becomes "0abc", so applying it twice restores an
    // id that started with "0" or "t"; an empty id is returned unchanged.
    if (!id.empty())
        id[0] = id[0] == L'0' ? L't' : L'0';
    return id;
}

}  // namespace

// ---------------------------------------------------------------- thread

PNPManager::PNPManagerThread::PNPManagerThread(PNPManager* manager)
    : mManager(manager),
      mRemoveAutoDiscoveredEvent(AddEvent(nullptr, kManualReset, false)),
      mRemoveAutoDiscoveredAgainEvent(AddEvent(nullptr, kManualReset, false)),
      mEnumESAsEvent(AddEvent(nullptr, kManualReset, false))
{
}

PNPManager::PNPManagerThread::~PNPManagerThread()
{
    UThread::StUnkillable unkillable;
    // The wait is one timeout period plus 100 ms, time for a pass already under way to end.
    EndThread(GetTimeout() + 100);
}

unsigned PNPManager::PNPManagerThread::HandleTimeoutEvent()
{
    mManager->enumESAs();
    // Returning the same timeout makes the enumeration periodic as well as event-driven.
    return GetTimeout();
}

bool PNPManager::PNPManagerThread::HandleEvent(Event* event)
{
    if (event == mEnumESAsEvent) {
        UTrace::TraceSimple("PNPManager::PNPManagerThread::HandleEvent - mEnumESAsEvent");
        mManager->enumESAs();
    } else if (event == mRemoveAutoDiscoveredEvent) {
        mManager->RemoveAutoDiscoveredDevices();
        // The second pass runs as its own event, so the thread can handle other events between the
        // two passes.
        FireEvent(mRemoveAutoDiscoveredAgainEvent);
    } else if (event == mRemoveAutoDiscoveredAgainEvent) {
        // Units that called back while the first pass ran go too.
        if (UThread::SafeSleep(mManager->mCollaborators.autoDiscoveryPauseMilliseconds))
            mManager->RemoveAutoDiscoveredDevices();
    }
    return true;
}

bool PNPManager::PNPManagerThread::Initialize()
{
    // The manager's Initialize runs as the thread's initialization, before any of its events or
    // timeouts are handled.
    mManager->Initialize();
    return true;
}

bool PNPManager::PNPManagerThread::Finalize() { return true; }

bool PNPManager::PNPManagerThread::FireEnumESAsEvent() { return FireEvent(mEnumESAsEvent); }

bool PNPManager::PNPManagerThread::FireRemoveAutoDiscoveredEvent() { return FireEvent(mRemoveAutoDiscoveredEvent); }

// ---------------------------------------------------------------- life cycle

std::unique_ptr<ESABlockLUN> PNPManager::MakeBlockLUN(BlockLUNArguments& arguments)
{
    // The LUN opens what it needs of the service once, as it is made.
    auto passThrough = std::make_shared<std::unique_ptr<platform::ScsiPassThrough>>(
        std::move(arguments.connection.passThrough));
    // Each move-only channel is wrapped in a shared_ptr so the lambdas can be copied as
    // std::function; each open moves the channel out, so a second call yields an empty pointer.
    auto ataChannel = std::make_shared<std::unique_ptr<platform::AtaSectorChannel>>(
        std::move(arguments.connection.ataChannel));
    ESABlockLUN::DriverConnection driver;
    driver.openPassThrough = [passThrough] { return std::move(*passThrough); };
    driver.openAtaChannel = [ataChannel] { return std::move(*ataChannel); };
    return std::make_unique<ESABlockLUN>(arguments.devicePath, arguments.connectionID, arguments.bsdName, driver,
                                         arguments.registryKey, arguments.lunNumber);
}

PNPManager::Collaborators PNPManager::DefaultCollaborators()
{
    Collaborators collaborators;
    collaborators.registry = platform::MakeServiceRegistry(GetUnitScsiVendor());
    collaborators.makeBlockLUN = [](BlockLUNArguments& arguments) { return MakeBlockLUN(arguments); };
    // NAS devices come from network discovery, not from the enumeration.
    collaborators.makeDevice = [](int kind) {
        if (kind == kHostAttachedDevice)
            return std::unique_ptr<ESADevice>(std::make_unique<ESABlockDevice>());
        if (kind == kNASDevice)
            return std::unique_ptr<ESADevice>(std::make_unique<ESANASDevice>());
        return std::unique_ptr<ESADevice>();
    };
    // A removed two-port iSCSI unit is logged out of its management LUN.
    collaborators.logoutManagementLUN = [](ESADevice& device) {
        // Devices that are not block devices are left as they are.
        if (auto* block = dynamic_cast<ESABlockDevice*>(&device))
            block->iSCSILogout(ESADevice::kManagementUniqueLUNID, true);
    };
    collaborators.makeDiscoveryAgent = [](PNPManager& manager) {
        NetDiscoveryAgent::Collaborators discovery;
        discovery.announcer = NetBroadcastThread::DefaultCollaborators();
        // The announcer calls back into the manager by reference, which is why the destructor
        // resets the agent while the manager still exists.
        discovery.announcer.hasDeviceWithIP = [&manager](const std::wstring& address) {
            return manager.GetDeviceWithIP(address) != nullptr;
        };
        InstallDiscoveryWorkers(manager, discovery);
        return std::make_unique<NetDiscoveryAgent>(std::move(discovery));
    };
    return collaborators;
}

PNPManager::PNPManager(Collaborators collaborators)
    : mCollaborators(std::move(collaborators)),
      mPNPManagerThread(this),
      mDrainDeviceDeadPoolThread(this),
      mZombieThread(std::make_unique<ESAZombieThread>(this))
{
    // A hook supplied by the caller is kept; only a missing one gets this default.
    if (!mCollaborators.addSessionAddress) {
        mCollaborators.addSessionAddress = [](const std::wstring& esaID, const std::string& address) {
            if (KAiSCSIManager* sessions = KAiSCSIManager::GetExistingInstance())
                sessions->AddIPAddress(esaID, address);
        };
    }
}

PNPManager::~PNPManager()
{
    UThread::StUnkillable unkillable;
    // Nothing that starts removals may run on; then the removals under way
    // finish with the registry still whole.
    mPNPManagerThread.EndThread(kEndMilliseconds);
    // Discovery's threads hand units to the registry: they end first.
    mDiscoveryAgent.reset();
    mZombieThread->EndThread(mZombieThread->GetTimeout() + 100);
    mDrainDeviceDeadPoolThread.EndThread(mDrainDeviceDeadPoolThread.GetTimeout() + 100);
    {
        // Closing first stops new removal threads from being counted; the wait ends when the
        // counter reaches zero.
        std::unique_lock<std::mutex> lock(mRemovalThreadsMutex);
        mRemovalsClosed = true;
        mRemovalThreadsDone.wait(lock, [this] { return mRemovalThreads == 0; });
    }
    mZombieThread.reset();

    std::map<std::wstring, ESADevice*> devices;
    {
        UThread::Locker lock(mDevicesLock);
        // The maps are swapped out under their locks, so the devices are deleted without holding
        // any lock.
        devices.swap(mDevices);
    }
    std::vector<DeviceDeadPoolItem> pool;
    {
        UThread::Locker lock(mDeadPoolLock);
        pool.swap(mDeadPool);
    }
    // One device may stand under more than one id.
    std::vector<ESADevice*> owned;
    // A device listed under several ids is collected once, so it is deleted once.
    for (const auto& [id, device] : devices) {
        if (device && std::find(owned.begin(), owned.end(), device) == owned.end())
            owned.push_back(device);
    }
    for (ESADevice* device : owned) {
        auto inPool = [device](const DeviceDeadPoolItem& item) { return item.mDevice.get() == device; };
        // Devices still in the dead pool are owned by their pool item, so they are left out here
        // and go when the pool vector is destroyed.
        if (std::none_of(pool.begin(), pool.end(), inPool))
            delete device;
    }
}

bool PNPManager::Start(unsigned milliseconds, const std::string& threadName, bool waitForInit)
{
    if (!mPNPManagerThread.Start(milliseconds, threadName, waitForInit))
        return false;
    // The dead-pool thread is started only after the manager thread has started, and the result is
    // false if either start fails.
    return mDrainDeviceDeadPoolThread.Start(mCollaborators.deadPoolPeriodMilliseconds, kDeadPoolThreadName, true);
}

bool PNPManager::EndThread(unsigned milliseconds) { return mPNPManagerThread.EndThread(milliseconds); }

// Once the manager thread is aborted, AddESALUN refuses new LUNs.
bool PNPManager::IsExiting() { return mPNPManagerThread.IsAborted(); }

void PNPManager::enumESAsAsync() { mPNPManagerThread.FireEnumESAsEvent(); }

void PNPManager::Initialize()
{
    // Portals are loaded first, then the agent is made only once and told the stored switch, then
    // the manual addresses are rediscovered, and last the zombie thread starts.
    loadTargetPortals();
    if (mCollaborators.makeDiscoveryAgent && !mDiscoveryAgent) {
        mDiscoveryAgent = mCollaborators.makeDiscoveryAgent(*this);
        if (mDiscoveryAgent)
            mDiscoveryAgent->EnableAutoDiscovery(IsAutoDiscoveryEnabled());
    }
    DiscoverManualIPDevices();
    mZombieThread->Start(mCollaborators.zombiePeriodMilliseconds, kZombieThreadName, true);
}

// ---------------------------------------------------------------- enumeration

std::wstring PNPManager::MakeLUNKey(const std::string& registryPath, const std::wstring& devicePath,
                                    const std::wstring& bsdName)
{
    // Example: "IOService:/a", "PCI\Dev" and "disk3" give "IOService:/a/pci\dev/disk3"; only the
    // device path is lower-cased.
    return toWideString(registryPath) + L"/" + Utils::ToLowerWide(devicePath) + L"/" + bsdName;
}

bool PNPManager::enumESAs()
{
    StTraceFunction trace("PNPManager::enumESAs");
    platform::VendorServiceRegistry& registry = *mCollaborators.registry;
    std::vector<platform::RegistryEntry> services;
    const int status = registry.GetMatchingServices(services);
    auto index = std::make_shared<ServiceIndex>();
    index->built = true;
    index->status = status;
    // A failed lookup still publishes an index carrying the status, so partition polls report the
    // error rather than querying the registry themselves.
    if (status != 0) {
        {
            std::lock_guard<std::mutex> lock(mServiceIndexLock);
            mServiceIndex = std::move(index);
        }
        UTrace::TraceSimple("PNPManager::enumESAs - IOServiceGetMatchingServices returned %d on %s", status,
                           platform::VendorServiceRegistry::kDriverClassName);
        return false;
    }
    // The index goes up before any new LUN's device can poll and ask.
    std::vector<std::wstring> paths(services.size());
    std::vector<bool> hasPath(services.size(), false);
    for (size_t i = 0; i < services.size(); ++i) {
        hasPath[i] = getDevicePath(registry, services[i], paths[i]);
        if (!hasPath[i])
            continue;
        // The first service of a path answers for it, as a walk finds it.
        const std::wstring lower = Utils::ToLowerWide(paths[i]);
        // Partitions are indexed by lower-cased path, the form getEnumeratedPartitionCount is
        // given.
        if (index->partitions.find(lower) == index->partitions.end())
            index->partitions.emplace(lower, GetPartitionCountForMedia(registry, services[i]));
    }
    {
        std::lock_guard<std::mutex> lock(mServiceIndexLock);
        mServiceIndex = std::move(index);
    }
    // The LUNs held already, by registry key, from one pass over the devices
    // (the same answers as getExistingESAManager, which walks every device).
    std::unordered_map<std::wstring, bool> held;
    {
        UThread::Locker lock(mDevicesLock);
        for (const auto& [id, device] : mDevices)
            device->CollectRegistryKeys(held);
    }
    std::vector<std::wstring> present;
    for (size_t i = 0; i < services.size(); ++i)
        EnumerateService(services[i], hasPath[i] ? &paths[i] : nullptr, held, present);

    std::vector<ESADevice*> removed;
    {
        UThread::Locker lock(mDevicesLock);
        for (auto it = mDevices.begin(); it != mDevices.end();) {
            ESADevice* device = it->second;
            // Each device is given every key seen in this pass before it decides whether it should
            // be removed.
            device->RefreshESAManagers(present);
            if (device->ShouldRemoveDevice()) {
                removed.push_back(device);
                it = mDevices.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The removal ends the device's thread, which may be waiting to look a
    // device up: it runs without the device-map lock.
    for (ESADevice* device : removed)
        RemoveESADeviceAsync(device, false);
    // The flag is cleared only by a successful pass, so a failed first enumeration leaves it set.
    mFirstEnumeration.store(false);
    return true;
}

void PNPManager::EnumerateService(platform::RegistryEntry service, const std::wstring* path,
                                  std::unordered_map<std::wstring, bool>& held, std::vector<std::wstring>& present)
{
    platform::VendorServiceRegistry& registry = *mCollaborators.registry;
    std::wstring bsdName;
    // A service without a path or a BSD name yields no LUN.
    if (!path || !GetBSDName(registry, service, bsdName))
        return;
    std::wstring devicePath = *path;
    std::string registryPath;
    const uint16_t pathStatus = GetIORegistryEntryPath(registry, service, registryPath);
    if (pathStatus != 0)
        UTrace::TraceSimple("PNPManager::enumESAs - Error from IORegistryEntryGetPath %d", pathStatus);

    const uint16_t lunNumber = getLUNFromIORegistry(registry, service);
    const std::wstring serial = getDeviceSerialNumber(registry, service);
    std::wstring connectionID = buildESAID(registry, service);
    // When buildESAID gives nothing, the serial number serves as the connection id.
    if (connectionID.empty())
        connectionID = serial;
    devicePath = Utils::ToLowerWide(devicePath);
    if (devicePath.empty() || bsdName.empty() || connectionID.empty())
        return;

    const std::wstring key = MakeLUNKey(registryPath, devicePath, bsdName);
    const auto known = held.find(key);
    // A LUN that is already held is only marked present, so no second connection is opened for it.
    if (known != held.end() && known->second) {
        present.push_back(key);
        return;
    }

    BlockLUNArguments arguments;
    // The connection opened here moves into the LUN through MakeBlockLUN's lambdas; on an error
    // nothing is made.
    const int openStatus = registry.Open(service, arguments.connection);
    UTrace::TraceSimple("PNPManager::enumESAs - ***** IOServiceOpen returned ( 0x%llx ) and status 0x%lx",
                        static_cast<unsigned long long>(arguments.connection.Handle()),
                        static_cast<unsigned long>(openStatus));
    if (openStatus != 0) {
        UTrace::TraceSimple(L"PNPManager::enumESAs - IOServiceOpen returned error 0x%lx for device: %ls",
                           static_cast<unsigned long>(openStatus), devicePath.c_str());
        return;
    }
    arguments.devicePath = devicePath;
    arguments.connectionID = connectionID;
    arguments.bsdName = bsdName;
    arguments.registryKey = key;
    arguments.lunNumber = lunNumber;
    // Without a factory the LUN is null and the service is skipped.
    std::unique_ptr<ESABlockLUN> lun = mCollaborators.makeBlockLUN ? mCollaborators.makeBlockLUN(arguments) : nullptr;
    if (!lun) {
        UTrace::TraceSimple(L"PNPManager::enumESAs - Unable to create new ESABlockLUN for device: %ls",
                           devicePath.c_str());
        return;
    }

    const int productID = serial.empty() ? 0 : ProductIDFromSerialNumber(serial);
    if (ProductModels::isK3300i(productID) || ProductModels::isQ730i(productID)) {
        // An array's LUNs belong to the array that its management link
        // registered, under its serial with "r" as second character.
        std::wstring arraySerial = Utils::ToLowerWide(serial);
        // Example: serial "AB1234" becomes "ar1234". If AddZarnLUN fails, lun still owns the LUN
        // and deletes it on return.
        if (arraySerial.size() > 1)
            arraySerial[1] = L'r';
        if (AddZarnLUN(arraySerial, lun.get()) == kTWXSuccess) {
            (void)lun.release();
            held.emplace(key, true);
            present.push_back(key);
        }
        return;
    }
    // AddESALUN takes ownership whether it succeeds or fails.
    if (AddESALUN(lun.release(), kHostAttachedDevice) == kTWXSuccess) {
        held.emplace(key, true);
        present.push_back(key);
    }
}

// ---------------------------------------------------------------- adding

TWXError PNPManager::AddESALUN(ESALUN* lun, int kind)
{
    StTraceFunction trace("PNPManager::AddESALUN()");
    // Ownership is taken at once, so each early return deletes the LUN.
    std::unique_ptr<ESALUN> owned(lun);
    if (!owned || IsExiting())
        return TWXError(kTWXFailed);
    // Read before the device takes the LUN.
    const ESABlockLUN* block = dynamic_cast<ESABlockLUN*>(lun);
    const bool firstLUN = block && block->getLUNNumber() == 0;

    ESADevice* device = nullptr;
    bool replaced = false;
    std::wstring lunID;
    {
        UThread::Locker lock(mDevicesLock);
        // A new block LUN reads its id from its unit here.
        lunID = lun->getLUNID();
        // The device is looked up by the LUN id's common ESA id, together with the variant forms
        // FindDeviceLocked tries.
        device = FindDeviceLocked(ESALUN::getESAIDCommon(lunID));
        if (device) {
            UTrace::TraceSimple("PNPManager::AddESALUN() - esaDevice already exists, add or replace esaLUN");
            // A device being removed takes no new LUNs; the LUN is deleted on this return.
            if (device->isRemovalInProgress())
                return TWXError(kTWXFailed);
            if (ESALUN* old = device->getESALUN(lunID.c_str())) {
                UTrace::TraceCritical("PNPManager::AddESALUN - esaLUN already exists, replacing the old one");
                // A LUN with the same id is replaced, and replaced stops the re-enumeration below.
                device->RemoveESALUN(old, true);
                replaced = true;
            }
            UTrace::TraceSimple("PNPManager::AddESALUN() - adding esaLUN to the esaDevice");
            device->AddESALUN(owned.release());
        }
    }

    if (!device) {
        UTrace::TraceSimple(L"PNPManager::AddESALUN - Adding new device to PNPManager.  LUNID = %ls", lunID.c_str());
        std::unique_ptr<ESADevice> made;
        // Only the two known kinds are built; any other kind fails here.
        if ((kind == kHostAttachedDevice || kind == kNASDevice) && mCollaborators.makeDevice)
            made = mCollaborators.makeDevice(kind);
        if (!made) {
            UTrace::TraceSimple("PNPManager::AddESALUN - out of memory or unknown ESA device type");
            return TWXError(kTWXFailed);
        }
        made->SetContext(mCollaborators.context);
        // The device takes the LUN, whatever it answers.
        if (!made->InitializeDevice({owned.release()})) {
            UTrace::TraceSimple("PNPManager::AddESALUN - Failed to initialize the new device, deleting it");
            return TWXError(kTWXFailed);
        }
        device = made.release();
        UThread::Locker lock(mDevicesLock);
        // The new device is entered under its own ESA id; an entry already under that id is
        // overwritten.
        mDevices[device->getESAID()] = device;
    }

    // The first LUN of such a unit found after the first pass brings its
    // other LUNs in with a second pass at once.
    if (!mFirstEnumeration.load() && !replaced && firstLUN && device->isIscsiNembrel())
        enumESAsAsync();
    return TWXError(kTWXSuccess);
}

TWXError PNPManager::AddZarnLUN(const std::wstring& serial, ESABlockLUN* lun)
{
    StTraceFunction trace("PNPManager::AddZarnLUN");
    UTrace::TraceSimple(L"PNPManager::AddZarnLUN - Serial number is %ls", serial.c_str());
    UThread::Locker lock(mDevicesLock);
    // Only the exact serial is tried here, none of FindDeviceLocked's variant forms.
    auto found = mDevices.find(serial);
    if (found == mDevices.end()) {
        UTrace::TraceError(L"PNPManager::AddZarnLUN - Device with ID %ls not found", serial.c_str());
        return TWXError(kTWXFailed);
    }
    found->second->AddESALUN(lun);
    return TWXError(kTWXSuccess);
}

void PNPManager::AddESAMPDevice(ESADevice* device, const std::wstring& esaID)
{
    StTraceFunction trace(L"PNPManager::AddESAMPDevice(%ls)", esaID.c_str());
    if (!device)
        return;
    UThread::Locker lock(mDevicesLock);
    // An existing entry under this id is overwritten; the same device may stand under several ids,
    // which the destructor allows for.
    mDevices[esaID] = device;
}

// ---------------------------------------------------------------- lookups

ESADevice* PNPManager::FindDeviceLocked(const std::wstring& esaID)
{
    // Must be called with mDevicesLock held.
    if (esaID.empty())
        return nullptr;
    // Example: for "0a1234" the forms tried in order are "0a1234", "ta1234", its common id, then
    // "tab234" and "0ab234"; the first form present in the map wins.
    std::vector<std::wstring> forms = {esaID, SwapFirst(esaID), ESALUN::getESAIDCommon(esaID)};
    if (esaID.size() > 2) {
        std::wstring third = SwapFirst(esaID);
        third[2] = L'b';
        forms.push_back(third);
        forms.push_back(SwapFirst(third));
    }
    for (const std::wstring& form : forms) {
        auto found = mDevices.find(form);
        if (found != mDevices.end())
            return found->second;
    }
    return nullptr;
}

ESADevice* PNPManager::getESADevice(const std::wstring& esaID)
{
    if (esaID.empty())
        return nullptr;
    UThread::Locker lock(mDevicesLock);
    return FindDeviceLocked(esaID);
}

ESADevice* PNPManager::getActiveESADevice(const std::wstring& esaID)
{
    if (esaID.empty())
        return nullptr;
    UThread::Locker lock(mDevicesLock);
    auto found = mDevices.find(esaID);
    // Only the exact id is tried, and a device that is disabled or stopped counts as absent.
    if (found == mDevices.end() || found->second->IsDisabledOrStopped())
        return nullptr;
    return found->second;
}

ESALUN* PNPManager::getExistingESAManager(const std::wstring& registryKey)
{
    UThread::Locker lock(mDevicesLock);
    for (const auto& [id, device] : mDevices) {
        // Each device is asked in map order, and the first LUN found for the key is returned.
        if (ESALUN* lun = device->getESALUNFromPath(registryKey))
            return lun;
    }
    return nullptr;
}

std::vector<ESADevice*> PNPManager::CopyDevices()
{
    // The copy lets callers do slow work without the lock; a device listed under several ids
    // appears once for each.
    std::vector<ESADevice*> devices;
    UThread::Locker lock(mDevicesLock);
    for (const auto& [id, device] : mDevices)
        devices.push_back(device);
    return devices;
}

size_t PNPManager::GetESAIDs(std::vector<std::wstring>& ids)
{
    ids.clear();
    // The ids come from each device's getESAID rather than from the map keys, so a device listed
    // under several ids adds its id more than once.
    for (ESADevice* device : CopyDevices())
        ids.push_back(device->getESAID());
    return ids.size();
}

void PNPManager::ForceUpdate(unsigned)
{
    // The argument is ignored, and every device is made to update everything.
    for (ESADevice* device : CopyDevices())
        device->ForceUpdate(ESADevice::kForceUpdateAll);
}
