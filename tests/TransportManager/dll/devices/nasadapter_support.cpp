/*
 * Helpers for the NAS adapter tests. ReadFile reads a whole file through its stream buffer, and
 * Command builds a TMCmd from XML joined by hand. AdapterUnit ties a running simulated unit to a
 * LUN aimed at that unit's notify and command ports. The constructor starts the unit before it
 * makes the LUN, so both ports are known by then. Connect then opens the session, and AcceptLogin
 * scripts the unit's challenge.
 */
#include "nasadapter_support.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "shared/StringConversions.h"
#include "tests/common/WaitUntil.h"

namespace nasadaptertest {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that could not be opened gives the copy nothing to read, so the result is empty.
    text << in.rdbuf();
    return text.str();
}

TMCmd Command(int id, const std::string& esaID, const std::string& params)
{
    // esaID and params are placed into the markup as given, so callers pass ready XML; Command(5,
    // "E1", "") gives <TMCmd><CmdID>5</CmdID><ESAID>E1</ESAID></TMCmd>.
    std::string xml = "<TMCmd><CmdID>" + std::to_string(id) + "</CmdID><ESAID>" + esaID + "</ESAID>";
    if (!params.empty())
        xml += "<Params>" + params + "</Params>";
    return TMCmd(xml + "</TMCmd>");
}

AdapterUnit::AdapterUnit(const std::string& unitID, uint32_t address) : mUnit(unitID)
{
    // Start comes first because the LUN's two addresses are read from the unit's address and
    // ports.
    mUnit.Start(address);
    mLUN = std::make_unique<ESANASLUN>(toWideString(unitID), _NetAddress{mUnit.Address(), mUnit.NotifyPort()},
                                       _NetAddress{mUnit.Address(), mUnit.Port()}, 0x4);
    // A heartbeat often enough for tests; limits that a loaded machine
    // keeps, since no test waits one out: the unit answers or drops the link.
    ESANASSession::Timing timing;
    timing.mPeriod = 100;
    timing.mConnectSeconds = 10;
    timing.mReplyLimit = 30000;
    timing.mEndThreadWait = 30000;
    mLUN->SetSessionTiming(timing);
}

AdapterUnit::~AdapterUnit()
{
    // The LUN is destroyed before the unit stops, so its session is torn down while the unit it
    // talks to is still running.
    mLUN.reset();
    mUnit.Stop();
}

bool AdapterUnit::Connect()
{
    // A failed restart returns at once with no wait; otherwise this waits up to kPatientWait for
    // the connection.
    if (!mLUN->restartSession() ||
        !WaitUntil([&] { return mLUN->isConnected(); }, kPatientWait))
        return false;
    // The records are cleared only after the connect, so what the session setup sent never shows
    // up in a test's checks.
    mUnit.ClearRecords();
    return true;
}

void AdapterUnit::AcceptLogin()
{
    sim::NASChallenge challenge;
    challenge.mType = 0;
    challenge.mExpected = kLogin;
    mUnit.SetChallenge(challenge);
}

}  // namespace nasadaptertest
