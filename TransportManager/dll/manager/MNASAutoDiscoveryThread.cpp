/*
 * Queues discovery records handed in from other threads and, on this worker's own thread, turns
 * each queued record of a NAS model into a NAS LUN through the registry collaborators.
 * AddDiscoveryInfo, ClearDiscoveries and DropDiscoveries change the queue under mQueueLock.
 * HandleTimeoutEvent takes one record at a time under that lock and calls Process with the lock
 * released, so registry lookups and LUN creation never run under it. Process asks StillAdmitted
 * again before it creates anything, so an address disabled after the record was queued still keeps
 * the unit out.
 */
#include "TransportManager/dll/manager/MNASAutoDiscoveryThread.h"

#include <cstring>

#include "TransportManager/dll/devices/ESANASDevice.h"
#include "TransportManager/dll/devices/ESANASLUN.h"
#include "shared/ProductModels.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/util.h"

namespace {

// True only for the five product families tested here; any other product id makes Process trace
// the record and drop it.
bool IsNASModel(int productID)
{
    using namespace ProductModels;
    return isCorrin(productID) || isLoma(productID) || isTarrow(productID) || isDunmore(productID) ||
           isQuindle(productID);
}

}  // namespace

MNASAutoDiscoveryThread::MNASAutoDiscoveryThread(Collaborators collaborators)
    : mCollaborators(std::move(collaborators))
{
}

MNASAutoDiscoveryThread::~MNASAutoDiscoveryThread()
{
    // Gives the thread a little longer than one period to end, so a tick that is still processing
    // records can return first.
    UThread::StUnkillable unkillable;
    EndThread(GetTimeout() + 100);
}

bool MNASAutoDiscoveryThread::Initialize()
{
    StTraceFunction trace("MNASAutoDiscoveryThread::Initialize");
    return true;
}

bool MNASAutoDiscoveryThread::AddDiscoveryInfo(std::unique_ptr<_DiscoveryServerInfo> record, Addresses admittedBy)
{
    // A null record queues nothing and reports false.
    if (!record)
        return false;
    UThread::Locker lock(mQueueLock);
    bool matched = false;
    // The loop does not stop at the first match, so every queued record with the same first
    // address is updated.
    for (Queued& queued : mQueue) {
        if (queued.record->address1.mAddress == record->address1.mAddress) {
            // The new record's bytes overwrite the queued record in place; the incoming record is
            // freed when this call returns, and false tells the caller nothing was appended.
            std::memcpy(queued.record.get(), record.get(), sizeof(_DiscoveryServerInfo));
            queued.admittedBy = admittedBy;
            matched = true;
        }
    }
    if (matched)
        return false;
    UTrace::TraceSimple("MNASAutoDiscoveryThread::AddDiscoveryInfo() - Adding UnitID %s", record->Name().c_str());
    mQueue.push_back(Queued{std::move(record), std::move(admittedBy)});
    return true;
}

void MNASAutoDiscoveryThread::ClearDiscoveries()
{
    UThread::Locker lock(mQueueLock);
    mQueue.clear();
}

size_t MNASAutoDiscoveryThread::DropDiscoveries(uint32_t address)
{
    UThread::Locker lock(mQueueLock);
    size_t dropped = 0;
    // erase returns the following element, so the iterator only advances by hand when the record
    // is kept; the count is how many records were admitted by the address.
    for (auto queued = mQueue.begin(); queued != mQueue.end();) {
        if (!AdmittedBy(queued->admittedBy, address)) {
            ++queued;
            continue;
        }
        queued = mQueue.erase(queued);
        ++dropped;
    }
    return dropped;
}

size_t MNASAutoDiscoveryThread::QueuedCount()
{
    UThread::Locker lock(mQueueLock);
    return mQueue.size();
}

unsigned MNASAutoDiscoveryThread::HandleTimeoutEvent()
{
    // Records added while this tick is processing are taken in the same tick; the loop ends only
    // on an empty queue or an abort.
    while (!IsAborted()) {
        Queued queued;
        {
            UThread::Locker lock(mQueueLock);
            if (mQueue.empty())
                break;
            queued = std::move(mQueue.front());
            mQueue.pop_front();
        }
        // A null record is traced and skipped, and the loop goes on to the next one.
        if (!queued.record) {
            UTrace::TraceError("MNASAutoDiscoveryThread::HandleTimeoutEvent() - serverInfo is NULL");
            continue;
        }
        Process(queued);
    }
    // The period is left unchanged.
    return GetTimeout();
}

void MNASAutoDiscoveryThread::Process(const Queued& queued)
{
    const _DiscoveryServerInfo& record = *queued.record;
    // The lower-cased name, widened, is the unit id used both for the registry lookup and for the
    // new LUN.
    const std::string unitName = Utils::ToLower(record.Name());
    const std::wstring unitID = toWideString(unitName);
    const int productID = ProductIDFromSerialNumber(unitID);
    if (!IsNASModel(productID)) {
        UTrace::TraceSimple(L"MNASAutoDiscoveryThread::HandleTimeoutEvent - Ignoring NAS product with ID %u (%ls)",
                            static_cast<unsigned>(productID), unitID.c_str());
        return;
    }
    ESADevice* existing = mCollaborators.findDevice ? mCollaborators.findDevice(unitID) : nullptr;
    // Only an existing NAS device stops the record; a device of another kind under the same id
    // does not, and a LUN is still made.
    if (existing && dynamic_cast<ESANASDevice*>(existing))
        return;
    // The unit's manual address may have been disabled or forgotten, or
    // automatic discovery turned off, since its call-back was admitted; its
    // device is gone then and must not come back.
    if (!StillAdmitted(queued.admittedBy)) {
        UTrace::TraceSimple(
            "MNASAutoDiscoveryThread::HandleTimeoutEvent() - Throwing away info for %s, its address is not admitted",
            record.Name().c_str());
        return;
    }
    UTrace::TraceSimple("MNASAutoDiscoveryThread::HandleTimeoutEvent() - Adding device with ID %s", unitName.c_str());
    // The LUN is made before addLUN is checked, so without that collaborator it is deleted here;
    // otherwise addLUN takes it whatever it returns.
    auto* lun = new ESANASLUN(unitID, record.address1, record.address2, record.flags);
    if (!mCollaborators.addLUN) {
        delete lun;
        return;
    }
    // A failure is only traced: the record is already off the queue, so only a later call-back can
    // queue the unit again.
    if (!mCollaborators.addLUN(lun, kNASDeviceKind).IsSuccess())
        UTrace::TraceError("MNASAutoDiscoveryThread::HandleTimeoutEvent() - Failed to add the LUN for device %s",
                           unitName.c_str());
}
