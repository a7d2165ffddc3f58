#pragma once
// Stand-ins for the transport-manager tests: one log that the fake registry,
// the start and stop steps and the listeners all write to, so that a test
// sees the order of everything; a fake registry; a recording listener; and a
// fixture that builds a fresh transport manager with them and installs it as
// the process's instance.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TransportManager/dll/manager/ESATransportManager.h"
#include "tests/common/TraceCapture.h"

namespace managertest {

// One line per call, in the order they happened, from any thread.
class EventLog {
public:
    void Add(const std::string& line);
    std::vector<std::string> Lines();
    void Clear();

private:
    std::mutex mMutex;
    std::vector<std::string> mLines;
};

// The registry as the transport manager sees it. Writes "registry: <call>"
// lines; its destructor writes "registry: deleted".
class FakeRegistry : public PNPManagerInterface {
public:
    explicit FakeRegistry(std::shared_ptr<EventLog> log);
    ~FakeRegistry() override;

    bool Start(unsigned milliseconds, const std::string& threadName, bool waitForInit) override;
    bool EndThread(unsigned milliseconds) override;
    bool IsExiting() override { return mExiting.load(); }
    size_t GetESAIDs(std::vector<std::wstring>& ids) override;
    void ForceUpdate(unsigned flags) override;
    void enumESAsAsync() override;
    ESADevice* getESADevice(const std::wstring& esaID) override;
    // The exact id, and only a device that is neither disabled nor stopped.
    ESADevice* getActiveESADevice(const std::wstring& esaID) override;
    void RemoveESADeviceAsync(ESADevice* device, bool erase) override;
    void SuspendDevice() override;
    void ResumeDevice() override;
    bool IsAutoDiscoveryEnabled() override { return mAutoDiscovery; }

    bool RemoveESADevice(ESADevice*, bool) override { return false; }
    bool getIPAddressAndSubnetMask(const std::wstring&, uint32_t&, uint32_t&, uint16_t& mtu) override
    {
        mtu = 0;
        return false;
    }
    void setIPAddressAndSubnetMask(const std::wstring&, uint32_t, uint32_t, uint16_t) override {}
    void setDefaultIPAddressAndSubnetMask(const std::wstring&) override {}
    void addTargetPortal(const std::wstring&, const _NetAddress&) override {}
    bool getTargetPortal(const std::wstring&, _NetAddress&) override { return false; }
    std::wstring getManagementLUNTargetID(const std::wstring&) override { return std::wstring(); }
    int GetFSMountedVolNum(ESABlockLUN*) override { return 0; }
    std::vector<int> GetFSVolumeRefNum(ESABlockLUN*, bool) override { return {}; }
    uint8_t getPartitionCount(const std::wstring&, const std::wstring&) override { return 0; }

    // What the registry answers; set before the manager uses it.
    std::atomic<bool> mExiting{false};
    bool mStartResult = true;
    bool mAutoDiscovery = true;
    bool mForceUpdateThrows = false;
    std::vector<std::wstring> mIDs;
    std::map<std::wstring, ESADevice*> mDevices;

private:
    std::shared_ptr<EventLog> mLog;
};

// Writes "<name>: <call>" lines and keeps the documents it was given.
class RecordingListener : public TM::TransportManagerListener {
public:
    RecordingListener(const std::string& name, std::shared_ptr<EventLog> log);

    void ESAUpdated(const std::string& esaID) override;
    void ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force) override;
    void ESARemoved(const std::string& esaID) override;
    void ESARemoved(const std::string& esaID, const std::string& xml) override;
    void ESATMSpecificInfoSent(const std::wstring& id, const std::wstring& xml) override;
    void Sleep() override;
    void Wake() override;

    // Called inside each status update, after it was logged.
    std::function<void()> mOnUpdate;

    std::vector<std::string> Documents();
    std::vector<std::wstring> WideDocuments();

private:
    std::string mName;
    std::shared_ptr<EventLog> mLog;
    std::mutex mMutex;
    std::vector<std::string> mDocuments;
    std::vector<std::wstring> mWideDocuments;
};

// A fresh transport manager with a fake registry and logging start and stop
// steps, installed as the process's instance for the test's life. The trace
// is captured at the function level from before the manager is built.
class TransportManagerTest : public ::testing::Test {
protected:
    TransportManagerTest();
    ~TransportManagerTest() override;

    // Collaborators whose registry and steps write to mLog; the registry made
    // is kept in mRegistry.
    ESATransportManager::Collaborators LoggingCollaborators();
    // The log lines that start with the text, in order.
    std::vector<std::string> LinesStartingWith(const std::string& text);

    TraceCapture mTrace{UTrace::kTraceFunction};
    std::shared_ptr<EventLog> mLog = std::make_shared<EventLog>();
    // Owned by the manager; valid until the manager's stop deletes it.
    FakeRegistry* mRegistry = nullptr;
    std::unique_ptr<ESATransportManager> mManager;

private:
    ESATransportManager* mPreviousInstance = nullptr;
};

}  // namespace managertest
