#pragma once
// A simulated SCSI storage unit for tests and the demo. It answers the
// service's device protocol (unit serial page, ATA IDENTIFY, the subpages of
// vendor mode page 0x3A, the vendor system operations) from its unit model,
// behind any of the three transports: a SCSI pass-through, an ATA sector
// channel and a loopback management-link server, all over the same unit.
//
//     sim::SimulatedUnit unit;
//     unit.Lock()->mSerial = sim::UnitModel::MakeSerial(0x13, 7);
//     IOCSCSISession scsi(L"/dev/sg9", unit.MakePassThrough());
//     auto link = unit.StartManagementLink(0x7F000002);
//     NETSCSISession net(link->Connect());
//
// Tests change the model between commands (Lock), script faults (AddFault)
// and read back every command the unit received (Commands).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AtaSectorChannel.h"
#include "platform/ScsiPassThrough.h"
#include "shared/UThread.h"
#include "sim/SimScript.h"
#include "sim/SimUnitModel.h"

class NetSocket;

namespace sim {

class UnitEngine;
class ManagementLinkServer;

// A step that a management-link connection passes before its first SCSI
// request (the login of a multi-port array); false closes the connection.
using ManagementLogin = std::function<bool(NetSocket& socket, unsigned index)>;

// The first of the loopback addresses that simulated network units take.
inline constexpr uint32_t kDefaultLinkAddress = 0x7F000002;  // 127.0.0.2

class SimulatedUnit {
public:
    // The model under the unit's lock: commands wait while a test holds it,
    // so a test lets it go before it sends one on the same thread.
    class ModelAccess {
    public:
        explicit ModelAccess(UnitEngine& engine);
        ~ModelAccess();
        ModelAccess(const ModelAccess&) = delete;
        ModelAccess& operator=(const ModelAccess&) = delete;
        UnitModel* operator->() const { return mModel; }
        UnitModel& operator*() const { return *mModel; }

    private:
        UThread::Locker mLocker;
        UnitModel* mModel;
    };

    SimulatedUnit();
    explicit SimulatedUnit(UnitModel model);
    ~SimulatedUnit();
    SimulatedUnit(const SimulatedUnit&) = delete;
    SimulatedUnit& operator=(const SimulatedUnit&) = delete;

    ModelAccess Lock();
    UnitModel Snapshot();

    void AddFault(const Fault& fault);
    void ClearFaults();
    // Faults that have not used up their count.
    size_t PendingFaults();

    std::vector<RecordedCommand> Commands();
    std::vector<RecordedCommand> Commands(const Match& match);
    void ClearCommands();
    std::vector<std::string> ProtocolErrors();

    // Transports over this unit. Each keeps the unit's engine alive, so they
    // may outlive this object.
    std::unique_ptr<platform::ScsiPassThrough> MakePassThrough();
    std::unique_ptr<platform::AtaSectorChannel> MakeAtaChannel();
    // A management-link server listening on the address (host order) and
    // port (0: an ephemeral one), with a login step before the SCSI requests
    // when one is given; null when it cannot listen there.
    std::unique_ptr<ManagementLinkServer> StartManagementLink(uint32_t address = kDefaultLinkAddress,
                                                              uint16_t port = 0, ManagementLogin login = nullptr);

    // The unit goes away from every link at once: management-link
    // connections close, pass-through and ATA handles close.
    void DropAllLinks();

private:
    std::shared_ptr<UnitEngine> mEngine;
};

}  // namespace sim
