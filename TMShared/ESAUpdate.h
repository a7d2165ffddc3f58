#pragma once
// The update record: the whole polled state of one device, with one row per
// drive bay (basic and extended forms) and one per host-visible LUN. The
// session fills it from the unit's pages, the device keeps the last one as its
// cached update, and ESAXML writes it as the "ESATMUpdate" document that
// every dashboard client receives.
//
// The record's texts have fixed capacities (the widths of the unit's and the
// clients' fields). They are FixedText fields: a text of at most N
// characters, read up to its first zero and never past N, that takes only
// the room of the characters it holds. A device keeps several records and
// bay tables, most of whose rows are empty, so empty texts must be cheap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace TM {

inline constexpr int kMaxSlots = 12;

// A wide text of at most N characters, as a zero-terminated wchar_t[N] array
// holds it: what a reader sees is the characters up to the first zero, never
// more than N. Only those characters are stored, in one heap block after
// their count, and an empty text holds no block: the field is one pointer.
// SetText below fills it as it fills an array, with at most N - 1
// characters; Assign writes the array whole, so a text may also fill all N.
template <size_t N>
class FixedText {
public:
    static_assert(N > 0 && N < 0xD800, "the count is kept in a wchar_t");
    static constexpr size_t kCapacity = N;

    FixedText() = default;
    FixedText(const FixedText& other) { Assign(other.View()); }
    FixedText& operator=(const FixedText& other)
    {
        if (this != &other)
            Assign(other.View());
        return *this;
    }
    FixedText(FixedText&& other) noexcept = default;
    FixedText& operator=(FixedText&& other) noexcept = default;

    std::wstring_view View() const
    {
        return mBlock ? std::wstring_view(mBlock.get() + 1, static_cast<size_t>(mBlock[0])) : std::wstring_view();
    }
    size_t Length() const { return mBlock ? static_cast<size_t>(mBlock[0]) : 0; }
    bool Empty() const { return !mBlock; }
    // The character at a place of the array: zero past the text.
    wchar_t operator[](size_t index) const { return index < Length() ? mBlock[index + 1] : L'\0'; }

    // Writes the array whole: the text up to its first zero, at most N
    // characters.
    void Assign(std::wstring_view text)
    {
        text = text.substr(0, std::min(text.find(L'\0'), N));
        if (text.empty()) {
            mBlock.reset();
            return;
        }
        // A text of the same length (a poll's copy of the last one, mostly)
        // goes into the block it already has; a text of that length taken
        // from this very block is already there.
        if (Length() == text.size()) {
            if (text.data() != mBlock.get() + 1)
                std::copy(text.begin(), text.end(), mBlock.get() + 1);
            return;
        }
        // The new block is filled before the old one goes: the text may be
        // a part of it.
        auto block = std::make_unique_for_overwrite<wchar_t[]>(text.size() + 1);
        block[0] = static_cast<wchar_t>(text.size());
        std::copy(text.begin(), text.end(), block.get() + 1);
        mBlock = std::move(block);
    }
    // Puts a zero at the place: the text ends there if it was longer.
    void CutAt(size_t place)
    {
        if (place < Length())
            Assign(View().substr(0, place));
    }

    bool operator==(const FixedText& other) const { return View() == other.View(); }
    bool operator!=(const FixedText& other) const { return !(*this == other); }

private:
    // The count, then the characters (no zero among them); none when empty.
    std::unique_ptr<wchar_t[]> mBlock;
};

// One drive bay, basic form.
struct SlotUpdate {
    uint8_t mSlotNumber = 0;
    uint8_t mStatus = 0;
    FixedText<200> mESAID;
    FixedText<33> mMake;
    FixedText<17> mModel;
    uint64_t mPhysicalCapacity = 0;

    SlotUpdate() = default;
    SlotUpdate(const SlotUpdate& other) { *this = other; }
    SlotUpdate& operator=(const SlotUpdate& other);
};

// One drive bay, extended form.
struct SlotUpdate2 {
    // The disk type of a bay without a drive.
    static constexpr uint8_t kNoDrive = 255;

    FixedText<200> mESAID;
    uint8_t mSlotNumber = 0;
    uint8_t mStatus = 0;
    uint16_t mErrorCount = 0;
    uint32_t mDiskState = 0;
    uint8_t mDiskType = 0;
    uint8_t mTemperature = 0;
    uint8_t mSSDLifeRemaining = 0;
    uint8_t mSpare = 0;
    FixedText<44> mMake;
    FixedText<12> mDiskFwRev;
    FixedText<24> mSerial;
    uint64_t mPhysicalCapacity = 0;
    uint64_t mManagedCapacity = 0;

    SlotUpdate2() = default;
    SlotUpdate2(const SlotUpdate2& other) { *this = other; }
    SlotUpdate2& operator=(const SlotUpdate2& other);
};

// One host-visible LUN of the unit.
struct LUNUpdate {
    uint8_t mLUN = 0;
    // The key of every per-LUN map of the device.
    uint16_t mUniqueLUNID = 0;
    std::wstring mTargetName;
    std::wstring mLUNName;
    uint64_t mMaximumLUNSize = 0;
    // Initiators using the LUN; addresses in the order of the names.
    std::vector<std::wstring> mHostName;
    uint8_t mFlags = 0;
    uint8_t mPartitionCount = 0;
    uint32_t mPartitionType = 0;
    // 32 marks a row that is not reported.
    uint32_t mPartitionFormat = 0;
    uint32_t mShareState = 0;
    uint16_t mNextAvailableID = 0;
    uint64_t mUsedCapacityOS = 0;
    uint8_t mInitiatorCount = 0;
    int32_t mLoggedInState = 0;
    std::vector<uint32_t> mHostIP;
    bool mExtraInitatorInfo = false;

    // The change test: every field but the target name; host lists position
    // by position over this row's entries.
    bool operator==(const LUNUpdate& other) const;
    bool operator!=(const LUNUpdate& other) const { return !(*this == other); }
};

struct ESAUpdate {
    FixedText<8> mESAUpdateSignature;
    uint32_t mESAUpdateVersion = 0;
    // A fixed number carried to clients, not the size of this structure.
    uint16_t mESAUpdateSize = 0;
    std::wstring mESAID;
    FixedText<16> mSerial;
    FixedText<255> mName;
    FixedText<20> mVersion;
    FixedText<32> mReleaseDate;
    // Carried with the record; never written to the document nor compared.
    char mProductVersion[255] = {};
    FixedText<17> mArch;
    uint32_t mFirmwareFeatures = 0;
    // Demo-mode support level (0, 2 or 3).
    uint8_t mFirmwareTestFeatures = 0;
    // Non-zero means demo mode.
    uint32_t mFirmwareTestState = 0;
    uint32_t mFirmwareTestValue = 0;
    // Bit 0x2 selects the extended slot rows for block devices.
    uint32_t mExtFtr = 0;
    uint32_t mStatus = 0;
    uint32_t mRelayoutCount = 0;
    uint32_t mDoubleDegradedCnt = 0;
    uint32_t mLatestUELGenNumber = 0;
    uint64_t mTotalCapacityProtected = 0;
    uint64_t mUsedCapacityProtected = 0;
    uint64_t mFreeCapacityProtected = 0;
    uint64_t mTotalCapacityUnprotected = 0;
    uint64_t mUsedCapacityOS = 0;
    uint64_t mTotalCapacityPT = 0;
    uint64_t mUsedCapacityPT = 0;
    uint16_t mYellowThreshold = 0;
    uint16_t mRedThreshold = 0;
    uint8_t mUseUnprotectedCapacity = 0;
    uint8_t mRealTimeIntegrityChecking = 0;
    uint32_t mStoredFirmwareTestState = 0;
    uint32_t mStoredFirmwareTestValue = 0;
    uint64_t mDiskPackID = 0;
    FixedText<33> mMovraName;
    int32_t mConnectionType = 0;
    // Filled basic rows, at most kMaxSlots.
    uint16_t mSlotCount = 0;
    SlotUpdate mSlots[kMaxSlots];
    // Filled extended rows, at most kMaxSlots.
    uint16_t mSlotCountExp = 0;
    SlotUpdate2 mSlotsExp[kMaxSlots];
    uint64_t mFirmwareFeatureStates = 0;
    uint16_t mLUNCount = 0;
    uint32_t mMaxLUNs = 0;
    std::vector<LUNUpdate> mLUNUpdates;
    FixedText<33> mSledName;
    FixedText<21> mSledVersion;
    uint32_t mSledStatus = 0;
    char mSledSerial[33] = {};
    uint32_t mDiskPackStatus = 0;
    std::wstring mLoggedinUsername;

    // Every number zero and every text empty, except that each extended row
    // reads "no drive" and the disk pack status is 1.
    ESAUpdate();
    ESAUpdate(const ESAUpdate& other) = default;
    ESAUpdate& operator=(const ESAUpdate& other) = default;

    // The change test. A record of a unit with drive bays never equals
    // another record, so every poll of such a unit counts as a change.
    bool operator==(const ESAUpdate& other) const;
    bool operator!=(const ESAUpdate& other) const { return !(*this == other); }
};

// The firmware summary that a device hands out, from the active firmware
// fields of the firmware-information page.
struct FirmwareInfo {
    uint8_t mMjVer = 0;
    uint8_t mMnVer = 0;
    uint32_t mBldNo = 0;
    uint8_t mUpMjVer = 0;
    uint8_t mUpMnVer = 0;
    uint32_t mFtr = 0;
    wchar_t mBldDt[33] = {};
    // Non-zero means demo mode.
    uint32_t mActDmMd = 0;
    uint32_t mActSclFct = 0;
    uint32_t mExtFtr = 0;
    wchar_t mArch[17] = {};
    char mVersion[257] = {};
};

// The unit's layout limits from the configuration page, as the resize reads
// them.
struct ConfigInfo {
    uint8_t mMaxSlots = 0;
    uint8_t mMaxLUNs = 0;
    uint64_t mMaxLUNSize = 0;
};

// Length of a fixed-array text: up to its first zero, never past the array.
template <size_t N>
inline size_t TextLength(const wchar_t (&text)[N])
{
    size_t length = 0;
    while (length < N && text[length] != L'\0')
        ++length;
    return length;
}

template <size_t N>
inline size_t TextLength(const FixedText<N>& text)
{
    return text.Length();
}

template <size_t N>
inline std::wstring TextOf(const wchar_t (&text)[N])
{
    return std::wstring(text, TextLength(text));
}

template <size_t N>
inline std::wstring TextOf(const FixedText<N>& text)
{
    return std::wstring(text.View());
}

// Copies a text into a fixed array: at most maxChars characters (and never
// more than the array holds but one), the rest of the array zeroed.
template <size_t N>
inline void SetText(wchar_t (&target)[N], const std::wstring& text, size_t maxChars = N - 1)
{
    size_t count = text.size();
    size_t firstZero = text.find(L'\0');
    if (firstZero != std::wstring::npos)
        count = firstZero;
    if (maxChars > N - 1)
        maxChars = N - 1;
    if (count > maxChars)
        count = maxChars;
    std::copy(text.data(), text.data() + count, target);
    std::fill(target + count, target + N, L'\0');
}

// The same for a FixedText: at most maxChars characters, never more than
// N - 1, and none from the first zero on.
template <size_t N>
inline void SetText(FixedText<N>& target, std::wstring_view text, size_t maxChars = N - 1)
{
    text = text.substr(0, std::min(text.find(L'\0'), std::min(maxChars, N - 1)));
    target.Assign(text);
}

}  // namespace TM
