/*
 * Builds transfer options from the settings store each time it is called.
 */
#include "TMShared/TransferSettings.h"

#include "TMShared/tmprefs.h"
#include "shared/StringConversions.h"
#include "shared/Utils.h"

TransferOptions GetTransferOptions()
{
    TransferOptions options;
    // Trimmed, so a value of blanks alone means no extra file.
    options.extraCAFile = Utils::Trim(
        toNarrowString(TMPrefs::GetPrefWithDefault(TMPrefs::kDefaultPrefix, kTransferCAFileSetting, L"")));
    return options;
}
