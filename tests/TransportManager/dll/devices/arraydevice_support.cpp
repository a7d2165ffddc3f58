/*
 * Builds the pieces the array device tests share: link and device limits, a fake initiator that
 * puts itself into the device context and records every login and logout, a portal map, and
 * accessors that reach into a test device's maps under its locks. The fixture swaps in its own
 * settings store, starts the simulated array, logs a management link into it, and hands that link
 * to a new device whose timing the test drives. StartArray must run before MakeDevice, because
 * Login connects to the address that StartArray sets.
 */
#include "arraydevice_support.h"

#include <arpa/inet.h>

#include <algorithm>

#include "shared/StringConversions.h"
#include "sim/SimScript.h"

namespace arraytest {

// The array answers every login and command or drops the link: no test
// waits a reply limit out, so the limits are generous for a loaded machine.
ESAMgmtServer::Collaborators QuickLink()
{
    ESAMgmtServer::Collaborators collaborators;
    collaborators.login = MgmtLinkLimits{10, 10, 30000};
    collaborators.sessionSeconds = 30;
    collaborators.reconnectWaitMilliseconds = 10;
    return collaborators;
}

ESAMPDevice::Collaborators QuickDevice()
{
    ESAMPDevice::Collaborators collaborators;
    collaborators.heartbeat.login = MgmtLinkLimits{10, 10, 30000};
    collaborators.heartbeat.heartbeatMilliseconds = 300;
    collaborators.heartbeatPeriod = 100;
    return collaborators;
}

// mContext is declared before mPrevious, so the context is bound before the previous control is
// saved; the destructor puts that control back.
FakeInitiator::FakeInitiator(DeviceContext& context) : mContext(context), mPrevious(context.setIScsiControl(this)) {}

FakeInitiator::~FakeInitiator() { mContext.setIScsiControl(mPrevious); }

TWXError FakeInitiator::LoginTarget(uint32_t portalAddress, uint16_t portalPort, const std::string& targetName,
                                    const std::string& chapUser, const std::string& chapSecret, uint32_t& sessionID,
                                    uint32_t& connectionID)
{
    // The portal address and port arrive in network order and are stored in host order.
    mLogins.push_back(Login{ntohl(portalAddress), ntohs(portalPort), targetName, chapUser, chapSecret});
    const size_t index = mLogins.size() - 1;
    // The login's position picks its result: with mLoginResults holding one failure, the first
    // login fails and the second succeeds.
    const TWXError result(index < mLoginResults.size() ? mLoginResults[index] : kTWXSuccess);
    if (result.IsSuccess()) {
        // Session ids count up from mNextSession, and a new success for the same target replaces
        // its earlier id.
        sessionID = mNextSession++;
        connectionID = 1;
        mSessions[targetName] = sessionID;
    }
    return result;
}

bool FakeInitiator::QuerySessionStatusByTargetName(const std::string& targetName, int& status, uint32_t& sessionID)
{
    auto found = mSessions.find(targetName);
    // sessionID is left untouched when the target has no session, and the call always returns
    // true.
    status = found != mSessions.end() ? 1 : 0;
    if (found != mSessions.end())
        sessionID = found->second;
    return true;
}

bool FakeInitiator::Logout(uint32_t sessionID, bool)
{
    for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
        if (it->second != sessionID)
            continue;
        // A second logout in a row of the same target, as when a failed one is retried, adds no
        // entry.
        if (mLogouts.empty() || mLogouts.back() != it->first)
            mLogouts.push_back(it->first);
        if (std::find(mFailingLogouts.begin(), mFailingLogouts.end(), it->first) != mFailingLogouts.end())
            return false;
        mSessions.erase(it);
        return true;
    }
    // An unknown session id records nothing.
    return false;
}

void PortalPNPManager::addTargetPortal(const std::wstring& target, const _NetAddress& portal)
{
    mPortals[target] = {portal.mAddress, portal.mPort};
}

bool PortalPNPManager::getTargetPortal(const std::wstring& target, _NetAddress& portal)
{
    auto found = mPortals.find(target);
    if (found == mPortals.end())
        return false;
    // portal is left as it was when the target has no entry.
    portal = _NetAddress{found->second.first, found->second.second};
    return true;
}

void TestArrayDevice::SetCachedUpdate(const TM::ESAUpdate& update)
{
    // Each accessor below takes the lock named for the member it touches, so a test can call it
    // while the poll thread runs.
    UThread::Locker lock(mCachedUpdateLock);
    mCachedUpdate = update;
}

void TestArrayDevice::SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state)
{
    mLoginStates.Set(uniqueLUNID, state);
}

std::map<uint16_t, ESATargetLoginState::ESALoginState> TestArrayDevice::LoginStates()
{
    return mLoginStates.Copy();
}

std::map<uint16_t, iSCSISessionInfo> TestArrayDevice::SessionMap()
{
    UThread::Locker lock(mSessionMapLock);
    return mSessionMap;
}

void TestArrayDevice::AddSession(uint16_t uniqueLUNID, uint32_t sessionID, const std::wstring& secret)
{
    UThread::Locker lock(mSessionMapLock);
    mSessionMap[uniqueLUNID] = iSCSISessionInfo{sessionID, secret};
}

// The store is swapped in before the fixture's body or any device reads settings, and the
// destructor puts the previous one back.
ArrayDeviceTest::ArrayDeviceTest() : mPreviousStore(TMPrefs::SetStore(mStore)) {}

ArrayDeviceTest::~ArrayDeviceTest()
{
    // The device's threads talk to the array: the device goes first.
    mDevice.reset();
    // The array stops only after the device is gone.
    mArray.Stop();
    TMPrefs::SetStore(mPreviousStore);
}

std::vector<std::string> ArrayDeviceTest::StoredKeys() { return mStore->Keys(); }

void ArrayDeviceTest::StartArray(uint8_t last, const std::function<void(sim::UnitModel&)>& shape, int productID)
{
    mAddress = Address(last);
    sim::UnitModel model = sim::SimMultiPortArray::Model(productID, 7, mAddress);
    if (shape)
        shape(model);
    // The serial is read after shape runs, so a serial set by shape is the one that Login and the
    // tests use.
    mSerial = toWideString(model.mSerial);
    *mUnit.Lock() = model;
    mArray.SetHeartbeatPeriod(100);
    // A fatal failure here returns from this helper only, not from the test.
    ASSERT_TRUE(mArray.Start(mAddress));
}

std::unique_ptr<ESAMgmtServer> ArrayDeviceTest::Login()
{
    auto server = std::make_unique<ESAMgmtServer>(_NetAddress{mAddress, 5001}, toNarrowString(mSerial), QuickLink());
    EXPECT_EQ(server->Login().GetCode(), kTWXSuccess);
    return server;
}

TWXError ArrayDeviceTest::MakeDevice()
{
    mDevice = std::make_unique<TestArrayDevice>(nullptr, QuickDevice());
    mDevice->SetContext(&mContext);
    // Short waits never block: they return true at once, and the third one, for example, calls
    // mOnSleep(3).
    ESADevice::Timing timing = mClock.Timing();
    timing.pollPeriod = 50;
    timing.wallClock = [this] { return mWallClock.load(); };
    timing.safeSleepMilliseconds = [this](unsigned milliseconds) {
        mSleeps.push_back(milliseconds);
        if (mOnSleep)
            mOnSleep(mSleeps.size());
        return true;
    };
    mDevice->SetTiming(timing);
    // The link passes to the device, and the hand-over's result is returned even when Login's own
    // check failed.
    return mDevice->SetMgmtServer(Login().release());
}

void ArrayDeviceTest::Start(uint8_t last, const std::function<void(sim::UnitModel&)>& shape, int productID)
{
    StartArray(last, shape, productID);
    ASSERT_EQ(MakeDevice().GetCode(), kTWXSuccess);
}

size_t ArrayDeviceTest::Reads(uint8_t subpage)
{
    // Counts every matching command since the array started, since nothing here clears the unit's
    // record.
    return mUnit.Commands(sim::Match::ModeSense(subpage)).size();
}

size_t ArrayDeviceTest::Operations(uint8_t operation)
{
    return mUnit.Commands(sim::Match::SystemOperation(operation)).size();
}


}  // namespace arraytest
