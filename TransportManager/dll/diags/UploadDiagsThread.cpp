/*
 * Runs diagnostic uploads on a thread of their own. StartUpload stores the client's XML request
 * and uid under mRequestLock and fires eProcessUpload. HandleEvent then calls RunUpload, which
 * opens the named archive as that user and posts the request's details as JSON to the policy host.
 * It checks the JSON answer for six signed form members and posts a multipart form holding them
 * and the file to the storage host. Progress and outcome reach the listeners as UploadStatus XML
 * through Report. mUploadInProgress, cleared by CompleteUpload, lets StopUpload wait for a running
 * upload, and mBucketLock guards the live request so another thread can cancel it.
 */
#include "TransportManager/dll/diags/UploadDiagsThread.h"

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>

#include "TMShared/TransferSettings.h"
#include "TransportManager/dll/diags/detail/SupportEndpoints.h"
#include "TransportManager/dll/protocol/TransportManagerServices.h"
#include "platform/UserFiles.h"
#include "shared/StringConversions.h"
#include "shared/UFileUtils.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"

namespace {

// The six members of a policy answer, in the order they are posted.
constexpr const char* kPolicyMembers[] = {
    "policy", "x-amz-credential", "x-amz-algorithm", "x-amz-date", "x-amz-meta-description", "x-amz-signature",
};

// How long a wait for the end of an upload looks again at whether one is
// still running (an end that another waiter took, a thread that has gone).
constexpr unsigned kCompleteWaitSliceMilliseconds = 100;

int64_t Number(const std::wstring& text)
{
    // wcstoll in base 10 skips leading spaces and stops at the first non-digit, so "1234 bytes"
    // gives 1234, and text with no digits, or empty text, gives 0.
    return static_cast<int64_t>(std::wcstoll(text.c_str(), nullptr, 10));
}

// The text of a child of the request's root; empty when there is none.
std::wstring ChildText(const UXMLNode& root, const char* name)
{
    UXMLNode child;
    return root.GetChild(name, child) ? child.GetNodeTextW() : std::wstring();
}

// The registration query for the serial: its text goes in as XML text, so
// no serial can change the query's shape.
std::wstring RegistrationQuery(const std::wstring& serialNumber)
{
    UXMLDocument query;
    UXMLNode serial;
    // If either step fails the query is empty, and GetRegisteredEmailForDevice still sends its
    // request, with an empty body.
    if (!query.CreateEmptyDoc(nullptr, "search") || !query.mRoot.InsertChild("serial_number_equals", serial))
        return std::wstring();
    serial = serialNumber;
    return query.mRoot.GetXMLTextW();
}

// Hands the parser's events on to a document, and stops the parse at an
// array or object nested deeper than the bound.
class DepthBoundHandler {
public:
    // The depth counts the arrays and objects open at once. With maxDepth 2, {"a":{"b":{}}} opens
    // the outer object at depth 1 and the next at 2. The innermost would be 3, so StartObject
    // answers false and the reader stops with an error.
    DepthBoundHandler(rapidjson::Document& document, unsigned maxDepth) : mDocument(document), mMaxDepth(maxDepth) {}

    bool Null() { return mDocument.Null(); }
    bool Bool(bool value) { return mDocument.Bool(value); }
    bool Int(int value) { return mDocument.Int(value); }
    bool Uint(unsigned value) { return mDocument.Uint(value); }
    bool Int64(int64_t value) { return mDocument.Int64(value); }
    bool Uint64(uint64_t value) { return mDocument.Uint64(value); }
    bool Double(double value) { return mDocument.Double(value); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return mDocument.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return mDocument.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return mDocument.Key(text, length, copy); }
    // The && keeps the document from starting a value past the bound; the false answer ends the
    // parse.
    bool StartObject() { return Deeper() && mDocument.StartObject(); }
    bool EndObject(rapidjson::SizeType members)
    {
        // No check is needed here: the reader sends an end only after its start was accepted, so
        // the depth never drops below zero.
        --mDepth;
        return mDocument.EndObject(members);
    }
    bool StartArray() { return Deeper() && mDocument.StartArray(); }
    bool EndArray(rapidjson::SizeType elements)
    {
        --mDepth;
        return mDocument.EndArray(elements);
    }

private:
    // The depth goes up even when the bound is passed, but the parse ends there and the handler is
    // not used again.
    bool Deeper() { return ++mDepth <= mMaxDepth; }

    rapidjson::Document& mDocument;
    unsigned mMaxDepth;
    unsigned mDepth = 0;
};

// Parses the text into the document, its nesting bounded; false (the
// document null) when the text is not JSON or nests deeper. The parse is
// iterative, and the bound keeps the writers and readers of the document
// from recursing deep.
bool ParseBounded(const std::string& text, unsigned maxDepth, rapidjson::Document& document)
{
    bool parsed = false;
    // Populate hands the document to the generator as its handler and takes the built value only
    // when the generator answers true. On a failed parse the fresh document keeps its null value.
    auto generate = [&](rapidjson::Document& target) {
        DepthBoundHandler handler(target, maxDepth);
        rapidjson::Reader reader;
        rapidjson::StringStream stream(text.c_str());
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        return parsed;
    };
    document.Populate(generate);
    return parsed;
}

}  // namespace

UploadDiagsThread::UploadDiagsThread(ESATransportManagerServices* events) : mEvents(events)
{
    // Both events start unsignaled. The listener given here takes precedence in Report over any
    // listener passed to StartUpload.
    mProcessUpload = AddEvent(L"eProcessUpload", kManualReset, false);
    mCompleteUpload = AddEvent(L"eCompleteUpload", kManualReset, false);
}

UploadDiagsThread::~UploadDiagsThread()
{
    UThread::StUnkillable unkillable;
    // An upload still running stops at its next progress tick (see
    // ProcessHttpCallback); whoever waits for it is let go.
    CancelActiveUpload();
    // The cancel comes first, so an upload inside Send stops at its next progress tick and the
    // thread can end within the wait. The flag is cleared last, since RunUpload sets it again when
    // it starts.
    EndThread(5000);
    mUploadInProgress.store(false);
}

void UploadDiagsThread::StartUpload(const std::string& request, uid_t peerUid, ESATransportManagerServices* events)
{
    StTraceFunction trace("UploadDiagsThread::StartUpload");
    // mStartLock lets only one start at a time get past StopUpload. Without it, two starts could
    // both find nothing running and overwrite each other's request.
    UThread::Locker start(mStartLock);
    // A running upload is cancelled and waited for before its request is replaced. If the thread
    // is not running, the request is dropped and no report is sent.
    StopUpload();
    if (!IsRunning()) {
        UTrace::TraceError("UploadDiagsThread::StartUpload - the upload thread is not running");
        return;
    }
    {
        UThread::Locker hold(mRequestLock);
        mRequest = request;
        mPeerUid = peerUid;
    }
    // The listener is stored atomically because Report reads it on the upload thread.
    mRequestEvents.store(events);
    // In progress from here, so that a cancel or a second start that comes
    // before the thread has taken the request waits for it.
    mUploadInProgress.store(true);
    FireEvent(mProcessUpload);
}

void UploadDiagsThread::StopUpload()
{
    // With nothing running this returns at once, so a first start never waits.
    if (!IsUploadInProgress())
        return;
    CancelActiveUpload();
    WaitForUploadComplete();
}

void UploadDiagsThread::CancelActiveUpload()
{
    // The lock is held across the check and the call. UploadFileToBucket clears the pointer under
    // the same lock before its request is destroyed, so Cancel never reaches a deleted request. A
    // cancel during the policy fetch finds no request and does nothing.
    UThread::Locker hold(mBucketLock);
    if (mBucketRequest)
        mBucketRequest->Cancel();
}

void UploadDiagsThread::WaitForUploadComplete()
{
    // "eCompleteUpload" wakes the wait; the flag decides, since the thread's
    // own loop may take a firing first.
    while (IsUploadInProgress() && IsRunning() && !UThread::mGlobalStopEventSignaled.load())
        WaitForEvent(mCompleteUpload, kCompleteWaitSliceMilliseconds, false);
}

bool UploadDiagsThread::HandleEvent(Event* event)
{
    // Events other than eProcessUpload are ignored here.
    if (event == mProcessUpload)
        RunUpload();
    return true;
}

void UploadDiagsThread::CompleteUpload()
{
    // The flag is cleared before the event fires, so a waiter woken by it sees the upload as
    // finished. The count goes up for every run, whatever its outcome.
    mUploadInProgress.store(false);
    mCompletedCount.fetch_add(1);
    FireEvent(mCompleteUpload);
}

void UploadDiagsThread::RunUpload()
{
    StTraceFunction trace("UploadDiagsThread::RunUpload");
    mUploadInProgress.store(true);
    std::string text;
    uid_t peerUid;
    {
        // The request is copied under the lock, so this run works on its own copy.
        UThread::Locker hold(mRequestLock);
        text = mRequest;
        peerUid = mPeerUid;
    }
    UXMLDocument document;
    // Every path out of RunUpload ends in CompleteUpload so that waiters are let go. A request
    // that is not XML is only traced, and no report is sent.
    if (!document.LoadXML(text)) {
        UTrace::TraceError("UploadDiagsThread::RunUpload - the upload request is not XML");
        CompleteUpload();
        return;
    }
    UploadRequest request;
    // A missing child gives an empty string, which is then sent on as an empty JSON string.
    request.serialNumber = ChildText(document.mRoot, "ESAID");
    request.email = ChildText(document.mRoot, "EMail");
    request.folder = ChildText(document.mRoot, "FilePath");
    request.description = ChildText(document.mRoot, "Description");
    // Only a name in the folder the client gave: never a way out of it.
    request.fileName =
        toWideString(UFileUtils::LastPathComponent(toNarrowString(ChildText(document.mRoot, "FileName"))));
    // Kept for the Filename element of every report from this upload, error reports included.
    mFileName = request.fileName;

    // The archive is read with the client's own rights, so a client sends
    // only a file its user can read, and never through a link.
    platform::Descriptor file;
    // ENOENT is preset so that an empty file name reports "no such file" without an attempt to
    // open it. The folder and name are joined with no separator, so the folder must end with one:
    // "/tmp/" and "diag.zip" give "/tmp/diag.zip".
    int error = ENOENT;
    if (!request.fileName.empty())
        file = platform::OpenFileForReadingAsUser(toNarrowString(request.folder + request.fileName), peerUid, error);
    if (file.get() < 0) {
        UTrace::TraceError(L"UploadDiagsThread::RunUpload - Unable to open %ls%ls for user %u: %s",
                           request.folder.c_str(), request.fileName.c_str(), static_cast<unsigned>(peerUid),
                           std::strerror(error));
        Report(eHTTPStatusFailed, toWideString(kOpenFailedText));
        CompleteUpload();
        return;
    }

    std::wstring answer;
    if (!GetBucketDetails(request, answer)) {
        Report(eHTTPStatusFailed, toWideString(kFetchFailedText));
        CompleteUpload();
        return;
    }
    std::map<std::string, std::wstring> members;
    // ValidateReponseJSON sends its own failure report; the upload runs only on a valid answer,
    // and CompleteUpload follows either way.
    if (ValidateReponseJSON(answer, members))
        UploadFileToBucket(members, request, std::move(file));
    CompleteUpload();
}

bool UploadDiagsThread::GetBucketDetails(const UploadRequest& request, std::wstring& answer)
{
    StTraceFunction trace("UploadDiagsThread::GetBucketDetails");
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Each text is written as UTF-8 with its explicit length; the writer escapes it. The body
    // reads {"serialNumber":…,"emailAddress":…,"filename":…,"meta":{"description":…}}.
    auto string = [&writer](const std::wstring& text) {
        const std::string utf8 = toNarrowString(text);
        writer.String(utf8.c_str(), static_cast<rapidjson::SizeType>(utf8.size()));
    };
    writer.StartObject();
    writer.Key("serialNumber");
    string(request.serialNumber);
    writer.Key("emailAddress");
    string(request.email);
    writer.Key("filename");
    string(request.fileName);
    writer.Key("meta");
    writer.StartObject();
    writer.Key("description");
    string(request.description);
    writer.EndObject();
    writer.EndObject();
    // IsComplete is true only once the root object has closed; otherwise the body stays empty and
    // the request is never sent.
    const std::wstring body = writer.IsComplete() ? toWideString(buffer.GetString()) : std::wstring();

    const SupportEndpoints endpoints = SupportEndpoints::Read();
    CHttpProcess http(endpoints.policyHost, L"/prod", 443, eHTTPMethodPost, true);
    http.SetTransferOptions(GetTransferOptions());
    http.AddHTTPHeader(L"Host", endpoints.policyHost);
    http.AddHTTPHeader(L"x-api-key", endpoints.policyKey);
    http.SetContentType(CHttpProcess::kJSONType);
    if (body.empty()) {
        UTrace::TraceError(L"UploadDiagsThread::GetBucketDetails - Unable to create HTTP data JSON for device %ls",
                           request.serialNumber.c_str());
        return false;
    }
    http.SetBody(body);
    http.Send();
    // Any code but 200 fails, and the text of that answer is not read.
    if (http.GetResponseCode() != 200) {
        UTrace::TraceError("UploadDiagsThread::GetBucketDetails - Failed to get bucket details with response code: %d",
                           static_cast<int>(http.GetResponseCode()));
        return false;
    }
    answer = http.GetResponseText();
    return true;
}

bool UploadDiagsThread::ValidateReponseJSON(const std::wstring& answer, std::map<std::string, std::wstring>& members)
{
    rapidjson::Document json;
    // A root that is not an object, such as an array or a string, is refused like text that fails
    // to parse, and the whole answer is traced.
    if (!ParseBounded(toNarrowString(answer), kMaxPolicyAnswerDepth, json) || !json.IsObject()) {
        UTrace::TraceError(L"UploadDiagsThread::ValidateReponseJSON - Error parsing the JSON string: %ls",
                           answer.c_str());
        Report(eHTTPStatusFailed, toWideString(kParseFailedText));
        return false;
    }
    // An errorMessage member makes the answer a refusal, whatever else it holds. A value that is
    // not a string is written back as JSON text, so {"errorMessage":{"code":3}} reports
    // {"code":3}.
    const auto refusal = json.FindMember("errorMessage");
    if (refusal != json.MemberEnd()) {
        std::string message;
        if (refusal->value.IsString()) {
            message.assign(refusal->value.GetString(), refusal->value.GetStringLength());
        } else {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            refusal->value.Accept(writer);
            message = buffer.GetString();
        }
        const std::wstring text = toWideString(message);
        UTrace::TraceError(L"UploadDiagsThread::ValidateReponseJSON - Error message from server: %ls", text.c_str());
        Report(eHTTPStatusFailed, text);
        return false;
    }
    // Only string members are kept; a member with a number or object value then counts as missing
    // in UploadFileToBucket. Of two members with the same name, the later one wins.
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member)
        if (member->value.IsString())
            members[member->name.GetString()] =
                toWideString(std::string(member->value.GetString(), member->value.GetStringLength()));
    return true;
}

void UploadDiagsThread::UploadFileToBucket(const std::map<std::string, std::wstring>& members,
                                           const UploadRequest& request, platform::Descriptor file)
{
    StTraceFunction trace("UploadDiagsThread::UploadFileToBucket");
    // All six members must be present before anything is sent to the storage host.
    for (const char* name : kPolicyMembers) {
        if (members.find(name) == members.end()) {
            UTrace::TraceError("UploadDiagsThread::UploadFileToBucket - The bucket details have no text \"%s\"", name);
            Report(eHTTPStatusFailed, toWideString(kParseFailedText));
            return;
        }
    }

    const SupportEndpoints endpoints = SupportEndpoints::Read();
    // The request is on the heap so that the pointer published in mBucketRequest stays valid until
    // it is cleared under the lock below.
    auto http = std::make_unique<CHttpProcess>(endpoints.storageHost, L"", 443, eHTTPMethodPost, true);
    {
        // From here a cancel reaches the request.
        UThread::Locker hold(mBucketLock);
        mBucketRequest = http.get();
    }
    http->SetTransferOptions(GetTransferOptions());
    http->AddHTTPHeader(L"Host", endpoints.storageHost);
    http->SetContentType(CHttpProcess::kMultipartType);
    // this is the context handed back to HttpStatusCallback, so the object must outlive Send.
    http->SetStatusCallback(&HttpStatusCallback, this);
    for (const char* name : kPolicyMembers)
        http->AddFormData(toWideString(name), members.at(name));
    // The object key is "diagnostics/" and the bare file name, e.g. diagnostics/diag.zip; the file
    // goes after every other field.
    http->AddFormData(L"key", L"diagnostics/" + request.fileName);
    http->AddFormData(L"acl", L"private");
    http->AddFile(request.fileName, request.folder, std::move(file));
    // The outcome is not checked here; listeners learn it from the status callbacks, which run
    // ProcessHttpCallback.
    http->Send();
    {
        UThread::Locker hold(mBucketLock);
        mBucketRequest = nullptr;
    }
}

void UploadDiagsThread::HttpStatusCallback(_HTTPStatusCode code, const std::wstring& text, void* context)
{
    static_cast<UploadDiagsThread*>(context)->ProcessHttpCallback(code, text);
}

void UploadDiagsThread::ProcessHttpCallback(_HTTPStatusCode code, const std::wstring& text)
{
    switch (code) {
    case eHTTPStatusError:
    case eHTTPStatusFailed:
        // Errors are reported with their text as ErrorMessage; the stored percentage is left as it
        // was.
        UTrace::TraceError(L"HTTP ERROR: %ls", text.c_str());
        Report(code, text);
        return;
    case eHTTPStatusSendStarted: {
        const int64_t size = Number(text);
        // A negative or non-numeric size gives 0, which turns off the percentage reports below.
        mAnnouncedSize = size > 0 ? static_cast<uint64_t>(size) : 0;
        UTrace::TraceSimple("UploadDiagsThread::ProcessHttpCallback: Upload started, size: %llul",
                            static_cast<unsigned long long>(mAnnouncedSize));
        return;
    }
    case eHTTPStatusProgress: {
        // A thread that is being ended, or a process that stops, does not
        // wait for the rest of a long upload.
        if (IsAborted() || UThread::mGlobalStopEventSignaled.load())
            CancelActiveUpload();
        if (mAnnouncedSize == 0)
            return;
        const int64_t sent = Number(text);
        if (sent < 0)
            return;
        // In 128 bits, so that no size can overflow the product.
        const auto percentage = static_cast<uint64_t>(static_cast<unsigned __int128>(sent) * 100 / mAnnouncedSize);
        if (percentage > 99 || static_cast<int32_t>(percentage) == mLastPercentage)
            return;
        mLastPercentage = static_cast<int32_t>(percentage);
        Report(code, text);
        return;
    }
    case eHTTPStatusSendEnded:
        mLastPercentage = 100;
        Report(code, text);
        return;
    case eHTTPStatusResponseCode:
        // The code is kept for every later report, not just this one.
        mResponseCode = static_cast<int32_t>(Number(text));
        Report(code, text);
        return;
    default:
        // Other codes pass through unchanged; with eHTTPStatusResponseText the text becomes
        // ResponseMessage.
        Report(code, text);
        return;
    }
}

void UploadDiagsThread::Report(int code, const std::wstring& text)
{
    UXMLDocument document;
    if (!document.CreateEmptyDoc(nullptr, "UploadStatus")) {
        UTrace::TraceError("UploadDiagsThread::HttpUploadCallback - Failed to create XML doc with SoftwareUpdates tag");
        return;
    }
    UXMLNode child;
    // Each InsertChild rebinds child to the new element, and the next statement sets that
    // element's value, so one node variable fills all six elements in order.
    document.mRoot.InsertChild("Status", child);
    child.SetNodeValue(code);
    document.mRoot.InsertChild("Progress", child);
    child.SetNodeValue(mLastPercentage);
    document.mRoot.InsertChild("ResponseCode", child);
    child.SetNodeValue(mResponseCode);
    document.mRoot.InsertChild("ErrorMessage", child);
    child = (code == eHTTPStatusError || code == eHTTPStatusFailed) ? text : std::wstring();
    document.mRoot.InsertChild("ResponseMessage", child);
    child = code == eHTTPStatusResponseText ? text : std::wstring();
    document.mRoot.InsertChild("Filename", child);
    child = mFileName;
    std::string xml;
    if (!document.GetXML(xml)) {
        UTrace::TraceError("UploadDiagsThread::HttpUploadCallback - Error while getting XML");
        return;
    }
    // The constructor's listener comes first, then the one from the latest start. With neither,
    // the built report is dropped.
    ESATransportManagerServices* events = mEvents ? mEvents : mRequestEvents.load();
    if (events)
        events->fireESASpecificEvent(kEventID, toWideString(xml));
}

TWXError UploadDiagsThread::GetRegisteredEmailForDevice(const std::wstring& serialNumber, std::wstring& address)
{
    StTraceFunction trace("UploadDiagsThread::GetRegisteredEmailForDevice");
    // The address is cleared first, so every failure leaves it empty.
    address.clear();
    const SupportEndpoints endpoints = SupportEndpoints::Read();
    // The key goes both into the query string and through SetAPIKey, and the query travels as the
    // GET request's body.
    CHttpProcess http(endpoints.registrationHost, L"/admin/registrations.xml?api_key=" + endpoints.registrationKey,
                      443, eHTTPMethodGet, true);
    http.SetTransferOptions(GetTransferOptions());
    http.SetAPIKey(endpoints.registrationKey);
    http.AddHTTPHeader(L"Host", endpoints.registrationHost);
    http.SetContentType(CHttpProcess::kXMLType);
    http.SetBody(RegistrationQuery(serialNumber));
    http.Send();

    const std::wstring& response = http.GetResponseText();
    UXMLDocument document;
    // The answer is judged only by its XML: an answer that does not parse gives kTWXBadXML,
    // whatever its response code.
    if (!document.LoadXML(response)) {
        UTrace::TraceError(L"UploadDiagsThread::GetRegisteredEmailForDevice - Error while loading the response XML %ls",
                           response.c_str());
        return TWXError(kTWXBadXML);
    }
    if (!document.mRoot.IsValid()) {
        UTrace::TraceError(
            "UploadDiagsThread::GetRegisteredEmailForDevice - Error there is no valid XML node in the response");
        return TWXError(kTWXFailed);
    }
    UXMLNode registration;
    if (!document.mRoot.GetChild("registration", registration)) {
        UTrace::TraceError(
            L"UploadDiagsThread::GetRegisteredEmailForDevice - Error: Registration node doesn't exist in response XML %ls",
            response.c_str());
        return TWXError(kTWXFailed);
    }
    UXMLNode user;
    UXMLNode email;
    // A registration without a user or email still counts as success, with the address left empty.
    if (registration.GetChild("user", user) && user.GetChild("email", email))
        address = email.GetNodeTextW();
    return TWXError(kTWXSuccess);
}
