#pragma once
// The service's shared folders. The users folder is "/home" under the root
// prefix (platform::RootedPath); the all-users folder is "/Shared" in it, and
// the product folder "/Movra Dashboard" in that, holding "Logs", "settings"
// and "updates".
//
// Folders the service creates for everybody are sticky (1777): every user may
// add files, and nobody may remove or rename another's. A folder that was
// already there keeps its permissions.
#include <string>

#include "shared/SharedFolders.h"
#include "shared/UXMLDocument.h"

// The update index: "index.xml", offered by anonymous FTP at the root of the
// maker's update server. The server's host, with an optional ":port", is the
// setting "Software_Movra_TM_UpdateServerHost"; kRemoteUpdateInfo_BaseURI is
// the base address of its default. Working with the real server needs its
// real host.
inline constexpr const char kRemoteUpdateInfo_DefaultHost[] = "ftp.movra.com";
inline const std::string kRemoteUpdateInfo_BaseURI = std::string("ftp://") + kRemoteUpdateInfo_DefaultHost + "/";
inline constexpr const char kRemoteUpdateInfo_Credential[] = "anonymous";
inline constexpr const char kRemoteUpdateInfo_Password[] = "";
inline constexpr const char kRemoteUpdateInfo_IndexFile[] = "index.xml";
inline constexpr const wchar_t kRemoteUpdateInfo_HostPref[] = L"UpdateServerHost";

class TMUtils {
public:
    // The users folder + "/Shared", made 0700 when missing. When the users
    // folder cannot be found or made: an error line and the root of the
    // file system view (empty without a root prefix).
    static std::string GetAllUsersSharedPath();
    // The all-users folder + "/Movra Dashboard", made when missing (and then
    // opened to everybody). The path is returned in every case.
    static std::string GetMovraPathForAllUsers();
    // The product folder + "/updates", made (and opened to everybody) only
    // when the product folder exists.
    static std::string GetDeviceUpgradePathForAllUsers();
    // A file readable and writable by everybody (0666); 0, or -1 when that
    // fails (a link at the path is refused).
    static int SetFileAccessToEveryone(const std::string& path);
    // A file readable by everybody and writable by its owner only (0644); 0,
    // or -1 when that fails (a link at the path is refused).
    static int SetFileReadableByEveryone(const std::string& path);

    // --- The update check. ---
    // "ftp://" + the update server's host setting + "/"; the default's base
    // when the setting is missing or blank.
    static std::string GetRemoteUpdateInfoBaseURI();
    // Downloads the update index into the updates folder as "index.xml" and
    // parses it: 0 with index set to its root element, which keeps the parsed
    // index alive for as long as the caller holds it or a node found from
    // it; 30 when the download failed (over 16 MiB included); 9 when the
    // downloaded file is not an XML document (an empty one included). On a
    // failure index is left as it was and no earlier index is read.
    static int GetUpdatesFromServer(UXMLNode& index);
    // The element "Series<n>" / architecture in lower case / "v" + version
    // made a valid tag, for the first n from 1 to 5 that has it; an empty
    // node when none does. Creates nothing in the index.
    static UXMLNode CheckUpdateForVersion(const UXMLNode& index, const std::string& version,
                                          const std::string& architecture);

    // Makes the folder with 0700 when it is missing; a folder made here is
    // then made sticky and open to everybody (1777). 0 when nothing had to
    // be widened or widening worked, else the system error number of the
    // widening. Parents are not made.
    static int CreateSharedFolder(const std::string& path);
};
