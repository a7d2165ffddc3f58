#pragma once
// Drives a simulated unit through the service's own transports and request
// builders, the way the device session does: page reads with MODE SENSE(10)
// (DBD set, page 0x3A), page writes with MODE SELECT(10) (SP set), system
// operations in the vendor CDB EA 10.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/protocol/scsi.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimTransports.h"
#include "sim/SimulatedUnit.h"

namespace simtest {

using ByteVector = std::vector<uint8_t>;

// One transport over a unit, with the management-link server it needs.
class Link {
public:
    Link(sim::SimulatedUnit& unit, sim::Transport transport);
    ~Link();

    SCSISession& Session() { return *mSession; }
    sim::ManagementLinkServer* Server() { return mServer.get(); }
    sim::Transport Kind() const { return mKind; }

    // A page read: allocation = the page's maximum + 16, as the session asks.
    TWXError ReadPage(uint8_t subpage, uint16_t allocation, ByteVector& page);
    TWXError WritePage(uint8_t subpage, const ByteVector& page);
    // A system operation; data-in bytes come back in reply.
    TWXError Operation(SCSIRequest::REQUEST_TYPE direction, uint8_t operation, uint8_t id, bool first, bool last,
                       uint16_t length, const ByteVector& data, ByteVector* reply = nullptr, uint8_t extra = 0,
                       bool abort = false);
    // A plain operation: one data-out byte, first and last bits.
    TWXError Plain(uint8_t operation, uint8_t id);
    TWXError Serial(ByteVector& page);
    TWXError Identify(ByteVector& data);
    TWXError Execute(SCSIRequest& request, ByteVector* reply = nullptr);

private:
    sim::Transport mKind;
    std::unique_ptr<sim::ManagementLinkServer> mServer;
    std::unique_ptr<SCSISession> mSession;
};

using sim::Hex;
using sim::Name;

}  // namespace simtest
