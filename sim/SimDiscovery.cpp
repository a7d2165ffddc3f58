/*
 * Hears UDP datagrams on a unit's address on a listening thread, records each one, and answers a
 * whole announcement by opening a TCP connection back to the sender's call-back port and sending
 * the builder's bytes. Heard runs on the listening thread and calls CallBack there, so a scripted
 * delay or a slow connect holds up the receive of later datagrams. mLock guards the script and
 * both record lists, and mRecorded wakes the waiters after each record and on Stop. Start binds
 * the socket before the thread exists. Stop sets the thread's flag before shutting the socket, so
 * the woken receive sees it and exits.
 */
#include "sim/SimDiscovery.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "sim/detail/SimBytes.h"

namespace sim {

namespace {

// IsAnnouncement compares the first 8 bytes of a datagram against this.
const char kAnnouncementTag[8] = {'T', 'W', 'X', 'N', 'E', 'T', 'T', 'M'};
// Larger than any announcement, so that an oversized datagram shows as such.
constexpr size_t kDatagramBuffer = 2048;
// The limit, in seconds, for both the connect and the send of one call-back.
constexpr int kCallBackSeconds = 2;

}  // namespace

bool Announcement::IsAnnouncement() const
{
    // A datagram longer than 306 bytes fits the 2048-byte buffer whole, so it fails the size test
    // here instead of passing as a cut-off announcement.
    return mBytes.size() == kAnnouncementSize && std::memcmp(mBytes.data(), kAnnouncementTag, 8) == 0;
}

// Get32 reads the four bytes big-endian, as the announcement's numbers are.
uint32_t Announcement::Address() const { return mBytes.size() >= 12 ? Get32(mBytes.data() + 8) : 0; }

uint16_t Announcement::Port() const { return mBytes.size() >= 14 ? Get16(mBytes.data() + 12) : 0; }

uint32_t Announcement::Flags() const { return mBytes.size() >= 18 ? Get32(mBytes.data() + 14) : 0; }

std::string Announcement::ServiceID() const
{
    // The 32-byte field at offset 18, read as text up to its first NUL.
    return mBytes.size() >= 50 ? GetText(mBytes.data() + 18, 32) : std::string();
}

std::string Announcement::InitiatorName() const
{
    return mBytes.size() >= kAnnouncementSize ? GetText(mBytes.data() + 50, 256) : std::string();
}

class DiscoveryResponder::ListenThread : public UThread {
public:
    explicit ListenThread(DiscoveryResponder& owner) : mOwner(owner) {}
    // Ends the thread with the same limit that Stop uses.
    ~ListenThread() override { EndThread(1000); }

    void Stop() { mStopping.store(true); }

    // The return sets what happens next: kExitThread ends the loop, 50 pauses before the next
    // receive, and 0 receives again at once.
    unsigned HandleTimeoutEvent() override
    {
        if (IsAborted() || mStopping.load())
            return kExitThread;
        Announcement heard;
        // The buffer is grown to its full size before each receive and cut back to the received
        // length afterwards, so a datagram's true size is kept.
        heard.mBytes.resize(kDatagramBuffer);
        const uint64_t got = mOwner.mSocket.RecvBroadcast(heard.mBytes.data(), heard.mBytes.size(), 0, &heard.mSource);
        // A shut-down socket wakes the receive with nothing.
        if (IsAborted() || mStopping.load())
            return kExitThread;
        // An empty receive with no stop requested is retried after the short pause.
        if (got == 0)
            return 50;
        heard.mBytes.resize(got);
        mOwner.Heard(heard);
        return 0;
    }

private:
    DiscoveryResponder& mOwner;
    std::atomic<bool> mStopping{false};
};

DiscoveryResponder::DiscoveryResponder(const char* threadName, MessageBuilder builder)
    : mThreadName(threadName), mBuilder(std::move(builder))
{
}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

// A second Start while a thread exists fails and changes nothing. A failed bind leaves nothing
// running.
bool DiscoveryResponder::Start(uint32_t address, uint16_t port)
{
    if (mThread)
        return false;
    if (!mSocket.Bind(address, port))
        return false;
    // Kept as the local address that answered announcements are sent from.
    mAddress = address;
    mThread = std::make_unique<ListenThread>(*this);
    if (!mThread->Start(0, mThreadName)) {
        mThread.reset();
        // The bound socket is shut again so that a failed Start leaves no listener behind.
        mSocket.Shutdown();
        return false;
    }
    return true;
}

// Stop is a no-op when no thread runs. The flag comes first and the socket shutdown second, which
// wakes the blocked receive. EndThread then waits for the thread, and notify_all makes the waiters
// re-check their counts.
void DiscoveryResponder::Stop()
{
    if (!mThread)
        return;
    mThread->Stop();
    mSocket.Shutdown();
    mThread->EndThread(1000);
    mThread.reset();
    mRecorded.notify_all();
}

bool DiscoveryResponder::Listening() const { return mThread != nullptr; }

void DiscoveryResponder::SetScript(const CallBackScript& script)
{
    std::lock_guard<std::mutex> lock(mLock);
    mScript = script;
}

std::vector<Announcement> DiscoveryResponder::Announcements() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mAnnouncements;
}

std::vector<CallBackRecord> DiscoveryResponder::CallBacks() const
{
    std::lock_guard<std::mutex> lock(mLock);
    return mCallBacks;
}

// The predicate is checked before any wait, so a count already reached, or a count of 0, returns
// true at once. At the timeout the result is the predicate's value.
bool DiscoveryResponder::WaitForCallBacks(size_t count, unsigned milliseconds) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return mCallBacks.size() >= count; });
}

bool DiscoveryResponder::WaitForAnnouncements(size_t count, unsigned milliseconds) const
{
    std::unique_lock<std::mutex> lock(mLock);
    return mRecorded.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return mAnnouncements.size() >= count; });
}

void DiscoveryResponder::ClearRecords()
{
    std::lock_guard<std::mutex> lock(mLock);
    mAnnouncements.clear();
    mCallBacks.clear();
}

// The datagram is recorded before it is checked, so datagrams that are not announcements still
// count toward WaitForAnnouncements. The answer flag is read under the same lock as the record.
void DiscoveryResponder::Heard(const Announcement& announcement)
{
    bool answer = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mAnnouncements.push_back(announcement);
        answer = mScript.mAnswer;
    }
    mRecorded.notify_all();
    if (!announcement.IsAnnouncement()) {
        UTrace::TraceError("DiscoveryResponder - ignoring a datagram of %u bytes that is not an announcement",
                           static_cast<unsigned>(announcement.mBytes.size()));
        return;
    }
    // The destination is the datagram's source address and its call-back port from bytes 12-13.
    // The address field inside the announcement is not used here.
    if (answer)
        CallBack(mAddress, announcement.mSource, announcement.Port());
}

bool DiscoveryResponder::CallBack(uint32_t localAddress, uint32_t address, uint16_t port)
{
    // The script is copied once under the lock, so a SetScript during the delay does not change
    // this call-back.
    CallBackScript script;
    {
        std::lock_guard<std::mutex> lock(mLock);
        script = mScript;
    }
    if (script.mDelay)
        UThread::Sleep(script.mDelay);

    CallBackRecord record;
    // The script's address, when set, replaces the announcement's sender.
    record.mAddress = script.mAddress.value_or(address);
    record.mPort = port;
    std::vector<uint8_t> message = mBuilder();
    // mSendOnly only shortens the message. A limit at or above its length sends everything.
    if (script.mSendOnly && *script.mSendOnly < message.size())
        message.resize(*script.mSendOnly);

    bool whole = false;
    NetSocket socket;
    // The connection is made from the unit's own address, so the host sees the call-back come from
    // the unit.
    if (socket.ConnectFrom(localAddress, record.mAddress, record.mPort, kCallBackSeconds)) {
        record.mConnected = true;
        int error = 0;
        // An empty message sends nothing: sent stays 0, which equals the size, so the call-back
        // counts as whole.
        const uint64_t sent = message.empty() ? 0 : socket.Send(message.data(), message.size(), true, kCallBackSeconds,
                                                                &error);
        // Only the bytes that went out are recorded. A short send records just its prefix.
        record.mBytes.assign(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(sent));
        whole = sent == message.size();
        socket.Shutdown();
    }
    {
        std::lock_guard<std::mutex> lock(mLock);
        // A record is kept even when the connect failed; it then has mConnected false and no
        // bytes.
        mCallBacks.push_back(record);
    }
    mRecorded.notify_all();
    // The result is judged against the message after any cut. For example, mSendOnly 8 with a
    // 318-byte message sends 8 of 8 bytes and returns true.
    return whole && record.mConnected;
}

}  // namespace sim
