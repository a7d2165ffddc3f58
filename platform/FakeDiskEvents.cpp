/*
 * Keeps the registered callbacks and delivers test-made disk events to them through mEvents, whose
 * posted work runs on the run loop the session is attached to. Appear and Disappear only post, so
 * the callback is chosen when the work runs, not when it is posted. Claims are kept in a set under
 * mMutex, and every service call goes through Log first.
 */
#include "platform/FakeDiskEvents.h"

namespace platform {

FakeDiskEventSession::FakeDiskEventSession(Journal journal) : mJournal(std::move(journal)) {}

// The destructor writes to the journal, so a journal given here must still be callable when the
// session is destroyed.
FakeDiskEventSession::~FakeDiskEventSession() { Log("released"); }

void FakeDiskEventSession::Log(const std::string& line)
{
    // Without a journal nothing is logged.
    if (mJournal)
        mJournal("disk: " + line);
}

void FakeDiskEventSession::RegisterDiskPeekCallback(DiskCallback callback)
{
    Log("register peek");
    mPeek = std::move(callback);
}

void FakeDiskEventSession::RegisterDiskDisappearedCallback(DiskCallback callback)
{
    Log("register disappeared");
    mDisappeared = std::move(callback);
}

void FakeDiskEventSession::UnregisterDiskPeekCallback()
{
    Log("unregister peek");
    mPeek = nullptr;
}

void FakeDiskEventSession::UnregisterDiskDisappearedCallback()
{
    Log("unregister disappeared");
    mDisappeared = nullptr;
}

bool FakeDiskEventSession::ScheduleWithRunLoop(RunLoop& loop)
{
    Log("schedule");
    return mEvents.Attach(loop);
}

void FakeDiskEventSession::UnscheduleFromRunLoop(RunLoop& loop)
{
    Log("unschedule");
    mEvents.DetachFrom(loop);
}

void FakeDiskEventSession::Claim(const std::string& bsdName)
{
    Log("claim " + bsdName);
    // Logging comes before the lock, so the journal never runs with mMutex held.
    std::lock_guard<std::mutex> lock(mMutex);
    mClaimed.insert(bsdName);
}

void FakeDiskEventSession::Unclaim(const std::string& bsdName)
{
    Log("unclaim " + bsdName);
    std::lock_guard<std::mutex> lock(mMutex);
    mClaimed.erase(bsdName);
}

void FakeDiskEventSession::Appear(const DiskDescription& disk)
{
    // The disk is captured by value, so it outlives the caller's description. The session is
    // captured by pointer, so it must outlive the posted work. Copying mPeek into a local keeps
    // the running function alive even if the callback unregisters itself while it runs.
    mEvents.Post([this, disk] {
        if (DiskCallback peek = mPeek)
            peek(disk);
    });
}

void FakeDiskEventSession::Disappear(const DiskDescription& disk)
{
    mEvents.Post([this, disk] {
        if (DiskCallback disappeared = mDisappeared)
            disappeared(disk);
    });
}

std::set<std::string> FakeDiskEventSession::Claimed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Answers a copy, so the caller reads it after the lock is gone.
    return mClaimed;
}

}  // namespace platform
