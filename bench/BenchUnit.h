#pragma once
// A block device over a simulated unit like the filled record (12 bays with
// extended rows, 8 LUNs with two initiators each), polled as its poll thread
// polls it: one poll command at a time, with a manager that has a listener
// and a clock that moves on a second at every reading. The device's own
// thread never polls by itself.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/ESAUpdate.h"
#include "TransportManager/dll/devices/DeviceContext.h"
#include "platform/FakeDiskTools.h"
#include "platform/FakeHostDisks.h"
#include "platform/ScsiPassThrough.h"
#include "sim/SimulatedUnit.h"

class ESABlockDevice;

namespace platform {
class PreferencesStore;
}

namespace bench {

class PolledUnit {
public:
    PolledUnit();
    ~PolledUnit();
    PolledUnit(const PolledUnit&) = delete;
    PolledUnit& operator=(const PolledUnit&) = delete;

    // One poll; false when it handed no document to the listener.
    bool Poll();
    // The commands that each of that many polls sent to the unit.
    std::vector<std::vector<sim::RecordedCommand>> RecordPolls(unsigned polls);
    // Sends the commands of one poll straight to the unit's pass-through;
    // false when one of them failed.
    bool Replay(const std::vector<sim::RecordedCommand>& commands);
    // The device's cached update record, from which its documents are made.
    TM::ESAUpdate CachedUpdate() const;
    // The length of the last document the listener received.
    size_t LastDocumentLength() const;
    sim::SimulatedUnit& Unit() { return mUnit; }

private:
    class Listener;
    class Device;

    sim::SimulatedUnit mUnit;
    std::shared_ptr<platform::PreferencesStore> mStore;
    std::shared_ptr<platform::PreferencesStore> mPreviousStore;
    platform::FakeHostDisks mDisks;
    platform::FakeDiskTools mTools;
    std::unique_ptr<Listener> mListener;
    // What the device reaches outside itself: the listener only.
    DeviceContext mContext;
    int64_t mSeconds = 1700000000;
    std::unique_ptr<Device> mDevice;
    std::unique_ptr<platform::ScsiPassThrough> mStraight;
    std::vector<uint8_t> mBuffer;
};

}  // namespace bench
