// The service's own page records read what the simulated unit serves and
// write what it takes, over each transport, the way the device session
// drives them: a read allocates the record's maximum + 16 bytes and parses
// the whole zero-filled buffer; a write sends what the record generates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "TransportManager/dll/protocol/esaprotocol.h"
#include "TransportManager/dll/protocol/esaprotocoladmin.h"
#include "TransportManager/dll/protocol/esaprotocolhardware.h"
#include "TransportManager/dll/protocol/esaprotocolinfo.h"
#include "TransportManager/dll/protocol/esaprotocollists.h"
#include "TransportManager/dll/protocol/esaprotocoloptions.h"
#include "sim_support.h"

using simtest::ByteVector;
using ::testing::IsEmpty;

namespace {

using namespace ESAProtocol;

// Builds the model every SimRecords test starts from: the sim::UnitModel defaults with bay 3
// emptied, bay 1's drive described, a second LUN, two disk packs and filled hardware tables. Each
// record read below then has values other than zero or the defaults to find.
sim::UnitModel RecordsModel()
{
    sim::UnitModel m;
    // With no drive, bay 3 is served with status 9 and zero capacity, which ListRecords checks
    // through slot 3.
    m.mBays[3].mHasDrive = false;
    m.mBays[3].mEmptyStatus = 9;
    m.mBays[1].mDrive.mManufacturer = "SEAGATE";
    m.mBays[1].mDrive.mModel = "ST3000DM001";
    m.mBays[1].mDrive.mIdentity = "ST3000DM001-9YN166";
    m.mBays[1].mDrive.mDiskType = 2;
    m.mBays[1].mDrive.mTemperature = 41;
    // The new LUN becomes index 1 in the LUN records, and the values set on it are the ones
    // ListRecords reads back through ESALUNInfo2.
    sim::Lun& second = m.AddLun(0x200000000ull);
    second.mPartitionScheme = 1;
    second.mPartitionCount = 2;
    second.mFormatType = 5;
    second.mFlags = 0x10;
    // The records report the fields in this order: the second value as mSlotID, the third as
    // mFlags, the fourth as mDiskPackID, then the name, and the last as mTotalCapacity. Entry 0
    // therefore reads slot 2, flags 0x30 and id 0xABCDEF, and entry 1 reads a total capacity of
    // 0x1000.
    m.mDiskPacks = {sim::DiskPack{1, 2, 0x30, 0xABCDEF, 7, "Pack one", 0x123456789ull},
                    sim::DiskPack{2, 5, 0x00, 0x42, 8, "Pack two", 0x1000}};
    // HardwareRecords reads 86400 back as the uptime and 38 as the temperature. In the performance
    // values, 1500 comes back as IOPS, 200 as read throughput and 77 as tier IOPS.
    m.mSystemInfo = sim::SystemInfo{86400, 38, 1};
    m.mPerformance = sim::Performance{2, 1500, 200, 100, 0, 77};
    m.mPowerSupplies.mHealth = {1, 2};
    m.mPowerSupplies.mSerial = {"PSU-0", "PSU-1"};
    m.mFan.mSerial = "FAN-9";
    m.mFan.mHealth = 1;
    m.mFan.mRPM = {1200, 1300, 1400, 1500};
    m.mFan.mRPMHealth = {true, true, false, true};
    // Only one card is counted, so the second card's serials stay empty and its health is zero.
    // The four port speeds are read by index, and index 2 gives 1.
    m.mControllerCards.mCount = 1;
    m.mControllerCards.mSerial = {"CARD-A", ""};
    m.mControllerCards.mBatterySerial = {"BATT-A", ""};
    m.mControllerCards.mHealth = {3, 0};
    m.mControllerCards.mPortSpeed = {10, 10, 1, 0};
    // Both expanders are counted, so index 1 reads serial EXP-1 and health 4.
    m.mExpanders.mCount = 2;
    m.mExpanders.mSerial = {"EXP-0", "EXP-1"};
    m.mExpanders.mHealth = {1, 4};
    m.mBatteries.mCount = 1;
    m.mBatteries.mSerial = {"CELL-0", ""};
    m.mBatteries.mHealth = {6, 0};
    // Three kernel parameters: parameter k has type k + 1 and value 1000 * (k + 1), so index 2 has
    // type 3 and value 3000.
    m.mKernelInterface.mCount = 3;
    for (uint16_t k = 0; k < 3; ++k)
        m.mKernelInterface.mParameters[k] = sim::KernelParameter{static_cast<uint16_t>(k + 1), 1000ull * (k + 1)};
    return m;
}

// Each test runs once per transport. The fixture reads the version record first, and its Read and
// Write helpers size, send and parse records the way the device session does.
class SimRecords : public ::testing::TestWithParam<sim::Transport> {
protected:
    SimRecords()
    {
        // The link is made in the body, where GetParam is available, and it is handed mUnit, which
        // is already built by then.
        mLink = std::make_unique<simtest::Link>(mUnit, GetParam());
        // The version read that a session sends first.
        ByteVector reply;
        // EXPECT rather than ASSERT is used here, so a failed version read is recorded without
        // stopping construction.
        EXPECT_TRUE(mLink->ReadPage(ESAProtocolVersion::kSubPage, 6, reply).IsSuccess());
        // The version record is parsed with no version of its own, since none is known yet. Every
        // later parse and generate is passed mVersion.
        EXPECT_TRUE(mVersion.parse(nullptr, reply.data(), static_cast<uint32_t>(reply.size())).IsSuccess());
    }

    template <class Page>
    TWXError Read(Page& page)
    {
        // The allocation is 16 bytes beyond the record's largest size for this protocol version,
        // and the cast keeps it to 16 bits.
        const uint16_t allocation = static_cast<uint16_t>(page.getMaximumModePageSize(&mVersion) + 16);
        ByteVector reply;
        TWXError result = mLink->ReadPage(page.getSubPageType(), allocation, reply);
        if (!result.IsSuccess())
            return result;
        // The reply may be shorter than the allocation. The zero-filled buffer means parse sees
        // zeros past the reply's end, and parse is always given the full allocation. The copy
        // relies on the reply being no longer than the allocation it asked for.
        ByteVector buffer(allocation, 0);
        std::copy(reply.begin(), reply.end(), buffer.begin());
        return page.parse(&mVersion, buffer.data(), allocation);
    }

    template <class Page>
    TWXError Write(Page& page)
    {
        // The size comes from calculateModePageSize and generate fills the zeroed buffer. If
        // generate reports an error, that error is returned and nothing is sent.
        ByteVector buffer(page.calculateModePageSize(&mVersion), 0);
        TWXError result = page.generate(&mVersion, buffer.data(), static_cast<uint32_t>(buffer.size()));
        if (!result.IsSuccess())
            return result;
        return mLink->WritePage(page.getSubPageType(), buffer);
    }

    // mUnit is declared before mLink, so the link is destroyed before the unit it was given. Lock,
    // Snapshot and Commands reach the same model the link talks to.
    sim::SimulatedUnit mUnit{RecordsModel()};
    std::unique_ptr<simtest::Link> mLink;
    ESAProtocolVersion mVersion;
};

TEST_P(SimRecords, IdentityRecords)
{
    // 0.11 is the version the unit serves without any change to its model.
    EXPECT_EQ(mVersion.getMajorVersion(), 0);
    EXPECT_EQ(mVersion.getMinorVersion(), 11);

    // The serial check is skipped on the ATA transport. The inquiry below runs on every transport.
    if (GetParam() != sim::Transport::kAta) {
        const std::string serial = mUnit.Snapshot().mSerial;
        ByteVector page;
        ASSERT_TRUE(mLink->Serial(page).IsSuccess());
        // The reply is padded with zeros to the 28 bytes that parse is given, so a shorter serial
        // reply still parses.
        page.resize(28, 0);
        ESADeviceSerial record;
        ASSERT_TRUE(record.parse(&mVersion, page.data(), 28).IsSuccess());
        EXPECT_EQ(std::string(record.getSerialNumber()), serial);

        // The old and the wide forms.
        for (sim::SerialForm form : {sim::SerialForm::kOld, sim::SerialForm::kWide}) {
            {
                // The inner scope holds the model lock only while the serial and its form change,
                // and releases it before the link asks the unit again.
                auto model = mUnit.Lock();
                model->mSerial = "ABCDEF123456";
                model->mSerialForm = form;
            }
            ASSERT_TRUE(mLink->Serial(page).IsSuccess());
            page.resize(28, 0);
            ESADeviceSerial other;
            ASSERT_TRUE(other.parse(&mVersion, page.data(), 28).IsSuccess());
            EXPECT_EQ(std::string(other.getSerialNumber()), "ABCDEF123456");
        }
    }

    // The request allows 192 bytes, and the inquiry is parsed from whatever length came back.
    InquirySCSIRequest request(192, 0);
    ByteVector data;
    ASSERT_TRUE(mLink->Execute(request, &data).IsSuccess());
    ESADeviceInquiry inquiry;
    ASSERT_TRUE(inquiry.parse(&mVersion, data.data(), static_cast<uint32_t>(data.size())).IsSuccess());
    EXPECT_EQ(std::string(inquiry.getVendorIdentification()), "SIMUNIT ");
    EXPECT_EQ(std::string(inquiry.getProductRevisionLevel()), "0100");
}

TEST_P(SimRecords, ListRecords)
{
    ESASlotInfo slots;
    ASSERT_TRUE(Read(slots).IsSuccess());
    // One slot per bay. Slot 0's capacity comes from the model defaults, not from RecordsModel.
    ASSERT_EQ(slots.getSlotCount(), 4u);
    EXPECT_EQ(std::string(slots.getSlot(1)->getDiskManufacturer()), "SEAGATE");
    EXPECT_EQ(std::string(slots.getSlot(1)->getDiskModel()), "ST3000DM001");
    EXPECT_EQ(slots.getSlot(0)->getTotalCapacity(), 2000398934016ull);
    EXPECT_EQ(slots.getSlot(3)->getSlotID(), 3);
    EXPECT_EQ(slots.getSlot(3)->getSlotStatus(), 9);
    EXPECT_EQ(slots.getSlot(3)->getTotalCapacity(), 0u);

    ESASlotInfo2 slots2;
    ASSERT_TRUE(Read(slots2).IsSuccess());
    ASSERT_EQ(slots2.getSlotCount(), 4u);
    const ESASlotInfoStruct2* seagate = slots2.getSlot(1);
    // In this record the manufacturer field carries the drive's mIdentity string, not
    // mManufacturer. The serial and firmware revision are left at the defaults.
    EXPECT_EQ(std::string(seagate->getDiskManufacturer()), "ST3000DM001-9YN166");
    EXPECT_EQ(std::string(seagate->getDiskSerialNumber()), "WD-WCAZA0000002");
    EXPECT_EQ(std::string(seagate->getDiskFirmwareRevision()), "80.00A80");
    EXPECT_EQ(seagate->getDiskType(), 2);
    EXPECT_EQ(seagate->getTemperature(), 41);
    EXPECT_EQ(seagate->getManagedCapacity(), 2000000000000ull);

    ESALUNInfo luns;
    ASSERT_TRUE(Read(luns).IsSuccess());
    ASSERT_EQ(luns.getLUNCount(), 2u);
    // LUN 0 is the default LUN, and its capacities come from the model defaults.
    EXPECT_EQ(luns.getLUN(0)->getTotalCapacity(), 4000000000000ull);
    EXPECT_EQ(luns.getLUN(0)->getUsedCapacity(), 1000000000000ull);
    EXPECT_EQ(luns.getLUN(1)->getLUNID(), 1);

    // Read with subpage 07; the unit answers with subpage byte 04.
    ESALUNInfo2 luns2(16);
    ASSERT_TRUE(Read(luns2).IsSuccess());
    ASSERT_EQ(luns2.getLUNCount(), 2u);
    // Index 1 is the LUN added in RecordsModel, and each value checked below is one that
    // RecordsModel set, except the unique id and the next available id.
    const ESALUNInfo2Struct* second = luns2.getLUN(1);
    EXPECT_EQ(second->getUniqueLUNID(), 2);
    EXPECT_EQ(second->getPartitionScheme(), 1);
    EXPECT_EQ(second->getPartitionCount(), 2);
    EXPECT_EQ(second->getFormatType(), 5);
    EXPECT_EQ(second->getNextAvailableID(), 3);
    EXPECT_EQ(second->getFlags(), 0x10);

    ESADiskPackInfo packs;
    ASSERT_TRUE(Read(packs).IsSuccess());
    // Entries come back in the order of mDiskPacks.
    ASSERT_EQ(packs.getNumberOfEntries(), 2);
    EXPECT_EQ(packs.getEntry(0)->mSlotID, 2);
    EXPECT_EQ(packs.getEntry(0)->mFlags, 0x30);
    EXPECT_EQ(packs.getEntry(0)->mDiskPackID, 0xABCDEFull);
    EXPECT_EQ(std::string(packs.getEntry(0)->mName), "Pack one");
    EXPECT_EQ(packs.getEntry(1)->mTotalCapacity, 0x1000u);
    // ProtocolErrors lists what the unit found wrong in requests. An empty list means every read
    // above was well formed on this transport.
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SimRecords, SettingsRecordsGoThereAndBack)
{
    // Each settings record is read before it is changed, so the write sends back the fields the
    // test does not touch. This is why mUseUnprotectedCapacity is still true after the write.
    ESAOptions options;
    ASSERT_TRUE(Read(options).IsSuccess());
    EXPECT_EQ(options.getYellowAlertThreshold(), 85);
    EXPECT_EQ(options.getRedAlertThreshold(), 95);
    EXPECT_TRUE(options.getUseUnprotectedCapacity());
    EXPECT_TRUE(options.getRealtimeDataCheck());
    EXPECT_EQ(options.getBackgroundDataCheckType(), 3);
    // The two values reach the model as mYellowPercent 70 and mYellowTenths 5.
    options.setYellowAlertThreshold(70, 5);
    options.setRealtimeDataCheck(false);
    options.setBackgroundDataCheckParameter(600);
    ASSERT_TRUE(Write(options).IsSuccess());

    ESAOptions2 options2;
    ASSERT_TRUE(Read(options2).IsSuccess());
    options2.setFeatureOnOffStates(0x9);
    options2.setSpinDownDelay(20);
    // This address lands in mPort1, and the MTU set below lands in mPort2. The subnet mask is
    // checked only through the fresh read at the end.
    options2.setKAISCSI_IPAddress(0xC0A80A0B);
    options2.setKAISCSI_SubnetMask(0xFFFFFF00);
    options2.setKAISCSIMTU2(9000);
    ASSERT_TRUE(Write(options2).IsSuccess());

    ESAModePageK3300NetworkInterfaces network;
    ASSERT_TRUE(Read(network).IsSuccess());
    TM::K3300NetworkInterfaceInfo interfaces[2];
    interfaces[0].mFeatureStates = 3;
    interfaces[0].mIPAddress = 0x0A000002;
    interfaces[1].mMTUSize = 1500;
    // The two interfaces set here replace the ones read, and the count becomes 2.
    network.setInterfaces(interfaces, 2);
    ASSERT_TRUE(Write(network).IsSuccess());

    const sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mOptions.mYellowPercent, 70);
    EXPECT_EQ(model.mOptions.mYellowTenths, 5);
    EXPECT_FALSE(model.mOptions.mRealtimeDataCheck);
    EXPECT_TRUE(model.mOptions.mUseUnprotectedCapacity);
    EXPECT_EQ(model.mOptions.mBackgroundCheckParameter, 600u);
    EXPECT_EQ(model.mOptions2.mFeatureStates, 0x9u);
    EXPECT_EQ(model.mOptions2.mSpinDownDelay, 20);
    EXPECT_EQ(model.mOptions2.mPort1.mAddress, 0xC0A80A0Bu);
    EXPECT_EQ(model.mOptions2.mPort2.mMTU, 9000);
    // Each interface is kept as words: feature states in word 1, the IP address in word 2 and the
    // MTU in word 7.
    EXPECT_EQ(model.mNetworkInterfaces.mCount, 2u);
    EXPECT_EQ(model.mNetworkInterfaces.mInterfaces[0].mWords[1], 3u);
    EXPECT_EQ(model.mNetworkInterfaces.mInterfaces[0].mWords[2], 0x0A000002u);
    EXPECT_EQ(model.mNetworkInterfaces.mInterfaces[1].mWords[7], 1500u);

    // What was written reads back through fresh records.
    ESAOptions again;
    // New records read the values from the unit, not from the objects that wrote them.
    ASSERT_TRUE(Read(again).IsSuccess());
    EXPECT_EQ(again.getYellowAlertThresholdTenths(), 5);
    EXPECT_FALSE(again.getRealtimeDataCheck());
    ESAOptions2 again2;
    ASSERT_TRUE(Read(again2).IsSuccess());
    EXPECT_EQ(again2.getKAISCSI_SubnetMask(), 0xFFFFFF00u);
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SimRecords, HardwareRecords)
{
    // Every value checked here was set in RecordsModel. This test only reads.
    ESASystemInfo system;
    ASSERT_TRUE(Read(system).IsSuccess());
    EXPECT_EQ(system.getUpTime(), 86400u);
    EXPECT_EQ(system.getTemperature(), 38u);

    ESASystemPerformance performance;
    ASSERT_TRUE(Read(performance).IsSuccess());
    EXPECT_EQ(performance.getIops(), 1500u);
    EXPECT_EQ(performance.getReadThroughput(), 200u);
    EXPECT_EQ(performance.getTierIops(), 77u);

    ESAPowerSupply power;
    ASSERT_TRUE(Read(power).IsSuccess());
    // Indices follow the model's vectors: health index 1 is 2, and serial 0 is PSU-0.
    EXPECT_EQ(power.getHealth(1), 2);
    EXPECT_EQ(std::string(power.getSerial(0)), "PSU-0");

    ESAFanInfo fan;
    ASSERT_TRUE(Read(fan).IsSuccess());
    EXPECT_EQ(std::string(fan.getSerial()), "FAN-9");
    // RPM level 3 is the fourth entry, 1500, and RPM health index 2 is the one false entry.
    EXPECT_EQ(fan.getRPMLevel(3), 1500u);
    EXPECT_TRUE(fan.getRPMHealth(1));
    EXPECT_FALSE(fan.getRPMHealth(2));

    ESAControllerCard cards;
    ASSERT_TRUE(Read(cards).IsSuccess());
    EXPECT_EQ(cards.getNumberOfCards(), 1);
    EXPECT_EQ(std::string(cards.getBatterySerial(0)), "BATT-A");
    EXPECT_EQ(cards.getPortSpeed(2), 1);

    ESAExpanderInfo expanders;
    ASSERT_TRUE(Read(expanders).IsSuccess());
    EXPECT_EQ(expanders.getNumberOfUnits(), 2);
    EXPECT_EQ(std::string(expanders.getSerial(1)), "EXP-1");
    EXPECT_EQ(expanders.getHealth(1), 4);

    ESABatteryInfo batteries;
    ASSERT_TRUE(Read(batteries).IsSuccess());
    EXPECT_EQ(std::string(batteries.getSerial(0)), "CELL-0");

    ESAGetKernelInterfaceInfo kernel;
    ASSERT_TRUE(Read(kernel).IsSuccess());
    EXPECT_EQ(kernel.getParameterCount(), 3);
    EXPECT_EQ(kernel.getParameterType(2), 3);
    EXPECT_EQ(kernel.getParameterValue(2), 3000u);
}

TEST_P(SimRecords, AdministratorAndLunRecords)
{
    // A fresh record asks subpage 0 and gets the user name, never a password.
    ESAiSCSIAdmin current;
    ASSERT_TRUE(Read(current).IsSuccess());
    EXPECT_EQ(std::string(current.getUserName()), "admin");
    EXPECT_EQ(std::string(current.getPassword()), "");

    ESAiSCSIAdmin account;
    // Setting only a user name and password is written under subpage 0x12.
    account.setUserName("operator");
    account.setPassword("n3w-pass");
    ASSERT_TRUE(Write(account).IsSuccess());
    EXPECT_EQ(mUnit.Commands().back().Subpage(), 0x12);

    ESAiSCSIAdmin login;
    login.setUserName("operator");
    login.setPassword("n3w-pass");
    // The same fields with setLoginCheck(true) go out under subpage 0x14 and are compared with the
    // stored password. The unit counts this check and the failing one below, two in all, one
    // failed.
    login.setLoginCheck(true);
    EXPECT_TRUE(Write(login).IsSuccess());
    EXPECT_EQ(mUnit.Commands().back().Subpage(), 0x14);
    login.setPassword("guess");
    // A wrong password makes the write fail and leaves the stored password unchanged.
    EXPECT_FALSE(Write(login).IsSuccess());

    ESASetCHAP chap;
    chap.setLUN(1);
    chap.setCHAPSecret("sixteen-chars-ok");
    ASSERT_TRUE(Write(chap).IsSuccess());
    ESASetSingleInitiator single;
    single.setLUN(1);
    single.setEnforceSingleInitiator(1);
    ASSERT_TRUE(Write(single).IsSuccess());
    ESASetUsedCapacity used;
    // Each call adds one entry. The first argument is the LUN index and the last the used
    // capacity, so LUN 0 gets 5000 and LUN 1 gets 7000.
    used.addUsedCapacity(0, 1, 5000);
    used.addUsedCapacity(1, 2, 7000);
    ASSERT_TRUE(Write(used).IsSuccess());
    // LUN 0 has partition format 1: 16-bit units, least significant byte first.
    ESASetLUNName name;
    name.setLUN(0);
    // Five UTF-16 code units. The 'é' is U+00E9, so its two bytes go in as E9 then 00.
    const char16_t text[] = u"Média";
    for (size_t i = 0; i < 5; ++i) {
        // The low byte goes at the even offset and the high byte at the odd one.
        name.getName()[2 * i] = static_cast<uint8_t>(text[i]);
        name.getName()[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    ASSERT_TRUE(Write(name).IsSuccess());
    ESALUNMappingInfo mapping;
    // Read after the writes, this record maps LUN 0 to unique id 1 and carries the unit's serial.
    ASSERT_TRUE(Read(mapping).IsSuccess());

    const sim::UnitModel model = mUnit.Snapshot();
    EXPECT_EQ(model.mAdminUser, "operator");
    EXPECT_EQ(model.mAdminPassword, "n3w-pass");
    EXPECT_EQ(model.mLoginChecks, 2u);
    EXPECT_EQ(model.mFailedLoginChecks, 1u);
    EXPECT_EQ(model.mLuns[1].mChapSecret, "sixteen-chars-ok");
    EXPECT_EQ(model.mLuns[1].mSingleInitiator, 1);
    EXPECT_EQ(model.mLuns[0].mHostUsedCapacity, 5000u);
    EXPECT_EQ(model.mLuns[1].mHostUsedCapacity, 7000u);
    // The model keeps the LUN name as a wide string.
    EXPECT_EQ(model.mLuns[0].mName, L"Média");
    EXPECT_EQ(mapping.getLUN(), 0);
    EXPECT_EQ(mapping.getUniqueLUNID(), 1);
    EXPECT_EQ(std::string(mapping.getSerial()), model.mSerial);
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

TEST_P(SimRecords, StatusConfigurationCapacityAndFirmwareRecords)
{
    {
        // Everything is set under one lock before any record is read.
        auto model = mUnit.Lock();
        model->mFirmware.mMajor = 1;
        model->mFirmware.mMinor = 170;
        model->mFirmware.mBuild = 0x1ABCD;
        model->mFirmware.mProductVersion = "Sim 1.170";
        model->mFirmware.mReleaseDate = "2013-02-03";
        model->mFirmware.mFeatures = 0x80200800 | 0x20000000 | 0x4000;
        model->mFirmware.mExtFeatures = 0x140;
        model->mDemoMode = 2;
        model->mScaleFactor = 8;
        model->mReadOnlyMode = 1;
        model->mStatus = 0x21;
        model->mRelayoutCount = 3;
        model->mDiskPackStatus = 5;
        model->mDoubleDegradedCount = 1;
        model->mLatestEventGeneration = 77;
        model->mCapacity.mTotalPT = 0xABCDEF;
        model->mCapacity.mUsedPT = 0x1234;
    }

    ESAFirmwareInfo firmware;
    ASSERT_TRUE(Read(firmware).IsSuccess());
    EXPECT_EQ(firmware.getMinorVersion(), 170);
    // Extended feature bit 0x100: the 32-bit build number.
    EXPECT_EQ(firmware.getBuildNumber(), 0x1ABCDu);
    // 0x80200800 | 0x20000000 | 0x4000 is 0xA0204800, which the record returns unchanged.
    EXPECT_EQ(firmware.getFeatureTable(), 0xA0204800u);
    EXPECT_EQ(firmware.getExtFeatureTable(), 0x140u);
    // The test state and value reflect mDemoMode 2 and mScaleFactor 8.
    EXPECT_EQ(firmware.getFirmwareTestState(), 2u);
    EXPECT_EQ(firmware.getFirmwareTestValue(), 8u);
    EXPECT_EQ(firmware.getReleaseDate(), L"2013-02-03");
    // The product version is followed by major.minor.build in decimal, and build 0x1ABCD is
    // 109517.
    EXPECT_EQ(firmware.getVersion(), L"Sim 1.170 [1.170.109517]");
    EXPECT_EQ(firmware.getDemoModeSupport(), 3);

    // The form flags as the info cache derives them from the feature tables.
    ESAStatusInfo status;
    // With 0xA0204800, bit 0x200000 is set. Bit 0x80000000 and bit 0x40 of the extended table
    // 0x140 are also set, so both forms are turned on for this read.
    status.setExtendedForm((firmware.getFeatureTable() & 0x200000) != 0);
    status.setSecondExtendedForm((firmware.getFeatureTable() & 0x80000000) && (firmware.getExtFeatureTable() & 0x40));
    ASSERT_TRUE(Read(status).IsSuccess());
    EXPECT_EQ(status.getStatus(), 0x21u);
    EXPECT_EQ(status.getRelayoutCount(), 3u);
    EXPECT_EQ(status.getDiskPackStatus(), 5u);
    EXPECT_EQ(status.getDoubleDegradedCount(), 1u);
    EXPECT_EQ(status.getLatestUELGenNumber(), 77u);

    ESAConfigurationInfo configuration;
    ASSERT_TRUE(Read(configuration).IsSuccess());
    // One slot per bay, four in the model.
    EXPECT_EQ(configuration.getMaxSlotCount(), 4);
    EXPECT_EQ(configuration.getDemoMode(), 2u);
    EXPECT_EQ(configuration.getScaleFactor(), 8u);
    EXPECT_EQ(configuration.getReadOnlyMode(), 1u);

    // Feature bit 0x20000000: the unit serves the 64-byte form, which both
    // capacity records read.
    ESACapacityInfo capacity;
    ASSERT_TRUE(Read(capacity).IsSuccess());
    // The protected totals come from the model defaults. Only the PT values below come from
    // mCapacity.
    EXPECT_EQ(capacity.getTotalCapacityProtected(), 6000000000000ull);
    EXPECT_EQ(capacity.getFreeCapacityProtected(), 5000000000000ull);
    ESACapacityInfoPT capacityPT;
    ASSERT_TRUE(Read(capacityPT).IsSuccess());
    EXPECT_EQ(capacityPT.getTotalCapacityPT(), 0xABCDEFu);
    EXPECT_EQ(capacityPT.getUsedCapacityPT(), 0x1234u);
    // The unprotected total comes from the model defaults.
    EXPECT_EQ(capacityPT.getTotalCapacityUnprotected(), 8000000000000ull);

    ESASystemSettings settings;
    ASSERT_TRUE(Read(settings).IsSuccess());
    // The default device name is read first, so the write below also carries back the fields that
    // are not changed.
    EXPECT_EQ(settings.getDeviceName(), L"SimUnit");
    settings.setDeviceName(L"Renamed by the host");
    settings.setCurrentTime(1700000000);
    settings.setGMTOffset(-300);
    ASSERT_TRUE(Write(settings).IsSuccess());
    const sim::UnitModel model = mUnit.Snapshot();
    // The wide name is stored in the model as a narrow string, and the clock and offset are kept
    // as written.
    EXPECT_EQ(model.mName, "Renamed by the host");
    EXPECT_EQ(model.mClock, 1700000000u);
    EXPECT_EQ(model.mGmtOffset, -300);
    ESASystemSettings again;
    ASSERT_TRUE(Read(again).IsSuccess());
    EXPECT_EQ(again.getDeviceName(), L"Renamed by the host");
    EXPECT_THAT(mUnit.ProtocolErrors(), IsEmpty());
}

// Runs every test once over each of the three transports, and each instance is named with
// simtest::Name.
INSTANTIATE_TEST_SUITE_P(AllTransports, SimRecords,
                         ::testing::Values(sim::Transport::kPassThrough, sim::Transport::kAta,
                                           sim::Transport::kManagementLink),
                         [](const ::testing::TestParamInfo<sim::Transport>& testInfo) { return simtest::Name(testInfo.param); });

}  // namespace
