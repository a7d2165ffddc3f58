// System sleep and wake on Linux: logind's PrepareForSleep signal over the
// system bus (sd-bus), with a delay inhibitor lock held while awake.
//
// The connection is begun by Register and then belongs to a thread of its
// own, which completes it, asks for the signal, takes the lock and from then
// on reads the bus, each step under a deadline and every wait ended at once
// by Deregister (through mStop). What it hears reaches the callback on the
// run loop (mPosted). mLock guards the lock's descriptor, which that thread
// takes and the run loop's thread gives back; the callback is the run loop's
// thread's alone.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/Descriptor.h"
#include "platform/PowerEvents.h"
#include "platform/SystemBus.h"

namespace platform {

namespace {

constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// How long the reading thread waits for the bus before it looks again.
constexpr std::chrono::minutes kReadPeriod{1};

class LogindPowerEvents : public PowerEvents {
public:
    explicit LogindPowerEvents(std::chrono::milliseconds stepLimit) : mStepLimit(stepLimit) {}
    ~LogindPowerEvents() override { Deregister(); }

    bool Register(Callback callback) override
    {
        if (mThread.joinable())
            return false;
        // Nothing at the bus's socket, or a bus that takes no connection:
        // known at once, and no notices.
        SystemBusStatus status = SystemBusStatus::kNoAnswer;
        SystemBusConnection bus = ConnectSystemBus(status);
        if (!bus)
            return false;
        mStop = Descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (mStop.get() < 0)
            return false;
        mStopping.store(false);
        mCallback = std::move(callback);
        mThread = std::thread([this, connection = std::move(bus)]() mutable { Run(std::move(connection)); });
        return true;
    }

    bool AddToRunLoop(RunLoop& loop) override { return mThread.joinable() && mPosted.Attach(loop); }

    void RemoveFromRunLoop(RunLoop& loop) override { mPosted.DetachFrom(loop); }

    void Deregister() override
    {
        if (mThread.joinable()) {
            mStopping.store(true);
            const uint64_t one = 1;
            if (::write(mStop.get(), &one, sizeof one) < 0) {
                // An eventfd's counter cannot overflow from one write: the
                // thread sees the stop in any case.
            }
            mThread.join();
        }
        mStop.Close();
        AllowPowerChange();
        mCallback = nullptr;
    }

    void AllowPowerChange() override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mInhibitor.Close();
    }

private:
    SystemBusDeadline StepDeadline() const { return std::chrono::steady_clock::now() + mStepLimit; }

    void Run(SystemBusConnection connection)
    {
        sd_bus* bus = connection.get();
        sd_bus_slot* match = nullptr;
        // Without logind there is nothing to tell: no lock, no notices.
        const bool attached =
            WaitForSystemBus(
                bus, StepDeadline(), [bus] { return sd_bus_is_ready(bus) > 0; }, mStop.get()) &&
            sd_bus_match_signal_async(bus, &match, kLogindService, kLogindPath, kLogindManager, "PrepareForSleep",
                                      &LogindPowerEvents::OnPrepareForSleep, nullptr, this) >= 0 &&
            TakeInhibitor(bus);
        if (!attached) {
            if (!mStopping.load())
                Tell(PowerMessage::kNoNotices);
            sd_bus_slot_unref(match);
            return;
        }
        while (!mStopping.load()) {
            const bool woke = WaitForSystemBus(
                bus, std::chrono::steady_clock::now() + kReadPeriod, [this] { return mWoke; }, mStop.get());
            // The bus went away: no more notices.
            if (!woke && sd_bus_is_open(bus) <= 0)
                break;
            if (woke && !mStopping.load()) {
                mWoke = false;
                // The next sleep waits for us again.
                TakeInhibitor(bus);
                Tell(PowerMessage::kSystemHasPoweredOn);
            }
        }
        sd_bus_slot_unref(match);
    }

    // On the reading thread, inside the bus's processing: nothing may wait
    // on the bus here.
    static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*)
    {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0)
            return 0;
        auto* events = static_cast<LogindPowerEvents*>(self);
        if (start)
            events->Tell(PowerMessage::kSystemWillSleep);
        else
            events->mWoke = true;
        return 0;
    }

    // Any thread: the message reaches the callback on the run loop.
    void Tell(PowerMessage message)
    {
        mPosted.Post([this, message] {
            if (Callback callback = mCallback)
                callback(message);
        });
    }

    bool TakeInhibitor(sd_bus* bus)
    {
        AllowPowerChange();
        SystemBusMessage call = NewSystemBusCall(bus, kLogindService, kLogindPath, kLogindManager, "Inhibit");
        if (!call || sd_bus_message_append(call.get(), "ssss", "sleep", "QVService",
                                           "Suspending the storage units before sleep", "delay") < 0)
            return false;
        const SystemBusReply reply = CallSystemBus(bus, call.get(), StepDeadline(), mStop.get());
        int fd = -1;
        if (!reply.message || sd_bus_message_read(reply.message.get(), "h", &fd) < 0 || fd < 0)
            return false;
        std::lock_guard<std::mutex> lock(mLock);
        mInhibitor = Descriptor(fcntl(fd, F_DUPFD_CLOEXEC, 3));
        return mInhibitor.get() >= 0;
    }

    const std::chrono::milliseconds mStepLimit;
    // The run loop's thread's.
    Callback mCallback;
    PostedWork mPosted;

    Descriptor mStop;
    std::atomic<bool> mStopping{false};
    std::thread mThread;
    // The reading thread's: a wake was told on the bus.
    bool mWoke = false;

    std::mutex mLock;
    Descriptor mInhibitor;
};

}  // namespace

std::unique_ptr<PowerEvents> MakePowerEvents(std::chrono::milliseconds stepLimit)
{
    return std::make_unique<LogindPowerEvents>(stepLimit);
}

}  // namespace platform
