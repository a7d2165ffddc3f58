#pragma once
// What the SAN and the multi-port discovery workers share: a queue of
// entries, one per unit (by the record's 256-byte name), in arrival order,
// and a tick that hands each waiting entry to a login thread of its own. A
// plain thread runs the unit's login once, removes its entry and ends; it is
// detached at once, and no handle of it is kept. An entry is queued (not
// started: a newer record for the name replaces its record), then running
// (its login thread holds it; newer records for the name are dropped), then
// removed by that thread, or at once when the worker will not log it in or
// its addresses no longer admit the unit (DropDiscoveries drops a queued
// entry of an address whose admission ended; the tick asks the admission
// again just before it starts the login).
//
// mQueueLock guards the queue and every entry's started flag and record
// while the entry is queued and not started; it is never held during a
// login. A running entry belongs to its login thread, which deletes it, also
// when ClearDiscoveries has unlinked it meanwhile. mRunningLock guards the
// count of running logins: a login thread uses the worker until its very
// end, so the worker's destructor waits until none runs. The concrete worker
// calls EndWorker first thing in its destructor, while its Login can still
// be called.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include "TransportManager/dll/manager/NetDiscoveryWorkers.h"
#include "shared/UTrace.h"

template <class Record>
class DiscoveryLoginWorker : public NetDiscoveryWorker<Record> {
public:
    // One unit's queue entry.
    struct ThreadData {
        std::unique_ptr<Record> record;
        typename NetDiscoveryWorker<Record>::Addresses admittedBy;
        DiscoveryLoginWorker* worker = nullptr;
        bool started = false;
    };
    using Addresses = typename NetDiscoveryWorker<Record>::Addresses;

    bool AddDiscoveryInfo(std::unique_ptr<Record> record, Addresses admittedBy = {}) override
    {
        if (!record)
            return false;
        UThread::Locker lock(mQueueLock);
        bool matched = false;
        for (ThreadData* entry : mQueue) {
            if (std::memcmp(entry->record->name, record->name, sizeof record->name) != 0)
                continue;
            matched = true;
            if (!entry->started) {
                std::memcpy(entry->record.get(), record.get(), sizeof(Record));
                entry->admittedBy = admittedBy;
            }
        }
        if (matched)
            return false;
        UTrace::TraceSimple(AddingTrace(), record->Name().c_str());
        auto* entry = new ThreadData;
        entry->record = std::move(record);
        entry->admittedBy = std::move(admittedBy);
        entry->worker = this;
        mQueue.push_back(entry);
        return true;
    }

    // Unlinks the entry when it is still queued, and deletes it with its
    // record either way.
    void RemoveDiscoveryInfo(ThreadData* entry)
    {
        {
            UThread::Locker lock(mQueueLock);
            mQueue.remove(entry);
        }
        delete entry;
    }

    void ClearDiscoveries() override
    {
        UThread::Locker lock(mQueueLock);
        for (ThreadData* entry : mQueue) {
            if (!entry->started)
                delete entry;
        }
        mQueue.clear();
    }

    size_t DropDiscoveries(uint32_t address) override
    {
        UThread::Locker lock(mQueueLock);
        size_t dropped = 0;
        for (auto queued = mQueue.begin(); queued != mQueue.end();) {
            ThreadData* entry = *queued;
            if (entry->started || !this->AdmittedBy(entry->admittedBy, address)) {
                ++queued;
                continue;
            }
            queued = mQueue.erase(queued);
            delete entry;
            ++dropped;
        }
        return dropped;
    }

    // Starts a login thread for every entry that waits; returns the period.
    unsigned HandleTimeoutEvent() override
    {
        while (!this->IsAborted()) {
            ThreadData* entry = nullptr;
            {
                UThread::Locker lock(mQueueLock);
                auto waiting =
                    std::find_if(mQueue.begin(), mQueue.end(), [](ThreadData* queued) { return !queued->started; });
                if (waiting == mQueue.end())
                    break;
                entry = *waiting;
                entry->started = true;
            }
            if (!Admits(*entry->record)) {
                RemoveDiscoveryInfo(entry);
                continue;
            }
            if (!this->StillAdmitted(entry->admittedBy)) {
                UTrace::TraceSimple(DroppingTrace(), entry->record->Name().c_str());
                RemoveDiscoveryInfo(entry);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mRunningLock);
                ++mRunning;
            }
            pthread_t threadID = 0;
            const pthread_t thread = UThread::StartThread(&ThreadProc, entry, &threadID);
            if (!thread) {
                UTrace::TraceError("%s - could not start a login thread", this->GetName().c_str());
                RemoveDiscoveryInfo(entry);
                LoginEnded();
                continue;
            }
            pthread_detach(thread);
        }
        return this->GetTimeout();
    }

    bool KeepThreadAlive() override { return true; }

    // The body of one login thread, given its entry.
    static void* ThreadProc(void* argument)
    {
        auto* entry = static_cast<ThreadData*>(argument);
        DiscoveryLoginWorker* worker = entry->worker;
        // The entry goes and the worker hears of the end however the login
        // ends.
        struct Done {
            DiscoveryLoginWorker* worker;
            ThreadData* entry;
            ~Done()
            {
                UThread::StUnkillable unkillable;
                worker->RemoveDiscoveryInfo(entry);
                worker->LoginEnded();
            }
        } done{worker, entry};
        try {
            worker->Login(*entry->record, entry->admittedBy);
        } catch (...) {
            if (UThread::IsForcedUnwind())
                throw;
            UTrace::TraceError("%s - the login of %s failed with an exception", worker->GetName().c_str(),
                               entry->record->Name().c_str());
        }
        return nullptr;
    }

    // The entries queued, running ones included.
    size_t QueuedCount()
    {
        UThread::Locker lock(mQueueLock);
        return mQueue.size();
    }
    // The login threads that have not ended.
    size_t RunningLogins()
    {
        std::lock_guard<std::mutex> lock(mRunningLock);
        return mRunning;
    }

protected:
    // Deletes the entries still queued and not running.
    ~DiscoveryLoginWorker() override
    {
        UThread::StUnkillable unkillable;
        EndWorker();
        ClearDiscoveries();
    }

    // Ends the worker's thread and waits until every login thread has ended.
    void EndWorker()
    {
        UThread::StUnkillable unkillable;
        this->EndThread(this->GetTimeout() + 100);
        std::unique_lock<std::mutex> lock(mRunningLock);
        mRunningEnded.wait(lock, [this] { return mRunning == 0; });
    }

    // The trace of a new entry, with the name as its one argument.
    virtual const char* AddingTrace() const = 0;
    // The trace of an entry dropped because its addresses no longer admit
    // the unit, with the name as its one argument.
    virtual const char* DroppingTrace() const = 0;
    // Whether the unit's login is to be tried; a refusal traces why.
    virtual bool Admits(const Record&) { return true; }
    // The login of the unit; runs on its login thread. The addresses that
    // admitted the record, for a login that asks again before it adds.
    virtual void Login(const Record& record, const Addresses& admittedBy) = 0;

private:
    void LoginEnded()
    {
        std::lock_guard<std::mutex> lock(mRunningLock);
        --mRunning;
        // Notified under the lock: once the waiter has it, this thread no
        // longer touches the worker.
        mRunningEnded.notify_all();
    }

    UThread::CriticalSection mQueueLock{nullptr};
    std::list<ThreadData*> mQueue;
    std::mutex mRunningLock;
    std::condition_variable mRunningEnded;
    size_t mRunning = 0;
};
