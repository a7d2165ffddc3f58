// The device registry: enumeration of the vendor driver's services into LUNs
// and devices, the adding of LUNs and arrays, the lookups and the walks, the
// removal of devices whose LUNs are gone, and the registry's thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "TransportManager/dll/manager/PNPManager.h"
#include "pnp_support.h"
#include "shared/StringConversions.h"
#include "tests/common/WaitUntil.h"

namespace pnptest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

UnitLayout Disk(const std::string& bsdName, int lun, const std::string& serial = "DX0000000200001")
{
    UnitLayout unit;
    unit.bsdName = bsdName;
    unit.lun = lun;
    unit.serial = serial;
    return unit;
}

// ---------------------------------------------------------------- enumeration

TEST_F(PNPManagerTest, TwoLUNsOfOneUnitFormOneDeviceAndAKnownKeyOpensNothingNew)
{
    AddUnit(Disk("disk3", 0), L"dx0000000200001&0");
    AddUnit(Disk("disk4", 1), L"dx0000000200001&1");
    EXPECT_TRUE(mManager->IsFirstEnumeration());
    ASSERT_TRUE(mManager->enumESAs());
    EXPECT_FALSE(mManager->IsFirstEnumeration());

    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200001"));
    EXPECT_THAT(LUNIDs(Device(L"dx0000000200001")), ElementsAre(L"dx0000000200001&0", L"dx0000000200001&1"));
    EXPECT_THAT(MadeKinds(), ElementsAre(PNPManager::kHostAttachedDevice));
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddESALUN - Adding new device to PNPManager.  LUNID = dx0000000200001&0"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddESALUN() - esaDevice already exists, add or replace esaLUN"));

    // What the LUN was made from: the lower-cased device path, the connection
    // id, the BSD name, the key and the registry's LUN number.
    const std::string path = "IOService:/AppleACPIPlatformExpert/PCI0@0/AppleACPIPCI/XHC1@14/SuperSpeed USB@14100000/"
                             "IOUSBMassStorageClass/IOSCSITargetDevice@0/IOSCSILogicalUnitNub@1/"
                             "com_Quellstone_driver_VendorSpecificType00";
    const std::wstring devicePath =
        L"/superspeed usb@14100000/iousbmassstorageclass/ioscsitargetdevice@0/ioscsilogicalunitnub@1/"
        L"com_quellstone_driver_vendorspecifictype00";
    const std::vector<MadeLUN> made = MadeLUNs();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[1].devicePath, devicePath);
    EXPECT_EQ(made[1].connectionID, L"com_Quellstone_driver_VendorSpecificType00#USBdisk4&1#");
    EXPECT_EQ(made[1].bsdName, L"disk4");
    EXPECT_EQ(made[1].registryKey, toWideString(path) + L"/" + devicePath + L"/disk4");
    EXPECT_EQ(made[1].lunNumber, 1);
    EXPECT_EQ(mOpens.load(), 2);
    EXPECT_TRUE(mTrace.Contains("PNPManager::enumESAs - ***** IOServiceOpen returned ( 0x0 ) and status 0x0"));

    // The next passes find both keys held: no connection, no LUN, no change.
    ASSERT_TRUE(mManager->enumESAs());
    ASSERT_TRUE(mManager->enumESAs());
    EXPECT_EQ(mOpens.load(), 2);
    EXPECT_EQ(MadeLUNs().size(), 2u);
    EXPECT_THAT(LUNIDs(Device(L"dx0000000200001")), ElementsAre(L"dx0000000200001&0", L"dx0000000200001&1"));
    EXPECT_THAT(mServices.Removals(), IsEmpty());
}

TEST_F(PNPManagerTest, EveryDeviceTheRegistryMakesReachesItsContextAndItsLUNsThroughIt)
{
    AddUnit(Disk("disk3", 0), L"dx0000000200001&0");
    ASSERT_TRUE(mManager->enumESAs());
    ESADevice* device = Device(L"dx0000000200001");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(&device->context(), &mContext);
    EXPECT_EQ(device->context().transportManager(), &mServices);
    ESALUN* lun = device->getESALUN(std::wstring(L"dx0000000200001&0"));
    ASSERT_NE(lun, nullptr);
    EXPECT_EQ(&lun->context(), &mContext);

    // A device or LUN given none has every interface absent.
    EXPECT_EQ(DeviceContext::None().transportManager(), nullptr);
    EXPECT_EQ(DeviceContext::None().registry(), nullptr);
}

TEST_F(PNPManagerTest, AUnitWhoseIDBeginsWith0IsFoundAgainUnderItsTForm)
{
    // The device writes its id with "t"; the unit's next LUN still finds it.
    AddUnit(Disk("disk3", 0), L"0123456789ab_000");
    AddUnit(Disk("disk4", 1), L"0123456789ab_001");
    ASSERT_TRUE(mManager->enumESAs());
    EXPECT_THAT(IDs(), ElementsAre(L"t123456789ab"));
    EXPECT_THAT(LUNIDs(Device(L"t123456789ab")), ElementsAre(L"0123456789ab_000", L"0123456789ab_001"));
}

TEST_F(PNPManagerTest, AServiceWithoutItsTextsOrThatCannotBeOpenedMakesNoLUN)
{
    // No BSD name, no connection id and no serial, an open that fails, a LUN
    // that cannot be made.
    UnitLayout noName = Disk("", 0);
    Openable(AddUSB3Unit(mTree, noName, "U1"));
    UnitLayout noID = Disk("disk5", 0, "");
    noID.product = "Movra Disk";
    Openable(AddEsataUnit(mTree, noID));
    UnitLayout refused = Disk("disk6", 0);
    mTree.SetOpener(AddUSB3Unit(mTree, refused, "U3"), [](platform::ServiceConnection&) { return EACCES; });
    Openable(AddUSB3Unit(mTree, Disk("disk7", 0), "U4"));
    // An eSATA unit without an id of its form is known by its serial.
    UnitLayout bySerial = Disk("disk8", 0, "DX0000000300001");
    Openable(AddEsataUnit(mTree, bySerial));
    mLUNIDs[L"disk8"] = L"dx0000000300001_000";

    ASSERT_TRUE(mManager->enumESAs());
    EXPECT_EQ(mOpens.load(), 2);
    EXPECT_TRUE(mTrace.Contains("PNPManager::enumESAs - IOServiceOpen returned error 0xd for device: /superspeed usb"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::enumESAs - Unable to create new ESABlockLUN for device: /superspeed usb"));
    const std::vector<MadeLUN> made = MadeLUNs();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].bsdName, L"disk7");
    EXPECT_EQ(made[1].connectionID, L"DX0000000300001");
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000300001"));
}

TEST_F(PNPManagerTest, AnArrayModelsLUNJoinsTheArrayUnderItsRSerialOrIsDropped)
{
    auto array = std::make_unique<TestDevice>(mLog);
    array->SetESAID(L"dr0000001000001");
    array->mKeepsLUNs = true;
    TestDevice* registered = array.get();
    mManager->AddESAMPDevice(array.release(), L"dr0000001000001");
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddESAMPDevice(dr0000001000001) - Enter"));

    AddUnit(Disk("disk3", 0, "DX0000001000001"), L"dx0000001000001_000");  // product id 16
    AddUnit(Disk("disk4", 0, "DX0000001C00009"), L"dx0000001c00009_000");  // product id 28, no array
    ASSERT_TRUE(mManager->enumESAs());

    EXPECT_EQ(registered->LUNCount(), 1u);
    EXPECT_THAT(IDs(), ElementsAre(L"dr0000001000001"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddZarnLUN - Serial number is dr0000001000001"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddZarnLUN - Device with ID dr0000001c00009 not found"));
    EXPECT_THAT(mLog->Lines(), ElementsAre("lun deleted dx0000001c00009_000"));
    EXPECT_THAT(MadeKinds(), IsEmpty());

    // The array's LUN is known from now on; the dropped one is tried anew.
    ASSERT_TRUE(mManager->enumESAs());
    EXPECT_EQ(mOpens.load(), 3);
    EXPECT_EQ(Starting(*mLog, "lun deleted").size(), 2u);
}

TEST_F(PNPManagerTest, AnEmptyRegistrySendsEveryHostAttachedDeviceToRemoval)
{
    const RegistryEntry first = AddUnit(Disk("disk3", 0), L"dx0000000200001_000");
    const RegistryEntry second = AddUnit(Disk("disk4", 0, "DX0000000300001"), L"dx0000000300001_000");
    ASSERT_TRUE(mManager->enumESAs());
    // A device kind with rules of its own keeps its LUNs.
    auto nas = std::make_unique<TestDevice>(mLog);
    nas->mKeepsLUNs = true;
    ASSERT_TRUE(nas->InitializeDevice({new TestPlainLUN(L"dx0000000700001_000", mLog)}));
    mManager->AddESAMPDevice(nas.release(), L"dx0000000700001");
    ESADevice* removedOne = Device(L"dx0000000200001");
    ASSERT_NE(removedOne, nullptr);

    mTree.RemoveEntry(first);
    mTree.RemoveEntry(second);
    ASSERT_TRUE(mManager->enumESAs());

    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000700001"));
    // Each goes on a removal thread of its own.
    ASSERT_TRUE(WaitUntil(
        [&] { return mTrace.Count("PNPManager::DeviceRemovalThread::HandleTimeoutEvent() - Exit") == 2; },
        kPatientWait));
    EXPECT_THAT(mServices.Removals(), UnorderedElementsAre(L"dx0000000200001", L"dx0000000300001"));
    EXPECT_TRUE(mTrace.Contains("PNPManager::RemoveESADevice() - Removing device with ID dx0000000200001"));
    // Parked, not deleted: other threads may still hold them.
    EXPECT_THAT(Starting(*mLog, "device deleted"), IsEmpty());
    EXPECT_TRUE(removedOne->isRemovalInProgress());

    // A removal runs once.
    EXPECT_FALSE(mManager->RemoveESADevice(removedOne, true));
    EXPECT_FALSE(mManager->RemoveESADevice(removedOne, false));
    EXPECT_EQ(mServices.Removals().size(), 2u);

    // The registry takes its devices with it.
    mManager.reset();
    EXPECT_THAT(Starting(*mLog, "device deleted"),
                UnorderedElementsAre("device deleted dx0000000200001", "device deleted dx0000000300001",
                                     "device deleted dx0000000700001"));
}

TEST_F(PNPManagerTest, ARegistryThatCannotBeAskedChangesNothing)
{
    AddUnit(Disk("disk3", 0), L"dx0000000200001_000");
    ASSERT_TRUE(mManager->enumESAs());
    mTree.FailMatching(EIO);
    EXPECT_FALSE(mManager->enumESAs());
    EXPECT_TRUE(mTrace.Contains(
        "PNPManager::enumESAs - IOServiceGetMatchingServices returned 5 on com_Quellstone_driver_VendorSpecificType00"));
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200001"));
    EXPECT_THAT(mServices.Removals(), IsEmpty());
}

// ---------------------------------------------------------------- adding LUNs

TEST_F(PNPManagerTest, ALUNThatComesBackWithAHeldIDReplacesTheOldOne)
{
    ASSERT_EQ(mManager->AddESALUN(new TestBlockLUN(L"dx0000000200001_000", 0, mLog, L"key1"), 0), kTWXSuccess);
    ESADevice* device = Device(L"dx0000000200001");
    ASSERT_NE(device, nullptr);
    ESALUN* old = device->getESALUN(L"dx0000000200001_000");

    ASSERT_EQ(mManager->AddESALUN(new TestBlockLUN(L"dx0000000200001_000", 0, mLog, L"key2"), 0), kTWXSuccess);
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddESALUN - esaLUN already exists, replacing the old one"));
    ESALUN* now = device->getESALUN(L"dx0000000200001_000");
    EXPECT_NE(now, old);
    EXPECT_EQ(now->getRegistryKey(), L"key2");
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200001"));
    EXPECT_THAT(MadeKinds(), ElementsAre(PNPManager::kHostAttachedDevice));
}

TEST_F(PNPManagerTest, ALUNThatCannotBeAddedIsDeleted)
{
    // An unknown kind.
    EXPECT_EQ(mManager->AddESALUN(new TestPlainLUN(L"a_000", mLog), 7), kTWXFailed);
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddESALUN - out of memory or unknown ESA device type"));
    // A device that does not initialise goes with the LUN it took.
    mShapeDevice = [](TestDevice& device) { device.mInitializes = false; };
    EXPECT_EQ(mManager->AddESALUN(new TestPlainLUN(L"b_000", mLog), PNPManager::kNASDevice), kTWXFailed);
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddESALUN - Failed to initialize the new device, deleting it"));
    EXPECT_THAT(MadeKinds(), ElementsAre(PNPManager::kNASDevice));
    // A device being removed takes no LUN.
    mShapeDevice = nullptr;
    ASSERT_EQ(mManager->AddESALUN(new TestPlainLUN(L"c_000", mLog), PNPManager::kNASDevice), kTWXSuccess);
    Device(L"c")->exchangeRemovalInProgress(true);
    EXPECT_EQ(mManager->AddESALUN(new TestPlainLUN(L"c_001", mLog), PNPManager::kNASDevice), kTWXFailed);
    EXPECT_THAT(IDs(), ElementsAre(L"c"));

    // Once the registry is ending it takes no LUN at all.
    mManager->Start(UThread::kInfinite, PNPManager::kThreadName, true);
    mManager->EndThread(static_cast<unsigned>(kPatientWait.count()));
    EXPECT_TRUE(mManager->IsExiting());
    EXPECT_EQ(mManager->AddESALUN(new TestPlainLUN(L"d_000", mLog), PNPManager::kNASDevice), kTWXFailed);
    EXPECT_THAT(mLog->Lines(), ElementsAre("lun deleted a_000", "device deleted b", "lun deleted b_000",
                                           "lun deleted c_001", "lun deleted d_000"));
}

// ---------------------------------------------------------------- lookups and walks

TEST_F(PNPManagerTest, LookupsTryTheAliasFormsInOrder)
{
    for (const wchar_t* id : {L"tx12345", L"dx0000000200001", L"0zb456", L"tzb789", L"0p1", L"tp1", L"ab"}) {
        auto device = std::make_unique<TestDevice>(mLog);
        device->SetESAID(id);
        mManager->AddESAMPDevice(device.release(), id);
    }
    const struct {
        const wchar_t* asked;
        const wchar_t* found;
    } cases[] = {
        {L"tx12345", L"tx12345"},             // as given
        {L"0x12345", L"tx12345"},             // 0 becomes t
        {L"dx0000000200001&3", L"dx0000000200001"},  // the common form
        {L"xzq456", L"0zb456"},               // x becomes 0, b as third character
        {L"xzq789", L"tzb789"},               // and that swapped again
        {L"0p1", L"0p1"},                     // the id itself before any alias
        {L"qp1", L"0p1"},                     // any first character becomes 0 first
        {L"zb", nullptr},                     // too short for the third-character forms
        {L"", nullptr},
        {L"nothing", nullptr},
    };
    for (const auto& c : cases) {
        ESADevice* found = Device(c.asked);
        EXPECT_EQ(found ? found->getESAID() : std::wstring(L"<null>"), c.found ? c.found : L"<null>") << c.asked;
    }

    // The exact lookup of the command router refuses a disabled or stopped
    // device and every alias.
    EXPECT_EQ(mManager->getActiveESADevice(L"0x12345"), nullptr);
    EXPECT_EQ(mManager->getActiveESADevice(L""), nullptr);
    ESADevice* device = Device(L"tx12345");
    EXPECT_EQ(mManager->getActiveESADevice(L"tx12345"), nullptr);  // its thread does not run
    ASSERT_TRUE(device->Start(UThread::kInfinite, "tESADevice", true));
    EXPECT_EQ(mManager->getActiveESADevice(L"tx12345"), device);
    device->setDisabled(true);
    EXPECT_EQ(mManager->getActiveESADevice(L"tx12345"), nullptr);
}

TEST_F(PNPManagerTest, WalksReachEveryDeviceInMapOrder)
{
    for (const wchar_t* id : {L"b", L"a", L"c"}) {
        auto device = std::make_unique<TestDevice>(mLog);
        device->SetESAID(id);
        mManager->AddESAMPDevice(device.release(), id);
    }
    std::vector<std::wstring> ids = {L"stale"};
    EXPECT_EQ(mManager->GetESAIDs(ids), 3u);
    EXPECT_THAT(ids, ElementsAre(L"a", L"b", L"c"));

    mManager->ForceUpdate(0);
    mManager->SuspendDevice();
    for (const wchar_t* id : {L"a", L"b", L"c"}) {
        auto* device = static_cast<TestDevice*>(Device(id));
        EXPECT_EQ(device->mForcedUpdates.load(), 1) << id;
        EXPECT_TRUE(device->isSuspended()) << id;
    }
    mManager->ResumeDevice();
    EXPECT_FALSE(Device(L"b")->isSuspended());

    // A key a device's LUN holds finds that LUN.
    ASSERT_EQ(mManager->AddESALUN(new TestBlockLUN(L"d_000", 0, mLog, L"the key"), 0), kTWXSuccess);
    ESALUN* lun = mManager->getExistingESAManager(L"the key");
    ASSERT_NE(lun, nullptr);
    EXPECT_EQ(lun->getLUNID(), L"d_000");
    EXPECT_EQ(mManager->getExistingESAManager(L"no key"), nullptr);
}

// ---------------------------------------------------------------- the thread

TEST_F(PNPManagerTest, TheThreadEnumeratesEveryPeriodAndOnRequest)
{
    AddUnit(Disk("disk3", 0), L"dx0000000200001_000");
    ASSERT_TRUE(mManager->Start(30, PNPManager::kThreadName, true));
    EXPECT_TRUE(WaitUntil([&] { return mTrace.Count("PNPManager::enumESAs - Exit") >= 3; }, kPatientWait));
    EXPECT_THAT(IDs(), ElementsAre(L"dx0000000200001"));
    EXPECT_FALSE(mManager->IsExiting());
    mManager->EndThread(static_cast<unsigned>(kPatientWait.count()));
    EXPECT_TRUE(mManager->IsExiting());

    // Without a period it enumerates only when asked.
    Rebuild();
    ASSERT_TRUE(mManager->Start(UThread::kInfinite, PNPManager::kThreadName, true));
    const size_t before = mTrace.Count("PNPManager::enumESAs - Exit");
    mManager->enumESAsAsync();
    EXPECT_TRUE(WaitUntil([&] { return mTrace.Count("PNPManager::enumESAs - Exit") == before + 1; }, kPatientWait));
    EXPECT_TRUE(mTrace.Contains("PNPManager::PNPManagerThread::HandleEvent - mEnumESAsEvent"));
}

TEST_F(PNPManagerTest, TheFirstLUNOfANembrelUnitFoundLaterBringsASecondPassAtOnce)
{
    // Passes run only when asked, so each pass the registry asks for itself
    // shows as one more than the test asked for.
    ASSERT_TRUE(mManager->Start(UThread::kInfinite, PNPManager::kThreadName, true));
    size_t asked = 0;
    const auto pass = [&] {
        ++asked;
        mManager->enumESAsAsync();
    };
    const auto passes = [&] { return mTrace.Count("PNPManager::enumESAs - Exit"); };
    const std::string nembrel = "DX0000000800001";  // product id 8

    // During the first pass: no second one.
    const RegistryEntry first = AddUnit(Disk("disk3", 0, nembrel), L"dx0000000800001_000");
    pass();
    ASSERT_TRUE(WaitUntil([&] { return passes() == asked; }, kPatientWait));
    // LUN 1 of the unit: none either.
    AddUnit(Disk("disk4", 1, nembrel), L"dx0000000800001_001");
    pass();
    ASSERT_TRUE(WaitUntil([&] { return passes() == asked; }, kPatientWait));
    // LUN 0 coming back under another key replaces the old one: none.
    mTree.RemoveEntry(first);
    AddUnit(Disk("disk5", 0, nembrel), L"dx0000000800001_000");
    pass();
    ASSERT_TRUE(WaitUntil([&] { return passes() == asked; }, kPatientWait));
    EXPECT_TRUE(mTrace.Contains("PNPManager::AddESALUN - esaLUN already exists, replacing the old one"));
    EXPECT_THAT(LUNIDs(Device(L"dx0000000800001")), ElementsAre(L"dx0000000800001_000", L"dx0000000800001_001"));
    // The first LUN of another such unit: a second pass at once.
    AddUnit(Disk("disk6", 0, "DX0000000800002"), L"dx0000000800002_000");
    pass();
    EXPECT_TRUE(WaitUntil([&] { return passes() == asked + 1; }, kPatientWait));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(passes(), asked + 1);
    // Any other unit's first LUN: none.
    AddUnit(Disk("disk7", 0, "DX0000000200003"), L"dx0000000200003_000");
    pass();
    ASSERT_TRUE(WaitUntil([&] { return passes() == asked + 1; }, kPatientWait));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(passes(), asked + 1);
    EXPECT_EQ(IDs().size(), 3u);
}

}  // namespace
}  // namespace pnptest
