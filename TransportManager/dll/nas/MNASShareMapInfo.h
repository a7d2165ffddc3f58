#pragma once
// One share of one NAS unit as one console user sees it: a row of the share
// registry, with its status for a NAS login, its entry in the status
// document sent to clients, and mounting and unmounting the share for the
// console user under "/Volumes/<model>/<serial>/<user number>/<share>".
// A value type with no lock of its own: callers copy a row out of the
// registry, work on the copy and write it back. Mounting and unmounting go
// through the platform's share mounts; the unit's network name and address
// are read from the share manager's tables under their own locks.
//
// The row's mount point is the request: a row is mounted only when its
// caller stored a mount point in it, and always at its default mount point.
// No password ever reaches a trace.
#include <chrono>
#include <cstdint>
#include <string>

#include "TransportManager/dll/nas/MNASVolume.h"

class UXMLNode;

class MNASShareMapInfo {
public:
    // Row statuses.
    static constexpr uint32_t kStatusAvailable = 1;
    static constexpr uint32_t kStatusMountWanted = 2;
    static constexpr uint32_t kStatusMounted = 3;
    static constexpr uint32_t kStatusGuestNoAccess = 5;
    static constexpr uint32_t kStatusUserNoAccess = 6;
    static constexpr uint32_t kStatusDeletedWhileMounted = 98;
    static constexpr uint32_t kStatusDeleted = 99;

    // Mount results.
    static constexpr uint32_t kMapOK = 0;
    static constexpr uint32_t kMapNoUser = 12002;
    static constexpr uint32_t kMapMountedElsewhere = 12007;
    static constexpr uint32_t kMapNoAccess = 12012;
    static constexpr uint32_t kMapCommandFailed = 12019;
    static constexpr uint32_t kMapNoConsoleUser = 12050;
    static constexpr uint32_t kMapNoFolder = 12082;
    static constexpr uint32_t kMapFailed = 12250;

    // Results of one mount attempt besides 0.
    static constexpr int32_t kAlreadyMounted = 0x3A00;
    static constexpr int32_t kMountToolSuccess = 4352;

    static constexpr const wchar_t* kVolumesFolder = L"/Volumes";
    // The longest component a folder name may have.
    static constexpr size_t kMaxFolderNameBytes = 255;

    MNASShareMapInfo() = default;

    // Mount result code; mounts the share when a mount is wanted.
    uint32_t MapShareForMUserWithPassword(const std::wstring& nasUser, const std::wstring& password, bool isAdmin);
    // One mount attempt: 0 success, kAlreadyMounted, anything else failure.
    int32_t mountShare(int kind, const std::wstring& consoleUser, const std::wstring& nasUser,
                       const std::wstring& password, const std::wstring& host, const std::wstring& mountPoint);
    // False when the share is unmounted or was not mounted; true when
    // unmounting failed. Never throws.
    bool UnmapShare();
    // Removes the empty folders of the default mount point, innermost first.
    void DeleteMacFolders();
    // Replaces an old-style serial folder ("0" for the serial's first
    // character) inside the model folder by a link to the current one.
    void addSymbolicForUpgradeVersion(const std::wstring& modelFolderPath);
    // Appends the row's "Share" element; false when the row is not listed.
    bool addToUpdate(UXMLNode& parent, bool isAdmin) const;

    // 0 no applicable access value, 1 for "0", 2 for "1", 0 otherwise.
    int32_t getUserAccess(const std::wstring& nasUser) const;
    bool usernameInList(const std::wstring& nasUser) const;
    void setShareStatusForUserLogin(const std::wstring& unused, const std::wstring& nasUser);
    void updateShareStatusForUserLogin(const std::wstring& unused, const std::wstring& nasUser);

    // The text is "*" or equals the field exactly.
    bool isConsoleUser(const std::wstring& text) const { return Matches(text, mConsoleUser); }
    bool isSerialNumber(const std::wstring& text) const { return Matches(text, mSerialNumber); }
    bool isMNASUsername(const std::wstring& text) const { return Matches(text, mMNASUsername); }
    bool isShareName(const std::wstring& text) const { return Matches(text, mShareName); }

    // The model folder of the unit, by its product id.
    std::wstring getVolumesFolderName() const;
    // "/Volumes/<model>/<serial>/<user number>/<share>" (without the root
    // prefix).
    std::wstring DefaultMountPoint() const;

    // Whether a share is mounted at the path (letter case ignored).
    static bool isMounted(const std::wstring& path);
    // Whether the share of the host is mounted anywhere.
    static bool isMountedByUser(const std::wstring& hostName, const std::wstring& shareName);

    // How long an unmount settles before its folders go; tests shorten it.
    static std::chrono::milliseconds& UnmountSettleTime();

    std::wstring mConsoleUser;
    std::wstring mSerialNumber;
    std::wstring mHostName;
    std::wstring mMNASUsername;
    std::wstring mShareName;
    std::wstring mMountPoint;
    int32_t mHostKind = 1;
    uint32_t mStatus = kStatusGuestNoAccess;
    bool mVisible = true;
    MNASVolume mVolume;

private:
    static bool Matches(const std::wstring& text, const std::wstring& field) { return text == L"*" || text == field; }
    // Whether the user gets in by the "AllUsers" entry.
    bool allUsersLetsIn(const std::wstring& nasUser) const;
    // Makes the folders of the default mount point: 0, or the result code.
    uint32_t MakeMountFolders(const std::wstring& modelFolder, const std::wstring& serialFolder,
                              const std::wstring& userFolder, const std::wstring& mountPoint) const;
};
