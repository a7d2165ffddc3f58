#include "TransportManager/dll/protocol/TransportManagerServices.h"

#include <atomic>

namespace {
std::atomic<ESATransportManagerServices*> gServices{nullptr};
}

ESATransportManagerServices* ESATransportManagerServices::Get() { return gServices.load(); }

ESATransportManagerServices* ESATransportManagerServices::Set(ESATransportManagerServices* services)
{
    return gServices.exchange(services);
}
