#include "platform/ServiceNotifier.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "platform/Descriptor.h"

namespace platform {

bool SocketServiceNotifier::Notify(const std::string& state)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The manager names an absolute path or an abstract name; anything else
    // is no socket of its.
    if (mSocketName.empty() || (mSocketName[0] != '/' && mSocketName[0] != '@'))
        return false;
    // An abstract name has no terminating NUL: its length alone ends it.
    const bool abstract = mSocketName[0] == '@';
    if ((abstract && mSocketName.size() < 2) ||
        mSocketName.size() > (abstract ? sizeof address.sun_path : sizeof address.sun_path - 1))
        return false;
    std::memcpy(address.sun_path, mSocketName.data(), mSocketName.size());
    if (abstract)
        address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + mSocketName.size() + (abstract ? 0 : 1));

    Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0)
        return false;
    const ssize_t sent = ::sendto(socket.get(), state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    return sent == static_cast<ssize_t>(state.size());
}

std::unique_ptr<ServiceNotifier> ServiceNotifierFromEnvironment()
{
    const char* name = ::getenv(SocketServiceNotifier::kSocketVariable);
    if (!name || !*name)
        return nullptr;
    return std::make_unique<SocketServiceNotifier>(name);
}

}  // namespace platform
