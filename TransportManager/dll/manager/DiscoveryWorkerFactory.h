#pragma once
// Gives a discovery agent's collaborators the workers that act on what the
// units' call-backs bring into the registry: the SAN worker's management
// logins, the NAS worker's LUNs and the multi-port worker's arrays. The
// registry must outlive the agent (it owns it).
#include <functional>
#include <memory>

#include "TransportManager/dll/manager/EMPAutoDiscoveryThread.h"
#include "TransportManager/dll/manager/IScsiAutoDiscoveryThread.h"
#include "TransportManager/dll/manager/NetDiscoveryAgent.h"

class PNPManager;

struct DiscoveryWorkerOptions {
    // The SAN management login; empty: the initiator's.
    IScsiAutoDiscoveryThread::LoginFunction sanLogin;
    // The limits of the arrays' management logins.
    ESAMgmtServer::Collaborators link;
    // An array's device; empty: an ESAMPDevice of the record.
    std::function<std::unique_ptr<ESAMPDevice>(const _NetServerInfoZarn& record)> makeArrayDevice;
};

void InstallDiscoveryWorkers(PNPManager& registry, NetDiscoveryAgent::Collaborators& agent,
                             DiscoveryWorkerOptions options = {});
