#pragma once
// The one LUN of a NAS unit: the unit's identity (the unit id that discovery
// read from the unit's announcement, which becomes the device's ESA id), the
// two addresses the unit gave (the notify address, where the device opens
// the unit's status stream, and the command address), whether the unit
// wants pings instead of heartbeats, and the unit's command session. The
// session is made by the first restartSession, when the unit's first status
// document has arrived, and lives as long as the LUN.
//
// The session lock is held only while the session is made; the session
// pointer, once set, never changes, so readers take it without the lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "TMShared/TWXError.h"
#include "TransportManager/dll/devices/ESALUN.h"
#include "TransportManager/dll/protocol/ESANASSession.h"
#include "TransportManager/dll/protocol/NASLinkPeers.h"
#include "TransportManager/dll/protocol/netprotocol.h"
#include "shared/UThread.h"

class ESANASLUN : public ESALUN, public ESANASLUNInterface {
public:
    // The bit of the discovery flags word of a unit that is to be pinged.
    static constexpr uint32_t kPingSupportFlag = 0x8;

    ESANASLUN(const std::wstring& unitID, const _NetAddress& notifyAddress, const _NetAddress& commandAddress,
              uint32_t discoveryFlags);
    ~ESANASLUN() override;

    // A copy of the unit id.
    std::wstring getLUNID() override { return mUnitID; }
    std::wstring getLUNID() const override { return mUnitID; }
    void getNotifyAddress(_NetAddress& address) const { address = mNotifyAddress; }
    void getCommandAddress(_NetAddress& address) const override { address = mCommandAddress; }
    bool getPingSupport() const override { return mPingSupport; }

    // The command session; null until the first restartSession.
    ESANASSession* getSession() const { return mSession.load(); }
    ESANASSession* getLocalSession() const { return mSession.load(); }
    // A session exists and is connected.
    bool isConnected() const;

    // With a session, closes and opens it again; without one, makes it and
    // opens it. Whether the open started the session's thread (the
    // connection itself is made there).
    bool restartSession();
    // A command record (XML text) through the session; NoConnection (5)
    // without a session.
    TWXError sendTMCmd(const std::string& xml, std::string& reply, uint32_t& status, bool noWait);
    // Ends the session's heartbeat thread, which calls into the device: the
    // device does this before it goes.
    void closeSession();

    // The session's clocks, for the session made later; tests shorten them.
    void SetSessionTiming(const ESANASSession::Timing& timing);

private:
    std::wstring mUnitID;
    _NetAddress mNotifyAddress;
    _NetAddress mCommandAddress;
    std::unique_ptr<ESANASSession> mOwnedSession;
    std::atomic<ESANASSession*> mSession{nullptr};
    bool mPingSupport;
    UThread::CriticalSection mSessionLock{nullptr};
    ESANASSession::Timing mSessionTiming;
};
