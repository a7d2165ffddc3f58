#pragma once
// The records of the extended LUN lists (system operations 0x81, 0x83 and
// 0x84), with which newer firmware describes its LUNs: iSCSI target names, LUN
// names, the capacity the hosts use and the initiators of each LUN. Also the
// compact LUN records that older clients take.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TM {

#pragma pack(push, 1)
// One LUN of the extended lists, 285 bytes as on the wire. The wire form is
// big-endian; HToN turns the four numbers to host order in place (the swap is
// its own inverse).
struct LUNInfoEx {
    static constexpr size_t kSize = 285;
    static constexpr size_t kTargetNameBytes = 129;
    static constexpr size_t kLUNNameBytes = 129;
    // The name field holds 64 16-bit units; its last byte is never part of it.
    static constexpr size_t kMaxLUNNameUnits = 64;
    // Bit of mFlags: the unit has more to say about the initiators.
    static constexpr uint8_t kFlagExtraInitiatorInfo = 0x04;
    // The partition format whose LUN name is big-endian.
    static constexpr uint32_t kBigEndianNameFormat = 4;

    uint8_t mLUN = 0;
    // Only the low 16 bits are the unique LUN id.
    uint32_t mUniqueLUNID = 0;
    char mTargetName[kTargetNameBytes] = {};
    uint8_t mLUNName[kLUNNameBytes] = {};
    uint8_t mInitiatorCount = 0;
    uint8_t mFlags = 0;
    uint64_t mMaximumLUNSize = 0;
    uint64_t mUsedCapacityOS = 0;
    uint32_t mPartitionFormat = 0;

    void HToN();
    // The target name up to its NUL, never past the field.
    std::string getTargetName() const;
    // The LUN name: 16-bit units up to the first zero unit, at most 64;
    // big-endian with partition format 4, else little-endian.
    std::wstring getLUNName() const;
    // Fills the name field the way getLUNName reads it (the low 16 bits of
    // each character, at most 64), so that what the host writes reads back.
    static void encodeLUNName(const std::wstring& name, uint32_t partitionFormat, uint8_t* field,
                              size_t fieldSize);
};
#pragma pack(pop)

static_assert(sizeof(LUNInfoEx) == LUNInfoEx::kSize);

// One LUN of the second extended list, with its initiators.
struct LUNInfoEx2 {
    // Initiator names kept per LUN.
    static constexpr size_t kMaxInitiatorNames = 4;

    LUNInfoEx mLUNInfo;
    std::vector<std::wstring> mInitiatorNames;
    // IPv4, first dotted part most significant; in the order of the names.
    std::vector<uint32_t> mInitiatorAddresses;
    // The reply was in its extended form and the record has flag bit 2.
    bool mExtraInitiatorInfo = false;
};

// One initiator of a LUN.
struct InitiatorInfo {
    std::string mName;
    uint32_t mIPAddress = 0;
};

// The initiators of one LUN (system operation 0x84).
struct LunExtraInitiatorInfo {
    std::vector<InitiatorInfo> mInitiators;
};

#pragma pack(push, 1)
// Compact LUN records; texts are narrow and zero-terminated.
struct LUNInfo {
    char mLUN[5] = {};
    char mESAID[200] = {};
    uint64_t mTotalCapacity = 0;
    uint64_t mUsedCapacity = 0;
    uint64_t mFreeCapacity = 0;

    // The three capacities to network order.
    void HToN();
};

struct LUNInfo2 {
    char mLUN[5] = {};
    char mESAID[200] = {};
    uint64_t mTotalCapacity = 0;
    uint8_t mReserved = 0;
    uint8_t mPartitionCount = 0;
    uint32_t mPartitionScheme = 0;
    uint32_t mFormatType = 0;
};

struct LUNInfo3 {
    char mLUN[5] = {};
    uint64_t mTotalCapacity = 0;
    uint8_t mReserved = 0;
    uint8_t mPartitionCount = 0;
    uint32_t mPartitionScheme = 0;
    uint32_t mFormatType = 0;
};

struct LUNInfo4 {
    uint8_t mLUN = 0;
    uint16_t mUniqueLUNID = 0;
    char mText[257] = {};
    uint64_t mTotalCapacity = 0;
    uint8_t mReserved = 0;
    uint8_t mPartitionCount = 0;
    uint32_t mPartitionScheme = 0;
    uint32_t mFormatType = 0;
    uint32_t mValue = 0;
    uint16_t mNextAvailableID = 0;

    // The unique id, the capacity, the three 32-bit values and the next
    // available id to network order.
    void HToN();
};
#pragma pack(pop)

static_assert(sizeof(LUNInfo) == 229);
static_assert(sizeof(LUNInfo2) == 223);
static_assert(sizeof(LUNInfo3) == 23);
static_assert(sizeof(LUNInfo4) == 284);

}  // namespace TM
