#pragma once
// Stand-ins for the device-registry tests: registry trees in the shapes in
// which each bus shows a unit's service, LUNs and devices that record what
// happens to them, and a registry built over a test's tree with makers that
// hand out those LUNs and devices.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "tests/common/StubDevice.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "manager_support.h"
#include "platform/VendorServiceRegistry.h"
#include "tests/common/TraceCapture.h"

namespace pnptest {

using platform::RegistryEntry;
using platform::RegistryTree;

// ---------------------------------------------------------------- registry shapes

// One unit's service as a bus shows it.
struct UnitLayout {
    std::string serial = "DX0000000200001";  // "INQUIRY Unit Serial Number", on the logical unit
    std::string product = "Movra Disk";      // "Product Identification", on the service
    std::string bsdName = "disk3";           // "BSD Name", on the media below the service
    int lun = 0;                              // "IOUnitLUN", "SCSI Logical Unit Number", on the logical unit
    int unit = 0;                             // "IOUnit", on the logical unit
};

// Each adds the whole chain from the top and answers the service, which is
// matched. The paths:
//   USB 3:  IOService:/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/XHC1@14/
//           SuperSpeed USB@14100000/IOUSBMassStorageClass/IOSCSITargetDevice@0/
//           IOSCSILogicalUnitNub@<lun>/<class>  ("USB Serial Number" on the
//           SuperSpeed USB entry when not empty)
//   USB 2:  IOService:/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/EHC1@1D,7/
//           AppleUSBEHCI/Movra@fa100000/IOUSBMassStorageClass/IOSCSILogicalUnitNub@<lun>/<class>
//   FireWire: IOService:/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/PXS1@1C/
//           AppleFWOHCI/IOFireWireController/IOFireWireDevice@d04b0c00012345/
//           IOFireWireUnit/IOFireWireSBP2Target/IOSCSILogicalUnitNub@<lun>/<class>
//   initiator: IOService:/IOResources/com_TarnwellLabs_iSCSIInitiatorAdapter/
//           IOSCSIParallelInterfaceDevice@0/IOSCSILogicalUnitNub@<lun>/<class>
//   connection: IOService:/IOResources/ATTOiSCSIConnection/target@2/IOSCSILogicalUnitNub@<lun>/<class>
//   Thunderbolt: IOService:/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/RP05@1C,4/
//           com_movra_SCSI_ThunderBoltController/IOSCSILogicalUnitNub@<lun>/<class>
//   eSATA:  IOService:/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/SATA@1F,2/
//           MovraeSATAPort@2/IOSCSILogicalUnitNub@<lun>/<class>
RegistryEntry AddUSB3Unit(RegistryTree& tree, const UnitLayout& unit, const std::string& usbSerial);
RegistryEntry AddUSB2Unit(RegistryTree& tree, const UnitLayout& unit, const std::string& usbSerial);
RegistryEntry AddFireWireUnit(RegistryTree& tree, const UnitLayout& unit);
RegistryEntry AddInitiatorUnit(RegistryTree& tree, const UnitLayout& unit);
RegistryEntry AddConnectionUnit(RegistryTree& tree, const UnitLayout& unit);
RegistryEntry AddThunderboltUnit(RegistryTree& tree, const UnitLayout& unit);
RegistryEntry AddEsataUnit(RegistryTree& tree, const UnitLayout& unit);

// ---------------------------------------------------------------- LUNs and devices

// What happened to the LUNs and devices of a test, one line each, in order.
using Log = managertest::EventLog;
// The lines of the log that start with the text.
std::vector<std::string> Starting(Log& log, const std::string& text);

// A block LUN whose id the test gives; writes "lun deleted <id>".
class TestBlockLUN : public ESABlockLUN {
public:
    TestBlockLUN(const std::wstring& id, uint8_t lunNumber, std::shared_ptr<Log> log,
                 const std::wstring& registryKey = std::wstring(), const std::wstring& devicePath = L"/path",
                 std::unique_ptr<ESASCSISession> session = nullptr);
    ~TestBlockLUN() override;
    std::wstring getLUNID() override { return mID; }
    uint64_t getOSUsedCapacity() override { return 0; }
    bool unmountVolumes(std::wstring&) override { return true; }
    uint8_t getPartitionCount() override { return 0; }

private:
    std::wstring mID;
    std::shared_ptr<Log> mLog;
};

// A LUN that is not a block LUN (as a NAS unit's).
class TestPlainLUN : public ESALUN {
public:
    TestPlainLUN(const std::wstring& id, std::shared_ptr<Log> log);
    ~TestPlainLUN() override;
    std::wstring getLUNID() override { return mID; }

private:
    std::wstring mID;
    std::shared_ptr<Log> mLog;
};

// A device kind: its ESA id and serial come from its first LUN's common id
// (a leading "0" written as "t", as the block device writes it). Writes
// "device deleted <id>".
class TestDevice : public testsupport::StubDevice {
public:
    explicit TestDevice(std::shared_ptr<Log> log);
    ~TestDevice() override;

    bool InitializeDevice(const std::vector<ESALUN*>& luns) override;
    std::wstring getESAUpdateXML() override;
    bool isConnected() override { return true; }
    TWXError ForceUpdate(EForceUpdateFlags flags) override;
    // Keeps every LUN when mKeepsLUNs is set (a kind with its own rules).
    void RefreshESAManagers(std::vector<std::wstring>& registryKeys) override;

    void SetESAID(const std::wstring& id) { mESAID = id; }
    size_t LUNCount();

    // Set before the registry uses the device.
    bool mInitializes = true;
    bool mKeepsLUNs = false;
    // Polls with this period from InitializeDevice on; 0: no poll thread.
    unsigned mPollPeriod = 0;
    // What the poll answers; nothing without it.
    std::function<std::wstring(TestDevice&)> mPoll;
    std::atomic<int> mForcedUpdates{0};

private:
    std::shared_ptr<Log> mLog;
};

// In its context for life; records every removal event.
class RecordingServices : public ESATransportManagerServices {
public:
    explicit RecordingServices(DeviceContext& context);
    ~RecordingServices() override;
    void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) override;
    void fireESAInfoChangeEvent(const TM::ESAUpdate&, const std::wstring&, uint32_t, uint32_t, bool) override {}
    void fireESARemovalEvent(const std::wstring& esaID) override;
    std::vector<std::wstring> Removals();
    // The notices, id and document, in order.
    std::vector<std::pair<std::wstring, std::wstring>> Notices();

private:
    DeviceContext& mContext;
    ESATransportManagerServices* mPrevious;
    std::mutex mMutex;
    std::vector<std::wstring> mRemovals;
    std::vector<std::pair<std::wstring, std::wstring>> mNotices;
};

// ---------------------------------------------------------------- the registry under test

// Forwards every call to a tree that the test keeps.
class ForwardingRegistry : public platform::VendorServiceRegistry {
public:
    explicit ForwardingRegistry(RegistryTree& tree) : mTree(tree) {}
    int GetMatchingServices(std::vector<RegistryEntry>& services) override;
    int GetPath(RegistryEntry entry, std::string& path) override;
    bool SearchProperty(RegistryEntry entry, const std::string& name, platform::RegistrySearch scope,
                        platform::RegistryValue& value) override;
    int GetParent(RegistryEntry entry, RegistryEntry& parent) override;
    int GetEntryID(RegistryEntry entry, uint64_t& id) override;
    int GetDescendants(RegistryEntry entry, std::vector<RegistryEntry>& descendants) override;
    int Open(RegistryEntry entry, platform::ServiceConnection& connection) override;

private:
    RegistryTree& mTree;
};

// A transport manager's collaborators for a whole road through the service:
// the service's own registry and devices, the registry reading the tree, each
// device polling every period; no settings watcher, no process-wide stop.
// adjust, when given, changes the registry's collaborators last.
ESATransportManager::Collaborators ServiceCollaborators(
    RegistryTree& tree, unsigned pollPeriod, std::function<void(PNPManager::Collaborators&)> adjust = {});

// A multi-port array's device as discovery hands it to the registry: the
// management link logged into the array at the address (port 5001) with
// limits no test waits out, a heartbeat looked for every 100 ms and missed
// after heartbeatMilliseconds, a poll every 50 ms, in the manager's context.
// Null, with the failure recorded, when the login or the device's start
// fails.
std::unique_ptr<ESAMPDevice> LoggedInArrayDevice(ESATransportManager& manager, uint32_t address,
                                                 const std::string& serial, unsigned heartbeatMilliseconds);

// A registry over mTree whose makers hand out TestBlockLUNs (id from
// mLUNIDs by BSD name; unknown BSD names make no LUN; mMakeLUN replaces
// that when set) and TestDevices (shaped by mShapeDevice). The trace is
// captured at the function level.
class PNPManagerTest : public ::testing::Test {
protected:
    PNPManagerTest();
    ~PNPManagerTest() override;

    // A fresh registry over the same tree (the previous one is deleted).
    void Rebuild();
    // Opening the service succeeds (and is counted).
    void Openable(RegistryEntry service);
    // Adds a USB 3 unit's service that opens, with the LUN id its LUN reads.
    RegistryEntry AddUnit(const UnitLayout& unit, const std::wstring& lunID);
    ESADevice* Device(const std::wstring& esaID) { return mManager->getESADevice(esaID); }
    std::vector<std::wstring> IDs();
    // The LUN ids of the device, in map order.
    static std::vector<std::wstring> LUNIDs(ESADevice* device);

    // What the registry and its devices reach outside themselves. Declared
    // first: it outlives them.
    DeviceContext mContext;
    TraceCapture mTrace{UTrace::kTraceFunction};
    std::shared_ptr<Log> mLog = std::make_shared<Log>();
    RecordingServices mServices{mContext};
    RegistryTree mTree;
    std::map<std::wstring, std::wstring> mLUNIDs;
    std::function<std::unique_ptr<ESABlockLUN>(PNPManager::BlockLUNArguments&)> mMakeLUN;
    struct MadeLUN {
        std::wstring devicePath;
        std::wstring connectionID;
        std::wstring bsdName;
        std::wstring registryKey;
        uint16_t lunNumber = 0;
    };
    // What the makers were asked, in order; read through the accessors.
    std::vector<MadeLUN> MadeLUNs();
    std::vector<int> MadeKinds();
    std::mutex mMadeMutex;
    std::vector<MadeLUN> mMadeLUNs;
    std::vector<int> mMadeKinds;
    std::atomic<int> mOpens{0};
    std::function<void(TestDevice&)> mShapeDevice;
    // Adjusts the registry's collaborators at the next Rebuild.
    std::function<void(PNPManager::Collaborators&)> mShapeCollaborators;
    std::unique_ptr<PNPManager> mManager;
};

}  // namespace pnptest
