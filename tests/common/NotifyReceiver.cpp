/*
 * Receives datagrams along with the sender's credentials. The constructor binds a Unix datagram
 * socket, either at a path inside a fresh temporary folder or at a unique abstract name. mName is
 * set only when the bind succeeds. Receive waits up to a limit for one datagram and returns its
 * text and the sender's pid. The destructor closes the socket and removes the folder.
 */
#include "tests/common/NotifyReceiver.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <filesystem>

NotifyReceiver::NotifyReceiver(Kind kind)
{
    mSocket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mSocket < 0)
        return;
    const int on = 1;
    // SO_PASSCRED makes the kernel attach SCM_CREDENTIALS to each datagram, and Receive reads the
    // sender's pid from them.
    if (::setsockopt(mSocket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return;
    std::string name;
    if (kind == Kind::kPath) {
        std::string pattern = (std::filesystem::temp_directory_path() / "notify.XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place and creates the folder that the socket is bound
        // inside.
        if (!::mkdtemp(pattern.data()))
            return;
        mFolder = pattern;
        name = mFolder + "/notify";
    } else {
        static std::atomic<int> next{0};
        // The pid keeps names apart across processes, and the counter keeps them apart between
        // receivers in one process.
        name = "@qvservice-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (kind == Kind::kAbstract)
        address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (kind == Kind::kPath ? 1 : 0));
    if (::bind(mSocket, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        mName = name;
}

NotifyReceiver::~NotifyReceiver()
{
    if (mSocket >= 0)
        ::close(mSocket);
    if (!mFolder.empty()) {
        std::error_code error;
        std::filesystem::remove_all(mFolder, error);
    }
}

bool NotifyReceiver::Receive(std::string& state, pid_t& sender, std::chrono::milliseconds limit)
{
    // A receiver that never bound fails at once, without waiting.
    if (mName.empty())
        return false;
    pollfd ready{mSocket, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error, and both give false.
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
        return false;
    char text[4096];
    iovec data{text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // poll has already reported data, so the read does not block. A datagram longer than 4096
    // bytes is cut to the buffer.
    const ssize_t count = ::recvmsg(mSocket, &message, MSG_DONTWAIT);
    if (count < 0)
        return false;
    state.assign(text, static_cast<size_t>(count));
    // The sender stays 0 if no credentials message arrived.
    sender = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
            sender = credentials.pid;
        }
    }
    return true;
}
