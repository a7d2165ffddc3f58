#pragma once
// Stand-ins for the block LUN tests: the host's disks and tools as fakes
// with a clock that only records, a plug-and-play manager that answers the
// host-volume questions from those disks, and an initiator whose sessions
// the test scripts.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/FormatMac.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "platform/FakeDiskTools.h"
#include "platform/FakeHostDisks.h"

namespace blocklun {

struct FakeHost {
    platform::FakeHostDisks disks;
    platform::FakeDiskTools tools;
    // Every wait asked for, in milliseconds.
    std::vector<unsigned> sleeps;

    HostDiskServices Services();
    unsigned SleptSeconds() const;
};

// A mounted local volume.
platform::HostVolume Volume(const std::string& device, const std::string& name, const std::string& mountPoint = "");
platform::HostVolume NetworkVolume(const std::string& name);

// In its context for life; answers the host-volume questions from the disks
// and counts how often the volume list was looked up.
class HostVolumeManager : public PNPManagerServices {
public:
    HostVolumeManager(DeviceContext& context, platform::HostDisks& disks);
    ~HostVolumeManager() override;

    bool IsExiting() override { return false; }
    bool RemoveESADevice(ESADevice*, bool) override { return false; }
    bool getIPAddressAndSubnetMask(const std::wstring&, uint32_t&, uint32_t&, uint16_t&) override { return false; }
    void setIPAddressAndSubnetMask(const std::wstring&, uint32_t, uint32_t, uint16_t) override {}
    void setDefaultIPAddressAndSubnetMask(const std::wstring&) override {}
    // The portal kept for the target's name without its last ".part".
    void addTargetPortal(const std::wstring&, const _NetAddress&) override {}
    bool getTargetPortal(const std::wstring& targetName, _NetAddress& portal) override;
    std::wstring getManagementLUNTargetID(const std::wstring&) override { return std::wstring(); }
    int GetFSMountedVolNum(ESABlockLUN* lun) override;
    std::vector<int> GetFSVolumeRefNum(ESABlockLUN* lun, bool alsoLogicalVolumes) override;
    uint8_t getPartitionCount(const std::wstring& devicePath, const std::wstring& bsdName) override;

    int mListLookups = 0;
    // Target portals (host order) by target name without its last ".part".
    std::map<std::wstring, _NetAddress> mPortals;

private:
    platform::HostDisks& mDisks;
    DeviceContext& mContext;
    PNPManagerServices* mPrevious;
};

// In its context for life. Each target holds a list of session ids; a logout
// of a session the test marked stubborn fails and leaves it.
class ScriptedInitiator : public IScsiControlServices {
public:
    struct Login {
        uint32_t address = 0;
        uint16_t port = 0;
        std::string target;
        std::string user;
        std::string secret;
    };

    explicit ScriptedInitiator(DeviceContext& context);
    ~ScriptedInitiator() override;

    TWXError LoginTarget(uint32_t portalAddress, uint16_t portalPort, const std::string& targetName,
                         const std::string& chapUser, const std::string& chapSecret, uint32_t& sessionID,
                         uint32_t& connectionID) override;
    bool QuerySessionStatusByTargetName(const std::string& targetName, int& status, uint32_t& sessionID) override;
    bool Logout(uint32_t sessionID, bool flag) override;
    bool Logout(const std::string&, const std::string&, bool) override { return false; }
    TWXError RefreshSessionStatus(const std::wstring&) override { return TWXError(kTWXSuccess); }

    TWXError mLoginResult = TWXError(kTWXSuccess);
    uint32_t mNextSession = 500;
    std::map<std::string, std::vector<uint32_t>> mSessions;
    std::vector<uint32_t> mStubborn;
    std::vector<Login> mLogins;
    std::vector<uint32_t> mLogouts;

private:
    DeviceContext& mContext;
    IScsiControlServices* mPrevious;
};

}  // namespace blocklun
