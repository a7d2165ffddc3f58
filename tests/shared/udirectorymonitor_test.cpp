// The folder watcher over injected folder events, and once over the host's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/FakeFolderEvents.h"
#include "shared/UDirectoryMonitor.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records each notice with its path, the calling thread and the time. A mutex guards the record
// because the watcher thread writes it while the test thread reads it. onCall runs with that mutex
// held, so a hook must not call back into the same Listener.
class Listener : public IDirectoryMonitorListener {
public:
    virtual ~Listener() = default;
    void OnDirectoryChanged(const std::string& folderPath) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back({folderPath, std::this_thread::get_id(), Clock::now()});
        if (onCall)
            onCall();
    }
    struct Call {
        std::string path;
        std::thread::id thread;
        Clock::time_point when;
    };
    // Returns a copy, so the caller can inspect it while new notices keep arriving.
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    std::vector<std::string> Paths()
    {
        std::vector<std::string> paths;
        for (const Call& call : Calls())
            paths.push_back(call.path);
        return paths;
    }
    size_t Count() { return Calls().size(); }
    // Optional hook run on each notice; tests use it to throw from the watcher thread or to hold a
    // notice open.
    std::function<void()> onCall;

private:
    std::mutex mMutex;
    std::vector<Call> mCalls;
};

// Milliseconds the monitor spends gathering changes into one batch before it notifies.
constexpr unsigned kLatency = 50;

class MonitorTest : public ::testing::Test {
protected:
    // The monitor takes ownership of the fake. mEvents keeps a raw pointer to it for injecting
    // events and checking watches, valid only while mMonitor lives.
    MonitorTest()
    {
        auto events = std::make_unique<platform::FakeFolderEvents>();
        mEvents = events.get();
        mMonitor = std::make_unique<UDirectoryMonitor>(std::move(events), kLatency);
    }
    // An ASSERT inside a helper returns only from the helper, so a failed Start ends Start() but
    // not the calling test.
    void Start() { ASSERT_TRUE(mMonitor->Start(UThread::kInfinite, UDirectoryMonitor::kThreadName, true)); }
    // Long enough for a batch to have been delivered.
    static void Settle() { std::this_thread::sleep_for(milliseconds(kLatency + 450)); }

    // Raw pointer to the fake that the monitor owns.
    platform::FakeFolderEvents* mEvents;
    std::unique_ptr<UDirectoryMonitor> mMonitor;
};

TEST_F(MonitorTest, RegisterCallsTheListenerOnceAtOnceOnTheCallersThread)
{
    // Every count below includes the one call Register makes at once, so 2 means the registration
    // call plus one notice.
    Start();
    Listener first, second;
    mMonitor->Register(&first, "/s/settings");
    ASSERT_THAT(first.Paths(), ElementsAre("/s/settings"));
    // The registration call runs synchronously on the test thread.
    EXPECT_EQ(first.Calls()[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(mEvents->IsWatched("/s/settings")) << "watched by the time the listener was called";

    // Registering the same pair again adds nothing. The trailing slash is dropped, so /s/settings/
    // names the same folder, which is watched only once.
    mMonitor->Register(&first, "/s/settings");
    EXPECT_EQ(first.Count(), 1u) << "the same listener twice: one entry, no second call";
    mMonitor->Register(&second, "/s/settings/");
    EXPECT_THAT(second.Paths(), ElementsAre("/s/settings")) << "trailing / dropped";
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_THAT(mEvents->WatchCalls(), ElementsAre("/s/settings")) << "one watch per folder";

    // The listeners are stack objects that die before the fixture's monitor, so each test
    // unregisters them first.
    mMonitor->UnRegister(&first, "/s/settings");
    mMonitor->UnRegister(&second, "/s/settings");
}

TEST_F(MonitorTest, ABatchOfChangesReachesEachListenerOnceOnTheWatcherThread)
{
    Start();
    Listener first, second, other;
    mMonitor->Register(&first, "/p/settings");
    mMonitor->Register(&second, "/p/settings");
    mMonitor->Register(&other, "/p/other");

    // Both spellings fall into one batch, giving each listener exactly one notice with the path
    // without the slash.
    mEvents->Inject("/p/settings/");
    mEvents->Inject("/p/settings");
    ASSERT_TRUE(WaitUntil([&] { return first.Count() == 2 && second.Count() == 2; }, kPatientWait));
    Settle();
    EXPECT_THAT(first.Paths(), ElementsAre("/p/settings", "/p/settings"));
    EXPECT_THAT(second.Paths(), ElementsAre("/p/settings", "/p/settings"));
    // Notices come from the watcher thread, unlike the registration call.
    EXPECT_NE(first.Calls()[1].thread, std::this_thread::get_id());
    EXPECT_EQ(other.Count(), 1u) << "another folder's changes are not this one's";

    // A change in a subfolder, or in a folder nobody registered, reaches nobody.
    mEvents->Inject("/p/settings/sub");
    // Neither a subfolder nor an unregistered folder counts as a change to /p/settings.
    mEvents->Inject("/p/settings/sub/");
    mEvents->Inject("/elsewhere");
    Settle();
    EXPECT_EQ(first.Count(), 2u);
    EXPECT_EQ(second.Count(), 2u);

    // A later batch is a new notice.
    mEvents->Inject("/p/settings");
    // A change after the batch was delivered brings a fresh notice.
    ASSERT_TRUE(WaitUntil([&] { return first.Count() == 3; }, kPatientWait));

    for (Listener* listener : {&first, &second})
        mMonitor->UnRegister(listener, "/p/settings");
    mMonitor->UnRegister(&other, "/p/other");
}

TEST_F(MonitorTest, ChangesAreGatheredOverTheLatency)
{
    auto events = std::make_unique<platform::FakeFolderEvents>();
    platform::FakeFolderEvents* fake = events.get();
    // A 400 ms latency makes the gathering window long enough to measure, unlike the fixture's 50.
    UDirectoryMonitor monitor(std::move(events), 400);
    ASSERT_TRUE(monitor.Start(UThread::kInfinite, UDirectoryMonitor::kThreadName, true));
    Listener listener;
    monitor.Register(&listener, "/f");

    auto first = Clock::now();
    fake->Inject("/f");
    // The second change arrives 150 ms after the first, inside the 400 ms window.
    std::this_thread::sleep_for(milliseconds(150));
    fake->Inject("/f");
    ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 2; }, kPatientWait));
    // The single notice comes no sooner than 400 ms after the first change, and the extra 600 ms
    // wait shows that no second notice follows.
    EXPECT_GE(listener.Calls()[1].when - first, milliseconds(400));
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(listener.Count(), 2u) << "both changes in one notice";
    monitor.UnRegister(&listener, "/f");
}

TEST_F(MonitorTest, AFolderWhoseLastListenerLeftIsForgottenAndWatchedAgainOnTheNextRegistration)
{
    Start();
    Listener first, second;
    mMonitor->Register(&first, "/f");
    mMonitor->Register(&second, "/f");
    // The watch stays while any listener remains and ends with the last one; an event after that
    // reaches neither listener.
    mMonitor->UnRegister(&first, "/f");
    EXPECT_TRUE(mEvents->IsWatched("/f")) << "one listener left";
    mMonitor->UnRegister(&second, "/f");
    EXPECT_FALSE(mEvents->IsWatched("/f"));

    mEvents->Inject("/f");
    Settle();
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(second.Count(), 1u);

    // Registering again calls the listener at once and starts a new watch, so the fake records two
    // watch calls for /f.
    mMonitor->Register(&first, "/f");
    EXPECT_EQ(first.Count(), 2u);
    EXPECT_THAT(mEvents->WatchCalls(), ElementsAre("/f", "/f"));
    mEvents->Inject("/f");
    ASSERT_TRUE(WaitUntil([&] { return first.Count() == 3; }, kPatientWait));
    EXPECT_EQ(second.Count(), 1u);
    mMonitor->UnRegister(&first, "/f");
}

TEST_F(MonitorTest, RefusedCallsAndFailuresAreTraced)
{
    // Collects trace messages at the simple level so the exact texts can be checked at the end.
    TraceCapture capture(UTrace::kTraceSimple);
    Start();
    Listener listener, stranger;
    // Null listeners and empty paths are refused without calling anyone, and each refusal leaves a
    // message.
    mMonitor->Register(nullptr, "/f");
    mMonitor->Register(&listener, "");
    mMonitor->UnRegister(nullptr, "/f");
    mMonitor->UnRegister(&listener, "");
    EXPECT_EQ(listener.Count(), 0u);

    mMonitor->Register(&listener, "/f");
    // Unregistering a listener that was never registered is traced, whether or not the folder is
    // known.
    mMonitor->UnRegister(&stranger, "/f");
    mMonitor->UnRegister(&stranger, "/nowhere");

    // Even when watching fails, Register still calls the listener once and traces the failure.
    mEvents->SetWatchResult(false);
    Listener unwatched;
    mMonitor->Register(&unwatched, "/g");
    EXPECT_EQ(unwatched.Count(), 1u) << "still called once";

    mEvents->Inject("/f");
    ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 2; }, kPatientWait));

    std::vector<std::string> messages = capture.Messages();
    auto has = [&](const std::string& text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    };
    // Matches are exact, so with an empty path the messages end in "path " or "path :".
    EXPECT_TRUE(has("CDirectoryMonitor::Register failed to register the listener with folder path /f"));
    EXPECT_TRUE(has("CDirectoryMonitor::Register failed to register the listener with folder path "));
    EXPECT_TRUE(has("CDirectoryMonitor::UnRegister failed with path /f: Invalid Listener and folder path is empty"));
    EXPECT_TRUE(has("CDirectoryMonitor::UnRegister failed with path : Invalid Listener and folder path is empty"));
    EXPECT_TRUE(has("CDirectoryMonitor::UnRegister failed with path /f, did not find the listener in our list"));
    EXPECT_TRUE(has("CDirectoryMonitor::UnRegister failed with path /nowhere, did not find the listener in our list"));
    EXPECT_TRUE(has("UDirectoryMonitor::WatchDirectoryForMac - failed to start the event stream"));
    EXPECT_TRUE(has("UDirectoryMonitor::NotifyDirectoryUpdate, changes found under /f."));
    mMonitor->UnRegister(&listener, "/f");
    mMonitor->UnRegister(&unwatched, "/g");
}

TEST_F(MonitorTest, AFolderRegisteredBeforeTheThreadStartsIsWatchedOnceItRuns)
{
    Listener listener;
    mMonitor->Register(&listener, "/early");
    EXPECT_EQ(listener.Count(), 1u);
    // Registering before Start calls the listener but sets up no watch; the watch appears once the
    // thread runs.
    EXPECT_FALSE(mEvents->IsWatched("/early"));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return mEvents->IsWatched("/early"); }, kPatientWait));
    mEvents->Inject("/early");
    ASSERT_TRUE(WaitUntil([&] { return listener.Count() == 2; }, kPatientWait));
    mMonitor->UnRegister(&listener, "/early");
}

TEST_F(MonitorTest, AListenerThatThrowsDoesNotStopTheOthers)
{
    TraceCapture capture(UTrace::kTraceError);
    Start();
    Listener thrower, calm;
    mMonitor->Register(&thrower, "/f");
    mMonitor->Register(&calm, "/f");
    // The hook is set after registration so that only notices throw. Listener records each call
    // before running the hook, so thrower's calls are still counted.
    thrower.onCall = [] { throw std::runtime_error("broken"); };
    mEvents->Inject("/f");
    ASSERT_TRUE(WaitUntil([&] { return calm.Count() == 2; }, kPatientWait));
    mEvents->Inject("/f");
    // A second batch reaching calm shows that the watcher thread survived the throw.
    ASSERT_TRUE(WaitUntil([&] { return calm.Count() == 3; }, kPatientWait)) << "the watcher goes on";
    EXPECT_TRUE(capture.Contains("UDirectoryMonitor::SendNotificationToListener - a listener of /f failed"));
    mMonitor->UnRegister(&thrower, "/f");
    mMonitor->UnRegister(&calm, "/f");
}

TEST_F(MonitorTest, TheDestructorEndsWithinASecond)
{
    Start();
    Listener listener;
    mMonitor->Register(&listener, "/f");
    mMonitor->UnRegister(&listener, "/f");
    // /g stays registered, so the destructor must end while it still has a watched folder.
    mMonitor->Register(&listener, "/g");
    auto before = Clock::now();
    // The listener is still alive during reset, since it is destroyed only at the end of the test.
    mMonitor.reset();
    EXPECT_LT(Clock::now() - before, milliseconds(1000));
}

TEST_F(MonitorTest, NoticesAreDeliveredUnderTheListenerLock)
{
    Start();
    Listener busy, late;
    mMonitor->Register(&busy, "/f");
    std::atomic<bool> registered{false};
    std::atomic<bool> registeredDuringNotice{true};
    std::thread other;
    // On the first notice, the hook starts a thread that registers another listener, then stays
    // inside the notice for 200 ms. If Register did not wait for the notice to end, registered
    // would already be true when it is sampled.
    busy.onCall = [&] {
        // On any later notice the thread already exists, so the hook returns without starting
        // another.
        if (other.joinable())
            return;
        other = std::thread([&] {
            mMonitor->Register(&late, "/g");
            registered = true;
        });
        std::this_thread::sleep_for(milliseconds(200));
        registeredDuringNotice = registered.load();
    };
    mEvents->Inject("/f");
    ASSERT_TRUE(WaitUntil([&] { return registered.load(); }, kPatientWait));
    // The thread must be joined before other goes out of scope, or std::thread's destructor
    // terminates the program.
    other.join();
    EXPECT_FALSE(registeredDuringNotice.load()) << "a registration waits for the notice to end";
    // late got its registration call once the notice ended and Register could proceed.
    EXPECT_EQ(late.Count(), 1u);
    mMonitor->UnRegister(&busy, "/f");
    mMonitor->UnRegister(&late, "/g");
}

TEST(DirectoryMonitorOnHostEvents, FilesCreatedChangedAndDeletedInTheFolderAreNoticed)
{
    TempRoot root;
    std::string folder = root.Path("/settings");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
    // A null event source makes the monitor watch the host's real folder events.
    UDirectoryMonitor monitor(nullptr, kLatency);
    ASSERT_TRUE(monitor.Start(UThread::kInfinite, UDirectoryMonitor::kThreadName, true));
    Listener listener;
    // Registered with a trailing slash; the loop at the end checks that every notice uses the
    // folder without it.
    monitor.Register(&listener, folder + "/");
    ASSERT_EQ(listener.Count(), 1u);

    size_t expected = 1;
    // Makes one change, waits for at least one more notice, then waits past the latency to check
    // the change gave exactly one. expected is then reset to the actual count so that one failure
    // does not spill into the next step.
    auto step = [&](const std::function<void()>& change, const char* what) {
        change();
        ++expected;
        EXPECT_TRUE(WaitUntil([&] { return listener.Count() >= expected; }, kPatientWait)) << what;
        std::this_thread::sleep_for(milliseconds(kLatency + 300));
        EXPECT_EQ(listener.Count(), expected) << what << ": one notice per batch";
        expected = listener.Count();
    };
    step([&] { std::ofstream(folder + "/DiagsSettings.xml") << "<Diags/>"; }, "created");
    step([&] { std::ofstream(folder + "/DiagsSettings.xml") << "<Diags><TraceLevel>4</TraceLevel></Diags>"; },
         "changed");
    step([&] { std::remove((folder + "/DiagsSettings.xml").c_str()); }, "deleted");

    // A file written inside sub must not produce a notice for the parent folder.
    std::ofstream(folder + "/sub/x") << "x";
    std::this_thread::sleep_for(milliseconds(kLatency + 400));
    EXPECT_EQ(listener.Count(), expected) << "a change in a subfolder reaches nobody";
    for (const Listener::Call& call : listener.Calls())
        EXPECT_EQ(call.path, folder);
    monitor.UnRegister(&listener, folder);
}

}  // namespace
