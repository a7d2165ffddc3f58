#pragma once
// Stand-ins for the device tests: LUNs and a device kind whose answers the
// test sets and whose calls it reads back, a clock the test moves, and
// recording forms of the transport manager and the initiator control.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/AlertManagerServices.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
#include "TransportManager/dll/devices/PNPManagerServices.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"

namespace devicetest {

// What happened to the LUNs of a test, by LUN id. Declared before the device
// so that it outlives the LUNs.
struct LUNLog {
    std::vector<std::wstring> closed;
    std::vector<std::wstring> deleted;
    std::vector<std::wstring> unmounted;
};

class FakeLUN : public ESALUN {
public:
    FakeLUN(const std::wstring& id, LUNLog* log, const std::wstring& registryKey = std::wstring(),
            const std::wstring& devicePath = L"/dev/fake");
    ~FakeLUN() override;
    std::wstring getLUNID() override { return mID; }
    void Close() override;

private:
    std::wstring mID;
    LUNLog* mLog;
};

class FakeBlockLUN : public ESABlockLUN {
public:
    FakeBlockLUN(const std::wstring& id, uint16_t uniqueLUNID, uint8_t lunNumber, LUNLog* log,
                 std::unique_ptr<ESASCSISession> session = nullptr, const std::wstring& registryKey = std::wstring());
    ~FakeBlockLUN() override;
    std::wstring getLUNID() override { return mID; }
    void Close() override;
    uint64_t getOSUsedCapacity() override;
    bool unmountVolumes(std::wstring& failedName) override;
    uint8_t getPartitionCount() override { return mPartitions; }

    // What the host answers.
    uint64_t mUsed = 0;
    bool mUsedKnown = true;
    bool mUnmounts = true;
    uint8_t mPartitions = 0;

private:
    std::wstring mID;
    LUNLog* mLog;
};

// A kind that answers its poll with a set document. Its own command
// handlers record their calls and answer what the test sets; its pass-
// through and mode sense go to the unit through the SCSI session, as the
// block device's do.
class FakeDevice : public ESADevice {
public:
    explicit FakeDevice(const std::wstring& serial = L"DX0000000200001");
    ~FakeDevice() override;

    std::wstring getESAUpdateXML() override;
    bool isConnected() override { return mConnected.load(); }
    // Counts the clock settings of the poll; sets the unit's clock only with
    // mRealClock.
    bool setESATime() override;
    using ESADevice::setESATime;
    TWXError ForceUpdate(EForceUpdateFlags flags) override;
    TWXError processCommand(TMCmd& cmd, std::string& reply) override;

    // The kind's handlers: each records its name (and the command record)
    // and answers mKindResult or mKindAnswer; those with a reply write their
    // name and " reply".
    TWXError restartESA(bool force) override;
    bool InstallFirmware(const std::wstring& path, std::wstring& installedPath) override;
    TWXError runEsaCommand(uint16_t length, const uint8_t* command, Buffer& reply) override;
    TWXError modeSense(uint8_t page, uint8_t subpage, uint16_t& length, uint8_t* buffer) override;
    TWXError SetAdmin(TMCmd& cmd) override;
    TWXError GetAdmin(TMCmd& cmd, std::string& reply) override;
    TWXError SetDimming(TMCmd& cmd) override;
    TWXError GetDimming(TMCmd& cmd, std::string& reply) override;
    TWXError DeviceLogin(TMCmd& cmd) override;
    TWXError DeviceLogout() override;
    TWXError Mount(TMCmd& cmd) override;
    TWXError Unmount(TMCmd& cmd) override;
    // GetConfig answers mConfigReply with mGetConfigResult; SetConfig answers
    // mSetConfigResult.
    TWXError GetConfig(TMCmd& cmd, std::string& reply) override;
    TWXError SetConfig(TMCmd& cmd, std::string& reply) override;
    bool IsSafeToShutdown() override { return true; }
    bool Reset() override;
    bool IsAutoDiscovered() override { return false; }
    // Logs in as mLoginResults says (failure for an id it does not name); a
    // login that works records its session (ids from 500 up) and state 1.
    TWXError iSCSILogin(uint16_t uniqueLUNID, const std::wstring& secret, bool flag, std::wstring& out) override;

    std::vector<int> Commands();
    std::vector<std::string> KindCalls();
    // The records that the handlers were given, serialised.
    std::vector<std::string> KindRecords();
    ESAProtocol::ESAFirmwareInfo& FirmwarePage() { return mFirmwareInfo; }
    std::map<uint16_t, iSCSISessionInfo> SessionMap();
    void AddSession(uint16_t uniqueLUNID, uint32_t sessionID, const std::wstring& secret);
    std::map<uint16_t, ESATargetLoginState::ESALoginState> LoginStates();
    void SetLoadingLogins(bool loading) { mLoginStates.SetLoading(loading); }
    void SetPeriod(unsigned milliseconds) { mESADeviceThread.SetTimeout(milliseconds); }
    bool PollThreadRunning() const { return mESADeviceThread.IsRunning(); }
    void SetPollStamp(uint32_t stamp) { mPollStamp.store(stamp); }
    void SetFirmwareInstalling(bool installing) { mFirmware.SetInstalling(installing); }
    void SetSerialNumber(const std::wstring& serial) { setSerialNumber(serial); }
    void SetESAID(const std::wstring& id) { mESAID = id; }
    void SetCachedUpdate(const TM::ESAUpdate& update);
    void SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state);

    // Set before polling starts.
    std::wstring mXML;
    std::atomic<bool> mConnected{false};
    // What the device was asked.
    std::atomic<int> mPolls{0};
    std::atomic<int> mClockSets{0};
    std::atomic<int> mForcedUpdates{0};
    std::atomic<bool> mRealClock{false};

    // What the kind's handlers answer.
    TWXError mKindResult{kTWXSuccess};
    bool mKindAnswer = true;
    std::wstring mInstalledPath;
    std::string mConfigReply;
    TWXError mGetConfigResult{kTWXSuccess};
    TWXError mSetConfigResult{kTWXSuccess};
    std::map<uint16_t, TWXError> mLoginResults;
    // The logins asked for: unique LUN id and secret.
    std::vector<std::pair<uint16_t, std::wstring>> mLogins;

private:
    void RecordKindCall(const std::string& name, const TMCmd* cmd = nullptr);

    std::mutex mMutex;
    std::vector<int> mCommands;
    std::vector<std::string> mKindCalls;
    std::vector<std::string> mKindRecords;
    uint32_t mNextSessionID = 500;
};

// A clock the test moves, and the waits it was asked for.
struct FakeTiming {
    std::atomic<uint32_t> now{1000000};
    std::vector<unsigned> sleeps;
    ESADevice::Timing Timing();
};

struct InfoEvent {
    std::wstring esaID;
    std::wstring xml;
    bool force = false;
};

// In its context for life; records every status event.
class RecordingManager : public ESATransportManagerServices {
public:
    explicit RecordingManager(DeviceContext& context);
    ~RecordingManager() override;
    void fireESASpecificEvent(const std::wstring&, const std::wstring&) override {}
    void fireESAStatusDocument(const std::wstring& esaID, const TM::StatusDocument& document, bool force) override;
    void fireESARemovalEvent(const std::wstring& esaID) override;
    size_t getListenerCount() override { return mListenerCount.load(); }
    std::vector<InfoEvent> Events();
    std::vector<std::wstring> Removals();

    // How many listeners the manager says it has.
    std::atomic<size_t> mListenerCount{0};

private:
    DeviceContext& mContext;
    ESATransportManagerServices* mPrevious;
    std::mutex mMutex;
    std::vector<InfoEvent> mEvents;
    std::vector<std::wstring> mRemovals;
};

// In its context for life; records every logout by target.
class RecordingInitiator : public IScsiControlServices {
public:
    struct TargetLogout {
        std::string devicePath;
        std::string target;
        bool flag = false;
    };

    explicit RecordingInitiator(DeviceContext& context);
    ~RecordingInitiator() override;
    TWXError LoginTarget(uint32_t, uint16_t, const std::string&, const std::string&, const std::string&, uint32_t&,
                         uint32_t&) override
    {
        return TWXError(kTWXFailed);
    }
    bool Logout(uint32_t, bool) override { return false; }
    bool Logout(const std::string& devicePath, const std::string& target, bool flag) override;
    // A target of mSessions is logged in with that session id; any other is
    // not.
    bool QuerySessionStatusByTargetName(const std::string& targetName, int& status, uint32_t& sessionID) override;
    TWXError RefreshSessionStatus(const std::wstring& targetPrefix) override;

    // The answer of a logout by target: by device path, else mAnswer.
    bool mAnswer = true;
    std::map<std::string, bool> mAnswersByPath;
    std::vector<TargetLogout> mLogouts;
    std::map<std::string, uint32_t> mSessions;
    std::vector<std::wstring> mRefreshes;

private:
    DeviceContext& mContext;
    IScsiControlServices* mPrevious;
};

// In its context for life; records every one-shot alert.
class RecordingAlerts : public AlertManagerServices {
public:
    struct Alert {
        std::wstring key;
        std::wstring deviceName;
        std::wstring target;
    };

    explicit RecordingAlerts(DeviceContext& context);
    ~RecordingAlerts() override;
    void AddTargetLoginFailedAlert(const std::wstring& key, const TM::ESAUpdate& update,
                                   const std::wstring& targetName) override;

    std::vector<Alert> mAlerts;

private:
    DeviceContext& mContext;
    AlertManagerServices* mPrevious;
};

// In its context for life; records removals and the port settings it is
// given, and knows nothing else.
class RecordingPNPManager : public PNPManagerServices {
public:
    explicit RecordingPNPManager(DeviceContext& context);
    ~RecordingPNPManager() override;
    bool IsExiting() override { return false; }
    bool RemoveESADevice(ESADevice* device, bool erase) override;
    bool getIPAddressAndSubnetMask(const std::wstring&, uint32_t&, uint32_t&, uint16_t&) override { return false; }
    void setIPAddressAndSubnetMask(const std::wstring& serial, uint32_t address, uint32_t mask, uint16_t mtu) override;
    void setDefaultIPAddressAndSubnetMask(const std::wstring& serial) override;
    void addTargetPortal(const std::wstring&, const _NetAddress&) override {}
    bool getTargetPortal(const std::wstring&, _NetAddress&) override { return false; }
    std::wstring getManagementLUNTargetID(const std::wstring&) override { return std::wstring(); }
    int GetFSMountedVolNum(ESABlockLUN*) override { return 0; }
    std::vector<int> GetFSVolumeRefNum(ESABlockLUN*, bool) override { return {}; }
    uint8_t getPartitionCount(const std::wstring&, const std::wstring&) override { return 0; }

    std::vector<std::pair<ESADevice*, bool>> mRemovals;
    // "serial address mask mtu", or "serial default".
    std::vector<std::wstring> mPortSettings;

private:
    DeviceContext& mContext;
    PNPManagerServices* mPrevious;
};

// A serial number of the product id.
std::wstring SerialOf(int productID);

}  // namespace devicetest
