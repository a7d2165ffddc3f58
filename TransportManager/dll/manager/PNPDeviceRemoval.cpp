// The registry's removal of devices: the removal itself, the one-shot removal
// threads, the dead pool and its drain, the zombie sweep, and the suspended
// marks across system sleep.
#include <algorithm>
#include <new>

#include "TransportManager/dll/devices/ESADevice.h"
#include "TransportManager/dll/manager/PNPManager.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/UTrace.h"

// ---------------------------------------------------------------- removal

bool PNPManager::RemoveESADevice(ESADevice* device, bool erase)
{
    StTraceFunction trace("PNPManager::RemoveESADevice()");
    if (!device) {
        UTrace::TraceError("PNPManager::RemoveESADevice() - esaDevice is NULL");
        return false;
    }
    const std::wstring esaID = device->getESAID();
    // The first caller wins; every later one finds the mark set. A caller
    // that would erase the device from the map sets the mark only while the
    // device stands there under its id: one that the enumeration has just
    // taken out is the enumeration's to remove, and one that another device
    // replaced is no longer the registry's, so neither is marked.
    if (erase) {
        UThread::Locker lock(mDevicesLock);
        auto found = mDevices.find(esaID);
        if (found == mDevices.end() || found->second != device)
            return false;
        if (device->exchangeRemovalInProgress(true))
            return false;
    } else if (device->exchangeRemovalInProgress(true)) {
        return false;
    }
    if (device->isVolumeChangeInProgress()) {
        // The volume change brings the device's LUNs back itself.
        device->RemoveAllLUNs(ESADevice::kKeepNoLUN);
        device->exchangeRemovalInProgress(false);
        device->setDisabled(false);
        UTrace::TraceSimple(L"PNPManager::RemoveESADevice() - esaDevice with ID %ls not removed because it's in "
                            L"volume management mode (all LUNs where removed however)",
                            esaID.c_str());
        return false;
    }
    UTrace::TraceSimple(L"PNPManager::RemoveESADevice() - Removing device with ID %ls", esaID.c_str());
    device->SignalTerminatePolling();
    device->TerminatePolling();

    UTrace::TraceSimple("PNPManager::RemoveESADevice() - Removing device from collection");
    if (erase) {
        UThread::Locker lock(mDevicesLock);
        auto found = mDevices.find(esaID);
        if (found != mDevices.end() && found->second == device)
            mDevices.erase(found);
    }
    UTrace::TraceSimple("PNPManager::RemoveESADevice() - Device removed from collection");
    device->RemoveAllLUNs(ESADevice::kKeepNoLUN);
    if (ESATransportManagerServices* services = deviceContext().transportManager())
        services->fireESARemovalEvent(esaID);
    if (device->isIscsiNembrel() && mCollaborators.logoutManagementLUN)
        mCollaborators.logoutManagementLUN(*device);
    UTrace::TraceSimple(L"PNPManager::RemoveESADevice() - Device with ID %ls removed", esaID.c_str());
    device->CloseAllSessions();
    AddToDeadPool(device);
    return true;
}

void PNPManager::AddToDeadPool(ESADevice* device)
{
    UThread::Locker lock(mDeadPoolLock);
    auto same = [device](const DeviceDeadPoolItem& item) { return item.mDevice.get() == device; };
    if (std::any_of(mDeadPool.begin(), mDeadPool.end(), same))
        return;
    UTrace::TraceSimple(L"PNPManager::RemoveESADevice() - device %ls is added to dead pool",
                        device->getSerialNumber().c_str());
    DeviceDeadPoolItem item;
    item.mDevice.reset(device);
    item.mTime = mCollaborators.clock();
    mDeadPool.push_back(std::move(item));
}

void PNPManager::RemoveESADeviceAsync(ESADevice* device, bool erase)
{
    StTraceFunction trace(L"PNPManager::RemoveESADeviceAsync(%ls)", device ? device->getESAID().c_str() : L"<NULL>");
    if (!IsExiting()) {
        UTrace::TraceSimple("PNPManager::RemoveESADeviceAsync() - Adding device to the remove queue");
        if (RemovalThreadStarting()) {
            // Counted from here; its destructor takes it off the count.
            auto* thread = new (std::nothrow) DeviceRemovalThread(this, device, erase);
            if (!thread) {
                RemovalThreadEnded();
            } else if (thread->Start(kRemovalThreadPeriodMilliseconds, kRemovalThreadName, false)) {
                // Started, it belongs to itself: nothing of it is touched.
                return;
            } else {
                delete thread;
            }
        }
    }
    // No removal while the registry ends. A device the caller already took
    // out of the map would belong to no one: the registry keeps it to delete
    // with the rest.
    if (device && !erase)
        AddToDeadPool(device);
}

bool PNPManager::RemovalThreadStarting()
{
    std::lock_guard<std::mutex> lock(mRemovalThreadsMutex);
    if (mRemovalsClosed)
        return false;
    ++mRemovalThreads;
    return true;
}

void PNPManager::RemovalThreadEnded()
{
    std::lock_guard<std::mutex> lock(mRemovalThreadsMutex);
    --mRemovalThreads;
    mRemovalThreadsDone.notify_all();
}

PNPManager::DeviceRemovalThread::DeviceRemovalThread(PNPManager* manager, ESADevice* device, bool erase)
    : mManager(manager), mDevice(device), mErase(erase)
{
}

PNPManager::DeviceRemovalThread::~DeviceRemovalThread()
{
    UThread::StUnkillable unkillable;
    // The last touch of the registry: it may go as soon as this is done.
    mManager->RemovalThreadEnded();
}

unsigned PNPManager::DeviceRemovalThread::HandleTimeoutEvent()
{
    StTraceFunction trace("PNPManager::DeviceRemovalThread::HandleTimeoutEvent()");
    if (mDevice)
        mManager->RemoveESADevice(mDevice, mErase);
    return kExitThread;
}

// ---------------------------------------------------------------- dead pool

PNPManager::DrainDeviceDeadPoolThread::DrainDeviceDeadPoolThread(PNPManager* manager) : mManager(manager) {}

PNPManager::DrainDeviceDeadPoolThread::~DrainDeviceDeadPoolThread()
{
    UThread::StUnkillable unkillable;
    EndThread(GetTimeout() + 100);
}

unsigned PNPManager::DrainDeviceDeadPoolThread::HandleTimeoutEvent()
{
    mManager->DrainDeviceDeadPool();
    mManager->CheckForFirmwareAndDashboardUpdates();
    return GetTimeout();
}

void PNPManager::DrainDeviceDeadPool()
{
    StTraceFunction trace("PNPManager::DrainDeviceDeadPool");
    const time_t now = mCollaborators.clock();
    std::vector<std::unique_ptr<ESADevice>> expired;
    {
        UThread::Locker lock(mDeadPoolLock);
        for (auto it = mDeadPool.begin(); it != mDeadPool.end();) {
            if (now - it->mTime < kDeadPoolSeconds) {
                ++it;
                continue;
            }
            if (it->mDevice)
                UTrace::TraceSimple(L"PNPManager::DrainDeviceDeadPool() - Deleting device %ls",
                                    it->mDevice->getESAID().c_str());
            expired.push_back(std::move(it->mDevice));
            it = mDeadPool.erase(it);
        }
    }
    // Deleting a device ends what is left of its threads: not under the lock.
    expired.clear();
}

size_t PNPManager::DeadPoolSize()
{
    UThread::Locker lock(mDeadPoolLock);
    return mDeadPool.size();
}

// ---------------------------------------------------------------- zombie sweep

ESAZombieThread::ESAZombieThread(PNPManager* manager) : mManager(manager) {}

ESAZombieThread::~ESAZombieThread()
{
    UThread::StUnkillable unkillable;
    EndThread(GetTimeout() + 100);
}

unsigned ESAZombieThread::HandleTimeoutEvent()
{
    if (mManager->mPNPManagerThread.IsRunning())
        mManager->ClearZombieDevices();
    return GetTimeout();
}

void PNPManager::ClearZombieDevices()
{
    // The devices are asked without the device-map lock.
    for (ESADevice* device : CopyDevices()) {
        if (!device->IsZombieDevice())
            continue;
        UTrace::TraceCritical(L"PNPManager::ClearZombieDevices() - Zombie device %ls detected, removing it...",
                              device->getESAID().c_str());
        RemoveESADeviceAsync(device, true);
    }
}

// ---------------------------------------------------------------- sleep

void PNPManager::SuspendDevice()
{
    UThread::Locker lock(mDevicesLock);
    for (const auto& [id, device] : mDevices)
        device->setSuspended(true);
}

void PNPManager::ResumeDevice()
{
    UThread::Locker lock(mDevicesLock);
    for (const auto& [id, device] : mDevices)
        device->setSuspended(false);
}
