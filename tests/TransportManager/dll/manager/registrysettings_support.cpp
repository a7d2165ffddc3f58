#include "registrysettings_support.h"

#include <chrono>

#include "TransportManager/dll/manager/NetDiscoveryAgent.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {

using namespace std::chrono_literals;

NetDevice::NetDevice(std::shared_ptr<Log> log, const std::wstring& esaID) : TestDevice(std::move(log))
{
    SetESAID(esaID);
}

TWXError NetDevice::GetIPAddresses(std::vector<std::wstring>& addresses)
{
    // With the flag off the call reports not implemented, so the registry sees a device without
    // addresses.
    if (!mReportsAddresses)
        return TWXError(kTWXNotImplemented);
    addresses = mAddresses;
    return TWXError(kTWXSuccess);
}

TWXError NetDevice::GetFirmwareInfo(TMCmd&, std::string& reply)
{
    reply = mFirmwareXML;
    // An empty document reports failure; the reply is still assigned.
    return TWXError(mFirmwareXML.empty() ? kTWXFailed : kTWXSuccess);
}

void NetDevice::SetCachedUpdate(const TM::ESAUpdate& update)
{
    // Assigned under the device's lock so the write does not race a reader that holds the same
    // lock.
    UThread::Locker lock(mCachedUpdateLock);
    mCachedUpdate = update;
}

// SetStore's return value is kept for the destructor; this relies on mStore being declared before
// mPreviousStore, so that it is built first.
RegistrySettingsTest::RegistrySettingsTest() : mPreviousStore(TMPrefs::SetStore(mStore))
{
    // The lambda reads the fixture's flags each time the registry is built, so mWithAgent and
    // mDeadPoolPeriod set after construction take effect at the next StartRegistry.
    mShapeCollaborators = [this](PNPManager::Collaborators& collaborators) {
        collaborators.clock = [this] { return mNow.load(); };
        collaborators.autoDiscoveryPauseMilliseconds = kPause;
        collaborators.manualConnectSeconds = 1;
        collaborators.addSessionAddress = [this](const std::wstring& esaID, const std::string& address) {
            std::lock_guard<std::mutex> lock(mSessionsMutex);
            mSessionAddresses.emplace_back(esaID, address);
        };
        // Zero leaves the manager's own period in place.
        if (mDeadPoolPeriod)
            collaborators.deadPoolPeriodMilliseconds = mDeadPoolPeriod;
        if (mWithAgent) {
            collaborators.makeDiscoveryAgent = [this](PNPManager&) {
                return std::make_unique<NetDiscoveryAgent>(discoverytest::Agent(mQueued));
            };
        }
    };
    Rebuild();
}

RegistrySettingsTest::~RegistrySettingsTest()
{
    // The registry's threads read the store up to their end.
    mManager.reset();
    TMPrefs::SetStore(mPreviousStore);
}

void RegistrySettingsTest::StartRegistry()
{
    // A rebuild picks up the flags the test has set since construction.
    Rebuild();
    ASSERT_TRUE(mManager->Start(UThread::kInfinite, PNPManager::kThreadName, true));
    if (mWithAgent) {
        ASSERT_NE(mManager->GetDiscoveryAgent(), nullptr);
        ASSERT_NE(mManager->GetDiscoveryAgent()->GetDiscoveryPort(), 0);
    }
}

NetDevice* RegistrySettingsTest::Register(const std::wstring& esaID)
{
    // Created with new because the registry owns the device once it is added.
    auto* device = new NetDevice(mLog, esaID);
    mManager->AddESAMPDevice(device, esaID);
    return device;
}

void RegistrySettingsTest::DiscoveredNAS(const std::string& name, uint32_t from)
{
    NetDiscoveryAgent* agent = mManager->GetDiscoveryAgent();
    ASSERT_NE(agent, nullptr);
    // A call-back record tagged with the 8 bytes of the text including its final zero byte,
    // carrying the name and the sender's address in two fields.
    const discoverytest::ByteVector record =
        discoverytest::DiscoveryCallBack(std::string("TWXNASD\0", 8), name, 0x04, discoverytest::FirstOctetFirst(from),
                                         1111, discoverytest::FirstOctetFirst(from), 2222);
    std::unique_ptr<NetSocket> caller = discoverytest::Call(from, agent->GetDiscoveryPort());
    ASSERT_TRUE(caller);
    ASSERT_TRUE(discoverytest::SendAll(*caller, record));
    // Returns only after the agent knows at least one address for the name, or fails after
    // kPatientWait.
    ASSERT_TRUE(WaitUntil([&] { return !agent->GetDeviceIPs(name).empty(); }, kPatientWait));
}

std::string RegistrySettingsTest::Stored(const std::string& key)
{
    const auto value = mStore->Get(key);
    return value ? value->bytes : "(none)";
}

std::vector<std::pair<std::wstring, std::string>> RegistrySettingsTest::SessionAddresses()
{
    std::lock_guard<std::mutex> lock(mSessionsMutex);
    // Copied under the lock, because the recorder runs on the registry's threads.
    return mSessionAddresses;
}

}  // namespace pnptest
