#include "shared/detail/CurlEasy.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

namespace curlsupport {

bool GlobalInit()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK; });
    return ready;
}

EasyHandle NewEasy()
{
    if (!GlobalInit())
        return nullptr;
    return EasyHandle(curl_easy_init());
}

bool AppendHeader(HeaderList& list, const std::string& line)
{
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (!longer)
        return false;
    (void)list.release();
    list.reset(longer);
    return true;
}

namespace {

// Runs when libcurl has made the TLS context of a connection: adds the extra
// authorities to the ones libcurl loaded, so they are trusted besides, not
// instead of, the system's.
CURLcode AddExtraAuthorities(CURL*, void* context, void* data)
{
    const auto* file = static_cast<const std::string*>(data);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    if (!store || X509_STORE_load_file(store, file->c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

}  // namespace

void ApplyTransferOptions(OptionSetter& set, const TransferOptions& options, const char* protocols,
                          bool followRedirects)
{
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.extraCAFile.empty()) {
        // A shared copy of the system's authorities would take the extra ones
        // into later transfers; each transfer loads its own.
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &AddExtraAuthorities);
        set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&options.extraCAFile));
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    set(CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
    set(CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
    // The service runs many threads: libcurl must not use signals for its
    // time-outs.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_VERBOSE, 0L);
}

size_t CollectAnswer(char* data, size_t size, size_t count, void* sink)
{
    auto* answer = static_cast<AnswerSink*>(sink);
    const size_t length = size * count;
    if (length > answer->limit || answer->text.size() > answer->limit - length)
        return 0;
    answer->text.append(data, length);
    return length;
}

}  // namespace curlsupport
