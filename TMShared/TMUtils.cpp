#include "TMShared/TMUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "TMShared/FTPClient.h"
#include "TMShared/tmprefs.h"
#include "platform/Paths.h"
#include "shared/StringConversions.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

constexpr const char* kUsersFolder = "/home";

// The system's users folder, made when missing (0755, as the system has it).
// 0 or the system error number.
int FindUsersFolder(std::string& path)
{
    path = platform::RootedPath(kUsersFolder);
    struct stat info{};
    if (stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

// Gives a regular file the mode through a descriptor of the very file that
// was looked at, so that a link or a swapped name is never followed. 0 or -1.
int SetRegularFileMode(const std::string& path, mode_t mode)
{
    struct stat seen{};
    if (lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode))
        return -1;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat opened{};
    int result = fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
                         fchmod(fd, mode) == 0
                     ? 0
                     : -1;
    close(fd);
    return result;
}

// The update index is looked for under these series elements, in order.
constexpr int kFirstUpdateSeries = 1;
constexpr int kLastUpdateSeries = 5;

}  // namespace

int TMUtils::CreateSharedFolder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0)
        return 0;
    // Widened through a descriptor of the very folder just made, never through
    // a name that someone could have swapped for a link.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int result = fchmod(fd, S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO) == 0 ? 0 : errno;
    close(fd);
    return result;
}

std::string TMUtils::GetAllUsersSharedPath()
{
    std::string users;
    int error = FindUsersFolder(users);
    if (error != 0) {
        UTrace::TraceError("Utils::GetAllUsersSharedPath() - (FSFindFolder) Failed to get the application data folder "
                           "path (error %d).  Defaulting to /",
                           error);
        return platform::RootPrefix();
    }
    std::string path = users + kShared;
    mkdir(path.c_str(), 0700);
    return path;
}

std::string TMUtils::GetMovraPathForAllUsers()
{
    std::string path = GetAllUsersSharedPath() + kMovraDashboard;
    int error = CreateSharedFolder(path);
    if (error != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           error);
    return path;
}

std::string TMUtils::GetDeviceUpgradePathForAllUsers()
{
    std::string path = GetAllUsersSharedPath() + kMovraDashboard + kLocalUpdateInfo_UpdateFolder;
    int error = CreateSharedFolder(path);
    if (error != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           error);
    return path;
}

std::string TMUtils::GetRemoteUpdateInfoBaseURI()
{
    const std::wstring host =
        Utils::Trim(TMPrefs::GetPrefWithDefault(TMPrefs::kDefaultPrefix, kRemoteUpdateInfo_HostPref, std::wstring()));
    if (host.empty())
        return kRemoteUpdateInfo_BaseURI;
    return "ftp://" + toNarrowString(host) + "/";
}

int TMUtils::GetUpdatesFromServer(UXMLNode& index)
{
    FTPClient client(GetRemoteUpdateInfoBaseURI(), kRemoteUpdateInfo_Credential, kRemoteUpdateInfo_Password);
    const std::string localPath = GetDeviceUpgradePathForAllUsers() + "/" + kRemoteUpdateInfo_IndexFile;
    const std::string remotePath = std::string("/") + kRemoteUpdateInfo_IndexFile;
    // The download replaces the local file only when it arrived whole, so a
    // failed one leaves nothing new to read, and an earlier index is not
    // read instead.
    if (!client.GetFile(remotePath, localPath)) {
        UTrace::TraceError("TMUtils::GetUpdatesFromServer() - Failed to download file %s", localPath.c_str());
        return 30;
    }
    auto document = std::make_shared<UXMLDocument>();
    if (!document->Load(localPath)) {
        UTrace::TraceError("TMUtils::GetUpdatesFromServer() - Failed to parse the XML file %s", localPath.c_str());
        return 9;
    }
    // The caller walks the index after this returns: its nodes share the
    // document.
    index = UXMLDocument::SharedRoot(std::move(document));
    return 0;
}

UXMLNode TMUtils::CheckUpdateForVersion(const UXMLNode& index, const std::string& version,
                                        const std::string& architecture)
{
    std::string versionTag = "v" + version;
    Utils::MakeStringValidXMLTag(versionTag);
    const std::string architectureTag = Utils::ToLower(architecture);
    // Lookups only: a missing element is never added to the index.
    for (int series = kFirstUpdateSeries; series <= kLastUpdateSeries; ++series) {
        UXMLNode seriesNode, architectureNode, versionNode;
        if (index.GetChild(("Series" + std::to_string(series)).c_str(), seriesNode) &&
            seriesNode.GetChild(architectureTag.c_str(), architectureNode) &&
            architectureNode.GetChild(versionTag.c_str(), versionNode))
            return versionNode;
    }
    return UXMLNode();
}

int TMUtils::SetFileAccessToEveryone(const std::string& path) { return SetRegularFileMode(path, 0666); }

int TMUtils::SetFileReadableByEveryone(const std::string& path) { return SetRegularFileMode(path, 0644); }
