#pragma once
// A simulated multi-port iSCSI array, for tests and the demo: the network ends
// of a simulated storage unit (sim::SimulatedUnit) on a loopback address of
// its own. Every message uses the 47-byte management header ("ZARNMGMT",
// opcode at 8, version at 9, status at 10, 4 reserved bytes, the payload
// length at 15 and again at 19, two 32-bit fields at 23 and 27 and a 16-byte
// command area; numbers big-endian).
//
//   - management port (5001): a login (opcode 0, version 1, the client id and
//     its NUL as payload, both lengths counting the NUL) gets opcode 0x80 with
//     status 0 (or the scripted answer); then the connection carries the
//     unit's SCSI protocol of the management link (pages, system operations,
//     the network-interface page with its four interface records, the LUN
//     lists with each LUN's target name), served by the unit's engine;
//   - heartbeat port (5003): a heartbeat login (opcode 0, the client id
//     without NUL, both lengths its length) gets opcode 0x80; from then on
//     the array sends a heartbeat (opcode 8) every period until a script
//     stops it; an echo (opcode 10), with or without a login before it, gets
//     opcode 10;
//   - the call-back, after an announcement on UDP port 5002 of the array's
//     address: "ZARNMGMT" and the 302 bytes that follow it in the multi-port
//     record: the serial number as name (bytes 13-268 of the record), the
//     address count at 277 and four addresses of 6 bytes each from 282
//     (address and port, big-endian).
//
// Everything the array receives is recorded (the SCSI requests by the unit);
// what the host sends wrongly is noted as a protocol error.
//
//     sim::SimulatedUnit unit(sim::SimMultiPortArray::Model(16, 1, 0x7F000002));
//     sim::SimMultiPortArray array(unit);
//     array.Start(0x7F000002);   // ports 5001 and 5003
//     array.StartDiscovery();    // hears announcements on 5002
//     array.SetHeartbeatPeriod(100);
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/netsocket.h"
#include "sim/SimDiscovery.h"
#include "sim/SimLoopbackServer.h"
#include "sim/SimulatedUnit.h"

namespace sim {

class ManagementLinkServer;

inline constexpr uint16_t kManagementPort = 5001;
inline constexpr uint16_t kHeartbeatPort = 5003;

// One message as the array received it on either port.
struct ManagementMessage {
    uint16_t mPort = 0;        // the port of the array that received it
    unsigned mConnection = 0;  // 1 for the first connection on that port, ...
    std::array<uint8_t, 47> mHeader{};
    std::vector<uint8_t> mPayload;

    uint8_t Opcode() const { return mHeader[8]; }
    uint8_t Version() const { return mHeader[9]; }
    uint8_t Status() const { return mHeader[10]; }
    uint32_t Length() const;        // bytes 15-18
    uint32_t RepeatedLength() const;  // bytes 19-22
    // The client id of a login, up to the first NUL.
    std::string ClientID() const;
};

// The answer to a login on either port.
struct ArrayLoginReply {
    uint8_t mOpcode = 0x80;
    uint8_t mStatus = 0;
    bool mAnswer = true;  // false: no answer; the connection closes
};

// The addresses of the call-back record.
struct ArrayCallBack {
    // Up to four management addresses (host order); empty: the array's own.
    std::vector<uint32_t> mAddresses;
    // The count at 277 in place of the number of addresses.
    std::optional<uint8_t> mAddressCount;
    // The name in place of the unit's serial number.
    std::optional<std::string> mName;
};

class SimMultiPortArray {
public:
    static constexpr uint32_t kHeaderSize = 47;
    // A login whose id runs longer than this is not one of ours.
    static constexpr uint32_t kMaxClientID = 4096;
    static constexpr uint32_t kDefaultHeartbeatPeriod = 1000;

    // A unit model of an array of the product id (16 or 28 for the two
    // array models) with the address as its first network interface (an
    // iSCSI data port) and two LUNs.
    static UnitModel Model(int productId, unsigned unitNumber, uint32_t address);

    explicit SimMultiPortArray(SimulatedUnit& unit);
    ~SimMultiPortArray();
    SimMultiPortArray(const SimMultiPortArray&) = delete;
    SimMultiPortArray& operator=(const SimMultiPortArray&) = delete;

    // Listens on the address: the management and heartbeat ports (0: a free
    // one each).
    bool Start(uint32_t address = kDefaultLinkAddress, uint16_t managementPort = kManagementPort,
               uint16_t heartbeatPort = kHeartbeatPort);
    bool StartDiscovery(uint16_t port = kAnnouncementPort);
    void Stop();
    uint32_t Address() const { return mAddress; }
    uint16_t ManagementPort() const;
    uint16_t HeartbeatPort() const { return mHeartbeatServer.Port(); }

    // Scripts.
    void SetLoginReply(const ArrayLoginReply& reply);
    void SetHeartbeatLoginReply(const ArrayLoginReply& reply);
    void SetHeartbeatPeriod(uint32_t milliseconds);
    // Heartbeats stop on every connection (the connections stay) and start
    // again. Once StopHeartbeats returns, every heartbeat sent before it is
    // on its way and counted, and no other follows.
    void StopHeartbeats();
    void ResumeHeartbeats();
    // The opcode of the heartbeats that follow (8 unless scripted).
    void SetHeartbeatOpcode(uint8_t opcode);
    void SetEchoStatus(uint8_t status);
    void SetCallBack(const ArrayCallBack& callBack);
    bool CallBack(uint32_t address, uint16_t port);
    std::vector<uint8_t> CallBackMessage() const;
    // Closes every open connection of both ports; the array goes on accepting.
    void DropConnections();

    // Records.
    std::vector<ManagementMessage> Messages() const;
    std::vector<ManagementMessage> Messages(uint16_t port) const;
    bool WaitForMessages(size_t count, unsigned milliseconds) const;
    unsigned HeartbeatsSent() const;
    bool WaitForHeartbeats(unsigned count, unsigned milliseconds) const;
    unsigned ManagementConnections() const;
    unsigned HeartbeatConnections() const { return mHeartbeatServer.ConnectionsAccepted(); }
    std::vector<std::string> ProtocolErrors() const;
    // The call-back's script and records: announcements heard, call-backs
    // made.
    DiscoveryResponder& Discovery() { return mDiscovery; }
    const DiscoveryResponder& Discovery() const { return mDiscovery; }
    void ClearRecords();

private:
    void Record(const ManagementMessage& message);
    void NoteProtocolError(const std::string& text);
    void CheckLogin(const ManagementMessage& message, bool withNul);
    bool Login(NetSocket& socket, unsigned index);
    void ServeHeartbeat(NetSocket& socket, unsigned index);
    bool Reply(NetSocket& socket, uint8_t opcode, uint8_t status);

    SimulatedUnit& mUnit;
    uint32_t mAddress = 0;
    std::unique_ptr<ManagementLinkServer> mManagementServer;
    LoopbackServer mHeartbeatServer;
    DiscoveryResponder mDiscovery;

    mutable std::mutex mLock;
    mutable std::condition_variable mRecorded;
    // Held by a heartbeat connection from its look at the script until the
    // heartbeat it chose to send is out and counted, and by StopHeartbeats,
    // so that a stop never lets one more heartbeat through behind it. Taken
    // before mLock.
    std::mutex mBeatLock;
    ArrayLoginReply mLoginReply;
    ArrayLoginReply mHeartbeatLoginReply;
    uint32_t mHeartbeatPeriod = kDefaultHeartbeatPeriod;
    bool mHeartbeatsStopped = false;
    uint8_t mHeartbeatOpcode = 8;
    uint8_t mEchoStatus = 0;
    ArrayCallBack mCallBack;
    std::vector<ManagementMessage> mMessages;
    unsigned mHeartbeats = 0;
    std::vector<std::string> mProtocolErrors;
};

}  // namespace sim
