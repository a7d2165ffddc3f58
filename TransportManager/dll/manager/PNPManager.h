#pragma once
// The plug-and-play manager: the device registry of the service. It keeps
// every device object (host-attached, multi-port array, NAS) in one map keyed
// by the device's ESA id, finds the host-attached units by enumerating the
// vendor driver's services (platform::VendorServiceRegistry) every period on
// its thread "tPNPManager", turns each new service into a block LUN and
// groups the LUNs into devices by the common form of their LUN ids, and
// answers lookups by ESA id for the whole service. The transport manager
// makes it through its factory and owns it.
//
// What it makes is given at construction: the registry of services, the
// block LUN of a new service and the device of a new LUN, so that tests put
// their own in.
//
// The device-map lock guards the map. It is held while a lookup searches,
// while AddESALUN finds a LUN's device and hands the LUN over (which talks to
// the unit), while getExistingESAManager asks the devices for a LUN and while
// the enumeration refreshes the devices and takes out those to remove; walks
// over every device work on a copy without it. Lock order: the transport
// manager's listener-list lock, then the device-map lock, then a device's
// LUN locks. The dead-pool lock guards the dead pool alone; neither lock is
// held while a removal ends a device's thread or tells the listeners.
//
// The registry owns its devices: those in the map and those removed. Other
// threads may still hold a removed device's pointer, so a removed device
// waits in the dead pool, where the thread "DeadPoolDrainThread" deletes it
// once kDeadPoolSeconds have passed; the zombie sweep ("tESAZombieThread")
// removes devices that stopped completing polls. Removals asked for
// asynchronously run on one-shot threads "tDeviceRemovalThread"; the
// registry waits for those still running before it goes, and takes the
// devices of the map and the dead pool with it.
//
// It also keeps what outlives a restart and serves whole-service commands
// (PNPDiscoverySettings.cpp, PNPServiceReports.cpp): the automatic-discovery
// switch and the manual discovery addresses, which live only in the settings
// store and are read anew by each operation; the portal of every iSCSI target
// logged into, loaded at the thread's initialisation and only ever added to;
// a cache of the iSCSI port settings of direct-attached SAN units; the daily
// update check on the dead-pool thread; the status document of all devices
// and a trace table of them. The portal lock guards the portal map and the
// port-settings lock the cache; neither is held while the settings store is
// written or another lock is taken. The last update check is read and written
// by the dead-pool thread alone.
//
// Each enumeration also indexes the services by their lower-cased device
// path, with the partition count of each, so that a poll's partition
// question is one look-up and not a walk over every service under the
// registry's lock (a check before a disk is written still walks, for the
// newest count). The service-index lock guards that index alone and is
// held only to read or replace it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TMShared/TWXError.h"
#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/manager/PNPManagerInterface.h"
#include "platform/VendorServiceRegistry.h"
#include "shared/UThread.h"
#include "shared/UXMLDocument.h"

class ESABlockLUN;
class ESALUN;
class ESAZombieThread;
class NetDiscoveryAgent;

// A removed device waiting in the dead pool, and when it went there
// (seconds since 1970).
struct DeviceDeadPoolItem {
    std::unique_ptr<ESADevice> mDevice;
    time_t mTime = 0;
};

class PNPManager : public PNPManagerInterface {
public:
    // The thread that enumerates every period and on each enumerate event.
    class PNPManagerThread : public UThread {
    public:
        explicit PNPManagerThread(PNPManager* manager);
        ~PNPManagerThread() override;

        unsigned HandleTimeoutEvent() override;
        bool HandleEvent(Event* event) override;
        // Brings up what the registry runs beside the enumeration; true
        // whatever happens there.
        bool Initialize() override;
        bool Finalize() override;

        bool FireEnumESAsEvent();
        // RemoveAutoDiscoveredDevices at once on the thread, and a second
        // pass after the registry's pause.
        bool FireRemoveAutoDiscoveredEvent();

    private:
        PNPManager* mManager;
        Event* mRemoveAutoDiscoveredEvent;
        Event* mRemoveAutoDiscoveredAgainEvent;
        Event* mEnumESAsEvent;
    };

    // Every period: the dead pool's drain, then the update check.
    class DrainDeviceDeadPoolThread : public UThread {
    public:
        explicit DrainDeviceDeadPoolThread(PNPManager* manager);
        ~DrainDeviceDeadPoolThread() override;
        unsigned HandleTimeoutEvent() override;

    private:
        PNPManager* mManager;
    };

    // One removal on a thread of its own, which deletes itself when done.
    // The registry counts it from before it is made until it is gone.
    class DeviceRemovalThread : public UThread {
    public:
        DeviceRemovalThread(PNPManager* manager, ESADevice* device, bool erase);
        ~DeviceRemovalThread() override;
        unsigned HandleTimeoutEvent() override;
        bool ShouldDeleteInstance() override { return true; }
        void DeleteInstance() override { delete this; }
        bool KeepThreadAlive() override { return true; }

    private:
        PNPManager* mManager;
        ESADevice* mDevice;
        bool mErase;
    };

    // The kinds of device that AddESALUN makes for a new LUN.
    enum EDeviceKind : int {
        kHostAttachedDevice = 0,
        kNASDevice = 1,
    };

    static constexpr const char* kThreadName = "tPNPManager";
    static constexpr unsigned kPeriodMilliseconds = 5000;
    static constexpr const char* kDeadPoolThreadName = "DeadPoolDrainThread";
    static constexpr unsigned kDeadPoolPeriodMilliseconds = 35000;
    static constexpr const char* kZombieThreadName = "tESAZombieThread";
    static constexpr unsigned kZombiePeriodMilliseconds = 15000;
    static constexpr const char* kRemovalThreadName = "tDeviceRemovalThread";
    static constexpr unsigned kRemovalThreadPeriodMilliseconds = 10;
    // A removed device is deleted by the first drain at which this many
    // seconds or more have passed since its removal.
    static constexpr time_t kDeadPoolSeconds = 601;
    // The LUN number of a service whose registry gives none.
    static constexpr uint16_t kNoLUNNumber = 0xFFFF;
    // Registry paths are read into a buffer of this size; a longer one is a
    // failed read.
    static constexpr size_t kRegistryPathBytes = 512;

    // The settings of network discovery (section and name are joined
    // directly): the automatic-discovery switch ("0" off, anything else or
    // nothing on), and one key per manual discovery address, the section
    // followed by the dotted address, valued "1" enabled or "0" disabled.
    static constexpr const wchar_t* kAutoDiscoverySection = L"Software_Movra_TM_";
    static constexpr const wchar_t* kAutoDiscoveryName = L"EnableAutoDiscovery";
    static constexpr const wchar_t* kManualIPSection = L"Software_Movra_TM__ManualDiscoveryIPs";
    // The stored portal of a target: the section followed by the target
    // name, valued address ":" port.
    static constexpr const wchar_t* kPortalSection = L"Software_Movra_TM_Portals";
    // A manual address is a unit when it accepts a connection on the
    // management port or else on the iSCSI port, each within this time.
    static constexpr uint16_t kManagementPort = 5001;
    static constexpr uint16_t kISCSIPort = 3260;
    static constexpr int kManualConnectSeconds = 4;
    // Turning automatic discovery off waits this long before it takes the
    // auto-discovered units away, and takes them away twice this far apart.
    static constexpr unsigned kAutoDiscoveryPauseMilliseconds = 2000;
    // The default port settings of a SAN unit.
    static constexpr const wchar_t* kDefaultPortAddress = L"169.254.1.0";
    static constexpr const wchar_t* kDefaultPortMask = L"255.255.0.0";
    static constexpr const wchar_t* kDefaultPortMTU = L"1500";
    // The update check runs at most once in this many seconds.
    static constexpr uint64_t kUpdateCheckSeconds = 86400;
    // The notice of offered updates: its id, its root and the status flags.
    static constexpr const char* kSoftwareUpdatesID = "SoftwareUpdates";
    static constexpr const char* kSoftwareUpdatesStatus = "mStatus";
    static constexpr unsigned kDashboardUpdateBit = 0x1;
    static constexpr unsigned kFirmwareUpdateBit = 0x2;
    // The root of the status document of all devices.
    static constexpr const char* kAllDeviceStatusRoot = "ESAAllDeviceStatus";

    // What the enumeration hands to the maker of a block LUN for a new
    // service.
    struct BlockLUNArguments {
        // Lower-cased.
        std::wstring devicePath;
        std::wstring connectionID;
        std::wstring bsdName;
        // The opened service; the LUN takes what it needs of it.
        platform::ServiceConnection connection;
        std::wstring registryKey;
        // kNoLUNNumber when the registry gives none.
        uint16_t lunNumber = kNoLUNNumber;
    };

    struct Collaborators {
        // What the registry and the devices it makes reach outside
        // themselves (not owned; it outlives the registry); null: every
        // interface is absent.
        const DeviceContext* context = nullptr;
        std::unique_ptr<platform::VendorServiceRegistry> registry;
        // The block LUN of a new service; null when it cannot be made.
        std::function<std::unique_ptr<ESABlockLUN>(BlockLUNArguments& arguments)> makeBlockLUN;
        // A new device of the kind, not yet initialised; null when the kind
        // is not known or it cannot be made. Its InitializeDevice takes the
        // LUN it is given into its LUN map, also when it fails.
        std::function<std::unique_ptr<ESADevice>(int kind)> makeDevice;

        // The dead pool's clock (seconds since 1970), and the periods of the
        // drain and of the zombie sweep.
        std::function<time_t()> clock = [] { return time(nullptr); };
        unsigned deadPoolPeriodMilliseconds = kDeadPoolPeriodMilliseconds;
        unsigned zombiePeriodMilliseconds = kZombiePeriodMilliseconds;
        // Logs a removed unit of the two-port iSCSI family out of its
        // management LUN; empty: nothing is logged out.
        std::function<void(ESADevice& device)> logoutManagementLUN;
        // When set, the update check that follows each drain, in place of
        // the registry's own (CheckForFirmwareAndDashboardUpdates), for tests
        // that look at something else.
        std::function<bool()> checkForUpdates;
        // Connections to a manual address's ports are given this long.
        int manualConnectSeconds = kManualConnectSeconds;
        // The pauses of turning automatic discovery off.
        unsigned autoDiscoveryPauseMilliseconds = kAutoDiscoveryPauseMilliseconds;
        // Hands a SAN unit's port address (device id, dotted address) to the
        // direct-attached iSCSI sessions; empty: to the process's session
        // manager, when there is one.
        std::function<void(const std::wstring& esaID, const std::string& address)> addSessionAddress;
        // The network discovery agent, made at the thread's initialisation;
        // empty: no network discovery.
        std::function<std::unique_ptr<NetDiscoveryAgent>(PNPManager& manager)> makeDiscoveryAgent;
    };

    // What the service runs with: the registry of the process's backend
    // (platform::MakeServiceRegistry: the sysfs registry unless simulated
    // units were installed) for the units whose vendor is the "ScsiVendor"
    // setting, and network discovery.
    static Collaborators DefaultCollaborators();
    // The block LUN the service makes of a found service.
    static std::unique_ptr<ESABlockLUN> MakeBlockLUN(BlockLUNArguments& arguments);

    // Builds the registry; no thread starts.
    explicit PNPManager(Collaborators collaborators);
    // Ends its threads, waits for the removals still running, then deletes
    // every device the registry holds.
    ~PNPManager() override;
    PNPManager(const PNPManager&) = delete;
    PNPManager& operator=(const PNPManager&) = delete;

    // The context that the registry gives every device it makes.
    const DeviceContext& deviceContext() const
    {
        return mCollaborators.context ? *mCollaborators.context : DeviceContext::None();
    }

    // ------------------------------------------------------------ thread
    // The plug-and-play thread, whose initialisation starts the zombie
    // sweep; when it started, the dead-pool thread (waiting for its
    // initialisation). The second start's result; false when the first
    // failed.
    bool Start(unsigned milliseconds, const std::string& threadName, bool waitForInit) override;
    bool EndThread(unsigned milliseconds) override;
    // The thread's end-request flag: the whole transport manager reads it as
    // the registry exiting.
    bool IsExiting() override;
    // The enumeration runs at once on the thread.
    void enumESAsAsync() override;

    // ------------------------------------------------------------ enumeration
    // One pass over the vendor driver's services: new services become LUNs
    // of their devices, devices drop the LUNs that are gone, and a device
    // left without LUNs goes to removal. False when the registry could not
    // be asked.
    bool enumESAs();
    // True until the first complete enumeration.
    bool IsFirstEnumeration() const { return mFirstEnumeration.load(); }

    // Adds the LUN (the registry takes it) to the device of its common id,
    // making that device of the kind when there is none. Code 1 when the
    // LUN was not added; it is then deleted.
    TWXError AddESALUN(ESALUN* lun, int kind);
    // Gives the LUN to the multi-port array registered under exactly the
    // key. Code 1 when there is none; the caller keeps the LUN then.
    TWXError AddZarnLUN(const std::wstring& serial, ESABlockLUN* lun);
    // Registers the array under the id (the registry takes it); an entry of
    // that id is replaced.
    void AddESAMPDevice(ESADevice* device, const std::wstring& esaID);

    // ------------------------------------------------------------ lookups
    // The device of the id: the id itself, then its alias forms (first
    // character swapped between "0" and "t" or to "0", the common form, the
    // swapped form with "b" as third character, that form swapped again).
    ESADevice* getESADevice(const std::wstring& esaID) override;
    // The device registered under exactly the id, unless it is disabled or
    // stopped.
    ESADevice* getActiveESADevice(const std::wstring& esaID) override;
    // The first LUN, in map order of the devices, whose registry key is the
    // key.
    ESALUN* getExistingESAManager(const std::wstring& registryKey);
    size_t GetESAIDs(std::vector<std::wstring>& ids) override;
    void ForceUpdate(unsigned flags) override;

    // ------------------------------------------------------------ removal
    // Removes the device once, on the calling thread: stops its polling,
    // takes it out of the map (with erase), drops its LUNs, tells the
    // listeners, closes its sessions and puts it in the dead pool. False
    // when it was already being removed, with erase when another device (or
    // none) stands under its id, and for a device in a volume change, which
    // only loses its LUNs and stays registered.
    bool RemoveESADevice(ESADevice* device, bool erase) override;
    // The same on a one-shot thread, unless the registry is ending: then no
    // thread is made, and a device that already left the map goes to the
    // dead pool as it is, to be deleted with the registry.
    void RemoveESADeviceAsync(ESADevice* device, bool erase) override;
    // Deletes the devices that have been in the dead pool kDeadPoolSeconds
    // or more.
    void DrainDeviceDeadPool();
    // Removes, each on its own removal thread, every registered device that
    // ESADevice::IsZombieDevice reports.
    void ClearZombieDevices();
    // The daily check for software and firmware updates, which the
    // dead-pool thread runs after each drain (so the first comes with the
    // first tick). True without checking while fewer than
    // kUpdateCheckSeconds have passed since the last check (a clock set back
    // checks at once). The time is recorded before anything can fail, so a
    // failed check waits a day too. Otherwise the update index is fetched
    // (false when that fails), every registered device's firmware and then
    // the service itself are looked up in it, and the "SoftwareUpdates"
    // notice with "mStatus" (kFirmwareUpdateBit, kDashboardUpdateBit) goes to
    // the listeners; true. With checkForUpdates, that runs instead.
    bool CheckForFirmwareAndDashboardUpdates();
    // The device's firmware document ("mVersion", "mArch"), as it answers
    // eCmdGetFirmwareInfo; false, traced, when it does not parse.
    static bool GetFirmwareDetails(ESADevice* device, UXMLNode& node);
    // How many devices wait in the dead pool.
    size_t DeadPoolSize();
    void SuspendDevice() override;
    void ResumeDevice() override;

    // ------------------------------------------------------------ discovery
    // The network discovery agent; null before the thread's initialisation
    // or without one.
    NetDiscoveryAgent* GetDiscoveryAgent() { return mDiscoveryAgent.get(); }

    // ------------------------------------------------------------ discovery settings
    // True unless the stored switch is exactly "0".
    bool IsAutoDiscoveryEnabled() override;
    // Stores the switch and hands it to the discovery agent. Off, it then
    // pauses (on the calling thread) and has the plug-and-play thread take
    // the auto-discovered units away, at once and again after a pause.
    // Always success.
    TWXError EnableAutoDiscovery(bool enable);
    // Announces to every stored manual address that is enabled.
    void DiscoverManualIPDevices();
    // Enabling: 29 without connecting for a text that is not a dotted IPv4
    // address, and 29, storing nothing, for an address that accepts a
    // connection on neither kManagementPort nor kISCSIPort; otherwise the
    // address is stored enabled and announced to. Disabling: the agent stops
    // announcing to it, it is stored disabled and its device removed.
    TWXError AddManualIPDiscovery(const std::wstring& address, bool enable);
    // Forgets the address (setting and agent) and removes its device;
    // RemoveDeviceWithIP's result.
    TWXError RemoveManualIPDiscovery(const std::wstring& address);
    // Removes, on the calling thread, the first device in map order that
    // reports the address; the result of the last device asked for its
    // addresses (success when none was).
    TWXError RemoveDeviceWithIP(const std::wstring& address);
    // Into the record's "ResultDetails": per stored address a child "IP" +
    // address holding "ESAID" (the device discovery found there, or empty)
    // and "Enabled" (the stored value). Always success.
    TWXError GetManualDiscoveryIPList(TMCmd& cmd);
    // The first device in map order that reports the address; null when
    // none does.
    ESADevice* GetDeviceWithIP(const std::wstring& address);
    // Removes, each on its own removal thread, every auto-discovered device
    // that discovery found at no enabled manual address (the last of its
    // addresses that is stored decides).
    void RemoveAutoDiscoveredDevices();

    // ------------------------------------------------------------ target portals
    // The portals are kept in host order, as every _NetAddress. Loads the
    // stored ones into the map.
    void loadTargetPortals();
    // Remembers and stores the portal of the target; a management or id
    // target is remembered under its name without the last ".part".
    void addTargetPortal(const std::wstring& targetName, const _NetAddress& portal) override;
    // Stores every remembered portal; stored ones are never deleted.
    void saveTargetPortals();
    bool getTargetPortal(const std::wstring& targetName, _NetAddress& portal) override;
    std::wstring getManagementLUNTargetID(const std::wstring& serial) override;

    // ------------------------------------------------------------ port settings
    // A SAN unit's iSCSI port settings, cached by id and stored under
    // "ISCSIAddr:" + id. A changed record is cached, stored and its address
    // handed to the direct-attached sessions; an unchanged one writes
    // nothing.
    void setIPAddressAndSubnetMask(const std::wstring& esaID, const std::wstring& address, const std::wstring& mask,
                                   const std::wstring& mtu);
    void setIPAddressAndSubnetMask(const std::wstring& esaID, uint32_t address, uint32_t mask,
                                   uint16_t mtu) override;
    void setDefaultIPAddressAndSubnetMask(const std::wstring& esaID) override;
    bool getIPAddressAndSubnetMask(const std::wstring& esaID, uint32_t& address, uint32_t& mask,
                                   uint16_t& mtu) override;
    // The fields of the cached record, else of the stored one (which is not
    // cached); empty texts without either.
    std::wstring getIPAddress(const std::wstring& esaID);
    std::wstring getSubnetMask(const std::wstring& esaID);
    std::wstring getMTU(const std::wstring& esaID);

    // ------------------------------------------------------------ all devices
    // "ESAAllDeviceStatus" holding each registered device's cached status
    // document, typed (a NAS unit's through the share manager); devices
    // without a usable document are left out. Success, the output untouched,
    // without devices; 1 when the document cannot be made.
    TWXError GetAllDevicesStatusXML(std::string& xml);
    // A table of every registered device into the trace, at every level.
    void PrintDevices();

    // ------------------------------------------------------------ host volumes
    // What a block LUN's disk carries on the host; none of these needs the
    // device map. The disk is the LUN's BSD name, its kernel name.
    //
    // The local volumes mounted from the disk or its partitions (network
    // file systems never count); 0 for a LUN without a disk name.
    int GetFSMountedVolNum(ESABlockLUN* lun) override;
    // The ids of those volumes, in mount order. With the flag, the first
    // logical volume built on the disk (a device-mapper or software RAID
    // device that holds the disk or a partition) is stored as the LUN's
    // logical-disk name, empty when there is none, and its volumes count
    // too.
    std::vector<int> GetFSVolumeRefNum(ESABlockLUN* lun, bool alsoLogicalVolumes) override;
    // The partitions of the disk of the vendor-driver service whose
    // lower-cased device path is the path; 0 when no service has it. The
    // BSD name is not needed: the service names its own disk.
    uint8_t getPartitionCount(const std::wstring& devicePath, const std::wstring& bsdName) override;
    // The same answer, with the same traces, as of the last enumeration,
    // from its index (no walk over the services); before the first
    // enumeration, getPartitionCount's.
    uint8_t getEnumeratedPartitionCount(const std::wstring& devicePath, const std::wstring& bsdName) override;
    // The entries, the service and those below it, that carry a numeric
    // "Partition ID"; 0 when they cannot be walked. At most 255.
    static uint8_t GetPartitionCountForMedia(platform::VendorServiceRegistry& registry,
                                             platform::RegistryEntry service);

    // ------------------------------------------------------------ registry texts
    // The texts read from, or formed for, one service of the vendor driver.
    // They keep no state and take no lock.

    // The service's registry path. A Thunderbolt-attached unit, or one whose
    // path cannot be read, gets a path made of its product (by model tag) and
    // its registry entry id. 0, or the failed read's status.
    static uint16_t GetIORegistryEntryPath(platform::VendorServiceRegistry& registry,
                                           platform::RegistryEntry service, std::string& path);
    // The part of the registry path that names the unit on its bus (not
    // lower-cased); false when the path cannot be read.
    static bool getDevicePath(platform::VendorServiceRegistry& registry, platform::RegistryEntry service,
                              std::wstring& path);
    // "IOUnitLUN" of the first of the three entries above the service that
    // has one; kNoLUNNumber when none does.
    static uint16_t getLUNFromIORegistry(platform::VendorServiceRegistry& registry,
                                         platform::RegistryEntry service);
    // The unit serial number, with the short and long forms' "0" rewritten;
    // empty when none.
    static std::wstring getDeviceSerialNumber(platform::VendorServiceRegistry& registry,
                                              platform::RegistryEntry service);
    // The connection id handed to the LUN: it says how the unit is reached
    // ("esata" for ATA pass-through). Empty when no form applies.
    static std::wstring buildESAID(platform::VendorServiceRegistry& registry, platform::RegistryEntry service);
    // "SCSI Logical Unit Number" in decimal; empty when absent.
    static std::wstring getDeviceiInterface(platform::VendorServiceRegistry& registry,
                                            platform::RegistryEntry service);
    // The key by which a device finds the LUN of a service: registry path,
    // "/", lower-cased device path, "/", BSD name.
    static std::wstring MakeLUNKey(const std::string& registryPath, const std::wstring& devicePath,
                                   const std::wstring& bsdName);

private:
    // What the thread's initialisation brings up.
    void Initialize();
    // One service of an enumeration, with its device path (not lower-cased;
    // null when it could not be read); appends its key when its LUN is held.
    // held: the registry keys of the LUNs held, each marked whether its LUN
    // is a block LUN; a LUN added here goes in.
    void EnumerateService(platform::RegistryEntry service, const std::wstring* path,
                          std::unordered_map<std::wstring, bool>& held, std::vector<std::wstring>& present);
    // The alias-aware lookup; the caller holds the device-map lock.
    ESADevice* FindDeviceLocked(const std::wstring& esaID);
    std::vector<ESADevice*> CopyDevices();

    // Counts a removal thread about to be made; false once the registry is
    // going. RemovalThreadEnded, from the thread's destructor, takes it off.
    bool RemovalThreadStarting();
    void RemovalThreadEnded();
    // Appends the device to the dead pool unless it stands there already;
    // the pool owns it from then on.
    void AddToDeadPool(ESADevice* device);
    // The registry's own update check.
    bool CheckForUpdates();
    // The port-settings record of the id: the cached one, else the stored
    // one; empty without either.
    std::wstring PortSettingsRecord(const std::wstring& esaID);
    // The ESA id of the first device, in map order, that discovery found at
    // the dotted address; empty when none.
    std::wstring DiscoveredDeviceAt(const std::string& address);

    Collaborators mCollaborators;
    PNPManagerThread mPNPManagerThread;
    DrainDeviceDeadPoolThread mDrainDeviceDeadPoolThread;
    std::map<std::wstring, ESADevice*> mDevices;
    UThread::CriticalSection mDevicesLock{nullptr};
    std::vector<DeviceDeadPoolItem> mDeadPool;
    UThread::CriticalSection mDeadPoolLock{nullptr};
    std::atomic<bool> mFirstEnumeration{true};
    // What the last enumeration found, under mServiceIndexLock: whether one
    // has run, the status of its look-up of the services, and each
    // lower-cased device path with the partition count of the first service
    // that has it.
    struct ServiceIndex {
        bool built = false;
        int status = 0;
        std::unordered_map<std::wstring, uint8_t> partitions;
    };
    std::shared_ptr<const ServiceIndex> mServiceIndex;
    std::mutex mServiceIndexLock;
    // Target name -> portal (host order), under mPortalsLock.
    std::map<std::wstring, _NetAddress> mTargetPortals;
    UThread::CriticalSection mPortalsLock{nullptr};
    // ESA id -> port-settings record, under mPortSettingsLock.
    std::map<std::wstring, std::wstring> mPortSettings;
    UThread::CriticalSection mPortSettingsLock{nullptr};
    // Seconds since 1970; 0 until the first check.
    time_t mLastUpdateCheck = 0;
    std::unique_ptr<ESAZombieThread> mZombieThread;
    std::unique_ptr<NetDiscoveryAgent> mDiscoveryAgent;
    // The removal threads still running, and whether new ones may start.
    std::mutex mRemovalThreadsMutex;
    std::condition_variable mRemovalThreadsDone;
    int mRemovalThreads = 0;
    bool mRemovalsClosed = false;

    friend class ESAZombieThread;
};

// Every period, while the registry's plug-and-play thread runs: the zombie
// sweep. Restarted when its loop ends for any reason but a stop.
class ESAZombieThread : public UThread {
public:
    explicit ESAZombieThread(PNPManager* manager);
    ~ESAZombieThread() override;
    unsigned HandleTimeoutEvent() override;
    bool KeepThreadAlive() override { return true; }

private:
    PNPManager* mManager;
};

// The BSD name of the service's disk: "BSD Name" of the service or below it,
// else of its parent or below; false when it is empty.
bool GetBSDName(platform::VendorServiceRegistry& registry, platform::RegistryEntry service, std::wstring& name);
