#pragma once
// The management-target login of a discovered SAN unit: when a SAN unit calls
// the service back, its discovery worker hands the unit's record to one of
// these, on a login thread of its own, and ProcessLogin logs the host's
// initiator into the unit's management target (CHAP user "management") at
// the record's first address, else its second, and records the portal that
// worked. A unit heard again within 90 seconds of the last processed call-back
// for its target is ignored, and so is one whose device is registered and
// connected; a session that already exists is logged out first, in case the
// unit's address changed. A failed login has no other consequence: the unit's
// next call-back tries again.
//
// The object does not own the record. The times of the processed call-backs
// are class-wide, one per management-target name, for the life of the
// process; discoveryCSMapCS guards them and nothing else.
//
// The management CHAP secret is a setting ("ManagementTargetSecret", default
// section) with the units' value as default; it is read when used and never
// traced.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"

class IScsiControl;
class PNPManagerInterface;

class IScsiMgmtLoginThread {
public:
    // A call-back for a target within this many seconds of the last one
    // processed for it is ignored.
    static constexpr time_t kRediscoverySeconds = 90;
    static constexpr const char* kManagementUserName = "management";
    static constexpr const wchar_t* kManagementSecretSetting = L"ManagementTargetSecret";

    struct Collaborators {
        // The initiator control; Instance() when null.
        IScsiControl* control = nullptr;
        // Seconds since the epoch.
        std::function<time_t()> clock;
        // Whether a registered device has the id and reports itself
        // connected; false when there is no registry.
        std::function<bool(const std::wstring& deviceID)> isDeviceConnected;
        // Records the portal at which the target was logged into, as the
        // record holds it.
        std::function<void(const std::wstring& targetName, const _NetAddress& portal)> addTargetPortal;
    };
    // The process's initiator control, the system clock, the registry's
    // lookup and its portal memory (not owned; null: no registry).
    static Collaborators DefaultCollaborators(PNPManagerInterface* registry = nullptr);

    IScsiMgmtLoginThread(_DiscoveryServerInfo* info, PNPManagerInterface* registry);
    // What the collaborators leave empty is taken from the defaults.
    IScsiMgmtLoginThread(_DiscoveryServerInfo* info, Collaborators collaborators);
    virtual ~IScsiMgmtLoginThread();
    IScsiMgmtLoginThread(const IScsiMgmtLoginThread&) = delete;
    IScsiMgmtLoginThread& operator=(const IScsiMgmtLoginThread&) = delete;

    // The management-target login of the record's unit.
    void ProcessLogin();
    // True when the initiator has a logged-in session to the target; its id
    // is then kept.
    bool SessionExists(const std::string& targetName);
    // Logs in at the record's first address, else its second; true on the
    // first success, whose portal is recorded.
    bool iSCSIAddAndLogin(_DiscoveryServerInfo* info);

    // The device id that a management-target name stands for: from after its
    // second-to-last "." on, as long as its last "." and what follows, plus
    // one; empty when the name has fewer than two ".".
    static std::wstring DeviceIDFromTargetName(const std::wstring& name);

private:
    _DiscoveryServerInfo* mInfo;
    uint32_t mSessionID = 0;
    Collaborators mCollaborators;
};
