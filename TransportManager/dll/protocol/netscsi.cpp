#include "TransportManager/dll/protocol/netscsi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "shared/UTrace.h"
#include "shared/util.h"

using TransportManagerCommon::htonlx;
using TransportManagerCommon::ntohlx;

namespace {

const char kMagic[8] = {'Z', 'A', 'R', 'N', 'M', 'G', 'M', 'T'};
constexpr uint8_t kCommandSCSI = 3;
constexpr uint8_t kCommandVersion = 1;
constexpr uint8_t kDirectionOut = 1;
constexpr uint8_t kDirectionIn = 2;
constexpr uint8_t kCheckCondition = 2;

// Offsets in the header.
constexpr size_t kTransportStatus = 10;
constexpr size_t kSCSIStatus = 11;
constexpr size_t kDirection = 12;
constexpr size_t kOutLength = 15;  // reply: total bytes after the header
constexpr size_t kInLength = 19;
constexpr size_t kSenseLength = 27;
constexpr size_t kCDB = 31;
constexpr size_t kCDBArea = 16;

// The error of a send or receive of length bytes that moved done bytes: no
// socket is ENOTCONN, a short transfer that the socket gave no error for
// ETIMEDOUT.
int TransferError(bool haveSocket, uint64_t done, uint64_t length, int error)
{
    if (!haveSocket)
        return ENOTCONN;
    if (done != length && error == 0)
        return ETIMEDOUT;
    return error;
}

}  // namespace

NETSCSISession::NETSCSISession(std::unique_ptr<NetSocket> socket, int timeoutSeconds)
    : SCSISession(kManagementLink), mSocket(std::move(socket)), mTimeoutSeconds(timeoutSeconds)
{
}

NETSCSISession::~NETSCSISession()
{
    // A destructor must never be a place where a thread is ended.
    UThread::StUnkillable unkillable;
    if (mSocket)
        mSocket->Shutdown(SHUT_RDWR);
    UThread::Locker lock(mLock);
    mSocket.reset();
}

void NETSCSISession::close()
{
    // No lock: this is how another thread releases an exchange that waits.
    if (mSocket)
        mSocket->Shutdown(SHUT_RDWR);
}

void NETSCSISession::CloseSession() { close(); }

int NETSCSISession::getSocketError() const
{
    UThread::Locker lock(mLock);
    return mSocketError;
}

void NETSCSISession::BuildHeader(const SCSIRequest& request, uint8_t* header) const
{
    std::memset(header, 0, kHeaderSize);
    std::memcpy(header, kMagic, sizeof kMagic);
    header[8] = kCommandSCSI;
    header[9] = kCommandVersion;
    const bool dataIn = request.getTransferType() == SCSIRequest::kDataIn;
    header[kDirection] = dataIn ? kDirectionIn : kDirectionOut;
    if (dataIn) {
        htonlx(request.getDataBufferSize(), header + kInLength);
        htonlx(request.getSenseDataSize(), header + kSenseLength);
    } else {
        htonlx(request.getDataBufferSize(), header + kOutLength);
    }
    const int cdbLength = std::clamp(request.getCDBLength(), 0, static_cast<int>(kCDBArea));
    std::memcpy(header + kCDB, request.getCDB(), static_cast<size_t>(cdbLength));
}

bool NETSCSISession::SendBytes(const uint8_t* data, uint64_t length)
{
    int error = 0;
    uint64_t sent = mSocket ? mSocket->Send(data, length, false, mTimeoutSeconds, &error) : 0;
    mSocketError = TransferError(mSocket != nullptr, sent, length, error);
    return mSocketError == 0;
}

bool NETSCSISession::ReceiveBytes(uint8_t* data, uint64_t length)
{
    int error = 0;
    uint64_t received = mSocket ? mSocket->RecvWithTimeout(data, length, true, mTimeoutSeconds, &error) : 0;
    mSocketError = TransferError(mSocket != nullptr, received, length, error);
    return mSocketError == 0;
}

bool NETSCSISession::Discard(uint64_t length)
{
    uint8_t scratch[4096];
    while (length > 0) {
        uint64_t part = std::min<uint64_t>(length, sizeof scratch);
        if (!ReceiveBytes(scratch, part))
            return false;
        length -= part;
    }
    return true;
}

bool NETSCSISession::AnnouncedBytes(const uint8_t* reply, uint32_t& total)
{
    total = ntohlx(reply + kOutLength);
    if (total <= kMaxReplyBytes)
        return true;
    // Nothing after such a header can be trusted to line up with a reply
    // again: the link is given up.
    UTrace::TraceCritical("NETSCSISession - reply announces %u bytes; closing the link", total);
    mSocket->Shutdown(SHUT_RDWR);
    mSocketError = ENOTCONN;
    return false;
}

TWXError NETSCSISession::DataIn(SCSIRequest& request)
{
    uint8_t header[kHeaderSize];
    BuildHeader(request, header);
    if (!SendBytes(header, sizeof header))
        return TWXError(kTWXFailed);

    uint8_t reply[kHeaderSize];
    if (!ReceiveBytes(reply, sizeof reply)) {
        UTrace::TraceCritical(
            "NETSCSISession::DataIn() - RecvWithTimeout failed with error 0x%x. The device probably diconnected",
            mSocketError);
        return TWXError(kTWXFailed);
    }
    if (std::memcmp(reply, kMagic, sizeof kMagic) != 0) {
        // Without the magic nothing tells where this reply ends, so the next
        // one could not be found either: the link is given up.
        UTrace::TraceCritical("NETSCSISession::DataIn() - reply without the management magic; closing the link");
        mSocket->Shutdown(SHUT_RDWR);
        mSocketError = ENOTCONN;
        return TWXError(kTWXFailed);
    }
    uint32_t total = 0;
    if (!AnnouncedBytes(reply, total))
        return TWXError(kTWXFailed);
    if (reply[kTransportStatus] != 0 || reply[kSCSIStatus] == kCheckCondition) {
        // A refused command is a failure, not an empty answer; its announced
        // bytes are read off to keep the link in step for the next request.
        request.setDataBufferSize(0);
        Discard(total);
        return TWXError(kTWXFailed);
    }

    // Sense data comes first; a unit cannot announce more of it than it sends.
    const uint32_t sense = std::min(ntohlx(reply + kSenseLength), total);
    if (!Discard(sense))
        return TWXError(kTWXFailed);
    const uint32_t remaining = total - sense;
    const uint32_t count = std::min(remaining, request.getDataBufferSize());
    if (count && !ReceiveBytes(request.getDataBuffer(), count))
        return TWXError(kTWXFailed);
    request.setDataBufferSize(count);
    if (!Discard(remaining - count))
        return TWXError(kTWXFailed);
    return TWXError(kTWXSuccess);
}

TWXError NETSCSISession::DataOut(SCSIRequest& request)
{
    const uint32_t size = request.getDataBufferSize();
    std::vector<uint8_t> message(kHeaderSize + size);
    BuildHeader(request, message.data());
    if (size)
        std::memcpy(message.data() + kHeaderSize, request.getDataBuffer(), size);
    if (!SendBytes(message.data(), message.size()))
        return TWXError(kTWXFailed);

    uint8_t reply[kHeaderSize];
    if (!ReceiveBytes(reply, sizeof reply)) {
        UTrace::TraceCritical(
            "NETSCSISession::DataOut() - RecvWithTimeout failed with error 0x%x. The device probably diconnected",
            mSocketError);
        return TWXError(kTWXFailed);
    }
    // Announced bytes are read off (sense data after a check condition, and
    // anything a well-formed reply announces), so that the next reply starts
    // where it should. The magic is not required on this path.
    const bool magic = std::memcmp(reply, kMagic, sizeof kMagic) == 0;
    const bool checkCondition = reply[kTransportStatus] == 0 && reply[kSCSIStatus] == kCheckCondition;
    const bool drain = magic || checkCondition;
    uint32_t total = 0;
    if (drain && !AnnouncedBytes(reply, total))
        return TWXError(kTWXFailed);
    if (reply[kTransportStatus] != 0) {
        if (drain)
            Discard(total);
        return TWXError(kTWXFailed);
    }
    request.setDataBufferSize(0);
    if (drain && !Discard(total))
        return TWXError(kTWXFailed);
    return TWXError(checkCondition ? kTWXFailed : kTWXSuccess);
}

TWXError NETSCSISession::execute(SCSIRequest& request)
{
    UThread::Locker lock(mLock);
    if (NetSocket::IsFatalError(mSocketError))
        return TWXError(kTWXNoConnection);
    if (request.isMissingBuffer())
        return TWXError(kTWXFailed);

    TWXError result;
    switch (request.getTransferType()) {
    case SCSIRequest::kDataIn:
        result = DataIn(request);
        break;
    case SCSIRequest::kDataOut:
    case SCSIRequest::kNoData:
        result = DataOut(request);
        break;
    default:
        UTrace::TraceError("NETSCSISession::execute - Internal error:  Invalid transfer type");
        return TWXError(kTWXFailed);
    }

    if (NetSocket::IsFatalError(mSocketError))
        return TWXError(kTWXNoConnection);
    if (mSocketError != 0) {
        // A transfer that stopped part-way (a reply that did not come in
        // time) leaves the stream at an unknown place: the unit's late reply
        // would be read as the answer to the next request. The link is given
        // up; this request keeps its own failure, later ones find no
        // connection.
        UTrace::TraceCritical("NETSCSISession::execute - transfer failed with error 0x%x; closing the link",
                              mSocketError);
        mSocket->Shutdown(SHUT_RDWR);
        mSocketError = ENOTCONN;
    }
    return result;
}
