#pragma once
// What the transport manager asks of its plug-and-play manager, the device
// registry: starting and ending the registry's threads, the walks over every
// registered device, the lookup of a device and its removal. The registry
// implements this together with what the device side asks of it
// (PNPManagerServices), so that one object serves both. The transport
// manager makes it through the factory it is given (handing it the device
// context), owns it, puts it into that context for the device side and takes
// it out again before deleting it; tests give the transport manager a fake.
#include <cstddef>
#include <string>
#include <vector>

#include "TransportManager/dll/devices/PNPManagerServices.h"

class ESADevice;

class PNPManagerInterface : public PNPManagerServices {
public:
    ~PNPManagerInterface() override = default;

    // Starts the plug-and-play thread with the period and name (waiting for
    // its initialisation when asked), and when that worked the dead-pool
    // thread. False when a start failed.
    virtual bool Start(unsigned milliseconds, const std::string& threadName, bool waitForInit) = 0;
    // Ends the plug-and-play thread, waiting up to the time. IsExiting
    // answers true from the moment this begins.
    virtual bool EndThread(unsigned milliseconds) = 0;

    // The ESA ids of every registered device, in map order; the vector is
    // cleared first. Answers the count.
    virtual size_t GetESAIDs(std::vector<std::wstring>& ids) = 0;
    // One poll at once on every registered device; the value is not used.
    virtual void ForceUpdate(unsigned flags) = 0;
    // Asks the plug-and-play thread to enumerate at once.
    virtual void enumESAsAsync() = 0;
    // The device registered under the id, the exact id first and then the
    // registry's alias forms of it; null when the id is empty or none
    // matches.
    virtual ESADevice* getESADevice(const std::wstring& esaID) = 0;
    // The device registered under exactly the id, unless it is disabled or
    // stopped; null otherwise and for an empty id. Commands of clients go
    // only to such a device.
    virtual ESADevice* getActiveESADevice(const std::wstring& esaID) = 0;
    // Removes the device on a one-shot thread of its own; erase says that
    // the device still stands in the registry. No thread while the registry
    // is ending.
    virtual void RemoveESADeviceAsync(ESADevice* device, bool erase) = 0;
    // Sets, respectively clears, the suspended mark of every registered
    // device.
    virtual void SuspendDevice() = 0;
    virtual void ResumeDevice() = 0;
    // The automatic-discovery setting.
    virtual bool IsAutoDiscoveryEnabled() = 0;
};
