#pragma once
// Stand-ins for the device tests: LUNs and a device kind whose answers the
// test sets and whose calls it reads back, a clock the test moves, and
// recording forms of the transport manager and the initiator control.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/devices/IScsiControlServices.h"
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

// A kind that answers its poll with a set document.
class FakeDevice : public ESADevice {
public:
    explicit FakeDevice(const std::wstring& serial = L"DX0000000200001");
    ~FakeDevice() override;

    std::wstring getESAUpdateXML() override;
    bool isConnected() override { return mConnected.load(); }
    bool setESATime() override;
    TWXError ForceUpdate(EForceUpdateFlags flags) override;
    TWXError processCommand(TMCmd& cmd, std::string& reply) override;

    std::vector<int> Commands();
    void SetPeriod(unsigned milliseconds) { mESADeviceThread.SetTimeout(milliseconds); }
    bool PollThreadRunning() const { return mESADeviceThread.IsRunning(); }
    void SetPollStamp(uint32_t stamp) { mPollStamp.store(stamp); }
    void SetFirmwareInstalling(bool installing) { mFirmwareInstalling.store(installing); }
    void SetSerialNumber(const std::wstring& serial) { mSerialNumber = serial; }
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

private:
    std::mutex mMutex;
    std::vector<int> mCommands;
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

// Installed for its life; records every status event.
class RecordingManager : public ESATransportManagerServices {
public:
    RecordingManager();
    ~RecordingManager() override;
    void fireESASpecificEvent(const std::wstring&, const std::wstring&) override {}
    void fireESAInfoChangeEvent(const TM::ESAUpdate& update, const std::wstring& xml, uint32_t bufferLength,
                                uint32_t dataLength, bool force) override;
    std::vector<InfoEvent> Events();

private:
    ESATransportManagerServices* mPrevious;
    std::mutex mMutex;
    std::vector<InfoEvent> mEvents;
};

// Installed for its life; records every logout by target.
class RecordingInitiator : public IScsiControlServices {
public:
    struct TargetLogout {
        std::string devicePath;
        std::string target;
        bool flag = false;
    };

    RecordingInitiator();
    ~RecordingInitiator() override;
    TWXError LoginTarget(uint32_t, uint16_t, const std::string&, const std::string&, const std::string&, uint32_t&,
                         uint32_t&) override
    {
        return TWXError(kTWXFailed);
    }
    bool QuerySessionStatusByTargetName(const std::string&, int&, uint32_t&) override { return false; }
    bool Logout(uint32_t, bool) override { return false; }
    bool Logout(const std::string& devicePath, const std::string& target, bool flag) override;
    TWXError RefreshSessionStatus(const std::wstring&) override { return TWXError(kTWXSuccess); }

    bool mAnswer = true;
    std::vector<TargetLogout> mLogouts;

private:
    IScsiControlServices* mPrevious;
};

// A serial number of the product id.
std::wstring SerialOf(int productID);

}  // namespace devicetest
