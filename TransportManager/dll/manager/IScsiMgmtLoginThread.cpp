/*
 * Decides whether a call-back from a discovered SAN unit leads to a management-target login, and
 * performs it. ProcessLogin first checks a process-wide map that holds the time of the last
 * processed call-back for each target name. It then asks the isDeviceConnected collaborator about
 * the device id derived from the name. If SessionExists finds an initiator session, ProcessLogin
 * logs it out using the id SessionExists kept in mSessionID, and finally calls iSCSIAddAndLogin.
 * The clock, the device lookup and the portal recording come from Collaborators, and any left
 * empty fall back to DefaultCollaborators without a registry.
 */
#include "TransportManager/dll/manager/IScsiMgmtLoginThread.h"

#include <arpa/inet.h>

#include <chrono>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/manager/IScsiControl.h"
#include "TransportManager/dll/manager/PNPManagerInterface.h"
#include "shared/StringConversions.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/VendorConstants.h"

namespace {

// The time of the last processed call-back of each management target. Made
// at first use and never destroyed: login threads may run while the process
// winds down.
struct Discoveries {
    UThread::CriticalSection discoveryCSMapCS{"discoveryCSMapCS"};
    std::map<std::string, time_t> mDiscoveryCS;  // under discoveryCSMapCS
};

Discoveries& DiscoveryTimes()
{
    // A function-local static is initialised once even when several login threads make the first
    // call together, so all of them share one map and one lock.
    static Discoveries* discoveries = new Discoveries;
    return *discoveries;
}

}  // namespace

// The control stays null here; the constructor fills it with IScsiControl::Instance(). Both
// registry lambdas capture the pointer itself, so the registry must outlive whatever holds them.
IScsiMgmtLoginThread::Collaborators IScsiMgmtLoginThread::DefaultCollaborators(PNPManagerInterface* registry)
{
    Collaborators collaborators;
    collaborators.clock = [] {
        return static_cast<time_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    collaborators.isDeviceConnected = [registry](const std::wstring& deviceID) {
        PNPManagerInterface* manager = registry;
        if (!manager)
            return false;
        ESADevice* device = manager->getESADevice(deviceID);
        return device != nullptr && device->isConnected();
    };
    // The registry remembers portals in host order; a SAN unit's record
    // carries its address in network byte order.
    collaborators.addTargetPortal = [registry](const std::wstring& targetName, const _NetAddress& portal) {
        if (PNPManagerServices* manager = registry) {
            _NetAddress hostOrder = portal;
            // Only the address field is converted; the port is passed as the record holds it.
            hostOrder.mAddress = ntohl(portal.mAddress);
            manager->addTargetPortal(targetName, hostOrder);
        }
    };
    return collaborators;
}

IScsiMgmtLoginThread::IScsiMgmtLoginThread(_DiscoveryServerInfo* info, PNPManagerInterface* registry)
    : IScsiMgmtLoginThread(info, DefaultCollaborators(registry))
{
}

IScsiMgmtLoginThread::IScsiMgmtLoginThread(_DiscoveryServerInfo* info, Collaborators collaborators)
    : mInfo(info), mCollaborators(std::move(collaborators))
{
    // These defaults have no registry, so a missing isDeviceConnected answers false and every
    // discovery goes on, and a missing addTargetPortal records nothing.
    Collaborators defaults = DefaultCollaborators();
    if (!mCollaborators.control)
        mCollaborators.control = IScsiControl::Instance();
    if (!mCollaborators.clock)
        mCollaborators.clock = std::move(defaults.clock);
    if (!mCollaborators.isDeviceConnected)
        mCollaborators.isDeviceConnected = std::move(defaults.isDeviceConnected);
    if (!mCollaborators.addTargetPortal)
        mCollaborators.addTargetPortal = std::move(defaults.addTargetPortal);
}

IScsiMgmtLoginThread::~IScsiMgmtLoginThread() = default;

std::wstring IScsiMgmtLoginThread::DeviceIDFromTargetName(const std::wstring& name)
{
    // Worked example: for "a.b.c", last is 3 and previous is 1, so the result is substr(2, 5 - 3 +
    // 1), which is "b.c". A last of 0 is rejected before last - 1 is computed.
    const size_t last = name.rfind(L'.');
    if (last == std::wstring::npos || last == 0)
        return std::wstring();
    const size_t previous = name.rfind(L'.', last - 1);
    if (previous == std::wstring::npos)
        return std::wstring();
    return name.substr(previous + 1, name.size() - last + 1);
}

void IScsiMgmtLoginThread::ProcessLogin()
{
    if (!mInfo)
        return;
    const std::string name = mInfo->Name();
    {
        Discoveries& discoveries = DiscoveryTimes();
        UThread::Locker lock(discoveries.discoveryCSMapCS);
        UTrace::TraceSimple("IScsiMgmtLoginThread::ProcessLogin() - Processing login for %s", name.c_str());
        const time_t now = mCollaborators.clock();
        auto last = discoveries.mDiscoveryCS.find(name);
        // With kRediscoverySeconds at 90 and a stored time of 1000, a call-back at 1089 is ignored
        // and one at 1090 goes on.
        if (last != discoveries.mDiscoveryCS.end() && now - last->second < kRediscoverySeconds) {
            UTrace::TraceCritical("IScsiMgmtLoginThread::ProcessLogin() - We got a discovery less than a minute ago "
                                  "from %s...ignoring this one",
                                  name.c_str());
            return;
        }
        // The time is stored before the connected check and the login, so a call-back that stops
        // at either, or whose login fails, still starts a new 90-second window.
        discoveries.mDiscoveryCS[name] = now;
    }

    const std::wstring deviceID = DeviceIDFromTargetName(toWideString(name));
    // An empty id, from a name with fewer than two dots, skips the lookup rather than counting as
    // connected.
    if (!deviceID.empty() && mCollaborators.isDeviceConnected(deviceID)) {
        UTrace::TraceCritical(
            "IScsiMgmtLoginThread::ProcessLogin() - Device %s is already present and connected, ignore discovery",
            name.c_str());
        return;
    }

    // SessionExists must run first because it sets mSessionID for the Logout below. When that
    // logout is refused, no login is tried, and a later call-back outside the window tries again.
    if (SessionExists(name)) {
        UTrace::TraceCritical("IScsiMgmtLoginThread::ProcessLogin() - Device %s is already logged in. Logout and "
                              "back in; in case the IP changed",
                              name.c_str());
        if (!mCollaborators.control->Logout(mSessionID)) {
            UTrace::TraceError("IScsiMgmtLoginThread::ProcessLogin() - Logout failed");
            return;
        }
    }
    iSCSIAddAndLogin(mInfo);
}

bool IScsiMgmtLoginThread::SessionExists(const std::string& targetName)
{
    int status = 0;
    uint32_t sessionID = 0;
    // Only status 1 counts as a live session; otherwise mSessionID keeps whatever it held before.
    if (!mCollaborators.control->QuerySessionStatusByTargetName(targetName, status, sessionID) || status != 1)
        return false;
    mSessionID = sessionID;
    return true;
}

bool IScsiMgmtLoginThread::iSCSIAddAndLogin(_DiscoveryServerInfo* info)
{
    if (!info)
        return false;
    const std::string name = info->Name();
    StTraceFunction trace("IScsiMgmtLoginThread::iSCSIAddAndLogin(%s)", name.c_str());
    // The setting is read on every login, so a changed secret applies at the next one.
    const std::string secret = toNarrowString(TMPrefs::GetPrefWithDefault(
        TMPrefs::kDefaultPrefix, kManagementSecretSetting, toWideString(kManagementTargetSecret)));
    // address1 is tried first and the loop returns at the first success, so address2 is tried only
    // after address1 fails.
    for (const _NetAddress* portal : {&info->address1, &info->address2}) {
        uint32_t sessionID = 0;
        uint32_t connectionID = 0;
        // The address is passed as the record holds it; only the copy given to addTargetPortal is
        // converted to host order by the default collaborator.
        const TWXError result = mCollaborators.control->LoginTarget(portal->mAddress, portal->mPort, name,
                                                                    kManagementUserName, secret, sessionID,
                                                                    connectionID);
        if (!result.IsSuccess())
            continue;
        UTrace::TraceSimple("KAiDiscoveryThread::iSCSIAddAndLogin() - Logged into: 0x%x: %s", portal->mAddress,
                            name.c_str());
        mCollaborators.addTargetPortal(toWideString(name), *portal);
        return true;
    }
    // Both portals failed, so nothing is recorded.
    return false;
}
