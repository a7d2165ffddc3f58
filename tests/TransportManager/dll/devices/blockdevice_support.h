#pragma once
// The fixture of the block device tests: a block device over a simulated
// unit, initialised from one LUN as the enumeration makes it, with a clock
// and waits the test drives, a fake host with its disks and tools, and a
// settings store of its own. The device's poll thread never polls by
// itself: tests run each sweep.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "blocklun_support.h"
#include "device_support.h"
#include "platform/Preferences.h"
#include "sim/SimulatedUnit.h"

namespace blockdevicetest {

using blocklun::FakeHost;
using blocklun::HostVolumeManager;
using devicetest::LUNLog;
using devicetest::RecordingManager;

inline constexpr uint8_t kModeSense = 0x5A;
// A feature table that asks for nothing optional: a table of 0 is one the
// device refuses to take.
inline constexpr uint32_t kPlainFeatures = 0x1;
// The second LUN page carries the unit's unique LUN ids.
inline constexpr uint32_t kLUNPage2Features = 0x400;
// The unit's first clock second.
inline constexpr int64_t kStart = 1700000000;
// Polls that the thread never gets to: the tests drive every sweep.
inline constexpr unsigned kNoThreadPolls = 600000;
inline constexpr const wchar_t* kUSBPath = L"iodevicetree:/pci/usb@14/iousbhostdevice/lun0";

// A command record with the id and the inner markup of "Params".
inline TMCmd Command(TMCmd::ECommands id, const std::string& params = std::string())
{
    return TMCmd("<TMCmd><CmdID>" + std::to_string(id) + "</CmdID><Params>" + params + "</Params></TMCmd>");
}

// The block device with its sweep run as the poll thread runs it (under the
// command lock), and with a page sweep that a test may script instead of the
// unit's.
class TestBlockDevice : public ESABlockDevice {
public:
    ~TestBlockDevice() override
    {
        UThread::StUnkillable unkillable;
        // The thread would call the scripted sweep of a half-gone object.
        TerminatePolling();
    }

    std::wstring Sweep()
    {
        UThread::Locker lock(mCommandLock);
        return getESAUpdateXML();
    }
    // Runs the call as the dispatcher runs a command, under the command lock,
    // so that a poll forced by an added LUN never runs beside it.
    template <class Call>
    auto AsCommand(Call&& call)
    {
        UThread::Locker lock(mCommandLock);
        return call();
    }
    void SetForced(bool forced) { mForceUpdate.store(forced); }
    void SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state)
    {
        mLoginStates.Set(uniqueLUNID, state);
    }
    std::map<uint16_t, ESATargetLoginState::ESALoginState> LoginStates()
    {
        return mLoginStates.Copy();
    }
    std::map<uint16_t, iSCSISessionInfo> SessionMap()
    {
        UThread::Locker lock(mSessionMapLock);
        return mSessionMap;
    }
    void SetCachedUpdate(const TM::ESAUpdate& update)
    {
        UThread::Locker lock(mCachedUpdateLock);
        mCachedUpdate = update;
    }
    void AddSession(uint16_t uniqueLUNID, uint32_t sessionID)
    {
        UThread::Locker lock(mSessionMapLock);
        mSessionMap[uniqueLUNID] = iSCSISessionInfo{sessionID, L"secret"};
    }
    // Whether another caller could take the command lock now.
    bool CommandLockFree()
    {
        if (!mCommandLock.TryLock())
            return false;
        mCommandLock.Unlock();
        return true;
    }
    // The command lock itself, for tests that hold it as another command would.
    UThread::CriticalSection& CommandLock() { return mCommandLock; }
    uint16_t LUNIDCounter() const { return mLUNIDCounter; }
    ESAProtocol::ESAFirmwareInfo& FirmwarePage() { return mFirmwareInfo; }

    TWXError doPollESAUpdate(TM::ESAUpdate& update) override
    {
        if (!mScripted)
            return ESABlockDevice::doPollESAUpdate(update);
        update.mESAID = getESAID();
        TM::SetText(update.mName, L"Scripted");
        if (mScriptedLUN) {
            TM::LUNUpdate row;
            row.mLUN = 0;
            row.mUniqueLUNID = 1;
            row.mPartitionFormat = 1;
            update.mLUNUpdates.push_back(row);
            update.mLUNCount = 1;
        }
        return mScriptedResult;
    }

    // A page sweep that reports a unit without bays, with or without a LUN.
    bool mScripted = false;
    bool mScriptedLUN = false;
    TWXError mScriptedResult{kTWXSuccess};
};

class BlockDeviceTest : public ::testing::Test {
protected:
    // What the devices reach outside themselves; the test's fakes put
    // themselves in. Declared first: it outlives them and the devices.
    DeviceContext mContext;

    BlockDeviceTest()
        : mStore(std::make_shared<platform::MemoryPreferences>()), mPreviousStore(TMPrefs::SetStore(mStore)),
          mVolumes(mContext, mHost.disks)
    {
        mHost.disks.AddDisk("sdb", {{"sdb1", 1, "ext4"}});
        auto unit = mUnit.Lock();
        unit->mFirmware.mFeatures = kPlainFeatures;
    }

    ~BlockDeviceTest() override
    {
        mDevice.reset();
        TMPrefs::SetStore(mPreviousStore);
    }

    ESADevice::Timing Timing()
    {
        ESADevice::Timing timing;
        timing.pollStamp = [this] {
            if (mSecondPerStamp)
                ++mSeconds;
            return static_cast<uint32_t>(static_cast<uint64_t>(mSeconds) * 1000u);
        };
        timing.wallClock = [this] { return static_cast<time_t>(mSeconds); };
        timing.sleepSeconds = [this](unsigned seconds) { mSleeps.push_back(seconds); };
        timing.safeSleepMilliseconds = [this](unsigned milliseconds) {
            mSafeSleeps.push_back(milliseconds);
            return !mStopped;
        };
        timing.pollPeriod = kNoThreadPolls;
        return timing;
    }

    // A LUN over the simulated unit, as the enumeration makes it: the
    // registry's LUN number and the host's name of its disk.
    ESABlockLUN* MakeLUN(const std::wstring& devicePath, uint16_t registryLUN = 0, const std::wstring& disk = L"sdb")
    {
        ESABlockLUN::DriverConnection driver;
        driver.openPassThrough = [this] { return mUnit.MakePassThrough(); };
        return new ESABlockLUN(devicePath, L"esa", disk, driver, L"reg/" + devicePath, registryLUN,
                               mHost.Services());
    }

    // A device of one LUN at the path on the disk (or of a LUN without a
    // session), initialised; the unit's record of commands starts afresh.
    TestBlockDevice& Start(const std::wstring& devicePath = kUSBPath, bool withSession = true,
                           const std::wstring& disk = L"sdb")
    {
        mDevice = std::make_unique<TestBlockDevice>();
        mDevice->SetContext(&mContext);
        mDevice->SetTiming(Timing());
        ESALUN* lun = withSession ? static_cast<ESALUN*>(MakeLUN(devicePath, 0, disk))
                                  : new devicetest::FakeBlockLUN(L"dx0000001300001_000", 1, 0, &mLog);
        EXPECT_TRUE(mDevice->InitializeDevice({lun}));
        mUnit.ClearCommands();
        return *mDevice;
    }

    void Unmount(int volume)
    {
        platform::HostVolume mounted;
        ASSERT_TRUE(mHost.disks.Volume(volume, mounted));
        mHost.disks.Unmount(mounted);
    }

    std::vector<uint8_t> ModeSenseSubpages()
    {
        std::vector<uint8_t> subpages;
        for (const sim::RecordedCommand& command : mUnit.Commands(sim::Match::Opcode(kModeSense)))
            subpages.push_back(command.Subpage());
        mUnit.ClearCommands();
        return subpages;
    }

    size_t Operations(uint8_t operation) { return mUnit.Commands(sim::Match::SystemOperation(operation)).size(); }

    // A cached LUN row, and a cached update of such rows.
    static TM::LUNUpdate Row(uint8_t lun, uint16_t uniqueLUNID, const std::wstring& target = std::wstring())
    {
        TM::LUNUpdate row;
        row.mLUN = lun;
        row.mUniqueLUNID = uniqueLUNID;
        row.mTargetName = target;
        return row;
    }
    static TM::ESAUpdate Rows(std::vector<TM::LUNUpdate> rows, uint32_t firmwareFeatures = 0)
    {
        TM::ESAUpdate update;
        update.mLUNUpdates = std::move(rows);
        update.mLUNCount = static_cast<uint8_t>(update.mLUNUpdates.size());
        update.mFirmwareFeatures = firmwareFeatures;
        return update;
    }

    // The names that the host's tools gave the volumes they made, in order.
    std::vector<std::string> FormattedNames()
    {
        std::vector<std::string> names;
        for (const platform::FakeDiskTools::Call& call : mHost.tools.Calls()) {
            if (call.tool == "mkfs")
                names.push_back(call.arguments[0] + "=" + call.arguments[2]);
        }
        return names;
    }

    sim::SimulatedUnit mUnit;
    std::shared_ptr<platform::MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    FakeHost mHost;
    HostVolumeManager mVolumes;
    RecordingManager mManager{mContext};
    int64_t mSeconds = kStart;
    // Every reading of the poll stamp's clock is a second later.
    bool mSecondPerStamp = false;
    std::vector<unsigned> mSleeps;
    // The waits that the process-wide stop may end, and whether it has.
    std::vector<unsigned> mSafeSleeps;
    bool mStopped = false;
    LUNLog mLog;
    std::unique_ptr<TestBlockDevice> mDevice;
};

}  // namespace blockdevicetest
