/*
 * Linux SG_IO back end over an owned descriptor. Open checks that the node answers the sg version
 * query. Execute turns a ScsiCommand into an sg_io_hdr, issues it through the replaceable ioctl
 * function and folds the status fields into one result. Close releases the descriptor;
 * OpenScsiPassThrough opens the node under the root prefix and wraps it.
 */
#include "platform/ScsiPassThrough.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Paths.h"

namespace platform {

SgScsiPassThrough::SgScsiPassThrough(int descriptor, IoctlFunction ioctlFunction, unsigned timeoutMilliseconds)
    : mDescriptor(descriptor), mIoctl(std::move(ioctlFunction)), mTimeout(timeoutMilliseconds)
{
    // With no function given, the real ioctl is used; tests pass their own.
    if (!mIoctl)
        mIoctl = [](int fd, unsigned long request, void* argument) { return ::ioctl(fd, request, argument); };
}

SgScsiPassThrough::~SgScsiPassThrough() { Close(); }

int SgScsiPassThrough::Open()
{
    if (mDescriptor < 0)
        return EBADF;
    // Only a SCSI generic node answers with its version; anything else
    // would take the commands some other way or not at all.
    int version = 0;
    if (mIoctl(mDescriptor, SG_GET_VERSION_NUM, &version) != 0)
        return errno ? errno : ENOTTY;
    // A version below 30000 gives ENOTSUP.
    if (version < 30000)
        return ENOTSUP;
    return 0;
}

int SgScsiPassThrough::Execute(ScsiCommand& command)
{
    command.transferred = 0;
    if (mDescriptor < 0)
        return EBADF;
    // A command with a size but no buffer is refused. A buffer without a size is allowed and
    // simply not passed.
    if (!command.cdb || command.cdbLength == 0 || (command.bufferSize && !command.buffer))
        return EINVAL;

    unsigned char sense[kSenseSize] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.cmdp = const_cast<unsigned char*>(command.cdb);
    header.cmd_len = command.cdbLength;
    header.sbp = sense;
    header.mx_sb_len = sizeof sense;
    header.timeout = mTimeout;
    header.dxfer_direction = SG_DXFER_NONE;
    // kIn or kOut with size 0, or kNone with a buffer, both transfer nothing, and the buffer is
    // not handed to the driver.
    if (command.bufferSize != 0) {
        if (command.direction == ScsiDataDirection::kIn)
            header.dxfer_direction = SG_DXFER_FROM_DEV;
        else if (command.direction == ScsiDataDirection::kOut)
            header.dxfer_direction = SG_DXFER_TO_DEV;
    }
    if (header.dxfer_direction != SG_DXFER_NONE) {
        header.dxferp = command.buffer;
        header.dxfer_len = command.bufferSize;
    }

    if (mIoctl(mDescriptor, SG_IO, &header) != 0)
        return errno ? errno : EIO;

    if ((header.info & SG_INFO_OK_MASK) != SG_INFO_OK || header.status != 0 || header.host_status != 0 ||
        header.driver_status != 0) {
        // Example: SCSI status 0x02, host 0 and driver 0x08 give 0x40080002. Info not OK with all
        // statuses 0 gives just 0x40000000.
        return kCommandFailed | ((header.driver_status & 0xFF) << 16) | ((header.host_status & 0xFF) << 8) |
               (header.status & 0xFF);
    }
    if (header.dxfer_direction != SG_DXFER_NONE) {
        // Example: 512 bytes asked with resid 12 gives 500. A negative difference is clamped to 0.
        int moved = static_cast<int>(header.dxfer_len) - header.resid;
        if (moved < 0)
            moved = 0;
        command.transferred = static_cast<uint32_t>(moved);
    }
    return 0;
}

int SgScsiPassThrough::Close()
{
    if (mDescriptor < 0)
        return 0;
    int result = ::close(mDescriptor) == 0 ? 0 : errno;
    // The descriptor is forgotten even when close fails, so a later Close answers 0.
    mDescriptor = -1;
    return result;
}

std::unique_ptr<ScsiPassThrough> OpenScsiPassThrough(const std::string& devicePath)
{
    // On failure the result is null, and errno is the one open set.
    int descriptor = ::open(RootedPath(devicePath).c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    return std::make_unique<SgScsiPassThrough>(descriptor);
}

}  // namespace platform
