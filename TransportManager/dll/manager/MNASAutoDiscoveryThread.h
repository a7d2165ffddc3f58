#pragma once
// The discovery worker of NAS units ("tMNASAutoDiscoveryThread"): each tick
// takes the queued records one by one and makes a NAS LUN of each unit of a
// NAS model that the registry does not yet hold as a NAS device; the
// registry makes the LUN's device. One record per caller address is queued:
// a newer record from the same address replaces the queued one. Just before
// a LUN is made the record's admission is asked again; a record whose
// addresses no longer admit the unit is thrown away.
//
// mQueueLock guards the queue and nothing else; it is never held while the
// registry is asked.
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/manager/NetDiscoveryWorkers.h"

class ESADevice;
class ESALUN;

class MNASAutoDiscoveryThread final : public DiscoveryServerWorker {
public:
    // The registry's kind of device that a NAS LUN gets.
    static constexpr int kNASDeviceKind = 1;

    struct Collaborators {
        // The registered device of the id; null when there is none.
        std::function<ESADevice*(const std::wstring& esaID)> findDevice;
        // Adds the LUN (taken in every case) with a new device of the kind.
        std::function<TWXError(ESALUN* lun, int kind)> addLUN;
    };

    explicit MNASAutoDiscoveryThread(Collaborators collaborators);
    ~MNASAutoDiscoveryThread() override;

    bool AddDiscoveryInfo(std::unique_ptr<_DiscoveryServerInfo> record, Addresses admittedBy = {}) override;
    void ClearDiscoveries() override;
    size_t DropDiscoveries(uint32_t address) override;
    bool Initialize() override;
    // Processes every queued record; returns the period.
    unsigned HandleTimeoutEvent() override;
    bool KeepThreadAlive() override { return true; }

    size_t QueuedCount();

private:
    struct Queued {
        std::unique_ptr<_DiscoveryServerInfo> record;
        Addresses admittedBy;
    };

    void Process(const Queued& queued);

    Collaborators mCollaborators;
    UThread::CriticalSection mQueueLock{nullptr};
    std::list<Queued> mQueue;
};
