/*
 * Sends SCSI requests to a host-attached unit through a pass-through it owns, with mLock guarding
 * each use of the pass-through's handle. The constructor opens through reopen and the destructor
 * closes. execute picks the data direction from the command's operation code, refuses other
 * commands, and after a read shrinks the request's buffer size to what arrived.
 */
#include "TransportManager/dll/protocol/iocscsi.h"

#include <algorithm>

#include "shared/UTrace.h"

IOCSCSISession::IOCSCSISession(const std::wstring& devicePath,
                               std::unique_ptr<platform::ScsiPassThrough> passThrough)
    : SCSISession(kSCSIPassThrough), mPassThrough(std::move(passThrough)), mDevicePath(devicePath)
{
    reopen();
}

IOCSCSISession::~IOCSCSISession()
{
    UThread::StUnkillable unkillable;  // a destructor's lock wait
    close();
}

int IOCSCSISession::getDeviceHandle() const
{
    UThread::Locker lock(mLock);
    return mPassThrough ? mPassThrough->Handle() : -1;
}

void IOCSCSISession::reopen()
{
    // A negative handle means there is nothing to open, and reopen returns without a trace.
    if (getDeviceHandle() < 0)
        return;
    // Open runs outside mLock; only its failure is traced, and nothing reaches the caller.
    int result = mPassThrough->Open();
    if (result != 0)
        UTrace::TraceError("kQuellstoneUserClientOpen failed: %d.", result);
}

void IOCSCSISession::close()
{
    UThread::Locker lock(mLock);
    // With no pass-through or a handle below 0, nothing is closed or traced.
    if (!mPassThrough || mPassThrough->Handle() < 0)
        return;
    const int handle = mPassThrough->Handle();
    const int status = mPassThrough->Close();
    UTrace::TraceAlways("iocscsi::close - ***** IOServiceClose( 0x%llx ) with status 0x%lx",
                        static_cast<unsigned long long>(handle), static_cast<unsigned long>(status));
    if (status != 0)
        UTrace::TraceError("IOServiceClose returned 0x%lx", static_cast<unsigned long>(status));
}

TWXError IOCSCSISession::execute(SCSIRequest& request)
{
    if (getDeviceHandle() < 0)
        return TWXError(kTWXDeviceNotAvailable);

    const uint8_t* cdb = request.getCDB();
    platform::ScsiDataDirection direction;
    // The operation code alone decides the direction for the standard commands; the request's
    // transfer type counts only for the vendor system operation.
    switch (cdb[0]) {
    case ESAProtocolCDB::kInquiry:
    case ESAProtocolCDB::kModeSense10:
        direction = platform::ScsiDataDirection::kIn;
        break;
    case ESAProtocolCDB::kModeSelect10:
        direction = platform::ScsiDataDirection::kOut;
        break;
    case ESAProtocolCDB::kVendorUnique:
        // Only the system operation passes, and without a trace: the other
        // vendor operations are simply not carried by this transport.
        if (cdb[1] != ESAProtocolCDB::kSystemOperation)
            return TWXError(kTWXFailed);
        if (request.getTransferType() == SCSIRequest::kDataIn)
            direction = platform::ScsiDataDirection::kIn;
        else if (request.getTransferType() == SCSIRequest::kDataOut)
            direction = platform::ScsiDataDirection::kOut;
        else
            direction = platform::ScsiDataDirection::kNone;
        break;
    default:
        UTrace::TraceError("Unknown SCSI request ignored: %2X", cdb[0]);
        return TWXError(kTWXFailed);
    }
    // Checked after the operation code, so an unknown command is traced even when its buffer is
    // missing.
    if (request.isMissingBuffer())
        return TWXError(kTWXFailed);

    platform::ScsiCommand command;
    command.cdb = cdb;
    command.cdbLength = static_cast<uint8_t>(request.getCDBLength());
    command.direction = direction;
    command.buffer = request.getDataBuffer();
    command.bufferSize = request.getDataBufferSize();
    command.transferred = command.bufferSize;

    int result;
    {
        UThread::Locker lock(mLock);
        // Closed by another thread since the test above.
        if (!mPassThrough || mPassThrough->Handle() < 0)
            return TWXError(kTWXDeviceNotAvailable);
        // Execute runs under mLock, so a close on another thread waits until the transfer returns.
        result = mPassThrough->Execute(command);
    }
    if (result != 0) {
        UTrace::TraceError("SCSISession::execute - Unknown problems from calling user client: 0x%X",
                           static_cast<unsigned>(result));
        return TWXError(kTWXFailed);
    }
    // Only reads change the size: with 512 bytes offered and 200 reported the request keeps 200,
    // while a reported count above 512 is capped at 512.
    if (direction == platform::ScsiDataDirection::kIn)
        request.setDataBufferSize(std::min(command.transferred, command.bufferSize));
    return TWXError(kTWXSuccess);
}
