#include "arraydevice_support.h"

#include "shared/StringConversions.h"
#include "sim/SimScript.h"

namespace arraytest {

ESAMgmtServer::Collaborators QuickLink()
{
    ESAMgmtServer::Collaborators collaborators;
    collaborators.login = MgmtLinkLimits{1, 1, 1000};
    collaborators.sessionSeconds = 2;
    collaborators.reconnectWaitMilliseconds = 10;
    return collaborators;
}

ESAMPDevice::Collaborators QuickDevice()
{
    ESAMPDevice::Collaborators collaborators;
    collaborators.heartbeat.login = MgmtLinkLimits{1, 1, 1000};
    collaborators.heartbeat.heartbeatMilliseconds = 300;
    collaborators.heartbeatPeriod = 100;
    return collaborators;
}

void TestArrayDevice::SetLoginState(uint16_t uniqueLUNID, ESATargetLoginState::ESALoginState state)
{
    UThread::Locker lock(mLoginStatesLock);
    mLoginStates[uniqueLUNID] = state;
}

std::map<uint16_t, ESATargetLoginState::ESALoginState> TestArrayDevice::LoginStates()
{
    UThread::Locker lock(mLoginStatesLock);
    return mLoginStates;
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

ArrayDeviceTest::~ArrayDeviceTest()
{
    // The device's threads talk to the array: the device goes first.
    mDevice.reset();
    mArray.Stop();
}

void ArrayDeviceTest::StartArray(uint8_t last, const std::function<void(sim::UnitModel&)>& shape, int productID)
{
    mAddress = Address(last);
    sim::UnitModel model = sim::SimMultiPortArray::Model(productID, 7, mAddress);
    if (shape)
        shape(model);
    mSerial = toWideString(model.mSerial);
    *mUnit.Lock() = model;
    mArray.SetHeartbeatPeriod(100);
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
    ESADevice::Timing timing = mClock.Timing();
    timing.pollPeriod = 50;
    mDevice->SetTiming(timing);
    return mDevice->SetMgmtServer(Login().release());
}

void ArrayDeviceTest::Start(uint8_t last, const std::function<void(sim::UnitModel&)>& shape, int productID)
{
    StartArray(last, shape, productID);
    ASSERT_EQ(MakeDevice().GetCode(), kTWXSuccess);
}

size_t ArrayDeviceTest::Reads(uint8_t subpage)
{
    return mUnit.Commands(sim::Match::ModeSense(subpage)).size();
}

size_t ArrayDeviceTest::Operations(uint8_t operation)
{
    return mUnit.Commands(sim::Match::SystemOperation(operation)).size();
}


}  // namespace arraytest
