#include "device_support.h"

#include <cwchar>

#include "TransportManager/dll/protocol/ESASCSISession.h"

namespace devicetest {

FakeLUN::FakeLUN(const std::wstring& id, LUNLog* log, const std::wstring& registryKey, const std::wstring& devicePath)
    : ESALUN(devicePath, id, L"disk9", registryKey), mID(id), mLog(log)
{
}

FakeLUN::~FakeLUN()
{
    if (mLog)
        mLog->deleted.push_back(mID);
}

void FakeLUN::Close()
{
    if (mLog)
        mLog->closed.push_back(mID);
}

FakeBlockLUN::FakeBlockLUN(const std::wstring& id, uint16_t uniqueLUNID, uint8_t lunNumber, LUNLog* log,
                           std::unique_ptr<ESASCSISession> session, const std::wstring& registryKey)
    : ESABlockLUN(L"/dev/fake", id, L"disk9", registryKey, std::move(session)), mID(id), mLog(log)
{
    mUniqueLUNID = uniqueLUNID;
    mLUNNumber = lunNumber;
}

FakeBlockLUN::~FakeBlockLUN()
{
    if (mLog)
        mLog->deleted.push_back(mID);
}

void FakeBlockLUN::Close()
{
    if (mLog)
        mLog->closed.push_back(mID);
    ESABlockLUN::Close();
}

uint64_t FakeBlockLUN::getOSUsedCapacity()
{
    mHostCapacityValid = mUsedKnown;
    return mUsed;
}

bool FakeBlockLUN::unmountVolumes(std::wstring& failedName)
{
    if (mLog)
        mLog->unmounted.push_back(mID);
    if (!mUnmounts)
        failedName = L"Volume of " + mID;
    return mUnmounts;
}

FakeDevice::FakeDevice(const std::wstring& serial) { mSerialNumber = serial; }

FakeDevice::~FakeDevice() { TerminatePolling(); }

std::wstring FakeDevice::getESAUpdateXML()
{
    ++mPolls;
    return mXML;
}

bool FakeDevice::setESATime()
{
    ++mClockSets;
    return true;
}

TWXError FakeDevice::ForceUpdate(EForceUpdateFlags flags)
{
    ++mForcedUpdates;
    return ESADevice::ForceUpdate(flags);
}

TWXError FakeDevice::processCommand(TMCmd& cmd, std::string& reply)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCommands.push_back(static_cast<TMCmd::ECommands>(cmd));
    }
    return ESADevice::processCommand(cmd, reply);
}

std::vector<int> FakeDevice::Commands()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mCommands;
}

void FakeDevice::SetCachedUpdate(const TM::ESAUpdate& update)
{
    UThread::Locker lock(mCachedUpdateLock);
    mCachedUpdate = update;
}

void FakeDevice::SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state)
{
    UThread::Locker lock(mLoginStatesLock);
    mLoginStates[uniqueLUNID] = state;
}

ESADevice::Timing FakeTiming::Timing()
{
    ESADevice::Timing timing;
    timing.pollStamp = [this] { return now.load(); };
    timing.sleepSeconds = [this](unsigned seconds) { sleeps.push_back(seconds); };
    return timing;
}

RecordingManager::RecordingManager() : mPrevious(ESATransportManagerServices::Set(this)) {}

RecordingManager::~RecordingManager() { ESATransportManagerServices::Set(mPrevious); }

void RecordingManager::fireESAInfoChangeEvent(const TM::ESAUpdate& update, const std::wstring& xml, uint32_t,
                                              uint32_t, bool force)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back({update.mESAID, xml, force});
}

std::vector<InfoEvent> RecordingManager::Events()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents;
}

RecordingInitiator::RecordingInitiator() : mPrevious(IScsiControlServices::Set(this)) {}

RecordingInitiator::~RecordingInitiator() { IScsiControlServices::Set(mPrevious); }

bool RecordingInitiator::Logout(const std::string& devicePath, const std::string& target, bool flag)
{
    mLogouts.push_back({devicePath, target, flag});
    return mAnswer;
}

std::wstring SerialOf(int productID)
{
    wchar_t digits[4];
    swprintf(digits, 4, L"%03X", static_cast<unsigned>(productID));
    return std::wstring(L"DX00000") + digits + L"00001";
}

}  // namespace devicetest
