/*
 * Carries host-side commands into a shared UnitEngine: each call becomes a UnitCommand, the engine
 * executes it, and its UnitAnswer is mapped back onto the platform's result codes, status and
 * buffers. Both channels inherit SimChannel, which fixes a handle and the engine's link generation
 * at construction. Once the channel closes or DropAllLinks moves the generation on, the handle
 * reads -1 and each command returns the link-down result. The ATA channel also checks the framed
 * write area, notes bad frames as protocol errors on the engine, and frames a data-in reply into
 * the read area.
 */
#include "sim/SimTransports.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/detail/SimBytes.h"
#include "sim/detail/SimUnitEngine.h"

namespace sim {

namespace {

const uint8_t kRequestMagic[4] = {0xFA, 0xCE, 0xCA, 0xFE};
const uint8_t kReplyMagic[4] = {0xBE, 0xEF, 0xFE, 0xED};
constexpr uint32_t kFrameVersion = 1;
constexpr size_t kMaxCDB = 16;

// Any value outside the switch also falls through to kNone.
Direction FromPlatform(platform::ScsiDataDirection direction)
{
    switch (direction) {
    case platform::ScsiDataDirection::kIn:
        return Direction::kIn;
    case platform::ScsiDataDirection::kOut:
        return Direction::kOut;
    case platform::ScsiDataDirection::kNone:
        break;
    }
    return Direction::kNone;
}

// Stores the word most significant byte first; e.g. 524 becomes 00 00 02 0C.
void PutWord(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

}  // namespace

// --------------------------------------------------------------- channels

SimChannel::SimChannel(std::shared_ptr<UnitEngine> engine)
    : mEngine(std::move(engine)), mHandle(mEngine->NextHandle()), mGeneration(mEngine->LinkGeneration())
{
}

// The generation is captured only at construction, so after one DropAllLinks this channel reads
// down for good and a new channel must be built.
int SimChannel::LinkHandle() const
{
    if (mClosed || mGeneration != mEngine->LinkGeneration())
        return -1;
    return mHandle;
}

// ---------------------------------------------------------------- pass-through

SimScsiPassThrough::SimScsiPassThrough(std::shared_ptr<UnitEngine> engine) : SimChannel(std::move(engine)) {}

int SimScsiPassThrough::Handle() const { return LinkHandle(); }

// Counted even when the link is down and ENODEV is returned.
int SimScsiPassThrough::Open()
{
    ++mOpenCalls;
    return Handle() < 0 ? ENODEV : 0;
}

int SimScsiPassThrough::Close()
{
    CloseLink();
    return 0;
}

int SimScsiPassThrough::Execute(platform::ScsiCommand& command)
{
    if (Handle() < 0)
        return kLinkDownResult;
    UnitCommand unitCommand;
    unitCommand.mTransport = Transport::kPassThrough;
    unitCommand.mCDB = command.cdb;
    unitCommand.mCDBLength = command.cdbLength;
    unitCommand.mDirection = FromPlatform(command.direction);
    if (unitCommand.mDirection == Direction::kOut) {
        unitCommand.mDataOut = command.buffer;
        unitCommand.mDataOutLength = command.bufferSize;
    } else if (unitCommand.mDirection == Direction::kIn) {
        // A data-in command with no buffer asks the engine for nothing, so the copy below never
        // writes through a null buffer.
        unitCommand.mAllocation = command.buffer ? command.bufferSize : 0;
    }

    const UnitAnswer answer = mEngine->Execute(unitCommand);
    switch (answer.mOutcome) {
    case Outcome::kDropped:
        // A scripted drop does not move the engine's generation, so closing here is what keeps
        // this channel down afterwards.
        CloseLink();
        command.transferred = 0;
        return kLinkDownResult;
    case Outcome::kCheckCondition:
        command.transferred = 0;
        return kCheckConditionResult;
    case Outcome::kGood:
        break;
    }
    if (unitCommand.mDirection == Direction::kIn) {
        // Never more than the caller's buffer; e.g. a 96-byte reply into a 36-byte buffer copies
        // 36.
        const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(answer.mData.size()), unitCommand.mAllocation);
        if (count)
            std::memcpy(command.buffer, answer.mData.data(), count);
        command.transferred = count;
    } else {
        // Data-out and no-data commands report the whole buffer as moved.
        command.transferred = command.bufferSize;
    }
    return 0;
}

// ---------------------------------------------------------------- ATA sectors

SimAtaSectorChannel::SimAtaSectorChannel(std::shared_ptr<UnitEngine> engine) : SimChannel(std::move(engine)) {}

int SimAtaSectorChannel::Handle() const { return LinkHandle(); }

int SimAtaSectorChannel::Open() { return Handle() < 0 ? ENODEV : 0; }

int SimAtaSectorChannel::Close()
{
    CloseLink();
    return 0;
}

int SimAtaSectorChannel::WriteThenRead(const platform::AtaSectorTransfer& transfer,
                                       platform::AtaSectorStatus& status, size_t& statusSize)
{
    return Carry(true, transfer, status, statusSize);
}

int SimAtaSectorChannel::Write(const platform::AtaSectorTransfer& transfer, platform::AtaSectorStatus& status,
                               size_t& statusSize)
{
    return Carry(false, transfer, status, statusSize);
}

int SimAtaSectorChannel::Carry(bool withRead, const platform::AtaSectorTransfer& transfer,
                               platform::AtaSectorStatus& status, size_t& statusSize)
{
    if (Handle() < 0)
        return kLinkDownResult;
    // Status and byte counts are set before any check, so a bad frame or a dropped link still
    // reports them.
    status = platform::AtaSectorStatus();
    statusSize = sizeof status;
    status.bytesWritten = transfer.writeBytes;
    status.bytesRead = withRead ? transfer.readBytes : 0;

    // The frame as the drive's firmware checks it; a bad frame fails the
    // write and is noted for the test.
    auto badFrame = [&](const char* why) {
        mEngine->NoteProtocolError(std::string("ATA frame: ") + why);
        status.writeStatus = 1;
        // A bad frame still returns 0; the failure shows only as write status 1 and the noted
        // error.
        return 0;
    };
    const uint8_t* write = transfer.writeArea;
    // The write area must be at least one sector and a whole number of them.
    if (!write || transfer.writeBytes < kSectorSize || transfer.writeBytes % kSectorSize)
        return badFrame("the write area is not whole sectors");
    if (std::memcmp(write, kRequestMagic, sizeof kRequestMagic) != 0)
        return badFrame("wrong magic");
    if (Get32(write + 4) != kFrameVersion)
        return badFrame("wrong frame version");
    const uint32_t directionWord = Get32(write + 8);
    const uint32_t bufferSize = Get32(write + 12);
    const uint32_t cdbLength = Get32(write + 16);
    if (directionWord > 1)
        return badFrame("unknown direction");
    const bool dataIn = directionWord == 1;
    if (cdbLength == 0 || cdbLength > kMaxCDB)
        return badFrame("bad CDB length");
    // Counted in 64 bits so a huge buffer size cannot wrap; e.g. data-out with a 10-byte CDB and
    // 100 bytes needs 20 + 10 + 100 = 130.
    const uint64_t needed = uint64_t{kRequestHeaderSize} + cdbLength + (dataIn ? 0 : bufferSize);
    if (needed > transfer.writeBytes)
        return badFrame("the write area is shorter than its contents");
    // The area must be exactly the needed size rounded up: 130 needs 512, so a 1024-byte area is
    // refused too.
    if ((needed + kSectorSize - 1) / kSectorSize * kSectorSize != transfer.writeBytes)
        return badFrame("the write area is not rounded to whole sectors");
    // Data-in frames must come through WriteThenRead and the others through Write.
    if (dataIn != withRead)
        return badFrame(dataIn ? "a data-in frame without a read" : "a read after a frame without data-in");
    if (dataIn) {
        // E.g. a 512-byte buffer needs 12 + 512 = 524 reply bytes, so the read area must be
        // exactly 1024.
        const uint64_t replyNeeded = uint64_t{kReplyHeaderSize} + bufferSize;
        if (!transfer.readArea || transfer.readBytes % kSectorSize ||
            (replyNeeded + kSectorSize - 1) / kSectorSize * kSectorSize != transfer.readBytes)
            return badFrame("the read area does not fit the buffer in whole sectors");
    }

    UnitCommand command;
    command.mTransport = Transport::kAta;
    command.mCDB = write + kRequestHeaderSize;
    command.mCDBLength = cdbLength;
    if (dataIn) {
        command.mDirection = Direction::kIn;
        command.mAllocation = bufferSize;
    } else {
        // A non-data-in frame with a zero buffer size has no data phase.
        command.mDirection = bufferSize ? Direction::kOut : Direction::kNone;
        command.mDataOut = write + kRequestHeaderSize + cdbLength;
        command.mDataOutLength = bufferSize;
    }

    const UnitAnswer answer = mEngine->Execute(command);
    if (answer.mOutcome == Outcome::kDropped) {
        CloseLink();
        return kLinkDownResult;
    }
    const bool refused = answer.mOutcome == Outcome::kCheckCondition;
    if (!dataIn) {
        // A refused command without data-in is reported through the write status alone.
        if (refused)
            status.writeStatus = kCheckConditionStatus;
        return 0;
    }
    if (refused)
        status.readStatus = kCheckConditionStatus;
    uint8_t* read = transfer.readArea;
    // At most the buffer size, which the read area was checked to hold behind the reply header.
    const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(answer.mData.size()), bufferSize);
    std::memcpy(read, kReplyMagic, sizeof kReplyMagic);
    // The reply status word is 2 for a refusal and 0 otherwise; a refusal carries no data, so its
    // length word is 0.
    PutWord(read + 4, refused ? 2 : 0);
    PutWord(read + 8, count);
    if (count)
        std::memcpy(read + kReplyHeaderSize, answer.mData.data(), count);
    // Applied last so they can overwrite the magic, status or length bytes; offsets past the
    // header are ignored and cannot reach the data.
    for (const auto& [offset, value] : answer.mHeaderEdits)
        if (offset < kReplyHeaderSize)
            read[offset] = value;
    return 0;
}

}  // namespace sim
