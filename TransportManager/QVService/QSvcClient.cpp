/*
 * Implements the listener base: a clock, defaulting to ::time, stamps activity. IsAlive compares
 * the clock's reading with the last activity against the inactivity limit, and the flags track
 * listener-list membership and suspension.
 */
#include "TransportManager/QVService/QSvcClient.h"

#include <ctime>

#include "TransportManager/dll/manager/ESATransportManager.h"

int64_t QSvcClient::SystemClock()
{
    const time_t now = ::time(nullptr);
    return now == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(now);
}

QSvcClient::QSvcClient(Clock clock, int64_t inactivityLimitSeconds)
    : mClock(clock ? std::move(clock) : Clock(SystemClock)), mInactivityLimitSeconds(inactivityLimitSeconds)
{
    mLastActivity.store(Now());
}

void QSvcClient::ESAUpdated(const std::string&) {}

void QSvcClient::ESAUpdated(const std::string&, const TM::StatusDocument&, bool) {}

void QSvcClient::ESARemoved(const std::string&) {}

void QSvcClient::ESARemoved(const std::string&, const std::string&) {}

bool QSvcClient::IsAlive()
{
    if (!mRegistered.load() || mSuspended.load())
        return true;
    const int64_t now = Now();
    // A clock failure (-1) lands here, and the client is kept alive.
    if (now <= 0)
        return true;
    // With last activity 1000, a reading of 1900 and a limit of 900, 900 < 900 is false, so the
    // client is not alive.
    return now - mLastActivity.load() < mInactivityLimitSeconds;
}

void QSvcClient::Suspend() { mSuspended.store(true); }

void QSvcClient::Resume()
{
    // Touching first means IsAlive never sees an unsuspended client with a stale activity time.
    Touch();
    mSuspended.store(false);
}

void QSvcClient::RegisterForUpdates()
{
    registerESAEventListener(this);
    mRegistered.store(true);
}

void QSvcClient::UnregisterForUpdates()
{
    if (!mRegistered.load())
        return;
    unregisterESAEventListener(this);
    mRegistered.store(false);
}
