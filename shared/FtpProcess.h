#pragma once
// Downloads one file by FTP to a local path. The bytes go to a new temporary
// file beside the target, made only where no file or link of that name is,
// and are renamed into place only when the whole download ended well: a
// failed or cut download leaves the old file as it was and nothing behind, a
// link planted at the target is replaced rather than written through, and an
// empty download leaves an empty file. The download is held to the limits of
// its TransferOptions (the answer limit bounds the file).
//
// Keeps nothing between calls; one thread at a time per object.
#include <cstddef>
#include <string>

#include "shared/TransferOptions.h"

class CFtpProcess {
public:
    void SetTransferOptions(const TransferOptions& options) { mOptions = options; }

    // Downloads the URL into the local path; the user name and password only
    // when the user name is not empty. True when the file stands in place.
    bool FtpGetFile(const std::string& url, const std::string& localPath, const std::string& user,
                    const std::string& password);

    // libcurl's write function: the first chunk makes the temporary file;
    // each chunk is written whole or fails the transfer.
    static size_t FileWrite(char* data, size_t size, size_t count, void* download);

private:
    TransferOptions mOptions;
};
