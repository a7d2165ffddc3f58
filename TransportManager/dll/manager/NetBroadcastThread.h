#pragma once
// The network discovery announcer: every period (5 s) on its thread
// "tDiscoveryBroadcastThread" it sends the service's announcement to UDP port
// 5002, on the subnet broadcast address of every IPv4 interface of the host
// (while automatic discovery is on) and, one by one, to each enabled manual
// discovery address that no registered device has yet. A unit that hears it
// calls the service back on the call-back port the announcement names (see
// NetDiscoveryAgent). The announcer also keeps the manual discovery list,
// which the agent consults to admit call-backs.
//
// The list lock guards the manual list; it is held during the whole manual
// part of a cycle, the registry lookup included (order: list lock, then the
// registry's device-map lock). The interface sockets, the cycle counter and
// the service id are used on the announcer's thread alone (before it starts
// and after it ended, by its owner). The automatic-discovery flag is written
// by other threads without a lock.
//
// What the announcer reads of the host and of the rest of the service (its
// interfaces, the initiator name, the registry, the clock, the random
// numbers, the host's address) is given at construction.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"
#include "platform/NetworkInterfaces.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class NetBroadcastThread : public UThread {
public:
    static constexpr const char* kThreadName = "tDiscoveryBroadcastThread";
    static constexpr unsigned kPeriodMilliseconds = 5000;
    // Every this many cycles the interfaces are read again.
    static constexpr int kReEnumerateCycles = 30;

#pragma pack(push, 1)
    struct ManualIPEntry {
        uint8_t enabled = 0;   // bit 0
        uint32_t address = 0;  // host order
        uint16_t port = 0;     // host order: the call-back port to announce
    };
#pragma pack(pop)
    static_assert(sizeof(ManualIPEntry) == 7);

    struct Collaborators {
        platform::InterfaceLister interfaces;
        // The initiator's name; false when none is known.
        std::function<bool(std::string& name)> initiatorName;
        // Whether a registered device has the dotted address.
        std::function<bool(const std::wstring& address)> hasDeviceWithIP;
        // Seconds since the epoch: the seed of the service id's numbers.
        std::function<uint64_t()> clock;
        // A generator of non-negative numbers made from the seed.
        std::function<std::function<int32_t()>(uint32_t seed)> random;
        // The host's first IPv4 address, network byte order; 0 when none.
        std::function<uint32_t()> localAddress;
        // The time between cycles.
        unsigned period = kPeriodMilliseconds;
    };

    // The host's interfaces, the initiator control's name (IScsiControl), no
    // device found by address, the system clock, a seeded generator,
    // NetSocket::GetLocalIPAddress.
    static Collaborators DefaultCollaborators();

    // What the collaborators leave empty is taken from the defaults.
    explicit NetBroadcastThread(Collaborators collaborators);
    ~NetBroadcastThread() override;

    // Before the thread starts.
    void SetCallBackPort(uint16_t port) { mCallBackPort = port; }
    uint16_t GetCallBackPort() const { return mCallBackPort; }
    void SetAutoDiscovery(bool on) { mAutoDiscovery.store(on); }
    bool GetAutoDiscovery() const { return mAutoDiscovery.load(); }
    // The "%x-%d" id of the announcements, formed at the first cycle; empty
    // before. An owner that replaces the announcer hands it on.
    const std::string& GetServiceID() const { return mServiceID; }
    void SetServiceID(const std::string& id) { mServiceID = id; }

    // Cycle counter 0, interfaces read; true.
    bool Initialize() override;
    // Shuts the interface sockets down; the map keeps their addresses.
    bool Finalize() override;
    // One announcement cycle; answers the period.
    unsigned HandleTimeoutEvent() override;
    bool KeepThreadAlive() override { return true; }

    // Rebuilds the interface sockets: one per IPv4 interface but 127.0.0.1,
    // aimed at its subnet broadcast address; when there is none, one
    // unbound socket aimed at 255.255.255.255, kept under address 0.
    void ReEnumerateInterfaces();
    // The interface addresses that hold a socket, ascending.
    std::vector<uint32_t> GetInterfaceAddresses() const;

    // The manual list. An entry for the same address takes the new enabled
    // bit (its port stays); a new one is appended. Nothing is sent here.
    void BroadcastToAddress(const ManualIPEntry& entry);
    void RemoveAddress(const _NetAddress& address);
    void DisableAddress(const _NetAddress& address);
    std::vector<ManualIPEntry> GetManualEntries();
    // True when an enabled entry has the address (host order). Traced
    // unless a discovery worker asks again about a unit already admitted.
    bool IsManualDiscoveryIP(uint32_t address, bool traced = true);
    // The enabled bit of the address's entry; without one, whether automatic
    // discovery is on.
    bool IsManualDiscoveryIPEnabled(uint32_t address);

private:
    // Forms the service id from the clock's seed, the random numbers and the
    // host's address.
    void FormServiceID();
    void SendManualAnnouncements(_DiscoveryAnnouncement& announcement);

    Collaborators mCollaborators;
    std::map<uint32_t, std::unique_ptr<NetUDPSocket>> mInterfaceSockets;
    NetUDPSocket mUnicastSocket;
    uint16_t mCallBackPort = 0;
    int mCycle = 0;
    std::atomic<bool> mAutoDiscovery{false};
    std::string mServiceID;
    std::vector<ManualIPEntry> mManualEntries;
    UThread::CriticalSection mManualEntriesLock{"NetBroadcastThread::mManualEntriesLock"};
};
