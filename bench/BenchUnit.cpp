/*
 * Builds a simulated unit matching the filled record, puts a block device over it with one LUN
 * whose driver opens a pass-through on that unit, and attaches a listener that counts the status
 * documents the device hands it. The constructor swaps in an in-memory preferences store, and the
 * destructor restores the previous one after the device and listener are gone. Poll drives one
 * poll command through processCommand. RecordPolls captures the commands each poll sent, and
 * Replay resends such a list over a second pass-through opened at construction. The device's clock
 * moves on one second at each poll-stamp reading.
 */
#include "bench/BenchUnit.h"

#include <algorithm>
#include <cstring>

#include "TMShared/StatusDocument.h"
#include "TMShared/TMCmd.h"
#include "TMShared/tmprefs.h"
#include "TransportManager/dll/devices/ESABlockDevice.h"
#include "TransportManager/dll/devices/ESABlockLUN.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "platform/Preferences.h"
#include "shared/UThread.h"

namespace bench {

namespace {

// The poll thread's period, so long that it never polls during a run.
constexpr unsigned kNoThreadPolls = 600000;
constexpr uint32_t kLUNInfo2Feature = 0x400;
// The unit has an extended feature table.
constexpr uint32_t kExtendedTableFeature = 0x80000000;
constexpr uint32_t kExtendedSlotsFeature = 0x2;
// A model polled over the pass-through whose bays have extended rows.
constexpr int kExtendedSlotProduct = 0x22;
// These counts match the filled record of 12 bays and 8 LUNs.
constexpr unsigned kBays = 12;
constexpr unsigned kLUNs = 8;

}  // namespace

// Poll compares mDocuments before and after a command to tell whether a document was fired.
class PolledUnit::Listener : public ESATransportManagerServices {
public:
    void fireESASpecificEvent(const std::wstring&, const std::wstring&) override {}
    void fireESAStatusDocument(const std::wstring&, const TM::StatusDocument& document, bool) override
    {
        ++mDocuments;
        mLastLength = document.Text().size();
    }
    size_t getListenerCount() override { return 1; }

    unsigned mDocuments = 0;
    size_t mLastLength = 0;
};

class PolledUnit::Device : public ESABlockDevice {
public:
    // Polling stops in this body, before the ESABlockDevice base is destroyed.
    ~Device() override
    {
        UThread::StUnkillable unkillable;
        TerminatePolling();
    }
};

// mPreviousStore is declared after mStore, so mStore already exists when SetStore is handed it.
PolledUnit::PolledUnit()
    : mStore(std::make_shared<platform::MemoryPreferences>()), mPreviousStore(TMPrefs::SetStore(mStore)),
      mListener(std::make_unique<Listener>()), mBuffer(1 << 16)
{
    {
        auto unit = mUnit.Lock();
        unit->mSerial = sim::UnitModel::MakeSerial(kExtendedSlotProduct, 42);
        unit->mName = "Edit Suite 4";
        unit->mMaxSlots = kBays;
        unit->FillBays(kBays);
        unit->mFirmware.mFeatures = kLUNInfo2Feature | kExtendedTableFeature;
        unit->mFirmware.mExtFeatures = kExtendedSlotsFeature;
        while (unit->mLuns.size() < kLUNs)
            unit->AddLun(2748779069440ull);
        for (sim::Lun& lun : unit->mLuns) {
            const std::string number = std::to_string(lun.mNumber);
            lun.mUsedCapacity = 1236950581248ull;
            lun.mTargetName = "iqn.2004-01.com.example:unit.lun" + number;
            lun.mName = L"Media Volume " + std::wstring(number.begin(), number.end());
            lun.mInitiators = {{"edit-bay-" + number, 0xC0A80A00u + lun.mNumber},
                               {"render-node-" + number, 0xC0A80B00u + lun.mNumber}};
        }
    }
    // The host disk name matches the "sdb" that the LUN below is created with.
    mDisks.AddDisk("sdb", {{"sdb1", 1, "ext4"}});

    mContext.setTransportManager(mListener.get());
    mDevice = std::make_unique<Device>();
    mDevice->SetContext(&mContext);
    ESADevice::Timing timing;
    // Each reading advances mSeconds and returns milliseconds truncated to 32 bits. The first
    // reading is 1700000001 × 1000 = 1700000001000, which becomes 3487919080. wallClock reads the
    // same counter without moving it.
    timing.pollStamp = [this] { return static_cast<uint32_t>(static_cast<uint64_t>(++mSeconds) * 1000u); };
    timing.wallClock = [this] { return static_cast<time_t>(mSeconds); };
    // The sleeps return at once, so a poll never waits in real time.
    timing.sleepSeconds = [](unsigned) {};
    timing.safeSleepMilliseconds = [](unsigned) { return true; };
    timing.pollPeriod = kNoThreadPolls;
    mDevice->SetTiming(timing);

    HostDiskServices host;
    host.disks = &mDisks;
    host.tools = &mTools;
    host.sleepMilliseconds = [](unsigned) {};
    ESABlockLUN::DriverConnection driver;
    // Each connection the LUN opens goes to mUnit, so the unit sees and records every command of a
    // poll.
    driver.openPassThrough = [this] { return mUnit.MakePassThrough(); };
    const std::wstring path = L"iodevicetree:/pci/usb@14/iousbhostdevice/lun0";
    auto* lun = new ESABlockLUN(path, L"esa", L"sdb", driver, L"reg/" + path, 0, host);
    mDevice->InitializeDevice({lun});

    // ClearCommands drops what setup and this open sent, so the first recorded poll holds only its
    // own commands.
    mStraight = mUnit.MakePassThrough();
    mStraight->Open();
    mUnit.ClearCommands();
}

PolledUnit::~PolledUnit()
{
    // The device is torn down before the listener its context points at, and the store is restored
    // last.
    mDevice.reset();
    mListener.reset();
    TMPrefs::SetStore(mPreviousStore);
}

bool PolledUnit::Poll()
{
    const unsigned before = mListener->mDocuments;
    TMCmd command(TMCmd::eCmdDoPoll);
    std::string reply;
    mDevice->processCommand(command, reply);
    return mListener->mDocuments != before;
}

std::vector<std::vector<sim::RecordedCommand>> PolledUnit::RecordPolls(unsigned polls)
{
    std::vector<std::vector<sim::RecordedCommand>> recorded;
    for (unsigned i = 0; i < polls; ++i) {
        // Clearing before each poll keeps each list to that poll's commands, and clearing after
        // the loop leaves none behind.
        mUnit.ClearCommands();
        Poll();
        recorded.push_back(mUnit.Commands());
    }
    mUnit.ClearCommands();
    return recorded;
}

bool PolledUnit::Replay(const std::vector<sim::RecordedCommand>& commands)
{
    bool allGood = true;
    for (const sim::RecordedCommand& recorded : commands) {
        platform::ScsiCommand command;
        command.cdb = recorded.mCDB.data();
        command.cdbLength = static_cast<uint8_t>(recorded.mCDB.size());
        command.buffer = mBuffer.data();
        switch (recorded.mDirection) {
        case sim::Direction::kIn:
            command.direction = platform::ScsiDataDirection::kIn;
            // The reply length is capped at the 64 KiB buffer, so an allocation of 100000 reads
            // 65536 bytes.
            command.bufferSize = std::min<uint32_t>(recorded.mAllocation, static_cast<uint32_t>(mBuffer.size()));
            break;
        case sim::Direction::kOut:
            command.direction = platform::ScsiDataDirection::kOut;
            command.bufferSize = static_cast<uint32_t>(std::min(recorded.mDataOut.size(), mBuffer.size()));
            std::memcpy(mBuffer.data(), recorded.mDataOut.data(), command.bufferSize);
            break;
        case sim::Direction::kNone:
            command.direction = platform::ScsiDataDirection::kNone;
            command.bufferSize = 0;
            break;
        }
        // A failed command marks the result but does not stop the rest from being sent.
        if (mStraight->Execute(command) != 0)
            allGood = false;
    }
    return allGood;
}

TM::ESAUpdate PolledUnit::CachedUpdate() const { return mDevice->getCachedESAUpdate(); }

size_t PolledUnit::LastDocumentLength() const { return mListener->mLastLength; }

}  // namespace bench
