#pragma once
// The device of one multi-port iSCSI array. The service manages such an
// array over its management link (ESAMgmtServer, a TCP connection to port
// 5001 that carries the array's SCSI protocol) rather than over a host SCSI
// path; the array's volumes reach the host only after the host logs into the
// array's iSCSI targets. The discovery worker logs in, hands the logged-in
// management object over (SetMgmtServer), which also starts the heartbeat
// on port 5003, and initialises the device, which then polls every period:
// the status pages through the page cache, the update record built from
// them, adjusted with what the host knows of the array's LUNs, and the
// update document whenever the record changed.
//
// The device asks to be removed (ShouldRemoveDevice) once the heartbeat has
// failed, the fourth poll in a row has failed, the management link could not
// be re-established, or a restart, shutdown or reset was accepted. Unlike the
// base rule, an array without host LUNs stays.
//
// Locks: the base's (ESADevice.h). The poll and every command run under the
// command lock; the management object and the page cache are used only
// there. The poll takes the LUN-map lock only to copy the map, the
// login-state lock only to set the LUNs' states (never while it asks the host
// anything), and the cached-update lock alone. The data-port lock guards the
// reachable data-port list and the time of its last probe; the address lock
// guards the base's address list. Flags that other threads read (connected,
// no connection, restart or shutdown) are atomic; the heartbeat thread only
// sets the disabled flag.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/EMPHeartbeatThread.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESAInfoCache.h"
#include "TransportManager/dll/devices/ESAMgmtServer.h"
#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"
#include "TransportManager/dll/protocol/esaprotocoloptions.h"

class ESAMPDevice : public ESADevice, public EMPHeartbeatDevice {
public:
    // The thread name is this followed by the ESA id.
    static constexpr const char* kThreadNamePrefix = "tESAMPDevice-";
    // "mConnectionType": the management address is also an iSCSI data port,
    // or it serves management only. Until the interfaces say otherwise the
    // array counts as management only, as the login treats it.
    static constexpr int32_t kConnectionTypeISCSI = 3;
    static constexpr int32_t kConnectionTypeManagement = 5;
    // An interface whose feature-supported word has both bits is a data port.
    static constexpr uint32_t kDataPortFeatures = 3;
    // Failed polls in a row after which the device gives its array up.
    static constexpr int32_t kMaxFailedPolls = 4;
    // Logins that one reconnect of the management link tries.
    static constexpr unsigned kReconnectAttempts = 3;
    // The host's used capacity goes to the array at most this often.
    static constexpr int64_t kUsedCapacitySeconds = 30;
    static constexpr uint16_t kHeartbeatPort = 5003;
    static constexpr unsigned kHeartbeatPeriodMilliseconds = 5000;
    // Firmware features that the poll follows.
    static constexpr uint32_t kFeatureSinglePartitionFormat = 0x20000;
    static constexpr uint32_t kFeatureSecondLUNList = 0x800000;
    // The partition format of a LUN row whose disk the host split into volumes.
    static constexpr uint32_t kSplitDiskPartitionFormat = 16;
    // Looks into the cached record for a LUN's target name, one second
    // apart: a LUN just created reaches the record with a later poll.
    static constexpr unsigned kTargetNameAttempts = 15;
    // A probe of the data ports is good (or bad) for this long (seconds).
    static constexpr int64_t kDataPortCacheSeconds = 60;
    // The time-out of one data port's probe (seconds).
    static constexpr int kProbeSeconds = 2;
    // Firmware that answers the echo on port 5003 is probed with it.
    static constexpr uint32_t kFeatureEchoProbe = 0x40000000;
    // The system operations of a shutdown, and the pause between them.
    static constexpr uint8_t kPowerOffOperation = 23;
    static constexpr uint8_t kStandbyOperation = 13;
    static constexpr unsigned kShutdownPauseMilliseconds = 500;
    // Logouts before a host LUN is deleted all the same, and their pause.
    static constexpr unsigned kDeleteLogoutAttempts = 6;
    static constexpr unsigned kDeleteLogoutWaitMilliseconds = 2000;
    // Logins before a format gives up, each followed by this pause.
    static constexpr unsigned kFormatLoginAttempts = 6;
    static constexpr unsigned kFormatLoginWaitMilliseconds = 2000;
    // Rounds of enumeration, pause and poll that wait for a LUN to format.
    static constexpr unsigned kSanityCheckRounds = 24;
    static constexpr unsigned kSanityCheckWaitMilliseconds = 5000;
    // Looks, one second apart, for the LUN to partition.
    static constexpr unsigned kPartitionLooks = 600;
    // Looks, one second apart, for the row of a single-initiator change.
    static constexpr unsigned kSingleInitiatorLooks = 120;
    // The page fields: a CHAP secret and the administrator's texts.
    static constexpr size_t kMaxCHAPSecretBytes = 16;
    static constexpr size_t kMaxAdminTextBytes = 80;
    // Arrays with this feature keep their dim level; the others have it
    // kept on the host, in the one value for every device.
    static constexpr uint32_t kFeatureDimLevel = 0x80000;
    static constexpr const wchar_t* kDimmingLevelKey = L"DimmingLevel";

    struct Collaborators {
        // The heartbeat's login and frame limits, and its period.
        EMPHeartbeatThread::Limits heartbeat;
        unsigned heartbeatPeriod = kHeartbeatPeriodMilliseconds;
    };

    // The record is used for the trace only; nothing of it is kept.
    explicit ESAMPDevice(const _NetServerInfoZarn* record);
    ESAMPDevice(const _NetServerInfoZarn* record, Collaborators collaborators);
    // Ends polling, then the heartbeat, then the management object.
    ~ESAMPDevice() override;

    // ------------------------------------------------------------ life cycle
    // Takes over a logged-in management object (owned from here on): serial
    // number and ESA id from it, the firmware page through its session, and
    // the heartbeat. 0; the firmware read's error, or 0 without a heartbeat,
    // when the page gives no feature table; 12 when the heartbeat cannot
    // start (the caller then deletes the device).
    TWXError SetMgmtServer(ESAMgmtServer* server);
    // State 1, the poll thread started (waiting for its start), state 3
    // whatever the start answered; the start's result.
    bool InitializeDevice();
    using ESADevice::InitializeDevice;
    // The array stopped beating: the device is disabled.
    void HeartbeatFailure() override;
    std::wstring HeartbeatDeviceID() const override { return mESAID; }
    // The no-connection, restart-or-shutdown or disabled flag.
    bool ShouldRemoveDevice() override;
    // Closes the session, stops the heartbeat, then the base's.
    bool TerminatePolling() override;
    // The management object's, then the base's.
    void CloseAllSessions() override;
    // Drops the LUNs whose registry key the enumeration did not find; the
    // keys that some LUN of the device holds are struck from the list.
    void RefreshESAManagers(std::vector<std::wstring>& registryKeys) override;
    bool IsAutoDiscovered() override { return true; }
    bool Start(unsigned milliseconds, const std::string& threadName, bool waitForInit) override
    {
        return ESADevice::Start(milliseconds, threadName, waitForInit);
    }

    // ------------------------------------------------------------ the poll
    // (ESAMPDevicePoll.cpp) One poll: the update document when the record
    // changed, else empty.
    std::wstring getESAUpdateXML() override;
    bool isConnected() override { return mConnected.load(); }
    // One poll's reads and the record; true when the array answered (or the
    // device has no session to ask through). changed tells whether the
    // cached record was replaced.
    bool doPoll(bool& changed);
    // The page schedule and the record built from it; the first failure
    // stops the reads and is the answer. Virtual so that tests can stand in
    // for the array's answers.
    virtual TWXError doPollESAUpdate(TM::ESAUpdate& update);

    // ------------------------------------------------------------ the array
    // The management object's current session; null without one.
    ESASession* getSession() override;
    ESAMgmtServer* getMgmtServer() const { return mMgmtServer.get(); }
    // The array keeps the host's used capacity per LUN itself.
    uint64_t getTotalOSUsedCapacity() override { return 0; }
    // The array's interfaces: count (at most 4) and records. 7 without a
    // session.
    TWXError getK3300NetworkConfig(uint32_t& count,
                                   TM::K3300NetworkInterfaceInfo (&interfaces)[ESAProtocol::ESAModePageK3300NetworkInterfaces::kMaxInterfaces]);
    // The array's interface addresses as dotted text, asked once per call
    // while none is known.
    TWXError GetIPAddresses(std::vector<std::wstring>& addresses) override;
    TWXError getDemoMode() { return TWXError(kTWXNotImplemented); }

    // ------------------------------------------------------------ iSCSI
    // (ESAMPDeviceLogins.cpp) Logins and logouts hold the command lock.
    // The host's login into the LUN's target, through a stored portal or a
    // data port: 0 (state 1, the login saved with its secret); 20 when the
    // LUN's target name does not reach the cached record; 23 when no data
    // port answers; else the initiator's error. The flag and text are not
    // used by arrays.
    TWXError iSCSILogin(uint16_t uniqueLUNID, const std::wstring& secret, bool flag, std::wstring& out) override;
    // The host's logout of the LUN's target (its volumes unmounted first):
    // the initiator's answer. A logout turns state 0 into 3; with the flag
    // the saved login goes whatever the logout gave.
    TWXError iSCSILogout(uint16_t uniqueLUNID, bool removeSaved);
    // Logs out of every LUN's target, from the last to the first, stopping
    // at the first error; the saved logins stay.
    TWXError iSCSILogoutAll();
    // The data ports to log in through: the management address when it is
    // one; else the first interface that answers a probe, kept (found or not)
    // for kDataPortCacheSeconds. False when there is none.
    bool IsSCSIConnectionAvailable(std::vector<uint32_t>& addresses);
    // eCmdMount: "MountID", "Password", "Path".
    TWXError Mount(TMCmd& cmd) override;
    // eCmdUnmount: the logout of "MountID" that also forgets the login.
    TWXError Unmount(TMCmd& cmd) override;
    // False while some LUN has initiators and is logged in.
    bool IsSafeToShutdown() override;
    // 14 when unforced and not safe; 1 without a session; else unmounts and
    // logs out (a failure stops it before the array is told) and restarts
    // the array, after which the device asks to be removed.
    TWXError restartESA(bool force) override;
    // Unmounts, logs out, powers off (23), waits, puts the array in standby
    // (13) and disables the device; 7 without a session. No safety check.
    TWXError shutdownESA();
    // Logs out (a failure is traced), formats the array and, once it took
    // that, forgets every saved login and has the device removed.
    bool Reset() override;

    // ------------------------------------------------------------ commands
    // (ESAMPDeviceCommands.cpp) A device that asks to be removed answers 1
    // to everything; every other command runs under the command lock, but
    // eCmdForceSingleInitiator, which waits for its LUN without it.
    TWXError processCommand(TMCmd& cmd, std::string& reply) override;
    // The array's next free unique LUN id in decimal; 2 without a session.
    TWXError GetNextUniqueLUNID(std::string& reply);
    // A LUN of "Size" bytes under the next unique id, which is the reply: 0
    // when the array took it, else 1 (2 without a session).
    TWXError CreateLUN(TMCmd& cmd, std::string& reply);
    // Deletes the LUN; a host LUN is logged out first (6 tries, then deleted
    // all the same). False when the LUN is unknown or the array refused.
    bool DeleteUniqueLUN(uint16_t uniqueLUNID);
    // Renames the host volume of "UniqueLUNID" to "Name": 0, else 1.
    TWXError RenameVolume(TMCmd& cmd);
    // Logs in when no login is saved, waits for the host LUN, and partitions
    // and formats its whole disk: 27 when it never appears, 19 when it has
    // partitions (logged out again when the format logged it in).
    TWXError FormatLUN(TMCmd& cmd);
    TWXError PreFormatSanityCheck(uint16_t uniqueLUNID);
    bool PartitionFormatUniqueLUN(uint16_t uniqueLUNID, const std::wstring& name, uint32_t formatType);
    // The CHAP secret ("Password", cut to 16 bytes) of "UniqueLUNID": 2 for
    // an unknown LUN or without a session.
    TWXError SetCHAP(TMCmd& cmd);
    TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) override;
    TWXError modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer) override;
    TWXError SetAdmin(TMCmd& cmd) override;
    TWXError GetAdmin(TMCmd& cmd, std::string& reply) override;
    TWXError SetDimming(TMCmd& cmd) override;
    TWXError GetDimming(TMCmd& cmd, std::string& reply) override;
    TWXError DeviceLogin(TMCmd& cmd) override;
    TWXError DeviceLogout() override;

    // ------------------------------------------------------------ configuration
    // (ESAMPDeviceConfig.cpp) "Config" with the "General" form (feature
    // states, spin-down delay, and "Dim" when it can be read) or, without
    // it, the "Network" form (the interfaces); 1 when "Params" asks for
    // neither.
    TWXError GetConfig(TMCmd& cmd, std::string& reply) override;
    // The document in the text of "Params" (9 when it is not XML): under its
    // root, "Config" with "General", "Network" and "Admin", or "Network" with
    // "NumInterface" records (2 above 4, nothing written). Fields not given
    // keep their values; when the current record cannot be read nothing is
    // written, the administrator included. A "Dim" goes as eCmdSetDimming.
    TWXError SetConfig(TMCmd& cmd, std::string& reply) override;
    // Writes count (at most 4) interface records; their names are the
    // array's own. 7 without a session.
    TWXError setK3300NetworkConfig(uint32_t count, const TM::K3300NetworkInterfaceInfo* interfaces);
    // An image (".qlf") as given, or the model's member of a package (".zip"
    // or ".qlz", nested ".qlz" too) sent to the array; every file unpacked on
    // the way is deleted. False without a member for the model.
    bool InstallFirmware(const std::wstring& path, std::wstring& installedPath) override;
    // The package member of the product id; empty for other models.
    static std::wstring FirmwareMemberName(unsigned productID);
    // No command reaches it: 1.
    TWXError GetKernelInterfaceInfo(std::string& reply);

    // ------------------------------------------------------------ state
    bool isNoConnection() const { return mNoConnection.load(); }
    bool isRestartOrShutdown() const { return mRestartOrShutdown.load(); }
    int32_t getFailedPollCount() const { return mFailedPolls; }
    bool hasHeartbeat() const { return mHeartbeat != nullptr; }
    const ESAProtocol::ESAFirmwareInfo& getFirmwareInfo() const { return mFirmwareInfo; }

protected:
    // The hardware documents trace as the array's own.
    const char* HardwareTraceClass() const override { return "ESAMPDevice"; }

private:
    // The array's part in the shared page sequence of a poll.
    class PollPolicy;
    // Waits (outside the command lock) for the LUN's row, then writes the
    // single-initiator page: 8 when the row never came, 7 without a session.
    TWXError ForceSingleInitiator(TMCmd& cmd);
    // "ExtraInitatorInfo" with "Initator<i>" holding "mHostName", "mHostIP".
    TWXError GetLunInitiatorExtraInfo(TMCmd& cmd, std::string& reply);
    // The administrator page with "Username" and "Password" (each cut to 80
    // bytes); with the flag the array checks them. 2 without a session.
    TWXError WriteAdmin(TMCmd& cmd, bool loginCheck);
    TWXError InsertRemoveDrive(bool insert, TMCmd& cmd, std::string& reply);
    // A system operation with data to the array; false without a session.
    bool sendCDB(uint8_t operation, uint8_t* data, uint16_t length);
    // The adjustments of a replaced cached record: what the host knows of
    // each LUN of the map, and its login state.
    void AdjustCachedUpdate();
    // The address list, copied under its lock.
    std::vector<std::wstring> IPAddresses();

    std::atomic<bool> mConnected{true};
    int64_t mUsedCapacityTime = 0;
    bool mUsedCapacityDue = false;
    std::atomic<bool> mNoConnection{false};
    std::atomic<bool> mRestartOrShutdown{false};
    bool mLoginsRestored = false;
    std::unique_ptr<ESAMgmtServer> mMgmtServer;
    std::vector<uint32_t> mDataPorts;
    int64_t mDataPortProbeTime = 0;
    ESAInfoCache mInfoCache;
    bool mInterfacesRead = false;
    std::unique_ptr<EMPHeartbeatThread> mHeartbeat;
    int32_t mFailedPolls = 0;
    UThread::CriticalSection mDataPortLock{nullptr};
    UThread::CriticalSection mAddressLock{nullptr};
    Collaborators mCollaborators;
};
