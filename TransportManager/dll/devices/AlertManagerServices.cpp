/*
 * Keeps one process-wide AlertManagerServices pointer in an atomic; Set swaps it and answers the
 * previous one.
 */
#include "TransportManager/dll/devices/AlertManagerServices.h"

#include <atomic>

namespace {
std::atomic<AlertManagerServices*> gServices{nullptr};
}

AlertManagerServices* AlertManagerServices::Get() { return gServices.load(); }

AlertManagerServices* AlertManagerServices::Set(AlertManagerServices* services) { return gServices.exchange(services); }
