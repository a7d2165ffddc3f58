#pragma once
// The texts of alert mails in the seven e-mail languages. Each row holds one
// text per language, indexed by EmailLanguages; rows are constant and filled
// before any code runs, so every thread may read them freely. Placeholders
// "@1", "@2", "@3" stand for the values the mail builder puts in; "\r\n" and
// "\n" are the line ends the builder expects.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

#include "shared/i18nUtils.h"

inline constexpr size_t kEmailLanguageCount = 7;
using AlertTextRow = const wchar_t* const[kEmailLanguageCount];

// The row's text in the language; English for a language outside the rows.
inline const wchar_t* AlertText(const AlertTextRow& row, EmailLanguages language)
{
    const size_t index = static_cast<size_t>(language);
    return row[index < kEmailLanguageCount ? index : 0];
}

// The text with its first "@1" replaced by "%ls", ready for a printf-style
// function; unchanged when it has none.
std::wstring Replace_At1_By_PercentS(const std::wstring& text);

// The text with the first occurrence of each placeholder replaced by its
// value. Placeholders are looked for in the text only, never in a value put
// in, and values go in as they are: a value holding "%" or "@1" stays
// literal, and no value is ever cut.
std::wstring FillPlaceholders(const std::wstring& text,
                              std::initializer_list<std::pair<const wchar_t*, std::wstring>> values);

// Subjects, and the titles that follow " -- " in them.
extern AlertTextRow kAlertString_EmailSubject_Critical;
extern AlertTextRow kAlertString_EmailSubject_Warning;
extern AlertTextRow kAlertString_EmailSubject_Notification;
extern AlertTextRow kUIString_Rebuild;
extern AlertTextRow kUIString_ToSDR_Title;

// The opening of the long form of a body: descriptor, then format.
extern AlertTextRow kAlertString_EmailMessage_SharedMovraDescriptor;
extern AlertTextRow kAlertString_EmailMessage_MovraDescriptor;
extern AlertTextRow kAlertString_EmailMessageFormat_Critical;
extern AlertTextRow kAlertString_EmailMessageFormat_Warning;
extern AlertTextRow kAlertString_EmailMessageFormat_Informational;

// The texts of the alert bits.
extern AlertTextRow kStatusString_IncompatibleMovraOnMovraShare;
extern AlertTextRow kStatusString_BadDisk;
extern AlertTextRow kStatusString_Bad_MSATA;
extern AlertTextRow kStatusString_Bad_All;
extern AlertTextRow kStatusString_VolumeUsageOverLimit;
extern AlertTextRow kStatusString_VolumeUsageOverLimitAll;
extern AlertTextRow kStatusString_RedThresholdExceeded;
extern AlertTextRow kStatusString_NoRedundancy_DualDiskUpgrade;
extern AlertTextRow kUIString_ConvertToSDR;
extern AlertTextRow kUIString_RelayoutCompleted;
extern AlertTextRow kUIString_3SSDRequired;
extern AlertTextRow kAlertString_DP_DWOED;
extern AlertTextRow kAlertString_DP_DWNED;
extern AlertTextRow kStatusString_NoRedundancy;
extern AlertTextRow kStatusString_RelayoutInProgress;
extern AlertTextRow kStatusString_YellowThresholdExceeded;
extern AlertTextRow kStatusString_IncompatibleDiskPack;
extern AlertTextRow kStatusString_MismatchedDisks;
extern AlertTextRow kStatusString_UnknownVersion;
extern AlertTextRow kStatusString_TooManyMissingDisks;
extern AlertTextRow kStatusString_NoDisks;
extern AlertTextRow kStatusString_UnknownStatus;
extern AlertTextRow kAlertString_Fan_Failure;
extern AlertTextRow kAlertString_Fan_Missing;
extern AlertTextRow kUIString_PTDDisabled;
extern AlertTextRow kAlertString_Fan_Partial_Failure;
extern AlertTextRow kAlertString_PowerSupply_Missing;
extern AlertTextRow kHelpString_DriveRemoved;
extern AlertTextRow kHelpString_DriveAdded;
extern AlertTextRow kAlertString_TargetLoginFailed;

// The host block that ends a body.
extern AlertTextRow kUIString_MessageFrom;
extern AlertTextRow kUIString_HostName;
extern AlertTextRow kUIString_HostIp;

// The drive listing.
extern AlertTextRow kUIString_Drive;
extern AlertTextRow kUIString_AcceleratorCard;
extern AlertTextRow kUIString_VenderId;
extern AlertTextRow kUIString_ProductId;
extern AlertTextRow kUIString_Serial;
extern AlertTextRow kUIString_BadDisk;
extern AlertTextRow kUIString_Health;
extern AlertTextRow kUIString_Capacity;
extern AlertTextRow kUIString_DriveType;
extern AlertTextRow kUIString_DriveInterface;
extern AlertTextRow kUIString_DriveType_HDD;
extern AlertTextRow kUIString_DriveType_SSD;
extern AlertTextRow kUIString_Unknown;
extern AlertTextRow kUIString_DriveInterface_SATA;
extern AlertTextRow kUIString_DriveInterface_SAS;
extern AlertTextRow kUIString_DiskHealth_Good;
extern AlertTextRow kUIString_DiskHealth_Healed;
extern AlertTextRow kUIString_DiskHealth_Warning;
extern AlertTextRow kUIString_DiskHealth_Failed;
