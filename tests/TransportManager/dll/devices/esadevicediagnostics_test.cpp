// The diagnostics archive of a unit: the files of the unit's catalog (or its
// single file), the locked diagnostics and the host's logs, fetched from a
// simulated unit and read back by an independent zip reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TransportManager/dll/devices/ClientFiles.h"
#include "TransportManager/dll/protocol/ESASCSISession.h"
#include "device_support.h"
#include "shared/StringConversions.h"
#include "sim/SimulatedUnit.h"
#include "tests/common/DiagnosticsArchives.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TempRoot.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

namespace {

namespace fs = std::filesystem;
using devicetest::FakeBlockLUN;
using devicetest::FakeDevice;
using devicetest::FakeTiming;
using devicetest::LUNLog;
using devicetest::SerialOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// kDiagnostics and kLockedDiagnostics are the two system-operation codes that Transfers() filters
// on. kCatalogIndex is the extra byte sent when the catalog or the locked diagnostics is requested
// rather than a numbered file, as the expected transfer lists show.
constexpr uint8_t kDiagnostics = 0x04;
constexpr uint8_t kLockedDiagnostics = 0x07;
constexpr uint8_t kCatalogIndex = 255;
// On product 2 this extended-feature bit selects the catalog method. Features 0x6, which leave it
// clear, fall back to the single file.
constexpr uint32_t kCatalogFeature = 0x1;

// Copies each char as one byte, with no terminator, so sizes match the text's length exactly.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A unit, a device of the product over a session to it, and the host's
// logs as the test sets them.
class Diagnostics {
public:
    // The defaults, product 2 with the catalog feature, are what the catalog tests rely on.
    // Members are built in declaration order, so mUnit, mLog and mTiming exist before mDevice and
    // can be used in this body.
    explicit Diagnostics(int product = 2, uint32_t extendedFeatures = kCatalogFeature)
        : mDevice(SerialOf(product))
    {
        // Timing and the cached update are set before InitializeDevice so the device sees them
        // when it starts.
        mDevice.SetTiming(mTiming.Timing());
        TM::ESAUpdate update;
        update.mExtFtr = extendedFeatures;
        mDevice.SetCachedUpdate(update);
        // The session wraps the simulated unit's pass-through, so every command the device sends
        // is recorded by mUnit.
        auto session = std::make_unique<ESASCSISession>(L"/dev/sg7", mUnit.MakePassThrough());
        EXPECT_TRUE(mDevice.InitializeDevice({new FakeBlockLUN(L"dx0000000200001_001", 1, 0, &mLog, std::move(session))}));
        // Drops the commands sent during initialization, so Transfers() and Commands() see only
        // what Upload sends.
        mUnit.ClearCommands();
    }

    // Runs the diagnostics-upload command (29) with an archive in the folder.
    TWXError Upload(const std::string& path)
    {
        // Builds command 29 with the archive path as its only parameter. Stdout is captured around
        // processCommand and the captured text discarded, keeping device output out of the test
        // log.
        TMCmd cmd("<TMCmd><CmdID>29</CmdID><Params><Path>" + path + "</Path></Params></TMCmd>");
        std::string reply;
        ::testing::internal::CaptureStdout();
        // The reply text is not checked; only the returned code matters to the tests.
        const TWXError result = mDevice.processCommand(cmd, reply);
        ::testing::internal::GetCapturedStdout();
        return result;
    }

    // The diagnostics requests that started a transfer: operation and extra byte.
    std::vector<std::pair<int, int>> Transfers()
    {
        std::vector<std::pair<int, int>> transfers;
        // Only the first command of each transfer is kept, in the order sent. A file that takes
        // several commands still appears once.
        for (const sim::RecordedCommand& command : mUnit.Commands())
            if (command.IsSystemOperation() && command.IsFirst() &&
                (command.Operation() == kDiagnostics || command.Operation() == kLockedDiagnostics))
                transfers.emplace_back(command.Operation(), command.Extra());
        return transfers;
    }

    // mDevice is declared last, so it is destroyed first, while the unit, log and timing it uses
    // are still alive.
    sim::SimulatedUnit mUnit;
    LUNLog mLog;
    FakeTiming mTiming;
    FakeDevice mDevice;
};

class DeviceDiagnosticsTest : public ::testing::Test {
protected:
    // The first text becomes system.log and the second ioreg.txt in every archive, as the first
    // test shows.
    DeviceDiagnosticsTest() { mHost->Set("", "journal lines\n", "2:0:0:0\n    vendor: MOVRA\n"); }

    // Every case reuses this path, so each Upload in a loop overwrites the previous archive.
    std::string Archive() const { return mFolder.File("diags.zip"); }

    // mRoot.Path maps absolute paths such as /etc under it, which lets the catalog-name test check
    // for escapes without touching the real system.
    TempRoot mRoot;
    TempFolder mFolder{"archives"};
    StandInHostLogs mHost;
};

TEST_F(DeviceDiagnosticsTest, TheCatalogsFilesTheLockedDiagnosticsAndTheHostLogsMakeTheArchive)
{
    Diagnostics unit;
    {
        auto model = unit.mUnit.Lock();
        // b.log's 70000 bytes still count as one transfer in Transfers(), since only a transfer's
        // first command is kept.
        model->mDiagnosticFiles = {{5, "a.log", Bytes("file five")}, {12, "b.log", Bytes(std::string(70000, 'b'))}};
        // The line "x" has no '=' and is ignored: the upload succeeds and only indexes 5 and 12
        // are requested.
        model->mCatalog = "5=a.log\nx\n12=b.log\n";
        model->mLockedDiagnostics = Bytes("locked");
    }
    TraceCapture trace(UTrace::kTraceSimple);
    ASSERT_TRUE(unit.Upload(Archive()).IsSuccess());

    // The order is the catalog, then the files in catalog order, then the locked diagnostics last.
    EXPECT_THAT(unit.Transfers(), ElementsAre(std::make_pair(kDiagnostics, kCatalogIndex), std::make_pair(kDiagnostics, 5),
                                              std::make_pair(kDiagnostics, 12),
                                              std::make_pair(kLockedDiagnostics, kCatalogIndex)));
    // The files travel under the catalog's transaction id.
    const auto catalogRead = unit.mUnit.Commands(sim::Match::SystemOperation(kDiagnostics));
    // Every kDiagnostics command, the catalog read included, is expected to carry the catalog's
    // transaction id.
    for (const sim::RecordedCommand& command : catalogRead)
        EXPECT_EQ(command.TransactionId(), catalogRead.front().TransactionId());

    const ZipListing zip = ReadZip(Archive());
    ASSERT_TRUE(zip.read);
    // The catalog files come first, then the locked diagnostics under vxLockedDiags.txt, then the
    // two host logs.
    ASSERT_THAT(zip.Names(), ElementsAre("a.log", "b.log", "vxLockedDiags.txt", "system.log", "ioreg.txt"));
    for (const ZipEntry& entry : zip.entries)
        EXPECT_EQ(entry.method, 8) << entry.name;
    EXPECT_EQ(zip.entries[0].content, "file five");
    EXPECT_EQ(zip.entries[1].content, std::string(70000, 'b'));
    EXPECT_EQ(zip.entries[2].content, "locked");
    EXPECT_EQ(zip.entries[3].content, "journal lines\n");
    EXPECT_EQ(zip.entries[4].content, "2:0:0:0\n    vendor: MOVRA\n");
    // No temporary file of the call may remain once the archive is written.
    EXPECT_THAT(TempLeftovers(), IsEmpty());

    // The locked diagnostics are traced with the same "Uploading diag file" prefix but with no
    // index.
    EXPECT_THAT(trace.MessagesStartingWith("ESADevice::upload"),
                ElementsAre("ESADevice::uploadDiagnosticsFiles() - Uploading multiple device diag files.",
                            "ESADevice::uploadMultiFileDiagnostics() - Uploading diagnostics catalog",
                            "ESADevice::uploadMultiFileDiagnostics() - Uploading diag file 5 - a.log",
                            "ESADevice::uploadMultiFileDiagnostics() - Uploading diag file 12 - b.log",
                            "ESADevice::uploadMultiFileDiagnostics() - Uploading diag file vxLockedDiags.txt"));
}

TEST_F(DeviceDiagnosticsTest, WhichMethodRunsDependsOnTheModelAndTheCatalogFeature)
{
    struct Case {
        const char* what;
        int product;
        uint32_t features;
        bool catalog;
    };
    // Only product 2 with the catalog bit takes the catalog path. Products 7, 9, 12 and 32 use the
    // single file even when the bit is set.
    const Case cases[] = {
        {"catalog feature", 2, kCatalogFeature, true},
        {"other features only", 2, 0x6, false},
        {"first small model", 7, kCatalogFeature, false},
        {"second small model", 9, kCatalogFeature, false},
        {"third small model", 12, kCatalogFeature | 0x2, false},
        {"fourth small model", 32, kCatalogFeature, false},
    };
    for (const Case& c : cases) {
        Diagnostics unit(c.product, c.features);
        // Each Lock() is released at the end of its full expression, so the two calls do not hold
        // the model at once.
        unit.mUnit.Lock()->mDiagnosticFiles = {{1, "one.log", Bytes("1")}};
        unit.mUnit.Lock()->mLegacyDiagnostics = Bytes("single file");
        TraceCapture trace(UTrace::kTraceSimple);
        ASSERT_TRUE(unit.Upload(Archive()).IsSuccess()) << c.what;
        const ZipListing zip = ReadZip(Archive());
        ASSERT_TRUE(zip.read) << c.what;
        if (c.catalog) {
            EXPECT_EQ(zip.Names().front(), "one.log") << c.what;
            EXPECT_TRUE(trace.Contains("Uploading multiple device diag files.")) << c.what;
        } else {
            const std::string legacy = "MovraDiag_" + toNarrowString(SerialOf(c.product)) + ".log";
            EXPECT_THAT(zip.Names(), ElementsAre(legacy, "system.log", "ioreg.txt")) << c.what;
            // rfind at position 0 checks that the entry starts with the single file, allowing the
            // locked diagnostics appended after it.
            EXPECT_EQ(zip.entries[0].content.rfind("single file", 0), 0u) << c.what;
            EXPECT_TRUE(trace.Contains("ESADevice::uploadDiagnosticsFiles() - Uploading legacy (monolithic) diag file."))
                << c.what;
        }
    }
}

TEST_F(DeviceDiagnosticsTest, AMalformedCatalogFallsBackToTheSingleFile)
{
    Diagnostics unit;
    {
        auto model = unit.mUnit.Lock();
        // The test expects this entry to be reported as a catalog format error, unlike the ignored
        // "x" line of the first test.
        model->mCatalog = "123=a.log\n";
        model->mLegacyDiagnostics = Bytes("single file");
        model->mLockedDiagnostics = Bytes("+locked");
    }
    TraceCapture trace(UTrace::kTraceError);
    ASSERT_TRUE(unit.Upload(Archive()).IsSuccess());
    const ZipListing zip = ReadZip(Archive());
    ASSERT_TRUE(zip.read);
    ASSERT_THAT(zip.Names(), ElementsAre("MovraDiag_DX0000000200001.log", "system.log", "ioreg.txt"));
    // On the fallback, the locked diagnostics are appended to the single file rather than stored
    // as vxLockedDiags.txt.
    EXPECT_EQ(zip.entries[0].content, "single file+locked");
    EXPECT_THAT(trace.Messages(), ::testing::IsSupersetOf({"ESADevice::uploadMultiFileDiagnostics() - Error in "
                                                           "catalog format.",
                                                           "123=a.log"}));
    // After the catalog read, the single file is requested with extra byte 0.
    EXPECT_EQ(unit.Transfers().at(1), std::make_pair(int{kDiagnostics}, 0));
}

TEST_F(DeviceDiagnosticsTest, ACatalogThatCannotBeReadAnswersOneWithoutAnArchive)
{
    {
        Diagnostics unit;
        // A catalog of three bytes is reported as unreadable: the result is code 1 and nothing
        // beyond the catalog request is sent.
        unit.mUnit.Lock()->mCatalog = "5=a";
        TraceCapture trace(UTrace::kTraceError);
        EXPECT_EQ(unit.Upload(Archive()).GetCode(), 1u) << "three bytes";
        EXPECT_TRUE(trace.Contains("ESADevice::uploadMultiFileDiagnostics() - Error getting diagnostics catalog."));
        EXPECT_THAT(unit.Transfers(), ElementsAre(std::make_pair(kDiagnostics, kCatalogIndex)));
    }
    {
        Diagnostics unit;
        unit.mUnit.Lock()->mCatalog = "5=a.log\n";
        // Every diagnostics request is refused, the catalog read included.
        unit.mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kDiagnostics)));
        EXPECT_EQ(unit.Upload(Archive()).GetCode(), 1u) << "refused";
    }
    {
        LUNLog log;
        FakeDevice device;
        // The lambda is invoked at once to build the update inline.
        device.SetCachedUpdate([] {
            TM::ESAUpdate update;
            update.mExtFtr = kCatalogFeature;
            return update;
        }());
        // This LUN has no session, so the method fails before any request and logs "No session
        // found".
        ASSERT_TRUE(device.InitializeDevice({new FakeBlockLUN(L"dx0000000200001_001", 1, 0, &log)}));
        TraceCapture trace(UTrace::kTraceError);
        EXPECT_EQ(device.uploadDiagnosticsFiles(toWideString(Archive())).GetCode(), 1u) << "no session";
        EXPECT_TRUE(trace.Contains("ESADevice::uploadMultiFileDiagnostics() - No session found"));
    }
    // None of the three failures may create the archive path.
    EXPECT_FALSE(fs::exists(Archive()));
}

// A file of the catalog that fails is left out of the archive; the command
// fails with the locked diagnostics, and then leaves nothing at the path: a
// file that was there stays as it was, and no temporary file is left beside it.
TEST_F(DeviceDiagnosticsTest, AFailedFileIsLeftOutAndAFailedCommandLeavesNoArchive)
{
    for (const bool lockedFails : {false, true}) {
        SCOPED_TRACE(lockedFails ? "the locked diagnostics fail" : "the first file fails");
        Diagnostics unit;
        {
            auto model = unit.mUnit.Lock();
            model->mDiagnosticFiles = {{5, "a.log", Bytes("five")}, {12, "b.log", Bytes("twelve")}};
            model->mLockedDiagnostics = Bytes("locked");
        }
        // The catalog read passes; the first file fails, and the locked
        // diagnostics when asked.
        unit.mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kDiagnostics)).Skip(1));
        if (lockedFails)
            unit.mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kLockedDiagnostics)));
        // The older archive shows whether a failed command leaves the path untouched and whether a
        // successful one replaces it.
        WriteFile(Archive(), Bytes("an older archive"));
        const TWXError result = unit.Upload(Archive());
        EXPECT_THAT(TempLeftovers(), IsEmpty());
        // The folder must hold only diags.zip, with no temporary file beside it.
        EXPECT_THAT(NamesInFolder(mFolder.Path()), ElementsAre("diags.zip"));
        if (lockedFails) {
            EXPECT_EQ(result.GetCode(), 1u) << "the locked diagnostics' code";
            EXPECT_EQ(ReadFile(Archive()), Bytes("an older archive"));
            // A failed command has no archive to read, so the zip checks are skipped.
            continue;
        }
        EXPECT_TRUE(result.IsSuccess());
        const ZipListing zip = ReadZip(Archive());
        ASSERT_TRUE(zip.read);
        ASSERT_THAT(zip.Names(), ElementsAre("b.log", "vxLockedDiags.txt", "system.log", "ioreg.txt"));
        EXPECT_EQ(zip.entries[0].content, "twelve");
    }
}

TEST_F(DeviceDiagnosticsTest, TheSingleFileMethodAnswersZeroEvenWhenTheUnitFails)
{
    // Product 9 uses the single-file method.
    Diagnostics unit(9);
    unit.mUnit.AddFault(sim::Fault::CheckCondition(sim::Match::SystemOperation(kDiagnostics)));
    TraceCapture trace(UTrace::kTraceError);
    // The unit's failure is traced but the call still answers 0.
    EXPECT_EQ(unit.Upload(Archive()).GetCode(), 0u);
    EXPECT_TRUE(trace.Contains("ESADevice::uploadLegacyDiagnosticsFile - upload diags failed."));
    const ZipListing zip = ReadZip(Archive());
    ASSERT_TRUE(zip.read);
    // With the single file refused, the archive holds only the host logs.
    EXPECT_THAT(zip.Names(), ElementsAre("system.log", "ioreg.txt"));
    EXPECT_THAT(TempLeftovers(), IsEmpty());
}

// Names from the unit's catalog only ever name a file in the call's own
// temporary folder: their last path component, and never "", "." or "..".
TEST_F(DeviceDiagnosticsTest, HostileCatalogNamesStayInsideThePrivateFolder)
{
    Diagnostics unit;
    {
        auto model = unit.mUnit.Lock();
        // The unit serves content by index, so the names used come only from the catalog.
        model->mDiagnosticFiles = {{1, "", Bytes("up")},        {2, "", Bytes("dot")},
                                   {3, "", Bytes("absolute")},  {4, "", Bytes("dotdot")},
                                   {6, "", Bytes("empty")},     {7, "", Bytes("slash")},
                                   {8, "", Bytes("wide index")}};
        // Entries 1 and 3 keep their last component, evil.log and passwd. The entries ".", "..",
        // "", "logs/" and index 300, which does not fit the one-byte extra, make the five skips,
        // and none of them is requested.
        model->mCatalog = "1=../../etc/evil.log\n2=.\n3=/etc/passwd\n4=..\n6=\n7=logs/\n300=big.log\n";
    }
    // Creating /etc under the root means a write that escaped the private folder would succeed and
    // be caught by the checks below.
    fs::create_directories(mRoot.Path("/etc"));
    TraceCapture trace(UTrace::kTraceError);
    ASSERT_TRUE(unit.Upload(Archive()).IsSuccess());

    const ZipListing zip = ReadZip(Archive());
    ASSERT_TRUE(zip.read);
    ASSERT_THAT(zip.Names(), ElementsAre("evil.log", "passwd", "vxLockedDiags.txt", "system.log", "ioreg.txt"));
    EXPECT_EQ(zip.entries[0].content, "up");
    EXPECT_EQ(zip.entries[1].content, "absolute");
    // Skipped entries send no request; only indexes 1 and 3 are fetched.
    EXPECT_THAT(unit.Transfers(), ElementsAre(std::make_pair(kDiagnostics, kCatalogIndex), std::make_pair(kDiagnostics, 1),
                                              std::make_pair(kDiagnostics, 3),
                                              std::make_pair(kLockedDiagnostics, kCatalogIndex)));
    EXPECT_EQ(trace.Count("Skipped diag file"), 5u);
    EXPECT_FALSE(fs::exists(mRoot.Path("/etc/evil.log")));
    EXPECT_FALSE(fs::exists(mRoot.Path("/etc/passwd")));
    EXPECT_THAT(TempLeftovers(), IsEmpty());
}

// Two units' diagnostics at once use the same file names; neither sees the
// other's files.
TEST_F(DeviceDiagnosticsTest, TwoUnitsAtOnceKeepTheirFilesApart)
{
    Diagnostics first;
    Diagnostics second;
    // The 200000-byte content makes each transfer long, widening the time the two uploads overlap.
    const std::string big(200000, 'x');
    first.mUnit.Lock()->mDiagnosticFiles = {{1, "unit.log", Bytes("first " + big)}};
    second.mUnit.Lock()->mDiagnosticFiles = {{1, "unit.log", Bytes("second " + big)}};
    first.mUnit.Lock()->mLockedDiagnostics = Bytes("first locked");
    second.mUnit.Lock()->mLockedDiagnostics = Bytes("second locked");

    ::testing::internal::CaptureStdout();
    // The thread writes only results[1], and it is read after join.
    TWXError results[2];
    // This calls uploadDiagnosticsFiles directly, bypassing command 29, so both uploads run on
    // their own devices without the XML path.
    std::thread other([&] { results[1] = second.mDevice.uploadDiagnosticsFiles(toWideString(mFolder.File("2.zip"))); });
    results[0] = first.mDevice.uploadDiagnosticsFiles(toWideString(mFolder.File("1.zip")));
    other.join();
    ::testing::internal::GetCapturedStdout();

    const char* names[] = {"first", "second"};
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(results[i].IsSuccess());
        const ZipListing zip = ReadZip(mFolder.File(std::to_string(i + 1) + ".zip"));
        ASSERT_TRUE(zip.read);
        ASSERT_NE(zip.Find("unit.log"), nullptr);
        EXPECT_EQ(zip.Find("unit.log")->content, std::string(names[i]) + " " + big);
        ASSERT_NE(zip.Find("vxLockedDiags.txt"), nullptr);
        EXPECT_EQ(zip.Find("vxLockedDiags.txt")->content, std::string(names[i]) + " locked");
    }
}

// A client of another user, as the router names it: the archive is made
// only where that user may write and is that user's; a folder or file of
// root's answers 1, stays as it was, and nothing is fetched for it beyond
// the catalog. Both methods: with a catalog and the single file.
TEST_F(DeviceDiagnosticsTest, AnotherUsersClientGetsAnArchiveOnlyWhereThatUserMayWrite)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "taking another user's rights needs root";
    constexpr uid_t kOtherUser = 65534;
    // The folder stays root's. The other user is expected to be unable to create diags.zip in it,
    // yet able to reach "own" inside it.
    ASSERT_TRUE(OpenFolderToEveryone(mFolder.Path()));
    const std::string own = mFolder.File("own");
    // "own" is mode 0755 and handed to the other user: the one place that user may write.
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), kOtherUser, kOtherUser), 0);
    const std::string secret = mFolder.File("secret");
    WriteFile(secret, Bytes("root only"));
    // The secret file is root's and 0600, so that user may neither read nor replace it.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);

    for (int product : {2, 9}) {
        SCOPED_TRACE(product);
        Diagnostics unit(product);
        unit.mUnit.Lock()->mDiagnosticFiles = {{5, "a.log", Bytes("five")}};
        // While the scope lives, uploads are made for the client with this user id.
        ClientFiles::Scope client([] { return kOtherUser; });
        TraceCapture trace(UTrace::kTraceError);
        EXPECT_EQ(unit.Upload(mFolder.File("diags.zip")).GetCode(), 1u);
        EXPECT_EQ(unit.Upload(secret).GetCode(), 1u);
        EXPECT_FALSE(fs::exists(mFolder.File("diags.zip")));
        EXPECT_EQ(ReadFile(secret), Bytes("root only"));
        EXPECT_EQ(ModeOf(secret), 0600);
        EXPECT_TRUE(trace.Contains("cannot create the archive"));
        // The single-file method checks the destination before fetching anything. The catalog
        // method reads the catalog once on each of the two refused calls, giving two catalog
        // transfers and no file.
        if (product == 9) {
            EXPECT_THAT(unit.Transfers(), IsEmpty());
        } else {
            EXPECT_THAT(unit.Transfers(), ElementsAre(std::make_pair(kDiagnostics, kCatalogIndex),
                                                      std::make_pair(kDiagnostics, kCatalogIndex)));
        }

        // Each product gets its own name, so the second pass cannot find the first pass's archive.
        const std::string archive = own + "/diags" + std::to_string(product) + ".zip";
        EXPECT_EQ(unit.Upload(archive).GetCode(), 0u);
        EXPECT_TRUE(ReadZip(archive).read);
        struct stat info{};
        // lstat reports the owner of the path itself without following a link.
        ASSERT_EQ(lstat(archive.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, kOtherUser);
    }
}

}  // namespace
