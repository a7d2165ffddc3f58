// The road of a NAS unit through the transport manager: the LUN that
// discovery makes for a simulated NAS unit becomes a NAS device of the
// registry, its pushed status reaches a listener, its command session finds
// the device, and when the unit's stream fails the device has itself removed
// and the listener hears of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "manager_support.h"
#include "pnp_support.h"
#include "sim/SimNASUnit.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(PNPNASDevice, ANASUnitFromDiscoveryStreamsItsStatusUntilItsStreamFails)
{
    TraceCapture trace(UTrace::kTraceSimple);
    sim::SimNASUnit unit("DX0000001A00001");
    ASSERT_TRUE(unit.Start(0x7F003440));  // 127.0.52.64
    unit.SetNotifyPeriod(60000);

    RegistryTree tree;
    ESATransportManager::Collaborators collaborators = ServiceCollaborators(tree, 50);
    auto events = std::make_shared<managertest::EventLog>();
    managertest::RecordingListener listener("client", events);
    {
        ESATransportManager manager(std::move(collaborators));
        manager.addListener(&listener);
        auto* registry = dynamic_cast<PNPManager*>(manager.getPNPManager());
        ASSERT_NE(registry, nullptr);

        const _NetAddress notify{unit.Address(), unit.NotifyPort()};
        const _NetAddress command{unit.Address(), unit.Port()};
        ASSERT_EQ(registry->AddESALUN(new ESANASLUN(L"DX0000001A00001", notify, command, 0x4), PNPManager::kNASDevice),
                  kTWXSuccess);
        auto* device = dynamic_cast<ESANASDevice*>(manager.getESADevice(L"DX0000001A00001"));
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(manager.getESANASDevice(L"DX0000001A00001"), static_cast<ESANASDeviceInterface*>(device));
        EXPECT_EQ(device->getState(), ESADevice::kStatePolling);

        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const std::string& document : listener.Documents())
                    if (document.find("<mSerial>DX0000001A00001</mSerial>") != std::string::npos)
                        return true;
                return false;
            },
            kPatientWait));
        EXPECT_THAT(listener.Documents().front(), HasSubstr("<mName>SimNAS</mName>"));
        // The command session opened at the first frame and logged in.
        const auto patient = static_cast<unsigned>(kPatientWait.count());
        EXPECT_TRUE(unit.WaitFor(sim::NASMatch::Type(kNetTMLogin), 1, patient));

        unit.QueueNotify(sim::NotifyFrame::Close());
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::vector<std::wstring> ids;
                return registry->GetESAIDs(ids) == 0;
            },
            kPatientWait));
        EXPECT_TRUE(WaitUntil(
            [&] {
                const auto lines = events->Lines();
                return std::find(lines.begin(), lines.end(), "client: ESARemoved(DX0000001A00001)") != lines.end();
            },
            kPatientWait));
        EXPECT_TRUE(trace.Contains("ESANASDevice::getESAUpdateXML - Device DX0000001A00001 not responding..., "
                                   "tried 4 times, removing it"));
        // The removal runs on the device's own thread until removals get a
        // thread of their own: the registry must outlive it.
        EXPECT_TRUE(WaitUntil(
            [&] { return trace.Contains("UThread::ThreadProc(tESANASDevice-DX0000001A00001) - Thread loop done"); },
            kPatientWait));
        EXPECT_EQ(manager.getESADevice(L"DX0000001A00001"), nullptr);
        manager.removeListener(&listener);
    }
}

}  // namespace
}  // namespace pnptest
