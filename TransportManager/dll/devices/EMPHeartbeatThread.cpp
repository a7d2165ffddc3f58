/*
 * Runs the heartbeat connection on a UThread. Initialize connects and logs in, each tick calls
 * HandleTimeoutEvent to wait for one frame, and Finalize shuts the socket. The owner ends the
 * thread by setting mStopping, shutting the socket down to release a blocked receive, and then
 * waiting in EndThread. mStopping lets a tick tell that release apart from a real miss. Misses are
 * counted in mFailures, any good frame clears the count, and reaching kFailureLimit tells the
 * device and exits.
 */
#include "TransportManager/dll/devices/EMPHeartbeatThread.h"

#include "shared/StringConversions.h"
#include "shared/UTrace.h"

EMPHeartbeatThread::EMPHeartbeatThread(EMPHeartbeatDevice* device, uint32_t address, uint16_t port,
                                       const std::string& clientID)
    : EMPHeartbeatThread(device, address, port, clientID, Limits())
{
}

// The id is taken once here, so a null device leaves it empty. StartHeartbeat and StopHeartbeat
// then refuse to run.
EMPHeartbeatThread::EMPHeartbeatThread(EMPHeartbeatDevice* device, uint32_t address, uint16_t port,
                                       const std::string& clientID, Limits limits)
    : mDevice(device),
      mAddress(address),
      mPort(port),
      mClientID(clientID),
      mESAID(device ? device->HeartbeatDeviceID() : std::wstring()),
      mLimits(limits)
{
}

EMPHeartbeatThread::~EMPHeartbeatThread()
{
    // Stops the thread the way StopHeartbeat does, but waits the thread's timeout plus 100 ms so
    // that a tick caught in a receive can return.
    UThread::StUnkillable unkillable;
    mStopping.store(true);
    mSocket.Shutdown(SHUT_RDWR);
    EndThread(GetTimeout() + 100);
}

TWXError EMPHeartbeatThread::StartHeartbeat(unsigned periodMilliseconds)
{
    if (!mDevice) {
        UTrace::TraceError("EMPHeartbeatThread::StartHeartbeat() - device is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    mPeriod = periodMilliseconds;
    // Cleared so that a thread restarted after a stop counts its misses again.
    mStopping.store(false);
    const std::string name = std::string(kThreadNamePrefix) + toNarrowString(mESAID);
    return TWXError(Start(mPeriod, name, true) ? kTWXSuccess : kTWXFailed);
}

TWXError EMPHeartbeatThread::StopHeartbeat()
{
    if (!mDevice) {
        UTrace::TraceError("EMPHeartbeatThread::StopHeartbeat() - device is NULL");
        return TWXError(kTWXInvalidPointer);
    }
    // Without this the thread could be waiting up to a whole heartbeat limit
    // for a frame, longer than the stop waits.
    mStopping.store(true);
    mSocket.Shutdown(SHUT_RDWR);
    EndThread(mLimits.stopWaitMilliseconds);
    return TWXError(kTWXSuccess);
}

bool EMPHeartbeatThread::LoginFailed()
{
    mSocket.Shutdown(SHUT_RDWR);
    return false;
}

bool EMPHeartbeatThread::Initialize()
{
    StTraceFunction trace("EMPHeartbeatThread::Initialize");
    mFailures.store(0);
    // The login connects, sends the header and the id, then expects a login reply with the
    // signature and status 0. Any failing step shuts the socket and answers false.
    const MgmtLinkLimits& limits = mLimits.login;
    if (!mSocket.Connect(mAddress, mPort, limits.connectSeconds)) {
        UTrace::TraceError("EMPHeartbeatThread::Initialize() - failed to connect to the device");
        return LoginFailed();
    }

    // Unlike the management login, the id goes without its NUL and the
    // lengths do not count one.
    const uint32_t length = static_cast<uint32_t>(mClientID.size());
    const _NetMgmtHeader header = MakeMgmtHeader(kMgmtOpLogin, length);
    int error = 0;
    if (!SendMgmtBytes(mSocket, &header, sizeof header, limits.sendSeconds, error)) {
        UTrace::TraceError("EMPHeartbeatThread::Initialize() - Failed to send the heartbeat header. Error = %d", error);
        return LoginFailed();
    }
    if (!SendMgmtBytes(mSocket, mClientID.data(), length, limits.sendSeconds, error)) {
        UTrace::TraceError("EMPHeartbeatThread::Initialize() - Failed to send the clientID. Error = %d", error);
        return LoginFailed();
    }

    _NetMgmtHeader reply;
    if (!ReceiveMgmtHeader(mSocket, reply, limits.receiveMilliseconds, error)) {
        UTrace::TraceError("EMPHeartbeatThread::Initialize() - Failed to recv the login response. Error = %d", error);
        return LoginFailed();
    }
    if (reply.mOpcode != kMgmtOpLoginReply) {
        UTrace::TraceError("EMPHeartbeatThread::Initialize() - Invalid opcode returned (%d)", reply.mOpcode);
        return LoginFailed();
    }
    if (!HasMgmtSignature(reply)) {
        UTrace::TraceError("EMPHeartbeatThread::Initialize() - Invalid signature %s", MgmtSignatureText(reply).c_str());
        return LoginFailed();
    }
    if (reply.mStatus != 0) {
        UTrace::TraceError("EMPHeartbeatThread::Initialize() - Login failed with status %d", reply.mStatus);
        return LoginFailed();
    }
    return true;
}

bool EMPHeartbeatThread::RecvHeartbeat()
{
    _NetMgmtHeader frame;
    int error = 0;
    if (!ReceiveMgmtHeader(mSocket, frame, mLimits.heartbeatMilliseconds, error)) {
        UTrace::TraceError("EMPHeartbeatThread::RecvHeartbeat() - Failed to receive the heartbeat");
        return false;
    }
    if (!HasMgmtSignature(frame) || frame.mOpcode != kMgmtOpHeartbeat) {
        UTrace::TraceError("EMPHeartbeatThread::RecvHeartbeat() - Invalid signature or op-code");
        return false;
    }
    return true;
}

unsigned EMPHeartbeatThread::HandleTimeoutEvent()
{
    // A good frame clears the count, so only consecutive misses end the device: miss, miss, hit,
    // miss leaves the count at 1.
    if (RecvHeartbeat()) {
        mFailures.store(0);
        return mPeriod;
    }
    // The owner shut the socket down to end the thread: not the array's miss.
    if (mStopping.load() || IsAborted())
        return kExitThread;

    // Example: with kFailureLimit 3, the first miss reads 0 and stores 1, and the second stores 2.
    // The third stores 3, which is not below 3, so the device is told and the thread exits.
    const uint8_t failures = mFailures.load();
    UTrace::TraceCritical("EMPHeartbeatThread::HandleTimeoutEvent() - heartbeat failed on try #%d", failures + 1);
    mFailures.store(static_cast<uint8_t>(failures + 1));
    if (failures + 1 < kFailureLimit)
        return mPeriod;

    UTrace::TraceCritical(L"EMPHeartbeatThread::HandleTimeoutEvent() - device %ls heartbeat failed.", mESAID.c_str());
    // mDevice is non-null here because StartHeartbeat refuses a null device. The thread exits
    // right after, so this runs once per run.
    mDevice->HeartbeatFailure();
    return kExitThread;
}

bool EMPHeartbeatThread::Finalize()
{
    mSocket.Shutdown(SHUT_RDWR);
    return true;
}
