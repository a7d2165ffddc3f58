#pragma once
// The discovery end that the simulated network units share: it hears the
// service's 306-byte announcements on UDP port 5002 of the unit's own
// loopback address and answers each one with a call-back, a TCP connection
// from that address to the announcing host's call-back port that carries the
// unit's 8-byte signature and its record, and then closes. The unit gives the
// signature and record (built when the call-back goes out); the responder
// records every datagram it heard and every call-back it made, and follows a
// script: silence, a delay, a short call-back, another destination.
//
// A unit listens only once it is asked to (StartDiscovery of the unit): the
// announcement port is fixed, so two units must not share an address.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/netsocket.h"

namespace sim {

inline constexpr uint16_t kAnnouncementPort = 5002;
inline constexpr size_t kAnnouncementSize = 306;

// One datagram as the unit heard it. The readers take the announcement's
// fields (numbers big-endian); they read 0 or empty where the datagram is too
// short for them.
struct Announcement {
    uint32_t mSource = 0;  // the sender's address, host order
    std::vector<uint8_t> mBytes;

    // 306 bytes that begin with "TWXNETTM": the unit answers only these.
    bool IsAnnouncement() const;
    uint32_t Address() const;  // bytes 8-11
    uint16_t Port() const;     // bytes 12-13: the call-back port
    uint32_t Flags() const;    // bytes 14-17
    std::string ServiceID() const;      // bytes 18-49, up to the first NUL
    std::string InitiatorName() const;  // bytes 50-305, up to the first NUL
};

// How the unit answers announcements.
struct CallBackScript {
    bool mAnswer = true;    // false: announcements are heard and recorded, nothing more
    uint32_t mDelay = 0;    // milliseconds between hearing and connecting
    // Only this many bytes of signature and record go out before the
    // connection closes.
    std::optional<size_t> mSendOnly;
    // Connect here in place of the announcement's sender (host order).
    std::optional<uint32_t> mAddress;
};

// One call-back as the unit made it.
struct CallBackRecord {
    uint32_t mAddress = 0;  // where it connected, host order
    uint16_t mPort = 0;
    bool mConnected = false;
    std::vector<uint8_t> mBytes;  // what went out: signature and record
};

class DiscoveryResponder {
public:
    // The signature and the record, as the unit sends them now.
    using MessageBuilder = std::function<std::vector<uint8_t>()>;

    DiscoveryResponder(const char* threadName, MessageBuilder builder);
    ~DiscoveryResponder();
    DiscoveryResponder(const DiscoveryResponder&) = delete;
    DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

    // Listens for announcements on the unit's address and the port; the
    // call-backs go out from that address.
    bool Start(uint32_t address, uint16_t port = kAnnouncementPort);
    void Stop();
    bool Listening() const;

    // A call-back from the local address to the address and port, as after an
    // announcement (the script applies); true when every byte went out.
    bool CallBack(uint32_t localAddress, uint32_t address, uint16_t port);

    void SetScript(const CallBackScript& script);
    std::vector<Announcement> Announcements() const;
    std::vector<CallBackRecord> CallBacks() const;
    // Waits until that many call-backs have been made; false after the time.
    bool WaitForCallBacks(size_t count, unsigned milliseconds) const;
    // Waits until that many datagrams have been heard. A datagram is recorded
    // together with the decision whether to answer it, so a script set after
    // the wait applies to the next one.
    bool WaitForAnnouncements(size_t count, unsigned milliseconds) const;
    void ClearRecords();

private:
    class ListenThread;

    // Runs on the listening thread for each datagram.
    void Heard(const Announcement& announcement);

    std::string mThreadName;
    MessageBuilder mBuilder;
    uint32_t mAddress = 0;
    NetUDPSocket mSocket;
    std::unique_ptr<ListenThread> mThread;

    mutable std::mutex mLock;
    mutable std::condition_variable mRecorded;
    CallBackScript mScript;
    std::vector<Announcement> mAnnouncements;
    std::vector<CallBackRecord> mCallBacks;
};

}  // namespace sim
