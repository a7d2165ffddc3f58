// The support upload as clients and the maker's services see it: the policy
// request and the form post on the wire, the "UploadStatus" notices, policy
// failures, cancelling, a second upload over a running one, and archives that
// the client's user may not send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "TransportManager/dll/diags/UploadDiagsThread.h"
#include "shared/UTrace.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"
#include "upload_support.h"

using namespace std::chrono_literals;
using namespace uploadtest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

constexpr const char* kPolicyAnswer =
    "{\"policy\":\"eyJleHBpcmF0aW9uIjoiMjAyNiJ9\",\"x-amz-credential\":\"AKIDTEST/20261214/us-east-1/s3/aws4_request\","
    "\"x-amz-algorithm\":\"AWS4-HMAC-SHA256\",\"x-amz-date\":\"20261214T101500Z\","
    "\"x-amz-meta-description\":\"Disk 2 clicks\",\"x-amz-signature\":\"5e1f0c\"}";

// The policy answer with one more member: arrays nested that deep in it.
std::string NestedPolicyAnswer(size_t arrays)
{
    const std::string answer = kPolicyAnswer;
    return "{\"extra\":" + std::string(arrays, '[') + std::string(arrays, ']') + "," + answer.substr(1);
}

const std::vector<std::string> kChildren = {"Status", "Progress", "ResponseCode",
                                            "ErrorMessage", "ResponseMessage", "Filename"};

class SupportUploadTest : public ::testing::Test, protected UploadFixture {
protected:
    void SetUp() override { ASSERT_TRUE(Ready()); }

    // A policy peer that answers the policy, and a storage peer that takes
    // the post with 204; the settings point at both.
    void StartServices(std::vector<std::string> storageArguments = {}, const std::string& policyAnswer = kPolicyAnswer)
    {
        mPolicy = StartPeer({"--status", "200", "--body", policyAnswer}, mPolicyRecord.Path());
        UsePeer(L"UploadPolicyHost", *mPolicy);
        std::vector<std::string> storage = {"--status", "204", "--header", "ETag: \"e1\""};
        storage.insert(storage.end(), storageArguments.begin(), storageArguments.end());
        mStorage = StartPeer(storage, mStorageRecord.Path());
        UsePeer(L"SupportStorageHost", *mStorage);
    }

    // Waits until the storage has taken some of the archive.
    bool WaitForProgress()
    {
        return WaitUntil(
            [&] {
                const auto reports = mEvents.Reports();
                return !reports.empty() && reports.back().progress > 0;
            },
            kPatientWait);
    }

    // Every report was fired under "SoftwareUpdates" with the six children.
    void ExpectWellFormed(const std::vector<StatusReport>& reports)
    {
        for (const StatusReport& report : reports) {
            EXPECT_EQ(report.id, "SoftwareUpdates");
            EXPECT_EQ(report.root, "UploadStatus");
            EXPECT_EQ(report.children, kChildren);
        }
    }

    TempFolder mPolicyRecord{"policy"};
    TempFolder mStorageRecord{"storage"};
    std::unique_ptr<PeerProcess> mPolicy;
    std::unique_ptr<PeerProcess> mStorage;
};

TEST_F(SupportUploadTest, PolicyRequestThenFormPostCarryTheRequestAndThePolicy)
{
    StartServices();
    const std::vector<uint8_t> content = ArchiveBytes(200000);
    MakeArchive("diag.zip", content.size());
    TraceCapture trace(UTrace::kTraceSimple);

    // A name with a folder part uploads the file of that name in FilePath.
    EXPECT_TRUE(Manager().StartUpload(UploadRequest(Folder(), "reports/diag.zip", "Disk \"2\" clicks \xC3\xA9"),
                                      ClientUid()));
    ASSERT_TRUE(WaitForCompleted(1));

    const auto policy = ReadRequests(mPolicyRecord.Path());
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0].requestLine, "POST /prod HTTP/1.1");
    EXPECT_THAT(policy[0].Values("Host"), ElementsAre(mPolicy->HostAndPort()));
    EXPECT_THAT(policy[0].Values("x-api-key"), ElementsAre(kPolicyKey));
    EXPECT_THAT(policy[0].Values("Content-Type"), ElementsAre("application/json"));
    EXPECT_LT(policy[0].IndexOf("Host"), policy[0].IndexOf("x-api-key"));
    EXPECT_LT(policy[0].IndexOf("x-api-key"), policy[0].IndexOf("Content-Type"));
    EXPECT_EQ(policy[0].body,
              "{\"serialNumber\":\"DX1234567890123\",\"emailAddress\":\"owner@example.com\",\"filename\":\"diag.zip\","
              "\"meta\":{\"description\":\"Disk \\\"2\\\" clicks \xC3\xA9\"}}");

    const auto storage = ReadRequests(mStorageRecord.Path());
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_EQ(storage[0].requestLine, "POST / HTTP/1.1");
    EXPECT_THAT(storage[0].Values("Host"), ElementsAre(mStorage->HostAndPort()));
    const std::vector<FormPart> parts = ParseForm(storage[0]);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const FormPart& part : parts)
        fields.emplace_back(part.name, part.name == "file" ? part.fileName : part.data);
    EXPECT_THAT(fields, ElementsAre(Pair("policy", "eyJleHBpcmF0aW9uIjoiMjAyNiJ9"),
                                    Pair("x-amz-credential", "AKIDTEST/20261214/us-east-1/s3/aws4_request"),
                                    Pair("x-amz-algorithm", "AWS4-HMAC-SHA256"),
                                    Pair("x-amz-date", "20261214T101500Z"),
                                    Pair("x-amz-meta-description", "Disk 2 clicks"),
                                    Pair("x-amz-signature", "5e1f0c"), Pair("acl", "private"),
                                    Pair("key", "diagnostics/diag.zip"), Pair("file", "diag.zip"),
                                    Pair("submit", "send")));
    ASSERT_EQ(parts.size(), 10u);
    EXPECT_EQ(parts[8].data, std::string(content.begin(), content.end()));

    // Progress, then the end and the storage's answer.
    const auto reports = mEvents.Reports();
    ExpectWellFormed(reports);
    const std::vector<int> statuses = Statuses(reports);
    ASSERT_GE(statuses.size(), 5u);
    EXPECT_THAT(std::vector<int>(statuses.end() - 4, statuses.end()), ElementsAre(4, 6, 7, 8));
    for (size_t i = 0; i + 4 < statuses.size(); ++i)
        EXPECT_EQ(statuses[i], 3);
    const StatusReport& answer = reports.back();
    EXPECT_EQ(answer.progress, 100);
    EXPECT_EQ(answer.responseCode, 204);
    EXPECT_THAT(answer.responseMessage, HasSubstr(" 204 "));
    EXPECT_THAT(answer.responseMessage, HasSubstr("ETag: \"e1\""));
    EXPECT_EQ(answer.errorMessage, "");
    for (const StatusReport& report : reports)
        EXPECT_EQ(report.fileName, "diag.zip");
    EXPECT_EQ(reports[reports.size() - 4].responseMessage, "");

    // The key is masked wherever the request is traced.
    EXPECT_TRUE(trace.Contains("x-api-key: *****"));
    EXPECT_FALSE(trace.Contains(kPolicyKey));
    EXPECT_TRUE(trace.Contains("UploadDiagsThread::ProcessHttpCallback: Upload started, size: "));
    EXPECT_FALSE(Manager().GetUploadThread()->IsUploadInProgress());
}

TEST_F(SupportUploadTest, SixtyMegabyteArchiveReportsEveryPercentageOnceThenTheAnswer)
{
    StartServices();
    // The storage keeps no record of this one: 60 MB would only fill the disk.
    UsePeer(L"SupportStorageHost", *(mStorage = StartPeer({"--status", "204"})));
    MakeSparseArchive("big.zip", 60ull << 20);

    Manager().StartUpload(UploadRequest(Folder(), "big.zip"), ClientUid());
    ASSERT_TRUE(WaitForCompleted(1, 120));

    const auto reports = mEvents.Reports();
    ExpectWellFormed(reports);
    const std::vector<int> statuses = Statuses(reports);
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_THAT(std::vector<int>(statuses.end() - 4, statuses.end()), ElementsAre(4, 6, 7, 8));
    std::vector<int> percentages;
    for (size_t i = 0; i + 4 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].status, 3);
        percentages.push_back(reports[i].progress);
    }
    // Many steps, each higher than the one before, never above 99.
    ASSERT_GE(percentages.size(), 20u);
    for (size_t i = 1; i < percentages.size(); ++i)
        EXPECT_LT(percentages[i - 1], percentages[i]);
    EXPECT_GE(percentages.front(), 0);
    EXPECT_LE(percentages.back(), 99);
    EXPECT_GE(percentages.back(), 90);
    for (size_t i = reports.size() - 4; i < reports.size(); ++i)
        EXPECT_EQ(reports[i].progress, 100);
    EXPECT_EQ(reports.back().responseCode, 204);
}

TEST_F(SupportUploadTest, PolicyFailuresReportOneStatusFiveAndSendNothing)
{
    // A successful upload first, so that the last known response code and
    // percentage are the storage's 204 and 100.
    StartServices();
    MakeArchive("diag.zip", 1000);
    const std::string request = UploadRequest(Folder(), "diag.zip");
    Manager().StartUpload(request, ClientUid());
    ASSERT_TRUE(WaitForCompleted(1));

    // An answer nested a million deep, too long for an argument.
    TempFolder answers{"answers"};
    const std::string deep = answers.File("deep.json");
    {
        std::ofstream out(deep, std::ios::binary);
        out << std::string(1000000, '[') << std::string(1000000, ']');
    }

    struct Case {
        const char* what;
        std::vector<std::string> answer;
        std::string error;
    };
    const Case cases[] = {
        {"nested a million deep", {"--status", "200", "--body-file", deep}, "Parse bucket details failed"},
        {"nested a level deeper than the bound",
         {"--status", "200", "--body", NestedPolicyAnswer(UploadDiagsThread::kMaxPolicyAnswerDepth)},
         "Parse bucket details failed"},
        {"refused with 403", {"--status", "403", "--body", "{\"message\":\"Forbidden\"}"},
         "Fetch bucket details failed"},
        {"refused by the API", {"--status", "200", "--body", "{\"errorMessage\":\"Serial number not registered\"}"},
         "Serial number not registered"},
        {"not JSON", {"--status", "200", "--body", "<html>busy</html>"}, "Parse bucket details failed"},
        {"not an object", {"--status", "200", "--body", "[\"policy\"]"}, "Parse bucket details failed"},
        {"a policy member missing",
         {"--status", "200", "--body", "{\"policy\":\"p\",\"x-amz-credential\":\"c\",\"x-amz-algorithm\":\"a\","
                                       "\"x-amz-date\":\"d\",\"x-amz-meta-description\":\"m\"}"},
         "Parse bucket details failed"},
    };
    unsigned attempts = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto policy = StartPeer(c.answer);
        UsePeer(L"UploadPolicyHost", *policy);
        const size_t before = mEvents.Count();
        TraceCapture trace(UTrace::kTraceSimple);

        Manager().StartUpload(request, ClientUid());
        ASSERT_TRUE(WaitForCompleted(++attempts));

        const auto reports = mEvents.Reports();
        ASSERT_EQ(reports.size(), before + 1);
        const StatusReport& failure = reports.back();
        EXPECT_EQ(failure.status, 5);
        EXPECT_EQ(failure.errorMessage, c.error);
        EXPECT_EQ(failure.responseCode, 204);
        EXPECT_EQ(failure.progress, 100);
        EXPECT_EQ(failure.responseMessage, "");
        EXPECT_EQ(failure.fileName, "diag.zip");
        EXPECT_EQ(failure.children, kChildren);
        EXPECT_FALSE(Manager().GetUploadThread()->IsUploadInProgress());
        EXPECT_FALSE(trace.Contains(kPolicyKey));
    }
    // The storage saw only the first upload.
    EXPECT_EQ(ReadRequests(mStorageRecord.Path()).size(), 1u);
}

TEST_F(SupportUploadTest, APolicyAnswerNestedToTheBoundIsUsed)
{
    // The answer is one level, the extra member's arrays the others.
    StartServices({}, NestedPolicyAnswer(UploadDiagsThread::kMaxPolicyAnswerDepth - 1));
    MakeArchive("diag.zip", 1000);
    Manager().StartUpload(UploadRequest(Folder(), "diag.zip"), ClientUid());
    ASSERT_TRUE(WaitForCompleted(1));
    const auto storage = ReadRequests(mStorageRecord.Path());
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_EQ(ParseForm(storage[0]).front().data, "eyJleHBpcmF0aW9uIjoiMjAyNiJ9");
    EXPECT_EQ(mEvents.Reports().back().errorMessage, "");
}

TEST_F(SupportUploadTest, CancelEndsTheUploadWithinOneProgressTick)
{
    // Nothing to cancel: it returns at once, with or without a thread.
    auto started = std::chrono::steady_clock::now();
    Manager().CancelUpload();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);

    // A storage that reads slowly, so that the upload is still going: were
    // the cancel not to end it, the cancel would return only after the
    // half-minute that the rest of the archive takes.
    StartServices({"--read-rate", "500000"});
    MakeArchive("big.zip", 16u << 20);
    Manager().StartUpload(UploadRequest(Folder(), "big.zip"), ClientUid());
    ASSERT_TRUE(WaitForProgress());

    const size_t before = mEvents.Count();
    started = std::chrono::steady_clock::now();
    Manager().CancelUpload();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // The attempt has ended when the cancel returns.
    UploadDiagsThread* thread = Manager().GetUploadThread();
    EXPECT_FALSE(thread->IsUploadInProgress());
    EXPECT_EQ(thread->GetCompletedCount(), 1u);
    const auto reports = mEvents.Reports();
    ExpectWellFormed(reports);
    ASSERT_GT(reports.size(), before);
    // At most one more progress tick, then the end of sending, and no answer.
    EXPECT_LE(reports.size(), before + 2);
    EXPECT_EQ(reports.back().status, 4);
    EXPECT_EQ(reports.back().progress, 100);
    for (size_t i = before; i + 1 < reports.size(); ++i)
        EXPECT_EQ(reports[i].status, 3);

    // Again nothing to cancel.
    started = std::chrono::steady_clock::now();
    Manager().CancelUpload();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(mEvents.Count(), reports.size());
}

TEST_F(SupportUploadTest, NewUploadCancelsTheRunningOneAndWaitsForItsEnd)
{
    StartServices({"--read-rate", "2000000"});
    MakeArchive("big.zip", 16u << 20);
    MakeArchive("small.zip", 5000);
    Manager().StartUpload(UploadRequest(Folder(), "big.zip"), ClientUid());
    ASSERT_TRUE(WaitForProgress());

    Manager().StartUpload(UploadRequest(Folder(), "small.zip"), ClientUid());
    // The first attempt had ended before the second was handed over.
    EXPECT_GE(Manager().GetUploadThread()->GetCompletedCount(), 1u);
    ASSERT_TRUE(WaitForCompleted(2));

    const auto reports = mEvents.Reports();
    ExpectWellFormed(reports);
    size_t firstOfSecond = 0;
    while (firstOfSecond < reports.size() && reports[firstOfSecond].fileName == "big.zip")
        ++firstOfSecond;
    ASSERT_GT(firstOfSecond, 0u);
    ASSERT_LT(firstOfSecond, reports.size());
    // The first ends with the end of sending and no answer; the second runs
    // to its answer.
    EXPECT_EQ(reports[firstOfSecond - 1].status, 4);
    std::vector<int> second;
    for (size_t i = firstOfSecond; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].fileName, "small.zip");
        second.push_back(reports[i].status);
    }
    ASSERT_GE(second.size(), 4u);
    EXPECT_THAT(std::vector<int>(second.end() - 4, second.end()), ElementsAre(4, 6, 7, 8));
    // Only the small archive reached the storage whole (the storage also
    // recorded what it had read of the cancelled one).
    std::vector<std::string> whole;
    for (const RawRequest& request : ReadRequests(mStorageRecord.Path())) {
        const std::vector<FormPart> parts = ParseForm(request);
        if (parts.size() == 10u)
            whole.push_back(parts[8].fileName);
    }
    EXPECT_THAT(whole, ElementsAre("small.zip"));
}

TEST_F(SupportUploadTest, ArchivesTheClientMayNotSendAreRefusedBeforeAnyRequest)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    StartServices();
    const std::string rootOnly = MakeArchive("root-only.zip", 100);
    ASSERT_EQ(chown(rootOnly.c_str(), 0, 0), 0);
    const std::string target = MakeArchive("target.zip", 100);
    ASSERT_EQ(symlink(target.c_str(), mFiles.File("link.zip").c_str()), 0);
    ASSERT_EQ(mkfifo(mFiles.File("fifo.zip").c_str(), 0666), 0);
    ASSERT_EQ(mkdir(mFiles.File("folder.zip").c_str(), 0755), 0);

    struct Case {
        const char* what;
        std::string folder;
        std::string fileName;
        std::string reported;
    };
    const Case cases[] = {
        {"a file only root may read", Folder(), "root-only.zip", "root-only.zip"},
        {"a link", Folder(), "link.zip", "link.zip"},
        {"a FIFO", Folder(), "fifo.zip", "fifo.zip"},
        {"a folder", Folder(), "folder.zip", "folder.zip"},
        {"a missing file", Folder(), "missing.zip", "missing.zip"},
        {"no name", Folder(), "", ""},
        {"the folder itself", Folder(), "..", ""},
        {"a name ending in the parent", Folder(), "x/..", ""},
        {"a relative folder", "upload/", "target.zip", "target.zip"},
    };
    unsigned attempts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = mEvents.Count();
        Manager().StartUpload(UploadRequest(c.folder, c.fileName), ClientUid());
        ASSERT_TRUE(WaitForCompleted(++attempts));
        const auto reports = mEvents.Reports();
        ASSERT_EQ(reports.size(), before + 1);
        EXPECT_EQ(reports.back().status, 5);
        EXPECT_EQ(reports.back().errorMessage, "Open upload file failed");
        EXPECT_EQ(reports.back().fileName, c.reported);
    }
    EXPECT_TRUE(ReadRequests(mPolicyRecord.Path()).empty());
    EXPECT_TRUE(ReadRequests(mStorageRecord.Path()).empty());

    // The same file, readable by root, goes out for root.
    Manager().StartUpload(UploadRequest(Folder(), "root-only.zip"), 0);
    ASSERT_TRUE(WaitForCompleted(++attempts));
    EXPECT_EQ(ReadRequests(mStorageRecord.Path()).size(), 1u);
    EXPECT_EQ(mEvents.Reports().back().status, 8);
}

TEST_F(SupportUploadTest, AnUnreadableRequestEndsTheAttemptWithoutAReport)
{
    Manager().StartUpload("<Params><ESAID>", ClientUid());
    ASSERT_TRUE(WaitForCompleted(1));
    EXPECT_EQ(mEvents.Count(), 0u);
    EXPECT_FALSE(Manager().GetUploadThread()->IsUploadInProgress());
}

TEST(UploadManagerInstance, TheFirstUseMakesOneManagerForEveryCaller)
{
    ASSERT_EQ(UploadManager::SetInstance(nullptr), nullptr);
    std::vector<UploadManager*> seen(8, nullptr);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < seen.size(); ++i)
        callers.emplace_back([&seen, i] { seen[i] = UploadManager::getInstance(); });
    for (std::thread& caller : callers)
        caller.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_THAT(seen, ::testing::Each(seen[0]));
    // The process's manager stays installed: it is never deleted.
}

}  // namespace
