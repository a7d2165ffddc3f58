/*
 * Backs the block LUN tests with a host they can script: FakeHost's services point at its own
 * disks and tools and its sleep only records, Volume and NetworkVolume build volume records, and
 * HostVolumeManager and ScriptedInitiator answer a context's volume and iSCSI calls. Both classes
 * install themselves in a DeviceContext when built and restore the entry they replaced when
 * destroyed, so objects sharing a context must be destroyed in the reverse order of their
 * construction.
 */
#include "blocklun_support.h"

#include <algorithm>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/HostVolumeQueries.h"
#include "shared/StringConversions.h"

namespace blocklun {

HostDiskServices FakeHost::Services()
{
    // The services hold pointers into this FakeHost and the sleep lambda captures this, so the
    // FakeHost must outlive every copy of them.
    HostDiskServices services;
    services.disks = &disks;
    services.tools = &tools;
    services.sleepMilliseconds = [this](unsigned milliseconds) { sleeps.push_back(milliseconds); };
    return services;
}

unsigned FakeHost::SleptSeconds() const
{
    unsigned total = 0;
    for (unsigned milliseconds : sleeps)
        total += milliseconds;
    // Whole seconds, truncated: waits of 400 and 700 milliseconds sum to 1100 and give 1.
    return total / 1000;
}

platform::HostVolume Volume(const std::string& device, const std::string& name, const std::string& mountPoint)
{
    platform::HostVolume volume;
    volume.device = device;
    volume.name = name;
    volume.fileSystem = "ext4";
    // With no mount point given it falls back to /media/ plus the device, so device sdb gives
    // /media/sdb.
    volume.mountPoint = mountPoint.empty() ? "/media/" + device : mountPoint;
    return volume;
}

platform::HostVolume NetworkVolume(const std::string& name)
{
    platform::HostVolume volume;
    volume.name = name;
    volume.fileSystem = "nfs4";
    volume.mountPoint = "/net/" + name;
    volume.network = true;
    return volume;
}

// mPrevious is declared after mContext, so the reference is bound before setRegistry runs; the
// value setRegistry returns is what the destructor puts back.
HostVolumeManager::HostVolumeManager(DeviceContext& context, platform::HostDisks& disks)
    : mDisks(disks), mContext(context), mPrevious(context.setRegistry(this))
{
}

HostVolumeManager::~HostVolumeManager() { mContext.setRegistry(mPrevious); }

int HostVolumeManager::GetFSMountedVolNum(ESABlockLUN* lun)
{
    return HostVolumeQueries::MountedVolumeCount(mDisks, toNarrowString(lun->getBSDName()));
}

std::vector<int> HostVolumeManager::GetFSVolumeRefNum(ESABlockLUN* lun, bool alsoLogicalVolumes)
{
    ++mListLookups;
    std::string logical = toNarrowString(lun->getLogicalVolumeBSDName());
    std::vector<int> references =
        HostVolumeQueries::VolumeReferences(mDisks, toNarrowString(lun->getBSDName()), alsoLogicalVolumes, logical);
    // The logical name goes in and is written back to the LUN afterwards, so any change
    // VolumeReferences makes to it reaches the LUN.
    lun->setLogicalVolumeBSDName(toWideString(logical));
    return references;
}

bool HostVolumeManager::getTargetPortal(const std::wstring& targetName, _NetAddress& portal)
{
    // Drops the last dot and what follows, so iqn.a.b looks up iqn.a; a name with no dot is looked
    // up whole, since rfind then gives npos.
    const auto found = mPortals.find(targetName.substr(0, targetName.rfind(L'.')));
    if (found == mPortals.end())
        return false;
    portal = found->second;
    return true;
}

uint8_t HostVolumeManager::getPartitionCount(const std::wstring&, const std::wstring& bsdName)
{
    // The device path is ignored; only the BSD name picks the disk.
    return HostVolumeQueries::PartitionCount(mDisks, toNarrowString(bsdName));
}

ScriptedInitiator::ScriptedInitiator(DeviceContext& context) : mContext(context), mPrevious(context.setIScsiControl(this)) {}

ScriptedInitiator::~ScriptedInitiator() { mContext.setIScsiControl(mPrevious); }

TWXError ScriptedInitiator::LoginTarget(uint32_t portalAddress, uint16_t portalPort, const std::string& targetName,
                                        const std::string& chapUser, const std::string& chapSecret,
                                        uint32_t& sessionID, uint32_t& connectionID)
{
    // Every attempt is logged first; a failing mLoginResult returns without setting either id or
    // advancing mNextSession.
    mLogins.push_back({portalAddress, portalPort, targetName, chapUser, chapSecret});
    if (!mLoginResult.IsSuccess())
        return mLoginResult;
    sessionID = mNextSession++;
    connectionID = 1;
    // Ids come from mNextSession in turn, and one target can hold several sessions.
    mSessions[targetName].push_back(sessionID);
    return mLoginResult;
}

bool ScriptedInitiator::QuerySessionStatusByTargetName(const std::string& targetName, int& status,
                                                       uint32_t& sessionID)
{
    const auto it = mSessions.find(targetName);
    // No sessions still answers true, with status 0 and sessionID left as it was; otherwise the
    // target's oldest session is reported.
    if (it == mSessions.end() || it->second.empty()) {
        status = 0;
        return true;
    }
    status = 1;
    sessionID = it->second.front();
    return true;
}

bool ScriptedInitiator::Logout(uint32_t sessionID, bool)
{
    mLogouts.push_back(sessionID);
    // A stubborn id is logged but stays in every list; any other id, even an unknown one, is
    // removed from all targets and the call succeeds.
    if (std::find(mStubborn.begin(), mStubborn.end(), sessionID) != mStubborn.end())
        return false;
    for (auto& [target, sessions] : mSessions)
        sessions.erase(std::remove(sessions.begin(), sessions.end(), sessionID), sessions.end());
    return true;
}

}  // namespace blocklun
