#include "TransportManager/QVService/QSvcEmail.h"

#include "shared/StringConversions.h"

void QSvcEmail::setMessageText(const std::wstring& text) { mMessageText = ConvertLFsInString(text.c_str()); }
