#pragma once
// What the call-back listener hands admitted records to: one worker thread
// per kind of unit (SAN, NAS, multi-port array), each with a queue of its
// own. The worker does the slow part (logins, new LUNs and devices) on its
// own threads; the listener only queues. The listener's agent makes the
// workers through the makers it is given, starts them, and ends and deletes
// them when it stops.
//
// RecordingDiscoveryWorker is the worker of a kind whose logins the service
// does not carry out: it keeps the records it was given, the newest
// kMaxRecords of them, for whoever wants to look, and acts on none. Its lock
// guards its records and nothing else.
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "TransportManager/dll/protocol/NetDiscoveryRecords.h"
#include "shared/UThread.h"

template <class Record>
class NetDiscoveryWorker : public UThread {
public:
    // Takes the record in every case; true when it became a new queue entry
    // (false when it updated or was dropped for one already queued).
    virtual bool AddDiscoveryInfo(std::unique_ptr<Record> record) = 0;
    // Drops what is queued and not being worked on.
    virtual void ClearDiscoveries() = 0;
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

    bool AddDiscoveryInfo(std::unique_ptr<Record> record) override
    {
        if (!record)
            return false;
        mRecords->Add(*record);
        return true;
    }
    void ClearDiscoveries() override { mRecords->Clear(); }

private:
    std::shared_ptr<Records> mRecords;
};
