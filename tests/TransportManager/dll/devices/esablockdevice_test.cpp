// The host-attached block device against a simulated unit through its SCSI
// session: identity (connection type, serial rules), the dim-level fix-up,
// the poll sweep's pages and documents, the failed-poll count, the host's
// used capacity and capacity LEDs, and the small unit operations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "blockdevice_support.h"
#include "blocklun_support.h"
#include "device_support.h"
#include "platform/Preferences.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/TraceCapture.h"

namespace {

using blocklun::FakeHost;
using blocklun::HostVolumeManager;
using blocklun::Volume;
using devicetest::LUNLog;
using devicetest::RecordingManager;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using namespace blockdevicetest;

// ---------------------------------------------------------------- identity

TEST_F(BlockDeviceTest, TheConnectionTypeComesFromTheWordsOfTheDevicePath)
{
    // Each row pairs a device path with the connection type the device must derive from it; the
    // loop checks the value three ways: the getter, the cached update and the XML document.
    struct Case {
        const wchar_t* path;
        int32_t type;
    };
    const Case cases[] = {
        {L"iodevicetree:/pci/usb@14/lun0", 1},
        {L"iodevicetree:/pci/iousbhost/lun0", 1},
        // The first word in the table's order wins, wherever it stands.
        {L"iodevicetree:/pci/firewire@1/iousb/lun0", 1},
        {L"iodevicetree:/pci/firewire@1/lun0", 2},
        {L"iodevicetree:/iscsi/esata/lun0", 3},
        {L"iodevicetree:/thunderbolt/esata/lun0", 4},
        {L"iodevicetree:/pci/thunderbolt@2/lun0", 6},
        {L"iodevicetree:/pci/sas@3/lun0", 0},
        // Case-sensitive: the enumeration lower-cases the path first.
        {L"iodevicetree:/pci/FireWire@1/lun0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toNarrowString(c.path));
        ESABlockDevice& device = Start(c.path);
        EXPECT_EQ(device.getConnectionType(), c.type);
        // A listener has to be present for the sweep to poll the unit at all. It is set back to 0
        // before the next row starts a fresh device.
        mManager.mListenerCount = 1;
        mDevice->Sweep();
        EXPECT_EQ(device.getCachedESAUpdate().mConnectionType, c.type);
        // The second sweep's document must carry the same number as the getter, wrapped in its own
        // mConnectionType element.
        EXPECT_THAT(toNarrowString(mDevice->Sweep()),
                    HasSubstr("<mConnectionType>" + std::to_string(c.type) + "</mConnectionType>"));
        mManager.mListenerCount = 0;
    }
}

// The serial comes from one of three sources, chosen by the unit's reported serial, the device
// path and the SAN model word. Each row sets the simulated unit's serials before starting the
// device, so the identity read at start sees them.
TEST_F(BlockDeviceTest, TheSerialNumberFollowsTheUnitThePathOrTheMappingPage)
{
    // The model word is a setting. The last row's path contains it in lower case ("othersan"),
    // which makes that row read its serial from the mapping page instead of the unit.
    TMPrefs::SetPref(TMPrefs::kDefaultPrefix, L"SanFamilyModelWord", L"OtherSAN");
    struct Case {
        const char* unitSerial;
        const char* mappingSerial;
        const wchar_t* path;
        const wchar_t* serial;
    };
    const Case cases[] = {
        // The unit's own serial, lower-cased.
        {"DX0000001300001", "", L"/pci/usb@1/lun0", L"dx0000001300001"},
        // A unit without a serial: the path's text between "#" and "&"; a
        // leading "0" is written "t", as in every device id.
        {"000000000000", "", L"#0123456789ab&rev_0100/usb", L"t123456789ab"},
        {"000000000000", "", L"#abcdef123456&rev_0100/usb", L"abcdef123456"},
        // No "&" in the path: the zeros stay, with the leading one as "t".
        {"000000000000", "", L"/pci/usb@1/lun0", L"t00000000000"},
        // The SAN family (its model word is a setting, matched lower-case)
        // names itself in the LUN mapping page.
        {"000000000000", "DX0000000400007", L"#0123456789ab&/iscsi/othersan/lun0", L"DX0000000400007"},
    };
    for (const Case& c : cases) {
        // The row's path is attached to any failure message so the failing case can be told apart.
        SCOPED_TRACE(c.path ? toNarrowString(c.path) : "");
        {
            auto unit = mUnit.Lock();
            unit->mSerial = c.unitSerial;
            unit->mMappingSerial = c.mappingSerial;
        }
        // Start reads the identity, so the serial is already settled when it returns, with no
        // sweep needed.
        EXPECT_EQ(Start(c.path).getSerialNumber(), c.serial);
    }
}

TEST_F(BlockDeviceTest, TheSanUnitsGetTheirPortOptionWhenTheIdentityIsRead)
{
    // A serial built for product 4 marks the unit as one of the SAN units. Reading its identity
    // must switch on feature state bit 0x4 in the unit's options2.
    mUnit.Lock()->mSerial = sim::UnitModel::MakeSerial(4, 3);
    Start(L"iodevicetree:/iscsi/lun0");
    EXPECT_EQ(mUnit.Snapshot().mOptions2.mFeatureStates & 0x4, 0x4u);
    EXPECT_EQ(mDevice->getConnectionType(), ESABlockDevice::kConnectionISCSI);
}

// The port figures written below come back in decimal in the port-settings string: 0x0A000005 is
// 167772165, 0xFFFFFF00 is 4294967040, and the MTU stays 9000.
TEST_F(BlockDeviceTest, TheSanUnitsPortSettingsAreKeptAndStandInForTheirPage)
{
    {
        auto unit = mUnit.Lock();
        unit->mSerial = sim::UnitModel::MakeSerial(4, 3);
        unit->mFirmware.mFeatures = 0x4000;
        unit->mOptions2.mFeatureStates = 0x8;
        unit->mOptions2.mPort1.mAddress = 0x0A000005;
        unit->mOptions2.mPort1.mSubnetMask = 0xFFFFFF00;
        unit->mOptions2.mPort1.mMTU = 9000;
    }
    // Records the port settings the device reports during the sweep.
    devicetest::RecordingPNPManager ports{mContext};
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start(L"iodevicetree:/iscsi/lun0");
    // Anything recorded during Start is dropped, so only what the sweep reports is compared.
    ports.mPortSettings.clear();
    EXPECT_FALSE(mDevice->Sweep().empty());
    EXPECT_THAT(ports.mPortSettings, ElementsAre(device.getSerialNumber() + L" 167772165 4294967040 9000"));

    // A unit that will not give the page still polls.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x31)).Always());
    // The clock moves on so the next sweep polls again instead of counting as the same second.
    ++mSeconds;
    TraceCapture cap(UTrace::kTraceError);
    EXPECT_FALSE(mDevice->Sweep().empty());
    EXPECT_TRUE(cap.Contains("ESABlockDevice::doPollESAUpdate() - Error fetching the options2 info"));
    EXPECT_TRUE(device.isConnected());
    // A refused options2 page is logged as an error but neither disconnects the device nor counts
    // as a failed poll.
    EXPECT_EQ(device.getFailedPollCount(), 0);
}

TEST_F(BlockDeviceTest, ADeviceWithoutASessionReadsItsIdentityAgainAndCountsNoFailures)
{
    // The false argument starts the device without a SCSI session. The checks that follow show it
    // unconnected, in the polling state and waiting to read its identity again.
    ESABlockDevice& device = Start(kUSBPath, false);
    EXPECT_FALSE(device.isConnected());
    EXPECT_TRUE(device.isDeviceInfoReloadPending());
    EXPECT_EQ(device.getState(), ESADevice::kStatePolling);
    mManager.mListenerCount = 1;
    // With no session, every sweep returns an empty document. None of them adds to the failed-poll
    // count, so six sweeps still leave the device enabled.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(mDevice->Sweep(), L"");
    EXPECT_FALSE(device.isDisabled());
    EXPECT_EQ(device.getFailedPollCount(), 0);
}

// The registry's threads ask a device who its unit is (its serial, its model,
// whether discovery found it) without the command lock, while the device's
// poll may be reading the identity from the unit again: each answer is a
// whole identity, the one before the poll or the one after it.
TEST_F(BlockDeviceTest, TheIdentityIsReadWholeWhileAPollReadsItAgain)
{
    // The two-port iSCSI arrays: found by discovery, with a model of their own.
    constexpr int kNembrelProduct = 8;
    // Both serials belong to product 8. Every field the reader thread checks, apart from the
    // serial, is therefore the same before and after each re-read.
    const std::string serials[] = {sim::UnitModel::MakeSerial(kNembrelProduct, 1),
                                   sim::UnitModel::MakeSerial(kNembrelProduct, 2)};
    const std::wstring ids[] = {Utils::ToLowerWide(toWideString(serials[0])),
                                Utils::ToLowerWide(toWideString(serials[1]))};
    mUnit.Lock()->mSerial = serials[0];
    // A configuration page that never reads has every poll read the identity
    // again; the unit answers another serial each time.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x01)).Always());
    ESABlockDevice& device = Start(L"iodevicetree:/iscsi/lun0");
    ASSERT_EQ(device.getSerialNumber(), ids[0]);
    ASSERT_TRUE(device.isDeviceInfoReloadPending());

    std::atomic<bool> polling{true};
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    // The reader thread calls only getters and checks that each answer matches one of the two
    // identities. A mixed or half-written answer counts as wrong.
    std::thread registry([&] {
        while (polling.load()) {
            const std::wstring serial = device.getSerialNumber();
            if ((serial != ids[0] && serial != ids[1]) || device.getProductID() != kNembrelProduct ||
                !device.isIscsiNembrel() || !device.IsAutoDiscovered() ||
                device.getConnectionType() != ESABlockDevice::kConnectionISCSI)
                ++wrong;
            ++reads;
        }
    });
    constexpr int kPolls = 40;
    int poll = 0;
    // Polls go on until the reader has been at it for a while, within a bound.
    for (; poll < kPolls || (reads.load() < 200 && poll < 100 * kPolls); ++poll) {
        // Before each sweep the serial is switched to the other one. Poll 0 sets serials[1], poll
        // 1 sets serials[0], and so on.
        mUnit.Lock()->mSerial = serials[(poll + 1) % 2];
        mDevice->Sweep();
    }
    polling.store(false);
    registry.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(reads.load(), 200);
    EXPECT_TRUE(device.isDeviceInfoReloadPending());
    // When the loop exits, the last sweep was number poll-1, which set serials[poll % 2]. For
    // example, with poll = 40 the last sweep (39) set serials[0], so the device must report
    // ids[0].
    EXPECT_EQ(device.getSerialNumber(), ids[poll % 2]);
}

// ---------------------------------------------------------------- dim level

TEST_F(BlockDeviceTest, AUnitWithoutADimLevelGets59Once)
{
    // Fields: the unit's firmware features and starting dim level; whether the level read (0x21)
    // or the level write (0x18) is refused; the expected fixed flag after the first sweep; and the
    // unit's level after it.
    struct Case {
        const char* name;
        uint32_t features;
        uint16_t level;
        bool refuseRead;
        bool refuseWrite;
        bool fixed;
        uint16_t levelAfter;
    };
    const Case cases[] = {
        {"level 0 set to 59", 0x80000, 0, false, false, true, 59},
        {"a level stays", 0x80000, 30, false, false, true, 30},
        {"a refused write leaves it to the next poll", 0x80000, 0, false, true, false, 0},
        {"a refused read leaves it to the next poll", 0x80000, 0, true, false, false, 0},
        {"units without the feature have nothing to fix", kPlainFeatures, 0, false, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto unit = mUnit.Lock();
            unit->mFirmware.mFeatures = c.features;
            unit->mDimLevel = c.level;
        }
        // The device is started before the faults are added, so a refusal hits only the sweep's
        // fix-up and not the start.
        ESABlockDevice& device = Start();
        if (c.refuseRead)
            mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x21)));
        if (c.refuseWrite)
            mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(0x18)));
        mDevice->Sweep();
        EXPECT_EQ(device.isKindConfigurationFixed(), c.fixed);
        EXPECT_EQ(mUnit.Snapshot().mDimLevel, c.levelAfter);
        // The write is sent only when the level is 0, the feature bit is present and the read
        // succeeded. In the refused-write row the write is still sent once; it fails, and the
        // level stays 0.
        EXPECT_EQ(Operations(0x18), c.level == 0 && c.features != kPlainFeatures && !c.refuseRead ? 1u : 0u);

        // The next poll tries again while it has not worked, and never after.
        mUnit.ClearCommands();
        // By now the faults have been used up, so a retry on this sweep succeeds.
        mDevice->Sweep();
        const bool needed = c.features != kPlainFeatures;
        // The level is read again only in the rows where the first sweep left the fix-up undone.
        // Once the fix-up is done, no later sweep reads the level.
        EXPECT_EQ(Operations(0x21), needed && !c.fixed ? 1u : 0u);
        EXPECT_TRUE(device.isKindConfigurationFixed());
        if (needed && c.level == 0) {
            EXPECT_EQ(mUnit.Snapshot().mDimLevel, 59);
        }
        // Faults are cleared so an unused one cannot spill into the next row.
        mUnit.ClearFaults();
    }
}

// ---------------------------------------------------------------- the sweep

TEST_F(BlockDeviceTest, WithNoListenerTheUnitSeesNoCommand)
{
    // With no listener count set, sweeps never reach the unit. Five sweeps over five seconds send
    // no command and leave the device connected, with no failures and no update ready.
    ESABlockDevice& device = Start();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(mDevice->Sweep(), L"");
        ++mSeconds;
    }
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
    EXPECT_TRUE(device.isConnected());
    EXPECT_EQ(device.getFailedPollCount(), 0);
    EXPECT_FALSE(device.isUpdateReady());
}

TEST_F(BlockDeviceTest, ThePagesAreReadInOrderWithTheFirmwarePageOnPollsOneAndFourteen)
{
    mManager.mListenerCount = 1;
    Start();
    // Firmware, settings, options, capacity, status, slots, LUNs; then the
    // configuration page of firmware with full demo support, and the disk
    // pack page for the document's disk pack id.
    const std::vector<uint8_t> everyPoll = {0x05, 0x30, 0x02, 0x09, 0x03, 0x04, 0x01, 0x11};
    // The first poll reads page 0x08 ahead of the list that every poll reads.
    std::vector<uint8_t> firstPoll = {0x08};
    firstPoll.insert(firstPoll.end(), everyPoll.begin(), everyPoll.end());
    for (int poll = 1; poll <= 15; ++poll) {
        SCOPED_TRACE(poll);
        EXPECT_FALSE(mDevice->Sweep().empty());
        // Only polls 1 and 14 add page 0x08, so polls 2 to 13 and poll 15 read exactly the
        // every-poll list.
        EXPECT_EQ(ModeSenseSubpages(), poll == 1 || poll == 14 ? firstPoll : everyPoll);
        ++mSeconds;
    }
}

TEST_F(BlockDeviceTest, FeatureBitsAddTheirPagesInTheirPlaces)
{
    {
        auto unit = mUnit.Lock();
        // Options 2, the capacity's long form, the second LUN page; the
        // extended table with its extended slot page.
        unit->mFirmware.mFeatures = 0x4000 | 0x20000000 | 0x400 | 0x80000000;
        unit->mFirmware.mExtFeatures = 0x2;
        unit->mFirmware.mMajor = 1;
        unit->mFirmware.mMinor = 100;  // no demo support: no configuration page
    }
    mManager.mListenerCount = 1;
    Start();
    // The expected order that follows is page 0x31 and then 0x08 ahead of the base list. 0x31
    // appears again after 0x30, 0x02 is read twice, and 0x35 and 0x07 follow 0x03, all with these
    // feature bits set.
    mDevice->Sweep();
    // Options 2 also starts the sweep: the spin-down fix-up reads the
    // unit's configuration first (a delay of 0 needs no fix).
    EXPECT_THAT(ModeSenseSubpages(),
                ElementsAre(0x31, 0x08, 0x05, 0x30, 0x31, 0x02, 0x02, 0x09, 0x03, 0x35, 0x07, 0x11));
    // The capacity's long form asks for its 64 bytes.
    mDevice->Sweep();
    // This covers the two capacity reads, one from each sweep. The second asks for a larger
    // allocation than the first, which shows the long form is requested once the features are
    // known.
    const auto capacity = mUnit.Commands(sim::Match::ModeSense(0x02));
    ASSERT_EQ(capacity.size(), 2u);
    EXPECT_LT(capacity[0].mAllocation, capacity[1].mAllocation);
}

TEST_F(BlockDeviceTest, AnEmptyFeatureTableIsNotTakenAndIsAskedForAgain)
{
    // Start reads a non-empty table (0x800). The table is emptied only afterwards, so the device
    // keeps a known good value.
    mUnit.Lock()->mFirmware.mFeatures = 0x800;
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    mUnit.Lock()->mFirmware.mFeatures = 0;
    TraceCapture cap(UTrace::kTraceError);
    for (int poll = 0; poll < 3; ++poll)
        mDevice->Sweep();
    // Each of the three sweeps reads page 0x08 again, because a table of all zeros is rejected and
    // never stored.
    EXPECT_EQ(mUnit.Commands(sim::Match::ModeSense(0x08)).size(), 3u);
    EXPECT_EQ(cap.Count("ESABlockDevice::doPollESAUpdate the new feature table we got is invalid, all 0 out. "
                        "Let's disgard it and use previous value 2048"),
              3u);
    // The rejected tables leave the cached value at 0x800, which is the 2048 named in the logged
    // message.
    EXPECT_EQ(device.getCachedESAUpdate().mFirmwareFeatures, 0x800u);
}

TEST_F(BlockDeviceTest, EachPollReadsTheHostsMountTableOnceAndSeesMountsMadeBeforeIt)
{
    mHost.disks.AddDisk("sdb", {{"sdb1", 1, "ext4"}, {"sdb2", 2, "ext4"}});
    mHost.disks.Mount(Volume("sdb1", "Media"), 1000, 600);
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    mDevice->Sweep();
    // Counting starts after the first sweep, so the count reflects one poll on its own.
    int before = mHost.disks.MountTableReads();
    ++mSeconds;
    mDevice->Sweep();
    // The mount table is read once per poll, even though the unit has one LUN.
    EXPECT_EQ(mHost.disks.MountTableReads(), before + 1);
    ASSERT_EQ(device.getCachedESAUpdate().mLUNUpdates.size(), 1u);
    EXPECT_EQ(device.getCachedESAUpdate().mLUNUpdates[0].mLUNName, L"Media");

    // A mount made between polls shows up at the next poll. Both names are then joined with ", "
    // on the LUN's single row.
    mHost.disks.Mount(Volume("sdb2", "Second"), 1000, 900);
    before = mHost.disks.MountTableReads();
    ++mSeconds;
    mDevice->Sweep();
    EXPECT_EQ(mHost.disks.MountTableReads(), before + 1);
    EXPECT_EQ(device.getCachedESAUpdate().mLUNUpdates[0].mLUNName, L"Media, Second");
    EXPECT_EQ(device.getCachedESAUpdate().mLUNUpdates[0].mPartitionFormat, 16u);
}

TEST_F(BlockDeviceTest, TheDocumentCarriesTheUnitAndTheHostsViewOfEachLUN)
{
    mHost.disks.Mount(Volume("sdb1", "Media"), 1000, 600);
    {
        auto unit = mUnit.Lock();
        unit->mName = "Studio";
        unit->mDemoMode = 2;
        unit->mReadOnlyMode = 1;
    }
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    const std::string xml = toNarrowString(mDevice->Sweep());
    EXPECT_THAT(xml, HasSubstr("<mName>Studio</mName>"));

    // The update is copied so the later sweeps cannot change the values checked here.
    const TM::ESAUpdate cached = device.getCachedESAUpdate();
    EXPECT_EQ(cached.mESAID, device.getESAID());
    EXPECT_EQ(cached.mSlotCount, 4u);
    EXPECT_EQ(cached.mStoredFirmwareTestState, 2u);
    // Read-only mode on the unit is reported as the read-only status bit.
    EXPECT_EQ(cached.mStatus & ESABlockDevice::kStatusReadOnly, ESABlockDevice::kStatusReadOnly);
    ASSERT_EQ(cached.mLUNUpdates.size(), 1u);
    const TM::LUNUpdate& row = cached.mLUNUpdates[0];
    EXPECT_EQ(row.mLUNName, L"Media");
    // The host-used figure is the volume's size minus its free space passed to Mount: 1000 - 600 =
    // 400.
    EXPECT_EQ(row.mUsedCapacityOS, 400u);
    EXPECT_EQ(row.mLoggedInState, ESATargetLoginState::kOnHost);
    // The LUN learns the unit's id for it.
    auto* lun = dynamic_cast<ESABlockLUN*>(device.getESALUN(0));
    ASSERT_NE(lun, nullptr);
    EXPECT_EQ(lun->getUniqueLUNID(), row.mUniqueLUNID);

    // A LUN that a command logged out stays logged out; any other is on the
    // host again.
    mDevice->SetLoginState(row.mUniqueLUNID, ESATargetLoginState::kLoggedOut);
    mDevice->Sweep();
    EXPECT_EQ(device.getCachedESAUpdate().mLUNUpdates[0].mLoggedInState, ESATargetLoginState::kLoggedOut);
    // kRemoved is not kept: the next sweep reports the LUN as on the host again.
    mDevice->SetLoginState(row.mUniqueLUNID, ESATargetLoginState::kRemoved);
    mDevice->Sweep();
    EXPECT_EQ(device.getCachedESAUpdate().mLUNUpdates[0].mLoggedInState, ESATargetLoginState::kOnHost);

    // A disk that the host split into two volumes shows as such.
    mHost.disks.AddDisk("sdb", {{"sdb1", 1, "ext4"}, {"sdb2", 2, "ext4"}});
    mHost.disks.Mount(Volume("sdb2", "Second"), 1000, 900);
    ++mSeconds;
    mDevice->Sweep();
    EXPECT_EQ(device.getCachedESAUpdate().mLUNUpdates[0].mPartitionFormat, 16u);
}

TEST_F(BlockDeviceTest, EqualRecordsOfOneSecondMakeNoNewDocument)
{
    mManager.mListenerCount = 1;
    TestBlockDevice& device = Start();
    // From here on the scripted test device supplies the poll result. The forced document below
    // shows its unit name as "Scripted".
    device.mScripted = true;
    // The poll of this second left the cached update as the unit reported it.
    EXPECT_EQ(device.Sweep(), L"");
    // A forced poll always sends.
    device.SetForced(true);
    // The forced document is kept, because the document sent when the second turns must match it
    // exactly.
    const std::wstring forced = device.Sweep();
    EXPECT_THAT(toNarrowString(forced), HasSubstr("<mName>Scripted</mName>"));
    device.SetForced(false);
    EXPECT_EQ(device.Sweep(), L"");
    // A second that turns between the poll and the check sends.
    mSecondPerStamp = true;
    EXPECT_EQ(device.Sweep(), forced);
    mSecondPerStamp = false;

    // What the host adds to a LUN row makes the cached update differ.
    mHost.disks.Mount(Volume("sdb1", "Media"), 1000, 500);
    // The scripted LUN row now gains the host's mount, which makes the cached update differ, so a
    // document goes out.
    device.mScriptedLUN = true;
    EXPECT_THAT(toNarrowString(device.Sweep()), HasSubstr("Media"));

    // A failed poll sends the cached update again.
    ++mSeconds;
    // The poll is made to fail in a new second. The document sent is still the cached one, which
    // already has the "Media" row.
    device.mScriptedResult = TWXError(kTWXFailed);
    EXPECT_THAT(toNarrowString(device.Sweep()), HasSubstr("Media"));
}

TEST_F(BlockDeviceTest, AUnitWithBaysMakesADocumentAtEveryPoll)
{
    mManager.mListenerCount = 1;
    // The default unit has bays, so even back-to-back sweeps in one second each produce a
    // document.
    Start();
    // Records with bays never compare equal, even within one second.
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_FALSE(mDevice->Sweep().empty());
}

TEST_F(BlockDeviceTest, ASlotPageWithTooFewBaysFailsThePoll)
{
    // The default unit reports 4 slots (checked in an earlier test). Three bays make the slot page
    // too short, so the poll fails.
    mUnit.Lock()->mBays.resize(3);
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    TraceCapture cap(UTrace::kTraceError);
    // The failed poll also marks the device unconnected, and no update is ready.
    EXPECT_EQ(mDevice->Sweep(), L"");
    EXPECT_TRUE(cap.Contains("ESABlockDevice::doPollESAUpdate() - Invalid slot count 3"));
    EXPECT_FALSE(device.isConnected());
    EXPECT_FALSE(device.isUpdateReady());
    // The LUN page is not read after it.
    EXPECT_THAT(mUnit.Commands(sim::Match::ModeSense(0x04)), IsEmpty());
}

TEST_F(BlockDeviceTest, ANembrelUnitWithoutItsDiskPackPollsWithoutLUNRows)
{
    {
        auto unit = mUnit.Lock();
        unit->mSerial = sim::UnitModel::MakeSerial(8, 2);
        // Disk pack status 1, on a product-8 unit, makes the poll skip the LUN read.
        unit->mDiskPackStatus = 1;
    }
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start(L"iodevicetree:/iscsi/lun0");
    TraceCapture cap(UTrace::kTraceSimple);
    EXPECT_FALSE(mDevice->Sweep().empty());
    EXPECT_TRUE(cap.Contains(
        "ESABlockDevice::doPollESAUpdate() - not calling getLUNsInfoEx() because the diskpack is not loaded"));
    // No 0x81 operation is sent, so the unit is never asked for its LUN rows.
    EXPECT_EQ(Operations(0x81), 0u);
    EXPECT_TRUE(device.isConnected());
    EXPECT_THAT(device.getCachedESAUpdate().mLUNUpdates, IsEmpty());
}

// ---------------------------------------------------------------- failed polls

TEST_F(BlockDeviceTest, FourFailedPollsInARowDisableTheDevice)
{
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    EXPECT_FALSE(mDevice->Sweep().empty());
    // Page 0x09 fails on every poll from now on. The first sweep above succeeded, so there is a
    // cached update to resend.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x09)).Always());
    TraceCapture cap(UTrace::kTraceSimple);
    for (int failure = 1; failure <= 3; ++failure) {
        ++mSeconds;
        // The cached update still goes out.
        EXPECT_FALSE(mDevice->Sweep().empty());
        // Failures 1 to 3 each still return the cached document and raise the count by one,
        // without disabling the device.
        EXPECT_EQ(device.getFailedPollCount(), failure);
        EXPECT_FALSE(device.isDisabled());
    }
    ++mSeconds;
    // The fourth failure in a row disables the device and returns an empty document. The per-poll
    // error message has been logged once for each of the four failures.
    EXPECT_EQ(mDevice->Sweep(), L"");
    EXPECT_TRUE(device.isDisabled());
    EXPECT_TRUE(cap.Contains("ESABlockDevice::PopulateESAUpdate() - device not responding...removing it"));
    EXPECT_EQ(cap.Count("ESABlockDevice::PopulateESAUpdate - Error occurred during this polling interval for " +
                        toNarrowString(device.getESAID())),
              4u);
    // A disabled device sends nothing on later sweeps and logs that it is disabled.
    EXPECT_EQ(mDevice->Sweep(), L"");
    EXPECT_TRUE(cap.Contains("ESABlockDevice::getESAUpdateXML - ESA " + toNarrowString(device.getESAID()) +
                             " is disabled."));
}

TEST_F(BlockDeviceTest, ThreeFailuresAndASuccessStartTheCountAgain)
{
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    for (int round = 0; round < 2; ++round) {
        // Three failures are followed by a fourth poll that succeeds and resets the count to 0.
        // The second round shows that the reset allows another three failures without disabling
        // the device.
        mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x03)).Times(3));
        for (int poll = 0; poll < 4; ++poll)
            mDevice->Sweep();
        EXPECT_EQ(device.getFailedPollCount(), 0);
        EXPECT_TRUE(device.isConnected());
    }
    EXPECT_FALSE(device.isDisabled());
}

TEST_F(BlockDeviceTest, ARunningResizeFreezesTheCount)
{
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x05)).Always());
    // One failing poll raises the count to 1 before the resize starts.
    mDevice->Sweep();
    EXPECT_EQ(device.getFailedPollCount(), 1);
    device.setVolumeChangeInProgress(true);
    // While a volume change is in progress, six more failing polls leave the count at 1, so the
    // device is never disabled.
    for (int poll = 0; poll < 6; ++poll)
        mDevice->Sweep();
    EXPECT_EQ(device.getFailedPollCount(), 1);
    EXPECT_FALSE(device.isDisabled());
    device.setVolumeChangeInProgress(false);
}

TEST_F(BlockDeviceTest, AnUnconnectedDeviceCountsOnWhenTheListenersGo)
{
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x02)).Always());
    mDevice->Sweep();
    mDevice->Sweep();
    // Two failures have been counted by now. With no listener the unit gets no commands, yet each
    // sweep keeps counting: the third failure leaves the device enabled, and the fourth disables
    // it.
    mManager.mListenerCount = 0;
    mUnit.ClearCommands();
    mDevice->Sweep();
    EXPECT_FALSE(device.isDisabled());
    mDevice->Sweep();
    EXPECT_TRUE(device.isDisabled());
    EXPECT_THAT(mUnit.Commands(), IsEmpty());
}

// ---------------------------------------------------------------- used capacity

TEST_F(BlockDeviceTest, TheCapacityLEDsLightATenthEachOfTheUnitsCapacity)
{
    struct Case {
        uint64_t unitTotal;
        uint64_t hostUsed;
        // Each lit LED is one bit of a ten-bit mask, sent as two bytes with the high byte first,
        // so all ten lit is 0x03FF.
        std::vector<uint8_t> wire;  // the mask, big-endian
    };
    // The cases round used*10/total to the nearest whole number of LEDs, with a half rounding up.
    // For example, 950/1000 gives 9.5, which rounds up to 10 LEDs; 944 gives 9.44, so 9; 50 gives
    // 0.5, so 1; and 40 gives 0.4, so 0.
    const Case cases[] = {
        {1000, 950, {0x03, 0xFF}},  // 95 %: all ten
        {1000, 944, {0x01, 0xFF}},  // 94.4 %: nine
        {1000, 40, {0x00, 0x00}},   // 4 %: none
        {1000, 50, {0x00, 0x01}},   // 5 %: one
        {1000, 1200, {0x03, 0xFF}}, // more than the unit has: all ten
        {0, 500, {0x00, 0x00}},     // a unit that reports no capacity: none
    };
    mManager.mListenerCount = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hostUsed) + " of " + std::to_string(c.unitTotal));
        // Free space is set to 10000 minus the case's figure, so the host's used capacity equals
        // hostUsed. The returned handle is used to unmount the volume after the case.
        const int volume = mHost.disks.Mount(Volume("sdb1", "Media"), 10000, 10000 - c.hostUsed);
        mUnit.Lock()->mCapacity.mTotalProtected = c.unitTotal;
        Start();
        // The first good poll arms the push, the next one sends it.
        mDevice->Sweep();
        // The first good poll only arms the push, so no 0x08 operation has been sent yet.
        EXPECT_EQ(Operations(0x08), 0u);
        ++mSeconds;
        mDevice->Sweep();
        const auto leds = mUnit.Commands(sim::Match::SystemOperation(0x08));
        ASSERT_EQ(leds.size(), 1u);
        EXPECT_EQ(leds[0].mDataOut, c.wire);
        // The device is destroyed and the volume unmounted, so the next case starts a fresh device
        // and sees only its own mount.
        mDevice.reset();
        Unmount(volume);
    }
}

TEST_F(BlockDeviceTest, TheCapacityPushIsArmedAtMostEvery31Seconds)
{
    mHost.disks.Mount(Volume("sdb1", "Media"), 1000, 500);
    mManager.mListenerCount = 1;
    Start();
    struct Step {
        int64_t at;
        size_t pushes;
    };
    // Armed at 0 and sent at the next poll; armed again at 31.
    const Step steps[] = {{0, 0}, {5, 1}, {30, 1}, {31, 1}, {32, 2}, {40, 2}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        mSeconds = kStart + step.at;
        mDevice->Sweep();
        EXPECT_EQ(Operations(0x08), step.pushes);
    }
}

TEST_F(BlockDeviceTest, UnitsThatTakeTheUsedCapacityGetTheBytesAndThePartitions)
{
    // With feature bit 0x4, the unit takes the used capacity through operation 0x0B instead of the
    // LED mask (0x08). The test checks that only 0x0B is sent.
    mUnit.Lock()->mFirmware.mFeatures = 0x4;
    mHost.disks.Mount(Volume("sdb1", "Media"), 0x300000000ull, 0x100000000ull);
    mManager.mListenerCount = 1;
    Start();
    mDevice->Sweep();
    ++mSeconds;
    mDevice->Sweep();
    const auto pushes = mUnit.Commands(sim::Match::SystemOperation(0x0B));
    ASSERT_EQ(pushes.size(), 1u);
    // 0x200000000 bytes and one partition, big-endian.
    EXPECT_THAT(pushes[0].mDataOut, ElementsAre(0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01));
    EXPECT_EQ(Operations(0x08), 0u);
}

TEST_F(BlockDeviceTest, NothingIsPushedWhileAFigureIsUnknownOrTheDiskPackIsAway)
{
    mManager.mListenerCount = 1;
    // No volume on the disk: the host's figure is unknown.
    Start();
    mDevice->Sweep();
    ++mSeconds;
    mDevice->Sweep();
    EXPECT_EQ(Operations(0x08), 0u);

    mHost.disks.Mount(Volume("sdb1", "Media"), 1000, 500);
    // The volume is mounted now, but disk pack status 2 still keeps both polls from pushing.
    mUnit.Lock()->mDiskPackStatus = 2;
    Start();
    mDevice->Sweep();
    ++mSeconds;
    mDevice->Sweep();
    EXPECT_EQ(Operations(0x08), 0u);
}

// ---------------------------------------------------------------- unit operations

TEST_F(BlockDeviceTest, TheAdministratorPageIsSetCheckedAndRead)
{
    ESABlockDevice& device = Start();
    EXPECT_EQ(device.processCmdSetiSCSIAdmin("operator", "s3cret"), 0);
    EXPECT_EQ(mUnit.Snapshot().mAdminUser, "operator");
    EXPECT_EQ(mUnit.Snapshot().mAdminPassword, "s3cret");

    EXPECT_EQ(device.processCmdLoginAdmin("operator", "s3cret"), 0);
    EXPECT_NE(device.processCmdLoginAdmin("operator", "wrong"), 0);
    // Both logins reached the unit. The wrong password fails without changing the stored password.
    EXPECT_EQ(mUnit.Snapshot().mLoginChecks, 2u);
    EXPECT_EQ(mUnit.Snapshot().mAdminPassword, "s3cret");

    char name[16];
    std::memset(name, 'x', sizeof name);
    // The buffer is filled with 'x' first, so the check shows that the name is written with its
    // terminator.
    EXPECT_EQ(device.processCmdGetiSCSIAdmin(name, sizeof name), 0);
    EXPECT_STREQ(name, "operator");
    char shortName[4];
    // A 4-byte buffer receives the first three characters plus the terminator.
    EXPECT_EQ(device.processCmdGetiSCSIAdmin(shortName, sizeof shortName), 0);
    EXPECT_STREQ(shortName, "ope");

    // A failed read answers 0 and leaves the buffer alone.
    mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::ModeSense(0x00)));
    std::strcpy(name, "kept");
    // A failed read still returns 0 and leaves the earlier contents in place.
    EXPECT_EQ(device.processCmdGetiSCSIAdmin(name, sizeof name), 0);
    EXPECT_STREQ(name, "kept");
}

TEST_F(BlockDeviceTest, WithoutASessionTheUnitOperationsSaySo)
{
    ESABlockDevice& device = Start(kUSBPath, false);
    TraceCapture cap(UTrace::kTraceError);
    char name[8] = "kept";
    // Without a session, each operation returns 2 and logs "No session found". The get call leaves
    // the caller's buffer untouched, and sendCDB returns false.
    EXPECT_EQ(device.processCmdSetiSCSIAdmin("a", "b"), 2);
    EXPECT_EQ(device.processCmdLoginAdmin("a", "b"), 2);
    EXPECT_EQ(device.processCmdGetiSCSIAdmin(name, sizeof name), 2);
    EXPECT_STREQ(name, "kept");
    uint8_t cdb[6] = {0x12};
    uint32_t length = 0;
    EXPECT_FALSE(device.sendCDB(cdb, sizeof cdb, TM::kCDBTransferNoData, nullptr, length));
    EXPECT_THAT(cap.Messages(), testing::IsSupersetOf({"ESABlockDevice::processCmdSetiSCSIAdmin() - No session found",
                                                       "ESABlockDevice::processCmdLoginAdmin() - No session found",
                                                       "ESABlockDevice::processCmdGetiSCSIAdmin() - No session found",
                                                       "ESABlockDevice::sendCDB() - No session found"}));
}

TEST_F(BlockDeviceTest, DeleteUniqueLUNSendsTheUnitsDeleteOperation)
{
    {
        auto unit = mUnit.Lock();
        unit->mFirmware.mFeatures = kLUNPage2Features;
        sim::Lun& second = unit->AddLun(1000000);
        second.mUniqueId = 0x0203;
    }
    mHost.disks.Mount(Volume("sdb1", "Media"), 1000, 500);
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    mDevice->Sweep();
    // The first LUN's id is taken from the unit after a sweep has matched it to the host's volume.
    const uint16_t first = mUnit.Snapshot().mLuns.front().mUniqueId;
    mUnit.ClearCommands();

    // A LUN the host does not see, on a unit that does not assign ids.
    TraceCapture cap(UTrace::kTraceError);
    // 0x0203 is 515 in decimal, as the message shows. The LUN has no host volume and the unit does
    // not assign ids, so the delete fails before any command is sent.
    EXPECT_FALSE(device.DeleteUniqueLUN(0x0203));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::DeleteUniqueLUN() - LUN with ID 515 not found"));
    EXPECT_THAT(mUnit.Commands(), IsEmpty());

    // The host's LUN: its volume is let go first, then the unit deletes it.
    EXPECT_TRUE(device.DeleteUniqueLUN(first));
    const auto deletes = mUnit.Commands(sim::Match::SystemOperation(0x13));
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_THAT(deletes[0].mCDB, ElementsAre(0xEA, 0x10, 0, 0x13, 0, 0, 0x21, 0, 4, 0));
    EXPECT_THAT(deletes[0].mDataOut, ElementsAre(first >> 8, first & 0xFF, 0, 0));
    EXPECT_THAT(mHost.disks.Unmounted(), ElementsAre("/media/sdb1"));
    EXPECT_EQ(mUnit.Snapshot().mLuns.size(), 1u);
}

TEST_F(BlockDeviceTest, ALUNThatWillNotLetGoIsDeletedAllTheSame)
{
    mUnit.Lock()->mFirmware.mFeatures = kLUNPage2Features;
    const int volume = mHost.disks.Mount(Volume("sdb1", "Media"), 1000, 500);
    // The volume is set to refuse unmounting. The delete must log that and go ahead anyway,
    // leaving the unit with no LUNs.
    mHost.disks.SetUnmountError(volume, 16);
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    mDevice->Sweep();
    const uint16_t id = mUnit.Snapshot().mLuns.front().mUniqueId;
    TraceCapture cap(UTrace::kTraceError);
    EXPECT_TRUE(device.DeleteUniqueLUN(id));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::DeleteUniqueLUN - Unmounting failed.  Deleting LUN " +
                             std::to_string(id)));
    EXPECT_THAT(mUnit.Snapshot().mLuns, IsEmpty());
}

TEST_F(BlockDeviceTest, UnitsThatAssignIdsDeleteByTheirRow)
{
    {
        auto unit = mUnit.Lock();
        unit->mFirmware.mFeatures = kLUNPage2Features | 0x80000000;
        unit->mFirmware.mExtFeatures = 0x200;
        sim::Lun& second = unit->AddLun(1000000);
        second.mUniqueId = 0x0203;
    }
    mManager.mListenerCount = 1;
    ESABlockDevice& device = Start();
    mDevice->Sweep();
    EXPECT_TRUE(device.DeleteUniqueLUN(0x0203));
    const auto deletes = mUnit.Commands(sim::Match::SystemOperation(0x13));
    ASSERT_EQ(deletes.size(), 1u);
    // On a unit that assigns ids, the same id bytes are followed by 1 instead of 0 in the third
    // byte.
    EXPECT_THAT(deletes[0].mDataOut, ElementsAre(0x02, 0x03, 1, 0));
    // An id that no row has.
    EXPECT_FALSE(device.DeleteUniqueLUN(0x0999));
    EXPECT_EQ(Operations(0x13), 1u);
}

TEST_F(BlockDeviceTest, SafeEjectAndTheRegistryKey)
{
    ESABlockDevice& device = Start();
    std::wstring failed;
    EXPECT_EQ(device.safeEject(true, failed).GetCode(), static_cast<uint32_t>(kTWXBusyVolume));
    // The key joins the serial, "/", the number, and the given path, which brings its own leading
    // "/".
    EXPECT_EQ(device.generateRegKey(7, L"/sdb"), device.getSerialNumber() + L"/7/sdb");

    // A default-constructed device has no LUN, so safeEject fails with kTWXFailed and logs that.
    ESABlockDevice empty;
    TraceCapture cap(UTrace::kTraceError);
    EXPECT_EQ(empty.safeEject(false, failed).GetCode(), static_cast<uint32_t>(kTWXFailed));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::safeEject() - ESALUN is NULL"));
}

// ---------------------------------------------------------------- LUNs and the end

TEST_F(BlockDeviceTest, ADeviceBeingRemovedTakesNoLUN)
{
    ESABlockDevice& device = Start();
    LUNLog log;
    // While removal is in progress, an added LUN is deleted at once instead of stored, which the
    // log records.
    device.exchangeRemovalInProgress(true);
    TraceCapture cap(UTrace::kTraceError);
    device.AddESALUN(new devicetest::FakeLUN(L"other_001", &log));
    EXPECT_THAT(log.deleted, ElementsAre(L"other_001"));
    EXPECT_TRUE(cap.Contains("ESABlockDevice::AddESALUN - Attempting to add a LUN to a device being removed"));
    EXPECT_EQ(device.getESALUN(L"other_001"), nullptr);
    device.exchangeRemovalInProgress(false);
}

TEST_F(BlockDeviceTest, LUNsThatArriveDuringAResizeAreCounted)
{
    ESABlockDevice& device = Start();
    device.setVolumeChangeInProgress(true);
    device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun1"));
    device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun2"));
    // Only LUNs added while a resize runs are counted. Clearing the flag does not reset the count,
    // so it stays at 2.
    EXPECT_EQ(device.getResizeFoundCount(), 2u);
    device.setVolumeChangeInProgress(false);
    device.AddESALUN(MakeLUN(L"iodevicetree:/pci/usb@14/lun3"));
    EXPECT_EQ(device.getResizeFoundCount(), 2u);
}

TEST_F(BlockDeviceTest, TheListenersHearOfTheDevicesEndUnlessAResizeRuns)
{
    Start();
    const std::wstring id = mDevice->getESAID();
    // Destroying the device tells the listeners its id is gone.
    mDevice.reset();
    EXPECT_THAT(mManager.Removals(), ElementsAre(id));

    // A device destroyed while a resize runs sends no removal, so the list still holds only the
    // first id.
    Start().setVolumeChangeInProgress(true);
    mDevice.reset();
    EXPECT_EQ(mManager.Removals().size(), 1u);
}

}  // namespace
