/*
 * Builds HTTP requests and sends them through libcurl, with a fresh easy handle for each transfer:
 * a JSON or XML body by POST or GET, or a multipart upload of one file with fixed policy fields.
 * The caller sets the content type first, because it decides multipart mode and the boundary, then
 * adds headers, form data and files, then calls Send. Send dispatches on the content type, runs
 * the transfer and reports start, progress, end and the response through the status callback.
 * Keys, passwords and secret headers or query values are masked before they reach the trace, and
 * every answer is bounded by maxAnswerBytes.
 */
#include "shared/HttpProcess.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <type_traits>

#include "platform/FileIO.h"
#include "shared/detail/CurlEasy.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"
#include "shared/VendorConstants.h"
#include "shared/util.h"

// The progress function is declared without libcurl's header.
static_assert(std::is_same_v<curl_off_t, int64_t>);

using curlsupport::AnswerSink;
using curlsupport::CollectAnswer;

namespace {

// The word that the multipart boundary of the length estimate starts with.
constexpr const wchar_t* kBoundaryWord = L"QVServiceFormBoundary";
// What a key or password reads as in a trace.
constexpr const char* kMasked = "*****";

// The policy fields of a multipart upload, in the order they go out.
constexpr const char* kPolicyFields[] = {
    "policy", "x-amz-credential", "x-amz-algorithm", "x-amz-date", "x-amz-meta-description", "x-amz-signature",
};

std::string Narrow(const std::wstring& text) { return toNarrowString(text); }

// A header or query parameter of this name carries a key or a password.
bool IsSecretName(const std::string& name)
{
    // The name is trimmed and lowercased, then searched for each word as a substring: "X-Api-Key"
    // becomes "x-api-key", which holds "key", so it counts as a secret.
    const std::string lower = Utils::ToLower(Utils::Trim(name));
    for (const char* word : {"key", "password", "secret", "token", "authorization"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

std::string MaskPassword(const std::string& password) { return password.empty() ? password : kMasked; }

// The items of the text between the separators, those whose name (the text
// before nameEnd) is a secret's with "*****" in place of their value.
std::string MaskValues(const std::string& text, const char* separators, const std::string& joint, char nameEnd,
                       const std::string& padding)
{
    std::vector<std::string> items;
    tokenize(text, items, separators);
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += joint;
        // Only the first nameEnd splits an item; an item without one is copied whole. For example,
        // the header item "X-Api-Key: abc" becomes "X-Api-Key:" + " " + "*****".
        const size_t end = item.find(nameEnd);
        if (end != std::string::npos && IsSecretName(item.substr(0, end)))
            out += item.substr(0, end + 1) + padding + kMasked;
        else
            out += item;
    }
    return out;
}

// The header text with the values of secret headers masked.
std::string MaskHeaders(const std::string& headers) { return MaskValues(headers, "\r\n", "\r\n", ':', " "); }

// The object path with the values of secret query parameters masked.
std::string MaskPath(const std::string& path)
{
    // Only the query is masked: "/v1/units?id=7&token=abc" gives "/v1/units?id=7&token=*****",
    // since its padding is empty.
    const size_t query = path.find('?');
    if (query == std::string::npos)
        return path;
    return path.substr(0, query + 1) + MaskValues(path.substr(query + 1), "&", "&", '=', "");
}

// The header text split into its lines, each one entry of libcurl's list, so
// that libcurl sees every header we set and leaves out its own of that name.
bool BuildHeaderList(const std::string& headers, curlsupport::HeaderList& list)
{
    // A line that cannot be appended fails the whole list, and Transfer then marks its options as
    // failed.
    std::vector<std::string> lines;
    tokenize(headers, lines, "\r\n");
    for (const std::string& line : lines)
        if (!curlsupport::AppendHeader(list, line))
            return false;
    return true;
}

// Runs the transfer when its options all took, reads the response code (0
// when nothing was received) and traces a failure; true on success.
bool Perform(CURL* curl, CURLcode code, const char* caller, const std::string& host, long& responseCode)
{
    // When an option failed, the transfer is skipped but the response code is still read.
    if (code == CURLE_OK)
        code = curl_easy_perform(curl);
    // The code is reset first, so a transfer that got no answer reports 0, not a stale code from
    // an earlier call.
    responseCode = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &responseCode);
    if (code == CURLE_OK)
        return true;
    UTrace::TraceError("%s for %s failed because %s", caller, host.c_str(), curl_easy_strerror(code));
    return false;
}

size_t Utf8Length(const std::wstring& text) { return toNarrowString(text).size(); }

}  // namespace

CHttpProcess::CHttpProcess(const std::wstring& host, const std::wstring& objectPath, int32_t port,
                           _HTTPMethod method, bool https)
    : mHost(host), mObjectPath(objectPath), mPort(port), mMethod(method), mHttps(https),
      mAPIKey(kRegistrationAPIKey)
{
    // This only traces whether the linked libcurl has SSL; the object is made either way.
    const bool ssl = curlsupport::GlobalInit() &&
                     (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSL) != 0;
    if (ssl)
        UTrace::TraceSimple("CHttpProcess::CHttpProcess ssl support enabled.");
    else
        UTrace::TraceSimple("CHttpProcess::CHttpProcess ssl support NOT enabled.");
}

void CHttpProcess::AddHTTPHeader(const std::wstring& name, const std::wstring& value)
{
    // The length counts wide characters, including the line break.
    std::wstring line = name + L": " + value + L"\r\n";
    mHeadersLength += line.size();
    mHeaderLines.push_back(std::move(line));
}

void CHttpProcess::SetContentType(const std::wstring& type)
{
    mContentType = type;
    std::wstring value = type;
    // The type is lowercased before the comparison. The boundary is the word plus a number below
    // 10,000,000 drawn from a generator seeded with the current second, e.g.
    // "QVServiceFormBoundary1234567".
    if (Utils::ToLowerWide(type) == kMultipartType) {
        std::mt19937 generator(static_cast<unsigned>(std::time(nullptr)));
        mBoundary = kBoundaryWord + std::to_wstring(generator() % 10000000);
        value += L"; boundary=" + mBoundary;
    }
    AddHTTPHeader(L"Content-Type", value);
}

bool CHttpProcess::IsMultipart() const { return Utils::ToLowerWide(mContentType) == kMultipartType; }

void CHttpProcess::AddFormData(const std::wstring& name, const std::wstring& value)
{
    // Outside multipart mode a field becomes "&name=value", and its length counts in
    // GetTotalDataLength.
    if (!IsMultipart()) {
        mFormParts.push_back(L"&" + name + L"=" + value);
        return;
    }
    mFormParts.push_back(L"--" + mBoundary + L"\r\nContent-Disposition: form-data; name=\"" + name + L"\"\r\n\r\n" +
                         value + L"\r\n");
    // SendMultipartData takes the policy fields from this map by name; a later value for the same
    // name replaces the earlier one.
    mFormFields[name] = value;
}

bool CHttpProcess::AddFile(const std::wstring& fileName, const std::wstring& folder)
{
    if (!IsMultipart())
        return false;
    // The folder is joined directly to the name, so it must end with a separator: L"/tmp/" +
    // L"a.log".
    const std::wstring fullPath = folder + fileName;
    std::error_code error;
    // The size is read now; it feeds the length reported at the start of the upload, which is read
    // from the file later.
    const uintmax_t size = std::filesystem::file_size(Narrow(fullPath), error);
    if (error) {
        UTrace::TraceSimple("CHttpProcess::AddFile - Error getting file size. %s", error.message().c_str());
        return false;
    }
    AddFilePart(fileName, fullPath, size);
    return true;
}

bool CHttpProcess::AddFile(const std::wstring& fileName, const std::wstring& folder, platform::Descriptor file)
{
    if (!IsMultipart())
        return false;
    // The size comes from the open descriptor, not a path, so it belongs to the file that will be
    // read. A negative descriptor fails as EBADF, and anything that is not a regular file fails as
    // EINVAL.
    struct stat status{};
    int error = 0;
    if (file.get() < 0)
        error = EBADF;
    else if (::fstat(file.get(), &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode))
        error = EINVAL;
    if (error != 0) {
        UTrace::TraceSimple("CHttpProcess::AddFile - Error getting file size. %s",
                            std::generic_category().message(error).c_str());
        return false;
    }
    const std::wstring fullPath = folder + fileName;
    const auto size = static_cast<uint64_t>(status.st_size);
    AddFilePart(fileName, fullPath, size);
    // One open file is held; a later call replaces it, and SendMultipartData uploads the one held.
    mOpenFile = std::make_unique<OpenFile>();
    mOpenFile->descriptor = std::move(file);
    mOpenFile->path = fullPath;
    mOpenFile->size = size;
    return true;
}

void CHttpProcess::AddFilePart(const std::wstring& fileName, const std::wstring& fullPath, uint64_t size)
{
    // Sizes add up over every AddFile call for the reported total.
    mFileSizeTotal += size;
    UTrace::TraceSimple("CHttpProcess::AddFile - FileSize: %llul", static_cast<unsigned long long>(mFileSizeTotal));
    mFileParts[fullPath] = L"--" + mBoundary + L"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           fileName + L"\"\r\nContent-Type: text/plain\r\n\r\n";
}

size_t CHttpProcess::ReadOpenFile(char* buffer, size_t size, size_t count, void* data)
{
    auto* file = static_cast<OpenFile*>(data);
    // The read is clamped to what is left of the announced size: with size 10000, offset 8192 and
    // a 16384-byte buffer, 1808 bytes are asked for.
    const uint64_t left = file->size - file->offset;
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(size) * count));
    // Returning 0 tells libcurl the part's data has ended.
    if (wanted == 0)
        return 0;
    // The read is made at the tracked offset, which SeekOpenFile can move back.
    const ssize_t got = platform::ReadSomeAt(file->descriptor.get(), buffer, wanted, file->offset);
    // A file that shrank or cannot be read any more fails the upload rather
    // than leaving the peer waiting for the announced length.
    if (got <= 0)
        return CURL_READFUNC_ABORT;
    file->offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
}

int CHttpProcess::SeekOpenFile(void* data, int64_t offset, int origin)
{
    auto* file = static_cast<OpenFile*>(data);
    // Only absolute seeks inside the file are taken, such as a rewind to 0 for a resend; CANTSEEK
    // lets libcurl fall back to other means.
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > file->size)
        return CURL_SEEKFUNC_CANTSEEK;
    file->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void CHttpProcess::SetStatusCallback(HTTPStatusCallback callback, void* context)
{
    mCallback = callback;
    mCallbackContext = context;
}

void CHttpProcess::Report(_HTTPStatusCode code, const std::wstring& text)
{
    // With no callback set, reports are dropped.
    if (mCallback)
        mCallback(code, text, mCallbackContext);
}

uint64_t CHttpProcess::GetTotalDataLength() const
{
    // Lengths are counted in UTF-8 bytes. One 100-byte file with an H-byte part header and a
    // 28-character boundary adds H + 100 + 36 to the form parts.
    uint64_t total = 0;
    for (const std::wstring& part : mFormParts)
        total += Utf8Length(part);
    if (IsMultipart()) {
        for (const auto& [path, header] : mFileParts)
            total += Utf8Length(header);
        total += mFileSizeTotal;
        // "\r\n--" boundary "--\r\n"
        total += 8 + Utf8Length(mBoundary);
    }
    return total;
}

bool CHttpProcess::Send()
{
    // Both send paths return true, so false means only that the content type matched none of the
    // three; the match is on the exact stored text.
    bool sent;
    if (mContentType == kMultipartType)
        sent = SendMultipartData();
    else if (mContentType == kJSONType || mContentType == kXMLType)
        sent = SendRawData();
    else
        return false;
    // A cancelled transfer reports no response.
    if (!mCancel.load())
        ReadResponse();
    return sent;
}

bool CHttpProcess::SendRawData()
{
    // The length reported here is the body's count of wide characters, not its bytes.
    Report(eHTTPStatusSendStarted, std::to_wstring(mBody.size()));
    const std::string body = Narrow(mBody);
    if (mContentType != kXMLType) {
        std::string headers;
        for (const std::wstring& line : mHeaderLines)
            headers += Narrow(line);
        // The final line break of the joined headers is dropped.
        if (headers.size() >= 2 && headers.compare(headers.size() - 2, 2, "\r\n") == 0)
            headers.resize(headers.size() - 2);
        // Empty user and password, so Transfer sets no credentials.
        const std::string response = HttpPost(Narrow(mHost), Narrow(mObjectPath), headers, body, "", "", mHttps);
        mResponseText = toWideString(response);
        UTrace::TraceSimple("CHttpProcess::SendRawData - Response: %s", response.c_str());
    } else {
        // The registration lookup: only its own content type goes out, with
        // the API's key as the password.
        const std::string response = HttpGet(Narrow(mHost), Narrow(mObjectPath), "Content-Type: application/xml",
                                             body, kXMLUser, Narrow(mAPIKey), mHttps);
        mResponseText = toWideString(response);
    }
    Report(eHTTPStatusSendEnded, L"");
    return true;
}

std::string CHttpProcess::HttpPost(const std::string& host, const std::string& path, const std::string& headers,
                                   const std::string& body, const std::string& user, const std::string& password,
                                   bool https)
{
    UTrace::TraceSimple("CHttpProcess::HttpPost: URL is %s, content type is %s, content is %s, user %s, pwd %s",
                        host.c_str(), MaskHeaders(headers).c_str(), body.c_str(), user.c_str(),
                        MaskPassword(password).c_str());
    return Transfer("CHttpProcess::HttpPost", eHTTPMethodPost, host, path, headers, body, user, password, https);
}

std::string CHttpProcess::HttpGet(const std::string& host, const std::string& path, const std::string& headers,
                                  const std::string& body, const std::string& user, const std::string& password,
                                  bool https)
{
    UTrace::TraceSimple(
        "CHttpProcess::HttpGet: URL is %s, app is %s, content type is %s, content is %s, user %s, pwd %s",
        host.c_str(), MaskPath(path).c_str(), MaskHeaders(headers).c_str(), body.c_str(), user.c_str(),
        MaskPassword(password).c_str());
    return Transfer("CHttpProcess::HttpGet", eHTTPMethodGet, host, path, headers, body, user, password, https);
}

// Any failure returns empty text, the same as an empty answer; mResponseCode tells them apart.
std::string CHttpProcess::Transfer(const char* caller, _HTTPMethod method, const std::string& host,
                                   const std::string& path, const std::string& headers, const std::string& body,
                                   const std::string& user, const std::string& password, bool https)
{
    curlsupport::EasyHandle handle = curlsupport::NewEasy();
    if (!handle) {
        UTrace::TraceError("%s for %s could not initialize curl", caller, host.c_str());
        return std::string();
    }
    CURL* curl = handle.get();
    curlsupport::OptionSetter set(curl);
    curlsupport::HeaderList list;
    // A failed header list marks the setter failed, so Perform skips the transfer.
    if (!BuildHeaderList(headers, list))
        set.Fail(CURLE_OUT_OF_MEMORY);
    // Plain http is allowed only when https was not asked for.
    curlsupport::ApplyTransferOptions(set, mOptions, https ? "https" : "http,https", true);
    const std::string url = (https ? "https://" : "http://") + host + path;
    set(CURLOPT_URL, url.c_str());
    const bool credentials = !user.empty() || !password.empty();
    // Headers and credentials go out only with a body or a POST. A GET without a body sends
    // neither, but gets a 10-second limit and its own user agent.
    if (method == eHTTPMethodPost || !body.empty()) {
        // libcurl sends basic authentication with these.
        if (credentials) {
            set(CURLOPT_USERNAME, user.c_str());
            set(CURLOPT_PASSWORD, password.c_str());
        }
        set(CURLOPT_HTTPHEADER, list.get());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        set(CURLOPT_POSTFIELDS, body.c_str());
        if (method == eHTTPMethodPost)
            set(CURLOPT_POST, 1L);
        else
            set(CURLOPT_CUSTOMREQUEST, "GET");  // a GET that carries the body
    } else {
        set(CURLOPT_HEADER, 0L);
        set(CURLOPT_TIMEOUT, 10L);
        set(CURLOPT_USERAGENT, "libcurl-agent/1.0");
    }
    // libcurl's answer goes into a sink capped at maxAnswerBytes.
    AnswerSink answer;
    answer.limit = mOptions.maxAnswerBytes;
    set(CURLOPT_WRITEFUNCTION, &CollectAnswer);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    if (!Perform(curl, set.Code(), caller, host, mResponseCode))
        return std::string();
    return std::move(answer.text);
}

// Called from inside curl_easy_perform on the transfer's thread, it reports the bytes uploaded so
// far.
int CHttpProcess::ProgressFunction(void* data, int64_t, int64_t, int64_t, int64_t uploaded)
{
    auto* self = static_cast<CHttpProcess*>(data);
    self->Report(eHTTPStatusProgress, std::to_wstring(uploaded));
    // Non-zero makes libcurl abort the transfer.
    return self->mCancel.load() ? 1 : 0;
}

// Every path returns true; the outcome is seen through mResponseCode and the reports. The total
// reported is counted from this object's own parts, while libcurl builds the body it sends with
// its own boundary.
bool CHttpProcess::SendMultipartData()
{
    const uint64_t total = GetTotalDataLength();
    UTrace::TraceSimple("CHttpProcess::SendMultipartData - GetTotalDataLength(): %llul",
                        static_cast<unsigned long long>(total));
    Report(eHTTPStatusSendStarted, std::to_wstring(total));

    const std::string host = Narrow(mHost);
    curlsupport::EasyHandle handle = curlsupport::NewEasy();
    if (!handle) {
        UTrace::TraceError("CHttpProcess::HttpPost for %s could not initialize curl", host.c_str());
    } else if (mFileParts.empty()) {
        UTrace::TraceError("CHttpProcess::SendMultipartData - No file to upload");
    } else {
        CURL* curl = handle.get();
        // One file is sent: the descriptor-backed one when present, otherwise the first entry of
        // mFileParts.
        const std::string path = Narrow(mOpenFile ? mOpenFile->path : mFileParts.begin()->first);
        const size_t slash = path.rfind('/');
        // The path's last component names the part's file and the storage key
        // "diagnostics/<name>".
        const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
        UTrace::TraceSimple("CHttpProcess::SendMultipartData - Uploading file %s", path.c_str());

        curlsupport::OptionSetter set(curl);
        curlsupport::MimeForm form(curl_mime_init(curl));
        // Each libcurl result is passed to the setter, so an earlier failure keeps Perform from
        // running the transfer.
        auto addPart = [&](const char* name, const std::string* contents, const std::string* file) {
            curl_mimepart* part = form ? curl_mime_addpart(form.get()) : nullptr;
            if (!part) {
                set.Fail(CURLE_OUT_OF_MEMORY);
                return;
            }
            set.Fail(curl_mime_name(part, name));
            if (contents)
                set.Fail(curl_mime_data(part, contents->data(), contents->size()));
            if (file && mOpenFile) {
                // The offset is rewound so that a repeated Send starts the file from its first
                // byte.
                mOpenFile->offset = 0;
                // The size is given up front, so libcurl can announce the part's length before it
                // reads; ReadOpenFile aborts when the file yields less.
                set.Fail(curl_mime_data_cb(part, static_cast<curl_off_t>(mOpenFile->size), &ReadOpenFile,
                                           &SeekOpenFile, nullptr, mOpenFile.get()));
                set.Fail(curl_mime_filename(part, fileName.c_str()));
            } else if (file) {
                // This form hands the path to libcurl, which opens and reads the file itself.
                set.Fail(curl_mime_filedata(part, file->c_str()));
            }
        };
        // All six policy fields go out in fixed order, each empty when it was never added.
        for (const char* field : kPolicyFields) {
            const auto found = mFormFields.find(toWideString(field));
            const std::string value = found == mFormFields.end() ? std::string() : Narrow(found->second);
            addPart(field, &value, nullptr);
        }
        const std::string acl = "private";
        const std::string key = "diagnostics/" + fileName;
        const std::string submit = "send";
        addPart("acl", &acl, nullptr);
        addPart("key", &key, nullptr);
        addPart("file", nullptr, &path);
        addPart("submit", &submit, nullptr);

        curlsupport::HeaderList list;
        // No "100-continue" round trip before the body.
        if (!curlsupport::AppendHeader(list, "Expect:"))
            set.Fail(CURLE_OUT_OF_MEMORY);
        curlsupport::ApplyTransferOptions(set, mOptions, "https", true);
        const std::string url = "https://" + host + Narrow(mObjectPath);
        set(CURLOPT_URL, url.c_str());
        set(CURLOPT_HTTPHEADER, list.get());
        set(CURLOPT_MIMEPOST, form.get());
        // Response headers become mResponseText and the body goes to mMultipartBody, but only when
        // the transfer succeeded.
        AnswerSink headers;
        headers.limit = mOptions.maxAnswerBytes;
        set(CURLOPT_HEADERFUNCTION, &CollectAnswer);
        set(CURLOPT_HEADERDATA, static_cast<void*>(&headers));
        // The storage's answer body is kept, never left to libcurl's default
        // of writing it to standard output.
        AnswerSink body;
        body.limit = mOptions.maxAnswerBytes;
        set(CURLOPT_WRITEFUNCTION, &CollectAnswer);
        set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
        set(CURLOPT_XFERINFOFUNCTION, &ProgressFunction);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
        set(CURLOPT_NOPROGRESS, 0L);
        // The progress function runs only because NOPROGRESS was cleared; it is also the point
        // where a cancel stops the upload.
        if (Perform(curl, set.Code(), "CHttpProcess::HttpPost", host, mResponseCode)) {
            mResponseText = toWideString(headers.text);
            mMultipartBody = std::move(body.text);
        }
    }
    // The end is reported even after a failure.
    Report(eHTTPStatusSendEnded, L"");
    return true;
}

void CHttpProcess::ReadResponse()
{
    // The response is reported in three steps, in order: code, status text, then response text.
    Report(eHTTPStatusResponseCode, std::to_wstring(mResponseCode));
    Report(eHTTPStatusStatusText, mStatusText);
    Report(eHTTPStatusResponseText, mResponseText);
}
