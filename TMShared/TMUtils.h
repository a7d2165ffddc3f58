#pragma once
// The service's shared folders. The users folder is "/home" under the root
// prefix (platform::RootedPath); the all-users folder is "/Shared" in it, and
// the product folder "/Movra Dashboard" in that, holding "Logs", "settings"
// and "updates".
//
// Folders the service creates for everybody are sticky (1777): every user may
// add files, and nobody may remove or rename another's. A folder that was
// already there keeps its permissions.
//
// Those folders sit where other users may write: a name there is used only
// when it is a real folder (not a link) of the service's own user, reached so
// that nothing can be swapped in on the way (platform::MakeOwnFolder).
// Anything else under the name is left alone and traced, and the service uses
// a folder of its own in its place: the folder of the same name in its state
// folder, "/var/lib/qvservice" under the root prefix, which only it may write
// (made 0700, never opened to others).
//
// Also the texts of capacities ("1.50 TB", "500 GB") that alert mails list.
// Their decimal separator comes from the numeric locale of the service's
// user, through a source that tests replace.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Descriptor.h"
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

// The unit of a capacity text: chosen by size, or forced by its decimal
// exponent (KB 3, MB 6, ... XB 18; in binary base each step is 2^10).
enum ECapacityRoundOff : uint32_t {
    kCapacityRoundOffAuto = 0,
    kCapacityRoundOffKB = 3,
    kCapacityRoundOffMB = 6,
    kCapacityRoundOffGB = 9,
    kCapacityRoundOffTB = 12,
    kCapacityRoundOffPB = 15,
    kCapacityRoundOffXB = 18,
};

class TMUtils {
public:
    // The users folder + "/Shared", made 0700 when missing. When the users
    // folder cannot be found or made: an error line and the root of the
    // file system view (empty without a root prefix).
    static std::string GetAllUsersSharedPath();
    // The all-users folder + "/Movra Dashboard", made when missing (and then
    // opened to everybody). The path is returned in every case; when the
    // name is refused, the folders below it are replaced one by one.
    static std::string GetMovraPathForAllUsers();
    // The product folder + "/updates", made (and opened to everybody) only
    // when the product folder exists; the service's own "updates" folder in
    // place of a refused one (traced).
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

    // A shared folder as the service may use it.
    struct SharedFolder {
        // The folder to use: the one asked for, or the service's own in its
        // place. Never empty.
        std::string path;
        // A descriptor of it, the base for the files in it; empty when it
        // could not be had (missing, or out of reach).
        platform::Descriptor folder;
        // What was refused (the path up to the name that is a link, no
        // folder, or another user's folder), and how; empty when the folder
        // asked for is used.
        std::string refused;
        std::string refusal;
        // The system error number of widening a folder made here, else 0.
        int wideningError = 0;
    };
    // The folder at path, made when missing (0700, then sticky and open to
    // everybody, 1777) when make says so; parents are never made. When the
    // name, or a name on the way, is refused, the service's own folder called
    // ownName is made and used in its place; without an ownName the path is
    // given as it is, with no descriptor. Traces nothing: the caller does,
    // once its trace goes where it should (TraceRefusedFolder).
    static SharedFolder UseSharedFolder(const std::string& path, const char* ownName, bool make);
    // The error line about a refused folder; nothing when none was refused.
    static void TraceRefusedFolder(const SharedFolder& folder);
    // The service's state folder under the root prefix, "/var/lib/qvservice";
    // made (0755) with the folders above it when missing.
    static std::string GetServiceStatePath();

    // The capacity as text: whole units, then "." (the locale's decimal
    // separator) and decimals digits when the fraction is not 0, then the
    // unit (" B", " KB", ... " XB"). Decimal base: units of 1000, chosen as
    // the largest the size exceeds, the decimals cut (not rounded). Binary
    // base: units of 1024, chosen as the first under which the size is
    // below 1024, the fraction rounded as RoundNumber does, a carry going
    // to the whole units. At most 20 decimals (19 in binary base). Empty
    // text when the conversion fails.
    static std::string CapacityToString(uint64_t bytes, uint32_t decimals, bool decimalBase,
                                        ECapacityRoundOff unit = kCapacityRoundOffAuto);
    // Drops the decimal digits of value beyond the first digits, one at a
    // time from the right, a dropped 6 to 9 adding one to what is left (0 to
    // 5 drop plainly). When that addition makes the value a digit longer
    // (996 to 2 digits) carry is set and the result is 0. Values of digits
    // digits or fewer, and 0, come back unchanged with carry cleared.
    static uint64_t RoundNumber(uint64_t value, uint32_t digits, bool& carry);
    // The count of decimal digits, 1 for 0 to 9.
    static uint32_t NumOfDigitsInNumber(uint64_t value);

    // Where the decimal separator comes from: a text whose first character
    // is used. Empty restores the default, the user's numeric locale
    // (platform::DecimalSeparator).
    static void SetDecimalSeparatorSource(std::function<std::string()> source);
};
