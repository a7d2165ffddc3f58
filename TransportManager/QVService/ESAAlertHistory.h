#pragma once
// The alert state of one device. The alert manager hands it every status
// document ("ESATMUpdate") of its device; the history turns the status flags,
// the drive bays, the redundancy mode and the volume usage into pending alert
// bits, remembers when each bit was last mailed, and tells the mailer which bit
// is due next. A condition that stays is mailed again 12 hours after its last
// mail; drive changes, redundancy changes and the end of a relayout are events
// mailed once. The one-shot form carries a single alert (a failed login to an
// iSCSI target), ignores documents and is dropped after its mail.
//
// Documents arrive on device poll threads while the mailer thread takes bits
// and builds mail texts, so two locks of the history's own keep them apart:
//   mStateLock  every field that Update writes except the drive maps: the
//               pending bits, the mail times, names, flags, counters, feature
//               words and drive records. Update, getStatusBit,
//               ClearPendingAlertBit and OverridePendingAlertBit each hold it
//               for their whole step, so that no change of one is lost to the
//               other. It is never held across a wait.
//   mLock       the three drive maps (added, removed, failed drives). No other
//               lock is taken while it is held; Update takes it while holding
//               mStateLock, never the other way round.
// The readers below each take a copy under the lock they need.
//
// Mails are built from a copy too: GetAlertMail takes, under mStateLock and
// then mLock, what the texts of one bit read (the drive lists of bits 4, 33
// and 34 leave the history with it), and the mailer builds each recipient's
// mail from that copy without holding either lock. Once per tick the mailer
// then withdraws the bit with WithdrawOneTimeEvent; for bit 40 that waits for
// the poll thread's new protected capacity, holding no lock while it sleeps.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/ESAUpdate.h"
#include "TransportManager/QVService/ESAAlertMail.h"
#include "TransportManager/QVService/QSvcEmail.h"
#include "shared/UThread.h"
#include "shared/UXMLDocument.h"

// Status bits that the device reports in the low word of "mStatus".
namespace ESAStatus {
inline constexpr uint64_t RedThresholdExceeded = 0x2;
inline constexpr uint64_t YellowThresholdExceeded = 0x4;
inline constexpr uint64_t NoDisks = 0x8;
// A drive or the accelerator card failed.
inline constexpr uint64_t BadDisk = 0x10;
inline constexpr uint64_t TooManyMissingDisks = 0x20;
inline constexpr uint64_t NoRedundancy = 0x40;
// Data protection (relayout) in progress.
inline constexpr uint64_t RelayoutInProgress = 0x200;
inline constexpr uint64_t MismatchedDisks = 0x800;
inline constexpr uint64_t UnknownVersion = 0x1000;
inline constexpr uint64_t IncompatibleDiskPack = 0x40000;
inline constexpr uint64_t PowerSupplyMissing = 0x100000;
inline constexpr uint64_t FanPartialFailure = 0x200000;
inline constexpr uint64_t FanFailure = 0x400000;
inline constexpr uint64_t FanMissing = 0x800000;
inline constexpr uint64_t TransactionalTierDisabled = 0x2000000;
inline constexpr uint64_t UnknownStatus = 0x10000000;
}  // namespace ESAStatus

// Alert bits of the high word: raised by the history itself or by the device.
inline constexpr uint64_t kStatusIncompatibleOnAdapter = uint64_t(1) << 32;
inline constexpr uint64_t kStatusDrivesAdded = uint64_t(1) << 33;
inline constexpr uint64_t kStatusDrivesRemoved = uint64_t(1) << 34;
inline constexpr uint64_t kStatusDDRUpdated = uint64_t(1) << 35;
inline constexpr uint64_t kStatusVolumeOverLimit = uint64_t(1) << 36;
inline constexpr uint64_t kStatusAllVolumesOverLimit = uint64_t(1) << 37;
inline constexpr uint64_t kStatusTargetLoginFailed = uint64_t(1) << 38;
inline constexpr uint64_t kStatusRelayoutComplete = uint64_t(1) << 39;
inline constexpr uint64_t kStatusSDRUpdated = uint64_t(1) << 40;
inline constexpr uint64_t kStatus3SSDRequired = uint64_t(1) << 41;

// One alert taken from a history: the device, the bit and its severity.
struct ESAAlert {
    ESAAlert(const std::wstring& id, uint64_t bit, uint32_t severity)
        : mESAID(id), mStatusBit(bit), mSeverity(severity)
    {
    }
    ESAAlert(const ESAAlert& other) = default;
    ESAAlert& operator=(const ESAAlert& other) = default;

    std::wstring mESAID;
    uint64_t mStatusBit = 0;
    uint32_t mSeverity = 0;
};

class ESAAlertHistory {
public:
    // Seconds since the epoch; an empty clock reads the system time.
    using Clock = std::function<time_t()>;
    // Sleeps that many milliseconds; false when the process is stopping. An
    // empty one is UThread::SafeSleep.
    using Sleep = std::function<bool(unsigned milliseconds)>;
    using DriveMap = ESAAlertMail::DriveMap;

    // Bits 0 to 41 can be mailed.
    static constexpr int kAlertBitCount = 42;
    // A condition still reported is mailed again after this long.
    static constexpr time_t kRemailSeconds = 43200;
    // Severities.
    static constexpr uint32_t kSeverityCritical = 0;
    static constexpr uint32_t kSeverityWarning = 1;
    static constexpr uint32_t kSeverityInformational = 2;

    // From the root element of a device's first status document; the manager
    // applies the same document with Update right after.
    explicit ESAAlertHistory(const UXMLNode& root, Clock clock = {}, Sleep sleep = {});
    // The one-shot form: one failed login to the named target of the device
    // the record describes.
    ESAAlertHistory(const TM::ESAUpdate& update, const std::wstring& targetName, Clock clock = {},
                    Sleep sleep = {});
    ~ESAAlertHistory();
    ESAAlertHistory(const ESAAlertHistory&) = delete;
    ESAAlertHistory& operator=(const ESAAlertHistory&) = delete;

    // Applies one status document; 0.
    int Update(const UXMLNode& root);
    // Applies the document, then takes every due bit and appends one alert
    // per bit; 0.
    int Update(const UXMLNode& root, std::vector<std::unique_ptr<ESAAlert>>& alerts);

    // The lowest pending bit that has not been mailed since it was armed; 0
    // when none is, or when the unit mails its own alerts. Changes nothing.
    uint64_t peekStatusBit() const;
    // The same bit, taken: the drive and relayout events leave the pending
    // set, any other bit stays pending and counts as mailed now. 0 when the
    // unit mails its own alerts (the bit is taken all the same).
    uint64_t getStatusBit();
    // The bit leaves the pending set and counts as never mailed.
    void ClearPendingAlertBit(uint64_t bit);
    // The bit counts as mailed now; the pending set stays as it is.
    void OverridePendingAlertBit(uint64_t bit);

    // What the mail of the bit is built from, copied now. The drive lists
    // of bits 33 (added), 34 (removed) and 4 (failed: the bays whose status
    // AND 0x8F is 0x86) go with it and are empty in the history afterwards.
    ESAAlertMail GetAlertMail(uint64_t bit);
    // Withdraws a one-time event once its mail was built, once per tick:
    // bits 35, 39 and 41 leave the pending set and count as never mailed.
    // Bit 40 first waits, 500 ms at a time and at most 6 times, for the
    // protected capacity to move from its dual-redundancy value (the
    // conversion to single redundancy is then complete). Other bits stay.
    void WithdrawOneTimeEvent(uint64_t bit);

    // Mail texts built from a copy taken now (see ESAAlertMail). Neither
    // withdraws anything; the message takes the bit's drive list with it.
    std::unique_ptr<QSvcEmail> getAlertEmailForStatusAndLocale(uint64_t bit, const std::string& locale);
    std::wstring getSubjectForStatusBitAndLanguage(uint64_t bit, EmailLanguages language);
    std::wstring getMessageForStatusBitAndLanguage(uint64_t bit, EmailLanguages language, bool longForm = false);
    std::wstring GetEmailRelatedMsgBody(const std::wstring& text, EmailLanguages language, const DriveMap& drives);
    std::wstring insertMovraName(const std::wstring& text);
    static std::wstring GetDiskState(uint32_t state, EmailLanguages language)
    {
        return ESAAlertMail::GetDiskState(state, language);
    }
    static std::wstring GetDriveType(uint32_t diskType, EmailLanguages language)
    {
        return ESAAlertMail::GetDriveType(diskType, language);
    }
    static std::wstring GetDriveInterface(uint32_t diskType, EmailLanguages language)
    {
        return ESAAlertMail::GetDriveInterface(diskType, language);
    }

    // The number of the lowest set bit; -1 for 0.
    static int bitToUnsignedInt(uint64_t bit);
    // 0 critical, 1 warning, 2 informational.
    static uint32_t getSeverityForStatus(uint64_t bit);

    // Fixed at construction.
    bool IsOneShot() const { return mOneShot; }
    const std::wstring& GetESAID() const { return mESAID; }
    const std::wstring& GetTargetName() const { return mTargetName; }

    // Readers of what documents change (copies taken under the locks).
    std::wstring GetName() const;
    uint64_t GetPendingStatus() const;
    // The time bit number n was last mailed; 0 when it was not since it was
    // armed (and for numbers outside 0 to 41).
    time_t GetLastSent(int bitNumber) const;
    std::wstring GetOverLimitVolume() const;
    bool IsEmailEnabled() const;
    bool AreUnitAlertsOff() const;
    DriveMap GetAddedDrives() const;
    DriveMap GetRemovedDrives() const;

private:
    // Both forms start from here: no texts, nothing pending, every bay empty.
    ESAAlertHistory(Clock clock, Sleep sleep);
    time_t Now() const;
    // The state the texts read; with takeDrives the bit's drive list goes
    // with it.
    ESAAlertMail CopyMailState(uint64_t bit, bool takeDrives);

    // Steps of Update; the caller holds mStateLock.
    void UpdateSlots(const UXMLNode& root, uint64_t& status, int& solidState, int& otherDrives);
    void ClearOutdatedStatus(uint64_t status);
    bool IsLunUsageOverLimit(const UXMLNode& root);
    bool IsDualRedundancy() const;
    void ClearBit(int bitNumber);
    uint64_t FindDueBit() const;

    Clock mClock;
    Sleep mSleep;

    std::wstring mESAID;
    std::wstring mName;
    std::wstring mTargetName;
    std::wstring mOverLimitVolume;
    bool mIsShared = false;
    bool mCheckVolumeUsage = false;
    bool mAllVolumesOverLimit = false;
    bool mHasExtendedSlots = false;
    uint64_t mPendingStatus = 0;
    bool mOneShot = false;
    bool mEmailEnabled = true;
    bool mUnitAlertsOff = false;
    // Seconds since the epoch; 0: not mailed since armed.
    time_t mLastSent[kAlertBitCount] = {};
    uint64_t mSlotCapacity[TM::kMaxSlots] = {};
    TM::SlotUpdate2 mSlots[TM::kMaxSlots];
    uint32_t mFirmwareFeatures = 0;
    uint32_t mExtendedFeatures = 0;
    uint64_t mFirmwareFeatureStates = 0;
    uint32_t mDoubleDegradedCount = 0;
    uint32_t mRelayoutCount = 0;
    uint64_t mTotalCapacityProtected = 0;
    uint64_t mProtectedCapacityAtDual = 0;
    bool mHasPTCapacity = false;
    mutable UThread::CriticalSection mLock;
    DriveMap mAddedDrives;
    DriveMap mRemovedDrives;
    DriveMap mFailedDrives;
    bool mSSDRuleUnmet = false;
    std::wstring mHostName;
    std::wstring mHostIP;

    mutable UThread::CriticalSection mStateLock;
};
