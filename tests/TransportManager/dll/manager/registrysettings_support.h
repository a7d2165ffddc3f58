#pragma once
// Stand-ins for the tests of what the registry keeps in the settings store
// and reports about all its devices: a settings store that counts its
// writes, a device with the addresses, discovery origin, status document and
// firmware facts the test gives it, and a registry over a fresh store whose
// pauses, clock and network discovery the test holds.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TMShared/tmprefs.h"
#include "discovery_support.h"
#include "platform/Preferences.h"
#include "pnp_support.h"

namespace pnptest {

// Counts the values written.
class CountingStore : public platform::MemoryPreferences {
public:
    bool Set(const std::string& key, const platform::PreferenceValue& value) override
    {
        ++mWrites;
        return MemoryPreferences::Set(key, value);
    }
    std::atomic<int> mWrites{0};
};

// A device registered as it is, under its id; set its facts before the
// registry uses it. The flags may be set after the registration, while the
// registry's thread reads them.
class NetDevice : public TestDevice {
public:
    NetDevice(std::shared_ptr<Log> log, const std::wstring& esaID);

    // Answers 3 (as a host-attached device does) unless mReportsAddresses.
    TWXError GetIPAddresses(std::vector<std::wstring>& addresses) override;
    bool IsAutoDiscovered() override { return mAutoDiscovered.load(); }
    // The document last pushed, which 48 and 85 answer.
    std::string getLastStatusXML() override { return mCachedXML; }
    TWXError GetFirmwareInfo(TMCmd& cmd, std::string& reply) override;
    // The record that Describe writes.
    void SetCachedUpdate(const TM::ESAUpdate& update);
    // The lock that a command of a real kind holds while it runs.
    UThread::CriticalSection& CommandLock() { return mCommandLock; }

    std::atomic<bool> mReportsAddresses{true};
    std::vector<std::wstring> mAddresses;
    std::atomic<bool> mAutoDiscovered{false};
    std::string mCachedXML;
    std::string mFirmwareXML;
};

// A registry over a fresh settings store (mStore), with a clock the test
// sets (mNow), short pauses, recorded session addresses and, with
// mWithAgent, a discovery agent whose workers record.
class RegistrySettingsTest : public PNPManagerTest {
protected:
    static constexpr time_t kT = 1700000000;
    // Long enough that a test sees the first of two passes before the second
    // however late a busy machine runs it.
    static constexpr unsigned kPause = 800;

    RegistrySettingsTest();
    ~RegistrySettingsTest() override;

    // A fresh registry whose thread runs (initialised), with the agent when
    // mWithAgent.
    void StartRegistry();
    // Registers a device under the id; the registry owns it.
    NetDevice* Register(const std::wstring& esaID);
    // A NAS unit's call-back from the address (host order): the agent then
    // knows the unit by its name at that address.
    void DiscoveredNAS(const std::string& name, uint32_t from);
    // The stored text of the key; "(none)" when nothing is stored.
    std::string Stored(const std::string& key);
    std::vector<std::pair<std::wstring, std::string>> SessionAddresses();

    std::shared_ptr<CountingStore> mStore = std::make_shared<CountingStore>();
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    std::atomic<time_t> mNow{kT};
    bool mWithAgent = false;
    unsigned mDeadPoolPeriod = 0;
    discoverytest::Queued mQueued;
    std::mutex mSessionsMutex;
    std::vector<std::pair<std::wstring, std::string>> mSessionAddresses;
};

}  // namespace pnptest
