#pragma once
// The transport of multi-port arrays: SCSI over the TCP management link, each
// command and each reply behind a 47-byte management header. A lost link is
// final: from the first fatal socket error on, every request answers
// NoConnection until the transport is destroyed.
#include <cstdint>
#include <memory>

#include "TransportManager/dll/protocol/scsi.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class NETSCSISession : public SCSISession {
public:
    static constexpr uint32_t kHeaderSize = 47;
    static constexpr int kDefaultTimeoutSeconds = 30;
    // A reply that announces more than this is not a reply of this protocol.
    static constexpr uint32_t kMaxReplyBytes = 16u * 1024 * 1024;

    // Takes the connected socket. The limit applies to every send and receive.
    explicit NETSCSISession(std::unique_ptr<NetSocket> socket, int timeoutSeconds = kDefaultTimeoutSeconds);
    ~NETSCSISession() override;

    TWXError execute(SCSIRequest& request) override;
    void reopen() override {}
    void close() override;
    void CloseSession();

    // The error word: the last fatal socket error, 0 while the link is good.
    int getSocketError() const;

private:
    TWXError DataIn(SCSIRequest& request);
    TWXError DataOut(SCSIRequest& request);
    void BuildHeader(const SCSIRequest& request, uint8_t* header) const;
    // Each records its socket error in the error word; false on any error.
    bool SendBytes(const uint8_t* data, uint64_t length);
    bool ReceiveBytes(uint8_t* data, uint64_t length);
    bool Discard(uint64_t length);
    // The bytes that a reply header announces after itself, checked against
    // the bound; a reply beyond it ends the link.
    bool AnnouncedBytes(const uint8_t* reply, uint32_t& total);

    std::unique_ptr<NetSocket> mSocket;
    int mSocketError = 0;
    int mTimeoutSeconds;
    mutable UThread::CriticalSection mLock;
};
