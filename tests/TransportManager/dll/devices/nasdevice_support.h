#pragma once
// What the NAS device tests put above a NAS device: the transport manager's
// side (status events, removal requests, the device that the command session
// looks up), the share manager and the stored NAS logins, each recording
// what the device asked of it and answering as the test scripts.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/NASShareManagerServices.h"
#include "device_support.h"
#include "sim/SimNASUnit.h"

class UXMLDocument;

namespace nastest {

// What a test's adapter was handed, in order. The tests' adapters add their
// own scripts and records.
struct AdapterCalls {
    struct Call {
        int id = 0;
        std::string record;
        bool wantsReply = false;
    };

    std::vector<Call> Calls();
    std::vector<int> Ids();

    std::mutex mutex;
    std::vector<Call> calls;
};

class NASManager : public devicetest::RecordingManager {
public:
    using devicetest::RecordingManager::RecordingManager;
    void RemoveESADeviceAsync(ESADevice* device) override;
    ESANASDeviceInterface* getESANASDevice(const std::wstring&) override { return mDevice.load(); }
    std::vector<ESADevice*> RemovalRequests();

    std::atomic<ESANASDevice*> mDevice{nullptr};

private:
    std::mutex mMutex;
    std::vector<ESADevice*> mRemovals;
};

// In its context for life.
class RecordingShares : public NASShareManagerServices {
public:
    // One call of the device's share commands.
    struct Call {
        std::string what;  // the operation's name
        ESANASDevice* device = nullptr;
        std::wstring serial;
        std::wstring share;
        std::wstring mountPoint;
        std::string login;
        bool adminChanged = false;
    };

    explicit RecordingShares(DeviceContext& context);
    ~RecordingShares() override;

    bool ManageNASDevice(ESANASDevice* device, const std::string& xml, std::wstring& out) override;
    void ReleaseNASDevice(ESANASDevice* device) override;
    TWXError UnmountAll(const std::wstring& serial) override;
    bool ClearAll(ESANASDevice* device) override;
    bool MountShare(ESANASDevice* device, const std::wstring& share, const std::wstring& mountPoint,
                    uint32_t& code) override;
    bool UnmountShare(ESANASDevice* device, const std::wstring& share, uint32_t& code) override;
    bool MNASUserLogin(ESANASDevice* device, const std::string& login, bool adminChanged) override;
    TWXError MNASUserLogout(ESANASDevice* device) override;
    // Asks the device for the administrator configuration, as the share
    // manager's copy of the configuration does, and compares its "UserName"
    // with mCachedAdmin.
    bool IsAdminNameChanged(ESANASDevice* device) override;

    std::vector<std::string> Documents();
    std::vector<ESANASDevice*> Releases();
    std::vector<Call> Calls();
    // The names of the calls, in order.
    std::vector<std::string> Names();

    // Status documents: whether one is sent, and which (empty: the unit's).
    std::atomic<bool> mAccept{true};
    std::wstring mAnswer;
    // Answers of the share commands.
    bool mMount = true;
    bool mUnmount = true;
    bool mLogin = true;
    TWXError mLogout{kTWXSuccess};
    std::wstring mCachedAdmin = L"admin";
    // What IsAdminNameChanged read from the device, and its result.
    std::vector<std::pair<TWXError, std::string>> mAdminReads;
    // Called with each share command's name as it arrives.
    std::function<void(const std::string&)> mOnCall;

private:
    void Record(Call call);

    DeviceContext& mContext;
    NASShareManagerServices* mPrevious;
    std::mutex mMutex;
    std::vector<std::string> mDocuments;
    std::vector<ESANASDevice*> mReleases;
    std::vector<Call> mCalls;
};

// In its context for life.
class RecordingLogins : public NASStoredLogins {
public:
    struct Rename {
        std::wstring serial;
        std::wstring from;
        std::wstring to;
    };

    explicit RecordingLogins(DeviceContext& context);
    ~RecordingLogins() override;

    bool GetMNASUsernameAndPassword(const std::wstring& consoleUser, const std::wstring& serial, std::wstring& user,
                                    std::wstring& password) override;
    bool RenameUser(const std::wstring& serial, const std::wstring& oldUser, const std::wstring& newUser) override;

    // (console user, serial) -> (user, password).
    std::map<std::pair<std::wstring, std::wstring>, std::pair<std::wstring, std::wstring>> mStored;
    std::vector<std::pair<std::wstring, std::wstring>> mLookups;
    std::vector<Rename> mRenames;

private:
    DeviceContext& mContext;
    NASStoredLogins* mPrevious;
};

// Sends a command record to the unit over the LUN's command session and
// loads the unit's answer into answer. True when the answer is XML: result
// is then its "Result"; otherwise the link's error, or kTWXFailed for an
// answer that is not XML.
bool SendRecordToUnit(ESANASLUN* lun, const std::string& record, UXMLDocument& answer, TWXError& result);

// Gives the device (adapter factory and timing already set) the unit's LUN,
// reads the first status document, which opens the command session, and
// waits for the session to be up.
bool OpenUnit(ESANASDevice& device, const sim::SimNASUnit& unit);

}  // namespace nastest
