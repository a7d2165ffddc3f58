#pragma once
// iSCSI administration and per-LUN settings: the administrator account (0x12
// sets it, 0x14 checks a login), the LUN mapping (0x15, read) and the
// write-only LUN pages (CHAP secret 0x0A, single initiator 0x0B, used capacity
// 0x0C, LUN name 0x0D). Credentials and CHAP secrets travel scrambled.
#include <cstdint>
#include <vector>

#include "TransportManager/dll/protocol/esaprotocol.h"

namespace ESAProtocol {

// The scrambler's seed and its two step constants; the unit uses the same.
struct ScramblerSettings {
    uint8_t mSeed;
    uint8_t mMultiplier;
    uint8_t mIncrement;
};

// The one place the scrambler's values are read from, each time they are used.
ScramblerSettings getScramblerSettings();

// Scrambles length bytes in place; the same call on the result restores them.
// Each byte is XORed with the next state of an 8-bit linear congruential
// sequence, so a prefix scrambles the same alone as inside a longer block.
// Returns 0 for a positive length, else the length.
int simpleEncryptDecryptData(uint8_t* data, int32_t length);

// The administrator account (520 bytes). Generate chooses the subpage: 0x14
// with the login-check flag, 0x12 without; a read through the same object
// asks the subpage of its last generate.
class ESAiSCSIAdmin : public ESAModePageData {
public:
    static constexpr uint8_t kSetSubPage = 0x12;
    static constexpr uint8_t kLoginCheckSubPage = 0x14;
    static constexpr uint16_t kSize = 520;
    static constexpr unsigned kTextField = 81;  // 80 characters and a NUL

    uint8_t getSubPageType() const override { return mSubPage; }
    // No header check: the unit's reply to either subpage is read as is.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    // The password is masked.
    void print() const override;

    const char* getUserName() const { return mUserName; }
    const char* getPassword() const { return mPassword; }
    // Cut to 80 characters.
    void setUserName(const char* name);
    void setPassword(const char* password);
    bool getLoginCheck() const { return mLoginCheck; }
    void setLoginCheck(bool check) { mLoginCheck = check; }

private:
    char mUserName[kTextField] = {};
    char mPassword[kTextField] = {};
    uint8_t mSubPage = 0;
    bool mLoginCheck = false;
};

// Which unique id and unit a LUN belongs to (0x15, 33 bytes).
class ESALUNMappingInfo : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x15;
    static constexpr uint16_t kSize = 33;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint8_t getLUN() const { return mLUN; }
    uint16_t getUniqueLUNID() const { return mUniqueLUNID; }
    // The unit's serial, at most 24 characters.
    const char* getSerial() const { return mSerial; }
    void setLUN(uint8_t lun) { mLUN = lun; }
    void setUniqueLUNID(uint16_t id) { mUniqueLUNID = id; }
    void setSerial(const char* serial);

private:
    uint8_t mLUN = 255;
    uint16_t mUniqueLUNID = 0xFFFF;
    char mSerial[24 + 1] = {};
};

// A LUN's CHAP secret (0x0A, 24 bytes, written). Like the other write-only LUN
// pages it leaves bytes 0-3 zero: the command names the page.
class ESASetCHAP : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x0A;
    static constexpr uint16_t kSize = 24;
    static constexpr unsigned kSecretField = 17;  // 16 characters and a NUL

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    // The secret is masked.
    void print() const override;

    uint8_t getLUN() const { return mLUN; }
    void setLUN(uint8_t lun) { mLUN = lun; }
    const char* getCHAPSecret() const { return mCHAPSecret; }
    // Cut to 16 characters.
    void setCHAPSecret(const char* secret);

private:
    uint8_t mLUN = 255;
    char mCHAPSecret[kSecretField] = {};
};

// Single-initiator enforcement of a LUN (0x0B, 8 bytes, written).
class ESASetSingleInitiator : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x0B;
    static constexpr uint16_t kSize = 8;

    uint8_t getSubPageType() const override { return kSubPage; }
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint8_t getLUN() const { return mLUN; }
    void setLUN(uint8_t lun) { mLUN = lun; }
    uint8_t getEnforceSingleInitiator() const { return mEnforceSingleInitiator; }
    void setEnforceSingleInitiator(uint8_t enforce) { mEnforceSingleInitiator = enforce; }

private:
    uint8_t mLUN = 255;
    uint8_t mEnforceSingleInitiator = 255;
};

// The capacity the host's file systems use on each LUN (0x0C, written): 11
// bytes an entry, 12 bytes of page an entry.
class ESASetUsedCapacity : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x0C;
    // The count is one byte.
    static constexpr unsigned kMaxEntries = 255;

    struct UsedCapacityInfo {
        uint8_t mLUN = 0;
        uint16_t mUniqueLUNID = 0;
        uint64_t mUsedCapacity = 0;
    };

    uint8_t getSubPageType() const override { return kSubPage; }
    // The page is never read back: 2.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override;
    void print() const override;

    // False, and nothing added, once 255 entries are held.
    bool addUsedCapacity(uint8_t lun, uint16_t uniqueLUNID, uint64_t usedCapacity);
    const std::vector<UsedCapacityInfo>& getUsedCapacities() const { return mUsedCapacities; }

private:
    std::vector<UsedCapacityInfo> mUsedCapacities;
};

// A LUN's name (0x0D, 135 bytes, written). The LUN code fills the 129-byte
// name field in the unit's encoding; the page carries it unchanged.
class ESASetLUNName : public ESAModePageData {
public:
    static constexpr uint8_t kSubPage = 0x0D;
    static constexpr uint16_t kSize = 135;
    static constexpr unsigned kNameField = 129;

    uint8_t getSubPageType() const override { return kSubPage; }
    // The page is never read back: 2.
    TWXError parse(const ESAProtocolVersion* version, const uint8_t* data, uint32_t length) override;
    TWXError generate(const ESAProtocolVersion* version, uint8_t* buffer, uint32_t capacity) override;
    uint16_t calculateModePageSize(const ESAProtocolVersion*) const override { return kSize; }
    void print() const override;

    uint8_t getLUN() const { return mLUN; }
    void setLUN(uint8_t lun) { mLUN = lun; }
    // The field itself, kNameField bytes.
    uint8_t* getName() { return mName; }
    const uint8_t* getName() const { return mName; }

private:
    uint8_t mLUN = 255;
    uint8_t mName[kNameField] = {};
};

}  // namespace ESAProtocol
