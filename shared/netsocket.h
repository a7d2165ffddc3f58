#pragma once
// Thin IPv4 socket classes: TCP (listen, accept, connect, send, receive), UDP
// prepared for subnet broadcasts, and an ICMP echo pinger. Addresses and ports
// are host byte order at every interface, except where a comment says that a
// value is in network byte order (the form it has inside a socket address).
// Nothing here throws; failures are traced and reported as flags, counts and
// error numbers. The blocking calls (accept, connect, the waits for room and
// for data) are where a thread that is being ended may be killed (see
// UThread); nothing else in them is.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/IcmpChannel.h"
#include "shared/UThread.h"

// Dotted IPv4 text to an address in host byte order; 0 when the text is not
// a dotted IPv4 address.
uint32_t ConvertAddressDotToNum(const char* dotted);
// An address in network byte order to dotted text, NUL-terminated and cut to
// the buffer; false without a buffer or when the conversion fails.
bool ConvertAddressNumToDot(uint32_t networkAddress, char* buffer, size_t bufferSize);

// A socket descriptor that other threads may shut down. Shutting down takes
// the descriptor away at once and wakes a call blocked on it; the close waits
// until no call is using the descriptor any more, so a number that the system
// hands out again can never reach a call that still holds the old one.
class NetDescriptor {
public:
    NetDescriptor() = default;
    ~NetDescriptor();
    NetDescriptor(const NetDescriptor&) = delete;
    NetDescriptor& operator=(const NetDescriptor&) = delete;

    int Get() const { return mDescriptor.load(); }
    // Takes a new descriptor; one still held is shut down first.
    void Set(int descriptor);
    // Takes the descriptor away and shuts it down in the given direction;
    // false when there was none. The shutdown's error number (0 when it
    // succeeded) goes to the out-parameter.
    bool Retire(int how, int& shutdownError, int& retired);

    // A call's hold on the descriptor: -1 when there is none.
    class Use {
    public:
        explicit Use(NetDescriptor& owner);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        int Get() const { return mDescriptor; }

    private:
        NetDescriptor& mOwner;
        int mDescriptor;
    };

private:
    void Release();

    std::atomic<int> mDescriptor{-1};
    std::mutex mUsersLock;  // held only for the bookkeeping, never over a call
    int mUsers = 0;
    std::vector<int> mRetired;
};

class NetSocket {
public:
    NetSocket();
    ~NetSocket();
    NetSocket(const NetSocket&) = delete;
    NetSocket& operator=(const NetSocket&) = delete;

    // Listens on an address (0 = every interface) and port (0 = any free port).
    bool Listen(uint32_t address, uint16_t port, int backlog);
    // Blocks until a client connects; the new socket is the caller's. The
    // peer's address goes to the out-parameter. Null on failure, also when
    // another thread shuts the listener down.
    std::unique_ptr<NetSocket> Accept(uint32_t* peerAddress = nullptr);
    // The same, waiting at most the milliseconds for a client: null with
    // ETIMEDOUT when none came, with the accept's error number when it
    // failed (EINVAL or EBADF once another thread shut the listener down).
    std::unique_ptr<NetSocket> Accept(uint32_t* peerAddress, int milliseconds, int& error);
    // Blocks in the accept itself, at most the socket's receive time limit
    // (SetRecvTimeoutMilliseconds; none: until a client connects): null with
    // ETIMEDOUT when none came (or a signal cut the wait short), else as
    // above. Several threads may wait so on
    // one listener: the system wakes one of them for each client, where a
    // wait for readiness would wake them all.
    std::unique_ptr<NetSocket> AcceptWaiting(uint32_t* peerAddress, int& error);

    bool Connect(uint32_t address, uint16_t port);
    // With a limit in whole seconds; leaves the socket non-blocking.
    bool Connect(uint32_t address, uint16_t port, int seconds);
    // The same from a local address of this host (0: the one the system
    // picks), for a peer that must see the connection come from that address.
    bool ConnectFrom(uint32_t localAddress, uint32_t address, uint16_t port, int seconds);

    // Sends under the send lock; the count sent. With waitAll clear, gives up
    // once the whole seconds have passed (one attempt for 0 seconds).
    uint64_t Send(const void* data, uint64_t length, bool waitAll, int seconds, int* error = nullptr);
    // Blocking receive under the receive lock: one receive, or until the
    // buffer is full with waitAll. The seconds are not used. At end of stream
    // the error is ENOTCONN.
    uint64_t Recv(void* buffer, uint64_t length, bool waitAll, int seconds, int* error = nullptr);
    // Receive with a limit in whole seconds; a time-out leaves ETIMEDOUT.
    uint64_t RecvWithTimeout(void* buffer, uint64_t length, bool waitAll, int seconds, int* error = nullptr);
    // The same with the limit in milliseconds, for peers whose replies are
    // awaited for less than whole seconds (and for tests).
    uint64_t RecvWithTimeoutMilliseconds(void* buffer, uint64_t length, bool waitAll, int milliseconds,
                                         int* error = nullptr);

    // Closes the socket; from another thread it releases a blocked Recv or
    // Accept. Takes no lock. Always true.
    bool Shutdown(int how = SHUT_RDWR);

    // Every send passes MSG_NOSIGNAL, so there is nothing to set: true when
    // there is a descriptor.
    bool IgnoreSigPipe();
    bool SetNonBlocking();
    bool SetBlocking();

    bool GetBoundAddress(uint32_t& address, uint16_t& port) const;
    uint32_t GetAddressNumFormat() const;
    std::string GetAddressDotFormat() const;

    bool SetSendBufferSize(int size);
    bool SetRecvBufferSize(int size);
    bool SetRecvTimeout(int seconds);
    // The same in milliseconds; on a listening socket it bounds the wait of
    // AcceptWaiting.
    bool SetRecvTimeoutMilliseconds(int milliseconds);
    bool SetSendTimeout(int seconds);

    bool IsConnected() const { return mConnected.load(); }
    int GetDescriptor() const { return mDescriptor.Get(); }

    // The errors after which a connection is gone.
    static bool IsFatalError(int error);
    // The first IPv4 address of the host's own name, else of "localhost",
    // else 0; network byte order.
    static uint32_t GetLocalIPAddress();

private:
    // One accept that blocks; its error number goes to the out-parameter.
    // Bounded: by the receive time limit (AcceptWaiting).
    std::unique_ptr<NetSocket> AcceptOne(uint32_t* peerAddress, int& error, bool bounded = false);
    void SetAddress(uint32_t address, uint16_t port);
    bool SetFlags(bool nonBlocking, const char* failureText);
    bool SetTimeOption(int option, timeval limit, const char* failureText);
    bool SetSizeOption(int option, int size, const char* failureText);
    // Shuts an open descriptor, makes a new stream socket aimed at the
    // address; false (traced with the place) when no socket could be made.
    bool OpenForConnect(uint32_t address, uint16_t port, int place);
    bool ConnectFailed(int place, int error);

    sockaddr_in mAddress{};
    NetDescriptor mDescriptor;
    socklen_t mAddressLength = sizeof(sockaddr_in);
    UThread::CriticalSection mRecvLock;
    UThread::CriticalSection mSendLock;
    std::atomic<bool> mConnected{false};
};

class NetUDPSocket {
public:
    NetUDPSocket();
    ~NetUDPSocket();
    NetUDPSocket(const NetUDPSocket&) = delete;
    NetUDPSocket& operator=(const NetUDPSocket&) = delete;

    bool Bind(uint32_t address, uint16_t port);
    // Prepares the subnet broadcast of the local address and netmask on the
    // port; a failed bind leaves the descriptor open.
    bool SetBroadcast(uint16_t port, uint32_t localAddress, uint32_t netmask);
    // One datagram to the prepared destination: bytes sent, 0 on failure.
    uint64_t SendBroadcast(const void* data, uint64_t length, int flags);
    // One datagram through a socket made for this send alone.
    uint64_t SendBroadcast(uint32_t address, uint16_t port, const void* data, uint64_t length, int flags);
    // One datagram and its sender's address: bytes received, 0 on failure.
    uint64_t RecvBroadcast(void* buffer, uint64_t length, int flags, uint32_t* sourceAddress = nullptr);
    bool Shutdown(int how = SHUT_RDWR);

    uint32_t GetAddressNumFormat() const;
    // The address and port of the socket address (after Bind with port 0, the
    // port that the system chose).
    bool GetBoundAddress(uint32_t& address, uint16_t& port) const;
    int GetDescriptor() const { return mDescriptor.Get(); }

    // (local AND netmask) OR (NOT netmask), host byte order.
    static uint32_t BroadcastAddress(uint32_t localAddress, uint32_t netmask);

private:
    sockaddr_in mAddress{};
    NetDescriptor mDescriptor;
    socklen_t mAddressLength = sizeof(sockaddr_in);
};

class NetICMPSocket {
public:
    enum PingUntilCondition {
        kUntilNoReply = 0,  // until a reply wait passes without a reply
        kUntilReply = 1,    // until a reply arrives
    };

    static constexpr size_t kEchoRequestSize = 48;
    static constexpr size_t kReplyBufferSize = 324;

    explicit NetICMPSocket(platform::IcmpChannelOpener opener = platform::OpenIcmpChannel);
    ~NetICMPSocket();
    NetICMPSocket(const NetICMPSocket&) = delete;
    NetICMPSocket& operator=(const NetICMPSocket&) = delete;

    // 1 when the condition held; 0 when the count of requests went by without
    // it (a count below 0 has no limit) or the process-wide stop cut a sleep
    // short; -1 when the name does not resolve or no ICMP socket could be made.
    int PingUntil(const char* host, PingUntilCondition condition, int count);
    // The address in network byte order.
    int PingUntil(uint32_t networkAddress, PingUntilCondition condition, int count);
    // The number of requests that got a reply; -1 when the name does not
    // resolve or no socket could be made.
    int Ping(const char* host, int count);
    void SetTimeOptions(unsigned intervalMilliseconds, unsigned replyWaitMilliseconds);

    // The echo request with the given index.
    static void BuildEchoRequest(int index, uint8_t (&request)[kEchoRequestSize]);
    // The Internet checksum of the bytes.
    static uint16_t Checksum(const uint8_t* data, size_t length);

    // Resolves a host name to an IPv4 address in network byte order.
    static bool Resolve(const char* host, uint32_t& networkAddress);

private:
    bool Open(uint32_t networkAddress);
    void Close();
    bool SendEchoRequest(int index);
    // 1 readable, 0 time-out, -1 failed.
    int WaitForReply();
    // The reply's length when it counts, else 0.
    ssize_t RecvEchoReply();
    // Sleeps the interval before a request; false when the stop cut it short.
    bool SleepInterval(bool stopAware);

    platform::IcmpChannelOpener mOpener;
    uint32_t mDestination = 0;  // network byte order
    std::unique_ptr<platform::IcmpChannel> mChannel;
    unsigned mInterval = 1000;
    unsigned mReplyWait = 100;
};
