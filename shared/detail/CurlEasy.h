#pragma once
// The libcurl pieces that CHttpProcess and CFtpProcess share: the library's
// process-wide set-up, owned easy handles and lists, the options that every
// transfer gets, and the sink that collects an answer up to its limit.
//
// libcurl's global set-up is not safe to run while another thread uses the
// library, so it runs once per process, on first use, and is never undone.
#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "shared/TransferOptions.h"

namespace curlsupport {

// Sets up libcurl's global state the first time it is called (later calls
// wait for that one); true when it stands.
bool GlobalInit();

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using MimeForm = std::unique_ptr<curl_mime, MimeDeleter>;

// A fresh easy handle; null when libcurl cannot make one or its global set-up
// failed.
EasyHandle NewEasy();

// Appends one line to the list; false when libcurl could not (the list is
// then unchanged).
bool AppendHeader(HeaderList& list, const std::string& line);

// Sets options one after another; once libcurl refuses one (or Fail is
// called) the rest are skipped and that first code is kept.
class OptionSetter {
public:
    explicit OptionSetter(CURL* handle) : mHandle(handle) {}
    template <typename T>
    void operator()(CURLoption option, T value)
    {
        if (mCode == CURLE_OK)
            mCode = curl_easy_setopt(mHandle, option, value);
    }
    void Fail(CURLcode code)
    {
        if (mCode == CURLE_OK)
            mCode = code;
    }
    CURLcode Code() const { return mCode; }

private:
    CURL* mHandle;
    CURLcode mCode = CURLE_OK;
};

// How many redirects a request follows at most.
inline constexpr long kMaxRedirects = 10;

// The options of every transfer: only the given protocols (libcurl's
// comma-separated names), redirects followed (when asked) only to https and
// at most kMaxRedirects times, peers verified by name and chain with the
// options' extra CA file trusted besides the system's, the connect time-out,
// the low-speed limit, no signals and no verbose output. The options must
// outlive the transfer.
void ApplyTransferOptions(OptionSetter& set, const TransferOptions& options, const char* protocols,
                          bool followRedirects);

// Collects what libcurl hands over, up to a limit.
struct AnswerSink {
    std::string text;
    size_t limit = 0;
};

// A write or header function for an AnswerSink: appends the chunk; a chunk
// that would take the text beyond its limit fails the transfer instead.
size_t CollectAnswer(char* data, size_t size, size_t count, void* sink);

}  // namespace curlsupport
