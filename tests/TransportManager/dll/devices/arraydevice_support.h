#pragma once
// Stand-ins for the multi-port array device's tests: the simulated array on a
// loopback address of each test's own, a management link logged into it with
// short limits, and the device that took the link over, whose poll the test
// runs by hand (or through its thread) and whose inner maps it can set.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "device_support.h"
#include "sim/SimMultiPortArray.h"
#include "tests/common/TraceCapture.h"

namespace arraytest {

// 127.0.96.x: the array's ports are fixed, so each test takes an address.
constexpr uint32_t Address(uint8_t last) { return 0x7F006000u | last; }

ESAMgmtServer::Collaborators QuickLink();
ESAMPDevice::Collaborators QuickDevice();

class TestArrayDevice : public ESAMPDevice {
public:
    using ESAMPDevice::ESAMPDevice;
    void SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state);
    std::map<uint16_t, ESATargetLoginState::ESALoginState> LoginStates();
    std::map<uint16_t, iSCSISessionInfo> SessionMap();
    void AddSession(uint16_t uniqueLUNID, uint32_t sessionID, const std::wstring& secret);
};

class ArrayDeviceTest : public ::testing::Test {
protected:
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

    TraceCapture mTrace{UTrace::kTraceFunction};
    devicetest::FakeTiming mClock;
    sim::SimulatedUnit mUnit;
    sim::SimMultiPortArray mArray{mUnit};
    uint32_t mAddress = 0;
    std::wstring mSerial;
    // Declared before the device, whose LUNs write to it when they go.
    devicetest::LUNLog mLUNLog;
    std::unique_ptr<TestArrayDevice> mDevice;
};

}  // namespace arraytest
