#pragma once
// The discovery worker of SAN units ("tQ720iDiscovery"): each called-back
// unit that the agent queues gets a login thread that logs the host's
// initiator into the unit's management target (IScsiMgmtLoginThread) once.
// Queue, states and locks: DiscoveryLoginWorker.h.
#include <functional>

#include "TransportManager/dll/manager/DiscoveryLoginWorker.h"

class PNPManagerInterface;

class IScsiAutoDiscoveryThread final : public DiscoveryLoginWorker<_DiscoveryServerInfo> {
public:
    // The management-target login of a record; empty: IScsiMgmtLoginThread's
    // ProcessLogin with its default collaborators, reaching the registry
    // (not owned; null: no registry).
    using LoginFunction = std::function<void(const _DiscoveryServerInfo& record)>;

    explicit IScsiAutoDiscoveryThread(LoginFunction login = {}, PNPManagerInterface* registry = nullptr);
    ~IScsiAutoDiscoveryThread() override;

protected:
    const char* AddingTrace() const override { return "IScsiAutoDiscoveryThread::AddDiscoveryInfo() - Adding info for %s"; }
    const char* DroppingTrace() const override
    {
        return "IScsiAutoDiscoveryThread::HandleTimeoutEvent() - Throwing away info for %s, its address is not "
               "admitted";
    }
    void Login(const _DiscoveryServerInfo& record, const Addresses&) override;

private:
    LoginFunction mLogin;
};
