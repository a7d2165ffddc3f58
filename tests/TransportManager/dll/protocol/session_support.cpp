#include "session_support.h"

#include <gtest/gtest.h>

namespace sessiontest {

namespace {

// The management link's limit on each send and receive, in seconds: no test
// waits it out, and a unit on a busy machine may answer late.
constexpr int kLinkSeconds = 30;

}  // namespace

SimSession::SimSession(sim::SimulatedUnit& unit, sim::Transport transport, const std::wstring& path)
{
    switch (transport) {
    case sim::Transport::kPassThrough:
        mSession = std::make_unique<ESASCSISession>(path.empty() ? L"/dev/sg7" : path, unit.MakePassThrough());
        break;
    case sim::Transport::kAta:
        mSession = std::make_unique<ESASCSISession>(path.empty() ? L"/dev/esata0" : path, unit.MakeAtaChannel());
        break;
    case sim::Transport::kManagementLink:
        mServer = unit.StartManagementLink(sim::kDefaultLinkAddress, 0);
        EXPECT_TRUE(mServer);
        if (mServer)
            mSession = std::make_unique<ESASCSISession>(mServer->Connect(), kLinkSeconds);
        break;
    }
}

SimSession::~SimSession()
{
    // The session first, so that the server sees its link close.
    mSession.reset();
    mServer.reset();
}

void RecordingServices::fireESASpecificEvent(const std::wstring& esaID, const std::wstring& xml)
{
    mEvents.emplace_back(esaID, xml);
}

std::vector<sim::RecordedCommand> Operations(sim::SimulatedUnit& unit, uint8_t operation)
{
    return unit.Commands(sim::Match::SystemOperation(operation));
}

}  // namespace sessiontest
