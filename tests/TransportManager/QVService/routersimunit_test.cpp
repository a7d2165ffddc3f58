// The whole road of a dashboard command: a client on loopback, the service's
// listener and command router, the transport manager with its own registry
// over a registry tree that holds a simulated unit, the block device made for
// it, and the unit itself. A rename reaches the unit and is followed by a
// forced update that the device's listeners receive; a read answers what the
// unit holds; a command for an id no device has answers code 12.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/TMCmd.h"
#include "TransportManager/QVService/LumoPCManager.h"
#include "TransportManager/QVService/ServiceCmdRouter.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "session_support.h"
#include "shared/StringConversions.h"
#include "sim/SimulatedUnit.h"
#include "tests/TransportManager/dll/manager/pnp_support.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr uint64_t kDiskPackID = 81985529216486895ull;

class RouterSimUnitTest : public ::testing::Test {
protected:
    RouterSimUnitTest()
    {
        {
            auto model = mUnit.Lock();
            model->mSerial = sim::UnitModel::MakeSerial(2, 7);
            model->mDiskPacks = {sim::DiskPack{1, 0, 0, kDiskPackID, 1, "Pack", 0}};
        }
        pnptest::UnitLayout layout;
        layout.serial = mUnit.Snapshot().mSerial;
        const platform::RegistryEntry service = pnptest::AddUSB3Unit(mTree, layout, "USB7");
        mTree.SetOpener(service, [this](platform::ServiceConnection& connection) {
            connection.passThrough = mUnit.MakePassThrough();
            return 0;
        });
    }

    // The reply record of one command connection; empty when the exchange
    // failed.
    std::string Exchange(const std::string& request)
    {
        sessiontest::TestClient client(sessiontest::kLoopback, mPort);
        std::string received;
        if (!client.Connected() || !client.Send(sessiontest::CommandRequest(request)) ||
            !client.ReadUntilClosed(received, 10000ms) || received.size() < 17)
            return std::string();
        return received.substr(16, received.size() - 17);
    }

    TraceCapture mTrace{UTrace::kTraceFunction};
    sim::SimulatedUnit mUnit;
    pnptest::RegistryTree mTree;
    uint16_t mPort = 0;
};

TEST_F(RouterSimUnitTest, AClientsCommandsRunOnTheDeviceOfASimulatedUnit)
{
    // The device polls only when it is forced to.
    ESATransportManager manager(pnptest::ServiceCollaborators(mTree, 600000));
    ESATransportManager* previous = ESATransportManager::SetInstance(&manager);
    auto events = std::make_shared<managertest::EventLog>();
    managertest::RecordingListener client("client", events);
    registerESAEventListener(&client);
    EXPECT_EQ(TMInit(false, 0, 0, false, false), 0);
    ESATMFireEnumESAsAsync();
    std::vector<std::wstring> ids;
    ASSERT_TRUE(WaitUntil([&] { return getESAIDs(ids) == 1; }, 10000ms));
    const std::string id = toNarrowString(ids[0]);

    std::unique_ptr<LumoPCManager> listener =
        sessiontest::StartCommandListener(ServiceCmdRouter::MakeRouter(ServiceCmdRouter::DefaultCollaborators()));
    ASSERT_TRUE(listener);
    mPort = listener->GetListenPort();

    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    EXPECT_EQ(Exchange("<TMCmd><CmdID>25</CmdID><ESAID>" + id + "</ESAID><Params><Name>Atelier</Name></Params></TMCmd>"),
              declaration + "<TMCmd><CmdID>25</CmdID><Result>8589934592</Result><ResultDetails></ResultDetails></TMCmd>");
    EXPECT_EQ(mUnit.Snapshot().mName, "Atelier");
    // The forced update that followed brings the new name to the listeners.
    const std::string forced = "client: ESAUpdated(" + id + ", force=1)";
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> lines = events->Lines();
            return std::find(lines.begin(), lines.end(), forced) != lines.end();
        },
        10000ms))
        << "no forced update";
    EXPECT_THAT(client.Documents().back(), HasSubstr("<mName>Atelier</mName>"));

    EXPECT_EQ(Exchange("<TMCmd><CmdID>15</CmdID><ESAID>" + id + "</ESAID></TMCmd>"),
              declaration + "<TMCmd><CmdID>15</CmdID><Result>8589934592</Result><ResultDetails>" +
                  std::to_string(kDiskPackID) + "</ResultDetails></TMCmd>");
    EXPECT_EQ(Exchange("<TMCmd><CmdID>15</CmdID><ESAID>" + id + "x</ESAID></TMCmd>"),
              declaration + "<TMCmd><CmdID>15</CmdID><Result>8589934604</Result></TMCmd>");
    EXPECT_EQ(Exchange("<TMCmd><CmdID>47</CmdID></TMCmd>"),
              declaration + "<TMCmd><CmdID>47</CmdID><ResultDetails>&lt;?xml version=\"1.0\" encoding=\"UTF-8\"?&gt;"
                            "&lt;ESATMDevices&gt;&lt;mESAID&gt;000000000000&lt;/mESAID&gt;&lt;mESAID&gt;" +
                  id + "&lt;/mESAID&gt;&lt;/ESATMDevices&gt;</ResultDetails><Result>8589934592</Result></TMCmd>");
    // One forced update only: the read is not followed by one.
    const std::vector<std::string> lines = events->Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), forced), 1);

    listener->Stop();
    TMExit();
    unregisterESAEventListener(&client);
    ESATransportManager::SetInstance(previous);
}

}  // namespace
