// FTP downloads from an anonymous python peer: the file lands in place whole
// or not at all, never through a link, and never as a stale or partial file.
#include "shared/FtpProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/common/TransferPeers.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"

using ::testing::ElementsAre;

namespace {

// Copies the characters of a string into bytes, for comparison with ReadFile.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class FtpProcessTest : public ::testing::Test {
protected:
    // The served folder holds a small index, an empty file, and two copies of a 100000-byte
    // pattern. The byte values i*31 wrap modulo 256. The peer is started with cut.bin under --cut,
    // and the cases below expect that file to arrive only in part.
    void SetUp() override
    {
        WriteFile(mServed.File("index.xml"), Bytes("<index><Series1/></index>"));
        WriteFile(mServed.File("empty.xml"), {});
        std::vector<uint8_t> big(100000);
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<uint8_t>(i * 31);
        WriteFile(mServed.File("cut.bin"), big);
        WriteFile(mServed.File("big.bin"), big);
        mPeer = std::make_unique<PeerProcess>(
            PeerProcess::FtpPeer(),
            std::vector<std::string>{"--root", mServed.Path(), "--lifetime", "120", "--cut", "cut.bin"});
        // A port of 0 means the peer never started.
        ASSERT_NE(mPeer->Port(), 0);
        mTarget = mLocal.File("index.xml");
    }

    std::string Url(const std::string& name) const { return "ftp://" + mPeer->HostAndPort() + "/" + name; }

    TempFolder mServed{"served"};
    TempFolder mLocal{"local"};
    std::unique_ptr<PeerProcess> mPeer;
    std::string mTarget;
};

TEST_F(FtpProcessTest, DownloadsTheFileIntoPlace)
{
    // The old content is longer than the new file, so a write in place without truncation would
    // leave a tail and fail the comparison.
    WriteFile(mTarget, Bytes("an older index, longer than the new one"));

    EXPECT_TRUE(CFtpProcess().FtpGetFile(Url("index.xml"), mTarget, "anonymous", ""));

    EXPECT_EQ(ReadFile(mTarget), Bytes("<index><Series1/></index>"));
    EXPECT_THAT(FolderEntries(mLocal.Path()), ElementsAre("index.xml"));
}

TEST_F(FtpProcessTest, AFailedDownloadLeavesTheOldFileAndNothingElse)
{
    struct Case {
        const char* what;
        std::string name;
        size_t limit;
        const char* reason;
    };
    // 16u << 20 is 16 MiB, far above any served file. 50000 is below big.bin's 100000 bytes, so
    // that download has to stop at the limit.
    for (const Case& c : {Case{"missing file", "missing.xml", 16u << 20, "Remote file not found"},
                          Case{"cut midway", "cut.bin", 16u << 20, "Transferred a partial file"},
                          Case{"over the limit", "big.bin", 50000, "Failed writing received data"}}) {
        SCOPED_TRACE(c.what);
        WriteFile(mTarget, Bytes("old index"));
        TraceCapture trace(UTrace::kTraceSimple);
        CFtpProcess ftp;
        TransferOptions options;
        options.maxAnswerBytes = c.limit;
        ftp.SetTransferOptions(options);

        EXPECT_FALSE(ftp.FtpGetFile(Url(c.name), mTarget, "anonymous", ""));

        EXPECT_EQ(ReadFile(mTarget), Bytes("old index"));
        // Only index.xml is left, so no temporary or partial file stays behind after a failure.
        EXPECT_THAT(FolderEntries(mLocal.Path()), ElementsAre("index.xml"));
        EXPECT_TRUE(trace.Contains("CFtpProcess::FtpGetFile for " + Url(c.name) + " failed because " + c.reason));
    }
}

TEST_F(FtpProcessTest, ALinkAtTheTargetIsReplacedNotWrittenThrough)
{
    TempFolder elsewhere("elsewhere");
    const std::string victim = elsewhere.File("victim");
    WriteFile(victim, Bytes("must stay"));
    // The target is a link to a file in another folder; the download must swap the link for a
    // regular file and leave the victim as it was.
    ASSERT_EQ(symlink(victim.c_str(), mTarget.c_str()), 0);

    EXPECT_TRUE(CFtpProcess().FtpGetFile(Url("index.xml"), mTarget, "anonymous", ""));

    EXPECT_FALSE(std::filesystem::is_symlink(mTarget));
    EXPECT_EQ(ReadFile(mTarget), Bytes("<index><Series1/></index>"));
    EXPECT_EQ(ReadFile(victim), Bytes("must stay"));
}

TEST_F(FtpProcessTest, AnEmptyDownloadLeavesAnEmptyFile)
{
    // The stale content must give way to a zero-length file; an empty download is not treated as a
    // failure.
    WriteFile(mTarget, Bytes("stale index"));

    EXPECT_TRUE(CFtpProcess().FtpGetFile(Url("empty.xml"), mTarget, "anonymous", ""));

    EXPECT_TRUE(std::filesystem::exists(mTarget));
    EXPECT_TRUE(ReadFile(mTarget).empty());
    EXPECT_THAT(FolderEntries(mLocal.Path()), ElementsAre("index.xml"));
}

}  // namespace
