#pragma once
// The base of the service's own transport-manager listeners, the client
// proxies of subscribed dashboards and the alert manager: it knows
// whether it is in the transport manager's listener list, whether it is
// suspended, and when it was last active. A registered listener that has not
// been active for the inactivity limit (900 s) is no longer alive, so that a
// subscription whose pushes stopped being taken is culled rather than kept
// queueing for ever. Every listener call of the base does nothing.
//
// The flags and the activity time are atomics: the listener list's owner
// (the client listener's threads), the listener's own thread and the transport
// manager's threads read and write them without a lock. Deleting a client
// does not take it out of the listener list: that is the deleter's task.
//
// The clock is given at construction, so that tests move time on at will.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "TransportManager/dll/manager/TransportManagerListener.h"

class QSvcClient : public TM::TransportManagerListener {
public:
    // Seconds since the epoch; -1 when the clock cannot be read.
    using Clock = std::function<int64_t()>;

    // Without activity for this long, a registered client is not alive.
    static constexpr int64_t kInactivityLimitSeconds = 900;

    // The system's clock.
    static int64_t SystemClock();

    // Last activity now, neither suspended nor registered. An empty clock
    // is the system's.
    explicit QSvcClient(Clock clock = nullptr, int64_t inactivityLimitSeconds = kInactivityLimitSeconds);
    ~QSvcClient() override = default;
    QSvcClient(const QSvcClient&) = delete;
    QSvcClient& operator=(const QSvcClient&) = delete;

    void ESAUpdated(const std::string& esaID) override;
    void ESAUpdated(const std::string& esaID, const TM::StatusDocument& document, bool force) override;
    void ESARemoved(const std::string& esaID) override;
    void ESARemoved(const std::string& esaID, const std::string& xml) override;

    // True when not registered or when suspended; otherwise true while the
    // inactivity limit has not passed since the last activity, or when the
    // clock reads 0 or less (no time to judge by).
    virtual bool IsAlive();
    virtual void Suspend();
    // Active now, and no longer suspended.
    virtual void Resume();
    // Joins the transport manager's listeners.
    virtual void RegisterForUpdates();
    // Leaves them; nothing when not registered.
    virtual void UnregisterForUpdates();

    bool IsRegistered() const { return mRegistered.load(); }
    bool IsSuspended() const { return mSuspended.load(); }
    int64_t GetLastActivity() const { return mLastActivity.load(); }

protected:
    // Marks the client active now.
    void Touch() { mLastActivity.store(Now()); }
    int64_t Now() const { return mClock(); }

private:
    Clock mClock;
    int64_t mInactivityLimitSeconds;
    std::atomic<int64_t> mLastActivity{0};
    std::atomic<bool> mSuspended{false};
    std::atomic<bool> mRegistered{false};
};
