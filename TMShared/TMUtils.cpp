#include "TMShared/TMUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "TMShared/FTPClient.h"
#include "TMShared/tmprefs.h"
#include "platform/FileIO.h"
#include "platform/NumericLocale.h"
#include "platform/OwnFolders.h"
#include "platform/Paths.h"
#include "shared/StringConversions.h"
#include "shared/UThread.h"
#include "shared/UTrace.h"
#include "shared/Utils.h"

namespace {

constexpr const char* kUsersFolder = "/home";
// The service's own state (its settings store beside), written by root only.
constexpr const char* kServiceStateFolder = "/var/lib/qvservice";

// The system's users folder, made when missing (0755, as the system has it).
// 0 or the system error number.
int FindUsersFolder(std::string& path)
{
    path = platform::RootedPath(kUsersFolder);
    // The system's own folder may be a link to where the users really are.
    platform::PathKind kind;
    if (platform::LookAt(path, kind, true) == 0)
        return kind == platform::PathKind::kFolder ? 0 : ENOTDIR;
    const int error = platform::MakeFolder(path, 0755);
    return error == EEXIST ? 0 : error;
}

// Gives a regular file the mode, never through a link or a swapped name. 0 or -1.
int SetRegularFileMode(const std::string& path, mode_t mode)
{
    return platform::SetRegularFileMode(path, mode) == 0 ? 0 : -1;
}

// The update index is looked for under these series elements, in order.
constexpr int kFirstUpdateSeries = 1;
constexpr int kLastUpdateSeries = 5;

const char* const kCapacitySuffixes[] = {" B", " KB", " MB", " GB", " TB", " PB", " XB"};
constexpr uint32_t kMaxCapacityDecimals = 20;
// 10^20 does not fit in 64 bits: the binary fraction stops one digit short.
constexpr uint32_t kMaxBinaryCapacityDecimals = 19;

uint64_t PowerOfTen(uint32_t exponent)
{
    uint64_t value = 1;
    while (exponent-- > 0)
        value *= 10;
    return value;
}

struct DecimalSeparatorSource {
    UThread::CriticalSection lock{"TMUtils::DecimalSeparatorSource"};
    std::function<std::string()> source;
};

DecimalSeparatorSource& SeparatorSource()
{
    // Never destroyed: threads may still write capacities while statics go.
    static DecimalSeparatorSource* source = new DecimalSeparatorSource;
    return *source;
}

// The first whole character of the locale's separator ("." when it has none).
std::string DecimalSeparator()
{
    std::function<std::string()> source;
    {
        DecimalSeparatorSource& state = SeparatorSource();
        UThread::Locker lock(state.lock);
        source = state.source;
    }
    const std::string separator = source ? source() : platform::DecimalSeparator();
    char32_t character = 0;
    size_t length = DecodeUTF8Char(separator.data(), separator.size(), character);
    return length > 0 ? separator.substr(0, length) : std::string(".");
}

// Whole units and the first decimals digits of the fraction, of units of 1000.
std::string DecimalCapacity(uint64_t bytes, uint32_t decimals, uint32_t unit, size_t& suffix)
{
    uint32_t exponent = unit;
    if (exponent == 0) {
        for (uint32_t candidate : {18u, 15u, 12u, 9u, 6u, 3u}) {
            if (bytes > PowerOfTen(candidate)) {
                exponent = candidate;
                break;
            }
        }
    }
    const uint64_t divisor = PowerOfTen(exponent);
    suffix = exponent / 3;
    const double value = static_cast<double>(bytes) / static_cast<double>(divisor);
    char printed[64];
    snprintf(printed, sizeof printed, "%10.20lf", value);
    std::string text = std::to_string(static_cast<uint64_t>(value));
    if (decimals > 0 && divisor != 1) {
        // The digits as printed, cut rather than rounded.
        const char* point = strchr(printed, '.');
        std::string digits = point ? std::string(point + 1).substr(0, decimals) : std::string();
        if (digits.find_first_not_of('0') != std::string::npos)
            text += "." + digits;
    }
    return text;
}

// Whole units and the rounded fraction, of units of 1024.
std::string BinaryCapacity(uint64_t bytes, uint32_t decimals, uint32_t unit, size_t& suffix)
{
    decimals = std::min(decimals, kMaxBinaryCapacityDecimals);
    unsigned shift = 0;
    if (unit != 0)
        shift = unit / 3 * 10;
    else
        while ((bytes >> shift) >= 1024)
            shift += 10;
    suffix = shift / 10;
    uint64_t whole = bytes >> shift;
    const uint64_t scale = decimals == 0 ? 100 : PowerOfTen(decimals);
    // In 128 bits: the remainder times the scale may not fit in 64.
    const unsigned __int128 rest = bytes - (whole << shift);
    uint64_t fraction = static_cast<uint64_t>((rest * scale) >> shift);
    bool carry = false;
    fraction = TMUtils::RoundNumber(fraction, decimals, carry);
    if (carry)
        ++whole;
    std::string text = std::to_string(whole);
    if (decimals > 0 && fraction != 0) {
        char printed[32];
        snprintf(printed, sizeof printed, "%.*llu", static_cast<int>(decimals),
                 static_cast<unsigned long long>(fraction));
        text += "." + std::string(printed).substr(0, decimals);
    }
    return text;
}

}  // namespace

TMUtils::SharedFolder TMUtils::UseSharedFolder(const std::string& path, const char* ownName, bool make)
{
    SharedFolder used;
    used.path = path;
    bool made = false;
    const int error = make ? platform::MakeOwnFolder(path, 0700, used.folder, made, &used.refused)
                           : platform::OpenOwnFolder(path, used.folder, &used.refused);
    if (error == 0) {
        // Widened through the descriptor of the very folder just made, never
        // through a name that someone could have swapped for a link.
        if (made && fchmod(used.folder.get(), S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO) != 0)
            used.wideningError = errno;
        return used;
    }
    if (used.refused.empty())
        return used;  // missing or out of reach: nothing else has the name
    used.refusal = error == ELOOP ? "a link" : error == ENOTDIR ? "not a folder" : "another user's folder";
    if (!ownName)
        return used;
    // The service's own folder is made for it alone and never widened.
    used.path = GetServiceStatePath() + "/" + ownName;
    platform::MakeOwnFolder(used.path, 0700, used.folder, made);
    return used;
}

void TMUtils::TraceRefusedFolder(const SharedFolder& folder)
{
    if (folder.refused.empty())
        return;
    UTrace::TraceError("TMUtils::UseSharedFolder - %s is %s, not a folder of the service's own: it is left alone "
                       "and %s is used",
                       folder.refused.c_str(), folder.refusal.c_str(), folder.path.c_str());
}

std::string TMUtils::GetServiceStatePath()
{
    const std::string path = platform::RootedPath(kServiceStateFolder);
    // Made as the system would have them: open to reading, written by root.
    for (size_t slash = path.find('/', platform::RootPrefix().size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        platform::MakeFolder(path.substr(0, slash), 0755);
    platform::MakeFolder(path, 0755);
    return path;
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
    platform::MakeFolder(path, 0700);
    return path;
}

std::string TMUtils::GetMovraPathForAllUsers()
{
    // A refused product folder is not replaced as a whole: each folder below
    // it is, where it is used.
    const SharedFolder used = UseSharedFolder(GetAllUsersSharedPath() + kMovraDashboard, nullptr, true);
    if (used.wideningError != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           used.wideningError);
    return used.path;
}

std::string TMUtils::GetDeviceUpgradePathForAllUsers()
{
    const SharedFolder used =
        UseSharedFolder(GetAllUsersSharedPath() + kMovraDashboard + kLocalUpdateInfo_UpdateFolder, "updates", true);
    if (used.wideningError != 0)
        UTrace::TraceError("TMUtils::GetMovraPathForAllUsers could not make MovraShare directory writable err[%d]",
                           used.wideningError);
    TraceRefusedFolder(used);
    return used.path;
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

std::string TMUtils::CapacityToString(uint64_t bytes, uint32_t decimals, bool decimalBase, ECapacityRoundOff unit)
{
    try {
        decimals = std::min(decimals, kMaxCapacityDecimals);
        // Only the exponents of the units force one.
        uint32_t forced = unit;
        if (forced % 3 != 0 || forced > kCapacityRoundOffXB)
            forced = kCapacityRoundOffAuto;
        size_t suffix = 0;
        std::string text = decimalBase ? DecimalCapacity(bytes, decimals, forced, suffix)
                                       : BinaryCapacity(bytes, decimals, forced, suffix);
        text += kCapacitySuffixes[suffix];
        const size_t point = text.find('.');
        if (point != std::string::npos)
            text.replace(point, 1, DecimalSeparator());
        return text;
    } catch (const std::exception&) {
        UTrace::TraceError("Exception caught while converting CapacityToString");
        return std::string();
    }
}

uint64_t TMUtils::RoundNumber(uint64_t value, uint32_t digits, bool& carry)
{
    carry = false;
    uint32_t count = NumOfDigitsInNumber(value);
    if (value == 0 || count <= digits)
        return value;
    while (count > digits) {
        const uint64_t dropped = value % 10;
        value /= 10;
        if (dropped >= 6) {
            ++value;
            if (NumOfDigitsInNumber(value) == count) {
                carry = true;
                return 0;
            }
        }
        --count;
    }
    return value;
}

uint32_t TMUtils::NumOfDigitsInNumber(uint64_t value)
{
    uint32_t count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

void TMUtils::SetDecimalSeparatorSource(std::function<std::string()> source)
{
    DecimalSeparatorSource& state = SeparatorSource();
    UThread::Locker lock(state.lock);
    state.source = std::move(source);
}
