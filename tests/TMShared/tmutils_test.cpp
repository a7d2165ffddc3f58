/*
 * Checks TMUtils against a scratch root made by TempRoot, whose paths the getters' results are
 * compared with. It covers where the shared, product and updates folders land and with which
 * modes, and what happens when a name in the open product folder was taken by a link or by another
 * user's folder. It also checks how a file is opened to everyone without following links, and how
 * capacities become text with a decimal separator that can be swapped. The folder getters create
 * folders as a side effect of being called, so each test builds a fresh root before its first
 * call. The capacity tests install a separator source and reset it afterwards, so no test sees
 * another's separator.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>

#include "TMShared/TMUtils.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

namespace {

// The first call to GetAllUsersSharedPath makes the shared folder with 0700.
// GetMovraPathForAllUsers then makes the product folder inside it with 01777, and asking a second
// time returns the same path.
TEST(TMUtils, TheProductFolderIsMadeInTheAllUsersFolderAndOpenedToEverybody)
{
    TempRoot root;
    std::string shared = root.Path("/home/Shared");
    std::string product = shared + "/Movra Dashboard";
    EXPECT_EQ(TMUtils::GetAllUsersSharedPath(), shared);
    EXPECT_EQ(ModeOf(shared), 0700);

    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), product);
    EXPECT_EQ(ModeOf(product), 01777) << "sticky: nobody removes another's files";
    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), product);
}

// A product folder at 0750 that holds an updates folder at 0700 is returned as it is. Neither
// getter widens an existing mode to 01777.
TEST(TMUtils, AFolderThatWasAlreadyThereKeepsItsPermissions)
{
    TempRoot root;
    std::string product = root.Path("/home/Shared/Movra Dashboard");
    std::filesystem::create_directories(product);
    chmod(product.c_str(), 0750);
    mkdir((product + "/updates").c_str(), 0700);
    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), product);
    EXPECT_EQ(TMUtils::GetDeviceUpgradePathForAllUsers(), product + "/updates");
    EXPECT_EQ(ModeOf(product), 0750);
    EXPECT_EQ(ModeOf(product + "/updates"), 0700);
}

// Before the product folder exists, the updates getter still returns the path but creates nothing.
// Only after GetMovraPathForAllUsers has made the product folder does a second call create
// updates, with mode 01777.
TEST(TMUtils, TheUpdatesFolderIsMadeOnlyInsideAnExistingProductFolder)
{
    TempRoot root;
    std::string product = root.Path("/home/Shared/Movra Dashboard");
    EXPECT_EQ(TMUtils::GetDeviceUpgradePathForAllUsers(), product + "/updates");
    EXPECT_EQ(ModeOf(product), -1) << "the product folder is not made here";
    EXPECT_EQ(ModeOf(product + "/updates"), -1);

    TMUtils::GetMovraPathForAllUsers();
    EXPECT_EQ(TMUtils::GetDeviceUpgradePathForAllUsers(), product + "/updates");
    EXPECT_EQ(ModeOf(product + "/updates"), 01777);
}

// The product folder is open to every user: what another user put under the
// name of a folder the service uses there is left alone, and the service uses
// a folder of its own, for it alone, in its place.
TEST(TMUtils, ANameOthersTookIsLeftAloneAndTheServicesOwnFolderIsUsed)
{
    // Planting a folder owned by uid 65534 needs chown on another user's behalf, which only root
    // may do, so the test is skipped for any other user.
    if (geteuid() != 0)
        GTEST_SKIP() << "a folder of another user needs root";
    struct Case {
        const char* what;
        std::function<void(const TempRoot&, const std::string& name, const std::string& target)> plant;
        // An empty value means the product folder itself was the refused name, as the scoped trace
        // shows.
        std::string refused;  // relative to the product folder
    };
    auto link = [](const TempRoot&, const std::string& name, const std::string& target) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    };
    auto foreignFolder = [](const TempRoot&, const std::string& name, const std::string&) {
        ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
        ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    };
    // The all-users folder open to everybody (as some systems have it), and
    // the product folder a link there: every folder below it is replaced.
    auto productLink = [](const TempRoot& root, const std::string&, const std::string& target) {
        const std::string product = root.Path("/home/Shared/Movra Dashboard");
        std::filesystem::remove_all(product);
        // The shared folder gets mode 01777 before the product folder is replaced by a link to
        // target. That is the open all-users folder the comment above describes.
        ASSERT_EQ(chmod(root.Path("/home/Shared").c_str(), 01777), 0);
        ASSERT_EQ(symlink(target.c_str(), product.c_str()), 0);
    };
    const Case cases[] = {
        {"a link", link, "/updates"},
        {"another user's folder", foreignFolder, "/updates"},
        {"a link", productLink, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + std::string(" at ") + (c.refused.empty() ? "the product folder" : c.refused));
        TempRoot root;
        TraceCapture capture(UTrace::kTraceError);
        const std::string product = TMUtils::GetMovraPathForAllUsers();
        const std::string target = root.Path("/target");
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        // Each planter receives the updates path inside the product folder and the empty target.
        // productLink ignores the name and swaps out the product folder instead.
        c.plant(root, product + "/updates", target);

        // In all three cases the updates getter falls back to this folder under the root, made
        // with 0700, and never writes into target.
        const std::string own = root.Path("/var/lib/qvservice/updates");
        EXPECT_EQ(TMUtils::GetDeviceUpgradePathForAllUsers(), own);
        EXPECT_EQ(ModeOf(own), 0700) << "the service's own, never opened to others";
        EXPECT_TRUE(std::filesystem::is_empty(target)) << "nothing is made through the link";
        // The expected error text is assembled from the case: the refused path, its kind taken
        // from c.what, and the fallback folder that is used instead.
        EXPECT_TRUE(capture.Contains(" Error - TMUtils::UseSharedFolder - " + product + c.refused + " is " + c.what +
                                     ", not a folder of the service's own: it is left alone and " + own +
                                     " is used"));
        // Left as it was.
        struct stat info{};
        // lstat is used so that a link is examined itself rather than its target. Both link cases
        // must still be links afterwards, and the foreign folder must still not be one.
        ASSERT_EQ(lstat((product + c.refused).c_str(), &info), 0);
        EXPECT_EQ(S_ISLNK(info.st_mode), std::string(c.what) == "a link");
    }
}

// A plain file at /home makes the shared-folder lookup fail. Both getters then fall back to the
// root of the view, and the failure is traced with its error number.
TEST(TMUtils, WithoutAUsersFolderThePathsLandInTheRootOfTheView)
{
    TempRoot root;
    TraceCapture capture(UTrace::kTraceError);
    std::ofstream(root.Path("/home")) << "not a folder";
    EXPECT_EQ(TMUtils::GetAllUsersSharedPath(), root.Folder());
    EXPECT_EQ(TMUtils::GetMovraPathForAllUsers(), root.Path("/Movra Dashboard"));
    EXPECT_TRUE(capture.Contains("Utils::GetAllUsersSharedPath() - (FSFindFolder) Failed to get the application data "
                                 "folder path (error 20).  Defaulting to /"));
}

// A plain file at 0600 is set to 0666 and the call returns 0. A link returns -1 and its 0600
// target stays unchanged. A missing path also returns -1.
TEST(TMUtils, SetFileAccessToEveryone)
{
    TempRoot root;
    std::string file = root.Path("/index.xml");
    std::ofstream(file) << "x";
    chmod(file.c_str(), 0600);
    EXPECT_EQ(TMUtils::SetFileAccessToEveryone(file), 0);
    EXPECT_EQ(ModeOf(file), 0666);

    std::string target = root.Path("/secret");
    std::ofstream(target) << "x";
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), root.Path("/link").c_str()), 0);
    EXPECT_EQ(TMUtils::SetFileAccessToEveryone(root.Path("/link")), -1);
    EXPECT_EQ(ModeOf(target), 0600) << "a link is never followed";
    EXPECT_EQ(TMUtils::SetFileAccessToEveryone(root.Path("/missing")), -1);
}

// --- Capacity texts -------------------------------------------------------------

// The separator of each test is fixed; the default one comes back after it.
class CapacityTextTest : public ::testing::Test {
protected:
    void SetUp() override { UseSeparator("."); }
    void TearDown() override { TMUtils::SetDecimalSeparatorSource({}); }
    static void UseSeparator(const std::string& separator)
    {
        // The lambda captures separator by value, so the source stays valid after the argument is
        // gone.
        TMUtils::SetDecimalSeparatorSource([separator] { return separator; });
    }
};

TEST_F(CapacityTextTest, TextsOfCapacities)
{
    struct Case {
        uint64_t bytes;
        uint32_t decimals;
        bool decimalBase;
        ECapacityRoundOff unit;
        const char* text;
    };
    // Worked example for decimal base: 1500301910016 exceeds 10^12, so the unit is TB.
    // 1.500301910016 cut to two decimals gives 1.50. 2000398934016 gives "2 TB" because a fraction
    // cut down to all zeros is left out entirely, while 1.50 keeps its zero.
    const uint64_t kTB = 1000000000000;
    const Case cases[] = {
        {1500301910016, 2, true, kCapacityRoundOffAuto, "1.50 TB"},
        {500107862016, 0, true, kCapacityRoundOffAuto, "500 GB"},
        {2000398934016, 2, true, kCapacityRoundOffAuto, "2 TB"},
        // Units are chosen by exceeding them.
        {kTB, 0, true, kCapacityRoundOffAuto, "1000 GB"},
        {kTB, 2, true, kCapacityRoundOffAuto, "1000 GB"},
        {999, 2, true, kCapacityRoundOffAuto, "999 B"},
        {1000, 2, true, kCapacityRoundOffAuto, "1000 B"},
        {0, 2, true, kCapacityRoundOffAuto, "0 B"},
        // Decimals are cut, leading zeros kept.
        {1999000000, 2, true, kCapacityRoundOffAuto, "1.99 GB"},
        {1050000000, 2, true, kCapacityRoundOffAuto, "1.05 GB"},
        {1250000, 1, true, kCapacityRoundOffAuto, "1.2 MB"},
        {UINT64_MAX, 2, true, kCapacityRoundOffAuto, "18.44 XB"},
        {5 * kTB, 0, true, kCapacityRoundOffGB, "5000 GB"},
        {1500000, 3, true, kCapacityRoundOffKB, "1500 KB"},
        // Binary: units of 1024, the fraction rounded with a carry.
        {1536, 1, false, kCapacityRoundOffAuto, "1.5 KB"},
        {1023, 0, false, kCapacityRoundOffAuto, "1023 B"},
        {1365, 2, false, kCapacityRoundOffAuto, "1.33 KB"},
        {1792, 0, false, kCapacityRoundOffAuto, "2 KB"},
        {1536, 0, false, kCapacityRoundOffAuto, "1 KB"},
        {uint64_t(3) << 30, 1, false, kCapacityRoundOffMB, "3072 MB"},
        {UINT64_MAX, 2, false, kCapacityRoundOffAuto, "15.99 XB"},
        {UINT64_MAX, 25, false, kCapacityRoundOffAuto, "15.9999999999999999991 XB"},
    };
    // In binary the fraction is rounded. 1792 is 1.75 KB, and with no decimals it carries to "2
    // KB". 1536 is exactly 1.5 KB and stays "1 KB", because a half does not round up.
    for (const Case& c : cases)
        EXPECT_EQ(TMUtils::CapacityToString(c.bytes, c.decimals, c.decimalBase, c.unit), c.text)
            << c.bytes << " " << c.decimals << (c.decimalBase ? " decimal" : " binary");
}

TEST_F(CapacityTextTest, TheDecimalSeparatorComesFromTheLocale)
{
    UseSeparator(",");
    EXPECT_EQ(TMUtils::CapacityToString(1500301910016, 2, true), "1,50 TB");
    EXPECT_EQ(TMUtils::CapacityToString(500107862016, 0, true), "500 GB");
    // A separator of more than one byte goes in whole; only its first
    // character counts.
    UseSeparator("\u066B\u066C");
    EXPECT_EQ(TMUtils::CapacityToString(1536, 1, false), "1\u066B5 KB");
    // A source that yields an empty string falls back to the point.
    UseSeparator("");
    EXPECT_EQ(TMUtils::CapacityToString(1536, 1, false), "1.5 KB");
}

// RoundNumber keeps the first `digits` digits of value and rounds up only when the dropped digits
// exceed half. For example, 196 kept to 1 digit drops 96, which is over half, giving 2. 995 kept
// to 2 drops exactly half and stays 99. When rounding up overflows the kept width (996 to 2
// digits, 6 to 0 digits), the result is 0 and carry is set. A value with fewer digits than asked
// for, such as 123 kept to 5, comes back unchanged.
TEST(TMUtils, RoundNumberDropsDigitsFromTheRight)
{
    struct Case {
        uint64_t value;
        uint32_t digits;
        uint64_t result;
        bool carry;
    };
    const Case cases[] = {
        {996, 2, 0, true}, {995, 2, 99, false}, {196, 1, 2, false}, {5, 1, 5, false},  {0, 0, 0, false},
        {96, 1, 0, true},  {6, 0, 0, true},     {5, 0, 0, false},   {75, 0, 0, true},  {123, 5, 123, false},
    };
    for (const Case& c : cases) {
        // carry starts as the opposite of the expected value, so a function that never writes it
        // fails the second check.
        bool carry = !c.carry;
        EXPECT_EQ(TMUtils::RoundNumber(c.value, c.digits, carry), c.result) << c.value << " to " << c.digits;
        EXPECT_EQ(carry, c.carry) << c.value << " to " << c.digits;
    }
}

TEST(TMUtils, NumOfDigitsInNumber)
{
    EXPECT_EQ(TMUtils::NumOfDigitsInNumber(0), 1u);
    EXPECT_EQ(TMUtils::NumOfDigitsInNumber(9), 1u);
    EXPECT_EQ(TMUtils::NumOfDigitsInNumber(10), 2u);
    EXPECT_EQ(TMUtils::NumOfDigitsInNumber(UINT64_MAX), 20u);
}

}  // namespace
