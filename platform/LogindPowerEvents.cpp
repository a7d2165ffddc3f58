// System sleep and wake on Linux: logind's PrepareForSleep signal over the
// system bus (sd-bus), with a delay inhibitor lock held while awake.
#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstdint>

#include "platform/Descriptor.h"
#include "platform/PowerEvents.h"
#include "platform/SystemBus.h"

namespace platform {

namespace {

constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// How long a call on the bus may take: a bus that cannot start logind must
// not hold the service's start for the library's default 25 s.
constexpr uint64_t kCallTimeoutMicroseconds = 5 * 1000 * 1000;

class LogindPowerEvents : public PowerEvents {
public:
    ~LogindPowerEvents() override
    {
        mSource.Detach();
        Deregister();
    }

    bool Register(Callback callback) override
    {
        if (mBus)
            return false;
        mBus = OpenSystemBus(kCallTimeoutMicroseconds).release();
        if (!mBus)
            return false;
        mCallback = std::move(callback);
        // Without logind there is nothing to tell: no lock, no notices.
        if (sd_bus_match_signal(mBus, &mSlot, kLogindService, kLogindPath, kLogindManager, "PrepareForSleep",
                                &LogindPowerEvents::OnPrepareForSleep, this) < 0 ||
            !TakeInhibitor()) {
            Deregister();
            return false;
        }
        return true;
    }

    bool AddToRunLoop(RunLoop& loop) override
    {
        if (!mBus || !mSource.Attach(loop, sd_bus_get_fd(mBus), [this] { Process(); }))
            return false;
        // What the calls so far have read already waits in the library.
        Process();
        return true;
    }

    void RemoveFromRunLoop(RunLoop& loop) override { mSource.DetachFrom(loop); }

    void Deregister() override
    {
        mSlot = sd_bus_slot_unref(mSlot);
        mInhibitor.Close();
        if (mBus)
            mBus = sd_bus_flush_close_unref(mBus);
        mCallback = nullptr;
    }

    void AllowPowerChange() override { mInhibitor.Close(); }

private:
    static int OnPrepareForSleep(sd_bus_message* message, void* self, sd_bus_error*)
    {
        int start = 0;
        if (sd_bus_message_read(message, "b", &start) < 0)
            return 0;
        auto* events = static_cast<LogindPowerEvents*>(self);
        if (start) {
            events->Tell(PowerMessage::kSystemWillSleep);
        } else {
            // The next sleep waits for us again.
            events->TakeInhibitor();
            events->Tell(PowerMessage::kSystemHasPoweredOn);
        }
        return 0;
    }

    void Tell(PowerMessage message)
    {
        if (Callback callback = mCallback)
            callback(message);
    }

    bool TakeInhibitor()
    {
        mInhibitor.Close();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int fd = -1;
        const int result = sd_bus_call_method(mBus, kLogindService, kLogindPath, kLogindManager, "Inhibit", &error,
                                              &reply, "ssss", "sleep", "QVService",
                                              "Suspending the storage units before sleep", "delay");
        if (result >= 0 && sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
            mInhibitor = Descriptor(fcntl(fd, F_DUPFD_CLOEXEC, 3));
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return mInhibitor.get() >= 0;
    }

    void Process()
    {
        int result;
        do {
            result = sd_bus_process(mBus, nullptr);
        } while (result > 0);
        // The bus went away: its descriptor would stay readable for ever.
        if (result < 0)
            mSource.Detach();
    }

    sd_bus* mBus = nullptr;
    sd_bus_slot* mSlot = nullptr;
    Descriptor mInhibitor;
    Callback mCallback;
    RunLoopSource mSource;
};

}  // namespace

std::unique_ptr<PowerEvents> MakePowerEvents() { return std::make_unique<LogindPowerEvents>(); }

}  // namespace platform
