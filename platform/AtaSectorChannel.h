#pragma once
// ATA pass-through in 512-byte sectors to an eSATA unit: a write area of
// whole sectors, optionally followed by a read of whole sectors. The framing
// of the SCSI command inside the sectors belongs to the caller. No Linux form
// of the channel is known; tests put a fake behind it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

struct AtaSectorTransfer {
    // The driver's block constant that goes with each area.
    uint32_t writeBlock = 32;
    const uint8_t* writeArea = nullptr;
    uint32_t writeBytes = 0;
    uint32_t readBlock = 32;
    uint8_t* readArea = nullptr;
    uint32_t readBytes = 0;
};

// What the driver reports back: 16 bytes.
struct AtaSectorStatus {
    uint32_t writeStatus = 0;
    uint32_t bytesWritten = 0;
    uint32_t readStatus = 0;
    uint32_t bytesRead = 0;
};

class AtaSectorChannel {
public:
    virtual ~AtaSectorChannel() = default;

    // The open unit's handle, -1 once closed.
    virtual int Handle() const = 0;
    // Readies the unit: 0, or an error number.
    virtual int Open() = 0;
    // Writes the write area, then reads the read area. The result is the
    // call's own (0 when it went through); statusSize comes in as the size
    // of the status record and goes out as the size the driver filled.
    virtual int WriteThenRead(const AtaSectorTransfer& transfer, AtaSectorStatus& status, size_t& statusSize) = 0;
    // Writes the write area only.
    virtual int Write(const AtaSectorTransfer& transfer, AtaSectorStatus& status, size_t& statusSize) = 0;
    // Closes the handle: 0, or an error number.
    virtual int Close() = 0;
};

// Null, with errno ENOTSUP: there is no ATA sector channel on Linux yet.
std::unique_ptr<AtaSectorChannel> OpenAtaSectorChannel(const std::string& devicePath);

}  // namespace platform
