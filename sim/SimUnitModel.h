#pragma once
// The state of one simulated SCSI storage unit: what it reports (identity,
// pages, bays, LUNs, status) and what the host has written to it. Tests set
// the fields through SimulatedUnit::Lock and see the effect in the next
// command the service sends; the unit's own answers are built from these
// fields alone, never from the service's page classes.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shared/VendorConstants.h"

namespace sim {

// The way the unit spells its serial number in the unit serial page.
enum class SerialForm {
    kAuto,  // the new form when the serial begins with the prefix's first letter, else the old form
    kNew,   // 15 characters beginning with the serial prefix
    kOld,   // up to 12 characters
    kWide,  // each character followed by a zero byte
};

// Where an eSATA unit's ATA IDENTIFY data holds its serial number.
enum class IdentifyForm {
    kSwappedWords,  // words 10 to 19, the two bytes of each word swapped
    kMarked,        // a model marker in bytes 16-31, the serial as it stands in bytes 36-55
};

struct Drive {
    std::string mManufacturer = "WDC";
    std::string mModel = "WD20EARS-00MVWB0";
    // The manufacturer text of the extended slot page; empty: the
    // manufacturer, a blank and the model.
    std::string mIdentity;
    std::string mFirmwareRevision = "80.00A80";
    std::string mSerial = "WD-WCAZA0000001";
    uint64_t mTotalCapacity = 2000398934016ull;
    uint64_t mManagedCapacity = 2000000000000ull;
    uint16_t mErrorCount = 0;
    uint32_t mDiskState = 0;
    uint8_t mDiskType = 0;
    uint8_t mTemperature = 35;
    uint8_t mLifeRemaining = 100;
    uint8_t mSpare = 0;
};

struct Bay {
    uint8_t mSlotId = 0;
    // A removed drive stays in mDrive so that inserting it again brings it back.
    bool mHasDrive = false;
    Drive mDrive;
    uint8_t mStatus = 1;       // reported while a drive is in the bay
    uint8_t mEmptyStatus = 0;  // reported while the bay is empty
};

struct Initiator {
    std::string mName;
    uint32_t mAddress = 0;  // IPv4, first dotted part most significant
};

struct Lun {
    uint8_t mNumber = 0;
    uint16_t mUniqueId = 0;
    uint64_t mTotalCapacity = 0;
    uint64_t mUsedCapacity = 0;
    uint8_t mPartitionScheme = 0;
    uint8_t mPartitionCount = 1;
    uint8_t mFormatType = 0;
    uint8_t mFlags = 0;  // bit 2: extra initiator information in the extended lists
    std::string mTargetName;
    // Written into the extended lists as 16-bit units: big-endian when the
    // partition format is 4, else little-endian.
    std::wstring mName;
    uint32_t mPartitionFormat = 1;
    std::vector<Initiator> mInitiators;

    // What the host wrote.
    uint64_t mHostUsedCapacity = 0;
    std::string mChapSecret;
    uint8_t mSingleInitiator = 0;
    std::vector<uint8_t> mNameField;  // the last LUN-name page field, as it came
};

struct Firmware {
    uint8_t mMajor = 1;
    uint8_t mMinor = 160;
    uint32_t mBuild = 1234;
    uint8_t mUpgradeMajor = 0;
    uint8_t mUpgradeMinor = 0;
    std::string mReleaseDate = "2012-05-01";
    std::string mArchitecture = "armv5te";
    // At most 127 characters: the binary fields of the page lie behind it.
    std::string mProductVersion = "1.160";
    uint32_t mFeatures = 0;
    uint32_t mExtFeatures = 0;
};

struct Capacity {
    uint64_t mFreeProtected = 0;
    uint64_t mUsedProtected = 0;
    uint64_t mTotalProtected = 0;
    uint64_t mTotalUnprotected = 0;
    uint64_t mFreePT = 0;
    uint64_t mUsedPT = 0;
    uint64_t mTotalPT = 0;
};

struct Options {
    uint8_t mYellowPercent = 85;
    uint8_t mYellowTenths = 0;
    uint8_t mRedPercent = 95;
    uint8_t mRedTenths = 0;
    bool mUseUnprotectedCapacity = true;
    bool mRealtimeDataCheck = true;
    uint8_t mBackgroundCheckType = 3;
    uint32_t mBackgroundCheckParameter = 0;
};

struct IscsiPort {
    uint32_t mAddress = 0;
    uint32_t mSubnetMask = 0;
    uint32_t mGateway = 0;
    uint16_t mMTU = 1500;
};

struct Options2 {
    uint64_t mFeatureStates = 0;
    uint16_t mSpinDownDelay = 0;
    IscsiPort mPort1;
    IscsiPort mPort2;
};

struct NetworkInterface {
    std::array<uint32_t, 8> mWords{};
    std::string mName;  // kept by the unit: the host writes no names
};

struct NetworkInterfaces {
    uint32_t mCount = 0;
    std::array<NetworkInterface, 4> mInterfaces{};
};

struct SystemInfo {
    uint32_t mUpTime = 0;
    uint32_t mTemperature = 0;
    uint32_t mThird = 0;
};

struct Performance {
    uint16_t mForm = 2;  // above 1: the tier word is present
    uint32_t mIops = 0;
    uint32_t mReadThroughput = 0;
    uint32_t mWriteThroughput = 0;
    uint32_t mFourth = 0;
    uint32_t mTierIops = 0;
};

struct PowerSupplies {
    std::array<uint16_t, 2> mHealth{4, 4};
    std::array<std::string, 2> mSerial;
};

struct Fan {
    uint16_t mForm = 0x2A01;  // at least 0x2A01: the RPM health flags are present
    std::string mSerial;
    uint16_t mHealth = 0;
    std::array<uint32_t, 4> mRPM{};
    std::array<bool, 4> mRPMHealth{};
};

struct ControllerCards {
    uint8_t mCount = 0;
    std::array<std::string, 2> mSerial;
    std::array<std::string, 2> mBatterySerial;
    std::array<uint16_t, 2> mHealth{};
    std::array<uint16_t, 4> mPortSpeed{};
};

// Expanders and cache batteries share one layout.
struct HardwareUnits {
    uint8_t mCount = 0;
    std::array<std::string, 2> mSerial;
    std::array<uint16_t, 2> mHealth{};
};

struct KernelParameter {
    uint16_t mType = 0;
    uint64_t mValue = 0;
};

struct KernelInterface {
    uint16_t mCount = 0;
    uint16_t mSecond = 0;
    uint16_t mThird = 0;
    std::array<KernelParameter, 32> mParameters{};
};

struct DiskPack {
    uint16_t mNumber = 0;
    uint8_t mSlotId = 0;  // low four bits
    uint8_t mFlags = 0;   // high four bits, in place
    uint64_t mPackId = 0;
    uint32_t mGeneration = 0;
    std::string mName;
    uint64_t mTotalCapacity = 0;
};

struct DiagnosticFile {
    uint8_t mIndex = 0;
    std::string mName;
    std::vector<uint8_t> mContent;
};

// A firmware image that the host sends in one transfer.
struct FirmwareDownload {
    bool mStarted = false;
    bool mComplete = false;  // the block with the last bit arrived
    bool mAborted = false;
    uint8_t mTransactionId = 0;
    uint32_t mAnnounced = 0;            // header length plus image length, from the header request
    std::vector<uint8_t> mHeader;       // the header block as it came
    std::vector<uint8_t> mImage;        // the blocks, in order
    unsigned mBlocks = 0;
    std::optional<uint8_t> mStatusSent; // the answer of the status operation
};

// The byte scrambler of the credential pages; both sides use the same values.
struct Scrambler {
    uint8_t mSeed = kScramblerSeed;
    uint8_t mMultiplier = kScramblerMultiplier;
    uint8_t mIncrement = kScramblerIncrement;
};

struct UnitModel {
    UnitModel();

    // A 15-character serial of the given product id: the serial prefix, five
    // digits, the product id in three hexadecimal digits and five digits of
    // the unit number.
    static std::string MakeSerial(int productId, unsigned unitNumber);
    // Bays with the given ids, each with a drive.
    void FillBays(unsigned count);
    // A LUN with the next free number; the unique id is the next available
    // one, which moves on. Returns the LUN as it is in the list.
    Lun& AddLun(uint64_t totalCapacity);
    Lun* FindLun(uint8_t number);
    Lun* FindLunByUniqueId(uint16_t uniqueId);
    Bay* FindBay(uint8_t slotId);

    // Identity.
    std::string mSerial;
    SerialForm mSerialForm = SerialForm::kAuto;
    IdentifyForm mIdentifyForm = IdentifyForm::kSwappedWords;
    std::string mIdentifyMarker;  // the model marker of the marked IDENTIFY form
    std::string mVendor = "SIMUNIT";
    std::string mProduct = "SIM STORAGE";
    std::string mRevision = "0100";
    uint8_t mProtocolMajor = 0;
    uint8_t mProtocolMinor = 11;
    bool mAnswersProtocolVersion = true;

    // Configuration page.
    uint8_t mMaxSlots = 4;
    uint8_t mMaxLuns = 8;
    uint64_t mMaxLunSize = 0;
    uint32_t mDemoMode = 0;
    uint32_t mScaleFactor = 1;
    uint32_t mReadOnlyMode = 0;

    Firmware mFirmware;
    // When set, an accepted firmware download makes this the unit's firmware.
    std::optional<Firmware> mFirmwareAfterDownload;
    // When set, the firmware status answers this byte whatever came in.
    std::optional<uint8_t> mFirmwareStatusOverride;

    // Status page: status bits, relayout count, disk-pack status, double-
    // degraded count, latest event-log generation.
    uint32_t mStatus = 0;
    uint32_t mRelayoutCount = 0;
    uint32_t mDiskPackStatus = 0;
    uint32_t mDoubleDegradedCount = 0;
    uint32_t mLatestEventGeneration = 0;
    // 16, 20 or 24 bytes; 0 follows the firmware features (feature bit
    // 0x80000000 with extended bit 0x40: 24; feature bit 0x200000: 20; else 16).
    unsigned mStatusForm = 0;
    // 36 or 64 bytes; 0 follows the firmware features (bit 0x20000000: 64).
    unsigned mCapacityForm = 0;
    Capacity mCapacity;

    // System settings page: the clock and the name.
    uint32_t mClock = 0;
    int16_t mGmtOffset = 0;
    std::string mName = "SimUnit";

    Options mOptions;
    Options2 mOptions2;
    NetworkInterfaces mNetworkInterfaces;
    SystemInfo mSystemInfo;
    Performance mPerformance;
    PowerSupplies mPowerSupplies;
    Fan mFan;
    ControllerCards mControllerCards;
    HardwareUnits mExpanders;
    HardwareUnits mBatteries;
    KernelInterface mKernelInterface;
    std::vector<DiskPack> mDiskPacks;  // at most 12 are reported

    std::vector<Bay> mBays;
    std::vector<Lun> mLuns;
    uint16_t mNextUniqueLunId = 1;
    // The subpage byte of the answer to the second LUN page (units answer 0x04).
    uint8_t mLunInfo2SubpageByte = 0x04;
    // Records in one reply of the extended LUN lists; 0: as many as fit.
    unsigned mLunsPerReply = 0;
    // The second extended list in its extended form (with initiator addresses).
    bool mLunList2Extended = true;
    // Misbehaving units: a record count in the list header that differs from
    // the records sent, and replies that never carry the last bit.
    std::optional<uint8_t> mLunListAnnouncedCount;
    bool mLunListNeverLast = false;
    // The serial of the LUN mapping page; empty: the unit's serial.
    std::string mMappingSerial;

    // iSCSI administrator account.
    std::string mAdminUser = "admin";
    std::string mAdminPassword = "password";
    Scrambler mScrambler;

    // Diagnostics: the files of the catalog, the catalog text (empty: made
    // from the files, "index=name" lines), the single file that index 0
    // gives when no catalog file has that index, and the locked diagnostics.
    std::vector<DiagnosticFile> mDiagnosticFiles;
    std::string mCatalog;
    std::vector<uint8_t> mLegacyDiagnostics;
    std::vector<uint8_t> mLockedDiagnostics;

    // Command pass-through: replies by command text; others get the default.
    std::map<std::string, std::string> mCommandReplies;
    std::string mDefaultCommandReply = "OK";

    uint16_t mDimLevel = 0;
    uint32_t mFormatStatus = 0;  // the answer of the format status operation
    std::string mHostBuffer;

    // What the host did.
    std::map<uint8_t, unsigned> mOperationCounts;  // system operations by code
    unsigned mLoginChecks = 0;
    unsigned mFailedLoginChecks = 0;
    std::optional<uint32_t> mIdentifyInterval;
    uint64_t mHostUsedCapacity = 0;
    uint32_t mHostPartitionCount = 0;
    std::vector<uint8_t> mCapacityLedPayload;
    std::vector<uint8_t> mFlashConfig;
    std::optional<uint32_t> mResizeSize;
    std::vector<uint8_t> mPartitionFormatData;
    std::vector<uint8_t> mOldFormatData;
    std::vector<std::string> mCommands;  // command pass-through texts
    FirmwareDownload mFirmwareDownload;
    unsigned mFirmwareInstalls = 0;
};

}  // namespace sim
