#pragma once
// The command processor of a simulated unit, shared by its transports: one
// CDB with its data phase in, one answer out. Every command is recorded and
// checked against the scripted faults; the answer is built from the unit
// model under the engine's lock.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/UThread.h"
#include "sim/SimScript.h"
#include "sim/SimUnitModel.h"

namespace sim {

// One command as a transport hands it over.
struct UnitCommand {
    Transport mTransport = Transport::kPassThrough;
    const uint8_t* mCDB = nullptr;
    size_t mCDBLength = 0;
    Direction mDirection = Direction::kNone;
    const uint8_t* mDataOut = nullptr;
    size_t mDataOutLength = 0;
    uint32_t mAllocation = 0;  // the host's data-in buffer
};

struct UnitAnswer {
    Outcome mOutcome = Outcome::kGood;
    std::vector<uint8_t> mData;  // data-in bytes
    Sense mSense;
    // Reply-header bytes to change (offset, value), for the framed transports.
    std::vector<std::pair<uint8_t, uint8_t>> mHeaderEdits;
};

class UnitEngine {
public:
    explicit UnitEngine(UnitModel model);
    UnitEngine(const UnitEngine&) = delete;
    UnitEngine& operator=(const UnitEngine&) = delete;

    UnitAnswer Execute(const UnitCommand& command);

    UThread::CriticalSection& GetLock() { return mLock; }
    // Only under the lock.
    UnitModel& ModelLocked() { return mModel; }

    void AddFault(const Fault& fault);
    void ClearFaults();
    size_t PendingFaults();

    std::vector<RecordedCommand> Commands();
    void ClearCommands();
    // Framing, direction and length errors that the unit saw in what the
    // host sent: a correct host leaves this empty.
    std::vector<std::string> ProtocolErrors();
    void NoteProtocolError(const std::string& error);

    // Links: the framed transports and the management link register what
    // drops them; DropAllLinks calls every one and makes the open pass-
    // through and ATA handles go away.
    int RegisterDropHandler(std::function<void()> handler);
    void UnregisterDropHandler(int id);
    void DropAllLinks();
    unsigned LinkGeneration() const { return mLinkGeneration.load(); }
    int NextHandle() { return mNextHandle.fetch_add(1); }

    // One command while the unit answers it.
    struct Context {
        const UnitCommand& mCommand;
        uint32_t mCap;  // data-in bytes that may be delivered (a short-reply fault lowers it)
        const uint8_t* CDB() const { return mCommand.mCDB; }
        uint8_t Byte(size_t index) const { return index < mCommand.mCDBLength ? mCommand.mCDB[index] : 0; }
    };

    // A CHECK CONDITION answer: ILLEGAL REQUEST with the additional sense code.
    static UnitAnswer Refuse(uint8_t code, uint8_t qualifier = 0);
    static UnitAnswer Refuse(const Sense& sense);

private:
    // A data-in transfer that runs over several requests.
    struct Stream {
        bool mOpen = false;
        uint8_t mOperation = 0;
        uint8_t mExtra = 0;
        uint8_t mTransactionId = 0;
        std::vector<uint8_t> mContent;
        size_t mOffset = 0;

        // The next reply: at most that many bytes of what is left; the
        // offset moves past them.
        std::vector<uint8_t> Take(size_t most)
        {
            const size_t count = std::min(most, mContent.size() - mOffset);
            const auto from = mContent.begin() + static_cast<std::ptrdiff_t>(mOffset);
            mOffset += count;
            return std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(count));
        }
    };

    std::vector<Fault> TakeFaults(const RecordedCommand& command);
    void Finish(uint64_t sequence, const UnitAnswer& answer);
    void NoteProtocolErrorLocked(const std::string& error);

    // Each answers under the lock from the model; a reply never exceeds the
    // allocation of its CDB.
    UnitAnswer Handle(Context& context);
    UnitAnswer Inquiry(Context& context);
    UnitAnswer ModeSense(Context& context);
    UnitAnswer ModeSelect(Context& context);
    UnitAnswer SystemOperation(Context& context);
    UnitAnswer DriveInsertRemove(Context& context, bool insert);
    UnitAnswer DiagnosticsStream(Context& context);
    UnitAnswer CommandPassThrough(Context& context);
    UnitAnswer FirmwareTransfer(Context& context);
    UnitAnswer FirmwareStatus(Context& context);
    UnitAnswer LunList(Context& context, bool second);
    UnitAnswer LunInitiators(Context& context);
    UnitAnswer CreateLun(Context& context);
    UnitAnswer DeleteLun(Context& context);
    bool ExpectDirection(Context& context, Direction direction, const char* what);
    bool Payload(Context& context, size_t length, const uint8_t*& bytes, const char* what);

    std::vector<uint8_t> BuildPage(uint8_t subpage, bool& known);
    bool WritePage(uint8_t subpage, const uint8_t* page, size_t length, Sense& sense);

    UThread::CriticalSection mLock;
    UnitModel mModel;
    std::vector<ScriptedFault<Fault>> mFaults;
    std::vector<RecordedCommand> mRecord;
    std::vector<uint64_t> mRecordSequence;
    uint64_t mSequence = 0;
    std::vector<std::string> mProtocolErrors;
    Stream mDiagnostics;
    Stream mCommandReply;

    UThread::CriticalSection mDropLock;
    std::map<int, std::function<void()>> mDropHandlers;
    int mNextDropHandler = 1;
    std::atomic<unsigned> mLinkGeneration{0};
    std::atomic<int> mNextHandle{100};
};

}  // namespace sim
