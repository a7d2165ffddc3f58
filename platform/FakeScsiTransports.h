#pragma once
// Scripted stand-ins for the SCSI pass-through and the ATA sector channel.
// Each records what it was asked to carry and answers as its fields say.
#include <cstdint>
#include <vector>

#include "platform/AtaSectorChannel.h"
#include "platform/ScsiPassThrough.h"

namespace platform {

class FakeScsiPassThrough : public ScsiPassThrough {
public:
    struct Command {
        std::vector<uint8_t> cdb;
        ScsiDataDirection direction = ScsiDataDirection::kNone;
        uint32_t bufferSize = 0;
        std::vector<uint8_t> dataOut;  // the buffer of a data-out command
    };

    int Handle() const override { return mHandle; }
    int Open() override;
    int Execute(ScsiCommand& command) override;
    int Close() override;

    int mHandle = 3;
    int mOpenResult = 0;
    int mExecuteResult = 0;
    int mCloseResult = 0;
    // Copied to the start of a data-in buffer (cut to it); the count copied
    // is the transferred count.
    std::vector<uint8_t> mDataIn;

    int mOpenCalls = 0;
    int mCloseCalls = 0;
    std::vector<Command> mCommands;
};

class FakeAtaSectorChannel : public AtaSectorChannel {
public:
    struct Call {
        bool withRead = false;
        AtaSectorTransfer transfer;
        std::vector<uint8_t> written;  // the write area
        std::vector<uint8_t> readAreaBefore;
    };

    int Handle() const override { return mHandle; }
    int Open() override;
    int WriteThenRead(const AtaSectorTransfer& transfer, AtaSectorStatus& status, size_t& statusSize) override;
    int Write(const AtaSectorTransfer& transfer, AtaSectorStatus& status, size_t& statusSize) override;
    int Close() override;

    int mHandle = 5;
    int mOpenResult = 0;
    int mCallResult = 0;
    int mCloseResult = 0;
    // The status size reported back; 0 keeps the caller's.
    size_t mStatusSize = 0;
    // When set, reported as it stands; otherwise a clean status with the
    // full counts of both areas.
    bool mUseStatus = false;
    AtaSectorStatus mStatus;
    // Written to the start of the read area (cut to it).
    std::vector<uint8_t> mReply;

    int mOpenCalls = 0;
    int mCloseCalls = 0;
    std::vector<Call> mCalls;

private:
    int Carry(bool withRead, const AtaSectorTransfer& transfer, AtaSectorStatus& status, size_t& statusSize);
};

}  // namespace platform
