/*
 * Passes a unit's status document through unchanged, converted from UTF-8 to wide text.
 */
#include "TransportManager/dll/devices/NASShareManagerServices.h"

#include "shared/StringConversions.h"

bool NASShareManagerServices::PassThrough(const std::string& xml, std::wstring& out)
{
    out = toWideString(xml);
    return true;
}
