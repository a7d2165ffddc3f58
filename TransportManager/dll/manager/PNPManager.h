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
// LUN locks. The parked-device lock guards the removed devices alone.
//
// The registry owns its devices: those in the map and those removed. Other
// threads may still hold a removed device's pointer, so it is parked, not
// deleted, and goes with the registry.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/manager/PNPManagerInterface.h"
#include "platform/VendorServiceRegistry.h"
#include "shared/UThread.h"

class ESABlockLUN;
class ESALUN;
class NetDiscoveryAgent;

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

    private:
        PNPManager* mManager;
        Event* mEnumESAsEvent;
    };

    // The kinds of device that AddESALUN makes for a new LUN.
    enum EDeviceKind : int {
        kHostAttachedDevice = 0,
        kNASDevice = 1,
    };

    static constexpr const char* kThreadName = "tPNPManager";
    static constexpr unsigned kPeriodMilliseconds = 5000;
    // The LUN number of a service whose registry gives none.
    static constexpr uint16_t kNoLUNNumber = 0xFFFF;
    // Registry paths are read into a buffer of this size; a longer one is a
    // failed read.
    static constexpr size_t kRegistryPathBytes = 512;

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
        std::unique_ptr<platform::VendorServiceRegistry> registry;
        // The block LUN of a new service; null when it cannot be made.
        std::function<std::unique_ptr<ESABlockLUN>(BlockLUNArguments& arguments)> makeBlockLUN;
        // A new device of the kind, not yet initialised; null when the kind
        // is not known or it cannot be made. Its InitializeDevice takes the
        // LUN it is given into its LUN map, also when it fails.
        std::function<std::unique_ptr<ESADevice>(int kind)> makeDevice;
        // The network discovery agent, made at the thread's initialisation;
        // empty: no network discovery.
        std::function<std::unique_ptr<NetDiscoveryAgent>(PNPManager& manager)> makeDiscoveryAgent;
    };

    // What the service runs with: the sysfs registry of the units whose
    // vendor is the "ScsiVendor" setting, and network discovery.
    static Collaborators DefaultCollaborators();

    // Builds the registry; no thread starts.
    explicit PNPManager(Collaborators collaborators);
    // Ends the thread, then deletes every device the registry holds.
    ~PNPManager() override;
    PNPManager(const PNPManager&) = delete;
    PNPManager& operator=(const PNPManager&) = delete;

    // ------------------------------------------------------------ thread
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
    ESADevice* getActiveESADevice(const std::wstring& esaID);
    // The first LUN, in map order of the devices, whose registry key is the
    // key.
    ESALUN* getExistingESAManager(const std::wstring& registryKey);
    size_t GetESAIDs(std::vector<std::wstring>& ids) override;
    void ForceUpdate(unsigned flags) override;

    // ------------------------------------------------------------ removal
    // Removes the device once: stops its polling, takes it out of the map
    // (with erase), drops its LUNs, tells the listeners, closes its sessions
    // and parks it. False when it was already being removed, or with erase
    // when another device (or none) stands under its id. Runs on the
    // calling thread.
    bool RemoveESADevice(ESADevice* device, bool erase) override;
    // The same, unless the registry is ending. Runs on the calling thread
    // until removals get a thread of their own.
    void RemoveESADeviceAsync(ESADevice* device, bool erase) override;
    void SuspendDevice() override;
    void ResumeDevice() override;

    // ------------------------------------------------------------ discovery
    // The network discovery agent; null before the thread's initialisation
    // or without one.
    NetDiscoveryAgent* GetDiscoveryAgent() { return mDiscoveryAgent.get(); }

    // ------------------------------------------------------------ not yet kept
    // No device is looked up by its network address yet.
    ESADevice* GetDeviceWithIP(const std::wstring&) { return nullptr; }
    // Automatic discovery counts as on while no setting says otherwise.
    bool IsAutoDiscoveryEnabled() override { return true; }
    // No port settings, target portals or host volumes are known yet.
    bool getIPAddressAndSubnetMask(const std::wstring&, uint32_t&, uint32_t&, uint16_t& mtu) override
    {
        mtu = 0;
        return false;
    }
    void setIPAddressAndSubnetMask(const std::wstring&, uint32_t, uint32_t, uint16_t) override {}
    void setDefaultIPAddressAndSubnetMask(const std::wstring&) override {}
    bool getTargetPortal(const std::wstring&, _NetAddress&) override { return false; }
    std::wstring getManagementLUNTargetID(const std::wstring&) override { return std::wstring(); }
    int GetFSMountedVolNum(ESABlockLUN*) override { return 0; }
    std::vector<int> GetFSVolumeRefNum(ESABlockLUN*, bool) override { return {}; }
    uint8_t getPartitionCount(const std::wstring&, const std::wstring&) override { return 0; }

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
    // One service of an enumeration; appends its key when its LUN is held.
    void EnumerateService(platform::RegistryEntry service, std::vector<std::wstring>& present);
    // The alias-aware lookup; the caller holds the device-map lock.
    ESADevice* FindDeviceLocked(const std::wstring& esaID);
    std::vector<ESADevice*> CopyDevices();

    Collaborators mCollaborators;
    PNPManagerThread mPNPManagerThread;
    std::map<std::wstring, ESADevice*> mDevices;
    UThread::CriticalSection mDevicesLock{nullptr};
    std::vector<std::unique_ptr<ESADevice>> mParkedDevices;
    UThread::CriticalSection mParkedDevicesLock{nullptr};
    std::atomic<bool> mFirstEnumeration{true};
    std::unique_ptr<NetDiscoveryAgent> mDiscoveryAgent;
};

// The BSD name of the service's disk: "BSD Name" of the service or below it,
// else of its parent or below; false when it is empty.
bool GetBSDName(platform::VendorServiceRegistry& registry, platform::RegistryEntry service, std::wstring& name);
