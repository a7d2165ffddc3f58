/*
 * Prepares text for mailing: line feeds become CR LF, and scrambled passwords go through the
 * narrow TMPrefs unscramblers and back to wide strings.
 */
#include "TransportManager/QVService/QSvcEmail.h"

#include "TMShared/tmprefs.h"
#include "shared/StringConversions.h"

void QSvcEmail::setMessageText(const std::wstring& text) { mMessageText = ConvertLFsInString(text.c_str()); }

std::wstring QSvcEmail::Unobscure(const std::wstring& scrambled)
{
    return toWideString(TMPrefs::Unobscure(toNarrowString(scrambled)));
}

std::wstring QSvcEmail::Unobscure2(const std::wstring& scrambled)
{
    return toWideString(TMPrefs::Unobscure2(toNarrowString(scrambled)));
}
