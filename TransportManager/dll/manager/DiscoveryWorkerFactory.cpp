/*
 * Fills the agent's three worker factories with lambdas that capture the registry by reference.
 * Each worker that the agent makes later then reaches the registry's device lookup and
 * registration. The SAN worker gets the login option. The NAS worker finds devices and adds LUNs.
 * The multi-port worker gets the lookup, the registration, the registry's device context and the
 * link and device-maker options.
 */
#include "TransportManager/dll/manager/DiscoveryWorkerFactory.h"

#include "TransportManager/dll/manager/MNASAutoDiscoveryThread.h"
#include "TransportManager/dll/manager/PNPManager.h"

void InstallDiscoveryWorkers(PNPManager& registry, NetDiscoveryAgent::Collaborators& agent,
                             DiscoveryWorkerOptions options)
{
    // The login is copied into the lambda, because the factory runs after the options passed in
    // are gone.
    agent.makeSANWorker = [&registry, login = options.sanLogin]() -> std::unique_ptr<DiscoveryServerWorker> {
        return std::make_unique<IScsiAutoDiscoveryThread>(login, &registry);
    };
    agent.makeNASWorker = [&registry]() -> std::unique_ptr<DiscoveryServerWorker> {
        MNASAutoDiscoveryThread::Collaborators nas;
        nas.findDevice = [&registry](const std::wstring& id) { return registry.getESADevice(id); };
        nas.addLUN = [&registry](ESALUN* lun, int kind) { return registry.AddESALUN(lun, kind); };
        return std::make_unique<MNASAutoDiscoveryThread>(std::move(nas));
    };
    // The options are captured by copy for the same reason; the registry is captured by reference,
    // because it outlives the agent.
    agent.makeMultiPortWorker = [&registry, options]() -> std::unique_ptr<NetServerZarnWorker> {
        EMPAutoDiscoveryThread::Collaborators arrays;
        arrays.findDevice = [&registry](const std::wstring& id) { return registry.getESADevice(id); };
        arrays.addDevice = [&registry](ESADevice* device, const std::wstring& id) {
            registry.AddESAMPDevice(device, id);
        };
        arrays.context = &registry.deviceContext();
        arrays.link = options.link;
        arrays.makeDevice = options.makeArrayDevice;
        return std::make_unique<EMPAutoDiscoveryThread>(std::move(arrays));
    };
}
