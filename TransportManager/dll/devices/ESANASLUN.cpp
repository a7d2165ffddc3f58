/*
 * Manages the NAS LUN's command session. The first restartSession makes the session under the
 * session lock and publishes it through an atomic pointer. isConnected, sendTMCmd, closeSession
 * and later restarts load that pointer without the lock. The unique_ptr owns the session and the
 * atomic pointer only mirrors it. Timing set through SetSessionTiming is read when the session is
 * made, so it must be set before the first restartSession.
 */
#include "TransportManager/dll/devices/ESANASLUN.h"

#include <new>

#include "TransportManager/dll/devices/DeviceContext.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"

// Bit 0x8 of the discovery flags sets ping support: flags 0x9 give true, 0x1 give false.
ESANASLUN::ESANASLUN(const std::wstring& unitID, const _NetAddress& notifyAddress, const _NetAddress& commandAddress,
                     uint32_t discoveryFlags)
    : ESALUN(std::wstring(), unitID, std::wstring(), std::wstring()),
      mUnitID(unitID),
      mNotifyAddress(notifyAddress),
      mCommandAddress(commandAddress),
      mPingSupport((discoveryFlags & kPingSupportFlag) != 0)
{
}

ESANASLUN::~ESANASLUN()
{
    UThread::StUnkillable unkillable;
    // Deleting the session closes it.
    mSession.store(nullptr);
    mOwnedSession.reset();
}

bool ESANASLUN::isConnected() const
{
    ESANASSession* session = mSession.load();
    return session && session->isConnected();
}

bool ESANASLUN::restartSession()
{
    // Fast path without the lock: an existing session is restarted in place.
    if (ESANASSession* session = mSession.load())
        return session->restartSession();

    ESANASSession* made = nullptr;
    {
        UThread::Locker lock(mSessionLock);
        // Checked again under the lock so two concurrent first callers make only one session.
        if (!mOwnedSession) {
            UTrace::TraceSimple("ESANASLUN::restartSession - create new ESANASSession");
            try {
                // The timing is read under the same lock that SetSessionTiming writes it under.
                mOwnedSession = std::make_unique<ESANASSession>(this, mCommandAddress, mPingSupport, mSessionTiming,
                                                                context().transportManager());
            } catch (const std::bad_alloc&) {
                // Nothing is published on failure, so a later call tries to make the session
                // again.
                return false;
            }
            mSession.store(mOwnedSession.get());
            made = mOwnedSession.get();
        }
    }
    // Made by another caller meanwhile: that one is restarted.
    if (!made)
        return mSession.load()->restartSession();
    // The caller that made the session opens it rather than restarting it.
    return made->openSession();
}

TWXError ESANASLUN::sendTMCmd(const std::string& xml, std::string& reply, uint32_t& status, bool noWait)
{
    ESANASSession* session = mSession.load();
    if (!session) {
        UTrace::TraceError("ESANASLUN::sendTMCmd() - Session is NULL");
        // Without a session the command is not sent at all.
        return TWXError(kTWXNoConnection);
    }
    return session->sendTMCmd(xml, reply, status, noWait);
}

void ESANASLUN::closeSession()
{
    if (ESANASSession* session = mSession.load())
        session->closeSession();
}

void ESANASLUN::SetSessionTiming(const ESANASSession::Timing& timing)
{
    UThread::Locker lock(mSessionLock);
    mSessionTiming = timing;
}
