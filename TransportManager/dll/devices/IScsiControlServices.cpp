/*
 * Keeps the process-wide control in an atomic pointer; Set installs a new one and returns the one
 * it replaced.
 */
#include "TransportManager/dll/devices/IScsiControlServices.h"

#include <atomic>

namespace {
std::atomic<IScsiControlServices*> gServices{nullptr};
}

IScsiControlServices* IScsiControlServices::Get() { return gServices.load(); }

IScsiControlServices* IScsiControlServices::Set(IScsiControlServices* services)
{
    return gServices.exchange(services);
}
