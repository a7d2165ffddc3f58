/*
 * Fakes a broken system bus on a background thread. The constructor binds a non-blocking Unix
 * listening socket at the rooted bus path, makes an eventfd to signal stopping, and only then
 * starts Serve. Serve polls the stop event, the listener and every accepted client, and counts
 * each accept in the atomic mAccepted that Accepted() reads. The destructor signals the eventfd,
 * waits for the thread, and removes the socket file.
 */
#include "tests/common/BrokenSystemBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/Paths.h"
#include "platform/SystemBus.h"

BrokenSystemBus::BrokenSystemBus(Kind kind)
    : mKind(kind), mSocket(platform::RootedPath(platform::kSystemBusSocket))
{
    std::filesystem::create_directories(std::filesystem::path(mSocket).parent_path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit sun_path with its terminator leaves the object not listening and
    // with no thread.
    if (mSocket.size() >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, mSocket.c_str(), mSocket.size() + 1);
    platform::Descriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    mStop = platform::Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // mListening is assigned only after socket, eventfd, bind and listen all succeed, so
    // IsListening() reports false after any failure.
    if (listening.get() < 0 || mStop.get() < 0 ||
        ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening.get(), 128) != 0)
        return;
    mListening = std::move(listening);
    // The thread starts last, so Serve only ever sees members that are fully set.
    mThread = std::thread([this] { Serve(); });
}

BrokenSystemBus::~BrokenSystemBus()
{
    if (mThread.joinable()) {
        const uint64_t one = 1;
        // Serve waits in poll with no timeout, so if the stop signal cannot be written, joining
        // would hang; the thread is detached instead.
        if (::write(mStop.get(), &one, sizeof one) == sizeof one)
            mThread.join();
        else
            mThread.detach();
    }
    std::error_code ignored;
    std::filesystem::remove(mSocket, ignored);
}

void BrokenSystemBus::Serve()
{
    static constexpr char kGarbage[] = "\x7f\xfe NOT A BUS \xff\r\nREJECTED NONSENSE\r\n";
    std::vector<platform::Descriptor> clients;
    for (;;) {
        // Slot 0 is the stop event, slot 1 the listener, and clients follow from slot 2; the loop
        // below indexes them as i + 2.
        std::vector<pollfd> watched = {{mStop.get(), POLLIN, 0}, {mListening.get(), POLLIN, 0}};
        // A silent bus reads nothing: only the client's end is watched for.
        const short events = static_cast<short>(mKind == Kind::kSilent ? POLLRDHUP : POLLIN);
        for (const platform::Descriptor& client : clients)
            watched.push_back({client.get(), events, 0});
        // A failed poll, for example one interrupted by a signal, is simply retried.
        if (::poll(watched.data(), watched.size(), -1) < 0)
            continue;
        if (watched[0].revents != 0)
            return;
        std::vector<platform::Descriptor> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            const short ready = watched[i + 2].revents;
            // A hang-up or error ends the client whatever the kind, even for a silent bus that
            // never reads.
            bool closed = (ready & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
            if (!closed && (ready & POLLIN) != 0) {
                char buffer[4096];
                const ssize_t count = ::recv(clients[i].get(), buffer, sizeof buffer, MSG_DONTWAIT);
                // A recv of 0 means the peer closed. A negative count, such as nothing pending
                // yet, keeps the client.
                closed = count == 0;
                if (count > 0)
                    ::send(clients[i].get(), kGarbage, sizeof kGarbage - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            }
            if (!closed)
                kept.push_back(std::move(clients[i]));
        }
        clients.swap(kept);
        if ((watched[1].revents & POLLIN) != 0) {
            for (;;) {
                // Accepts until accept4 fails, which drains every pending connection from the
                // non-blocking listener.
                const int client = ::accept4(mListening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    break;
                clients.emplace_back(client);
                ++mAccepted;
            }
        }
    }
}
