#pragma once
// The heartbeat of a multi-port array: a second connection, to the array's
// port 5003, on which the service logs in with the management link's client
// id and then expects one heartbeat frame from the array per period. Three
// misses in a row tell the array device, once, and end the thread; the
// device then takes itself out of service. The host sends nothing on this
// connection after its login.
//
// The thread's socket, failure count and period belong to the thread; the
// owner touches the socket only to shut it down, which releases a receive
// that waits. The device is reached through EMPHeartbeatDevice alone, with
// the one failure call.
#include <atomic>
#include <cstdint>
#include <string>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/devices/ESAMgmtHeader.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

// What the heartbeat needs of the array device, which implements it.
class EMPHeartbeatDevice {
public:
    virtual ~EMPHeartbeatDevice() = default;

    // The array stopped beating: called once, on the heartbeat thread, after
    // the third miss in a row. Only sets a mark; never waits.
    virtual void HeartbeatFailure() = 0;
    // The device's ESA id, for traces and the thread's name.
    virtual std::wstring HeartbeatDeviceID() const = 0;
};

class EMPHeartbeatThread : public UThread {
public:
    static constexpr const char* kThreadNamePrefix = "tEMPHeartbeatThread-";
    static constexpr unsigned kDefaultPeriodMilliseconds = 5000;
    static constexpr unsigned kStopWaitMilliseconds = 2000;
    // Misses in a row that end the device.
    static constexpr uint8_t kFailureLimit = 3;

    struct Limits {
        // The login's connect, send and reply limits.
        MgmtLinkLimits login{3, 3, 5000};
        // How long each tick waits for the heartbeat frame.
        int heartbeatMilliseconds = 5000;
        // How long a stop waits for the thread to end before ending it by force.
        unsigned stopWaitMilliseconds = kStopWaitMilliseconds;
    };

    // The device (not owned; may be null, then nothing starts), the address
    // (host order) and port to reach, and the management link's client id.
    EMPHeartbeatThread(EMPHeartbeatDevice* device, uint32_t address, uint16_t port, const std::string& clientID);
    EMPHeartbeatThread(EMPHeartbeatDevice* device, uint32_t address, uint16_t port, const std::string& clientID,
                       Limits limits);
    ~EMPHeartbeatThread() override;

    // Starts the thread with the period and waits for its login: 0 when it
    // runs, 1 when it could not start or the login failed, 7 without a
    // device.
    TWXError StartHeartbeat(unsigned periodMilliseconds);
    // Ends the thread (waiting up to the stop wait, 2000 ms unless the limits
    // say otherwise): 0, or 7 without a device.
    TWXError StopHeartbeat();

    // Connects and logs in; false (socket shut down) when that failed.
    bool Initialize() override;
    // One heartbeat: a miss counts, a heartbeat clears the count; the third
    // miss in a row reports the failure and ends the thread.
    unsigned HandleTimeoutEvent() override;
    // Shuts the socket down.
    bool Finalize() override;

    // Receives one frame within the limit: true when it is a heartbeat.
    bool RecvHeartbeat();

    uint8_t GetFailureCount() const { return mFailures.load(); }
    unsigned GetPeriod() const { return mPeriod; }

private:
    // Shuts the socket down after a failed login step; always false.
    bool LoginFailed();

    EMPHeartbeatDevice* mDevice;
    uint32_t mAddress;
    uint16_t mPort;
    NetSocket mSocket;
    std::string mClientID;
    std::atomic<uint8_t> mFailures{0};
    unsigned mPeriod = kDefaultPeriodMilliseconds;
    std::wstring mESAID;
    Limits mLimits;
    // Set by the owner before it shuts the socket down to end the thread: a
    // receive that this releases is no miss.
    std::atomic<bool> mStopping{false};
};
