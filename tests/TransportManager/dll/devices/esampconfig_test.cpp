// The array device's configuration documents, hardware documents and
// firmware installation against the simulated array.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "TMShared/TMUtils.h"
#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "arraydevice_support.h"
#include "packages_support.h"
#include "shared/StringConversions.h"
#include "sim/SimScript.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"

namespace arraytest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Page holding the general options and port settings. Its reads and writes are counted to see what
// SetConfig touches.
constexpr uint8_t kOptions2Page = 0x31;
// Page holding the network interface records and their count.
constexpr uint8_t kInterfacesPage = 0x32;
// System operation that reads the dim level. A fault on it shows that an unreadable level is left
// out.
constexpr uint8_t kGetDimLevelOperation = 0x21;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// An image file as the array takes it: a 64-byte header, then the image.
std::vector<uint8_t> FirmwareFile(size_t imageLength)
{
    // The 64 header bytes come first. Every byte is filled with i * 5 so that header and image
    // differ, and a wrong offset would show in the installed image.
    std::vector<uint8_t> file(64 + imageLength);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 5);
    auto put32 = [&](size_t at, uint32_t value) {
        // Writes the word big-endian: the byte at `at` gets bits 31 to 24.
        for (int b = 0; b < 4; ++b)
            file[at + b] = static_cast<uint8_t>(value >> (24 - 8 * b));
    };
    // Header length 64 at offset 0 and the image length at offset 44. The install is expected to
    // send the file minus these 64 bytes.
    put32(0, 64);
    put32(4, 2);
    put32(44, static_cast<uint32_t>(imageLength));
    return file;
}

bool Exists(const std::string& path)
{
    // lstat does not follow a symbolic link, so a dangling link still counts as existing.
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
}

class ArrayConfig : public ArrayDeviceTest {
protected:
    // Params here is one XML text node, not named children, so SetConfig gets a document to parse.
    // An empty string leaves Params out altogether.
    TWXError Command(TMCmd::ECommands id, const std::string& paramsXML, std::string* reply = nullptr)
    {
        TMCmd cmd(id);
        cmd["ESAID"] = mSerial;
        if (!paramsXML.empty())
            cmd["Params"].SetNodeText(paramsXML.c_str());
        std::string scratch;
        return mDevice->processCommand(cmd, reply ? *reply : scratch);
    }

    // Each form becomes a child of Params carrying its own name as text, which tells GetConfig
    // which forms to answer.
    TWXError GetConfig(const std::vector<std::string>& forms, std::string& reply)
    {
        TMCmd cmd(TMCmd::eCmdGetConfig);
        cmd["ESAID"] = mSerial;
        for (const std::string& form : forms)
            cmd["Params"][form.c_str()].SetNodeText(form.c_str());
        return mDevice->processCommand(cmd, reply);
    }

    size_t Writes(uint8_t subpage) { return mUnit.Commands(sim::Match::ModeSelect(subpage)).size(); }
};

// ---------------------------------------------------------------- reading

TEST_F(ArrayConfig, TheGeneralFormIsAnsweredAloneWithTheDimLevel)
{
    Start(90, [](sim::UnitModel& model) {
        model.mFirmware.mFeatures |= 0x80000;
        model.mDimLevel = 20;
        // 0x15 is 21, the FeatureStates value printed below.
        model.mOptions2.mFeatureStates = 0x15;
        model.mOptions2.mSpinDownDelay = 30;
    });
    std::string reply;
    // The expected text runs from Config to its closing tag with General alone, so the Network
    // form asked alongside is not answered.
    ASSERT_EQ(GetConfig({"General", "Network"}, reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<Config><General><FeatureStates>21</FeatureStates><SpindownDelay>30</SpindownDelay>"
                                 "<Dim>20</Dim></General></Config>"));

    // A level that cannot be read is left out.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kGetDimLevelOperation)));
    ASSERT_EQ(GetConfig({"General"}, reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<Config><General><FeatureStates>21</FeatureStates><SpindownDelay>30</SpindownDelay>"
                                 "</General></Config>"));

    // With no forms asked, the call fails and the reply keeps its old contents.
    reply = "untouched";
    EXPECT_EQ(GetConfig({}, reply).GetCode(), kTWXFailed);
    EXPECT_EQ(reply, "untouched");
}

TEST_F(ArrayConfig, TheNetworkFormListsEveryInterface)
{
    Start(91, [](sim::UnitModel& model) {
        // Word order as the expected XML shows: supported features, feature states, IP, subnet,
        // gateway, DNS1, DNS2, MTU. 0x7F00605B prints as 2130731099.
        model.mNetworkInterfaces.mInterfaces[0].mWords = {3, 1, 0x7F00605B, 0xFF000000, 0x7F000001, 0x08080808,
                                                          0x01010101, 9000};
        model.mNetworkInterfaces.mInterfaces[1].mWords = {1, 0, 0x0A000005, 0xFFFF0000, 0, 0, 0, 1500};
        // Interface 0 keeps the simulator's own name, while interface 1 gets this one.
        model.mNetworkInterfaces.mInterfaces[1].mName = "00:50:43:00:00:02";
        model.mNetworkInterfaces.mCount = 2;
    });
    std::string reply;
    ASSERT_EQ(GetConfig({"Network"}, reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr(
                           "<Config><Network><NumInterface>2</NumInterface>"
                           "<Interface0><IP>2130731099</IP><Subnet>4278190080</Subnet><Gateway>2130706433</Gateway>"
                           "<MTUSize>9000</MTUSize><DNS1>134744072</DNS1><DNS2>16843009</DNS2>"
                           "<FeatureStates>1</FeatureStates><FeatureSupported>3</FeatureSupported>"
                           "<MACAddress>00:50:43:00:00:01</MACAddress></Interface0>"
                           "<Interface1><IP>167772165</IP><Subnet>4294901760</Subnet><Gateway>0</Gateway>"
                           "<MTUSize>1500</MTUSize><DNS1>0</DNS1><DNS2>0</DNS2><FeatureStates>0</FeatureStates>"
                           "<FeatureSupported>1</FeatureSupported><MACAddress>00:50:43:00:00:02</MACAddress>"
                           "</Interface1></Network></Config>"));

    // The addresses the array has, asked once.
    std::vector<std::wstring> addresses;
    ASSERT_EQ(mDevice->GetIPAddresses(addresses).GetCode(), kTWXSuccess);
    EXPECT_THAT(addresses, ElementsAre(L"127.0.96.91", L"10.0.0.5"));
    const size_t reads = Reads(kInterfacesPage);
    ASSERT_EQ(mDevice->GetIPAddresses(addresses).GetCode(), kTWXSuccess);
    // No new read of the interfaces page: the second call answers from what the first one kept.
    EXPECT_EQ(Reads(kInterfacesPage), reads);
    EXPECT_EQ(addresses.size(), 2u);
}

// ---------------------------------------------------------------- writing

TEST_F(ArrayConfig, ParamsThatAreNotXMLAreRefused)
{
    Start(92);
    // Unclosed elements make the params unparsable, so the command is refused with bad-XML.
    EXPECT_EQ(Command(TMCmd::eCmdSetConfig, "<Config><General>").GetCode(), kTWXBadXML);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::SetConfig - Failed to parse the params XML"));
}

TEST_F(ArrayConfig, TheAdministratorAloneWritesNothingElse)
{
    Start(93);
    mUnit.ClearCommands();
    // Only Admin is given, so neither the options page nor the interfaces page is read or written.
    EXPECT_EQ(Command(TMCmd::eCmdSetConfig,
                      "<R><Config><Admin><Username>boss</Username><Password>n3w-pass</Password></Admin></Config></R>")
                  .GetCode(),
              kTWXSuccess);
    EXPECT_EQ(mUnit.Snapshot().mAdminUser, "boss");
    EXPECT_EQ(mUnit.Snapshot().mAdminPassword, "n3w-pass");
    EXPECT_EQ(Reads(kOptions2Page), 0u);
    EXPECT_EQ(Writes(kOptions2Page) + Writes(kInterfacesPage), 0u);
    EXPECT_FALSE(mTrace.Contains("n3w-pass"));
}

TEST_F(ArrayConfig, FieldsNotGivenKeepTheirValuesAndTheDimIsSetAsACommandWould)
{
    Start(94, [](sim::UnitModel& model) {
        model.mOptions2.mFeatureStates = 0x15;
        model.mOptions2.mSpinDownDelay = 30;
        model.mOptions2.mPort1.mAddress = 0x0A000009;
    });
    // Only SpindownDelay and Dim are given. The other options fields keep the values read from the
    // array first, and Dim goes out the way the dim command sends it.
    EXPECT_EQ(Command(TMCmd::eCmdSetConfig,
                      "<R><Config><General><SpindownDelay>12</SpindownDelay><Dim>44</Dim></General></Config></R>")
                  .GetCode(),
              kTWXSuccess);
    const sim::UnitModel unit = mUnit.Snapshot();
    EXPECT_EQ(unit.mOptions2.mSpinDownDelay, 12);
    EXPECT_EQ(unit.mOptions2.mFeatureStates, 0x15u);
    EXPECT_EQ(unit.mOptions2.mPort1.mAddress, 0x0A000009u);
    EXPECT_EQ(unit.mDimLevel, 44);
    // This array cannot tell its level: the host keeps it, and reads it back.
    std::string reply;
    ASSERT_EQ(GetConfig({"General"}, reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<SpindownDelay>12</SpindownDelay><Dim>44</Dim>"));
}

TEST_F(ArrayConfig, ACurrentRecordThatCannotBeReadWritesNothing)
{
    Start(95);
    // A fault on reading the options page stops SetConfig before any write. The Admin part of the
    // same document is not applied either, so the user stays at the simulator's default.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(kOptions2Page)));
    mUnit.ClearCommands();
    EXPECT_NE(Command(TMCmd::eCmdSetConfig,
                      "<R><Config><Network><FeatureStates>1</FeatureStates></Network>"
                      "<Admin><Username>boss</Username><Password>x</Password></Admin></Config></R>")
                  .GetCode(),
              kTWXSuccess);
    EXPECT_TRUE(mTrace.Contains(
        "ESAMPDevice::SetConfig - Failed to get existing config data. Not setting new values"));
    EXPECT_EQ(Writes(kOptions2Page), 0u);
    EXPECT_EQ(mUnit.Snapshot().mAdminUser, "admin");
}

TEST_F(ArrayConfig, TheInterfaceFormWritesItsRecordsWithoutNames)
{
    Start(96);
    mUnit.ClearCommands();
    // Interface 1 gives only IP and MTU. The checks below cover the words that were sent, and
    // exactly one page write.
    EXPECT_EQ(Command(TMCmd::eCmdSetConfig,
                      "<R><Network><NumInterface>2</NumInterface>"
                      "<Interface0><FeatureSupported>3</FeatureSupported><FeatureStates>1</FeatureStates>"
                      "<IP>167772161</IP><Subnet>4278190080</Subnet><Gateway>167772414</Gateway><DNS1>5</DNS1>"
                      "<DNS2>6</DNS2><MTUSize>9000</MTUSize></Interface0>"
                      "<Interface1><IP>167772162</IP><MTUSize>1500</MTUSize></Interface1></Network></R>")
                  .GetCode(),
              kTWXSuccess);
    const auto writes = mUnit.Commands(sim::Match::ModeSelect(kInterfacesPage));
    ASSERT_EQ(writes.size(), 1u);
    const sim::NetworkInterfaces interfaces = mUnit.Snapshot().mNetworkInterfaces;
    EXPECT_EQ(interfaces.mCount, 2u);
    EXPECT_EQ(interfaces.mInterfaces[0].mWords[2], 167772161u);
    EXPECT_EQ(interfaces.mInterfaces[0].mWords[7], 9000u);
    EXPECT_EQ(interfaces.mInterfaces[1].mWords[2], 167772162u);
    // The host sends no names: the array keeps its own.
    EXPECT_EQ(interfaces.mInterfaces[0].mName, "00:50:43:00:00:01");
    EXPECT_EQ(interfaces.mInterfaces[1].mName, "");
    EXPECT_EQ(Writes(kOptions2Page), 0u);

    // More records than the array has are refused before anything is sent.
    mUnit.ClearCommands();
    EXPECT_EQ(Command(TMCmd::eCmdSetConfig, "<R><Network><NumInterface>5</NumInterface></Network></R>").GetCode(),
              kTWXInvalidArgument);
    EXPECT_EQ(Writes(kInterfacesPage), 0u);
}

// ---------------------------------------------------------------- hardware documents

TEST_F(ArrayConfig, TheHardwareDocumentsCarryTheirRootsAndElementsInOrder)
{
    Start(97, [](sim::UnitModel& model) {
        model.mSystemInfo.mUpTime = 3600;
        model.mSystemInfo.mTemperature = 41;
        model.mPerformance.mIops = 100;
        model.mPerformance.mReadThroughput = 200;
        model.mPerformance.mWriteThroughput = 300;
        // mFourth is missing from the expected elements, which go straight from WriteThroughout to
        // TierIOps.
        model.mPerformance.mFourth = 999;
        model.mPerformance.mTierIops = 400;
    });
    std::string reply;
    ASSERT_EQ(Command(TMCmd::eCmdGetSysInfo, "", &reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<SysInfo><UpTime>3600</UpTime><Temperature>41</Temperature></SysInfo>"));
    ASSERT_EQ(Command(TMCmd::eCmdGetPerformance, "", &reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<Performance><Iops>100</Iops><ReadThroughout>200</ReadThroughout>"
                                 "<WriteThroughout>300</WriteThroughout><TierIOps>400</TierIOps></Performance>"));
    ASSERT_EQ(Command(TMCmd::eCmdGetExpanderCard, "", &reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<ExpanderCard><Serial0>"));
    // A single expander card record: Serial0 is present and Serial1 is not.
    EXPECT_THAT(reply, Not(HasSubstr("Serial1")));
    ASSERT_EQ(Command(TMCmd::eCmdCacheBattery, "", &reply).GetCode(), kTWXSuccess);
    EXPECT_THAT(reply, HasSubstr("<BatteryInfo><Serial0>"));
    for (TMCmd::ECommands id : {TMCmd::eCmdGetFanInfo, TMCmd::eCmdGetPowerInfo, TMCmd::eCmdGetControllerCard})
        EXPECT_EQ(Command(id, "", &reply).GetCode(), kTWXSuccess) << id;
}

// The array's hardware documents trace as its own, never as the base device.
const struct {
    TMCmd::ECommands id;
    // Subpage the document is read from. Faulting it makes that document's read fail.
    uint8_t subpage;
    // Name that both the array's and the base device's trace lines carry after their class prefix.
    const char* name;
    const char* readFailure;  // null: none
} kHardwareDocuments[] = {
    {TMCmd::eCmdGetSysInfo, 0x33, "GetSysInfo", "ESAMPDevice::GetSysInfo - failed to get sys info"},
    {TMCmd::eCmdGetPerformance, 0x34, "GetPerformance", "ESAMPDevice::GetPerformance - failed to get info"},
    {TMCmd::eCmdGetFanInfo, 0x37, "GetFanInfo", "ESAMPDevice::GetFanInfo - failed to get info"},
    {TMCmd::eCmdGetPowerInfo, 0x36, "GetPowerInfo", "ESAMPDevice::GetPowerInfo - failed to get info"},
    {TMCmd::eCmdGetControllerCard, 0x38, "GetControllerCard", "ESAMPDevice::GetControllerCard - failed to get info"},
    {TMCmd::eCmdGetExpanderCard, 0x39, "GetExpanderCard", nullptr},
    {TMCmd::eCmdCacheBattery, 0x3A, "GetCacheBattery", nullptr},
};

TEST_F(ArrayConfig, AHardwarePageThatCannotBeReadAnswersItsCodeWithTheArraysTrace)
{
    Start(100);
    // Faults are added and never cleared, so they build up as the loop goes on. SCOPED_TRACE names
    // the document in any failure.
    for (const auto& document : kHardwareDocuments) {
        SCOPED_TRACE(document.name);
        mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(document.subpage)));
        EXPECT_FALSE(Command(document.id, "").IsSuccess());
        // Two documents have no read-failure line of their own. For them, only the absence of the
        // base device's line is checked.
        if (document.readFailure) {
            EXPECT_TRUE(mTrace.Contains(document.readFailure));
        }
        EXPECT_FALSE(mTrace.Contains(std::string("ESADevice::") + document.name + " - "));
    }
}

TEST_F(ArrayConfig, WithoutASessionEveryHardwareDocumentAnswersNoSession)
{
    // With no session, each document answers invalid-pointer with its own No session line. The
    // network form of GetConfig fails with the same code.
    mDevice = std::make_unique<TestArrayDevice>(nullptr, QuickDevice());
    for (const auto& document : kHardwareDocuments) {
        EXPECT_EQ(Command(document.id, "").GetCode(), kTWXInvalidPointer) << document.name;
        EXPECT_TRUE(mTrace.Contains(std::string("ESAMPDevice::") + document.name + " - No session")) << document.name;
        EXPECT_FALSE(mTrace.Contains(std::string("ESADevice::") + document.name + " - ")) << document.name;
    }
    std::string reply;
    EXPECT_EQ(GetConfig({"Network"}, reply).GetCode(), kTWXInvalidPointer);
    EXPECT_TRUE(mTrace.Contains("ESAMPDevice::GetConfig - Failed to get network config for K3300"));
}

// ---------------------------------------------------------------- firmware

// Records the progress documents sent to the listeners.
class ProgressManager : public devicetest::RecordingManager {
public:
    using devicetest::RecordingManager::RecordingManager;
    void fireESASpecificEvent(const std::wstring&, const std::wstring& xml) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The list is guarded, and Documents hands back a copy taken under the lock, so reading it
        // cannot race a late event.
        mDocuments.push_back(toNarrowString(xml));
    }
    std::vector<std::string> Documents()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDocuments;
    }

private:
    std::mutex mMutex;
    std::vector<std::string> mDocuments;
};

class ArrayFirmware : public ArrayConfig {
protected:
    // Folder the install unpacks into. The tests check it no longer exists afterwards.
    ArrayFirmware() { mUpgrade = TMUtils::GetMovraPathForAllUsers() + "/updates"; }

    std::string Given(const std::string& name) const { return mRoot.Path("/given/" + name); }

    TempRoot mRoot;
    std::string mUpgrade;
    // 2000 image bytes after the 64-byte header.
    std::vector<uint8_t> mImage = FirmwareFile(2000);
};

TEST_F(ArrayFirmware, TheModelsMemberOfANestedPackageIsInstalledAndNothingUnpackedStays)
{
    ProgressManager progress{mContext};
    Start(98);
    ASSERT_EQ(mkdir(mRoot.Path("/given").c_str(), 0700), 0);
    // The inner package holds a text file, another model's image and this array's image in a
    // subfolder. The outer package holds the inner one, so the install has to unpack two levels to
    // reach the member.
    packages::MakePackage(Given("inner.qlz"), {{"readme.txt", Bytes("notes")}, {"Q730i-2.0.qlf", FirmwareFile(10)},
                                               {"fw/K3300i-2.0.qlf", mImage}});
    packages::MakePackage(Given("outer.zip"), {{"inner.qlz", ReadFile(Given("inner.qlz"))}});
    std::string reply;
    // With no Path param, the command is refused before anything is unpacked.
    ASSERT_EQ(Command(TMCmd::eCmdInstallFirmware, "", &reply).GetCode(), kTWXInvalidArgument);  // no path
    TMCmd cmd(TMCmd::eCmdInstallFirmware);
    cmd["Params"]["Path"].SetNodeText(Given("outer.zip").c_str());
    ASSERT_EQ(mDevice->processCommand(cmd, reply).GetCode(), kTWXSuccess);
    // The array received the image without its 64-byte header.
    EXPECT_EQ(mUnit.Snapshot().mFirmwareDownload.mImage, std::vector<uint8_t>(mImage.begin() + 64, mImage.end()));
    // The reply names the member in lower case. The file it names is gone, the unpack folder is
    // gone and the given package stays.
    EXPECT_THAT(reply, HasSubstr("k3300i-2.0.qlf"));
    EXPECT_FALSE(Exists(reply));
    EXPECT_FALSE(Exists(mUpgrade));
    EXPECT_TRUE(Exists(Given("outer.zip")));
    // At least one progress event reached the listeners during the install.
    bool progressSeen = false;
    for (const std::string& document : progress.Documents())
        progressSeen = progressSeen || document.find("ESATMFirmwareInstallProgress") != std::string::npos;
    EXPECT_TRUE(progressSeen);
    // While the array takes an image the zombie sweep leaves the device be.
    EXPECT_FALSE(mDevice->IsZombieDevice());
}

TEST_F(ArrayFirmware, AnImageIsInstalledAsGivenAndAPackageWithoutTheModelInstallsNothing)
{
    Start(99);
    ASSERT_EQ(mkdir(mRoot.Path("/given").c_str(), 0700), 0);
    WriteFile(Given("array.qlf"), mImage);
    std::wstring installed;
    // A bare image is installed from where it lies. The installed path is the given one, and the
    // file is kept.
    EXPECT_TRUE(mDevice->InstallFirmware(toWideString(Given("array.qlf")), installed));
    EXPECT_EQ(installed, toWideString(Given("array.qlf")));
    EXPECT_TRUE(Exists(Given("array.qlf")));
    EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, 1u);

    packages::MakePackage(Given("other.zip"), {{"Q730i-2.0.qlf", mImage}});
    // A package holding only another model's image installs nothing and leaves no unpack folder
    // behind.
    EXPECT_FALSE(mDevice->InstallFirmware(toWideString(Given("other.zip")), installed));
    EXPECT_EQ(mUnit.Snapshot().mFirmwareInstalls, 1u);
    EXPECT_FALSE(Exists(mUpgrade));
    // One id maps to a member name and the other to an empty string.
    EXPECT_EQ(ESAMPDevice::FirmwareMemberName(28), L"Q730i");
    EXPECT_EQ(ESAMPDevice::FirmwareMemberName(4), L"");
}

}  // namespace
}  // namespace arraytest
