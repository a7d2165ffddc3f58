// The transport manager's listeners and the events it hands them: status
// updates with the device type added, removals, notices, sleep and wake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/common/StubDevice.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/manager/ESATransportManager.h"
#include "manager_support.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UXMLDocument.h"

namespace managertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives ESATransportManager's fan-out to RecordingListeners, which write to the fixture's shared
// log, so the order of listener calls can be read back. PolledDevice gives the poll path a set
// document, addDeviceType is checked on its own for the elements it adds, and mRegistry->mExiting
// stands for a registry that is ending. Traces are checked through mTrace. kDeclaration is the XML
// declaration that every rewritten document begins with.
constexpr const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// A device kind whose poll answers a set document.
class PolledDevice : public testsupport::StubDevice {
public:
    // The id is set directly on the stub.
    explicit PolledDevice(const std::wstring& id) { mESAID = id; }
    // Polling is stopped before the document member is destroyed.
    ~PolledDevice() override { TerminatePolling(); }
    std::wstring getESAUpdateXML() override { return mXML; }
    bool isConnected() override { return false; }

    std::wstring mXML;
};

class TMEventsTest : public TransportManagerTest {
protected:
    // What the listeners heard, in order, without the registry's and the
    // start and stop steps' lines.
    std::vector<std::string> ListenerLines()
    {
        // Keeps lines that do not start with "registry: " or "step: "; rfind at position 0 tests
        // only the start of the line.
        std::vector<std::string> lines;
        for (const std::string& line : mLog->Lines())
            if (line.rfind("registry: ", 0) != 0 && line.rfind("step: ", 0) != 0)
                lines.push_back(line);
        return lines;
    }

    void FireUpdate(const std::wstring& id, const std::wstring& xml, bool force = false)
    {
        TM::ESAUpdate update;
        update.mESAID = id;
        // The force flag is passed through and shows as force=0 or force=1 in the listeners'
        // lines.
        mManager->fireESAInfoChangeEvent(update, xml, 0, 0, force);
    }

    // Every kind of event once for the id.
    void FireEveryKind(const std::wstring& id)
    {
        // Fires an update, a removal, a notice, then sleep and wake, in that order.
        FireUpdate(id, L"<ESATMUpdate/>");
        mManager->fireESARemovalEvent(id);
        mManager->fireESASpecificEvent(id, L"<Progress/>");
        mManager->Sleep();
        mManager->Wake();
    }

    // Both listeners write to mLog, so their calls interleave in one sequence.
    RecordingListener mA{"a", mLog};
    RecordingListener mB{"b", mLog};
};

// ---------------------------------------------------------------- listeners

TEST_F(TMEventsTest, AListenerRegisteredTwiceHearsEveryEventTwiceAndOneUnregisterLeavesOne)
{
    registerESAEventListener(&mA);
    registerESAEventListener(&mB);
    registerESAEventListener(&mA);
    registerESAEventListener(nullptr);
    // The null registration is ignored, leaving three.
    EXPECT_EQ(mManager->getListenerCount(), 3u);

    FireEveryKind(L"u1");
    // Each removal gives two calls per registration, one with the id and one with the document.
    EXPECT_THAT(ListenerLines(),
                ElementsAre("a: ESAUpdated(u1, force=0)", "b: ESAUpdated(u1, force=0)", "a: ESAUpdated(u1, force=0)",
                            "a: ESARemoved(u1)", "a: ESARemoved(u1, document)", "b: ESARemoved(u1)",
                            "b: ESARemoved(u1, document)", "a: ESARemoved(u1)", "a: ESARemoved(u1, document)",
                            "a: ESATMSpecificInfoSent(u1)", "b: ESATMSpecificInfoSent(u1)",
                            "a: ESATMSpecificInfoSent(u1)", "a: Sleep", "b: Sleep", "a: Sleep", "a: Wake", "b: Wake",
                            "a: Wake"));

    // One unregister takes out one registration; null changes nothing.
    unregisterESAEventListener(&mA);
    unregisterESAEventListener(nullptr);
    // The first registration of a is the one removed, so the order is now b then a.
    EXPECT_EQ(mManager->getListenerCount(), 2u);
    // The manager reached through the device context reports the same count.
    EXPECT_EQ(mManager->deviceContext().transportManager()->getListenerCount(), 2u);
    mLog->Clear();
    FireEveryKind(L"u2");
    EXPECT_THAT(ListenerLines(),
                ElementsAre("b: ESAUpdated(u2, force=0)", "a: ESAUpdated(u2, force=0)", "b: ESARemoved(u2)",
                            "b: ESARemoved(u2, document)", "a: ESARemoved(u2)", "a: ESARemoved(u2, document)",
                            "b: ESATMSpecificInfoSent(u2)", "a: ESATMSpecificInfoSent(u2)", "b: Sleep", "a: Sleep",
                            "b: Wake", "a: Wake"));

    unregisterESAEventListener(&mA);
    unregisterESAEventListener(&mB);
    // The second removal of b finds nothing and changes nothing.
    unregisterESAEventListener(&mB);
    EXPECT_EQ(mManager->getListenerCount(), 0u);
    mLog->Clear();
    FireEveryKind(L"u3");
    EXPECT_THAT(ListenerLines(), IsEmpty());
}

TEST_F(TMEventsTest, ARegistrationWaitsForTheFanOutThatIsRunning)
{
    mManager->addListener(&mA);
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks inside the first listener call until the test releases it, so the fan-out stays
    // running.
    mA.mOnUpdate = [&] {
        inside.set_value();
        released.wait();
    };
    std::thread poll([this] { FireUpdate(L"u1", L"<ESATMUpdate/>"); });
    // Waits until the fan-out is inside a's call before registering.
    inside.get_future().wait();

    std::atomic<bool> registered{false};
    std::thread client([&] {
        registerESAEventListener(&mB);
        registered.store(true);
    });
    // After 100 ms the registration is still blocked behind the running fan-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(registered.load());
    // Releasing a lets the fan-out finish, and the waiting registration completes after it.
    release.set_value();
    poll.join();
    client.join();
    EXPECT_TRUE(registered.load());
    // The running fan-out did not reach the listener that waited.
    EXPECT_THAT(ListenerLines(), ElementsAre("a: ESAUpdated(u1, force=0)"));
}

// ---------------------------------------------------------------- updates

TEST_F(TMEventsTest, AnUpdateReachesEveryListenerWithTheNarrowIdTheTypedDocumentAndTheForceFlag)
{
    mManager->addListener(&mA);
    mManager->addListener(&mB);
    // A wide id with é reaches the listeners as UTF-8 (\xC3\xA9), and force true shows as force=1.
    FireUpdate(L"DX0000001A00001&\u00e9", L"<ESATMUpdate><mSerial>DX0000001A00001</mSerial></ESATMUpdate>", true);

    EXPECT_THAT(ListenerLines(), ElementsAre("a: ESAUpdated(DX0000001A00001&\xC3\xA9, force=1)",
                                             "b: ESAUpdated(DX0000001A00001&\xC3\xA9, force=1)"));
    // The product id 1A in the serial gives device type 11, a network connection type and that
    // type's model; all three elements are appended after the serial.
    const std::string typed = std::string(kDeclaration) +
                              "<ESATMUpdate><mSerial>DX0000001A00001</mSerial><mConnectionType>7</mConnectionType>"
                              "<mDeviceType>11</mDeviceType><mModel>Movra Tarrow</mModel></ESATMUpdate>";
    EXPECT_THAT(mA.Documents(), ElementsAre(typed));
    EXPECT_THAT(mB.Documents(), ElementsAre(typed));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::fireESAInfoChangeEvent(DX0000001A00001&\xC3\xA9) - Enter"));
}

TEST_F(TMEventsTest, ADevicePollReachesTheListenersThroughTheInstalledManager)
{
    mManager->addListener(&mA);
    PolledDevice device(L"t000000900001");
    // The context links the device to this manager, so its poll reaches the listeners.
    device.SetContext(&mManager->deviceContext());
    device.mXML = L"<ESATMUpdate><mSerial>t000000900001</mSerial><mConnectionType>3</mConnectionType></ESATMUpdate>";
    // One poll, run on this thread.
    device.DoTimeoutPolling();

    EXPECT_THAT(ListenerLines(), ElementsAre("a: ESAUpdated(t000000900001, force=0)"));
    ASSERT_EQ(mA.Documents().size(), 1u);
    UXMLDocument document;
    ASSERT_TRUE(document.LoadXML(mA.Documents()[0]));
    EXPECT_EQ(document.mRoot["mConnectionType"].GetNodeText(), "7");
    EXPECT_EQ(document.mRoot["mDeviceType"].GetNodeText(), "13");
    // The short serial form selects type 13, which also sets connection type 7.
    EXPECT_EQ(document.mRoot["mModel"].GetNodeText(), ProductModels::kModelNames[13]);
    // The device's extended status came along.
    EXPECT_TRUE(document.mRoot.DoesNodeExist("mStatusEx"));
}

// Keeps what the tree it was handed holds.
class TreeListener : public RecordingListener {
public:
    using RecordingListener::RecordingListener;
    using RecordingListener::ESAUpdated;
    void ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force) override
    {
        mParsed = document.IsParsed();
        mModel = document.Root()["mModel"].GetNodeText();
        mStatusEx = document.Root()["mStatusEx"].GetNodeText();
        RecordingListener::ESAUpdated(esaID, document, force);
    }

    bool mParsed = false;
    std::string mModel;
    std::string mStatusEx;
};

TEST_F(TMEventsTest, APollParsesAndWritesItsDocumentOnceAndTheListenersGetTheTree)
{
    TreeListener tree("tree", mLog);
    mManager->addListener(&mA);
    mManager->addListener(&tree);
    PolledDevice device(L"t000000900001");
    device.SetContext(&mManager->deviceContext());
    device.mXML = L"<ESATMUpdate><mSerial>t000000900001</mSerial><mStatus>2</mStatus></ESATMUpdate>";
    // Per-thread counters, read before the poll, because the poll runs on this thread.
    const uint64_t parses = UXMLDocument::ParsesOnThisThread();
    const uint64_t writes = UXMLDocument::WritesOnThisThread();
    device.DoTimeoutPolling();
    // With two listeners, the document is still parsed once and written once.
    EXPECT_EQ(UXMLDocument::ParsesOnThisThread() - parses, 1u);
    EXPECT_EQ(UXMLDocument::WritesOnThisThread() - writes, 1u);

    EXPECT_THAT(ListenerLines(),
                ElementsAre("a: ESAUpdated(t000000900001, force=0)", "tree: ESAUpdated(t000000900001, force=0)"));
    EXPECT_TRUE(tree.mParsed);
    EXPECT_EQ(tree.mModel, ProductModels::kModelNames[13]);
    // The listener's tree holds mStatusEx with the value of mStatus.
    EXPECT_EQ(tree.mStatusEx, "2");
    EXPECT_EQ(mA.Documents(), tree.Documents());
    // The listener is local to the test, so it is removed before the fixture's manager outlives
    // it.
    mManager->removeListener(&tree);
}

TEST_F(TMEventsTest, AnUpdateStopsReachingListenersOnceTheRegistryStartsEnding)
{
    mManager->addListener(&mA);
    mManager->addListener(&mB);
    // The first listener marks the registry as ending, so b is never called.
    mA.mOnUpdate = [this] { mRegistry->mExiting.store(true); };
    FireUpdate(L"u1", L"<ESATMUpdate/>");
    EXPECT_THAT(ListenerLines(), ElementsAre("a: ESAUpdated(u1, force=0)"));

    // The next one is dropped before anyone hears it.
    FireUpdate(L"u1", L"<ESATMUpdate/>");
    EXPECT_THAT(ListenerLines(), ElementsAre("a: ESAUpdated(u1, force=0)"));
    // Only the second update is dropped before the fan-out, so the exiting trace appears once.
    EXPECT_EQ(mTrace.Count("ESATransportManager::fireESAInfoChangeEvent() - PNPManager is NULL or exiting."), 1u);
}

TEST_F(TMEventsTest, AfterTMExitEveryEventIsDroppedWithItsTrace)
{
    mManager->addListener(&mA);
    TMExit();
    // Clears the lines written during TMExit, so only the events fired afterwards can show.
    mLog->Clear();

    FireUpdate(L"u1", L"<ESATMUpdate/>");
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::fireESAInfoChangeEvent(u1) - Enter"));
    EXPECT_THAT(mTrace.Messages(),
                ::testing::Contains("ESATransportManager::fireESAInfoChangeEvent() - PNPManager is NULL or exiting."));
    mManager->fireESARemovalEvent(L"u1");
    EXPECT_THAT(mTrace.Messages(),
                ::testing::Contains("ESATransportManager::fireESARemovalEvent - PNPManager is NULL or exiting."));
    mManager->fireESASpecificEvent(L"u1", L"<Progress/>");
    mManager->Sleep();
    mManager->Wake();

    // Each kind is dropped, yet its Enter trace is still written.
    EXPECT_THAT(mLog->Lines(), IsEmpty());
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::fireESASpecificEvent for u1 - Enter"));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::Sleep - Enter"));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::Wake - Enter"));
}

// ---------------------------------------------------------------- device type

struct TypeCase {
    const char* serial;
    // Every row's input carries 3.
    const char* connectionType;  // "3" when left as it was
    int deviceType;
};

TEST_F(TMEventsTest, TheProductIdOfTheSerialSelectsTypeModelAndNetworkConnection)
{
    // The two characters before the last five of a long serial are the product id: 1A gives type
    // 11 and a connection type of 7. Rows with 7 are the types that replace the input's 3. An
    // empty serial gives type 1, and the short t-form picks 09, giving type 13.
    const TypeCase cases[] = {
        {"DX0000000000001", "3", 1},  {"DX0000000200001", "3", 2},  {"DX0000001D00001", "3", 3},
        {"DX0000000500001", "3", 4},  {"DX0000000A00001", "3", 4},  {"DX0000001700001", "3", 5},
        {"DX0000001900001", "3", 6},  {"DX0000000400001", "3", 7},  {"DX0000000B00001", "3", 8},
        {"DX0000000800001", "3", 9},  {"DX0000000700001", "7", 10}, {"DX0000001A00001", "7", 11},
        {"DX0000000C00001", "7", 12}, {"DX0000000900001", "7", 13}, {"DX0000001000001", "3", 14},
        {"DX0000002000001", "7", 15}, {"DX0000001C00001", "3", 16}, {"DX0000002100001", "3", 17},
        {"DX0000002200001", "3", 18}, {"DX0000002300001", "7", 19},
        // Not in the table, past its range, negative, the short form.
        {"DX0000001B00001", "3", 0},  {"DX0000002400001", "3", 0},  {"DX0000002800001", "3", 0},
        {"DX00000-0100001", "3", 0},  {"t000000900001", "7", 13},   {"", "3", 1},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.serial);
        std::wstring in = L"<ESATMUpdate><mSerial>" + toWideString(c.serial) +
                          L"</mSerial><mConnectionType>3</mConnectionType></ESATMUpdate>";
        std::string out;
        ASSERT_TRUE(mManager->addDeviceType(in, out));
        UXMLDocument document;
        ASSERT_TRUE(document.LoadXML(out));
        EXPECT_EQ(document.mRoot["mConnectionType"].GetNodeText(), c.connectionType);
        EXPECT_EQ(document.mRoot["mDeviceType"].GetNodeLong(), c.deviceType);
        EXPECT_EQ(document.mRoot["mModel"].GetNodeText(), ProductModels::kModelNames[c.deviceType]);
        // The result has four children: serial, connection type, device type and model.
        EXPECT_EQ(document.mRoot.GetChildCount(), 4);
    }
    // The fixed names of the types no row gives and of the first units.
    EXPECT_STREQ(ProductModels::kModelNames[0], "Unknown");
    // Types 1, 2 and 3 share one model name.
    EXPECT_STREQ(ProductModels::kModelNames[1], ProductModels::kModelNames[2]);
    EXPECT_STREQ(ProductModels::kModelNames[1], ProductModels::kModelNames[3]);
}

TEST_F(TMEventsTest, ExistingTypeElementsAreOverwrittenInPlaceAndMissingOnesAppended)
{
    std::string out;
    // Existing device-type and connection-type elements are rewritten where they stand; é comes
    // back as UTF-8, and only the missing model is appended.
    ASSERT_TRUE(mManager->addDeviceType(L"<ESATMUpdate><mSerial>DX0000001A00001</mSerial><mDeviceType>2</mDeviceType>"
                                        L"<mName>Studio \u00e9</mName><mConnectionType>5</mConnectionType>"
                                        L"</ESATMUpdate>",
                                        out));
    EXPECT_EQ(out, std::string(kDeclaration) +
                       "<ESATMUpdate><mSerial>DX0000001A00001</mSerial><mDeviceType>11</mDeviceType>"
                       "<mName>Studio \xC3\xA9</mName><mConnectionType>7</mConnectionType>"
                       "<mModel>Movra Tarrow</mModel></ESATMUpdate>");

    // An existing model element is replaced in place. Type 14 leaves the connection type alone, so
    // none is added, and the device type is appended at the end.
    ASSERT_TRUE(mManager->addDeviceType(
        L"<ESATMUpdate><mModel>Old</mModel><mSerial>DX0000001000001</mSerial></ESATMUpdate>", out));
    EXPECT_EQ(out, std::string(kDeclaration) +
                       "<ESATMUpdate><mModel>Movra K3300i</mModel><mSerial>DX0000001000001</mSerial>"
                       "<mDeviceType>14</mDeviceType></ESATMUpdate>");
}

TEST_F(TMEventsTest, AnUnparsableDocumentPassesThroughUnchanged)
{
    // Cases: a truncated document, text that is not XML, and an empty string.
    for (const std::wstring& in : {std::wstring(L"<ESATMUpdate><mSerial>DX0000001A00001</mSerial>"),
                                   std::wstring(L"not a document \u00e9"), std::wstring()}) {
        std::string out = "stale";
        EXPECT_FALSE(mManager->addDeviceType(in, out));
        // On failure the output is the input narrowed to UTF-8, not its previous content.
        EXPECT_EQ(out, toNarrowString(in));
    }

    // And reaches the listeners as it came.
    mManager->addListener(&mA);
    // Listeners receive the unparsed text just as it was fired.
    FireUpdate(L"u1", L"<ESATMUpdate><mSerial>DX0000001A00001");
    EXPECT_THAT(mA.Documents(), ElementsAre("<ESATMUpdate><mSerial>DX0000001A00001"));
}

// ---------------------------------------------------------------- removals

TEST_F(TMEventsTest, ARemovalGivesEveryListenerBothCallsWithTheRemovalDocument)
{
    mManager->addListener(&mA);
    mManager->addListener(&mB);
    // The id holds & and < and é, so the removal document escapes them and encodes é as UTF-8.
    mManager->fireESARemovalEvent(L"DX0000001A00001&<\u00e9");

    const std::string id = "DX0000001A00001&<\xC3\xA9";
    EXPECT_THAT(ListenerLines(), ElementsAre("a: ESARemoved(" + id + ")", "a: ESARemoved(" + id + ", document)",
                                             "b: ESARemoved(" + id + ")", "b: ESARemoved(" + id + ", document)"));
    const std::string document = "<ESATMRemoval><mESAID>DX0000001A00001&amp;&lt;\xC3\xA9</mESAID></ESATMRemoval>";
    EXPECT_THAT(mA.Documents(), ElementsAre(document));
    EXPECT_THAT(mB.Documents(), ElementsAre(document));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::fireESARemovalEvent - Enter"));
}

TEST_F(TMEventsTest, ARemovalWithAnEmptyIdOrAnEndingRegistryReachesNoOne)
{
    mManager->addListener(&mA);
    mManager->fireESARemovalEvent(L"");
    // The empty id is logged as an error.
    EXPECT_THAT(mTrace.Lines(), ::testing::Contains(HasSubstr(
                                    " Error - ESATransportManager::fireESARemovalEvent - ESA ID is NULL or empty")));

    mRegistry->mExiting.store(true);
    mManager->fireESARemovalEvent(L"u1");
    EXPECT_THAT(mTrace.Messages(),
                ::testing::Contains("ESATransportManager::fireESARemovalEvent - PNPManager is NULL or exiting."));
    // The empty id is the error even while the registry ends.
    mManager->fireESARemovalEvent(L"");
    EXPECT_EQ(mTrace.Count("ESA ID is NULL or empty"), 2u);
    EXPECT_THAT(ListenerLines(), IsEmpty());
}

// ---------------------------------------------------------------- notices

TEST_F(TMEventsTest, ANoticePassesItsWideTextsUnchangedAndNeedsAnIdAndALiveRegistry)
{
    mManager->addListener(&mA);
    mManager->addListener(&mB);
    const std::wstring xml = L"<ESATMFirmwareInstallProgress>\u00e9 50%</ESATMFirmwareInstallProgress>";
    // The notice's id and wide document reach the listeners unchanged.
    mManager->fireESASpecificEvent(L"SoftwareUpdates", xml);
    EXPECT_THAT(ListenerLines(),
                ElementsAre("a: ESATMSpecificInfoSent(SoftwareUpdates)", "b: ESATMSpecificInfoSent(SoftwareUpdates)"));
    EXPECT_THAT(mA.WideDocuments(), ElementsAre(xml));
    EXPECT_THAT(mB.WideDocuments(), ElementsAre(xml));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::fireESASpecificEvent for SoftwareUpdates - Enter"));

    mLog->Clear();
    // An empty id and an ending registry both stop the notice before it reaches anyone.
    mManager->fireESASpecificEvent(L"", xml);
    mRegistry->mExiting.store(true);
    mManager->fireESASpecificEvent(L"SoftwareUpdates", xml);
    EXPECT_THAT(ListenerLines(), IsEmpty());
}

// ---------------------------------------------------------------- sleep and wake

TEST_F(TMEventsTest, SleepSuspendsTheDevicesFirstAndWakeReachesEveryListenerBeforeTheDevicesResume)
{
    mManager->addListener(&mA);
    mManager->addListener(&mB);
    mLog->Clear();
    mManager->Sleep();
    // Devices are suspended before any listener hears Sleep.
    EXPECT_THAT(mLog->Lines(), ElementsAre("registry: SuspendDevice", "a: Sleep", "b: Sleep"));

    mLog->Clear();
    mManager->Wake();
    // Listeners hear Wake before the devices resume.
    EXPECT_THAT(mLog->Lines(), ElementsAre("a: Wake", "b: Wake", "registry: ResumeDevice"));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::Sleep - Enter"));
    EXPECT_TRUE(mTrace.Contains("ESATransportManager::Wake - Enter"));

    // While the registry ends the listeners hear nothing, and the devices
    // are still resumed.
    mRegistry->mExiting.store(true);
    mLog->Clear();
    mManager->Wake();
    // While the registry ends only the listeners are skipped; the devices still resume.
    EXPECT_THAT(mLog->Lines(), ElementsAre("registry: ResumeDevice"));
}

}  // namespace
}  // namespace managertest
