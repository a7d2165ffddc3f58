/*
 * Default bodies for the listener's optional calls. A listener that does not override the notice,
 * Sleep or Wake ignores them.
 */
#include "TransportManager/dll/manager/TransportManagerListener.h"

namespace TM {

TransportManagerListener::~TransportManagerListener() = default;

void TransportManagerListener::ESATMSpecificInfoSent(const std::wstring& id, const std::wstring& xml)
{
    (void)id;
    (void)xml;
}

void TransportManagerListener::Sleep() {}

void TransportManagerListener::Wake() {}

}  // namespace TM
