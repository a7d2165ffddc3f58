/*
 * Brings up multi-port arrays on their login threads. Admits keeps only the two managed models,
 * judged from the product id of the serial number. ProcessLogin skips an array that is already
 * registered, tries management logins from the highest address down, checks the admission again,
 * then builds, links, starts and registers the device. The device takes the server, and the
 * registry takes the device.
 */
#include "TransportManager/dll/manager/EMPAutoDiscoveryThread.h"

#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/util.h"

EMPAutoDiscoveryThread::EMPAutoDiscoveryThread(Collaborators collaborators)
    : mCollaborators(std::move(collaborators))
{
    // With a default in place, ProcessLogin calls makeDevice without checking whether it is empty.
    if (!mCollaborators.makeDevice)
        mCollaborators.makeDevice = [](const _NetServerInfoZarn& record) {
            return std::make_unique<ESAMPDevice>(&record);
        };
}

EMPAutoDiscoveryThread::~EMPAutoDiscoveryThread()
{
    UThread::StUnkillable unkillable;
    // Waits for every login thread to end before mCollaborators is destroyed, because ProcessLogin
    // uses it.
    EndWorker();
}

bool EMPAutoDiscoveryThread::Admits(const _NetServerInfoZarn& record)
{
    const int productID = ProductIDFromSerialNumber(record.Name());
    if (ProductModels::isK3300i(productID) || ProductModels::isQ730i(productID))
        return true;
    UTrace::TraceError("EMPAutoDiscoveryThread::HandleTimeoutEvent() - Not a K3300i and Q730i");
    return false;
}

void EMPAutoDiscoveryThread::ProcessLogin(const _NetServerInfoZarn& record, const Addresses& admittedBy)
{
    const std::string name = record.Name();
    const std::wstring id = toWideString(name);
    if (mCollaborators.findDevice && mCollaborators.findDevice(id))
        return;
    UTrace::TraceSimple(
        "EMPAutoDiscoveryThread::ProcessLogin - Device with ID %s not found in the collection.  Adding it.",
        name.c_str());

    const _NetAddress* addresses[] = {&record.address1, &record.address2, &record.address3, &record.address4};
    std::unique_ptr<ESAMgmtServer> server;
    // An addressCount of 4 tries addresses 4, 3, 2 and 1; any other count tries 3, 2 and 1. The
    // loop stops at the first login that succeeds.
    for (int number = record.addressCount == 4 ? 4 : 3; number >= 1 && !server; --number) {
        UTrace::TraceSimple("EMPAutoDiscoveryThread::ProcessLogin - Trying address %d...", number);
        auto candidate = std::make_unique<ESAMgmtServer>(*addresses[number - 1], &record, mCollaborators.link);
        // A candidate that failed to log in is destroyed at the end of its iteration.
        if (candidate->Login().IsSuccess())
            server = std::move(candidate);
    }
    if (!server)
        return;
    // The logins take seconds: the array's address may have been disabled
    // or forgotten, and its device taken away, in the meantime.
    if (!StillAdmitted(admittedBy)) {
        UTrace::TraceSimple(
            "EMPAutoDiscoveryThread::ProcessLogin - Throwing away info for %s, its address is not admitted",
            name.c_str());
        return;
    }

    std::unique_ptr<ESAMPDevice> device = mCollaborators.makeDevice(record);
    if (device)
        device->SetContext(mCollaborators.context);
    // When no device was made, the condition stops before release, so the unique_ptr frees the
    // server on return.
    if (!device || !device->SetMgmtServer(server.release()).IsSuccess())
        return;
    device->InitializeDevice();
    // The id is read before release, so it does not depend on the order in which the call's
    // arguments are evaluated.
    const std::wstring esaID = device->getESAID();
    if (mCollaborators.addDevice)
        mCollaborators.addDevice(device.release(), esaID);
}
