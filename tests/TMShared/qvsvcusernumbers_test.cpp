// The numbers of the host users, shared by the NAS logins and the alert
// users: stable numbers, new names appended, a count that never drops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TMShared/QVSvcUserNumbers.h"
#include "TMShared/tmprefs.h"
#include "platform/Preferences.h"

using platform::MemoryPreferences;
using platform::PreferenceValue;
using ::testing::ElementsAre;

namespace {

class QVSvcUserNumbersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mStore = std::make_shared<MemoryPreferences>();
        mPrevious = TMPrefs::SetStore(mStore);
    }
    void TearDown() override { TMPrefs::SetStore(mPrevious); }

    void Put(const std::string& name, const std::string& text)
    {
        mStore->Set("Software_Movra_TM_" + name, PreferenceValue::Text(text));
    }
    std::string Text(const std::string& name)
    {
        const auto value = mStore->Get("Software_Movra_TM_" + name);
        return value ? value->bytes : "<missing>";
    }

    std::shared_ptr<MemoryPreferences> mStore;
    std::shared_ptr<platform::PreferencesStore> mPrevious;
};

TEST_F(QVSvcUserNumbersTest, NewNamesAreAppendedAndKnownNamesKeepTheirFirstNumber)
{
    EXPECT_EQ(QVSvcUserNumbers::Count(), 0u);
    EXPECT_EQ(QVSvcUserNumbers::Number(L"alice"), 1u);
    EXPECT_EQ(Text("QVSvcUsers"), "1");
    EXPECT_EQ(Text("QVSvcUser1_Username"), "alice");

    // Another writer left a gap (number 3 has no name) and named "bob"
    // twice: numbers after the count, the first of a name wins.
    Put("QVSvcUsers", "4");
    Put("QVSvcUser2_Username", "bob");
    Put("QVSvcUser4_Username", "bob");
    EXPECT_EQ(QVSvcUserNumbers::Find(L"bob"), 2u);
    EXPECT_EQ(QVSvcUserNumbers::Number(L"bob"), 2u);
    EXPECT_EQ(QVSvcUserNumbers::Number(L"carol"), 5u);
    EXPECT_EQ(Text("QVSvcUsers"), "5");
    EXPECT_EQ(Text("QVSvcUser5_Username"), "carol");
    EXPECT_THAT(QVSvcUserNumbers::Names(), ElementsAre(L"alice", L"bob", L"", L"bob", L"carol"));

    // Names are compared exactly; nobody has no number.
    EXPECT_EQ(QVSvcUserNumbers::Find(L"Alice"), 0u);
    EXPECT_EQ(QVSvcUserNumbers::Number(L""), 0u);
    EXPECT_EQ(Text("QVSvcUsers"), "5");
    EXPECT_EQ(QVSvcUserNumbers::UserKey(12), L"QVSvcUser12");
    EXPECT_EQ(QVSvcUserNumbers::UsernameName(12), L"QVSvcUser12_Username");
}

TEST_F(QVSvcUserNumbersTest, ACountThatIsNoNumberCountsAsNone)
{
    for (const char* count : {"", "x", "-1", "99999999999"}) {
        Put("QVSvcUsers", count);
        EXPECT_EQ(QVSvcUserNumbers::Count(), 0u) << count;
    }
    Put("QVSvcUsers", " 2 ");
    EXPECT_EQ(QVSvcUserNumbers::Count(), 2u);
}

TEST_F(QVSvcUserNumbersTest, ThreadsMeetingOneNewNameAllocateOneNumber)
{
    std::vector<unsigned> numbers(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < numbers.size(); ++i)
        threads.emplace_back([&numbers, i] { numbers[i] = QVSvcUserNumbers::Number(L"dave"); });
    for (std::thread& thread : threads)
        thread.join();
    for (unsigned number : numbers)
        EXPECT_EQ(number, 1u);
    EXPECT_EQ(Text("QVSvcUsers"), "1");
}

}  // namespace
