#pragma once
// The transport of host-attached units: SCSI pass-through to the unit. Only
// the commands of the device protocol pass (INQUIRY, MODE SENSE(10), MODE
// SELECT(10) and the vendor system operation); nothing else ever reaches a
// unit through it.
#include <memory>
#include <string>

#include "TransportManager/dll/protocol/scsi.h"
#include "platform/ScsiPassThrough.h"
#include "shared/UThread.h"

class IOCSCSISession : public SCSISession {
public:
    // Takes the opened pass-through and readies it (reopen).
    IOCSCSISession(const std::wstring& devicePath, std::unique_ptr<platform::ScsiPassThrough> passThrough);
    ~IOCSCSISession() override;

    TWXError execute(SCSIRequest& request) override;
    void reopen() override;
    void close() override;
    // The pass-through's handle, -1 once closed.
    int getDeviceHandle() const override;

    const std::wstring& getDevicePath() const { return mDevicePath; }

private:
    std::unique_ptr<platform::ScsiPassThrough> mPassThrough;
    std::wstring mDevicePath;
    mutable UThread::CriticalSection mLock;
};
