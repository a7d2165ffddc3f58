#pragma once
// Read-only pages on the unit's hardware: system information (0x33),
// performance (0x34), power supplies (0x36), fan (0x37), controller cards
// (0x38), expanders (0x39), cache batteries (0x3A) and the kernel interface
// parameters (0x82). None of them can be written.
#include <cstdint>

#include "TransportManager/dll/protocol/esaprotocol.h"

namespace ESAProtocol {

// Text fields of these pages are 16 bytes, kept with a terminating NUL.
inline constexpr unsigned kHardwareTextSize = 16 + 1;

// Common frame of the hardware pages: parse needs the calculated size and
// the exact header; generate is not possible (3).
class ESAHardwarePage : public ESAModePageData {
public:
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    void print() const override {}

protected:
    virtual const char* className() const = 0;
    // The body, after the length and the header have been checked.
    virtual TWXError parseBody(const uint8_t* data) = 0;
};

// System information (0x33): up time and temperature.
class ESASystemInfo : public ESAHardwarePage {
public:
    static constexpr uint8_t kSubPage = 0x33;

    uint8_t getSubPageType() const override { return kSubPage; }
    // The read allocates maximum + 16 bytes, which covers the calculated size.
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return 24; }
    uint16_t getMaximumModePageSize(const ESAProtocolVersion*) const override { return 20; }

    uint32_t getUpTime() const { return mUpTime; }
    uint32_t getTemperature() const { return mTemperature; }
    uint32_t getThirdWord() const { return mThirdWord; }

protected:
    const char* className() const override { return "ESASystemInfo"; }
    TWXError parseBody(const uint8_t* data) override;

private:
    uint32_t mUpTime = 0;
    uint32_t mTemperature = 0;
    uint32_t mThirdWord = 0;
};

// Performance counters (0x34).
class ESASystemPerformance : public ESAHardwarePage {
public:
    static constexpr uint8_t kSubPage = 0x34;

    uint8_t getSubPageType() const override { return kSubPage; }
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return 32; }
    uint16_t getMaximumModePageSize(const ESAProtocolVersion*) const override { return 28; }

    uint32_t getIops() const { return mIops; }
    uint32_t getReadThroughput() const { return mReadThroughput; }
    uint32_t getWriteThroughput() const { return mWriteThroughput; }
    uint32_t getFourthWord() const { return mFourthWord; }
    // Only pages of form 2 and later carry it; it keeps its value otherwise.
    uint32_t getTierIops() const { return mTierIops; }

protected:
    const char* className() const override { return "ESASystemPerformance"; }
    TWXError parseBody(const uint8_t* data) override;

private:
    uint32_t mIops = 0;
    uint32_t mReadThroughput = 0;
    uint32_t mWriteThroughput = 0;
    uint32_t mFourthWord = 0;
    uint32_t mTierIops = 0;
};

// Two power supplies (0x36).
class ESAPowerSupply : public ESAHardwarePage {
public:
    static constexpr uint8_t kSubPage = 0x36;
    static constexpr unsigned kSupplies = 2;

    uint8_t getSubPageType() const override { return kSubPage; }
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return 45; }

    // index 0 or 1; 0 or "" beyond.
    uint16_t getHealth(unsigned index) const { return index < kSupplies ? mHealth[index] : 0; }
    const char* getSerial(unsigned index) const { return index < kSupplies ? mSerial[index] : ""; }

protected:
    const char* className() const override { return "ESAPowerSupply"; }
    TWXError parseBody(const uint8_t* data) override;

private:
    uint16_t mHealth[kSupplies] = {4, 4};
    char mSerial[kSupplies][kHardwareTextSize] = {};
};

// The fan (0x37).
class ESAFanInfo : public ESAHardwarePage {
public:
    static constexpr uint8_t kSubPage = 0x37;
    static constexpr unsigned kLevels = 4;

    uint8_t getSubPageType() const override { return kSubPage; }
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return 46; }

    const char* getSerial() const { return mSerial; }
    uint16_t getHealth() const { return mHealth; }
    uint32_t getRPMLevel(unsigned index) const { return index < kLevels ? mRPMLevel[index] : 0; }
    // Only newer forms of the page carry them; they keep their values otherwise.
    bool getRPMHealth(unsigned index) const { return index < kLevels && mRPMHealth[index]; }

protected:
    const char* className() const override { return "ESAFanInfo"; }
    TWXError parseBody(const uint8_t* data) override;

private:
    char mSerial[kHardwareTextSize] = {};
    uint16_t mHealth = 0;
    uint32_t mRPMLevel[kLevels] = {};
    bool mRPMHealth[kLevels] = {};
};

// Up to two controller cards with their batteries, and four port speeds (0x38).
class ESAControllerCard : public ESAHardwarePage {
public:
    static constexpr uint8_t kSubPage = 0x38;
    static constexpr unsigned kCards = 2;
    static constexpr unsigned kPorts = 4;

    uint8_t getSubPageType() const override { return kSubPage; }
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return 85; }

    uint8_t getNumberOfCards() const { return mNumberOfCards; }
    const char* getSerial(unsigned index) const { return index < kCards ? mSerial[index] : ""; }
    const char* getBatterySerial(unsigned index) const { return index < kCards ? mBatterySerial[index] : ""; }
    uint16_t getHealth(unsigned index) const { return index < kCards ? mHealth[index] : 0; }
    uint16_t getPortSpeed(unsigned index) const { return index < kPorts ? mPortSpeed[index] : 0; }

protected:
    const char* className() const override { return "ESAControllerCard"; }
    TWXError parseBody(const uint8_t* data) override;

private:
    uint8_t mNumberOfCards = 0;
    char mSerial[kCards][kHardwareTextSize] = {};
    char mBatterySerial[kCards][kHardwareTextSize] = {};
    uint16_t mHealth[kCards] = {};
    uint16_t mPortSpeed[kPorts] = {};
};

// The layout that expanders and cache batteries share: up to two units, each
// a serial and a health value.
class ESAUnitListPage : public ESAHardwarePage {
public:
    static constexpr unsigned kUnits = 2;

    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return 45; }

    uint8_t getNumberOfUnits() const { return mNumberOfUnits; }
    const char* getSerial(unsigned index) const { return index < kUnits ? mSerial[index] : ""; }
    uint16_t getHealth(unsigned index) const { return index < kUnits ? mHealth[index] : 0; }

protected:
    TWXError parseBody(const uint8_t* data) override;
    virtual const char* tooManyUnitsText() const = 0;

private:
    uint8_t mNumberOfUnits = 0;
    char mSerial[kUnits][kHardwareTextSize] = {};
    uint16_t mHealth[kUnits] = {};
};

class ESAExpanderInfo : public ESAUnitListPage {
public:
    static constexpr uint8_t kSubPage = 0x39;
    uint8_t getSubPageType() const override { return kSubPage; }

protected:
    const char* className() const override { return "ESAExpanderInfo"; }
    const char* tooManyUnitsText() const override { return "ESAExpanderInfo::parse - expander unit exceeds max number"; }
};

class ESABatteryInfo : public ESAUnitListPage {
public:
    static constexpr uint8_t kSubPage = 0x3A;
    uint8_t getSubPageType() const override { return kSubPage; }

protected:
    const char* className() const override { return "ESABatteryInfo"; }
    const char* tooManyUnitsText() const override { return "ESABatteryInfo::parse - battery unit exceeds max number"; }
};

// Kernel interface parameters (0x82, 331 bytes): a count and up to 32
// parameters of a type and a 64-bit value.
class ESAGetKernelInterfaceInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x82;
    static constexpr uint16_t kSize = 331;
    static constexpr unsigned kMaxParameters = 32;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    // The count as the unit sent it; it can exceed the 32 entries the page holds.
    uint16_t getParameterCount() const { return mParameterCount; }
    // The entries a reader may use: the count, at most 32.
    unsigned getUsableParameterCount() const
    {
        return mParameterCount < kMaxParameters ? mParameterCount : kMaxParameters;
    }
    uint16_t getFirstNumber() const { return mFirstNumber; }
    uint16_t getSecondNumber() const { return mSecondNumber; }
    // 0 beyond the usable entries.
    uint16_t getParameterType(unsigned index) const
    {
        return index < getUsableParameterCount() ? mParameters[index].mType : 0;
    }
    uint64_t getParameterValue(unsigned index) const
    {
        return index < getUsableParameterCount() ? mParameters[index].mValue : 0;
    }

private:
    struct Parameter {
        uint16_t mType = 0;
        uint64_t mValue = 0;
    };

    uint16_t mParameterCount = 0;
    uint16_t mFirstNumber = 0;
    uint16_t mSecondNumber = 0;
    Parameter mParameters[kMaxParameters];
};

}  // namespace ESAProtocol
