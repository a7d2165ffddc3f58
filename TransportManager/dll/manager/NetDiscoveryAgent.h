#pragma once
// The network discovery agent: the call-back listener of network discovery
// and the owner of the other discovery threads. It listens on a TCP port of
// its own choosing (every interface, a port the system picks), has the
// announcer (NetBroadcastThread) name that port in its announcements, and on
// its thread "tNetDiscoveryAgent" takes one call-back at a time: it reads the
// unit's signature and record (NetDiscoveryRecords.h), admits the unit or not
// (manual discovery list, automatic-discovery setting), brings the record
// into host order, remembers the unit's addresses under a key formed from
// its name and queues the record with the worker of its kind
// (NetDiscoveryWorkers.h) together with the addresses that admitted it. The
// registry makes one agent at its initialisation and passes it the
// automatic-discovery setting; the discovery settings change the manual list
// through it and read back the addresses it remembers per unit. Disabling or
// forgetting a manual address drops the waiting records that it admitted,
// and the workers ask the same admission again before they act, so that a
// unit taken away with its address does not come back from a queue.
//
// mDeviceIPsCS guards mDeviceIPs. mThreadsLock guards the thread pointers
// against a concurrent start or stop; it is held by Restart and Stop and by
// the operations that reach the announcer or the workers from other threads,
// never by the agent's own thread, which uses the pointers only while Stop
// has not yet ended it. Lock order: mThreadsLock, then the announcer's list
// lock.
//
// The workers, the announcer's collaborators, the listening address and the
// time-outs are given at construction, so that tests build agents of their
// own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/manager/NetBroadcastThread.h"
#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"
#include "TransportManager/dll/manager/NetDiscoveryWorkers.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class NetDiscoveryAgent : public UThread {
public:
    static constexpr const char* kThreadName = "tNetDiscoveryAgent";
    static constexpr const char* kSANWorkerName = "tQ720iDiscovery";
    static constexpr const char* kNASWorkerName = "tMNASAutoDiscoveryThread";
    static constexpr const char* kMultiPortWorkerName = "tEMPAutoDiscoveryThread";
    static constexpr int kListenBacklog = 128;

    struct Timing {
        unsigned period = 10;  // between call-backs
        // The wait after more than kBackOffFailures failed accepts in a row,
        // and after more than kLongBackOffFailures.
        unsigned backOff = 10000;
        unsigned longBackOff = 60000;
        // How long a caller may take over its signature, then its record.
        unsigned signatureWait = 5000;
        unsigned recordWait = 2000;
        unsigned workerPeriod = 2000;
        // How long Stop waits for each thread to end.
        unsigned endWait = 1000;
        unsigned announcerEndWait = 5000;
    };
    static constexpr int kBackOffFailures = 10;
    static constexpr int kLongBackOffFailures = 100;

    struct Collaborators {
        // The workers of each kind of unit; empty makers give recording ones.
        std::function<std::unique_ptr<DiscoveryServerWorker>()> makeSANWorker;
        std::function<std::unique_ptr<DiscoveryServerWorker>()> makeNASWorker;
        std::function<std::unique_ptr<NetServerZarnWorker>()> makeMultiPortWorker;
        NetBroadcastThread::Collaborators announcer;
        // Where the call-back listener listens (host order): every interface
        // and a port the system picks.
        uint32_t listenAddress = 0;
        uint16_t listenPort = 0;
        Timing timing;
    };

    // Listens and starts the threads (Restart).
    explicit NetDiscoveryAgent(Collaborators collaborators);
    // Stops as Stop does.
    ~NetDiscoveryAgent() override;

    // Stops whatever runs, listens and starts the three workers, the
    // announcer and the agent's own thread. A failure is traced and leaves
    // the agent without threads.
    void Restart();
    // Shuts the listener down, then ends and deletes the agent's thread, the
    // multi-port, SAN and NAS workers and the announcer, in this order.
    void Stop();

    bool Initialize() override;
    bool Finalize() override;
    // Takes one call-back; answers the next wait.
    unsigned HandleTimeoutEvent() override;

    // Adds the dotted address to the manual list (or sets the enabled bit of
    // its entry); the announcer sends to it from its next cycle. 29 when the
    // text is not a dotted IPv4 address, 24 without an announcer.
    TWXError DiscoverDevice(const std::string& address, bool enabled);
    // Takes the address off the manual list and drops the workers' waiting
    // records that it admitted; 24 without an announcer.
    TWXError ForgetDevice(const std::string& address);
    // Clears the enabled bit of the address's entry and drops the workers'
    // waiting records that it admitted; 24 without an announcer.
    TWXError DisableDevice(const std::string& address);
    // Stores the setting and gives it to the announcer; off, it empties the
    // workers' queues.
    void EnableAutoDiscovery(bool on);
    bool IsAutoDiscoveryEnabled() const { return mAutoDiscovery.load(); }
    // The addresses (network byte order) remembered for the unit whose name
    // (an ESA id) is given: the key is the lower-cased name less its first
    // character. Empty for a key never stored.
    std::vector<uint32_t> GetDeviceIPs(const std::string& name);

    // The listener's port; 0 when it is not listening.
    uint16_t GetDiscoveryPort() const { return mDiscoveryPort.load(); }
    // The announcer, for a look at its manual list; null without one.
    NetBroadcastThread* GetBroadcastThread() { return mBroadcastThread.get(); }

private:
    // The call-back of one connection, from the peer (host order).
    void ProcessCallBack(NetSocket& connection, uint32_t peer);
    // Whether one of the addresses (host order, in the order examined) lets
    // the unit in. Untraced, it is the workers' second look.
    bool Admit(const std::vector<uint32_t>& addresses, bool traced = true);
    // Each takes the addresses that admitted the record, for its worker.
    void ProcessSAN(std::unique_ptr<_DiscoveryServerInfo> record, uint32_t peer, std::vector<uint32_t> admittedBy);
    void ProcessNAS(std::unique_ptr<_DiscoveryServerInfo> record, uint32_t peer, std::vector<uint32_t> admittedBy);
    void ProcessMultiPort(std::unique_ptr<_NetServerInfoZarn> record, std::vector<uint32_t> admittedBy);
    // Stores the list under the key less its first character, when both
    // are non-empty.
    void RememberDeviceIPs(const std::string& key, const std::vector<uint32_t>& addresses);
    // Applies the change to the address's manual entry; 24 without an
    // announcer.
    TWXError ChangeManualEntry(const std::string& address, void (NetBroadcastThread::*change)(const _NetAddress&));
    // Under mThreadsLock: drops what the address (host order) admitted from
    // every worker's queue.
    void DropQueuedDiscoveries(uint32_t address);
    void StopLocked();

    Collaborators mCollaborators;
    NetSocket mDiscoverySocket;
    std::atomic<uint16_t> mDiscoveryPort{0};
    std::unique_ptr<DiscoveryServerWorker> mIScsiDiscoveryThread;
    std::unique_ptr<DiscoveryServerWorker> mNASDiscoveryThread;
    std::unique_ptr<NetServerZarnWorker> mEMPDiscoveryThread;
    std::unique_ptr<NetBroadcastThread> mBroadcastThread;
    UThread::CriticalSection mThreadsLock{"NetDiscoveryAgent::mThreadsLock"};
    // The service id of an announcer that was replaced, for the next one.
    std::string mServiceID;

    std::map<std::string, std::vector<uint32_t>> mDeviceIPs;
    UThread::CriticalSection mDeviceIPsCS{"NetDiscoveryAgent::mDeviceIPsCS"};
    int mAcceptFailures = 0;
    std::atomic<bool> mAutoDiscovery{false};
};
