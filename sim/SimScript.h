#pragma once
// What a simulated unit records of each command, and the faults a test can
// script: a check condition, a short reply, a delay, a dropped link or a
// changed reply-header byte for the commands that a match selects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class Transport {
    kPassThrough,     // SCSI pass-through
    kAta,             // ATA sector channel (eSATA framing)
    kManagementLink,  // the TCP management link of multi-port arrays
};

enum class Direction { kIn, kOut, kNone };

enum class Outcome {
    kGood,
    kCheckCondition,
    kDropped,   // the link went down before the unit answered
};

// Fixed-format sense data: key, additional sense code and qualifier.
struct Sense {
    uint8_t mKey = 0x05;   // ILLEGAL REQUEST
    uint8_t mCode = 0x24;  // INVALID FIELD IN CDB
    uint8_t mQualifier = 0;
};

struct RecordedCommand {
    Transport mTransport = Transport::kPassThrough;
    std::vector<uint8_t> mCDB;
    Direction mDirection = Direction::kNone;
    std::vector<uint8_t> mDataOut;  // the whole data phase of a data-out command
    uint32_t mAllocation = 0;       // the host's buffer of a data-in command
    Outcome mOutcome = Outcome::kGood;
    uint32_t mReplyBytes = 0;       // data-in bytes the unit sent
    Sense mSense;                   // with a check condition

    uint8_t Opcode() const { return Byte(0); }
    // MODE SENSE(10) and MODE SELECT(10): the page and subpage.
    uint8_t Page() const { return Byte(2) & 0x3F; }
    uint8_t Subpage() const { return Byte(3); }
    // The vendor system operation (EA 10).
    bool IsSystemOperation() const { return Byte(0) == 0xEA && Byte(1) == 0x10; }
    uint8_t Operation() const { return Byte(3); }
    uint8_t TransactionId() const { return Byte(4); }
    bool IsAbort() const { return (Byte(6) & 0x40) != 0; }
    bool IsFirst() const { return (Byte(6) & 0x20) != 0; }
    bool IsLast() const { return (Byte(6) & 0x01) != 0; }
    uint16_t TransferLength() const { return static_cast<uint16_t>((Byte(7) << 8) | Byte(8)); }
    uint8_t Extra() const { return Byte(9); }

    uint8_t Byte(size_t index) const { return index < mCDB.size() ? mCDB[index] : 0; }
};

// Selects commands by their CDB (and, optionally, the transport). Every
// field that is set must match.
struct Match {
    std::optional<uint8_t> mOpcode;
    std::optional<uint8_t> mSubpage;    // MODE SENSE/SELECT byte 3
    std::optional<uint8_t> mOperation;  // system operation byte 3
    std::optional<uint8_t> mVpdPage;    // INQUIRY with EVPD: byte 2
    std::optional<Transport> mTransport;

    static Match Any() { return Match(); }
    static Match Opcode(uint8_t opcode);
    static Match Inquiry();
    static Match VpdPage(uint8_t page);
    static Match ModeSense(uint8_t subpage);
    static Match ModeSelect(uint8_t subpage);
    static Match SystemOperation(uint8_t operation);
    Match& On(Transport transport)
    {
        mTransport = transport;
        return *this;
    }

    bool Matches(const RecordedCommand& command) const;
};

struct Fault {
    enum Kind {
        kCheckCondition,  // the command is refused with the sense data
        kShortReply,      // a data-in reply of at most mBytes bytes
        kDelay,           // the answer waits mMilliseconds
        kDropLink,        // the link goes down instead of an answer
        kHeaderByte,      // reply header byte mOffset becomes mValue (management link, ATA)
    };

    Kind mKind = kCheckCondition;
    Match mMatch;
    unsigned mSkip = 0;   // matching commands let through before the fault applies
    unsigned mTimes = 1;  // commands it applies to; 0: every one from then on
    Sense mSense;
    uint32_t mBytes = 0;
    uint32_t mMilliseconds = 0;
    uint8_t mOffset = 0;
    uint8_t mValue = 0;

    static Fault CheckCondition(const Match& match, Sense sense = Sense());
    static Fault ShortReply(const Match& match, uint32_t bytes);
    static Fault Delay(const Match& match, uint32_t milliseconds);
    static Fault DropLink(const Match& match);
    static Fault HeaderByte(const Match& match, uint8_t offset, uint8_t value);
    Fault& Skip(unsigned count)
    {
        mSkip = count;
        return *this;
    }
    Fault& Times(unsigned count)
    {
        mTimes = count;
        return *this;
    }
    Fault& Always() { return Times(0); }
};

// A fault as a unit keeps it, with its counts. The same rule for every unit:
// the fault lets its first mSkip matching requests through, then applies to
// mTimes of them (0: to every one from then on).
template <class FaultType>
struct ScriptedFault {
    FaultType mFault;
    unsigned mMatched = 0;
    unsigned mApplied = 0;

    // Whether the fault has yet to apply to a request to come.
    bool Pending() const { return mFault.mTimes == 0 || mApplied < mFault.mTimes; }
    // Counts a request that the fault's match selects; true when the fault
    // applies to it.
    template <class Request>
    bool Take(const Request& request)
    {
        if (!mFault.mMatch.Matches(request) || !Pending())
            return false;
        if (mMatched++ < mFault.mSkip)
            return false;
        ++mApplied;
        return true;
    }
};

std::string ToString(Transport transport);
// The transport's name as one word ("PassThrough", "Ata", "ManagementLink"),
// as test names carry it.
std::string Name(Transport transport);

}  // namespace sim
