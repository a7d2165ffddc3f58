/*
 * Decides which disks the service claims and keeps the claimed ones by kernel name. The peek
 * callback asks ShouldClaimDisk, records the disk in gClaimedDisks and claims it through the
 * session. The disappearance callback releases and erases a recorded disk, then requests a new
 * enumeration of the units in every case.
 */
#include "TransportManager/QVService/QVDiskClaims.h"

#include "TransportManager/dll/manager/ESATransportManager.h"
#include "platform/VendorServiceRegistry.h"
#include "shared/UTrace.h"
#include "shared/VendorConstants.h"

std::map<std::string, platform::DiskDescription> gClaimedDisks;

const std::vector<std::pair<std::string, std::string>>& DiskClaimTable()
{
    // Built once, on the first call, by a function-local static that C++ initializes a single
    // time.
    static const std::vector<std::pair<std::string, std::string>> table = [] {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const char* media : kDiskClaimMediaNames) {
            rows.emplace_back(std::string("/") + platform::VendorServiceRegistry::kDriverClassName +
                                  "/IOBlockStorageServices/IOBlockStorageDriver/" + media + " Media",
                              std::string("/") + media + " Media/IO");
        }
        return rows;
    }();
    return table;
}

bool ShouldClaimDisk(const platform::DiskDescription& disk)
{
    // The path and its terminating NUL must fit the buffer.
    if (disk.pathError == 0 && disk.registryPath.size() < kDiskPathBytes) {
        // A row matches when the path holds its whole-disk fragment but not its below fragment, so
        // an object under the whole-disk media, whose path also holds the first fragment, is not
        // claimed.
        for (const auto& [wholeDisk, below] : DiskClaimTable()) {
            if (disk.registryPath.find(wholeDisk) != std::string::npos &&
                disk.registryPath.find(below) == std::string::npos)
                return true;
        }
        return false;
    }
    // A missing "Content" counts as not empty.
    if (!disk.hasContent || !disk.content.empty() || !disk.hasVendor)
        return false;
    // Used only when the path is unreadable or too long; the vendor must equal a word exactly.
    for (const char* word : kDiskClaimVendorWords)
        if (disk.vendor == word)
            return true;
    return false;
}

void diskPeekCallback(platform::DiskEventSession& session, const platform::DiskDescription& disk)
{
    if (!ShouldClaimDisk(disk))
        return;
    UTrace::TraceSimple("diskPeekCallback - Claiming %s", disk.bsdName.c_str());
    // Assigning by name replaces an earlier record of the same disk.
    gClaimedDisks[disk.bsdName] = disk;
    session.Claim(disk.bsdName);
}

void diskDisappearedCallback(platform::DiskEventSession& session, const platform::DiskDescription& disk)
{
    auto found = gClaimedDisks.find(disk.bsdName);
    if (found != gClaimedDisks.end()) {
        UTrace::TraceSimple("diskDisappearedCallback - Releasing %s", disk.bsdName.c_str());
        session.Unclaim(disk.bsdName);
        gClaimedDisks.erase(found);
    }
    // Runs also for disks that were never claimed.
    ESATMFireEnumESAsAsync();
}
