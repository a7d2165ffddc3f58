#pragma once
// Downloads files from one FTP server: a thin holder of the server's base
// address ("ftp://host/", a port may follow the host) and the user name and
// password for it. Each download lands whole in the local path or not at all
// (CFtpProcess), never through a link planted there, and is left readable by
// everybody and writable by its owner only (0644), since the service parses
// what it downloads. The password never reaches a trace.
//
// No lock: nothing changes after construction, and a download runs on the
// caller's thread.
#include <string>

class FTPClient {
public:
    FTPClient(std::string baseURI, std::string user, std::string password);

    // Downloads the remote path, joined to the base address with one "/",
    // into the local path. False with a trace when the user name is not
    // valid UTF-8 or the download failed.
    bool GetFile(const std::string& remotePath, const std::string& localPath) const;

private:
    const std::string mBaseURI;
    const std::string mUser;
    const std::string mPassword;
};
