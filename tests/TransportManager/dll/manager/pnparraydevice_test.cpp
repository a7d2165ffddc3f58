// The road of a multi-port array through the transport manager: the device
// that took a management link over is registered, its first status reaches a
// listener, and once its heartbeat stops the next enumeration pass takes it
// out of the registry and the listener hears of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "manager_support.h"
#include "pnp_support.h"
#include "shared/StringConversions.h"
#include "sim/SimMultiPortArray.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAddress = 0x7F006101;  // 127.0.97.1

TEST(PNPArrayDevice, ARegisteredArrayReportsUntilItsHeartbeatStopsAndTheNextPassRemovesIt)
{
    TraceCapture trace(UTrace::kTraceSimple);
    sim::SimulatedUnit unit(sim::SimMultiPortArray::Model(28, 3, kAddress));
    const std::string serial = unit.Snapshot().mSerial;
    sim::SimMultiPortArray array(unit);
    array.SetHeartbeatPeriod(100);
    ASSERT_TRUE(array.Start(kAddress));

    RegistryTree tree;
    auto events = std::make_shared<managertest::EventLog>();
    managertest::RecordingListener listener("client", events);
    {
        ESATransportManager manager(ServiceCollaborators(tree, 50));
        manager.addListener(&listener);
        auto* registry = dynamic_cast<PNPManager*>(manager.getPNPManager());
        ASSERT_NE(registry, nullptr);

        // Three misses in a row end the device. A miss is a second without a
        // heartbeat of an array that beats every 100 ms: a busy machine does
        // not hold the array back that long, and a stopped one is found out
        // within seconds.
        std::unique_ptr<ESAMPDevice> device = LoggedInArrayDevice(manager, kAddress, serial, 1000);
        ASSERT_NE(device, nullptr);
        ESAMPDevice* array28 = device.get();
        const std::wstring id = toWideString(serial);
        registry->AddESAMPDevice(device.release(), id);

        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const std::string& document : listener.Documents())
                    if (document.find("<mSerial>" + serial + "</mSerial>") != std::string::npos)
                        return true;
                return false;
            },
            kPatientWait));
        EXPECT_TRUE(array28->isQ730i());
        // An array without host LUNs stays through a pass.
        ASSERT_TRUE(registry->enumESAs());
        EXPECT_EQ(manager.getESADevice(id), array28);

        array.StopHeartbeats();
        ASSERT_TRUE(WaitUntil([&] { return array28->isDisabled(); }, kPatientWait));
        ASSERT_TRUE(registry->enumESAs());
        EXPECT_EQ(manager.getESADevice(id), nullptr);
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto lines = events->Lines();
                return std::find(lines.begin(), lines.end(), "client: ESARemoved(" + serial + ")") != lines.end();
            },
            kPatientWait));
        EXPECT_TRUE(WaitUntil([&] { return trace.Contains("ESAMPDevice::HeartbeatFailure - removing the device"); },
                              kPatientWait));
        manager.removeListener(&listener);
    }
}

}  // namespace
}  // namespace pnptest
