#pragma once
// What the NAS adapter tests stand on: a simulated NAS unit on a loopback
// address of its own with the NAS LUN of the unit, whose command session a
// test opens when it wants one, and small readers of records and files.
#include <cstdint>
#include <memory>
#include <string>

#include "TMShared/TMCmd.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "sim/SimNASUnit.h"

namespace nasadaptertest {

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// A record with the id and the ESA id and, when given, "Params" holding the
// markup.
TMCmd Command(int id, const std::string& esaID, const std::string& params);

// A login element whose password must reach no trace.
inline const std::string kLogin =
    "<TWXNasMovraLoginLogout><UserName>alice</UserName><Password>pa55-w0rd</Password></TWXNasMovraLoginLogout>";
inline const std::string kLoginPassword = "pa55-w0rd";

class AdapterUnit {
public:
    // The unit listens at the address; the LUN's session is not made yet.
    AdapterUnit(const std::string& unitID, uint32_t address);
    ~AdapterUnit();

    // Makes and opens the LUN's session and waits until it is connected;
    // then the unit's records start afresh.
    bool Connect();
    // Makes the unit's login check take kLogin, sent in the clear.
    void AcceptLogin();

    sim::SimNASUnit mUnit;
    std::unique_ptr<ESANASLUN> mLUN;
};

}  // namespace nasadaptertest
