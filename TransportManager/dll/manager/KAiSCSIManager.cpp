/*
 * Implements the direct-attached session manager. A process-wide KAiSCSIManager owns one
 * KAiIPSession per stored address, a KAiDiscoveryThread polls them, and each logged-out session
 * can hold a PingThread that watches for its unit to go silent. Each operation follows one
 * pattern. It copies the fields it needs under mSessionsLock, then pings or calls the initiator
 * control with the lock released. It then locks again and writes its result only if the session is
 * still in the state it began from. A login runs through iSCSIAddAndLogin, which leaves state 1
 * for GetDevicesForSession to turn into 2 or 0.
 */
#include "TransportManager/dll/manager/KAiSCSIManager.h"

#include <climits>
#include <cwchar>
#include <map>
#include <mutex>

#include "TMShared/tmprefs.h"
#include "TransportManager/dll/manager/IScsiControl.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

// Set by Instance or SetInstance. Instance reads it without the mutex, and the atomic store lets
// that unlocked read see a fully built object.
std::atomic<KAiSCSIManager*> gInstance{nullptr};
// Only the building of the first instance; Instance reads without it.
std::mutex gInstanceMutex;

// A host device path is read up to this many characters.
constexpr size_t kMaxDevicePathLength = 1024;
// What the lower-cased path of a LUN behind the initiator's adapter holds:
// the adapter's driver name, then the parallel-interface device whose number
// is the session's target id.
constexpr const wchar_t* kInitiatorAdapterMarker = L"com_tarnwelllabs_iscsi";
constexpr const wchar_t* kTargetDeviceMarker = L"ioscsiparallelinterfacedevice@";

// The decimal number at the start of the text; false when there is none or
// it does not fit in an int.
bool LeadingNumber(const std::wstring& text, int& number)
{
    // value is checked against INT_MAX after every digit, so it never exceeds INT_MAX * 10 + 9 and
    // the long long cannot overflow. "12/x" gives 12 and true, "x" gives false, and "2147483648"
    // gives false at its last digit.
    long long value = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= L'0' && text[digits] <= L'9') {
        value = value * 10 + (text[digits] - L'0');
        if (value > INT_MAX)
            return false;
        ++digits;
    }
    number = static_cast<int>(value);
    return digits > 0;
}

}  // namespace

// ---------------------------------------------------------------- KAiIPSession

KAiIPSession::KAiIPSession(KAiSCSIManager& manager, const std::string& address, const std::string& id)
    : mManager(manager), mAddress(address), mID(id)
{
}

// The thread is taken out under the lock and ended after the lock is released. Its DroppedOff
// takes mSessionsLock, and EndThread waits up to kPingThreadEndMilliseconds for the thread to
// finish.
KAiIPSession::~KAiIPSession()
{
    UThread::StUnkillable unkillable;
    std::unique_ptr<PingThread> thread;
    {
        UThread::Locker lock(mManager.mSessionsLock);
        thread = std::move(mPingThread);
    }
    if (thread)
        thread->EndThread(KAiSCSIManager::kPingThreadEndMilliseconds);
}

KAiIPSession::Snapshot KAiIPSession::GetSnapshot()
{
    UThread::Locker lock(mManager.mSessionsLock);
    Snapshot snapshot;
    snapshot.address = mAddress;
    snapshot.id = mID;
    snapshot.state = mState;
    snapshot.sessionID = mSessionID;
    snapshot.targetID = mTargetID;
    snapshot.countdown = mCountdown;
    snapshot.pingThread = mPingThread != nullptr;
    // Both flags are read under the same hold of the lock as the state, so they agree with it.
    snapshot.pingThreadRunning = mPingThread && mPingThread->IsRunning();
    return snapshot;
}

void KAiIPSession::GetDevicesForSession()
{
    // Only sessions in state 1 or 2 that have a session id are checked; all others are left as
    // they are.
    int sessionID = -1;
    {
        UThread::Locker lock(mManager.mSessionsLock);
        if ((mState != kLoggedIn && mState != kConnected) || mSessionID == -1)
            return;
        sessionID = mSessionID;
    }
    int state = kConnected;
    // The ping and the initiator query run without the lock. found starts at 0, so unless the
    // query sets it nonzero, the session goes to state 0 and drops its id.
    if (!mManager.PingAddress(mAddress)) {
        int found = 0;
        mManager.mControl->QuerySessionStatus(static_cast<uint32_t>(sessionID), found);
        state = found ? kLoggedIn : kIdle;
    }
    UThread::Locker lock(mManager.mSessionsLock);
    // A logout that began meanwhile has the last word.
    if ((mState != kLoggedIn && mState != kConnected) || mSessionID != sessionID)
        return;
    // A reset by the poll also clears mSessionID to -1, so the id comparison keeps this result
    // from overwriting it.
    mState = state;
    if (state == kIdle)
        mSessionID = -1;
}

bool KAiIPSession::IsDevice(const std::wstring& path)
{
    int targetID = -1;
    {
        UThread::Locker lock(mManager.mSessionsLock);
        if (mState != kConnected)
            return false;
        targetID = mTargetID;
    }
    // Only the first kMaxDevicePathLength characters are examined. For example, if the lower-cased
    // path holds the adapter marker and then the device marker followed by "1/...", LeadingNumber
    // yields 1, and the path belongs to the session whose target id is 1.
    const std::wstring lower = Utils::ToLowerWide(path.substr(0, kMaxDevicePathLength));
    if (lower.find(kInitiatorAdapterMarker) == std::wstring::npos)
        return false;
    const size_t device = lower.find(kTargetDeviceMarker);
    if (device == std::wstring::npos)
        return false;
    // A marker without a number names no target.
    int number = 0;
    return LeadingNumber(lower.substr(device + std::wcslen(kTargetDeviceMarker)), number) && number == targetID;
}

bool KAiIPSession::Logout(bool flag, bool logoutInitiator)
{
    // Moving to state 3 under the lock, before any slow step, claims the session. A second Logout,
    // the poll's checks and GetDevicesForSession all leave a state-3 session alone.
    int previous = kIdle;
    int sessionID = -1;
    int targetID = -1;
    {
        UThread::Locker lock(mManager.mSessionsLock);
        if (mState != kLoggedIn && mState != kConnected)
            return false;
        previous = mState;
        mState = kLoggingOut;
        sessionID = mSessionID;
        targetID = mTargetID;
    }
    UTrace::TraceSimple("KAiIPSession::Logout from sessionId:  %x, targetId:  %x", static_cast<unsigned>(sessionID),
                        static_cast<unsigned>(targetID));
    // Without logoutInitiator, as in the address overload of iSCSILogout, the initiator is not
    // asked. A refusal restores the state read above, so the session is exactly as it was.
    if (logoutInitiator && !mManager.mControl->Logout(static_cast<uint32_t>(sessionID))) {
        UThread::Locker lock(mManager.mSessionsLock);
        mState = previous;
        return false;
    }

    // The ids are cleared in both branches. With flag, any ping thread is kept, and a countdown of
    // kRetryPolls makes the poll log in again on the fifth poll after this one.
    std::unique_ptr<PingThread> previousThread;
    {
        UThread::Locker lock(mManager.mSessionsLock);
        mSessionID = -1;
        mTargetID = -1;
        if (flag) {
            mCountdown = KAiSCSIManager::kRetryPolls;
            mState = kIdle;
            return true;
        }
        previousThread = std::move(mPingThread);
    }
    // The session stays in state 3 until the new thread sees the unit gone.
    if (previousThread)
        previousThread->EndThread(KAiSCSIManager::kPingThreadEndMilliseconds);
    // The old thread is ended outside the lock for the same reason as in the destructor, and is
    // deleted before the new one is made.
    previousThread.reset();
    auto thread = std::make_unique<PingThread>(*this, mAddress);
    thread->Start(mManager.mCollaborators.pingThreadPeriod, KAiSCSIManager::kPingThreadName, true);
    // The thread is stored only after it has started. Its DroppedOff needs no pointer to it, so a
    // unit that vanishes at once still moves the session to state 0.
    UThread::Locker lock(mManager.mSessionsLock);
    mPingThread = std::move(thread);
    return true;
}

// Any state other than 3 is left as it is.
void KAiIPSession::DroppedOff()
{
    UThread::Locker lock(mManager.mSessionsLock);
    if (mState == kLoggingOut)
        mState = kIdle;
}

// ---------------------------------------------------------------- KAiDiscoveryThread

void KAiDiscoveryThread::SleepWakeHandler::Sleep() { mThread.mSkipCount.store(KAiSCSIManager::kSleepSkipPolls); }

// Sleep only stores into the atomic counter, so it needs no lock against a poll in progress. The
// destructor ends the thread before it unregisters the handler.
KAiDiscoveryThread::KAiDiscoveryThread(KAiSCSIManager& manager)
    : mManager(manager), mSleepWakeHandler(std::make_unique<SleepWakeHandler>(*this))
{
    QVServiceRegisterSleepWakeHandler(mSleepWakeHandler.get());
}

KAiDiscoveryThread::~KAiDiscoveryThread()
{
    UThread::StUnkillable unkillable;
    EndThread(KAiSCSIManager::kStopPollingMilliseconds);
    QVServiceUnregisterSleepWakeHandler(mSleepWakeHandler.get());
}

unsigned KAiDiscoveryThread::HandleTimeoutEvent()
{
    const unsigned period = mManager.mCollaborators.pollPeriod;
    // The counter never goes below 0, so a Sleep that comes in during a poll
    // is never lost.
    int skip = mSkipCount.load();
    // Worked example: after Sleep sets 5, each of the next five polls takes skip from 5 down to 1,
    // stores one less and returns without touching a session. The sixth poll sees 0 and runs.
    while (skip > 0 && !mSkipCount.compare_exchange_weak(skip, skip - 1)) {
    }
    if (skip > 0)
        return period;

    // The list is copied under the lock and walked without it, so a session added meanwhile waits
    // for the next poll.
    for (KAiIPSession* session : mManager.GetSessions()) {
        int state = KAiIPSession::kIdle;
        bool login = false;
        {
            UThread::Locker lock(mManager.mSessionsLock);
            state = session->mState;
            // An idle session counts down first. After a flagged logout sets 4, the polls take it
            // to 3, 2, 1 and 0, and the fifth poll logs in. A new session with countdown 0 logs in
            // at the first poll. States 1 and 3 are never changed here.
            if (state == KAiIPSession::kIdle) {
                if (session->mCountdown > 0)
                    --session->mCountdown;
                else
                    login = true;
            }
        }
        // Only state-2 sessions are pinged, and without the lock. One that stops answering becomes
        // idle with kRetryPolls, so its next login comes five polls later at the earliest.
        if (state == KAiIPSession::kConnected && !mManager.Answers(session->GetAddress())) {
            UThread::Locker lock(mManager.mSessionsLock);
            // Unless a logout took the session over meanwhile.
            if (session->mState == KAiIPSession::kConnected) {
                session->mSessionID = -1;
                session->mTargetID = -1;
                session->mState = KAiIPSession::kIdle;
                session->mCountdown = KAiSCSIManager::kRetryPolls;
            }
        } else if (login) {
            UTrace::TraceSimple("KAiDiscoveryThread::HandleTimeoutEvent calling iSCSIAddAndLogin");
            mManager.iSCSIAddAndLogin(*session);
        }
    }
    return period;
}

// ---------------------------------------------------------------- PingThread

PingThread::PingThread(KAiIPSession& session, const std::string& address)
    : mSession(session), mSocket(session.mManager.mCollaborators.makePinger())
{
    // mAddress starts zeroed and the last byte is held back, so the copy always ends with a
    // terminator.
    address.copy(mAddress, sizeof mAddress - 1);
}

PingThread::~PingThread()
{
    UThread::StUnkillable unkillable;
    EndThread(KAiSCSIManager::kPingThreadEndMilliseconds);
}

unsigned PingThread::HandleTimeoutEvent()
{
    StTraceFunction trace("PingThread::HandleTimeoutEvent - IP address:  %s", mAddress);
    // A positive result means one of kDropOffRequests went unanswered. With no pinger the result
    // is -1, which counts as no drop-off, and the thread tries again after its period.
    const int gone = mSocket ? mSocket->PingUntil(mAddress, NetICMPSocket::kUntilNoReply,
                                                  KAiSCSIManager::kDropOffRequests)
                             : -1;
    if (gone <= 0)
        return GetTimeout();
    UTrace::TraceSimple("PingThread::HandleTimeoutEvent.  Disconnect detected for %s", mAddress);
    mSession.DroppedOff();
    return kExitThread;
}

// ---------------------------------------------------------------- KAiSCSIManager

KAiSCSIManager::Collaborators KAiSCSIManager::DefaultCollaborators()
{
    Collaborators collaborators;
    collaborators.makePinger = [] { return std::make_unique<NetICMPSocket>(); };
    return collaborators;
}

// makePinger and mControl are settled before the two loads, because LoadActiveSessionInfo pings
// every session and asks the control for target names.
KAiSCSIManager::KAiSCSIManager(Collaborators collaborators) : mCollaborators(std::move(collaborators))
{
    if (!mCollaborators.makePinger)
        mCollaborators.makePinger = DefaultCollaborators().makePinger;
    mControl = mCollaborators.control ? mCollaborators.control : IScsiControl::Instance();
    LoadIPAddresses();
    LoadActiveSessionInfo();
}

KAiSCSIManager::~KAiSCSIManager()
{
    UThread::StUnkillable unkillable;
    // Polling stops first, so no poll walks the sessions while they are destroyed. The instance
    // pointer is cleared only when it points at this object, so a different installed instance
    // stays.
    StopPolling();
    KAiSCSIManager* self = this;
    gInstance.compare_exchange_strong(self, nullptr);
    // Each session ends its ping thread, which may still set its state.
    std::vector<std::unique_ptr<KAiIPSession>> sessions;
    {
        UThread::Locker lock(mSessionsLock);
        // The sessions are moved out and destroyed after the lock is released, because each
        // session's destructor takes mSessionsLock itself.
        sessions.swap(mSessions);
    }
    sessions.clear();
}

KAiSCSIManager* KAiSCSIManager::Instance()
{
    // Double-checked: the fast path takes no mutex. The second load under gInstanceMutex keeps two
    // first callers from building two objects, and an instance installed by SetInstance is never
    // replaced here.
    if (KAiSCSIManager* instance = gInstance.load())
        return instance;
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!gInstance.load()) {
        // The process's instance lives until the process ends.
        gInstance.store(std::make_unique<KAiSCSIManager>(DefaultCollaborators()).release());
    }
    return gInstance.load();
}

KAiSCSIManager* KAiSCSIManager::GetExistingInstance() { return gInstance.load(); }

KAiSCSIManager* KAiSCSIManager::SetInstance(KAiSCSIManager* instance)
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    return gInstance.exchange(instance);
}

void KAiSCSIManager::LoadIPAddresses()
{
    // When nothing is stored, the default address is used and also written back, so later reads
    // find it.
    std::wstring stored = TMPrefs::GetPref(kSanAddressSection, kSanAddressName);
    if (stored.empty()) {
        stored = toWideString(kDefaultSanAddress);
        TMPrefs::SetPref(kSanAddressSection, kSanAddressName, stored);
    }
    // The default-address session is added without a duplicate check and with an empty id. Stored
    // device records that share its address are then skipped by HasSessionLocked.
    AddSession(std::string(), toNarrowString(stored));

    std::map<std::wstring, std::wstring> records;
    TMPrefs::LoadIScsiInfo(records);
    for (const auto& [id, record] : records) {
        // The record is address/mask/MTU.
        const std::string address = toNarrowString(record.substr(0, record.find(L'/')));
        UThread::Locker lock(mSessionsLock);
        if (!HasSessionLocked(address))
            AddSessionLocked(toNarrowString(id), address);
    }
}

void KAiSCSIManager::LoadActiveSessionInfo()
{
    for (KAiIPSession* session : GetSessions()) {
        if (!Answers(session->GetAddress()))
            continue;
        // Only answering units are checked. Their target name comes from the control by address,
        // and only status 1 counts as logged in.
        const std::string target = mControl->GetTargetName(session->GetAddress());
        int status = 0;
        uint32_t sessionID = static_cast<uint32_t>(-1);
        if (!mControl->QuerySessionStatusByTargetName(target, status, sessionID) || status != 1)
            continue;
        UThread::Locker lock(mSessionsLock);
        session->mSessionID = static_cast<int>(sessionID);
        // The target id is fixed at 1, which is the number IsDevice then expects after the
        // parallel-interface marker.
        session->mTargetID = 1;
        session->mState = KAiIPSession::kConnected;
    }
}

void KAiSCSIManager::AddSession(const std::string& id, const std::string& address)
{
    UThread::Locker lock(mSessionsLock);
    AddSessionLocked(id, address);
}

void KAiSCSIManager::AddIPAddress(const std::wstring& id, const std::string& address)
{
    // One hold of the lock, so that two callers never both add the address.
    UThread::Locker lock(mSessionsLock);
    if (!HasSessionLocked(address))
        AddSessionLocked(toNarrowString(id), address);
}

void KAiSCSIManager::AddSessionLocked(const std::string& id, const std::string& address)
{
    // The ping thread keeps 15 characters: a longer text would have it watch
    // another host.
    if (address.size() > kMaxAddressLength) {
        UTrace::TraceError("KAiSCSIManager::AddSession - the address \"%s\" is too long", address.c_str());
        return;
    }
    mSessions.push_back(std::make_unique<KAiIPSession>(*this, address, id));
}

bool KAiSCSIManager::HasSessionLocked(const std::string& address) const
{
    for (const auto& session : mSessions) {
        if (session->GetAddress() == address)
            return true;
    }
    return false;
}

void KAiSCSIManager::StartPolling()
{
    // Calling this twice keeps the first thread.
    UThread::Locker lock(mPollingLock);
    if (mPollingThread)
        return;
    mPollingThread = std::make_unique<KAiDiscoveryThread>(*this);
    mPollingThread->Start(mCollaborators.pollPeriod, kPollThreadName, true);
}

void KAiSCSIManager::StopPolling()
{
    UThread::StUnkillable unkillable;
    // mPollingLock only serialises start and stop. The poll takes mSessionsLock and never this
    // lock, so holding it while the thread ends does not block the poll's last run.
    UThread::Locker lock(mPollingLock);
    if (!mPollingThread)
        return;
    mPollingThread->EndThread(kStopPollingMilliseconds);
    mPollingThread.reset();
}

void KAiSCSIManager::EnableAutoDiscovery(bool on)
{
    if (on)
        StartPolling();
    else
        StopPolling();
}

bool KAiSCSIManager::IsPolling()
{
    UThread::Locker lock(mPollingLock);
    return mPollingThread != nullptr;
}

KAiDiscoveryThread* KAiSCSIManager::GetPollingThread()
{
    UThread::Locker lock(mPollingLock);
    return mPollingThread.get();
}

void KAiSCSIManager::iSCSIAddAndLogin(KAiIPSession& session)
{
    const std::string& address = session.GetAddress();
    // A silent unit leaves the session idle with countdown 0, so the next poll tries again.
    if (!Answers(address)) {
        UTrace::TraceCritical("KAiDiscoveryThread::iSCSIAddAndLogin - No reply from IP: %s", address.c_str());
        return;
    }
    UTrace::TraceSimple("KAiDiscoveryThread::iSCSIAddAndLogin.  IP is: %s", address.c_str());
    uint32_t sessionID = static_cast<uint32_t>(-1);
    uint32_t connectionID = static_cast<uint32_t>(-1);
    if (!mControl->Login(address, sessionID, connectionID))
        return;
    UTrace::TraceSimple("KAiDiscoveryThread::iSCSIAddAndLogin - Logged into: %s", address.c_str());
    {
        UThread::Locker lock(mSessionsLock);
        session.mSessionID = static_cast<int>(sessionID);
        // 0 after a new login; -1 when the initiator had the session already.
        session.mTargetID = static_cast<int>(connectionID);
        // State 1 is provisional. GetDevicesForSession right after turns it into 2 when the unit
        // answers, or into 0 when the initiator no longer lists the session.
        session.mState = KAiIPSession::kLoggedIn;
    }
    UTrace::TraceSimple("KAiDiscoveryThread::iSCSIAddAndLogin - Login to sessionId:  %x", sessionID);
    session.GetDevicesForSession();
}

bool KAiSCSIManager::iSCSILogout(const std::wstring& path, bool flag)
{
    // The first session whose IsDevice accepts the path wins, and IsDevice accepts only state-2
    // sessions.
    for (KAiIPSession* session : GetSessions()) {
        if (session->IsDevice(path))
            return session->Logout(flag, true);
    }
    return false;
}

bool KAiSCSIManager::iSCSILogout(const std::string& address, bool flag)
{
    // The address is matched by its exact text, and the initiator is not asked to log out.
    for (KAiIPSession* session : GetSessions()) {
        if (session->GetAddress() == address)
            return session->Logout(flag, false);
    }
    return false;
}

bool KAiSCSIManager::PingAddress(const std::string& address)
{
    // Any positive result counts as an answer; a missing pinger gives -1 and therefore false.
    return Ping(address, NetICMPSocket::kUntilReply, kPingAddressRequests) > 0;
}

bool KAiSCSIManager::Answers(const std::string& address)
{
    return Ping(address, NetICMPSocket::kUntilReply, kAnswerRequests) > 0;
}

int KAiSCSIManager::Ping(const std::string& address, NetICMPSocket::PingUntilCondition condition, int count)
{
    // A fresh pinger is made per call, so pings from the poll, GetDevicesForSession and the
    // constructor never share a socket.
    std::unique_ptr<NetICMPSocket> pinger = mCollaborators.makePinger();
    return pinger ? pinger->PingUntil(address.c_str(), condition, count) : -1;
}

std::vector<KAiIPSession*> KAiSCSIManager::GetSessions()
{
    UThread::Locker lock(mSessionsLock);
    std::vector<KAiIPSession*> sessions;
    for (const auto& session : mSessions)
        sessions.push_back(session.get());
    return sessions;
}

std::vector<KAiIPSession::Snapshot> KAiSCSIManager::GetSnapshots()
{
    std::vector<KAiIPSession::Snapshot> snapshots;
    // Each snapshot is taken under its own hold of the lock, so two snapshots may come from
    // different moments.
    for (KAiIPSession* session : GetSessions())
        snapshots.push_back(session->GetSnapshot());
    return snapshots;
}
