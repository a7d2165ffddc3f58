#pragma once
// Stand-ins for the multi-port array device's tests: the simulated array on a
// loopback address of each test's own, a management link logged into it with
// the tests' limits, and the device that took the link over, whose poll the test
// runs by hand (or through its thread) and whose inner maps it can set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "device_support.h"
#include "platform/Preferences.h"
#include "sim/SimMultiPortArray.h"
#include "tests/common/TraceCapture.h"

namespace arraytest {

// 127.0.96.x: the array's ports are fixed, so each test takes an address.
constexpr uint32_t Address(uint8_t last) { return 0x7F006000u | last; }

ESAMgmtServer::Collaborators QuickLink();
ESAMPDevice::Collaborators QuickDevice();

// In its context for life: the host's initiator. Logins answer from
// mLoginResults in turn (success once they run out), each success a new
// session of the target; logouts end the session unless the target is in
// mFailingLogouts.
class FakeInitiator : public IScsiControlServices {
public:
    struct Login {
        uint32_t address = 0;  // host order
        uint16_t port = 0;     // host order
        std::string target;
        std::string user;
        std::string secret;
    };

    explicit FakeInitiator(DeviceContext& context);
    ~FakeInitiator() override;
    TWXError LoginTarget(uint32_t portalAddress, uint16_t portalPort, const std::string& targetName,
                         const std::string& chapUser, const std::string& chapSecret, uint32_t& sessionID,
                         uint32_t& connectionID) override;
    bool QuerySessionStatusByTargetName(const std::string& targetName, int& status, uint32_t& sessionID) override;
    bool Logout(uint32_t sessionID, bool flag) override;
    bool Logout(const std::string&, const std::string&, bool) override { return false; }
    TWXError RefreshSessionStatus(const std::wstring&) override { return TWXError(kTWXSuccess); }

    std::vector<TWXErrors> mLoginResults;
    std::vector<Login> mLogins;
    std::map<std::string, uint32_t> mSessions;  // by target
    std::vector<std::string> mFailingLogouts;
    std::vector<std::string> mLogouts;  // targets, in order, once per logout asked
    uint32_t mNextSession = 70;

private:
    DeviceContext& mContext;
    IScsiControlServices* mPrevious;
};

// In its context for life: a plug-and-play manager that keeps target portals.
class PortalPNPManager : public devicetest::RecordingPNPManager {
public:
    using devicetest::RecordingPNPManager::RecordingPNPManager;
    void addTargetPortal(const std::wstring& target, const _NetAddress& portal) override;
    bool getTargetPortal(const std::wstring& target, _NetAddress& portal) override;
    std::map<std::wstring, std::pair<uint32_t, uint16_t>> mPortals;
};

class TestArrayDevice : public ESAMPDevice {
public:
    using ESAMPDevice::ESAMPDevice;
    // Polling ends, as the registry ends it before it deletes a device,
    // while this is still the whole object: the poll thread calls its
    // virtual functions.
    ~TestArrayDevice() override { TerminatePolling(); }
    void SetCachedUpdate(const TM::ESAUpdate& update);
    void SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state);
    std::map<uint16_t, ESATargetLoginState::ESALoginState> LoginStates();
    std::map<uint16_t, iSCSISessionInfo> SessionMap();
    void AddSession(uint16_t uniqueLUNID, uint32_t sessionID, const std::wstring& secret);
};

class ArrayDeviceTest : public ::testing::Test {
protected:
    ArrayDeviceTest();
    ~ArrayDeviceTest() override;

    // The array of the product id on the address, its model shaped by the
    // function; a management link logged into it.
    void StartArray(uint8_t last, const std::function<void(sim::UnitModel&)>& shape = nullptr, int productID = 16);
    std::unique_ptr<ESAMgmtServer> Login();
    // A device with the test's clock that takes a new link over: the
    // hand-over's result.
    TWXError MakeDevice();
    // StartArray, then MakeDevice, which must succeed.
    void Start(uint8_t last, const std::function<void(sim::UnitModel&)>& shape = nullptr, int productID = 16);
    // One poll by hand.
    std::wstring Poll() { return mDevice->getESAUpdateXML(); }
    // Mode-sense reads of the subpage that reached the array.
    size_t Reads(uint8_t subpage);
    // System operations of the code that reached the array.
    size_t Operations(uint8_t operation);

    // Every stored key.
    std::vector<std::string> StoredKeys();

    TraceCapture mTrace{UTrace::kTraceFunction};
    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    devicetest::FakeTiming mClock;
    // The device's wall clock (seconds) and its short waits, which return at
    // once after calling mOnSleep with their number (from 1).
    std::atomic<time_t> mWallClock{1700000000};
    std::vector<unsigned> mSleeps;
    std::function<void(size_t)> mOnSleep;
    sim::SimulatedUnit mUnit;
    sim::SimMultiPortArray mArray{mUnit};
    uint32_t mAddress = 0;
    std::wstring mSerial;
    // What the device reaches outside itself: the test's fakes put
    // themselves in. Declared before the device, which outlives it not.
    DeviceContext mContext;
    // Declared before the device, whose LUNs write to it when they go.
    devicetest::LUNLog mLUNLog;
    std::unique_ptr<TestArrayDevice> mDevice;
};

}  // namespace arraytest
