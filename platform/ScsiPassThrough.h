#pragma once
// SCSI pass-through to one unit: a command descriptor block, a direction and
// one data buffer, with the count of bytes that moved. On Linux it is SG_IO on
// the unit's SCSI generic node; tests put a fake behind the same interface.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class ScsiDataDirection { kIn, kOut, kNone };

struct ScsiCommand {
    const uint8_t* cdb = nullptr;
    uint8_t cdbLength = 0;
    ScsiDataDirection direction = ScsiDataDirection::kNone;
    uint8_t* buffer = nullptr;
    uint32_t bufferSize = 0;
    // Bytes that moved; set by Execute.
    uint32_t transferred = 0;
};

class ScsiPassThrough {
public:
    virtual ~ScsiPassThrough() = default;

    // The open unit's handle, -1 once closed.
    virtual int Handle() const = 0;
    // Readies the unit for commands: 0, or an error number.
    virtual int Open() = 0;
    // Carries one command: 0 when it completed cleanly, else a non-zero code.
    virtual int Execute(ScsiCommand& command) = 0;
    // Closes the handle: 0, or an error number.
    virtual int Close() = 0;
};

// SG_IO on an open SCSI generic node, which it owns.
class SgScsiPassThrough : public ScsiPassThrough {
public:
    using IoctlFunction = std::function<int(int descriptor, unsigned long request, void* argument)>;

    // Long enough for the slowest unit commands (formatting, firmware blocks).
    static constexpr unsigned kDefaultTimeoutMilliseconds = 120000;
    static constexpr unsigned kSenseSize = 32;
    // The result when the command went through but the unit, the adapter or
    // the driver reported a failure; the low bytes hold the driver, host and
    // SCSI status.
    static constexpr int kCommandFailed = 0x40000000;

    explicit SgScsiPassThrough(int descriptor, IoctlFunction ioctlFunction = {},
                               unsigned timeoutMilliseconds = kDefaultTimeoutMilliseconds);
    ~SgScsiPassThrough() override;
    SgScsiPassThrough(const SgScsiPassThrough&) = delete;
    SgScsiPassThrough& operator=(const SgScsiPassThrough&) = delete;

    int Handle() const override { return mDescriptor; }
    int Open() override;
    int Execute(ScsiCommand& command) override;
    int Close() override;

private:
    int mDescriptor;
    IoctlFunction mIoctl;
    unsigned mTimeout;
};

// Opens a SCSI generic node read-write (vendor commands need write access);
// null, with errno set, when it cannot.
std::unique_ptr<ScsiPassThrough> OpenScsiPassThrough(const std::string& devicePath);

}  // namespace platform
