// Unpacking firmware packages made by the test: which member is taken, where
// and under what name it lands, and what is never written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "TransportManager/dll/devices/UnZip.h"
#include "packages_support.h"
#include "shared/StringConversions.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

namespace {

using packages::MakePackage;
using packages::Member;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Bytes that deflate cannot shrink much.
std::vector<uint8_t> Noise(size_t count)
{
    std::vector<uint8_t> bytes(count);
    // A linear congruential step with a fixed seed, so every run makes the same bytes; each byte
    // is bits 16 to 23 of the state.
    uint32_t state = 12345;
    for (uint8_t& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list, not a failure.
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    // Sorted so that ElementsAre checks do not depend on the order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

class UnZipTest : public ::testing::Test {
protected:
    // Each test has a fresh TempFolder, so the "updates" target is made anew and mkdir must return
    // 0.
    UnZipTest() { EXPECT_EQ(mkdir(Target().c_str(), 0700), 0); }

    std::string Target() const { return mFolder.File("updates"); }
    std::wstring Package(const char* name) const { return toWideString(mFolder.File(name)); }
    // Passed as UnZip's last argument in place of the random number, so the prefix becomes the ten
    // digits 0000000042.
    static unsigned long FortyTwo() { return 42; }

    TempFolder mFolder{"unzip"};
};

TEST_F(UnZipTest, TheFirstMemberThatMatchesInAnyCaseLandsUnderARandomPrefix)
{
    const std::vector<uint8_t> image = Noise(20000);
    MakePackage(mFolder.File("fw.zip"), {{"ReadMe.TXT", Bytes("notes")},
                                         {"Firmware/MovraQ2_Image.QLF", image},
                                         {"other/movraq2_image.qlf", Bytes("second")}});
    TraceCapture cap(UTrace::kTraceSimple);
    std::wstring extracted;
    // The match ignores case. The README does not match. The second and third members both match,
    // and the first of them wins.
    EXPECT_TRUE(UnZip(Package("fw.zip"), Target(), L"MOVRAq2_image", extracted, &UnZipTest::FortyTwo));
    // The landed name drops the member's folder part and is lowercased:
    // "Firmware/MovraQ2_Image.QLF" becomes "0000000042_movraq2_image.qlf".
    EXPECT_EQ(extracted, toWideString(Target() + "/0000000042_movraq2_image.qlf"));
    EXPECT_EQ(ReadFile(Target() + "/0000000042_movraq2_image.qlf"), image);
    // Exactly one file landed: neither the README nor the later match was written.
    EXPECT_THAT(FilesIn(Target()), ::testing::ElementsAre("0000000042_movraq2_image.qlf"));
    EXPECT_TRUE(cap.Contains("UnZip " + mFolder.File("fw.zip") + " to " + Target() + " succeeded, unzipped file is " +
                             Target() + "/0000000042_movraq2_image.qlf"));

    // The real prefix: ten random digits.
    EXPECT_TRUE(UnZip(Package("fw.zip"), Target(), L"movraq2_image", extracted));
    // With no source given, the prefix is any ten digits, so only the form of the path is checked.
    EXPECT_TRUE(std::regex_match(toNarrowString(extracted), std::regex(".*/updates/[0-9]{10}_movraq2_image\\.qlf")))
        << toNarrowString(extracted);
    EXPECT_EQ(ReadFile(toNarrowString(extracted)), image);
}

TEST_F(UnZipTest, ANestedPackageIsExtractedFirstAndUnpackedInTurn)
{
    MakePackage(mFolder.File("inner.zip"), {{"q2.qlf", Bytes("the image")}});
    const std::vector<uint8_t> inner = ReadFile(mFolder.File("inner.zip"));
    MakePackage(mFolder.File("outer.zip"), {{"Docs/Inner.QLZ", inner}, {"q2.qlf", Bytes("not this one")}});

    std::wstring extracted;
    // Though q2.qlf matches, the nested .qlz member is taken first. UnZip returns false with
    // extracted naming the nested package, which the caller then unpacks in turn.
    EXPECT_FALSE(UnZip(Package("outer.zip"), Target(), L"q2", extracted, &UnZipTest::FortyTwo));
    EXPECT_EQ(extracted, toWideString(Target() + "/0000000042_inner.qlz"));
    EXPECT_EQ(ReadFile(Target() + "/0000000042_inner.qlz"), inner);

    std::wstring image;
    // The second pass gets its own source, so its prefix is 0000000007.
    EXPECT_TRUE(UnZip(extracted, Target(), L"q2", image, [] { return 7ul; }));
    EXPECT_EQ(image, toWideString(Target() + "/0000000007_q2.qlf"));
    EXPECT_EQ(ReadFile(Target() + "/0000000007_q2.qlf"), Bytes("the image"));
}

TEST_F(UnZipTest, APackageWithoutAQualifyingMemberExtractsNothing)
{
    MakePackage(mFolder.File("fw.zip"), {{"readme.txt", Bytes("a")}, {"q3.qlf", Bytes("b")}});
    TraceCapture cap(UTrace::kTraceSimple);
    std::wstring extracted = L"left over";
    // On failure extracted is reset to empty, dropping its old "left over" text.
    EXPECT_FALSE(UnZip(Package("fw.zip"), Target(), L"q2", extracted, &UnZipTest::FortyTwo));
    EXPECT_EQ(extracted, L"");
    EXPECT_THAT(FilesIn(Target()), ::testing::IsEmpty());
    EXPECT_TRUE(cap.Contains("UnZip " + mFolder.File("fw.zip") + " to " + Target() + " failed."));

    // An empty member text takes the first member.
    EXPECT_TRUE(UnZip(Package("fw.zip"), Target(), L"", extracted, &UnZipTest::FortyTwo));
    EXPECT_EQ(extracted, toWideString(Target() + "/0000000042_readme.txt"));
}

TEST_F(UnZipTest, AMemberNameNeverLeadsOutOfTheTargetFolder)
{
    // "../" is a folder entry and "../../q2.qlf" climbs two levels; only the member's last name
    // part is used, so the file lands inside the target.
    MakePackage(mFolder.File("fw.zip"), {{"../", Bytes("")}, {"../../q2.qlf", Bytes("inside")}});
    std::wstring extracted;
    EXPECT_TRUE(UnZip(Package("fw.zip"), Target(), L"q2", extracted, &UnZipTest::FortyTwo));
    EXPECT_EQ(extracted, toWideString(Target() + "/0000000042_q2.qlf"));
    EXPECT_EQ(ReadFile(Target() + "/0000000042_q2.qlf"), Bytes("inside"));
    // Nothing new appeared beside the target folder.
    EXPECT_THAT(FilesIn(mFolder.Path()), ::testing::ElementsAre("fw.zip", "updates"));

    // A member that names a folder is no file: "q2.zip/" is passed over.
    MakePackage(mFolder.File("dirs.zip"), {{"q2.zip/", Bytes("")}, {"q2.zip/..", Bytes("")}, {"b/q2.qlf", Bytes("x")}});
    // Neither "q2.zip/" nor "q2.zip/.." names a file, so b/q2.qlf is taken, with its folder part
    // dropped.
    EXPECT_TRUE(UnZip(Package("dirs.zip"), Target(), L"q2", extracted, [] { return 8ul; }));
    EXPECT_EQ(extracted, toWideString(Target() + "/0000000008_q2.qlf"));
}

TEST_F(UnZipTest, AFileOrLinkAlreadyAtTheNameIsNeverWrittenThrough)
{
    MakePackage(mFolder.File("fw.zip"), {{"q2.qlf", Bytes("new image")}});
    WriteFile(mFolder.File("victim"), Bytes("keep me"));
    // A link placed at the exact name that prefix 42 will produce, pointing at a file outside the
    // target.
    ASSERT_EQ(symlink(mFolder.File("victim").c_str(), (Target() + "/0000000042_q2.qlf").c_str()), 0);

    TraceCapture cap(UTrace::kTraceError);
    std::wstring extracted;
    // UnZip refuses to open over the existing name and returns false, yet extracted still names
    // the path it tried.
    EXPECT_FALSE(UnZip(Package("fw.zip"), Target(), L"q2", extracted, &UnZipTest::FortyTwo));
    EXPECT_EQ(extracted, toWideString(Target() + "/0000000042_q2.qlf"));
    // The file behind the link keeps its old bytes.
    EXPECT_EQ(ReadFile(mFolder.File("victim")), Bytes("keep me"));
    EXPECT_TRUE(cap.Contains("UnZip fopen failed"));
}

TEST_F(UnZipTest, ADamagedMemberIsNeverTakenForAnImage)
{
    // Text deflates into real deflate blocks; noise is kept in stored ones.
    std::string text;
    // The numbers repeat every thousand lines, so the roughly 60000 bytes of text compress well.
    for (int i = 0; text.size() < 60000; ++i)
        text += "firmware block " + std::to_string(i * 7919 % 1000) + "\n";
    struct Case {
        const char* what;
        std::vector<uint8_t> content;
        bool stored;
        const char* trace;
    };
    const Case cases[] = {
        // The copy stops on the read error while the member still closes
        // cleanly: the close alone must not pass the half image.
        {"deflated text", Bytes(text), false, "UnZip unzReadCurrentFile failed"},
        {"deflated noise", Noise(60000), false, "UnZip unzCloseCurrentFile failed"},
        {"stored", Noise(60000), true, "UnZip unzCloseCurrentFile failed"},
    };
    for (const Case& c : cases) {
        MakePackage(mFolder.File("fw.zip"), {{"q2.qlf", c.content}}, c.stored);
        // Damage the member's data behind its 30-byte header and its name.
        std::vector<uint8_t> package = ReadFile(mFolder.File("fw.zip"));
        // Flips the 100 bytes from offset 336: past the 30-byte local header, the 6-byte name
        // "q2.qlf" and 300 bytes of data.
        for (size_t i = 30 + 6 + 300; i < 30 + 6 + 400; ++i)
            package[i] ^= 0x5A;
        WriteFile(mFolder.File("fw.zip"), package);

        TraceCapture cap(UTrace::kTraceError);
        std::wstring extracted;
        // No source is given here, so the prefix is random; only the result and the trace are
        // checked.
        EXPECT_FALSE(UnZip(Package("fw.zip"), Target(), L"q2", extracted)) << c.what;
        // A damaged copy leaves the tried name in extracted, unlike the no-match case, which
        // empties it.
        EXPECT_FALSE(extracted.empty()) << c.what;
        EXPECT_TRUE(cap.Contains(c.trace)) << c.what;
    }
}

TEST_F(UnZipTest, WhatIsNotAPackageIsRefused)
{
    TraceCapture cap(UTrace::kTraceError);
    std::wstring extracted;
    // An empty path, a file that is not a zip and a missing file all fail; only the second is
    // checked in the trace.
    EXPECT_FALSE(UnZip(L"", Target(), L"q2", extracted));
    WriteFile(mFolder.File("plain.zip"), Bytes("not a zip file at all"));
    EXPECT_FALSE(UnZip(Package("plain.zip"), Target(), L"q2", extracted));
    EXPECT_FALSE(UnZip(Package("missing.zip"), Target(), L"q2", extracted));
    // After the last failure extracted is empty.
    EXPECT_EQ(extracted, L"");
    EXPECT_TRUE(cap.Contains("UnZip unzOpen failed " + mFolder.File("plain.zip")));
}

}  // namespace
