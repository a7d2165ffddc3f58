/*
 * The opener ignores the device path and never returns a channel.
 */
#include "platform/AtaSectorChannel.h"

#include <cerrno>

namespace platform {

std::unique_ptr<AtaSectorChannel> OpenAtaSectorChannel(const std::string&)
{
    // Callers can read errno to tell an unsupported channel from a failed open.
    errno = ENOTSUP;
    return nullptr;
}

}  // namespace platform
