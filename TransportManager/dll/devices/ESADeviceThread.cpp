// The device's poll: its thread, one poll, the clock setting that rides on it
// and the zombie test that watches it. The base dispatcher that runs the poll
// is in ESADeviceCommands.cpp.
#include <atomic>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/devices/ESAStatusDocument.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/UTrace.h"

namespace {

// Connected polls between two settings of a unit's clock, fixed by the first
// device that gets there; negative until then.
std::atomic<int64_t> gClockInterval{-1};

}  // namespace

// ---------------------------------------------------------------- the thread

ESADevice::ESADeviceThread::ESADeviceThread(ESADevice* device) : mDevice(device)
{
    mForceUpdateEvent = AddEvent(nullptr);
}

ESADevice::ESADeviceThread::~ESADeviceThread() { EndThread(kTerminateMilliseconds); }

bool ESADevice::ESADeviceThread::Initialize()
{
    mDevice->mPollStamp.store(mDevice->Now());
    return true;
}

unsigned ESADevice::ESADeviceThread::HandleTimeoutEvent()
{
    if (mDevice->IsDisabledOrStopped()) {
        UTrace::TraceSimple(L"ESADevice::ESADeviceThread::HandleTimeoutEvent - ESA device %ls is disabled or stopped.",
                            mDevice->mESAID.c_str());
        return kExitThread;
    }
    if (mDevice->mSuspended.load())
        return GetTimeout();
    mDevice->PollFromThread();
    // Read after the poll: a period that the poll changed applies at once.
    return GetTimeout();
}

bool ESADevice::ESADeviceThread::HandleEvent(Event* event)
{
    if (event == mForceUpdateEvent) {
        mDevice->mForceUpdate.store(true);
        // A forced poll never ends the thread: the next timeout tick does.
        (void)HandleTimeoutEvent();
        mDevice->mForceUpdate.store(false);
    }
    return true;
}

bool ESADevice::ESADeviceThread::Finalize() { return mDevice->Finalize(); }

bool ESADevice::ESADeviceThread::FireForceUpdateEvent() { return FireEvent(mForceUpdateEvent); }

// ---------------------------------------------------------------- polling

void ESADevice::PollFromThread()
{
    TMCmd cmd(TMCmd::eCmdDoPoll);
    std::string reply;
    processCommand(cmd, reply);
}

TWXError ESADevice::ForceUpdate(EForceUpdateFlags)
{
    mESADeviceThread.FireForceUpdateEvent();
    return TWXError(kTWXSuccess);
}

unsigned ESADevice::DoTimeoutPolling()
{
    if (!mDisabled.load()) {
        const std::wstring xml = getESAUpdateXML();
        if (xml.empty()) {
            UTrace::TraceSimple(L"ESADevice::HandleTimeoutEvent - No XML returned, update event not fired for %ls",
                                getSerialNumber().c_str());
        } else {
            FireStatusDocument(xml, mForceUpdate.load());
            if (isConnected())
                CountClockPoll();
        }
    }
    // Also a poll that yielded nothing: a unit that answers nothing is not a
    // zombie; the kinds count their own failures.
    mPollStamp.store(Now());
    if (mDisabled.load()) {
        mState.store(kStateStopped);
        return UThread::kExitThread;
    }
    return mESADeviceThread.GetTimeout();
}

void ESADevice::FireStatusDocument(const std::wstring& xml, bool force)
{
    // Finished here, once: the listeners neither parse nor write it again.
    const std::shared_ptr<const TM::StatusDocument> document = ESAStatusDocument::Finish(xml, mStatusEx);
    std::wstring esaID;
    {
        UThread::Locker lock(mCachedUpdateLock);
        mCachedUpdate.mESAID = mESAID;
        esaID = mCachedUpdate.mESAID;
        mLastStatusText = document->Text();
    }
    if (ESATransportManagerServices* services = context().transportManager())
        services->fireESAStatusDocument(esaID, *document, force);
}

void ESADevice::CountClockPoll()
{
    int64_t interval = gClockInterval.load();
    if (interval < 0) {
        unsigned period = mESADeviceThread.GetTimeout();
        // A device started without a period polls at the normal one.
        if (period == 0)
            period = kThreadTimeoutNormalMode;
        int64_t unset = -1;
        gClockInterval.compare_exchange_strong(unset, static_cast<int64_t>(kClockSetMilliseconds / period));
        interval = gClockInterval.load();
    }
    if (mClockCounter >= interval) {
        mClockCounter = 0;
        setESATime();
    } else {
        ++mClockCounter;
    }
}

void ESADevice::ResetClockIntervalForTests() { gClockInterval.store(-1); }

// ---------------------------------------------------------------- the sweep

bool ESADevice::IsZombieDevice()
{
    // The arrays are driven over their management link and watched there.
    if (isK3300i() || isQ730i())
        return false;
    if (mSuspended.load() || mFirmware.IsInstalling()) {
        mPollStamp.store(Now());
        return false;
    }
    const uint32_t last = mPollStamp.load();
    const uint32_t now = Now();
    if (now == 0 || last == 0 || now <= last || now - last <= kZombieMilliseconds)
        return false;
    mDisabled.store(true);
    UTrace::TraceError(L"ESADevice::IsZombieDevice - ESA %ls is a zombie.  currTime = %lu, lastUpdate = %lu",
                       mESAID.c_str(), static_cast<unsigned long>(now), static_cast<unsigned long>(last));
    return true;
}
