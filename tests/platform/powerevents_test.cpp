// Sleep and wake on Linux, against a private system bus (dbus-daemon) under
// the root prefix with a logind of the test's own on it: the delay lock is
// taken at the start, given back when the sleep is allowed and taken again
// at the wake; without a bus, or without logind on it, there are no notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Descriptor.h"
#include "platform/PowerEvents.h"
#include "systembus_support.h"
#include "tests/common/BrokenSystemBus.h"
#include "tests/common/TempRoot.h"
#include "tests/common/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// logind as far as the service uses it: Inhibit hands out the write end of
// a pipe (whose read end shows when every copy of it is closed), and the test
// makes it send PrepareForSleep. Its bus runs on a thread of its own.
class FakeLogind {
public:
    explicit FakeLogind(const std::string& socket) : mService(socket)
    {
        mReady = mService.Bus() &&
                 sd_bus_add_object_vtable(mService.Bus(), nullptr, "/org/freedesktop/login1",
                                          "org.freedesktop.login1.Manager", kVtable, this) >= 0 &&
                 mService.Serve("org.freedesktop.login1", [this](sd_bus* bus) { SendPending(bus); });
    }

    bool IsReady() const { return mReady; }

    void SendPrepareForSleep(bool start)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending.push_back(start);
    }

    // The arguments of every Inhibit call, joined with "|".
    std::vector<std::string> Inhibits()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInhibits;
    }

    // Whether every copy of the lock handed out by the nth Inhibit is closed.
    bool IsReleased(size_t n)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (n >= mLocks.size())
            return false;
        pollfd watched{mLocks[n].get(), POLLIN, 0};
        return poll(&watched, 1, 0) == 1 && (watched.revents & (POLLIN | POLLHUP));
    }

private:
    static int OnInhibit(sd_bus_message* message, void* self, sd_bus_error*)
    {
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0)
            return -EINVAL;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return -errno;
        auto* logind = static_cast<FakeLogind*>(self);
        {
            std::lock_guard<std::mutex> lock(logind->mMutex);
            logind->mInhibits.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
            logind->mLocks.emplace_back(ends[0]);
        }
        // The bus keeps its own copy of the descriptor it sends.
        const int result = sd_bus_reply_method_return(message, "h", ends[1]);
        close(ends[1]);
        return result;
    }

    void SendPending(sd_bus* bus)
    {
        std::deque<bool> pending;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            pending.swap(mPending);
        }
        for (bool start : pending)
            sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                               "b", static_cast<int>(start));
    }

    static const sd_bus_vtable kVtable[];

    std::mutex mMutex;
    std::deque<bool> mPending;
    std::vector<std::string> mInhibits;
    std::vector<platform::Descriptor> mLocks;
    bool mReady = false;
    // Last: it stops answering before the rest goes.
    BusService mService;
};

const sd_bus_vtable FakeLogind::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

// Runs the loop until the condition holds or the limit passes.
bool RunUntil(platform::RunLoop& loop, const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        loop.RunOnce(50ms, false);
    }
    return true;
}

constexpr const char* kInhibit = "sleep|QVService|Suspending the storage units before sleep|delay";

TEST(LogindPowerEventsTest, HoldsADelayLockWhileAwakeAndTellsSleepAndWake)
{
    TempRoot root;
    PrivateSystemBus bus(root);
    ASSERT_TRUE(bus.IsRunning());
    FakeLogind logind(bus.Socket());
    ASSERT_TRUE(logind.IsReady());

    // Each step with logind may take as long as a busy machine needs.
    std::unique_ptr<platform::PowerEvents> power = platform::MakePowerEvents(kPatientWait);
    std::vector<platform::PowerMessage> told;
    ASSERT_TRUE(power->Register([&](platform::PowerMessage message) {
        told.push_back(message);
        // As the service does, once its devices are ready for the sleep.
        if (message == platform::PowerMessage::kSystemWillSleep)
            power->AllowPowerChange();
    }));
    // The lock is taken on the notices' own thread.
    ASSERT_TRUE(WaitUntil([&] { return !logind.Inhibits().empty(); }, kPatientWait));
    EXPECT_THAT(logind.Inhibits(), ElementsAre(kInhibit));
    EXPECT_FALSE(logind.IsReleased(0));
    platform::EpollRunLoop loop;
    ASSERT_TRUE(power->AddToRunLoop(loop));

    logind.SendPrepareForSleep(true);
    ASSERT_TRUE(RunUntil(loop, [&] { return told.size() == 1; }, kPatientWait));
    EXPECT_EQ(told[0], platform::PowerMessage::kSystemWillSleep);
    EXPECT_TRUE(WaitUntil([&] { return logind.IsReleased(0); }, kPatientWait));

    logind.SendPrepareForSleep(false);
    ASSERT_TRUE(RunUntil(loop, [&] { return told.size() == 2; }, kPatientWait));
    EXPECT_EQ(told[1], platform::PowerMessage::kSystemHasPoweredOn);
    // The next sleep waits for the service again.
    EXPECT_THAT(logind.Inhibits(), ElementsAre(kInhibit, kInhibit));
    EXPECT_FALSE(logind.IsReleased(1));

    power->RemoveFromRunLoop(loop);
    EXPECT_EQ(loop.SourceCount(), 0u);
    power->Deregister();
    EXPECT_TRUE(WaitUntil([&] { return logind.IsReleased(1); }, kPatientWait));
}

// Without a bus Register says at once that there are no notices. A bus that
// is there is never waited for: Register returns at once, and when logind is
// not on the bus, or the bus stays silent or answers garbage, kNoNotices
// reaches the callback on the run loop once the step's limit has passed.
// Deregister ends a registration that is still waiting for the bus at once.
TEST(LogindPowerEventsTest, NoBusOrNoLogindMeansNoNoticesAndTheRegistrationNeverWaitsForTheBus)
{
    TempRoot root;
    EXPECT_FALSE(platform::MakePowerEvents()->Register([](platform::PowerMessage) {}));

    // A Register that waited for the silent bus would take the whole limit.
    const auto limit = 1000ms;
    // Told kNoNotices, within the limit and a margin, without a wait in Register.
    auto toldNoNotices = [&](platform::PowerEvents& power) {
        std::vector<platform::PowerMessage> told;
        const auto start = std::chrono::steady_clock::now();
        if (!power.Register([&told](platform::PowerMessage message) { told.push_back(message); }))
            return false;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
        platform::EpollRunLoop loop;
        EXPECT_TRUE(power.AddToRunLoop(loop));
        EXPECT_TRUE(RunUntil(loop, [&] { return !told.empty(); }, limit + 10000ms));
        power.RemoveFromRunLoop(loop);
        power.Deregister();
        return told == std::vector<platform::PowerMessage>{platform::PowerMessage::kNoNotices};
    };
    {
        PrivateSystemBus bus(root);
        ASSERT_TRUE(bus.IsRunning());
        EXPECT_TRUE(toldNoNotices(*platform::MakePowerEvents(limit)));
    }
    for (BrokenSystemBus::Kind kind : {BrokenSystemBus::Kind::kSilent, BrokenSystemBus::Kind::kGarbage}) {
        SCOPED_TRACE(kind == BrokenSystemBus::Kind::kSilent ? "silent" : "garbage");
        BrokenSystemBus bus(kind);
        ASSERT_TRUE(bus.IsListening());
        EXPECT_TRUE(toldNoNotices(*platform::MakePowerEvents(limit)));

        // Its step limit is long: a Deregister that waited it out would
        // take 30 s.
        std::unique_ptr<platform::PowerEvents> waiting = platform::MakePowerEvents(kPatientWait);
        ASSERT_TRUE(waiting->Register([](platform::PowerMessage) {}));
        ASSERT_TRUE(WaitUntil([&] { return bus.Accepted() >= 2; }, kPatientWait));
        const auto start = std::chrono::steady_clock::now();
        waiting->Deregister();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
    }
}

}  // namespace
