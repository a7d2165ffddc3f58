#pragma once
// Device sessions over a simulated unit, through each of the three
// transports, and a recording stand-in for the transport manager's services.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "sim/detail/SimBytes.h"
#include "sim/SimTransports.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"

namespace sessiontest {

using ByteVector = std::vector<uint8_t>;

// A session over the unit through one transport. A pass-through path that
// contains "thunderbolt" makes a Thunderbolt session.
class SimSession {
public:
    SimSession(sim::SimulatedUnit& unit, sim::Transport transport, const std::wstring& path = std::wstring());
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    ESASCSISession& operator*() { return *mSession; }
    ESASCSISession* operator->() { return mSession.get(); }
    ESASCSISession* get() { return mSession.get(); }

private:
    std::unique_ptr<sim::ManagementLinkServer> mServer;
    std::unique_ptr<ESASCSISession> mSession;
};

// Records every device-specific event it is handed.
class RecordingServices : public ESATransportManagerServices {
public:
    void fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml) override;

    std::vector<std::pair<std::wstring, std::wstring>> mEvents;
};

using sim::Hex;
using sim::Name;
// The system operations of one code that the unit received, in order.
std::vector<sim::RecordedCommand> Operations(sim::SimulatedUnit& unit, uint8_t operation);

using ::ReadFile;
using ::TempFolder;
using ::WriteFile;

}  // namespace sessiontest
