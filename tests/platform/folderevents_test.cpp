// The host's folder events (inotify) on real folders in a private root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/FakeFolderEvents.h"
#include "platform/FolderEvents.h"
#include "tests/common/TempRoot.h"
#include "tests/common/WaitUntil.h"

namespace {

using std::chrono::milliseconds;

// Each test gets a fresh private root and a real watcher made by MakeFolderEvents.
class FolderEventsTest : public ::testing::Test {
protected:
    // Collects what is reported within the time (stops early once the
    // expected folder shows up, when one is given).
    std::set<std::string> Changes(milliseconds limit = milliseconds(300), const std::string& until = "")
    {
        std::set<std::string> seen;
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls every 5 ms until the deadline and merges each batch taken, since changes may
        // arrive in several batches.
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& folder : mEvents->TakeChanges())
                seen.insert(folder);
            // With until given, the loop stops as soon as that folder has been seen, so a passing
            // check does not wait out the whole limit.
            if (!until.empty() && seen.count(until))
                break;
            std::this_thread::sleep_for(milliseconds(5));
        }
        return seen;
    }
    // Waits up to kPatientWait and tells whether this folder was among the changes.
    bool Reported(const std::string& folder) { return Changes(kPatientWait, folder).count(folder) == 1; }

    static void Write(const std::string& path, const std::string& text)
    {
        std::ofstream file(path);
        file << text;
    }

    TempRoot mRoot;
    std::unique_ptr<platform::FolderEvents> mEvents = platform::MakeFolderEvents();
};

TEST_F(FolderEventsTest, ReportsChangesDirectlyInsideTheFolderOnly)
{
    std::string folder = mRoot.Path("/settings");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(mEvents->Watch(folder));
    // Watching the same folder a second time is accepted.
    EXPECT_TRUE(mEvents->Watch(folder));
    // Placing a watch reports nothing by itself.
    EXPECT_THAT(Changes(milliseconds(50)), ::testing::IsEmpty());

    Write(folder + "/a.xml", "1");
    EXPECT_TRUE(Reported(folder)) << "created";
    // Drains reports left from the previous step, so the next check sees only the new write.
    Changes(milliseconds(50));
    Write(folder + "/a.xml", "22");
    EXPECT_TRUE(Reported(folder)) << "written";
    ASSERT_EQ(rename((folder + "/a.xml").c_str(), (folder + "/b.xml").c_str()), 0);
    EXPECT_TRUE(Reported(folder)) << "renamed";
    ASSERT_EQ(unlink((folder + "/b.xml").c_str()), 0);
    EXPECT_TRUE(Reported(folder)) << "deleted";

    Changes(milliseconds(50));
    Write(folder + "/sub/deeper.xml", "x");
    Write(folder + "/sub/deeper.xml", "xy");
    unlink((folder + "/sub/deeper.xml").c_str());
    // Writes and removals inside sub must not be reported for the watched folder.
    EXPECT_THAT(Changes(), ::testing::IsEmpty()) << "a change in a subfolder is not one of the folder";
}

TEST_F(FolderEventsTest, AMissingFolderIsWatchedFromItsParentAndCountsAsChangedWhenItAppears)
{
    std::string folder = mRoot.Path("/a/b/settings");
    // The folder and both of its parents are missing, yet Watch succeeds.
    ASSERT_TRUE(mEvents->Watch(folder));
    ASSERT_EQ(mkdir(mRoot.Path("/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(mRoot.Path("/a/b").c_str(), 0700), 0);
    Write(mRoot.Path("/a/b/other"), "x");
    EXPECT_THAT(Changes(), ::testing::IsEmpty()) << "changes around the folder are not its own";

    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(Reported(folder)) << "appeared";
    Write(folder + "/DiagsSettings.xml", "x");
    EXPECT_TRUE(Reported(folder)) << "armed once it appeared";
}

TEST_F(FolderEventsTest, AFolderMadeWithItsParentsInOneGoIsFound)
{
    std::string folder = mRoot.Path("/q/r/settings");
    ASSERT_TRUE(mEvents->Watch(folder));
    // create_directories makes all three levels in one call; the file written inside must still be
    // reported, and so must a later one.
    std::filesystem::create_directories(folder);
    Write(folder + "/DiagsSettings.xml", "x");
    EXPECT_TRUE(Reported(folder));
    Changes(milliseconds(50));
    Write(folder + "/more", "x");
    EXPECT_TRUE(Reported(folder));
}

TEST_F(FolderEventsTest, AFolderThatGoesAndComesBackIsReportedAndWatchedAgain)
{
    std::string folder = mRoot.Path("/settings");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    Write(folder + "/f", "x");
    ASSERT_TRUE(mEvents->Watch(folder));

    ASSERT_EQ(unlink((folder + "/f").c_str()), 0);
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    // Removing the watched folder itself counts as a change of it.
    EXPECT_TRUE(Reported(folder)) << "gone";
    Changes(milliseconds(50));

    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    EXPECT_TRUE(Reported(folder)) << "back";
    Changes(milliseconds(50));
    Write(folder + "/g", "x");
    EXPECT_TRUE(Reported(folder)) << "watched again";
}

TEST_F(FolderEventsTest, FoldersSharingAWatchStaySeparate)
{
    std::string parent = mRoot.Path("/product");
    std::string child = parent + "/settings";
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_TRUE(mEvents->Watch(parent));
    ASSERT_TRUE(mEvents->Watch(child));  // watched from the parent for now

    ASSERT_EQ(mkdir(child.c_str(), 0700), 0);
    // Creating child is a change in parent and also the appearance of child. The reports may come
    // in separate batches, so a short second collection is merged in.
    std::set<std::string> both = Changes(kPatientWait, child);
    both.merge(Changes(milliseconds(100)));
    EXPECT_THAT(both, ::testing::UnorderedElementsAre(parent, child));

    Write(child + "/x", "1");
    // A file inside child is reported for child alone, not for parent.
    EXPECT_THAT(Changes(kPatientWait, child), ::testing::ElementsAre(child));

    // Unwatching child drops its reports, while the parent's own watch keeps working.
    mEvents->Unwatch(child);
    Write(child + "/y", "1");
    Write(parent + "/z", "1");
    EXPECT_THAT(Changes(kPatientWait, parent), ::testing::ElementsAre(parent)) << "the parent's watch stays";
}

TEST_F(FolderEventsTest, UnwatchDropsChangesNotYetTaken)
{
    std::string folder = mRoot.Path("/settings");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_TRUE(mEvents->Watch(folder));
    Write(folder + "/f", "x");
    // The pause lets the first write's event arrive before Unwatch, which must discard it.
    std::this_thread::sleep_for(milliseconds(50));
    mEvents->Unwatch(folder);
    Write(folder + "/g", "x");
    EXPECT_THAT(Changes(), ::testing::IsEmpty());

    ASSERT_TRUE(mEvents->Watch(folder));
    Write(folder + "/h", "x");
    EXPECT_TRUE(Reported(folder)) << "watched again";
}

TEST(FakeFolderEvents, ReportsWhatIsInjectedOnceAndRecordsWatches)
{
    // The fake records every Watch and Unwatch call and returns the result given to
    // SetWatchResult. A refused path is recorded but not watched. Each injected path is reported
    // once, in order and exactly as given.
    platform::FakeFolderEvents events;
    EXPECT_TRUE(events.Watch("/a"));
    events.SetWatchResult(false);
    EXPECT_FALSE(events.Watch("/b"));
    EXPECT_TRUE(events.IsWatched("/a"));
    EXPECT_FALSE(events.IsWatched("/b"));
    events.Inject("/a");
    events.Inject("/x/");
    events.Inject("/a");
    EXPECT_THAT(events.TakeChanges(), ::testing::ElementsAre("/a", "/x/"));
    EXPECT_THAT(events.TakeChanges(), ::testing::IsEmpty());
    events.Unwatch("/a");
    EXPECT_FALSE(events.IsWatched("/a"));
    EXPECT_THAT(events.WatchCalls(), ::testing::ElementsAre("/a", "/b"));
    EXPECT_THAT(events.UnwatchCalls(), ::testing::ElementsAre("/a"));
}

}  // namespace
