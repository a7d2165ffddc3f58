#include "shared/FtpProcess.h"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "platform/FileIO.h"
#include "shared/detail/CurlEasy.h"
#include "shared/TWFile.h"
#include "shared/UTrace.h"

namespace {

// How often a temporary name is drawn again when one of that name is there.
constexpr int kTemporaryNameTries = 16;

// One download under way: its target, the temporary file beside it (none
// until the first bytes, or the end of an empty download) and its bound.
struct Download {
    std::string target;
    std::string temporary;
    TWFile file;
    uint64_t written = 0;
    uint64_t limit = 0;

    ~Download() { Discard(); }

    // Makes the temporary file: "." + the target's name + "." + six random
    // letters and digits, in the target's folder, new (O_EXCL|O_NOFOLLOW).
    bool OpenTemporary()
    {
        const size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
        const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        if (name.empty())
            return false;
        for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
            const std::string candidate = folder + "." + name + "." + platform::RandomNamePart(6);
            const int error = file.Open(candidate, TWFile::eCreateNew);
            if (error == 0) {
                temporary = candidate;
                return true;
            }
            if (error != EEXIST)
                return false;
        }
        return false;
    }

    // Closes and removes the temporary file, when there is one.
    void Discard()
    {
        file.Close();
        if (!temporary.empty()) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            temporary.clear();
        }
    }
};

}  // namespace

size_t CFtpProcess::FileWrite(char* data, size_t size, size_t count, void* download)
{
    auto* into = static_cast<Download*>(download);
    if (!into->file.IsOpen() && !into->OpenTemporary()) {
        UTrace::TraceError("CFtpProcess::FileWrite - failed to open fil for write");
        return 0;
    }
    const size_t length = size * count;
    if (length > into->limit - into->written)
        return 0;
    uint32_t written = 0;
    if (into->file.Write(data, static_cast<uint32_t>(length), &written) != 0)
        return 0;
    into->written += length;
    return length;
}

bool CFtpProcess::FtpGetFile(const std::string& url, const std::string& localPath, const std::string& user,
                             const std::string& password)
{
    curlsupport::EasyHandle handle = curlsupport::NewEasy();
    if (!handle)
        return false;
    Download download;
    download.target = localPath;
    download.limit = mOptions.maxAnswerBytes;

    curlsupport::OptionSetter set(handle.get());
    curlsupport::ApplyTransferOptions(set, mOptions, "ftp,ftps", false);
    set(CURLOPT_URL, url.c_str());
    if (!user.empty()) {
        set(CURLOPT_USERNAME, user.c_str());
        set(CURLOPT_PASSWORD, password.c_str());
    }
    set(CURLOPT_WRITEFUNCTION, &FileWrite);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&download));
    CURLcode code = set.Code();
    if (code == CURLE_OK)
        code = curl_easy_perform(handle.get());
    handle.reset();
    if (code != CURLE_OK) {
        UTrace::TraceError("CFtpProcess::FtpGetFile for %s failed because %s", url.c_str(), curl_easy_strerror(code));
        return false;
    }
    // An empty file arrives without a single chunk.
    if (!download.file.IsOpen() && !download.OpenTemporary()) {
        UTrace::TraceError("CFtpProcess::FileWrite - failed to open fil for write");
        return false;
    }
    download.file.Close();
    std::error_code error;
    std::filesystem::rename(download.temporary, download.target, error);
    if (error) {
        UTrace::TraceError("CFtpProcess::FtpGetFile - cannot put %s in place: %s", download.target.c_str(),
                           error.message().c_str());
        return false;
    }
    download.temporary.clear();
    return true;
}
