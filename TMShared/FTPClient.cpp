/*
 * Downloads one remote file through CFtpProcess into a local path, for a client that holds the
 * server's base address and login from construction. GetFile checks the user name, joins the base
 * address and remote path, downloads, then widens the local file's read access.
 */
#include "TMShared/FTPClient.h"

#include <utility>

#include "TMShared/TMUtils.h"
#include "shared/FtpProcess.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"

FTPClient::FTPClient(std::string baseURI, std::string user, std::string password)
    : mBaseURI(std::move(baseURI)), mUser(std::move(user)), mPassword(std::move(password))
{
}

bool FTPClient::GetFile(const std::string& remotePath, const std::string& localPath) const
{
    if (!IsValidUTF8(mUser)) {
        UTrace::TraceError("FTPClient::GetFile failed, invaid user");
        return false;
    }
    // One "/" between the two, whichever side brings it.
    std::string url = mBaseURI;
    if (!url.empty() && url.back() == '/')
        url.pop_back();
    if (remotePath.empty() || remotePath.front() != '/')
        url += '/';
    url += remotePath;

    if (!CFtpProcess().FtpGetFile(url, localPath, mUser, mPassword)) {
        UTrace::TraceError("FTPClient::GetFile failed");
        return false;
    }
    // The file's access is changed only after a successful download, so a failed call leaves the
    // local path to CFtpProcess.
    TMUtils::SetFileReadableByEveryone(localPath);
    return true;
}
