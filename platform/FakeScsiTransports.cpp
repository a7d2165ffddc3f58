/*
 * Both fakes record each request before answering it. A nonzero scripted result is returned after
 * recording, with no data moved. Open and Close count calls and return their scripted results, and
 * Close sets the handle to -1.
 */
#include "platform/FakeScsiTransports.h"

#include <algorithm>
#include <cstring>

namespace platform {

int FakeScsiPassThrough::Open()
{
    ++mOpenCalls;
    return mOpenResult;
}

int FakeScsiPassThrough::Execute(ScsiCommand& command)
{
    Command record;
    // The CDB is copied up to cdbLength bytes.
    record.cdb.assign(command.cdb, command.cdb + command.cdbLength);
    record.direction = command.direction;
    record.bufferSize = command.bufferSize;
    // Outgoing data is kept only for a data-out command with a buffer.
    if (command.direction == ScsiDataDirection::kOut && command.buffer)
        record.dataOut.assign(command.buffer, command.buffer + command.bufferSize);
    mCommands.push_back(record);

    // Resetting the count before the failure check makes a failed command report 0 transferred.
    command.transferred = 0;
    if (mExecuteResult != 0)
        return mExecuteResult;
    // Data-in copies min(mDataIn size, bufferSize) and leaves the rest of the buffer as it was: 36
    // scripted bytes into a 96-byte buffer transfer 36. Data-out reports the whole buffer, and
    // kNone stays at 0.
    if (command.direction == ScsiDataDirection::kIn && command.buffer) {
        size_t count = std::min<size_t>(mDataIn.size(), command.bufferSize);
        if (count)
            std::memcpy(command.buffer, mDataIn.data(), count);
        command.transferred = static_cast<uint32_t>(count);
    } else if (command.direction == ScsiDataDirection::kOut) {
        command.transferred = command.bufferSize;
    }
    return 0;
}

int FakeScsiPassThrough::Close()
{
    ++mCloseCalls;
    // The handle stays -1 after Close whatever it answers; Open doesn't set it back.
    mHandle = -1;
    return mCloseResult;
}

int FakeAtaSectorChannel::Open()
{
    ++mOpenCalls;
    return mOpenResult;
}

int FakeAtaSectorChannel::Carry(bool withRead, const AtaSectorTransfer& transfer, AtaSectorStatus& status,
                                size_t& statusSize)
{
    Call call;
    call.withRead = withRead;
    call.transfer = transfer;
    // The areas' contents are copied before anything is written, so a test can see what the read
    // area held beforehand.
    if (transfer.writeArea)
        call.written.assign(transfer.writeArea, transfer.writeArea + transfer.writeBytes);
    if (transfer.readArea)
        call.readAreaBefore.assign(transfer.readArea, transfer.readArea + transfer.readBytes);
    mCalls.push_back(call);

    // On a scripted failure, status, statusSize and the read area are left untouched.
    if (mCallResult != 0)
        return mCallResult;
    if (mStatusSize != 0)
        statusSize = mStatusSize;
    if (mUseStatus) {
        status = mStatus;
    } else {
        // The default status reports full counts. A Write with 512 write bytes and 512 read bytes
        // reports 512 written and 0 read.
        status = AtaSectorStatus{};
        status.bytesWritten = transfer.writeBytes;
        status.bytesRead = withRead ? transfer.readBytes : 0;
    }
    // The reply is copied only for WriteThenRead, cut to readBytes.
    if (withRead && transfer.readArea) {
        size_t count = std::min<size_t>(mReply.size(), transfer.readBytes);
        if (count)
            std::memcpy(transfer.readArea, mReply.data(), count);
    }
    return 0;
}

int FakeAtaSectorChannel::WriteThenRead(const AtaSectorTransfer& transfer, AtaSectorStatus& status,
                                        size_t& statusSize)
{
    return Carry(true, transfer, status, statusSize);
}

int FakeAtaSectorChannel::Write(const AtaSectorTransfer& transfer, AtaSectorStatus& status, size_t& statusSize)
{
    return Carry(false, transfer, status, statusSize);
}

int FakeAtaSectorChannel::Close()
{
    ++mCloseCalls;
    mHandle = -1;
    return mCloseResult;
}

}  // namespace platform
