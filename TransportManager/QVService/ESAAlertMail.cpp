/*
 * Builds the mail of one alert bit from a copy of a history's state, so none of it needs the
 * history's locks. getAlertEmailForStatusAndLocale picks the language from the locale, then takes
 * a subject and the short message text, and sets the severity from the bit. The subject follows
 * the bit's severity, with overrides for bit 6 and for pending single-redundancy and SSD events.
 * The message text is chosen by bit number: drive bits append one block per drive, host lines
 * follow, and the long form wraps everything in a descriptor and a severity heading.
 */
#include "TransportManager/QVService/ESAAlertMail.h"

#include "TMShared/TMUtils.h"
#include "TransportManager/QVService/ESAAlertHistory.h"
#include "TransportManager/QVService/ESAAlertStrings.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

// Dual redundancy counts as on only when this bit is set in mFirmwareFeatures and bit 0 of
// mFirmwareFeatureStates is set as well.
constexpr uint32_t kDualRedundancyFeature = 0x4000;
// With this feature bit set, the subject and text of bit 6 depend on the redundancy counters and
// the pending relayout; without it, the failed-drive bit decides.
constexpr uint32_t kExtendedRedundancyReportingFeature = 0x200000;

// A bay whose status says its drive failed.
constexpr uint8_t kFailedStatusMask = 0x8F;
// Example: bay status 0x96 AND 0x8F gives 0x86, so the drive is failed; 0x06 gives 0x06, so it is
// not.
constexpr uint8_t kFailedStatus = 0x86;
// The disk type of the accelerator card.
constexpr uint32_t kAcceleratorCardType = 4;
// For an empty bay, the type and interface lookups return empty text, so DriveBlock leaves those
// lines out.
constexpr uint32_t kNoDiskType = TM::SlotUpdate2::kNoDrive;
// Drives of this many bytes and more get two decimals in the listing.
constexpr uint64_t kTwoDecimalsCapacity = uint64_t(1) << 40;
// The SAS make of an extended bay: 8 characters of vendor, 16 of product.
constexpr size_t kVendorIdLength = 8;
// A SAS make is split only when it is longer than 16 characters. A 24-character make gives
// characters 0–7 as vendor and 8–23 as product; a 17-character make gives a 9-character product.
constexpr size_t kProductIdLength = 16;

std::wstring Text(const AlertTextRow& row, EmailLanguages language) { return AlertText(row, language); }

// Widens the bit so that the argument matches the %llX conversion in the trace calls.
unsigned long long Hex(uint64_t bit) { return static_cast<unsigned long long>(bit); }

}  // namespace

// Both conditions must hold: the feature is present and its state bit 0 is set.
bool ESAAlertMail::IsDualRedundancyOn() const
{
    return (mFirmwareFeatures & kDualRedundancyFeature) && (mFirmwareFeatureStates & 1);
}

std::unique_ptr<QSvcEmail> ESAAlertMail::getAlertEmailForStatusAndLocale(const std::string& locale) const
{
    StTraceFunction trace("ESAAlertHistory::getAlertEmailForStatusAndLocale()");
    // No mail object is returned when the unit mails its own alerts, when there is no bit, or when
    // mail is off.
    if (mUnitAlertsOff || mBit == 0 || !mEmailEnabled)
        return nullptr;
    const EmailLanguages language = Utils::LanguageFromLocale(locale);
    std::wstring subject = getSubjectForStatusBitAndLanguage(language);
    // The short form is used. An empty text means there is nothing to say: bit 6 suppressed by
    // NoRedundancyText, or bit 4 with no failed drives. No mail is built then.
    std::wstring text = getMessageForStatusBitAndLanguage(language, false);
    if (text.empty())
        return nullptr;
    auto email = std::make_unique<QSvcEmail>();
    email->setSubject(subject);
    email->setMessageText(text);
    // Severity comes from the bit alone; the subject's warning overrides below do not change it.
    email->setSeverity(ESAAlertHistory::getSeverityForStatus(mBit));
    return email;
}

std::wstring ESAAlertMail::getSubjectForStatusBitAndLanguage(EmailLanguages language) const
{
    UTrace::TraceSimple("ESAAlertHistory::getSubjectForStatusBitAndLanguage status bit is 0x%llX.", Hex(mBit));
    const std::wstring critical = Text(kAlertString_EmailSubject_Critical, language);
    const std::wstring warning = Text(kAlertString_EmailSubject_Warning, language);
    const std::wstring notification = Text(kAlertString_EmailSubject_Notification, language);
    const std::wstring separator = L" -- ";

    // Bit 6 is critical unless extended reporting says the array is rebuilding or converting.
    // Example: extended reporting, dual redundancy on, relayout pending and mRelayoutCount 1 gives
    // a warning. Without extended reporting, bit 6 is always critical.
    if (mBit == ESAStatus::NoRedundancy) {
        // A unit that reports its redundancy in detail tells a rebuilding or
        // converting array from one that lost its protection.
        bool isWarning = false;
        if (mFirmwareFeatures & kExtendedRedundancyReportingFeature) {
            if (IsDualRedundancyOn())
                isWarning = IsPending(kStatusDDRUpdated) ||
                            (IsPending(ESAStatus::RelayoutInProgress) && (mDoubleDegradedCount || mRelayoutCount));
            else
                isWarning = IsPending(ESAStatus::RelayoutInProgress);
        }
        return (isWarning ? warning : critical) + separator + mName;
    }

    std::wstring subject;
    const AlertTextRow* title = nullptr;
    // Base subject word from the bit's severity. Critical and warning have their own words; every
    // other value reads as a notification.
    switch (ESAAlertHistory::getSeverityForStatus(mBit)) {
    case ESAAlertHistory::kSeverityCritical:
        subject = critical;
        break;
    case ESAAlertHistory::kSeverityWarning:
        subject = warning;
        break;
    default:
        subject = notification;
        break;
    }
    // Checked in order: bit 39 itself is a notification titled as a rebuild; otherwise a pending
    // bit 40 turns any subject into a warning with the conversion title; otherwise a pending bit
    // 41 makes it a warning under the device name.
    if (mBit == kStatusRelayoutComplete) {
        subject = notification;
        title = &kUIString_Rebuild;
    } else if (IsPending(kStatusSDRUpdated)) {
        // Everything the device says while it falls back to single
        // redundancy is seen in that light.
        subject = warning;
        title = &kUIString_ToSDR_Title;
    } else if (IsPending(kStatus3SSDRequired)) {
        subject = warning;
    }
    // A title is used only if its text has the @1 placeholder, which is filled with the device
    // name. Otherwise, and always for bit 41, the subject ends with the plain device name.
    if (title) {
        const std::wstring titleText = Text(*title, language);
        if (titleText.find(L"@1") != std::wstring::npos)
            return subject + separator + insertMovraName(titleText);
    }
    return subject + separator + mName;
}

std::wstring ESAAlertMail::getMessageForStatusBitAndLanguage(EmailLanguages language, bool longForm) const
{
    UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage status bit is 0x%llX.", Hex(mBit));
    uint32_t formatSeverity = ESAAlertHistory::getSeverityForStatus(mBit);
    std::wstring text;
    // Chooses by the number of the lowest set bit. A value of 0 gives -1 and falls to the default
    // text.
    switch (ESAAlertHistory::bitToUnsignedInt(mBit)) {
    case 1:
        text = Text(kStatusString_RedThresholdExceeded, language);
        break;
    case 2:
        text = Text(kStatusString_YellowThresholdExceeded, language);
        break;
    case 3:
        text = Text(kStatusString_NoDisks, language);
        break;
    case 4:
        text = FailedDriveText(language);
        break;
    case 5:
        text = Text(kStatusString_TooManyMissingDisks, language);
        break;
    case 6: {
        bool warningFormat = false;
        // warningFormat only changes the heading of the long form; the mail's severity stays that
        // of the bit.
        text = NoRedundancyText(language, warningFormat);
        if (warningFormat)
            formatSeverity = ESAAlertHistory::kSeverityWarning;
        break;
    }
    case 9:
        text = Text(kStatusString_RelayoutInProgress, language);
        break;
    case 11:
        text = Text(kStatusString_MismatchedDisks, language);
        break;
    case 12:
        text = Text(kStatusString_UnknownVersion, language);
        break;
    case 18:
        text = Text(kStatusString_IncompatibleDiskPack, language);
        break;
    case 20:
        text = Text(kAlertString_PowerSupply_Missing, language);
        break;
    case 21:
        text = Text(kAlertString_Fan_Partial_Failure, language);
        break;
    case 22:
        text = Text(kAlertString_Fan_Failure, language);
        break;
    case 23:
        text = Text(kAlertString_Fan_Missing, language);
        break;
    case 25:
        text = Text(kUIString_PTDDisabled, language);
        break;
    case 28:
        text = Text(kStatusString_UnknownStatus, language);
        break;
    case 32:
        text = Text(kStatusString_IncompatibleMovraOnMovraShare, language);
        break;
    case 33:
        // The drive list copied with bit 33 or 34 is listed after the help text.
        text = GetEmailRelatedMsgBody(Text(kHelpString_DriveAdded, language), language, mDrives);
        break;
    case 34:
        text = GetEmailRelatedMsgBody(Text(kHelpString_DriveRemoved, language), language, mDrives);
        break;
    case 35:
        UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case kStatusDDRUpdated - send "
                            "kStatusDDRUpdated");
        text = Text(kStatusString_NoRedundancy_DualDiskUpgrade, language);
        // The long form uses the warning heading for this event, whatever severity the bit maps
        // to.
        formatSeverity = ESAAlertHistory::kSeverityWarning;
        break;
    case 36:
        // @1 and @3 both receive the over-limit volume's name; @2 is filled with the fixed text
        // 95.
        text = FillPlaceholders(Text(kStatusString_VolumeUsageOverLimit, language),
                                {{L"@1", mOverLimitVolume}, {L"@2", L"95"}, {L"@3", mOverLimitVolume}});
        break;
    case 37:
        text = Text(kStatusString_VolumeUsageOverLimitAll, language);
        break;
    case 38:
        text = FillPlaceholders(Text(kAlertString_TargetLoginFailed, language), {{L"@1", mTargetName}});
        break;
    case 39:
        UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case kStatusRelayoutComplete - "
                            "send kStatusRelayoutComplete");
        text = insertMovraName(Text(kUIString_RelayoutCompleted, language));
        break;
    case 40:
        UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case kStatusSDRUpdated - send "
                            "kStatusSDRUpdated");
        text = insertMovraName(Text(kUIString_ConvertToSDR, language));
        break;
    case 41:
        UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case kStatus3SSDRequired");
        text = insertMovraName(Text(kUIString_3SSDRequired, language));
        break;
    default: {
        // A bit the texts do not know still reaches the user, in English.
        wchar_t line[64];
        // The buffer holds 64 wide characters. The longest result is the 23-character prefix, 16
        // hex digits and a period, 40 in all, so it fits.
        swprintf(line, sizeof line / sizeof line[0], L"Movra reported alert 0x%llX.", Hex(mBit));
        text = line;
        break;
    }
    }

    // The origin lines are added only to a non-empty text, and only when a host name or an address
    // is known. Each of the two lines is added on its own.
    if (!text.empty() && (!mHostName.empty() || !mHostIP.empty())) {
        text += L"\r\n\r\n";
        text += Text(kUIString_MessageFrom, language);
        if (!mHostName.empty())
            text += FillPlaceholders(Text(kUIString_HostName, language), {{L"@1", mHostName}});
        if (!mHostIP.empty())
            text += FillPlaceholders(Text(kUIString_HostIp, language), {{L"@1", mHostIP}});
    }
    // The short form ends here, without the descriptor or the severity heading.
    if (!longForm)
        return text;

    const AlertTextRow& descriptor =
        mIsShared ? kAlertString_EmailMessage_SharedMovraDescriptor : kAlertString_EmailMessage_MovraDescriptor;
    const AlertTextRow& format = formatSeverity == ESAAlertHistory::kSeverityCritical
                                     ? kAlertString_EmailMessageFormat_Critical
                                 : formatSeverity == ESAAlertHistory::kSeverityWarning
                                     ? kAlertString_EmailMessageFormat_Warning
                                     : kAlertString_EmailMessageFormat_Informational;
    // Long form: the descriptor (shared or not), the severity heading with the device name, a
    // blank line, then the text with its host lines.
    return Text(descriptor, language) + insertMovraName(Text(format, language)) + L"\n\n" + text;
}

std::wstring ESAAlertMail::NoRedundancyText(EmailLanguages language, bool& warningFormat) const
{
    // Reset first, so that every early return leaves the critical heading.
    warningFormat = false;
    const bool relayout = IsPending(ESAStatus::RelayoutInProgress);
    // Extended reporting with dual redundancy: a pending relayout gives the double-degraded text
    // if mDoubleDegradedCount is set, else the one-extra-drive text if mRelayoutCount is set, both
    // as warnings. Without a relayout, only a non-zero mDoubleDegradedCount yields the critical
    // text. Every other case yields empty text, so no mail is sent.
    if (mFirmwareFeatures & kExtendedRedundancyReportingFeature) {
        if (IsDualRedundancyOn()) {
            // The conversion to dual redundancy has its own mail.
            if (IsPending(kStatusDDRUpdated))
                return std::wstring();
            if (relayout) {
                if (mDoubleDegradedCount != 0) {
                    UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case "
                                        "ESAStatus::NoRedundancy - mDoubleDegradedCount > 0 - degraded with NO extra "
                                        "drive");
                    warningFormat = true;
                    return Text(kAlertString_DP_DWNED, language);
                }
                if (mRelayoutCount != 0) {
                    UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case "
                                        "ESAStatus::NoRedundancy - mRelayoutCount > 0 - degraded with one extra drive");
                    warningFormat = true;
                    return Text(kAlertString_DP_DWOED, language);
                }
                return std::wstring();
            }
            if (mDoubleDegradedCount != 0) {
                UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case ESAStatus::NoRedundancy "
                                    "- mDoubleDegradedCount > 0 can not protect hard drive failure");
                return Text(kStatusString_NoRedundancy, language);
            }
            return std::wstring();
        }
        // Single redundancy with extended reporting: a non-zero mRelayoutCount gives the warning
        // text during a relayout and the critical text otherwise. A zero count gives no text.
        if (relayout) {
            if (mRelayoutCount != 0) {
                UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case ESAStatus::NoRedundancy "
                                    "- mRelayoutCount > 0 - degraded with NO extra drive");
                warningFormat = true;
                return Text(kAlertString_DP_DWNED, language);
            }
            return std::wstring();
        }
        if (mRelayoutCount != 0) {
            UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case ESAStatus::NoRedundancy "
                                "mRelayoutCount > 0 - can not protect hard drive failure");
            return Text(kStatusString_NoRedundancy, language);
        }
        return std::wstring();
    }
    // A failed drive or a rebuild explains the lost redundancy already.
    if (IsPending(ESAStatus::BadDisk) || relayout)
        return std::wstring();
    UTrace::TraceSimple("ESAAlertHistory::getMessageForStatusBitAndLanguage() case ESAStatus::NoRedundancy - can not "
                        "protect hard drive failure");
    return Text(kStatusString_NoRedundancy, language);
}

std::wstring ESAAlertMail::FailedDriveText(EmailLanguages language) const
{
    // Each listed record is either the accelerator card (type 4) or a drive. Which of the two
    // kinds appear picks the text.
    bool drive = false;
    bool card = false;
    for (const auto& [position, record] : mDrives) {
        if (record.mDiskType == kAcceleratorCardType)
            card = true;
        else
            drive = true;
    }
    // An empty list gives empty text, and the caller then sends no mail.
    if (!drive && !card) {
        UTrace::TraceError(
            "ESAAlertHistory::getMessageForStatusBitAndLanguage - Reading ESAStatus::BadDisk but no failed disks found");
        return std::wstring();
    }
    // Both kinds give the combined text, only drives give the disk text, and only the card gives
    // the card text.
    const AlertTextRow& row = drive && card ? kStatusString_Bad_All : drive ? kStatusString_BadDisk
                                                                           : kStatusString_Bad_MSATA;
    return GetEmailRelatedMsgBody(Text(row, language), language, mDrives);
}

std::wstring ESAAlertMail::GetEmailRelatedMsgBody(const std::wstring& text, EmailLanguages language,
                                                  const DriveMap& drives) const
{
    // The text comes first, then a blank line, then one block per entry in the map's iteration
    // order, then a closing newline.
    std::wstring body = text + L"\n\n";
    for (const auto& [position, record] : drives)
        body += DriveBlock(position, record, language);
    return body + L"\n";
}

std::wstring ESAAlertMail::DriveBlock(int position, const TM::SlotUpdate2& record, EmailLanguages language) const
{
    std::wstring block;
    // The card's heading carries no number; a drive's heading shows its bay position.
    if (record.mDiskType == kAcceleratorCardType)
        block = L"===== " + Text(kUIString_AcceleratorCard, language) + L" =====\n";
    else
        block = L"======== " + Text(kUIString_Drive, language) + L" " + std::to_wstring(position) + L" ========\n";

    const std::wstring make = TM::TextOf(record.mMake);
    // On extended bays, SAS types 1 and 3 get vendor and product lines from fixed fields. A make
    // of 16 characters or fewer prints neither line.
    if (mHasExtendedSlots && (record.mDiskType == 1 || record.mDiskType == 3)) {
        // A SAS make spells the vendor and the product in fixed fields.
        if (make.size() > kProductIdLength) {
            block += Text(kUIString_VenderId, language) + make.substr(0, kVendorIdLength) + L"\n";
            block += Text(kUIString_ProductId, language) + make.substr(kVendorIdLength, kProductIdLength) + L"\n";
        }
    } else if (mHasExtendedSlots || !make.empty()) {
        block += Text(kUIString_ProductId, language) + make + L"\n";
    }

    const std::wstring serial = TM::TextOf(record.mSerial);
    if (!serial.empty())
        block += Text(kUIString_Serial, language) + serial + L"\n";

    // A drive is shown as bad only while the failed-drive bit is pending and its status matches
    // the failed pattern. Otherwise the health comes from its disk state.
    const bool failed =
        IsPending(ESAStatus::BadDisk) && (record.mStatus & kFailedStatusMask) == kFailedStatus;
    block += Text(kUIString_Health, language) +
             (failed ? Text(kUIString_BadDisk, language) : GetDiskState(record.mDiskState, language)) + L"\n";

    const uint64_t capacity = record.mPhysicalCapacity;
    if (capacity != 0) {
        const std::string capacityText =
            TMUtils::CapacityToString(capacity, capacity >= kTwoDecimalsCapacity ? 2 : 0, true);
        if (!capacityText.empty())
            block += Text(kUIString_Capacity, language) + toWideString(capacityText) + L"\n";
    }

    const std::wstring type = GetDriveType(record.mDiskType, language);
    if (!type.empty())
        block += Text(kUIString_DriveType, language) + type + L"\n";
    const std::wstring interface = GetDriveInterface(record.mDiskType, language);
    if (!interface.empty())
        block += Text(kUIString_DriveInterface, language) + interface + L"\n";
    return block;
}

std::wstring ESAAlertMail::insertMovraName(const std::wstring& text) const
{
    // Replaces the @1 placeholder with the device name from the copy.
    return FillPlaceholders(text, {{L"@1", mName}});
}

std::wstring ESAAlertMail::GetDiskState(uint32_t state, EmailLanguages language)
{
    // Only the low four bits count. For example, 0x13 reads as 3 (failed); values 4 to 15 are
    // unknown.
    switch (state & 0xF) {
    case 0:
        return Text(kUIString_DiskHealth_Good, language);
    case 1:
        return Text(kUIString_DiskHealth_Healed, language);
    case 2:
        return Text(kUIString_DiskHealth_Warning, language);
    case 3:
        return Text(kUIString_DiskHealth_Failed, language);
    default:
        UTrace::TraceError("TMUtils::GetDiskState the given state %d does not exist", static_cast<int>(state & 0xF));
        return Text(kUIString_Unknown, language);
    }
}

std::wstring ESAAlertMail::GetDriveType(uint32_t diskType, EmailLanguages language)
{
    switch (diskType) {
    // An empty bay gives empty text, so the caller omits the line.
    case kNoDiskType:
        UTrace::TraceCritical("ESAAlertHistory::GetDriveType disk type info is not provided by device");
        return std::wstring();
    case 0:
    // Types 0 and 1 are hard drives, and types 2 to 4 are solid-state, the card included.
    case 1:
        return Text(kUIString_DriveType_HDD, language);
    case 2:
    case 3:
    case 4:
        return Text(kUIString_DriveType_SSD, language);
    default:
        UTrace::TraceError("ESAAlertHistory::GetDriveType the given disk type %d does not exist",
                           static_cast<int>(diskType));
        return Text(kUIString_Unknown, language);
    }
}

std::wstring ESAAlertMail::GetDriveInterface(uint32_t diskType, EmailLanguages language)
{
    switch (diskType) {
    case kNoDiskType:
        UTrace::TraceCritical("ESAAlertHistory::GetDriveInterface disk type info is not provided by device");
        return std::wstring();
    // Even types 0 and 2 are SATA, odd types 1 and 3 are SAS, and type 4 is the card.
    case 0:
    case 2:
        return Text(kUIString_DriveInterface_SATA, language);
    case 1:
    case 3:
        return Text(kUIString_DriveInterface_SAS, language);
    case 4:
        // The card's own interface has one name in every language.
        return L"mSATA";
    default:
        UTrace::TraceError("ESAAlertHistory::GetDriveInterface the given disk type %d does not exist",
                           static_cast<int>(diskType));
        return Text(kUIString_Unknown, language);
    }
}
