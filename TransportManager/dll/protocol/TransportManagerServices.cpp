#include "TransportManager/dll/protocol/TransportManagerServices.h"

#include <atomic>

#include "shared/StringConversions.h"

namespace {
std::atomic<ESATransportManagerServices*> gServices{nullptr};
}

ESATransportManagerServices* ESATransportManagerServices::Get() { return gServices.load(); }

ESATransportManagerServices* ESATransportManagerServices::Set(ESATransportManagerServices* services)
{
    return gServices.exchange(services);
}

bool ESATransportManagerServices::addDeviceType(const std::wstring& xml, std::string& out)
{
    // Without the device registry there is nothing to tag the document with.
    out = toNarrowString(xml);
    return false;
}
