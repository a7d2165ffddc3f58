#pragma once
// One HTTPS request to a web service of the maker: host, object path,
// headers, content type and either a body or form fields and a file. Send()
// picks the form by the content type: "application/json" goes out as a POST
// of the body, "application/xml" as a GET that carries the body with basic
// authentication, "multipart/form-data" as a form POST of the fields and one
// file, with upload progress and cancelling; any other type sends nothing.
//
// The owner makes one for a request, fills it, sends it once and deletes it,
// all on one thread. The only thing another thread may touch is Cancel(),
// while the multipart upload runs; the flag is atomic, so no lock is needed.
//
// Every transfer verifies its peer, follows redirects only to https, and is
// held to the connect time-out, low-speed limit and answer limit of its
// TransferOptions. Keys and passwords appear in traces as "*****".
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Descriptor.h"
#include "shared/TransferOptions.h"

enum _HTTPMethod {
    eHTTPMethodPost = 0,
    eHTTPMethodGet = 1,
};

// What the status callback is told, with its text.
enum _HTTPStatusCode {
    // Errors of the callback's owner; never given by CHttpProcess.
    eHTTPStatusError = 1,
    // Sending starts: the estimated request length in decimal.
    eHTTPStatusSendStarted = 2,
    // Upload progress: the bytes sent so far in decimal.
    eHTTPStatusProgress = 3,
    // Sending ended, whether or not it succeeded: empty.
    eHTTPStatusSendEnded = 4,
    eHTTPStatusFailed = 5,
    // The response code in decimal.
    eHTTPStatusResponseCode = 6,
    // The status text: always empty.
    eHTTPStatusStatusText = 7,
    // The response text.
    eHTTPStatusResponseText = 8,
};

using HTTPStatusCallback = void (*)(_HTTPStatusCode code, const std::wstring& text, void* context);

class CHttpProcess {
public:
    // The port and method are kept but not used: the URL carries no port, so
    // the scheme's default applies. https false gives "http://" URLs.
    CHttpProcess(const std::wstring& host, const std::wstring& objectPath, int32_t port, _HTTPMethod method,
                 bool https);
    CHttpProcess(const CHttpProcess&) = delete;
    CHttpProcess& operator=(const CHttpProcess&) = delete;

    // Appends the header line "name: value"; lines go out in the order added.
    void AddHTTPHeader(const std::wstring& name, const std::wstring& value);
    // Stores the type and adds the "Content-Type" header. "multipart/form-data"
    // (in any case) gets a boundary of its own for the length estimate.
    void SetContentType(const std::wstring& type);
    // A form field of a multipart request.
    void AddFormData(const std::wstring& name, const std::wstring& value);
    // The file folder + fileName (joined as they are: the folder must end in
    // "/") for a multipart request; false for another type or when the file's
    // size cannot be had.
    bool AddFile(const std::wstring& fileName, const std::wstring& folder);
    // The same file part, read from a descriptor that the caller opened with
    // the rights it is to be read with; the request keeps it until it goes.
    // The folder and name only label the part and the trace.
    bool AddFile(const std::wstring& fileName, const std::wstring& folder, platform::Descriptor file);
    void SetBody(const std::wstring& body) { mBody = body; }
    void SetStatusCallback(HTTPStatusCallback callback, void* context);
    // The key of the registration web API, the password of the XML request;
    // the owner sets it from its setting. Until then, the built-in default.
    void SetAPIKey(const std::wstring& key) { mAPIKey = key; }
    void SetTransferOptions(const TransferOptions& options) { mOptions = options; }

    // Sends the request by its content type, then, unless it was cancelled,
    // reports the outcome (ReadResponse). False when the type sends nothing.
    bool Send();
    // Stops a running multipart upload at its next progress tick. Any thread.
    void Cancel() { mCancel.store(true); }

    // The last request's response code (0 when nothing was received) and
    // text: the body of a JSON or XML request, the response headers of a
    // multipart one, whose body is kept apart.
    long GetResponseCode() const { return mResponseCode; }
    const std::wstring& GetResponseText() const { return mResponseText; }
    const std::string& GetMultipartResponseBody() const { return mMultipartBody; }

    // The length that status 2 announces for a multipart request: the form
    // texts, the file part headers, the files and the closing line, in UTF-8
    // bytes. libcurl builds the real form with a boundary of its own.
    uint64_t GetTotalDataLength() const;

    // The parts of Send, exposed as the system has them.
    bool SendRawData();
    bool SendMultipartData();
    void ReadResponse();
    // One request; the answer body, empty on failure. The header text holds
    // the header lines joined by "\r\n"; each goes out as a line of its own.
    std::string HttpPost(const std::string& host, const std::string& path, const std::string& headers,
                         const std::string& body, const std::string& user, const std::string& password,
                         bool https);
    std::string HttpGet(const std::string& host, const std::string& path, const std::string& headers,
                        const std::string& body, const std::string& user, const std::string& password,
                        bool https);

    // The content types Send knows, compared exactly.
    static constexpr const wchar_t* kMultipartType = L"multipart/form-data";
    static constexpr const wchar_t* kJSONType = L"application/json";
    static constexpr const wchar_t* kXMLType = L"application/xml";
    // The user of the XML request's basic authentication.
    static constexpr const char* kXMLUser = "api";

private:
    bool IsMultipart() const;
    void Report(_HTTPStatusCode code, const std::wstring& text);
    // One request of HttpPost or HttpGet, traced under the caller's name.
    std::string Transfer(const char* caller, _HTTPMethod method, const std::string& host, const std::string& path,
                         const std::string& headers, const std::string& body, const std::string& user,
                         const std::string& password, bool https);
    static int ProgressFunction(void* data, int64_t downloadTotal, int64_t downloaded, int64_t uploadTotal,
                                int64_t uploaded);

    std::wstring mHost;
    std::wstring mObjectPath;
    int32_t mPort;
    _HTTPMethod mMethod;
    bool mHttps;
    std::wstring mResponseText;
    std::wstring mStatusText;
    long mResponseCode = 0;
    std::wstring mBoundary;
    std::wstring mContentType;
    std::wstring mBody;
    std::vector<std::wstring> mHeaderLines;
    size_t mHeadersLength = 0;
    std::vector<std::wstring> mFormParts;
    std::map<std::wstring, std::wstring> mFormFields;
    uint64_t mFileSizeTotal = 0;
    std::map<std::wstring, std::wstring> mFileParts;
    // The file of the descriptor form of AddFile, sent in place of the one
    // that its path names.
    struct OpenFile {
        platform::Descriptor descriptor;
        std::wstring path;
        uint64_t size = 0;
        uint64_t offset = 0;
    };
    std::unique_ptr<OpenFile> mOpenFile;
    void AddFilePart(const std::wstring& fileName, const std::wstring& fullPath, uint64_t size);
    static size_t ReadOpenFile(char* buffer, size_t size, size_t count, void* file);
    static int SeekOpenFile(void* file, int64_t offset, int origin);
    HTTPStatusCallback mCallback = nullptr;
    void* mCallbackContext = nullptr;
    std::atomic<bool> mCancel{false};
    std::wstring mAPIKey;
    TransferOptions mOptions;
    std::string mMultipartBody;
};
