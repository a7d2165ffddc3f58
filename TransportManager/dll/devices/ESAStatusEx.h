#pragma once
// Extended status of one device. Every status document of the device passes
// through Update on its way to the listeners; the object remembers what it
// saw in earlier documents and appends:
//   "mStatusEx"      the unit's status bits seen so far (low half) and events
//                    found by comparing documents (high half): drives added
//                    or removed, redundancy changes, relayout done, LUN usage;
//   "mDrivesAdded"   the bays whose drives came, and
//   "mDrivesRemoved" the bays whose drives went (only once there are some).
//
// Updates of one object do not overlap: each holds the object's lock from
// start to end.
#include <cstdint>
#include <map>
#include <string>

#include "TMShared/ESAUpdate.h"
#include "shared/UThread.h"
#include "shared/UXMLDocument.h"

class ESAStatusEx {
public:
    // Bits of the high half of the word.
    static constexpr uint32_t kDriveAdded = 0x2;
    static constexpr uint32_t kDriveRemoved = 0x4;
    static constexpr uint32_t kSingleToDualRedundancy = 0x8;
    static constexpr uint32_t kLunUsageOverLimit = 0x10;
    static constexpr uint32_t kAllLunsUsageOverLimit = 0x20;
    static constexpr uint32_t kFrozen = 0x40;
    static constexpr uint32_t kRelayoutComplete = 0x80;
    static constexpr uint32_t kDualToSingleRedundancy = 0x100;
    static constexpr uint32_t kPTTransition = 0x200;
    // The bits of "mStatus" that the word keeps.
    static constexpr uint32_t kLowStatusMask = 0x12f41a7e;
    static constexpr uint32_t kHighStatusMask = 0x360;
    static constexpr uint32_t kDegradedMask = 0x40828;
    static constexpr uint32_t kRelayoutBit = 0x200;

    ESAStatusEx();
    explicit ESAStatusEx(UXMLNode& root);
    ESAStatusEx(const ESAStatusEx&) = delete;
    ESAStatusEx& operator=(const ESAStatusEx&) = delete;

    // Parses the document, updates the state from it and gives it back with
    // the extended elements appended (0). A text that does not parse comes
    // back unchanged (-1).
    int Update(const std::wstring& xml, std::wstring& out);
    // The same on a parsed document's root element; always 0.
    int Update(UXMLNode& root);

    // The word as written to "mStatusEx".
    uint64_t GetStatusEx() const;

    // Kept for callers of the alert bits; they change nothing.
    void ClearOutdatedStatus(uint64_t) {}
    void ClearPendingAlertBit(uint64_t) {}
    void OverridePendingAlertBit(uint64_t) {}
    // Index of the lowest set bit; -1 for 0.
    static int bitToUnsignedInt(uint64_t value);

private:
    using DriveMap = std::map<int, TM::SlotUpdate2>;

    // The steps of an update; the caller holds mLock.
    void Initialize(UXMLNode& root);
    void ComputeStatusEx(UXMLNode& root);
    bool IsLunUsageOverLimit(UXMLNode& root);
    void AddStatusExXML(UXMLNode& root);
    void AddDriveInfo(UXMLNode& root, const char* name, const DriveMap& drives);

    std::wstring mESAID;
    std::wstring mName;
    bool mLunUsageModel = false;
    bool mAllLunsOverLimit = false;
    bool mExtendedSlots = false;
    uint32_t mStatusExLow = 0;
    uint32_t mStatusExHigh = 0;
    uint64_t mBayCapacity[TM::kMaxSlots] = {};
    TM::SlotUpdate2 mBays[TM::kMaxSlots];
    uint32_t mFirmwareFeatures = 0;
    uint64_t mFirmwareFeatureStates = 0;
    bool mPTEnabled = false;
    bool mPTUsable = false;
    mutable UThread::CriticalSection mLock;
    DriveMap mDrivesAdded;
    DriveMap mDrivesRemoved;
};
