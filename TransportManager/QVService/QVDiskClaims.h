#pragma once
// The service's claims on the whole disks of its units. When a disk whose
// volume the host does not recognise appears, the service claims it if it is
// the whole-disk media of one of the maker's units, so that the host's own
// handling of unreadable disks stays away from the unit; when such a disk
// disappears, the claim (if any) is given back and the transport manager is
// asked to enumerate the units again.
//
// Both callbacks run on the main thread's run loop, the only place that
// touches the claimed-disk map, so it has no lock.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/DiskEvents.h"

// The disk-claim table: for each medium of the maker's units, the path
// fragment of its whole-disk media object ("/", the vendor driver's class,
// "/IOBlockStorageServices/IOBlockStorageDriver/", the media name, " Media")
// and the fragment that marks an object below it ("/", the media name,
// " Media/IO"). 21 rows, in order.
const std::vector<std::pair<std::string, std::string>>& DiskClaimTable();

// A media path is read into a buffer of this size: a longer one is a failed
// read.
inline constexpr size_t kDiskPathBytes = 512;

// Whether the service claims the disk: when its media path could be read, the
// path holds a row's first text and not its second; otherwise its "Content"
// is present and empty and its vendor is exactly one of the maker's vendor
// words.
bool ShouldClaimDisk(const platform::DiskDescription& disk);

// The disks claimed, by kernel name, with the disk as it was described.
extern std::map<std::string, platform::DiskDescription> gClaimedDisks;

// The peek callback: claims the disk when ShouldClaimDisk says so (a claim of
// the same name is replaced).
void diskPeekCallback(platform::DiskEventSession& session, const platform::DiskDescription& disk);
// The disappearance callback: gives a claimed disk back and drops it from the
// map; in every case asks the transport manager to enumerate again.
void diskDisappearedCallback(platform::DiskEventSession& session, const platform::DiskDescription& disk);
