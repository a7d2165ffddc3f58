// The whole road of a host-attached unit through the transport manager: a
// simulated unit's service in the registry becomes a LUN that talks to the
// unit and a polled device whose updates reach a listener; when the service
// goes, the listener hears of the removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "TransportManager/dll/manager/ESATransportManager.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "manager_support.h"
#include "pnp_support.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The unit's serial as its session reads it; empty when it cannot.
std::wstring ReadSerial(ESASCSISession& session)
{
    ESAProtocol::ESADeviceSerial serial;
    if (!session.getDeviceSerial(serial).IsSuccess())
        return std::wstring();
    return toWideString(serial.getSerialNumber());
}

TEST(PNPSimulatedUnit, AUnitFoundThroughTheRegistryIsPolledAndHeardOfUntilItGoes)
{
    TraceCapture trace(UTrace::kTraceFunction);
    sim::SimulatedUnit unit;
    const std::string serial = sim::UnitModel::MakeSerial(2, 7);
    unit.Lock()->mSerial = serial;

    RegistryTree tree;
    UnitLayout layout;
    layout.serial = serial;
    const RegistryEntry service = AddUSB3Unit(tree, layout, "USB7");
    tree.SetOpener(service, [&unit](platform::ServiceConnection& connection) {
        connection.passThrough = unit.MakePassThrough();
        return 0;
    });

    auto log = std::make_shared<Log>();
    ESATransportManager::Collaborators collaborators;
    collaborators.watchDiagsSettings = false;
    // The process-wide stop is not raised by a test.
    collaborators.signalEndThreads = [] {};
    collaborators.makePNPManager = [&tree, log](const DeviceContext& context) {
        PNPManager::Collaborators pnp;
        pnp.context = &context;
        pnp.registry = std::make_unique<ForwardingRegistry>(tree);
        // The LUN's id is the unit's serial, read over the LUN's own session.
        pnp.makeBlockLUN = [log](PNPManager::BlockLUNArguments& arguments) -> std::unique_ptr<ESABlockLUN> {
            auto session = std::make_unique<ESASCSISession>(arguments.devicePath,
                                                            std::move(arguments.connection.passThrough));
            const std::wstring id = ReadSerial(*session);
            if (id.empty())
                return nullptr;
            return std::make_unique<TestBlockLUN>(Utils::ToLowerWide(id) + L"_000",
                                                  static_cast<uint8_t>(arguments.lunNumber), log,
                                                  arguments.registryKey, arguments.devicePath, std::move(session));
        };
        // Each poll reads the unit's serial again over the LUN's session.
        pnp.makeDevice = [log](int) -> std::unique_ptr<ESADevice> {
            auto device = std::make_unique<TestDevice>(log);
            device->mPollPeriod = 20;
            device->mPoll = [](TestDevice& polled) {
                auto* lun = dynamic_cast<ESABlockLUN*>(polled.getESALUN(0));
                ESASCSISession* session = lun ? lun->getOwnSession() : nullptr;
                const std::wstring read = session ? ReadSerial(*session) : std::wstring();
                if (read.empty())
                    return std::wstring();
                return L"<ESATMUpdate><mESAID>" + polled.getESAID() + L"</mESAID><mSerial>" + read +
                       L"</mSerial></ESATMUpdate>";
            };
            return device;
        };
        return std::unique_ptr<PNPManagerInterface>(std::make_unique<PNPManager>(std::move(pnp)));
    };
    auto events = std::make_shared<managertest::EventLog>();
    managertest::RecordingListener listener("client", events);
    const std::string id = toNarrowString(Utils::ToLowerWide(toWideString(serial)));
    {
        ESATransportManager manager(std::move(collaborators));
        ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
        registerESAEventListener(&listener);
        EXPECT_EQ(TMInit(false, 0, 0, false, false), 0);

        // The registry's own period is 5 s: the test asks for a pass.
        ESATMFireEnumESAsAsync();
        const std::string updated = "client: ESAUpdated(" + id + ", force=";
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const std::string& line : events->Lines())
                    if (line.rfind(updated, 0) == 0)
                        return true;
                return false;
            },
            kPatientWait));
        std::vector<std::wstring> ids;
        EXPECT_EQ(getESAIDs(ids), 1u);
        ASSERT_FALSE(listener.Documents().empty());
        EXPECT_THAT(listener.Documents().front(), HasSubstr("<mSerial>" + serial + "</mSerial>"));
        EXPECT_THAT(listener.Documents().front(), HasSubstr("<mDeviceType>"));
        EXPECT_FALSE(unit.Commands().empty());

        // The unit goes: its device goes, and the listener hears of it once.
        tree.RemoveEntry(service);
        ESATMFireEnumESAsAsync();
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::vector<std::string> lines = events->Lines();
                return std::find(lines.begin(), lines.end(), "client: ESARemoved(" + id + ", document)") != lines.end();
            },
            kPatientWait));
        EXPECT_EQ(getESAIDs(ids), 0u);

        TMExit();
        unregisterESAEventListener(&listener);
        ESATransportManager::SetInstance(previous);
    }
    const std::vector<std::string> lines = events->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "client: ESARemoved(" + id + ")"), 1);
    // The registry took the removed device with it.
    EXPECT_THAT(log->Lines(), Contains("device deleted " + id));
}

// The same road with the LUNs and devices that the service itself makes: the
// unit's status document, built by a host-attached device from its pages,
// reaches the listener.
TEST(PNPSimulatedUnit, TheServiceOwnBlockDeviceOfAFoundUnitReachesTheListener)
{
    sim::SimulatedUnit unit;
    const std::string serial = sim::UnitModel::MakeSerial(2, 9);
    unit.Lock()->mSerial = serial;
    // A unit answers a feature table; one of 0 is taken for a failed read.
    unit.Lock()->mFirmware.mFeatures = 0x800;

    RegistryTree tree;
    UnitLayout layout;
    layout.serial = serial;
    const RegistryEntry service = AddUSB3Unit(tree, layout, "USB9");
    tree.SetOpener(service, [&unit](platform::ServiceConnection& connection) {
        connection.passThrough = unit.MakePassThrough();
        return 0;
    });

    ESATransportManager::Collaborators collaborators = ServiceCollaborators(tree, 50);
    const std::string id = toNarrowString(Utils::ToLowerWide(toWideString(serial)));
    auto events = std::make_shared<managertest::EventLog>();
    managertest::RecordingListener listener("client", events);
    {
        ESATransportManager manager(std::move(collaborators));
        ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
        registerESAEventListener(&listener);
        EXPECT_EQ(TMInit(false, 0, 0, false, false), 0);
        ESATMFireEnumESAsAsync();
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const std::string& document : listener.Documents())
                    if (document.find("<mESAID>" + id + "</mESAID>") != std::string::npos)
                        return true;
                return false;
            },
            kPatientWait));
        std::vector<std::wstring> ids;
        EXPECT_EQ(getESAIDs(ids), 1u);
        const std::string document = listener.Documents().back();
        EXPECT_THAT(document, HasSubstr("<ESATMUpdate>"));
        EXPECT_THAT(document, HasSubstr("<mDeviceType>"));
        EXPECT_THAT(document, HasSubstr("<mSerial>" + id + "</mSerial>"));
        EXPECT_THAT(document, HasSubstr("<mLUNUpdates>"));
        TMExit();
        unregisterESAEventListener(&listener);
        ESATransportManager::SetInstance(previous);
    }
}

}  // namespace
}  // namespace pnptest
