#pragma once
// A NAS device in front of a simulated NAS unit on a loopback address of its
// own, for the tests of what share management reads from a unit. The
// device's adapter asks for the configuration documents as the later units'
// adapter does (configuration reads naming "TWXNasAdminConfig",
// "TWXShareConfig" or "Network") and hands back the documents the unit
// answered with; the unit serves whatever the test scripts.
#include <cstdint>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "sim/SimNASUnit.h"
#include "tests/TransportManager/dll/devices/nasdevice_support.h"

namespace nastest {

class NASUnitFixture {
public:
    NASUnitFixture() = default;
    ~NASUnitFixture();

    // Starts the unit (a later model: product id 26) at 127.0.57.<last> and
    // a device for it that has read its first status document and opened its
    // command session. The device thread never polls by itself.
    bool Start(uint8_t last, const std::string& unitID = kUnitID);

    ESANASDevice* Device() { return mDevice.get(); }
    // Hands the device over (to a registry that deletes it); Device()
    // answers null afterwards.
    std::unique_ptr<ESANASDevice> TakeDevice() { return std::move(mDevice); }
    sim::SimNASUnit& Unit() { return *mUnit; }
    // The parameter elements of the configuration reads that reached the
    // unit, in order ("TWXShareConfig", "TWXNasAdminConfig", "Network").
    std::vector<std::string> ConfigReads() const;

    static constexpr const char* kUnitID = "DX0000001A00057";

    // What the device reaches outside itself; a test's fakes put themselves
    // in.
    DeviceContext& Context() { return mContext; }

private:
    // Declared first: it outlives the fakes and the device (also a device
    // handed over to a registry of the test).
    DeviceContext mContext;
    NASManager mManager{mContext};
    std::unique_ptr<sim::SimNASUnit> mUnit;
    std::unique_ptr<ESANASDevice> mDevice;
};

}  // namespace nastest
