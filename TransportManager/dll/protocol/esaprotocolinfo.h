#pragma once
// The pages read on every poll and when a session starts: the unit's limits
// and modes (0x01), its capacities (0x02, in a short and a long form), its
// name and clock (0x05, also written), its firmware identity and feature
// tables (0x08) and its status words (0x09).
#include <cstdint>
#include <string>

#include "TMShared/ESAUpdate.h"
#include "TransportManager/dll/protocol/esaprotocol.h"

namespace ESAProtocol {

// Limits and modes of the unit (0x01, 28 bytes).
class ESAConfigurationInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x01;
    static constexpr uint16_t kSize = 28;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint8_t getMaxSlotCount() const { return mMaxSlotCount; }
    void setMaxSlotCount(uint8_t count) { mMaxSlotCount = count; }
    uint8_t getMaxLUNCount() const { return mMaxLUNCount; }
    void setMaxLUNCount(uint8_t count) { mMaxLUNCount = count; }
    uint64_t getMaxLUNSize() const { return mMaxLUNSize; }
    void setMaxLUNSize(uint64_t size) { mMaxLUNSize = size; }
    uint32_t getDemoMode() const { return mDemoMode; }
    void setDemoMode(uint32_t mode) { mDemoMode = mode; }
    uint32_t getScaleFactor() const { return mScaleFactor; }
    void setScaleFactor(uint32_t factor) { mScaleFactor = factor; }
    uint32_t getReadOnlyMode() const { return mReadOnlyMode; }
    void setReadOnlyMode(uint32_t mode) { mReadOnlyMode = mode; }

private:
    uint8_t mMaxSlotCount = 0;
    uint8_t mMaxLUNCount = 0;
    uint64_t mMaxLUNSize = 0;
    uint32_t mDemoMode = 0;
    uint32_t mScaleFactor = 1;
    uint32_t mReadOnlyMode = 0;
};

// Capacities of the unit (0x02, 36 bytes): protected free, used and total,
// and unprotected total.
class ESACapacityInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x02;
    static constexpr uint16_t kSize = 36;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint64_t getFreeCapacityProtected() const { return mFreeCapacityProtected; }
    void setFreeCapacityProtected(uint64_t value) { mFreeCapacityProtected = value; }
    uint64_t getUsedCapacityProtected() const { return mUsedCapacityProtected; }
    void setUsedCapacityProtected(uint64_t value) { mUsedCapacityProtected = value; }
    uint64_t getTotalCapacityProtected() const { return mTotalCapacityProtected; }
    void setTotalCapacityProtected(uint64_t value) { mTotalCapacityProtected = value; }
    uint64_t getTotalCapacityUnprotected() const { return mTotalCapacityUnprotected; }
    void setTotalCapacityUnprotected(uint64_t value) { mTotalCapacityUnprotected = value; }

protected:
    // The four values shared by both forms, from byte 4 on.
    void takeCommonValues(const uint8_t* data);
    void printCommonValues() const;

    uint64_t mFreeCapacityProtected = 0;
    uint64_t mUsedCapacityProtected = 0;
    uint64_t mTotalCapacityProtected = 0;
    uint64_t mTotalCapacityUnprotected = 0;
};

// The long form of the capacity page (0x02, 64 bytes), which adds the PT
// capacities. It is only read: generate answers 3.
class ESACapacityInfoPT : public ESACapacityInfo {
public:
    static constexpr uint16_t kSize = 64;
    // The last four bytes are not used, so a shorter buffer still holds every
    // value.
    static constexpr uint16_t kParsedSize = 60;

    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint64_t getFreeCapacityPT() const { return mFreeCapacityPT; }
    uint64_t getUsedCapacityPT() const { return mUsedCapacityPT; }
    uint64_t getTotalCapacityPT() const { return mTotalCapacityPT; }

private:
    uint64_t mFreeCapacityPT = 0;
    uint64_t mUsedCapacityPT = 0;
    uint64_t mTotalCapacityPT = 0;
};

// The unit's name and clock (0x05, 42 bytes), read and written. Its page
// length is little-endian, unlike every other page's.
class ESASystemSettings : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x05;
    static constexpr uint16_t kSize = 42;
    static constexpr size_t kNameBytes = 32;
    static constexpr size_t kMaxNameLength = 32;

    uint8_t getSubPageType() const override { return kSubPage; }
    // 1 when the name bytes give no text; the time and offset are then
    // stored and the name keeps its earlier value.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    // Seconds since 1970 UTC.
    uint32_t getCurrentTime() const { return mCurrentTime; }
    void setCurrentTime(uint32_t seconds) { mCurrentTime = seconds; }
    // Minutes.
    int16_t getGMTOffset() const { return mGMTOffset; }
    void setGMTOffset(int16_t minutes) { mGMTOffset = minutes; }
    const std::wstring& getDeviceName() const { return mDeviceName; }
    // Cut to kMaxNameLength characters.
    void setDeviceName(const std::wstring& name);

private:
    uint32_t mCurrentTime = 0;
    int16_t mGMTOffset = 0;
    std::wstring mDeviceName;
};

// The unit's status words (0x09). The session sets the two form flags before
// each read: the second extended form gives 24 bytes, else the extended form
// 20, else 16.
class ESAStatusInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x09;

    uint8_t getSubPageType() const override { return kSubPage; }
    // The words are stored before the header is checked, so a wrong header
    // (2) leaves them stored.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    // Writes the status, the relayout count and the disk-pack status only.
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override;
    void print() const override;

    uint32_t getStatus() const { return mStatus; }
    void setStatus(uint32_t status) { mStatus = status; }
    uint32_t getRelayoutCount() const { return mRelayoutCount; }
    void setRelayoutCount(uint32_t count) { mRelayoutCount = count; }
    uint32_t getDiskPackStatus() const { return mDiskPackStatus; }
    void setDiskPackStatus(uint32_t status) { mDiskPackStatus = status; }
    uint32_t getDoubleDegradedCount() const { return mDoubleDegradedCount; }
    uint32_t getLatestUELGenNumber() const { return mLatestUELGenNumber; }

private:
    uint32_t mStatus = 0;
    uint32_t mRelayoutCount = 0;
    uint32_t mDiskPackStatus = 0;
    uint32_t mDoubleDegradedCount = 0;
    uint32_t mLatestUELGenNumber = 0;
};

// Firmware identity and feature tables (0x08, 314 bytes). Which fields the
// page carries depends on the protocol version and on the feature tables
// themselves.
class ESAFirmwareInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x08;
    static constexpr uint16_t kSize = 314;
    static constexpr size_t kProductVersionBytes = 256;
    // Feature bits that decide what the page carries.
    static constexpr uint32_t kFeatureDemoMode = 0x800;
    static constexpr uint32_t kFeatureExtendedTable = 0x80000000;
    static constexpr uint32_t kExtFeatureBuildNumber32 = 0x100;

    uint8_t getSubPageType() const override { return kSubPage; }
    // 1 under protocol version 0.0, after the identity fields are stored.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    // Writes the versions, the low 16 bits of the build number and the
    // release date only.
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint8_t getMajorVersion() const { return mMajorVersion; }
    void setMajorVersion(uint8_t major) { mMajorVersion = major; }
    uint8_t getMinorVersion() const { return mMinorVersion; }
    void setMinorVersion(uint8_t minor) { mMinorVersion = minor; }
    uint32_t getBuildNumber() const { return mBuildNumber; }
    void setBuildNumber(uint32_t build) { mBuildNumber = build; }
    uint8_t getUpgradeMajorVersion() const { return mUpgradeMajorVersion; }
    uint8_t getUpgradeMinorVersion() const { return mUpgradeMinorVersion; }
    uint32_t getFeatureTable() const { return mFeatureTable; }
    void setFeatureTable(uint32_t features) { mFeatureTable = features; }
    uint32_t getExtFeatureTable() const { return mExtFeatureTable; }
    // Non-zero means demo mode.
    uint32_t getFirmwareTestState() const { return mFirmwareTestState; }
    // The demo scale factor.
    uint32_t getFirmwareTestValue() const { return mFirmwareTestValue; }
    const std::wstring& getReleaseDate() const { return mReleaseDate; }
    // Cut to 32 characters.
    void setReleaseDate(const std::wstring& date);
    const std::wstring& getArchitecture() const { return mArchitecture; }
    // The 256 bytes of the product version area, terminated after them.
    const char* getProductVersion() const { return mProductVersion; }

    // The product version text followed by " [major.minor.build]".
    std::wstring getVersion() const;
    // 3, 2 or 0 by firmware version and the demo feature bit.
    int getDemoModeSupport() const;
    void getActiveFirmwareInfo(TM::FirmwareInfo& info) const;
    // The reverse: the active firmware's fields from a summary (for units
    // that report their firmware in a status document, not in this page).
    void setActiveFirmwareInfo(const TM::FirmwareInfo& info);

private:
    uint8_t mMajorVersion = 0;
    uint8_t mMinorVersion = 0;
    uint32_t mBuildNumber = 0;
    uint8_t mUpgradeMajorVersion = 0;
    uint8_t mUpgradeMinorVersion = 0;
    uint32_t mFeatureTable = 0;
    std::wstring mReleaseDate;
    uint32_t mFirmwareTestState = 0;
    uint32_t mFirmwareTestValue = 1;
    uint32_t mExtFeatureTable = 0;
    std::wstring mArchitecture;
    char mProductVersion[kProductVersionBytes + 1] = {};
};

}  // namespace ESAProtocol
