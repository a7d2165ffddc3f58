#pragma once
// The direct-attached iSCSI sessions: SAN units reached over iSCSI at known
// addresses (the stored "MovraSanIPAddress", 169.254.1.0 unless set, and the
// iSCSI port addresses stored for devices). KAiSCSIManager keeps one
// KAiIPSession per address; its polling thread (KAiDiscoveryThread,
// "tKAiSCSIManager") pings the connected units every period and logs the idle
// ones that answer in through the initiator control. When a host LUN of such
// a unit is logged out, its session either lets a few polls pass before it
// logs in again or, through a PingThread ("tKAiIPSession"), waits until the
// unit stops answering. After a system sleep the polling thread skips its next
// polls, so that units have time to come back.
//
// A session's state:
//   0 idle, not logged in         (made; the unit went silent; a logout with
//                                   the first flag; the unit dropped off)
//   1 logged in, not answering     (a login whose ping check failed while the
//                                   initiator still lists the session)
//   2 connected: logged in and answering ping
//   3 logging out, waiting for the unit to drop off
//
// Locks: mSessionsLock guards the session list and every field of every
// session (state, ids, countdown, ping thread). It is never held during a
// ping, a run of the initiator's tool or the end of a thread: an operation
// reads what it needs under the lock, does the slow part without it, and
// writes its outcome under the lock again, only when the session is still in
// the state it started from. Sessions are appended, never removed, so a
// pointer taken under the lock stays good for the manager's life. The skip
// counter is an atomic written by the sleep handler.
//
// The initiator control, the pinger and the periods are given at
// construction, so that tests build fresh objects with fakes. Instance holds
// the one object of the process, built with the defaults at the first call.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TransportManager/dll/manager/QVServiceSleepWake.h"
#include "shared/UThread.h"
#include "shared/netsocket.h"

class IScsiControl;
class KAiSCSIManager;
class PingThread;

class KAiIPSession {
public:
    enum State { kIdle = 0, kLoggedIn = 1, kConnected = 2, kLoggingOut = 3 };

    // What the session holds, read at one moment.
    struct Snapshot {
        std::string address;
        std::string id;
        int state = kIdle;
        int sessionID = -1;
        int targetID = -1;
        int countdown = 0;
        bool pingThread = false;         // one is held
        bool pingThreadRunning = false;  // and it still watches
    };

    // State 0, countdown 0, no session, no target, no ping thread.
    KAiIPSession(KAiSCSIManager& manager, const std::string& address, const std::string& id);
    // Ends the ping thread, if any, and deletes it.
    ~KAiIPSession();
    KAiIPSession(const KAiIPSession&) = delete;
    KAiIPSession& operator=(const KAiIPSession&) = delete;

    // The ping check after a login (states 1 and 2 with a session): 2 when
    // the unit answers; else 1 while the initiator lists the session, 0 when
    // it does not.
    void GetDevicesForSession();
    // Whether the host device path (at most 1024 characters, compared in
    // lower case) is one of this connected session's: a path of the
    // initiator's adapter whose parallel-interface device number is the
    // session's target id.
    bool IsDevice(const std::wstring& path);
    // Logs a connected or logged-in session out; with logoutInitiator the
    // initiator's session is logged out first, and a refusal there restores
    // the state and answers false. With flag the session is idle at once and
    // logs in again after kRetryPolls polls; without it a ping thread waits
    // for the unit to drop off. False in any other state.
    bool Logout(bool flag, bool logoutInitiator);

    const std::string& GetAddress() const { return mAddress; }
    const std::string& GetID() const { return mID; }
    Snapshot GetSnapshot();

private:
    friend class KAiSCSIManager;
    friend class KAiDiscoveryThread;
    friend class PingThread;

    // The ping thread saw the unit gone: from state 3 to 0.
    void DroppedOff();

    KAiSCSIManager& mManager;
    const std::string mAddress;
    const std::string mID;
    // Under the manager's mSessionsLock.
    std::unique_ptr<PingThread> mPingThread;
    int mSessionID = -1;
    int mTargetID = -1;
    int mCountdown = 0;
    int mState = kIdle;
};

// Polls the sessions every period; its sleep handler makes it skip the polls
// after a system sleep.
class KAiDiscoveryThread : public UThread {
public:
    class SleepWakeHandler : public QVServiceSleepWakeHandler {
    public:
        explicit SleepWakeHandler(KAiDiscoveryThread& thread) : mThread(thread) {}
        // The next kSleepSkipPolls polls do nothing.
        void Sleep() override;
        void Wake() override {}

    private:
        KAiDiscoveryThread& mThread;
    };

    // Registers the sleep handler.
    explicit KAiDiscoveryThread(KAiSCSIManager& manager);
    // Ends the thread and unregisters the handler.
    ~KAiDiscoveryThread() override;

    // One poll: pings the connected sessions, counts down or logs in the
    // idle ones; answers the period.
    unsigned HandleTimeoutEvent() override;

    int GetSkipCount() const { return mSkipCount.load(); }

private:
    KAiSCSIManager& mManager;
    std::atomic<int> mSkipCount{0};
    std::unique_ptr<SleepWakeHandler> mSleepWakeHandler;
};

// Watches a logged-out unit until it stops answering, then sets its session
// from state 3 to 0 and ends.
class PingThread : public UThread {
public:
    // Copies at most 15 characters of the address; makes its own pinger.
    PingThread(KAiIPSession& session, const std::string& address);
    ~PingThread() override;

    // One watch: kDropOffRequests requests, ending the thread at the first
    // one left unanswered.
    unsigned HandleTimeoutEvent() override;

private:
    KAiIPSession& mSession;
    char mAddress[16] = {};
    std::unique_ptr<NetICMPSocket> mSocket;
};

class KAiSCSIManager {
public:
    static constexpr const wchar_t* kSanAddressSection = L"Software_Movra_";
    static constexpr const wchar_t* kSanAddressName = L"MovraSanIPAddress";
    static constexpr const char* kDefaultSanAddress = "169.254.1.0";
    // A dotted IPv4 address has at most this many characters.
    static constexpr size_t kMaxAddressLength = 15;

    static constexpr const char* kPollThreadName = "tKAiSCSIManager";
    static constexpr unsigned kPollPeriodMilliseconds = 5000;
    static constexpr unsigned kStopPollingMilliseconds = 5000;
    static constexpr const char* kPingThreadName = "tKAiIPSession";
    static constexpr unsigned kPingThreadPeriodMilliseconds = 100;
    static constexpr unsigned kPingThreadEndMilliseconds = 2000;

    // Echo requests: a unit answers when one of kAnswerRequests (or of
    // kPingAddressRequests in PingAddress) gets a reply; it has dropped off
    // when one of kDropOffRequests goes unanswered.
    static constexpr int kAnswerRequests = 5;
    static constexpr int kPingAddressRequests = 3;
    static constexpr int kDropOffRequests = 30;
    // Polls that a session lets pass before it logs in again.
    static constexpr int kRetryPolls = 4;
    // Polls skipped after a system sleep.
    static constexpr int kSleepSkipPolls = 5;

    struct Collaborators {
        // The initiator control; IScsiControl::Instance() when null.
        IScsiControl* control = nullptr;
        // Makes the pinger of one ping, or of one ping thread.
        std::function<std::unique_ptr<NetICMPSocket>()> makePinger;
        unsigned pollPeriod = kPollPeriodMilliseconds;
        unsigned pingThreadPeriod = kPingThreadPeriodMilliseconds;
    };
    // The process's initiator control, ICMP echo over the host's network and
    // the periods above.
    static Collaborators DefaultCollaborators();

    // Makes sure the initiator control exists, then loads the stored
    // addresses and finds the sessions that are logged in already. What the
    // collaborators leave empty is taken from the defaults.
    explicit KAiSCSIManager(Collaborators collaborators);
    // Only tests delete one: polling stops, then every session goes.
    ~KAiSCSIManager();
    KAiSCSIManager(const KAiSCSIManager&) = delete;
    KAiSCSIManager& operator=(const KAiSCSIManager&) = delete;

    // The process's object, built with DefaultCollaborators at the first call
    // when none was installed; never deleted.
    static KAiSCSIManager* Instance();
    // The object Instance answers when one was built or installed, without
    // building one; null otherwise.
    static KAiSCSIManager* GetExistingInstance();
    // Installs the object that Instance answers (null removes it); answers
    // the previous one. The caller keeps ownership of both.
    static KAiSCSIManager* SetInstance(KAiSCSIManager* instance);

    // A session for the stored default address ("169.254.1.0" is stored when
    // none is) and one for each stored device address that has none yet.
    void LoadIPAddresses();
    // Each session whose unit answers and whose target the initiator has
    // logged in becomes connected (state 2, target id 1).
    void LoadActiveSessionInfo();
    // Appends a session for the address; an address longer than
    // kMaxAddressLength gets none.
    void AddSession(const std::string& id, const std::string& address);
    // Adds a session for a device's address when no session has it.
    void AddIPAddress(const std::wstring& id, const std::string& address);

    // Starts the polling thread when there is none (waiting for its start).
    void StartPolling();
    // Ends the polling thread, if any, and deletes it.
    void StopPolling();
    void EnableAutoDiscovery(bool on);
    bool IsPolling();

    // One login attempt for an idle session whose unit answers.
    void iSCSIAddAndLogin(KAiIPSession& session);
    // Logs out the connected session that owns a host LUN's device path,
    // initiator session included; false when no session owns it.
    bool iSCSILogout(const std::wstring& path, bool flag);
    // Ends the session of the address, whose initiator session was logged
    // out already; false when no session has the address.
    bool iSCSILogout(const std::string& address, bool flag);
    // Whether the unit answers (kPingAddressRequests requests).
    bool PingAddress(const std::string& address);

    // The sessions, in the order they were added.
    std::vector<KAiIPSession*> GetSessions();
    std::vector<KAiIPSession::Snapshot> GetSnapshots();
    // The polling thread; null while polling is off.
    KAiDiscoveryThread* GetPollingThread();

private:
    friend class KAiIPSession;
    friend class KAiDiscoveryThread;
    friend class PingThread;

    // Under mSessionsLock: whether a session has the address; AddSession.
    bool HasSessionLocked(const std::string& address) const;
    void AddSessionLocked(const std::string& id, const std::string& address);
    // PingUntil with a new pinger: 1 when the condition held.
    int Ping(const std::string& address, NetICMPSocket::PingUntilCondition condition, int count);
    // Whether the unit answers (kAnswerRequests requests).
    bool Answers(const std::string& address);

    Collaborators mCollaborators;
    IScsiControl* mControl = nullptr;
    UThread::CriticalSection mSessionsLock{"gKAiSessionsCS"};
    std::vector<std::unique_ptr<KAiIPSession>> mSessions;  // under mSessionsLock
    // Starting and stopping the polling thread.
    UThread::CriticalSection mPollingLock{nullptr};
    std::unique_ptr<KAiDiscoveryThread> mPollingThread;  // under mPollingLock
};
