#pragma once
// A subscribed dashboard client inside the service. The proxy is a
// transport-manager listener that queues what it hears, and its broadcast
// thread ("tQVClientBroadcastThread") pushes the queue over the client's
// connection at every tick (the first 1000 ms after the start, then every
// 500 ms), each entry with opcode 7, and pushes the list of known devices at
// the first tick and then whenever more than 60 s have passed since the last
// one. A device-list client (opcode 8) gets a proxy that is never registered,
// so it receives the device lists alone.
//
// The queue keeps at most one pending status per device: a newer plain
// status takes the older one's place, a forced one goes to the front as a
// priority entry. Removals are appended as plain entries and
// device-independent notices as priority entries, and neither is ever
// merged with a status, so that no removal and no progress notice is lost
// to a status of the same id. A tick sends the priority entries first, in
// their order, then the rest.
//
// When the client has closed its connection (seen at each tick), a push finds
// the client gone, or a push goes out only in part (the client would take the
// next header for the rest of the document and misread every push after it),
// the proxy turns dead: its connection is closed at once, nothing more is
// queued or pushed, the broadcast thread ends after its tick, and the
// listener deletes the proxy within a moment (it unregisters it first).
// A subscribed client sends nothing after its header: whatever it sends is
// read and dropped, and the end of what it sends is the end of the client.
//
// mQueueLock guards the queue alone and is held only to change it: the
// transport manager's threads queue under it (holding the listener-list
// lock, which comes first), the broadcast thread takes from it, and pushes
// run without it, so a slow client never holds up the device layer. The dead
// flag is atomic. The socket's sends are the broadcast thread's.
//
// The periods, the send time limit and the clock are given at
// construction, so that tests do not wait for real ticks and minutes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TransportManager/QVService/QSvcClient.h"
#include "TransportManager/QVService/QVServiceClientProxy.h"
#include "shared/UThread.h"

class NetSocket;

// One queued push.
struct ESANotification {
    // What the entry holds; only a status is ever replaced by a newer one.
    enum EKind : uint8_t { kStatus, kRemoval, kNotice };

    std::string mESAID;
    // The document, UTF-8.
    std::string mXML;
    // Byte 10 of the push header: 1 a status or removal document, 3 a
    // priority document (a forced status or a notice).
    uint8_t mUpdateType = 1;
    EKind mKind = kStatus;
};

class QVClientProxy final : public QSvcClient, public QVServiceClientProxy {
public:
    static constexpr const char* kThreadName = "tQVClientBroadcastThread";

    struct Timing {
        // From the start to the first tick.
        unsigned firstTick = 1000;
        // From one tick to the next.
        unsigned nextTick = 500;
        // A device list goes out when more than this has passed since the
        // last one.
        int64_t deviceListSeconds = 60;
        // How long each of a push's two sends (header, document) may take.
        int sendSeconds = 60;
        // How long the destructor gives the broadcast thread to end.
        unsigned endWait = 1000;
        // Without taking from its queue for this long, a registered proxy is
        // not alive.
        int64_t inactivitySeconds = QSvcClient::kInactivityLimitSeconds;
    };

    struct Options {
        Timing timing;
        // Empty: the system's.
        QSvcClient::Clock clock;
    };

    // Takes the client's connection; with one, starts the broadcast thread
    // and returns once it runs. The service's periods and the system's
    // clock, unless options are given.
    explicit QVClientProxy(std::unique_ptr<NetSocket> client);
    QVClientProxy(std::unique_ptr<NetSocket> client, Options options);
    // Ends the broadcast thread, drops the queue and closes the connection.
    // Does not leave the listener list.
    ~QVClientProxy() override;

    // The listener's factory of proxies, with the service's periods or with
    // the options given.
    static QVClientProxyFactory Factory();
    static QVClientProxyFactory Factory(Options options);

    using QSvcClient::ESARemoved;
    using QSvcClient::ESAUpdated;
    // Queues the status's text; forced, it is a priority entry at the front.
    void ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force) override;
    // Appends the removal document.
    void ESARemoved(const std::string& esaID, const std::string& xml) override;
    // Appends the notice as a priority entry.
    void ESATMSpecificInfoSent(const std::wstring& id, const std::wstring& xml) override;

    // False once dead; otherwise the base's rule.
    bool IsAlive() override;
    void RegisterForUpdates() override { QSvcClient::RegisterForUpdates(); }
    void UnregisterForUpdates() override { QSvcClient::UnregisterForUpdates(); }

    // Marks the proxy active and takes the next entry out of the queue: the
    // first priority entry, else the first one; null when it is empty.
    std::unique_ptr<ESANotification> GetNextESAUpdate();
    // One push: the header (opcode 7, the update type, the length with the
    // NUL), then the text and its NUL. The send's error number, 0 on
    // success (ETIMEDOUT when the time limit cut it short); a client that is
    // gone, no connection, or a push that went out in part marks the proxy
    // dead.
    int RebroadcastUpdate(uint8_t updateType, const std::string& text);
    // One push of the device list, "ESATMDevices", with update type 4.
    void SendDeviceListUpdate();

    bool IsDead() const { return mDead.load(); }
    size_t GetQueueLength();
    // Whether the client has closed its connection (or it was reset); what
    // the client sent meanwhile is read and dropped. Never waits.
    bool ClientHasLeft();

    // Pushes the queue and the device list at every tick; ends after the
    // tick in which the proxy died.
    class QVClientBroadcastThread : public UThread {
    public:
        explicit QVClientBroadcastThread(QVClientProxy& proxy) : mProxy(proxy) {}
        ~QVClientBroadcastThread() override;

        using UThread::Start;
        // Starts under kThreadName with no device list sent yet, waiting
        // until the thread runs.
        bool Start(unsigned milliseconds);
        unsigned HandleTimeoutEvent() override;
        bool ShouldDeleteInstance() override { return false; }

    private:
        QVClientProxy& mProxy;
        // When the last device list went out; none before the first.
        std::optional<int64_t> mLastDeviceList;
    };

private:
    // Queues under the lock unless the proxy is dead or not alive.
    void Append(std::unique_ptr<ESANotification> entry);
    // Marks the proxy dead and closes the connection at once: its descriptor
    // is not kept until the proxy is deleted.
    void Die();

    Options mOptions;
    UThread::CriticalSection mQueueLock{nullptr};
    std::vector<std::unique_ptr<ESANotification>> mQueue;
    std::unique_ptr<NetSocket> mSocket;
    std::unique_ptr<QVClientBroadcastThread> mBroadcastThread;
    std::atomic<bool> mDead{false};
};
