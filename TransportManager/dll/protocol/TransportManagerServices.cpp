#include "TransportManager/dll/protocol/TransportManagerServices.h"

#include "shared/StringConversions.h"

bool ESATransportManagerServices::addDeviceType(const std::wstring& xml, std::string& out)
{
    // Without the device registry there is nothing to tag the document with.
    out = toNarrowString(xml);
    return false;
}
