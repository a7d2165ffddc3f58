// The preference file: what it keeps across a restart, how it looks on disk,
// its permissions, and what a crash in the middle of a write leaves.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FilePreferences.h"
#include "platform/Paths.h"

namespace fs = std::filesystem;
using platform::FilePreferences;
using platform::PreferenceValue;

namespace {

// Each test gets its own folder, named after the test and cleared first. The store's problem
// messages are collected in mProblems.
class FilePreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name is part of the path, so tests never share files. The parent is removed
        // whole so each run starts empty.
        mFolder = platform::RootedPath(std::string("/prefs/") + info->name() + "/private");
        fs::remove_all(fs::path(mFolder).parent_path());
        mPath = mFolder + "/store.xml";
    }

    std::unique_ptr<FilePreferences> Open()
    {
        // The callback gathers every problem message the store reports. Tests check that the list
        // is empty, or that it holds exactly one damage report.
        return std::make_unique<FilePreferences>(mPath, [this](const std::string& m) { mProblems.push_back(m); });
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& content)
    {
        fs::create_directories(fs::path(path).parent_path());
        // Parent folders are made first, so hand-written content can be placed where the store has
        // not yet made its folder.
        std::ofstream(path, std::ios::binary) << content;
    }

    // Sorted names in the store's folder, used to spot temporary or extra files left behind.
    std::vector<std::string> FolderEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(mFolder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string mFolder;
    std::string mPath;
    std::vector<std::string> mProblems;
};

TEST_F(FilePreferencesTest, ValuesSurviveARestartExactly)
{
    std::string allBytes;
    // Every byte value from 0 to 255, for a Data value that must come back unchanged.
    for (int i = 0; i < 256; ++i)
        allBytes.push_back(static_cast<char>(i));
    // Edge cases for the XML form: empty and blank text, markup characters, control characters and
    // mixed line ends, multibyte text, an embedded NUL, and a key with quotes and ampersands. Byte
    // data of 256, 0, 1 and 2 bytes covers every Base64 padding case: 256 mod 3 = 1 needs two pad
    // signs, 2 bytes need one.
    const std::vector<std::pair<std::string, PreferenceValue>> values = {
        {"Software_Movra_TM_plain", PreferenceValue::Text("169.254.1.0")},
        {"Software_Movra_TM_empty", PreferenceValue::Text("")},
        {"Software_Movra_TM_blanks", PreferenceValue::Text("   ")},
        {"Software_Movra_TM_markup", PreferenceValue::Text("a<b>&\"c\"'d'")},
        {"Software_Movra_TM_lines", PreferenceValue::Text("one\ttwo\nthree\r\nfour\rfive\x01")},
        {"Software_Movra_TM_unicode", PreferenceValue::Text("caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80")},
        {"Software_Movra_TM_nul", PreferenceValue::Text(std::string("a\0b", 3))},
        {"Software_Movra_TM_key with \"quotes\" & <marks>\t", PreferenceValue::Text("k")},
        {"Software_Movra_TM_Volumes1", PreferenceValue::Data(allBytes)},
        {"Software_Movra_TM_nobytes", PreferenceValue::Data("")},
        {"Software_Movra_TM_onebyte", PreferenceValue::Data("\xff")},
        {"Software_Movra_TM_twobytes", PreferenceValue::Data(std::string("\0\x80", 2))},
    };
    {
        auto store = Open();
        for (const auto& [key, value] : values)
            ASSERT_TRUE(store->Set(key, value)) << key;
        // Removing the key and setting it again shows that the later value wins after reopening
        // and that the key is listed once.
        ASSERT_TRUE(store->Remove({"Software_Movra_TM_plain"}));
        ASSERT_TRUE(store->Set("Software_Movra_TM_plain", PreferenceValue::Text("10.0.0.1")));
    }
    // A new store on the same path must see everything the closed one wrote.
    auto reopened = Open();
    std::vector<std::string> expectedKeys;
    for (const auto& [key, value] : values) {
        expectedKeys.push_back(key);
        const auto read = reopened->Get(key);
        ASSERT_TRUE(read) << key;
        if (key == "Software_Movra_TM_plain")
            EXPECT_EQ(*read, PreferenceValue::Text("10.0.0.1"));
        else
            EXPECT_EQ(*read, value) << key;
    }
    // Keys is expected in sorted order.
    std::sort(expectedKeys.begin(), expectedKeys.end());
    EXPECT_EQ(reopened->Keys(), expectedKeys);
    EXPECT_FALSE(reopened->Get("Software_Movra_TM_missing"));
    EXPECT_TRUE(mProblems.empty());
}

TEST_F(FilePreferencesTest, ReadsTheDocumentedFormWrittenByHand)
{
    // Bytes as Base64; texts as they are, with character references.
    WriteFile(mPath,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Preferences version=\"1\">\n"
              "  <Text key=\"Software_Movra_TM_DimmingLevel\" value=\"3\" />\n"
              "  <Text key=\"Software_Movra_MovraSanIPAddress\" value=\"a&amp;b&#10;c\" />\n"
              "  <Data key=\"Software_Movra_TM_Volumes1\" value=\"AAEC/w==\" />\n"
              "  <Text key=\"Software_Movra_TM_nul\" encoding=\"base64\" value=\"YQBi\" />\n"
              "</Preferences>\n");
    auto store = Open();
    EXPECT_EQ(store->Get("Software_Movra_TM_DimmingLevel"), PreferenceValue::Text("3"));
    // The &amp; and &#10; references must come back as an ampersand and a newline.
    EXPECT_EQ(store->Get("Software_Movra_MovraSanIPAddress"), PreferenceValue::Text("a&b\nc"));
    EXPECT_EQ(store->Get("Software_Movra_TM_Volumes1"), PreferenceValue::Data(std::string("\x00\x01\x02\xff", 4)));
    // The encoding attribute lets a text value be given in Base64. Here it must come back as the
    // three-byte text with a NUL in the middle.
    EXPECT_EQ(store->Get("Software_Movra_TM_nul"), PreferenceValue::Text(std::string("a\0b", 3)));
    EXPECT_TRUE(mProblems.empty());

    // And writes bytes the same way.
    ASSERT_TRUE(store->Set("Software_Movra_TM_Volumes2", PreferenceValue::Data("secret")));
    EXPECT_NE(ReadFile(mPath).find("<Data key=\"Software_Movra_TM_Volumes2\" value=\"c2VjcmV0\" />"),
              std::string::npos);
    // The raw bytes must appear nowhere in the file, only their Base64 form.
    EXPECT_EQ(ReadFile(mPath).find("secret"), std::string::npos);
}

TEST_F(FilePreferencesTest, FileIsPrivateToItsOwner)
{
    // A folder left too open by someone else's mkdir is narrowed.
    fs::create_directories(mFolder);
    ::chmod(mFolder.c_str(), 0755);
    auto store = Open();
    ASSERT_TRUE(store->Set("Software_Movra_TM_x", PreferenceValue::Text("1")));

    struct stat file {};
    struct stat folder {};
    ASSERT_EQ(::stat(mPath.c_str(), &file), 0);
    ASSERT_EQ(::stat(mFolder.c_str(), &folder), 0);
    // The file must be 0600, and the folder must be narrowed from 0755 to 0700.
    EXPECT_EQ(file.st_mode & 07777, 0600u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(file.st_uid, ::geteuid());
    // Nothing but the store itself is left in the folder.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"store.xml"});
}

TEST_F(FilePreferencesTest, NewFolderIsMadeWithItsParents)
{
    // Neither the folder nor its parents exist until the first Set, which must make them and give
    // the folder mode 0700.
    auto store = Open();
    ASSERT_TRUE(store->Set("k", PreferenceValue::Text("v")));
    struct stat folder {};
    ASSERT_EQ(::stat(mFolder.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

TEST_F(FilePreferencesTest, AWriterKilledBeforeTheRenameLeavesTheOldContent)
{
    {
        auto store = Open();
        ASSERT_TRUE(store->Set("Software_Movra_TM_kept", PreferenceValue::Text("old")));
    }
    const std::string before = ReadFile(mPath);

    // The write runs in a forked child, so it can be killed without ending the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new file is complete and flushed here; only the rename is missing.
        FilePreferences store(mPath);
        // The hook runs after the temporary file is written and just before it would replace the
        // store. SIGKILL there stops the child with no cleanup, so the second Set never runs.
        store.SetBeforeRenameHookForTests([] { ::raise(SIGKILL); });
        store.Set("Software_Movra_TM_kept", PreferenceValue::Text("new"));
        store.Set("Software_Movra_TM_added", PreferenceValue::Text("new"));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from SIGKILL and not exited, or the hook never ran.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // The dead writer's temporary file is there, the store unchanged.
    EXPECT_EQ(FolderEntries().size(), 2u);
    EXPECT_EQ(ReadFile(mPath), before);

    auto restarted = Open();
    // The restarted store sees the old value and neither change from the killed write.
    EXPECT_EQ(restarted->Get("Software_Movra_TM_kept"), PreferenceValue::Text("old"));
    EXPECT_FALSE(restarted->Get("Software_Movra_TM_added"));
    // Loading cleared the leftover.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"store.xml"});
    EXPECT_TRUE(mProblems.empty());
}

TEST_F(FilePreferencesTest, AChangeMadeByAnEndedProcessIsThereAfterARestart)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FilePreferences store(mPath);
        // The exit status carries whether Set succeeded, since the child shares no memory with the
        // test.
        const bool kept = store.Set("Software_Movra_TM_fromChild", PreferenceValue::Data("\x01\x02"));
        ::_exit(kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // A separate store in the parent must read back what the ended child saved.
    EXPECT_EQ(Open()->Get("Software_Movra_TM_fromChild"), PreferenceValue::Data("\x01\x02"));
}

TEST_F(FilePreferencesTest, TwoThreadsWritingDifferentKeysLoseNeither)
{
    // Two threads each set 20 different keys on one store. A restarted store must hold all 40, so
    // neither thread's save lost the other's keys.
    auto store = Open();
    constexpr int kEach = 20;
    auto writer = [&](const std::string& name) {
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(store->Set(name + std::to_string(i), PreferenceValue::Text(name)));
    };
    std::thread first(writer, std::string("first"));
    std::thread second(writer, std::string("second"));
    first.join();
    second.join();

    auto restarted = Open();
    EXPECT_EQ(restarted->Keys().size(), 2u * kEach);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(restarted->Get("first" + std::to_string(i)), PreferenceValue::Text("first"));
        EXPECT_EQ(restarted->Get("second" + std::to_string(i)), PreferenceValue::Text("second"));
    }
}

TEST_F(FilePreferencesTest, ADamagedFileIsKeptAsideAndItsReadableEntriesGoOn)
{
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> keys;
    };
    // Unclosed markup, a different root element, and a valid document with two bad entries among
    // good ones. keys lists what must still load from each.
    const std::vector<Case> cases = {
        {"not XML", "<Preferences><Text key=\"a\" value=\"1\"", {}},
        {"another document", "<?xml version=\"1.0\"?><Other/>", {}},
        {"one bad entry",
         "<Preferences><Text key=\"a\" value=\"1\"/><Data key=\"b\" value=\"not*base64\"/>"
         "<Text value=\"no key\"/><Data key=\"c\" value=\"AQ==\"/></Preferences>",
         {"a", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mFolder);
        mProblems.clear();
        WriteFile(mPath, c.content);
        auto store = Open();
        EXPECT_EQ(store->Keys(), c.keys);
        // Each damaged file gives exactly one report, and it contains the word "damaged".
        ASSERT_EQ(mProblems.size(), 1u);
        EXPECT_NE(mProblems[0].find("damaged"), std::string::npos);
        // A copy named with .bad added keeps the damaged content.
        EXPECT_EQ(ReadFile(mPath + ".bad"), c.content);
        EXPECT_EQ(ReadFile(mPath), c.content);  // untouched until the next change

        // After a Set, the readable entries plus z load without a new report, so the count of
        // problems stays at 1.
        ASSERT_TRUE(store->Set("z", PreferenceValue::Text("after")));
        auto restarted = Open();
        std::vector<std::string> keys = c.keys;
        keys.push_back("z");
        EXPECT_EQ(restarted->Keys(), keys);
        EXPECT_EQ(mProblems.size(), 1u);
    }
}

TEST_F(FilePreferencesTest, AStoreThatCannotBeReadRefusesChanges)
{
    // A folder in place of the file: it exists but cannot be read as one.
    fs::create_directories(mPath);
    // With a folder at the file's path, the store can neither read nor change values, and it
    // reports a problem. The folder is left in place.
    auto store = Open();
    EXPECT_FALSE(store->Get("a"));
    EXPECT_FALSE(store->Set("a", PreferenceValue::Text("1")));
    EXPECT_FALSE(mProblems.empty());
    EXPECT_TRUE(fs::is_directory(mPath));

    // Once the file can be read, the store loads it.
    fs::remove(mPath);
    // The same store object tries again: with the folder gone, Set succeeds and a fresh store
    // reads the value.
    EXPECT_TRUE(store->Set("a", PreferenceValue::Text("1")));
    EXPECT_EQ(Open()->Get("a"), PreferenceValue::Text("1"));
}

TEST_F(FilePreferencesTest, RemovingNothingWritesNothing)
{
    auto store = Open();
    // Removing a key that is not there succeeds and does not create the file.
    EXPECT_TRUE(store->Remove({"missing"}));
    EXPECT_FALSE(fs::exists(mPath));
    ASSERT_TRUE(store->Set("a", PreferenceValue::Text("1")));
    ASSERT_TRUE(store->Set("b", PreferenceValue::Text("2")));
    // Several keys removed at once, one of them missing, succeeds and leaves an empty store.
    EXPECT_TRUE(store->Remove({"a", "b", "missing"}));
    EXPECT_TRUE(Open()->Keys().empty());
}

}  // namespace
