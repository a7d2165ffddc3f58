#pragma once
// Disk events for tests: the test makes disks appear and disappear from any
// thread; the events reach the callbacks on the run loop the session is
// scheduled on, as the host's would. Every call of the service is written to
// the journal, when there is one, as "disk: <call>", and the claims are kept.
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/DiskEvents.h"

namespace platform {

class FakeDiskEventSession : public DiskEventSession {
public:
    using Journal = std::function<void(const std::string& line)>;

    explicit FakeDiskEventSession(Journal journal = nullptr);
    ~FakeDiskEventSession() override;

    void RegisterDiskPeekCallback(DiskCallback callback) override;
    void RegisterDiskDisappearedCallback(DiskCallback callback) override;
    void UnregisterDiskPeekCallback() override;
    void UnregisterDiskDisappearedCallback() override;
    bool ScheduleWithRunLoop(RunLoop& loop) override;
    void UnscheduleFromRunLoop(RunLoop& loop) override;
    void Claim(const std::string& bsdName) override;
    void Unclaim(const std::string& bsdName) override;

    // Queues the event; it is delivered on the run loop. Any thread.
    void Appear(const DiskDescription& disk);
    void Disappear(const DiskDescription& disk);
    // How many events have been delivered (or dropped for want of a
    // callback) so far. Any thread.
    int Delivered() const { return mEvents.Done(); }
    // The disks claimed now. Any thread.
    std::set<std::string> Claimed() const;

private:
    void Log(const std::string& line);

    Journal mJournal;
    mutable std::mutex mMutex;
    std::set<std::string> mClaimed;
    // The loop thread's.
    DiskCallback mPeek;
    DiskCallback mDisappeared;
    PostedWork mEvents;
};

}  // namespace platform
