#pragma once
// The alert mail of one bit of one device. It holds what the mail texts read
// of the device's alert state, copied at one moment
// (ESAAlertHistory::GetAlertMail), and builds the subject, the body and the
// drive listing from that copy in any of the e-mail languages. Once taken it
// is a plain value that no other thread changes, so the mailer builds every
// recipient's mail of a tick from the same copy, each in the recipient's
// language, without holding any lock of the history.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "TMShared/ESAUpdate.h"
#include "TransportManager/QVService/QSvcEmail.h"
#include "shared/i18nUtils.h"

class ESAAlertMail {
public:
    using DriveMap = std::map<int, TM::SlotUpdate2>;

    uint64_t GetStatusBit() const { return mBit; }
    // The drives the mail lists: added (bit 33), removed (bit 34) or failed
    // (bit 4); empty for other bits.
    const DriveMap& GetDrives() const { return mDrives; }

    // The mail in the language of the locale ("de_DE", "zh-Hant", ...; empty
    // means English): subject, body with CR LF line ends, the bit's severity.
    // None when the unit mails its own alerts, when the service does not mail
    // for the device, for bit 0, and when the bit has nothing to say in the
    // state copied (no failed drive found for bit 4, the quiet cases of bit 6).
    std::unique_ptr<QSvcEmail> getAlertEmailForStatusAndLocale(const std::string& locale) const;
    // "<severity subject> -- <device name>", or a title naming the device
    // for a finished rebuild and while a change to single redundancy is
    // pending.
    std::wstring getSubjectForStatusBitAndLanguage(EmailLanguages language) const;
    // The bit's text followed by the host block; empty when the bit has
    // nothing to say. The long form opens with "Your Movra: "<name>" has
    // reported ..." and a blank line.
    std::wstring getMessageForStatusBitAndLanguage(EmailLanguages language, bool longForm = false) const;
    // The text, a blank line, then one block per drive in ascending bay
    // position (heading, identification, serial, health, capacity, type,
    // interface), then a line feed.
    std::wstring GetEmailRelatedMsgBody(const std::wstring& text, EmailLanguages language,
                                        const DriveMap& drives) const;
    // The text with its first "@1" replaced by the device name.
    std::wstring insertMovraName(const std::wstring& text) const;

    // The words of the drive listing. The disk type tells both the kind and
    // the interface: 0 SATA hard disk, 1 SAS hard disk, 2 SATA solid-state, 3
    // SAS solid-state, 4 the accelerator card (mSATA), 255 not reported
    // (empty words).
    static std::wstring GetDiskState(uint32_t state, EmailLanguages language);
    static std::wstring GetDriveType(uint32_t diskType, EmailLanguages language);
    static std::wstring GetDriveInterface(uint32_t diskType, EmailLanguages language);

private:
    friend class ESAAlertHistory;
    ESAAlertMail() = default;

    bool IsPending(uint64_t bit) const { return (mPendingStatus & bit) != 0; }
    bool IsDualRedundancyOn() const;
    // The text of bit 6; warningFormat is set for the degraded texts.
    std::wstring NoRedundancyText(EmailLanguages language, bool& warningFormat) const;
    std::wstring FailedDriveText(EmailLanguages language) const;
    std::wstring DriveBlock(int position, const TM::SlotUpdate2& record, EmailLanguages language) const;

    uint64_t mBit = 0;
    std::wstring mName;
    std::wstring mTargetName;
    std::wstring mOverLimitVolume;
    std::wstring mHostName;
    std::wstring mHostIP;
    bool mIsShared = false;
    bool mHasExtendedSlots = false;
    bool mEmailEnabled = true;
    bool mUnitAlertsOff = false;
    uint64_t mPendingStatus = 0;
    uint32_t mFirmwareFeatures = 0;
    uint64_t mFirmwareFeatureStates = 0;
    uint32_t mDoubleDegradedCount = 0;
    uint32_t mRelayoutCount = 0;
    DriveMap mDrives;
};
