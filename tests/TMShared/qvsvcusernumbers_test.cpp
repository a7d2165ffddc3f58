/*
 * Tests for QVSvcUserNumbers, which gives each user name a number from 1 and keeps the table in
 * preferences: a count under "QVSvcUsers" and one "QVSvcUserN_Username" entry per number. The
 * fixture installs an in-memory store through TMPrefs for each test, so every test starts from an
 * empty table. Put and Stored read and write the raw store keys directly, which lets tests set up
 * or inspect the table without going through the class.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/QVSvcUserNumbers.h"
#include "TMShared/tmprefs.h"
#include "platform/Preferences.h"

namespace {

class UserNumbersTest : public ::testing::Test {
protected:
    // SetStore returns the store it replaces; TearDown puts that one back, so no test's table
    // leaks into the next.
    void SetUp() override { mPrevious = TMPrefs::SetStore(mStore); }
    void TearDown() override { TMPrefs::SetStore(mPrevious); }

    void Put(const std::string& name, const std::string& value)
    {
        // The store keys carry this prefix, so Put writes exactly what the class reads.
        mStore->Set("Software_Movra_TM_" + name, platform::PreferenceValue::Text(value));
    }
    std::optional<std::string> Stored(const std::string& name)
    {
        const auto value = mStore->Get("Software_Movra_TM_" + name);
        // nullopt means the key was never written, which is not the same as a stored empty text.
        return value ? std::optional<std::string>(value->bytes) : std::nullopt;
    }

    std::shared_ptr<platform::MemoryPreferences> mStore = std::make_shared<platform::MemoryPreferences>();
    std::shared_ptr<platform::PreferencesStore> mPrevious;
};

TEST_F(UserNumbersTest, NamesKeepTheirNumbersAndNewOnesAreAppended)
{
    EXPECT_EQ(QVSvcUserNumbers::Number(L"zoe"), 1u);
    EXPECT_EQ(QVSvcUserNumbers::Number(L"adam"), 2u);
    EXPECT_EQ(QVSvcUserNumbers::Number(L"zoe"), 1u);
    EXPECT_EQ(Stored("QVSvcUsers"), "2");
    EXPECT_EQ(Stored("QVSvcUser1_Username"), "zoe");
    EXPECT_EQ(Stored("QVSvcUser2_Username"), "adam");

    QVSvcUserNumbers::Locked numbers;
    EXPECT_EQ(numbers.Count(), 2u);
    EXPECT_EQ(numbers.Find(L"adam"), 2u);
    EXPECT_EQ(numbers.Find(L"eve"), 0u);
    EXPECT_EQ(numbers.NameOf(1), L"zoe");
    EXPECT_EQ(numbers.NameOf(3), L"");
}

TEST_F(UserNumbersTest, StoredTableIsReadAsItStands)
{
    // Written by another part of the service: a gap, a name twice, a count
    // larger than the names.
    Put("QVSvcUsers", "4");
    Put("QVSvcUser1_Username", "root");
    Put("QVSvcUser3_Username", "kim");
    Put("QVSvcUser4_Username", "root");
    // The first matching number wins: "root" is at 1 and again at 4, so the answer is 1.
    EXPECT_EQ(QVSvcUserNumbers::Number(L"root"), 1u);
    EXPECT_EQ(QVSvcUserNumbers::Number(L"kim"), 3u);
    // The empty name of number 2 is a name too.
    EXPECT_EQ(QVSvcUserNumbers::Number(L""), 2u);
    // A new name takes the stored count plus one, here 4 + 1 = 5, even though number 2 has no
    // name.
    EXPECT_EQ(QVSvcUserNumbers::Number(L"lee"), 5u);
    EXPECT_EQ(Stored("QVSvcUsers"), "5");
}

TEST_F(UserNumbersTest, CountReadsLikeADecimalAndIsBounded)
{
    struct Case {
        const char* stored;
        unsigned count;
    } cases[] = {{"", 0}, {"abc", 0}, {" 3 ", 3}, {"7x", 7}, {"99999999999999999999", 100000}};
    for (const Case& c : cases) {
        Put("QVSvcUsers", c.stored);
        QVSvcUserNumbers::Locked numbers;
        EXPECT_EQ(numbers.Count(), c.count) << c.stored;
    }
}

TEST_F(UserNumbersTest, ConcurrentNewNamesGetDistinctNumbers)
{
    std::vector<std::thread> threads;
    std::vector<unsigned> numbers(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&numbers, i] { numbers[i] = QVSvcUserNumbers::Number(L"user" + std::to_wstring(i)); });
    for (std::thread& thread : threads)
        thread.join();
    // Threads finish in any order, so the results are sorted first; the list 1..8 shows that no
    // number was given out twice.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Stored("QVSvcUsers"), "8");
    EXPECT_EQ(QVSvcUserNumbers::SettingName(3, L"EmailAlertTo"), L"QVSvcUser3_EmailAlertTo");
    EXPECT_EQ(QVSvcUserNumbers::UserKey(12), L"QVSvcUser12");
}

}  // namespace
