/*
 * Each call passes through to one UnitEngine that the unit shares with every transport it makes:
 * the model, faults, command record, protocol errors and link drops all live there. The
 * pass-through, ATA channel and management-link server each hold their own share of the engine, so
 * they keep answering after the SimulatedUnit is gone.
 */
#include "sim/SimulatedUnit.h"

#include "sim/SimTransports.h"
#include "sim/detail/SimUnitEngine.h"

namespace sim {

// mLocker comes before mModel in the class, so the engine's lock is taken first and is held until
// the ModelAccess is destroyed.
SimulatedUnit::ModelAccess::ModelAccess(UnitEngine& engine)
    : mLocker(engine.GetLock()), mModel(&engine.ModelLocked())
{
}

SimulatedUnit::ModelAccess::~ModelAccess() = default;

SimulatedUnit::SimulatedUnit() : SimulatedUnit(UnitModel()) {}

SimulatedUnit::SimulatedUnit(UnitModel model) : mEngine(std::make_shared<UnitEngine>(std::move(model))) {}

SimulatedUnit::~SimulatedUnit() = default;

SimulatedUnit::ModelAccess SimulatedUnit::Lock() { return ModelAccess(*mEngine); }

// Copies the model while a temporary ModelAccess holds the lock.
UnitModel SimulatedUnit::Snapshot() { return *Lock(); }

void SimulatedUnit::AddFault(const Fault& fault) { mEngine->AddFault(fault); }

void SimulatedUnit::ClearFaults() { mEngine->ClearFaults(); }

size_t SimulatedUnit::PendingFaults() { return mEngine->PendingFaults(); }

std::vector<RecordedCommand> SimulatedUnit::Commands() { return mEngine->Commands(); }

std::vector<RecordedCommand> SimulatedUnit::Commands(const Match& match)
{
    std::vector<RecordedCommand> selected;
    for (RecordedCommand& command : mEngine->Commands())
        if (match.Matches(command))
            selected.push_back(std::move(command));
    return selected;
}

void SimulatedUnit::ClearCommands() { mEngine->ClearCommands(); }

std::vector<std::string> SimulatedUnit::ProtocolErrors() { return mEngine->ProtocolErrors(); }

std::unique_ptr<platform::ScsiPassThrough> SimulatedUnit::MakePassThrough()
{
    return std::make_unique<SimScsiPassThrough>(mEngine);
}

std::unique_ptr<platform::AtaSectorChannel> SimulatedUnit::MakeAtaChannel()
{
    return std::make_unique<SimAtaSectorChannel>(mEngine);
}

std::unique_ptr<ManagementLinkServer> SimulatedUnit::StartManagementLink(uint32_t address, uint16_t port,
                                                                        ManagementLogin login)
{
    auto server = std::make_unique<ManagementLinkServer>(mEngine, std::move(login));
    // When Start fails, the server is destroyed here and the caller gets null.
    if (!server->Start(address, port))
        return nullptr;
    return server;
}

void SimulatedUnit::DropAllLinks() { mEngine->DropAllLinks(); }

}  // namespace sim
