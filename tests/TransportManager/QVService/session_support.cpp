/*
 * Test-side helpers that talk to the service's client listener over loopback. They build request
 * headers by hand, start a listener on a port the system picks, and drive clients from forked
 * children that drop to another uid and gid. The children use only system calls, on buffers
 * allocated before the fork, and report back through pipes. CommandsAsUser reads a length-prefixed
 * stream of replies. ForeignSubscriptions runs a loop in which each byte written to the ask pipe
 * brings back one state letter per subscription; closing that pipe ends the child.
 */
#include "session_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TransportManager/QVService/LumoPCManager.h"
#include "tests/common/WaitUntil.h"

namespace sessiontest {

// Builds a fixed 16-byte header: 8 magic bytes, the opcode, three fixed bytes and the length most
// significant byte first, so a length of 0x0105 ends in bytes 00 00 01 05.
std::string ClientHeader(uint8_t opcode, uint32_t length)
{
    std::string header = "TWXQVSVC";
    header.push_back(static_cast<char>(opcode));
    header.push_back(1);
    header.push_back(0);
    header.push_back(0);
    header.push_back(static_cast<char>(length >> 24));
    header.push_back(static_cast<char>(length >> 16));
    header.push_back(static_cast<char>(length >> 8));
    header.push_back(static_cast<char>(length));
    return header;
}

std::string CommandRequest(const std::string& text)
{
    // The length counts the text and its NUL, so the text "ls" gives length 3 and a 19-byte
    // record.
    std::string request = ClientHeader(3, static_cast<uint32_t>(text.size() + 1)) + text;
    request.push_back('\0');
    return request;
}

namespace {

// Writes all of the bytes; false on an error.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the
        // child.
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR)
            continue;
        // A send of zero bytes counts as failure, so the loop cannot spin without progress.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Takes the uid and gid and no other group: in a child, before it does
// anything else.
bool BecomeUser(uid_t uid, gid_t gid)
{
    // The order matters: once setuid drops root, the process may no longer clear its groups or
    // change its gid.
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// A connection to the service on the loopback port; -1 when it failed.
int ConnectToService(uint16_t port)
{
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_addr.s_addr = htonl(kLoopback);
    service.sin_port = htons(port);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0)
        return s;
    if (s >= 0)
        ::close(s);
    return -1;
}

// The child's part: only system calls, on buffers made before the fork.
[[noreturn]] void RunForeignClient(uint16_t port, uid_t uid, gid_t gid, const std::vector<std::string>& requests,
                                   const std::vector<bool>& closeAtOnce, int out, std::vector<char>& buffer)
{
    if (!BecomeUser(uid, gid))
        _exit(2);
    // SO_RCVTIMEO gets whole seconds of kPatientWait's milliseconds; the remainder is dropped, so
    // 2500 ms waits 2 s.
    const timeval wait{static_cast<time_t>(kPatientWait.count() / 1000), 0};
    for (size_t i = 0; i < requests.size(); ++i) {
        uint32_t length = 0;
        const int s = ConnectToService(port);
        // A command closed at once skips the read, so its length stays 0 and the parent sees an
        // empty reply.
        if (s >= 0 && WriteAll(s, requests[i].data(), requests[i].size()) && !closeAtOnce[i]) {
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            for (;;) {
                // Reads until the service closes, an error or the timeout; once the buffer is
                // full, a zero-size recv returns 0 and ends the loop.
                const ssize_t count = ::recv(s, buffer.data() + length, buffer.size() - length, 0);
                if (count <= 0)
                    break;
                length += static_cast<uint32_t>(count);
            }
        }
        if (s >= 0)
            ::close(s);
        // Every command writes a length (native byte order) even after a failed connection, so the
        // parent's framing stays aligned.
        if (::write(out, &length, sizeof length) != sizeof length ||
            (length > 0 && ::write(out, buffer.data(), length) != static_cast<ssize_t>(length)))
            _exit(5);
    }
    _exit(0);
}

// What a held subscription is now: 'H' while the service keeps it, 'C' once
// it has closed it; waits at most the limit (ms) for either to show.
char SubscriptionState(int s, int limit, std::vector<char>& buffer)
{
    // A positive limit only asks whether anything arrived. A zero limit drains everything pending
    // and calls the subscription held only if no end of stream followed.
    pollfd ready{s, POLLIN, 0};
    if (::poll(&ready, 1, limit) <= 0)
        return limit > 0 ? '?' : 'H';
    for (;;) {
        const ssize_t count = ::recv(s, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count > 0 && limit > 0)
            return 'H';
        if (count > 0)
            continue;
        if (count < 0 && errno == EAGAIN)
            return 'H';
        if (count < 0 && errno == EINTR)
            continue;
        return 'C';
    }
}

// The child's part of ForeignSubscriptions: only system calls, on buffers
// made before the fork.
[[noreturn]] void HoldForeignSubscriptions(uint16_t port, uid_t uid, gid_t gid, bool allAtOnce, int ask, int answer,
                                           const std::string& header, std::vector<int>& sockets,
                                           std::vector<char>& states, std::vector<char>& buffer)
{
    if (!BecomeUser(uid, gid))
        _exit(2);
    // A failed connect or header write marks the slot 'C' at once, so it is never polled.
    auto open = [&](size_t i) {
        sockets[i] = ConnectToService(port);
        if (sockets[i] < 0 || !WriteAll(sockets[i], header.data(), header.size()))
            states[i] = 'C';
    };
    if (allAtOnce)
        for (size_t i = 0; i < sockets.size(); ++i)
            open(i);
    // In the one-after-another mode, each subscription opens only after the previous one has been
    // answered or has timed out.
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (!allAtOnce)
            open(i);
        if (states[i] != 'C')
            states[i] = SubscriptionState(sockets[i], static_cast<int>(kPatientWait.count()), buffer);
    }
    // The first write is the opening answer. Each byte on ask then rechecks only the held slots,
    // without waiting. End of file on ask exits, and the exit closes every socket.
    for (;;) {
        if (::write(answer, states.data(), states.size()) != static_cast<ssize_t>(states.size()))
            _exit(3);
        char asked = 0;
        if (::read(ask, &asked, 1) != 1)
            _exit(0);
        for (size_t i = 0; i < sockets.size(); ++i)
            if (states[i] == 'H')
                states[i] = SubscriptionState(sockets[i], 0, buffer);
    }
}

}  // namespace

ForeignSubscriptions::ForeignSubscriptions(uint16_t port, uid_t uid, gid_t gid, size_t count, bool allAtOnce)
    : mCount(count)
{
    const std::string header = ClientHeader(1, 0);
    std::vector<int> sockets(count, -1);
    std::vector<char> states(count, '?');
    // Allocated here, before the fork, so the child never has to allocate.
    std::vector<char> buffer(1 << 16);
    int ask[2];
    int answer[2];
    // On pipe failure mChild stays -1, so Opened is empty and Now returns empty.
    if (::pipe2(ask, O_CLOEXEC) != 0)
        return;
    if (::pipe2(answer, O_CLOEXEC) != 0) {
        ::close(ask[0]);
        ::close(ask[1]);
        return;
    }
    // If the fork fails, mChild is -1; the pipe ends are still stored and the destructor closes
    // them.
    mChild = ::fork();
    if (mChild == 0) {
        ::close(ask[1]);
        ::close(answer[0]);
        HoldForeignSubscriptions(port, uid, gid, allAtOnce, ask[0], answer[1], header, sockets, states, buffer);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    mAsk = ask[1];
    mAnswer = answer[0];
    // Blocks until the child has answered for every subscription, up to kPatientWait each.
    if (mChild > 0)
        mOpened = ReadAnswer();
}

ForeignSubscriptions::~ForeignSubscriptions()
{
    // Closing mAsk before waitpid lets the child's read hit end of file and exit; the other order
    // would wait forever.
    if (mAsk >= 0)
        ::close(mAsk);
    if (mAnswer >= 0)
        ::close(mAnswer);
    if (mChild > 0)
        ::waitpid(mChild, nullptr, 0);
}

std::string ForeignSubscriptions::Now()
{
    const char ask = 'n';
    // One byte per request; its value is not examined by the child.
    if (mChild <= 0 || ::write(mAsk, &ask, 1) != 1)
        return std::string();
    return ReadAnswer();
}

std::string ForeignSubscriptions::ReadAnswer()
{
    // Gathers short reads into one answer; end of file partway through yields an empty string.
    std::string states(mCount, '\0');
    size_t got = 0;
    while (got < mCount) {
        const ssize_t count = ::read(mAnswer, states.data() + got, mCount - got);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return std::string();
        got += static_cast<size_t>(count);
    }
    return states;
}

std::vector<std::string> CommandsAsUser(uint16_t port, uid_t uid, gid_t gid,
                                        const std::vector<ForeignCommand>& commands)
{
    std::vector<std::string> requests;
    std::vector<bool> closeAtOnce;
    for (const ForeignCommand& command : commands) {
        requests.push_back(CommandRequest(command.request));
        closeAtOnce.push_back(command.closeAtOnce);
    }
    // At most 1 MiB of each reply is kept.
    std::vector<char> buffer(1 << 20);
    int pipe[2];
    // Without a pipe there is no exchange: one empty reply per command.
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return std::vector<std::string>(commands.size());
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        RunForeignClient(port, uid, gid, requests, closeAtOnce, pipe[1], buffer);
    }
    ::close(pipe[1]);
    std::string received;
    char chunk[8192];
    // End of file comes only once the child has exited, because the parent closed its own write
    // end above.
    for (;;) {
        const ssize_t count = ::read(pipe[0], chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        received.append(chunk, static_cast<size_t>(count));
    }
    ::close(pipe[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);

    std::vector<std::string> replies;
    size_t at = 0;
    // Stops at a truncated length field; substr clamps a truncated body, and the resize below pads
    // missing replies with empty ones.
    while (replies.size() < commands.size() && at + sizeof(uint32_t) <= received.size()) {
        uint32_t length = 0;
        std::memcpy(&length, received.data() + at, sizeof length);
        at += sizeof length;
        const std::string whole = received.substr(at, length);
        at += length;
        // Without the 16-byte header and the closing NUL.
        replies.push_back(whole.size() > 17 ? whole.substr(16, whole.size() - 17) : std::string());
    }
    replies.resize(commands.size());
    return replies;
}

std::unique_ptr<LumoPCManager> StartCommandListener(CmdAdapter::Router router)
{
    LumoPCManager::Collaborators collaborators;
    collaborators.listenAddress = kLoopback;
    // Port 0 lets the system choose; GetListenPort turns nonzero once the listener is bound.
    collaborators.listenPort = 0;
    collaborators.timing.firstPass = 10;
    collaborators.command.routeCommand = std::move(router);
    auto listener = std::make_unique<LumoPCManager>(std::move(collaborators));
    // A failed start or no port within kPatientWait gives null, and the listener is destroyed
    // here.
    if (listener->Start() != 0 ||
        !WaitUntil([&] { return listener->GetListenPort() != 0; }, kPatientWait))
        return nullptr;
    return listener;
}

TestClient::TestClient(uint32_t address, uint16_t port) { mConnected = mSocket.Connect(address, port, 5); }

bool TestClient::Send(const std::string& bytes)
{
    int error = 0;
    // Succeeds only when every byte went out and no error was reported.
    return mSocket.Send(bytes.data(), bytes.size(), true, 5, &error) == bytes.size() && error == 0;
}

void TestClient::CloseSending()
{
    ::shutdown(mSocket.GetDescriptor(), SHUT_WR);
}

bool TestClient::ReadUntilClosed(std::string& received, std::chrono::milliseconds limit)
{
    // The wait left is recomputed on each pass, so all the reads together stay within the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[8192];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        int error = 0;
        const uint64_t count =
            mSocket.RecvWithTimeoutMilliseconds(buffer, sizeof buffer, false, static_cast<int>(left.count()), &error);
        received.append(buffer, count);
        // Both a clean close and a reset count as closed; any other error number loops and reads
        // again.
        if (error == ENOTCONN || error == ECONNRESET)
            return true;
        if (error == ETIMEDOUT)
            return false;
    }
}

uint64_t TestClient::ReadSome(char* buffer, size_t size, std::chrono::milliseconds limit, int& error)
{
    error = 0;
    // The error is cleared first, so a read that reports nothing leaves it at 0.
    return mSocket.RecvWithTimeoutMilliseconds(buffer, size, false, static_cast<int>(limit.count()), &error);
}

void TestClient::Close() { mSocket.Shutdown(); }

}  // namespace sessiontest
