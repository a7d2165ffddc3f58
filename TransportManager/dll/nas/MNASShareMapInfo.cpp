/*
 * Carries out one registry row's share work: naming and creating its mount folders, deciding its
 * status from the unit's access lists, mounting and unmounting it through the platform share
 * mounts, and describing it in a status document. The mount path is the Volumes folder, the model
 * folder, the serial, the console user's service id and the share, and the last three must pass
 * IsSafeFolderName before anything is made or removed on disk. MapShareForMUserWithPassword is the
 * main path: it checks access, adopts an existing mount, or else makes the folders, hands the leaf
 * to the console user and tries up to four mount forms. On failure DeleteMacFolders takes the
 * folders back down.
 */
#include "TransportManager/dll/nas/MNASShareMapInfo.h"

#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "TransportManager/dll/nas/MNASShareManager.h"
#include "TransportManager/dll/nas/MNASSharePreferenceHelper.h"
#include "platform/FileIO.h"
#include "platform/Paths.h"
#include "platform/ShareMounts.h"
#include "shared/StringConversions.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/UXMLDocument.h"
#include "shared/util.h"

namespace fs = std::filesystem;

namespace {

std::string Narrow(const std::wstring& text) { return toNarrowString(text); }
// Every file system call below takes its path through RootedPath first.
std::string Rooted(const std::wstring& path) { return platform::RootedPath(Narrow(path)); }

// Compares one wide character at a time after towlower, so "NAS1" equals "nas1"; different lengths
// fail at once.
bool EqualNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (towlower(a[i]) != towlower(b[i]))
            return false;
    return true;
}

// A folder name taken from a unit or a user must stay one component.
bool IsSafeFolderName(const std::wstring& name)
{
    // The narrow form is what reaches the file system, so its length is counted in bytes and it is
    // checked for '/' and NUL; the wide form is checked for NUL too. Example: "Music" passes,
    // while "a/b", ".." and "" fail.
    const std::string narrow = Narrow(name);
    return !narrow.empty() && narrow != "." && narrow != ".." && narrow.size() <= MNASShareMapInfo::kMaxFolderNameBytes &&
           narrow.find('/') == std::string::npos && narrow.find('\0') == std::string::npos &&
           name.find(L'\0') == std::wstring::npos;
}

// Makes the folder inside an existing parent when it is missing: 0, or the
// error number. Mount folders belong to root and are not writable by
// others; the leaf is handed to the console user separately.
int OpenMacFolder(const std::wstring& path)
{
    const std::string rooted = Rooted(path);
    platform::PathKind kind;
    // An existing folder counts as success; an existing file or link gives ENOTDIR.
    if (platform::LookAt(rooted, kind) == 0)
        return kind == platform::PathKind::kFolder ? 0 : ENOTDIR;
    // Makes one level only, so the parent must already exist and callers go from the top down.
    const int error = platform::MakeFolder(rooted, 0755);
    // EEXIST is accepted because the folder may appear between the look and the make.
    if (error != 0 && error != EEXIST) {
        UTrace::TraceSimple(L"MNASShareMapInfo::OpenMacFolder Mapping failed could not create '%ls' directory vErr[%d]",
                            path.c_str(), error);
        return error;
    }
    return 0;
}

}  // namespace

// A function-local static, so the pause after each unmount can be changed through the returned
// reference; UnmapShare reads it every time.
std::chrono::milliseconds& MNASShareMapInfo::UnmountSettleTime()
{
    static std::chrono::milliseconds settle{1000};
    return settle;
}

std::wstring MNASShareMapInfo::getVolumesFolderName() const
{
    // The product id taken from the serial picks the model folder; every id not listed here shares
    // the default folder.
    switch (ProductIDFromSerialNumber(mSerialNumber)) {
    case 26:
        return L"MovraHolt";
    case 27:
        return L"Movra";
    case 32:
        return L"Q730n";
    case 35:
        return L"MovraVane";
    default:
        return L"MovraNX";
    }
}

std::wstring MNASShareMapInfo::DefaultMountPoint() const
{
    // The same path MapShareForMUserWithPassword builds, but its parts are not checked with
    // IsSafeFolderName.
    return std::wstring(kVolumesFolder) + L"/" + getVolumesFolderName() + L"/" + mSerialNumber + L"/" +
           MNASSharePreferenceHelper::GetQVServiceUserID(mConsoleUser) + L"/" + mShareName;
}

int32_t MNASShareMapInfo::getUserAccess(const std::wstring& nasUser) const
{
    // Maps the volume's access text to the status document's number: 1 for no access, 2 for
    // access, 0 for anything else, including a user with no entry.
    const std::wstring access = mVolume.getUserAccess(nasUser);
    if (access == MNASVolume::kNoAccess)
        return 1;
    if (access == MNASVolume::kAccess)
        return 2;
    return 0;
}

// Any entry counts, even a no-access one, so a user listed as having no access still counts as
// listed.
bool MNASShareMapInfo::usernameInList(const std::wstring& nasUser) const { return !mVolume.getUserAccess(nasUser).empty(); }

bool MNASShareMapInfo::allUsersLetsIn(const std::wstring& nasUser) const
{
    // The everyone user is never let in through the all-users entry; any other user is, whenever
    // the volume has any all-users entry.
    return nasUser != MNASVolume::kEveryone && !mVolume.getUserAccess(MNASVolume::kAllUsers).empty();
}

void MNASShareMapInfo::setShareStatusForUserLogin(const std::wstring&, const std::wstring& nasUser)
{
    UTrace::TraceSimple(L"MNASShareMapInfo::setShareStatusForUserLogin - Serial# = %ls, ShareName = %ls, Username = %ls",
                        mSerialNumber.c_str(), mShareName.c_str(), nasUser.c_str());
    // Sets the status outright: empty user gives guest no access; a permitted user ('*', listed,
    // or let in by all users) gives available without a mount point or mount wanted with one;
    // others get guest or user no access, depending on whether they are the everyone user.
    if (nasUser.empty())
        mStatus = kStatusGuestNoAccess;
    else if (usernameInList(nasUser) || nasUser == L"*" || allUsersLetsIn(nasUser))
        mStatus = mMountPoint.empty() ? kStatusAvailable : kStatusMountWanted;
    else
        mStatus = nasUser == MNASVolume::kEveryone ? kStatusGuestNoAccess : kStatusUserNoAccess;
}

void MNASShareMapInfo::updateShareStatusForUserLogin(const std::wstring&, const std::wstring& nasUser)
{
    UTrace::TraceSimple(L"MNASShareMapInfo::updateShareStatusForUserLogin - Serial# = %ls, ShareName = %ls, Username = %ls",
                        mSerialNumber.c_str(), mShareName.c_str(), nasUser.c_str());
    if (nasUser.empty())
        mStatus = kStatusGuestNoAccess;
    else if (usernameInList(nasUser) || nasUser == L"*" || allUsersLetsIn(nasUser)) {
        // Unlike setShareStatusForUserLogin, a permitted user only moves an unmounted row to
        // available; a row with a mount point keeps its status, such as mounted.
        if (mMountPoint.empty())
            mStatus = kStatusAvailable;
    } else
        mStatus = nasUser == MNASVolume::kEveryone ? kStatusGuestNoAccess : kStatusUserNoAccess;
}

bool MNASShareMapInfo::addToUpdate(UXMLNode& parent, bool isAdmin) const
{
    // Deleted rows, hidden rows and admin-only volumes for non-admins are left out; false tells
    // the caller nothing was added.
    if (mStatus == kStatusDeletedWhileMounted || mStatus == kStatusDeleted || !mVisible ||
        (mVolume.isAdminOnly() && !isAdmin))
        return false;
    UXMLNode share;
    if (!parent.InsertChild("Share", share)) {
        UTrace::TraceError(L"MNASShareMapInfo::addToUpdate - InsertChild return invalid node.  Serial# = %ls.  Share = %ls",
                           mSerialNumber.c_str(), mShareName.c_str());
        return false;
    }
    const bool mounted = mStatus == kStatusMounted;
    // A child that cannot be inserted is skipped; the share is still reported as added.
    const auto add = [&share](const char* name, const std::string& value) {
        UXMLNode child;
        if (share.InsertChild(name, child))
            child.SetNodeValue(value);
    };
    add("mShareName", Narrow(mShareName));
    // The mount point is reported only while mounted; otherwise the element is empty.
    add("mDriveLetter", mounted ? Narrow(mMountPoint) : std::string());
    add("mMounted", mounted ? "1" : "0");
    // Admins always report access 2; everyone else gets the access of the row's NAS user.
    add("mAccessType", std::to_string(isAdmin ? 2 : getUserAccess(mMNASUsername)));
    add("mShareState", std::to_string(mStatus));
    add("TimeMachineEnabled", mVolume.isTimeMachineEnabled() ? "1" : "0");
    return true;
}

bool MNASShareMapInfo::isMounted(const std::wstring& path)
{
    UTrace::TraceSimple(L"MNASShareMapInfo::isMounted(%ls)", path.c_str());
    bool mounted = false;
    // Asks the live mount table rather than the row's status, so a stale status cannot make this
    // true.
    for (const platform::MountedShare& share : platform::TheShareMounts().Mounted()) {
        if (EqualNoCase(toWideString(share.mountPoint), path)) {
            mounted = true;
            break;
        }
    }
    UTrace::TraceSimple(L"MNASShareMapInfo::isMounted(%ls) = %ls", path.c_str(), mounted ? L"true" : L"false");
    return mounted;
}

bool MNASShareMapInfo::isMountedByUser(const std::wstring& hostName, const std::wstring& shareName)
{
    for (const platform::MountedShare& share : platform::TheShareMounts().Mounted()) {
        const std::wstring source = toWideString(share.source);
        // Only sources of the form //host/share are considered; anything else is skipped.
        if (source.compare(0, 2, L"//") != 0)
            continue;
        const size_t slash = source.find(L'/', 2);
        // The share part after the host must match exactly, case included, and a source with a
        // further path never matches.
        if (slash == std::wstring::npos || source.substr(slash + 1) != shareName)
            continue;
        UTrace::TraceSimple(L"MNASShareMapInfo::isMountedByUser - Testing Volume URL = %ls", source.c_str());
        const std::wstring host = source.substr(2, slash - 2);
        // The host matches case-insensitively with or without ".local". Example:
        // "//NAS1.local/Music" matches host "nas1" and share "Music".
        if (EqualNoCase(host, hostName) || EqualNoCase(host, hostName + L".local"))
            return true;
    }
    return false;
}

void MNASShareMapInfo::addSymbolicForUpgradeVersion(const std::wstring& modelFolderPath)
{
    UTrace::TraceSimple(L"MNASShareMapInfo::addSymbolicForUpgradeVersion for path %ls", modelFolderPath.c_str());
    // The serial must be a single safe component, or the old and new paths could leave the model
    // folder.
    if (mSerialNumber.empty() || !IsSafeFolderName(mSerialNumber))
        return;
    std::wstring oldSerial = mSerialNumber;
    // The old folder name is the serial with its first character replaced by '0'. Example: serial
    // "A123" gives old folder "0123", which becomes a link to "A123".
    oldSerial[0] = L'0';
    const std::wstring oldPath = modelFolderPath + L"/" + oldSerial;
    const std::wstring newPath = modelFolderPath + L"/" + mSerialNumber;
    const std::string rootedOld = Rooted(oldPath);
    platform::PathKind kind;
    if (platform::LookAt(rootedOld, kind) != 0) {
        UTrace::TraceSimple(L"MNASShareMapInfo::addSymbolicForUpgradeVersion - no old mount point %ls is found in the system",
                            oldPath.c_str());
        return;
    }
    // An existing link means the replacement was already done.
    if (kind == platform::PathKind::kLink) {
        UTrace::TraceSimple(L"MNASShareMapInfo::addSymbolicForUpgradeVersion - symbolic link %ls found", oldPath.c_str());
        return;
    }
    if (kind != platform::PathKind::kFolder) {
        UTrace::TraceSimple(L"MNASShareMapInfo::addSymbolicForUpgradeVersion - no old mount point %ls is found in the system",
                            oldPath.c_str());
        return;
    }
    const std::string narrowOld = Narrow(oldPath);
    for (const platform::MountedShare& share : platform::TheShareMounts().Mounted()) {
        UTrace::TraceSimple("MNASShareMapInfo::addSymbolicForUpgradeVersion - mount volume %s found", share.mountPoint.c_str());
        // A substring match, so any mount at or below the old folder keeps it from being removed.
        if (share.mountPoint.find(narrowOld) != std::string::npos) {
            UTrace::TraceSimple("MNASShareMapInfo::addSymbolicForUpgradeVersion - mount point %s found for old folder %s",
                                share.mountPoint.c_str(), narrowOld.c_str());
            return;
        }
    }
    std::error_code error;
    // Removes the whole old tree, including anything left inside it.
    fs::remove_all(rootedOld, error);
    if (error) {
        UTrace::TraceSimple("MNASShareMapInfo::addSymbolicForUpgradeVersion - failed to delete folder %s, error is %s",
                            narrowOld.c_str(), error.message().c_str());
        return;
    }
    // The link points at the rooted new path, which need not exist yet.
    if (::symlink(Rooted(newPath).c_str(), rootedOld.c_str()) != 0) {
        const int code = errno;
        UTrace::TraceSimple(
            "MNASShareMapInfo::addSymbolicForUpgradeVersion - failed to create symbolic link %s to destination path %s, error is %s",
            narrowOld.c_str(), Narrow(newPath).c_str(), std::strerror(code));
        return;
    }
    UTrace::TraceSimple(L"MNASShareMapInfo::addSymbolicForUpgradeVersion - symbolic link %ls created, destination path is %ls",
                        oldPath.c_str(), newPath.c_str());
}

uint32_t MNASShareMapInfo::MakeMountFolders(const std::wstring& modelFolder, const std::wstring& serialFolder,
                                            const std::wstring& userFolder, const std::wstring& mountPoint) const
{
    // "/Volumes" is not part of a Linux system: it is made like the others.
    if (OpenMacFolder(kVolumesFolder) != 0) {
        UTrace::TraceSimple(
            L"MNASShareMapInfo::MapShareForMUserWithPassword - Mapping failed could not find 'Volumes' directory vErr[%d]", errno);
        return kMapNoFolder;
    }
    for (const std::wstring* folder : {&modelFolder, &serialFolder, &userFolder, &mountPoint}) {
        const int error = OpenMacFolder(*folder);
        if (error != 0) {
            UTrace::TraceSimple(
                L"MNASShareMapInfo::MapShareForMUserWithPassword - Mapping failed could not create '%ls' directory vErr[%d]",
                folder->c_str(), error);
            return kMapNoFolder;
        }
    }
    return kMapOK;
}

uint32_t MNASShareMapInfo::MapShareForMUserWithPassword(const std::wstring& nasUser, const std::wstring& password, bool isAdmin)
{
    UTrace::TraceSimple(L"MNASShareMapInfo::MapShareForMUserWithPassword - Share:  %ls, User:  %ls", mShareName.c_str(),
                        nasUser.c_str());
    // Without a NAS user nothing is tried and the row becomes guest no access.
    if (nasUser.empty()) {
        mStatus = kStatusGuestNoAccess;
        return kMapNoUser;
    }
    // Any one of these allows: '*', the isAdmin flag, the unit's admin in the cached
    // configuration, a listed user, or the all-users entry. Otherwise only the status changes and
    // nothing on disk is touched.
    if (nasUser != L"*" && !isAdmin && !MNASShareManager::getMNASConfig(mSerialNumber).isAdmin(nasUser) &&
        !usernameInList(nasUser) && !allUsersLetsIn(nasUser)) {
        mStatus = nasUser == MNASVolume::kEveryone ? kStatusGuestNoAccess : kStatusUserNoAccess;
        return kMapNoAccess;
    }

    const std::wstring userNumber = MNASSharePreferenceHelper::GetQVServiceUserID(mConsoleUser);
    const std::wstring modelFolder = std::wstring(kVolumesFolder) + L"/" + getVolumesFolderName();
    const std::wstring serialFolder = modelFolder + L"/" + mSerialNumber;
    const std::wstring userFolder = serialFolder + L"/" + userNumber;
    const std::wstring mountPoint = userFolder + L"/" + mShareName;
    const std::wstring hostName = MNASShareManager::getMNASName(mSerialNumber);
    // Worked out once: unsafe names still allow adopting an existing mount, but they block the
    // link upgrade and any folder creation.
    const bool safeNames = IsSafeFolderName(mSerialNumber) && IsSafeFolderName(userNumber) && IsSafeFolderName(mShareName);

    if (safeNames)
        addSymbolicForUpgradeVersion(modelFolder);

    // A live mount at the recorded point is adopted without mounting again.
    if (!mMountPoint.empty() && isMounted(mMountPoint)) {
        mMNASUsername = nasUser;
        mHostName = hostName;
        mStatus = kStatusMounted;
        return kMapOK;
    }
    // A live mount at the computed path is adopted too, and becomes the recorded mount point.
    if (mountPoint != mMountPoint && isMounted(mountPoint)) {
        mMNASUsername = nasUser;
        mHostName = hostName;
        mMountPoint = mountPoint;
        mStatus = kStatusMounted;
        return kMapOK;
    }
    // When this share of the unit is mounted somewhere else on the host, the row is left exactly
    // as it was.
    if (isMountedByUser(hostName, mShareName))
        return kMapMountedElsewhere;

    // From here the row is reset to available with no host name.
    mStatus = kStatusAvailable;
    mHostName.clear();
    // A row that recorded no mount point stops here with success; only rows that recorded one go
    // on to mount.
    if (mMountPoint.empty())
        return kMapOK;
    mMountPoint.clear();

    if (!safeNames) {
        UTrace::TraceSimple(
            L"MNASShareMapInfo::MapShareForMUserWithPassword - Mapping failed could not create '%ls' directory vErr[%d]",
            mountPoint.c_str(), EINVAL);
        return kMapNoFolder;
    }
    // The recorded mount point is already cleared, so a failure here leaves the row available and
    // unmounted.
    const uint32_t folders = MakeMountFolders(modelFolder, serialFolder, userFolder, mountPoint);
    if (folders != kMapOK)
        return folders;
    UTrace::TraceSimple(L"MNASShareMapInfo::MapShareForMUserWithPassword - Existing map not verified = %ls", mountPoint.c_str());

    // The mount belongs to whoever is at the console now, not the row's console user.
    const std::wstring consoleUser = TransportManagerCommon::GetConsoleUser();
    if (consoleUser.empty()) {
        UTrace::TraceSimple(L"MNASShareMapInfo::MapShareForMUserWithPassword no console user, no mapping");
        return kMapNoConsoleUser;
    }
    const int given = platform::TheShareMounts().GiveToUser(Narrow(mountPoint), Narrow(consoleUser));
    if (given != 0) {
        // The command text is built only for the log line.
        const std::wstring command = L"chown " + consoleUser + L" '" + mountPoint + L"'";
        UTrace::TraceSimple(L"MNASShareMapInfo::MapShareForMUserWithPassword - system(\"%ls\") failed with status %d",
                            command.c_str(), given);
        return kMapCommandFailed;
    }

    // With no recorded address this stays empty, and the address attempts get an empty host.
    std::wstring address;
    uint32_t rawAddress = 0;
    if (MNASShareManager::getMNASAddress(mSerialNumber, rawAddress))
        address = TransportManagerCommon::ConvertIPAddressToStr(rawAddress);

    // Kind 0 is the first try, by host name.
    int32_t result = mountShare(0, consoleUser, nasUser, password, hostName, mountPoint);
    if (result == kAlreadyMounted)
        UTrace::TraceSimple(L"MNASShareMapInfo::MapShareForMUserWithPassword - Share %ls/%ls already mounted", hostName.c_str(),
                            mShareName.c_str());
    static const wchar_t* const kBefore[] = {
        nullptr,
        L"MNASShareMapInfo::MapShareForMUserWithPassword - AFP mount failed for %ls/%ls.  Trying IP address",
        L"MNASShareMapInfo::MapShareForMUserWithPassword - AFP mount failed for %ls/%ls.  Trying SMB",
        L"MNASShareMapInfo::MapShareForMUserWithPassword - SMB mount failed for %ls/%ls.  Trying IP address",
    };
    // Further kinds run only while the last try failed without reporting already mounted: kind 1
    // by address, 2 by host name, 3 by address. kBefore[kind] traces the try about to start; index
    // 0 is never used.
    for (int kind = 1; kind < 4 && result != 0 && result != kAlreadyMounted; ++kind) {
        UTrace::TraceSimple(kBefore[kind], hostName.c_str(), mShareName.c_str());
        result = mountShare(kind, consoleUser, nasUser, password, (kind % 2) == 0 ? hostName : address, mountPoint);
    }

    if (result != 0) {
        // Removes the folders made above; the row stays available with no mount point.
        DeleteMacFolders();
        return kMapFailed;
    }
    UTrace::TraceSimple(L"MNASShareMapInfo::MapShareForMUserWithPassword mount succeeded for vServerURL [//%ls/%ls] vMountDIR [%ls]",
                        hostName.c_str(), mShareName.c_str(), mountPoint.c_str());
    // The row's mount fields are written only after a mount succeeds.
    mMNASUsername = nasUser;
    mHostName = hostName;
    mMountPoint = mountPoint;
    mStatus = kStatusMounted;
    return kMapOK;
}

int32_t MNASShareMapInfo::mountShare(int kind, const std::wstring& consoleUser, const std::wstring& nasUser,
                                     const std::wstring& password, const std::wstring& host, const std::wstring& mountPoint)
{
    // There is no AFP before 10.9 to speak of here; Time Machine shares still
    // try AFP first, which has no client on this host and fails at once.
    const bool afp = kind < 2 && mVolume.isTimeMachineEnabled();
    platform::ShareMountRequest request;
    request.protocol = afp ? platform::ShareProtocol::kAFP : platform::ShareProtocol::kSMB;
    request.consoleUser = Narrow(consoleUser);
    request.nasUser = Narrow(nasUser);
    request.host = Narrow(host);
    request.share = Narrow(mShareName);
    request.mountPoint = Narrow(mountPoint);
    std::wstring traceLine;
    if (afp) {
        // AFP gets the password as given, while SMB gets it through DecodeXML.
        request.password = Narrow(password);
        traceLine = L"afp://" + (password.empty() ? std::wstring() : nasUser + L"@") + host + (kind == 0 ? L".local/" : L"/") +
                    mShareName;
    } else {
        request.password = Narrow(DecodeXML(password));
        // The SMB trace shows the everyone user as guest and hides the password.
        traceLine = L"//" + (nasUser == MNASVolume::kEveryone ? std::wstring(L"guest") : nasUser) +
                    (password.empty() ? std::wstring() : std::wstring(L":[password not displayed]")) + L"@" + host + L"/" +
                    mShareName;
    }
    traceLine = std::wstring(afp ? L"mount afp " : L"mount.cifs ") + traceLine + L" " + mountPoint;
    UTrace::TraceSimple(L"MNASShareMapInfo::mountShare - CommandLine = %ls", traceLine.c_str());
    if (afp)
        UTrace::TraceSimple(L"MNASShareMapInfo::mountShare - no AFP client on this host for %ls/%ls", host.c_str(),
                            mShareName.c_str());

    int32_t result = platform::TheShareMounts().Mount(request);
    // The platform's success code becomes 0, so callers treat 0 as mounted.
    if (result == kMountToolSuccess)
        result = 0;
    if (result != 0)
        UTrace::TraceError(L"MNASShareMapInfo::mountShare %ls/%ls failed with status 0x%lx\n", host.c_str(), mShareName.c_str(),
                           static_cast<unsigned long>(static_cast<uint32_t>(result)));
    return result;
}

bool MNASShareMapInfo::UnmapShare()
{
    // True means failure and false success. A failed unmount leaves the mount point and status
    // untouched.
    try {
        if (!mMountPoint.empty() && isMounted(mMountPoint)) {
            UTrace::TraceSimple(L"MNASShareMapInfo::UnmapShare - %ls", mMountPoint.c_str());
            UTrace::TraceSimple(L"MNASShareMapInfo::UnmapShare - system(umount '%ls')", mMountPoint.c_str());
            const int error = platform::TheShareMounts().Unmount(Narrow(mMountPoint));
            if (error != 0) {
                UTrace::TraceError(L"MNASShareMapInfo::UnmapShare - umount of [%ls] failed with vErr[%d]", mMountPoint.c_str(),
                                   error);
                return true;
            }
            // Waits UnmountSettleTime before clearing the row and removing the folders.
            std::this_thread::sleep_for(UnmountSettleTime());
            UTrace::TraceSimple(L"MNASShareMapInfo::UnmapShare umount of [%ls] succeeded with vErr[%d]", mMountPoint.c_str(), 0);
            mMountPoint.clear();
            mStatus = kStatusAvailable;
            DeleteMacFolders();
            return false;
        }
        UTrace::TraceSimple(L"MNASShareMapInfo::UnmapShare - %ls not mounted on %ls", mShareName.c_str(), mMountPoint.c_str());
        // A row that is not mounted is just reset to available; its folders are left in place.
        mMountPoint.clear();
        mStatus = kStatusAvailable;
        return false;
    } catch (const std::exception&) {
        // A forced thread unwind must keep propagating; any other exception is reported as
        // failure.
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceSimple(L"MNASShareManager::UnmapShare EXCEPTION [%d]", 0);
        return true;
    } catch (...) {
        if (UThread::IsForcedUnwind())
            throw;
        UTrace::TraceSimple(L"MNASShareManager::UnmapShare UNKNOWN EXCEPTION");
        return true;
    }
}

void MNASShareMapInfo::DeleteMacFolders()
{
    const std::wstring userNumber = MNASSharePreferenceHelper::GetQVServiceUserID(mConsoleUser);
    // Unsafe names remove nothing, so a bad name cannot reach outside the model folder.
    if (!IsSafeFolderName(mSerialNumber) || !IsSafeFolderName(userNumber) || !IsSafeFolderName(mShareName))
        return;
    const std::wstring modelFolder = std::wstring(kVolumesFolder) + L"/" + getVolumesFolderName();
    const std::wstring serialFolder = modelFolder + L"/" + mSerialNumber;
    const std::wstring userFolder = serialFolder + L"/" + userNumber;
    const std::wstring mountPoint = userFolder + L"/" + mShareName;
    // Leaf first, up to the model folder, so each parent is tried after the folder below it.
    const std::wstring* const folders[] = {&mountPoint, &userFolder, &serialFolder, &modelFolder};
    int error = 0;
    for (const std::wstring* folder : folders) {
        // After the first folder that cannot be found or removed, every folder above it is only
        // traced and kept.
        if (error != 0) {
            UTrace::TraceSimple(L"MNASShareMapInfo::DeleteMacFolder - Could not delete folder %ls. vErr = %d", folder->c_str(), error);
            continue;
        }
        const std::string rooted = Rooted(*folder);
        platform::PathKind kind;
        error = platform::LookAt(rooted, kind);
        if (error != 0 || kind != platform::PathKind::kFolder) {
            if (error == 0)
                error = ENOTDIR;
            UTrace::TraceSimple(L"MNASShareMapInfo::DeleteMacFolder - Could not locate folder %ls. vErr = %d", folder->c_str(), error);
            continue;
        }
        if ((error = platform::RemoveFolder(rooted)) != 0) {
            UTrace::TraceSimple(L"MNASShareMapInfo::DeleteMacFolder - Could not delete folder %ls. vErr = %d", folder->c_str(), error);
        }
    }
}
