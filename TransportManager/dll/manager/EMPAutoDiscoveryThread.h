#pragma once
// The discovery worker of multi-port arrays ("tEMPAutoDiscoveryThread"):
// each called-back array of a managed model that the agent queues gets a
// login thread that, unless the registry already has the array, logs in to
// its management port at its addresses from the last to the first, builds
// the array's device on the first link that logged in, starts it and
// registers it under its serial number. An array that could not be brought
// up leaves nothing behind; its next call-back queues it again. Queue, states
// and locks: DiscoveryLoginWorker.h.
#include <functional>
#include <memory>
#include <string>

#include "TransportManager/dll/devices/ESAMPDevice.h"
#include "TransportManager/dll/devices/ESAMgmtServer.h"
#include "TransportManager/dll/manager/DiscoveryLoginWorker.h"

class ESADevice;

class EMPAutoDiscoveryThread final : public DiscoveryLoginWorker<_NetServerInfoZarn> {
public:
    struct Collaborators {
        // The registered device of the id; null when there is none.
        std::function<ESADevice*(const std::wstring& esaID)> findDevice;
        // Registers the array (taken) under the id.
        std::function<void(ESADevice* device, const std::wstring& esaID)> addDevice;
        // The limits of the management logins.
        ESAMgmtServer::Collaborators link;
        // The device of a record, not yet given its link; empty: an
        // ESAMPDevice of the record.
        std::function<std::unique_ptr<ESAMPDevice>(const _NetServerInfoZarn& record)> makeDevice;
        // What each array reaches outside itself (not owned; it outlives
        // the worker); null: every interface is absent.
        const DeviceContext* context = nullptr;
    };

    explicit EMPAutoDiscoveryThread(Collaborators collaborators);
    ~EMPAutoDiscoveryThread() override;

    // The login of one array (see above). The addresses that admitted the
    // record are asked again once the array's link is up, before its device
    // is made: an array whose address was disabled meanwhile is dropped.
    void ProcessLogin(const _NetServerInfoZarn& record, const Addresses& admittedBy = {});

protected:
    const char* AddingTrace() const override { return "NetDiscoveryThread::ProcessZarnInfo() - Adding info for %s"; }
    const char* DroppingTrace() const override
    {
        return "EMPAutoDiscoveryThread::HandleTimeoutEvent() - Throwing away info for %s, its address is not admitted";
    }
    // Only the two managed models.
    bool Admits(const _NetServerInfoZarn& record) override;
    void Login(const _NetServerInfoZarn& record, const Addresses& admittedBy) override
    {
        ProcessLogin(record, admittedBy);
    }

private:
    Collaborators mCollaborators;
};
