#include "TransportManager/dll/devices/NASShareManagerServices.h"

#include <atomic>

#include "shared/StringConversions.h"

namespace {
std::atomic<NASShareManagerServices*> gServices{nullptr};
std::atomic<NASStoredLogins*> gLogins{nullptr};
}  // namespace

NASShareManagerServices* NASShareManagerServices::Get() { return gServices.load(); }

NASShareManagerServices* NASShareManagerServices::Set(NASShareManagerServices* services)
{
    return gServices.exchange(services);
}

bool NASShareManagerServices::PassThrough(const std::string& xml, std::wstring& out)
{
    out = toWideString(xml);
    return true;
}

NASStoredLogins* NASStoredLogins::Get() { return gLogins.load(); }

NASStoredLogins* NASStoredLogins::Set(NASStoredLogins* logins) { return gLogins.exchange(logins); }
