#pragma once
// The transport of eSATA units: each SCSI request travels framed in 512-byte
// sectors over ATA pass-through, a write of the command (and its data) and,
// for data-in, a read of the unit's framed reply.
#include <cstdint>
#include <memory>
#include <string>

#include "TransportManager/dll/protocol/scsi.h"
#include "platform/AtaSectorChannel.h"
#include "shared/UThread.h"

class ATASCSISession : public SCSISession {
public:
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kRequestHeaderSize = 20;
    static constexpr uint32_t kReplyHeaderSize = 12;

    // Takes the opened channel and readies it (reopen).
    ATASCSISession(const std::wstring& devicePath, std::unique_ptr<platform::AtaSectorChannel> channel);
    ~ATASCSISession() override;

    TWXError execute(SCSIRequest& request) override;
    void reopen() override;
    void close() override;
    // The channel's handle, -1 once closed.
    int getDeviceHandle() const override;

    // The sizes of the two areas of a request: the write area (header, CDB
    // and, unless data-in, the data) and, for data-in, the read area (reply
    // header and data), each in whole sectors.
    static uint64_t WriteAreaSize(const SCSIRequest& request);
    static uint64_t ReadAreaSize(const SCSIRequest& request);

private:
    std::unique_ptr<platform::AtaSectorChannel> mChannel;
    std::wstring mDevicePath;
    mutable UThread::CriticalSection mLock;
};
