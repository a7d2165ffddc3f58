// HTTPS requests against a python peer with a test CA: what goes on the wire,
// what the status callback hears, what the trace shows, and how failing,
// redirecting and stalling peers end a request.
#include "shared/HttpProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/common/TransferPeers.h"
#include "shared/StringConversions.h"
#include "tests/common/TempFolder.h"
#include "tests/common/TestFiles.h"
#include "tests/common/TraceCapture.h"
#include "tests/common/WaitUntil.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

namespace {

// How long a peer lives at most: far longer than a request to it takes on a
// busy machine, so that a stalled request that waited for the peer's end
// rather than for its own limit shows clearly.
const char* const kPeerLifetime = "120";

// Everything the status callback was told, in order; safe to read from
// another thread while a request runs.
class StatusLog {
public:
    static void Callback(_HTTPStatusCode code, const std::wstring& text, void* context)
    {
        auto* log = static_cast<StatusLog*>(context);
        std::lock_guard<std::mutex> hold(log->mLock);
        log->mEntries.emplace_back(code, toNarrowString(text));
    }
    std::vector<std::pair<int, std::string>> Entries() const
    {
        std::lock_guard<std::mutex> hold(mLock);
        return mEntries;
    }
    std::vector<int> Codes() const
    {
        std::vector<int> codes;
        for (const auto& entry : Entries())
            codes.push_back(entry.first);
        return codes;
    }
    // The byte counts of the progress reports, in order.
    std::vector<uint64_t> Progress() const
    {
        std::vector<uint64_t> counts;
        for (const auto& [code, text] : Entries())
            if (code == eHTTPStatusProgress)
                counts.push_back(std::stoull(text));
        return counts;
    }

private:
    mutable std::mutex mLock;
    std::vector<std::pair<int, std::string>> mEntries;
};

class HttpProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mCerts.Ready());
        mOptions.extraCAFile = mCerts.CA();
    }

    // An HTTPS peer with the server certificate of the test CA, recording
    // into mRecord, with the given answer options.
    std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> arguments, const std::string& cert = "",
                                           const std::string& key = "")
    {
        std::vector<std::string> all = {"--cert", cert.empty() ? mCerts.ServerCert() : cert,
                                        "--key", key.empty() ? mCerts.ServerKey() : key,
                                        "--record", mRecord.Path(), "--lifetime", kPeerLifetime};
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto peer = std::make_unique<PeerProcess>(PeerProcess::HttpPeer(), all);
        EXPECT_NE(peer->Port(), 0);
        return peer;
    }

    // A JSON request as the upload-policy request makes it.
    std::unique_ptr<CHttpProcess> JsonRequest(const PeerProcess& peer, const std::wstring& apiKey = L"k-0123456789")
    {
        const std::wstring host = toWideString(peer.HostAndPort());
        auto request = std::make_unique<CHttpProcess>(host, L"/prod", 443, eHTTPMethodPost, true);
        request->SetTransferOptions(mOptions);
        request->AddHTTPHeader(L"Host", host);
        request->AddHTTPHeader(L"x-api-key", apiKey);
        request->SetContentType(CHttpProcess::kJSONType);
        request->SetBody(L"{\"serialNumber\":\"DX1\"}");
        request->SetStatusCallback(&StatusLog::Callback, &mStatus);
        return request;
    }

    TestCertificates mCerts;
    TempFolder mRecord{"requests"};
    TransferOptions mOptions;
    StatusLog mStatus;
};

TEST_F(HttpProcessTest, JsonRequestPostsItsHeadersInOrderAndReportsTheAnswer)
{
    auto peer = StartPeer({"--status", "200", "--body", "{\"policy\":\"p\"}"});
    TraceCapture trace(UTrace::kTraceSimple);
    auto request = JsonRequest(*peer, L"k-SECRET-api-key-value");

    EXPECT_TRUE(request->Send());

    const auto requests = ReadRequests(mRecord.Path());
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& sent = requests[0];
    EXPECT_EQ(sent.requestLine, "POST /prod HTTP/1.1");
    const int host = sent.IndexOf("Host");
    const int key = sent.IndexOf("x-api-key");
    const int type = sent.IndexOf("Content-Type");
    EXPECT_TRUE(host >= 0 && host < key && key < type) << host << " " << key << " " << type;
    EXPECT_THAT(sent.Values("Host"), ElementsAre(peer->HostAndPort()));
    EXPECT_THAT(sent.Values("x-api-key"), ElementsAre("k-SECRET-api-key-value"));
    EXPECT_THAT(sent.Values("Content-Type"), ElementsAre("application/json"));
    EXPECT_EQ(sent.body, "{\"serialNumber\":\"DX1\"}");

    EXPECT_THAT(mStatus.Entries(), ElementsAre(Pair(2, "22"), Pair(4, ""), Pair(6, "200"), Pair(7, ""),
                                               Pair(8, "{\"policy\":\"p\"}")));
    EXPECT_EQ(request->GetResponseCode(), 200);
    EXPECT_EQ(request->GetResponseText(), L"{\"policy\":\"p\"}");

    // The request is traced, its key masked.
    EXPECT_TRUE(trace.Contains("CHttpProcess::HttpPost: URL is " + peer->HostAndPort()));
    EXPECT_TRUE(trace.Contains("x-api-key: *****"));
    EXPECT_FALSE(trace.Contains("SECRET"));
    EXPECT_TRUE(trace.Contains("CHttpProcess::SendRawData - Response: {\"policy\":\"p\"}"));
}

TEST_F(HttpProcessTest, XmlRequestIsAGetWithItsBodyAndBasicAuthentication)
{
    auto peer = StartPeer({"--body", "<registrations/>"});
    TraceCapture trace(UTrace::kTraceSimple);
    const std::wstring host = toWideString(peer->HostAndPort());
    CHttpProcess request(host, L"/admin/registrations.xml?api_key=SECRET-in-path", 443, eHTTPMethodGet, true);
    request.SetTransferOptions(mOptions);
    request.AddHTTPHeader(L"Host", host);
    request.AddHTTPHeader(L"X-Stored", L"not sent");
    request.SetContentType(CHttpProcess::kXMLType);
    request.SetAPIKey(L"SECRET-pwd");
    request.SetBody(L"<search><serial_number_equals>DX1</serial_number_equals></search>");
    request.SetStatusCallback(&StatusLog::Callback, &mStatus);

    EXPECT_TRUE(request.Send());

    const auto requests = ReadRequests(mRecord.Path());
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& sent = requests[0];
    EXPECT_EQ(sent.requestLine, "GET /admin/registrations.xml?api_key=SECRET-in-path HTTP/1.1");
    // base64 of "api:SECRET-pwd"
    EXPECT_THAT(sent.Values("Authorization"), ElementsAre("Basic YXBpOlNFQ1JFVC1wd2Q="));
    EXPECT_THAT(sent.Values("Content-Type"), ElementsAre("application/xml"));
    EXPECT_TRUE(sent.Values("X-Stored").empty());
    EXPECT_EQ(sent.body, "<search><serial_number_equals>DX1</serial_number_equals></search>");

    EXPECT_THAT(mStatus.Codes(), ElementsAre(2, 4, 6, 7, 8));
    EXPECT_EQ(request.GetResponseText(), L"<registrations/>");

    // Neither the key in the path nor the password reaches the trace.
    EXPECT_TRUE(trace.Contains("app is /admin/registrations.xml?api_key=*****"));
    EXPECT_TRUE(trace.Contains("user api, pwd *****"));
    EXPECT_FALSE(trace.Contains("SECRET"));
}

TEST_F(HttpProcessTest, AnotherContentTypeSendsNothing)
{
    auto peer = StartPeer({});
    const std::wstring host = toWideString(peer->HostAndPort());
    CHttpProcess request(host, L"/prod", 443, eHTTPMethodPost, true);
    request.SetTransferOptions(mOptions);
    request.SetContentType(L"text/plain");
    request.SetBody(L"hello");
    request.SetStatusCallback(&StatusLog::Callback, &mStatus);

    EXPECT_FALSE(request.Send());

    EXPECT_TRUE(mStatus.Entries().empty());
    EXPECT_TRUE(ReadRequests(mRecord.Path()).empty());
}

// The bucket upload as the support upload fills it.
std::unique_ptr<CHttpProcess> MultipartRequest(const PeerProcess& peer, const TransferOptions& options,
                                               StatusLog& status)
{
    const std::wstring host = toWideString(peer.HostAndPort());
    auto request = std::make_unique<CHttpProcess>(host, L"", 443, eHTTPMethodPost, true);
    request->SetTransferOptions(options);
    request->AddHTTPHeader(L"Host", host);
    request->SetContentType(L"multipart/form-data");
    request->SetStatusCallback(&StatusLog::Callback, &status);
    for (const wchar_t* field :
         {L"policy", L"x-amz-credential", L"x-amz-algorithm", L"x-amz-date", L"x-amz-meta-description",
          L"x-amz-signature"})
        request->AddFormData(field, std::wstring(L"value of ") + field);
    request->AddFormData(L"key", L"diagnostics/diag.zip");
    request->AddFormData(L"acl", L"private");
    return request;
}

std::vector<uint8_t> SomeBytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7919) >> 3);
    return bytes;
}

TEST_F(HttpProcessTest, MultipartUploadSendsThePolicyFieldsAndTheFileWithRisingProgress)
{
    auto peer = StartPeer({"--status", "201", "--header", "ETag: \"abc\"", "--body", "<PostResponse/>"});
    TempFolder files("upload");
    const std::vector<uint8_t> content = SomeBytes(300000);
    WriteFile(files.File("diag.zip"), content);
    TraceCapture trace(UTrace::kTraceSimple);
    auto request = MultipartRequest(*peer, mOptions, mStatus);

    // The folder is joined to the name as it is.
    EXPECT_FALSE(request->AddFile(L"diag.zip", toWideString(files.Path())));
    EXPECT_TRUE(trace.Contains("CHttpProcess::AddFile - Error getting file size. No such file or directory"));
    ASSERT_TRUE(request->AddFile(L"diag.zip", toWideString(files.Path() + "/")));
    EXPECT_TRUE(trace.Contains("CHttpProcess::AddFile - FileSize: 300000l"));

    EXPECT_TRUE(request->Send());

    const auto requests = ReadRequests(mRecord.Path());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST / HTTP/1.1");
    EXPECT_TRUE(requests[0].Values("Expect").empty());
    const std::vector<FormPart> parts = ParseForm(requests[0]);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const FormPart& part : parts)
        fields.emplace_back(part.name, part.name == "file" ? part.fileName : part.data);
    EXPECT_THAT(fields, ElementsAre(Pair("policy", "value of policy"),
                                    Pair("x-amz-credential", "value of x-amz-credential"),
                                    Pair("x-amz-algorithm", "value of x-amz-algorithm"),
                                    Pair("x-amz-date", "value of x-amz-date"),
                                    Pair("x-amz-meta-description", "value of x-amz-meta-description"),
                                    Pair("x-amz-signature", "value of x-amz-signature"), Pair("acl", "private"),
                                    Pair("key", "diagnostics/diag.zip"), Pair("file", "diag.zip"),
                                    Pair("submit", "send")));
    ASSERT_EQ(parts.size(), 10u);
    EXPECT_EQ(parts[8].data, std::string(content.begin(), content.end()));

    // 2 with the estimate, rising progress up to at least the file, then the
    // end and the answer: the storage's response headers.
    const auto entries = mStatus.Entries();
    ASSERT_GE(entries.size(), 6u);
    EXPECT_EQ(entries.front(), std::make_pair(2, std::to_string(request->GetTotalDataLength())));
    EXPECT_GT(request->GetTotalDataLength(), content.size());
    const std::vector<uint64_t> progress = mStatus.Progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.back(), content.size());
    const std::vector<int> codes = mStatus.Codes();
    EXPECT_THAT(std::vector<int>(codes.end() - 4, codes.end()), ElementsAre(4, 6, 7, 8));
    EXPECT_EQ(entries[entries.size() - 3].second, "201");
    EXPECT_THAT(entries.back().second, HasSubstr(" 201 "));
    EXPECT_THAT(entries.back().second, HasSubstr("ETag: \"abc\""));
    // The storage's answer body is kept, not written out.
    EXPECT_EQ(request->GetMultipartResponseBody(), "<PostResponse/>");
    EXPECT_TRUE(trace.Contains("CHttpProcess::SendMultipartData - Uploading file " + files.File("diag.zip")));
}

TEST_F(HttpProcessTest, AnOpenFileIsSentFromItsDescriptorAndOneThatShrinksFailsTheUpload)
{
    TempFolder files("upload");
    const std::vector<uint8_t> content = SomeBytes(100000);
    WriteFile(files.File("on-disk.zip"), content);
    const std::wstring folder = toWideString(files.Path() + "/");

    // The name labels the part; the bytes come from the descriptor.
    {
        auto peer = StartPeer({"--status", "204"});
        auto request = MultipartRequest(*peer, mOptions, mStatus);
        platform::Descriptor file(open(files.File("on-disk.zip").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(request->AddFile(L"diag.zip", folder, std::move(file)));
        EXPECT_TRUE(request->Send());
        EXPECT_EQ(request->GetResponseCode(), 204);
        const auto requests = ReadRequests(mRecord.Path());
        ASSERT_EQ(requests.size(), 1u);
        const std::vector<FormPart> parts = ParseForm(requests[0]);
        ASSERT_EQ(parts.size(), 10u);
        EXPECT_EQ(parts[7].data, "diagnostics/diag.zip");
        EXPECT_EQ(parts[8].fileName, "diag.zip");
        EXPECT_EQ(parts[8].data, std::string(content.begin(), content.end()));
    }
    // Not a regular file: refused.
    {
        auto peer = StartPeer({});
        auto request = MultipartRequest(*peer, mOptions, mStatus);
        EXPECT_FALSE(request->AddFile(L"folder", folder, platform::Descriptor(open(files.Path().c_str(), O_RDONLY))));
        EXPECT_FALSE(request->AddFile(L"none", folder, platform::Descriptor()));
    }
    // A file cut short after it was added ends the upload at once rather
    // than leaving the peer waiting for the announced length.
    {
        auto peer = StartPeer({"--status", "204"});
        TraceCapture trace(UTrace::kTraceSimple);
        auto request = MultipartRequest(*peer, mOptions, mStatus);
        platform::Descriptor file(open(files.File("on-disk.zip").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(request->AddFile(L"diag.zip", folder, std::move(file)));
        ASSERT_EQ(truncate(files.File("on-disk.zip").c_str(), 1000), 0);
        // A peer left waiting for the announced length would hold the
        // request for the default minute of low speed.
        const auto start = std::chrono::steady_clock::now();
        request->Send();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
        EXPECT_NE(request->GetResponseCode(), 204);
        EXPECT_TRUE(trace.Contains("CHttpProcess::HttpPost for " + peer->HostAndPort() + " failed because"));
    }
}

TEST_F(HttpProcessTest, CancelEndsTheUploadWithinOneProgressTick)
{
    // A peer that reads the upload slowly, so that it is still going when
    // the cancel comes.
    auto peer = StartPeer({"--read-rate", "4000000"});
    TempFolder files("upload");
    const std::vector<uint8_t> content = SomeBytes(16u << 20);
    WriteFile(files.File("big.zip"), content);
    auto request = MultipartRequest(*peer, mOptions, mStatus);
    ASSERT_TRUE(request->AddFile(L"big.zip", toWideString(files.Path() + "/")));

    std::thread sender([&] { request->Send(); });
    const bool started = WaitUntil(
        [&] {
            const auto progress = mStatus.Progress();
            return !progress.empty() && progress.back() > 0;
        },
        kPatientWait);
    request->Cancel();
    // Counted once the cancel is made, so that a loaded machine's reports
    // before it do not count: at most the tick under way and the one that
    // sees the cancel follow; the upload itself must not run on.
    const size_t reportsAtCancel = mStatus.Progress().size();
    sender.join();
    ASSERT_TRUE(started);

    EXPECT_LE(mStatus.Progress().size(), reportsAtCancel + 2);
    EXPECT_LT(mStatus.Progress().back(), content.size());
    // Sending ended, and nothing of an answer follows.
    EXPECT_EQ(mStatus.Codes().back(), eHTTPStatusSendEnded);
    for (int code : mStatus.Codes()) {
        EXPECT_NE(code, eHTTPStatusResponseCode);
        EXPECT_NE(code, eHTTPStatusResponseText);
    }
}

TEST_F(HttpProcessTest, PeersThatCannotBeVerifiedGetNothing)
{
    struct Case {
        const char* what;
        std::string cert;
        std::string key;
        bool trustTestCA;
    };
    for (const Case& c : {Case{"signed by itself", mCerts.StrangerCert(), mCerts.StrangerKey(), true},
                          Case{"for another name", mCerts.OtherNameCert(), mCerts.OtherNameKey(), true},
                          Case{"the test CA not trusted", mCerts.ServerCert(), mCerts.ServerKey(), false}}) {
        SCOPED_TRACE(c.what);
        TempFolder record("requests");
        PeerProcess peer(PeerProcess::HttpPeer(), {"--cert", c.cert, "--key", c.key, "--record", record.Path(),
                                                   "--lifetime", kPeerLifetime, "--body", "secret answer"});
        ASSERT_NE(peer.Port(), 0);
        TraceCapture trace(UTrace::kTraceSimple);
        StatusLog status;
        TransferOptions options = mOptions;
        if (!c.trustTestCA)
            options.extraCAFile.clear();
        const std::wstring host = toWideString(peer.HostAndPort());
        CHttpProcess request(host, L"/prod", 443, eHTTPMethodPost, true);
        request.SetTransferOptions(options);
        request.SetContentType(CHttpProcess::kJSONType);
        request.SetBody(L"{}");
        request.SetStatusCallback(&StatusLog::Callback, &status);

        EXPECT_TRUE(request.Send());

        EXPECT_EQ(request.GetResponseText(), L"");
        EXPECT_EQ(request.GetResponseCode(), 0);
        EXPECT_THAT(status.Entries().back(), Pair(8, ""));
        EXPECT_TRUE(ReadRequests(record.Path()).empty());
        EXPECT_TRUE(trace.Contains("CHttpProcess::HttpPost for " + peer.HostAndPort() + " failed because"));
    }
}

TEST_F(HttpProcessTest, RedirectsAreFollowedOnlyToHttps)
{
    // To https: followed.
    {
        auto peer = StartPeer({"--redirect", "https://127.0.0.1:{port}/final", "--body", "final answer"});
        auto request = JsonRequest(*peer);
        request->Send();
        const auto requests = ReadRequests(mRecord.Path());
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].requestLine.rfind("GET /final ", 0), 0u) << requests[1].requestLine;
        EXPECT_EQ(request->GetResponseText(), L"final answer");
    }
    // To plain http: not followed, and the plain peer hears nothing.
    TempFolder plainRecord("plain");
    PeerProcess plain(PeerProcess::HttpPeer(), {"--record", plainRecord.Path(), "--lifetime", kPeerLifetime});
    ASSERT_NE(plain.Port(), 0);
    TempFolder record("requests");
    PeerProcess peer(PeerProcess::HttpPeer(), {"--cert", mCerts.ServerCert(), "--key", mCerts.ServerKey(),
                                               "--record", record.Path(), "--lifetime", kPeerLifetime, "--redirect",
                                               "http://" + plain.HostAndPort() + "/final"});
    ASSERT_NE(peer.Port(), 0);
    TraceCapture trace(UTrace::kTraceSimple);
    auto request = JsonRequest(peer);
    request->Send();
    EXPECT_EQ(ReadRequests(record.Path()).size(), 1u);
    EXPECT_TRUE(ReadRequests(plainRecord.Path()).empty());
    EXPECT_EQ(request->GetResponseText(), L"");
    EXPECT_TRUE(trace.Contains("CHttpProcess::HttpPost for " + peer.HostAndPort() + " failed because"));
}

TEST_F(HttpProcessTest, StalledPeersAreLeftAtTheLimits)
{
    struct Case {
        const char* what;
        const char* mode;
        long connectTimeoutMs;
        long lowSpeedBytes;
        long lowSpeedSeconds;
    };
    // libcurl judges the speed over the last few seconds, the request's own
    // bytes included: a limit above them shows the stall at once.
    for (const Case& c : {Case{"no TLS handshake", "--silent", 300, 1, 60},
                          Case{"no answer to the request", "--stall", 30000, 100000, 1}}) {
        SCOPED_TRACE(c.what);
        auto peer = StartPeer({c.mode});
        TraceCapture trace(UTrace::kTraceSimple);
        mOptions.connectTimeoutMs = c.connectTimeoutMs;
        mOptions.lowSpeedBytes = c.lowSpeedBytes;
        mOptions.lowSpeedSeconds = c.lowSpeedSeconds;
        auto request = JsonRequest(*peer);
        const auto start = std::chrono::steady_clock::now();
        request->Send();
        // Far short of the peer's own lifetime and the default limits (a
        // minute), the connection's setup on a busy machine included.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
        EXPECT_EQ(request->GetResponseText(), L"");
        EXPECT_TRUE(trace.Contains("CHttpProcess::HttpPost for " + peer->HostAndPort() +
                                   " failed because Timeout was reached"));
    }
}

TEST_F(HttpProcessTest, AnswersStopAtTheirLimit)
{
    EXPECT_EQ(TransferOptions().maxAnswerBytes, 16u << 20);
    mOptions.maxAnswerBytes = 100000;
    for (const size_t size : {size_t(100000), size_t(100001)}) {
        SCOPED_TRACE(size);
        auto peer = StartPeer({"--body-size", std::to_string(size)});
        auto request = JsonRequest(*peer);
        request->Send();
        EXPECT_EQ(request->GetResponseText().size(), size <= 100000 ? size : 0u);
    }
}

}  // namespace
