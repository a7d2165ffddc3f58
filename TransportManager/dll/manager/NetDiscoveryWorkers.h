#pragma once
// What the call-back listener hands admitted records to: one worker thread
// per kind of unit (SAN, NAS, multi-port array), each with a queue of its
// own. The worker does the slow part (logins, new LUNs and devices) on its
// own threads; the listener only queues. The listener's agent makes the
// workers through the makers it is given, starts them, and ends and deletes
// them when it stops.
//
// Each record comes with the addresses that admitted it (host order, in the
// order the listener examined them). The admission of a unit can end while
// its record waits (its manual address disabled or forgotten, automatic
// discovery turned off): the agent then drops the waiting records of that
// address, and a worker asks the agent's admission again, through the check
// it was given before its thread started, just before it adds a unit or logs
// in to it, so that a record that slipped in meanwhile brings nothing back.
//
// RecordingDiscoveryWorker is the worker of a kind whose logins the service
// does not carry out: it keeps the records it was given, the newest
// kMaxRecords of them, for whoever wants to look, and acts on none. Its lock
// guards its records and nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"
#include "shared/UThread.h"

template <class Record>
class NetDiscoveryWorker : public UThread {
public:
    // The addresses that admitted a record (host order); none: a record
    // that did not come through the listener, which is not asked about.
    using Addresses = std::vector<uint32_t>;
    // Whether the addresses admit their unit now.
    using Admission = std::function<bool(const Addresses& admittedBy)>;

    // Takes the record in every case; true when it became a new queue entry
    // (false when it updated or was dropped for one already queued).
    virtual bool AddDiscoveryInfo(std::unique_ptr<Record> record, Addresses admittedBy = {}) = 0;
    // Drops what is queued and not being worked on.
    virtual void ClearDiscoveries() = 0;
    // Drops what is queued, not being worked on and admitted by the address
    // (host order); answers how many records went.
    virtual size_t DropDiscoveries(uint32_t address) = 0;

    // Given before the thread starts; without it every record stays
    // admitted.
    void SetAdmission(Admission admission) { mAdmission = std::move(admission); }

protected:
    bool StillAdmitted(const Addresses& admittedBy) const
    {
        return !mAdmission || admittedBy.empty() || mAdmission(admittedBy);
    }
    static bool AdmittedBy(const Addresses& admittedBy, uint32_t address)
    {
        return std::find(admittedBy.begin(), admittedBy.end(), address) != admittedBy.end();
    }

private:
    Admission mAdmission;
};

using DiscoveryServerWorker = NetDiscoveryWorker<_DiscoveryServerInfo>;
using NetServerZarnWorker = NetDiscoveryWorker<_NetServerInfoZarn>;

template <class Record>
class RecordingDiscoveryWorker final : public NetDiscoveryWorker<Record> {
public:
    static constexpr size_t kMaxRecords = 64;

    // What the worker was given; shared with whoever looks.
    class Records {
    public:
        void Add(const Record& record)
        {
            UThread::Locker lock(mLock);
            if (mRecords.size() >= kMaxRecords)
                mRecords.pop_front();
            mRecords.push_back(record);
        }
        void Clear()
        {
            UThread::Locker lock(mLock);
            mRecords.clear();
            ++mClears;
        }
        std::vector<Record> Get()
        {
            UThread::Locker lock(mLock);
            return std::vector<Record>(mRecords.begin(), mRecords.end());
        }
        unsigned Clears()
        {
            UThread::Locker lock(mLock);
            return mClears;
        }

    private:
        UThread::CriticalSection mLock{nullptr};
        std::deque<Record> mRecords;
        unsigned mClears = 0;
    };

    explicit RecordingDiscoveryWorker(std::shared_ptr<Records> records = std::make_shared<Records>())
        : mRecords(std::move(records))
    {
    }
    ~RecordingDiscoveryWorker() override
    {
        UThread::StUnkillable unkillable;
        this->EndThread(this->GetTimeout() + 100);
    }

    bool AddDiscoveryInfo(std::unique_ptr<Record> record,
                          typename NetDiscoveryWorker<Record>::Addresses = {}) override
    {
        if (!record)
            return false;
        mRecords->Add(*record);
        return true;
    }
    void ClearDiscoveries() override { mRecords->Clear(); }
    // What was given stays for whoever looks.
    size_t DropDiscoveries(uint32_t) override { return 0; }

private:
    std::shared_ptr<Records> mRecords;
};
