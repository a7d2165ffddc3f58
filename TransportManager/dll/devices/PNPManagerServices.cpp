/*
 * Keeps the one process-wide PNPManagerServices pointer in an atomic; Set swaps in a new pointer
 * and returns the previous one.
 */
#include "TransportManager/dll/devices/PNPManagerServices.h"

#include <atomic>

namespace {
std::atomic<PNPManagerServices*> gServices{nullptr};
}

PNPManagerServices* PNPManagerServices::Get() { return gServices.load(); }

PNPManagerServices* PNPManagerServices::Set(PNPManagerServices* services) { return gServices.exchange(services); }
