/*
 * Wraps IPv4 sockets for a TCP stream (NetSocket), UDP datagrams and broadcasts (NetUDPSocket) and
 * ICMP echo pings (NetICMPSocket), tracing failures through UTrace. TCP and UDP sockets keep their
 * descriptor in a NetDescriptor. Calls such as Send, Recv and Accept hold a Use for their
 * duration, and a shutdown from another thread detaches the descriptor at once but closes it only
 * after the last Use ends, so a blocked call never finds its number reused. Blocking waits sit
 * inside UThread::StKillableWait windows, and time limits count on the monotonic clock. NetSocket
 * sends and receives take separate locks, so one thread may send while another is blocked
 * receiving.
 */
#include "shared/netsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "shared/UTrace.h"
#include "shared/util.h"

// A socket that would block reports EAGAIN; on Linux EWOULDBLOCK is the same value.
static_assert(EAGAIN == EWOULDBLOCK);

namespace {

// Whole seconds of the monotonic clock: the time limits of the sockets count
// in whole seconds, and a change of the wall clock must not stretch them.
int64_t NowSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

int64_t NowMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds on the same monotonic clock, so a deadline in seconds times 1000 can be
    // compared with it, as Send does.
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Turns a limit in seconds into a poll time-out. Zero or negative means no wait, and anything
// above INT_MAX / 1000 (2147483 seconds) is capped at INT_MAX rather than overflowing the
// multiplication.
int SecondsToPollTimeout(int64_t seconds)
{
    if (seconds <= 0)
        return 0;
    if (seconds > INT_MAX / 1000)
        return INT_MAX;
    return static_cast<int>(seconds * 1000);
}

// Places that the connect traces tell apart.
enum ConnectPlace {
    kConnectCreate = 1,
    kConnectConnect = 2,
    kTimedConnectCreate = 3,
    kTimedConnectSelect = 4,
    kTimedConnectConnect = 5,
    kTimedConnectBind = 6,
};

// Closes each descriptor and empties the list. Callers gather the list under mUsersLock and call
// this only after releasing the lock.
void CloseDescriptors(std::vector<int>& descriptors)
{
    for (int descriptor : descriptors)
        ::close(descriptor);
    descriptors.clear();
}

// Gives a socket a local address before it connects; errno tells a failure.
bool BindTo(int descriptor, uint32_t localAddress)
{
    // The port stays 0, so the system picks the local port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(localAddress);
    return ::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// Takes in the result of one recv of a stream receive: what came counts to
// received. False when the receive ends: the end of the stream (reported as
// ENOTCONN), or a failure other than a full wait, which drops what came.
bool TakeReceived(ssize_t count, uint64_t& received, int* error)
{
    if (count > 0) {
        received += static_cast<uint64_t>(count);
        return true;
    }
    if (count == 0) {
        // The end of the stream sets no error of its own; report it so that
        // callers see the lost connection.
        if (error)
            *error = ENOTCONN;
        return false;
    }
    int failure = errno;
    if (error)
        *error = failure;
    // EAGAIN keeps the receive going: a receive time-out on a blocking socket, or an empty
    // non-blocking one, does not end it.
    if (failure == EAGAIN)
        return true;
    if (failure != ECONNRESET)
        UTrace::TraceError("NetSocket::Recv: got error %d receiving data", failure);
    // A hard failure discards even the bytes taken in earlier rounds, so the caller gets 0
    // together with the error, not a partial count.
    received = 0;
    return false;
}

}  // namespace

uint32_t ConvertAddressDotToNum(const char* dotted)
{
    if (!dotted)
        return 0;
    in_addr address{};
    if (inet_pton(AF_INET, dotted, &address) != 1)
        return 0;
    return ntohl(address.s_addr);
}

bool ConvertAddressNumToDot(uint32_t networkAddress, char* buffer, size_t bufferSize)
{
    if (!buffer || bufferSize == 0)
        return false;
    // The number is taken as already in network byte order, as stored in sin_addr.s_addr. snprintf
    // truncates the text if the buffer is shorter than it.
    in_addr address{};
    address.s_addr = networkAddress;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        return false;
    std::snprintf(buffer, bufferSize, "%s", text);
    return true;
}

// ---------------------------------------------------------------------------
// NetDescriptor

NetDescriptor::~NetDescriptor()
{
    // Detaches the current descriptor, then closes every retired one without waiting for users,
    // since the owner is going away.
    int error = 0;
    int retired = -1;
    Retire(SHUT_RDWR, error, retired);
    std::vector<int> left;
    {
        std::lock_guard<std::mutex> lock(mUsersLock);
        left.swap(mRetired);
    }
    CloseDescriptors(left);
}

void NetDescriptor::Set(int descriptor)
{
    // Any descriptor held before is shut down and retired first, so a replacement does not leave
    // the old one open.
    int error = 0;
    int retired = -1;
    Retire(SHUT_RDWR, error, retired);
    mDescriptor.store(descriptor);
}

// Detaches the descriptor under the lock so that no new Use can pick it up, and shuts it down so
// that a call blocked on it wakes. Closing is left to the last Use when any is open. Returns false
// when there was no descriptor to retire.
bool NetDescriptor::Retire(int how, int& shutdownError, int& retired)
{
    shutdownError = 0;
    std::vector<int> toClose;
    {
        std::lock_guard<std::mutex> lock(mUsersLock);
        retired = mDescriptor.exchange(-1);
        if (retired < 0)
            return false;
        // The shutdown error is handed back rather than traced, so each caller decides which
        // errors matter; shutting down a socket that never connected reports ENOTCONN.
        if (::shutdown(retired, how) != 0)
            shutdownError = errno;
        mRetired.push_back(retired);
        if (mUsers == 0)
            toClose.swap(mRetired);
    }
    CloseDescriptors(toClose);
    return true;
}

void NetDescriptor::Release()
{
    std::vector<int> toClose;
    {
        std::lock_guard<std::mutex> lock(mUsersLock);
        // The last user to leave closes whatever was retired while it was running.
        if (--mUsers == 0)
            toClose.swap(mRetired);
    }
    CloseDescriptors(toClose);
}

NetDescriptor::Use::Use(NetDescriptor& owner) : mOwner(owner)
{
    // The count goes up and the descriptor is read under the same lock as Retire. A Use therefore
    // either sees the descriptor before it is retired, and then keeps it from being closed, or
    // sees -1.
    std::lock_guard<std::mutex> lock(owner.mUsersLock);
    ++owner.mUsers;
    mDescriptor = owner.mDescriptor.load();
}

NetDescriptor::Use::~Use() { mOwner.Release(); }

// ---------------------------------------------------------------------------
// NetSocket

NetSocket::NetSocket() = default;

NetSocket::~NetSocket() { Shutdown(SHUT_RDWR); }

// Takes address and port in host order and stores them in network order. mAddress holds the local
// address of a listener and the peer address of a connecting or accepted socket.
void NetSocket::SetAddress(uint32_t address, uint16_t port)
{
    mAddress = sockaddr_in{};
    mAddress.sin_family = AF_INET;
    mAddress.sin_port = htons(port);
    mAddress.sin_addr.s_addr = htonl(address);
    mAddressLength = sizeof mAddress;
}

bool NetSocket::Listen(uint32_t address, uint16_t port, int backlog)
{
    Shutdown(SHUT_RDWR);
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        UTrace::TraceError("NetSocket::Listen: error %d creating socket", errno);
    else
        mDescriptor.Set(descriptor);

    SetAddress(address, port);
    int on = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        UTrace::TraceError("NetSocket::Listen: error %d setting SO_REUSEADDR", errno);

    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&mAddress), sizeof mAddress) != 0) {
        UTrace::TraceError("NetSocket::Listen: error %d binding socket to port %d", errno, port);
        // A failed bind or listen drops the socket, so the object is left without a descriptor.
        Shutdown(SHUT_RDWR);
        return false;
    }
    // With port 0 the system chooses the port; it is read back so that GetBoundAddress reports the
    // real one.
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            UTrace::TraceError("NetSocket::Listen: error %d getting port number", errno);
        } else {
            mAddress = bound;
            mAddressLength = length;
        }
    }
    if (::listen(descriptor, backlog) != 0) {
        UTrace::TraceError("NetSocket::Listen: error %d listening on port %d", errno, port);
        Shutdown(SHUT_RDWR);
        return false;
    }
    return true;
}

// Waits up to milliseconds for a client with poll, then accepts. A negative wait is treated as 0,
// so the call only checks. ETIMEDOUT means nobody came, and EBADF means there is no listener.
std::unique_ptr<NetSocket> NetSocket::Accept(uint32_t* peerAddress, int milliseconds, int& error)
{
    error = 0;
    {
        NetDescriptor::Use use(mDescriptor);
        if (use.Get() < 0) {
            error = EBADF;
            return nullptr;
        }
        pollfd entry{use.Get(), POLLIN, 0};
        int ready;
        {
            UThread::StKillableWait window;
            ready = ::poll(&entry, 1, milliseconds < 0 ? 0 : milliseconds);
        }
        if (ready < 0) {
            error = errno;
            return nullptr;
        }
        if (ready == 0) {
            error = ETIMEDOUT;
            return nullptr;
        }
        // A listener shut down by another thread reports an error or a
        // hang-up: the accept below then fails at once.
    }
    // The Use above has ended and AcceptOne takes its own. If a shutdown retires the listener in
    // between, that Use reads -1 and accept fails at once.
    return AcceptOne(peerAddress, error);
}

std::unique_ptr<NetSocket> NetSocket::AcceptWaiting(uint32_t* peerAddress, int& error)
{
    // Blocks in accept itself, so any bound comes from a receive time-out set on the listener,
    // which accept on Linux honours. Its EAGAIN, like EINTR, is reported as ETIMEDOUT, giving
    // callers one code for no client yet.
    std::unique_ptr<NetSocket> accepted = AcceptOne(peerAddress, error, true);
    if (!accepted && (error == EAGAIN || error == EINTR))
        error = ETIMEDOUT;
    return accepted;
}

std::unique_ptr<NetSocket> NetSocket::Accept(uint32_t* peerAddress)
{
    // The error is dropped; a null result is the only sign of failure.
    int error = 0;
    return AcceptOne(peerAddress, error);
}

std::unique_ptr<NetSocket> NetSocket::AcceptOne(uint32_t* peerAddress, int& error, bool bounded)
{
    error = 0;
    NetDescriptor::Use use(mDescriptor);
    // The new socket is made before accept so the descriptor can be handed over at once; on
    // failure it is simply discarded.
    auto accepted = std::make_unique<NetSocket>();
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int descriptor;
    {
        UThread::StKillableWait window;
        descriptor = ::accept4(use.Get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    }
    if (descriptor < 0) {
        error = errno;
        // A listener shut down by another thread ends its accept loop here.
        // A wait bounded by the receive time limit ends without a client
        // when the limit passes, and also (no restart for such a wait) when
        // a signal came: the caller just waits again.
        const bool waitedOut = bounded && (error == EAGAIN || error == EINTR);
        if (error != EINVAL && error != EBADF && !waitedOut)
            UTrace::TraceError("NetSocket::Accept: got error %d accepting a connection", error);
        return nullptr;
    }
    accepted->mDescriptor.Set(descriptor);
    accepted->mAddress = peer;
    accepted->mAddressLength = length;
    accepted->IgnoreSigPipe();
    if (peerAddress)
        *peerAddress = ntohl(peer.sin_addr.s_addr);
    return accepted;
}

// Traces the place and the peer, clears the connected flag and drops the socket. It always returns
// false, so connect paths can return its result directly.
bool NetSocket::ConnectFailed(int place, int error)
{
    char dotted[INET_ADDRSTRLEN] = {};
    ConvertAddressNumToDot(mAddress.sin_addr.s_addr, dotted, sizeof dotted);
    UTrace::TraceError("NetSocket::Connect:%d: got error %d connecting to %s:%d", place, error, dotted,
                       ntohs(mAddress.sin_port));
    mConnected.store(false);
    Shutdown(SHUT_RDWR);
    return false;
}

bool NetSocket::OpenForConnect(uint32_t address, uint16_t port, int place)
{
    // Any previous socket is shut down first, so a reconnect starts from a fresh descriptor.
    Shutdown(SHUT_RDWR);
    int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        UTrace::TraceError("NetSocket::Connect:%d: error %d creating socket", place, errno);
        mConnected.store(false);
        return false;
    }
    mDescriptor.Set(descriptor);
    SetAddress(address, port);
    IgnoreSigPipe();
    return true;
}

bool NetSocket::Connect(uint32_t address, uint16_t port)
{
    if (!OpenForConnect(address, port, kConnectCreate))
        return false;
    int error = 0;
    {
        NetDescriptor::Use use(mDescriptor);
        int result;
        {
            // An untimed connect blocks until the kernel finishes or gives up; the wait sits in a
            // killable window.
            UThread::StKillableWait window;
            result = ::connect(use.Get(), reinterpret_cast<const sockaddr*>(&mAddress), sizeof mAddress);
        }
        if (result == 0) {
            mConnected.store(true);
            return true;
        }
        error = errno;
    }
    return ConnectFailed(kConnectConnect, error);
}

bool NetSocket::Connect(uint32_t address, uint16_t port, int seconds)
{
    // A local address of 0 means no bind, so the system chooses the local address.
    return ConnectFrom(0, address, port, seconds);
}

bool NetSocket::ConnectFrom(uint32_t localAddress, uint32_t address, uint16_t port, int seconds)
{
    if (!OpenForConnect(address, port, kTimedConnectCreate))
        return false;
    // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait. The
    // socket stays non-blocking afterwards; Send and the timed receive pass MSG_DONTWAIT anyway,
    // and Recv switches the socket back to blocking.
    SetNonBlocking();

    int place = kTimedConnectConnect;
    int error = 0;
    {
        NetDescriptor::Use use(mDescriptor);
        if (localAddress != 0 && !BindTo(use.Get(), localAddress)) {
            place = kTimedConnectBind;
            error = errno;
        } else if (::connect(use.Get(), reinterpret_cast<const sockaddr*>(&mAddress), sizeof mAddress) == 0) {
            mConnected.store(true);
            return true;
        } else {
            error = errno;
            if (error == EAGAIN || error == EINPROGRESS) {
                pollfd entry{use.Get(), POLLOUT, 0};
                int ready;
                {
                    UThread::StKillableWait window;
                    // For example, seconds 5 gives a 5000 ms poll.
                    ready = ::poll(&entry, 1, SecondsToPollTimeout(seconds));
                }
                if (ready > 0) {
                    // Writable also means that the attempt has ended in a failure:
                    // the socket's pending error tells which.
                    int pending = 0;
                    socklen_t length = sizeof pending;
                    if (::getsockopt(use.Get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
                        pending = errno;
                    if (pending == 0) {
                        mConnected.store(true);
                        return true;
                    }
                    error = pending;
                } else if (ready < 0) {
                    error = errno;
                    UTrace::TraceError("NetSocket::Connect:%d: select() failed with error 0x%x", kTimedConnectSelect,
                                       error);
                }
                // A time-out keeps the EINPROGRESS that connect left.
            }
        }
    }
    // EISCONN means an attempt on this socket has already completed, so it counts as connected.
    if (error == EISCONN) {
        mConnected.store(true);
        return true;
    }
    return ConnectFailed(place, error);
}

// Returns the bytes sent. With waitAll it keeps going until all length bytes are out. Otherwise it
// keeps trying until the deadline seconds away, or makes one attempt when seconds is 0 or less. A
// failure other than a full buffer returns 0, even if bytes went before.
uint64_t NetSocket::Send(const void* data, uint64_t length, bool waitAll, int seconds, int* error)
{
    if (error)
        *error = 0;
    if (!data || length == 0)
        return 0;

    UThread::Locker lock(mSendLock);
    NetDescriptor::Use use(mDescriptor);
    const int descriptor = use.Get();
    if (descriptor < 0) {
        if (error)
            *error = ENOTCONN;
        return 0;
    }
    // The deadline counts whole seconds of the monotonic clock. Seconds 2 at 100.9 s gives 102, so
    // the real limit can be just over one second.
    const int64_t deadline = NowSeconds() + seconds;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint64_t sent = 0;
    for (;;) {
        if (error)
            *error = 0;
        bool full = false;
        // The call itself never blocks, whatever mode another call left the
        // socket in: a receive may be blocked on it at the same time.
        ssize_t count = ::send(descriptor, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<uint64_t>(count);
        } else if (count == 0) {
            break;
        } else {
            int failure = errno;
            if (error)
                *error = failure;
            if (failure == EAGAIN) {
                full = true;
            } else {
                if (failure != ECONNRESET)
                    UTrace::TraceError("NetSocket::Send: got error %d sending data", failure);
                sent = 0;
                break;
            }
        }
        if (sent >= length)
            break;
        if (!waitAll && (seconds <= 0 || NowSeconds() >= deadline))
            break;
        if (full) {
            // Wait for room rather than spin; the next attempt follows at once
            // when there is room, or when the time is up.
            int timeout = -1;
            if (!waitAll)
                timeout = static_cast<int>(deadline * 1000 - NowMilliseconds());
            pollfd entry{descriptor, POLLOUT, 0};
            UThread::StKillableWait window;
            ::poll(&entry, 1, timeout < -1 ? 0 : timeout);
        }
    }
    return sent;
}

// A blocking receive: each recv takes what has arrived, and with waitAll the loop continues until
// length bytes have come. The socket is switched to blocking mode on every call, undoing the mode
// a timed connect leaves.
uint64_t NetSocket::Recv(void* buffer, uint64_t length, bool waitAll, int, int* error)
{
    if (error)
        *error = 0;
    if (!buffer || length == 0)
        return 0;

    // mRecvLock keeps two receivers from interleaving bytes. It is separate from mSendLock, so a
    // send proceeds during a blocked receive.
    UThread::Locker lock(mRecvLock);
    SetBlocking();
    NetDescriptor::Use use(mDescriptor);
    const int descriptor = use.Get();
    if (descriptor < 0) {
        if (error)
            *error = ENOTCONN;
        return 0;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint64_t received = 0;
    do {
        if (error)
            *error = 0;
        ssize_t count;
        {
            UThread::StKillableWait window;
            count = ::recv(descriptor, bytes + received, length - received, 0);
        }
        if (!TakeReceived(count, received, error))
            break;
    } while (waitAll && received < length);
    return received;
}

uint64_t NetSocket::RecvWithTimeout(void* buffer, uint64_t length, bool waitAll, int seconds, int* error)
{
    // Seconds become milliseconds, with 0 meaning no wait, capped at INT_MAX. For example, 3 gives
    // 3000, while 3000000 would give 3000000000 and is capped.
    const int64_t milliseconds = seconds <= 0 ? 0 : static_cast<int64_t>(seconds) * 1000;
    return RecvWithTimeoutMilliseconds(buffer, length, waitAll,
                                       milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds), error);
}

uint64_t NetSocket::RecvWithTimeoutMilliseconds(void* buffer, uint64_t length, bool waitAll, int milliseconds,
                                                int* error)
{
    if (error)
        *error = 0;
    if (!buffer || length == 0)
        return 0;

    UThread::Locker lock(mRecvLock);
    NetDescriptor::Use use(mDescriptor);
    const int descriptor = use.Get();
    if (descriptor < 0) {
        if (error)
            *error = ENOTCONN;
        return 0;
    }
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint64_t received = 0;
    // The deadline covers the whole call, not each recv. With 1000 ms and waitAll, bytes arriving
    // at 600 ms leave 400 ms for the rest.
    const int64_t deadline = NowMilliseconds() + (milliseconds > 0 ? milliseconds : 0);
    for (;;) {
        if (error)
            *error = 0;
        // Bytes that are there already are taken without a wait: a peer
        // usually sends its request right after connecting.
        const ssize_t count = ::recv(descriptor, bytes + received, length - received, MSG_DONTWAIT);
        if (count < 0 && errno == EAGAIN) {
            const int64_t remaining = deadline - NowMilliseconds();
            pollfd entry{descriptor, POLLIN, 0};
            int ready;
            {
                UThread::StKillableWait window;
                // poll only reports readiness; the loop goes back to recv to take the bytes. A
                // time-out ends the call with ETIMEDOUT, keeping what came so far.
                ready = ::poll(&entry, 1, remaining > 0 ? static_cast<int>(remaining) : 0);
            }
            if (ready < 0) {
                if (error)
                    *error = errno;
                break;
            }
            if (ready == 0) {
                if (error)
                    *error = ETIMEDOUT;
                break;
            }
            continue;
        }
        // Reaching length ends the call at once. Without waitAll the loop still reads on until the
        // deadline, collecting whatever else arrives before it.
        if (!TakeReceived(count, received, error) || received >= length)
            break;
        if (!waitAll && NowMilliseconds() >= deadline)
            break;
    }
    return received;
}

bool NetSocket::Shutdown(int how)
{
    // A socket without a descriptor counts as already shut down.
    if (mDescriptor.Get() < 0)
        return true;
    mConnected.store(false);
    int error = 0;
    int retired = -1;
    // Shutting down a socket that never connected reports ENOTCONN, so that error is not traced.
    if (mDescriptor.Retire(how, error, retired) && error != 0 && error != ENOTCONN)
        UTrace::TraceError("NetSocket::Shutdown: got error %d shutting down socket %d", error, retired);
    return true;
}

// Only reports whether a descriptor is held; the send calls here pass MSG_NOSIGNAL themselves.
bool NetSocket::IgnoreSigPipe() { return mDescriptor.Get() >= 0; }

// Reads the file status flags and sets or clears only O_NONBLOCK, leaving the rest. failureText is
// a format with one %d for errno.
bool NetSocket::SetFlags(bool nonBlocking, const char* failureText)
{
    NetDescriptor::Use use(mDescriptor);
    if (use.Get() < 0)
        return false;
    int flags = ::fcntl(use.Get(), F_GETFL);
    if (flags < 0) {
        UTrace::TraceError(failureText, errno);
        return false;
    }
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(use.Get(), F_SETFL, flags) != 0) {
        UTrace::TraceError(failureText, errno);
        return false;
    }
    return true;
}

bool NetSocket::SetNonBlocking() { return SetFlags(true, "NetSocket::SetNonBlocking: got error %d"); }

bool NetSocket::SetBlocking() { return SetFlags(false, "NetSocket::SetBlocking: got error %d"); }

// Reports mAddress in host order: the listening address after Listen, the peer after Connect or
// Accept.
bool NetSocket::GetBoundAddress(uint32_t& address, uint16_t& port) const
{
    address = ntohl(mAddress.sin_addr.s_addr);
    port = ntohs(mAddress.sin_port);
    return true;
}

uint32_t NetSocket::GetAddressNumFormat() const { return ntohl(mAddress.sin_addr.s_addr); }

std::string NetSocket::GetAddressDotFormat() const
{
    char dotted[INET_ADDRSTRLEN] = {};
    if (!ConvertAddressNumToDot(mAddress.sin_addr.s_addr, dotted, sizeof dotted))
        return {};
    return dotted;
}

// The kernel may adjust the size it stores; only a failure of setsockopt itself gives false.
bool NetSocket::SetSizeOption(int option, int size, const char* failureText)
{
    NetDescriptor::Use use(mDescriptor);
    if (use.Get() < 0)
        return false;
    if (::setsockopt(use.Get(), SOL_SOCKET, option, &size, sizeof size) != 0) {
        UTrace::TraceError(failureText, errno);
        return false;
    }
    return true;
}

bool NetSocket::SetSendBufferSize(int size)
{
    return SetSizeOption(SO_SNDBUF, size, "NetSocket::SetSendBufferSize: got error %d");
}

bool NetSocket::SetRecvBufferSize(int size)
{
    return SetSizeOption(SO_RCVBUF, size, "NetSocket::SetRecvBufferSize: got error %d");
}

bool NetSocket::SetTimeOption(int option, timeval limit, const char* failureText)
{
    NetDescriptor::Use use(mDescriptor);
    if (::setsockopt(use.Get(), SOL_SOCKET, option, &limit, sizeof limit) != 0) {
        UTrace::TraceError(failureText, errno);
        return false;
    }
    return true;
}

bool NetSocket::SetRecvTimeout(int seconds)
{
    // After the limit, a blocked recv ends with EAGAIN and a bounded accept ends as AcceptWaiting
    // expects. 0 seconds means no limit.
    return SetTimeOption(SO_RCVTIMEO, timeval{static_cast<time_t>(seconds), 0},
                         "NetSocket::SetRecvTimeout: got error %d trying to set SO_RCVTIMEO");
}

bool NetSocket::SetRecvTimeoutMilliseconds(int milliseconds)
{
    // A negative value becomes 0, meaning no limit. For example, 2500 ms splits into 2 s and
    // 500000 microseconds.
    const int limit = milliseconds < 0 ? 0 : milliseconds;
    return SetTimeOption(SO_RCVTIMEO,
                         timeval{static_cast<time_t>(limit / 1000), static_cast<suseconds_t>((limit % 1000) * 1000)},
                         "NetSocket::SetRecvTimeout: got error %d trying to set SO_RCVTIMEO");
}

bool NetSocket::SetSendTimeout(int seconds)
{
    return SetTimeOption(SO_SNDTIMEO, timeval{static_cast<time_t>(seconds), 0},
                         "NetSocket::SetSendTimeout: got error %d trying to set TWX_SENDTIMEO");
}

// Errors after which the connection is taken as lost. EAGAIN and ETIMEDOUT are not in the list, so
// a caller can wait again after them.
bool NetSocket::IsFatalError(int error)
{
    switch (error) {
    case EINTR:
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

// Resolves this host's own name and falls back to "localhost". The result is in network byte
// order, as Resolve gives it, and 0 when both lookups fail. One byte of the zeroed buffer is held
// back so the name stays terminated when gethostname truncates it.
uint32_t NetSocket::GetLocalIPAddress()
{
    char name[256] = {};
    uint32_t address = 0;
    if (::gethostname(name, sizeof name - 1) == 0 && NetICMPSocket::Resolve(name, address))
        return address;
    if (NetICMPSocket::Resolve("localhost", address))
        return address;
    return 0;
}

// ---------------------------------------------------------------------------
// NetUDPSocket

NetUDPSocket::NetUDPSocket() = default;

NetUDPSocket::~NetUDPSocket() { Shutdown(SHUT_RDWR); }

uint32_t NetUDPSocket::BroadcastAddress(uint32_t localAddress, uint32_t netmask)
{
    return (localAddress & netmask) | ~netmask;
}

bool NetUDPSocket::Bind(uint32_t address, uint16_t port)
{
    // Any earlier socket is dropped before the new one is made.
    Shutdown(SHUT_RDWR);
    int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        UTrace::TraceError("NetUDPSocket::Bind: error %d creating socket", errno);
        return false;
    }
    mDescriptor.Set(descriptor);
    int on = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        UTrace::TraceError("NetUDPSocket::Bind: error %d setting SO_REUSEADDR", errno);

    mAddress = sockaddr_in{};
    mAddress.sin_family = AF_INET;
    mAddress.sin_port = htons(port);
    mAddress.sin_addr.s_addr = htonl(address);
    mAddressLength = sizeof mAddress;
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&mAddress), sizeof mAddress) != 0) {
        UTrace::TraceError("NetUDPSocket::Bind: error %d binding socket to port %d", errno, port);
        Shutdown(SHUT_RDWR);
        return false;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Read back so that mAddress holds the port the system chose when port was 0.
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        mAddress = bound;
        mAddressLength = length;
    }
    return true;
}

// An existing socket only gets SO_BROADCAST and keeps its address. Without one, a new socket is
// bound to localAddress when that is not 0, with the port chosen by the system. Its destination
// becomes the subnet's broadcast address at port, for the SendBroadcast form without an address.
bool NetUDPSocket::SetBroadcast(uint16_t port, uint32_t localAddress, uint32_t netmask)
{
    int on = 1;
    int descriptor = mDescriptor.Get();
    if (descriptor >= 0) {
        if (::setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            UTrace::TraceError("NetUDPSocket::SetBroadcast: got error %d trying to set SO_BROADCAST", errno);
            return false;
        }
        return true;
    }

    descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        UTrace::TraceError("NetUDPSocket::SetBroadcast: error %d creating socket", errno);
        return false;
    }
    mDescriptor.Set(descriptor);
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        UTrace::TraceError("NetUDPSocket::SetBroadcast: error %d setting SO_REUSEADDR", errno);

    if (localAddress != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(localAddress);
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            UTrace::TraceError("NetUDPSocket::SetBroadcast: got error %d trying to bind to address 0x%x", errno,
                               localAddress);
            return false;
        }
    }

    mAddress = sockaddr_in{};
    mAddress.sin_family = AF_INET;
    mAddress.sin_port = htons(port);
    mAddress.sin_addr.s_addr = htonl(BroadcastAddress(localAddress, netmask));
    mAddressLength = sizeof mAddress;

    if (::setsockopt(descriptor, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        UTrace::TraceError("NetUDPSocket::SetBroadcast: got error %d trying to set SO_BROADCAST", errno);
        return false;
    }
    return true;
}

// Sends one datagram to mAddress as set by SetBroadcast or Bind. flags are passed on with
// MSG_NOSIGNAL added, and a failure gives 0.
uint64_t NetUDPSocket::SendBroadcast(const void* data, uint64_t length, int flags)
{
    if (!data || length == 0)
        return 0;
    NetDescriptor::Use use(mDescriptor);
    ssize_t sent;
    {
        UThread::StKillableWait window;
        sent = ::sendto(use.Get(), data, length, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&mAddress),
                        sizeof mAddress);
    }
    if (sent < 0) {
        UTrace::TraceError("NetUDPSocket::Send: got error %d sending data", errno);
        return 0;
    }
    return static_cast<uint64_t>(sent);
}

uint64_t NetUDPSocket::SendBroadcast(uint32_t address, uint16_t port, const void* data, uint64_t length, int flags)
{
    if (!data || length == 0)
        return 0;
    // A one-shot send: any earlier socket is dropped, and a fresh one sends to address and port
    // (host order). That socket is shut down again before returning, so the object holds no socket
    // afterwards.
    Shutdown(SHUT_RDWR);
    int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        UTrace::TraceError("NetUDPSocket::SendBroadcast: error %d creating socket", errno);
        return 0;
    }
    mDescriptor.Set(descriptor);
    mAddress = sockaddr_in{};
    mAddress.sin_family = AF_INET;
    mAddress.sin_port = htons(port);
    mAddress.sin_addr.s_addr = htonl(address);
    mAddressLength = sizeof mAddress;

    uint64_t result = 0;
    ssize_t sent;
    {
        UThread::StKillableWait window;
        sent = ::sendto(descriptor, data, length, flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&mAddress),
                        sizeof mAddress);
    }
    if (sent < 0)
        UTrace::TraceError("NetUDPSocket::SendBroadcast: got error %d sending data", errno);
    else
        result = static_cast<uint64_t>(sent);
    Shutdown(SHUT_RDWR);
    return result;
}

// Receives one datagram and reports its sender in host byte order. A failure, including a receive
// time-out, is traced and gives 0.
uint64_t NetUDPSocket::RecvBroadcast(void* buffer, uint64_t length, int flags, uint32_t* sourceAddress)
{
    if (!buffer || length == 0)
        return 0;
    NetDescriptor::Use use(mDescriptor);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t received;
    {
        UThread::StKillableWait window;
        received = ::recvfrom(use.Get(), buffer, length, flags, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    if (received < 0) {
        UTrace::TraceError("NetUDPSocket::Recv: got error %d receiving data", errno);
        return 0;
    }
    if (sourceAddress)
        *sourceAddress = ntohl(from.sin_addr.s_addr);
    return static_cast<uint64_t>(received);
}

// Retire returns false when there is no descriptor, so an unused socket is neither shut down nor
// traced.
bool NetUDPSocket::Shutdown(int how)
{
    int error = 0;
    int retired = -1;
    if (mDescriptor.Retire(how, error, retired) && error != 0 && error != ENOTCONN)
        UTrace::TraceError("NetUDPSocket::Shutdown: got error %d shutting down socket %d", error, retired);
    return true;
}

uint32_t NetUDPSocket::GetAddressNumFormat() const { return ntohl(mAddress.sin_addr.s_addr); }

bool NetUDPSocket::GetBoundAddress(uint32_t& address, uint16_t& port) const
{
    address = ntohl(mAddress.sin_addr.s_addr);
    port = ntohs(mAddress.sin_port);
    return true;
}

// ---------------------------------------------------------------------------
// NetICMPSocket

namespace {

// Header values that BuildEchoRequest writes. The identifier and marker are fixed, so
// RecvEchoReply tells replies apart only by source address and type.
constexpr uint8_t kEchoRequestType = 8;
constexpr uint8_t kEchoReplyType = 0;
constexpr uint16_t kEchoIdentifier = 1;
constexpr uint32_t kEchoMarker = 42;
// Intervals above this sleep in steps that notice the process-wide stop.
constexpr unsigned kLongIntervalMilliseconds = 9999;
// The datagrams still read, without waiting, once a reply wait is over.
constexpr int kLateReads = 8;

}  // namespace

NetICMPSocket::NetICMPSocket(platform::IcmpChannelOpener opener) : mOpener(std::move(opener)) {}

NetICMPSocket::~NetICMPSocket() { Close(); }

// Both are in milliseconds: the spacing between requests, and how long each request waits for its
// reply.
void NetICMPSocket::SetTimeOptions(unsigned intervalMilliseconds, unsigned replyWaitMilliseconds)
{
    mInterval = intervalMilliseconds;
    mReplyWait = replyWaitMilliseconds;
}

// The Internet checksum. 16-bit words are summed as they lie in memory, a trailing odd byte is
// added on its own, and carries are folded back twice before the complement. For example, a sum of
// 0x1FFFE folds to 0xFFFF and gives 0.
uint16_t NetICMPSocket::Checksum(const uint8_t* data, size_t length)
{
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) {
        uint16_t word;
        std::memcpy(&word, data + i, sizeof word);
        sum += word;
    }
    if (i < length)
        sum += data[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return static_cast<uint16_t>(~sum);
}

// Layout: type at byte 0, code at 1, checksum at 2 and 3, identifier at 4 and 5, sequence at 6 and
// 7, marker at 12 to 15, then filler bytes 0x20, 0x21 and so on. The checksum is taken while its
// field is still zero from the memset, and the sequence is index + 1, so index 65535 wraps to 0.
void NetICMPSocket::BuildEchoRequest(int index, uint8_t (&request)[kEchoRequestSize])
{
    std::memset(request, 0, sizeof request);
    request[0] = kEchoRequestType;
    request[1] = 0;
    const uint16_t identifier = kEchoIdentifier;
    const uint16_t sequence = static_cast<uint16_t>(index + 1);
    std::memcpy(request + 4, &identifier, sizeof identifier);
    std::memcpy(request + 6, &sequence, sizeof sequence);
    const uint32_t marker = kEchoMarker;
    std::memcpy(request + 12, &marker, sizeof marker);
    for (size_t i = 16; i < kEchoRequestSize; ++i)
        request[i] = static_cast<uint8_t>(0x20 + (i - 16));
    const uint16_t checksum = Checksum(request, sizeof request);
    std::memcpy(request + 2, &checksum, sizeof checksum);
}

// Takes the first IPv4 result of getaddrinfo and keeps it in network byte order. A null or empty
// host, a failed lookup or no IPv4 entry gives false, and the result list is freed once the lookup
// has succeeded.
bool NetICMPSocket::Resolve(const char* host, uint32_t& networkAddress)
{
    if (!host || !*host)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            networkAddress = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    return ok;
}

// Closes any previous channel, then asks the opener for a new one. Without an opener, or when the
// opener yields nothing, it returns false.
bool NetICMPSocket::Open(uint32_t networkAddress)
{
    Close();
    if (mOpener)
        mChannel = mOpener();
    if (!mChannel)
        return false;
    mDestination = networkAddress;
    return true;
}

void NetICMPSocket::Close() { mChannel.reset(); }

bool NetICMPSocket::SendEchoRequest(int index)
{
    uint8_t request[kEchoRequestSize];
    BuildEchoRequest(index, request);
    // The ping loops call this, WaitForReply and RecvEchoReply only between a successful Open and
    // Close, so mChannel is set here.
    if (mChannel->Send(request, sizeof request, mDestination) < 0) {
        UTrace::TraceError("NetICMPSocket::SendEchoRequest: got error %d sending to 0x%X", errno, mDestination);
        return false;
    }
    return true;
}

int NetICMPSocket::WaitForReply()
{
    UThread::StKillableWait window;
    // A reply wait above INT_MAX milliseconds is capped so it fits the channel's int time-out.
    return mChannel->WaitReadable(static_cast<int>(mReplyWait > INT_MAX ? INT_MAX : mReplyWait));
}

// Returns the byte count of an echo reply from the destination. Nothing received, a failure,
// another sender or another message type all give 0.
ssize_t NetICMPSocket::RecvEchoReply()
{
    uint8_t reply[kReplyBufferSize];
    uint32_t source = 0;
    ssize_t count = mChannel->Receive(reply, sizeof reply, source);
    if (count <= 0)
        return 0;
    if (source != mDestination) {
        UTrace::TraceCritical("NetICMPSocket::RecvEchoReply.  From:  0x%X.  Expected:  0x%X", source, mDestination);
        return 0;
    }
    // Only an echo reply counts: a raw socket also sees the request itself
    // when the destination is this host, and errors from routers on the way.
    if (reply[0] != kEchoReplyType)
        return 0;
    return count;
}

// Intervals up to 9999 ms are one plain sleep. Longer ones sleep 500 ms more: with stopAware
// through SafeSleep, whose false result is passed back to the caller, otherwise in whole seconds,
// so 15000 ms becomes 15 s.
bool NetICMPSocket::SleepInterval(bool stopAware)
{
    if (mInterval <= kLongIntervalMilliseconds) {
        UThread::Sleep(mInterval);
        return true;
    }
    if (stopAware)
        return UThread::SafeSleep(mInterval + 500);
    TWX_Sleep((mInterval + 500) / 1000);
    return true;
}

// Gives -1 when the name does not resolve.
int NetICMPSocket::PingUntil(const char* host, PingUntilCondition condition, int count)
{
    uint32_t address = 0;
    if (!Resolve(host, address))
        return -1;
    return PingUntil(address, condition, count);
}

// Pings up to count times, or without end when count is negative. Returns 1 as soon as the
// condition holds, 0 when the pings run out or SleepInterval returns false, and -1 when no channel
// opens. kUntilReply holds on the first echo reply; kUntilNoReply holds when a request meets a
// whole reply wait of silence.
int NetICMPSocket::PingUntil(uint32_t networkAddress, PingUntilCondition condition, int count)
{
    if (!Open(networkAddress))
        return -1;

    int result = 0;
    TickCounter counter;
    counter.start();
    uint32_t nextSend = 0;
    for (int index = 0; (count < 0 || index < count) && result == 0; ++index) {
        if (index > 0) {
            // Requests are planned at multiples of mInterval from the start. A request already
            // behind that plan goes out without sleeping; otherwise a full interval is slept
            // first.
            nextSend += mInterval;
            if (counter.elapsedTime() < nextSend && !SleepInterval(true))
                break;
        }
        SendEchoRequest(index);
        // Each request gets mReplyWait from the moment it is sent. With mReplyWait 1000 and a send
        // at 3000 ms, replies count until 4000 ms.
        const uint32_t deadline = counter.elapsedTime() + mReplyWait;
        bool heard = false;
        for (int late = 0;;) {
            // What came within the reply wait counts however late this thread
            // gets to read it: once the time is up, what is already there is
            // still taken, without waiting for more (a few datagrams at most,
            // so that a flood cannot keep the call going).
            const bool inTime = counter.elapsedTime() < deadline;
            if (!inTime && late++ == kLateReads)
                break;
            int ready = inTime ? WaitForReply() : mChannel->WaitReadable(0);
            if (ready == 0) {
                // Nothing for a whole reply wait: silence.
                if (condition == kUntilNoReply && (inTime || !heard)) {
                    result = 1;
                    break;
                }
                if (inTime)
                    continue;
                break;
            }
            // A failed wait is retried while time remains.
            if (ready < 0) {
                if (inTime)
                    continue;
                break;
            }
            heard = true;
            // Under kUntilNoReply a valid reply just ends this request, and the next one is sent.
            if (RecvEchoReply() > 0) {
                if (condition == kUntilReply)
                    result = 1;
                break;
            }
        }
    }
    // The socket is closed on every path, so repeated pings never pile up
    // descriptors.
    Close();
    return result;
}

// Returns how many of count requests got an echo reply, or -1 when the host does not resolve or no
// channel opens. A count of 0 or less sends nothing. Long intervals use SleepInterval(false),
// which does not watch for a stop.
int NetICMPSocket::Ping(const char* host, int count)
{
    uint32_t address = 0;
    if (!Resolve(host, address))
        return -1;
    if (!Open(address))
        return -1;

    int replies = 0;
    TickCounter counter;
    counter.start();
    uint32_t nextSend = 0;
    for (int index = 0; index < count; ++index) {
        if (index > 0) {
            nextSend += mInterval;
            // Uses the same plan of send times as PingUntil.
            if (counter.elapsedTime() < nextSend)
                SleepInterval(false);
        }
        SendEchoRequest(index);
        const uint32_t deadline = counter.elapsedTime() + mReplyWait;
        for (int late = 0;;) {
            // As in PingUntil: a reply already there when the time is up counts.
            const bool inTime = counter.elapsedTime() < deadline;
            if (!inTime && late++ == kLateReads)
                break;
            int ready = inTime ? WaitForReply() : mChannel->WaitReadable(0);
            if (ready <= 0) {
                if (inTime)
                    continue;
                break;
            }
            if (RecvEchoReply() > 0) {
                ++replies;
                break;
            }
        }
    }
    Close();
    return replies;
}
