/*
 * Builds registry trees in the shapes each bus gives a storage unit, plus the LUNs, devices and
 * services that device-registry tests run against. Each Add…Unit helper walks a fixed chain of
 * entry names down from the top, then AddUnitBelow hangs the logical unit, the matched service and
 * its media beneath it and answers the service. TestBlockLUN, TestPlainLUN and TestDevice write a
 * line to a shared Log when deleted. RecordingServices swaps itself into a DeviceContext for its
 * lifetime and records events under a mutex. PNPManagerTest wires a PNPManager to a
 * ForwardingRegistry over its own tree, with makers that record each request before making
 * anything.
 */
#include "pnp_support.h"

#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {

using platform::RegistryValue;

namespace {

// The chain from the top, one entry per name; answers the last.
RegistryEntry AddChain(RegistryTree& tree, const std::vector<std::string>& names)
{
    // Starting from kNoRegistryEntry makes the first name a top-level entry, and each later name
    // is added under the one before it, so an empty list answers kNoRegistryEntry itself.
    RegistryEntry at = platform::kNoRegistryEntry;
    for (const std::string& name : names)
        at = tree.AddEntry(at, name);
    return at;
}

// The logical unit, the matched service and its media below the entry.
RegistryEntry AddUnitBelow(RegistryTree& tree, RegistryEntry parent, const UnitLayout& unit)
{
    // The logical unit's name carries the LUN: lun 2 gives "IOSCSILogicalUnitNub@2". The same
    // number is then written under both LUN property names.
    const RegistryEntry logical = tree.AddEntry(parent, "IOSCSILogicalUnitNub@" + std::to_string(unit.lun));
    tree.SetProperty(logical, "IOUnit", RegistryValue::Number(unit.unit));
    tree.SetProperty(logical, "IOUnitLUN", RegistryValue::Number(unit.lun));
    tree.SetProperty(logical, "SCSI Logical Unit Number", RegistryValue::Number(unit.lun));
    // An empty serial writes no property at all, rather than an empty text.
    if (!unit.serial.empty())
        tree.SetProperty(logical, "INQUIRY Unit Serial Number", RegistryValue::Text(unit.serial));
    // The service takes the registry's driver class name and is the entry of this chain marked
    // matched, which is what GetMatchingServices looks for.
    const RegistryEntry service = tree.AddEntry(logical, platform::VendorServiceRegistry::kDriverClassName);
    tree.SetMatched(service);
    tree.SetProperty(service, "Product Identification", RegistryValue::Text(unit.product));
    // The media sits two levels below the service (service, block driver, media), and the BSD name
    // goes there. An empty bsdName leaves it unset.
    const RegistryEntry driver = tree.AddEntry(service, "IOBlockStorageDriver");
    const RegistryEntry media = tree.AddEntry(driver, "Movra Media");
    if (!unit.bsdName.empty())
        tree.SetProperty(media, "BSD Name", RegistryValue::Text(unit.bsdName));
    // Answers the service, not the logical unit or the media, so callers can make it openable or
    // compare it with the matches.
    return service;
}

// The PCI prefix shared by every bus shape except the initiator and connection shapes, which hang
// from IOResources.
const std::vector<std::string> kPCI = {"AppleACPIPlatformExpert", "PCI0@0", "AppleACPIPCI"};

// head is taken by value, so joining copies kPCI and never changes it.
std::vector<std::string> Join(std::vector<std::string> head, const std::vector<std::string>& tail)
{
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

RegistryEntry AddUSB3Unit(RegistryTree& tree, const UnitLayout& unit, const std::string& usbSerial)
{
    // The USB serial goes on the SuperSpeed USB entry, three levels above the logical unit. An
    // empty usbSerial writes none.
    RegistryEntry at = AddChain(tree, Join(kPCI, {"XHC1@14", "SuperSpeed USB@14100000"}));
    if (!usbSerial.empty())
        tree.SetProperty(at, "USB Serial Number", RegistryValue::Text(usbSerial));
    at = tree.AddEntry(at, "IOUSBMassStorageClass");
    // The USB 3 shape has a target-device entry between the mass-storage class and the logical
    // unit. The USB 2 shape below has none.
    at = tree.AddEntry(at, "IOSCSITargetDevice@0");
    return AddUnitBelow(tree, at, unit);
}

RegistryEntry AddUSB2Unit(RegistryTree& tree, const UnitLayout& unit, const std::string& usbSerial)
{
    // Here the USB serial sits on the device entry below the EHCI controller.
    RegistryEntry at = AddChain(tree, Join(kPCI, {"EHC1@1D,7", "AppleUSBEHCI", "Movra@fa100000"}));
    if (!usbSerial.empty())
        tree.SetProperty(at, "USB Serial Number", RegistryValue::Text(usbSerial));
    at = tree.AddEntry(at, "IOUSBMassStorageClass");
    return AddUnitBelow(tree, at, unit);
}

RegistryEntry AddFireWireUnit(RegistryTree& tree, const UnitLayout& unit)
{
    // The FireWire chain ends at the SBP2 target and never carries a USB serial.
    const RegistryEntry at =
        AddChain(tree, Join(kPCI, {"PXS1@1C", "AppleFWOHCI", "IOFireWireController", "IOFireWireDevice@d04b0c00012345",
                                   "IOFireWireUnit", "IOFireWireSBP2Target"}));
    return AddUnitBelow(tree, at, unit);
}

RegistryEntry AddInitiatorUnit(RegistryTree& tree, const UnitLayout& unit)
{
    // This chain starts at IOResources, not at the PCI prefix.
    const RegistryEntry at =
        AddChain(tree, {"IOResources", "com_TarnwellLabs_iSCSIInitiatorAdapter", "IOSCSIParallelInterfaceDevice@0"});
    return AddUnitBelow(tree, at, unit);
}

RegistryEntry AddConnectionUnit(RegistryTree& tree, const UnitLayout& unit)
{
    const RegistryEntry at = AddChain(tree, {"IOResources", "ATTOiSCSIConnection", "target@2"});
    return AddUnitBelow(tree, at, unit);
}

RegistryEntry AddThunderboltUnit(RegistryTree& tree, const UnitLayout& unit)
{
    const RegistryEntry at = AddChain(tree, Join(kPCI, {"RP05@1C,4", "com_movra_SCSI_ThunderBoltController"}));
    return AddUnitBelow(tree, at, unit);
}

RegistryEntry AddEsataUnit(RegistryTree& tree, const UnitLayout& unit)
{
    const RegistryEntry at = AddChain(tree, Join(kPCI, {"SATA@1F,2", "MovraeSATAPort@2"}));
    return AddUnitBelow(tree, at, unit);
}

// ---------------------------------------------------------------- log

std::vector<std::string> Starting(Log& log, const std::string& text)
{
    // rfind with position 0 only matches at the very start, so this keeps exactly the lines that
    // begin with text, in log order.
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines())
        if (line.rfind(text, 0) == 0)
            lines.push_back(line);
    return lines;
}

// ---------------------------------------------------------------- LUNs and devices

TestBlockLUN::TestBlockLUN(const std::wstring& id, uint8_t lunNumber, std::shared_ptr<Log> log,
                           const std::wstring& registryKey, const std::wstring& devicePath,
                           std::unique_ptr<ESASCSISession> session)
    : ESABlockLUN(devicePath, L"", L"", registryKey, std::move(session)), mID(id), mLog(std::move(log))
{
    // The LUN number is written into the base's member after construction, since the base
    // constructor call passes none.
    mLUNNumber = lunNumber;
}

// Tests read this line from the log to see that a LUN was freed. The log is shared, so it outlives
// the LUN.
TestBlockLUN::~TestBlockLUN() { mLog->Add("lun deleted " + toNarrowString(mID)); }

TestPlainLUN::TestPlainLUN(const std::wstring& id, std::shared_ptr<Log> log)
    : ESALUN(L"/nas", L"", L"", L""), mID(id), mLog(std::move(log))
{
}

TestPlainLUN::~TestPlainLUN() { mLog->Add("lun deleted " + toNarrowString(mID)); }

TestDevice::TestDevice(std::shared_ptr<Log> log) : mLog(std::move(log)) {}

TestDevice::~TestDevice()
{
    UThread::StUnkillable unkillable;
    // Polling is ended before the log line is written, so no poll is still running when the device
    // reports itself deleted.
    TerminatePolling();
    mLog->Add("device deleted " + toNarrowString(mESAID));
}

bool TestDevice::InitializeDevice(const std::vector<ESALUN*>& luns)
{
    // The base initializer runs first and fills mESAID from the LUNs. Its result is held so that
    // the id rewrite and the serial still happen when it fails.
    const bool initialized = ESADevice::InitializeDevice(luns);
    // A leading '0' becomes 't', so L"0abc" reads as L"tabc". The emptiness check keeps an empty
    // id from being indexed.
    if (!mESAID.empty() && mESAID[0] == L'0')
        mESAID[0] = L't';
    setSerialNumber(mESAID);
    // The serial is set even when initialization failed or mInitializes is false. In both cases
    // the call answers false and no poll starts.
    if (!initialized || !mInitializes)
        return false;
    // A zero period starts no poll thread.
    if (mPollPeriod)
        Start(mPollPeriod, "tESADevice", true);
    return true;
}

// Without mPoll the update document is an empty string.
std::wstring TestDevice::getESAUpdateXML() { return mPoll ? mPoll(*this) : std::wstring(); }

TWXError TestDevice::ForceUpdate(EForceUpdateFlags flags)
{
    // Counted before forwarding, so a call that the base rejects is still counted.
    ++mForcedUpdates;
    return ESADevice::ForceUpdate(flags);
}

void TestDevice::RefreshESAManagers(std::vector<std::wstring>& registryKeys)
{
    // With mKeepsLUNs set, the base refresh is skipped entirely and registryKeys is left as given.
    if (!mKeepsLUNs)
        ESADevice::RefreshESAManagers(registryKeys);
}

size_t TestDevice::LUNCount()
{
    // Takes the LUN map's lock so the size is not read while another thread changes the map.
    UThread::Locker lock(mLUNMapLock);
    return mLUNMap.size();
}

RecordingServices::RecordingServices(DeviceContext& context)
    : mContext(context), mPrevious(context.setTransportManager(this))
{
}

RecordingServices::~RecordingServices() { mContext.setTransportManager(mPrevious); }

void RecordingServices::fireESARemovalEvent(const std::wstring& esaID)
{
    // Events can arrive from device threads, so each list is changed and copied only under mMutex.
    std::lock_guard<std::mutex> lock(mMutex);
    mRemovals.push_back(esaID);
}

std::vector<std::wstring> RecordingServices::Removals()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Answers a copy, so callers can inspect it while further events arrive.
    return mRemovals;
}

void RecordingServices::fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mNotices.emplace_back(esaID, xml);
}

std::vector<std::pair<std::wstring, std::wstring>> RecordingServices::Notices()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mNotices;
}

// ---------------------------------------------------------------- registry under test

int ForwardingRegistry::GetMatchingServices(std::vector<RegistryEntry>& services)
{
    // Every call goes straight to the test's tree, so entries added after the registry is built
    // are seen on the next call.
    return mTree.GetMatchingServices(services);
}

int ForwardingRegistry::GetPath(RegistryEntry entry, std::string& path) { return mTree.GetPath(entry, path); }

bool ForwardingRegistry::SearchProperty(RegistryEntry entry, const std::string& name, platform::RegistrySearch scope,
                                        platform::RegistryValue& value)
{
    return mTree.SearchProperty(entry, name, scope, value);
}

int ForwardingRegistry::GetParent(RegistryEntry entry, RegistryEntry& parent) { return mTree.GetParent(entry, parent); }

int ForwardingRegistry::GetEntryID(RegistryEntry entry, uint64_t& id) { return mTree.GetEntryID(entry, id); }

int ForwardingRegistry::GetDescendants(RegistryEntry entry, std::vector<RegistryEntry>& descendants)
{
    return mTree.GetDescendants(entry, descendants);
}

int ForwardingRegistry::Open(RegistryEntry entry, platform::ServiceConnection& connection)
{
    return mTree.Open(entry, connection);
}

ESATransportManager::Collaborators ServiceCollaborators(RegistryTree& tree, unsigned pollPeriod,
                                                        std::function<void(PNPManager::Collaborators&)> adjust)
{
    ESATransportManager::Collaborators collaborators;
    // No settings watcher and a do-nothing end signal keep the manager from acting on process-wide
    // state.
    collaborators.watchDiagsSettings = false;
    collaborators.signalEndThreads = [] {};
    // tree is captured by reference, so it must outlive the manager. pollPeriod and adjust are
    // captured as copies.
    collaborators.makePNPManager = [&tree, pollPeriod, adjust](const DeviceContext& context) {
        PNPManager::Collaborators pnp = PNPManager::DefaultCollaborators();
        pnp.context = &context;
        // Each PNPManager made this way gets its own ForwardingRegistry over the same tree.
        pnp.registry = std::make_unique<ForwardingRegistry>(tree);
        pnp.checkForUpdates = [] { return true; };  // no maker's server from tests
        // The default device maker is copied and wrapped. Devices keep their default kinds, each
        // one made gets the test's poll period, and a null device passes through untouched.
        auto makeDevice = pnp.makeDevice;
        pnp.makeDevice = [makeDevice, pollPeriod](int kind) {
            std::unique_ptr<ESADevice> device = makeDevice(kind);
            if (device) {
                ESADevice::Timing timing;
                timing.pollPeriod = pollPeriod;
                device->SetTiming(timing);
            }
            return device;
        };
        // adjust runs after every default is set, so it can override any of them, including the
        // wrapped maker.
        if (adjust)
            adjust(pnp);
        return std::unique_ptr<PNPManagerInterface>(std::make_unique<PNPManager>(std::move(pnp)));
    };
    return collaborators;
}

std::unique_ptr<ESAMPDevice> LoggedInArrayDevice(ESATransportManager& manager, uint32_t address,
                                                 const std::string& serial, unsigned heartbeatMilliseconds)
{
    // The same limits serve the first login and the heartbeat's logins, with kPatientWait's count
    // as the third limit.
    const MgmtLinkLimits patientLogin{30, 30, static_cast<int>(kPatientWait.count())};
    ESAMgmtServer::Collaborators link;
    link.login = patientLogin;
    auto server = std::make_unique<ESAMgmtServer>(_NetAddress{address, 5001}, serial, link);
    const TWXError login = server->Login();
    EXPECT_EQ(login.GetCode(), kTWXSuccess);
    // EXPECT_EQ records the failure but lets the test go on. Returning null lets the caller's
    // ASSERT stop it.
    if (!login.IsSuccess())
        return nullptr;
    ESAMPDevice::Collaborators quick;
    quick.heartbeat.login = patientLogin;
    quick.heartbeat.heartbeatMilliseconds = heartbeatMilliseconds;
    quick.heartbeatPeriod = 100;
    auto device = std::make_unique<ESAMPDevice>(nullptr, quick);
    device->SetContext(&manager.deviceContext());
    ESADevice::Timing timing;
    timing.pollPeriod = 50;
    device->SetTiming(timing);
    // release hands the server to the device before the result is known, so it is not owned here
    // either way.
    const TWXError taken = device->SetMgmtServer(server.release());
    EXPECT_EQ(taken.GetCode(), kTWXSuccess);
    // InitializeDevice is only tried when the device took the server.
    const bool started = taken.IsSuccess() && device->InitializeDevice();
    EXPECT_TRUE(started);
    return started ? std::move(device) : nullptr;
}

// Each test starts with a manager already built over the empty tree.
PNPManagerTest::PNPManagerTest() { Rebuild(); }

// The manager is reset in the destructor body, so it is gone before any member it refers to is
// destroyed.
PNPManagerTest::~PNPManagerTest() { mManager.reset(); }

void PNPManagerTest::Rebuild()
{
    // The old manager is deleted first, so two never work over the tree at once.
    mManager.reset();
    PNPManager::Collaborators collaborators;
    collaborators.context = &mContext;
    collaborators.registry = std::make_unique<ForwardingRegistry>(mTree);
    // Each request is recorded under mMadeMutex before anything is made, even when no LUN results.
    // The lock is released before mMakeLUN runs.
    collaborators.makeBlockLUN = [this](PNPManager::BlockLUNArguments& arguments) -> std::unique_ptr<ESABlockLUN> {
        {
            std::lock_guard<std::mutex> lock(mMadeMutex);
            mMadeLUNs.push_back({arguments.devicePath, arguments.connectionID, arguments.bsdName,
                                 arguments.registryKey, arguments.lunNumber});
        }
        if (mMakeLUN)
            return mMakeLUN(arguments);
        // A BSD name missing from mLUNIDs answers null, so that unit gets no LUN.
        auto found = mLUNIDs.find(arguments.bsdName);
        if (found == mLUNIDs.end())
            return nullptr;
        // The LUN shares the fixture's log, so its deletion line lands there.
        return std::make_unique<TestBlockLUN>(found->second, static_cast<uint8_t>(arguments.lunNumber), mLog,
                                              arguments.registryKey, arguments.devicePath);
    };
    // The kind is only recorded: every kind gives a TestDevice.
    collaborators.makeDevice = [this](int kind) -> std::unique_ptr<ESADevice> {
        {
            std::lock_guard<std::mutex> lock(mMadeMutex);
            mMadeKinds.push_back(kind);
        }
        auto device = std::make_unique<TestDevice>(mLog);
        if (mShapeDevice)
            mShapeDevice(*device);
        return device;
    };
    // mShapeCollaborators runs last, so it sees and can replace both makers and the registry.
    if (mShapeCollaborators)
        mShapeCollaborators(collaborators);
    mManager = std::make_unique<PNPManager>(std::move(collaborators));
}

void PNPManagerTest::Openable(RegistryEntry service)
{
    // The opener counts each open and answers 0, which makes opening succeed.
    mTree.SetOpener(service, [this](platform::ServiceConnection&) {
        ++mOpens;
        return 0;
    });
}

RegistryEntry PNPManagerTest::AddUnit(const UnitLayout& unit, const std::wstring& lunID)
{
    // The USB serial is "USB" followed by the BSD name: disk3 gives "USBdisk3".
    const RegistryEntry service = AddUSB3Unit(mTree, unit, "USB" + unit.bsdName);
    Openable(service);
    // Keyed by the wide BSD name, which is what makeBlockLUN looks up.
    mLUNIDs[toWideString(unit.bsdName)] = lunID;
    return service;
}

std::vector<std::wstring> PNPManagerTest::IDs()
{
    std::vector<std::wstring> ids;
    mManager->GetESAIDs(ids);
    return ids;
}

std::vector<std::wstring> PNPManagerTest::LUNIDs(ESADevice* device)
{
    std::vector<std::wstring> ids;
    if (!device)
        return ids;
    // Walks indices from 0 until getESALUN answers null, so the list stops at the first empty
    // index.
    for (int i = 0; ESALUN* lun = device->getESALUN(i); ++i)
        ids.push_back(lun->getLUNID());
    return ids;
}

std::vector<PNPManagerTest::MadeLUN> PNPManagerTest::MadeLUNs()
{
    // Answers a copy taken under the same lock the makers write under.
    std::lock_guard<std::mutex> lock(mMadeMutex);
    return mMadeLUNs;
}

std::vector<int> PNPManagerTest::MadeKinds()
{
    std::lock_guard<std::mutex> lock(mMadeMutex);
    return mMadeKinds;
}

}  // namespace pnptest
