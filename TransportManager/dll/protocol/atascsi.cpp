/*
 * Runs each SCSI request over an ATA sector channel as one framed exchange. execute lays a 20-byte
 * request header, the CDB and any outgoing data into a write area rounded up to whole 512-byte
 * sectors, and for data-in places a zeroed read area right after it in the same allocation. The
 * channel call runs under mLock, which getDeviceHandle and close also take, so a close on another
 * thread cannot run during a transfer. Each status field the driver returns is checked before
 * success; a data-in reply must start with its marker, and its data count, capped at the caller's
 * buffer size, is copied back and becomes the request's buffer size.
 */
#include "TransportManager/dll/protocol/atascsi.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "shared/UTrace.h"
#include "shared/util.h"

using TransportManagerCommon::htonlx;
using TransportManagerCommon::ntohlx;

namespace {

// The first four bytes of every request frame, and the bytes a data-in reply must start with; a
// reply without them is rejected.
const uint8_t kRequestMagic[4] = {0xFA, 0xCE, 0xCA, 0xFE};
const uint8_t kReplyMagic[4] = {0xBE, 0xEF, 0xFE, 0xED};
constexpr uint32_t kFrameVersion = 1;
// The driver's block constant of each area.
constexpr uint32_t kDriverBlock = 32;

// Rounds up to whole sectors, e.g. 20 + 10 + 100 = 130 bytes gives (130 + 511) / 512 * 512 = 512;
// 0 stays 0.
uint64_t WholeSectors(uint64_t bytes)
{
    return (bytes + ATASCSISession::kSectorSize - 1) / ATASCSISession::kSectorSize * ATASCSISession::kSectorSize;
}

}  // namespace

ATASCSISession::ATASCSISession(const std::wstring& devicePath, std::unique_ptr<platform::AtaSectorChannel> channel)
    : SCSISession(kATAPassThrough), mChannel(std::move(channel)), mDevicePath(devicePath)
{
    // Open is attempted only when the channel already reports a handle; a failed open is traced
    // and the session is still built.
    reopen();
}

ATASCSISession::~ATASCSISession()
{
    UThread::StUnkillable unkillable;  // a destructor's lock wait
    close();
}

int ATASCSISession::getDeviceHandle() const
{
    UThread::Locker lock(mLock);
    // -1 when the session holds no channel at all.
    return mChannel ? mChannel->Handle() : -1;
}

void ATASCSISession::reopen()
{
    // The open runs outside mLock; a non-zero result is traced, not returned.
    if (getDeviceHandle() < 0)
        return;
    int result = mChannel->Open();
    if (result != 0)
        UTrace::TraceError("kQuellstoneUserClientOpen failed: %d.\n\n", result);
}

void ATASCSISession::close()
{
    UThread::Locker lock(mLock);
    // Nothing to do without a channel or once its handle is negative; a failing Close is only
    // traced.
    if (!mChannel || mChannel->Handle() < 0)
        return;
    const int status = mChannel->Close();
    if (status != 0)
        UTrace::TraceError("IOServiceClose returned 0x%llx", static_cast<unsigned long long>(status));
}

uint64_t ATASCSISession::WriteAreaSize(const SCSIRequest& request)
{
    uint64_t bytes = kRequestHeaderSize + static_cast<uint64_t>(request.getCDBLength());
    // Outgoing data joins the header and CDB for every type but data-in, e.g. a 6-byte CDB with
    // 1000 bytes: 20 + 6 + 1000 = 1026, rounded to 1536.
    if (request.getTransferType() != SCSIRequest::kDataIn)
        bytes += request.getDataBufferSize();
    return WholeSectors(bytes);
}

uint64_t ATASCSISession::ReadAreaSize(const SCSIRequest& request)
{
    if (request.getTransferType() != SCSIRequest::kDataIn)
        return 0;
    // For data-in the read area holds the reply header plus the caller's whole buffer, e.g. 4096 +
    // 12 = 4108, rounded to 4608.
    return WholeSectors(static_cast<uint64_t>(request.getDataBufferSize()) + kReplyHeaderSize);
}

TWXError ATASCSISession::execute(SCSIRequest& request)
{
    // Checked early so no frame is built for a closed channel; the check is repeated under the
    // lock below.
    if (getDeviceHandle() < 0)
        return TWXError(kTWXDeviceNotAvailable);
    if (request.isMissingBuffer())
        return TWXError(kTWXFailed);

    const bool dataIn = request.getTransferType() == SCSIRequest::kDataIn;
    const uint32_t bufferSize = request.getDataBufferSize();
    const uint32_t cdbLength = static_cast<uint32_t>(request.getCDBLength());
    const uint64_t writeSize = WriteAreaSize(request);
    const uint64_t readSize = ReadAreaSize(request);

    // One allocation: the write area, then directly after it the read area.
    std::unique_ptr<uint8_t[]> frame;
    // The channel takes 32-bit sizes, so a total above UINT32_MAX is answered like a failed
    // allocation; the value-initialising new zeroes every byte, so sector padding goes out as
    // zero.
    if (writeSize + readSize <= UINT32_MAX)
        frame.reset(new (std::nothrow) uint8_t[writeSize + readSize]());
    if (!frame) {
        UTrace::TraceError("SCSISession::execute failed in malloc.\n");
        return TWXError(kTWXFailed);
    }
    uint8_t* write = frame.get();
    uint8_t* read = readSize ? frame.get() + writeSize : nullptr;

    std::memcpy(write, kRequestMagic, sizeof kRequestMagic);
    // The header words at offsets 4, 8, 12 and 16: the frame version, 1 for data-in or 0
    // otherwise, the data buffer size (sent for data-in too) and the CDB length.
    htonlx(kFrameVersion, write + 4);
    htonlx(dataIn ? 1 : 0, write + 8);
    htonlx(bufferSize, write + 12);
    htonlx(cdbLength, write + 16);
    // The CDB starts right after the 20-byte header and outgoing data right after the CDB.
    std::memcpy(write + kRequestHeaderSize, request.getCDB(), cdbLength);
    if (!dataIn && bufferSize)
        std::memcpy(write + kRequestHeaderSize + cdbLength, request.getDataBuffer(), bufferSize);
    // The read area starts zeroed, reply header included.

    platform::AtaSectorTransfer transfer;
    transfer.writeBlock = kDriverBlock;
    transfer.writeArea = write;
    // These casts keep every bit because the sum of both areas was held to UINT32_MAX above.
    transfer.writeBytes = static_cast<uint32_t>(writeSize);
    transfer.readBlock = kDriverBlock;
    transfer.readArea = read;
    transfer.readBytes = static_cast<uint32_t>(readSize);

    platform::AtaSectorStatus status;
    size_t statusSize = sizeof status;
    int result;
    {
        UThread::Locker lock(mLock);
        // The handle may have gone negative since the first check; testing it under the lock
        // answers device-not-available instead of calling a closed channel.
        if (!mChannel || mChannel->Handle() < 0)
            return TWXError(kTWXDeviceNotAvailable);
        result = dataIn ? mChannel->WriteThenRead(transfer, status, statusSize)
                        : mChannel->Write(transfer, status, statusSize);
    }

    if (result != 0) {
        UTrace::TraceError("SCSISession::execute - Unknown problems from calling user client: 0x%X",
                           static_cast<unsigned>(result));
        return TWXError(kTWXFailed);
    }
    // The driver reports how many status bytes it filled; anything short of the whole structure
    // leaves the fields below unreadable.
    if (statusSize != sizeof status) {
        UTrace::TraceError("SCSISession::execute: return struct size is invalid: %d\n", static_cast<int>(statusSize));
        return TWXError(kTWXFailed);
    }
    if (status.writeStatus != 0) {
        UTrace::TraceError("SCSISession::execute: ATA Write failed\n");
        return TWXError(kTWXFailed);
    }
    // The driver must have taken the whole rounded write area, not just the meaningful bytes.
    if (status.bytesWritten != transfer.writeBytes) {
        UTrace::TraceError("SCSISession::execute: ATA Write failed to write enough bytes. Expected: %d, Wrote: %d\n",
                           static_cast<int>(transfer.writeBytes), static_cast<int>(status.bytesWritten));
        return TWXError(kTWXFailed);
    }
    // Requests other than data-in end after the write; the read fields of the status are not
    // looked at.
    if (!dataIn)
        return TWXError(kTWXSuccess);

    if (status.readStatus != 0) {
        UTrace::TraceError("SCSISession::execute: ATA Read failed\n");
        return TWXError(kTWXFailed);
    }
    if (status.bytesRead != transfer.readBytes) {
        UTrace::TraceError("SCSISession::execute: ATA Read failed to read enough bytes. Expected: %d, Wrote: %d\n",
                           static_cast<int>(transfer.readBytes), static_cast<int>(status.bytesRead));
        return TWXError(kTWXFailed);
    }
    if (std::memcmp(read, kReplyMagic, sizeof kReplyMagic) != 0) {
        UTrace::TraceError("SCSISession::execute: ATA Read returned Invalid response header\n");
        return TWXError(kTWXFailed);
    }
    // The reply's word at offset 8 is its data count, capped at the caller's buffer, e.g. a reply
    // claiming 8192 bytes into a 4096-byte buffer copies 4096.
    const uint32_t count = std::min(ntohlx(read + 8), bufferSize);
    if (count)
        std::memcpy(request.getDataBuffer(), read + kReplyHeaderSize, count);
    // The request's buffer size shrinks to what was copied; a count of 0 leaves it 0.
    request.setDataBufferSize(count);
    return TWXError(kTWXSuccess);
}
